// The map picture of a generated world of 845 blocks (13 x 13 sectors of 5
// blocks each), from the store and from the tree of files: the goal is
// under 2 s.

#include "mapimage.h"
#include "savedmap.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <sstream>

namespace
{

const s16 SECTORS_SIDE = 13;
const s16 BLOCK_Y_MIN = -2, BLOCK_Y_MAX = 2;

const int BLOCKS_PER_SECTOR = BLOCK_Y_MAX - BLOCK_Y_MIN + 1;
const int BLOCKS = SECTORS_SIDE * SECTORS_SIDE * BLOCKS_PER_SECTOR;

v3s16 block_pos(int i)
{
	int sector = i / BLOCKS_PER_SECTOR;
	return v3s16((s16)(sector % SECTORS_SIDE - SECTORS_SIDE / 2), (s16)(BLOCK_Y_MIN + i % BLOCKS_PER_SECTOR),
			(s16)(sector / SECTORS_SIDE - SECTORS_SIDE / 2));
}

void BM_MapPicture(benchmark::State &state)
{
	MapStorage storage = savedmap::storage_of(state.range(0));
	const std::string &map = savedmap::world_saved_once("picture", storage, BLOCKS, block_pos);
	testutil::TempDir out;
	MapImageOptions options;
	options.scale = (int)state.range(1);
	for (auto _ : state) {
		std::ostringstream progress;
		MapImageResult r = render_map(map, out / "map.png", options, progress);
		if (!r.ok) {
			state.SkipWithError(r.line.c_str());
			return;
		}
	}
	state.SetLabel(savedmap::storage_label(state.range(0)));
}
BENCHMARK(BM_MapPicture)->Args({0, 1})->Args({1, 1})->Args({0, 4})->Unit(benchmark::kMillisecond)
		->UseRealTime();

} // namespace
