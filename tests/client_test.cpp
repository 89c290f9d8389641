// The client against a real Server in this process over loopback, with
// Irrlicht's null device for the scene. Both sides are stepped by hand; the
// waits are bounded and wait for the other threads to answer, never for
// time to pass.

#include "client.h"

#include "clientmap.h"
#include "debug.h"
#include "player.h"
#include "protocol.h"
#include "server.h"
#include "testclient.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <irrlicht.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>


#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

using testutil::eventually;

using testutil::LockedLog;

namespace
{


// Shared set-up: the logs captured, the range lock ready, a null device.
class ClientFixture : public testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_saved_client = dout_client_ptr;
		m_saved_server = dout_server_ptr;
		m_client_stream.reset(new std::ostream(&m_client_log));
		m_server_stream.reset(new std::ostream(&m_server_log));
		dout_client_ptr = m_client_stream.get();
		dout_server_ptr = m_server_stream.get();
		m_device = createDevice(video::EDT_NULL);
		ASSERT_NE(m_device, nullptr);
	}
	void TearDown() override
	{
		m_clients.clear();
		m_server.reset();
		m_device->drop();
		dout_client_ptr = m_saved_client;
		dout_server_ptr = m_saved_server;
	}

	void startServer()
	{
		m_server.reset(new Server(m_dir / "map"));
		m_server->start(0);
	}

	// The range of the clients made from now on.
	void setRanges(s16 viewing, s16 generating) { m_range = {viewing, generating, false}; }
	Client &newClient()
	{
		m_clients.emplace_back(new Client(m_device));
		m_clients.back()->getViewRange().set(m_range);
		return *m_clients.back();
	}

	// A client that has finished the handshake with the server.
	Client &joinedClient()
	{
		Client &c = newClient();
		c.connect(Address(127, 0, 0, 1, m_server->getPort()));
		EXPECT_TRUE(eventually([&] {
			c.step(0.01f);
			return c.connectedAndInitialized();
		}));
		// The first position report gives the local player its peer id.
		c.step(0.2f);
		return c;
	}

	// Steps the client until the block is stored and meshed.
	bool waitForMeshedBlock(Client &c, v3s16 blockpos)
	{
		return eventually([&] {
			c.step(0.01f);
			JMutexAutoLock lock(c.getEnvMutex());
			return c.getMap().getMesh(blockpos) != nullptr;
		});
	}

	testutil::TempDir m_dir;
	LockedLog m_client_log;
	LockedLog m_server_log;
	std::unique_ptr<std::ostream> m_client_stream;
	std::unique_ptr<std::ostream> m_server_stream;
	std::ostream *m_saved_client = nullptr;
	std::ostream *m_saved_server = nullptr;
	IrrlichtDevice *m_device = nullptr;
	std::unique_ptr<Server> m_server;
	ViewRange::Settings m_range;
	std::vector<std::unique_ptr<Client>> m_clients;
};

class ClientTest : public ClientFixture
{
protected:
	void SetUp() override
	{
		ClientFixture::SetUp();
		startServer();
	}
};

// The 27 block positions around a centre block.
std::vector<v3s16> around(v3s16 centre)
{
	std::vector<v3s16> list;
	for (s16 x = -1; x <= 1; x++)
	for (s16 y = -1; y <= 1; y++)
	for (s16 z = -1; z <= 1; z++)
		list.push_back(centre + v3s16(x, y, z));
	return list;
}

// An open-sky air node in the loaded blocks, with sunlit air below it.
bool find_sunlit_column(Client &c, const std::vector<v3s16> &blocks, v3s16 &found)
{
	JMutexAutoLock lock(c.getEnvMutex());
	Map &map = c.getMap();
	for (v3s16 bp : blocks) {
		v3s16 origin = bp * MAP_BLOCKSIZE;
		for (s16 y = MAP_BLOCKSIZE - 1; y >= 1; y--) {
			v3s16 p = origin + v3s16(8, y, 8);
			std::optional<MapNode> n = map.getNode(p), below = map.getNode(p - v3s16(0, 1, 0));
			if (!n || !below)
				continue;
			if (n->d == MATERIAL_AIR && n->getLight() == LIGHT_SUN && below->d == MATERIAL_AIR &&
					below->getLight() == LIGHT_SUN) {
				found = p;
				return true;
			}
		}
	}
	return false;
}

SharedBuffer<u8> bytes(std::initializer_list<u8> list)
{
	SharedBuffer<u8> b((u32)list.size());
	u32 i = 0;
	for (u8 v : list)
		b[i++] = v;
	return b;
}

void process(Client &c, SharedBuffer<u8> data, u16 peer_id = con::PEER_ID_SERVER)
{
	c.ProcessData(*data, data.getSize(), peer_id);
}

Player *remote_player(Client &c, u16 peer_id)
{
	for (Player *p : c.getPlayers())
		if (!p->isLocal() && p->peer_id == peer_id)
			return p;
	return nullptr;
}

} // namespace

TEST_F(ClientTest, HandshakeInitialisesTheClient)
{
	Client &c = newClient();
	EXPECT_FALSE(c.connectedAndInitialized());
	EXPECT_THROW(c.fetchBlock(v3s16(0, 0, 0)), ClientNotReadyException);
	ASSERT_NE(c.getLocalPlayer(), nullptr);
	EXPECT_EQ(c.getLocalPlayer()->getPosition(), v3f(0, 220, 0));

	c.connect(Address(127, 0, 0, 1, m_server->getPort()));
	ASSERT_TRUE(eventually([&] {
		c.step(0.01f);
		return c.connectedAndInitialized();
	}));
	EXPECT_TRUE(m_client_log.contains("Client: TOCLIENT_INIT received with deployed=1"));
	EXPECT_TRUE(m_server_log.contains("Server::ProcessData(): Adding player "));
	EXPECT_EQ(m_server->getPlayerInfo().size(), 1u);
}

TEST_F(ClientTest, BlocksAroundTheCameraArriveAndAreMeshed)
{
	setRanges(16, 16);
	Client &c = joinedClient();
	// Node (0, 22, 0): block (0, 1, 0).
	c.updateCamera(v3f(0, 220, 0), v3f(0, 0, 1));
	std::vector<v3s16> blocks = around(v3s16(0, 1, 0));
	for (v3s16 bp : blocks)
		ASSERT_TRUE(waitForMeshedBlock(c, bp)) << bp.X << "," << bp.Y << "," << bp.Z;
	EXPECT_TRUE(m_client_log.contains("Map::updateChangedVisibleArea(): Updating "));

	// The stored nodes are the server's.
	testutil::TestClient probe(m_server->getPort());
	probe.init();
	ASSERT_TRUE(probe.waitFor(TOCLIENT_INIT));
	probe.send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), 1, true);
	testutil::Message m;
	ASSERT_TRUE(probe.waitFor(TOCLIENT_BLOCKDATA, &m));
	ASSERT_EQ(m.bytes.size(), POSITION_COMMAND_SIZE + MapBlock::serializedLength(1));
	int differing = 0;
	for (int i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
		v3s16 rel(i % 16, (i / 16) % 16, i / 256);
		if (c.getNode(rel).value().d != m.bytes[POSITION_COMMAND_SIZE + 1 + 2 * i])
			differing++;
	}
	EXPECT_EQ(differing, 0);
}

TEST_F(ClientTest, NodeEditReachesEveryClientWithLight)
{
	setRanges(16, 16);
	Client &a = joinedClient();
	Client &b = joinedClient();
	std::vector<v3s16> blocks = around(v3s16(0, 1, 0));
	for (Client *c : {&a, &b}) {
		c->updateCamera(v3f(0, 220, 0), v3f(0, 0, 1));
		for (v3s16 bp : blocks)
			ASSERT_TRUE(waitForMeshedBlock(*c, bp));
	}
	v3s16 p;
	ASSERT_TRUE(find_sunlit_column(b, blocks, p));
	v3s16 below = p - v3s16(0, 1, 0);

	a.addNode(p, MapNode(MATERIAL_STONE));
	// Nothing changes before the server's answer.
	EXPECT_EQ(a.getNode(p).value().d, MATERIAL_AIR);
	for (Client *c : {&b, &a}) {
		ASSERT_TRUE(eventually([&] {
			c->step(0.01f);
			return c->getNode(p).value().d == MATERIAL_STONE;
		}));
		// The stone shades the column below; only the sides light it now.
		EXPECT_LT(c->getNode(below).value().getLight(), LIGHT_SUN);
		EXPECT_GT(c->getNode(below).value().getLight(), 0);
	}

	b.removeNode(p);
	ASSERT_TRUE(eventually([&] {
		a.step(0.01f);
		return a.getNode(p).value().d == MATERIAL_AIR;
	}));
	EXPECT_EQ(a.getNode(below).value().getLight(), LIGHT_SUN);

	// Unloaded positions are refused before anything is sent.
	a.addNode(v3s16(1000, 0, 0), MapNode(MATERIAL_STONE));
	a.removeNode(v3s16(1000, 0, 0));
	EXPECT_TRUE(m_client_log.contains("Client::addNode() cancelled (doesn't exist)"));
	EXPECT_TRUE(m_client_log.contains("Client::removeNode() cancelled (doesn't exist)"));
}

TEST_F(ClientTest, RemotePlayersComeWithPositionsAndGoWithTheList)
{
	Client &a = joinedClient();
	Client &b = joinedClient();
	u16 a_id = a.getLocalPlayer()->peer_id;
	u16 b_id = b.getLocalPlayer()->peer_id;
	ASSERT_NE(a_id, 0);
	ASSERT_NE(b_id, 0);

	m_server->step(0.2f);
	ASSERT_TRUE(eventually([&] {
		b.step(0);
		return remote_player(b, a_id) != nullptr;
	}));
	EXPECT_EQ(remote_player(b, b_id), nullptr);
	EXPECT_TRUE(m_client_log.contains("Client: Adding new player " + std::to_string(a_id)));

	// Positions and names as they come; a list without a player removes it,
	// but never the local one.
	std::vector<PlayerPosRecord> pos = {{a_id, v3f(10, 20, 30), v3f(1, 0, 0)},
			{b_id, v3f(-5, -5, -5), v3f(0, 0, 0)}, {77, v3f(1, 2, 3), v3f(0, 0, 0)}};
	v3f b_pos = b.getLocalPlayer()->getPosition();
	process(b, makePlayerPosToClient(pos));
	ASSERT_NE(remote_player(b, 77), nullptr);
	EXPECT_EQ(remote_player(b, a_id)->getPosition(), v3f(10, 20, 30));
	EXPECT_EQ(remote_player(b, a_id)->speed, v3f(1, 0, 0));
	EXPECT_EQ(b.getLocalPlayer()->getPosition(), b_pos);

	SharedBuffer<u8> info = makePlayerInfo({{a_id, "alice"}});
	testing::internal::CaptureStdout();
	process(b, info);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("Removing dead player 77"), std::string::npos);
	EXPECT_EQ(remote_player(b, 77), nullptr);
	ASSERT_NE(remote_player(b, a_id), nullptr);
	EXPECT_STREQ(remote_player(b, a_id)->getName(), "alice");
	EXPECT_NE(b.getLocalPlayer(), nullptr);
	EXPECT_EQ(b.getPlayers().size(), 2u);
}

TEST_F(ClientTest, MessagesFromOthersAndBadMessagesChangeNothing)
{
	setRanges(16, 16);
	Client &c = joinedClient();
	c.updateCamera(v3f(0, 220, 0), v3f(0, 0, 1));
	ASSERT_TRUE(waitForMeshedBlock(c, v3s16(0, 1, 0)));
	v3s16 p(3, 20, 3);
	MapNode before = c.getNode(p).value();

	process(c, makePositionCommand(TOCLIENT_REMOVENODE, p), 2);
	process(c, makeAddNode(TOCLIENT_ADDNODE, p, MapNode(MATERIAL_WATER), 1), 7);
	EXPECT_EQ(m_client_log.count("Client::ProcessData(): Discarding data not coming from server: peer_id="), 2u);

	const std::vector<SharedBuffer<u8>> bad = {
		bytes({}),
		bytes({0x00}),
		bytes({0x00, 0x22, 0x00, 0x03, 0x00, 0x14, 0x00}),             // removenode, 7 bytes
		bytes({0x00, 0x21, 0x00, 0x03, 0x00, 0x14, 0x00, 0x03, 0x02}), // addnode without param
		bytes({0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), // block data, cut short
		bytes({0x00, 0x99}),                                           // unknown
		bytes({0x00, 0x23, 0x00}),                                     // positions, no record
		bytes({0x00, 0x24, 0x00}),                                     // list, no record
		makeAddNode(TOCLIENT_ADDNODE, v3s16(-30000, 0, 0), MapNode(MATERIAL_STONE), 1),
		makePositionCommand(TOCLIENT_REMOVENODE, v3s16(0, 32767, 0)),
	};
	for (SharedBuffer<u8> m : bad)
		process(c, m);
	// A block far outside the world is not stored.
	MapBlock far(nullptr, v3s16(0, 0, 0));
	SharedBuffer<u8> far_data = makeBlockData(far, 1);
	writeU16(&far_data[4], 30000);
	process(c, far_data);

	ASSERT_TRUE(eventually([&] {
		c.step(0.01f);
		return m_client_log.contains("WARNING: Client: Ignoring unknown command 153") &&
				m_client_log.contains("WARNING: Client: Ignoring block data out of range");
	}));
	MapNode after = c.getNode(p).value();
	EXPECT_EQ(after.d, before.d);

	// Data for a block that is there replaces it, and it is relit and
	// re-meshed.
	MapBlock water(nullptr, v3s16(0, 1, 0));
	MapNode w(MATERIAL_WATER);
	for (int i = 0; i < MAP_BLOCKSIZE_NODES; i++)
		water.setNode(v3s16(i % 16, (i / 16) % 16, i / 256), w);
	process(c, makeBlockData(water, 1));
	ASSERT_TRUE(eventually([&] {
		c.step(0.01f);
		return c.getNode(p).value().d == MATERIAL_WATER;
	}));
	ASSERT_TRUE(eventually([&] {
		JMutexAutoLock lock(c.getEnvMutex());
		return !c.getMap().getBlockNoCreate(v3s16(0, 1, 0))->getChangedFlag();
	}));
	EXPECT_EQ(c.getPlayers().size(), 1u);
	EXPECT_TRUE(c.connectedAndInitialized());

	// Names are cut to 19 characters; three whole records of a positions
	// message with surplus bytes.
	SharedBuffer<u8> info(2 + PLAYERINFO_RECORD_SIZE);
	writeU16(&info[0], TOCLIENT_PLAYERINFO);
	writeU16(&info[2], 50);
	memset(&info[4], 'x', PLAYERNAME_SIZE);
	process(c, info);
	ASSERT_NE(remote_player(c, 50), nullptr);
	EXPECT_EQ(std::string(remote_player(c, 50)->getName()), std::string(19, 'x'));

	std::vector<PlayerPosRecord> three = {{50, v3f(1, 1, 1), v3f(0, 0, 0)},
			{51, v3f(2, 2, 2), v3f(0, 0, 0)}, {52, v3f(3, 3, 3), v3f(0, 0, 0)}};
	SharedBuffer<u8> pos = makePlayerPosToClient(three);
	SharedBuffer<u8> padded(pos.getSize() + 5);
	memset(*padded, 0xee, padded.getSize());
	memcpy(*padded, *pos, pos.getSize());
	process(c, padded);
	EXPECT_EQ(c.getPlayers().size(), 4u);
	// A record naming peer 0 (the local player before its first report) or
	// ourselves moves nobody.
	u16 our_id = c.getLocalPlayer()->peer_id;
	v3f our_pos = c.getLocalPlayer()->getPosition();
	process(c, makePlayerPosToClient({{0, v3f(9, 9, 9), v3f(0, 0, 0)},
			{our_id, v3f(9, 9, 9), v3f(0, 0, 0)}}));
	EXPECT_EQ(c.getLocalPlayer()->getPosition(), our_pos);
	EXPECT_EQ(c.getPlayers().size(), 4u);
}

// A server made of a bare connection: it answers only what the test makes
// it answer, and counts what it receives.
struct FakeServer
{
	FakeServer()
	{
		con.SetTimeoutMs(0);
		con.Serve(0);
	}
	// Takes in everything that has arrived (acknowledging the reliable).
	void pump()
	{
		for (;;) {
			u8 buf[10000];
			con::Event event = con.Receive(buf, sizeof(buf));
			if (event.type == con::EVENT_NONE)
				return;
			if (event.type == con::EVENT_MESSAGE && event.size >= 2) {
				peer_id = event.peer_id;
				commands.push_back(readU16(buf));
			}
		}
	}
	size_t count(u16 command)
	{
		return std::count(commands.begin(), commands.end(), command);
	}

	con::Connection con{con::PROTOCOL_ID, 512, 20.0f};
	u16 peer_id = 0;
	std::vector<u16> commands;
};

TEST_F(ClientFixture, UnknownDeployedVersionIsRefused)
{
	FakeServer fake;
	Client &c = newClient();
	c.connect(Address(127, 0, 0, 1, fake.con.GetLocalPort()));
	ASSERT_TRUE(eventually([&] {
		c.step(0.01f);
		fake.pump();
		return fake.count(TOSERVER_INIT) == 1;
	}));

	fake.con.Send(fake.peer_id, 0, makeInitToClient(SER_FMT_VER_HIGHEST + 1), true);
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		return m_client_log.contains("TOCLIENT_INIT refused");
	}));
	EXPECT_FALSE(c.connectedAndInitialized());
	EXPECT_THROW(c.fetchBlock(v3s16(0, 0, 0)), ClientNotReadyException);
	// Still asking, every 2 s.
	for (int i = 0; i < 19; i++)
		c.step(0.1f);
	fake.pump();
	EXPECT_EQ(fake.count(TOSERVER_INIT), 1u);
	ASSERT_TRUE(eventually([&] {
		c.step(0.1f);
		fake.pump();
		return fake.count(TOSERVER_INIT) == 2;
	}));

	fake.con.Send(fake.peer_id, 0, makeInitToClient(0), true);
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		fake.pump();
		return c.connectedAndInitialized();
	}));
}

// A client initialised by the fake server.
void join_fake(Client &c, FakeServer &fake)
{
	c.connect(Address(127, 0, 0, 1, fake.con.GetLocalPort()));
	EXPECT_TRUE(eventually([&] {
		c.step(0.01f);
		fake.pump();
		return fake.count(TOSERVER_INIT) == 1;
	}));
	fake.con.Send(fake.peer_id, 0, makeInitToClient(1), true);
	EXPECT_TRUE(eventually([&] {
		c.step(0);
		fake.pump();
		return c.connectedAndInitialized();
	}));
}

TEST_F(ClientFixture, ASilentServerEndsTheGameButNoThread)
{
	FakeServer fake;
	Client &c = newClient();
	join_fake(c, fake);
	ASSERT_TRUE(c.connectedAndInitialized());
	// 20 s of silence, stepped: the loss is reported, nothing is thrown,
	// and the client asks the server for nothing more.
	for (int i = 0; i < 30 && !c.getServerLoss(); i++)
		c.step(1.0f);
	ASSERT_TRUE(c.getServerLoss());
	EXPECT_EQ(c.getServerLoss()->reason, con::DISCONNECT_TIMED_OUT);
	EXPECT_EQ(describeServerLoss(*c.getServerLoss()), "no answer");
	EXPECT_TRUE(m_client_log.contains("Client: the connection to the server ended: no answer"));
	EXPECT_FALSE(c.connectedAndInitialized());
	EXPECT_TRUE(c.isFetchingBlocks());
	EXPECT_THROW(c.fetchBlock(v3s16(0, 0, 0)), ClientNotReadyException);
	for (int i = 0; i < 30; i++)
		c.step(1.0f);
	c.addNode(v3s16(0, 0, 0), MapNode(MATERIAL_STONE));
	// The map's updater is still there to stop with the client.
	EXPECT_TRUE(c.getMap().getUpdateThread().IsRunning());
}

// However the server goes, the client says how, and nothing is thrown: it
// closes the game, or the system refuses every datagram to it (a
// broadcast address, which no socket may send to without asking).
TEST_F(ClientFixture, ALostServerIsReportedWithItsReason)
{
	startServer();
	Client &left = joinedClient();
	ASSERT_FALSE(left.getServerLoss());
	m_server->close();
	ASSERT_TRUE(eventually([&] {
		left.step(0.01f);
		return left.getServerLoss().has_value();
	}));
	EXPECT_EQ(left.getServerLoss()->reason, con::DISCONNECT_LEFT);
	EXPECT_EQ(describeServerLoss(*left.getServerLoss()), "the server closed the connection");

	Client &refused = newClient();
	refused.connect(Address(255, 255, 255, 255, 30000));
	for (int i = 0; i < 60 && !refused.getServerLoss(); i++)
		refused.step(1.0f);
	ASSERT_TRUE(refused.getServerLoss());
	int error = refused.getServerLoss()->error;
	EXPECT_NE(error, 0);
	EXPECT_EQ(describeServerLoss(*refused.getServerLoss()), std::strerror(error));
	// Still there, and asking nothing of the system any more.
	for (int i = 0; i < 10; i++)
		refused.step(1.0f);
	EXPECT_FALSE(refused.connectedAndInitialized());
}

TEST_F(ClientFixture, BlockRequestsAreLimited)
{
	FakeServer fake;
	Client &c = newClient();
	// The map's updater would request the camera block meanwhile.
	c.getMap().getUpdateThread().stop(10);
	join_fake(c, fake);
	ASSERT_TRUE(c.connectedAndInitialized());
	// One step of game time; the fake server keeps the connection alive.
	auto tick = [&](f32 dtime) {
		c.step(dtime);
		fake.con.Send(fake.peer_id, 0, makePlayerPosToClient({}), false);
		fake.pump();
	};

	// A position is asked for once a minute.
	v3s16 q(5, 5, 5);
	c.fetchBlock(q);
	c.fetchBlock(q);
	for (int i = 0; i < 599; i++)
		tick(0.1f);
	c.fetchBlock(q);
	tick(0);
	ASSERT_TRUE(c.connectedAndInitialized());
	EXPECT_EQ(fake.count(TOSERVER_GETBLOCK), 1u);
	EXPECT_TRUE(c.isBlockRequested(q));
	tick(0.1f);
	tick(0.1f);
	EXPECT_FALSE(c.isBlockRequested(q));
	c.fetchBlock(q);
	tick(0);
	EXPECT_EQ(fake.count(TOSERVER_GETBLOCK), 2u);
	ASSERT_TRUE(eventually([&] {
		tick(0);
		return !c.isFetchingBlocks();
	}));

	// With nobody acknowledging, at most five requests are on the way.
	const v3s16 p[6] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
	for (const v3s16 &bp : p)
		c.fetchBlock(bp);
	for (int i = 0; i < 5; i++)
		EXPECT_TRUE(c.isBlockRequested(p[i])) << i;
	EXPECT_FALSE(c.isBlockRequested(p[5]));
	EXPECT_TRUE(c.isFetchingBlocks());
	// Once they are answered, the sixth goes out.
	fake.pump();
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		return !c.isFetchingBlocks();
	}));
	c.fetchBlock(p[5]);
	EXPECT_TRUE(c.isBlockRequested(p[5]));
	fake.pump();
	EXPECT_EQ(fake.count(TOSERVER_GETBLOCK), 8u);

	// Acknowledged but unanswered requests stay well below the 512 a
	// server keeps waiting for one client, which drops the rest unanswered;
	// each block that arrives lets one more go out.
	auto settle = [&] {
		return eventually([&] {
			c.step(0);
			fake.pump();
			return !c.isFetchingBlocks();
		});
	};
	std::vector<v3s16> wanted;
	for (s16 x = 0; x < 24; x++)
		for (s16 z = 0; z < 24; z++)
			wanted.push_back(v3s16(x, 1, z));
	size_t asked = 0;
	for (v3s16 bp : wanted) {
		ASSERT_TRUE(settle());
		c.fetchBlock(bp);
		asked += c.isBlockRequested(bp);
	}
	ASSERT_TRUE(settle());
	EXPECT_GT(asked, 200u);
	EXPECT_LE(asked + 7, 256u);
	EXPECT_EQ(fake.count(TOSERVER_GETBLOCK), 8u + asked);
	v3s16 next = wanted[asked];
	c.fetchBlock(next);
	EXPECT_FALSE(c.isBlockRequested(next));
	MapBlock answer(nullptr, wanted[0]);
	process(c, makeBlockData(answer, 1));
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		JMutexAutoLock lock(c.getEnvMutex());
		return c.getMap().getBlockNoCreate(wanted[0]) != nullptr;
	}));
	c.fetchBlock(next);
	EXPECT_TRUE(c.isBlockRequested(next));
}

// Crafted datagrams from the fake server's own address, as a server that
// does not follow the rules could send them.
void send_raw(FakeServer &fake, SharedBuffer<u8> channel_packet, u8 channel)
{
	// Straight onto the fake server's socket: its connection would send
	// only what the rules allow.
	con::Peer *peer = fake.con.GetPeer(fake.peer_id);
	con::BufferedPacket p = con::makePacket(peer->address, channel_packet, con::PROTOCOL_ID,
			con::PEER_ID_SERVER, channel);
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(peer->address.getAddress());
	to.sin_port = htons(peer->address.getPort());
	ASSERT_EQ(sendto(fake.con.GetSocketHandle(), *p.data, p.data.getSize(), 0,
					  (const sockaddr *)&to, sizeof(to)),
			(ssize_t)p.data.getSize());
}

TEST_F(ClientFixture, DuplicatedSplitChunkDoesNotEndTheGame)
{
	FakeServer fake;
	Client &c = newClient();
	join_fake(c, fake);
	// Enough players that the position list travels in two chunks.
	std::vector<PlayerPosRecord> records;
	for (u16 id = 100; id < 130; id++)
		records.push_back({id, v3f(id, 0, 0), v3f(0, 0, 0)});
	std::list<SharedBuffer<u8>> chunks = con::makeSplitPacket(makePlayerPosToClient(records),
			con::MAX_PACKET_SIZE - con::BASE_HEADER_SIZE, con::SEQNUM_INITIAL);
	ASSERT_EQ(chunks.size(), 2u);
	send_raw(fake, chunks.front(), 0);
	send_raw(fake, chunks.front(), 0);
	send_raw(fake, chunks.back(), 0);
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		return remote_player(c, 129) != nullptr;
	}));
	EXPECT_EQ(remote_player(c, 129)->getPosition(), v3f(129, 0, 0));
	EXPECT_TRUE(c.connectedAndInitialized());
}

TEST_F(ClientFixture, NothingTheServerSendsEndsTheGame)
{
	FakeServer fake;
	Client &c = newClient();
	join_fake(c, fake);
	// Channel packets of every type with random contents; the game messages
	// inside them carry the client's commands with random bodies.
	std::mt19937 random(12);
	auto byte = [&] { return (u8)(random() & 0xff); };
	const u16 commands[] = {TOCLIENT_INIT, TOCLIENT_BLOCKDATA, TOCLIENT_ADDNODE,
			TOCLIENT_REMOVENODE, TOCLIENT_PLAYERPOS, TOCLIENT_PLAYERINFO, 0x99};
	for (int i = 0; i < 3000; i++) {
		SharedBuffer<u8> message(2 + random() % 60);
		for (u32 j = 0; j < message.getSize(); j++)
			message[j] = byte();
		writeU16(&message[0], commands[random() % 7]);
		SharedBuffer<u8> packet = con::makeOriginalPacket(message);
		switch (random() % 4) {
		case 0:
			packet = con::makeReliablePacket(packet, (u16)(con::SEQNUM_INITIAL + random() % 8));
			break;
		case 1:
			packet = con::makeSplitPacket(message, 20 + random() % 40, (u16)(random() % 4)).front();
			writeU16(&packet[5], (u16)(random() % 3));
			break;
		case 2:
			packet[0] = byte() % 5;
			break;
		}
		send_raw(fake, packet, (u8)(random() % 4));
		// No time passes: absurd speeds of remote players would make
		// stepping them slow, which is not what this test is about.
		if (i % 25 == 0) {
			ASSERT_NO_THROW(c.step(0)) << i;
		}
		fake.pump();
	}
	ASSERT_NO_THROW(c.step(0));
	EXPECT_TRUE(c.getLocalPlayer() != nullptr);
	// Some of it was taken for messages.
	EXPECT_TRUE(m_client_log.contains("Client: Adding new player"));
	EXPECT_TRUE(eventually([&] { return m_client_log.contains("Ignoring unknown command 153"); }));
}

TEST_F(ClientFixture, TheLargestPositionListArrivesAndIsBounded)
{
	FakeServer fake;
	Client &c = newClient();
	c.getMap().getUpdateThread().stop(10);
	join_fake(c, fake);
	// As many players as a server can have, each faster and farther out
	// than play can make anyone; the fake gave us id 2.
	std::vector<PlayerPosRecord> records;
	for (u16 id = 3; id < 3 + PLAYERS_MAX; id++)
		records.push_back({id, v3f(2e7f, -2e7f, 0), v3f(2e7f, 0, 0)});
	SharedBuffer<u8> list = makePlayerPosToClient(records);
	ASSERT_EQ(list.getSize(), TOCLIENT_MESSAGE_SIZE_MAX);
	fake.con.Send(fake.peer_id, 0, list, true);
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		fake.pump();
		return remote_player(c, 2 + PLAYERS_MAX) != nullptr;
	}));
	Player *p = remote_player(c, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_LE(p->speed.getLength(), PLAYER_SPEED_MAX * 1.001f);
	EXPECT_LE(p->getPosition().X, 32767 * BS + BS / 2);
	EXPECT_GE(p->getPosition().Y, -32767 * BS - BS / 2);

	// No more remote players than a server can have.
	process(c, makePlayerPosToClient({{5000, v3f(0, 0, 0), v3f(0, 0, 0)}}));
	EXPECT_EQ(remote_player(c, 5000), nullptr);
	EXPECT_EQ(c.getPlayers().size(), 1 + PLAYERS_MAX);
	EXPECT_TRUE(m_client_log.contains("Not adding player 5000"));
}

// A client initialised by the fake server, its map's updater stopped, that
// the server then hands a block of air at (0, 0, 0); true once it is stored.
bool join_fake_in_air(Client &c, FakeServer &fake)
{
	c.getMap().getUpdateThread().stop(10);
	join_fake(c, fake);
	MapBlock air(nullptr, v3s16(0, 0, 0));
	process(c, makeBlockData(air, 1));
	return eventually([&] {
		JMutexAutoLock lock(c.getEnvMutex());
		return c.getMap().getNode(v3s16(0, 0, 0)).has_value();
	});
}

TEST_F(ClientFixture, NoNodeIsPlacedInsideTheLocalPlayer)
{
	FakeServer fake;
	Client &c = newClient();
	ASSERT_TRUE(join_fake_in_air(c, fake));
	// Feet at node (5, 5, 5); the body reaches into (5, 6, 5) and (5, 7, 5).
	c.getLocalPlayer()->setPosition(v3f(50, 50, 50));
	const struct
	{
		v3s16 p;
		MapNode n;
		bool sent;
	} cases[] = {
		{v3s16(5, 5, 5), MapNode(MATERIAL_STONE), false},
		{v3s16(5, 7, 5), MapNode(MATERIAL_GRASS), false},
		{v3s16(5, 4, 5), MapNode(MATERIAL_STONE), true},
		{v3s16(5, 8, 5), MapNode(MATERIAL_STONE), true},
		{v3s16(6, 5, 5), MapNode(MATERIAL_STONE), true},
		{v3s16(5, 5, 5), MapNode(MATERIAL_AIR), true},
	};
	size_t sent = 0;
	for (const auto &k : cases) {
		c.addNode(k.p, k.n);
		sent += k.sent;
		ASSERT_TRUE(eventually([&] {
			fake.pump();
			return fake.count(TOSERVER_ADDNODE) >= sent;
		}));
		EXPECT_EQ(fake.count(TOSERVER_ADDNODE), sent) << k.p.X << "," << k.p.Y << "," << k.p.Z;
	}
	EXPECT_EQ(m_client_log.count("Client::addNode() cancelled (the node would be inside the player)"), 2u);
}

// The scene shows each remote player where its body is, the local player
// not at all, and nothing of a player once it or the client is gone.
TEST_F(ClientFixture, RemotePlayersAreShownWhereTheirBodiesAre)
{
	FakeServer fake;
	Client &c = newClient();
	ASSERT_TRUE(join_fake_in_air(c, fake));
	scene::ISceneManager *smgr = m_device->getSceneManager();
	scene::ISceneNode *root = smgr->getRootSceneNode();
	ASSERT_EQ(root->getChildren().size(), 1u); // the map

	process(c, makePlayerPosToClient({{3, v3f(50, 50, 50), v3f(40, 0, 0)},
			{4, v3f(-500, 0, 0), v3f(0, 0, 0)}}));
	process(c, makePlayerInfo({{3, "carol"}, {4, "dave"}}));
	EXPECT_EQ(root->getChildren().size(), 3u);
	scene::ISceneNode *shown = smgr->getSceneNodeFromId(3);
	ASSERT_NE(shown, nullptr);
	EXPECT_EQ(shown->getChildren().size(), 2u); // the picture and the name
	EXPECT_STREQ(shown->getName(), "carol");
	EXPECT_EQ(shown->getPosition(), v3f(50, 50, 50));
	// Moved by the step, in loaded air, and shown where it went.
	c.step(0.1f);
	v3f body = remote_player(c, 3)->getPosition();
	EXPECT_GT(body.X, 52);
	EXPECT_EQ(shown->getPosition(), body);

	process(c, makePlayerInfo({{4, "dave"}}));
	EXPECT_EQ(remote_player(c, 3), nullptr);
	EXPECT_EQ(smgr->getSceneNodeFromId(3), nullptr);
	EXPECT_EQ(root->getChildren().size(), 2u);
	m_clients.clear();
	EXPECT_TRUE(root->getChildren().empty());
}

TEST_F(ClientTest, FarSectorsAreDroppedAndFetchedAgainOnReturn)
{
	setRanges(16, 16);
	Client &c = joinedClient();
	c.updateCamera(v3f(0, 220, 0), v3f(0, 0, 1));
	ASSERT_TRUE(waitForMeshedBlock(c, v3s16(0, 1, 0)));

	// 2000 nodes away the old sectors are far beyond the ranges.
	c.updateCamera(v3f(20000, 220, 0), v3f(0, 0, 1));
	c.step(2.0f);
	ASSERT_TRUE(m_client_log.contains("Client: dropped "));
	{
		JMutexAutoLock lock(c.getEnvMutex());
		EXPECT_EQ(c.getMap().getBlockNoCreate(v3s16(0, 1, 0)), nullptr);
	}
	EXPECT_FALSE(c.isBlockRequested(v3s16(0, 1, 0)));

	c.updateCamera(v3f(0, 220, 0), v3f(0, 0, 1));
	EXPECT_TRUE(waitForMeshedBlock(c, v3s16(0, 1, 0)));
	// Nothing draws this client: its steps release the replaced meshes
	// (the updater may be replacing more meanwhile).
	EXPECT_TRUE(eventually([&] {
		c.step(0);
		return c.getMap().getRetiredMeshCount() == 0;
	}));
}

// A player who walks far in a straight line: behind him the client drops
// its sectors and the server, once it has saved them, unloads them too, so
// that neither side holds more the farther he goes.
TEST_F(ClientTest, WalkingFarKeepsBothSidesBounded)
{
	setRanges(16, 16);
	Client &c = joinedClient();
	const int HOPS = 10;
	const f32 HOP = 2000; // world units: 200 nodes, 12.5 sectors
	u32 client_most = 0, server_most = 0;
	for (int hop = 0; hop <= HOPS; hop++) {
		v3f pos(hop * HOP, 220, 0);
		c.getLocalPlayer()->setPosition(pos);
		c.updateCamera(pos, v3f(1, 0, 0));
		// The 27 blocks round the player (nine sectors), asked for at once
		// rather than at the updater's next passes.
		std::vector<v3s16> blocks = around(getNodeBlockPos(worldToNodePos(pos)));
		ASSERT_TRUE(eventually([&] {
			bool all = true;
			for (v3s16 p : blocks) {
				{
					JMutexAutoLock lock(c.getEnvMutex());
					if (c.getMap().getBlockNoCreate(p) != nullptr)
						continue;
				}
				all = false;
				c.fetchBlock(p);
			}
			c.step(0.01f);
			return all;
		})) << hop;
		// Time enough for the position report, the far-sector drop and a
		// save every other hop.
		c.getLocalPlayer()->setPosition(pos);
		c.step(2.0f);
		m_server->step(30.0f);
		ASSERT_TRUE(eventually([&] {
			m_server->step(0);
			return !m_server->isSaving();
		}));
		JMutexAutoLock lock(c.getEnvMutex());
		client_most = std::max(client_most, c.getMap().getSectorCount());
		server_most = std::max(server_most, m_server->getSectorCount());
	}
	// The client keeps only the sectors round the camera (nine, and a few
	// its updater asked for): those of the hop before are beyond its ranges
	// and margin.
	EXPECT_LE(client_most, 18u);
	// The server keeps the last few hops (nine sectors each), not the
	// whole way of eleven.
	EXPECT_LE(server_most, 45u);
}

TEST_F(ClientTest, LeavingPlayerIsGoneForTheOthersAtOnce)
{
	Client &a = joinedClient();
	Client &b = joinedClient();
	u16 a_id = a.getLocalPlayer()->peer_id;
	m_server->step(0.2f);
	ASSERT_TRUE(eventually([&] {
		b.step(0);
		return remote_player(b, a_id) != nullptr;
	}));

	// The game ends for a; no time passes on the server.
	m_clients.erase(m_clients.begin());
	ASSERT_TRUE(eventually([&] { return m_server->getPlayerInfo().size() == 1; }));
	EXPECT_TRUE(m_server_log.contains("peer_id=" + std::to_string(a_id) +
			" has apparently closed connection"));
	testing::internal::CaptureStdout();
	bool gone = eventually([&] {
		b.step(0);
		return remote_player(b, a_id) == nullptr;
	});
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_TRUE(gone);
	EXPECT_NE(out.find("Removing dead player " + std::to_string(a_id)), std::string::npos);
	EXPECT_TRUE(b.connectedAndInitialized());
}
