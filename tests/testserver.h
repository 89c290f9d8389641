#pragma once
// Fixtures for the server tests: a Server in this process, driven by test
// clients built from the game's own connection and protocol code, over
// loopback or, where the test is about the network (loss, slow clients,
// many peers), over a simulated network with the server's thread played by
// the test. Time reaches the server only through step; the waits below are
// bounded and wait for the server thread to answer, never for time to pass.

#include "server.h"

#include "debug.h"
#include "player.h"
#include "protocol.h"
#include "simnetwork.h"
#include "testclient.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

using testutil::Message;
using testutil::TestClient;
using testutil::eventually;

using testutil::LockedLog;

namespace
{


// The server's log captured for the test to read; the fixtures below make
// the server in their SetUp, and it goes before the log is given back.
class ServerLogTest : public testing::Test
{
protected:
	void SetUp() override
	{
		m_saved_dout = dout_server_ptr;
		m_log_stream.reset(new std::ostream(&m_log));
		dout_server_ptr = m_log_stream.get();
	}
	void TearDown() override
	{
		m_server.reset();
		dout_server_ptr = m_saved_dout;
	}

	testutil::TempDir m_dir;
	LockedLog m_log;
	std::unique_ptr<std::ostream> m_log_stream;
	std::ostream *m_saved_dout = nullptr;
	std::unique_ptr<Server> m_server;
};

// A server with its own thread on loopback.
class ServerTest : public ServerLogTest
{
protected:
	void SetUp() override
	{
		sockets_init();
		ServerLogTest::SetUp();
		m_server.reset(new Server(m_dir / "map"));
		m_server->start(0);
		m_port = m_server->getPort();
	}

	// An initialised client with a player on the server.
	std::unique_ptr<TestClient> joinedClient(const char *name = "tester", u8 extensions = 0)
	{
		auto c = std::make_unique<TestClient>(m_port);
		c->init(SER_FMT_VER_HIGHEST, name, {}, extensions);
		EXPECT_TRUE(c->waitFor(TOCLIENT_INIT));
		return c;
	}

	u16 m_port = 0;
};

// A client that speaks the connection's wire format by hand over a bare
// endpoint of a simulated network, so that it can do what the game's
// client never does: take the server's control and channel 0 datagrams,
// but leave block data (channel 1) unacknowledged for as long as the test
// likes.
class HandMadeClient
{
public:
	// Sends the handshake, which the server answers with an id.
	HandMadeClient(std::unique_ptr<SimEndpoint> endpoint, Address server)
		: m_endpoint(std::move(endpoint)), m_server(server)
	{
		m_endpoint->Bind(0);
		// An empty reliable message opens the session; SET_PEER_ID answers.
		sendReliable(0, {con::TYPE_ORIGINAL});
	}

	// Asks to play, once it has its id. Without it the peer takes part in
	// the connection, but never asks to play.
	void init()
	{
		SharedBuffer<u8> init_message = makeInitToServer(SER_FMT_VER_HIGHEST, "handmade");
		std::vector<u8> original = {con::TYPE_ORIGINAL};
		original.insert(original.end(), *init_message, *init_message + init_message.getSize());
		sendRaw(0, original);
	}

	u16 peerId() const { return m_peer_id; }

	// A game message of at most one datagram, reliably.
	void sendMessage(u8 channel, SharedBuffer<u8> message)
	{
		std::vector<u8> original = {con::TYPE_ORIGINAL};
		original.insert(original.end(), *message, *message + message.getSize());
		sendReliable(channel, original);
	}

	// Takes what arrived and returns how many datagrams. Reliable datagrams
	// of channel 0 are acknowledged; those of channel 1 are kept and
	// acknowledged only with ackHeld.
	u32 receive()
	{
		u32 taken = 0;
		DatagramBatch batch(16, 1000);
		while (m_endpoint->ReceiveWaiting(batch) != 0) {
			for (u32 i = 0; i < batch.count(); i++, taken++)
				take(batch.data(i), (int)batch.size(i));
		}
		return taken;
	}

	void ackHeld()
	{
		for (u16 seqnum : m_held)
			ack(1, seqnum);
		m_held.clear();
	}

	// Block datagrams received so far (each reliable seqnum once).
	u32 blockDatagrams() const { return m_block_datagrams; }
	// Datagrams that carried a game message or a chunk of one, resends
	// included: anything but the connection's own control packets.
	u32 gameDatagrams() const { return m_game_datagrams; }
	// The blocks whose first chunk arrived, in the order they were sent.
	std::vector<v3s16> blocks;

private:
	// One datagram of `n` bytes from the server.
	void take(const u8 *buf, int n)
	{
		if (n > 7 && (buf[7] == con::TYPE_ORIGINAL || buf[7] == con::TYPE_SPLIT))
			m_game_datagrams++;
		if (n < 11 || buf[7] != con::TYPE_RELIABLE)
			return;
		u8 channel = buf[6];
		u16 seqnum = readU16(&buf[8]);
		const u8 *inner = &buf[10];
		if (inner[0] == con::TYPE_ORIGINAL || inner[0] == con::TYPE_SPLIT)
			m_game_datagrams++;
		if (channel == 1) {
			// A version 1 block message is 17 chunks; chunk 0 starts
			// with the command and the block position.
			if (!m_held.count(seqnum)) {
				m_held.insert(seqnum);
				m_block_datagrams++;
				if (n >= 10 + 7 + 8 && inner[0] == con::TYPE_SPLIT && readU16(&inner[5]) == 0)
					blocks.push_back(readV3S16(&inner[7 + 2]));
			}
			return;
		}
		ack(channel, seqnum);
		if (n >= 14 && inner[0] == con::TYPE_CONTROL && inner[1] == con::CONTROLTYPE_SET_PEER_ID)
			m_peer_id = readU16(&inner[2]);
	}

	void ack(u8 channel, u16 seqnum)
	{
		sendRaw(channel, {con::TYPE_CONTROL, con::CONTROLTYPE_ACK, (u8)(seqnum >> 8), (u8)seqnum});
	}
	void sendReliable(u8 channel, const std::vector<u8> &inner)
	{
		u16 &seqnum = m_next_seqnum[channel];
		std::vector<u8> packet = {con::TYPE_RELIABLE, (u8)(seqnum >> 8), (u8)seqnum};
		packet.insert(packet.end(), inner.begin(), inner.end());
		seqnum++;
		sendRaw(channel, packet);
	}
	void sendRaw(u8 channel, const std::vector<u8> &packet)
	{
		std::vector<u8> d(con::BASE_HEADER_SIZE);
		writeU32(&d[0], con::PROTOCOL_ID);
		writeU16(&d[4], m_peer_id);
		d[6] = channel;
		d.insert(d.end(), packet.begin(), packet.end());
		OutgoingDatagram out{m_server, d.data(), (u32)d.size()};
		EXPECT_EQ(m_endpoint->SendMany(&out, 1), 0u);
	}

	std::unique_ptr<SimEndpoint> m_endpoint;
	Address m_server;
	u16 m_peer_id = 0;
	u16 m_next_seqnum[con::CHANNEL_COUNT] = {con::SEQNUM_INITIAL, con::SEQNUM_INITIAL,
			con::SEQNUM_INITIAL};
	std::set<u16> m_held;
	u32 m_block_datagrams = 0;
	u32 m_game_datagrams = 0;
};

// A server whose thread is the test's own: the test decides exactly which
// datagrams one pass reads together.
class ServerPassTest : public ServerLogTest
{
protected:
	// One pass of the server thread that takes everything waiting.
	void pass()
	{
		m_server->AsyncRunStep();
		m_server->SendQueuedBlocks();
		while (m_server->Receive()) {
		}
	}
};

// On a UDP socket on loopback.
class ServerByHand : public ServerPassTest
{
protected:
	void SetUp() override
	{
		sockets_init();
		ServerLogTest::SetUp();
		m_server.reset(new Server(m_dir / "map", 0));
		m_port = m_server->getPort();
	}

	// Passes until the client has the command.
	bool passUntil(TestClient &client, u16 command, Message *out = nullptr)
	{
		return client.waitFor(command, out, [&] { pass(); });
	}
	std::unique_ptr<TestClient> join(const std::string &name)
	{
		auto c = std::make_unique<TestClient>(m_port);
		c->init(SER_FMT_VER_HIGHEST, name.c_str(), [&] { pass(); });
		EXPECT_TRUE(passUntil(*c, TOCLIENT_INIT));
		return c;
	}

	u16 m_port = 0;
};

// A server on a simulated network, its thread this test's own, and clients
// on endpoints of the same network: what the network does (loss, a slow
// client, many peers) happens the same way on every run, and time moves
// only as the test steps it.
class ServerOnSim : public ServerPassTest
{
protected:
	void SetUp() override
	{
		ServerLogTest::SetUp();
		m_server.reset(new Server(m_dir / "map", 0, m_net.open()));
		m_address = Address(0x7F000001, m_server->getPort());
	}
	// Passes until `done`, at most PASSES_MAX; whether it came.
	bool until(const std::function<bool()> &done)
	{
		for (int i = 0; i < PASSES_MAX; i++) {
			if (done())
				return true;
			pass();
		}
		return done();
	}
	std::unique_ptr<TestClient> join(const char *name = "tester")
	{
		auto c = std::make_unique<TestClient>(m_net.open(), m_address);
		c->init(SER_FMT_VER_HIGHEST, name, [&] { pass(); });
		EXPECT_TRUE(c->waitFor(TOCLIENT_INIT, nullptr, [&] { pass(); }));
		return c;
	}
	// A hand-made client that has its id; it asks to play when `init`.
	std::unique_ptr<HandMadeClient> handMade(bool init = true)
	{
		auto c = std::make_unique<HandMadeClient>(m_net.open(), m_address);
		EXPECT_TRUE(until([&] { return c->receive(), c->peerId() != 0; }));
		if (init)
			c->init();
		return c;
	}

	std::map<u16, std::string> players()
	{
		std::map<u16, std::string> named;
		for (const PlayerInfo &info : m_server->getPlayerInfo())
			named[info.id] = info.name;
		return named;
	}

	static const int PASSES_MAX = 100000;

	// The server, with its endpoint, goes in TearDown, and the clients
	// with their tests: the network outlives them all.
	SimNetwork m_net{20261221};
	Address m_address; // the server's
};

// Asks for a block, the barrier of channel 1: the requests of a peer are
// answered in the order they came, so an answer to one sent earlier would
// arrive before this one. True when the next block to arrive is this one.
inline bool next_block_is(TestClient &client, v3s16 p, const std::function<void()> &tick = {})
{
	client.send(makePositionCommand(TOSERVER_GETBLOCK, p), 1, true);
	Message m;
	return client.waitFor(TOCLIENT_BLOCKDATA, &m, tick) && readV3S16(&m.bytes[2]) == p;
}

} // namespace
