// The server over a simulated network, its thread played by the test:
// loss, slow clients, many peers and their sessions.

#include "testserver.h"

#include <algorithm>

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

// Asked to, the server lets in only clients that validate their address:
// the game's client plays, one that does not speak validation never gets
// an id, and no player of it appears.
TEST_F(ServerOnSim, AServerThatRequiresValidationLetsInOnlyClientsThatShowIt)
{
	m_server->requireValidatedAddresses(true);
	auto player = join("player");
	auto plain = std::make_unique<HandMadeClient>(m_net.open(), m_address);
	for (int i = 0; i < 20; i++) {
		m_server->step(0.1f);
		pass();
		plain->receive();
	}
	EXPECT_EQ(plain->peerId(), 0);
	EXPECT_EQ(plain->gameDatagrams(), 0u);
	EXPECT_EQ(players(), (std::map<u16, std::string>{{player->connection().GetPeerID(), "player"}}));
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
		leaving->connection().Disconnect();
		auto newcomer = std::make_unique<TestClient>(m_net.open(), m_address);
		newcomer->init(SER_FMT_VER_HIGHEST, new_name.c_str(), [&] { pass(); });
		ASSERT_TRUE(newcomer->waitFor(TOCLIENT_INIT, nullptr, [&] { pass(); }));
		u16 id = newcomer->connection().GetPeerID();
		EXPECT_EQ(players(), (std::map<u16, std::string>{
				{watcher->connection().GetPeerID(), "watcher"}, {id, new_name}}));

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

// A player's edits beyond its share are refused, with a few log lines for
// all of them; the share comes back with step time, and another player's
// edits are still taken.
TEST_F(ServerOnSim, EditsBeyondAPlayersShareAreRefused)
{
	auto flooder = join("flooder");
	auto other = join("other");
	s16 barriers = 0;
	// The flooder's echoes that reach the other player: those sent before
	// the echo of the other's own edit, made once the flood was handled.
	auto flood = [&](int count) {
		for (int i = 0; i < count; i++) {
			v3s16 p(i % 16, 0, i / 16 % 16);
			flooder->send(makePositionCommand(TOSERVER_REMOVENODE, p), 0, true);
		}
		// Everything acknowledged has been handed to the server; one more
		// pass handles what the last read took.
		EXPECT_TRUE(until([&] {
			flooder->pump();
			return flooder->connection().GetPeerOutgoingQueueSize(con::PEER_ID_SERVER) == 0;
		}));
		pass();
		v3s16 barrier(0, 5, barriers++);
		other->send(makePositionCommand(TOSERVER_REMOVENODE, barrier), 0, true);
		size_t echoes = 0;
		bool seen = false;
		EXPECT_TRUE(until([&] {
			other->pump();
			Message m;
			while (!seen && other->takeQueued(TOCLIENT_REMOVENODE, &m)) {
				if (readV3S16(&m.bytes[2]) == barrier)
					seen = true;
				else
					echoes++;
			}
			return seen;
		}));
		return echoes;
	};

	EXPECT_EQ(flood(300), 200u) << "the burst";
	EXPECT_EQ(m_log.count("has made more edits than its share"),
			(size_t)WarningLimiter::WARNINGS_IN_FULL);
	m_server->step(1.0f);
	pass();
	EXPECT_EQ(flood(300), 100u) << "a second's worth";
}

namespace
{

// The server's endpoint, counting what each of its hand-overs carries.
class CountingTransport : public Transport
{
public:
	explicit CountingTransport(std::unique_ptr<Transport> inner) : m_inner(std::move(inner)) {}

	void Bind(u16 port) override { m_inner->Bind(port); }
	u16 GetLocalPort() const override { return m_inner->GetLocalPort(); }
	u32 SendMany(const OutgoingDatagram *datagrams, u32 count, int *errors) override
	{
		std::set<Address> to;
		for (u32 i = 0; i < count; i++)
			to.insert(datagrams[i].destination);
		destinations_per_call.push_back(to.size());
		return m_inner->SendMany(datagrams, count, errors);
	}
	u32 ReceiveWaiting(DatagramBatch &batch, int wait_ms) override
	{
		return m_inner->ReceiveWaiting(batch, wait_ms);
	}
	bool WaitData(int ms) override { return m_inner->WaitData(ms); }
	int SetBufferSizes(int bytes) override { return m_inner->SetBufferSizes(bytes); }
	int GetHandle() const override { return m_inner->GetHandle(); }

	std::vector<size_t> destinations_per_call;

private:
	std::unique_ptr<Transport> m_inner;
};

class ServerOnCountedSim : public ServerOnSim
{
protected:
	void SetUp() override
	{
		ServerLogTest::SetUp();
		auto counting = std::make_unique<CountingTransport>(m_net.open());
		m_transport = counting.get();
		m_server.reset(new Server(m_dir / "map", 0, std::move(counting)));
		m_address = Address(0x7F000001, m_server->getPort());
	}
	CountingTransport *m_transport = nullptr; // owned by the server
};

} // namespace

TEST_F(ServerOnCountedSim, AnEditReachesEveryPlayerInOneHandOver)
{
	std::vector<std::unique_ptr<TestClient>> clients;
	for (size_t players : {3, 40}) {
		while (clients.size() < players)
			clients.push_back(join(("p" + std::to_string(clients.size())).c_str()));
		pass();
		m_transport->destinations_per_call.clear();
		v3s16 p(1, 2, (s16)players);
		clients[0]->send(makePositionCommand(TOSERVER_REMOVENODE, p), 0, true);
		for (auto &c : clients) {
			Message m;
			ASSERT_TRUE(c->waitFor(TOCLIENT_REMOVENODE, &m, [&] { pass(); }));
			EXPECT_EQ(readV3S16(&m.bytes[2]), p);
		}
		const std::vector<size_t> &calls = m_transport->destinations_per_call;
		EXPECT_EQ(*std::max_element(calls.begin(), calls.end()), players)
				<< "with " << players << " players";
	}
}
