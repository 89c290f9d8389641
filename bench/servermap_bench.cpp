// The server map: generating new terrain, saving and loading changed blocks.
#include "debug.h"
#include "filesys.h"
#include "quietstdout.h"
#include "savedmap.h"
#include "servermap.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using savedmap::BLOCKS_PER_SECTOR;
using savedmap::SAVE_BLOCKS;
using savedmap::make_saved_map;
using savedmap::save_block_pos;
using savedmap::storage_label;
using savedmap::storage_of;

using testutil::TempDir;

// New terrain, block by block, 8 blocks per new sector, as a server
// answers block requests in unexplored land. The map directory exists
// but holds no map, so nothing is saved (each new sector still looks on
// disk first).
void BM_GetBlockNewTerrain(benchmark::State &state)
{
	QuietStdout quiet;
	TempDir tmp;
	std::filesystem::create_directory(tmp / "map");
	ServerMap map(tmp / "map", dummyout, 1);
	int i = 0;
	for (auto _ : state) {
		int sector = i / 8;
		v3s16 p((s16)(sector % 64 - 32), (s16)(i % 8 - 4), (s16)(sector / 64 - 32));
		benchmark::DoNotOptimize(map.getBlock(p, true));
		i++;
	}
	state.SetItemsProcessed(state.iterations());
}
// Bounded: every block stays in memory.
BENCHMARK(BM_GetBlockNewTerrain)->Iterations(16384)->Unit(benchmark::kMicrosecond);

// A periodic save that finds 1000 changed blocks (and nothing else), in
// the store and in the file tree (range(0), savedmap.h). Disk work:
// wall-clock time.
void BM_SaveChangedBlocks(benchmark::State &state)
{
	QuietStdout quiet;
	TempDir tmp;
	std::unique_ptr<ServerMap> map = make_saved_map(tmp / "map", storage_of(state.range(0)));
	MapNode n(MATERIAL_STONE);
	for (auto _ : state) {
		state.PauseTiming();
		n.param++;
		for (int i = 0; i < SAVE_BLOCKS; i++)
			map->getBlockNoCreate(save_block_pos(i))->setNode(v3s16(0, 0, 0), n);
		state.ResumeTiming();
		map->save(true);
	}
	if (map->countUnsavedBlocks() != 0)
		abort();
	state.SetLabel(storage_label(state.range(0)));
	state.SetItemsProcessed(state.iterations() * SAVE_BLOCKS);
}
BENCHMARK(BM_SaveChangedBlocks)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Loading the 125 sectors of those 1000 blocks into a freshly opened map,
// one sector at a time as the loader reads them; items are sectors.
void BM_LoadSavedSectors(benchmark::State &state)
{
	QuietStdout quiet;
	TempDir tmp;
	MapStorage storage = storage_of(state.range(0));
	make_saved_map(tmp / "map", storage);
	for (auto _ : state) {
		state.PauseTiming();
		std::unique_ptr<ServerMap> map(new ServerMap(tmp / "map", dummyout, std::nullopt, storage));
		state.ResumeTiming();
		for (int i = 0; i < SAVE_BLOCKS; i += BLOCKS_PER_SECTOR) {
			v3s16 p = save_block_pos(i);
			benchmark::DoNotOptimize(map->getSector(v2s16(p.X, p.Z), true));
		}
		state.PauseTiming();
		if (map->getSectorNoGenerate(v2s16(1, 1))->getBlockCount() != BLOCKS_PER_SECTOR)
			abort();
		map.reset();
		state.ResumeTiming();
	}
	state.SetLabel(storage_label(state.range(0)));
	state.SetItemsProcessed(state.iterations() * SAVE_BLOCKS / BLOCKS_PER_SECTOR);
}
BENCHMARK(BM_LoadSavedSectors)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The last save of a server stopped with SIGTERM (Server::close) when
// 9000 sectors changed since the last one: each newly generated, with its
// heightmap and two blocks. The goal is under 3 s.
void BM_CloseWithChangedSectors(benchmark::State &state)
{
	const int SECTORS = 9000;
	QuietStdout quiet;
	for (auto _ : state) {
		state.PauseTiming();
		TempDir tmp;
		std::unique_ptr<ServerMap> map(
				new ServerMap(tmp / "map", dummyout, 1, storage_of(state.range(0))));
		for (int i = 0; i < SECTORS; i++) {
			for (s16 y = -1; y <= 0; y++)
				map->getBlock(v3s16((s16)(i % 95 - 47), y, (s16)(i / 95 - 47)), true);
		}
		state.ResumeTiming();
		if (!map->close().complete)
			abort();
		state.PauseTiming();
		map.reset();
		state.ResumeTiming();
	}
	state.SetLabel(storage_label(state.range(0)));
	state.SetItemsProcessed(state.iterations() * SECTORS);
}
BENCHMARK(BM_CloseWithChangedSectors)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
		->Unit(benchmark::kMillisecond);

bool write_synced(const std::string &path, const std::vector<char> &data)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0)
		return false;
	bool ok = write(fd, data.data(), data.size()) == (ssize_t)data.size() && fsync(fd) == 0;
	return close(fd) == 0 && ok;
}

bool sync_file_system(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	bool ok = fd >= 0 && syncfs(fd) == 0;
	close(fd);
	return ok;
}

// The ways to write 1000 block files (8 per directory) over old ones:
// 0 a plain truncating stream; 1 temporaries renamed over the files, no
// flush; 2 each temporary flushed before its rename and each directory
// flushed after its files; 3 as the map saves: every temporary written,
// then each flushed, every rename, each directory flushed; 4 as 3 with one
// flush of the whole file system (syncfs) before and after the renames.
void BM_WriteBlockFiles(benchmark::State &state)
{
	TempDir tmp;
	std::vector<char> data(1 + 8193, 7);
	std::vector<std::string> paths;
	for (int i = 0; i < SAVE_BLOCKS; i++) {
		std::string dir = tmp / std::to_string(i / BLOCKS_PER_SECTOR);
		fs::CreateDir(dir);
		paths.push_back(dir + "/" + std::to_string(i % BLOCKS_PER_SECTOR));
	}
	const int mode = (int)state.range(0);
	for (auto _ : state) {
		bool ok = true;
		for (int i = 0; i < SAVE_BLOCKS; i++) {
			const std::string &path = paths[i];
			if (mode == 0) {
				std::ofstream os(path, std::ios::binary | std::ios::trunc);
				os.write(data.data(), (std::streamsize)data.size());
			} else if (mode == 1) {
				ok &= fs::WriteTempFile(path, data.data(), data.size()) && fs::CommitTempFile(path);
			} else if (mode == 2) {
				ok &= write_synced(fs::TempPath(path), data) && fs::CommitTempFile(path);
				if (i % BLOCKS_PER_SECTOR == BLOCKS_PER_SECTOR - 1)
					ok &= fs::SyncPath(path.substr(0, path.rfind('/')));
			} else {
				ok &= fs::WriteTempFile(path, data.data(), data.size());
			}
		}
		if (mode == 3) {
			for (const std::string &path : paths)
				ok &= fs::SyncPath(fs::TempPath(path));
			for (const std::string &path : paths)
				ok &= fs::CommitTempFile(path);
			for (int d = 0; d < SAVE_BLOCKS / BLOCKS_PER_SECTOR; d++)
				ok &= fs::SyncPath(tmp / std::to_string(d));
		} else if (mode == 4) {
			ok &= sync_file_system(tmp / "0");
			for (const std::string &path : paths)
				ok &= fs::CommitTempFile(path);
			ok &= sync_file_system(tmp / "0");
		}
		if (!ok)
			abort();
	}
	state.SetItemsProcessed(state.iterations() * SAVE_BLOCKS);
}
BENCHMARK(BM_WriteBlockFiles)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
