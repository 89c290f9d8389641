// The server in this process over loopback, with its own thread, and driven
// by hand where a test must know what one pass does.

#include "testserver.h"
#include "teststore.h"

#include <atomic>
#include <filesystem>
#include <future>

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
// A client that offers the spawn extension is told where its player came
// in, again when it asks again; one that speaks the base protocol gets its
// 3 bytes, and its player is placed beside the first all the same.
TEST_F(ServerTest, TheSpawnIsToldOnlyToAClientThatOffersIt)
{
	TestClient offering(m_port);
	ASSERT_TRUE(offering.waitConnected());
	offering.send(makeInitToServer(SER_FMT_VER_HIGHEST, "new", INIT_EXT_SPAWN | 0x80), 0, false);
	Message m;
	ASSERT_TRUE(offering.waitFor(TOCLIENT_INIT, &m));
	ASSERT_EQ(m.bytes.size(), 16u);
	EXPECT_EQ(m.bytes[3], INIT_EXT_SPAWN); // not the bit it does not speak
	std::optional<v3f> spawn = readInitSpawn(m.bytes.data(), (u32)m.bytes.size());
	ASSERT_TRUE(spawn);
	EXPECT_NE(*spawn, SPAWN_FALLBACK);
	EXPECT_EQ(m_server->getPlayerInfo().begin()->position, *spawn);
	offering.send(makeInitToServer(SER_FMT_VER_HIGHEST, "new", INIT_EXT_SPAWN), 0, false);
	Message again;
	ASSERT_TRUE(offering.waitFor(TOCLIENT_INIT, &again));
	EXPECT_EQ(again.bytes, m.bytes);

	auto plain = joinedClient("old");
	core::list<PlayerInfo> players = m_server->getPlayerInfo();
	ASSERT_EQ(players.size(), 2u);
	EXPECT_FALSE(player_boxes_overlap(players.begin()->position, (++players.begin())->position));
	// Its answers are the base protocol's 3 bytes.
	Message base;
	plain->init(SER_FMT_VER_HIGHEST, "old");
	ASSERT_TRUE(plain->waitFor(TOCLIENT_INIT, &base));
	EXPECT_EQ(base.bytes.size(), 3u);
}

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
		ASSERT_TRUE(client.waitConnected());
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
	const v3f spawned = m_server->getPlayerInfo().begin()->position;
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
	EXPECT_EQ(m_server->getPlayerInfo().begin()->position, spawned);
}

TEST_F(ServerTest, CommandsBeforeInitAreIgnored)
{
	TestClient client(m_port);
	ASSERT_TRUE(client.waitConnected());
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
			"inside player peer_id=" + std::to_string(b->connection().GetPeerID())), 1u);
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
		return teststore::block(m_dir / "map", v3s16(0, 0, 0)).status == StoreRead::FOUND;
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


// The new materials are placed only for a client that agreed them; the
// ids reach every client as they are, in the node messages and in the
// block data, so that a base client draws them as untextured opaque blocks
// where they really are.
TEST_F(ServerTest, NewMaterialsArePlacedOnlyWhereAgreedAndSentAsTheyAre)
{
	auto base = joinedClient("base");
	auto knowing = std::make_unique<TestClient>(m_port);
	knowing->init(SER_FMT_VER_HIGHEST, "knowing", {}, INIT_EXT_MATERIALS);
	Message init;
	ASSERT_TRUE(knowing->waitFor(TOCLIENT_INIT, &init));
	EXPECT_EQ(readInitAgreed(init.bytes.data(), (u32)init.bytes.size()), INIT_EXT_MATERIALS);

	for (u8 material : {(u8)MATERIAL_BRICK, (u8)MATERIAL_GLASS, (u8)MATERIAL_COBBLESTONE})
		base->send(makeAddNode(TOSERVER_ADDNODE, v3s16(0, 30, 0), MapNode(material), 1), 0, true);
	base->send(makeAddNode(TOSERVER_ADDNODE, v3s16(0, 31, 0), MapNode(MATERIAL_LIGHT), 1), 0, true);
	Message m;
	ASSERT_TRUE(base->waitFor(TOCLIENT_ADDNODE, &m));
	EXPECT_EQ(readV3S16(&m.bytes[2]), v3s16(0, 31, 0));
	EXPECT_EQ(m_log.count("which did not agree the materials"), 3u);

	knowing->send(makeAddNode(TOSERVER_ADDNODE, v3s16(1, 30, 0), MapNode(MATERIAL_BRICK), 1), 0,
			true);
	for (TestClient *c : {base.get(), knowing.get()}) {
		Message added;
		do {
			ASSERT_TRUE(c->waitFor(TOCLIENT_ADDNODE, &added));
		} while (readV3S16(&added.bytes[2]) != v3s16(1, 30, 0));
		EXPECT_EQ(added.bytes[8], MATERIAL_BRICK);
	}
	base->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(0, 1, 0)), 1, true);
	Message block;
	ASSERT_TRUE(base->waitFor(TOCLIENT_BLOCKDATA, &block));
	ASSERT_EQ(block.bytes.size(), POSITION_COMMAND_SIZE + MapBlock::serializedLength(1));
	auto material_at = [&](v3s16 rel) {
		return block.bytes[POSITION_COMMAND_SIZE + 1 + 2 * MapBlock::index(rel)];
	};
	EXPECT_EQ(material_at(v3s16(1, 14, 0)), MATERIAL_BRICK);
	EXPECT_EQ(material_at(v3s16(0, 14, 0)), MATERIAL_AIR);
	EXPECT_EQ(material_at(v3s16(0, 15, 0)), MATERIAL_LIGHT);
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
		return m_log.contains("WARNING: peer_id=" + std::to_string(client->connection().GetPeerID()) +
							  " caused 45 more warnings in the last minute");
	}));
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
	c->init(SER_FMT_VER_HIGHEST, "tester", [&] { pass(); });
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

namespace
{

// Holds the server's sector reads, on the loader's thread, until released;
// counts the reads it was asked to hold.
class LoadLatch
{
public:
	std::function<void(v2s16)> hook()
	{
		return [this](v2s16) {
			m_reached++;
			m_opened.wait();
		};
	}
	int reached() const { return m_reached; }
	void release()
	{
		if (!m_released)
			m_open.set_value();
		m_released = true;
	}

private:
	std::promise<void> m_open;
	std::shared_future<void> m_opened = m_open.get_future().share();
	std::atomic<int> m_reached{0};
	bool m_released = false;
};

std::vector<u8> block_bytes(MapBlock *block)
{
	std::vector<u8> bytes(MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
	block->serialize(bytes.data(), SER_FMT_VER_HIGHEST);
	return bytes;
}

// The block a TOCLIENT_BLOCKDATA message carries.
std::vector<u8> carried_block(const Message &m)
{
	return std::vector<u8>(m.bytes.begin() + POSITION_COMMAND_SIZE, m.bytes.end());
}

// A server driven by hand on a world saved before it started: sector (4,4)
// is on disk, not in memory, with two blocks, one of them edited.
class ServerOnSavedWorld : public ServerByHand
{
protected:
	void SetUp() override
	{
		sockets_init();
		ServerLogTest::SetUp();
		testing::internal::CaptureStdout();
		{
			ServerMap map(m_map_dir, dummyout);
			MapNode glow(MATERIAL_LIGHT, 9);
			map.getBlock(BLOCKS[0], true)->setNode(EDITED_NODE, glow);
			map.getBlock(BLOCKS[1], true);
			for (int i = 0; i < 2; i++)
				m_saved[i] = block_bytes(map.getBlockNoCreate(BLOCKS[i]));
		}
		testing::internal::GetCapturedStdout();
		startServer();
	}
	void TearDown() override
	{
		// The server waits for the read it holds as it goes.
		m_latch.release();
		a.reset();
		b.reset();
		ServerByHand::TearDown();
	}
	void startServer()
	{
		m_server.reset(new Server(m_map_dir, 0));
		m_port = m_server->getPort();
	}
	// Passes until the server has asked its loader for a sector.
	bool passUntilLoadIsHeld(int reads)
	{
		return eventually([&] {
			pass();
			return m_latch.reached() == reads;
		});
	}
	// Players a and b, and a read of sector (4,4) held: a has asked for a
	// block of it.
	void holdReadForA()
	{
		m_server->setLoadHook(m_latch.hook());
		a = join("a");
		b = join("b");
		a->send(makePositionCommand(TOSERVER_GETBLOCK, BLOCKS[0]), 1, true);
		ASSERT_TRUE(passUntilLoadIsHeld(1));
	}
	// The node at EDITED_NODE of BLOCKS[0] in a block as serialized.
	u8 editedMaterial(const std::vector<u8> &block) const
	{
		return block[1 + 2 * MapBlock::index(EDITED_NODE)];
	}

	const v3s16 BLOCKS[2] = {v3s16(4, 0, 4), v3s16(4, 1, 4)};
	const v3s16 EDITED_NODE = v3s16(1, 2, 3);
	const std::string m_map_dir = m_dir / "map";
	std::vector<u8> m_saved[2];
	LoadLatch m_latch;
	std::unique_ptr<TestClient> a, b;
};

} // namespace

// Requests for a sector on disk wait in their queue while it is read on the
// loader's thread, and are answered with what was saved once it is in.
TEST_F(ServerOnSavedWorld, RequestsForASectorOnDiskAreAnsweredOnceItIsRead)
{
	m_server->setLoadHook(m_latch.hook());
	auto c = join("a");
	for (v3s16 p : BLOCKS)
		c->send(makePositionCommand(TOSERVER_GETBLOCK, p), 1, true);
	ASSERT_TRUE(passUntilLoadIsHeld(1));
	u32 sectors = m_server->getSectorCount();
	ASSERT_TRUE(eventually([&] {
		pass();
		return m_server->getQueuedBlockCount(m_server->getPlayerInfo().begin()->id) == 2;
	}));
	c->pump();
	EXPECT_FALSE(c->takeQueued(TOCLIENT_BLOCKDATA, nullptr));
	EXPECT_EQ(m_server->getSectorCount(), sectors);

	m_latch.release();
	ASSERT_TRUE(m_server->waitForLoad());
	for (int i = 0; i < 2; i++) {
		Message m;
		ASSERT_TRUE(passUntil(*c, TOCLIENT_BLOCKDATA, &m));
		EXPECT_EQ(readV3S16(&m.bytes[2]), BLOCKS[i]);
		EXPECT_EQ(carried_block(m), m_saved[i]) << i;
	}
	EXPECT_EQ(editedMaterial(m_saved[0]), MATERIAL_LIGHT);
	EXPECT_EQ(m_latch.reached(), 1);
	EXPECT_EQ(m_server->getSectorCount(), sectors + 1);
}

// A slow disk holds up only the requests that need it: another player's
// edit is answered while the read is held.
TEST_F(ServerOnSavedWorld, AnEditIsAnsweredWhileASectorReadIsHeld)
{
	ASSERT_NO_FATAL_FAILURE(holdReadForA());
	// Sector (0,0), in memory since the world opened; below the players.
	b->send(makeAddNode(TOSERVER_ADDNODE, v3s16(5, -12, 5), MapNode(MATERIAL_LIGHT, 0), 1), 0,
			true);
	ASSERT_TRUE(passUntil(*b, TOCLIENT_ADDNODE));
	ASSERT_TRUE(a->waitFor(TOCLIENT_ADDNODE));
	EXPECT_FALSE(a->takeQueued(TOCLIENT_BLOCKDATA, nullptr));

	m_latch.release();
	ASSERT_TRUE(m_server->waitForLoad());
	Message m;
	ASSERT_TRUE(passUntil(*a, TOCLIENT_BLOCKDATA, &m));
	EXPECT_EQ(carried_block(m), m_saved[0]);
}

// A sector that comes into memory while its read is held (an edit needs
// it), is edited, saved and edited again, keeps the newest data: the read
// that ends later is dropped, in memory and on disk.
TEST_F(ServerOnSavedWorld, ASectorChangedWhileItsReadIsHeldKeepsTheNewestData)
{
	ASSERT_NO_FATAL_FAILURE(holdReadForA());
	const v3s16 edited = BLOCKS[0] * MAP_BLOCKSIZE + EDITED_NODE;
	const v3s16 added = edited + v3s16(1, 0, 0);
	b->send(makePositionCommand(TOSERVER_REMOVENODE, edited), 0, true);
	ASSERT_TRUE(passUntil(*b, TOCLIENT_REMOVENODE));
	Message m;
	ASSERT_TRUE(passUntil(*a, TOCLIENT_BLOCKDATA, &m));
	EXPECT_EQ(editedMaterial(carried_block(m)), MATERIAL_AIR);

	size_t saves = m_log.count("ServerMap: Save done in ");
	m_server->step(61.0f);
	ASSERT_TRUE(eventually([&] {
		pass();
		return m_log.count("ServerMap: Save done in ") > saves;
	}));
	b->send(makeAddNode(TOSERVER_ADDNODE, added, MapNode(MATERIAL_STONE, 0), 1), 0, true);
	ASSERT_TRUE(passUntil(*b, TOCLIENT_ADDNODE));

	m_latch.release();
	ASSERT_TRUE(m_server->waitForLoad());
	pass();
	a->send(makePositionCommand(TOSERVER_GETBLOCK, BLOCKS[0]), 1, true);
	ASSERT_TRUE(passUntil(*a, TOCLIENT_BLOCKDATA, &m));
	std::vector<u8> block = carried_block(m);
	EXPECT_EQ(editedMaterial(block), MATERIAL_AIR);
	EXPECT_EQ(block[1 + 2 * MapBlock::index(EDITED_NODE + v3s16(1, 0, 0))], MATERIAL_STONE);
	EXPECT_EQ(m_log.count("ERROR"), 0u);

	m_server.reset();
	testing::internal::CaptureStdout();
	ServerMap map(m_map_dir, dummyout);
	EXPECT_EQ(block_bytes(map.getBlock(BLOCKS[0], true)), block);
	testing::internal::GetCapturedStdout();
}

// A damaged block row met by a read on the loader's thread is moved to the
// quarantine table as any other, and its block made afresh; the rest of
// the sector loads.
TEST_F(ServerOnSavedWorld, DamagedRowsOfABackgroundReadAreQuarantined)
{
	m_server.reset();
	ASSERT_TRUE(teststore::exec(m_map_dir, "UPDATE blocks SET data = x'28b52ffd0102' WHERE pos = " +
			std::to_string(teststore::block_key(BLOCKS[1]))));
	startServer();

	testing::internal::CaptureStdout();
	auto c = join("a");
	for (v3s16 p : BLOCKS)
		c->send(makePositionCommand(TOSERVER_GETBLOCK, p), 1, true);
	Message m[2];
	bool answered = passUntil(*c, TOCLIENT_BLOCKDATA, &m[0]) &&
			passUntil(*c, TOCLIENT_BLOCKDATA, &m[1]);
	std::string out = testing::internal::GetCapturedStdout();
	ASSERT_TRUE(answered);
	EXPECT_NE(out.find("WARNING: ServerMap: Damaged block row (4,1,4) in \"" + m_map_dir + "/" +
			WORLD_STORE_FILE_NAME + "\": "), std::string::npos) << out;
	EXPECT_NE(out.find("; it is moved to the quarantine table and the block is made afresh\n"),
			std::string::npos) << out;
	EXPECT_EQ(carried_block(m[0]), m_saved[0]);
	EXPECT_EQ(readV3S16(&m[1].bytes[2]), BLOCKS[1]);
	// The next save moves the row, and writes the block made afresh.
	testing::internal::CaptureStdout();
	m_server.reset();
	testing::internal::GetCapturedStdout();
	s64 quarantined = 0;
	ASSERT_TRUE(teststore::open(m_map_dir)->countQuarantined(quarantined).ok());
	EXPECT_EQ(quarantined, 1);
	EXPECT_EQ(teststore::block(m_map_dir, BLOCKS[1]).status, StoreRead::FOUND);
}

// A read that fails costs its requests, which are dropped and may be asked
// again, and never the loader: the next read goes on.
TEST_F(ServerOnSavedWorld, AFailedReadDropsItsRequestsAndTheNextOneGoesOn)
{
	std::atomic<int> reads{0};
	m_server->setLoadHook([&](v2s16) {
		if (reads++ == 0)
			throw FileNotGoodException("out of descriptors");
	});
	auto c = join("a");
	c->send(makePositionCommand(TOSERVER_GETBLOCK, BLOCKS[0]), 1, true);
	ASSERT_TRUE(eventually([&] {
		pass();
		return m_log.count("Server: sector (4,4) could not be loaded: out of descriptors") == 1;
	}));
	EXPECT_EQ(m_server->getQueuedBlockCount(m_server->getPlayerInfo().begin()->id), 0u);

	Message m;
	c->send(makePositionCommand(TOSERVER_GETBLOCK, BLOCKS[0]), 1, true);
	ASSERT_TRUE(passUntil(*c, TOCLIENT_BLOCKDATA, &m));
	EXPECT_EQ(carried_block(m), m_saved[0]);
	EXPECT_EQ(reads, 2);
}
