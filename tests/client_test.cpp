// The client against a real Server in this process over loopback, with
// Irrlicht's null device for the scene.

#include "testclientfixture.h"

#include "testworld.h"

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

// Two players join a world whose origin is a pond: the server places the
// first on the nearest dry ground and the second beside it, and each
// client starts where it was placed instead of high over the water.
TEST_F(ClientFixture, PlayersJoiningSpawnApartOnDryLand)
{
	using testutil::SPAWN_GROUND_Y;
	testutil::make_spawn_ground(m_dir / "map");
	{
		ServerMap map(m_dir / "map", dummyout);
		MapNode water(MATERIAL_WATER);
		for (s16 z = -1; z <= 1; z++)
			for (s16 x = -1; x <= 1; x++) {
				v3s16 p(x, SPAWN_GROUND_Y, z);
				ASSERT_NE(map.getBlock(getNodeBlockPos(p), true), nullptr);
				map.setNode(p, water);
			}
		ASSERT_TRUE(map.close().complete);
	}
	startServer();
	Client &a = joinedClient();
	Client &b = joinedClient();
	v3f at[2] = {a.getLocalPlayer()->getPosition(), b.getLocalPlayer()->getPosition()};
	EXPECT_FALSE(player_boxes_overlap(at[0], at[1]));
	for (v3f feet : at) {
		SCOPED_TRACE(feet.X);
		// On the stone round the pond, not in the air over the origin.
		EXPECT_FLOAT_EQ(feet.Y, SPAWN_GROUND_Y * BS + BS / 2);
		v3s16 column = worldToNodePos(feet);
		EXPECT_GT(std::max(std::abs(column.X), std::abs(column.Z)), 1);
		EXPECT_LE(v2f(feet.X, feet.Z).getLength(), 3 * BS);
	}
	// Where the server placed them.
	core::list<PlayerInfo> players = m_server->getPlayerInfo();
	ASSERT_EQ(players.size(), 2u);
	EXPECT_EQ(players.begin()->position, at[0]);
	EXPECT_EQ((++players.begin())->position, at[1]);
}
