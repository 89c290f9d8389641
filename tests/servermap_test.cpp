#include "map.h"

#include "debug.h"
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
#include <random>
#include <sstream>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using testutil::TempDir;

namespace
{

namespace stdfs = std::filesystem;

const size_t BLOCK_FILE_SIZE = 1 + 8193;
const size_t SECTOR_HEIGHTMAP_FILE_SIZE = 1 + 4 * 17 * 17;

// What f prints on standard output; f's exception passes through.
std::string stdout_of(const std::function<void()> &f)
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
void expect_in_order(const std::string &text, const std::vector<std::string> &needles)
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

std::string read_file(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	std::stringstream ss;
	ss << is.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream os(path, std::ios::binary | std::ios::trunc);
	os << data;
}

// Every file under dir, by path relative to it, with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
	std::map<std::string, std::string> files;
	for (const auto &entry : stdfs::recursive_directory_iterator(dir)) {
		if (entry.is_regular_file())
			files[stdfs::relative(entry.path(), dir).string()] = read_file(entry.path().string());
	}
	return files;
}

std::vector<u8> block_bytes(MapBlock *block)
{
	std::vector<u8> bytes(MapBlock::serializedLength(1));
	block->serialize(bytes.data(), 1);
	return bytes;
}

std::vector<u8> heightmap_bytes(FixedHeightmap *hm)
{
	std::vector<u8> bytes(hm->serializedLength(1));
	hm->serialize(bytes.data(), 1);
	return bytes;
}

// A map directory in a temporary directory, and maps opened on it that log
// nothing to the debug file.
class ServerMapTest : public testing::Test
{
protected:
	std::unique_ptr<ServerMap> openMap(std::string *out = nullptr)
	{
		std::unique_ptr<ServerMap> map;
		std::string text = stdout_of([&] { map.reset(new ServerMap(dir, dummyout)); });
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

	TempDir tmp;
	std::string dir = tmp / "map";
};

void fill_block(MapBlock *block, MapNode n)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		block->setNode(v3s16(x, y, z), n);
}

} // namespace

TEST(ServerMapNames, FormatAndParse)
{
	EXPECT_EQ(ServerMap::getSectorSubDir(v2s16(-1, 2)), "ffff0002");
	EXPECT_EQ(ServerMap::getSectorSubDir(v2s16(0, 0)), "00000000");
	EXPECT_EQ(ServerMap::getSectorSubDir(v2s16(-32768, 32767)), "80007fff");
	EXPECT_EQ(ServerMap::getSectorPos("ffff0002"), v2s16(-1, 2));
	EXPECT_EQ(ServerMap::getSectorPos("80007FFF"), v2s16(-32768, 32767));

	struct Good
	{
		const char *file;
		s16 y;
	} good[] = {{"0005", 5}, {"fffd", -3}, {"00ff", 255}, {"ff00", -256}};
	for (const Good &g : good)
		EXPECT_EQ(ServerMap::getBlockPos("ffff0002", g.file), v3s16(-1, g.y, 2)) << g.file;

	// Signs, spaces and "0x" would scan as numbers and alias real names.
	for (const char *bad : {"0001000", "0001zzzz", "000100020", "", "+0010002", "0x010002",
				" 0010002", "-0010002"}) {
		try {
			ServerMap::getSectorPos(bad);
			ADD_FAILURE() << "accepted sector name \"" << bad << "\"";
		} catch (InvalidFilenameException &e) {
			EXPECT_STREQ(e.what(), "Invalid sector directory name");
		}
	}
	for (const char *bad : {"heightmap", "12345", "005", "+005", " 005", "0x05", "-005", "00g0"}) {
		try {
			ServerMap::getBlockPos("00000000", bad);
			ADD_FAILURE() << "accepted block name \"" << bad << "\"";
		} catch (InvalidFilenameException &e) {
			EXPECT_STREQ(e.what(), "Invalid block filename");
		}
	}
	EXPECT_THROW(ServerMap::getBlockPos("0001zzzz", "0005"), InvalidFilenameException);
}

TEST_F(ServerMapTest, NewMapIsWrittenAtOnce)
{
	std::string out;
	auto map = openMap(&out);
	expect_in_order(out, {"Initializing new map.\n",
			"ServerMap: Saving whole map, this can take time.\n",
			"ServerMap: Written: 0 sector metadata files, 0 block files, 0 sectors unloaded from memory.\n"});
	EXPECT_EQ(out.find("Failed"), std::string::npos);
	EXPECT_TRUE(map->isSavingEnabled());
	EXPECT_TRUE(fs::PathExists(dir + "/master_heightmap"));
	// Sector (0,0) is what marks the directory as a valid map.
	EXPECT_EQ(read_file(sectorDir("00000000") + "/heightmap").size(), SECTOR_HEIGHTMAP_FILE_SIZE);

	EXPECT_EQ(saveMap(*map, true), "");
	EXPECT_EQ(closeMap(map), ": Server: saved map to " + dir + "\n");

	// Stopped before anyone played, it still opens as a valid map.
	map = openMap(&out);
	EXPECT_NE(out.find("Server: Successfully loaded master heightmap and sector (0,0) from " + dir +
			", assuming valid save directory.\n"), std::string::npos) << out;
	EXPECT_TRUE(map->isSavingEnabled());
}

TEST_F(ServerMapTest, SavedWorldLoadsBackLazily)
{
	auto map = openMap();
	MapNode glow(MATERIAL_LIGHT, 9);
	map->getBlock(v3s16(0, -1, 0), true)->setNode(v3s16(1, 2, 3), glow);
	MapBlock *far = map->getBlock(v3s16(-1, -3, 2), true);
	far->setNode(v3s16(15, 15, 15), glow);
	std::vector<u8> near_bytes = block_bytes(map->getBlockNoCreate(v3s16(0, -1, 0)));
	std::vector<u8> far_bytes = block_bytes(far);
	std::vector<u8> far_heights = heightmap_bytes(map->getSectorNoGenerate(v2s16(-1, 2))->getHeightmap());
	SharedBuffer<u8> master = map->getMasterHeightmap()->serialize(1);
	closeMap(map);

	EXPECT_EQ(read_file(sectorDir("ffff0002") + "/fffd").size(), BLOCK_FILE_SIZE);
	EXPECT_EQ(read_file(sectorDir("ffff0002") + "/heightmap").size(), SECTOR_HEIGHTMAP_FILE_SIZE);
	EXPECT_EQ(read_file(sectorDir("00000000") + "/ffff")[0], 1);

	std::string out;
	map = openMap(&out);
	EXPECT_NE(out.find("Server: Successfully loaded master heightmap and sector (0,0) from " + dir), std::string::npos);
	SharedBuffer<u8> master_again = map->getMasterHeightmap()->serialize(1);
	ASSERT_EQ(master_again.getSize(), master.getSize());
	EXPECT_EQ(memcmp(*master_again, *master, master.getSize()), 0);

	// Only sector (0,0) is loaded at start.
	EXPECT_EQ(map->getSectorCount(), 1u);
	MapBlock *near = map->getBlockNoCreate(v3s16(0, -1, 0));
	EXPECT_EQ(block_bytes(near), near_bytes);
	EXPECT_FALSE(near->getChangedFlag());
	EXPECT_THROW(map->getSector(v2s16(-1, 2), false), InvalidPositionException);

	MapSector *sector = map->getSector(v2s16(-1, 2), true);
	EXPECT_FALSE(sector->meta_changed);
	EXPECT_EQ(heightmap_bytes(sector->getHeightmap()), far_heights);
	ASSERT_EQ(sector->getBlockCount(), 1u);
	EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(-1, -3, 2))), far_bytes);
	EXPECT_EQ(map->getNode(v3s16(-1, -33, 47)).param, 9);
	EXPECT_EQ(saveMap(*map, true), "");
}

TEST_F(ServerMapTest, GeneratedSectorFollowsTheMasterCorners)
{
	auto map = openMap();
	EXPECT_THROW(map->getSector(v2s16(7, -4), false), InvalidPositionException);
	MapSector *sector = map->getSector(v2s16(7, -4), true);
	EXPECT_EQ(sector->getPos(), v2s16(7, -4));
	EXPECT_TRUE(sector->meta_changed);
	EXPECT_EQ(sector->getBlockCount(), 0u);
	UnlimitedHeightmap *master = map->getMasterHeightmap();
	FixedHeightmap *hm = sector->getHeightmap();
	ASSERT_NE(hm, nullptr);
	struct Corner
	{
		v2s16 local, master;
	} corners[] = {
		{v2s16(0, 0), v2s16(7, -4)}, {v2s16(16, 0), v2s16(8, -4)},
		{v2s16(16, 16), v2s16(8, -3)}, {v2s16(0, 16), v2s16(7, -3)},
	};
	for (const Corner &c : corners)
		EXPECT_EQ(hm->getHeight(c.local), master->getGroundHeight(c.master, false));
	for (s16 y = 0; y <= 16; y++)
	for (s16 x = 0; x <= 16; x++)
		ASSERT_GT(hm->getHeight(v2s16(x, y)), HEIGHT_VALID_MIN);
	EXPECT_EQ(map->getSector(v2s16(7, -4), true), sector);
	EXPECT_EQ(map->getBlock(v3s16(7, 0, -4), true)->getPos(), v3s16(7, 0, -4));
}

TEST_F(ServerMapTest, UnreadableMapIsNeverOverwritten)
{
	// A valid map to damage.
	auto map = openMap();
	map->getBlock(v3s16(0, 0, 0), true);
	closeMap(map);
	std::string block = sectorDir("00000000") + "/0000";
	std::string good_block = read_file(block);

	struct Case
	{
		const char *name;
		std::function<void()> damage;
		const char *exception;
	} cases[] = {
		{"empty directory", [&] {
			stdfs::remove_all(dir);
			stdfs::create_directory(dir);
		}, "Cannot open master heightmap"},
		{"no sector (0,0)", [&] { stdfs::remove(sectorDir("00000000") + "/heightmap"); },
				"Failed to load sector (0,0)"},
		{"short master heightmap", [&] {
			write_file(dir + "/master_heightmap", read_file(dir + "/master_heightmap").substr(0, 30));
		}, "UnlimitedHeightmap::deSerialize: no enough input data"},
		{"empty master heightmap", [&] { write_file(dir + "/master_heightmap", ""); },
				"Cannot open master heightmap"},
		{"short sector heightmap", [&] {
			write_file(sectorDir("00000000") + "/heightmap", std::string(1000, '\1'));
		}, "Failed to load sector (0,0)"},
		{"short block file", [&] { write_file(block, good_block.substr(0, 4000)); },
				"Cannot open block file"},
		{"unknown block version", [&] { write_file(block, "\5" + good_block.substr(1)); },
				"ERROR: serializedLength: MapBlock format not supported"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.damage();
		std::map<std::string, std::string> before = snapshot(dir);

		std::string out;
		map = openMap(&out);
		expect_in_order(out, {"Server: Failed to load map from " + dir + ", exception: " + c.exception + "\n",
				"Please remove the map or fix it.\n", "WARNING: Map saving will be disabled.\n",
				"Initializing new map.\n", "WARNING: Not saving map, saving disabled.\n"});
		EXPECT_FALSE(map->isSavingEnabled());
		// A fresh world is played instead.
		EXPECT_NE(map->getBlock(v3s16(3, 3, 3), true), nullptr);
		EXPECT_EQ(saveMap(*map, false), ": WARNING: Not saving map, saving disabled.\n");
		EXPECT_EQ(closeMap(map), ": Server: map not saved\n");
		EXPECT_EQ(snapshot(dir), before);

		// Repair for the next case.
		stdfs::remove_all(dir);
		map = openMap();
		map->getBlock(v3s16(0, 0, 0), true);
		closeMap(map);
		good_block = read_file(block);
	}
}

// Damaged files of any length and contents: the map opens (as a valid or
// as an unreadable directory) and answers block requests or refuses them
// with an exception, never with a crash or undefined behaviour.
TEST_F(ServerMapTest, ArbitraryFileContentsAreSafe)
{
	auto map = openMap();
	map->getBlock(v3s16(0, 0, 0), true);
	map->getBlock(v3s16(1, 0, 0), true);
	closeMap(map);
	std::string pristine = tmp / "pristine";
	stdfs::copy(dir, pristine, stdfs::copy_options::recursive);
	const std::string files[] = {"master_heightmap", "sectors/00000000/heightmap",
			"sectors/00000000/0000", "sectors/00010000/heightmap", "sectors/00010000/0000"};
	std::mt19937 rng(7);
	for (int round = 0; round < 40; round++) {
		SCOPED_TRACE(round);
		const std::string &file = files[round % 5];
		std::string data = read_file(dir + "/" + file);
		std::uniform_int_distribution<size_t> length(0, data.size() + 16);
		data.resize(length(rng));
		// Some rounds keep most bytes and change a few, the rest are noise.
		size_t changes = round % 2 == 0 ? 8 : data.size();
		for (size_t i = 0; i < changes && !data.empty(); i++)
			data[rng() % data.size()] = (char)rng();
		if (!data.empty() && round % 4 == 1)
			data[0] = (char)(rng() % 3);
		write_file(dir + "/" + file, data);

		ASSERT_NO_THROW(map = openMap());
		for (v3s16 p : {v3s16(0, 0, 0), v3s16(1, 0, 0), v3s16(1, 1, 0)}) {
			try {
				map->getBlock(p, true);
			} catch (std::exception &) {
			}
		}
		closeMap(map);
		stdfs::remove_all(dir);
		stdfs::copy(pristine, dir, stdfs::copy_options::recursive);
	}
}

TEST_F(ServerMapTest, SaveCountsAndIdleSectorsComeBack)
{
	auto map = openMap();
	MapNode stone(MATERIAL_STONE);
	map->getBlock(v3s16(5, 0, 5), true);
	map->getBlock(v3s16(5, 1, 5), true);
	EXPECT_EQ(saveMap(*map, true),
			": ServerMap: Written: 1 sector metadata files, 2 block files, 0 sectors unloaded from memory.\n");
	EXPECT_EQ(saveMap(*map, true), "");
	EXPECT_EQ(saveMap(*map, false), ": ServerMap: Saving whole map, this can take time.\n"
			": ServerMap: Written: 2 sector metadata files, 2 block files, 0 sectors unloaded from memory.\n");

	map->getBlockNoCreate(v3s16(5, 1, 5))->setNode(v3s16(0, 15, 0), stone);
	std::vector<u8> upper = block_bytes(map->getBlockNoCreate(v3s16(5, 1, 5)));
	std::vector<u8> lower = block_bytes(map->getBlockNoCreate(v3s16(5, 0, 5)));
	std::vector<u8> heights = heightmap_bytes(map->getSectorNoGenerate(v2s16(5, 5))->getHeightmap());

	map->timerUpdate(600);
	EXPECT_EQ(saveMap(*map, true),
			": ServerMap: Written: 0 sector metadata files, 1 block files, 0 sectors unloaded from memory.\n");
	map->timerUpdate(1);
	EXPECT_EQ(saveMap(*map, true),
			": ServerMap: Written: 0 sector metadata files, 0 block files, 2 sectors unloaded from memory.\n");
	EXPECT_EQ(map->getSectorCount(), 0u);
	EXPECT_THROW(map->getBlockNoCreate(v3s16(5, 1, 5)), InvalidPositionException);

	MapBlock *block = map->getBlock(v3s16(5, 1, 5), true);
	MapSector *sector = map->getSectorNoGenerate(v2s16(5, 5));
	EXPECT_EQ(sector->getBlockCount(), 2u);
	EXPECT_FALSE(sector->meta_changed);
	EXPECT_EQ(heightmap_bytes(sector->getHeightmap()), heights);
	EXPECT_EQ(block_bytes(block), upper);
	EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(5, 0, 5))), lower);
	EXPECT_FALSE(block->getChangedFlag());
	EXPECT_EQ(saveMap(*map, true), "");
}

TEST_F(ServerMapTest, VersionZeroBlockIsRewrittenOnlyWhenNeeded)
{
	auto map = openMap();
	closeMap(map);
	std::string v0(1 + 4097, '\0');
	v0[1] = 1; // underground
	for (size_t i = 0; i < 4096; i++)
		v0[2 + i] = (char)(i % 3);
	std::string path = sectorDir("00000000") + "/0002";
	write_file(path, v0);

	map = openMap();
	MapBlock *block = map->getBlockNoCreate(v3s16(0, 2, 0));
	EXPECT_FALSE(block->getChangedFlag());
	EXPECT_TRUE(block->isUnderground());
	EXPECT_EQ(block->getNode(v3s16(2, 0, 0)).d, 2);
	EXPECT_EQ(block->getNode(v3s16(0, 1, 0)).d, 16 % 3);
	EXPECT_EQ(block->getNode(v3s16(2, 0, 0)).param, 0);
	saveMap(*map, true);
	EXPECT_EQ(read_file(path), v0);
	saveMap(*map, false);
	std::string v1 = read_file(path);
	ASSERT_EQ(v1.size(), BLOCK_FILE_SIZE);
	EXPECT_EQ(v1[0], 1);
	EXPECT_EQ(v1[2 + 2 * 2], 2);
}

TEST_F(ServerMapTest, SectorLoadingSkipsStrayEntriesAndDropsHalfLoadedSectors)
{
	auto map = openMap();
	MapBlock *block = map->getBlock(v3s16(3, 5, 4), true);
	map->getBlock(v3s16(3, 6, 4), true);
	std::vector<u8> bytes = block_bytes(block);
	closeMap(map);
	std::string sdir = sectorDir("00030004");
	write_file(sdir + "/notes", "hello");
	write_file(sdir + "/12345", "hello");
	write_file(sdir + "/.0005.tmp", "torn");
	write_file(sdir + "/.0009", "hidden");
	stdfs::create_directory(sdir + "/0007");

	map = openMap();
	MapSector *sector = map->getSector(v2s16(3, 4), true);
	EXPECT_EQ(sector->getBlockCount(), 2u);
	EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(3, 5, 4))), bytes);
	EXPECT_FALSE(fs::PathExists(sdir + "/.0005.tmp"));
	EXPECT_TRUE(fs::PathExists(sdir + "/.0009"));
	closeMap(map);

	// One unreadable block: the sector is not kept half loaded (it would
	// generate the block afresh and overwrite the file at the next save).
	std::string torn = read_file(sdir + "/0006").substr(0, 100);
	write_file(sdir + "/0006", torn);
	map = openMap();
	u32 sectors = map->getSectorCount();
	try {
		map->getSector(v2s16(3, 4), true);
		ADD_FAILURE() << "loaded a sector with a torn block file";
	} catch (FileNotGoodException &e) {
		EXPECT_STREQ(e.what(), "Cannot open block file");
	}
	EXPECT_EQ(map->getSectorCount(), sectors);
	EXPECT_THROW(map->getBlock(v3s16(3, 6, 4), true), FileNotGoodException);
	saveMap(*map, false);
	EXPECT_EQ(read_file(sdir + "/0006"), torn);

	// A sector without readable metadata is generated afresh, but its
	// saved blocks are kept.
	stdfs::remove(sdir + "/0006");
	write_file(sdir + "/heightmap", "\1");
	MapSector *fresh = map->getSector(v2s16(3, 4), true);
	EXPECT_TRUE(fresh->meta_changed);
	ASSERT_EQ(fresh->getBlockCount(), 1u);
	EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(3, 5, 4))), bytes);
	EXPECT_FALSE(map->getBlockNoCreate(v3s16(3, 5, 4))->getChangedFlag());
	EXPECT_TRUE(map->getBlock(v3s16(3, 6, 4), true)->getChangedFlag());
}

TEST_F(ServerMapTest, FailedWritesKeepOldFilesAndFlags)
{
	auto map = openMap();
	map->getBlock(v3s16(0, 1, 0), true);
	map->getBlock(v3s16(0, 2, 0), true);
	saveMap(*map, true);
	MapSector *sector = map->getSectorNoGenerate(v2s16(0, 0));
	MapNode stone(MATERIAL_STONE);

	enum Obstacle { DEV_FULL_AT_TEMP, DIR_AT_TEMP, DIR_AT_TARGET };
	struct Case
	{
		const char *name;
		std::string target;  // the file to be replaced
		Obstacle obstacle;
		s16 block_y;         // the block that is changed
		bool meta_kept;      // the failure comes before the sector heightmap is in place
		const char *message;
	} cases[] = {
		// /dev/full takes the writes and fails them as a full disk does.
		{"disk full, master heightmap", dir + "/master_heightmap", DEV_FULL_AT_TEMP, 1, true,
				"Cannot open master heightmap"},
		{"disk full, sector heightmap", sectorDir("00000000") + "/heightmap", DEV_FULL_AT_TEMP, 1, true,
				"Cannot open sector heightmap"},
		// A save puts nothing in place unless every file of it was written.
		{"disk full, block", sectorDir("00000000") + "/0001", DEV_FULL_AT_TEMP, 1, true,
				"Cannot open block data"},
		{"temporary cannot be made", sectorDir("00000000") + "/0001", DIR_AT_TEMP, 1, true,
				"Cannot open block data"},
		// Renamed in order: the sector heightmap is in place.
		{"rename fails", sectorDir("00000000") + "/0002", DIR_AT_TARGET, 2, false,
				"Cannot open block data"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string temp = fs::TempPath(c.target);
		if (c.obstacle == DEV_FULL_AT_TEMP)
			stdfs::create_symlink("/dev/full", temp);
		else if (c.obstacle == DIR_AT_TEMP)
			stdfs::create_directory(temp);
		else
			stdfs::remove(c.target), stdfs::create_directory(c.target);
		std::string old = read_file(c.target);
		MapBlock *block = map->getBlockNoCreate(v3s16(0, c.block_y, 0));
		block->setNode(v3s16(0, 0, 0), stone);
		sector->meta_changed = true;
		try {
			stdout_of([&] { map->save(true); });
			ADD_FAILURE() << "save succeeded";
		} catch (FileNotGoodException &e) {
			EXPECT_STREQ(e.what(), c.message);
		}
		EXPECT_TRUE(block->getChangedFlag());
		EXPECT_EQ(sector->meta_changed, c.meta_kept);
		EXPECT_EQ(read_file(c.target), old);
		if (c.obstacle == DIR_AT_TEMP)
			stdfs::remove(temp);
		else if (c.obstacle == DIR_AT_TARGET)
			stdfs::remove(c.target);
		EXPECT_FALSE(stdfs::is_symlink(temp));
		for (const auto &entry : stdfs::recursive_directory_iterator(dir))
			EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path() << " left behind";

		// Once the cause is gone the next save writes what is left.
		saveMap(*map, true);
		EXPECT_FALSE(block->getChangedFlag());
		EXPECT_FALSE(sector->meta_changed);
		EXPECT_EQ(read_file(sectorDir("00000000") + "/" + (c.block_y == 1 ? "0001" : "0002")).size(),
				BLOCK_FILE_SIZE);
	}

	// The destructor reports a failed save.
	map->getBlockNoCreate(v3s16(0, 1, 0))->setNode(v3s16(0, 0, 0), stone);
	stdfs::create_symlink("/dev/full", fs::TempPath(sectorDir("00000000") + "/0001"));
	EXPECT_EQ(closeMap(map), ": Server: Failed to save map to " + dir + ", exception: Cannot open block data\n");
}

TEST_F(ServerMapTest, DirectoryAndMetadataErrors)
{
	std::ostringstream log;
	std::unique_ptr<ServerMap> map;
	stdout_of([&] { map.reset(new ServerMap(dir, log)); });
	MapBlock *block = map->getBlock(v3s16(2, 0, 2), true);
	// A file where the sectors directory belongs.
	stdfs::rename(dir + "/sectors", tmp / "sectors.away");
	write_file(dir + "/sectors", "");
	try {
		stdout_of([&] { map->save(true); });
		ADD_FAILURE() << "save succeeded";
	} catch (BaseException &e) {
		EXPECT_STREQ(e.what(), "ServerMap failed to create directory");
	}
	EXPECT_NE(log.str().find("ServerMap: Failed to create directory \"" + dir + "/sectors/00020002\"\n"),
			std::string::npos) << log.str();
	EXPECT_TRUE(block->getChangedFlag());
	EXPECT_TRUE(map->getSectorNoGenerate(v2s16(2, 2))->meta_changed);
	stdfs::remove(dir + "/sectors");
	stdfs::rename(tmp / "sectors.away", dir + "/sectors");
	EXPECT_EQ(saveMap(*map, true),
			": ServerMap: Written: 1 sector metadata files, 1 block files, 0 sectors unloaded from memory.\n");

	// Nothing is written for a sector without heightmap.
	MapSector bare(map.get(), v2s16(9, 9), nullptr);
	EXPECT_THROW(map->saveSectorMeta(&bare), TargetInexistentException);
	EXPECT_FALSE(fs::PathExists(sectorDir("00090009") + "/heightmap"));
	EXPECT_TRUE(bare.meta_changed);
	closeMap(map);
}

namespace
{

// Runs in a forked child until it is killed: rewrites a changing set of
// blocks, every one filled whole with one node value per round, and saves.
[[noreturn]] void save_forever(const std::string &dir, int ready_fd, int round0)
{
	int devnull = ::open("/dev/null", O_WRONLY);
	dup2(devnull, 1);
	{
		ServerMap map(dir, dummyout);
		char byte = 1;
		if (write(ready_fd, &byte, 1) != 1)
			_exit(2);
		auto start = std::chrono::steady_clock::now();
		for (int round = round0; round < round0 + 100000; round++) {
			// Bounded even if nobody kills it.
			if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10))
				break;
			MapNode n((u8)(round % 3), (u8)round);
			for (s16 i = 0; i < 6; i++) {
				// New sectors now and then, so directories get created too.
				v3s16 p(i % 3 - 1, i, (s16)(round / 8 % 4));
				fill_block(map.getBlock(p, true), n);
			}
			map.save(round % 5 != 0);
		}
	}
	_exit(0);
}

// Every file of the map directory is whole: right size, version 1 and, for
// blocks, one node value throughout (what one round of the child wrote).
void check_files(const std::string &dir, int &temporaries)
{
	std::ifstream is(dir + "/master_heightmap", std::ios::binary);
	ASSERT_EQ(is.get(), 1);
	std::unique_ptr<UnlimitedHeightmap> master(UnlimitedHeightmap::deSerialize(is, 1));
	EXPECT_EQ(is.peek(), EOF);

	for (const fs::DirListNode &sector : fs::GetDirListing(dir + "/sectors")) {
		SCOPED_TRACE(sector.name);
		ASSERT_TRUE(sector.dir);
		std::string sdir = dir + "/sectors/" + sector.name;
		bool has_heightmap = fs::PathExists(sdir + "/heightmap");
		for (const auto &entry : stdfs::directory_iterator(sdir)) {
			std::string name = entry.path().filename().string();
			if (name[0] == '.') {
				temporaries++;
				continue;
			}
			if (name == "heightmap") {
				EXPECT_EQ(read_file(entry.path().string()).size(), SECTOR_HEIGHTMAP_FILE_SIZE);
				continue;
			}
			// Blocks are written after their sector's heightmap.
			EXPECT_TRUE(has_heightmap);
			EXPECT_NO_THROW(ServerMap::getBlockPos(sector.name, name));
			std::string data = read_file(entry.path().string());
			ASSERT_EQ(data.size(), BLOCK_FILE_SIZE) << name;
			EXPECT_EQ(data[0], 1);
			for (size_t i = 1; i < 4096; i++) {
				if (data[2 + 2 * i] != data[2] || data[3 + 2 * i] != data[3]) {
					ADD_FAILURE() << name << ": torn block at node " << i;
					break;
				}
			}
		}
	}
	if (fs::PathExists(dir + "/.master_heightmap.tmp"))
		temporaries++;
}

} // namespace

TEST_F(ServerMapTest, KilledWhileSavingLeavesEveryFileWhole)
{
	auto first = openMap();
	closeMap(first);
	std::mt19937 rng(20261221);
	std::uniform_int_distribution<int> delay_us(0, 120000);
	int temporaries = 0;
	const int kills = 6;
	for (int k = 0; k < kills; k++) {
		SCOPED_TRACE(k);
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			::close(fds[0]);
			save_forever(dir, fds[1], k * 1000);
		}
		::close(fds[1]);
		char byte = 0;
		ASSERT_EQ(read(fds[0], &byte, 1), 1);
		::close(fds[0]);
		usleep((useconds_t)delay_us(rng));
		kill(pid, SIGKILL);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";

		check_files(dir, temporaries);
		// And the map opens as a valid one, every sector loading whole.
		std::string out;
		auto map = openMap(&out);
		ASSERT_TRUE(map->isSavingEnabled()) << out;
		EXPECT_FALSE(fs::PathExists(dir + "/.master_heightmap.tmp"));
		for (const fs::DirListNode &sector : fs::GetDirListing(dir + "/sectors")) {
			v2s16 p = ServerMap::getSectorPos(sector.name);
			std::string sdir = dir + "/sectors/" + sector.name;
			size_t blocks = 0;
			for (const fs::DirListNode &entry : fs::GetDirListing(sdir))
				blocks += entry.name != "heightmap";
			bool has_heightmap = fs::PathExists(sdir + "/heightmap");
			ASSERT_EQ(map->loadSectorFull(p), has_heightmap) << sector.name;
			if (has_heightmap) {
				EXPECT_EQ(map->getSectorNoGenerate(p)->getBlockCount(), blocks) << sector.name;
			}
			for (const auto &entry : stdfs::directory_iterator(sdir))
				EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind";
		}
		closeMap(map);
	}
	RecordProperty("temporaries_found", temporaries);
}

namespace
{

// The block the generator makes from the sector's heightmap as it is now,
// drawing the hollow deep part (caves) or not as asked.
std::unique_ptr<MapBlock> regenerate(ServerMap &map, v3s16 p, bool hollow)
{
	MapSector *sector = map.getSectorNoGenerate(v2s16(p.X, p.Z));
	MapSector scratch(&map, v2s16(p.X, p.Z), nullptr);
	HeightmapBlockGenerator gen(sector->getHeightmap());
	// A seed whose first draw gives the wanted caves value.
	unsigned seed = 1;
	for (;; seed++) {
		srand(seed);
		if ((rand() % 4 == 0) == hollow)
			break;
	}
	srand(seed);
	return std::unique_ptr<MapBlock>(gen.makeBlock(&scratch, p.Y));
}

bool same_materials(MapBlock *a, MapBlock *b)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		if (a->getNode(v3s16(x, y, z)).d != b->getNode(v3s16(x, y, z)).d)
			return false;
	}
	return true;
}

// Neighbouring sectors hold the same heights on the points they share.
void expect_shared_edges_agree(ServerMap &map, v2s16 a, v2s16 b)
{
	FixedHeightmap *ha = map.getSectorNoGenerate(a)->getHeightmap();
	FixedHeightmap *hb = map.getSectorNoGenerate(b)->getHeightmap();
	v2s16 d = b - a;
	for (s16 y = 0; y <= 16; y++)
	for (s16 x = 0; x <= 16; x++) {
		v2s16 q = v2s16(x, y) - d * 16;
		if (!hb->isInside(q))
			continue;
		ASSERT_EQ(ha->getHeight(v2s16(x, y)), hb->getHeight(q))
				<< "(" << a.X << "," << a.Y << ") and (" << b.X << "," << b.Y << ") at " << x << ","
				<< y;
	}
}

} // namespace

// Whatever the order in which the world is explored, no block is left with
// heights its sector no longer has: no grass over air along sector borders.
TEST_F(ServerMapTest, TerrainHasNoSeamsWhateverTheOrderOfGeneration)
{
	std::vector<v3s16> area;
	for (s16 z = -1; z <= 1; z++)
	for (s16 x = -1; x <= 1; x++)
	for (s16 y = -1; y <= 1; y++)
		area.push_back(v3s16(x, y, z));
	std::vector<std::vector<v3s16>> orders;
	orders.push_back(area);
	orders.push_back(std::vector<v3s16>(area.rbegin(), area.rend()));
	// The order that showed the seams: one block of the sector at z = 1
	// first, then the blocks around the origin.
	std::vector<v3s16> far_first = {v3s16(-1, 0, 1)};
	for (const v3s16 &p : area)
		far_first.push_back(p);
	orders.push_back(far_first);
	std::mt19937 rng(11);
	for (int i = 0; i < 3; i++) {
		std::vector<v3s16> shuffled = area;
		std::shuffle(shuffled.begin(), shuffled.end(), rng);
		orders.push_back(shuffled);
	}

	for (size_t o = 0; o < orders.size(); o++) {
		SCOPED_TRACE(o);
		stdfs::remove_all(dir);
		auto map = openMap();
		for (const v3s16 &p : orders[o]) {
			try {
				map->getBlockNoCreate(p);
			} catch (InvalidPositionException &) {
				map->getBlock(p, true);
			}
		}
		for (const v3s16 &p : area) {
			MapBlock *block = map->getBlockNoCreate(p);
			EXPECT_TRUE(same_materials(block, regenerate(*map, p, false).get()) ||
					same_materials(block, regenerate(*map, p, true).get()))
					<< "block (" << p.X << "," << p.Y << "," << p.Z << ")";
		}
		for (s16 z = -1; z <= 1; z++)
		for (s16 x = -1; x <= 1; x++) {
			if (x < 1)
				expect_shared_edges_agree(*map, v2s16(x, z), v2s16(x + 1, z));
			if (z < 1)
				expect_shared_edges_agree(*map, v2s16(x, z), v2s16(x, z + 1));
			if (x < 1 && z < 1)
				expect_shared_edges_agree(*map, v2s16(x, z), v2s16(x + 1, z + 1));
		}
		closeMap(map);
	}
}

TEST_F(ServerMapTest, NewSectorContinuesANeighbourLeftOnDisk)
{
	auto map = openMap();
	map->getBlock(v3s16(3, 0, 0), true);
	std::vector<u8> heights = heightmap_bytes(map->getSectorNoGenerate(v2s16(3, 0))->getHeightmap());
	saveMap(*map, true);
	map->timerUpdate(601);
	saveMap(*map, true);
	ASSERT_THROW(map->getSectorNoGenerate(v2s16(3, 0)), InvalidPositionException);

	map->getBlock(v3s16(3, 0, 1), true);
	map->getSector(v2s16(3, 0), true);
	EXPECT_EQ(heightmap_bytes(map->getSectorNoGenerate(v2s16(3, 0))->getHeightmap()), heights);
	expect_shared_edges_agree(*map, v2s16(3, 0), v2s16(3, 1));
}
