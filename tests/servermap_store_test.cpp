// The server map on its store: a save as one transaction, the conversion
// of a world of files (also cut short by a kill), damaged rows, and full,
// read-only and failing disks.

#include "faultyvfs.h"
#include "servermap_load.h"
#include "teststore.h"
#include "testservermap.h"

#include <fcntl.h>
#include <sys/statvfs.h>

namespace
{

class StoreMapTest : public ServerMapTest
{
protected:
	StoreMapTest() { storage = MapStorage::STORE; }
	std::string storePath() const { return dir + "/" + WORLD_STORE_FILE_NAME; }
	std::string asideDir() const { return dir + "/" + CONVERTED_FILES_DIR_NAME; }
};

// setNode takes a node it may change.
MapNode GLOW(MATERIAL_LIGHT, 9);
MapNode STONE(MATERIAL_STONE);

// A world of files made by the file tree's code: a few sectors with
// generated blocks and an edit in each, saved whole. Returns the bytes of
// every block by position.
std::map<v3s16, std::vector<u8>> make_file_world(const std::string &dir, u64 seed, s16 sectors)
{
	std::map<v3s16, std::vector<u8>> blocks;
	std::unique_ptr<ServerMap> map;
	stdout_of([&] { map.reset(new ServerMap(dir, dummyout, seed, MapStorage::FILE_TREE)); });
	for (s16 x = 0; x < sectors; x++)
	for (s16 y = -1; y <= 1; y++) {
		v3s16 p(x - sectors / 2, y, x % 3);
		MapBlock *block = map->getBlock(p, true);
		if (y == 0)
			block->setNode(v3s16(x % 16, 3, 4), GLOW);
		blocks[p] = block_bytes(block);
	}
	stdout_of([&] { map.reset(); });
	return blocks;
}

// Every block of blocks is served as it was.
void expect_blocks(ServerMap &map, const std::map<v3s16, std::vector<u8>> &blocks)
{
	stdout_of([&] {
		for (const auto &[p, bytes] : blocks) {
			MapBlock *block = map.getBlock(p, true);
			ASSERT_NE(block, nullptr);
			EXPECT_EQ(block_bytes(block), bytes) << p.X << "," << p.Y << "," << p.Z;
		}
	});
}

s64 quarantined(const std::string &dir)
{
	s64 rows = -1;
	EXPECT_TRUE(teststore::open(dir)->countQuarantined(rows).ok());
	return rows;
}

} // namespace

// A new world is one file, its first save one commit; what is saved comes
// back as it was, the seed with it, and nothing of the file tree is made.
TEST_F(StoreMapTest, NewWorldIsAStoreAndComesBackWhole)
{
	std::unique_ptr<ServerMap> map;
	stdout_of([&] { map.reset(new ServerMap(dir, dummyout, 31, storage)); });
	EXPECT_TRUE(map->isSavingEnabled());
	EXPECT_EQ(teststore::meta(dir, WorldMeta::FORMAT_VERSION), (u64)SER_FMT_VER_HIGHEST);
	EXPECT_EQ(teststore::meta(dir, WorldMeta::SEED), 31u);
	for (const char *name : {"sectors", "master_heightmap", "seed"})
		EXPECT_FALSE(fs::PathExists(dir + "/" + name)) << name;
	map->getBlock(v3s16(0, -1, 0), true)->setNode(v3s16(1, 2, 3), GLOW);
	map->getBlock(v3s16(-1, -3, 2), true)->setNode(v3s16(15, 15, 15), GLOW);
	std::map<v3s16, std::vector<u8>> blocks;
	for (v3s16 p : {v3s16(0, -1, 0), v3s16(-1, -3, 2)})
		blocks[p] = block_bytes(map->getBlockNoCreate(p));
	std::vector<u8> heights = heightmap_bytes(map->getSectorNoGenerate(v2s16(-1, 2))->getHeightmap());
	closeMap(map);

	std::string out;
	map = openMap(&out);
	EXPECT_NE(out.find("Server: Successfully loaded master heightmap and sector (0,0) from " + dir),
			std::string::npos) << out;
	EXPECT_EQ(map->getSeed(), 31u);
	EXPECT_EQ(map->getSectorCount(), 1u);
	EXPECT_TRUE(map->mayBeOnDisk(v2s16(-1, 2)));
	expect_blocks(*map, blocks);
	EXPECT_EQ(heightmap_bytes(map->getSectorNoGenerate(v2s16(-1, 2))->getHeightmap()), heights);
	EXPECT_EQ(saveMap(*map, true), "");
}

// A directory that holds something else, or a world of files that does not
// load, is left exactly as it is: no store is made in it, not even by the
// loader's reader.
TEST_F(StoreMapTest, AnOldSectorStaysPlainAndANewOneBesideItMeetsIt)
{
	checkOldSectorStaysPlain([&] {
		ASSERT_TRUE(teststore::exec(dir, "DELETE FROM sector_terrain"));
	});
}

TEST_F(StoreMapTest, WhatIsNoWorldIsLeftAsItIs)
{
	struct Case
	{
		const char *name;
		const char *file;
	} cases[] = {
		{"something else", "notes.txt"},
		{"a world of files without its master heightmap", "sectors/00000000/heightmap"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir here;
		dir = here / "map";
		stdfs::create_directories(stdfs::path(dir + "/" + c.file).parent_path());
		write_file(dir + "/" + c.file, "x");
		std::map<std::string, std::string> before = snapshot(dir);
		std::string out;
		auto map = openMap(&out);
		EXPECT_FALSE(map->isSavingEnabled());
		EXPECT_NE(out.find("is left as it is"), std::string::npos) << out;
		{
			SectorLoader loader(map.get());
		}
		closeMap(map);
		std::map<std::string, std::string> after = snapshot(dir);
		after.erase(".lock");
		before.erase(".lock");
		EXPECT_EQ(after, before);
	}
}

// The slices of a save are one transaction: another connection sees none
// of it until the last slice commits, and then all of it.
TEST_F(StoreMapTest, ASaveInSlicesCommitsWithItsLastSlice)
{
	auto map = openMap();
	for (s16 x = 0; x < 40; x++)
	for (s16 y = 0; y < 3; y++)
		map->getBlock(v3s16(x, y, 0), true)->setNode(v3s16(0, 0, 0), GLOW);
	std::unique_ptr<WorldStore> other = teststore::open(dir);
	std::vector<v2s16> sectors;
	map->beginSave(true);
	ServerMap::SaveSlice slice;
	u32 slices = 0;
	std::string out = stdout_of([&] {
		while (map->takeSaveSlice(slice)) {
			slices++;
			map->writeSaveSlice(slice);
			ASSERT_TRUE(other->listSectors(sectors).ok());
			EXPECT_EQ(sectors.size(), slice.last ? 40u : 1u) << slices;
			map->endSaveSlice(slice);
		}
	});
	EXPECT_GT(slices, 1u);
	EXPECT_NE(out.find("ServerMap: Written: 39 sector metadata files, 120 block files"),
			std::string::npos) << out;
	EXPECT_EQ(map->countUnsavedBlocks(), 0u);
}

// A world saved by the file tree's code opens with every block, edit,
// heightmap and the seed; its files are moved aside untouched, with one
// line saying where, and the next open finds the store alone.
TEST_F(StoreMapTest, AWorldOfFilesIsConvertedWhole)
{
	std::map<v3s16, std::vector<u8>> blocks = make_file_world(dir, 77, 12);
	std::vector<u8> master;
	{
		std::unique_ptr<ServerMap> before;
		stdout_of([&] { before.reset(new ServerMap(dir, dummyout, std::nullopt, MapStorage::FILE_TREE)); });
		SharedBuffer<u8> bytes = before->getMasterHeightmap()->serialize(1);
		master.assign(*bytes, *bytes + bytes.getSize());
		stdout_of([&] { before.reset(); });
	}
	// A file that does not read is not carried, and stays with the others.
	const std::string damaged = sectorDir("00000000") + "/0001";
	write_file(damaged, "\x01short");
	blocks.erase(v3s16(0, 1, 0));
	std::map<std::string, std::string> files = snapshot(dir);

	std::string out;
	auto map = openMap(&out);
	ASSERT_TRUE(map->isSavingEnabled()) << out;
	expect_in_order(out, {
		"ServerMap: Converting the world in " + dir + " into the store " + storePath() + ": 12 sectors\n",
		"WARNING: ServerMap: \"" + damaged + "\" does not read and is not carried into the store",
		"ServerMap: Converted 12 sectors, 35 blocks into " + storePath() + "\n",
		"ServerMap: The files the world was kept in before are moved to \"" + asideDir() + "\"\n",
		"Server: Successfully loaded master heightmap and sector (0,0)",
	});
	EXPECT_EQ(count_of(out, "ERROR"), 0u) << out;
	EXPECT_EQ(map->getSeed(), 77u);
	SharedBuffer<u8> master_again = map->getMasterHeightmap()->serialize(1);
	EXPECT_EQ(std::vector<u8>(*master_again, *master_again + master_again.getSize()), master);
	expect_blocks(*map, blocks);
	closeMap(map);
	// Moved, not changed, not deleted.
	std::map<std::string, std::string> moved = snapshot(asideDir());
	for (const auto &[name, bytes] : files) {
		if (name == ".lock")
			continue;
		auto i = moved.find(name);
		ASSERT_NE(i, moved.end()) << name;
		EXPECT_EQ(i->second, bytes) << name;
	}
	for (const char *name : {"sectors", "master_heightmap", "seed"})
		EXPECT_FALSE(fs::PathExists(dir + "/" + name)) << name;

	map = openMap(&out);
	EXPECT_EQ(out.find("Convert"), std::string::npos) << out;
	expect_blocks(*map, blocks);
}

// A world of files on a disk that has no room for its store is served
// from its files as before, after one ERROR line, and left as it was.
TEST_F(StoreMapTest, AWorldOfFilesThatCannotBeConvertedIsServedFromItsFiles)
{
	SmallFs disk(tmp.path(), 2048);
	if (!disk.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	dir = disk.path() + "/map";
	std::map<v3s16, std::vector<u8>> blocks = make_file_world(dir, 9, 12);
	ASSERT_TRUE(disk.fill());
	std::map<std::string, std::string> files = snapshot(dir);
	std::string out;
	auto map = openMap(&out);
	EXPECT_EQ(count_of(out, "ERROR"), 1u) << out;
	EXPECT_NE(out.find("ERROR: ServerMap: The world in " + dir + " could not be converted into its store: "),
			std::string::npos) << out;
	EXPECT_NE(out.find("; it is served from its files as before\n"), std::string::npos) << out;
	EXPECT_TRUE(map->isSavingEnabled());
	EXPECT_EQ(map->getStorage(), MapStorage::FILE_TREE);
	EXPECT_EQ(map->getSeed(), 9u);
	expect_blocks(*map, blocks);
	closeMap(map);
	std::map<std::string, std::string> after = snapshot(dir);
	for (const auto &[name, bytes] : files)
		EXPECT_TRUE(after.count(name) != 0 && after[name] == bytes) << name;
	// And again at the next start, until there is room.
	map = openMap(&out);
	EXPECT_EQ(map->getStorage(), MapStorage::FILE_TREE) << out;
	closeMap(map);
	ASSERT_TRUE(disk.resize(8192));
	map = openMap(&out);
	EXPECT_EQ(map->getStorage(), MapStorage::STORE) << out;
	expect_blocks(*map, blocks);
}

// A conversion cut short at any moment, by a fault or a kill, leaves the
// files as they were and the store without a world; the next open
// converts it whole.
TEST_F(StoreMapTest, AConversionCutShortStartsAgainAndEndsWhole)
{
	std::map<v3s16, std::vector<u8>> blocks = make_file_world(dir, 5, 40);
	std::map<std::string, std::string> files = snapshot(dir);
	auto expect_untouched = [&] {
		std::map<std::string, std::string> now = snapshot(dir);
		for (const auto &[name, bytes] : files)
			EXPECT_EQ(now.count(name) != 0 && now[name] == bytes, true) << name;
		EXPECT_EQ(teststore::meta(dir, WorldMeta::FORMAT_VERSION), std::nullopt);
	};

	// A fault part way: the world is left alone this time.
	ServerMap::setConversionHook([](u32 sectors) {
		if (sectors == 20)
			throw FileNotGoodException("injected");
	});
	std::string out;
	auto map = openMap(&out);
	ServerMap::setConversionHook(nullptr);
	EXPECT_FALSE(map->isSavingEnabled());
	EXPECT_NE(out.find("exception: injected"), std::string::npos) << out;
	map.reset();
	expect_untouched();

	// Kills: at a chosen sector, then at random moments of the open.
	std::mt19937 rng(4);
	std::uniform_int_distribution<int> delay_us(0, 30000);
	for (int k = 0; k < 8; k++) {
		SCOPED_TRACE(k);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			int devnull = ::open("/dev/null", O_WRONLY);
			dup2(devnull, 1);
			if (k < 2)
				ServerMap::setConversionHook([k](u32 sectors) {
					if (sectors == (k == 0 ? 1u : 39u))
						raise(SIGKILL);
				});
			ServerMap killed(dir, dummyout, std::nullopt, MapStorage::STORE);
			_exit(0);
		}
		if (k >= 2)
			usleep((useconds_t)delay_us(rng));
		kill(pid, SIGKILL);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		if (k < 2)
			expect_untouched();
		if (teststore::meta(dir, WorldMeta::FORMAT_VERSION)) {
			// Converted before the kill: the next open carries on from there.
			break;
		}
	}
	map = openMap(&out);
	ASSERT_TRUE(map->isSavingEnabled()) << out;
	EXPECT_EQ(map->getSeed(), 5u);
	expect_blocks(*map, blocks);
	for (const char *name : {"sectors", "master_heightmap", "seed"})
		EXPECT_FALSE(fs::PathExists(dir + "/" + name)) << name;
}

// A row that does not read is moved to the quarantine table by the next
// save, with one line, and its block (or heights) made afresh; the rest of
// the sector loads.
TEST_F(StoreMapTest, DamagedRowsAreQuarantinedAndMadeAfresh)
{
	const v3s16 victim(3, 6, 4);
	auto map = openMap();
	for (s16 y = 5; y <= 7; y++)
		map->getBlock(v3s16(3, y, 4), true);
	std::vector<u8> fresh = block_bytes(map->getBlockNoCreate(victim));
	std::vector<u8> neighbour = block_bytes(map->getBlockNoCreate(v3s16(3, 5, 4)));
	closeMap(map);
	std::vector<u8> good(1 + MapBlock::serializedLength(1));
	good[0] = 1;
	std::copy(fresh.begin(), fresh.end(), good.begin() + 1);
	std::vector<u8> unknown_material = good;
	unknown_material[2] = 178;
	std::vector<u8> unknown_version = good;
	unknown_version[0] = 5;
	struct Case
	{
		const char *name;
		std::vector<u8> row; // stored compressed, as the store writes
		const char *sql;     // or this instead, on the block's row
		const char *why;
	} cases[] = {
		{"does not decompress", {}, "UPDATE blocks SET data = x'28b52ffd0400' WHERE pos = ", "compressed"},
		{"no bytes", {}, "UPDATE blocks SET data = 7 WHERE pos = ", "holds no bytes"},
		{"short", std::vector<u8>(good.begin(), good.begin() + 4000), nullptr, "holds 4000 bytes"},
		{"unknown version", unknown_version, nullptr, "unknown format version 5"},
		{"unknown material", unknown_material, nullptr, "material"},
	};
	s64 moved = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.sql != nullptr) {
			ASSERT_TRUE(teststore::exec(dir, c.sql + std::to_string(teststore::block_key(victim))));
		} else {
			auto store = teststore::open(dir);
			WorldStore::Batch batch = store->begin();
			ASSERT_TRUE(batch.putBlock(victim, c.row.data(), c.row.size()).ok());
			ASSERT_TRUE(batch.commit().ok());
		}
		std::string out;
		map = openMap(&out);
		out += stdout_of([&] { map->getSector(v2s16(3, 4), true); });
		EXPECT_EQ(count_of(out, "WARNING: ServerMap: Damaged block row (3,6,4) in \"" + storePath() +
				"\": "), 1u) << out;
		EXPECT_NE(out.find(c.why), std::string::npos) << out;
		EXPECT_NE(out.find("; it is moved to the quarantine table and the block is made afresh\n"),
				std::string::npos) << out;
		EXPECT_EQ(map->getSectorNoGenerate(v2s16(3, 4))->getBlockCount(), 2u);
		EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(3, 5, 4))), neighbour);
		EXPECT_EQ(block_bytes(map->getBlock(victim, true)), fresh);
		closeMap(map);
		EXPECT_EQ(quarantined(dir), ++moved);
		EXPECT_EQ(teststore::block(dir, victim).status, StoreRead::FOUND);
	}

	// A sector heightmap row: the sector's heights are made afresh, its
	// blocks kept.
	ASSERT_TRUE(teststore::exec(dir, "UPDATE sector_heightmaps SET data = x'00' WHERE pos = " +
			std::to_string((3 << 16) | 4)));
	std::string out;
	map = openMap(&out);
	out += stdout_of([&] { map->getSector(v2s16(3, 4), true); });
	EXPECT_NE(out.find("WARNING: ServerMap: Damaged heightmap row of sector (3,4)"), std::string::npos)
			<< out;
	EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(3, 5, 4))), neighbour);
	closeMap(map);
	EXPECT_EQ(quarantined(dir), moved + 1);
}

// A disk that runs full: the room kept in reserve is given to the save,
// which is made again at once and commits everything; with no room left
// at all a save fails whole with one ERROR line, keeps the last commit and
// its flags, and commits once there is room.
TEST_F(StoreMapTest, FullDiskUsesTheReserveThenFailsWholeAndKeepsTheLastCommit)
{
	SmallFs disk(tmp.path(), 2048);
	if (!disk.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	dir = disk.path() + "/map";
	auto map = openMap();
	ASSERT_TRUE(fs::PathExists(dir + "/" + RESERVE_FILE_NAME));
	// A filler that leaves less room than the reserve holds.
	int fd = ::open((disk.path() + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	struct statvfs free_room;
	ASSERT_EQ(statvfs(disk.path().c_str(), &free_room), 0);
	u64 room = (u64)free_room.f_bavail * free_room.f_frsize;
	ASSERT_EQ(posix_fallocate(fd, 0, (off_t)(room - 8 * 1024)), 0);
	::close(fd);
	for (s16 x = 0; x < 30; x++)
	for (s16 y = -3; y <= 3; y++)
		map->getBlock(v3s16(x, y, 0), true)->setNode(v3s16(1, 1, 1), GLOW);

	std::string out = saveMap(*map, true);
	EXPECT_EQ(count_of(out, "ERROR: "), 1u) << out;
	EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
	EXPECT_NE(out.find("WARNING: ServerMap: The disk of " + dir + " is full: the room kept in .reserve"
			" is given to the saves\n"), std::string::npos) << out;
	EXPECT_NE(out.find("ServerMap: Written: 29 sector metadata files, 210 block files"),
			std::string::npos) << out;
	EXPECT_EQ(map->countUnsavedBlocks(), 0u);
	EXPECT_FALSE(fs::PathExists(dir + "/" + RESERVE_FILE_NAME));

	ASSERT_TRUE(disk.fill());
	map->getBlockNoCreate(v3s16(3, 0, 0))->setNode(v3s16(0, 0, 0), STONE);
	for (s16 x = 40; x < 60; x++)
		map->getBlock(v3s16(x, 0, 0), true)->setNode(v3s16(1, 1, 1), STONE);
	out = saveMap(*map, true);
	EXPECT_EQ(count_of(out, "ERROR: "), 1u) << out;
	EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
	EXPECT_EQ(map->countUnsavedBlocks(), 21u);
	EXPECT_EQ(teststore::block(dir, v3s16(41, 0, 0)).status, StoreRead::MISSING);

	ASSERT_TRUE(disk.resize(8192));
	out = saveMap(*map, true);
	EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
	EXPECT_EQ(map->countUnsavedBlocks(), 0u);
	// The room is kept again once the disk has plenty.
	EXPECT_FALSE(fs::PathExists(dir + "/" + RESERVE_FILE_NAME));
	ASSERT_TRUE(disk.resize(65536));
	map->getBlockNoCreate(v3s16(3, 0, 0))->setNode(v3s16(0, 0, 1), STONE);
	saveMap(*map, true);
	EXPECT_TRUE(fs::PathExists(dir + "/" + RESERVE_FILE_NAME));
	closeMap(map);
	map = openMap();
	EXPECT_EQ(map->getBlock(v3s16(3, 0, 0), true)->getNode(v3s16(0, 0, 0)).value().d, MATERIAL_STONE);
	EXPECT_EQ(map->getBlock(v3s16(41, 0, 0), true)->getNode(v3s16(1, 1, 1)).value().d, MATERIAL_STONE);
}

// A disk that turns read-only or fails with I/O errors under the open
// store: each save fails whole with one ERROR line naming the cause, keeps
// the last commit and the flags, and the last save says it failed; once
// the disk writes again everything commits.
TEST_F(StoreMapTest, ReadOnlyAndFailingDisksFailTheSaveHonestly)
{
	faultyvfs::install();
	struct Case
	{
		int fault;
		const char *cause;
	} cases[] = {
		{EROFS, "Read-only file system"},
		{EIO, "Input/output error"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cause);
		TempDir here;
		dir = here / "map";
		auto map = openMap();
		MapBlock *block = map->getBlock(v3s16(2, 0, 2), true);
		block->setNode(v3s16(0, 0, 0), GLOW);
		saveMap(*map, true);
		block->setNode(v3s16(0, 0, 0), STONE);

		faultyvfs::g_fault = c.fault;
		std::string out = saveMap(*map, true);
		EXPECT_EQ(count_of(out, "ERROR: "), 1u) << out;
		EXPECT_NE(out.find(c.cause), std::string::npos) << out;
		EXPECT_EQ(map->countUnsavedBlocks(), 1u);
		FinalSave r;
		out = stdout_of([&] { r = map->close(); });
		faultyvfs::g_fault = 0;
		EXPECT_FALSE(r.complete);
		EXPECT_EQ(r.unsaved_blocks, 1u);
		EXPECT_NE(out.find("ERROR: Server: Failed to save map to " + dir + " whole: 1 blocks were not saved\n"),
				std::string::npos) << out;
		map.reset();

		map = openMap();
		EXPECT_EQ(map->getBlock(v3s16(2, 0, 2), true)->getNode(v3s16(0, 0, 0)).value().d, MATERIAL_LIGHT);
		map->getBlock(v3s16(2, 0, 2), true)->setNode(v3s16(0, 0, 0), STONE);
		EXPECT_TRUE(map->close().complete);
		map.reset();
		map = openMap();
		EXPECT_EQ(map->getBlock(v3s16(2, 0, 2), true)->getNode(v3s16(0, 0, 0)).value().d, MATERIAL_STONE);
	}
}

// A store on a medium that cannot be written is played as it was last
// committed, as a world of files is, and its saves fail with one ERROR
// line each; one with a journal beside it (whose commits an immutable read
// would pass over) is not read at all.
TEST_F(StoreMapTest, AStoreOnAReadOnlyDiskIsPlayedAsLastCommitted)
{
	for (bool journal_left : {false, true}) {
		SCOPED_TRACE(journal_left ? "a journal left beside it" : "closed cleanly");
		TempDir here;
		SmallFs disk(here.path(), 8192);
		if (!disk.mounted())
			GTEST_SKIP() << "cannot mount a small file system here";
		dir = disk.path() + "/map";
		auto map = openMap();
		map->getBlock(v3s16(2, 0, 2), true)->setNode(v3s16(0, 0, 0), GLOW);
		closeMap(map);
		if (journal_left)
			write_file(storePath() + "-wal", "");
		ASSERT_TRUE(disk.makeReadOnly());

		std::string out;
		map = openMap(&out);
		if (journal_left) {
			EXPECT_NE(out.find("cannot open: the file is read-only"), std::string::npos) << out;
			EXPECT_NE(out.find("WARNING: Map saving will be disabled."), std::string::npos) << out;
			closeMap(map);
			continue;
		}
		EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
		MapBlock *block = map->getBlock(v3s16(2, 0, 2), true);
		EXPECT_EQ(block->getNode(v3s16(0, 0, 0)).value().d, MATERIAL_LIGHT);
		block->setNode(v3s16(0, 0, 0), STONE);
		out = saveMap(*map, true);
		EXPECT_EQ(count_of(out, "ERROR: "), 1u) << out;
		EXPECT_NE(out.find("readonly"), std::string::npos) << out;
		FinalSave r;
		out = stdout_of([&] { r = map->close(); });
		EXPECT_FALSE(r.complete) << out;
		map.reset();
	}
}
