// The world store against the file tree: the compression of its rows
// (zstd and zlib at a few levels, on generated blocks), the save of 1000
// changed blocks, and the bytes a box of generated terrain takes.
#include "worldstore.h"

#include "debug.h"
#include "filesys.h"
#include "savedmap.h"
#include "servermap.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace stdfs = std::filesystem;

// The box: 13 x 13 sectors of 5 blocks (Y -2 to 2), 845 blocks.
const int BOX_SECTORS = 13;
const s16 BOX_Y_MIN = -2, BOX_Y_MAX = 2;
// The box's files, this map just wrote, are far below this.
const size_t FILE_BYTES_MAX = 64 << 20;
using savedmap::SAVE_BLOCKS;
using savedmap::make_saved_map;
using savedmap::save_block_pos;

// The map's progress lines would drown the results.
class QuietMap
{
public:
	QuietMap() { std::cout.setstate(std::ios::badbit); }
	~QuietMap() { std::cout.clear(); }
};

template <typename F>
void for_box(F f)
{
	for (int x = 0; x < BOX_SECTORS; x++)
	for (int z = 0; z < BOX_SECTORS; z++)
	for (s16 y = BOX_Y_MIN; y <= BOX_Y_MAX; y++)
		f(v3s16((s16)(x - BOX_SECTORS / 2), y, (s16)(z - BOX_SECTORS / 2)));
}

// The box generated in dir and saved whole to its file tree.
std::unique_ptr<ServerMap> make_box_map(const std::string &dir)
{
	std::unique_ptr<ServerMap> map(new ServerMap(dir, dummyout, 1));
	for_box([&](v3s16 p) { map->getBlock(p, true); });
	map->save(false);
	return map;
}

// The box's block files' bytes, as the store and the file tree hold them.
const std::vector<std::vector<u8>> &box_blocks()
{
	static std::vector<std::vector<u8>> blocks;
	if (!blocks.empty())
		return blocks;
	QuietMap quiet;
	testutil::TempDir tmp;
	std::unique_ptr<ServerMap> map = make_box_map(tmp / "map");
	for_box([&](v3s16 p) {
		std::vector<u8> b(1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
		b[0] = SER_FMT_VER_HIGHEST;
		map->getBlockNoCreate(p)->serialize(&b[1], SER_FMT_VER_HIGHEST);
		blocks.push_back(std::move(b));
	});
	return blocks;
}

// Codecs measured: zstd at its levels, zlib at its, each with its context
// kept from one block to the next, as a store's connection keeps it.
enum Codec { ZSTD, ZLIB };

class Compressor
{
public:
	Compressor(Codec codec, int level) : m_codec(codec), m_level(level)
	{
		if (deflateInit(&m_zlib, level) != Z_OK)
			abort();
	}
	~Compressor()
	{
		ZSTD_freeCCtx(m_zstd);
		deflateEnd(&m_zlib);
	}
	size_t compress(const std::vector<u8> &in, std::vector<u8> &out)
	{
		if (m_codec == ZSTD) {
			out.resize(ZSTD_compressBound(in.size()));
			size_t n = ZSTD_compressCCtx(m_zstd, out.data(), out.size(), in.data(), in.size(), m_level);
			if (ZSTD_isError(n))
				abort();
			return n;
		}
		out.resize(deflateBound(&m_zlib, (uLong)in.size()));
		deflateReset(&m_zlib);
		m_zlib.next_in = (Bytef *)in.data();
		m_zlib.avail_in = (uInt)in.size();
		m_zlib.next_out = out.data();
		m_zlib.avail_out = (uInt)out.size();
		if (deflate(&m_zlib, Z_FINISH) != Z_STREAM_END)
			abort();
		return m_zlib.total_out;
	}

private:
	Codec m_codec;
	int m_level;
	ZSTD_CCtx *m_zstd = ZSTD_createCCtx();
	z_stream m_zlib = {};
};

// Every block of the box compressed once per iteration; bytes_per_block is
// the mean compressed size, ratio the file bytes over it.
void BM_CompressBlocks(benchmark::State &state)
{
	const auto &blocks = box_blocks();
	Codec codec = (Codec)state.range(0);
	int level = (int)state.range(1);
	Compressor compressor(codec, level);
	std::vector<u8> out;
	size_t total = 0, raw = 0;
	for (auto _ : state) {
		total = raw = 0;
		for (const std::vector<u8> &b : blocks) {
			total += compressor.compress(b, out);
			raw += b.size();
		}
		benchmark::DoNotOptimize(out.data());
	}
	state.SetLabel(codec == ZSTD ? "zstd" : "zlib");
	state.counters["bytes_per_block"] = (double)total / blocks.size();
	state.counters["ratio"] = (double)raw / total;
	state.SetItemsProcessed(state.iterations() * blocks.size());
}
BENCHMARK(BM_CompressBlocks)
	->Args({ZSTD, 1})->Args({ZSTD, 3})->Args({ZSTD, 9})
	->Args({ZLIB, 1})->Args({ZLIB, 6})->Args({ZLIB, 9})
	->Unit(benchmark::kMicrosecond);

// Decompressing them, as every sector load will.
void BM_DecompressBlocks(benchmark::State &state)
{
	const auto &blocks = box_blocks();
	Codec codec = (Codec)state.range(0);
	int level = (int)state.range(1);
	Compressor compressor(codec, level);
	std::vector<std::vector<u8>> packed;
	for (const std::vector<u8> &b : blocks) {
		std::vector<u8> out;
		out.resize(compressor.compress(b, out));
		packed.push_back(std::move(out));
	}
	std::vector<u8> back(blocks[0].size());
	ZSTD_DCtx *zstd = ZSTD_createDCtx();
	z_stream zlib = {};
	if (inflateInit(&zlib) != Z_OK)
		abort();
	for (auto _ : state) {
		for (const std::vector<u8> &p : packed) {
			if (codec == ZSTD) {
				if (ZSTD_decompressDCtx(zstd, back.data(), back.size(), p.data(), p.size()) != back.size())
					abort();
				continue;
			}
			inflateReset(&zlib);
			zlib.next_in = (Bytef *)p.data();
			zlib.avail_in = (uInt)p.size();
			zlib.next_out = back.data();
			zlib.avail_out = (uInt)back.size();
			if (inflate(&zlib, Z_FINISH) != Z_STREAM_END)
				abort();
		}
		benchmark::DoNotOptimize(back.data());
	}
	ZSTD_freeDCtx(zstd);
	inflateEnd(&zlib);
	state.SetLabel(codec == ZSTD ? "zstd" : "zlib");
	state.SetItemsProcessed(state.iterations() * blocks.size());
}
BENCHMARK(BM_DecompressBlocks)->Args({ZSTD, 3})->Args({ZLIB, 6})->Unit(benchmark::kMicrosecond);

// One edit in each of the 1000 blocks, outside the timing.
void change_saved_blocks(benchmark::State &state, ServerMap &map, MapNode &n)
{
	state.PauseTiming();
	n.param++;
	for (int i = 0; i < SAVE_BLOCKS; i++)
		map.getBlockNoCreate(save_block_pos(i))->setNode(v3s16(0, 0, 0), n);
	state.ResumeTiming();
}

// The save of 1000 changed blocks. range(0) 0: the map's periodic save to
// its file tree, as today; 1: the same blocks serialized, compressed and
// put into the store in one transaction. Disk work: wall-clock time.
void BM_SaveChangedBlocks(benchmark::State &state)
{
	QuietMap quiet;
	testutil::TempDir tmp;
	std::unique_ptr<ServerMap> map = make_saved_map(tmp / "map");
	const bool to_store = state.range(0) == 1;
	StoreStatus status;
	std::unique_ptr<WorldStore> store;
	if (to_store && (store = WorldStore::open(tmp / "map", status)) == nullptr)
		abort();
	MapNode n(MATERIAL_STONE);
	std::vector<u8> bytes(1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
	for (auto _ : state) {
		change_saved_blocks(state, *map, n);
		if (!to_store) {
			map->save(true);
			continue;
		}
		WorldStore::Batch batch = store->begin();
		for (int i = 0; i < SAVE_BLOCKS; i++) {
			MapBlock *block = map->getBlockNoCreate(save_block_pos(i));
			bytes[0] = SER_FMT_VER_HIGHEST;
			block->serialize(&bytes[1], SER_FMT_VER_HIGHEST);
			block->resetChangedFlag();
			if (!batch.putBlock(block->getPos(), bytes.data(), bytes.size()).ok())
				abort();
		}
		if (!batch.commit().ok())
			abort();
	}
	state.SetLabel(to_store ? "store" : "file tree");
	state.SetItemsProcessed(state.iterations() * SAVE_BLOCKS);
}
BENCHMARK(BM_SaveChangedBlocks)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

struct DiskUse
{
	u64 bytes = 0; // as the file system allocates them
	u64 files = 0;
};

DiskUse disk_use(const std::string &dir)
{
	DiskUse use;
	for (const auto &entry : stdfs::recursive_directory_iterator(dir)) {
		struct stat st;
		if (lstat(entry.path().c_str(), &st) != 0)
			abort();
		use.bytes += (u64)st.st_blocks * 512;
		use.files += S_ISREG(st.st_mode) ? 1 : 0;
	}
	return use;
}

// The box saved: range(0) 0 as today's file tree, 1 every one of its files
// copied into a store that is then closed. disk_bytes counts what the file
// system allocates, directories included.
void BM_BoxOnDisk(benchmark::State &state)
{
	QuietMap quiet;
	const bool in_store = state.range(0) == 1;
	DiskUse use;
	for (auto _ : state) {
		testutil::TempDir tmp;
		std::string dir = tmp / "map";
		make_box_map(dir).reset();
		if (in_store) {
			std::string store_dir = tmp / "store";
			stdfs::create_directory(store_dir);
			StoreStatus status;
			std::unique_ptr<WorldStore> store = WorldStore::open(store_dir, status);
			if (store == nullptr)
				abort();
			WorldStore::Batch batch = store->begin();
			for (const auto &entry : stdfs::recursive_directory_iterator(dir + "/sectors")) {
				if (!entry.is_regular_file())
					continue;
				std::string name = entry.path().filename().string();
				std::string sector = entry.path().parent_path().filename().string();
				std::vector<u8> data;
				if (fs::ReadRegularFile(entry.path().string(), data, FILE_BYTES_MAX) != fs::READ_OK)
					abort();
				StoreStatus s = name == SECTOR_HEIGHTMAP_NAME
						? batch.putSectorHeightmap(ServerMap::getSectorPos(sector), data.data(), data.size())
						: batch.putBlock(ServerMap::getBlockPos(sector, name), data.data(), data.size());
				if (!s.ok())
					abort();
			}
			std::vector<u8> master;
			if (fs::ReadRegularFile(dir + "/" + MASTER_HEIGHTMAP_NAME, master, FILE_BYTES_MAX) !=
					fs::READ_OK)
				abort();
			if (!batch.putMasterHeightmap(master.data(), master.size()).ok() ||
					!batch.putMeta(WorldMeta::SEED, 1).ok() || !batch.commit().ok())
				abort();
			store.reset();
			dir = store_dir;
		}
		use = disk_use(dir);
	}
	state.SetLabel(in_store ? "store" : "file tree");
	state.counters["disk_bytes"] = (double)use.bytes;
	state.counters["files"] = (double)use.files;
}
BENCHMARK(BM_BoxOnDisk)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
