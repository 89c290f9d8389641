// The load generator's bots, light clients and game clients on null
// devices, against a real Server in this process over loopback. Both sides are stepped by hand with
// a fixed dtime per round; the loops are bounded by counts of rounds and
// wait for the threads and sockets to answer, never for time to pass.

#include "loadbot.h"

#include "debug.h"
#include "server.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

using testutil::LockedLog;

namespace
{

// The whole suite also runs under AddressSanitizer, where 200 clients (600
// threads) take minutes; there a smaller swarm takes the same road.
#if defined(__SANITIZE_ADDRESS__)
const u32 SWARM_CLIENTS = 40;
#else
const u32 SWARM_CLIENTS = 200;
#endif

// Seconds per round handed to the server and to every bot. Small, so that
// the step time does not run far ahead of what the threads get done.
const f32 ROUND_S = 0.01f;

// Each test runs with either kind of bot: true for the game's full client.
class LoadbotTest : public testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		loadbot::prepare_process();
		m_saved_server = dout_server_ptr;
		m_server_stream.reset(new std::ostream(&m_server_log));
		dout_server_ptr = m_server_stream.get();
		m_server.reset(new Server(m_dir / "map"));
		m_server->start(0);
	}
	void TearDown() override
	{
		m_swarm.reset();
		m_server.reset();
		dout_server_ptr = m_saved_server;
	}

	void makeSwarm(loadbot::Options options)
	{
		options.full_client = GetParam();
		m_swarm.reset(new loadbot::Swarm(options, Address(127, 0, 0, 1, m_server->getPort())));
	}

	void round()
	{
		m_server->step(ROUND_S);
		m_swarm->step(ROUND_S);
	}

	// Rounds until the condition holds, at most `rounds` of them.
	bool roundsUntil(u32 rounds, const std::function<bool()> &condition)
	{
		for (u32 i = 0; i < rounds; i++) {
			if (condition())
				return true;
			round();
		}
		return condition();
	}

	testutil::TempDir m_dir;
	LockedLog m_server_log;
	std::unique_ptr<std::ostream> m_server_stream;
	std::ostream *m_saved_server = nullptr;
	std::unique_ptr<Server> m_server;
	std::unique_ptr<loadbot::Swarm> m_swarm;
};

} // namespace

TEST_P(LoadbotTest, EveryEditReachesEveryClientAndNoSessionTimesOut)
{
	loadbot::Options options;
	options.clients = SWARM_CLIENTS;
	options.edit_rate = 2;
	options.fetch_radius = 1;
	options.walk_radius = 4;
	makeSwarm(options);
	m_swarm->setEditing(false);

	// Everyone connects and holds the blocks round the spawn point, where
	// the edits go: an edit of a block a client does not hold yet is lost
	// to it by design.
	ASSERT_TRUE(roundsUntil(30000, [&] { return m_swarm->allHome(); }));

	m_swarm->setEditing(true);
	roundsUntil(100, [] { return false; });
	m_swarm->setEditing(false);
	u32 made = m_swarm->editsMade();
	EXPECT_GE(made, SWARM_CLIENTS);

	// Then until every edit shows on every client; the check is costly, so
	// it runs every 20 rounds.
	u32 checks = 0;
	EXPECT_TRUE(roundsUntil(30000, [&] {
		return ++checks % 20 != 0 ? false : m_swarm->missingEdits() == 0;
	})) << m_swarm->missingEdits() << " of " << made * SWARM_CLIENTS << " edits missing";

	loadbot::Summary s = loadbot::summarize(m_swarm->stats());
	EXPECT_EQ(s.connected, SWARM_CLIENTS);
	EXPECT_EQ(s.timed_out, 0u);
	EXPECT_EQ(s.edits_seen, s.edits_sent);
	EXPECT_GE(s.blocks, SWARM_CLIENTS * 27);
	EXPECT_FALSE(m_server_log.contains("has apparently closed connection"));
}

// As the tool runs it: the swarm passes its bots on its own, with the real
// time that passes, while the server is stepped by the real time here and
// the figures and maps are read meanwhile.
TEST_P(LoadbotTest, SwarmRunningOnItsOwnBringsEveryEditBack)
{
	loadbot::Options options;
	options.clients = 12;
	options.threads = 3;
	options.edit_rate = 4;
	options.fetch_radius = 1;
	options.walk_radius = 4;
	makeSwarm(options);
	m_swarm->setEditing(false);
	typedef std::chrono::steady_clock Clock;
	Clock::time_point last = Clock::now();
	// Steps the server by the time that passed until the condition holds
	// or a minute has passed.
	auto serve_until = [&](const std::function<bool()> &condition) {
		Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
		while (!condition() && Clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			Clock::time_point now = Clock::now();
			m_server->step(std::chrono::duration<f32>(now - last).count());
			last = now;
		}
		return condition();
	};
	m_swarm->startRunning(0.001f);
	EXPECT_TRUE(serve_until([&] { return m_swarm->allHome(); }));
	m_swarm->setEditing(true);
	serve_until([&] { return m_swarm->editsMade() >= 3 * options.clients; });
	m_swarm->setEditing(false);
	// Every edit back to its maker, and on every client.
	EXPECT_TRUE(serve_until([&] {
		loadbot::Summary s = loadbot::summarize(m_swarm->stats());
		return s.edits_seen == s.edits_sent && m_swarm->missingEdits() == 0;
	}));
	m_swarm->stopRunning();

	loadbot::Summary s = loadbot::summarize(m_swarm->stats());
	EXPECT_EQ(s.connected, options.clients);
	EXPECT_EQ(s.timed_out, 0u);
	EXPECT_GE(s.edits_sent, 3 * options.clients);
	// Stepped by hand again afterwards, as before.
	round();
}

// Every bot's line comes back to it and reaches every other bot.
TEST_P(LoadbotTest, EveryChatLineReachesEveryClient)
{
	const u32 clients = 20;
	loadbot::Options options;
	options.clients = clients;
	options.edit_rate = 0;
	options.fetch_radius = 0;
	options.chat_rate = 1;
	makeSwarm(options);
	m_swarm->setChatting(false);
	ASSERT_TRUE(roundsUntil(30000, [&] {
		return loadbot::summarize(m_swarm->stats()).connected == clients;
	}));
	m_swarm->setChatting(true);
	ASSERT_TRUE(roundsUntil(30000, [&] {
		return loadbot::summarize(m_swarm->stats()).chats_sent >= 3 * clients;
	}));
	m_swarm->setChatting(false);
	loadbot::Summary s;
	EXPECT_TRUE(roundsUntil(30000, [&] {
		s = loadbot::summarize(m_swarm->stats());
		return s.chats_back == s.chats_sent && s.chats_heard == s.chats_sent * (clients - 1);
	})) << s.chats_back << " back, " << s.chats_heard << " heard of " << s.chats_sent;
	EXPECT_GT(s.chat_rtt_max_s, 0.0f);
	EXPECT_FALSE(m_server_log.contains("more messages than its share"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoadbotTest, testing::Values(false, true),
		[](const testing::TestParamInfo<bool> &info) { return info.param ? "Full" : "Light"; });

TEST(LoadbotSummary, PercentilesAndTotals)
{
	EXPECT_EQ(loadbot::percentile({}, 0.5f), 0.0f);
	std::vector<f32> hundred;
	for (int i = 100; i >= 1; i--)
		hundred.push_back((f32)i);
	EXPECT_EQ(loadbot::percentile(hundred, 0.0f), 1.0f);
	EXPECT_EQ(loadbot::percentile(hundred, 0.5f), 51.0f);
	EXPECT_EQ(loadbot::percentile(hundred, 0.99f), 99.0f);
	EXPECT_EQ(loadbot::percentile(hundred, 1.0f), 100.0f);

	loadbot::BotStats a, b, lost;
	a.connected = b.connected = true;
	a.handshake_s = 0.1f;
	b.handshake_s = 0.3f;
	a.blocks = 10;
	b.blocks = 5;
	a.edits_sent = b.edits_sent = 2;
	a.edits_seen = 2;
	a.edit_rtt_s = {0.01f, 0.03f};
	b.edits_seen = 1;
	b.edit_rtt_s = {0.02f};
	lost.timed_out = true;
	loadbot::Summary s = loadbot::summarize({a, b, lost});
	EXPECT_EQ(s.clients, 3u);
	EXPECT_EQ(s.connected, 2u);
	EXPECT_EQ(s.timed_out, 1u);
	EXPECT_EQ(s.blocks, 15u);
	EXPECT_EQ(s.edits_sent, 4u);
	EXPECT_EQ(s.edits_seen, 3u);
	EXPECT_FLOAT_EQ(s.edit_rtt_median_s, 0.02f);
	EXPECT_FLOAT_EQ(s.edit_rtt_max_s, 0.03f);
	EXPECT_FLOAT_EQ(s.handshake_max_s, 0.3f);
}
