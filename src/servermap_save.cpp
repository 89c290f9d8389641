// The server map's side of the disk that writes: saves, whole or in slices,
// and the names of the on-disk layout (servermap.h holds the table). The
// loading and generating side is servermap.cpp.

#include "servermap.h"

#include "debug.h"
#include "filesys.h"
#include "worldstore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

namespace
{

// Exactly len hexadecimal digits: the scan alone would also take signs,
// spaces and "0x", so that stray names could alias real ones.
bool is_hex_name(const std::string &name, size_t len)
{
	if (name.size() != len)
		return false;
	for (char c : name) {
		// The cast matters because isxdigit is undefined for negative values, which a plain char
		// gives for bytes above 127.
		if (!isxdigit((unsigned char)c))
			return false;
	}
	return true;
}

} // namespace

std::string ServerMap::SaveFile::path() const
{
	return dir + "/" + name;
}

void ServerMap::prepareSeed(SaveFile &f)
{
	f.data.resize(SEED_FILE_SIZE);
	f.data[0] = SEED_FILE_VERSION;
	writeU64(&f.data[1], m_seed);
	f.dir = m_savedir;
	f.name = SEED_FILE_NAME;
	m_seed_changed = false;
}

void ServerMap::prepareTimeOfDay(SaveFile &f)
{
	f.data.resize(TIME_OF_DAY_FILE_SIZE);
	f.data[0] = TIME_OF_DAY_FILE_VERSION;
	writeU16(&f.data[1], m_time_of_day);
	f.dir = m_savedir;
	f.name = TIME_OF_DAY_FILE_NAME;
	m_time_changed = false;
}

void ServerMap::setTimeOfDay(u16 time)
{
	if (time == m_time_of_day)
		return;
	m_time_of_day = time;
	m_time_changed = true;
}

void ServerMap::prepareMaster(SaveFile &f)
{
	if (m_master_heightmap == nullptr)
		throw TargetInexistentException();
	SharedBuffer<u8> hm = m_master_heightmap->serialize(SER_FMT_VER_HIGHEST);
	// The length comes from the serialized buffer, since this heightmap has no fixed size; the
	// extra byte holds the format version.
	f.data.resize(1 + hm.getSize());
	f.data[0] = SER_FMT_VER_HIGHEST;
	memcpy(&f.data[1], *hm, hm.getSize());
	f.dir = m_savedir;
	f.name = MASTER_HEIGHTMAP_NAME;
	m_master_changed = false;
}

void ServerMap::prepareSectorMeta(SaveFile &f, MapSector *sector)
{
	FixedHeightmap *heightmap = sector->getHeightmap();
	if (heightmap == nullptr)
		throw TargetInexistentException();
	assert(heightmap->getBlockSize() == SECTOR_HEIGHTMAP_SIZE);
	f.data.resize(1 + FixedHeightmap::serializedLength(SER_FMT_VER_HIGHEST, SECTOR_HEIGHTMAP_SIZE));
	f.data[0] = SER_FMT_VER_HIGHEST;
	heightmap->serialize(&f.data[1], SER_FMT_VER_HIGHEST);
	f.dir = getSectorDir(sector->getPos());
	f.name = SECTOR_HEIGHTMAP_NAME;
	sector->meta_changed = false;
	m_on_disk.insert(sector->getPos());
}

// The terrain version of a server sector; plain for one of another kind.
static TerrainVersion terrain_of(MapSector *sector)
{
	auto *gen = dynamic_cast<HeightmapBlockGenerator *>(sector->getBlockGenerator());
	return gen != nullptr ? gen->getVersion() : TerrainVersion::PLAIN;
}

void ServerMap::prepareSectorTerrain(SaveFile &f, MapSector *sector)
{
	f.data.resize(SECTOR_TERRAIN_FILE_SIZE);
	f.data[0] = SECTOR_TERRAIN_FILE_VERSION;
	f.data[1] = (u8)terrain_of(sector);
	f.dir = getSectorDir(sector->getPos());
	f.name = SECTOR_TERRAIN_NAME;
	m_on_disk.insert(sector->getPos());
}

void ServerMap::prepareBlock(SaveFile &f, MapBlock *block)
{
	v3s16 p = block->getPos();
	f.data.resize(1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
	f.data[0] = SER_FMT_VER_HIGHEST;
	block->serialize(&f.data[1], SER_FMT_VER_HIGHEST);
	f.dir = getSectorDir(v2s16(p.X, p.Z));
	f.name = getBlockFileName(p.Y);
	block->resetChangedFlag();
	m_on_disk.insert(v2s16(p.X, p.Z));
	forgetGenerated(p);
}

bool ServerMap::prepare(SaveFile &f)
{
	if (f.kind == SaveFile::QUARANTINE)
		return true;
	if (f.kind == SaveFile::SEED) {
		prepareSeed(f);
		return true;
	}
	if (f.kind == SaveFile::MASTER) {
		prepareMaster(f);
		return true;
	}
	if (f.kind == SaveFile::TIME_OF_DAY) {
		prepareTimeOfDay(f);
		return true;
	}
	auto *node = m_sector_map.find(f.sector);
	if (node == nullptr)
		return false;
	MapSector *sector = node->getValue();
	if (f.kind == SaveFile::SECTOR_META) {
		if (sector->getHeightmap() == nullptr)
			return false;
		prepareSectorMeta(f, sector);
		return true;
	}
	if (f.kind == SaveFile::SECTOR_TERRAIN) {
		prepareSectorTerrain(f, sector);
		return true;
	}
	MapBlock *block = sector->getBlockNoCreate(f.y);
	if (block == nullptr)
		return false;
	prepareBlock(f, block);
	return true;
}

void ServerMap::restore(const SaveFile &f)
{
	if (f.kind == SaveFile::QUARANTINE) {
		v3s16 at(f.sector.X, f.generated ? 0 : f.y, f.sector.Y);
		m_quarantine.emplace(std::make_pair(f.generated, at), f.name);
		return;
	}
	if (f.kind == SaveFile::SEED) {
		m_seed_changed = true;
		return;
	}
	if (f.kind == SaveFile::MASTER) {
		m_master_changed = true;
		return;
	}
	if (f.kind == SaveFile::TIME_OF_DAY) {
		m_time_changed = true;
		return;
	}
	auto *node = m_sector_map.find(f.sector);
	if (node == nullptr)
		return;
	MapSector *sector = node->getValue();
	if (f.kind == SaveFile::SECTOR_META || f.kind == SaveFile::SECTOR_TERRAIN) {
		sector->meta_changed = true;
		return;
	}
	MapBlock *block = sector->getBlockNoCreate(f.y);
	if (block == nullptr)
		return;
	if (f.generated)
		m_generated[f.sector].insert(f.y);
	else
		block->setChangedFlag();
}

void ServerMap::writeSaveSlice(SaveSlice &slice) const
{
	if (m_storage == MapStorage::STORE) {
		writeSliceToStore(slice);
		return;
	}
	std::set<std::string> made_dirs;
	auto make_dir = [&](const std::string &dir) {
		if (made_dirs.count(dir) != 0)
			return true;
		if (!fs::CreateDir(dir))
			return false;
		made_dirs.insert(dir);
		return true;
	};
	for (SaveFile &f : slice.files) {
		f.error = 0;
		bool dirs_ok = make_dir(m_savedir);
		if (dirs_ok && f.dir != m_savedir)
			dirs_ok = make_dir(m_savedir + "/sectors") && make_dir(f.dir);
		if (!dirs_ok) {
			f.error = errno;
			f.failed_step = "cannot create the directory";
			continue;
		}
		if (!fs::WriteTempFile(f.path(), f.data.data(), f.data.size())) {
			f.error = errno;
			f.failed_step = "cannot write";
		}
	}
	// Every temporary reaches the disk before any name points at it, or a
	// power loss could leave names of contents never written. Flushing
	// them all after writing them all lets the file system share one
	// journal commit among them: about a third of the cost of flushing
	// each as it is written.
	for (SaveFile &f : slice.files) {
		if (f.error == 0 && !fs::SyncPath(fs::TempPath(f.path()))) {
			f.error = errno;
			f.failed_step = "cannot flush";
			fs::DiscardTempFile(f.path());
		}
	}
	// Renamed in order, so a sector's heightmap is in place before its
	// blocks.
	std::set<std::string> dirs;
	for (SaveFile &f : slice.files) {
		if (f.error != 0)
			continue;
		if (!fs::CommitTempFile(f.path())) {
			f.error = errno;
			f.failed_step = "cannot replace";
			continue;
		}
		dirs.insert(f.dir);
		// The sector directory itself may be new.
		if (f.dir != m_savedir)
			dirs.insert(m_savedir + "/sectors");
	}
	// And the renames, so that a power loss brings no old file back.
	for (const std::string &dir : dirs) {
		if (!fs::SyncPath(dir)) {
			int cause = errno;
			std::cout << log_prefix() << "WARNING: ServerMap: Failed to flush \"" << dir << "\": "
					<< strerror(cause) << std::endl;
		}
	}
}

void ServerMap::endSaveSlice(const SaveSlice &slice)
{
	auto failed = [&](const SaveFile &f, const char *step, int error, const std::string &message) {
		restore(f);
		if (m_save.files_failed++ == 0) {
			m_save.first_failed = m_storage == MapStorage::STORE ?
					m_savedir + "/" + WORLD_STORE_FILE_NAME : f.path();
			m_save.first_step = step;
			m_save.first_error = error;
			m_save.first_message = message;
		}
		if (f.kind == SaveFile::BLOCK)
			m_save.blocks_failed++;
	};
	for (const SaveFile &f : slice.files) {
		if (f.error != 0) {
			failed(f, f.failed_step, f.error, f.failure);
			continue;
		}
		SaveFile written = f;
		written.data.clear();
		m_save.pending.push_back(std::move(written));
	}
	m_save.reserve_released = m_save.reserve_released || slice.reserve_released;
	m_reserve_used = m_reserve_used || slice.reserve_released;
	if (!slice.last)
		return;
	// What the commit did not make durable is flagged again, all of it.
	for (const SaveFile &f : m_save.pending) {
		if (slice.commit_error != 0) {
			failed(f, "cannot commit", slice.commit_error, slice.commit_failure);
		} else if (f.kind == SaveFile::SECTOR_META) {
			m_save.metas_written++;
		} else if (f.kind == SaveFile::BLOCK) {
			m_save.blocks_written++;
		}
	}
	m_save.pending.clear();
}

void ServerMap::beginSave(bool only_changed)
{
	if (m_saving)
		return;
	if (!m_saving_enabled) {
		std::cout << log_prefix() << "WARNING: Not saving map, saving disabled." << std::endl;
		return;
	}
	if (!only_changed)
		std::cout << log_prefix() << "ServerMap: Saving whole map, this can take time." << std::endl;
	m_save = SaveProgress();
	m_save.only_changed = only_changed;
	planSave(only_changed);
	// Set even when the plan is empty, so that the first takeSaveSlice still reaches finishSave
	// and its unloading.
	m_saving = true;
}

void ServerMap::planSave(bool only_changed)
{
	std::vector<SaveFile> &plan = m_save.plan;
	std::set<v2s16> metas;
	auto add = [&](SaveFile::Kind kind, v2s16 sector, s16 y, bool generated) {
		SaveFile f;
		f.kind = kind;
		f.sector = sector;
		f.y = y;
		f.generated = generated;
		plan.push_back(f);
	};
	auto add_meta = [&](MapSector *sector) {
		if ((sector->meta_changed || !only_changed) && metas.insert(sector->getPos()).second) {
			if (terrain_of(sector) != TerrainVersion::PLAIN)
				add(SaveFile::SECTOR_TERRAIN, sector->getPos(), 0, false);
			add(SaveFile::SECTOR_META, sector->getPos(), 0, false);
		}
	};
	auto not_a_file = [&](MapBlock *block) {
		v3s16 p = block->getPos();
		return m_not_files.count(getSectorDir(v2s16(p.X, p.Z)) + "/" + getBlockFileName(p.Y)) != 0;
	};
	// The seed before all: nine bytes that everything generated from now
	// on follows.
	if ((m_seed_changed || !only_changed) &&
			m_not_files.count(m_savedir + "/" + SEED_FILE_NAME) == 0)
		add(SaveFile::SEED, v2s16(0, 0), 0, false);
	// Damaged rows leave before anything is written over them.
	for (const auto &[key, why] : m_quarantine) {
		add(SaveFile::QUARANTINE, v2s16(key.second.X, key.second.Z), key.second.Y, key.first);
		plan.back().name = why;
	}
	m_quarantine.clear();
	// The players' work first: on a disk that runs full, terrain that can
	// be generated again is what is lost.
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++) {
		MapSector *sector = i.getNode()->getValue();
		core::list<MapBlock *> blocks = sector->getBlocks();
		for (MapBlock *block : blocks) {
			if (!block->getChangedFlag() || not_a_file(block))
				continue;
			add_meta(sector);
			add(SaveFile::BLOCK, sector->getPos(), block->getPos().Y, false);
		}
	}
	if (m_master_changed || !only_changed)
		add(SaveFile::MASTER, v2s16(0, 0), 0, false);
	if (m_time_changed && m_not_files.count(m_savedir + "/" + TIME_OF_DAY_FILE_NAME) == 0)
		add(SaveFile::TIME_OF_DAY, v2s16(0, 0), 0, false);
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++) {
		MapSector *sector = i.getNode()->getValue();
		add_meta(sector);
		core::list<MapBlock *> blocks = sector->getBlocks();
		for (MapBlock *block : blocks) {
			if (block->getChangedFlag() || not_a_file(block))
				continue;
			bool generated = isGenerated(block->getPos());
			if (generated || !only_changed)
				add(SaveFile::BLOCK, sector->getPos(), block->getPos().Y, generated);
		}
	}
}

bool ServerMap::takeSaveSlice(SaveSlice &slice)
{
	slice = SaveSlice();
	if (!m_saving)
		return false;
	size_t bytes = 0;
	std::vector<SaveFile> &plan = m_save.plan;
	while (m_save.next < plan.size() && slice.files.size() < SAVE_SLICE_FILES_MAX &&
			bytes < SAVE_SLICE_BYTES_MAX) {
		SaveFile f = plan[m_save.next++];
		if (!prepare(f))
			continue;
		bytes += f.data.size();
		slice.files.push_back(std::move(f));
	}
	slice.last = m_save.next >= plan.size();
	// A save whose slices were written ends with one more that commits
	// them, empty if need be.
	if (!slice.files.empty() || (m_save.any_taken && !m_save.last_taken)) {
		m_save.any_taken = true;
		m_save.last_taken = slice.last;
		m_save.slices++;
		return true;
	}
	// A disk found full had room kept in reserve: what failed gets it now
	// instead of at the next save, which may come too late.
	bool again = m_save.reserve_released && m_save.files_failed > 0;
	bool only_changed = m_save.only_changed;
	finishSave();
	if (!again)
		return false;
	beginSave(only_changed);
	return takeSaveSlice(slice);
}

void ServerMap::finishSave()
{
	m_saving = false;
	const SaveProgress &s = m_save;
	if (s.files_failed > 0) {
		std::cout << log_prefix() << "ERROR: ServerMap: Failed to save " << s.files_failed
				<< " files (" << s.blocks_failed << " of them blocks) to " << m_savedir << ", first \""
				<< s.first_failed << "\": " << s.first_step << ": " << strerror(s.first_error);
		if (!s.first_message.empty())
			std::cout << " (" << s.first_message << ")";
		std::cout << "; what was not saved is tried again at the next save" << std::endl;
	}
	if (s.reserve_released)
		std::cout << log_prefix() << "WARNING: ServerMap: The disk of " << m_savedir
				<< " is full: the room kept in " << RESERVE_FILE_NAME << " is given to the saves"
				<< std::endl;
	m_log << log_prefix() << "ServerMap: Save done in " << s.slices << " slices" << std::endl;
	// Room for the next full disk, once the disk has plenty again: right
	// after the reserve was used, it would take back what the saves need.
	if (m_reserve_used && s.files_failed == 0 && makeReserve(RESERVE_REMADE_FREE_BYTES_MIN))
		m_reserve_used = false;
	u32 unloaded = unloadIdleSectors();
	if (s.only_changed && s.metas_written == 0 && s.blocks_written == 0 && unloaded == 0)
		return;
	std::cout << log_prefix() << "ServerMap: Written: " << s.metas_written
			<< " sector metadata files, " << s.blocks_written << " block files, " << unloaded
			<< " sectors unloaded from memory." << std::endl;
}

void ServerMap::save(bool only_changed)
{
	// A save in slices that is still running ends first.
	SaveSlice slice;
	// The running save covers only what had changed when it was planned, so a new one is planned
	// after it.
	while (takeSaveSlice(slice)) {
		writeSaveSlice(slice);
		endSaveSlice(slice);
	}
	beginSave(only_changed);
	// With saving disabled beginSave leaves m_saving false, and this loop ends at once.
	while (takeSaveSlice(slice)) {
		writeSaveSlice(slice);
		endSaveSlice(slice);
	}
}

void ServerMap::saveOne(SaveFile &f, const char *error)
{
	SaveSlice slice;
	slice.files.push_back(std::move(f));
	slice.last = true;
	writeSaveSlice(slice);
	SaveFile &done = slice.files[0];
	if (done.error == 0 && slice.commit_error != 0) {
		done.error = slice.commit_error;
		done.failed_step = "cannot commit";
	}
	if (done.error == 0)
		return;
	restore(done);
	m_log << log_prefix() << "ServerMap: Failed to save \"" << done.path() << "\": "
			<< done.failed_step << ": " << strerror(done.error) << std::endl;
	throw FileNotGoodException(error);
}

void ServerMap::saveSectorMeta(MapSector *sector)
{
	if (terrain_of(sector) != TerrainVersion::PLAIN) {
		SaveFile t;
		t.kind = SaveFile::SECTOR_TERRAIN;
		t.sector = sector->getPos();
		prepareSectorTerrain(t, sector);
		saveOne(t, "Cannot open sector terrain");
	}
	SaveFile f;
	f.kind = SaveFile::SECTOR_META;
	f.sector = sector->getPos();
	prepareSectorMeta(f, sector);
	saveOne(f, "Cannot open sector heightmap");
}

std::string ServerMap::getSectorSubDir(v2s16 pos)
{
	char name[9];
	// The cast to u16 keeps negatives at four digits: (-1, 16) gives "ffff0010". Without it -1
	// would widen to ffffffff and the name would be cut off.
	snprintf(name, sizeof(name), "%.4x%.4x", (unsigned)(u16)pos.X, (unsigned)(u16)pos.Y);
	return name;
}

std::string ServerMap::getBlockFileName(s16 y)
{
	char name[5];
	snprintf(name, sizeof(name), "%.4x", (unsigned)(u16)y);
	return name;
}

std::string ServerMap::getSectorDir(v2s16 pos) const
{
	return m_savedir + "/sectors/" + getSectorSubDir(pos);
}

v2s16 ServerMap::getSectorPos(const std::string &dirname)
{
	unsigned x = 0, z = 0;
	// The width of 4 splits the eight digits into X and Z, which have no separator between them.
	if (!is_hex_name(dirname, 8) || sscanf(dirname.c_str(), "%4x%4x", &x, &z) != 2)
		throw InvalidFilenameException("Invalid sector directory name");
	// Going through u16 to s16 restores the sign: ffff is read as 65535 and becomes -1.
	return v2s16((s16)(u16)x, (s16)(u16)z);
}

v3s16 ServerMap::getBlockPos(const std::string &dirname, const std::string &filename)
{
	v2s16 sp = getSectorPos(dirname);
	unsigned y = 0;
	if (!is_hex_name(filename, 4) || sscanf(filename.c_str(), "%4x", &y) != 1)
		throw InvalidFilenameException("Invalid block filename");
	// The sector's Y member is the block's Z: directory "0001ffff" with file "0002" gives (1, 2,
	// -1).
	return v3s16(sp.X, (s16)(u16)y, sp.Y);
}
