// The metrics endpoint of a real server over loopback: its figures follow
// a scripted session, malformed requests get 400, and no client holds the
// endpoint or the server.

#include "metricsserver.h"

#include "metrics.h"
#include "testserver.h"

#include "httpclient.h"

#include <netinet/in.h>

using testutil::HttpClient;
using testutil::http_get;

namespace
{

// The value of the sample `name` (with its labels) in an answer, or -1.
double sample(const std::string &answer, const std::string &name)
{
	size_t at = answer.find("\n" + name + " ");
	if (at == std::string::npos)
		return -1;
	return std::stod(answer.substr(at + name.size() + 2));
}

class MetricsTest : public ServerTest
{
protected:
	void SetUp() override
	{
		ServerTest::SetUp();
		std::string why;
		m_metrics = MetricsServer::start(INADDR_LOOPBACK, 0,
				[this] { return format_metrics(m_server->getMetrics()); }, why);
		ASSERT_NE(m_metrics, nullptr) << why;
	}
	void TearDown() override
	{
		m_metrics.reset();
		ServerTest::TearDown();
	}
	std::unique_ptr<MetricsServer> m_metrics;
};

} // namespace

TEST_F(MetricsTest, FiguresFollowASession)
{
	std::string before = http_get(m_metrics->port());
	ASSERT_EQ(before.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << before;
	EXPECT_NE(before.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
	EXPECT_EQ(sample(before, "cubeholm_players"), 0);
	EXPECT_EQ(sample(before, "cubeholm_edits_total"), 0);
	EXPECT_EQ(sample(before, "cubeholm_datagrams_received_total"), 0);
	EXPECT_NE(before.find("# TYPE cubeholm_refusals_total counter\n"), std::string::npos);

	std::unique_ptr<TestClient> a = joinedClient("ann");
	a->send(makeAddNode(TOSERVER_ADDNODE, v3s16(0, 30, 0), MapNode(MATERIAL_STONE), 1), 0, true);
	ASSERT_TRUE(a->waitFor(TOCLIENT_ADDNODE));
	std::string during = http_get(m_metrics->port());
	EXPECT_EQ(sample(during, "cubeholm_players"), 1) << during;
	EXPECT_EQ(sample(during, "cubeholm_peers"), 1);
	EXPECT_EQ(sample(during, "cubeholm_edits_total"), 1);
	EXPECT_GT(sample(during, "cubeholm_datagrams_received_total"), 1);
	EXPECT_GT(sample(during, "cubeholm_sent_bytes_total"), sample(during, "cubeholm_datagrams_sent_total"));

	a->connection().Disconnect();
	ASSERT_TRUE(eventually([&] { return sample(http_get(m_metrics->port()), "cubeholm_players") == 0; }));
	std::string after = http_get(m_metrics->port());
	EXPECT_EQ(sample(after, "cubeholm_peers_removed_total{cause=\"left\"}"), 1) << after;
	EXPECT_EQ(sample(after, "cubeholm_peers"), 0);
}

TEST_F(MetricsTest, BadRequestsAreAnsweredAndHoldNothing)
{
	const u16 port = m_metrics->port();
	EXPECT_EQ(http_get(port, "garbage\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
	EXPECT_EQ(http_get(port, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
	EXPECT_EQ(http_get(port, "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
	EXPECT_EQ(http_get(port, std::string(20000, 'x')).rfind("HTTP/1.1 400 ", 0), 0u);

	// Clients that send nothing fill every place; one more is told at once
	// that the endpoint is busy, and the game server serves on meanwhile.
	std::vector<std::unique_ptr<HttpClient>> idle;
	for (int i = 0; i < METRICS_CONNECTIONS_MAX; i++) {
		idle.push_back(std::make_unique<HttpClient>(port));
		idle.back()->send("GET /metr");
	}
	// The endpoint has taken them all once a request after them is refused.
	ASSERT_TRUE(eventually([&] { return http_get(port).rfind("HTTP/1.1 503 ", 0) == 0; }));
	std::unique_ptr<TestClient> a = joinedClient("ann");
	a->send(makeAddNode(TOSERVER_ADDNODE, v3s16(0, 30, 0), MapNode(MATERIAL_STONE), 1), 0, true);
	EXPECT_TRUE(a->waitFor(TOCLIENT_ADDNODE));
	// One of them goes: the endpoint answers again.
	idle.pop_back();
	ASSERT_TRUE(eventually([&] { return http_get(port).rfind("HTTP/1.1 200 ", 0) == 0; }));
	// A waiting client's request, completed, is still answered.
	idle[0]->send("ics HTTP/1.0\r\n\r\n");
	EXPECT_EQ(idle[0]->answer().rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST(MetricsAddress, ParsedOrRefused)
{
	struct Case
	{
		const char *text;
		bool ok;
		u32 address;
		u16 port;
	};
	const Case cases[] = {
		{"9100", true, INADDR_LOOPBACK, 9100},
		{"0", true, INADDR_LOOPBACK, 0},
		{"0.0.0.0:9100", true, 0, 9100},
		{"localhost:1", true, INADDR_LOOPBACK, 1},
		{"192.0.2.7:65535", true, 0xc0000207, 65535},
		{"65536", false, 0, 0},
		{"", false, 0, 0},
		{"x:9100", false, 0, 0},
		{"127.0.0.1:", false, 0, 0},
		{"127.0.0.1:-1", false, 0, 0},
		{"[::1]:9100", false, 0, 0},
	};
	for (const Case &c : cases) {
		u32 address = 0;
		u16 port = 0;
		std::string why;
		EXPECT_EQ(parse_listen_address(c.text, address, port, why), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(address, c.address) << c.text;
			EXPECT_EQ(port, c.port) << c.text;
		} else {
			EXPECT_FALSE(why.empty()) << c.text;
		}
	}
}

TEST(MetricsAddress, TakenPortIsAnError)
{
	std::string why;
	auto first = MetricsServer::start(INADDR_LOOPBACK, 0, [] { return std::string(); }, why);
	ASSERT_NE(first, nullptr) << why;
	auto second = MetricsServer::start(INADDR_LOOPBACK, first->port(), [] { return std::string(); }, why);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(why, "Address already in use");
}
