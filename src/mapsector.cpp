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

HeightmapBlockGenerator::HeightmapBlockGenerator(v2s16 pos, Heightmap *parent, u64 world_seed,
		TerrainVersion version)
	: m_heightmap(new FixedHeightmap(parent, pos, MAP_BLOCKSIZE)), m_world_seed(world_seed),
	  m_version(version)
{
}

bool is_hollow_block(u64 world_seed, v3s16 blockpos)
{
	return TerrainRandom(world_seed, TerrainPurpose::BLOCK_CAVES, blockpos).next() % 4 == 0;
}

std::optional<TerrainVersion> terrain_version_of(u8 v)
{
	if (v == (u8)TerrainVersion::PLAIN || v == (u8)TerrainVersion::LAYERED)
		return (TerrainVersion)v;
	return std::nullopt;
}

namespace
{

// The layered ground, from the top: one surface node, then the filler of
// each column (dirt under grass, DIRT_DEPTH_MIN or one more), then stone.
const s32 DIRT_DEPTH_MIN = 3;
// Gentle ground whose surface is at most this far above the water is beach.
const s32 BEACH_HEIGHT = 2;
// Gravel lies where a value noise over the columns, of this cell size in
// nodes (a divisor of the sector size), rises above the threshold.
const s16 GRAVEL_CELL_NODES = 8;
const f32 GRAVEL_THRESHOLD = 0.82f;
// Each sector tries up to this many places for a tree; one is taken where
// it stands on grass and no taken trunk is nearer than the spacing (in
// nodes along X or Z), so that no crown reaches another tree's trunk.
const u32 TREE_TRIES_MAX = 5;
const s16 TREE_SPACING_MIN = 4;
const s16 TREE_TRUNK_MIN = 4;
const s16 TREE_TRUNK_RANGE = 3; // trunks are 4, 5 or 6 nodes
const s16 CROWN_RADIUS = 2;
// Deep ground, this far below the surface, is what hollow blocks lack.
const s32 DEEP_BELOW_SURFACE = 9;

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

// One column's ground: y == surface is top, the filler_depth nodes below it
// are filler, then stone.
struct ColumnLayers
{
	s32 surface;
	u8 top;
	u8 filler;
	s32 filler_depth;
};

// The ground of one sector in one terrain version: what each column is
// made of, and where its trees stand. Made for each block; everything in
// it follows from the seed, the sector and its heightmap.
class SectorGround
{
public:
	SectorGround(const FixedHeightmap &hm, u64 seed, v2s16 sector, TerrainVersion version)
		: m_version(version)
	{
		// Each point once: every column's slope reads its four neighbours.
		for (s16 z = -1; z <= MAP_BLOCKSIZE; z++)
		for (s16 x = -1; x <= MAP_BLOCKSIZE; x++)
			m_heights[z + 1][x + 1] = hm.getHeight(v2s16(x, z));
		if (version == TerrainVersion::PLAIN)
			return;
		TerrainRandom depth(seed, TerrainPurpose::DIRT_DEPTH, v3s16(sector.X, 0, sector.Y));
		for (u32 &row : m_deeper_dirt)
			row = depth.next();
		// The lattice points around the sector, in world cell coordinates,
		// so that patches run on across sector borders.
		const s16 cells = MAP_BLOCKSIZE / GRAVEL_CELL_NODES;
		for (s16 j = 0; j <= cells; j++)
		for (s16 i = 0; i <= cells; i++) {
			v3s16 at(sector.X * cells + i, 0, sector.Y * cells + j);
			// 23 bits, which a float holds exactly.
			m_gravel[j][i] = (f32)(TerrainRandom(seed, TerrainPurpose::GRAVEL, at).next() >> 8) /
					(f32)(1 << 23);
		}
		placeTrees(TerrainRandom(seed, TerrainPurpose::TREES, v3s16(sector.X, 0, sector.Y)));
	}

	// Into c: a value returned would be stored by parts and loaded whole,
	// which stalls the load on every column.
	void layers(s16 x, s16 z, ColumnLayers &c) const
	{
		f32 h = height(x, z);
		c.surface = surface_of(h);
		c.top = surfaceMaterial(x, z, h);
		c.filler = c.top;
		c.filler_depth = 5;
		// Slopes too steep for grass stay stone all the way down.
		if (m_version == TerrainVersion::PLAIN || c.top == MATERIAL_STONE)
			return;
		c.filler_depth = DIRT_DEPTH_MIN + ((m_deeper_dirt[z] >> x) & 1);
		if (isGravel(x, z))
			c.top = c.filler = MATERIAL_GRAVEL;
		else if (c.surface <= WATER_LEVEL + BEACH_HEIGHT)
			c.top = c.filler = MATERIAL_SAND;
		else
			c.filler = MATERIAL_DIRT;
	}

	struct Tree
	{
		s16 x, z;
		s32 surface;
		s16 trunk;
	};
	const std::vector<Tree> &trees() const { return m_trees; }

private:
	// The heightmap at (x, z), -1..16 on each axis; unknown outside it.
	f32 height(s16 x, s16 z) const { return m_heights[z + 1][x + 1]; }

	// Grass on gentle slopes, stone on steep ones, from the central
	// difference of the heights around (x, z) along X and along Z.
	u8 surfaceMaterial(s16 x, s16 z, f32 h0) const
	{
		const v2s16 dirs[2] = {v2s16(1, 0), v2s16(0, 1)};
		f32 gradient[2] = {0, 0};
		for (int i = 0; i < 2; i++) {
			f32 a = height(x - dirs[i].X, z - dirs[i].Y);
			f32 b = height(x + dirs[i].X, z + dirs[i].Y);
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

	bool isGravel(s16 x, s16 z) const
	{
		s16 i = x / GRAVEL_CELL_NODES, j = z / GRAVEL_CELL_NODES;
		f32 fx = (f32)(x % GRAVEL_CELL_NODES) / GRAVEL_CELL_NODES;
		f32 fz = (f32)(z % GRAVEL_CELL_NODES) / GRAVEL_CELL_NODES;
		f32 low = m_gravel[j][i] + (m_gravel[j][i + 1] - m_gravel[j][i]) * fx;
		f32 high = m_gravel[j + 1][i] + (m_gravel[j + 1][i + 1] - m_gravel[j + 1][i]) * fx;
		return low + (high - low) * fz > GRAVEL_THRESHOLD;
	}

	void placeTrees(TerrainRandom random)
	{
		// Trunks far enough from the edge that the crown stays in the sector.
		const s16 first = CROWN_RADIUS, span = MAP_BLOCKSIZE - 2 * CROWN_RADIUS;
		u32 tries = random.next() % (TREE_TRIES_MAX + 1);
		for (u32 i = 0; i < tries; i++) {
			Tree t;
			t.x = first + (s16)(random.next() % span);
			t.z = first + (s16)(random.next() % span);
			t.trunk = TREE_TRUNK_MIN + (s16)(random.next() % TREE_TRUNK_RANGE);
			ColumnLayers c;
			layers(t.x, t.z, c);
			if (c.top != MATERIAL_GRASS)
				continue;
			t.surface = c.surface;
			bool crowded = std::any_of(m_trees.begin(), m_trees.end(), [&](const Tree &o) {
				return std::max(std::abs(o.x - t.x), std::abs(o.z - t.z)) < TREE_SPACING_MIN;
			});
			if (!crowded)
				m_trees.push_back(t);
		}
	}

	TerrainVersion m_version;
	f32 m_heights[MAP_BLOCKSIZE + 2][MAP_BLOCKSIZE + 2];
	// Bit x of row z: the column's dirt is one node deeper.
	u32 m_deeper_dirt[MAP_BLOCKSIZE] = {};
	// The gravel noise at the lattice points [z][x] around the sector, 0..1.
	f32 m_gravel[MAP_BLOCKSIZE / GRAVEL_CELL_NODES + 1][MAP_BLOCKSIZE / GRAVEL_CELL_NODES + 1] = {};
	std::vector<Tree> m_trees;
};

// The nodes of the tree that lie in block, over air only: the ground of a
// slope that a crown reaches stays.
void plant_tree(MapBlock &block, const SectorGround::Tree &t)
{
	const s32 y0 = block.getPos().Y * MAP_BLOCKSIZE;
	const s32 top = t.surface + t.trunk;
	if (top + 2 < y0 || t.surface + 1 >= y0 + MAP_BLOCKSIZE)
		return;
	auto put = [&](s16 x, s32 y, s16 z, u8 material) {
		// Trees are placed so that their crowns fit in the sector.
		assert(x >= 0 && x < MAP_BLOCKSIZE && z >= 0 && z < MAP_BLOCKSIZE);
		if (y < y0 || y >= y0 + MAP_BLOCKSIZE)
			return;
		MapNode &n = block.getNodeRef(v3s16(x, (s16)(y - y0), z));
		if (n.d == MATERIAL_AIR || (material == MATERIAL_WOOD && n.d == MATERIAL_LEAVES))
			n.d = material;
	};
	// Rounded layers round the trunk's top, narrowing above it.
	for (s32 y = top - 1; y <= top + 2; y++) {
		s16 r = y <= top ? CROWN_RADIUS : 1;
		for (s16 dz = -r; dz <= r; dz++)
		for (s16 dx = -r; dx <= r; dx++) {
			bool corner = std::abs(dx) == r && std::abs(dz) == r;
			if (corner && (r == CROWN_RADIUS || y == top + 2))
				continue;
			put(t.x + dx, y, t.z + dz, MATERIAL_LEAVES);
		}
	}
	for (s32 y = t.surface + 1; y <= top; y++)
		put(t.x, y, t.z, MATERIAL_WOOD);
}

} // namespace

MapBlock *HeightmapBlockGenerator::makeBlock(MapSector *sector, s16 by)
{
	std::unique_ptr<MapBlock> block(sector->createBlankBlockNoInsert(by));
	v2s16 sp = sector->getPos();
	SectorGround ground(*m_heightmap, m_world_seed, sp, m_version);
	const u8 deep = is_hollow_block(m_world_seed, v3s16(sp.X, by, sp.Y)) ? MATERIAL_AIR
			: MATERIAL_STONE;
	s32 sum = 0;
	s32 y0 = by * MAP_BLOCKSIZE;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
		// One row of columns at a time, so that the nodes are written in
		// storage order (X fastest); the layers in arrays of their own, so
		// that the loop over a row can be vectorised.
		s32 surface[MAP_BLOCKSIZE], stone_top[MAP_BLOCKSIZE];
		u8 top[MAP_BLOCKSIZE], filler[MAP_BLOCKSIZE];
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
			ColumnLayers c;
			ground.layers(x, z, c);
			surface[x] = c.surface;
			stone_top[x] = c.surface - c.filler_depth;
			top[x] = c.top;
			filler[x] = c.filler;
			sum += c.surface;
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
			if (y > highest || y < lowest - DEEP_BELOW_SURFACE) {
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
				if (y < s)
					m = filler[x];
				if (y < stone_top[x])
					m = MATERIAL_STONE;
				if (y < s - DEEP_BELOW_SURFACE)
					m = deep;
				row[x].d = m;
			}
		}
	}
	for (const SectorGround::Tree &t : ground.trees())
		plant_tree(*block, t);
	block->setChangedFlag();
	block->setUnderground((by + 1) * MAP_BLOCKSIZE < sum / 256);
	return block.release();
}
