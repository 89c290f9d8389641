// Backups of a running world: --backup of a store of a few thousand
// generated blocks against a copy of the same world's file tree (flushed
// too, as the backup is), and a writer's commit latency while backups run
// against without.
#include "worldbackup.h"

#include "debug.h"
#include "filesys.h"
#include "mapblock.h"
#include "servermap.h"
#include "testutil.h"
#include "worldstore.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace stdfs = std::filesystem;

// 300 sectors of 10 blocks (Y -3 to 6): 3000 generated blocks.
const int WORLD_SECTORS_X = 20, WORLD_SECTORS_Z = 15;
const s16 WORLD_Y_MIN = -3, WORLD_Y_MAX = 6;
const size_t FILE_BYTES_MAX = 64 << 20;
// The writer's saves: this many blocks changed in each commit.
const int BLOCKS_PER_COMMIT = 50;
const int COMMITS = 1000;

// The same world twice, made once per run: tree/ as today's file tree,
// store/ as the world store holding each of its files as a row.
struct World
{
	testutil::TempDir tmp;
	std::string tree = tmp / "tree";
	std::string store = tmp / "store";
	std::vector<v3s16> blocks;
	u64 tree_bytes = 0;
	u64 store_bytes = 0;
};

void fill_store_from_tree(World &w)
{
	stdfs::create_directory(w.store);
	StoreStatus status;
	std::unique_ptr<WorldStore> store = WorldStore::open(w.store, status);
	if (store == nullptr)
		abort();
	WorldStore::Batch batch = store->begin();
	for (const auto &entry : stdfs::recursive_directory_iterator(w.tree)) {
		if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.')
			continue;
		std::vector<u8> data;
		if (fs::ReadRegularFile(entry.path().string(), data, FILE_BYTES_MAX) != fs::READ_OK)
			abort();
		w.tree_bytes += data.size();
		std::string name = entry.path().filename().string();
		std::string parent = entry.path().parent_path().filename().string();
		StoreStatus s;
		if (name == MASTER_HEIGHTMAP_NAME)
			s = batch.putMasterHeightmap(data.data(), data.size());
		else if (name == SEED_FILE_NAME)
			s = batch.putMeta(WorldMeta::SEED, 1);
		else if (name == SECTOR_HEIGHTMAP_NAME)
			s = batch.putSectorHeightmap(ServerMap::getSectorPos(parent), data.data(), data.size());
		else
			s = batch.putBlock(ServerMap::getBlockPos(parent, name), data.data(), data.size());
		if (!s.ok())
			abort();
	}
	if (!batch.commit().ok())
		abort();
	store.reset();
	w.store_bytes = stdfs::file_size(w.store + "/" + WORLD_STORE_FILE_NAME);
}

World &world()
{
	static World *w = nullptr;
	if (w != nullptr)
		return *w;
	w = new World;
	std::cout.setstate(std::ios::badbit);
	{
		ServerMap map(w->tree, dummyout, 1);
		for (int x = 0; x < WORLD_SECTORS_X; x++)
		for (int z = 0; z < WORLD_SECTORS_Z; z++)
		for (s16 y = WORLD_Y_MIN; y <= WORLD_Y_MAX; y++) {
			v3s16 p((s16)(x - WORLD_SECTORS_X / 2), y, (s16)(z - WORLD_SECTORS_Z / 2));
			map.getBlock(p, true);
			w->blocks.push_back(p);
		}
		map.close();
	}
	std::cout.clear();
	fill_store_from_tree(*w);
	return *w;
}

void sync_file_system(const std::string &dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	if (fd < 0 || syncfs(fd) != 0)
		abort();
	close(fd);
}

// One backup of the world. range(0) 0: today's recipe, a copy of the file
// tree (as rsync makes), then flushed to the disk as the backup is; 1:
// --backup of the store. bytes_per_second counts the world's bytes in the
// form copied.
void BM_Backup(benchmark::State &state)
{
	World &w = world();
	const bool store = state.range(0) == 1;
	testutil::TempDir out;
	int n = 0;
	for (auto _ : state) {
		std::string target = out / std::to_string(n++);
		if (store) {
			std::ostringstream progress;
			if (!backup_world(w.store, target, progress).ok)
				abort();
		} else {
			stdfs::copy(w.tree, target, stdfs::copy_options::recursive);
			sync_file_system(target);
		}
		state.PauseTiming();
		stdfs::remove_all(target);
		state.ResumeTiming();
	}
	u64 bytes = store ? w.store_bytes : w.tree_bytes;
	state.SetLabel(store ? "--backup of the store" : "copy of the file tree");
	state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
	state.counters["world_bytes"] = (double)bytes;
	state.counters["blocks"] = (double)w.blocks.size();
}
BENCHMARK(BM_Backup)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p)
{
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, (size_t)(p * v.size()))];
}

// A writer's saves into the store, each of BLOCKS_PER_COMMIT changed blocks
// committed durably, as a server's. range(0) 0: alone; 1: while another
// thread backs the store up, one backup after another. The counters are
// the commits' latencies in milliseconds.
void BM_CommitDuringBackups(benchmark::State &state)
{
	World &w = world();
	const bool backups = state.range(0) == 1;
	StoreStatus status;
	std::unique_ptr<WorldStore> store = WorldStore::open(w.store, status);
	if (store == nullptr)
		abort();
	std::vector<u8> bytes(1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST), 0);
	bytes[0] = SER_FMT_VER_HIGHEST;
	std::atomic<bool> stop{false};
	std::atomic<int> backups_done{0};
	testutil::TempDir out;
	std::thread backup_thread;
	if (backups) {
		backup_thread = std::thread([&] {
			std::string target = out / "backup.sqlite";
			std::ostringstream progress;
			while (!stop) {
				if (!backup_world(w.store, target, progress).ok)
					abort();
				backups_done++;
			}
		});
	}
	std::vector<double> ms;
	size_t next = 0;
	for (auto _ : state) {
		for (int c = 0; c < COMMITS; c++) {
			auto start = std::chrono::steady_clock::now();
			WorldStore::Batch batch = store->begin();
			bytes[1 + c % 100]++;
			for (int i = 0; i < BLOCKS_PER_COMMIT; i++) {
				if (!batch.putBlock(w.blocks[next++ % w.blocks.size()], bytes.data(), bytes.size()).ok())
					abort();
			}
			if (!batch.commit().ok())
				abort();
			ms.push_back(std::chrono::duration<double, std::milli>(
					std::chrono::steady_clock::now() - start).count());
		}
	}
	stop = true;
	if (backup_thread.joinable())
		backup_thread.join();
	state.SetLabel(backups ? "during backups" : "alone");
	state.counters["commit_p50_ms"] = percentile(ms, 0.50);
	state.counters["commit_p99_ms"] = percentile(ms, 0.99);
	state.counters["commit_max_ms"] = percentile(ms, 1.0);
	state.counters["backups"] = backups_done.load();
	state.SetItemsProcessed(state.iterations() * COMMITS);
}
BENCHMARK(BM_CommitDuringBackups)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
	->Unit(benchmark::kMillisecond);

} // namespace
