// Opening, loading and generating the server map: the directory, its files
// and their names, damaged files, seeds and seamless terrain.

#include "testservermap.h"

#include <sys/resource.h>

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
	EXPECT_EQ(map->getSector(v2s16(-1, 2), false), nullptr);

	MapSector *sector = map->getSector(v2s16(-1, 2), true);
	EXPECT_FALSE(sector->meta_changed);
	EXPECT_EQ(heightmap_bytes(sector->getHeightmap()), far_heights);
	ASSERT_EQ(sector->getBlockCount(), 1u);
	EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(-1, -3, 2))), far_bytes);
	EXPECT_EQ(map->getNode(v3s16(-1, -33, 47)).value().param, 9);
	EXPECT_EQ(saveMap(*map, true), "");
}

TEST_F(ServerMapTest, GeneratedSectorFollowsTheMasterCorners)
{
	auto map = openMap();
	EXPECT_EQ(map->getSector(v2s16(7, -4), false), nullptr);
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

	struct Case
	{
		const char *name;
		std::function<void()> damage;
		const char *exception;
	} cases[] = {
		{"no master heightmap", [&] { stdfs::remove(dir + "/master_heightmap"); },
				"Cannot open master heightmap"},
		{"directory as master heightmap", [&] {
			stdfs::remove(dir + "/master_heightmap");
			stdfs::create_directory(dir + "/master_heightmap");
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
		// The damaged seed file stays where it is too.
		{"damaged seed and no sector (0,0)", [&] {
			write_file(dir + "/seed", "?");
			stdfs::remove(sectorDir("00000000") + "/heightmap");
		}, "Failed to load sector (0,0)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.damage();
		std::map<std::string, std::string> before = snapshot(dir);

		std::string out;
		map = openMap(&out);
		expect_in_order(out, {"Server: Failed to load map from " + dir + ", exception: " + c.exception + "\n",
				"Please remove the map or fix it.\n", "WARNING: Map saving will be disabled.\n",
				"WARNING: This game will not be saved; the world in " + dir + " is left as it is.\n",
				"Initializing new map.\n", "WARNING: Not saving map, saving disabled.\n"});
		EXPECT_FALSE(map->isSavingEnabled());
		// A fresh world is played instead.
		EXPECT_NE(map->getBlock(v3s16(3, 3, 3), true), nullptr);
		EXPECT_EQ(saveMap(*map, false), ": WARNING: Not saving map, saving disabled.\n");
		EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(map->close().complete); }),
				": Server: map not saved\n");
		EXPECT_EQ(closeMap(map), "");
		EXPECT_EQ(snapshot(dir), before);

		// Repair for the next case.
		stdfs::remove_all(dir);
		map = openMap();
		map->getBlock(v3s16(0, 0, 0), true);
		closeMap(map);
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
	EXPECT_EQ(block->getNode(v3s16(2, 0, 0)).value().d, 2);
	EXPECT_EQ(block->getNode(v3s16(0, 1, 0)).value().d, 16 % 3);
	EXPECT_EQ(block->getNode(v3s16(2, 0, 0)).value().param, 0);
	saveMap(*map, true);
	EXPECT_EQ(read_file(path), v0);
	saveMap(*map, false);
	std::string v1 = read_file(path);
	ASSERT_EQ(v1.size(), BLOCK_FILE_SIZE);
	EXPECT_EQ(v1[0], 1);
	EXPECT_EQ(v1[2 + 2 * 2], 2);
}

TEST_F(ServerMapTest, SectorLoadingSkipsStrayEntries)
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

	map = openMap();
	MapSector *sector = map->getSector(v2s16(3, 4), true);
	EXPECT_EQ(sector->getBlockCount(), 2u);
	EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(3, 5, 4))), bytes);
	EXPECT_FALSE(fs::PathExists(sdir + "/.0005.tmp"));
	EXPECT_TRUE(fs::PathExists(sdir + "/.0009"));
	EXPECT_EQ(read_file(sdir + "/notes"), "hello");
}

// A block file that cannot be read costs that block, not its sector: it is
// moved aside, the rest loads, and the block is made afresh.
TEST_F(ServerMapTest, DamagedBlockFileIsQuarantinedAndTheRestLoads)
{
	auto map = openMap();
	for (s16 y = 5; y <= 7; y++)
		map->getBlock(v3s16(3, y, 4), true);
	map->getBlock(v3s16(0, 1, 0), true);
	closeMap(map);
	std::string sdir = sectorDir("00030004");
	std::string good = read_file(sdir + "/0006");
	const std::string neighbours[2] = {read_file(sdir + "/0005").substr(1),
			read_file(sdir + "/0007").substr(1)};
	// The right length and version, with a node of no material the game
	// has (the file's second byte is the block's flag, the third its first
	// node's material).
	std::string unknown_material = good;
	unknown_material[2] = (char)178;

	struct Case
	{
		const char *name;
		std::string contents;
	} cases[] = {
		{"truncated", good.substr(0, 4000)},
		{"empty", ""},
		{"version byte only", good.substr(0, 1)},
		{"unknown version", "\x05" + good.substr(1)},
		{"unknown material", unknown_material},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(sdir + "/0006", c.contents);
		std::string out;
		map = openMap(&out);
		out += stdout_of([&] { map->getSector(v2s16(3, 4), true); });
		EXPECT_NE(out.find("WARNING: ServerMap: Damaged block file \"" + sdir + "/0006\" moved to \"" +
				sdir + "/0006.damaged\"; the block is made afresh\n"), std::string::npos) << out;
		MapSector *sector = map->getSectorNoGenerate(v2s16(3, 4));
		EXPECT_EQ(sector->getBlockCount(), 2u);
		for (s16 y : {5, 7}) {
			std::vector<u8> bytes = block_bytes(map->getBlockNoCreate(v3s16(3, y, 4)));
			EXPECT_EQ(std::string(bytes.begin(), bytes.end()), neighbours[y == 7]);
		}
		EXPECT_EQ(read_file(sdir + "/0006.damaged"), c.contents);
		EXPECT_FALSE(fs::PathExists(sdir + "/0006"));
		// Made afresh, and saved in its place.
		EXPECT_NE(map->getBlock(v3s16(3, 6, 4), true), nullptr);
		saveMap(*map, true);
		EXPECT_EQ(read_file(sdir + "/0006").size(), BLOCK_FILE_SIZE);
		closeMap(map);
		stdfs::remove(sdir + "/0006.damaged");
	}

	// In sector (0,0) too, the world still loads as a valid one.
	write_file(sectorDir("00000000") + "/0001", "\x01");
	std::string out;
	map = openMap(&out);
	EXPECT_TRUE(map->isSavingEnabled()) << out;
	EXPECT_TRUE(fs::PathExists(sectorDir("00000000") + "/0001.damaged"));
}
namespace
{

// The peak of this process's resident memory.
long max_rss_kib()
{
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

} // namespace

// Only as much of a file as its format holds is read, and whatever follows
// is ignored, as it always was: a file with trailing bytes keeps its
// contents, and a huge one costs the server no memory.
TEST_F(ServerMapTest, FilesAreReadOnlyAsFarAsTheirFormatGoes)
{
	auto map = openMap();
	MapBlock *edited = map->getBlock(v3s16(3, 5, 4), true);
	MapNode glow(MATERIAL_LIGHT, 9);
	edited->setNode(v3s16(1, 2, 3), glow);
	std::vector<u8> edited_bytes = block_bytes(edited);
	map->getBlock(v3s16(3, 6, 4), true);
	closeMap(map);
	const std::string sdir = sectorDir("00030004");
	const u64 GIB = u64(1) << 30;
	struct Case
	{
		std::string path;
		u64 size;
	} cases[] = {
		{sdir + "/0005", BLOCK_FILE_SIZE + 1},
		{sdir + "/0005", GIB},
		{sdir + "/heightmap", SECTOR_HEIGHTMAP_FILE_SIZE + 1},
		{sdir + "/heightmap", GIB},
		{dir + "/master_heightmap", 0}, // one byte more
		{dir + "/master_heightmap", GIB},
	};
	for (const Case &c : cases) {
		const u64 size = c.size != 0 ? c.size : stdfs::file_size(c.path) + 1;
		SCOPED_TRACE(c.path + ", " + std::to_string(size) + " bytes");
		// Whole contents, then zeros: sparse, so the disk holds no more.
		const u64 length = stdfs::file_size(c.path);
		stdfs::resize_file(c.path, size);
		long rss_before = max_rss_kib();
		std::string out;
		map = openMap(&out);
		out += stdout_of([&] { map->getSector(v2s16(3, 4), true); });
		EXPECT_LT(max_rss_kib() - rss_before, 64 * 1024);
		EXPECT_TRUE(map->isSavingEnabled()) << out;
		EXPECT_EQ(out.find("Damaged"), std::string::npos) << out;
		EXPECT_EQ(block_bytes(map->getBlockNoCreate(v3s16(3, 5, 4))), edited_bytes);
		closeMap(map);
		stdfs::resize_file(c.path, length);
	}
}

// A directory or a named pipe where a block file belongs is never opened
// (the pipe would block the server), reported once, left alone, and the
// rest of the world is saved.
TEST_F(ServerMapTest, NonFilesWhereBlockFilesBelongAreLeftAlone)
{
	auto map = openMap();
	map->getBlock(v3s16(3, 5, 4), true);
	closeMap(map);
	std::string sdir = sectorDir("00030004");
	stdfs::create_directory(sdir + "/0007");
	ASSERT_EQ(mkfifo((sdir + "/0008").c_str(), 0666), 0);

	std::string out;
	map = openMap(&out);
	out += stdout_of([&] {
		MapSector *sector = map->getSector(v2s16(3, 4), true);
		EXPECT_EQ(sector->getBlockCount(), 1u);
		for (s16 y = 6; y <= 8; y++)
			map->getBlock(v3s16(3, y, 4), true);
		map->save(true);
		// Unloaded and loaded again: no second report.
		map->timerUpdate(601);
		map->getBlockNoCreate(v3s16(3, 6, 4));
		map->save(true);
	});
	for (const char *name : {"0007", "0008"}) {
		EXPECT_EQ(count_of(out, "WARNING: ServerMap: \"" + sdir + "/" + name +
				"\" is not a regular file; it is left alone and what belongs there is not saved\n"), 1u)
				<< out;
	}
	EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
	EXPECT_EQ(read_file(sdir + "/0006").size(), BLOCK_FILE_SIZE);
	EXPECT_TRUE(stdfs::is_directory(sdir + "/0007"));
	EXPECT_TRUE(stdfs::is_fifo(sdir + "/0008"));
	// The final save does not count them as saved.
	FinalSave r;
	out = stdout_of([&] { r = map->close(); });
	EXPECT_FALSE(r.complete);
	EXPECT_EQ(r.unsaved_blocks, 2u);
	EXPECT_NE(out.find("ERROR: Server: Failed to save map to " + dir + " whole: 2 blocks were not saved\n"),
			std::string::npos) << out;
}

TEST_F(ServerMapTest, DirectoryAndMetadataErrors)
{
	std::ostringstream log;
	std::unique_ptr<ServerMap> map;
	stdout_of([&] { map.reset(new ServerMap(dir, log, std::nullopt, storage)); });
	MapBlock *block = map->getBlock(v3s16(2, 0, 2), true);
	MapNode stone(MATERIAL_STONE);
	block->setNode(v3s16(0, 0, 0), stone);
	// A file where the sectors directory belongs.
	stdfs::rename(dir + "/sectors", tmp / "sectors.away");
	write_file(dir + "/sectors", "");
	std::string out = saveMap(*map, true);
	EXPECT_NE(out.find("ERROR: ServerMap: Failed to save 3 files (1 of them blocks) to " + dir + ", first \"" +
			dir + "/sectors/00020002/terrain\": cannot create the directory: Not a directory"),
			std::string::npos) << out;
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

TEST_F(ServerMapTest, EmptyDirectoryIsANewWorld)
{
	stdfs::create_directory(dir);
	// What a server stopped before it wrote anything leaves.
	write_file(dir + "/.lock", "");
	write_file(dir + "/.master_heightmap.tmp", "torn");
	std::string out;
	auto map = openMap(&out);
	EXPECT_TRUE(map->isSavingEnabled()) << out;
	EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
	EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
	EXPECT_NE(out.find("Initializing new map.\n"), std::string::npos);
	closeMap(map);
	map = openMap(&out);
	EXPECT_NE(out.find("Successfully loaded"), std::string::npos) << out;
}

TEST_F(ServerMapTest, OneMapPerDirectory)
{
	auto first = openMap();
	MapNode glow(MATERIAL_LIGHT);
	first->getBlock(v3s16(0, 0, 0), true)->setNode(v3s16(1, 1, 1), glow);
	std::vector<u8> edited = block_bytes(first->getBlockNoCreate(v3s16(0, 0, 0)));
	try {
		openMap();
		ADD_FAILURE() << "a second map opened the directory";
	} catch (MapDirectoryError &e) {
		EXPECT_EQ(std::string(e.what()), "The map directory \"" + dir + "\" is in use by another server");
	}
	closeMap(first);
	// The second one wrote nothing over the first one's work.
	auto again = openMap();
	EXPECT_EQ(block_bytes(again->getBlockNoCreate(v3s16(0, 0, 0))), edited);
}

TEST_F(ServerMapTest, DirectoryThatCannotBeMadeOrOpenedIsAnError)
{
	write_file(tmp / "file", "");
	stdfs::create_symlink(tmp / "nowhere", tmp / "dangling");
	struct Case
	{
		std::string dir;
		std::string message;
	} cases[] = {
		{tmp / "file/map", "Cannot create the map directory \"" + tmp / "file/map" + "\": Not a directory"},
		{tmp / "file", "Cannot create the map directory \"" + tmp / "file" + "\": Not a directory"},
		{tmp / "dangling", "Cannot create the map directory \"" + tmp / "dangling" + "\": Not a directory"},
		{tmp / "missing/map", "Cannot create the map directory \"" + tmp / "missing/map" +
				"\": No such file or directory"},
	};
	for (const Case &c : cases) {
		try {
			ServerMap map(c.dir, dummyout);
			ADD_FAILURE() << c.dir << " opened";
		} catch (MapDirectoryError &e) {
			EXPECT_EQ(e.what(), c.message);
		}
	}
	if (geteuid() != 0) {
		stdfs::create_directory(tmp / "ro");
		stdfs::permissions(tmp / "ro", stdfs::perms::owner_read | stdfs::perms::owner_exec);
		EXPECT_THROW(ServerMap(tmp / "ro/map", dummyout), MapDirectoryError);
		stdfs::permissions(tmp / "ro", stdfs::perms::owner_all);
	}
}

namespace
{

// The seed file of a world of the seed, as it is written.
std::string seed_file(u64 seed)
{
	u8 bytes[SEED_FILE_SIZE];
	bytes[0] = SEED_FILE_VERSION;
	writeU64(&bytes[1], seed);
	return std::string((const char *)bytes, sizeof(bytes));
}

// The files of a fresh world of the seed after the same blocks were asked
// for in the same order: sectors on both sides of a master tile's edge
// (16 sectors), above and below the ground.
std::map<std::string, std::string> explored_world(const std::string &dir, u64 seed)
{
	std::unique_ptr<ServerMap> map;
	stdout_of([&] { map.reset(new ServerMap(dir, dummyout, seed, MapStorage::FILE_TREE)); });
	for (s16 x : {-1, 0, 1, 15, 16, 17})
	for (s16 z : {-1, 0, 2})
	for (s16 y : {-2, -1, 0, 1})
		map->getBlock(v3s16(x, y, z), true);
	stdout_of([&] { map.reset(); });
	return snapshot(dir);
}

} // namespace

TEST_F(ServerMapTest, AnOldSectorStaysPlainAndANewOneBesideItMeetsIt)
{
	checkOldSectorStaysPlain([&] {
		ASSERT_TRUE(stdfs::remove(sectorDir("00000000") + "/" + SECTOR_TERRAIN_NAME));
	});
}

TEST_F(ServerMapTest, OneSeedMakesTheSameWorldToTheByteAndAnotherSeedAnother)
{
	std::map<std::string, std::string> first = explored_world(tmp / "first", 20261222);
	std::map<std::string, std::string> second = explored_world(tmp / "second", 20261222);
	std::map<std::string, std::string> other = explored_world(tmp / "other", 20261223);
	ASSERT_EQ(first.count("seed"), 1u);
	EXPECT_EQ(first["seed"], seed_file(20261222));
	// 18 sectors of a heightmap, a terrain version and 4 blocks each, the
	// master heightmap, the seed and the lock file.
	ASSERT_EQ(first.size(), 18u * 6 + 3);
	size_t same_as_other = 0;
	for (const auto &[name, bytes] : first) {
		SCOPED_TRACE(name);
		ASSERT_EQ(second.count(name), 1u);
		EXPECT_TRUE(second[name] == bytes);
		ASSERT_EQ(other.count(name), 1u);
		same_as_other += other[name] == bytes;
	}
	// Blocks wholly of air or of stone can come out the same; the sectors'
	// heights cannot.
	for (s16 x : {-1, 0, 1, 15, 16, 17})
	for (s16 z : {-1, 0, 2}) {
		std::string name = "sectors/" + ServerMap::getSectorSubDir(v2s16(x, z)) + "/heightmap";
		EXPECT_NE(other[name], first[name]) << name;
	}
	EXPECT_LT(same_as_other, first.size() / 2);
}

TEST_F(ServerMapTest, AWorldKeepsItsSeedAndOneWithoutGetsOneAtOnce)
{
	std::string out;
	std::unique_ptr<ServerMap> map;
	out = stdout_of([&] { map.reset(new ServerMap(dir, dummyout, 7, storage)); });
	EXPECT_EQ(map->getSeed(), 7u);
	EXPECT_EQ(read_file(dir + "/seed"), seed_file(7));
	map->getBlock(v3s16(2, 0, 0), true);
	closeMap(map);

	struct Case
	{
		const char *name;
		std::optional<u64> given;
		bool warned;
	} cases[] = {
		{"no seed given", std::nullopt, false},
		{"the same seed given", 7, false},
		{"another seed given", 9, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		out = stdout_of([&] { map.reset(new ServerMap(dir, dummyout, c.given, storage)); });
		EXPECT_EQ(map->getSeed(), 7u);
		EXPECT_EQ(count_of(out, "WARNING"), c.warned ? 1u : 0u) << out;
		if (c.warned) {
			EXPECT_NE(out.find("WARNING: ServerMap: The world in " + dir +
					" keeps its seed 7; the seed 9 given is not applied\n"), std::string::npos)
					<< out;
		}
		EXPECT_EQ(closeMap(map), ": Server: saved map to " + dir + "\n");
		EXPECT_EQ(read_file(dir + "/seed"), seed_file(7));
	}

	// A world saved without a seed file keeps what it has and takes the
	// seed given, written before anything else happens to it.
	std::map<std::string, std::string> before = snapshot(dir);
	stdfs::remove(dir + "/seed");
	out = stdout_of([&] { map.reset(new ServerMap(dir, dummyout, 11, storage)); });
	EXPECT_TRUE(map->isSavingEnabled());
	EXPECT_EQ(count_of(out, "WARNING"), 0u) << out;
	EXPECT_EQ(map->getSeed(), 11u);
	EXPECT_EQ(read_file(dir + "/seed"), seed_file(11));
	map->getBlock(v3s16(2, 0, 0), true);
	map->getBlock(v3s16(3, 0, 0), true);
	closeMap(map);
	std::map<std::string, std::string> after = snapshot(dir);
	for (const auto &[name, bytes] : before) {
		if (name != "seed" && name != "master_heightmap") {
			EXPECT_TRUE(after[name] == bytes) << name;
		}
	}

	// Without one given, a random one.
	stdfs::remove(dir + "/seed");
	map = openMap();
	EXPECT_EQ(read_file(dir + "/seed"), seed_file(map->getSeed()));
}

TEST_F(ServerMapTest, DamagedSeedFileIsMovedAsideAndNothingWritesOverANonFile)
{
	struct Case
	{
		const char *name;
		std::string content;
	} cases[] = {
		{"empty", ""},
		{"short", seed_file(5).substr(0, 8)},
		{"long", seed_file(5) + "x"},
		{"another version", "\2" + seed_file(5).substr(1)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		stdfs::remove_all(dir);
		openMap();
		write_file(dir + "/seed", c.content);
		std::string out;
		std::unique_ptr<ServerMap> map;
		out = stdout_of([&] { map.reset(new ServerMap(dir, dummyout, 13, storage)); });
		EXPECT_TRUE(map->isSavingEnabled());
		EXPECT_NE(out.find("WARNING: ServerMap: Damaged seed file \"" + dir + "/seed\" moved to \""),
				std::string::npos) << out;
		EXPECT_EQ(read_file(dir + "/seed.damaged"), c.content);
		EXPECT_EQ(map->getSeed(), 13u);
		EXPECT_EQ(read_file(dir + "/seed"), seed_file(13));
	}

	// A directory where the seed file belongs is left alone; the world
	// plays, and its end is clean.
	stdfs::remove_all(dir);
	openMap();
	stdfs::remove(dir + "/seed");
	stdfs::create_directory(dir + "/seed");
	std::string out;
	auto map = openMap(&out);
	EXPECT_TRUE(map->isSavingEnabled());
	EXPECT_NE(out.find("WARNING: ServerMap: \"" + dir + "/seed\" is not a regular file"),
			std::string::npos) << out;
	map->getBlock(v3s16(0, 1, 0), true);
	EXPECT_TRUE(stdout_of([&] { EXPECT_TRUE(map->close().complete); }).find("ERROR") ==
			std::string::npos);
	EXPECT_TRUE(stdfs::is_directory(dir + "/seed"));
	EXPECT_TRUE(stdfs::is_empty(dir + "/seed"));
}

namespace
{

// The block the generator makes from the sector's heightmap as it is now.
std::unique_ptr<MapBlock> regenerate(ServerMap &map, v3s16 p)
{
	MapSector *sector = map.getSectorNoGenerate(v2s16(p.X, p.Z));
	MapSector scratch(&map, v2s16(p.X, p.Z), nullptr);
	auto *own = dynamic_cast<HeightmapBlockGenerator *>(sector->getBlockGenerator());
	HeightmapBlockGenerator gen(sector->getHeightmap(), map.getSeed(), own->getVersion());
	return std::unique_ptr<MapBlock>(gen.makeBlock(&scratch, p.Y));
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
			if (map->getBlockNoCreate(p) == nullptr)
				map->getBlock(p, true);
		}
		for (const v3s16 &p : area) {
			MapBlock *block = map->getBlockNoCreate(p);
			EXPECT_TRUE(same_materials(block, regenerate(*map, p).get()))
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
	ASSERT_EQ(map->getSectorNoGenerate(v2s16(3, 0)), nullptr);

	map->getBlock(v3s16(3, 0, 1), true);
	map->getSector(v2s16(3, 0), true);
	EXPECT_EQ(heightmap_bytes(map->getSectorNoGenerate(v2s16(3, 0))->getHeightmap()), heights);
	expect_shared_edges_agree(*map, v2s16(3, 0), v2s16(3, 1));
}
