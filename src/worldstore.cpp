// The world's store in one SQLite file: the schema table is in worldstore.h.

#include "worldstore.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <utility>

namespace
{

// Statement texts, indexed by WorldStore::Statement.
const char *const STATEMENT_SQL[] = {
	"BEGIN IMMEDIATE",
	"COMMIT",
	"ROLLBACK",
	"INSERT OR REPLACE INTO blocks (pos, data) VALUES (?1, ?2)",
	"SELECT data FROM blocks WHERE pos = ?1",
	"SELECT pos FROM blocks WHERE pos >= ?1 AND pos < ?2 ORDER BY pos",
	"INSERT OR REPLACE INTO sector_heightmaps (pos, data) VALUES (?1, ?2)",
	"SELECT data FROM sector_heightmaps WHERE pos = ?1",
	"INSERT OR REPLACE INTO master_heightmap (id, data) VALUES (?1, ?2)",
	"SELECT data FROM master_heightmap WHERE id = ?1",
	"INSERT OR REPLACE INTO meta (name, value) VALUES (?1, ?2)",
	"SELECT value FROM meta WHERE name = ?1",
	"SELECT pos >> 16 AS sector FROM blocks UNION SELECT pos FROM sector_heightmaps",
	"SELECT count(*) FROM quarantine",
	"INSERT INTO quarantine (kind, pos, data, why) SELECT ?2, pos, data, ?3 FROM blocks WHERE pos = ?1",
	"DELETE FROM blocks WHERE pos = ?1",
	"INSERT INTO quarantine (kind, pos, data, why) SELECT ?2, pos, data, ?3 FROM sector_heightmaps WHERE pos = ?1",
	"DELETE FROM sector_heightmaps WHERE pos = ?1",
	"INSERT OR REPLACE INTO sector_terrain (pos, version) VALUES (?1, ?2)",
	"SELECT version FROM sector_terrain WHERE pos = ?1",
};

const char SCHEMA_VERSION_NAME[] = "schema_version";

// Names of the meta rows, indexed by WorldMeta.
const char *const META_NAMES[] = {
	"format_version",
	"seed",
	"time_of_day",
};

// Made also in a file of this version that predates it; nothing depends on
// it but the operator who looks.
#define SECTOR_TERRAIN_TABLE_SQL "CREATE TABLE IF NOT EXISTS sector_terrain (pos INTEGER PRIMARY KEY, " \
	"version INTEGER NOT NULL);"

#define QUARANTINE_TABLE_SQL "CREATE TABLE IF NOT EXISTS quarantine (id INTEGER PRIMARY KEY, " \
	"kind TEXT NOT NULL, pos INTEGER NOT NULL, data BLOB, why TEXT NOT NULL);"

const char CREATE_TABLES_SQL[] =
	"CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
	"CREATE TABLE IF NOT EXISTS blocks (pos INTEGER PRIMARY KEY, data BLOB NOT NULL);"
	"CREATE TABLE IF NOT EXISTS sector_heightmaps (pos INTEGER PRIMARY KEY, data BLOB NOT NULL);"
	"CREATE TABLE IF NOT EXISTS master_heightmap (id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
	SECTOR_TERRAIN_TABLE_SQL
	QUARANTINE_TABLE_SQL;

s64 block_key(v3s16 p)
{
	return ((s64)(u16)p.X << 32) | ((s64)(u16)p.Z << 16) | (u16)p.Y;
}

s64 sector_key(v2s16 p)
{
	return ((s64)(u16)p.X << 16) | (u16)p.Y;
}

// What result code rc means for the caller; errno (SQLite's last system
// error) tells a full or read-only disk from other failures to open or
// write, which SQLite reports alike.
StoreFault fault_of(int rc, int error)
{
	switch (rc & 0xff) {
	case SQLITE_OK:
	case SQLITE_DONE:
	case SQLITE_ROW:
		return StoreFault::NONE;
	case SQLITE_FULL:
		return StoreFault::FULL;
	case SQLITE_READONLY:
	case SQLITE_PERM:
		return StoreFault::READ_ONLY;
	case SQLITE_IOERR:
	case SQLITE_CANTOPEN:
		if (error == ENOSPC || error == EDQUOT)
			return StoreFault::FULL;
		if (error == EROFS || error == EACCES || error == EPERM)
			return StoreFault::READ_ONLY;
		return (rc & 0xff) == SQLITE_IOERR ? StoreFault::IO : StoreFault::OTHER;
	case SQLITE_BUSY:
	case SQLITE_LOCKED:
		return StoreFault::BUSY;
	case SQLITE_NOTADB:
	case SQLITE_CORRUPT:
	case SQLITE_SCHEMA:
		return StoreFault::DAMAGED;
	default:
		return StoreFault::OTHER;
	}
}

// The status of result code rc of connection db (may be null) to the file
// at path, saying what was being done.
StoreStatus status_of(sqlite3 *db, int rc, const std::string &path, const char *doing)
{
	// Read first: SQLite keeps the system's error of a failed open, but
	// not of a failed write or flush, whose errno the call leaves behind.
	int last_errno = errno;
	int error = db != nullptr ? sqlite3_system_errno(db) : 0;
	if (error == 0 && (rc & 0xff) == SQLITE_IOERR)
		error = last_errno;
	StoreFault fault = fault_of(rc, error);
	if (fault == StoreFault::NONE)
		return StoreStatus{};
	std::string why = db != nullptr ? sqlite3_errmsg(db) : "";
	if (why == "not an error" || why.empty())
		why = sqlite3_errstr(rc);
	if (error != 0 && (fault == StoreFault::FULL || fault == StoreFault::READ_ONLY ||
			fault == StoreFault::IO || fault == StoreFault::OTHER))
		why += std::string(" (") + strerror(error) + ")";
	return StoreStatus{fault, path + ": " + doing + ": " + why};
}

// Resets the statement when the scope ends, so that a read never keeps the
// file's read lock (or a write its row) past its call.
class StatementUse
{
public:
	explicit StatementUse(sqlite3_stmt *stmt) : m_stmt(stmt) {}
	~StatementUse()
	{
		sqlite3_reset(m_stmt);
		sqlite3_clear_bindings(m_stmt);
	}
	StatementUse(const StatementUse &) = delete;
	StatementUse &operator=(const StatementUse &) = delete;

private:
	sqlite3_stmt *m_stmt;
};

StoreStatus damaged(std::string message)
{
	return StoreStatus{StoreFault::DAMAGED, std::move(message)};
}

} // namespace

WorldStore::WorldStore(sqlite3 *db, const std::string &path)
	: m_db(db), m_path(path), m_cctx(ZSTD_createCCtx()), m_dctx(ZSTD_createDCtx())
{
}

WorldStore::~WorldStore()
{
	assert(!m_batch_open);
	for (sqlite3_stmt *stmt : m_stmt)
		sqlite3_finalize(stmt);
	sqlite3_close_v2(m_db);
	ZSTD_freeCCtx(m_cctx);
	ZSTD_freeDCtx(m_dctx);
}

StoreStatus WorldStore::fail(int rc, const char *doing) const
{
	return status_of(m_db, rc, m_path, doing);
}

namespace
{

// path as an SQLite URI naming the file, which SQLite takes as unchanging
// (it then needs no shared-memory file beside it, which a read-only medium
// could not hold).
std::string immutable_uri(const std::string &path)
{
	static const char hex[] = "0123456789abcdef";
	std::string uri = "file:";
	for (unsigned char c : path) {
		if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
			uri += (char)c;
		} else {
			uri += '%';
			uri += hex[c >> 4];
			uri += hex[c & 15];
		}
	}
	return uri + "?immutable=1";
}

// Whether the store at path holds all its commits in itself: no journal or
// shared memory beside it, which an open connection, or one killed before
// it folded its journal in, leaves.
bool holds_every_commit(const std::string &path)
{
	struct stat st;
	return lstat((path + "-wal").c_str(), &st) != 0 && errno == ENOENT &&
			lstat((path + "-shm").c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

std::unique_ptr<WorldStore> WorldStore::adopt(sqlite3 *db, int rc, const std::string &path,
		bool read_only, StoreStatus &status)
{
	// Even a failed open hands back a handle, for the message.
	std::unique_ptr<WorldStore> store(new WorldStore(db, path));
	store->m_read_only = read_only;
	if (db == nullptr || store->m_cctx == nullptr || store->m_dctx == nullptr) {
		status = StoreStatus{StoreFault::OTHER, path + ": cannot open: out of memory"};
		return nullptr;
	}
	if (rc != SQLITE_OK) {
		status = store->fail(rc, "cannot open");
		return nullptr;
	}
	sqlite3_extended_result_codes(db, 1);
	sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
	return store;
}

std::unique_ptr<WorldStore> WorldStore::open(const std::string &dir, StoreStatus &status,
		Unwritable unwritable)
{
	std::string path = dir + "/" + WORLD_STORE_FILE_NAME;
	sqlite3 *db = nullptr;
	int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
	// SQLite falls back to reading a file it may not write; a world that
	// cannot be saved is served only where the caller asks for it, read as
	// it was last committed.
	bool read_only = rc == SQLITE_OK && db != nullptr && sqlite3_db_readonly(db, "main") == 1;
	if (read_only && unwritable == Unwritable::READ && holds_every_commit(path)) {
		sqlite3_close_v2(db);
		db = nullptr;
		rc = sqlite3_open_v2(immutable_uri(path).c_str(), &db,
				SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
	} else if (read_only) {
		sqlite3_close_v2(db);
		status = StoreStatus{StoreFault::READ_ONLY, path + ": cannot open: the file is read-only"};
		return nullptr;
	}
	std::unique_ptr<WorldStore> store = adopt(db, rc, path, read_only, status);
	if (store == nullptr)
		return nullptr;
	// Checked before anything is written, so that a file that is not ours
	// or is newer is left exactly as it was.
	s64 version = 0;
	status = store->readSchemaVersion(version);
	if (status.ok() && read_only) {
		// Nothing can be changed: the writes fail as they come. A file
		// without tables is no world, and cannot be made one.
		if (version == 0)
			status = StoreStatus{StoreFault::READ_ONLY, path + ": cannot open: the file is read-only"};
	} else if (status.ok()) {
		status = store->exec("PRAGMA journal_mode = WAL", "cannot switch to WAL mode");
		if (status.ok())
			status = store->exec("PRAGMA synchronous = FULL", "cannot set synchronous writes");
		if (status.ok() && version == 0)
			status = store->createSchema();
		else if (status.ok())
			status = store->exec(QUARANTINE_TABLE_SQL, "cannot create the quarantine table");
		if (status.ok() && version > 0 && version < WORLD_STORE_SCHEMA_VERSION)
			status = store->migrate();
		if (status.ok())
			version = WORLD_STORE_SCHEMA_VERSION;
	}
	if (status.ok())
		status = store->prepareAll(version);
	if (!status.ok())
		return nullptr;
	return store;
}

std::unique_ptr<WorldStore> WorldStore::openReadOnly(const std::string &dir, StoreStatus &status)
{
	std::string path = dir + "/" + WORLD_STORE_FILE_NAME;
	sqlite3 *db = nullptr;
	int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
	std::unique_ptr<WorldStore> store = adopt(db, rc, path, true, status);
	if (store == nullptr)
		return nullptr;
	s64 version = 0;
	status = store->readSchemaVersion(version);
	if (status.ok() && version == 0)
		status = damaged(path + ": holds no world store");
	if (status.ok())
		status = store->prepareAll(version);
	if (!status.ok())
		return nullptr;
	return store;
}

StoreStatus WorldStore::exec(const char *sql, const char *doing)
{
	return fail(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), doing);
}

StoreStatus WorldStore::prepareAll(s64 version)
{
	static_assert(std::size(STATEMENT_SQL) == STATEMENT_COUNT, "one text per statement");
	for (int i = 0; i < STATEMENT_COUNT; i++) {
		// Tables a schema of version 1 lacks.
		if (version < 2 && (i == PUT_SECTOR_TERRAIN || i == GET_SECTOR_TERRAIN))
			continue;
		int rc = sqlite3_prepare_v3(m_db, STATEMENT_SQL[i], -1, SQLITE_PREPARE_PERSISTENT,
				&m_stmt[i], nullptr);
		if (rc != SQLITE_OK)
			return fail(rc, "cannot prepare a statement");
	}
	return StoreStatus{};
}

StoreStatus WorldStore::readSchemaVersion(s64 &version)
{
	version = 0;
	sqlite3_stmt *stmt = nullptr;
	int rc = sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_schema", -1, &stmt, nullptr);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(stmt);
	s64 tables = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
	sqlite3_finalize(stmt);
	if (rc != SQLITE_ROW)
		return fail(rc, "cannot read the schema");
	if (tables == 0)
		return StoreStatus{};
	rc = sqlite3_prepare_v2(m_db, "SELECT value FROM meta WHERE name = ?1", -1, &stmt, nullptr);
	if (rc != SQLITE_OK)
		return damaged(m_path + ": holds no world store (" + sqlite3_errmsg(m_db) + ")");
	sqlite3_bind_text(stmt, 1, SCHEMA_VERSION_NAME, -1, SQLITE_STATIC);
	rc = sqlite3_step(stmt);
	bool is_integer = rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER;
	version = is_integer ? sqlite3_column_int64(stmt, 0) : 0;
	sqlite3_finalize(stmt);
	if (rc != SQLITE_ROW && rc != SQLITE_DONE)
		return fail(rc, "cannot read the schema version");
	if (!is_integer)
		return damaged(m_path + ": holds no schema version: no world store");
	if (version > WORLD_STORE_SCHEMA_VERSION) {
		return damaged(m_path + ": schema version " + std::to_string(version) +
				" is newer than this program's " + std::to_string(WORLD_STORE_SCHEMA_VERSION) +
				": open it with a newer program");
	}
	if (version < 1)
		return damaged(m_path + ": schema version " + std::to_string(version) + " is not valid");
	return StoreStatus{};
}

StoreStatus WorldStore::execTransaction(const std::string &sql, const char *doing)
{
	StoreStatus status = exec("BEGIN IMMEDIATE", "cannot begin");
	if (!status.ok())
		return status;
	status = exec(sql.c_str(), doing);
	if (status.ok())
		status = exec("COMMIT", "cannot commit");
	if (!status.ok() && sqlite3_get_autocommit(m_db) == 0)
		sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
	return status;
}

StoreStatus WorldStore::createSchema()
{
	// Another connection may have made them since we looked.
	return execTransaction(std::string(CREATE_TABLES_SQL) +
			"INSERT OR IGNORE INTO meta (name, value) VALUES ('" + SCHEMA_VERSION_NAME + "', " +
			std::to_string(WORLD_STORE_SCHEMA_VERSION) + ");", "cannot create the tables");
}

StoreStatus WorldStore::migrate()
{
	// Version 1 lacks only the terrain table.
	return execTransaction(std::string(SECTOR_TERRAIN_TABLE_SQL) + "UPDATE meta SET value = " +
			std::to_string(WORLD_STORE_SCHEMA_VERSION) + " WHERE name = '" + SCHEMA_VERSION_NAME + "';",
			"cannot bring the schema up to date");
}

bool WorldStore::compress(const u8 *data, size_t len, std::vector<u8> &out)
{
	out.resize(ZSTD_compressBound(len));
	size_t n = ZSTD_compressCCtx(m_cctx, out.data(), out.size(), data, len, COMPRESSION_LEVEL);
	if (ZSTD_isError(n)) {
		out.clear();
		return false;
	}
	out.resize(n);
	return true;
}

StoreRead WorldStore::readData(sqlite3_stmt *stmt, s64 key, size_t max_len, const std::string &what)
{
	StatementUse use(stmt);
	StoreRead r;
	sqlite3_bind_int64(stmt, 1, key);
	int rc = sqlite3_step(stmt);
	if (rc == SQLITE_DONE)
		return r;
	if (rc != SQLITE_ROW) {
		r.status = StoreRead::FAILED;
		r.error = fail(rc, ("cannot read " + what).c_str());
		return r;
	}
	r.status = StoreRead::DAMAGED;
	std::string row = m_path + ": " + what;
	if (sqlite3_column_type(stmt, 0) != SQLITE_BLOB) {
		r.error = damaged(row + " holds no bytes");
		return r;
	}
	const void *src = sqlite3_column_blob(stmt, 0);
	size_t src_len = (size_t)sqlite3_column_bytes(stmt, 0);
	if (src_len > ZSTD_compressBound(max_len)) {
		r.error = damaged(row + " of " + std::to_string(src_len) +
				" stored bytes is longer than any of its kind");
		return r;
	}
	unsigned long long content = ZSTD_getFrameContentSize(src, src_len);
	if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN) {
		r.error = damaged(row + " is not compressed as the store writes it");
		return r;
	}
	if (content > max_len) {
		r.error = damaged(row + " of " + std::to_string(content) +
				" bytes is longer than the " + std::to_string(max_len) + " its kind may hold");
		return r;
	}
	r.bytes.resize((size_t)content);
	size_t n = ZSTD_decompressDCtx(m_dctx, r.bytes.data(), r.bytes.size(), src, src_len);
	if (ZSTD_isError(n) || n != content) {
		r.bytes.clear();
		r.error = damaged(row + " does not decompress: " +
				(ZSTD_isError(n) ? ZSTD_getErrorName(n) : "shorter than it says"));
		return r;
	}
	r.status = StoreRead::FOUND;
	return r;
}

StoreRead WorldStore::readBlock(v3s16 p, size_t max_len)
{
	return readData(m_stmt[GET_BLOCK], block_key(p), max_len,
			"block (" + std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z) + ")");
}

StoreRead WorldStore::readSectorHeightmap(v2s16 p, size_t max_len)
{
	return readData(m_stmt[GET_SECTOR_HEIGHTMAP], sector_key(p), max_len,
			"heightmap of sector (" + std::to_string(p.X) + "," + std::to_string(p.Y) + ")");
}

StoreRead WorldStore::readMasterHeightmap(size_t max_len)
{
	return readData(m_stmt[GET_MASTER_HEIGHTMAP], 0, max_len, "master heightmap");
}

StoreRead::Status WorldStore::readInteger(sqlite3_stmt *stmt, s64 &value, const std::string &what,
		StoreStatus &error)
{
	StatementUse use(stmt);
	error = StoreStatus{};
	int rc = sqlite3_step(stmt);
	if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
		value = sqlite3_column_int64(stmt, 0);
		return StoreRead::FOUND;
	}
	if (rc == SQLITE_ROW) {
		error = damaged(m_path + ": the " + what + " row is no integer");
		return StoreRead::DAMAGED;
	}
	if (rc != SQLITE_DONE) {
		error = fail(rc, ("cannot read the " + what).c_str());
		return StoreRead::FAILED;
	}
	return StoreRead::MISSING;
}

StoreRead::Status WorldStore::readMeta(WorldMeta key, u64 &value, StoreStatus *error)
{
	sqlite3_stmt *stmt = m_stmt[GET_META];
	sqlite3_bind_text(stmt, 1, META_NAMES[(int)key], -1, SQLITE_STATIC);
	s64 read = 0;
	StoreStatus status;
	StoreRead::Status result = readInteger(stmt, read, META_NAMES[(int)key], status);
	if (result == StoreRead::FOUND)
		value = (u64)read;
	if (error != nullptr)
		*error = status;
	return result;
}

StoreRead::Status WorldStore::readSectorTerrain(v2s16 p, u8 &version, StoreStatus *error)
{
	StoreStatus status;
	StoreRead::Status result = StoreRead::MISSING;
	sqlite3_stmt *stmt = m_stmt[GET_SECTOR_TERRAIN];
	if (stmt != nullptr) {
		const std::string what = "terrain of sector (" + std::to_string(p.X) + "," +
				std::to_string(p.Y) + ")";
		sqlite3_bind_int64(stmt, 1, sector_key(p));
		s64 value = 0;
		result = readInteger(stmt, value, what, status);
		if (result == StoreRead::FOUND && (value < 0 || value > 255)) {
			status = damaged(m_path + ": the " + what + " row is no version");
			result = StoreRead::DAMAGED;
		}
		if (result == StoreRead::FOUND)
			version = (u8)value;
	}
	if (error != nullptr)
		*error = status;
	return result;
}

StoreStatus WorldStore::listSectorBlocks(v2s16 p, std::vector<s16> &heights)
{
	sqlite3_stmt *stmt = m_stmt[LIST_BLOCKS];
	StatementUse use(stmt);
	heights.clear();
	s64 first = sector_key(p) << 16;
	sqlite3_bind_int64(stmt, 1, first);
	sqlite3_bind_int64(stmt, 2, first + 0x10000);
	int rc;
	while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
		heights.push_back((s16)(u16)(sqlite3_column_int64(stmt, 0) & 0xffff));
	if (rc != SQLITE_DONE) {
		heights.clear();
		return fail(rc, "cannot list a sector's blocks");
	}
	// The keys order heights as unsigned numbers.
	std::sort(heights.begin(), heights.end());
	return StoreStatus{};
}

StoreStatus WorldStore::listSectors(std::vector<v2s16> &sectors)
{
	sqlite3_stmt *stmt = m_stmt[LIST_SECTORS];
	StatementUse use(stmt);
	sectors.clear();
	int rc;
	while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
		s64 key = sqlite3_column_int64(stmt, 0);
		sectors.emplace_back((s16)(u16)((key >> 16) & 0xffff), (s16)(u16)(key & 0xffff));
	}
	if (rc != SQLITE_DONE) {
		sectors.clear();
		return fail(rc, "cannot list the sectors");
	}
	return StoreStatus{};
}

StoreStatus WorldStore::countQuarantined(s64 &rows)
{
	sqlite3_stmt *stmt = m_stmt[COUNT_QUARANTINED];
	StatementUse use(stmt);
	int rc = sqlite3_step(stmt);
	rows = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
	return rc == SQLITE_ROW ? StoreStatus{} : fail(rc, "cannot count the quarantined rows");
}

WorldStore::Batch WorldStore::begin()
{
	return Batch(this);
}

WorldStore::Batch::Batch(WorldStore *store) : m_store(store)
{
	assert(!store->m_batch_open);
	sqlite3_stmt *stmt = store->m_stmt[BEGIN];
	StatementUse use(stmt);
	m_status = store->fail(sqlite3_step(stmt), "cannot begin a save");
	m_open = m_status.ok();
	store->m_batch_open = m_open;
}

WorldStore::Batch::Batch(Batch &&other) noexcept
	: m_store(other.m_store), m_status(std::move(other.m_status)), m_open(other.m_open)
{
	other.m_open = false;
}

WorldStore::Batch::~Batch()
{
	rollback();
}

StoreStatus WorldStore::Batch::ended() const
{
	if (!m_status.ok())
		return m_status;
	return StoreStatus{StoreFault::OTHER, m_store->m_path + ": the save has ended"};
}

void WorldStore::Batch::rollback()
{
	if (!m_open)
		return;
	m_open = false;
	m_store->m_batch_open = false;
	// A failed statement may have rolled the transaction back already.
	if (sqlite3_get_autocommit(m_store->m_db) != 0)
		return;
	sqlite3_stmt *stmt = m_store->m_stmt[ROLLBACK];
	StatementUse use(stmt);
	sqlite3_step(stmt);
}

StoreStatus WorldStore::Batch::putData(sqlite3_stmt *stmt, s64 key, const u8 *data, size_t len)
{
	if (!m_open)
		return ended();
	std::vector<u8> packed;
	if (!m_store->compress(data, len, packed) || packed.size() > (size_t)INT_MAX)
		return StoreStatus{StoreFault::OTHER, m_store->m_path + ": cannot compress a row"};
	StatementUse use(stmt);
	sqlite3_bind_int64(stmt, 1, key);
	sqlite3_bind_blob(stmt, 2, packed.data(), (int)packed.size(), SQLITE_STATIC);
	return checked(m_store->fail(sqlite3_step(stmt), "cannot write a row"));
}

StoreStatus WorldStore::Batch::checked(StoreStatus status)
{
	// SQLite rolls the whole transaction back on some failures (a full
	// disk, an I/O error); the puts after it would each commit alone.
	if (!status.ok() && m_open && sqlite3_get_autocommit(m_store->m_db) != 0) {
		rollback();
		m_status = status;
	}
	return status;
}

StoreStatus WorldStore::Batch::quarantine(const char *kind, int copy, int remove, s64 key,
		const std::string &why)
{
	if (!m_open)
		return ended();
	{
		sqlite3_stmt *stmt = m_store->m_stmt[copy];
		StatementUse use(stmt);
		sqlite3_bind_int64(stmt, 1, key);
		sqlite3_bind_text(stmt, 2, kind, -1, SQLITE_STATIC);
		sqlite3_bind_text(stmt, 3, why.c_str(), -1, SQLITE_TRANSIENT);
		StoreStatus status = checked(m_store->fail(sqlite3_step(stmt), "cannot quarantine a row"));
		if (!status.ok())
			return status;
	}
	sqlite3_stmt *stmt = m_store->m_stmt[remove];
	StatementUse use(stmt);
	sqlite3_bind_int64(stmt, 1, key);
	return checked(m_store->fail(sqlite3_step(stmt), "cannot quarantine a row"));
}

StoreStatus WorldStore::Batch::quarantineBlock(v3s16 p, const std::string &why)
{
	return quarantine("block", QUARANTINE_BLOCK, DELETE_BLOCK, block_key(p), why);
}

StoreStatus WorldStore::Batch::quarantineSectorHeightmap(v2s16 p, const std::string &why)
{
	return quarantine("sector_heightmap", QUARANTINE_SECTOR_HEIGHTMAP, DELETE_SECTOR_HEIGHTMAP,
			sector_key(p), why);
}

StoreStatus WorldStore::Batch::putBlock(v3s16 p, const u8 *data, size_t len)
{
	return putData(m_store->m_stmt[PUT_BLOCK], block_key(p), data, len);
}

StoreStatus WorldStore::Batch::putSectorHeightmap(v2s16 p, const u8 *data, size_t len)
{
	return putData(m_store->m_stmt[PUT_SECTOR_HEIGHTMAP], sector_key(p), data, len);
}

StoreStatus WorldStore::Batch::putMasterHeightmap(const u8 *data, size_t len)
{
	return putData(m_store->m_stmt[PUT_MASTER_HEIGHTMAP], 0, data, len);
}

StoreStatus WorldStore::Batch::putMeta(WorldMeta key, u64 value)
{
	if (!m_open)
		return ended();
	sqlite3_stmt *stmt = m_store->m_stmt[PUT_META];
	StatementUse use(stmt);
	sqlite3_bind_text(stmt, 1, META_NAMES[(int)key], -1, SQLITE_STATIC);
	sqlite3_bind_int64(stmt, 2, (s64)value);
	return checked(m_store->fail(sqlite3_step(stmt), "cannot write the metadata"));
}

StoreStatus WorldStore::Batch::putSectorTerrain(v2s16 p, u8 version)
{
	if (!m_open)
		return ended();
	sqlite3_stmt *stmt = m_store->m_stmt[PUT_SECTOR_TERRAIN];
	if (stmt == nullptr)
		return StoreStatus{StoreFault::READ_ONLY, m_store->m_path + ": cannot write: the file is read-only"};
	StatementUse use(stmt);
	sqlite3_bind_int64(stmt, 1, sector_key(p));
	sqlite3_bind_int64(stmt, 2, version);
	return checked(m_store->fail(sqlite3_step(stmt), "cannot write a sector's terrain"));
}

StoreStatus WorldStore::Batch::commit()
{
	if (!m_open)
		return ended();
	StoreStatus status;
	{
		sqlite3_stmt *stmt = m_store->m_stmt[COMMIT];
		StatementUse use(stmt);
		status = m_store->fail(sqlite3_step(stmt), "cannot commit the save");
	}
	if (status.ok()) {
		m_open = false;
		m_store->m_batch_open = false;
	} else {
		rollback();
	}
	return status;
}

// Operators' copies. They prepare their statements on each call: they run
// once per copy, and the connection's statements stay as the store's own.

namespace
{

// One statement that is run to its end, its rows handed to row.
int run_statement(sqlite3 *db, const char *sql, const std::function<void(sqlite3_stmt *)> &row)
{
	sqlite3_stmt *stmt = nullptr;
	int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
	if (rc == SQLITE_OK) {
		while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
			row(stmt);
	}
	sqlite3_finalize(stmt);
	return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

} // namespace

StoreStatus WorldStore::beginSnapshot()
{
	assert(!m_batch_open && !m_snapshot_open);
	// A deferred transaction takes its snapshot at its first read, so one
	// read is made at once.
	StoreStatus status = exec("BEGIN DEFERRED", "cannot begin a read");
	if (status.ok())
		status = exec("SELECT count(*) FROM meta", "cannot begin a read");
	if (!status.ok() && sqlite3_get_autocommit(m_db) == 0)
		sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
	m_snapshot_open = status.ok();
	return status;
}

void WorldStore::endSnapshot()
{
	if (!m_snapshot_open)
		return;
	m_snapshot_open = false;
	// It wrote nothing: ending it cannot lose anything.
	if (sqlite3_get_autocommit(m_db) == 0)
		sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

StoreStatus WorldStore::listRows(std::vector<v3s16> &blocks, std::vector<v2s16> &sector_heightmaps)
{
	blocks.clear();
	sector_heightmaps.clear();
	// Keys outside the range the store makes are no rows of it: no read
	// by position reaches them, and they would name another row's position.
	int rc = run_statement(m_db, "SELECT pos FROM blocks WHERE pos >= 0 AND pos < 1 << 48 ORDER BY pos",
			[&](sqlite3_stmt *stmt) {
				u64 key = (u64)sqlite3_column_int64(stmt, 0);
				blocks.emplace_back((s16)(u16)(key >> 32), (s16)(u16)key, (s16)(u16)(key >> 16));
			});
	if (rc == SQLITE_OK) {
		rc = run_statement(m_db,
				"SELECT pos FROM sector_heightmaps WHERE pos >= 0 AND pos < 1 << 32 ORDER BY pos",
				[&](sqlite3_stmt *stmt) {
					u64 key = (u64)sqlite3_column_int64(stmt, 0);
					sector_heightmaps.emplace_back((s16)(u16)(key >> 16), (s16)(u16)key);
				});
	}
	if (rc != SQLITE_OK) {
		blocks.clear();
		sector_heightmaps.clear();
	}
	return fail(rc, "cannot list the rows");
}

StoreStatus WorldStore::copyTo(const std::string &path, int pages_per_step,
		const std::function<void(int copied, int total)> &progress)
{
	// The copy's source is this connection's snapshot: without one, each
	// step would see the latest commit, and every commit of a writer would
	// start the copy again from its first page.
	StoreStatus status = beginSnapshot();
	if (!status.ok())
		return status;
	sqlite3 *dest = nullptr;
	int rc = sqlite3_open_v2(path.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
	if (dest != nullptr)
		sqlite3_extended_result_codes(dest, 1);
	if (rc != SQLITE_OK) {
		status = status_of(dest, rc, path, "cannot create the copy");
	} else {
		sqlite3_backup *backup = sqlite3_backup_init(dest, "main", m_db, "main");
		if (backup == nullptr) {
			status = status_of(dest, sqlite3_errcode(dest), path, "cannot begin the copy");
		} else {
			do {
				rc = sqlite3_backup_step(backup, pages_per_step);
				int total = sqlite3_backup_pagecount(backup);
				if (rc == SQLITE_OK || rc == SQLITE_DONE)
					progress(total - sqlite3_backup_remaining(backup), total);
			} while (rc == SQLITE_OK);
			// The step's error is kept in the copy's connection only until
			// finish, which returns it again.
			status = status_of(dest, rc, path, "cannot write the copy");
			int finished = sqlite3_backup_finish(backup);
			if (status.ok())
				status = status_of(dest, finished, path, "cannot finish the copy");
		}
	}
	int closed = sqlite3_close(dest);
	if (status.ok())
		status = status_of(nullptr, closed, path, "cannot close the copy");
	endSnapshot();
	return status;
}
