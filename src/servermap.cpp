// The server map's side of the disk that reads: opening and locking the map
// directory, lazy loading of sectors and blocks, generating what is not on
// disk, quarantining damaged files, unloading. Saving is in
// servermap_save.cpp.

#include "servermap.h"

#include "debug.h"
#include "filesys.h"
#include "timeofday.h"
#include "worldstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <vector>

/*
	ServerMap
*/

namespace
{

// Sectors unused for longer than this leave memory at a save.
const f32 SECTOR_UNLOAD_IDLE_S = 600.0f;
// Sooner where no player is near: a walking player's trail would otherwise
// stay in memory for ten minutes. Near is within this many sectors along X
// and Z, beyond the farthest a client asks for blocks (its generating range
// stays under 8 sectors), so a player who stands still never has the ground
// around him unloaded and loaded again.
const f32 FAR_SECTOR_UNLOAD_IDLE_S = 30.0f;
const s16 FAR_SECTOR_DISTANCE = 8;
// New terrain: the master heightmap has one height per sector corner, the
// sector heightmaps add small detail between them.
const s16 MASTER_TILE_SIZE = 16;
const f32 MASTER_RANDMAX = 42.0f;
const f32 MASTER_RANDFACTOR = 0.6f;
const f32 MASTER_BASEVALUE = 0.0f;
const f32 SECTOR_RANDMAX = 2.0f;
const f32 SECTOR_RANDFACTOR = 0.2f;

// The name of the lock file in the map directory: a dot name, which every
// listing passes over.
const char LOCK_FILE_NAME[] = ".lock";

// A file that is there but is no regular file: it is never opened.
class NotAFileError : public FileNotGoodException
{
public:
	explicit NotAFileError(const std::string &s) : FileNotGoodException(s) {}
};
// A read that failed for want of resources, not because of the file.
class TransientReadError : public FileNotGoodException
{
public:
	explicit TransientReadError(const std::string &s) : FileNotGoodException(s) {}
};

// What became of a file the map read.
enum class FileRead { OK, MISSING, NOT_FILE, DAMAGED };

// What the read found; TransientReadError(error) when it failed for want
// of resources, not because of the file.
FileRead classify(fs::ReadResult r, const char *error)
{
	switch (r) {
	case fs::READ_OK:
		return FileRead::OK;
	case fs::READ_MISSING:
		return FileRead::MISSING;
	case fs::READ_NOT_FILE:
		return FileRead::NOT_FILE;
	case fs::READ_FAILED:
		if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
			throw TransientReadError(error);
		break;
	case fs::READ_TOO_LONG:
		break;
	}
	return FileRead::DAMAGED;
}

// The version byte into version and the n bytes after it into data, where
// n depends on the version and is at most longest. Only those bytes are
// read: whatever follows them is left unread and ignored, as it always
// was, so a file with trailing bytes keeps its block and a huge one costs
// no memory. A file shorter than that, or of an unknown version, is
// DAMAGED and nothing of it is used. TransientReadError(error) when it
// cannot be read for want of resources.
template <typename LengthOf>
FileRead read_versioned(const std::string &path, u8 &version, std::vector<u8> &data,
		LengthOf length_of, size_t longest, const char *error)
{
	u64 file_size = 0;
	FileRead r = classify(fs::ReadFileHead(path, data, 1 + longest, file_size), error);
	if (r != FileRead::OK)
		return r;
	if (data.empty())
		return FileRead::DAMAGED;
	version = data[0];
	size_t n = 0;
	try {
		n = length_of(version);
	} catch (VersionMismatchException &) {
		return FileRead::DAMAGED;
	}
	if (data.size() - 1 < n)
		return FileRead::DAMAGED;
	data.resize(1 + n);
	data.erase(data.begin());
	return FileRead::OK;
}

u32 sector_heightmap_length(u8 version)
{
	return FixedHeightmap::serializedLength(version, SECTOR_HEIGHTMAP_SIZE);
}

} // namespace

ServerMap::ServerMap(const std::string &savedir, std::ostream &dout, std::optional<u64> seed,
		MapStorage storage)
	: Map(dout), m_storage(storage), m_seed(seed ? *seed : choose_world_seed()), m_savedir(savedir)
{
	bool empty = openDirectory();
	try {
		if (m_storage == MapStorage::STORE && openStore(empty, seed))
			return;
		if (m_storage == MapStorage::FILE_TREE) {
			m_reader = openSectorReader();
			if (!empty) {
				loadFileTree(seed);
				return;
			}
		}
		m_saving_enabled = true;
	} catch (std::exception &e) {
		std::cout << log_prefix() << "Server: Failed to load map from " << m_savedir
				<< ", exception: " << e.what() << std::endl;
		std::cout << log_prefix() << "Please remove the map or fix it." << std::endl;
		std::cout << log_prefix() << "WARNING: Map saving will be disabled." << std::endl;
		std::cout << log_prefix() << "WARNING: This game will not be saved; the world in "
				<< m_savedir << " is left as it is." << std::endl;
		m_saving_enabled = false;
		m_left_alone = true;
		// Nothing is written to it, and nothing more read.
		m_writer.reset();
		m_reader.reset();
		m_on_disk.clear();
	}

	std::cout << log_prefix() << "Initializing new map." << std::endl;
	m_log << log_prefix() << "ServerMap: World seed " << m_seed << std::endl;
	m_master_heightmap.reset(new UnlimitedHeightmap(MASTER_TILE_SIZE, MASTER_RANDMAX,
			MASTER_RANDFACTOR, MASTER_BASEVALUE, m_seed));
	m_seed_changed = true;
	m_master_changed = true;
	// In the store the first save is one commit, and the sector that marks
	// a world valid is in it: no moment leaves a world that cannot load.
	if (m_storage == MapStorage::STORE && m_saving_enabled) {
		getSector(v2s16(0, 0), true);
		save(false);
		return;
	}
	save(false);
	// A map directory counts as valid only with sector (0,0) in it; without
	// this a server stopped before anyone came near (0,0) would refuse its
	// own directory at the next start and play unsaved.
	if (m_saving_enabled) {
		try {
			saveSectorMeta(getSector(v2s16(0, 0), true));
		} catch (std::exception &e) {
			std::cout << log_prefix() << "ERROR: ServerMap: Failed to save sector (0,0) to "
					<< m_savedir << ": " << e.what() << "; it is tried again at the next save"
					<< std::endl;
		}
	}
}

void ServerMap::loadFileTree(std::optional<u64> seed)
{
	// A save cut short leaves its temporary; the real file is whole.
	fs::RemoveTempFiles(m_savedir);
	listSectorsOnDisk();
	// Before anything is loaded: the sectors' generators take it.
	loadWorld(readSeed(m_seed), seed);
}

void ServerMap::loadWorld(StoredSeed stored, std::optional<u64> seed)
{
	loadMasterHeightmap();
	if (!loadSectorFull(v2s16(0, 0)))
		throw LoadError("Failed to load sector (0,0)");
	std::cout << log_prefix() << "Server: Successfully loaded master heightmap and sector (0,0) from "
			<< m_savedir << ", assuming valid save directory." << std::endl;
	m_saving_enabled = true;
	adoptSeed(stored, seed);
	m_stored_time = readStoredTimeOfDay();
	if (m_stored_time)
		m_time_of_day = *m_stored_time;
	if (m_seed_changed)
		save(true);
}

bool ServerMap::openDirectory()
{
	if (!fs::CreateDir(m_savedir))
		throw MapDirectoryError("Cannot create the map directory \"" + m_savedir + "\": " +
				strerror(errno));
	std::vector<fs::DirListNode> listing;
	if (!fs::ListDir(m_savedir, listing))
		throw MapDirectoryError("Cannot open the map directory \"" + m_savedir + "\": " +
				strerror(errno));
	std::string lock_path = m_savedir + "/" + LOCK_FILE_NAME;
	// Open for reading only: flock needs no more, and a file open for
	// writing would keep the file system from being made read-only.
	m_lock_fd = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
	// A world on a medium that is read-only can still be locked and played.
	if (m_lock_fd < 0)
		m_lock_fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (m_lock_fd < 0)
		throw MapDirectoryError("Cannot open the map directory \"" + m_savedir + "\": " +
				strerror(errno));
	if (flock(m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
		int cause = errno;
		::close(m_lock_fd);
		m_lock_fd = -1;
		if (cause == EWOULDBLOCK)
			throw MapDirectoryError("The map directory \"" + m_savedir +
					"\" is in use by another server");
		throw MapDirectoryError("Cannot lock the map directory \"" + m_savedir + "\": " +
				strerror(cause));
	}
	// The listing hides dot names, so the lock file and temporaries do not
	// count: a directory holding nothing else is a new world.
	return listing.empty();
}

void ServerMap::listSectorsOnDisk()
{
	for (const fs::DirListNode &entry : fs::GetDirListing(m_savedir + "/sectors")) {
		try {
			m_on_disk.insert(getSectorPos(entry.name));
		} catch (InvalidFilenameException &) {
		}
	}
}

ServerMap::StoredSeed ServerMap::readSeed(u64 &seed)
{
	std::vector<u8> data;
	switch (classify(fs::ReadRegularFile(m_savedir + "/" + SEED_FILE_NAME, data, SEED_FILE_SIZE),
			"Cannot open seed file")) {
	case FileRead::OK:
		if (data.size() != SEED_FILE_SIZE || data[0] != SEED_FILE_VERSION)
			return StoredSeed::DAMAGED;
		seed = readU64(&data[1]);
		return StoredSeed::FOUND;
	case FileRead::MISSING:
		return StoredSeed::MISSING;
	case FileRead::NOT_FILE:
		return StoredSeed::NOT_A_FILE;
	case FileRead::DAMAGED:
		break;
	}
	return StoredSeed::DAMAGED;
}

std::optional<u16> ServerMap::readStoredTimeOfDay()
{
	// A time that does not read costs a world nothing but its hour: it
	// starts in the morning, and the next save writes the time afresh.
	u64 value = TIME_OF_DAY_UNITS;
	if (m_storage == MapStorage::STORE) {
		if (m_writer->store->readMeta(WorldMeta::TIME_OF_DAY, value) != StoreRead::FOUND)
			return std::nullopt;
	} else {
		const std::string path = m_savedir + "/" + TIME_OF_DAY_FILE_NAME;
		std::vector<u8> data;
		fs::ReadResult read = fs::ReadRegularFile(path, data, TIME_OF_DAY_FILE_SIZE);
		if (read == fs::READ_NOT_FILE)
			reportNotAFile(path);
		if (read != fs::READ_OK || data.size() != TIME_OF_DAY_FILE_SIZE ||
				data[0] != TIME_OF_DAY_FILE_VERSION)
			return std::nullopt;
		value = readU16(&data[1]);
	}
	if (value >= TIME_OF_DAY_UNITS)
		return std::nullopt;
	return (u16)value;
}

void ServerMap::adoptSeed(StoredSeed stored, std::optional<u64> given)
{
	const std::string path = m_savedir + "/" + SEED_FILE_NAME;
	switch (stored) {
	case StoredSeed::FOUND:
		if (given && *given != m_seed)
			std::cout << log_prefix() << "WARNING: ServerMap: The world in " << m_savedir
					<< " keeps its seed " << m_seed << "; the seed " << *given
					<< " given is not applied" << std::endl;
		break;
	case StoredSeed::MISSING:
		m_log << log_prefix() << "ServerMap: The world in " << m_savedir
				<< " had no seed; it takes " << m_seed << std::endl;
		m_seed_changed = true;
		break;
	case StoredSeed::DAMAGED:
		if (m_storage == MapStorage::STORE)
			std::cout << log_prefix() << "WARNING: ServerMap: The seed row of " << m_savedir << "/"
					<< WORLD_STORE_FILE_NAME << " is no number; the world takes a new seed for what is"
					<< " generated from now on" << std::endl;
		else
			quarantine(path, "seed file", "the world takes a new seed for what is generated from now on");
		m_seed_changed = true;
		break;
	case StoredSeed::NOT_A_FILE:
		// Nothing can be written there: what is generated follows this
		// run's seed, and continues what is on disk all the same.
		reportNotAFile(path);
		break;
	}
	m_log << log_prefix() << "ServerMap: World seed " << m_seed << std::endl;
}

ServerMap::~ServerMap()
{
	close();
	m_master_heightmap.reset();
	// The store's last writes (its checkpoint) come before the lock goes.
	m_reader.reset();
	m_writer.reset();
	// The lock goes with the descriptor, after the last write.
	if (m_lock_fd >= 0)
		::close(m_lock_fd);
}

FinalSave ServerMap::close()
{
	if (m_closed)
		return m_final_save;
	m_closed = true;
	FinalSave &r = m_final_save;
	r.saving_enabled = m_saving_enabled;
	try {
		if (m_saving_enabled) {
			save(true);
			r.unsaved_blocks = countUnsavedBlocks();
			r.complete = r.unsaved_blocks == 0 && !m_master_changed && !m_seed_changed &&
					!anySectorMetaChanged();
			if (r.complete) {
				std::cout << log_prefix() << "Server: saved map to " << m_savedir << std::endl;
			} else {
				std::cout << log_prefix() << "ERROR: Server: Failed to save map to " << m_savedir
						<< " whole: " << r.unsaved_blocks << " blocks were not saved" << std::endl;
			}
		} else {
			r.complete = false;
			std::cout << log_prefix() << "Server: map not saved" << std::endl;
		}
	} catch (std::exception &e) {
		r.complete = false;
		std::cout << log_prefix() << "Server: Failed to save map to " << m_savedir
				<< ", exception: " << e.what() << std::endl;
	}
	return r;
}

MapSector *ServerMap::getSector(v2s16 p, bool generate)
{
	MapSector *loaded = getSectorNoGenerate(p);
	if (loaded != nullptr || !generate)
		return loaded;
	SectorRead read;
	read.pos = p;
	// New terrain needs no look at the disk.
	if (mayBeOnDisk(p))
		readSector(p, read);
	return installSector(read, true);
}

MapSector *ServerMap::generateSector(v2s16 p, TerrainVersion version)
{
	UnlimitedHeightmap *master = m_master_heightmap.get();
	u32 tiles = master->getTileCount();
	const f32 corners[4] = {
		master->getGroundHeight(v2s16(p.X, p.Y), true),
		master->getGroundHeight(v2s16(p.X + 1, p.Y), true),
		master->getGroundHeight(v2s16(p.X + 1, p.Y + 1), true),
		master->getGroundHeight(v2s16(p.X, p.Y + 1), true),
	};
	// Tiles are only added, and a new one writes only its own and its
	// neighbours' edges.
	if (master->getTileCount() != tiles)
		m_master_changed = true;
	std::unique_ptr<HeightmapBlockGenerator> gen(
			new HeightmapBlockGenerator(p, &m_height_wrapper, m_seed, version));
	// The generator does not own the heightmap it made; the sector will.
	std::unique_ptr<FixedHeightmap> heightmap(gen->getHeightmap());
	keepNeighbourEdges(*heightmap, p);
	TerrainRandom random(m_seed, TerrainPurpose::SECTOR_HEIGHTMAP, v3s16(p.X, 0, p.Y));
	heightmap->generateContinued(SECTOR_RANDMAX, SECTOR_RANDFACTOR, corners, random);

	MapSector *sector = new MapSector(this, p, gen.release());
	sector->setHeightmap(heightmap.release());
	sector->meta_changed = true;
	insertSector(sector);
	return sector;
}

MapBlock *ServerMap::getBlock(v3s16 p, bool generate)
{
	if (!generate)
		return Map::getBlock(p, false);
	MapSector *sector = getSector(v2s16(p.X, p.Z), true);
	if (sector == nullptr)
		return nullptr;
	MapBlock *block = sector->getBlockNoCreate(p.Y);
	if (block != nullptr)
		return block;
	block = sector->getBlock(p.Y, true);
	// Terrain as generated can be made again: it is saved after the
	// players' work, which the changed flag then stands for alone.
	block->resetChangedFlag();
	m_generated[v2s16(p.X, p.Z)].insert(p.Y);
	return block;
}

void ServerMap::keepNeighbourEdges(FixedHeightmap &heightmap, v2s16 p)
{
	// Diagonal neighbours first: where they disagree with a side neighbour
	// on a corner (worlds made before edges were kept), the side one wins.
	const v2s16 neighbours[8] = {
		v2s16(-1, -1), v2s16(1, -1), v2s16(-1, 1), v2s16(1, 1),
		v2s16(-1, 0), v2s16(1, 0), v2s16(0, -1), v2s16(0, 1),
	};
	const s16 b = SECTOR_HEIGHTMAP_SIZE;
	for (const v2s16 &d : neighbours) {
		// A neighbour left on disk exists as much as a loaded one.
		std::unique_ptr<FixedHeightmap> from_disk;
		FixedHeightmap *other = nullptr;
		if (auto *node = m_sector_map.find(p + d)) {
			other = node->getValue()->getHeightmap();
		} else if (mayBeOnDisk(p + d)) {
			try {
				from_disk = readSectorHeightmap(p + d);
				other = from_disk.get();
			} catch (std::exception &) {
			}
		}
		if (other == nullptr)
			continue;
		// Every point of the border that the neighbour holds too.
		for (s16 y = 0; y <= b; y++)
		for (s16 x = 0; x <= b; x++) {
			if (x != 0 && x != b && y != 0 && y != b)
				continue;
			f32 h = other->getHeight(v2s16(x, y) - d * b);
			if (h > HEIGHT_VALID_MIN)
				heightmap.keepHeight(v2s16(x, y), h);
		}
	}
}

bool ServerMap::loadSectorFull(v2s16 p)
{
	SectorRead read;
	readSector(p, read);
	return installSector(read, false) != nullptr;
}

void ServerMap::readSector(v2s16 p, SectorRead &read) const
{
	if (m_reader != nullptr) {
		m_reader->read(p, read);
		return;
	}
	read = SectorRead();
	read.pos = p;
	read.transient = "the world is not open for reading";
}

namespace
{

class FileTreeReader : public ServerMap::SectorReader
{
public:
	// read_files reads a sector's files in the map directory savedir.
	FileTreeReader(const std::function<void(v2s16, ServerMap::SectorRead &)> &read_files,
			const std::string &savedir)
		: m_read_files(read_files), m_dir(savedir)
	{
	}
	void read(v2s16 p, ServerMap::SectorRead &read) override { m_read_files(p, read); }
	bool readHeightmap(v2s16 p, ServerMap::SectorRead &read) override
	{
		const std::string dir = m_dir + "/sectors/" + ServerMap::getSectorSubDir(p);
		try {
			return read_versioned(dir + "/" + SECTOR_HEIGHTMAP_NAME, read.meta_version,
					read.meta_data, sector_heightmap_length,
					sector_heightmap_length(SER_FMT_VER_HIGHEST), "Cannot open sector heightmap") ==
					FileRead::OK;
		} catch (TransientReadError &) {
			return false;
		}
	}

private:
	std::function<void(v2s16, ServerMap::SectorRead &)> m_read_files;
	std::string m_dir;
};

} // namespace

std::unique_ptr<ServerMap::SectorReader> ServerMap::openFileTreeReader() const
{
	return std::make_unique<FileTreeReader>(
			[this](v2s16 p, SectorRead &read) { readSectorFiles(p, read); }, m_savedir);
}

void ServerMap::readSectorFiles(v2s16 p, SectorRead &read) const
{
	read = SectorRead();
	read.pos = p;
	const std::string name = getSectorSubDir(p);
	const std::string dir = getSectorDir(p);
	try {
		FileRead meta = read_versioned(dir + "/" + SECTOR_HEIGHTMAP_NAME, read.meta_version,
				read.meta_data, sector_heightmap_length,
				sector_heightmap_length(SER_FMT_VER_HIGHEST), "Cannot open sector heightmap");
		const SectorRead::Meta metas[] = {SectorRead::META_OK, SectorRead::META_MISSING,
				SectorRead::META_NOT_FILE, SectorRead::META_DAMAGED};
		read.meta = metas[(int)meta];
		std::vector<u8> terrain;
		if (classify(fs::ReadRegularFile(dir + "/" + SECTOR_TERRAIN_NAME, terrain,
				SECTOR_TERRAIN_FILE_SIZE), "Cannot open sector terrain") == FileRead::OK &&
				terrain.size() == SECTOR_TERRAIN_FILE_SIZE &&
				terrain[0] == SECTOR_TERRAIN_FILE_VERSION)
			read.terrain = terrain_version_of(terrain[1]);
		std::vector<fs::DirListNode> listing;
		fs::ListDir(dir, listing, &read.temps);
		for (const fs::DirListNode &entry : listing) {
			SectorRead::Block block;
			try {
				// The heightmap file and stray files are passed over.
				block.y = getBlockPos(name, entry.name).Y;
			} catch (InvalidFilenameException &) {
				continue;
			}
			const std::string path = dir + "/" + entry.name;
			FileRead r = read_versioned(path, block.version, block.data, MapBlock::serializedLength,
					MapBlock::serializedLength(SER_FMT_VER_HIGHEST), "Cannot open block file");
			// Served, a node no client can place or draw would go to every
			// player; such a file is damaged, or written by something other
			// than the game.
			if (r == FileRead::OK && !MapBlock::materialsKnown(block.data.data(), block.version))
				r = FileRead::DAMAGED;
			if (r == FileRead::OK)
				read.blocks.push_back(std::move(block));
			else if (r == FileRead::NOT_FILE)
				read.not_files.push_back(path);
			else if (r == FileRead::DAMAGED)
				read.damaged.push_back(path);
		}
	} catch (TransientReadError &e) {
		// Half read, the sector would generate the blocks it lacks and the
		// next save would write them over the files that did not read.
		SectorRead failed;
		failed.pos = p;
		failed.transient = e.what();
		read = std::move(failed);
	}
}

MapSector *ServerMap::installSector(SectorRead &read, bool generate)
{
	const v2s16 p = read.pos;
	if (MapSector *loaded = getSectorNoGenerate(p))
		return loaded;
	if (!read.transient.empty())
		throw TransientReadError(read.transient);
	const std::string dir = getSectorDir(p);
	// What a save cut short left behind; the real files are whole. Nothing
	// writes to a sector that is not in memory.
	for (const std::string &temp : read.temps)
		fs::RemoveFile(dir + "/" + temp);
	std::unique_ptr<FixedHeightmap> heightmap;
	if (read.meta == SectorRead::META_OK) {
		heightmap.reset(new FixedHeightmap(&m_height_wrapper, p, SECTOR_HEIGHTMAP_SIZE));
		heightmap->deSerialize(read.meta_data.data(), read.meta_version);
	}
	if (heightmap == nullptr && (!generate || m_master_heightmap == nullptr))
		return nullptr;

	// Anything of the sector on disk without a terrain version was made
	// before the layers: what it makes from now on must match it.
	bool stored = read.meta != SectorRead::META_MISSING || !read.blocks.empty() ||
			!read.damaged.empty() || !read.not_files.empty() || !read.damaged_rows.empty();
	TerrainVersion terrain = read.terrain ? *read.terrain
			: stored ? TerrainVersion::PLAIN : TERRAIN_VERSION_NEWEST;
	MapSector *sector;
	if (heightmap != nullptr) {
		sector = new MapSector(this, p,
				new HeightmapBlockGenerator(heightmap.get(), m_seed, terrain));
		sector->setHeightmap(heightmap.release());
		sector->meta_changed = false;
		insertSector(sector);
	} else {
		const std::string path = dir + "/" + SECTOR_HEIGHTMAP_NAME;
		if (read.meta == SectorRead::META_NOT_FILE)
			reportNotAFile(path);
		else if (read.meta == SectorRead::META_DAMAGED && m_storage == MapStorage::FILE_TREE)
			quarantine(path, "sector heightmap", "the sector's heights are made afresh");
		// Saved blocks whose sector heightmap was lost are kept below:
		// generated afresh, they would be saved over the player's work.
		sector = generateSector(p, terrain);
	}
	for (const std::string &path : read.not_files)
		reportNotAFile(path);
	for (const std::string &path : read.damaged)
		quarantine(path, "block file", "the block is made afresh");
	quarantineRows(read);
	for (SectorRead::Block &b : read.blocks) {
		// Two names of one height ("000a" and "000A"): the last one read wins.
		MapBlock *block = sector->getBlockNoCreate(b.y);
		if (block == nullptr) {
			std::unique_ptr<MapBlock> made(sector->createBlankBlockNoInsert(b.y));
			made->deSerialize(b.data.data(), b.version);
			sector->insertBlock(made.get());
			block = made.release();
		} else {
			block->deSerialize(b.data.data(), b.version);
		}
		block->resetChangedFlag();
		forgetGenerated(v3s16(p.X, b.y, p.Y));
	}
	return sector;
}

void ServerMap::quarantine(const std::string &path, const char *kind, const char *outcome)
{
	// A world that did not load is not touched at all.
	if (m_left_alone) {
		m_not_files.insert(path);
		return;
	}
	std::string moved = fs::QuarantineFile(path);
	if (moved.empty()) {
		int cause = errno;
		std::cout << log_prefix() << "WARNING: ServerMap: Damaged " << kind << " \"" << path
				<< "\" could not be moved aside (" << strerror(cause)
				<< "); it is left alone and not saved over" << std::endl;
		m_not_files.insert(path);
		return;
	}
	std::cout << log_prefix() << "WARNING: ServerMap: Damaged " << kind << " \"" << path
			<< "\" moved to \"" << moved << "\"; " << outcome << std::endl;
}

void ServerMap::reportNotAFile(const std::string &path)
{
	if (!m_not_files.insert(path).second)
		return;
	std::cout << log_prefix() << "WARNING: ServerMap: \"" << path
			<< "\" is not a regular file; it is left alone and what belongs there is not saved"
			<< std::endl;
}

std::unique_ptr<FixedHeightmap> ServerMap::readSectorHeightmap(v2s16 p)
{
	const char *error = "Cannot open sector heightmap";
	SectorRead read;
	if (m_reader == nullptr || !m_reader->readHeightmap(p, read))
		throw FileNotGoodException(error);
	std::unique_ptr<FixedHeightmap> heightmap(
			new FixedHeightmap(&m_height_wrapper, p, SECTOR_HEIGHTMAP_SIZE));
	heightmap->deSerialize(read.meta_data.data(), read.meta_version);
	return heightmap;
}

void ServerMap::loadMasterHeightmap()
{
	if (m_storage == MapStorage::STORE)
		loadMasterHeightmapRow();
	else
		loadMasterHeightmapFrom(readMasterHeightmapFile(), "Cannot open master heightmap");
}

std::vector<u8> ServerMap::readMasterHeightmapFile()
{
	const char *error = "Cannot open master heightmap";
	const std::string path = m_savedir + "/" + MASTER_HEIGHTMAP_NAME;
	// The header tells how long the file must be; only that much is read,
	// and what follows it is ignored, as it always was.
	std::vector<u8> head;
	u64 size = 0;
	FileRead r = classify(fs::ReadFileHead(path, head, 1 + UnlimitedHeightmap::SERIALIZED_HEADER_LENGTH,
			size), error);
	if (r == FileRead::NOT_FILE)
		throw NotAFileError(error);
	if (r != FileRead::OK || head.empty())
		throw FileNotGoodException(error);
	u64 length = head.size();
	if (head.size() == 1 + UnlimitedHeightmap::SERIALIZED_HEADER_LENGTH)
		length = 1 + UnlimitedHeightmap::serializedLength(head[0], &head[1]);
	if (length > SIZE_MAX)
		throw FileNotGoodException(error);
	std::vector<u8> file;
	r = classify(fs::ReadFileHead(path, file, (size_t)length, size), error);
	if (r == FileRead::NOT_FILE)
		throw NotAFileError(error);
	if (r != FileRead::OK || file.empty())
		throw FileNotGoodException(error);
	return file;
}

void ServerMap::loadMasterHeightmapFrom(const std::vector<u8> &file, const char *error)
{
	if (file.empty())
		throw FileNotGoodException(error);
	std::istringstream is(std::string(file.begin() + 1, file.end()));
	// The old one stays until the new one has loaded whole.
	m_master_heightmap.reset(UnlimitedHeightmap::deSerialize(is, file[0], m_seed));
	m_master_changed = false;
}

void ServerMap::forgetGenerated(v3s16 p)
{
	auto i = m_generated.find(v2s16(p.X, p.Z));
	if (i == m_generated.end())
		return;
	i->second.erase(p.Y);
	if (i->second.empty())
		m_generated.erase(i);
}

bool ServerMap::isGenerated(v3s16 p) const
{
	auto i = m_generated.find(v2s16(p.X, p.Z));
	return i != m_generated.end() && i->second.count(p.Y) != 0;
}

bool ServerMap::isUnsaved(MapBlock *block) const
{
	return block->getChangedFlag() || isGenerated(block->getPos());
}

void ServerMap::unloadSector(v2s16 p)
{
	core::list<v2s16> unload;
	unload.push_back(p);
	deleteSectors(unload);
	m_generated.erase(p);
}

u32 ServerMap::countUnsavedBlocks()
{
	u32 n = 0;
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++) {
		core::list<MapBlock *> blocks = i.getNode()->getValue()->getBlocks();
		for (MapBlock *block : blocks)
			n += isUnsaved(block) ? 1 : 0;
	}
	return n;
}

bool ServerMap::anySectorMetaChanged()
{
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++) {
		if (i.getNode()->getValue()->meta_changed)
			return true;
	}
	return false;
}

void ServerMap::setPlayerSectors(std::vector<v2s16> sectors)
{
	m_player_sectors = std::move(sectors);
}

bool ServerMap::isNearPlayer(v2s16 p) const
{
	for (v2s16 s : m_player_sectors) {
		if (abs(p.X - s.X) <= FAR_SECTOR_DISTANCE && abs(p.Y - s.Y) <= FAR_SECTOR_DISTANCE)
			return true;
	}
	return false;
}

u32 ServerMap::unloadIdleSectors()
{
	core::list<v2s16> idle;
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++) {
		MapSector *sector = i.getNode()->getValue();
		f32 idle_max = isNearPlayer(sector->getPos()) ? SECTOR_UNLOAD_IDLE_S : FAR_SECTOR_UNLOAD_IDLE_S;
		if (sector->idle_timer <= idle_max || sector->meta_changed)
			continue;
		// What could not be written stays in memory for the next save.
		bool pending = false;
		core::list<MapBlock *> blocks = sector->getBlocks();
		for (MapBlock *block : blocks)
			pending = pending || isUnsaved(block);
		if (!pending)
			idle.push_back(i.getNode()->getKey());
	}
	for (const v2s16 &p : idle)
		unloadSector(p);
	return idle.size();
}
