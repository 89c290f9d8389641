// The server map's side of the world store: opening it, converting a world
// of files into it, reading sectors from its rows, writing a save into one
// transaction, quarantining damaged rows and keeping room on a disk that
// runs full. The file tree's side is servermap.cpp and servermap_save.cpp.

#include "servermap.h"

#include "debug.h"
#include "filesys.h"
#include "worldstore.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace
{

// A conversion says how far it is after this many sectors.
const u32 CONVERSION_PROGRESS_SECTORS = 1000;
// The longest master heightmap row read: far beyond any world's, short of
// what would exhaust memory.
const size_t MASTER_ROW_BYTES_MAX = 256 << 20;

// Guarded by nothing: set by a test before any map is opened.
std::function<void(u32)> g_conversion_hook;

// What a failed store call means as errno, for the save's ERROR line.
int errno_of(const StoreStatus &status)
{
	switch (status.fault) {
	case StoreFault::NONE:
		return 0;
	case StoreFault::FULL:
		return ENOSPC;
	case StoreFault::READ_ONLY:
		return EROFS;
	case StoreFault::BUSY:
		return EBUSY;
	case StoreFault::DAMAGED:
		return EBADMSG;
	case StoreFault::IO:
	case StoreFault::OTHER:
		break;
	}
	return EIO;
}

// A store that cannot be written, met while converting: the world is then
// served from its files.
class StoreWriteError : public MapDirectoryError
{
public:
	explicit StoreWriteError(const std::string &s) : MapDirectoryError(s) {}
};

// Whether row holds a version byte and exactly the length that version
// gives; why it does not into why.
template <typename LengthOf>
bool versioned_row_ok(const std::vector<u8> &row, LengthOf length_of, std::string &why)
{
	if (row.empty()) {
		why = "holds no bytes";
		return false;
	}
	size_t n = 0;
	try {
		n = length_of(row[0]);
	} catch (VersionMismatchException &) {
		why = "is of the unknown format version " + std::to_string(row[0]);
		return false;
	}
	if (row.size() != 1 + n) {
		why = "holds " + std::to_string(row.size()) + " bytes where its version gives " +
				std::to_string(1 + n);
		return false;
	}
	return true;
}

u32 sector_heightmap_row_length(u8 version)
{
	return FixedHeightmap::serializedLength(version, SECTOR_HEIGHTMAP_SIZE);
}

std::string block_name(v3s16 p)
{
	return "(" + std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z) + ")";
}

// Reads the heightmap row of sector p into read's meta fields. False when
// the read itself failed (read.transient says why).
bool read_heightmap_row(WorldStore &store, v2s16 p, ServerMap::SectorRead &read)
{
	StoreRead r = store.readSectorHeightmap(p, 1 + sector_heightmap_row_length(SER_FMT_VER_HIGHEST));
	std::string why = r.error.message;
	switch (r.status) {
	case StoreRead::FAILED:
		read.transient = r.error.message;
		return false;
	case StoreRead::MISSING:
		read.meta = ServerMap::SectorRead::META_MISSING;
		return true;
	case StoreRead::FOUND:
		if (versioned_row_ok(r.bytes, sector_heightmap_row_length, why)) {
			read.meta = ServerMap::SectorRead::META_OK;
			read.meta_version = r.bytes[0];
			read.meta_data.assign(r.bytes.begin() + 1, r.bytes.end());
			return true;
		}
		break;
	case StoreRead::DAMAGED:
		break;
	}
	read.meta = ServerMap::SectorRead::META_DAMAGED;
	ServerMap::SectorRead::DamagedRow row;
	row.heightmap = true;
	row.why = why;
	read.damaged_rows.push_back(row);
	return true;
}

// One block row into read; false when the read itself failed.
bool read_block_row(WorldStore &store, v3s16 p, ServerMap::SectorRead &read)
{
	StoreRead r = store.readBlock(p, 1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
	if (r.status == StoreRead::FAILED) {
		read.transient = r.error.message;
		return false;
	}
	if (r.status == StoreRead::MISSING)
		return true;
	std::string why = r.error.message;
	if (r.status == StoreRead::FOUND && versioned_row_ok(r.bytes, MapBlock::serializedLength, why)) {
		ServerMap::SectorRead::Block block;
		block.y = p.Y;
		block.version = r.bytes[0];
		block.data.assign(r.bytes.begin() + 1, r.bytes.end());
		// As a file's: a node no client can place or draw is never served.
		if (MapBlock::materialsKnown(block.data.data(), block.version)) {
			read.blocks.push_back(std::move(block));
			return true;
		}
		why = "holds a material this program does not know";
	}
	ServerMap::SectorRead::DamagedRow row;
	row.y = p.Y;
	row.why = why;
	read.damaged_rows.push_back(row);
	return true;
}

void read_sector_rows(WorldStore &store, v2s16 p, ServerMap::SectorRead &read)
{
	read = ServerMap::SectorRead();
	read.pos = p;
	std::vector<s16> heights;
	bool ok = read_heightmap_row(store, p, read);
	if (ok) {
		// A row that does not read counts as none: the sector is plain.
		u8 version = 0;
		StoreStatus error;
		StoreRead::Status found = store.readSectorTerrain(p, version, &error);
		if (found == StoreRead::FOUND)
			read.terrain = terrain_version_of(version);
		if (found == StoreRead::FAILED) {
			read.transient = error.message;
			ok = false;
		}
	}
	if (ok) {
		StoreStatus listed = store.listSectorBlocks(p, heights);
		if (!listed.ok()) {
			read.transient = listed.message;
			ok = false;
		}
	}
	for (size_t i = 0; ok && i < heights.size(); i++)
		ok = read_block_row(store, v3s16(p.X, heights[i], p.Y), read);
	// Half read, the sector would generate the blocks it lacks and the next
	// save would write them over the rows that did not read.
	if (!ok) {
		ServerMap::SectorRead failed;
		failed.pos = p;
		failed.transient = read.transient;
		read = std::move(failed);
	}
}

class StoreSectorReader : public ServerMap::SectorReader
{
public:
	// Reads nothing, with why, when dir is empty.
	StoreSectorReader(const std::string &dir, const std::string &why_not)
	{
		if (dir.empty()) {
			m_error = why_not;
			return;
		}
		StoreStatus status;
		m_store = WorldStore::open(dir, status, WorldStore::Unwritable::READ);
		m_error = status.message;
	}
	void read(v2s16 p, ServerMap::SectorRead &read) override
	{
		if (m_store == nullptr) {
			read = ServerMap::SectorRead();
			read.pos = p;
			read.transient = m_error;
			return;
		}
		read_sector_rows(*m_store, p, read);
	}
	bool readHeightmap(v2s16 p, ServerMap::SectorRead &read) override
	{
		return m_store != nullptr && read_heightmap_row(*m_store, p, read) &&
				read.meta == ServerMap::SectorRead::META_OK;
	}

private:
	std::unique_ptr<WorldStore> m_store; // owned; null when it did not open
	std::string m_error;
};

bool holds_file_tree(const std::string &dir)
{
	for (const char *name : {SEED_FILE_NAME, MASTER_HEIGHTMAP_NAME, "sectors"}) {
		if (fs::PathExists(dir + "/" + name))
			return true;
	}
	return false;
}

} // namespace

void ServerMap::setConversionHook(std::function<void(u32 sectors)> hook)
{
	g_conversion_hook = std::move(hook);
}

std::unique_ptr<ServerMap::SectorReader> ServerMap::openSectorReader() const
{
	if (m_storage == MapStorage::FILE_TREE)
		return openFileTreeReader();
	// A directory left alone gets no store made in it by a reader.
	if (m_writer == nullptr)
		return std::make_unique<StoreSectorReader>("", "the world is not open");
	return std::make_unique<StoreSectorReader>(m_savedir, "");
}

bool ServerMap::openStore(bool empty, std::optional<u64> seed)
{
	const std::string path = m_savedir + "/" + WORLD_STORE_FILE_NAME;
	bool has_tree = holds_file_tree(m_savedir);
	bool has_store = fs::PathExists(path);
	// Nothing is made in a directory that holds something else.
	if (!empty && !has_tree && !has_store)
		throw LoadError("The directory holds no world");
	u64 version = 0;
	auto open_writer = [&] {
		StoreStatus status;
		m_writer.reset(new StoreWriter);
		m_writer->store = WorldStore::open(m_savedir, status, WorldStore::Unwritable::READ);
		if (m_writer->store == nullptr)
			throw MapDirectoryError("Cannot open the world store: " + status.message);
		StoreStatus error;
		StoreRead::Status found = m_writer->store->readMeta(WorldMeta::FORMAT_VERSION, version, &error);
		if (found == StoreRead::FAILED || found == StoreRead::DAMAGED)
			throw MapDirectoryError("Cannot read the world store: " + error.message);
		return found == StoreRead::FOUND;
	};
	bool committed = has_store && open_writer();
	if (!committed && has_tree) {
		// Before the store is made: a world of files that does not load is
		// left exactly as it is.
		std::vector<u8> master = readMasterHeightmapFile();
		loadMasterHeightmapFrom(master, "Cannot open master heightmap");
		SectorRead origin;
		readSectorFiles(v2s16(0, 0), origin);
		if (origin.meta != SectorRead::META_OK)
			throw LoadError("Failed to load sector (0,0)");
		try {
			if (m_writer == nullptr)
				open_writer();
			convertFileTree(master);
		} catch (MapDirectoryError &e) {
			// A store that cannot be made or written (a full or read-only
			// disk): the world is still there to play.
			std::cout << log_prefix() << "ERROR: ServerMap: The world in " << m_savedir
					<< " could not be converted into its store: " << e.what()
					<< "; it is served from its files as before" << std::endl;
			m_writer.reset();
			// It holds no world: the next start tries again from nothing,
			// and does not take a file it cannot write for a world.
			for (const char *suffix : {"", "-wal", "-shm"})
				unlink((path + suffix).c_str());
			m_storage = MapStorage::FILE_TREE;
			m_on_disk.clear();
			m_reader = openSectorReader();
			loadFileTree(seed);
			return true;
		}
		committed = true;
	}
	if (m_writer == nullptr)
		open_writer();
	m_reader = openSectorReader();
	makeReserve();
	if (!committed)
		return false;
	if (has_tree)
		moveConvertedFilesAside();
	listSectorsInStore();
	loadWorld(readStoredSeed(m_seed), seed);
	return true;
}

void ServerMap::convertFileTree(const std::vector<u8> &master)
{
	fs::RemoveTempFiles(m_savedir);
	listSectorsOnDisk();
	u64 seed = 0;
	StoredSeed stored = readSeed(seed);
	if (stored == StoredSeed::DAMAGED || stored == StoredSeed::NOT_A_FILE)
		std::cout << log_prefix() << "WARNING: ServerMap: The seed file of " << m_savedir
				<< " does not read and is not carried into the store; it stays with the old files"
				<< std::endl;
	const std::string store_path = m_writer->store->path();
	std::cout << log_prefix() << "ServerMap: Converting the world in " << m_savedir
			<< " into the store " << store_path << ": " << m_on_disk.size() << " sectors" << std::endl;
	WorldStore::Batch batch = m_writer->store->begin();
	StoreStatus status = batch.status();
	auto put = [&](StoreStatus s) {
		if (status.ok())
			status = s;
	};
	u32 sectors = 0, blocks = 0;
	for (v2s16 p : m_on_disk) {
		if (!status.ok())
			break;
		blocks += carrySectorFiles(batch, p, status);
		if (++sectors % CONVERSION_PROGRESS_SECTORS == 0 && sectors < m_on_disk.size())
			std::cout << log_prefix() << "ServerMap: Converted " << sectors << " of "
					<< m_on_disk.size() << " sectors, " << blocks << " blocks" << std::endl;
		if (g_conversion_hook)
			g_conversion_hook(sectors);
	}
	if (stored == StoredSeed::FOUND)
		put(batch.putMeta(WorldMeta::SEED, seed));
	put(batch.putMasterHeightmap(master.data(), master.size()));
	// Last: the row that makes the store the world.
	put(batch.putMeta(WorldMeta::FORMAT_VERSION, SER_FMT_VER_HIGHEST));
	if (status.ok())
		status = batch.commit();
	if (!status.ok())
		throw StoreWriteError(status.message);
	std::cout << log_prefix() << "ServerMap: Converted " << sectors << " sectors, " << blocks
			<< " blocks into " << store_path << std::endl;
	m_on_disk.clear();
}

u32 ServerMap::carrySectorFiles(WorldStore::Batch &batch, v2s16 p, StoreStatus &status)
{
	SectorRead read;
	readSectorFiles(p, read);
	if (!read.transient.empty())
		throw FileNotGoodException(read.transient);
	// Each row holds what its file held: the version byte, then the rest.
	auto carry = [&](u8 version, const std::vector<u8> &data, auto put_row) {
		std::vector<u8> row(1 + data.size());
		row[0] = version;
		std::copy(data.begin(), data.end(), row.begin() + 1);
		if (status.ok())
			status = put_row(row);
	};
	if (read.meta == SectorRead::META_OK) {
		carry(read.meta_version, read.meta_data, [&](const std::vector<u8> &row) {
			return batch.putSectorHeightmap(p, row.data(), row.size());
		});
	} else if (read.meta != SectorRead::META_MISSING) {
		read.damaged.push_back(getSectorDir(p) + "/" + SECTOR_HEIGHTMAP_NAME);
	}
	if (read.terrain && status.ok())
		status = batch.putSectorTerrain(p, (u8)*read.terrain);
	for (const SectorRead::Block &b : read.blocks) {
		carry(b.version, b.data, [&](const std::vector<u8> &row) {
			return batch.putBlock(v3s16(p.X, b.y, p.Y), row.data(), row.size());
		});
	}
	read.damaged.insert(read.damaged.end(), read.not_files.begin(), read.not_files.end());
	for (const std::string &file : read.damaged) {
		std::cout << log_prefix() << "WARNING: ServerMap: \"" << file
				<< "\" does not read and is not carried into the store; it stays with the old"
				<< " files, and what it held is made afresh" << std::endl;
	}
	return read.blocks.size();
}

void ServerMap::moveConvertedFilesAside()
{
	const std::string aside = m_savedir + "/" + CONVERTED_FILES_DIR_NAME;
	if (!fs::CreateDir(aside)) {
		int cause = errno;
		std::cout << log_prefix() << "WARNING: ServerMap: Cannot make \"" << aside << "\" ("
				<< strerror(cause) << "); the files the world was kept in before stay in "
				<< m_savedir << std::endl;
		return;
	}
	bool moved = false;
	for (const char *name : {SEED_FILE_NAME, MASTER_HEIGHTMAP_NAME, "sectors"}) {
		const std::string from = m_savedir + "/" + name;
		if (!fs::PathExists(from))
			continue;
		// What an earlier conversion moved there stays.
		std::string to = aside + "/" + name;
		for (int n = 1; fs::PathExists(to); n++)
			to = aside + "/" + name + "." + std::to_string(n);
		if (rename(from.c_str(), to.c_str()) != 0) {
			int cause = errno;
			std::cout << log_prefix() << "WARNING: ServerMap: Cannot move \"" << from << "\" to \""
					<< to << "\": " << strerror(cause) << std::endl;
			continue;
		}
		moved = true;
	}
	fs::SyncPath(aside);
	fs::SyncPath(m_savedir);
	if (moved)
		std::cout << log_prefix() << "ServerMap: The files the world was kept in before are moved to \""
				<< aside << "\"" << std::endl;
}

void ServerMap::listSectorsInStore()
{
	std::vector<v2s16> sectors;
	StoreStatus status = m_writer->store->listSectors(sectors);
	if (!status.ok())
		throw FileNotGoodException(status.message);
	m_on_disk.insert(sectors.begin(), sectors.end());
}

ServerMap::StoredSeed ServerMap::readStoredSeed(u64 &seed)
{
	u64 value = 0;
	StoreStatus error;
	switch (m_writer->store->readMeta(WorldMeta::SEED, value, &error)) {
	case StoreRead::FOUND:
		seed = value;
		return StoredSeed::FOUND;
	case StoreRead::MISSING:
		return StoredSeed::MISSING;
	case StoreRead::DAMAGED:
		return StoredSeed::DAMAGED;
	case StoreRead::FAILED:
		break;
	}
	throw FileNotGoodException("Cannot read the seed: " + error.message);
}

void ServerMap::loadMasterHeightmapRow()
{
	const char *error = "Cannot open master heightmap";
	StoreRead r = m_writer->store->readMasterHeightmap(MASTER_ROW_BYTES_MAX);
	if (r.status != StoreRead::FOUND)
		throw FileNotGoodException(r.error.ok() ? error : r.error.message);
	const size_t header = 1 + UnlimitedHeightmap::SERIALIZED_HEADER_LENGTH;
	if (r.bytes.size() < header ||
			r.bytes.size() != 1 + UnlimitedHeightmap::serializedLength(r.bytes[0], &r.bytes[1]))
		throw FileNotGoodException(error);
	loadMasterHeightmapFrom(r.bytes, error);
}

void ServerMap::writeSliceToStore(SaveSlice &slice) const
{
	StoreWriter &w = *m_writer;
	if (!w.batch)
		w.batch.emplace(w.store->begin());
	WorldStore::Batch &batch = *w.batch;
	bool full = false;
	for (SaveFile &f : slice.files) {
		StoreStatus status;
		v3s16 p(f.sector.X, f.y, f.sector.Y);
		switch (f.kind) {
		case SaveFile::SEED:
			status = batch.putMeta(WorldMeta::SEED, readU64(&f.data[1]));
			if (status.ok())
				status = batch.putMeta(WorldMeta::FORMAT_VERSION, SER_FMT_VER_HIGHEST);
			break;
		case SaveFile::MASTER:
			status = batch.putMasterHeightmap(f.data.data(), f.data.size());
			break;
		case SaveFile::TIME_OF_DAY:
			status = batch.putMeta(WorldMeta::TIME_OF_DAY, readU16(&f.data[1]));
			break;
		case SaveFile::SECTOR_META:
			status = batch.putSectorHeightmap(f.sector, f.data.data(), f.data.size());
			break;
		case SaveFile::SECTOR_TERRAIN:
			status = batch.putSectorTerrain(f.sector, f.data[1]);
			break;
		case SaveFile::BLOCK:
			status = batch.putBlock(p, f.data.data(), f.data.size());
			break;
		case SaveFile::QUARANTINE:
			status = f.generated ? batch.quarantineSectorHeightmap(f.sector, f.name) :
					batch.quarantineBlock(p, f.name);
			break;
		}
		f.error = errno_of(status);
		f.failed_step = "cannot write into the store";
		f.failure = status.message;
		full = full || status.fault == StoreFault::FULL;
	}
	if (slice.last) {
		StoreStatus status = batch.commit();
		slice.commit_error = errno_of(status);
		slice.commit_failure = status.message;
		full = full || status.fault == StoreFault::FULL;
		w.batch.reset();
	}
	if (full)
		slice.reserve_released = releaseReserve();
}

bool ServerMap::makeReserve(u64 free_min)
{
	const std::string path = m_savedir + "/" + RESERVE_FILE_NAME;
	if (fs::PathExists(path))
		return true;
	struct statvfs disk;
	if (statvfs(m_savedir.c_str(), &disk) != 0)
		return false;
	u64 free_bytes = (u64)disk.f_bavail * disk.f_frsize;
	u64 size = std::min<u64>(RESERVE_BYTES_MAX, free_bytes / 4);
	size -= size % 4096;
	if (size == 0 || free_bytes < free_min)
		return false;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	// Blocks that are really taken: a sparse file would free nothing.
	bool made = posix_fallocate(fd, 0, (off_t)size) == 0 && fsync(fd) == 0;
	::close(fd);
	if (!made)
		unlink(path.c_str());
	return made;
}

bool ServerMap::releaseReserve() const
{
	return unlink((m_savedir + "/" + RESERVE_FILE_NAME).c_str()) == 0;
}

void ServerMap::quarantineRows(const SectorRead &read)
{
	const v2s16 p = read.pos;
	for (const SectorRead::DamagedRow &row : read.damaged_rows) {
		v3s16 at(p.X, row.heightmap ? 0 : row.y, p.Y);
		// A world that did not load is not written at all; a row waiting
		// for the next save was told of already.
		if (m_left_alone || !m_quarantine.emplace(std::make_pair(row.heightmap, at), row.why).second)
			continue;
		if (row.heightmap) {
			std::cout << log_prefix() << "WARNING: ServerMap: Damaged heightmap row of sector (" << p.X
					<< "," << p.Y << ") in \"" << m_savedir << "/" << WORLD_STORE_FILE_NAME << "\": "
					<< row.why << "; it is moved to the quarantine table and the sector's heights are"
					<< " made afresh" << std::endl;
		} else {
			std::cout << log_prefix() << "WARNING: ServerMap: Damaged block row " << block_name(at)
					<< " in \"" << m_savedir << "/" << WORLD_STORE_FILE_NAME << "\": " << row.why
					<< "; it is moved to the quarantine table and the block is made afresh" << std::endl;
		}
	}
}
