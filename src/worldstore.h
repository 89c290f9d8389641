#pragma once
// The world's store: one SQLite database in the map directory holding every
// block, heightmap and the world's metadata, written a whole save at a time.

#include "types.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

// The database file's name inside the map directory.
const char WORLD_STORE_FILE_NAME[] = "world.sqlite";
// The layout below; a file of a later version is refused, never changed.
const s64 WORLD_STORE_SCHEMA_VERSION = 2;

// What went wrong in a call that can fail for reasons of the disk or the
// file. NONE when it succeeded.
enum class StoreFault
{
	NONE,
	FULL,      // no room left on the file system
	READ_ONLY, // the file or its directory cannot be written
	IO,        // the operating system reported an I/O error
	BUSY,      // another connection held the file for too long
	DAMAGED,   // the file is no world store, or not of a version we read
	OTHER,
};

struct StoreStatus
{
	StoreFault fault = StoreFault::NONE;
	// What was being done and SQLite's words for what failed; empty when
	// fault is NONE.
	std::string message;
	bool ok() const { return fault == StoreFault::NONE; }
};

// One row read back.
struct StoreRead
{
	enum Status
	{
		FOUND,   // bytes hold the row, decompressed
		MISSING, // no such row
		DAMAGED, // the row is there but is not what the store writes: it
		         // does not decompress, or is longer than the caller allows
		FAILED,  // the read itself failed (status says why)
	};
	Status status = MISSING;
	std::vector<u8> bytes;
	// Why, for DAMAGED and FAILED.
	StoreStatus error;
};

// The metadata rows, each a 64-bit value.
enum class WorldMeta
{
	FORMAT_VERSION, // the serialization version the world was written with
	SEED,           // the seed its terrain is generated from
	TIME_OF_DAY,    // the time of day when it was last saved, 0..23999
};

// Schema (version 2). Every table is keyed by an integer made of the
// coordinates as unsigned 16-bit values (so -1 is 0xffff), ordered so that
// a sector's blocks form one range:
//
//   table             | key column                          | value column
//   meta              | name TEXT                           | value INTEGER
//   blocks            | pos INTEGER = X << 32 | Z << 16 | Y | data BLOB
//   sector_heightmaps | pos INTEGER = X << 16 | Z           | data BLOB
//   sector_terrain    | pos INTEGER = X << 16 | Z           | version INTEGER
//   master_heightmap  | id INTEGER = 0 (one row)            | data BLOB
//   quarantine        | id INTEGER (in the order put there) | kind TEXT, pos INTEGER,
//                     |                                     | data BLOB, why TEXT
//
// quarantine keeps damaged rows moved out of blocks ("block") and
// sector_heightmaps ("sector_heightmap"), as they were stored, with what
// was wrong with them; nothing reads them back.
//
// sector_terrain holds the terrain version (mapsector.h) of the sectors made
// in a later one than the first; version 1 of the schema lacks the table,
// and opening such a file for writing adds it (all its sectors are of the
// first terrain).
//
// meta holds "schema_version" (this layout's version), "format_version",
// "seed" and "time_of_day" (once a server has saved the world). Each data
// BLOB is one zstd frame with its content size, holding exactly what the
// file of the same thing in the file tree holds: a format version byte and
// the block or heightmap format.
//
// The file is in WAL mode with full synchronisation: a commit is on the
// disk when commit() returns, and a process killed at any moment leaves
// the last committed state whole.
//
// Threads: a WorldStore is one connection to the file. Call each object
// from one thread at a time; a thread that works beside it (a loader that
// reads while a writer saves) opens its own WorldStore on the same
// directory. Readers see the last commit and never wait for a writer; two
// writers take turns, each waiting up to BUSY_TIMEOUT_MS.
class WorldStore
{
public:
	static constexpr int BUSY_TIMEOUT_MS = 5000;

	// How open treats a store it may not write.
	enum class Unwritable
	{
		REFUSE,
		// Read it as its last commit left it, when nothing beside it says a
		// connection is open or was killed before folding its journal in;
		// every write then fails with READ_ONLY. Only for a caller that
		// holds the map directory's lock, so that no writer can come.
		READ,
	};

	// Opens dir/world.sqlite, creating it (and its tables) when it does not
	// exist; dir must exist. Null with status saying why when the file
	// cannot be opened or written (unless unwritable allows reading it), is
	// no world store, or has a newer schema.
	static std::unique_ptr<WorldStore> open(const std::string &dir, StoreStatus &status,
			Unwritable unwritable = Unwritable::REFUSE);
	// Opens an existing dir/world.sqlite for reading only, whoever may
	// write it: never creates, converts or writes anything, and takes no
	// lock a writer waits for (a reader of a store in WAL mode sees the last
	// commit). Null with status saying why when there is no store there or
	// it cannot be read. Every write of it fails with READ_ONLY.
	static std::unique_ptr<WorldStore> openReadOnly(const std::string &dir, StoreStatus &status);
	// Whether the store was opened for reading only.
	bool readOnly() const { return m_read_only; }
	~WorldStore();
	WorldStore(const WorldStore &) = delete;
	WorldStore &operator=(const WorldStore &) = delete;

	const std::string &path() const { return m_path; }

	// Reads return the row's bytes when they decompress to at most
	// max_len bytes; a longer or undecodable row is DAMAGED.
	StoreRead readBlock(v3s16 p, size_t max_len);
	StoreRead readSectorHeightmap(v2s16 p, size_t max_len);
	StoreRead readMasterHeightmap(size_t max_len);
	// FOUND with the value in value, MISSING, DAMAGED (not an integer) or
	// FAILED.
	StoreRead::Status readMeta(WorldMeta key, u64 &value, StoreStatus *error = nullptr);
	// FOUND with the sector's terrain version byte in version, MISSING,
	// DAMAGED (not a byte) or FAILED.
	StoreRead::Status readSectorTerrain(v2s16 p, u8 &version, StoreStatus *error = nullptr);
	// The heights (Y) of the blocks stored for the sector at p, ascending.
	StoreStatus listSectorBlocks(v2s16 p, std::vector<s16> &heights);
	// Every sector with a heightmap or a block stored, each once.
	StoreStatus listSectors(std::vector<v2s16> &sectors);
	// Rows in the quarantine table.
	StoreStatus countQuarantined(s64 &rows);

	// A write batch: one transaction that put*() fill and commit() ends.
	// Nothing of it is seen by other connections, or survives a crash,
	// before commit() returns ok. A batch ended without a successful
	// commit (dropped, or its commit failed) is rolled back whole, and the
	// store keeps its last committed state.
	class Batch
	{
	public:
		~Batch();
		Batch(Batch &&other) noexcept;
		Batch(const Batch &) = delete;
		Batch &operator=(const Batch &) = delete;
		Batch &operator=(Batch &&) = delete;

		// Whether the transaction began; every put on a batch that did
		// not fails with the status of begin().
		const StoreStatus &status() const { return m_status; }
		// Each put adds or replaces one row; data is copied (compressed).
		StoreStatus putBlock(v3s16 p, const u8 *data, size_t len);
		StoreStatus putSectorHeightmap(v2s16 p, const u8 *data, size_t len);
		StoreStatus putMasterHeightmap(const u8 *data, size_t len);
		StoreStatus putMeta(WorldMeta key, u64 value);
		StoreStatus putSectorTerrain(v2s16 p, u8 version);
		// Moves the stored row of the block (or sector heightmap) at p into
		// the quarantine table, with why; nothing when there is no row.
		StoreStatus quarantineBlock(v3s16 p, const std::string &why);
		StoreStatus quarantineSectorHeightmap(v2s16 p, const std::string &why);
		// Makes every put of the batch durable at once. On failure the
		// batch is rolled back and the status says why. Once per batch.
		StoreStatus commit();

	private:
		friend class WorldStore;
		explicit Batch(WorldStore *store);
		StoreStatus putData(sqlite3_stmt *stmt, s64 key, const u8 *data, size_t len);
		StoreStatus quarantine(const char *kind, int copy, int remove, s64 key,
				const std::string &why);
		// Ends the batch when a failed statement took the transaction
		// with it, so that no later put runs outside of it.
		StoreStatus checked(StoreStatus status);
		void rollback();
		// What a put or commit on a batch that is not open returns.
		StoreStatus ended() const;

		WorldStore *m_store; // not owned; outlives the batch
		StoreStatus m_status;
		bool m_open = false;
	};
	// At most one batch of a store is open at a time.
	Batch begin();

	// zstd level of the rows. On generated blocks (bench/worldstore_bench.cpp)
	// it compresses nine times as fast as zlib's default and decompresses
	// eight times as fast, for rows 6% larger; higher levels save a fifth
	// of the bytes for nine times the time.
	static constexpr int COMPRESSION_LEVEL = 3;

private:
	WorldStore(sqlite3 *db, const std::string &path);
	// The store around a connection that sqlite3_open_v2 made with result
	// rc (closed with the store), set up for use; null with status saying
	// why when the open failed.
	static std::unique_ptr<WorldStore> adopt(sqlite3 *db, int rc, const std::string &path,
			bool read_only, StoreStatus &status);
	// Every statement; those of tables that a file of schema version
	// lacks stay null.
	StoreStatus prepareAll(s64 version);
	// The file's schema version, 0 for a file without tables; DAMAGED for
	// one that is not ours or is newer. Writes nothing.
	StoreStatus readSchemaVersion(s64 &version);
	StoreStatus createSchema();
	// Brings a file of an earlier schema up to this one, in one transaction.
	StoreStatus migrate();
	// Runs sql in a transaction of its own, rolled back when it fails.
	StoreStatus execTransaction(const std::string &sql, const char *doing);
	StoreStatus exec(const char *sql, const char *doing);
	// Steps stmt, bound by the caller, for a row of one integer into
	// value; what names the row in messages (error says why it is not
	// FOUND or MISSING). Resets stmt.
	StoreRead::Status readInteger(sqlite3_stmt *stmt, s64 &value, const std::string &what,
			StoreStatus &error);
	// what names the row in messages.
	StoreRead readData(sqlite3_stmt *stmt, s64 key, size_t max_len, const std::string &what);
	// Compresses one row into out; false when zstd cannot (for want of
	// memory).
	bool compress(const u8 *data, size_t len, std::vector<u8> &out);
	// The status of SQLite result code rc, saying what was being done.
	StoreStatus fail(int rc, const char *doing) const;

	sqlite3 *m_db; // owned: closed by the destructor
	std::string m_path;
	bool m_read_only = false;
	// zstd's working memory, kept between rows; owned, may be null when
	// it could not be had (open() then refuses the store).
	ZSTD_CCtx_s *m_cctx;
	ZSTD_DCtx_s *m_dctx;
	bool m_batch_open = false;

	// Prepared once at open and kept for the connection's life; finalized
	// by the destructor.
	enum Statement
	{
		BEGIN,
		COMMIT,
		ROLLBACK,
		PUT_BLOCK,
		GET_BLOCK,
		LIST_BLOCKS,
		PUT_SECTOR_HEIGHTMAP,
		GET_SECTOR_HEIGHTMAP,
		PUT_MASTER_HEIGHTMAP,
		GET_MASTER_HEIGHTMAP,
		PUT_META,
		GET_META,
		LIST_SECTORS,
		COUNT_QUARANTINED,
		QUARANTINE_BLOCK,
		DELETE_BLOCK,
		QUARANTINE_SECTOR_HEIGHTMAP,
		DELETE_SECTOR_HEIGHTMAP,
		// Null in a file of schema 1 opened for reading only, which has no
		// such table: it holds no terrain row.
		PUT_SECTOR_TERRAIN,
		GET_SECTOR_TERRAIN,
		STATEMENT_COUNT,
	};
	sqlite3_stmt *m_stmt[STATEMENT_COUNT] = {};

	// Operators' copies of the store (worldbackup.h), which read it while a
	// server writes it through connections of its own.
public:
	// Pins the last commit for this connection's reads until endSnapshot():
	// every read between them sees that commit and no later one, while
	// other connections go on committing. Not while a batch is open.
	StoreStatus beginSnapshot();
	void endSnapshot();
	// The positions of every block row and every sector heightmap row, in
	// key order.
	StoreStatus listRows(std::vector<v3s16> &blocks, std::vector<v2s16> &sector_heightmaps);
	// Copies the last commit, whole, into a new SQLite file at path (which
	// nothing else may have open) with SQLite's online backup,
	// pages_per_step pages at a time; progress(pages copied, pages in all)
	// after each step. Writers on other connections go on committing
	// meanwhile, and what they commit is not part of the copy. On failure
	// the status names path when the copy could not be written.
	StoreStatus copyTo(const std::string &path, int pages_per_step,
			const std::function<void(int copied, int total)> &progress);

private:
	bool m_snapshot_open = false;
};
