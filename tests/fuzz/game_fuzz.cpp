// Feeds arbitrary game messages to a server, as one player who has finished
// the handshake and agreed every extension. The messages go straight into the server's message handler
// on this thread, so every input is handled at once; its answers cross a
// simulated network to the player's connection, which takes and
// acknowledges them after each input while 0.1 s of game time passes.
// Nothing may crash the server, trip an assertion or corrupt its world;
// refusals are the handler's own.
//
// Input: records of [length u8][length bytes], each one message.

#include "debug.h"
#include "protocol.h"
#include "server.h"
#include "simnetwork.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{

// A server with one player on a simulated network. Its thread is never
// started: the fuzzer is the only one to call into it, and the handshake
// is played by passes of this thread.
struct World
{
	World()
	{
		char tmpl[] = "/tmp/cubeholm-fuzz-XXXXXX";
		dir = mkdtemp(tmpl);
		server.reset(new Server(dir + "/map", 0, net.open()));
		client.reset(new con::Connection(con::PROTOCOL_ID, 512, 20.0f, net.open()));
		client->Connect(Address(127, 0, 0, 1, server->getPort()));
		// The network delivers at once: a few passes of each side do it.
		// The client asks to play once it has its id.
		bool asked = false;
		for (int i = 0; i < 100 && server->getPlayerInfo().empty(); i++) {
			if (!asked && client->Connected()) {
				client->Send(con::PEER_ID_SERVER, 0, makeInitToServer(SER_FMT_VER_HIGHEST, "fuzz",
						INIT_EXTENSIONS_SPOKEN), true);
				asked = true;
			}
			while (server->Receive()) {
			}
			server->AsyncRunStep();
			u8 buf[10000];
			while (client->Receive(buf, sizeof(buf)).type != con::EVENT_NONE) {
			}
		}
		if (server->getPlayerInfo().empty())
			abort();
		peer_id = server->getPlayerInfo().begin()->id;
	}

	~World()
	{
		client.reset();
		server.reset();
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	// Declared first: it outlives both endpoints.
	SimNetwork net{0};
	std::string dir;
	std::unique_ptr<Server> server;
	std::unique_ptr<con::Connection> client;
	u16 peer_id = 0;
};

// Positions of the commands that create blocks are folded into a small
// region, so that a long run cannot fill memory with generated terrain.
// Positions beyond the world's range are tested elsewhere.
void keep_near_origin(std::vector<u8> &m)
{
	if (m.size() < POSITION_COMMAND_SIZE)
		return;
	u16 command = readU16(&m[0]);
	if (command != TOSERVER_GETBLOCK && command != TOSERVER_ADDNODE &&
			command != TOSERVER_REMOVENODE)
		return;
	for (int i = 0; i < 3; i++) {
		s16 c = (s16)readU16(&m[2 + 2 * i]);
		writeU16(&m[2 + 2 * i], (u16)(s16)(c % 48));
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The server's log is not what is being tested.
	dout_server_ptr = &dummyout;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static World world;
	size_t at = 0;
	while (at < size) {
		size_t length = data[at++];
		if (length > size - at)
			length = size - at;
		std::vector<u8> message(data + at, data + at + length);
		at += length;
		keep_near_origin(message);
		try {
			world.server->ProcessData(message.data(), (u32)message.size(), world.peer_id);
			// Block requests are answered from the server's queue.
			world.server->SendQueuedBlocks();
		} catch (VersionMismatchException &) {
		}
	}
	// The player is a well-behaved one: it takes and acknowledges what it
	// was sent, and time passes, so that over a long run the server's queue
	// towards it and its allowances stay as they would in play.
	u8 buf[10000];
	while (world.client->Receive(buf, sizeof(buf)).type != con::EVENT_NONE) {
	}
	world.server->step(0.1f);
	world.server->AsyncRunStep();
	while (world.server->Receive()) {
	}
	return 0;
}
