#pragma once
// The server map's tests' fixture: a map directory in a temporary
// directory, opened and closed as the server does, and what the map wrote.

#include "servermap.h"

#include "debug.h"
#include "savekills.h"
#include "filesys.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testutil::SmallFs;
using testutil::TempDir;

namespace
{

namespace stdfs = std::filesystem;

const size_t BLOCK_FILE_SIZE = 1 + 8193;
const size_t SECTOR_HEIGHTMAP_FILE_SIZE = 1 + 4 * 17 * 17;

// What f prints on standard output; f's exception passes through.
inline std::string stdout_of(const std::function<void()> &f)
{
	testing::internal::CaptureStdout();
	try {
		f();
	} catch (...) {
		testing::internal::GetCapturedStdout();
		throw;
	}
	return testing::internal::GetCapturedStdout();
}

// Each needle occurs in text, in this order.
inline void expect_in_order(const std::string &text, const std::vector<std::string> &needles)
{
	size_t from = 0;
	for (const std::string &needle : needles) {
		size_t at = text.find(needle, from);
		EXPECT_NE(at, std::string::npos) << "missing \"" << needle << "\" in:\n" << text;
		if (at == std::string::npos)
			return;
		from = at + needle.size();
	}
}

inline std::string read_file(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	std::stringstream ss;
	ss << is.rdbuf();
	return ss.str();
}

inline void write_file(const std::string &path, const std::string &data)
{
	std::ofstream os(path, std::ios::binary | std::ios::trunc);
	os << data;
}

inline size_t count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

// Every file under dir, by path relative to it, with its bytes.
inline std::map<std::string, std::string> snapshot(const std::string &dir)
{
	std::map<std::string, std::string> files;
	for (const auto &entry : stdfs::recursive_directory_iterator(dir)) {
		if (entry.is_regular_file())
			files[stdfs::relative(entry.path(), dir).string()] = read_file(entry.path().string());
	}
	return files;
}

inline std::vector<u8> block_bytes(MapBlock *block)
{
	std::vector<u8> bytes(MapBlock::serializedLength(1));
	block->serialize(bytes.data(), 1);
	return bytes;
}

inline std::vector<u8> heightmap_bytes(FixedHeightmap *hm)
{
	std::vector<u8> bytes(hm->serializedLength(1));
	hm->serialize(bytes.data(), 1);
	return bytes;
}

// The terrain version a server sector makes its blocks in.
inline TerrainVersion terrain_of(MapSector *sector)
{
	return dynamic_cast<HeightmapBlockGenerator &>(*sector->getBlockGenerator()).getVersion();
}

// Whether the blocks hold the same materials throughout.
inline bool same_materials(MapBlock *a, MapBlock *b)
{
	for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
		if (a->getNodeRefAt(i).d != b->getNodeRefAt(i).d)
			return false;
	}
	return true;
}

// A map directory in a temporary directory, and maps opened on it that log
// nothing to the debug file.
class ServerMapTest : public testing::Test
{
protected:
	std::unique_ptr<ServerMap> openMap(std::string *out = nullptr)
	{
		std::unique_ptr<ServerMap> map;
		std::string text = stdout_of([&] {
			map.reset(new ServerMap(dir, dummyout, std::nullopt, storage));
		});
		if (out != nullptr)
			*out = text;
		return map;
	}
	// Destroys the map (which saves it) and returns what it printed.
	std::string closeMap(std::unique_ptr<ServerMap> &map)
	{
		return stdout_of([&] { map.reset(); });
	}
	std::string saveMap(ServerMap &map, bool only_changed)
	{
		return stdout_of([&] { map.save(only_changed); });
	}
	std::string sectorDir(const std::string &name) { return dir + "/sectors/" + name; }

	// Sector (0,0) as a program before the layered terrain left it, which
	// forget_terrain makes of it: its blocks over the surface saved, and
	// no terrain version. Opened again, it stays plain: its blocks as they
	// were, and those it makes later plain as well. A new sector beside it
	// is layered and meets it on the same heights, and each keeps its
	// terrain through a save and a restart.
	void checkOldSectorStaysPlain(const std::function<void()> &forget_terrain)
	{
		// A seed whose sector (0,0) has grass, which the terrains lay out
		// differently.
		const u64 seed = 20270104;
		auto open = [&] {
			std::unique_ptr<ServerMap> map;
			stdout_of([&] { map.reset(new ServerMap(dir, dummyout, seed, storage)); });
			return map;
		};
		auto map = open();
		MapSector *old = map->getSector(v2s16(0, 0), true);
		ASSERT_EQ(terrain_of(old), TERRAIN_VERSION_NEWEST);
		s16 by = getNodeBlockCoord((s16)std::floor(old->getGroundHeight(v2s16(8, 8), false)));
		std::vector<u8> above = block_bytes(map->getBlock(v3s16(0, by + 1, 0), true));
		closeMap(map);
		forget_terrain();

		map = open();
		old = map->getSector(v2s16(0, 0), true);
		EXPECT_EQ(terrain_of(old), TerrainVersion::PLAIN);
		EXPECT_EQ(block_bytes(map->getBlock(v3s16(0, by + 1, 0), false)), above);
		MapBlock *late = map->getBlock(v3s16(0, by, 0), true);
		MapSector scratch(map.get(), v2s16(0, 0), nullptr);
		HeightmapBlockGenerator plain(old->getHeightmap(), seed, TerrainVersion::PLAIN);
		HeightmapBlockGenerator layered(old->getHeightmap(), seed, TerrainVersion::LAYERED);
		std::unique_ptr<MapBlock> want(plain.makeBlock(&scratch, by));
		std::unique_ptr<MapBlock> not_this(layered.makeBlock(&scratch, by));
		EXPECT_TRUE(same_materials(late, want.get()));
		EXPECT_FALSE(same_materials(late, not_this.get()));

		MapSector *beside = map->getSector(v2s16(1, 0), true);
		EXPECT_EQ(terrain_of(beside), TERRAIN_VERSION_NEWEST);
		for (s16 z = 0; z <= MAP_BLOCKSIZE; z++) {
			EXPECT_EQ(beside->getGroundHeight(v2s16(0, z), false),
					old->getGroundHeight(v2s16(MAP_BLOCKSIZE, z), false)) << z;
		}
		map->getBlock(v3s16(1, by, 0), true);
		closeMap(map);

		map = open();
		EXPECT_EQ(terrain_of(map->getSector(v2s16(0, 0), true)), TerrainVersion::PLAIN);
		EXPECT_EQ(terrain_of(map->getSector(v2s16(1, 0), true)), TERRAIN_VERSION_NEWEST);
		closeMap(map);
	}

	TempDir tmp;
	std::string dir = tmp / "map";
	// The file tree's tests set out its layout; the store's set STORE.
	MapStorage storage = MapStorage::FILE_TREE;
};

using savekills::fill_block;

} // namespace
