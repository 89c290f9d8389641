#pragma once
// Helpers for tests that look into a world's store (worldstore.h) beside
// the map that uses it.

#include "mapblock.h"
#include "worldstore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

namespace teststore
{

// The key of the block at p in the blocks table.
inline s64 block_key(v3s16 p)
{
	return ((s64)(u16)p.X << 32) | ((s64)(u16)p.Z << 16) | (u16)p.Y;
}

// Runs sql on the store of the map directory dir, as another program
// would; true when it ran.
inline bool exec(const std::string &dir, const std::string &sql)
{
	sqlite3 *db = nullptr;
	bool ok = sqlite3_open_v2((dir + "/" + WORLD_STORE_FILE_NAME).c_str(), &db,
			SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
	sqlite3_busy_timeout(db, WorldStore::BUSY_TIMEOUT_MS);
	char *error = nullptr;
	ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
	EXPECT_TRUE(ok) << sql << ": " << (error != nullptr ? error : sqlite3_errmsg(db));
	sqlite3_free(error);
	sqlite3_close(db);
	return ok;
}

inline std::unique_ptr<WorldStore> open(const std::string &dir)
{
	StoreStatus status;
	std::unique_ptr<WorldStore> store = WorldStore::open(dir, status);
	EXPECT_NE(store, nullptr) << status.message;
	return store;
}

// The row of the block at p in dir's store, read as the map reads it.
inline StoreRead block(const std::string &dir, v3s16 p)
{
	std::unique_ptr<WorldStore> store = open(dir);
	if (store == nullptr)
		return StoreRead{StoreRead::FAILED, {}, {}};
	return store->readBlock(p, 1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
}

inline std::optional<u64> meta(const std::string &dir, WorldMeta key)
{
	std::unique_ptr<WorldStore> store = open(dir);
	u64 value = 0;
	if (store == nullptr || store->readMeta(key, value) != StoreRead::FOUND)
		return std::nullopt;
	return value;
}

} // namespace teststore
