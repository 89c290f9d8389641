// The world store against the file tree: the compression of its rows
// (zstd and zlib at a few levels, on generated blocks) and the bytes a box
// of generated terrain takes. The map's saves and loads on each are in
// servermap_bench.cpp.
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

// The box generated in dir and saved whole.
std::unique_ptr<ServerMap> make_box_map(const std::string &dir,
		MapStorage storage = MapStorage::FILE_TREE)
{
	std::unique_ptr<ServerMap> map(new ServerMap(dir, dummyout, 1, storage));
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

struct DiskUse
{
	u64 bytes = 0; // as the file system allocates them
	u64 files = 0;
};

// What the world takes, but the room a map keeps free for a full disk.
DiskUse disk_use(const std::string &dir)
{
	DiskUse use;
	for (const auto &entry : stdfs::recursive_directory_iterator(dir)) {
		if (entry.path().filename() == RESERVE_FILE_NAME)
			continue;
		struct stat st;
		if (lstat(entry.path().c_str(), &st) != 0)
			abort();
		use.bytes += (u64)st.st_blocks * 512;
		use.files += S_ISREG(st.st_mode) ? 1 : 0;
	}
	return use;
}

// The box saved whole by the map and the map closed: range(0) 0 in the
// store, 1 in the file tree (savedmap.h). disk_bytes counts what the file
// system allocates, directories included; the lock file is one of the
// files, the reserve is left out.
void BM_BoxOnDisk(benchmark::State &state)
{
	QuietMap quiet;
	DiskUse use;
	for (auto _ : state) {
		testutil::TempDir tmp;
		std::string dir = tmp / "map";
		make_box_map(dir, savedmap::storage_of(state.range(0))).reset();
		use = disk_use(dir);
	}
	state.SetLabel(savedmap::storage_label(state.range(0)));
	state.counters["disk_bytes"] = (double)use.bytes;
	state.counters["files"] = (double)use.files;
}
BENCHMARK(BM_BoxOnDisk)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
