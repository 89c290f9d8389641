// Saving the server map: what is written when, whole or in slices, and what
// a failing disk or a kill mid-save leaves behind.

#include "savekills.h"
#include "testservermap.h"

TEST_F(ServerMapTest, SaveCountsAndIdleSectorsComeBack)
{
	auto map = openMap();
	// With a player there the sector is near: it waits the full 600 s.
	map->setPlayerSectors({v2s16(5, 5)});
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
	EXPECT_EQ(map->getBlockNoCreate(v3s16(5, 1, 5)), nullptr);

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

TEST_F(ServerMapTest, FailedWritesKeepOldFilesAndFlagsAndTheRestIsSaved)
{
	auto map = openMap();
	for (s16 y = 1; y <= 3; y++)
		map->getBlock(v3s16(0, y, 0), true);
	saveMap(*map, true);
	MapSector *sector = map->getSectorNoGenerate(v2s16(0, 0));
	MapNode stone(MATERIAL_STONE);

	enum Obstacle { DIR_AT_TEMP, DIR_AT_TARGET };
	struct Case
	{
		const char *name;
		std::string target; // the file to be replaced
		Obstacle obstacle;
		const char *step;
	} cases[] = {
		{"temporary cannot be made", sectorDir("00000000") + "/0001", DIR_AT_TEMP, "cannot write"},
		{"rename fails", sectorDir("00000000") + "/0002", DIR_AT_TARGET, "cannot replace"},
		{"sector heightmap", sectorDir("00000000") + "/heightmap", DIR_AT_TEMP, "cannot write"},
	};
	u8 round = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		round++;
		std::string temp = fs::TempPath(c.target);
		if (c.obstacle == DIR_AT_TEMP) {
			stdfs::create_directory(temp);
			stdfs::create_directory(temp + "/x");
		} else {
			stdfs::remove(c.target);
			stdfs::create_directory(c.target);
		}
		std::string old = read_file(c.target);
		std::string other_before = read_file(sectorDir("00000000") + "/0003");
		for (s16 y = 1; y <= 3; y++) {
			MapNode n((u8)((y + round) % 3));
			map->getBlockNoCreate(v3s16(0, y, 0))->setNode(v3s16(0, 0, 0), n);
		}
		sector->meta_changed = true;
		std::string out = saveMap(*map, true);
		// One line says what and why; everything else is written.
		EXPECT_EQ(count_of(out, "ERROR: "), 1u) << out;
		EXPECT_NE(out.find("ERROR: ServerMap: Failed to save 1 files ("), std::string::npos) << out;
		EXPECT_NE(out.find("first \"" + c.target + "\": " + c.step + ": "), std::string::npos) << out;
		EXPECT_NE(out.find("ServerMap: Written: "), std::string::npos) << out;
		EXPECT_NE(read_file(sectorDir("00000000") + "/0003"), other_before);
		EXPECT_EQ(read_file(c.target), old);
		bool is_block = c.target.back() != 'p';
		s16 y = is_block ? (s16)(c.target.back() - '0') : 1;
		EXPECT_EQ(map->getBlockNoCreate(v3s16(0, y, 0))->getChangedFlag(), is_block);
		EXPECT_EQ(sector->meta_changed, !is_block);
		if (c.obstacle == DIR_AT_TEMP)
			stdfs::remove_all(temp);
		else
			stdfs::remove(c.target);

		// Once the cause is gone the next save writes what is left.
		saveMap(*map, true);
		EXPECT_FALSE(map->getBlockNoCreate(v3s16(0, y, 0))->getChangedFlag());
		EXPECT_FALSE(sector->meta_changed);
		EXPECT_FALSE(fs::PathExists(temp));
		if (is_block) {
			EXPECT_NE(read_file(c.target), old);
		}
	}

	// The last save reports what it could not write.
	map->getBlockNoCreate(v3s16(0, 1, 0))->setNode(v3s16(0, 0, 0), stone);
	stdfs::create_directory(fs::TempPath(sectorDir("00000000") + "/0001"));
	stdfs::create_directory(fs::TempPath(sectorDir("00000000") + "/0001") + "/x");
	std::string out = closeMap(map);
	EXPECT_NE(out.find(": ERROR: Server: Failed to save map to " + dir + " whole: 1 blocks were not saved\n"),
			std::string::npos) << out;
}

// The master heightmap, megabytes in a large world, is written only when
// a new sector has grown it.
TEST_F(ServerMapTest, MasterHeightmapIsWrittenOnlyWhenItChanged)
{
	auto map = openMap();
	saveMap(*map, true);
	// Each write puts a new file in place.
	auto inode = [&] {
		struct stat st = {};
		stat((dir + "/master_heightmap").c_str(), &st);
		return (unsigned long)st.st_ino;
	};
	unsigned long before = inode();
	map->getBlock(v3s16(1, 0, 0), true);
	saveMap(*map, true);
	EXPECT_EQ(inode(), before);
	u32 tiles = map->getMasterHeightmap()->getTileCount();
	map->getBlock(v3s16(100, 0, 0), true);
	ASSERT_GT(map->getMasterHeightmap()->getTileCount(), tiles);
	saveMap(*map, true);
	EXPECT_NE(inode(), before);
	SharedBuffer<u8> master = map->getMasterHeightmap()->serialize(1);
	EXPECT_EQ(read_file(dir + "/master_heightmap").substr(1), std::string((char *)*master, master.getSize()));
}

namespace
{


// Every file of the map directory is whole: right size, version 1 and, for
// blocks, one node value throughout (what one round of the child wrote).
void check_files(const std::string &dir, int &temporaries)
{
	std::ifstream is(dir + "/master_heightmap", std::ios::binary);
	ASSERT_EQ(is.get(), 1);
	std::unique_ptr<UnlimitedHeightmap> master(UnlimitedHeightmap::deSerialize(is, 1, 0));
	EXPECT_EQ(is.peek(), EOF);
	EXPECT_EQ(read_file(dir + "/seed").size(), SEED_FILE_SIZE);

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
				// Every sector here is new: its terrain version goes first.
				EXPECT_TRUE(fs::PathExists(sdir + "/" + SECTOR_TERRAIN_NAME));
				continue;
			}
			if (name == SECTOR_TERRAIN_NAME) {
				EXPECT_EQ(read_file(entry.path().string()).size(), SECTOR_TERRAIN_FILE_SIZE);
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
			savekills::save_forever(dir, fds[1], k * 1000, storage);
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
				blocks += entry.name != "heightmap" && entry.name != SECTOR_TERRAIN_NAME;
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

// Killed at random moments while saving into the store: each save is one
// transaction, so the six blocks of a round are all of one round, no block
// is torn, and no save the child saw committed is lost.
TEST_F(ServerMapTest, KilledWhileSavingIntoTheStoreLosesNoCommittedSave)
{
	storage = MapStorage::STORE;
	auto first = openMap();
	closeMap(first);
	std::mt19937 rng(20270104);
	std::uniform_int_distribution<int> delay_us(0, 120000);
	int commits_seen = 0;
	for (int k = 0; k < 8; k++) {
		SCOPED_TRACE(k);
		savekills::Outcome o = savekills::kill_while_saving(dir, storage, k * 1000, delay_us(rng));
		ASSERT_TRUE(o.killed) << "the child ended by itself";
		EXPECT_EQ(o.torn_blocks, 0);
		EXPECT_EQ(o.mixed_saves, 0);
		EXPECT_EQ(o.lost_commits, 0);
		commits_seen += o.committed >= 0;
		std::string out;
		auto map = openMap(&out);
		ASSERT_TRUE(map->isSavingEnabled()) << out;
		closeMap(map);
	}
	// Most kills come after the child saw a save commit.
	EXPECT_GE(commits_seen, 4);
}

// A disk that runs full loses generated terrain, which can be made again,
// before a player's work; what could be written is committed, the rest is
// written once there is room, and the last save says what it lost.
TEST_F(ServerMapTest, FullDiskKeepsThePlayersWorkFirst)
{
	SmallFs disk(tmp.path(), 1024);
	if (!disk.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	dir = disk.path() + "/map";
	auto map = openMap();
	saveMap(*map, true);
	// About 1.7 MB of generated blocks; the edited ones come last in the
	// sector order, so a save in that order would lose them.
	for (s16 x = 0; x < 30; x++)
	for (s16 y = -3; y <= 3; y++)
		map->getBlock(v3s16(x, y, 0), true);
	MapNode glow(MATERIAL_LIGHT, 5);
	const v3s16 edited[2] = {v3s16(40, 0, 3), v3s16(41, -1, 3)};
	for (const v3s16 &p : edited)
		map->getBlock(p, true)->setNode(v3s16(2, 3, 4), glow);

	std::string out = saveMap(*map, true);
	EXPECT_EQ(count_of(out, "ERROR: "), 1u) << out;
	EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
	EXPECT_NE(out.find("ServerMap: Written: "), std::string::npos) << out;
	for (const v3s16 &p : edited) {
		std::string file = read_file(sectorDir(ServerMap::getSectorSubDir(v2s16(p.X, p.Z))) + "/" +
				(p.Y == 0 ? "0000" : "ffff"));
		ASSERT_EQ(file.size(), BLOCK_FILE_SIZE);
		EXPECT_EQ(file[2 + 2 * (4 * 256 + 3 * 16 + 2)], (char)MATERIAL_LIGHT);
		EXPECT_FALSE(map->getBlockNoCreate(p)->getChangedFlag());
	}
	u32 unsaved = map->countUnsavedBlocks();
	EXPECT_GT(unsaved, 50u);
	EXPECT_LT(unsaved, 210u);
	// No temporary is left to fill the disk further.
	for (const auto &entry : stdfs::recursive_directory_iterator(dir))
		EXPECT_FALSE(stdfs::is_regular_file(entry.path()) && entry.path().filename().string().rfind(".", 0) == 0 &&
				entry.path().filename() != ".lock") << entry.path();

	ASSERT_TRUE(disk.resize(4096));
	out = saveMap(*map, true);
	EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
	EXPECT_EQ(map->countUnsavedBlocks(), 0u);

	// The last save on a disk that became read-only.
	MapNode stone(MATERIAL_STONE);
	map->getBlockNoCreate(v3s16(3, 0, 0))->setNode(v3s16(0, 0, 0), stone);
	map->getBlock(v3s16(3, 5, 0), true);
	ASSERT_TRUE(disk.makeReadOnly());
	FinalSave r;
	out = stdout_of([&] { r = map->close(); });
	EXPECT_FALSE(r.complete);
	EXPECT_EQ(r.unsaved_blocks, 2u);
	EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
	EXPECT_NE(out.find("ERROR: Server: Failed to save map to " + dir + " whole: 2 blocks were not saved\n"),
			std::string::npos) << out;
	map.reset();
}

// A save in slices: each takes a bounded part, the map is used between
// them, and what changes meanwhile is not lost.
TEST_F(ServerMapTest, SaveInSlicesLetsTheMapBeUsedMeanwhile)
{
	// In memory where a file system can be mounted: thousands of flushes to
	// a real disk take long and prove nothing here.
	SmallFs disk(tmp.path(), 128 * 1024);
	if (disk.mounted())
		dir = disk.path() + "/map";
	auto map = openMap();
	saveMap(*map, true);
	for (s16 x = 0; x < 60; x++)
	for (s16 z = 0; z < 50; z++)
		map->getBlock(v3s16(x, 0, z), true);
	MapNode glow(MATERIAL_LIGHT);
	MapBlock *early = map->getBlockNoCreate(v3s16(0, 0, 0));

	map->beginSave(true);
	ServerMap::SaveSlice slice;
	u32 slices = 0, files = 0;
	std::string out = stdout_of([&] {
		while (map->takeSaveSlice(slice)) {
			slices++;
			files += slice.files.size();
			EXPECT_LE(slice.files.size(), ServerMap::SAVE_SLICE_FILES_MAX);
			map->writeSaveSlice(slice);
			// Between slices the map answers requests and takes edits.
			map->getBlock(v3s16(-1, 0, (s16)slices), true);
			if (slices == 3)
				early->setNode(v3s16(0, 0, 0), glow);
			map->endSaveSlice(slice);
		}
	});
	EXPECT_GE(files, 6000u);
	EXPECT_GE(slices, files / ServerMap::SAVE_SLICE_FILES_MAX);
	EXPECT_NE(out.find("ServerMap: Written: 2999 sector metadata files, 3000 block files"), std::string::npos)
			<< out;
	// Saved before it was edited: the edit waits for the next save.
	EXPECT_TRUE(early->getChangedFlag());
	EXPECT_GT(map->countUnsavedBlocks(), 0u);
	saveMap(*map, true);
	EXPECT_EQ(map->countUnsavedBlocks(), 0u);
	EXPECT_FALSE(map->isSaving());
}

// Far from every player a sector leaves memory after 30 idle seconds, its
// edit saved first, and comes back from its files as it was; within 8
// sectors of a player it waits the full time. An edit made while a save
// is under way keeps its sector until a later save has written it.
TEST_F(ServerMapTest, FarSectorsAreSavedUnloadedSoonerAndComeBackTheSame)
{
	auto map = openMap();
	saveMap(*map, true);
	map->setPlayerSectors({v2s16(0, 0), v2s16(-40, 3)});
	MapNode stone(MATERIAL_STONE), glow(MATERIAL_LIGHT);
	struct Case
	{
		v3s16 block;
		bool far;
	};
	const Case cases[] = {
		{v3s16(8, 0, -8), false},  // at the edge of the first player's reach
		{v3s16(-48, 1, 11), false}, // at the corner of the second's
		{v3s16(9, 0, 0), true},
		{v3s16(-49, -1, 3), true},
		{v3s16(0, 2, 30), true},
	};
	std::map<v3s16, std::vector<u8>> edited;
	std::map<v2s16, std::vector<u8>> heights;
	for (const Case &c : cases) {
		MapBlock *block = map->getBlock(c.block, true);
		block->setNode(v3s16(1, 2, 3), stone);
		edited[c.block] = block_bytes(block);
		heights[v2s16(c.block.X, c.block.Z)] =
				heightmap_bytes(map->getSectorNoGenerate(v2s16(c.block.X, c.block.Z))->getHeightmap());
	}
	// Idle for 30 s exactly is not over it.
	map->timerUpdate(30);
	EXPECT_EQ(saveMap(*map, true),
			": ServerMap: Written: 5 sector metadata files, 5 block files, 0 sectors unloaded from memory.\n");

	// During a save in slices, one far block is edited after its file was
	// taken: that sector stays for the next save.
	map->timerUpdate(1);
	MapBlock *late = map->getBlockNoCreate(v3s16(0, 2, 30));
	map->getSectorNoGenerate(v2s16(0, 30))->idle_timer = 31;
	late->setNode(v3s16(0, 0, 0), glow);
	map->beginSave(true);
	ServerMap::SaveSlice slice;
	std::string out = stdout_of([&] {
		while (map->takeSaveSlice(slice)) {
			late->setNode(v3s16(0, 0, 1), glow);
			map->writeSaveSlice(slice);
			map->endSaveSlice(slice);
		}
	});
	EXPECT_EQ(out, ": ServerMap: Written: 0 sector metadata files, 1 block files, 2 sectors unloaded from memory.\n");
	edited[v3s16(0, 2, 30)] = block_bytes(late);
	EXPECT_EQ(map->getSectorCount(), 4u);
	EXPECT_EQ(saveMap(*map, true),
			": ServerMap: Written: 0 sector metadata files, 1 block files, 1 sectors unloaded from memory.\n");
	EXPECT_EQ(map->getSectorCount(), 3u); // (0,0) and the two near ones

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.block.X << "," << c.block.Y << "," << c.block.Z);
		v2s16 sp(c.block.X, c.block.Z);
		std::string file = sectorDir(ServerMap::getSectorSubDir(sp)) + "/" +
				ServerMap::getBlockFileName(c.block.Y);
		std::string on_disk = read_file(file);
		ASSERT_EQ(on_disk.size(), BLOCK_FILE_SIZE);
		EXPECT_EQ(std::vector<u8>(on_disk.begin() + 1, on_disk.end()), edited[c.block]);
		EXPECT_EQ(map->getSectorNoGenerate(sp) != nullptr, !c.far);
		MapBlock *block = map->getBlock(c.block, true);
		EXPECT_EQ(block_bytes(block), edited[c.block]);
		EXPECT_FALSE(block->getChangedFlag());
		EXPECT_EQ(heightmap_bytes(map->getSectorNoGenerate(sp)->getHeightmap()), heights[sp]);
	}
	EXPECT_EQ(map->countUnsavedBlocks(), 0u);
}
