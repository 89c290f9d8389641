/*
 * Finds sectors and blocks by position, answers height and light questions from them, and ages and
 * deletes sectors. Block lookups go from the block cache to the sector cache and then to the
 * sector map, so both caches must let go of a sector before it is deleted. Lookups reset idle
 * timers, timerUpdate raises them, and deleteUnusedSectors removes the sectors whose timers have
 * passed the limit.
 */
#include "map.h"

#include "debug.h"

#include <cassert>
#include <chrono>
#include <thread>

// How often the destructor looks whether the update thread has ended.
static const int UPDATE_THREAD_POLL_MS = 1000;
// How long the updater rests after a pass that found nothing to do.
static const int UPDATE_THREAD_IDLE_MS = 500;

void *MapUpdateThread::Thread()
{
	if (m_map == nullptr)
		return 0;
	ThreadStarted();
	while (getRun()) {
		// A pass that updated something is followed at once by another. The run flag is read only
		// between passes, so a stop waits out the current pass or rest.
		if (!m_map->updateChangedVisibleArea())
			std::this_thread::sleep_for(std::chrono::milliseconds(UPDATE_THREAD_IDLE_MS));
	}
	return 0;
}

Map::Map(std::ostream &dout) : m_log(dout), m_update_thread(this), m_height_wrapper(this)
{
}

void Map::stopUpdateThread()
{
	m_update_thread.stop(UPDATE_THREAD_POLL_MS);
}

Map::~Map()
{
	// No sector may go while the updater can still be inside one.
	stopUpdateThread();

	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++)
		delete i.getNode()->getValue();
	m_sector_map.clear();
	m_last_sector = nullptr;
	m_last_block = nullptr;
	m_last_block_sector = nullptr;
}

MapSector *Map::getSectorNoGenerate(v2s16 p)
{
	if (m_last_sector != nullptr && m_last_sector_pos == p) {
		m_last_sector->idle_timer = 0;
		return m_last_sector;
	}
	auto *n = m_sector_map.find(p);
	if (n == nullptr)
		return nullptr;
	// Filling the cache leaves idle_timer alone; the next lookup of the same sector resets it.
	m_last_sector = n->getValue();
	m_last_sector_pos = p;
	return m_last_sector;
}

MapSector *Map::getSector(v2s16 p, bool)
{
	return getSectorNoGenerate(p);
}

MapBlock *Map::getBlock(v3s16 p, bool generate)
{
	MapSector *sector = getSector(v2s16(p.X, p.Z), generate);
	if (sector == nullptr)
		return nullptr;
	return sector->getBlock(p.Y, generate);
}

MapBlock *Map::findBlockUncached(v3s16 p)
{
	MapSector *sector = getSectorNoGenerate(v2s16(p.X, p.Z));
	if (sector == nullptr)
		return nullptr;
	MapBlock *block = sector->getBlockNoCreate(p.Y);
	if (block == nullptr)
		return nullptr;
	// Only a found block is cached, so a missing one is searched for again each time and is seen
	// once it exists.
	m_last_block = block;
	m_last_block_pos = p;
	m_last_block_sector = sector;
	return block;
}

void Map::insertSector(MapSector *sector)
{
	// The insert stands outside the assert so that it still happens when NDEBUG removes the check.
	bool inserted = m_sector_map.insert(sector->getPos(), sector);
	assert(inserted);
	(void)inserted;
}

f32 Map::getGroundHeight(v2s16 p, bool)
{
	v2s16 sp = getNodeSectorPos(p);
	// Generating a sector heightmap asks for many columns of sectors that
	// are not loaded; that is an answer here, not an error.
	MapSector *sector = getSectorNoGenerate(sp);
	if (sector == nullptr)
		return HEIGHT_UNKNOWN;
	// The sector takes a column relative to its corner: with a block size of 16, column -1 is in
	// sector -1 and becomes -1 + 16 = 15.
	return sector->getGroundHeight(p - sp * MAP_BLOCKSIZE, false);
}

bool Map::setGroundHeight(v2s16 p, f32 y, bool)
{
	v2s16 sp = getNodeSectorPos(p);
	MapSector *sector = getSectorNoGenerate(sp);
	if (sector == nullptr)
		return false;
	return sector->setGroundHeight(p - sp * MAP_BLOCKSIZE, y, false);
}

bool Map::isNodeUnderground(v3s16 p)
{
	MapBlock *block = getBlockNoCreate(getNodeBlockPos(p));
	return block != nullptr && block->isUnderground();
}

std::optional<v3s16> Map::getBrightestNeighbour(v3s16 p)
{
	std::optional<v3s16> brightest_pos;
	u8 brightest_light = 0;
	for (const v3s16 &dir : g_face_dirs) {
		std::optional<MapNode> n = getNode(p + dir);
		if (!n)
			continue;
		// The first loaded neighbour is taken even at light 0; after that only a strictly brighter
		// one replaces it, so lights 0, 7, 7 give the second.
		if (!brightest_pos || n->getLight() > brightest_light) {
			brightest_pos = p + dir;
			brightest_light = n->getLight();
		}
	}
	return brightest_pos;
}

void Map::timerUpdate(f32 dtime)
{
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++)
		i.getNode()->getValue()->idle_timer += dtime;
}

u32 Map::deleteUnusedSectors(f32 timeout)
{
	// Positions are collected first because removing entries would upset the running iterator.
	core::list<v2s16> unused;
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++) {
		if (i.getNode()->getValue()->idle_timer > timeout)
			unused.push_back(i.getNode()->getKey());
	}
	deleteSectors(unused);
	return unused.size();
}

void Map::deleteSectors(core::list<v2s16> &list)
{
	for (auto i = list.begin(); i != list.end(); i++) {
		auto *n = m_sector_map.find(*i);
		if (n == nullptr)
			continue;
		MapSector *sector = n->getValue();
		if (m_last_sector == sector)
			m_last_sector = nullptr;
		// Checked apart from the sector cache, which may have moved on to another sector while the
		// cached block still belongs to this one.
		if (m_last_block_sector == sector) {
			m_last_block = nullptr;
			m_last_block_sector = nullptr;
		}
		beforeDeleteSector(*sector);
		m_sector_map.remove(*i);
		delete sector;
	}
}

void Map::updateCamera(v3f pos, v3f dir)
{
	// Both vectors are written under one lock, so getCamera never pairs an old position with a new
	// direction.
	JMutexAutoLock lock(camera_mutex);
	m_camera_pos = pos;
	m_camera_dir = dir;
}

void Map::getCamera(v3f &pos, v3f &dir)
{
	JMutexAutoLock lock(camera_mutex);
	pos = m_camera_pos;
	dir = m_camera_dir;
}
