// The server map's side of the disk that reads: opening and locking the map
// directory, lazy loading of sectors and blocks, generating what is not on
// disk, quarantining damaged files, unloading. Saving is in
// servermap_save.cpp.

#include "servermap.h"

#include "debug.h"
#include "filesys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Turns what a read found into the exception that says why the file is of
// no use; error is the message, naming the kind of file.
void check_read(fs::ReadResult r, const char *error)
{
	switch (r) {
	case fs::READ_OK:
		return;
	case fs::READ_NOT_FILE:
		throw NotAFileError(error);
	case fs::READ_FAILED:
		if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
			throw TransientReadError(error);
		break;
	case fs::READ_MISSING:
	case fs::READ_TOO_LONG:
		break;
	}
	throw FileNotGoodException(error);
}

// The whole of a file of at most max_size bytes; a longer one is damaged.
std::vector<u8> read_whole(const std::string &path, size_t max_size, const char *error)
{
	std::vector<u8> data;
	check_read(fs::ReadRegularFile(path, data, max_size), error);
	return data;
}

// The version byte and the n bytes after it, where n depends on the version
// (and may throw VersionMismatchException) and is at most longest. A file
// that cannot be read, or is not exactly that long, throws
// FileNotGoodException(error): nothing of it is used.
template <typename LengthOf>
std::vector<u8> read_versioned(const std::string &path, u8 &version, LengthOf length_of,
		size_t longest, const char *error)
{
	std::vector<u8> file = read_whole(path, 1 + longest, error);
	if (file.empty())
		throw FileNotGoodException(error);
	version = file[0];
	size_t n = length_of(version);
	if (file.size() - 1 != n)
		throw FileNotGoodException(error);
	file.erase(file.begin());
	return file;
}

} // namespace

ServerMap::ServerMap(const std::string &savedir, std::ostream &dout, std::optional<u64> seed)
	: Map(dout), m_seed(seed ? *seed : choose_world_seed()), m_savedir(savedir)
{
	bool empty = openDirectory();
	try {
		if (!empty) {
			// A save cut short leaves its temporary; the real file is whole.
			fs::RemoveTempFiles(m_savedir);
			// Before anything is loaded: the sectors' generators take it.
			StoredSeed stored = readSeed(m_seed);
			loadMasterHeightmap();
			if (loadSectorFull(v2s16(0, 0))) {
				std::cout << log_prefix() << "Server: Successfully loaded master heightmap and sector (0,0) from "
						<< m_savedir << ", assuming valid save directory." << std::endl;
				m_saving_enabled = true;
				adoptSeed(stored, seed);
				if (m_seed_changed)
					save(true);
				return;
			}
			throw LoadError("Failed to load sector (0,0)");
		}
		m_saving_enabled = true;
	} catch (std::exception &e) {
		std::cout << log_prefix() << "Server: Failed to load map from " << m_savedir
				<< ", exception: " << e.what() << std::endl;
		std::cout << log_prefix() << "Please remove the map or fix it." << std::endl;
		std::cout << log_prefix() << "WARNING: Map saving will be disabled." << std::endl;
		std::cout << log_prefix() << "WARNING: This game will not be saved; the world in "
				<< m_savedir << " is left as it is." << std::endl;
		m_left_alone = true;
	}

	std::cout << log_prefix() << "Initializing new map." << std::endl;
	m_log << log_prefix() << "ServerMap: World seed " << m_seed << std::endl;
	m_master_heightmap.reset(new UnlimitedHeightmap(MASTER_TILE_SIZE, MASTER_RANDMAX,
			MASTER_RANDFACTOR, MASTER_BASEVALUE, m_seed));
	m_seed_changed = true;
	m_master_changed = true;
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

ServerMap::StoredSeed ServerMap::readSeed(u64 &seed)
{
	std::vector<u8> data;
	switch (fs::ReadRegularFile(m_savedir + "/" + SEED_FILE_NAME, data, SEED_FILE_SIZE)) {
	case fs::READ_OK:
		if (data.size() != SEED_FILE_SIZE || data[0] != SEED_FILE_VERSION)
			return StoredSeed::DAMAGED;
		seed = readU64(&data[1]);
		return StoredSeed::FOUND;
	case fs::READ_MISSING:
		return StoredSeed::MISSING;
	case fs::READ_NOT_FILE:
		return StoredSeed::NOT_A_FILE;
	case fs::READ_FAILED:
		if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
			throw TransientReadError("Cannot open seed file");
		break;
	case fs::READ_TOO_LONG:
		break;
	}
	return StoredSeed::DAMAGED;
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
	if (loadSectorFull(p))
		return getSectorNoGenerate(p);
	if (m_master_heightmap == nullptr)
		return nullptr;
	quarantineSectorMeta(p);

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
			new HeightmapBlockGenerator(p, &m_height_wrapper, m_seed));
	// The generator does not own the heightmap it made; the sector will.
	std::unique_ptr<FixedHeightmap> heightmap(gen->getHeightmap());
	keepNeighbourEdges(*heightmap, p);
	TerrainRandom random(m_seed, TerrainPurpose::SECTOR_HEIGHTMAP, v3s16(p.X, 0, p.Y));
	heightmap->generateContinued(SECTOR_RANDMAX, SECTOR_RANDFACTOR, corners, random);

	MapSector *sector = new MapSector(this, p, gen.release());
	sector->setHeightmap(heightmap.release());
	sector->meta_changed = true;
	insertSector(sector);
	// Saved blocks whose sector heightmap was lost are kept: generated
	// afresh, they would be saved over the player's work.
	loadSectorBlocks(p, false);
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
		} else {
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
	std::string name = getSectorSubDir(p);
	bool was_loaded = m_sector_map.find(p) != nullptr;
	// What a save cut short left behind; the real files are whole.
	fs::RemoveTempFiles(m_savedir + "/sectors/" + name);
	try {
		loadSectorMeta(name);
	} catch (std::exception &) {
		return false;
	}
	loadSectorBlocks(p, was_loaded);
	return true;
}

void ServerMap::quarantineSectorMeta(v2s16 p)
{
	std::string path = getSectorDir(p) + "/" + SECTOR_HEIGHTMAP_NAME;
	// Only whether it is there counts: with no byte allowed, nothing of it
	// is read.
	std::vector<u8> data;
	fs::ReadResult r = fs::ReadRegularFile(path, data, 0);
	if (r == fs::READ_MISSING)
		return;
	if (r == fs::READ_NOT_FILE) {
		reportNotAFile(path);
		return;
	}
	// It is there and did not load: damaged.
	quarantine(path, "sector heightmap", "the sector's heights are made afresh");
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

void ServerMap::loadSectorBlocks(v2s16 p, bool was_loaded)
{
	std::string name = getSectorSubDir(p);
	std::string dir = m_savedir + "/sectors/" + name;
	try {
		for (const fs::DirListNode &entry : fs::GetDirListing(dir)) {
			std::string path = dir + "/" + entry.name;
			try {
				loadBlock(name, entry.name);
			} catch (InvalidFilenameException &) {
				// The heightmap file and stray files.
			} catch (NotAFileError &) {
				reportNotAFile(path);
			} catch (TransientReadError &) {
				throw;
			} catch (std::exception &e) {
				quarantine(path, "block file", "the block is made afresh");
			}
		}
	} catch (...) {
		// Kept half loaded, the sector would generate the blocks it lacks
		// and the next save would write them over the unreadable files;
		// unloaded, every request tries the files again.
		if (!was_loaded)
			unloadSector(p);
		throw;
	}
}

std::unique_ptr<FixedHeightmap> ServerMap::readSectorHeightmap(v2s16 p)
{
	std::string path = getSectorDir(p) + "/" + SECTOR_HEIGHTMAP_NAME;
	u8 version = 0;
	std::vector<u8> data = read_versioned(path, version, [](u8 v) {
		return FixedHeightmap::serializedLength(v, SECTOR_HEIGHTMAP_SIZE);
	}, FixedHeightmap::serializedLength(SER_FMT_VER_HIGHEST, SECTOR_HEIGHTMAP_SIZE),
			"Cannot open sector heightmap");
	std::unique_ptr<FixedHeightmap> heightmap(
			new FixedHeightmap(&m_height_wrapper, p, SECTOR_HEIGHTMAP_SIZE));
	heightmap->deSerialize(data.data(), version);
	return heightmap;
}

void ServerMap::loadSectorMeta(const std::string &dirname)
{
	v2s16 p = getSectorPos(dirname);
	std::unique_ptr<FixedHeightmap> heightmap = readSectorHeightmap(p);
	std::unique_ptr<HeightmapBlockGenerator> gen(new HeightmapBlockGenerator(heightmap.get(), m_seed));

	auto *node = m_sector_map.find(p);
	MapSector *sector;
	if (node != nullptr) {
		sector = node->getValue();
		// The old generator points at the old heightmap: it goes first.
		sector->setBlockGenerator(gen.release());
	} else {
		sector = new MapSector(this, p, gen.release());
		insertSector(sector);
	}
	sector->setHeightmap(heightmap.release());
	sector->meta_changed = false;
}

void ServerMap::loadBlock(const std::string &dirname, const std::string &filename)
{
	// The name first: an entry that is no block file is passed over,
	// whatever it is.
	v3s16 p = getBlockPos(dirname, filename);
	std::string path = m_savedir + "/sectors/" + dirname + "/" + filename;
	u8 version = 0;
	std::vector<u8> data = read_versioned(path, version, MapBlock::serializedLength,
			MapBlock::serializedLength(SER_FMT_VER_HIGHEST), "Cannot open block file");
	// Served, a node no client can place or draw would go to every player;
	// such a file is damaged, or written by something other than the game.
	if (!MapBlock::materialsKnown(data.data(), version))
		throw LoadError("Unknown material in block file");

	MapSector *sector = getSector(v2s16(p.X, p.Z), true);
	if (sector == nullptr)
		throw LoadError("No sector for block file");
	MapBlock *block = sector->getBlockNoCreate(p.Y);
	if (block != nullptr) {
		block->deSerialize(data.data(), version);
	} else {
		std::unique_ptr<MapBlock> made(sector->createBlankBlockNoInsert(p.Y));
		made->deSerialize(data.data(), version);
		sector->insertBlock(made.get());
		block = made.release();
	}
	block->resetChangedFlag();
	forgetGenerated(p);
}

void ServerMap::loadMasterHeightmap()
{
	const char *error = "Cannot open master heightmap";
	const std::string path = m_savedir + "/" + MASTER_HEIGHTMAP_NAME;
	// The header tells how long the file must be; a longer one is damaged,
	// and is never read.
	std::vector<u8> head;
	u64 size = 0;
	check_read(fs::ReadFileHead(path, head, 1 + UnlimitedHeightmap::SERIALIZED_HEADER_LENGTH, size),
			error);
	if (head.empty())
		throw FileNotGoodException(error);
	u64 length = head.size();
	if (head.size() == 1 + UnlimitedHeightmap::SERIALIZED_HEADER_LENGTH)
		length = 1 + UnlimitedHeightmap::serializedLength(head[0], &head[1]);
	if (size > length || length > SIZE_MAX)
		throw FileNotGoodException("Master heightmap longer than its tiles");
	std::vector<u8> file = read_whole(path, (size_t)length, error);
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
