#include "mapsector.h"

#include <algorithm>
#include <cassert>
#include <cmath>

/*
	MapSector
*/

MapSector::MapSector(NodeContainer *parent, v2s16 pos, BlockGenerator *block_gen)
	: m_parent(parent), m_pos(pos), m_block_gen(block_gen)
{
}

bool MapSector::isValidPosition(v3s16)
{
	return false;
}

std::optional<MapNode> MapSector::getNode(v3s16)
{
	return std::nullopt;
}

bool MapSector::setNode(v3s16, MapNode &)
{
	return false;
}

MapSector::~MapSector()
{
	JMutexAutoLock lock(m_mutex);
	for (auto i = m_blocks.getIterator(); !i.atEnd(); i++)
		delete i.getNode()->getValue();
	m_blocks.clear();
	m_block_cache = nullptr;
}

MapBlock *MapSector::getBlockBuffered(s16 y)
{
	if (m_block_cache != nullptr && m_block_cache_y == y)
		return m_block_cache;
	auto *n = m_blocks.find(y);
	m_block_cache = n != nullptr ? n->getValue() : nullptr;
	m_block_cache_y = y;
	return m_block_cache;
}

MapBlock *MapSector::getBlockNoCreate(s16 y)
{
	JMutexAutoLock lock(m_mutex);
	return getBlockBuffered(y);
}

MapBlock *MapSector::newBlankBlock(s16 y)
{
	if (getBlockBuffered(y) != nullptr)
		throw AlreadyExistsException("Block already exists");
	return new MapBlock(m_parent, v3s16(m_pos.X, y, m_pos.Y));
}

MapBlock *MapSector::createBlankBlockNoInsert(s16 y)
{
	// Locked although generators call it from outside the lock: it touches
	// the lookup cache, which other threads may be using.
	JMutexAutoLock lock(m_mutex);
	return newBlankBlock(y);
}

MapBlock *MapSector::createBlankBlock(s16 y)
{
	JMutexAutoLock lock(m_mutex);
	MapBlock *block = newBlankBlock(y);
	m_blocks.insert(y, block);
	return block;
}

MapBlock *MapSector::getBlock(s16 y, bool generate)
{
	{
		JMutexAutoLock lock(m_mutex);
		MapBlock *block = getBlockBuffered(y);
		if (block != nullptr)
			return block;
	}
	if (!generate)
		return nullptr;

	// The generator runs without the lock, so two threads may make the same
	// block at once. Whoever inserts first wins; the other drops its copy
	// and returns the winner's, so each caller gets the block in the table.
	std::unique_ptr<MapBlock> made;
	try {
		made.reset(m_block_gen->makeBlock(this, y));
	} catch (AlreadyExistsException &) {
		JMutexAutoLock lock(m_mutex);
		MapBlock *block = getBlockBuffered(y);
		if (block == nullptr)
			throw;
		return block;
	}
	assert(made != nullptr);
	assert(made->getPos() == v3s16(m_pos.X, y, m_pos.Y));

	JMutexAutoLock lock(m_mutex);
	MapBlock *existing = getBlockBuffered(y);
	if (existing != nullptr)
		return existing;
	m_blocks.insert(y, made.get());
	return made.release();
}

void MapSector::insertBlock(MapBlock *block)
{
	JMutexAutoLock lock(m_mutex);
	s16 y = block->getPos().Y;
	if (getBlockBuffered(y) != nullptr)
		throw AlreadyExistsException("Block already exists");
	v2s16 p2d(block->getPos().X, block->getPos().Z);
	assert(p2d == m_pos);
	m_blocks.insert(y, block);
}

core::list<MapBlock *> MapSector::getBlocks()
{
	JMutexAutoLock lock(m_mutex);
	core::list<MapBlock *> blocks;
	for (auto i = m_blocks.getIterator(); !i.atEnd(); i++)
		blocks.push_back(i.getNode()->getValue());
	return blocks;
}

void MapSector::appendBlocks(std::vector<MapBlock *> &dest)
{
	JMutexAutoLock lock(m_mutex);
	for (auto i = m_blocks.getIterator(); !i.atEnd(); i++)
		dest.push_back(i.getNode()->getValue());
}

u32 MapSector::getBlockCount()
{
	JMutexAutoLock lock(m_mutex);
	return m_blocks.size();
}

f32 MapSector::getGroundHeight(v2s16 p, bool)
{
	if (m_heightmap == nullptr)
		return HEIGHT_UNKNOWN;
	return m_heightmap->getHeight(p);
}

bool MapSector::setGroundHeight(v2s16 p, f32 y, bool)
{
	if (m_heightmap == nullptr)
		return true;
	if (!m_heightmap->setGroundHeight(p, y))
		return false;
	meta_changed = true;
	return true;
}

/*
	HeightmapBlockGenerator
*/

// Steepest slope, in nodes per node, that still grows grass.
static const f32 GRASS_SLOPE_MAX = 1.05f;

HeightmapBlockGenerator::HeightmapBlockGenerator(v2s16 pos, Heightmap *parent, u64 world_seed)
	: m_heightmap(new FixedHeightmap(parent, pos, MAP_BLOCKSIZE)), m_world_seed(world_seed)
{
}

bool is_hollow_block(u64 world_seed, v3s16 blockpos)
{
	return TerrainRandom(world_seed, TerrainPurpose::BLOCK_CAVES, blockpos).next() % 4 == 0;
}

namespace
{

// Heights loaded from disk can lie anywhere in the stored range; clamp them
// so that the conversion to a node coordinate stays defined.
s16 surface_of(f32 h)
{
	if (!(h > -32768.0f))
		return -32768;
	if (h >= 32767.0f)
		return 32767;
	return (s16)h;
}

// Grass on gentle slopes, stone on steep ones, from the central difference
// of the heights around (x, z) along X and along Z.
u8 surface_material(const FixedHeightmap &hm, s16 x, s16 z, f32 h0)
{
	const v2s16 dirs[2] = {v2s16(1, 0), v2s16(0, 1)};
	f32 gradient[2] = {0, 0};
	for (int i = 0; i < 2; i++) {
		f32 a = hm.getHeight(v2s16(x, z) - dirs[i]);
		f32 b = hm.getHeight(v2s16(x, z) + dirs[i]);
		f32 da = 0, db = 0;
		int count = 0;
		if (is_known(a)) {
			da = a - h0;
			count++;
		}
		if (is_known(b)) {
			db = b - h0;
			count++;
		}
		if (count == 0)
			return MATERIAL_GRASS;
		// Halving is exact, so this equals the division by count.
		gradient[i] = count == 2 ? (db - da) * 0.5f : db - da;
	}
	f32 length = std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1]);
	return length <= GRASS_SLOPE_MAX ? MATERIAL_GRASS : MATERIAL_STONE;
}

} // namespace

MapBlock *HeightmapBlockGenerator::makeBlock(MapSector *sector, s16 by)
{
	std::unique_ptr<MapBlock> block(sector->createBlankBlockNoInsert(by));
	v2s16 sp = sector->getPos();
	const u8 deep = is_hollow_block(m_world_seed, v3s16(sp.X, by, sp.Y)) ? MATERIAL_AIR
			: MATERIAL_STONE;
	s32 sum = 0;
	s32 y0 = by * MAP_BLOCKSIZE;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
		// One row of columns at a time, so that the nodes are written in
		// storage order (X fastest).
		s32 surface[MAP_BLOCKSIZE];
		u8 top[MAP_BLOCKSIZE];
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
			f32 h = m_heightmap->getHeight(v2s16(x, z));
			surface[x] = surface_of(h);
			sum += surface[x];
			top[x] = surface_material(*m_heightmap, x, z, h);
		}
		s32 lowest = surface[0], highest = surface[0];
		for (s16 x = 1; x < MAP_BLOCKSIZE; x++) {
			lowest = std::min(lowest, surface[x]);
			highest = std::max(highest, surface[x]);
		}
		for (s16 ly = 0; ly < MAP_BLOCKSIZE; ly++) {
			s32 y = y0 + ly;
			const u8 open = y <= WATER_LEVEL ? MATERIAL_WATER : MATERIAL_AIR;
			// A blank block holds light 0 everywhere already, so whole
			// nodes of light 0 write the same bytes as the materials alone.
			MapNode *row = &block->getNodeRef(v3s16(0, ly, z));
			// Above every column's surface, or deep below all of them, the
			// row is of one material.
			if (y > highest || y < lowest - 9) {
				MapNode n(y > highest ? open : deep);
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
					row[x] = n;
				continue;
			}
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
				s32 s = surface[x];
				u8 m = open;
				if (y <= s)
					m = top[x];
				if (y < s - 5)
					m = MATERIAL_STONE;
				if (y < s - 9)
					m = deep;
				row[x].d = m;
			}
		}
	}
	block->setChangedFlag();
	block->setUnderground((by + 1) * MAP_BLOCKSIZE < sum / 256);
	return block.release();
}
