// The world store on real files: rows of every kind, saves that are whole
// or absent after a kill, damaged rows, full and read-only disks, and the
// schema check on open.
#include "worldstore.h"

#include "teststore.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sqlite3.h>
#include <zstd.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

using testutil::SmallFs;
using testutil::TempDir;

namespace
{

// The lengths of the file formats the store will hold: a version byte and
// a block, or a sector heightmap.
const size_t BLOCK_LEN = 1 + 8193;
const size_t SECTOR_HEIGHTMAP_LEN = 1 + 4 * 17 * 17;

// Bytes that compress about as a generated block does (runs of a few
// values), or not at all.
std::vector<u8> test_bytes(size_t len, u32 seed, bool compressible = true)
{
	std::mt19937 rng(seed);
	std::vector<u8> bytes(len);
	for (size_t i = 0; i < len; i++)
		bytes[i] = compressible ? (u8)((i / 64 + seed) % 5) : (u8)rng();
	return bytes;
}

std::unique_ptr<WorldStore> open_ok(const std::string &dir)
{
	StoreStatus status;
	std::unique_ptr<WorldStore> store = WorldStore::open(dir, status);
	EXPECT_TRUE(status.ok()) << status.message;
	EXPECT_NE(store, nullptr);
	return store;
}

// Runs sql on the store's file through a connection of its own, as a
// damaged or foreign file would have it.
void raw_exec(const std::string &dir, const std::string &sql)
{
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open((dir + "/" + WORLD_STORE_FILE_NAME).c_str(), &db), SQLITE_OK);
	char *error = nullptr;
	EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
	sqlite3_free(error);
	sqlite3_close(db);
}

std::string read_file(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

std::string hex(const std::vector<u8> &bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (u8 b : bytes) {
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

std::vector<u8> zstd_frame(const std::vector<u8> &content)
{
	std::vector<u8> out(ZSTD_compressBound(content.size()));
	out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1));
	return out;
}

void expect_found(const StoreRead &r, const std::vector<u8> &bytes)
{
	EXPECT_EQ(r.status, StoreRead::FOUND) << r.error.message;
	EXPECT_TRUE(r.bytes == bytes);
}

} // namespace

TEST(WorldStore, EveryKindOfRowRoundTripsThroughReopening)
{
	TempDir tmp;
	// Corners of the coordinate range, and neighbours whose keys differ
	// in one field only, so that no two positions share a row.
	const v3s16 blocks[] = {
		{0, 0, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 0, -1}, {1, 0, 0},
		{-32768, -32768, -32768}, {32767, 32767, 32767}, {-32768, 32767, 0}, {5, -3, -7},
	};
	const v2s16 sectors[] = {{0, 0}, {-1, 0}, {0, -1}, {32767, -32768}};
	{
		std::unique_ptr<WorldStore> store = open_ok(tmp.path());
		WorldStore::Batch batch = store->begin();
		for (size_t i = 0; i < std::size(blocks); i++) {
			std::vector<u8> b = test_bytes(BLOCK_LEN, (u32)i, i % 2 == 0);
			ASSERT_TRUE(batch.putBlock(blocks[i], b.data(), b.size()).ok());
		}
		for (size_t i = 0; i < std::size(sectors); i++) {
			std::vector<u8> h = test_bytes(SECTOR_HEIGHTMAP_LEN, 100 + (u32)i);
			ASSERT_TRUE(batch.putSectorHeightmap(sectors[i], h.data(), h.size()).ok());
			ASSERT_TRUE(batch.putSectorTerrain(sectors[i], (u8)(2 + i)).ok());
		}
		std::vector<u8> master = test_bytes(12345, 200);
		ASSERT_TRUE(batch.putMasterHeightmap(master.data(), master.size()).ok());
		ASSERT_TRUE(batch.putMeta(WorldMeta::FORMAT_VERSION, 1).ok());
		ASSERT_TRUE(batch.putMeta(WorldMeta::SEED, 0xfedcba9876543210ull).ok());
		StoreStatus s = batch.commit();
		ASSERT_TRUE(s.ok()) << s.message;
	}
	std::unique_ptr<WorldStore> store = open_ok(tmp.path());
	for (size_t i = 0; i < std::size(blocks); i++)
		expect_found(store->readBlock(blocks[i], BLOCK_LEN), test_bytes(BLOCK_LEN, (u32)i, i % 2 == 0));
	for (size_t i = 0; i < std::size(sectors); i++) {
		expect_found(store->readSectorHeightmap(sectors[i], SECTOR_HEIGHTMAP_LEN),
				test_bytes(SECTOR_HEIGHTMAP_LEN, 100 + (u32)i));
		u8 terrain = 0;
		EXPECT_EQ(store->readSectorTerrain(sectors[i], terrain), StoreRead::FOUND);
		EXPECT_EQ(terrain, 2 + i);
	}
	u8 terrain = 0;
	EXPECT_EQ(store->readSectorTerrain(v2s16(1, 1), terrain), StoreRead::MISSING);
	expect_found(store->readMasterHeightmap(1 << 20), test_bytes(12345, 200));
	u64 value = 0;
	EXPECT_EQ(store->readMeta(WorldMeta::FORMAT_VERSION, value), StoreRead::FOUND);
	EXPECT_EQ(value, 1u);
	EXPECT_EQ(store->readMeta(WorldMeta::SEED, value), StoreRead::FOUND);
	EXPECT_EQ(value, 0xfedcba9876543210ull);

	EXPECT_EQ(store->readBlock(v3s16(0, 2, 0), BLOCK_LEN).status, StoreRead::MISSING);
	EXPECT_EQ(store->readSectorHeightmap(v2s16(1, 1), SECTOR_HEIGHTMAP_LEN).status, StoreRead::MISSING);

	struct { v2s16 sector; std::vector<s16> heights; } lists[] = {
		{{0, 0}, {-1, 0, 1}},
		{{-1, 0}, {0}},
		{{-32768, -32768}, {-32768}},
		{{32767, 32767}, {32767}},
		{{5, -7}, {-3}},
		{{2, 2}, {}},
	};
	for (const auto &l : lists) {
		std::vector<s16> heights;
		ASSERT_TRUE(store->listSectorBlocks(l.sector, heights).ok());
		EXPECT_EQ(heights, l.heights) << l.sector.X << "," << l.sector.Y;
	}
}

TEST(WorldStore, NewFileIsInWalModeWithTheSchemaVersion)
{
	TempDir tmp;
	open_ok(tmp.path());
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open((tmp / WORLD_STORE_FILE_NAME).c_str(), &db), SQLITE_OK);
	sqlite3_stmt *stmt = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT journal_mode FROM pragma_journal_mode),"
			" (SELECT value FROM meta WHERE name = 'schema_version')", -1, &stmt, nullptr), SQLITE_OK);
	ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
	EXPECT_STREQ((const char *)sqlite3_column_text(stmt, 0), "wal");
	EXPECT_EQ(sqlite3_column_int64(stmt, 1), WORLD_STORE_SCHEMA_VERSION);
	sqlite3_finalize(stmt);
	sqlite3_close(db);
}

// A file of the first schema, which had no terrain table, is brought up to
// date when opened for writing, keeping its rows; opened for reading only,
// it is read as it is, every sector without a terrain version.
TEST(WorldStore, AFileOfTheFirstSchemaIsBroughtUpToDate)
{
	TempDir tmp;
	SmallFs small(tmp.path(), 1024);
	const bool read_only_too = small.mounted();
	const std::string dir = read_only_too ? small.path() : tmp.path();
	std::vector<u8> h = test_bytes(SECTOR_HEIGHTMAP_LEN, 3);
	auto make_first_schema = [&] {
		{
			std::unique_ptr<WorldStore> store = open_ok(dir);
			WorldStore::Batch batch = store->begin();
			ASSERT_TRUE(batch.putSectorHeightmap(v2s16(1, 2), h.data(), h.size()).ok());
			ASSERT_TRUE(batch.commit().ok());
		}
		ASSERT_TRUE(teststore::exec(dir, "DROP TABLE sector_terrain;"
				"UPDATE meta SET value = 1 WHERE name = 'schema_version'"));
	};
	make_first_schema();
	if (read_only_too) {
		ASSERT_TRUE(small.makeReadOnly());
		StoreStatus status;
		std::unique_ptr<WorldStore> store =
				WorldStore::open(dir, status, WorldStore::Unwritable::READ);
		ASSERT_NE(store, nullptr) << status.message;
		expect_found(store->readSectorHeightmap(v2s16(1, 2), SECTOR_HEIGHTMAP_LEN), h);
		u8 terrain = 0;
		EXPECT_EQ(store->readSectorTerrain(v2s16(1, 2), terrain), StoreRead::MISSING);
		store.reset();
		ASSERT_TRUE(small.resize(1024));
	}
	std::unique_ptr<WorldStore> store = open_ok(dir);
	expect_found(store->readSectorHeightmap(v2s16(1, 2), SECTOR_HEIGHTMAP_LEN), h);
	u8 terrain = 0;
	EXPECT_EQ(store->readSectorTerrain(v2s16(1, 2), terrain), StoreRead::MISSING);
	WorldStore::Batch batch = store->begin();
	ASSERT_TRUE(batch.putSectorTerrain(v2s16(1, 2), 2).ok());
	ASSERT_TRUE(batch.commit().ok());
	store.reset();
	std::optional<u64> version;
	{
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open((dir + "/" + WORLD_STORE_FILE_NAME).c_str(), &db), SQLITE_OK);
		sqlite3_stmt *stmt = nullptr;
		ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = 'schema_version'", -1,
				&stmt, nullptr), SQLITE_OK);
		ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
		version = (u64)sqlite3_column_int64(stmt, 0);
		sqlite3_finalize(stmt);
		sqlite3_close(db);
	}
	EXPECT_EQ(version, (u64)WORLD_STORE_SCHEMA_VERSION);
	store = open_ok(dir);
	EXPECT_EQ(store->readSectorTerrain(v2s16(1, 2), terrain), StoreRead::FOUND);
	EXPECT_EQ(terrain, 2);
}

// A save is all or nothing: a batch dropped or killed before its commit
// leaves the rows as the last commit had them, even when it was large
// enough to spill into the file before the commit; one killed right after
// its commit is there whole.
TEST(WorldStore, SaveIsWholeOrAbsentAfterDropOrKill)
{
	enum End { DROPPED, KILLED_BEFORE_COMMIT, KILLED_AFTER_COMMIT };
	const End ends[] = {DROPPED, KILLED_BEFORE_COMMIT, KILLED_AFTER_COMMIT};
	// More incompressible bytes than SQLite's page cache holds.
	const int SECOND_SAVE_BLOCKS = 400;
	for (End end : ends) {
		SCOPED_TRACE(end);
		TempDir tmp;
		auto second_save = [&](WorldStore &store) {
			WorldStore::Batch batch = store.begin();
			for (int i = 0; i < SECOND_SAVE_BLOCKS; i++) {
				std::vector<u8> b = test_bytes(BLOCK_LEN, 1000 + i, false);
				if (!batch.putBlock(v3s16(i % 20, 0, i / 20), b.data(), b.size()).ok())
					_exit(3);
			}
			if (end == KILLED_AFTER_COMMIT && !batch.commit().ok())
				_exit(4);
			if (end != DROPPED)
				raise(SIGKILL);
		};
		{
			std::unique_ptr<WorldStore> store = open_ok(tmp.path());
			WorldStore::Batch batch = store->begin();
			for (int i = 0; i < 20; i++) {
				std::vector<u8> b = test_bytes(BLOCK_LEN, i);
				ASSERT_TRUE(batch.putBlock(v3s16(i, 0, 0), b.data(), b.size()).ok());
			}
			ASSERT_TRUE(batch.commit().ok());
			if (end == DROPPED)
				second_save(*store);
		}
		if (end != DROPPED) {
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				StoreStatus status;
				std::unique_ptr<WorldStore> store = WorldStore::open(tmp.path(), status);
				if (store == nullptr)
					_exit(2);
				second_save(*store);
				_exit(5);
			}
			int wstatus = 0;
			ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
			ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
		}
		std::unique_ptr<WorldStore> store = open_ok(tmp.path());
		for (int i = 0; i < SECOND_SAVE_BLOCKS; i++) {
			v3s16 p(i % 20, 0, i / 20);
			StoreRead r = store->readBlock(p, BLOCK_LEN);
			if (end == KILLED_AFTER_COMMIT)
				expect_found(r, test_bytes(BLOCK_LEN, 1000 + i, false));
			else if (p.Z == 0)
				expect_found(r, test_bytes(BLOCK_LEN, p.X));
			else
				EXPECT_EQ(r.status, StoreRead::MISSING);
		}
	}
}

// A row that is not what the store writes is reported, never read past or
// trusted, and the rows around it still read.
TEST(WorldStore, DamagedRowsAreReported)
{
	const std::vector<u8> too_long = zstd_frame(test_bytes(BLOCK_LEN + 1, 1));
	std::vector<u8> truncated = zstd_frame(test_bytes(BLOCK_LEN, 2, false));
	truncated.resize(truncated.size() / 2);
	std::vector<u8> no_content_size(64);
	{
		// A streamed frame says nothing of its length up front.
		std::vector<u8> content = test_bytes(100, 3);
		ZSTD_CCtx *cctx = ZSTD_createCCtx();
		ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
		ZSTD_outBuffer out = {no_content_size.data(), no_content_size.size(), 0};
		ZSTD_inBuffer in = {content.data(), content.size(), 0};
		ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
		no_content_size.resize(out.pos);
		ZSTD_freeCCtx(cctx);
	}
	struct Case { const char *name; std::string value; };
	const Case cases[] = {
		{"junk bytes", "x'" + hex(test_bytes(300, 4, false)) + "'"},
		{"an empty blob", "x''"},
		{"a longer block than the format's", "x'" + hex(too_long) + "'"},
		{"a frame cut short", "x'" + hex(truncated) + "'"},
		{"a frame without its length", "x'" + hex(no_content_size) + "'"},
		{"more stored bytes than any block compresses to",
				"x'" + hex(test_bytes(ZSTD_compressBound(BLOCK_LEN) + 1, 5, false)) + "'"},
		{"text", "'block'"},
		{"an integer", "8194"},
	};
	TempDir tmp;
	std::vector<u8> good = test_bytes(BLOCK_LEN, 9);
	{
		std::unique_ptr<WorldStore> store = open_ok(tmp.path());
		WorldStore::Batch batch = store->begin();
		ASSERT_TRUE(batch.putBlock(v3s16(0, 0, 0), good.data(), good.size()).ok());
		ASSERT_TRUE(batch.commit().ok());
	}
	std::string sql = "BEGIN;";
	for (size_t i = 0; i < std::size(cases); i++) {
		sql += "INSERT INTO blocks (pos, data) VALUES (" + std::to_string(i + 1) + ", " +
				cases[i].value + ");";
	}
	sql += "INSERT INTO meta (name, value) VALUES ('seed', x'00');"
			"INSERT INTO master_heightmap (id, data) VALUES (0, x'0102');"
			"COMMIT;";
	raw_exec(tmp.path(), sql);

	std::unique_ptr<WorldStore> store = open_ok(tmp.path());
	for (size_t i = 0; i < std::size(cases); i++) {
		StoreRead r = store->readBlock(v3s16(0, (s16)(i + 1), 0), BLOCK_LEN);
		EXPECT_EQ(r.status, StoreRead::DAMAGED) << cases[i].name;
		EXPECT_EQ(r.error.fault, StoreFault::DAMAGED) << cases[i].name;
		EXPECT_NE(r.error.message.find("block (0," + std::to_string(i + 1) + ",0)"), std::string::npos)
				<< r.error.message;
		EXPECT_TRUE(r.bytes.empty()) << cases[i].name;
	}
	expect_found(store->readBlock(v3s16(0, 0, 0), BLOCK_LEN), good);
	// The bound is the caller's: the same row is whole for a larger one.
	EXPECT_EQ(store->readBlock(v3s16(0, 0, 0), BLOCK_LEN - 1).status, StoreRead::DAMAGED);
	EXPECT_EQ(store->readMasterHeightmap(1 << 20).status, StoreRead::DAMAGED);
	u64 seed = 0;
	EXPECT_EQ(store->readMeta(WorldMeta::SEED, seed), StoreRead::DAMAGED);
}

// Files that are no store this program may use are refused with a status
// that says why, and left as they are.
TEST(WorldStore, OpenRefusesWhatItCannotUse)
{
	enum Made { BY_THE_STORE, BY_ANOTHER_PROGRAM, AS_JUNK, NOT_AT_ALL };
	struct Case
	{
		const char *name;
		Made made;
		const char *sql; // then run on the file
		StoreFault fault;
		const char *message;
	};
	const Case cases[] = {
		{"a newer schema", BY_THE_STORE, "UPDATE meta SET value = 3 WHERE name = 'schema_version'",
				StoreFault::DAMAGED, "schema version 3 is newer than this program's 2"},
		{"no schema version", BY_THE_STORE, "DELETE FROM meta WHERE name = 'schema_version'",
				StoreFault::DAMAGED, "no schema version"},
		{"another program's database", BY_ANOTHER_PROGRAM, "CREATE TABLE t (x)",
				StoreFault::DAMAGED, "no world store"},
		{"junk", AS_JUNK, nullptr, StoreFault::DAMAGED, "not a database"},
		{"a missing directory", NOT_AT_ALL, nullptr, StoreFault::OTHER, "cannot open"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir tmp;
		std::string dir = c.made == NOT_AT_ALL ? tmp / "missing" : tmp.path();
		std::string path = dir + "/" + WORLD_STORE_FILE_NAME;
		if (c.made == BY_THE_STORE)
			open_ok(dir);
		if (c.made == AS_JUNK)
			std::ofstream(path) << std::string(4096, 'j');
		if (c.sql != nullptr)
			raw_exec(dir, c.sql);
		std::string before = read_file(path);
		StoreStatus status;
		EXPECT_EQ(WorldStore::open(dir, status), nullptr);
		EXPECT_EQ(status.fault, c.fault) << status.message;
		EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
		EXPECT_NE(status.message.find(WORLD_STORE_FILE_NAME), std::string::npos) << status.message;
		EXPECT_EQ(read_file(path), before);
		EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
	}
}

// A reader on a connection of its own (a loader thread) sees the last
// commit while a save is open, without waiting for it.
TEST(WorldStore, SecondConnectionReadsLastCommitDuringSave)
{
	TempDir tmp;
	std::unique_ptr<WorldStore> writer = open_ok(tmp.path());
	std::unique_ptr<WorldStore> reader = open_ok(tmp.path());
	std::vector<u8> first = test_bytes(BLOCK_LEN, 1), second = test_bytes(BLOCK_LEN, 2);
	{
		WorldStore::Batch batch = writer->begin();
		ASSERT_TRUE(batch.putBlock(v3s16(1, 2, 3), first.data(), first.size()).ok());
		ASSERT_TRUE(batch.commit().ok());
	}
	WorldStore::Batch batch = writer->begin();
	ASSERT_TRUE(batch.putBlock(v3s16(1, 2, 3), second.data(), second.size()).ok());
	expect_found(reader->readBlock(v3s16(1, 2, 3), BLOCK_LEN), first);
	ASSERT_TRUE(batch.commit().ok());
	expect_found(reader->readBlock(v3s16(1, 2, 3), BLOCK_LEN), second);
}

// A disk that fills in the middle of a save: the save fails with FULL and
// SQLite's words, and every earlier save reads back whole, at once and
// after reopening.
TEST(WorldStore, FullDiskFailsTheSaveAndKeepsEarlierOnes)
{
	TempDir tmp;
	SmallFs small(tmp.path(), 1024);
	if (!small.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	const int BLOCKS_PER_SAVE = 16;
	std::unique_ptr<WorldStore> store = open_ok(small.path());
	StoreStatus failure;
	int committed = 0;
	for (int save = 0; save < 200 && failure.ok(); save++) {
		WorldStore::Batch batch = store->begin();
		failure = batch.status();
		for (int i = 0; i < BLOCKS_PER_SAVE && failure.ok(); i++) {
			std::vector<u8> b = test_bytes(BLOCK_LEN, save * BLOCKS_PER_SAVE + i, false);
			failure = batch.putBlock(v3s16(save, 0, i), b.data(), b.size());
		}
		if (failure.ok())
			failure = batch.commit();
		if (failure.ok())
			committed++;
	}
	ASSERT_EQ(failure.fault, StoreFault::FULL) << failure.message;
	EXPECT_NE(failure.message.find("full"), std::string::npos) << failure.message;
	ASSERT_GT(committed, 0);
	auto expect_saves = [&](WorldStore &s) {
		for (int save = 0; save <= committed; save++) {
			for (int i = 0; i < BLOCKS_PER_SAVE; i++) {
				StoreRead r = s.readBlock(v3s16(save, 0, i), BLOCK_LEN);
				if (save < committed)
					expect_found(r, test_bytes(BLOCK_LEN, save * BLOCKS_PER_SAVE + i, false));
				else
					EXPECT_EQ(r.status, StoreRead::MISSING);
			}
		}
	};
	expect_saves(*store);
	store.reset();
	ASSERT_TRUE(small.resize(8192));
	store = open_ok(small.path());
	expect_saves(*store);
}

// A put that finds the disk full ends its batch: SQLite rolled the whole
// transaction back, and no later put of the batch may commit on its own.
TEST(WorldStore, APutThatFailsEndsItsBatch)
{
	TempDir tmp;
	SmallFs small(tmp.path(), 512);
	if (!small.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	std::unique_ptr<WorldStore> store = open_ok(small.path());
	WorldStore::Batch batch = store->begin();
	StoreStatus failure;
	int put = 0;
	while (failure.ok() && put < 10000) {
		std::vector<u8> b = test_bytes(BLOCK_LEN, put, false);
		failure = batch.putBlock(v3s16(0, 0, (s16)put++), b.data(), b.size());
	}
	ASSERT_EQ(failure.fault, StoreFault::FULL) << failure.message;
	std::vector<u8> late = test_bytes(BLOCK_LEN, 1, false);
	EXPECT_FALSE(batch.putBlock(v3s16(1, 0, 0), late.data(), late.size()).ok());
	EXPECT_FALSE(batch.commit().ok());
	std::vector<v2s16> sectors;
	ASSERT_TRUE(store->listSectors(sectors).ok());
	EXPECT_TRUE(sectors.empty());
	EXPECT_EQ(store->readBlock(v3s16(1, 0, 0), BLOCK_LEN).status, StoreRead::MISSING);
}

// Sectors are listed once each, by a heightmap or a block; a quarantined
// row leaves its table for the quarantine table, as it was stored.
TEST(WorldStore, SectorsAreListedAndRowsQuarantined)
{
	TempDir tmp;
	std::unique_ptr<WorldStore> store = open_ok(tmp.path());
	std::vector<u8> b = test_bytes(BLOCK_LEN, 3);
	{
		WorldStore::Batch batch = store->begin();
		for (v3s16 p : {v3s16(-1, 5, 2), v3s16(-1, -7, 2), v3s16(4, 0, -4)})
			ASSERT_TRUE(batch.putBlock(p, b.data(), b.size()).ok());
		ASSERT_TRUE(batch.putSectorHeightmap(v2s16(4, -4), b.data(), 100).ok());
		ASSERT_TRUE(batch.putSectorHeightmap(v2s16(-32768, 32767), b.data(), 100).ok());
		ASSERT_TRUE(batch.commit().ok());
	}
	std::vector<v2s16> sectors;
	ASSERT_TRUE(store->listSectors(sectors).ok());
	std::sort(sectors.begin(), sectors.end());
	EXPECT_EQ(sectors, (std::vector<v2s16>{v2s16(-32768, 32767), v2s16(-1, 2), v2s16(4, -4)}));

	{
		WorldStore::Batch batch = store->begin();
		ASSERT_TRUE(batch.quarantineBlock(v3s16(-1, -7, 2), "test").ok());
		ASSERT_TRUE(batch.quarantineSectorHeightmap(v2s16(4, -4), "test").ok());
		// A row that is not there: nothing to move.
		ASSERT_TRUE(batch.quarantineBlock(v3s16(9, 9, 9), "test").ok());
		ASSERT_TRUE(batch.commit().ok());
	}
	s64 rows = 0;
	ASSERT_TRUE(store->countQuarantined(rows).ok());
	EXPECT_EQ(rows, 2);
	EXPECT_EQ(store->readBlock(v3s16(-1, -7, 2), BLOCK_LEN).status, StoreRead::MISSING);
	expect_found(store->readBlock(v3s16(-1, 5, 2), BLOCK_LEN), b);
	EXPECT_EQ(store->readSectorHeightmap(v2s16(4, -4), BLOCK_LEN).status, StoreRead::MISSING);
}

// A store on a file system that became read-only is refused with
// READ_ONLY, and is whole once it may be written again.
TEST(WorldStore, ReadOnlyDiskIsRefusedOrReadAsCommittedAndKeepsTheStore)
{
	TempDir tmp;
	SmallFs small(tmp.path(), 1024);
	if (!small.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	std::vector<u8> b = test_bytes(BLOCK_LEN, 7);
	{
		std::unique_ptr<WorldStore> store = open_ok(small.path());
		WorldStore::Batch batch = store->begin();
		ASSERT_TRUE(batch.putBlock(v3s16(0, 0, 0), b.data(), b.size()).ok());
		ASSERT_TRUE(batch.commit().ok());
	}
	ASSERT_TRUE(small.makeReadOnly());
	StoreStatus status;
	EXPECT_EQ(WorldStore::open(small.path(), status), nullptr);
	EXPECT_EQ(status.fault, StoreFault::READ_ONLY) << status.message;
	EXPECT_NE(status.message.find("read-only"), std::string::npos) << status.message;
	{
		// Asked to, it reads the last commit, and refuses every write.
		std::unique_ptr<WorldStore> store =
				WorldStore::open(small.path(), status, WorldStore::Unwritable::READ);
		ASSERT_NE(store, nullptr) << status.message;
		EXPECT_TRUE(store->readOnly());
		expect_found(store->readBlock(v3s16(0, 0, 0), BLOCK_LEN), b);
		WorldStore::Batch batch = store->begin();
		StoreStatus put = batch.putBlock(v3s16(1, 0, 0), b.data(), b.size());
		if (put.ok())
			put = batch.commit();
		EXPECT_EQ(put.fault, StoreFault::READ_ONLY) << put.message;
	}
	ASSERT_TRUE(small.resize(1024));
	std::unique_ptr<WorldStore> store = open_ok(small.path());
	expect_found(store->readBlock(v3s16(0, 0, 0), BLOCK_LEN), b);
}
