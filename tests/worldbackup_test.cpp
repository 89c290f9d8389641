// Backups and exports of a world store on real files: while a writer goes
// on committing, onto disks that fail, and back through the file tree's
// own reading code; and both through the real executable.
#include "worldbackup.h"

#include "bytes.h"
#include "debug.h"
#include "filesys.h"
#include "servermap.h"
#include "testutil.h"
#include "worldstore.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using testutil::SmallFs;
using testutil::TempDir;

namespace
{

namespace stdfs = std::filesystem;

const size_t BLOCK_LEN = 1 + 8193;

// A block file's bytes, different for each (seed, generation); random ones
// do not compress, so that a few hundred of them make a store of megabytes.
std::vector<u8> block_row(u32 seed, u32 generation = 0, bool compressible = false)
{
	std::mt19937 rng(seed * 7919 + generation);
	std::vector<u8> bytes(BLOCK_LEN);
	bytes[0] = 1;
	for (size_t i = 1; i < bytes.size(); i++)
		bytes[i] = compressible ? (u8)((i / 256 + seed + generation) % 7) : (u8)rng();
	return bytes;
}

std::unique_ptr<WorldStore> open_ok(const std::string &dir)
{
	stdfs::create_directories(dir);
	StoreStatus status;
	std::unique_ptr<WorldStore> store = WorldStore::open(dir, status);
	EXPECT_TRUE(status.ok()) << status.message;
	return store;
}

// Batch number `batch`: blocks (batch, 0, i) for i below count, in one
// commit.
const int BLOCKS_PER_BATCH = 10;
v3s16 batch_block(int batch, int i)
{
	return v3s16((s16)batch, 0, (s16)i);
}
u32 batch_seed(int batch, int i)
{
	return (u32)(batch * 1000 + i);
}
StoreStatus commit_batch(WorldStore &store, int batch, int count = BLOCKS_PER_BATCH)
{
	WorldStore::Batch b = store.begin();
	StoreStatus status = b.status();
	for (int i = 0; i < count && status.ok(); i++) {
		std::vector<u8> row = block_row(batch_seed(batch, i));
		status = b.putBlock(batch_block(batch, i), row.data(), row.size());
	}
	return status.ok() ? b.commit() : status;
}

// How much of batch `batch` the store holds: every block, with its bytes,
// or none of it (-1 when only some, or other bytes).
int batch_blocks(WorldStore &store, int batch, int count = BLOCKS_PER_BATCH)
{
	int found = 0;
	for (int i = 0; i < count; i++) {
		StoreRead r = store.readBlock(batch_block(batch, i), BLOCK_LEN);
		if (r.status == StoreRead::FOUND && r.bytes == block_row(batch_seed(batch, i)))
			found++;
		else if (r.status != StoreRead::MISSING)
			return -1;
	}
	return found == 0 || found == count ? found : -1;
}

// SQLite's own check of every page and index of the file.
std::string integrity_of(const std::string &path)
{
	sqlite3 *db = nullptr;
	std::string result = "cannot open";
	if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
		result = sqlite3_step(stmt) == SQLITE_ROW ? (const char *)sqlite3_column_text(stmt, 0)
												  : sqlite3_errmsg(db);
		sqlite3_finalize(stmt);
	}
	sqlite3_close(db);
	return result;
}

// A backup file put in a map directory of its own, the way an operator
// restores one, and opened as the store.
std::unique_ptr<WorldStore> restore(const std::string &file, const std::string &dir)
{
	stdfs::create_directories(dir);
	stdfs::copy_file(file, dir + "/" + WORLD_STORE_FILE_NAME);
	return open_ok(dir);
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

// Every regular file under dir whose name has no leading dot, by path
// relative to it, with its bytes.
std::map<std::string, std::string> tree_files(const std::string &dir)
{
	std::map<std::string, std::string> files;
	for (const auto &entry : stdfs::recursive_directory_iterator(dir)) {
		if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
			files[stdfs::relative(entry.path(), dir).string()] = read_file(entry.path().string());
	}
	return files;
}

std::vector<std::string> names_in(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &entry : stdfs::directory_iterator(dir))
		names.push_back(entry.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

// The rows of the world in the file tree at tree, put into a store in dir
// file for file, as the store holds them.
void store_from_tree(const std::string &tree, const std::string &dir)
{
	std::unique_ptr<WorldStore> store = open_ok(dir);
	WorldStore::Batch batch = store->begin();
	auto bytes = [](const std::string &path) {
		std::vector<u8> data;
		EXPECT_EQ(fs::ReadRegularFile(path, data, 1 << 26), fs::READ_OK) << path;
		return data;
	};
	std::vector<u8> data = bytes(tree + "/" + MASTER_HEIGHTMAP_NAME);
	ASSERT_TRUE(batch.putMasterHeightmap(data.data(), data.size()).ok());
	data = bytes(tree + "/" + SEED_FILE_NAME);
	ASSERT_EQ(data.size(), SEED_FILE_SIZE);
	ASSERT_TRUE(batch.putMeta(WorldMeta::SEED, readU64(&data[1])).ok());
	for (const auto &sector : stdfs::directory_iterator(tree + "/sectors")) {
		std::string name = sector.path().filename().string();
		for (const auto &file : stdfs::directory_iterator(sector.path())) {
			std::string file_name = file.path().filename().string();
			data = bytes(file.path().string());
			if (file_name == SECTOR_HEIGHTMAP_NAME) {
				ASSERT_TRUE(batch.putSectorHeightmap(ServerMap::getSectorPos(name), data.data(),
						data.size()).ok());
			} else if (file_name == SECTOR_TERRAIN_NAME) {
				ASSERT_EQ(data.size(), SECTOR_TERRAIN_FILE_SIZE);
				ASSERT_TRUE(batch.putSectorTerrain(ServerMap::getSectorPos(name), data[1]).ok());
			} else {
				ASSERT_TRUE(batch.putBlock(ServerMap::getBlockPos(name, file_name), data.data(),
						data.size()).ok());
			}
		}
	}
	ASSERT_TRUE(batch.commit().ok());
}

// Every block of the loaded sectors of a map, serialized, by position.
std::map<std::pair<v2s16, s16>, std::vector<u8>> map_blocks(ServerMap &map,
		const std::vector<v2s16> &sectors)
{
	std::map<std::pair<v2s16, s16>, std::vector<u8>> blocks;
	for (v2s16 p : sectors) {
		EXPECT_TRUE(map.loadSectorFull(p));
		MapSector *sector = map.getSectorNoGenerate(p);
		for (MapBlock *block : sector->getBlocks()) {
			std::vector<u8> bytes(MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
			block->serialize(bytes.data(), SER_FMT_VER_HIGHEST);
			blocks[{p, block->getPos().Y}] = bytes;
		}
	}
	return blocks;
}

// Raw SQL on the store's file, as a damaged file would have it.
void raw_exec(const std::string &dir, const std::string &sql)
{
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open((dir + "/" + WORLD_STORE_FILE_NAME).c_str(), &db), SQLITE_OK);
	EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
	sqlite3_close(db);
}

// A failed copy's line: one line that begins with start and names cause.
void expect_failure(const WorldCopyResult &r, const std::string &start, const std::string &cause)
{
	EXPECT_FALSE(r.ok) << r.line;
	EXPECT_EQ(r.line.rfind(start, 0), 0u) << r.line;
	EXPECT_NE(r.line.find(cause), std::string::npos) << r.line;
	EXPECT_EQ(r.line.find('\n'), std::string::npos) << r.line;
}

// Waits until pred holds, signalled through cv; bounded, in case the code
// under test hangs.
template <typename Pred>
bool wait_until(std::mutex &m, std::condition_variable &cv, Pred pred)
{
	std::unique_lock<std::mutex> lock(m);
	return cv.wait_for(lock, std::chrono::seconds(60), pred);
}

} // namespace

// The copy is of the commit before it began: a writer that commits between
// every two steps of it neither waits for it nor gets into it, nor makes
// it start over.
TEST(WorldBackup, CopyHoldsTheCommitBeforeItWhileAWriterCommitsBetweenSteps)
{
	TempDir tmp;
	const std::string world = tmp / "world";
	std::unique_ptr<WorldStore> writer = open_ok(world);
	const int BEFORE = 30;
	for (int b = 0; b < BEFORE; b++)
		ASSERT_TRUE(commit_batch(*writer, b).ok());
	std::unique_ptr<WorldStore> reader = open_ok(world);
	int during = 0;
	int last_copied = 0;
	const std::string copy_path = tmp / "copy.sqlite";
	bool started_over = false;
	StoreStatus status = reader->copyTo(copy_path, 16, [&](int copied, int total) {
		EXPECT_LE(copied, total);
		// A copy that starts over at every commit would never end: the
		// writer stops once it has seen one.
		started_over = started_over || copied <= last_copied;
		last_copied = copied;
		if (started_over)
			return;
		// A new batch, and one that replaces batch 0's first block.
		StoreStatus s = commit_batch(*writer, BEFORE + during);
		EXPECT_TRUE(s.ok()) << s.message;
		WorldStore::Batch b = writer->begin();
		std::vector<u8> changed = block_row(batch_seed(0, 0), during + 1);
		EXPECT_TRUE(b.putBlock(batch_block(0, 0), changed.data(), changed.size()).ok());
		EXPECT_TRUE(b.commit().ok());
		during++;
	});
	ASSERT_TRUE(status.ok()) << status.message;
	EXPECT_FALSE(started_over);
	// 300 blocks of 8 kB are about 600 pages of 4 kB: over 30 steps.
	EXPECT_GT(during, 30);
	EXPECT_EQ(integrity_of(copy_path), "ok");
	std::unique_ptr<WorldStore> copy = restore(copy_path, tmp / "restored");
	for (int b = 0; b < BEFORE; b++)
		EXPECT_EQ(batch_blocks(*copy, b), BLOCKS_PER_BATCH) << "batch " << b;
	for (int b = BEFORE; b < BEFORE + during; b++)
		EXPECT_EQ(batch_blocks(*copy, b), 0) << "batch " << b;
	// The store itself has every commit.
	for (int b = 1; b < BEFORE + during; b++)
		EXPECT_EQ(batch_blocks(*reader, b), BLOCKS_PER_BATCH) << "batch " << b;
	StoreRead changed = reader->readBlock(batch_block(0, 0), BLOCK_LEN);
	EXPECT_TRUE(changed.bytes == block_row(batch_seed(0, 0), during));
}

// The backup of a store a writer thread keeps committing to, through a
// connection of its own as a server's: the file passes SQLite's check and
// holds every batch committed before the backup began, and every other
// batch whole or not at all.
TEST(WorldBackup, BackupWhileAWriterThreadCommits)
{
	TempDir tmp;
	const std::string world = tmp / "world";
	{
		// About 8 MB: the backup takes a few steps.
		std::unique_ptr<WorldStore> store = open_ok(world);
		ASSERT_TRUE(commit_batch(*store, 0, 1000).ok());
	}
	std::mutex m;
	std::condition_variable cv;
	int committed = 0;
	std::string writer_failure;
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		std::unique_ptr<WorldStore> store = open_ok(world);
		for (int b = 1; !stop; b++) {
			StoreStatus s = commit_batch(*store, b);
			std::lock_guard<std::mutex> lock(m);
			if (!s.ok()) {
				writer_failure = s.message;
				break;
			}
			committed = b;
			cv.notify_all();
		}
	});
	EXPECT_TRUE(wait_until(m, cv, [&] { return committed >= 3; }));
	int before = 0;
	{
		std::lock_guard<std::mutex> lock(m);
		before = committed;
	}
	std::ostringstream progress;
	const std::string file = tmp / "backup.sqlite";
	WorldCopyResult r = backup_world(world, file, progress);
	int after = 0;
	{
		std::lock_guard<std::mutex> lock(m);
		after = committed;
	}
	stop = true;
	writer.join();
	EXPECT_EQ(writer_failure, "");
	ASSERT_TRUE(r.ok) << r.line;
	EXPECT_EQ(r.line.rfind("Backed up the world in " + world + " to " + file + " (", 0), 0u) << r.line;
	EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"backup.sqlite", "world"}));
	EXPECT_EQ(integrity_of(file), "ok");
	std::unique_ptr<WorldStore> copy = restore(file, tmp / "restored");
	EXPECT_EQ(batch_blocks(*copy, 0, 1000), 1000);
	for (int b = 1; b <= before; b++)
		EXPECT_EQ(batch_blocks(*copy, b), BLOCKS_PER_BATCH) << "batch " << b;
	for (int b = before + 1; b <= after + 1; b++)
		EXPECT_GE(batch_blocks(*copy, b), 0) << "batch " << b;
}

// A backup killed before it renamed its temporary leaves it, and perhaps
// SQLite's journal of it, which would be played into the next copy: the
// next backup starts afresh and leaves neither.
TEST(WorldBackup, WhatACutShortBackupLeftIsMadeAfresh)
{
	TempDir tmp;
	const std::string world = tmp / "world";
	{
		std::unique_ptr<WorldStore> store = open_ok(world);
		ASSERT_TRUE(commit_batch(*store, 0).ok());
	}
	const std::string file = tmp / "b.sqlite";
	write_file(fs::TempPath(file), std::string(8192, 'x'));
	write_file(fs::TempPath(file) + "-journal", std::string(8192, 'y'));
	std::ostringstream progress;
	WorldCopyResult r = backup_world(world, file, progress);
	ASSERT_TRUE(r.ok) << r.line;
	EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"b.sqlite", "world"}));
	EXPECT_EQ(integrity_of(file), "ok");
	EXPECT_EQ(batch_blocks(*restore(file, tmp / "restored"), 0), BLOCKS_PER_BATCH);
}

// Each failure is one line that names the world, the file and the cause,
// and leaves nothing behind: no file, no temporary, no new store.
TEST(WorldBackup, FailuresSayWhyAndLeaveNothing)
{
	struct Case
	{
		const char *what;
		std::function<void(const std::string &world)> make;
		std::string file; // relative to the temporary directory
		std::string cause;
	};
	auto make_store = [](const std::string &world) {
		std::unique_ptr<WorldStore> store = open_ok(world);
		EXPECT_TRUE(commit_batch(*store, 0).ok());
	};
	const Case cases[] = {
		{"no map directory", [](const std::string &) {}, "b.sqlite", "there is no world store"},
		{"a world in the file tree only",
				[](const std::string &world) {
					stdfs::create_directories(world);
					write_file(world + "/" + MASTER_HEIGHTMAP_NAME, "x");
				},
				"b.sqlite", "is converted to one by the first server that opens it"},
		{"an empty store file",
				[](const std::string &world) {
					stdfs::create_directories(world);
					write_file(world + "/" + WORLD_STORE_FILE_NAME, "");
				},
				"b.sqlite", "holds no world store"},
		{"a store file that is no database",
				[](const std::string &world) {
					stdfs::create_directories(world);
					write_file(world + "/" + WORLD_STORE_FILE_NAME, std::string(4096, 'x'));
				},
				"b.sqlite", "not a database"},
		{"the file's directory is missing", make_store, "missing/b.sqlite", "No such file or directory"},
		{"the file is the store", make_store, "world/world.sqlite", "is the world store itself"},
	};
	for (const Case &c : cases) {
		TempDir tmp;
		const std::string world = tmp / "world";
		c.make(world);
		std::map<std::string, std::string> before;
		if (stdfs::exists(world))
			before = tree_files(world);
		std::ostringstream progress;
		expect_failure(backup_world(world, tmp / c.file, progress),
				"ERROR: Could not back up the world in " + world + " to " + (tmp / c.file) + ": ", c.cause);
		if (stdfs::exists(world)) {
			EXPECT_EQ(tree_files(world), before) << c.what;
		}
		std::vector<std::string> left = names_in(tmp.path());
		left.erase(std::remove(left.begin(), left.end(), "world"), left.end());
		EXPECT_TRUE(left.empty()) << c.what << ": " << testing::PrintToString(left);
	}
}

// A disk that fills, or turns read-only, under the backup: the line says
// so, and an earlier backup at that name stays as it was.
TEST(WorldBackup, FullOrReadOnlyDiskKeepsTheEarlierBackup)
{
	TempDir tmp;
	SmallFs small(tmp.path(), 1024);
	if (!small.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	const std::string world = tmp / "world";
	{
		// About 2.5 MB, over twice the small disk.
		std::unique_ptr<WorldStore> store = open_ok(world);
		ASSERT_TRUE(commit_batch(*store, 0, 300).ok());
	}
	const std::string file = small.path() + "/backup.sqlite";
	write_file(file, "the earlier backup");
	std::ostringstream progress;
	WorldCopyResult r = backup_world(world, file, progress);
	EXPECT_FALSE(r.ok);
	EXPECT_NE(r.line.find("full"), std::string::npos) << r.line;
	EXPECT_EQ(read_file(file), "the earlier backup");
	EXPECT_EQ(names_in(small.path()), std::vector<std::string>{"backup.sqlite"});

	ASSERT_TRUE(small.makeReadOnly());
	r = backup_world(world, file, progress);
	EXPECT_FALSE(r.ok);
	EXPECT_NE(r.line.find("Read-only file system"), std::string::npos) << r.line;
	EXPECT_EQ(read_file(file), "the earlier backup");
}

// A world saved in the file tree, put into a store and exported, is the
// same tree byte for byte, and today's file-tree reading code loads every
// block of it equal, with the seed.
TEST(WorldExport, ExportedStoreOpensAsTheFileTreeItCameFrom)
{
	TempDir tmp;
	const std::string tree = tmp / "tree", world = tmp / "world", out = tmp / "out";
	const u64 SEED = 4242;
	std::vector<v2s16> sectors;
	{
		ServerMap map(tree, dummyout, SEED, MapStorage::FILE_TREE);
		for (s16 x = -1; x <= 1; x++)
		for (s16 z = -1; z <= 1; z++) {
			sectors.push_back(v2s16(x, z));
			for (s16 y = -1; y <= 1; y++)
				map.getBlock(v3s16(x, y, z), true);
		}
		// Edits beside generated terrain.
		MapNode stone(MATERIAL_STONE), air(MATERIAL_AIR);
		map.getBlock(v3s16(-1, 0, 1), false)->setNode(v3s16(3, 4, 5), stone);
		map.getBlock(v3s16(1, -1, 0), false)->setNode(v3s16(0, 15, 0), air);
		ASSERT_TRUE(map.close().complete);
	}
	store_from_tree(tree, world);
	std::ostringstream progress;
	WorldCopyResult r = export_world(world, out, progress);
	ASSERT_TRUE(r.ok) << r.line;
	EXPECT_EQ(r.line, "Exported the world in " + world + " to " + out +
			": 27 blocks, 9 sector heightmaps, the master heightmap and the seed");
	EXPECT_EQ(tree_files(out), tree_files(tree));

	std::unique_ptr<ServerMap> original(new ServerMap(tree, dummyout, std::nullopt, MapStorage::FILE_TREE));
	std::unique_ptr<ServerMap> exported(new ServerMap(out, dummyout, std::nullopt, MapStorage::FILE_TREE));
	EXPECT_TRUE(exported->isSavingEnabled());
	EXPECT_EQ(exported->getSeed(), SEED);
	auto blocks = map_blocks(*exported, sectors);
	EXPECT_EQ(blocks.size(), 27u);
	EXPECT_TRUE(blocks == map_blocks(*original, sectors));
}

namespace
{

// A progress stream that lets a writer commit once for every line the
// export prints: the commits land while the export reads.
class CommitPerLine : public std::streambuf
{
public:
	explicit CommitPerLine(std::function<void()> commit) : m_commit(std::move(commit)) {}
	int lines = 0;

protected:
	int_type overflow(int_type c) override
	{
		if (c == '\n') {
			lines++;
			m_commit();
		}
		return c;
	}

private:
	std::function<void()> m_commit;
};

} // namespace

// An export reads one snapshot: a writer that rewrites the first and the
// last block and the seed while it runs changes none of what it writes.
TEST(WorldExport, ExportIsOneSnapshotWhileAWriterCommits)
{
	TempDir tmp;
	const std::string world = tmp / "world", out = tmp / "out";
	const int BLOCKS = 2500; // enough for progress lines
	auto pos = [](int i) { return v3s16((s16)(i / 50), (s16)(i % 10), (s16)(i / 10 % 5)); };
	std::unique_ptr<WorldStore> writer = open_ok(world);
	{
		WorldStore::Batch b = writer->begin();
		for (int i = 0; i < BLOCKS; i++) {
			std::vector<u8> row = block_row((u32)i, 0, true);
			ASSERT_TRUE(b.putBlock(pos(i), row.data(), row.size()).ok());
		}
		ASSERT_TRUE(b.putMeta(WorldMeta::SEED, 0).ok());
		ASSERT_TRUE(b.commit().ok());
	}
	u32 generation = 0;
	CommitPerLine lines([&] {
		generation++;
		WorldStore::Batch b = writer->begin();
		for (int i : {0, BLOCKS - 1}) {
			std::vector<u8> row = block_row((u32)i, generation, true);
			EXPECT_TRUE(b.putBlock(pos(i), row.data(), row.size()).ok());
		}
		EXPECT_TRUE(b.putMeta(WorldMeta::SEED, generation).ok());
		EXPECT_TRUE(b.commit().ok());
	});
	std::ostream progress(&lines);
	WorldCopyResult r = export_world(world, out, progress);
	ASSERT_TRUE(r.ok) << r.line;
	EXPECT_GE(lines.lines, 9);
	auto file_of = [&](v3s16 p) {
		return out + "/sectors/" + ServerMap::getSectorSubDir(v2s16(p.X, p.Z)) + "/" +
				ServerMap::getBlockFileName(p.Y);
	};
	for (int i : {0, 1, BLOCKS - 1}) {
		std::vector<u8> row = block_row((u32)i, 0, true);
		EXPECT_EQ(read_file(file_of(pos(i))), std::string(row.begin(), row.end())) << i;
	}
	std::string seed = read_file(out + "/" + SEED_FILE_NAME);
	ASSERT_EQ(seed.size(), SEED_FILE_SIZE);
	EXPECT_EQ(readU64((const u8 *)seed.data() + 1), 0u);
	EXPECT_EQ(tree_files(out).size(), (size_t)BLOCKS + 1);
	// The writer's commits are there for the next reader.
	StoreRead last = writer->readBlock(pos(BLOCKS - 1), BLOCK_LEN);
	EXPECT_TRUE(last.bytes == block_row(BLOCKS - 1, generation, true));
}

// What an export refuses: a directory that holds anything, a path that is
// no directory, a world without a store, and a directory it cannot make.
// It writes nothing then.
TEST(WorldExport, RefusalsSayWhyAndWriteNothing)
{
	struct Case
	{
		const char *what;
		bool store;
		std::function<void(const std::string &out)> make;
		std::string out; // relative to the temporary directory
		std::string cause;
	};
	const Case cases[] = {
		{"a hidden file in the directory", true,
				[](const std::string &out) {
					stdfs::create_directories(out);
					write_file(out + "/.keep", "");
				},
				"out", "out is not empty: an export goes into an empty or a new directory"},
		{"a file in the way", true, [](const std::string &out) { write_file(out, "x"); }, "out",
				"out is not a directory"},
		{"no store", false, [](const std::string &) {}, "out", "there is no world store"},
		{"a missing parent", true, [](const std::string &) {}, "a/out",
				"cannot create the directory: No such file or directory"},
	};
	for (const Case &c : cases) {
		TempDir tmp;
		const std::string world = tmp / "world";
		stdfs::create_directories(world);
		if (c.store) {
			std::unique_ptr<WorldStore> store = open_ok(world);
			ASSERT_TRUE(commit_batch(*store, 0).ok());
		}
		c.make(tmp / c.out);
		std::vector<std::string> before = names_in(tmp.path());
		std::ostringstream progress;
		expect_failure(export_world(world, tmp / c.out, progress),
				"ERROR: Could not export the world in " + world + " to " + (tmp / c.out) + ": ", c.cause);
		EXPECT_EQ(names_in(tmp.path()), before) << c.what;
		if (stdfs::is_directory(tmp / c.out)) {
			EXPECT_EQ(names_in(tmp / c.out), std::vector<std::string>{".keep"}) << c.what;
		}
		EXPECT_EQ(names_in(world), c.store ? std::vector<std::string>{WORLD_STORE_FILE_NAME}
										   : std::vector<std::string>{}) << c.what;
	}
}

// Rows that do not read are left out and named, the rest is written, and
// the export says it is not whole.
TEST(WorldExport, DamagedRowsAreLeftOutAndNamed)
{
	TempDir tmp;
	const std::string world = tmp / "world", out = tmp / "out";
	{
		std::unique_ptr<WorldStore> store = open_ok(world);
		ASSERT_TRUE(commit_batch(*store, 0, 3).ok());
		WorldStore::Batch b = store->begin();
		ASSERT_TRUE(b.putMeta(WorldMeta::SEED, 5).ok());
		ASSERT_TRUE(b.commit().ok());
	}
	raw_exec(world, "UPDATE blocks SET data = x'28b52ffd0400' WHERE pos = 65536;"
			"UPDATE meta SET value = 'five' WHERE name = 'seed';"
			"INSERT INTO master_heightmap (id, data) VALUES (0, zeroblob(100));");
	std::ostringstream progress;
	WorldCopyResult r = export_world(world, out, progress);
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.line, "ERROR: The export of the world in " + world + " to " + out +
			" left out 3 damaged rows, named above; it holds 2 blocks, 0 sector heightmaps, "
			"no master heightmap and no seed");
	for (const char *row : {"block (0,0,1)", "the seed row", "master heightmap"})
		EXPECT_NE(progress.str().find(row), std::string::npos) << row << " in " << progress.str();
	EXPECT_EQ(names_in(out + "/sectors"), (std::vector<std::string>{"00000000", "00000002"}));
	EXPECT_EQ(names_in(out), std::vector<std::string>{"sectors"});
}

// The real executable: a backup and an export of a world whose directory a
// server holds locked, each line and status, and a failure of each.
TEST(WorldCopyProgram, BackupAndExportBesideTheServerThatHoldsTheWorld)
{
	testutil::GameRoot root;
	const std::string world = root / "map";
	std::unique_ptr<ServerMap> server_map(new ServerMap(world, dummyout, 7));
	{
		std::unique_ptr<WorldStore> store = open_ok(world);
		ASSERT_TRUE(commit_batch(*store, 0).ok());
	}
	auto run = [&](const std::vector<std::string> &args) {
		std::vector<std::string> argv{root.exe()};
		argv.insert(argv.end(), args.begin(), args.end());
		testutil::Process p(argv, root.path());
		testutil::RunResult r;
		r.status = p.wait(60);
		r.output = p.output();
		return r;
	};
	// The default world directory is map/ beside bin/.
	testutil::RunResult r = run({"--backup", root / "b.sqlite"});
	EXPECT_TRUE(testutil::exited_with(r.status, 0)) << r.output;
	EXPECT_EQ(r.output.rfind("Backed up the world in ", 0), 0u) << r.output;
	EXPECT_NE(r.output.find(" to " + (root / "b.sqlite") + " ("), std::string::npos) << r.output;
	EXPECT_EQ(batch_blocks(*restore(root / "b.sqlite", root / "restored"), 0), BLOCKS_PER_BATCH);

	r = run({"--map", world, "--export", root / "out"});
	EXPECT_TRUE(testutil::exited_with(r.status, 0)) << r.output;
	EXPECT_EQ(r.output, "Exported the world in " + world + " to " + (root / "out") +
			": 10 blocks, 1 sector heightmaps, the master heightmap and the seed\n");
	// The blocks put beside the server's, and what its new world saved
	// (with sector (0,0)'s terrain version).
	EXPECT_EQ(tree_files(root / "out").size(), 14u);

	r = run({"--map", world, "--export", root / "out"});
	EXPECT_TRUE(testutil::exited_with(r.status, 1)) << r.output;
	EXPECT_EQ(r.output, "ERROR: Could not export the world in " + world + " to " + (root / "out") +
			": " + (root / "out") + " is not empty: an export goes into an empty or a new directory\n");

	r = run({"--map", root / "nowhere", "--backup", root / "c.sqlite"});
	EXPECT_TRUE(testutil::exited_with(r.status, 1)) << r.output;
	EXPECT_EQ(r.output.rfind("ERROR: Could not back up the world in " + (root / "nowhere"), 0), 0u)
			<< r.output;
	EXPECT_FALSE(stdfs::exists(root / "nowhere"));

	// The server's map goes on saving in the directory it holds.
	EXPECT_TRUE(server_map->close().complete);
}
