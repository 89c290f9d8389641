// The server under hundreds of light bots: 200, 400, 700 and 1,000 players
// (CUBEHOLM_SCALE_PLAYERS="200,400" for others), each editing once every
// two seconds for a window once every one holds the area round the spawn.
// Per case: the edit round trip (median, p99, max), sessions timed out,
// the server's cores and processor milliseconds per player-second, the
// message bytes per player-second the bots received (all, and position
// lists), the bots' cores, and the server's sending system calls per edit
// (through `perf stat`, -1 without it). The game's executable runs as a
// dedicated server, this build's and, when CUBEHOLM_BASELINE_EXE names
// another build's, that one in the same run.

#include "loadbot.h"

#include "debug.h"
#include "paths.h"
#include "serverprocess.h"
#include "swarmrun.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

const f32 EDIT_RATE = 0.5f;    // edits per second per bot
const f32 WINDOW_S = 15.0f;    // of edits, measured
const f32 DRAIN_S = 3.0f;      // for the last edits to come back
// For every bot to hold its home; a server that cannot get them there is
// measured as it is (home=0).
const f32 WARM_LIMIT_S = 120;

// Counts the sending system calls of a process from now until stop, with
// perf's tracepoints; -1 when perf cannot.
class SendCallCounter
{
public:
	SendCallCounter(pid_t pid, const std::string &out) : m_out(out)
	{
		const std::string target = std::to_string(pid);
		m_pid = fork();
		if (m_pid == 0) {
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			dup2(null, 2);
			execlp("perf", "perf", "stat", "-x", ",", "-o", out.c_str(), "-e",
					"syscalls:sys_enter_sendmmsg,syscalls:sys_enter_sendto,"
					"syscalls:sys_enter_sendmsg",
					"-p", target.c_str(), (char *)nullptr);
			_exit(127);
		}
	}
	// The calls counted, all three kinds together.
	double stop()
	{
		if (m_pid <= 0)
			return -1;
		kill(m_pid, SIGINT);
		int status = 0;
		waitpid(m_pid, &status, 0);
		std::ifstream f(m_out);
		double total = 0;
		bool any = false;
		for (std::string line; std::getline(f, line);) {
			if (line.find("syscalls:") == std::string::npos)
				continue;
			char *end = nullptr;
			double n = std::strtod(line.c_str(), &end);
			if (end != line.c_str()) {
				total += n;
				any = true;
			}
		}
		return any ? total : -1;
	}

private:
	std::string m_out;
	pid_t m_pid = -1;
};

void BM_Scale(benchmark::State &state, const std::string &exe, bool full_client)
{
	init_bin_dir_as(CUBEHOLM_BUILT_EXE);
	loadbot::prepare_process();
	dout_server_ptr = &dummyout;
	const u32 players = (u32)state.range(0);
	for (auto _ : state) {
		testutil::TempDir run;
		ServerExecutable server(exe, run / "map", run / "server.log");
		if (server.port() == 0) {
			state.SkipWithError("the server did not start");
			return;
		}
		loadbot::Options o;
		o.clients = players;
		o.edit_rate = EDIT_RATE;
		o.fetch_radius = 1;
		o.full_client = full_client;
		loadbot::Swarm swarm(o, Address(127, 0, 0, 1, server.port()));
		swarm.setEditing(false);
		f32 warm_s = run_until(swarm, WARM_LIMIT_S, [&] { return swarm.allHome(); });

		loadbot::Summary before = loadbot::summarize(swarm.stats());
		double server_before = server.cpuSeconds(), bots_before = bots_cpu_seconds();
		SendCallCounter calls(server.pid(), run / "perf.txt");
		swarm.setEditing(true);
		f32 window_s = run_until(swarm, WINDOW_S, [] { return false; });
		double send_calls = calls.stop();
		double server_s = server.cpuSeconds() - server_before;
		double bots_s = bots_cpu_seconds() - bots_before;
		loadbot::Summary during = loadbot::summarize(swarm.stats());
		swarm.setEditing(false);
		run_until(swarm, DRAIN_S, [] { return false; });
		loadbot::Summary s = loadbot::summarize(swarm.stats());

		double player_s = (double)players * window_s;
		u32 edits = during.edits_sent - before.edits_sent;
		state.counters["warm_s"] = warm_s;
		state.counters["home"] = swarm.allHome() ? 1 : 0;
		state.counters["edits"] = edits;
		state.counters["edits_back"] = s.edits_seen;
		state.counters["p50_ms"] = s.edit_rtt_median_s * 1000;
		state.counters["p99_ms"] = s.edit_rtt_p99_s * 1000;
		state.counters["max_ms"] = s.edit_rtt_max_s * 1000;
		state.counters["timed_out"] = s.timed_out;
		state.counters["server_cores"] = server_s / window_s;
		state.counters["server_cpu_ms_per_player_s"] = server_s * 1000 / player_s;
		state.counters["bytes_per_player_s"] =
				(double)(during.message_bytes - before.message_bytes) / player_s;
		state.counters["pos_bytes_per_player_s"] =
				(double)(during.position_bytes - before.position_bytes) / player_s;
		state.counters["bots_cores"] = bots_s / window_s;
		state.counters["send_calls_per_edit"] =
				send_calls >= 0 && edits > 0 ? send_calls / edits : -1;
	}
	state.SetLabel(exe);
}

std::vector<int> player_counts()
{
	std::vector<int> counts;
	const char *list = getenv("CUBEHOLM_SCALE_PLAYERS");
	std::istringstream in(list != nullptr ? list : "200,400,700,1000");
	for (std::string item; std::getline(in, item, ',');) {
		int n = std::atoi(item.c_str());
		if (n > 0 && n <= 2000)
			counts.push_back(n);
	}
	return counts;
}

// Each count for this build's executable and then the baseline's, so that
// the two sit side by side; with CUBEHOLM_SCALE_FULL set, the smallest
// count once more with the game's full client as every bot, for what a
// bot of each kind costs.
const bool registered = [] {
	const char *baseline = getenv("CUBEHOLM_BASELINE_EXE");
	std::vector<int> counts = player_counts();
	auto add = [](const char *name, const std::string &exe, bool full, int players) {
		benchmark::RegisterBenchmark(name, BM_Scale, exe, full)->Arg(players)->Iterations(1)
				->Unit(benchmark::kMillisecond)->UseRealTime();
	};
	if (getenv("CUBEHOLM_SCALE_FULL") != nullptr && !counts.empty())
		add("BM_Scale/this_build_full_client_bots", CUBEHOLM_BUILT_EXE, true, counts[0]);
	for (int players : counts) {
		add("BM_Scale/this_build", CUBEHOLM_BUILT_EXE, false, players);
		if (baseline != nullptr)
			add("BM_Scale/baseline", baseline, false, players);
	}
	return true;
}();

} // namespace
