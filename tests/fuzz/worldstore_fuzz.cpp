// Puts rows of arbitrary keys, types and bytes into a real world store file
// in a temporary directory, and reads them back as the server and the
// operators' tools do: the store's bounded reads and listings, the block
// and heightmap formats' parsers behind the length checks the loaders
// make, and (when asked) an export of the whole store. Nothing may crash,
// trip an assertion, read out of bounds, leak or allocate beyond a row's
// bound; refusals are DAMAGED reads and the parsers' exceptions.
//
// Input: [flags u8] then rows of
//   [table u8][key s64, big-endian][form u8][length u16, big-endian][bytes]
//   table % 5: 0 blocks, 1 sector_heightmaps, 2 master_heightmap, 3 meta
//     (meta: key % 3 picks schema_version, format_version or seed),
//     4 sector_terrain
//   form % 3: 0 the bytes as a BLOB, 1 the bytes compressed as the store
//     writes them (so they reach the parsers), 2 another type (TEXT, or for
//     meta and sector_terrain an INTEGER made of the first 8 bytes)
//   flags: bit 0 exports the store afterwards, bit 1 opens it afresh first

#include "../blockgrid.h"
#include "bytes.h"
#include "exceptions.h"
#include "heightmap.h"
#include "mapblock.h"
#include "servermap.h"
#include "worldbackup.h"
#include "worldstore.h"

#include <sqlite3.h>
#include <zstd.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const char *const TABLES[] = {"blocks", "sector_heightmaps", "master_heightmap", "meta",
		"sector_terrain"};
const char *const META_ROWS[] = {"schema_version", "format_version", "seed"};
const size_t BLOCK_MAX = 1 + 8193;
const size_t HEIGHTMAP_MAX = 1 + 4 * 17 * 17;
const size_t MASTER_MAX = 1 << 20;

struct Fixture
{
	std::string dir;
	sqlite3 *raw = nullptr; // rows are written through this, not the store
	std::unique_ptr<WorldStore> store;

	Fixture()
	{
		std::string tmpl =
				(std::filesystem::temp_directory_path() / "worldstore_fuzz-XXXXXX").string();
		if (mkdtemp(tmpl.data()) == nullptr)
			abort();
		dir = tmpl;
		open();
		if (sqlite3_open((dir + "/" + WORLD_STORE_FILE_NAME).c_str(), &raw) != SQLITE_OK)
			abort();
		// The fuzzer's own speed: durability is not what is fuzzed.
		sqlite3_exec(raw, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
	}
	void open()
	{
		store.reset();
		StoreStatus status;
		store = WorldStore::open(dir, status);
	}
};

Fixture *g_fixture = nullptr;

// libFuzzer ends the process with exit(): the directory goes with it.
void remove_fixture()
{
	std::error_code ec;
	std::filesystem::remove_all(g_fixture->dir, ec);
}

Fixture &fixture()
{
	if (g_fixture == nullptr) {
		g_fixture = new Fixture;
		atexit(remove_fixture);
	}
	return *g_fixture;
}

u64 read_be(const u8 *p, size_t n)
{
	u64 v = 0;
	for (size_t i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

void put_row(sqlite3 *db, u8 table, s64 key, u8 form, const u8 *bytes, size_t len)
{
	table %= 5;
	form %= 3;
	std::string sql = std::string("INSERT OR REPLACE INTO ") + TABLES[table] +
			(table == 3 ? " (name, value)" : table == 2 ? " (id, data)" :
			table == 4 ? " (pos, version)" : " (pos, data)") + " VALUES (?1, ?2)";
	sqlite3_stmt *stmt = nullptr;
	if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
		return;
	if (table == 3)
		sqlite3_bind_text(stmt, 1, META_ROWS[(u64)key % 3], -1, SQLITE_STATIC);
	else
		sqlite3_bind_int64(stmt, 1, key);
	std::vector<u8> packed;
	if (form == 1) {
		packed.resize(ZSTD_compressBound(len));
		packed.resize(ZSTD_compress(packed.data(), packed.size(), bytes, len, 1));
		sqlite3_bind_blob(stmt, 2, packed.data(), (int)packed.size(), SQLITE_STATIC);
	} else if (form == 2 && (table == 3 || table == 4)) {
		sqlite3_bind_int64(stmt, 2, (s64)read_be(bytes, len < 8 ? len : 8));
	} else if (form == 2) {
		sqlite3_bind_text(stmt, 2, (const char *)bytes, (int)len, SQLITE_STATIC);
	} else {
		sqlite3_bind_blob(stmt, 2, bytes, (int)len, SQLITE_STATIC);
	}
	sqlite3_step(stmt);
	sqlite3_finalize(stmt);
}

// The loaders' checks and parsers on what a read found.
void parse_block(const std::vector<u8> &row)
{
	u8 version = row[0];
	if (row.size() - 1 < MapBlock::serializedLength(version))
		return;
	BlockGrid none;
	MapBlock block(&none, v3s16(0, 0, 0));
	block.deSerialize(&row[1], version);
}

void parse_sector_heightmap(const std::vector<u8> &row)
{
	u8 version = row[0];
	if (row.size() - 1 < FixedHeightmap::serializedLength(version, SECTOR_HEIGHTMAP_SIZE))
		return;
	FixedHeightmap hm(nullptr, v2s16(0, 0), SECTOR_HEIGHTMAP_SIZE);
	hm.deSerialize(&row[1], version);
}

void parse_master_heightmap(const std::vector<u8> &row)
{
	if (row.size() < 1 + UnlimitedHeightmap::SERIALIZED_HEADER_LENGTH)
		return;
	if (row.size() - 1 < UnlimitedHeightmap::serializedLength(row[0], &row[1]))
		return;
	std::istringstream is(std::string(row.begin() + 1, row.end()));
	std::unique_ptr<UnlimitedHeightmap> hm(UnlimitedHeightmap::deSerialize(is, row[0], 1));
	hm->getGroundHeight(v2s16(0, 0), false);
}

template <typename Parse>
void parse_found(const StoreRead &r, Parse parse)
{
	if (r.status != StoreRead::FOUND || r.bytes.empty())
		return;
	try {
		parse(r.bytes);
	} catch (SerializationError &) {
	} catch (VersionMismatchException &) {
	} catch (InvalidTileSizeException &) {
	}
}

void read_back(WorldStore &store)
{
	std::vector<v3s16> blocks;
	std::vector<v2s16> sectors;
	if (!store.listRows(blocks, sectors).ok())
		return;
	for (v3s16 p : blocks) {
		parse_found(store.readBlock(p, BLOCK_MAX), parse_block);
		std::vector<s16> heights;
		store.listSectorBlocks(v2s16(p.X, p.Z), heights);
	}
	for (v2s16 p : sectors) {
		parse_found(store.readSectorHeightmap(p, HEIGHTMAP_MAX), parse_sector_heightmap);
		u8 terrain = 0;
		if (store.readSectorTerrain(p, terrain) == StoreRead::FOUND)
			terrain_version_of(terrain);
	}
	parse_found(store.readMasterHeightmap(MASTER_MAX), parse_master_heightmap);
	for (WorldMeta key : {WorldMeta::FORMAT_VERSION, WorldMeta::SEED}) {
		u64 value = 0;
		store.readMeta(key, value);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	Fixture &f = fixture();
	u8 flags = data[0];
	sqlite3_exec(f.raw,
			"BEGIN; DELETE FROM blocks; DELETE FROM sector_heightmaps; DELETE FROM master_heightmap;"
			"DELETE FROM sector_terrain;"
			"INSERT OR REPLACE INTO meta (name, value) VALUES ('schema_version', 1);"
			"DELETE FROM meta WHERE name <> 'schema_version';",
			nullptr, nullptr, nullptr);
	size_t at = 1;
	while (at + 12 <= size) {
		u8 table = data[at];
		s64 key = (s64)read_be(&data[at + 1], 8);
		u8 form = data[at + 9];
		size_t len = (size_t)read_be(&data[at + 10], 2);
		at += 12;
		if (len > size - at)
			len = size - at;
		put_row(f.raw, table, key, form, &data[at], len);
		at += len;
	}
	sqlite3_exec(f.raw, "COMMIT", nullptr, nullptr, nullptr);

	if ((flags & 2) != 0 || f.store == nullptr)
		f.open();
	if (f.store != nullptr)
		read_back(*f.store);
	if ((flags & 1) != 0) {
		// The store as an operator would find it: its own connection.
		std::string out = f.dir + "/export";
		std::ostringstream progress;
		export_world(f.dir, out, progress);
		std::error_code ec;
		std::filesystem::remove_all(out, ec);
	}
	return 0;
}
