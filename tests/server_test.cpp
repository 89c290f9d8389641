// A Server in this process, driven by test clients built from the game's own
// connection and protocol code, over loopback or, where the test is about
// the network (loss, slow clients, many peers), over a simulated network
// with the server's thread played by the test. Time reaches the server only
// through step; the waits below are bounded and wait for the server thread
// to answer, never for time to pass.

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


class ServerTest : public testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_saved_dout = dout_server_ptr;
		m_log_stream = new std::ostream(&m_log);
		dout_server_ptr = m_log_stream;
		m_server = new Server(m_dir / "map");
		m_server->start(0);
		m_port = m_server->getPort();
	}
	void TearDown() override
	{
		delete m_server;
		dout_server_ptr = m_saved_dout;
		delete m_log_stream;
	}

	// An initialised client with a player on the server.
	std::unique_ptr<TestClient> joinedClient(const char *name = "tester")
	{
		auto c = std::make_unique<TestClient>(m_port);
		c->init(SER_FMT_VER_HIGHEST, name);
		EXPECT_TRUE(c->waitFor(TOCLIENT_INIT));
		return c;
	}

	testutil::TempDir m_dir;
	LockedLog m_log;
	std::ostream *m_log_stream = nullptr;
	std::ostream *m_saved_dout = nullptr;
	Server *m_server = nullptr;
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

// The server's thread is this test's own: it decides exactly which
// datagrams one pass reads together.
class ServerByHand : public testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_saved_dout = dout_server_ptr;
		m_log_stream.reset(new std::ostream(&m_log));
		dout_server_ptr = m_log_stream.get();
		m_server.reset(new Server(m_dir / "map", 0));
		m_port = m_server->getPort();
	}
	void TearDown() override
	{
		m_server.reset();
		dout_server_ptr = m_saved_dout;
	}

	// One pass of the server thread that takes everything waiting.
	void pass()
	{
		m_server->AsyncRunStep();
		m_server->SendQueuedBlocks();
		while (m_server->Receive()) {
		}
	}
	// Passes until the client has the command.
	bool passUntil(TestClient &client, u16 command, Message *out = nullptr)
	{
		return client.waitFor(command, out, [&] { pass(); });
	}
	std::unique_ptr<TestClient> join(const std::string &name)
	{
		auto c = std::make_unique<TestClient>(m_port);
		c->init(SER_FMT_VER_HIGHEST, name.c_str());
		EXPECT_TRUE(passUntil(*c, TOCLIENT_INIT));
		return c;
	}

	testutil::TempDir m_dir;
	LockedLog m_log;
	std::unique_ptr<std::ostream> m_log_stream;
	std::ostream *m_saved_dout = nullptr;
	std::unique_ptr<Server> m_server;
	u16 m_port = 0;
};

// A server on a simulated network, its thread this test's own, and clients
// on endpoints of the same network: what the network does (loss, a slow
// client, many peers) happens the same way on every run, and time moves
// only as the test steps it.
class ServerOnSim : public testing::Test
{
protected:
	void SetUp() override
	{
		m_saved_dout = dout_server_ptr;
		m_log_stream.reset(new std::ostream(&m_log));
		dout_server_ptr = m_log_stream.get();
		m_server.reset(new Server(m_dir / "map", 0, m_net.open()));
		m_address = Address(0x7F000001, m_server->getPort());
	}
	void TearDown() override
	{
		m_server.reset();
		dout_server_ptr = m_saved_dout;
	}

	// One pass of the server thread that takes everything waiting.
	void pass()
	{
		m_server->AsyncRunStep();
		m_server->SendQueuedBlocks();
		while (m_server->Receive()) {
		}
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
		c->init(SER_FMT_VER_HIGHEST, name);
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

	// Declared first: it outlives the server's endpoint and the clients'.
	SimNetwork m_net{20261221};
	testutil::TempDir m_dir;
	LockedLog m_log;
	std::unique_ptr<std::ostream> m_log_stream;
	std::ostream *m_saved_dout = nullptr;
	std::unique_ptr<Server> m_server;
	Address m_address; // the server's
};

// Asks for a block, the barrier of channel 1: the requests of a peer are
// answered in the order they came, so an answer to one sent earlier would
// arrive before this one. True when the next block to arrive is this one.
bool next_block_is(TestClient &client, v3s16 p, const std::function<void()> &tick = {})
{
	client.send(makePositionCommand(TOSERVER_GETBLOCK, p), 1, true);
	Message m;
	return client.waitFor(TOCLIENT_BLOCKDATA, &m, tick) && readV3S16(&m.bytes[2]) == p;
}

} // namespace

TEST_F(ServerTest, HandshakeAgreesTheLowerVersion)
{
	const std::pair<u8, u8> offers[] = {{0, 0}, {1, 1}, {7, 1}};
	for (auto [offer, deployed] : offers) {
		TestClient client(m_port);
		client.init(offer);
		Message m;
		ASSERT_TRUE(client.waitFor(TOCLIENT_INIT, &m)) << "offer " << (int)offer;
		ASSERT_EQ(m.bytes.size(), 3u);
		EXPECT_EQ(m.bytes[2], deployed) << "offer " << (int)offer;
	}
	EXPECT_EQ(m_log.count("Server::ProcessData(): Adding player "), 3u);
	core::list<PlayerInfo> players = m_server->getPlayerInfo();
	ASSERT_EQ(players.size(), 3u);
	EXPECT_STREQ(players.begin()->name, "tester");
}

// The thread waits for datagrams without the connection's lock: the
// owner's calls that take it are served while the thread idles, however
// busy the machine (a thread that waited holding it could keep them
// waiting for ever).
TEST_F(ServerTest, OwnerCallsAreServedWhileTheThreadWaits)
{
	for (int i = 0; i < 100; i++) {
		ASSERT_EQ(m_server->getPort(), m_port);
		ASSERT_TRUE(m_server->getPlayerInfo().empty());
	}
}

TEST_F(ServerTest, NameFieldGivesAtMost19Characters)
{
	struct Case
	{
		std::vector<u8> name_field; // bytes after the version byte
		const char *expected;
	};
	std::vector<u8> abc = {'a', 'b', 'c'};
	abc.resize(PLAYERNAME_SIZE, 0);
	const Case cases[] = {
		{abc, "abc"},
		{std::vector<u8>(PLAYERNAME_SIZE, 'x'), "xxxxxxxxxxxxxxxxxxx"},
		// No name field at all: the player keeps its placeholder name.
		{{}, "<not set>"},
	};
	for (const Case &c : cases) {
		TestClient client(m_port);
		SharedBuffer<u8> init(3 + (u32)c.name_field.size());
		writeU16(&init[0], TOSERVER_INIT);
		init[2] = SER_FMT_VER_HIGHEST;
		if (!c.name_field.empty())
			memcpy(&init[3], c.name_field.data(), c.name_field.size());
		client.send(init, 0, false);
		ASSERT_TRUE(client.waitFor(TOCLIENT_INIT)) << c.expected;
		bool found = false;
		for (const PlayerInfo &info : m_server->getPlayerInfo())
			found = found || std::string(info.name) == c.expected;
		EXPECT_TRUE(found) << c.expected;
	}
}

TEST_F(ServerTest, ShortAndUnknownMessagesAreIgnored)
{
	auto client = joinedClient();
	auto raw = [](std::vector<u8> bytes) { return SharedBuffer<u8>(bytes.data(), (u32)bytes.size()); };
	// Each shorter than its command needs: no answer and no word.
	const std::vector<u8> too_short[] = {
		{0x00},                                   // no command at all
		{0x00, 0x20, 0, 0, 0, 0, 0},              // GETBLOCK of 7 bytes
		{0x00, 0x22, 0, 0, 0, 0, 0},              // REMOVENODE of 7 bytes
		{0x00, 0x21, 0, 0, 0, 0, 0, 0, 3},        // ADDNODE without param in version 1
	};
	std::vector<u8> short_pos(25, 0);            // PLAYERPOS of 25 bytes
	short_pos[1] = 0x23;
	for (const std::vector<u8> &m : too_short)
		client->send(raw(m), 0, true);
	client->send(raw(short_pos), 0, true);
	client->send(raw({0x00, 0x63}), 0, true);
	ASSERT_TRUE(eventually([&] {
		client->pump();
		return m_log.contains("WARNING: Server::ProcessData(): Ingoring unknown command 99");
	}));
	// Edits are announced in the order they came: a later one's announcement
	// is the barrier.
	client->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(9, 9, 9)), 0, true);
	Message m;
	ASSERT_TRUE(client->waitFor(TOCLIENT_REMOVENODE, &m));
	EXPECT_EQ(readV3S16(&m.bytes[2]), v3s16(9, 9, 9));
	EXPECT_FALSE(client->takeQueued(TOCLIENT_ADDNODE, &m));
	EXPECT_TRUE(next_block_is(*client, v3s16(0, 0, 0)));
	EXPECT_EQ(m_log.count("Ingoring unknown command"), 1u);
	// The short position did not move the player.
	EXPECT_EQ(m_server->getPlayerInfo().begin()->position, v3f(0, 0, 0));
}

TEST_F(ServerTest, CommandsBeforeInitAreIgnored)
{
	TestClient client(m_port);
	client.send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), 1, true);
	ASSERT_TRUE(eventually([&] {
		client.pump();
		return m_log.contains("Server::ProcessData(): Cancelling: Peer serialization format invalid "
							  "or not initialized. Skipping incoming command=32");
	}));
	EXPECT_TRUE(m_server->getPlayerInfo().empty());
	client.init();
	ASSERT_TRUE(client.waitFor(TOCLIENT_INIT));
	EXPECT_TRUE(next_block_is(client, v3s16(1, 0, 0)));
}





TEST_F(ServerTest, RefusesBlockPositionsBeyondTheWorld)
{
	auto client = joinedClient();
	client->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(2048, 0, 0)), 1, true);
	client->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(0, -2049, 0)), 1, true);
	ASSERT_TRUE(eventually([&] {
		client->pump();
		return m_log.count("Cancelling: block position out of range") == 2;
	}));
	EXPECT_TRUE(next_block_is(*client, v3s16(0, 0, 0)));
}

TEST_F(ServerTest, NodeEditsAreAnnouncedToEveryClient)
{
	auto a = joinedClient("a");
	auto b = joinedClient("b");
	a->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(-1, 5, 17)), 0, true);
	for (TestClient *c : {a.get(), b.get()}) {
		Message m;
		ASSERT_TRUE(c->waitFor(TOCLIENT_REMOVENODE, &m));
		EXPECT_EQ(m.bytes, (std::vector<u8>{0x00, 0x22, 0xff, 0xff, 0x00, 0x05, 0x00, 0x11}));
	}

	b->send(makeAddNode(TOSERVER_ADDNODE, v3s16(3, 4, 5), MapNode(MATERIAL_LIGHT, 0), 1), 0, true);
	for (TestClient *c : {a.get(), b.get()}) {
		Message m;
		ASSERT_TRUE(c->waitFor(TOCLIENT_ADDNODE, &m));
		EXPECT_EQ(m.bytes, (std::vector<u8>{0x00, 0x21, 0, 3, 0, 4, 0, 5, MATERIAL_LIGHT, 0}));
	}

	// The server's own block holds the edits.
	a->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(-1, 0, 1)), 1, true);
	Message m;
	ASSERT_TRUE(a->waitFor(TOCLIENT_BLOCKDATA, &m));
	// In-block position (15, 5, 1): node index 1 * 256 + 5 * 16 + 15.
	EXPECT_EQ(m.bytes[8 + 1 + 2 * (256 + 80 + 15)], MATERIAL_AIR);
}

TEST_F(ServerTest, NoNodeIsPlacedInsideAPlayer)
{
	auto a = joinedClient("a");
	auto b = joinedClient("b");
	// b stands with its feet in node (3, 5, 3); its body reaches up into (3, 7, 3).
	b->send(makePlayerPosToServer(v3f(30, 50, 30), v3f(0, 0, 0)), 0, true);
	ASSERT_TRUE(eventually([&] {
		for (const PlayerInfo &info : m_server->getPlayerInfo())
			if (std::string(info.name) == "b" && info.position.Y > 49)
				return true;
		return false;
	}));
	const struct
	{
		v3s16 p;
		MapNode n;
		bool placed;
	} cases[] = {
		{v3s16(3, 5, 3), MapNode(MATERIAL_STONE), false},
		{v3s16(3, 7, 3), MapNode(MATERIAL_WATER), false},
		{v3s16(3, 5, 3), MapNode(MATERIAL_AIR), true},
		{v3s16(3, 4, 3), MapNode(MATERIAL_STONE), true}, // under the feet
		{v3s16(4, 5, 3), MapNode(MATERIAL_STONE), true}, // beside the body
	};
	for (const auto &c : cases) {
		a->send(makeAddNode(TOSERVER_ADDNODE, c.p, c.n, 1), 0, true);
		// Each edit is followed by a removal far away, so that the answer to
		// the edit, or its absence, is known once the removal is back.
		a->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(100, 0, 0)), 0, true);
		ASSERT_TRUE(a->waitFor(TOCLIENT_REMOVENODE));
		EXPECT_EQ(a->takeQueued(TOCLIENT_ADDNODE, nullptr), c.placed) << c.p.X << "," << c.p.Y;
	}
	EXPECT_EQ(m_log.count("Server::ProcessData(): Cancelling: TOSERVER_ADDNODE at (3,5,3) would be "
			"inside player peer_id=3"), 1u);
	EXPECT_EQ(m_log.count("would be inside player"), 2u);
}

TEST_F(ServerTest, PositionsAndThePlayerList)
{
	auto a = joinedClient("alice");
	auto b = joinedClient("bob");
	a->send(makePlayerPosToServer(v3f(12.5f, 20, -30), v3f(1, 0, 0)), 0, false);
	ASSERT_TRUE(eventually([&] {
		for (const PlayerInfo &info : m_server->getPlayerInfo())
			if (std::string(info.name) == "alice" && info.position.X > 12.4f)
				return true;
		return false;
	}));

	m_server->step(0.2f);
	Message pos;
	ASSERT_TRUE(b->waitFor(TOCLIENT_PLAYERPOS, &pos));
	std::vector<PlayerPosRecord> records =
			readPlayerPosRecords(pos.bytes.data(), (u32)pos.bytes.size());
	ASSERT_EQ(records.size(), 2u);

	m_server->step(10.0f);
	Message info;
	ASSERT_TRUE(b->waitFor(TOCLIENT_PLAYERINFO, &info));
	std::vector<PlayerInfoRecord> names =
			readPlayerInfoRecords(info.bytes.data(), (u32)info.bytes.size());
	ASSERT_EQ(names.size(), 2u);
	EXPECT_EQ(names[0].name, "alice");
	EXPECT_EQ(names[1].name, "bob");
}


TEST_F(ServerByHand, OneLongStepRunsEachPeriodicTaskOnce)
{
	auto client = join("tester");
	client->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(0, 0, 0)), 0, true);
	ASSERT_TRUE(passUntil(*client, TOCLIENT_REMOVENODE));

	// One pass of 61 s is a stall of the server, not 61 s of silence of its
	// peers: the connection counts at most a second of it, and the client
	// stays.
	m_server->step(61.0f);
	pass();
	// The periodic save wrote the changed block.
	ASSERT_TRUE(eventually([&] {
		pass();
		return std::filesystem::exists(m_dir / "map/sectors/00000000/0000");
	}));

	// Every timer restarted from 0: positions go out again only after a
	// whole period.
	auto late = join("late");
	m_server->step(0.15f);
	pass();
	late->pump();
	EXPECT_FALSE(late->takeQueued(TOCLIENT_PLAYERPOS, nullptr));
	m_server->step(0.05f);
	EXPECT_TRUE(passUntil(*late, TOCLIENT_PLAYERPOS));
	EXPECT_EQ(m_log.count("has apparently closed connection"), 0u);
	EXPECT_EQ(m_server->getPlayerInfo().size(), 2u);
}

TEST_F(ServerTest, UnknownMaterialsAreNotPlaced)
{
	auto client = joinedClient();
	for (u8 material : {(u8)34, (u8)207, (u8)MATERIAL_NONE})
		client->send(makeAddNode(TOSERVER_ADDNODE, v3s16(0, 30, 0), MapNode(material), 1), 0, true);
	// In order on the channel: once this is announced, all were handled.
	client->send(makeAddNode(TOSERVER_ADDNODE, v3s16(0, 31, 0), MapNode(MATERIAL_WATER), 1), 0, true);
	Message m;
	ASSERT_TRUE(client->waitFor(TOCLIENT_ADDNODE, &m));
	EXPECT_EQ(readV3S16(&m.bytes[2]), v3s16(0, 31, 0));
	EXPECT_EQ(m_log.count("TOSERVER_ADDNODE of unknown material"), 3u);
}


TEST_F(ServerTest, AbsurdPlayerValuesAreBoundedBeforeUse)
{
	auto client = joinedClient();
	// The fastest speed the wire can carry, and a position far outside
	// the world.
	client->send(makePlayerPosToServer(v3f(2e7f, 20, -30), v3f(2e7f, 0, 0)), 0, false);
	ASSERT_TRUE(eventually([&] {
		return m_server->getPlayerInfo().begin()->position.X > 1000;
	}));
	EXPECT_LE(m_server->getPlayerInfo().begin()->position.X, 32767 * BS + BS / 2);

	// One pass of 0.1 s, counted in sub-steps: 1 / speed each, so at most
	// a tenth of the largest speed a player has in play.
	m_server->stop();
	m_server->step(0.1f);
	m_server->AsyncRunStep();
	EXPECT_GE(m_server->getLastSubsteps(), 10u);
	EXPECT_LE(m_server->getLastSubsteps(), (u32)(0.1f * PLAYER_SPEED_MAX) + 2);
}

// The thread passes once per message; a pass that got no time from step
// has nothing to simulate and moves nobody, however fast.
TEST_F(ServerTest, PassWithoutTimeMovesNobody)
{
	auto client = joinedClient();
	client->send(makePlayerPosToServer(v3f(0, 2000, 0), v3f(300, 0, 0)), 0, false);
	ASSERT_TRUE(eventually([&] {
		return m_server->getPlayerInfo().begin()->position.Y > 1000;
	}));
	m_server->stop();
	v3f before = m_server->getPlayerInfo().begin()->position;
	m_server->AsyncRunStep();
	EXPECT_EQ(m_server->getLastSubsteps(), 0u);
	EXPECT_EQ(m_server->getPlayerInfo().begin()->position, before);

	m_server->step(0.05f);
	m_server->AsyncRunStep();
	EXPECT_GE(m_server->getLastSubsteps(), 5u);
	EXPECT_GT(m_server->getPlayerInfo().begin()->position.X, before.X);
}


TEST_F(ServerTest, WarningsAPeerCausesAreRateLimited)
{
	auto client = joinedClient();
	SharedBuffer<u8> unknown(2);
	writeU16(&unknown[0], 0x99);
	for (int i = 0; i < 50; i++)
		client->send(unknown, 0, true);
	// In order on the channel: once this is answered, all were handled.
	client->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(0, 0, 0)), 0, true);
	ASSERT_TRUE(client->waitFor(TOCLIENT_REMOVENODE));
	EXPECT_EQ(m_log.count("Ingoring unknown command 153"), 5u);

	// One line a minute says how many were left out.
	m_server->step(59.0f);
	m_server->step(1.0f);
	ASSERT_TRUE(eventually([&] {
		return m_log.contains("WARNING: peer_id=2 caused 45 more warnings in the last minute");
	}));
}


TEST_F(ServerOnSim, ServesTheBlocksAroundTheOriginOverALossyPath)
{
	auto client = join();
	// From now on a tenth of the datagrams each way is lost, and the rest
	// come with a spread of delays.
	LinkConditions lossy;
	lossy.loss = 0.1f;
	lossy.jitter_s = 0.03f;
	m_net.setConditions(lossy);
	std::map<v3s16, std::vector<u8>> blocks;
	for (s16 x = -1; x <= 1; x++)
	for (s16 y = -1; y <= 1; y++)
	for (s16 z = -1; z <= 1; z++)
		client->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(x, y, z)), 1, true);
	// Stepping both sides and the network lets each resend what was lost.
	auto tick = [&] {
		m_server->step(0.05f);
		client->connection().RunTimeouts(0.05f);
		m_net.step(0.05f);
		pass();
	};
	for (int i = 0; i < 27; i++) {
		Message m;
		ASSERT_TRUE(client->waitFor(TOCLIENT_BLOCKDATA, &m, tick)) << "after " << i << " blocks";
		ASSERT_EQ(m.bytes.size(), 8u + 8193u);
		blocks[readV3S16(&m.bytes[2])] = m.bytes;
	}
	EXPECT_EQ(blocks.size(), 27u);
	EXPECT_EQ(blocks.count(v3s16(-1, -1, -1)), 1u);
	EXPECT_EQ(blocks.count(v3s16(1, 1, 1)), 1u);
	EXPECT_GT(m_net.counters().dropped, 0u);
}

TEST_F(ServerOnSim, ASlowClientsBlocksWaitOnTheServerInOrder)
{
	auto slow = handMade();
	ASSERT_TRUE(until([&] { return m_server->getPlayerInfo().size() == 1; }));
	const int requested = 30;
	std::vector<v3s16> order;
	for (int i = 0; i < requested; i++) {
		order.push_back(v3s16((s16)(i % 5), (s16)(i / 5 - 2), 1));
		slow->sendMessage(1, makePositionCommand(TOSERVER_GETBLOCK, order.back()));
	}
	// With nothing acknowledged the server sends the first few blocks
	// (17 datagrams each) and holds the rest back as requests.
	const u32 in_flight_max = 3;
	ASSERT_TRUE(until([&] {
		slow->receive();
		return m_server->getQueuedBlockCount(slow->peerId()) == requested - in_flight_max;
	})) << m_server->getQueuedBlockCount(slow->peerId());
	slow->receive();
	EXPECT_LE(slow->blockDatagrams(), in_flight_max * 17);

	// Meanwhile another client gets its block and its edit at once.
	auto quick = join("quick");
	quick->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(7, 0, 7)), 1, true);
	EXPECT_TRUE(quick->waitFor(TOCLIENT_BLOCKDATA, nullptr, [&] { pass(); }));
	quick->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(0, 0, 0)), 0, true);
	EXPECT_TRUE(quick->waitFor(TOCLIENT_REMOVENODE, nullptr, [&] { pass(); }));
	EXPECT_EQ(m_server->getQueuedBlockCount(slow->peerId()), (u32)(requested - in_flight_max));

	// As the slow client acknowledges, the rest follows in request order.
	ASSERT_TRUE(until([&] {
		slow->receive();
		slow->ackHeld();
		return slow->blocks.size() == order.size();
	})) << slow->blocks.size();
	EXPECT_EQ(slow->blocks, order);
	EXPECT_EQ(m_server->getQueuedBlockCount(slow->peerId()), 0u);
}

TEST_F(ServerOnSim, ManySlowClientsHoldBackBoundedBlockDataAndNeverStopANewOne)
{
	// Alone, each slow client could have 3 blocks (51 datagrams) waiting
	// unacknowledged; together they get no more than the server lets wait
	// for everyone, plus one block each.
	const int clients = 100, each = 3;
	const u32 bound = 1024, block = 17;
	std::vector<std::unique_ptr<HandMadeClient>> slow;
	for (int c = 0; c < clients; c++)
		slow.push_back(handMade());
	ASSERT_TRUE(until([&] { return m_server->getPlayerInfo().size() == (size_t)clients; }));
	// The player lists of all the joins acknowledged first, so that only
	// block data waits.
	ASSERT_TRUE(until([&] {
		u32 taken = 0;
		for (auto &c : slow)
			taken += c->receive();
		return taken == 0;
	}));
	for (int c = 0; c < clients; c++)
		for (int i = 0; i < each; i++)
			slow[c]->sendMessage(1, makePositionCommand(TOSERVER_GETBLOCK,
					v3s16((s16)(c % 10), (s16)(i - 1), (s16)(c / 10))));
	auto sent = [&](int c) {
		return each - (int)m_server->getQueuedBlockCount(slow[c]->peerId());
	};
	auto all_sent = [&] {
		int n = 0;
		for (int c = 0; c < clients; c++)
			n += sent(c);
		return n;
	};
	// Every slow client gets at least one block.
	ASSERT_TRUE(until([&] {
		for (int c = 0; c < clients; c++)
			if (sent(c) == 0)
				return false;
		return true;
	})) << all_sent();

	// A newcomer still gets its blocks and edits at once.
	auto quick = join("quick");
	quick->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(7, 0, 7)), 1, true);
	EXPECT_TRUE(quick->waitFor(TOCLIENT_BLOCKDATA, nullptr, [&] { pass(); }));
	quick->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(0, 0, 0)), 0, true);
	EXPECT_TRUE(quick->waitFor(TOCLIENT_REMOVENODE, nullptr, [&] { pass(); }));
	EXPECT_LE(all_sent() * block, bound + block * (clients + 1));

	// As they acknowledge, all the rest follows.
	ASSERT_TRUE(until([&] {
		size_t blocks = 0;
		for (auto &c : slow) {
			c->receive();
			c->ackHeld();
			blocks += c->blocks.size();
		}
		return blocks == (size_t)(clients * each);
	}));
}

TEST_F(ServerOnSim, BlockRequestsWaitingPerClientAreBounded)
{
	auto slow = handMade();
	ASSERT_TRUE(until([&] { return m_server->getPlayerInfo().size() == 1; }));
	// In batches that the server's socket buffer holds; a repeated
	// position waits only once.
	int sent = 0;
	while (sent < 600) {
		for (int i = 0; i < 50; i++, sent++)
			slow->sendMessage(1, makePositionCommand(TOSERVER_GETBLOCK,
					v3s16((s16)(sent % 20), (s16)(sent / 20 % 20), (s16)(sent / 400))));
		slow->sendMessage(1, makePositionCommand(TOSERVER_GETBLOCK, v3s16(0, 0, 5)));
		u32 expected = std::min<u32>(sent + 1 - 3, 512);
		ASSERT_TRUE(until([&] {
			slow->receive();
			return m_server->getQueuedBlockCount(slow->peerId()) >= expected;
		})) << sent << ": " << m_server->getQueuedBlockCount(slow->peerId());
	}
	EXPECT_EQ(m_server->getQueuedBlockCount(slow->peerId()), 512u);
	EXPECT_TRUE(m_log.contains("Server::ProcessData(): Cancelling: too many block requests "
							   "waiting for peer_id=" + std::to_string(slow->peerId())));
}

TEST_F(ServerOnSim, SilentClientIsDroppedAndItsPlayerRemoved)
{
	auto quiet = join("quiet");
	auto alive = join("alive");
	ASSERT_EQ(m_server->getPlayerInfo().size(), 2u);

	// The quiet client stops receiving and answering; the other one keeps
	// talking. After 20 s of silence the quiet peer is dropped, and its
	// player goes with it.
	int seconds = 0;
	while (seconds < 30 && m_server->getPlayerInfo().size() != 1) {
		m_server->step(1.0f);
		seconds++;
		alive->send(makePlayerPosToServer(v3f(0, 0, 0), v3f(0, 0, 0)), 0, true);
		alive->connection().RunTimeouts(1.0f);
		pass();
		alive->pump();
	}
	ASSERT_EQ(m_server->getPlayerInfo().size(), 1u) << "the silent player was not removed";
	EXPECT_EQ(seconds, 21);
	EXPECT_STREQ(m_server->getPlayerInfo().begin()->name, "alive");
	EXPECT_EQ(m_log.count("has apparently closed connection (timed out)"), 1u);
}

TEST_F(ServerOnSim, AHalfOpenPeerGetsNoGameState)
{
	// It takes part in the connection (it acknowledges), but never sends
	// TOSERVER_INIT.
	auto half = handMade(false);
	auto player = join("player");
	player->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(0, 0, 0)), 0, true);
	ASSERT_TRUE(player->waitFor(TOCLIENT_REMOVENODE, nullptr, [&] { pass(); }));
	m_server->step(0.2f);
	ASSERT_TRUE(player->waitFor(TOCLIENT_PLAYERPOS, nullptr, [&] { pass(); }));
	m_server->step(10.0f);
	ASSERT_TRUE(player->waitFor(TOCLIENT_PLAYERINFO, nullptr, [&] { pass(); }));
	// What was sent to the half-open peer meanwhile waits at its endpoint.
	half->receive();
	EXPECT_EQ(half->gameDatagrams(), 0u);
	EXPECT_EQ(m_server->getPlayerInfo().size(), 1u);
}

TEST_F(ServerOnSim, FarBlockBurstOfOnePeerLeavesOthersAnswered)
{
	auto far = join("far");
	auto near = join("near");
	// Each request in a sector of its own that does not exist yet; in
	// batches that the server's socket holds.
	const int requested = 100;
	std::vector<v3s16> order;
	for (int i = 0; i < requested; i++)
		order.push_back(v3s16((s16)(1000 + i), 0, 1000));
	std::vector<v3s16> got;
	auto drain = [&] {
		Message m;
		far->pump();
		while (far->takeQueued(TOCLIENT_BLOCKDATA, &m))
			got.push_back(readV3S16(&m.bytes[2]));
	};
	for (int i = 0; i < requested; i++) {
		far->send(makePositionCommand(TOSERVER_GETBLOCK, order[i]), 1, true);
		if (i % 25 == 24) {
			pass();
			drain();
		}
	}
	// The first 64 new sectors are made at once; the rest wait for time.
	const u32 waiting = requested - 64;
	ASSERT_TRUE(until([&] {
		drain();
		return m_server->getQueuedBlockCount(far->connection().GetPeerID()) == waiting;
	})) << m_server->getQueuedBlockCount(far->connection().GetPeerID());

	// Meanwhile the other client's new sector is made at once, and an edit
	// that needs a new sector is refused to the one that spent its share.
	near->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(-1000, 0, -1000)), 1, true);
	EXPECT_TRUE(near->waitFor(TOCLIENT_BLOCKDATA, nullptr, [&] { pass(); }));
	far->send(makePositionCommand(TOSERVER_REMOVENODE, v3s16(-20000, 0, 20000)), 0, true);
	ASSERT_TRUE(until([&] {
		drain();
		return m_log.contains("would need a new sector");
	}));
	EXPECT_EQ(m_server->getQueuedBlockCount(far->connection().GetPeerID()), waiting);

	// Each second of step time makes 16 more, in the order asked.
	m_server->step(1.0f);
	ASSERT_TRUE(until([&] {
		drain();
		return m_server->getQueuedBlockCount(far->connection().GetPeerID()) == waiting - 16;
	}));
	m_server->step(3.0f);
	ASSERT_TRUE(until([&] {
		drain();
		return got.size() == order.size();
	})) << got.size();
	EXPECT_EQ(got, order);
}

// A player leaves and a newcomer's handshake and init arrive in the same
// read: the newcomer may be given the freed id, but it gets a player of its
// own, and everyone's list shows it in place of the one who left.
TEST_F(ServerOnSim, ANewcomerInTheLeaversPlaceGetsASessionOfItsOwn)
{
	auto watcher = join("watcher");
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE(round);
		const std::string old_name = "old" + std::to_string(round);
		const std::string new_name = "new" + std::to_string(round);
		auto leaving = join(old_name.c_str());
		u16 id = leaving->connection().GetPeerID();
		leaving->connection().Disconnect();
		auto newcomer = std::make_unique<TestClient>(m_net.open(), m_address);
		newcomer->init(SER_FMT_VER_HIGHEST, new_name.c_str());
		ASSERT_TRUE(newcomer->waitFor(TOCLIENT_INIT, nullptr, [&] { pass(); }));
		EXPECT_EQ(newcomer->connection().GetPeerID(), id);
		EXPECT_EQ(players(), (std::map<u16, std::string>{{2, "watcher"}, {id, new_name}}));

		// The list goes out within half a second, not only every ten; the
		// lists of earlier rounds come first.
		m_server->step(0.5f);
		std::vector<PlayerInfoRecord> records;
		ASSERT_TRUE(until([&] {
			Message list;
			if (!watcher->waitFor(TOCLIENT_PLAYERINFO, &list, [&] { pass(); }))
				return false;
			records = readPlayerInfoRecords(list.bytes.data(), (u32)list.bytes.size());
			return records.size() == 2 && records[1].peer_id == id;
		}));
		EXPECT_EQ(records[1].name, new_name);
		newcomer->connection().Disconnect();
		pass();
	}
	EXPECT_EQ(m_log.count("has apparently closed connection (left)"), 20u);
}

TEST(PlayerInfo, ChecksumAndLine)
{
	core::list<PlayerInfo> list;
	EXPECT_EQ(PIChecksum(list), 1u);
	PlayerInfo info;
	info.id = 2;
	list.push_back(info);
	EXPECT_EQ(PIChecksum(list), 0x435aafd2u);

	PlayerInfo gone;
	snprintf(gone.name, sizeof(gone.name), "%s", "bob");
	gone.position = v3f(1.5f, -2, 1000000);
	std::ostringstream line;
	gone.PrintLine(&line);
	EXPECT_EQ(line.str(), "0: \"bob\" (1.5,-2,1e+06) 0.0.0.0:0 avg_rtt=0\n");
}

// A save of thousands of changed sectors is written in slices on a thread
// of its own: between slices the server goes on answering, so a client's
// requests are answered while the save runs. The test is the server
// thread, so that what a pass does is known whatever the disk's speed.
TEST_F(ServerByHand, RequestsAreAnsweredWhileThousandsOfSectorsAreSaved)
{
	// On a file system in memory where one can be mounted, so that the
	// thousands of flushes to the disk cost nothing.
	testutil::SmallFs disk(m_dir.path(), 256 * 1024);
	if (disk.mounted()) {
		m_server.reset(new Server(disk.path() + "/map", 0));
		m_port = m_server->getPort();
	}

	// Receives without waiting on the socket, so that thousands of
	// answers take no longer than they need.
	auto c = std::make_unique<TestClient>(m_port, 0);
	c->init();
	ASSERT_TRUE(passUntil(*c, TOCLIENT_INIT));
	const int sectors = 3000;
	size_t saves_before = m_log.count("ServerMap: Save done in ");
	// In batches that the reliable windows take whole.
	auto edit_all = [&](MapNode n, f32 dtime_per_batch) {
		for (int i = 0; i < sectors; i += 50) {
			m_server->step(dtime_per_batch);
			for (int j = i; j < i + 50; j++) {
				// Far below the player, whom no node may be placed in.
				v3s16 p((s16)(j % 60 * 16), -40, (s16)(j / 60 * 16));
				c->send(makeAddNode(TOSERVER_ADDNODE, p, n, SER_FMT_VER_HIGHEST), 0, true);
			}
			for (int j = i; j < i + 50; j++)
				ASSERT_TRUE(passUntil(*c, TOCLIENT_ADDNODE)) << j;
		}
	};
	// A peer may have only so many new sectors made per second: each batch
	// waits for its share.
	edit_all(MapNode(MATERIAL_STONE), 3.2f);

	// Blocks of one sector: no new sector each, which a peer may have only
	// so many of. Asked and answered in two passes.
	auto ask = [&](s16 y) {
		c->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(-1, y, -1)), 1, true);
		return passUntil(*c, TOCLIENT_BLOCKDATA);
	};
	// The writer's slices take their time on a real disk.
	auto wait_for_saves = [&] {
		auto saved = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		while (m_server->isSaving() && std::chrono::steady_clock::now() < saved)
			pass();
		return !m_server->isSaving();
	};
	// That took 192 s of step time and started periodic saves: they end
	// first.
	ASSERT_TRUE(wait_for_saves());
	EXPECT_GT(m_log.count("ServerMap: Save done in "), saves_before);
	// They saved most of it, and unloaded what lies far from the player:
	// change every sector again, which loads those back at the same pace.
	edit_all(MapNode(MATERIAL_GRASS), 3.2f);
	ASSERT_TRUE(wait_for_saves());
	// 19.2 s have passed since the last save was due (a save is due every
	// 19 batches). Most of a minute in steps that the client's requests
	// keep it alive through; the last one starts the periodic save.
	size_t saves = m_log.count("ServerMap: Save done in ");
	for (int i = 0; i < 5; i++) {
		m_server->step(10.0f);
		ASSERT_TRUE(ask(-1 - i));
	}
	EXPECT_EQ(m_log.count("ServerMap: Save done in "), saves);
	// A pass takes one slice at most, and answers a waiting request: the
	// answers keep coming while the save runs, at least one for every two
	// slices, however fast the disk is.
	int answered = 0;
	while (m_server->isSaving()) {
		ASSERT_TRUE(ask((s16)(answered % 100))) << answered;
		answered++;
	}
	ASSERT_TRUE(wait_for_saves());
	ASSERT_EQ(m_log.count("ServerMap: Save done in "), saves + 1) << "the save did not end";
	std::string last = m_log.lastLineWith("ServerMap: Save done in ");
	int slices = 0;
	ASSERT_EQ(sscanf(last.c_str() + last.find("Save done in "), "Save done in %d slices", &slices), 1)
			<< last;
	EXPECT_GE(slices, 4);
	EXPECT_GE(answered, slices / 2 - 1) << slices << " slices";
	// Gone (with its last save) before its file system is.
	m_server.reset();
}
