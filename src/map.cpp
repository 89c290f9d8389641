#include "map.h"

#include "debug.h"

#include <algorithm>
#include <chrono>
#include <thread>

JMutex g_range_mutex;
s16 g_viewing_range_nodes = 16;
s16 g_generating_range_nodes = 0;
bool g_viewing_range_all = false;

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
		if (!m_map->updateChangedVisibleArea())
			std::this_thread::sleep_for(std::chrono::milliseconds(UPDATE_THREAD_IDLE_MS));
	}
	return 0;
}

Map::Map(std::ostream &dout) : m_log(dout), m_update_thread(this), m_height_wrapper(this)
{
	camera_mutex.Init();
	assert(camera_mutex.IsInitialized());
}

void Map::stopUpdateThread()
{
	m_update_thread.setRun(false);
	while (m_update_thread.IsRunning())
		std::this_thread::sleep_for(std::chrono::milliseconds(UPDATE_THREAD_POLL_MS));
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

bool Map::isValidPosition(v3s16 p)
{
	getBlockNoCreate(getNodeBlockPos(p));
	return true;
}

MapSector *Map::findSector(v2s16 p)
{
	if (m_last_sector != nullptr && m_last_sector_pos == p) {
		m_last_sector->idle_timer = 0;
		return m_last_sector;
	}
	auto *n = m_sector_map.find(p);
	if (n == nullptr)
		return nullptr;
	m_last_sector = n->getValue();
	m_last_sector_pos = p;
	return m_last_sector;
}

MapSector *Map::getSectorNoGenerate(v2s16 p)
{
	MapSector *sector = findSector(p);
	if (sector == nullptr)
		throw InvalidPositionException();
	return sector;
}

MapSector *Map::getSector(v2s16 p, bool)
{
	return getSectorNoGenerate(p);
}

MapBlock *Map::getBlock(v3s16 p, bool generate)
{
	MapSector *sector = getSector(v2s16(p.X, p.Z), generate);
	if (sector == nullptr)
		throw InvalidPositionException();
	return sector->getBlock(p.Y, generate);
}

MapBlock *Map::getBlockNoCreateUncached(v3s16 p)
{
	MapSector *sector = getSectorNoGenerate(v2s16(p.X, p.Z));
	MapBlock *block = sector->getBlockNoCreate(p.Y);
	m_last_block = block;
	m_last_block_pos = p;
	m_last_block_sector = sector;
	return block;
}

MapBlock *Map::getBlockNoCreateNoExUncached(v3s16 p)
{
	MapSector *sector = findSector(v2s16(p.X, p.Z));
	if (sector == nullptr)
		return nullptr;
	MapBlock *block = sector->getBlockNoCreateNoEx(p.Y);
	if (block == nullptr)
		return nullptr;
	m_last_block = block;
	m_last_block_pos = p;
	m_last_block_sector = sector;
	return block;
}

void Map::insertSector(MapSector *sector)
{
	bool inserted = m_sector_map.insert(sector->getPos(), sector);
	assert(inserted);
	(void)inserted;
}

f32 Map::getGroundHeight(v2s16 p, bool)
{
	v2s16 sp = getNodeSectorPos(p);
	// Generating a sector heightmap asks for many columns of sectors that
	// are not loaded; that is an answer here, not an error worth a throw.
	MapSector *sector = findSector(sp);
	if (sector == nullptr)
		return HEIGHT_UNKNOWN;
	return sector->getGroundHeight(p - sp * MAP_BLOCKSIZE, false);
}

void Map::setGroundHeight(v2s16 p, f32 y, bool)
{
	v2s16 sp = getNodeSectorPos(p);
	MapSector *sector = getSectorNoGenerate(sp);
	sector->setGroundHeight(p - sp * MAP_BLOCKSIZE, y, false);
}

bool Map::trySetGroundHeight(v2s16 p, f32 y, bool)
{
	v2s16 sp = getNodeSectorPos(p);
	MapSector *sector = findSector(sp);
	if (sector == nullptr)
		return false;
	sector->setGroundHeight(p - sp * MAP_BLOCKSIZE, y, false);
	return true;
}

bool Map::isNodeUnderground(v3s16 p)
{
	try {
		return getBlockNoCreate(getNodeBlockPos(p))->isUnderground();
	} catch (InvalidPositionException &) {
		return false;
	}
}

v3s16 Map::getBrightestNeighbour(v3s16 p)
{
	// The face-neighbour order every neighbour walk of the map uses.
	static const v3s16 dirs[6] = {
		v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
		v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
	};
	bool found = false;
	v3s16 brightest_pos;
	u8 brightest_light = 0;
	for (const v3s16 &dir : dirs) {
		MapNode n;
		try {
			n = getNode(p + dir);
		} catch (InvalidPositionException &) {
			continue;
		}
		if (!found || n.getLight() > brightest_light) {
			found = true;
			brightest_pos = p + dir;
			brightest_light = n.getLight();
		}
	}
	if (!found)
		throw InvalidPositionException();
	return brightest_pos;
}

/*
	Light
*/

// The face-neighbour order of every light walk.
static const v3s16 g_light_dirs[6] = {
	v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
	v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};

// Node coordinates are s16: walks downward stop at the bottom of the world
// instead of wrapping round to its top.
static const s32 NODE_COORD_MIN = -32768;
static const s32 NODE_COORD_MAX = 32767;

// Adding to the ordered map allocates a node before it looks for the key;
// the light walks add the same few blocks over and over.
static void mark_modified(ModifiedBlocks &modified_blocks, v3s16 blockpos, MapBlock *block)
{
	if (modified_blocks.find(blockpos) == nullptr)
		modified_blocks.insert(blockpos, block);
}

s16 Map::propagateSunlight(v3s16 start, ModifiedBlocks &modified_blocks)
{
	s32 y = start.Y;
	for (; y >= NODE_COORD_MIN; y--) {
		v3s16 pos(start.X, (s16)y, start.Z);
		v3s16 blockpos = getNodeBlockPos(pos);
		MapBlock *block = getBlockNoCreateNoEx(blockpos);
		if (block == nullptr)
			break;
		MapNode &n = block->getNodeRef(pos - blockpos * MAP_BLOCKSIZE);
		if (!n.light_propagates())
			break;
		n.setLight(LIGHT_SUN);
		block->setChangedFlag();
		mark_modified(modified_blocks, blockpos, block);
	}
	return (s16)(y + 1);
}

// A glowing neighbour is reset to its own light and spread from again when
// the light beside it is darker than what it gives off, diminished.
static bool glow_refreshes(u8 source, u8 light)
{
	if (light == LIGHT_MAX)
		return false;
	s32 raised = light == 0 ? 0 : light + 1;
	return source > raised;
}

void Map::lightNeighborsOnce(v3s16 p, ModifiedBlocks &modified_blocks, MapBlock *&marked,
		LightQueue &queued)
{
	queued.count = 0;
	queued.next = 0;
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = getBlockNoCreateNoEx(blockpos);
	if (block == nullptr)
		return;
	u8 oldlight = block->getNodeRef(p - blockpos * MAP_BLOCKSIZE).getLight();
	u8 newlight = diminish_light(oldlight);

	for (const v3s16 &dir : g_light_dirs) {
		v3s16 q = p + dir;
		v3s16 qblockpos = getNodeBlockPos(q);
		if (qblockpos != blockpos) {
			MapBlock *qblock = getBlockNoCreateNoEx(qblockpos);
			if (qblock == nullptr)
				continue;
			block = qblock;
			blockpos = qblockpos;
		}
		if (block != marked) {
			mark_modified(modified_blocks, blockpos, block);
			marked = block;
		}
		MapNode &n = block->getNodeRef(q - blockpos * MAP_BLOCKSIZE);
		bool changed = false;
		if (glow_refreshes(n.light_source(), oldlight)) {
			// Sunlight in a glowing block stays: sunlight falls on through
			// it, and the column tests of later edits look for LIGHT_SUN.
			if (n.param < LIGHT_SUN)
				n.setLight(n.light_source());
			changed = true;
		}
		if (n.getLight() < newlight && n.light_propagates()) {
			n.setLight(newlight);
			changed = true;
		}
		if (changed) {
			block->setChangedFlag();
			// A glowing block ends at LIGHT_MAX, above any spread light,
			// so no neighbour is queued twice.
			assert(queued.count < 6);
			queued.pos[queued.count++] = q;
		}
	}
}

// Spreading goes depth first: each node's raised neighbours are spread from,
// in order, before the next neighbour of the node that raised them. The
// depth has no small bound: light falls by one level per step except where
// it meets a glowing block, which starts again at LIGHT_MAX, so a chain of
// glowing blocks in a cave can lead the walk on for as long as the cave
// is. The pending nodes therefore live on a stack of our own, walked in
// that same order, rather than on the call stack.
void Map::lightNeighbors(v3s16 p, ModifiedBlocks &modified_blocks)
{
	// Consecutive nodes mostly share a block, which needs adding only once.
	MapBlock *marked = nullptr;
	LightQueue first;
	lightNeighborsOnce(p, modified_blocks, marked, first);
	if (first.count == 0)
		return;
	std::vector<LightQueue> &stack = m_light_stack;
	stack.clear();
	stack.push_back(first);
	while (!stack.empty()) {
		LightQueue &top = stack.back();
		if (top.next == top.count) {
			stack.pop_back();
			continue;
		}
		v3s16 q = top.pos[top.next++];
		LightQueue next;
		lightNeighborsOnce(q, modified_blocks, marked, next);
		if (next.count != 0)
			stack.push_back(next);
	}
}

// Recursion here is bounded: a node is cleared and walked from only when it
// is darker than the light of the walk that reached it, and its own walk
// runs with that darker light. The depth is thus at most one more than the
// light it starts from: 17 in a sound world, 129 where damaged data left
// the highest light a node can report (127).
void Map::unLightNeighbors(v3s16 p, u8 oldlight, core::list<v3s16> &light_sources,
		ModifiedBlocks &modified_blocks)
{
	for (const v3s16 &dir : g_light_dirs) {
		v3s16 q = p + dir;
		v3s16 blockpos = getNodeBlockPos(q);
		MapBlock *block = getBlockNoCreateNoEx(blockpos);
		if (block == nullptr)
			continue;
		mark_modified(modified_blocks, blockpos, block);
		MapNode &n = block->getNodeRef(q - blockpos * MAP_BLOCKSIZE);
		u8 light = n.getLight();
		if (light >= oldlight) {
			light_sources.push_back(q);
		} else if (n.light_propagates()) {
			n.setLight(0);
			block->setChangedFlag();
			unLightNeighbors(q, light, light_sources, modified_blocks);
		}
	}
}

void Map::updateLighting(core::list<MapBlock *> &blocks, ModifiedBlocks &modified_blocks)
{
	m_log << log_prefix() << "Map::updateLighting(): " << blocks.size() << " blocks... ";

	// Sunlight first, block by block, following each column of blocks down
	// while the block below disagrees with the one above it.
	ModifiedBlocks sunlit_blocks;
	for (auto i = blocks.begin(); i != blocks.end(); i++) {
		MapBlock *block = *i;
		for (;;) {
			mark_modified(modified_blocks, block->getPos(), block);
			if (block->propagateSunlight(sunlit_blocks))
				break;
			block = getBlockNoCreateNoEx(block->getPos() - v3s16(0, 1, 0));
			if (block == nullptr)
				break;
		}
	}

	m_log << log_prefix() << "propagated_blocks= ";
	for (auto i = sunlit_blocks.getIterator(); !i.atEnd(); i++) {
		v3s16 origin = i.getNode()->getValue()->getPosRelative();
		m_log << "(" << origin.X << "," << origin.Y << "," << origin.Z << ") ";
		// The block and its one-node border; what lies outside the world
		// is not there.
		s32 z0 = std::max<s32>(origin.Z - 1, NODE_COORD_MIN);
		s32 z1 = std::min<s32>(origin.Z + MAP_BLOCKSIZE, NODE_COORD_MAX);
		s32 x0 = std::max<s32>(origin.X - 1, NODE_COORD_MIN);
		s32 x1 = std::min<s32>(origin.X + MAP_BLOCKSIZE, NODE_COORD_MAX);
		s32 y0 = std::max<s32>(origin.Y - 1, NODE_COORD_MIN);
		s32 y1 = std::min<s32>(origin.Y + MAP_BLOCKSIZE, NODE_COORD_MAX);
		for (s32 z = z0; z <= z1; z++)
		for (s32 x = x0; x <= x1; x++)
		for (s32 y = y1; y >= y0; y--) {
			v3s16 pos((s16)x, (s16)y, (s16)z);
			MapNode *n = getNodeNoEx(pos);
			if (n != nullptr && n->getLight() != 0)
				lightNeighbors(pos, modified_blocks);
		}
	}
	m_log << "Done (" << getTimestamp() << ")" << std::endl;
}

static void update_meshes(ModifiedBlocks &modified_blocks)
{
	for (auto i = modified_blocks.getIterator(); !i.atEnd(); i++)
		i.getNode()->getValue()->updateMesh();
}

void Map::nodeAddedUpdate(v3s16 p, u8 lightwas)
{
	m_log << log_prefix() << "Map::nodeAddedUpdate()" << std::endl;

	// Any light at all above counts as sunlight falling in here.
	bool sunlit;
	bool sun_above;
	try {
		u8 above = getNode(p + v3s16(0, 1, 0)).getLight();
		sunlit = above != 0;
		sun_above = above == LIGHT_SUN;
	} catch (InvalidPositionException &) {
		sunlit = true;
		sun_above = true;
	}

	v3s16 blockpos = getNodeBlockPos(p);
	ModifiedBlocks modified_blocks;
	modified_blocks.insert(blockpos, getBlockNoCreate(blockpos));

	core::list<v3s16> light_sources;
	unLightNeighbors(p, lightwas, light_sources, modified_blocks);
	MapNode n = getNode(p);
	n.setLight(0);
	setNode(p, n);

	// The column below loses what fell through p.
	if (sunlit) {
		for (s32 y = (s32)p.Y - 1; y >= NODE_COORD_MIN; y--) {
			v3s16 pos(p.X, (s16)y, p.Z);
			MapNode *n_below = getNodeNoEx(pos);
			if (n_below == nullptr || n_below->getLight() == 0)
				break;
			MapNode below = *n_below;
			unLightNeighbors(pos, below.getLight(), light_sources, modified_blocks);
			below.setLight(0);
			setNode(pos, below);
		}
	}

	for (auto i = light_sources.begin(); i != light_sources.end(); i++)
		lightNeighbors(*i, modified_blocks);

	// A node that lets light through (a glowing block) keeps the sun
	// falling through it, as a full relight would find; without this the
	// column below would stay darkened until its blocks are relit.
	if (sun_above && n.light_propagates()) {
		s16 ybottom = propagateSunlight(p, modified_blocks);
		for (s32 y = p.Y; y >= ybottom; y--)
			lightNeighbors(v3s16(p.X, (s16)y, p.Z), modified_blocks);
	}

	update_meshes(modified_blocks);
}

void Map::removeNodeAndUpdate(v3s16 p)
{
	m_log << log_prefix() << "Map::removeNodeAndUpdate()" << std::endl;

	bool sunlit;
	try {
		sunlit = getNode(p + v3s16(0, 1, 0)).getLight() == LIGHT_SUN;
	} catch (InvalidPositionException &) {
		sunlit = true;
	}

	u8 lightwas = getNode(p).getLight();
	core::list<v3s16> light_sources;
	ModifiedBlocks modified_blocks;
	unLightNeighbors(p, lightwas, light_sources, modified_blocks);

	MapNode air(MATERIAL_AIR, 0);
	setNode(p, air);

	for (auto i = light_sources.begin(); i != light_sources.end(); i++)
		lightNeighbors(*i, modified_blocks);

	v3s16 blockpos = getNodeBlockPos(p);
	modified_blocks.insert(blockpos, getBlockNoCreate(blockpos));

	if (sunlit) {
		s16 ybottom = propagateSunlight(p, modified_blocks);
		for (s32 y = p.Y; y >= ybottom; y--)
			lightNeighbors(v3s16(p.X, (s16)y, p.Z), modified_blocks);
	} else {
		// Spreading from the light sources may have lit the new air; its
		// light comes from its brightest neighbour next.
		MapNode n = getNode(p);
		n.setLight(0);
		setNode(p, n);
	}

	// The node's block is loaded, so at least three of its neighbours are.
	try {
		v3s16 brightest = getBrightestNeighbour(p);
		getNode(brightest);
		lightNeighbors(brightest, modified_blocks);
	} catch (InvalidPositionException &) {
	}

	update_meshes(modified_blocks);
}

void Map::timerUpdate(f32 dtime)
{
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++)
		i.getNode()->getValue()->idle_timer += dtime;
}

u32 Map::deleteUnusedSectors(f32 timeout)
{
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
		if (m_last_block_sector == sector) {
			m_last_block = nullptr;
			m_last_block_sector = nullptr;
		}
		m_sector_map.remove(*i);
		delete sector;
	}
}

void Map::updateCamera(v3f pos, v3f dir)
{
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
