// The server seen from its clients over loopback: blocks served per second
// and the round trip of a node edit, with one and with 50 clients.

#include "server.h"

#include "debug.h"
#include "protocol.h"
#include "realtime.h"
#include "testclient.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using testutil::Message;
using testutil::TestClient;

namespace
{

typedef std::chrono::steady_clock Clock;

// A client keeps at most this many block requests unanswered, as the game's
// client does.
const int REQUESTS_IN_FLIGHT = 5;

struct Fixture
{
	Fixture()
	{
		sockets_init();
		server.reset(new Server(dir / "map"));
		server->start(0);
	}
	~Fixture()
	{
		clients.clear();
		server.reset();
	}

	void join(int count)
	{
		for (int i = 0; i < count; i++) {
			auto c = std::make_unique<TestClient>(server->getPort(), 0);
			c->init(SER_FMT_VER_HIGHEST, ("bench" + std::to_string(i)).c_str());
			c->waitFor(TOCLIENT_INIT);
			clients.push_back(std::move(c));
		}
	}

	// Hands the real time that passed to both sides, as the game loop does,
	// for resends and pings.
	void tick()
	{
		f32 dtime = time.take(0.01f);
		if (dtime == 0)
			return;
		server->step(dtime);
		for (auto &c : clients)
			c->connection().RunTimeouts(dtime);
	}

	RealTimeSteps time;
	testutil::TempDir dir;
	std::unique_ptr<Server> server;
	std::vector<std::unique_ptr<TestClient>> clients;
};

// Every client fetches `per_client` blocks of its own column of the world,
// starting at block height `first_y`. Returns the blocks received.
int fetch_blocks(Fixture &f, int per_client, s16 first_y)
{
	struct Progress
	{
		int requested = 0, received = 0;
	};
	std::vector<Progress> progress(f.clients.size());
	auto request = [&](size_t i) {
		Progress &p = progress[i];
		s16 x = (s16)(i * 3), z = (s16)(p.requested / 20);
		s16 y = (s16)(first_y + p.requested % 20);
		f.clients[i]->send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(x, y, z)), 1, true);
		p.requested++;
	};
	for (size_t i = 0; i < f.clients.size(); i++)
		while (progress[i].requested < std::min(REQUESTS_IN_FLIGHT, per_client))
			request(i);

	int total = 0, wanted = per_client * (int)f.clients.size();
	auto deadline = Clock::now() + std::chrono::seconds(120);
	while (total < wanted && Clock::now() < deadline) {
		bool any = false;
		for (size_t i = 0; i < f.clients.size(); i++) {
			f.clients[i]->pump();
			while (f.clients[i]->takeQueued(TOCLIENT_BLOCKDATA, nullptr)) {
				any = true;
				total++;
				if (++progress[i].received, progress[i].requested < per_client)
					request(i);
			}
		}
		if (!any)
			f.tick();
	}
	return total;
}

void serve_blocks(benchmark::State &state, bool loaded)
{
	const int clients = (int)state.range(0);
	const int per_client = 40;
	Fixture f;
	f.join(clients);
	s16 y = 0;
	if (loaded)
		fetch_blocks(f, per_client, y); // generate them once
	int blocks = 0;
	for (auto _ : state) {
		blocks += fetch_blocks(f, per_client, y);
		if (!loaded)
			y += 20; // fresh terrain every round
	}
	state.counters["blocks_per_s"] =
			benchmark::Counter(blocks, benchmark::Counter::kIsRate);
}

void BM_ServeNewBlocks(benchmark::State &state)
{
	serve_blocks(state, false);
}
BENCHMARK(BM_ServeNewBlocks)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServeLoadedBlocks(benchmark::State &state)
{
	serve_blocks(state, true);
}
BENCHMARK(BM_ServeLoadedBlocks)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// From one client's TOSERVER_ADDNODE to the TOCLIENT_ADDNODE it gets back,
// with everyone else connected and receiving the same announcement.
void BM_NodeEditRoundTrip(benchmark::State &state)
{
	Fixture f;
	f.join((int)state.range(0));
	std::vector<double> samples_us;
	int i = 0;
	for (auto _ : state) {
		TestClient &editor = *f.clients[i % f.clients.size()];
		// High above the players at the origin: no node goes inside one.
		v3s16 p((s16)(i % 16), 8, (s16)(i / 16 % 16));
		auto start = Clock::now();
		editor.send(makeAddNode(TOSERVER_ADDNODE, p, MapNode(MATERIAL_STONE), 1), 0, true);
		editor.waitFor(TOCLIENT_ADDNODE, nullptr, [&] { f.tick(); });
		samples_us.push_back(
				std::chrono::duration<double, std::micro>(Clock::now() - start).count());
		// Everyone else drains the announcement before the next edit.
		for (auto &c : f.clients)
			if (c.get() != &editor)
				c->waitFor(TOCLIENT_ADDNODE, nullptr, [&] { f.tick(); });
		i++;
	}
	std::sort(samples_us.begin(), samples_us.end());
	if (!samples_us.empty()) {
		state.counters["median_us"] = samples_us[samples_us.size() / 2];
		state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
	}
}
BENCHMARK(BM_NodeEditRoundTrip)->Arg(50)->Iterations(300)->UseRealTime();

} // namespace
