// The client against a server made of a bare connection, which answers only
// what the test makes it answer: refusals, silence, loss of the server,
// hostile and oversized messages, and the client's own bounds.

#include "testclientfixture.h"

#include "blockgrid.h"
#include "mapblock_mesh.h"
#include "playernode.h"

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
	// Connects c to this server, until its first TOSERVER_INIT is here.
	bool connectAndWaitForInit(Client &c)
	{
		c.connect(Address(127, 0, 0, 1, con.GetLocalPort()));
		return eventually([&] {
			c.step(0.01f);
			pump();
			return count(TOSERVER_INIT) == 1;
		});
	}

	con::Connection con{con::PROTOCOL_ID, 512, 20.0f};
	u16 peer_id = 0;
	std::vector<u16> commands;
};

TEST_F(ClientFixture, UnknownDeployedVersionIsRefused)
{
	FakeServer fake;
	Client &c = newClient();
	ASSERT_TRUE(fake.connectAndWaitForInit(c));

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

// A client initialised by the fake server, which agrees the extensions
// (with the clock's fields from time).
void join_fake(Client &c, FakeServer &fake, u8 agreed = 0, DayTime time = DayTime())
{
	EXPECT_TRUE(fake.connectAndWaitForInit(c));
	fake.con.Send(fake.peer_id, 0, makeInitToClient(1, agreed, v3f(0, 0, 0), time), true);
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
	// As many players as a server can have besides us, each faster and
	// farther out than play can make anyone.
	const u16 ours = fake.peer_id;
	std::vector<PlayerPosRecord> records;
	u16 last = 2;
	for (u16 id = 2; records.size() < PLAYERS_MAX; id++) {
		if (id == ours)
			continue;
		records.push_back({id, v3f(2e7f, -2e7f, 0), v3f(2e7f, 0, 0)});
		last = id;
	}
	SharedBuffer<u8> list = makePlayerPosToClient(records);
	ASSERT_EQ(list.getSize(), TOCLIENT_MESSAGE_SIZE_MAX);
	fake.con.Send(fake.peer_id, 0, list, true);
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		fake.pump();
		return remote_player(c, last) != nullptr;
	}));
	Player *p = remote_player(c, records[0].peer_id);
	ASSERT_NE(p, nullptr);
	EXPECT_LE(p->speed.getLength(), PLAYER_SPEED_MAX * 1.001f);
	EXPECT_LE(p->getPosition().X, 32767 * BS + BS / 2);
	EXPECT_GE(p->getPosition().Y, -32767 * BS - BS / 2);

	// No more remote players than a server can have.
	const u16 one_more = ours == 5000 ? 5001 : 5000;
	process(c, makePlayerPosToClient({{one_more, v3f(0, 0, 0), v3f(0, 0, 0)}}));
	EXPECT_EQ(remote_player(c, one_more), nullptr);
	EXPECT_EQ(c.getPlayers().size(), 1 + PLAYERS_MAX);
	EXPECT_TRUE(m_client_log.contains("Not adding player " + std::to_string(one_more)));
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
	// Each edit follows a report of where we are, so that the server judges
	// it by where we are now, not by a report from before a jump.
	for (size_t i = 0; i < fake.commands.size(); i++) {
		if (fake.commands[i] == TOSERVER_ADDNODE) {
			ASSERT_GT(i, 0u);
			EXPECT_EQ(fake.commands[i - 1], TOSERVER_PLAYERPOS) << i;
		}
	}
}

// A material beyond the four every peer knows goes only to a server that
// agreed the materials; others would refuse it, or store an id that their
// other clients cannot draw.
TEST_F(ClientFixture, NewMaterialsArePlacedOnlyOnAServerThatAgreedThem)
{
	for (u8 agreed : {(u8)0, INIT_EXT_MATERIALS}) {
		SCOPED_TRACE((int)agreed);
		FakeServer fake;
		Client &c = newClient();
		c.getMap().getUpdateThread().stop(10);
		join_fake(c, fake, agreed);
		MapBlock air(nullptr, v3s16(0, 0, 0));
		process(c, makeBlockData(air, 1));
		ASSERT_TRUE(eventually([&] {
			JMutexAutoLock lock(c.getEnvMutex());
			return c.getMap().getNode(v3s16(0, 0, 0)).has_value();
		}));
		c.getLocalPlayer()->setPosition(v3f(50, 50, 50));
		c.addNode(v3s16(1, 1, 1), MapNode(MATERIAL_GLASS));
		c.addNode(v3s16(1, 2, 1), MapNode(MATERIAL_LIGHT));
		size_t want = agreed != 0 ? 2 : 1;
		ASSERT_TRUE(eventually([&] {
			fake.pump();
			return fake.count(TOSERVER_ADDNODE) >= want;
		}));
		EXPECT_EQ(fake.count(TOSERVER_ADDNODE), want);
		// Only the first client, whose server agreed nothing, said so.
		EXPECT_EQ(m_client_log.count("cancelled (the server does not know the material)"), 1u);
	}
}

// Received light is worked out afresh: what a server stored in the param
// of water (which once stopped light) or of air means nothing here.
TEST_F(ClientFixture, ReceivedBlocksComeWithoutLight)
{
	FakeServer fake;
	Client &c = newClient();
	c.getMap().getUpdateThread().stop(10);
	join_fake(c, fake);
	MapBlock sent(nullptr, v3s16(0, 0, 0));
	for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
		v3s16 p(i % 16, i / 16 % 16, i / 256);
		MapNode n(p.Y < 4 ? MATERIAL_STONE : p.Y < 8 ? MATERIAL_WATER : MATERIAL_AIR,
				p.X == 3 ? 200 : LIGHT_SUN);
		if (p == v3s16(5, 9, 5))
			n = MapNode(MATERIAL_LIGHT, 16);
		sent.setNode(p, n);
	}
	sent.setUnderground(true);
	process(c, makeBlockData(sent, 1));
	ASSERT_TRUE(eventually([&] {
		JMutexAutoLock lock(c.getEnvMutex());
		return c.getMap().getNode(v3s16(0, 0, 0)).has_value();
	}));
	JMutexAutoLock lock(c.getEnvMutex());
	Map &map = c.getMap();
	const struct
	{
		v3s16 p;
		u8 light;
		s8 param;
	} cases[] = {
		{v3s16(3, 5, 3), 0, 0},                 // water
		{v3s16(4, 6, 4), 0, 0},
		{v3s16(3, 12, 3), 0, 0},                // air
		{v3s16(5, 9, 5), LIGHT_MAX, 0},         // a glowing block glows still
		{v3s16(3, 2, 3), 0, (s8)200},           // stone keeps what it carried
	};
	for (const auto &k : cases) {
		MapNode n = map.getNode(k.p).value();
		EXPECT_EQ(n.getLight(), k.light) << k.p.X << "," << k.p.Y << "," << k.p.Z;
		EXPECT_EQ(n.param, k.param) << k.p.X << "," << k.p.Y << "," << k.p.Z;
	}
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

	// Positions come before names: a player is not shown until its name
	// is known, so no frame shows it nameless.
	process(c, makePlayerPosToClient({{3, v3f(50, 50, 50), v3f(40, 0, 0)},
			{4, v3f(-500, 0, 0), v3f(0, 0, 0)}}));
	EXPECT_EQ(root->getChildren().size(), 3u);
	scene::ISceneNode *shown = smgr->getSceneNodeFromId(3);
	ASSERT_NE(shown, nullptr);
	EXPECT_FALSE(shown->isVisible());
	process(c, makePlayerInfo({{3, "carol"}, {4, "dave"}, {5, "erin"}}));
	EXPECT_TRUE(shown->isVisible());
	EXPECT_EQ(shown->getChildren().size(), 2u); // the body and the name
	EXPECT_STREQ(shown->getName(), "carol");
	// It walks along +X, and has turned that way by the next step.
	EXPECT_NEAR(static_cast<PlayerNode *>(shown)->getFacing(), 0, 0.01f);
	EXPECT_EQ(shown->getPosition(), v3f(50, 50, 50));
	// Moved by the step, in loaded air, and shown where it went.
	c.step(0.1f);
	v3f body = remote_player(c, 3)->getPosition();
	EXPECT_GT(body.X, 52);
	EXPECT_EQ(shown->getPosition(), body);
	EXPECT_NEAR(static_cast<PlayerNode *>(shown)->getFacing(), 54, 0.01f);
	// A player the list names before any position of it is nowhere yet.
	ASSERT_NE(smgr->getSceneNodeFromId(5), nullptr);
	EXPECT_FALSE(smgr->getSceneNodeFromId(5)->isVisible());

	process(c, makePlayerInfo({{4, "dave"}}));
	EXPECT_EQ(remote_player(c, 3), nullptr);
	EXPECT_EQ(smgr->getSceneNodeFromId(3), nullptr);
	EXPECT_EQ(smgr->getSceneNodeFromId(5), nullptr);
	EXPECT_EQ(root->getChildren().size(), 2u);
	m_clients.clear();
	EXPECT_TRUE(root->getChildren().empty());
}

// A record that corrects where a player was moved to is eased in: the
// node keeps its place and closes the gap over a few frames; a correction
// of a few nodes or more is a new place, shown at once.
TEST_F(ClientFixture, ACorrectedPlayerEasesOverAndAFarJumpIsShownAtOnce)
{
	FakeServer fake;
	Client &c = newClient();
	ASSERT_TRUE(join_fake_in_air(c, fake));
	process(c, makePlayerPosToClient({{3, v3f(50, 50, 50), v3f(0, 0, 0)}}));
	process(c, makePlayerInfo({{3, "carol"}}));
	scene::ISceneNode *shown = m_device->getSceneManager()->getSceneNodeFromId(3);
	ASSERT_NE(shown, nullptr);
	EXPECT_EQ(shown->getPosition().X, 50);

	process(c, makePlayerPosToClient({{3, v3f(60, 50, 50), v3f(0, 0, 0)}}));
	EXPECT_NEAR(shown->getPosition().X, 50, 0.01f) << "not jumped to";
	f32 last = 50;
	for (int frame = 0; frame < 20; frame++) {
		c.step(0.02f);
		f32 x = shown->getPosition().X;
		EXPECT_GT(x, last) << "closer every frame";
		EXPECT_LT(x - last, 2.0f) << "by a little each frame";
		last = x;
	}
	EXPECT_NEAR(last, 60, 0.2f);

	process(c, makePlayerPosToClient({{3, v3f(500, 50, 50), v3f(0, 0, 0)}}));
	EXPECT_NEAR(shown->getPosition().X, 500, 0.01f);
}

// A server that sends, unasked, nothing but checkerboard blocks (the most
// faces a block can have) round the camera, the farthest first: three times
// the mesh budget within the viewing range. And one block far beyond what
// the client keeps.
TEST_F(ClientFixture, ACheckerboardServerIsHeldToTheMeshBudget)
{
	FakeServer fake;
	setRanges(48, 0);
	Client &c = newClient();
	join_fake(c, fake);
	c.updateCamera(v3f(80, 80, 80), v3f(0, 0, 1));
	auto send = [&](v3s16 p) {
		MapBlock block(nullptr, p);
		fillCheckerboard(block, MapNode(MATERIAL_STONE));
		fake.con.Send(fake.peer_id, 1, makeBlockData(block, 1), true);
		// Paced by the acknowledgements, as a server's window is.
		ASSERT_TRUE(eventually([&] {
			c.step(0);
			fake.pump();
			EXPECT_LE(c.getMap().getMeshVertexCount(), MESH_VERTICES_BUDGET);
			return fake.con.GetBacklog(fake.peer_id, 1).outgoing < 8;
		}));
	};
	std::vector<v3s16> nearest;
	for (int d = 2; d >= 0; d--) {
		core::list<v3s16> shell;
		getFacePositions(shell, (u16)d);
		for (v3s16 p : shell) {
			send(p);
			if (d <= 1)
				nearest.push_back(p);
		}
	}
	const v3s16 far(40, 0, 0);
	send(far);

	video::IVideoDriver *driver = m_device->getVideoDriver();
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		fake.pump();
		c.getMap().renderMap(driver);
		EXPECT_LE(c.getMap().getMeshVertexCount(), MESH_VERTICES_BUDGET);
		// The budget in use, by the nearest.
		if (c.getMap().getMeshVertexCount() + MESH_VERTICES_PER_BLOCK_MAX <= MESH_VERTICES_BUDGET)
			return false;
		JMutexAutoLock lock(c.getEnvMutex());
		for (v3s16 p : nearest)
			if (c.getMap().getMesh(p) == nullptr)
				return false;
		return m_client_log.contains("far from the camera") &&
				m_client_log.contains("blocks left unmeshed");
	}));
	EXPECT_GT(c.getMap().renderMap(driver), 0u);
	{
		JMutexAutoLock lock(c.getEnvMutex());
		EXPECT_EQ(c.getMap().getBlockNoCreate(far), nullptr);
	}
	EXPECT_TRUE(m_client_log.contains("WARNING: Client: Ignoring block data far from the camera: (40,0,0)"));
	size_t warned = m_client_log.count("WARNING: Client: blocks left unmeshed");
	EXPECT_GE(warned, 1u);
	EXPECT_LE(warned, (size_t)WarningLimiter::WARNINGS_IN_FULL);
	EXPECT_TRUE(c.connectedAndInitialized());
}

// A server of the base protocol agrees to nothing: no chat goes to it, and
// the chat commands it sends anyway are unknown ones.
TEST_F(ClientFixture, AServerThatAgreesToNothingGetsNoChat)
{
	FakeServer fake;
	Client &c = newClient();
	EXPECT_FALSE(c.canChat());
	join_fake(c, fake);
	EXPECT_FALSE(c.canChat());
	EXPECT_FALSE(c.sendChat("hello"));
	fake.con.Send(fake.peer_id, 0, makeChatToClient({CHAT_MESSAGE, "x", "unasked"}), true);
	fake.con.Send(fake.peer_id, 0, makePlayerList({{2, "x", 1}}), true);
	// The block-store thread reports them in the order they came.
	ASSERT_TRUE(eventually([&] {
		c.step(0);
		fake.pump();
		return m_client_log.contains("Ignoring unknown command 49");
	}));
	EXPECT_EQ(fake.count(TOSERVER_CHAT), 0u);
	EXPECT_TRUE(m_client_log.contains("Ignoring unknown command 48"));
	EXPECT_TRUE(c.takeChatLines().empty());
	EXPECT_TRUE(c.getPlayerList().empty());
}

// What a server that agreed sends is shown safely and kept within bounds,
// however much of it comes while nobody takes it.
TEST_F(ClientFixture, ChatFromTheServerIsDisplayableAndBounded)
{
	FakeServer fake;
	Client &c = newClient();
	join_fake(c, fake, INIT_EXT_CHAT | INIT_EXT_PLAYERLIST);
	ASSERT_TRUE(c.canChat());
	EXPECT_FALSE(c.sendChat(""));
	EXPECT_FALSE(c.sendChat(std::string(CHAT_TEXT_MAX_BYTES + 1, 'x')));
	ASSERT_TRUE(c.sendChat(std::string(CHAT_TEXT_MAX_BYTES, 'x')));
	auto list_of = [&](u16 players) {
		std::vector<PlayerListRecord> list;
		for (u16 i = 0; i < players; i++)
			list.push_back({(u16)(i + 2), "p" + std::to_string(i), i});
		fake.con.Send(fake.peer_id, 0, makePlayerList(list), true);
		return eventually([&] {
			c.step(0);
			fake.pump();
			return c.getPlayerList().size() == players;
		});
	};

	fake.con.Send(fake.peer_id, 0, bytes({0x00, 0x30, CHAT_MESSAGE}), true);
	SharedBuffer<u8> unknown_kind = makeChatToClient({CHAT_MESSAGE, "x", "y"});
	unknown_kind[2] = 200;
	fake.con.Send(fake.peer_id, 0, unknown_kind, true);
	fake.con.Send(fake.peer_id, 0,
			makeChatToClient({CHAT_MESSAGE, "\x1b[2J\xff", std::string(1000, 'z') + "\n"}), true);
	ASSERT_TRUE(list_of(1));
	EXPECT_EQ(fake.count(TOSERVER_CHAT), 1u);
	std::vector<ChatMessage> lines = c.takeChatLines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].name, "[2J?");
	EXPECT_EQ(lines[0].text, std::string(CHAT_TEXT_MAX_BYTES, 'z'));
	EXPECT_TRUE(m_client_log.contains("TOCLIENT_CHAT of 3 bytes ignored"));

	for (int i = 0; i < 600; i++)
		fake.con.Send(fake.peer_id, 0, makeChatToClient({CHAT_JOINED, "n", std::to_string(i)}), true);
	ASSERT_TRUE(list_of(2));
	lines = c.takeChatLines();
	ASSERT_EQ(lines.size(), Client::CHAT_LINES_KEPT);
	EXPECT_EQ(lines.front().text, std::to_string(600 - Client::CHAT_LINES_KEPT));
	EXPECT_EQ(lines.back().text, "599");
	EXPECT_EQ(c.getPlayerList()[1].rtt_ms, 1);
}

// A server of the base protocol leaves our client at noon for good, and
// what looks like its clock is not taken; one that agreed to the
// clock sets ours, which runs on with the client's time between reports.
TEST_F(ClientFixture, TheClockIsTheServersOnlyWhenItAgreedToIt)
{
	for (bool agreed : {false, true}) {
		SCOPED_TRACE(agreed ? "agreed" : "base");
		FakeServer fake;
		Client &c = newClient();
		join_fake(c, fake, agreed ? INIT_EXT_TIME : 0, {6000, 1200});
		// Within the connection's time-out: the fake server sends nothing.
		for (int i = 0; i < 100; i++)
			c.step(0.1f);
		EXPECT_EQ(c.getTimeOfDay(), agreed ? 6000 + 10 * 20 : TIME_OF_DAY_NOON);

		// Handled where it arrives: a clock that is not ours is never set.
		process(c, makeTimeOfDay({20000, 1200}));
		EXPECT_EQ(c.getTimeOfDay(), agreed ? 20000 : TIME_OF_DAY_NOON);
		process(c, makeTimeOfDay({24000, 1200}));
		EXPECT_EQ(c.getTimeOfDay(), agreed ? 20000 : TIME_OF_DAY_NOON) << "past the day's end";
	}
}
