// Feeds arbitrary server messages to a client on Irrlicht's null device, as
// the server it is connected to and initialised by. The messages go
// straight into the client's message handler on this thread; queued block
// data is then stored as the block-store thread stores it, and the changed
// blocks are relit and meshed as the map's updater does. Nothing may crash,
// trip an assertion, read outside a table or leak; refusals are the
// client's own.
//
// Input: records of [length u16][length bytes], each one message.

#include "client.h"
#include "clientmap.h"
#include "debug.h"
#include "protocol.h"

#include <irrlicht.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

// Blocks within this distance of the camera block are meshed by each pass.
const s16 FOLD_BLOCKS = 1;

// A client connected to a bare serving connection that gave it its peer
// id; the map's updater is stopped, so that meshing happens here.
struct World
{
	World()
	{
		sockets_init();
		SIrrlichtCreationParameters params;
		params.DriverType = video::EDT_NULL;
		params.LoggingLevel = ELL_NONE;
		device = createDeviceEx(params);
		if (device == nullptr)
			abort();
		server.reset(new con::Connection(con::PROTOCOL_ID, 512, 20.0f));
		server->SetTimeoutMs(0);
		server->Serve(0);
		client.reset(new Client(device));
		client->getMap().getUpdateThread().stop(10);
		// Nothing is requested from the fake server.
		client->getViewRange().set({(FOLD_BLOCKS + 1) * MAP_BLOCKSIZE, 0, false});
		client->connect(Address(127, 0, 0, 1, server->GetLocalPort()));
		// Bounded: the handshake takes a few round trips on loopback.
		for (int i = 0; i < 2000 && !client->connectedAndInitialized(); i++) {
			client->step(0.001f);
			u8 buf[100];
			con::Event event = server->Receive(buf, sizeof(buf));
			if (event.type == con::EVENT_MESSAGE && event.size >= 2 &&
					readU16(buf) == TOSERVER_INIT)
				// Every extension with commands, so that they are read; with
				// the clock the blocks are meshed with their lights by night.
				server->Send(event.peer_id, 0, makeInitToClient(SER_FMT_VER_HIGHEST,
						INIT_EXT_CHAT | INIT_EXT_PLAYERLIST | INIT_EXT_TIME), true);
			sleep_ms(1);
		}
		if (!client->connectedAndInitialized())
			abort();
		client->updateCamera(v3f(0, 0, 0), v3f(0, 0, 1));
	}

	~World()
	{
		client.reset();
		server.reset();
		device->drop();
	}

	IrrlichtDevice *device = nullptr;
	std::unique_ptr<con::Connection> server;
	std::unique_ptr<Client> client;
};

// Block data is folded near the camera, so that it is meshed and a long run
// cannot fill memory with blocks. Positions beyond the world's range are
// tested elsewhere.
void keep_near_camera(std::vector<u8> &m)
{
	if (m.size() < POSITION_COMMAND_SIZE || readU16(&m[0]) != TOCLIENT_BLOCKDATA)
		return;
	for (int i = 0; i < 3; i++) {
		s16 c = (s16)readU16(&m[2 + 2 * i]);
		writeU16(&m[2 + 2 * i], (u16)(s16)(c % (FOLD_BLOCKS + 1)));
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	dout_client_ptr = &dummyout;
	dout_server_ptr = &dummyout;
	dout_con_ptr = &dummyout;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static World world;
	Client &client = *world.client;
	size_t at = 0;
	while (at + 2 <= size) {
		size_t length = readU16(&data[at]);
		at += 2;
		if (length > size - at)
			length = size - at;
		std::vector<u8> message(data + at, data + at + length);
		at += length;
		keep_near_camera(message);
		client.ProcessData(message.data(), (u32)message.size(), con::PEER_ID_SERVER);
	}
	client.AsyncProcessData();
	client.takeChatLines();
	// One pass relights and meshes at most ten changed blocks, the nearest
	// first.
	client.getMap().updateChangedVisibleArea();
	// As the game's frame does: the meshes replaced meanwhile go.
	client.getMap().releaseRetiredMeshes(world.device->getVideoDriver());
	return 0;
}
