// The server seen from its clients over loopback: blocks served per second
// and the round trip of a node edit, with one and with 50 clients; and the
// edit round trip of one player while another fetches sectors from a cold
// disk, for this build's executable and, when CUBEHOLM_BASELINE_EXE names
// another build's, for that one in the same run.

#include "server.h"

#include "debug.h"
#include "protocol.h"
#include "realtime.h"
#include "savedmap.h"
#include "servermap.h"
#include "testclient.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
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

// The world that the disk benchmark fetches from: a square of sectors away
// from the spawn, each a column of blocks, saved once by this build.
const s16 DISK_SECTORS_SIDE = 16;
const s16 DISK_SECTOR_FIRST = 20;
const s16 DISK_BLOCK_Y_MIN = -8, DISK_BLOCK_Y_MAX = 7;
const int DISK_BLOCKS_PER_SECTOR = DISK_BLOCK_Y_MAX - DISK_BLOCK_Y_MIN + 1;
// The fetching client keeps this many requests unanswered, below the
// server's cap on a peer's queue: as fast as the server lets it.
const int DISK_REQUESTS_IN_FLIGHT = 256;
// The other player edits this often, within its share of edits.
const double EDIT_PERIOD_S = 0.02;
const double DISK_RUN_S = 10.0;

v3s16 disk_block_pos(int i)
{
	int sector = i / DISK_BLOCKS_PER_SECTOR;
	return v3s16((s16)(DISK_SECTOR_FIRST + sector % DISK_SECTORS_SIDE),
			(s16)(DISK_BLOCK_Y_MIN + i % DISK_BLOCKS_PER_SECTOR),
			(s16)(DISK_SECTOR_FIRST + sector / DISK_SECTORS_SIDE));
}
const int DISK_BLOCKS = DISK_SECTORS_SIDE * DISK_SECTORS_SIDE * DISK_BLOCKS_PER_SECTOR;

// In the store for this build, as a tree of files for a baseline that
// predates the store.
const std::string &disk_world(MapStorage storage)
{
	const std::string &path = savedmap::world_saved_once("disk", storage, DISK_BLOCKS, disk_block_pos);
	// What a copy takes is the world, not the room kept for a full disk.
	std::filesystem::remove(path + "/" + RESERVE_FILE_NAME);
	return path;
}

// A copy of the world whose files are on the disk and not in the page
// cache, so that reading them waits for the disk as after a restart.
void copy_cold(const std::string &from, const std::string &to)
{
	namespace stdfs = std::filesystem;
	stdfs::copy(from, to, stdfs::copy_options::recursive);
	for (const auto &entry : stdfs::recursive_directory_iterator(to)) {
		if (!entry.is_regular_file())
			continue;
		int fd = open(entry.path().c_str(), O_RDONLY);
		if (fd < 0)
			continue;
		// Only written-back pages leave the cache.
		fdatasync(fd);
		posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
		close(fd);
	}
}

// The game's executable as a dedicated server in a child process, its
// console going to a file, from which the port it bound is read.
class ServerExecutable
{
public:
	ServerExecutable(const std::string &exe, const std::string &mapdir, const std::string &log)
	{
		m_pid = fork();
		if (m_pid == 0) {
			int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			dup2(fd, 2);
			execl(exe.c_str(), exe.c_str(), "--server", "--port", "0", "--map", mapdir.c_str(),
					(char *)nullptr);
			_exit(127);
		}
		const std::string started = "Server started on port ";
		auto deadline = Clock::now() + std::chrono::seconds(60);
		while (m_port == 0 && Clock::now() < deadline) {
			std::ifstream f(log);
			for (std::string line; std::getline(f, line);) {
				size_t at = line.find(started);
				if (at != std::string::npos)
					m_port = (u16)std::stoi(line.substr(at + started.size()));
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}
	~ServerExecutable()
	{
		kill(m_pid, SIGTERM);
		waitpid(m_pid, nullptr, 0);
	}
	u16 port() const { return m_port; }

private:
	pid_t m_pid = -1;
	u16 m_port = 0;
};

// One client fetches the blocks of the sectors on disk as fast as the
// server lets it; another edits a node near the spawn every EDIT_PERIOD_S
// and times each edit from its TOSERVER_ADDNODE to its TOCLIENT_ADDNODE.
void BM_EditWhileFetchingSectorsOnDisk(benchmark::State &state, const std::string &exe,
		MapStorage storage)
{
	sockets_init();
	std::vector<double> edits_ms;
	int fetched = 0, edits_lost = 0;
	double seconds = 0;
	for (auto _ : state) {
		testutil::TempDir run;
		copy_cold(disk_world(storage), run / "map");
		ServerExecutable server(exe, run / "map", run / "server.log");
		if (server.port() == 0) {
			state.SkipWithError("the server did not start");
			return;
		}
		TestClient fetcher(server.port(), 0), editor(server.port(), 0);
		fetcher.init(SER_FMT_VER_HIGHEST, "fetcher");
		editor.init(SER_FMT_VER_HIGHEST, "editor");
		if (!fetcher.waitFor(TOCLIENT_INIT) || !editor.waitFor(TOCLIENT_INIT)) {
			state.SkipWithError("the clients could not join");
			return;
		}
		RealTimeSteps time;
		int requested = 0, received = 0, edit = 0;
		bool editing = false;
		Clock::time_point edit_sent, next_edit = Clock::now();
		const Clock::time_point start = Clock::now(), end = start +
				std::chrono::microseconds((long)(DISK_RUN_S * 1e6));
		for (Clock::time_point now = start; now < end; now = Clock::now()) {
			while (requested < DISK_BLOCKS && requested - received < DISK_REQUESTS_IN_FLIGHT)
				fetcher.send(makePositionCommand(TOSERVER_GETBLOCK, disk_block_pos(requested++)), 1,
						true);
			fetcher.pump();
			while (fetcher.takeQueued(TOCLIENT_BLOCKDATA, nullptr))
				received++;
			editor.pump();
			if (editing && editor.takeQueued(TOCLIENT_ADDNODE, nullptr)) {
				edits_ms.push_back(std::chrono::duration<double, std::milli>(now - edit_sent).count());
				editing = false;
			} else if (editing && now - edit_sent > std::chrono::seconds(2)) {
				edits_lost++;
				editing = false;
			}
			if (!editing && now >= next_edit) {
				// High above the players at the spawn: no node goes inside one.
				v3s16 p((s16)(edit % 16), 8, (s16)(edit / 16 % 16));
				edit++;
				editor.send(makeAddNode(TOSERVER_ADDNODE, p, MapNode(MATERIAL_STONE), 1), 0, true);
				edit_sent = now;
				next_edit = now + std::chrono::microseconds((long)(EDIT_PERIOD_S * 1e6));
				editing = true;
			}
			f32 dtime = time.take(0.01f);
			if (dtime > 0) {
				fetcher.connection().RunTimeouts(dtime);
				editor.connection().RunTimeouts(dtime);
			}
		}
		fetched += received;
		seconds += DISK_RUN_S;
	}
	std::sort(edits_ms.begin(), edits_ms.end());
	if (!edits_ms.empty()) {
		state.counters["edit_median_ms"] = edits_ms[edits_ms.size() / 2];
		state.counters["edit_p99_ms"] = edits_ms[edits_ms.size() * 99 / 100];
		state.counters["edit_max_ms"] = edits_ms.back();
	}
	state.counters["edits"] = (double)edits_ms.size();
	state.counters["edits_lost"] = edits_lost;
	state.counters["sectors_fetched_per_s"] = fetched / seconds / DISK_BLOCKS_PER_SECTOR;
	state.SetLabel(exe);
}

// This build's executable, and the baseline's when one is named.
const bool disk_benchmarks_registered = [] {
	benchmark::RegisterBenchmark("BM_EditWhileFetchingSectorsOnDisk/this_build",
			BM_EditWhileFetchingSectorsOnDisk, std::string(CUBEHOLM_BUILT_EXE), MapStorage::STORE)
			->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
	if (const char *baseline = getenv("CUBEHOLM_BASELINE_EXE"))
		benchmark::RegisterBenchmark("BM_EditWhileFetchingSectorsOnDisk/baseline",
				BM_EditWhileFetchingSectorsOnDisk, std::string(baseline), MapStorage::FILE_TREE)
				->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
	return true;
}();

} // namespace
