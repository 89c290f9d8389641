// Kills of a process that saves its map over and over, at random moments:
// what 200 of them leave in the store against the file tree. Counters per
// storage (range(0), savedmap.h): torn blocks, saves found half on disk,
// and saves the process saw committed that were lost. The goal for the
// store is 0 of each.
#include "quietstdout.h"
#include "savedmap.h"
#include "savekills.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{

const int KILLS = 200;
// Saves take a few milliseconds in the store and tens in the file tree;
// kills fall anywhere in the first seconds of either.
const int DELAY_US_MAX = 150000;

void BM_KillWhileSaving(benchmark::State &state)
{
	QuietStdout quiet;
	MapStorage storage = savedmap::storage_of(state.range(0));
	savekills::Outcome sum;
	int kills = 0, commits_seen = 0;
	for (auto _ : state) {
		testutil::TempDir tmp;
		const std::string dir = tmp / "map";
		{
			ServerMap first(dir, dummyout, 1, storage);
		}
		std::mt19937 rng(20270104);
		std::uniform_int_distribution<int> delay_us(0, DELAY_US_MAX);
		for (int k = 0; k < KILLS; k++) {
			savekills::Outcome o = savekills::kill_while_saving(dir, storage, k * 1000, delay_us(rng));
			kills += o.killed;
			commits_seen += o.committed >= 0;
			sum.torn_blocks += o.torn_blocks;
			sum.mixed_saves += o.mixed_saves;
			sum.lost_commits += o.lost_commits;
		}
	}
	state.SetLabel(savedmap::storage_label(state.range(0)));
	state.counters["kills"] = kills;
	state.counters["commits_seen"] = commits_seen;
	state.counters["torn_blocks"] = sum.torn_blocks;
	state.counters["mixed_saves"] = sum.mixed_saves;
	state.counters["lost_commits"] = sum.lost_commits;
}
BENCHMARK(BM_KillWhileSaving)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
