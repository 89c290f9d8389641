// The map picture of a generated world of 845 blocks (13 x 13 sectors of 5
// blocks each), from the store and from the tree of files: the goal is
// under 2 s.

#include "mapimage.h"
#include "servermap.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <map>
#include <sstream>

namespace
{

const s16 SECTORS_SIDE = 13;
const s16 BLOCK_Y_MIN = -2, BLOCK_Y_MAX = 2;

const std::string &world(MapStorage storage)
{
	static testutil::TempDir dir;
	static std::map<MapStorage, std::string> made;
	auto i = made.find(storage);
	if (i != made.end())
		return i->second;
	const std::string path = dir / (storage == MapStorage::STORE ? "store" : "files");
	{
		ServerMap map(path, dummyout, 1, storage);
		for (s16 x = 0; x < SECTORS_SIDE; x++)
			for (s16 z = 0; z < SECTORS_SIDE; z++)
				for (s16 y = BLOCK_Y_MIN; y <= BLOCK_Y_MAX; y++)
					map.getBlock(v3s16((s16)(x - SECTORS_SIDE / 2), y, (s16)(z - SECTORS_SIDE / 2)), true);
		map.save(true);
	}
	return made[storage] = path;
}

void BM_MapPicture(benchmark::State &state)
{
	MapStorage storage = state.range(0) == 0 ? MapStorage::STORE : MapStorage::FILE_TREE;
	const std::string &map = world(storage);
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
	state.SetLabel(storage == MapStorage::STORE ? "store" : "file tree");
}
BENCHMARK(BM_MapPicture)->Args({0, 1})->Args({1, 1})->Args({0, 4})->Unit(benchmark::kMillisecond)
		->UseRealTime();

} // namespace
