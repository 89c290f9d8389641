// What the metrics endpoint costs a server: the processor time of one
// scrape (the figures read under the server's locks, their text, and the
// HTTP exchange over loopback, the scraping client's side included), with
// players on the server and blocks in its memory. At one scrape a second
// the share of a core is that time over one second: the goal is under 1 %.

#include "httpclient.h"
#include "metrics.h"
#include "metricsserver.h"
#include "realtime.h"
#include "server.h"
#include "testclient.h"
#include "testutil.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <time.h>

namespace
{

using testutil::TestClient;

double process_cpu_s()
{
	timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

void BM_Scrape(benchmark::State &state)
{
	sockets_init();
	testutil::TempDir dir;
	Server server(dir / "map");
	server.start(0);
	std::vector<std::unique_ptr<TestClient>> clients;
	const int players = (int)state.range(0);
	for (int i = 0; i < players; i++) {
		clients.push_back(std::make_unique<TestClient>(server.getPort(), 0));
		clients.back()->init(SER_FMT_VER_HIGHEST, ("bench" + std::to_string(i)).c_str());
		clients.back()->waitFor(TOCLIENT_INIT);
	}
	// Blocks in memory, for the count of those not saved yet.
	RealTimeSteps time;
	for (int i = 0; i < 400; i++) {
		TestClient &c = *clients[(size_t)i % clients.size()];
		c.send(makePositionCommand(TOSERVER_GETBLOCK, v3s16((s16)(i % 20), (s16)(i / 20 % 4), (s16)(i / 80))),
				1, true);
		c.waitFor(TOCLIENT_BLOCKDATA, nullptr, [&] { server.step(time.take(0.01f)); });
	}
	std::string why;
	auto metrics = MetricsServer::start(INADDR_LOOPBACK, 0, [&server] {
		ServerMetrics m = server.getMetrics();
		m.resident_bytes = std::nullopt;
		return format_metrics(m);
	}, why);
	if (metrics == nullptr) {
		state.SkipWithError(why.c_str());
		return;
	}
	double cpu = 0;
	size_t bytes = 0;
	for (auto _ : state) {
		double start = process_cpu_s();
		bytes = testutil::http_get(metrics->port()).size();
		cpu += process_cpu_s() - start;
	}
	state.counters["cpu_ms_per_scrape"] = cpu / (double)state.iterations() * 1e3;
	state.counters["core_share_at_1hz_percent"] = cpu / (double)state.iterations() * 100;
	state.counters["answer_bytes"] = (double)bytes;
	if (bytes == 0)
		state.SkipWithError("no answer");
	clients.clear();
}
BENCHMARK(BM_Scrape)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
