#pragma once
// Sectors: vertical columns of blocks sharing block X and Z, and the block
// generators that fill a sector's missing blocks (the client's one is in
// clientmap.h). Used under the lock of the map's owner, but for the block
// table, which a sector's own mutex also guards for the client's renderer.

#include "heightmap.h"
#include "jthread.h"
#include "mapblock.h"
#include "types.h"

#include <memory>
#include <optional>
#include <vector>

class MapSector;

// Makes the block at block Y y of a sector.
class BlockGenerator
{
public:
	virtual ~BlockGenerator() = default;
	// Returns a new block that is not inserted yet (the sector inserts it),
	// or throws (AlreadyExistsException if the sector has one at y).
	virtual MapBlock *makeBlock(MapSector *sector, s16 y) = 0;
};

// A column of blocks at one sector position: block X in m_pos.X, block Z in
// m_pos.Y. Used as a node container it holds no node: its blocks' parent is
// the map, which answers for their nodes. Locks: m_mutex guards
// m_blocks and the block cache; it is taken alone, never while a generator
// runs or a block is used.
class MapSector : public NodeContainer, public Heightmappish
{
public:
	// parent (the map) is given to every block made here and is not owned;
	// the sector owns block_gen.
	MapSector(NodeContainer *parent, v2s16 pos, BlockGenerator *block_gen);
	~MapSector();
	MapSector(const MapSector &) = delete;
	MapSector &operator=(const MapSector &) = delete;

	v2s16 getPos() const { return m_pos; }

	// No node, whatever p is: false, nothing and false.
	bool isValidPosition(v3s16 p) override;
	std::optional<MapNode> getNode(v3s16 p) override;
	bool setNode(v3s16 p, MapNode &n) override;

	// Lookup through the one-entry cache; null when missing. The caller
	// holds m_mutex.
	MapBlock *getBlockBuffered(s16 y);
	// The block at y, or null when missing.
	MapBlock *getBlockNoCreate(s16 y);
	// A new blank block for y with this sector's parent and position, not
	// inserted; AlreadyExistsException if y is taken. The caller owns it.
	MapBlock *createBlankBlockNoInsert(s16 y);
	// As above, and inserted; the sector owns it.
	MapBlock *createBlankBlock(s16 y);
	// The block at y; a missing one is made by the generator and inserted
	// when generate is set, else null. Exceptions of the generator pass
	// through (AsyncQueuedException on the client). Safe
	// against several threads asking for the same missing block at once.
	MapBlock *getBlock(s16 y, bool generate);
	// Adds a block made elsewhere; the sector takes ownership. Throws
	// AlreadyExistsException (and keeps the old block; the caller still
	// owns the new one) when its Y is taken.
	void insertBlock(MapBlock *block);
	// Every block, by ascending Y.
	core::list<MapBlock *> getBlocks();
	// Appends every block to dest, by ascending Y: for callers that reuse
	// one vector for many sectors.
	void appendBlocks(std::vector<MapBlock *> &dest);
	u32 getBlockCount();

	// Ground height at p, relative to the sector (0..16 per axis), from the
	// sector heightmap, never generating; HEIGHT_UNKNOWN without one.
	f32 getGroundHeight(v2s16 p, bool generate) override;
	// Stores y in the sector heightmap and marks the metadata changed; false,
	// storing nothing, outside 0..16. A sector without one stores nothing
	// and refuses nothing.
	bool setGroundHeight(v2s16 p, f32 y, bool generate) override;

	// The sector heightmap (server sectors only; null otherwise). The setter
	// takes ownership and deletes the previous one.
	FixedHeightmap *getHeightmap() { return m_heightmap.get(); }
	void setHeightmap(FixedHeightmap *heightmap) { m_heightmap.reset(heightmap); }
	// Replaces the generator (the sector takes ownership, the old one is
	// deleted). The caller makes sure no block is being generated.
	void setBlockGenerator(BlockGenerator *block_gen) { m_block_gen.reset(block_gen); }
	// The generator, owned by the sector.
	BlockGenerator *getBlockGenerator() { return m_block_gen.get(); }

	// The heightmap differs from what is stored on disk.
	bool meta_changed = true;
	// Seconds since the sector was last used; driven by the map.
	f32 idle_timer = 0;

private:
	MapBlock *newBlankBlock(s16 y);

	// Block Y -> block, owned.
	core::map<s16, MapBlock *> m_blocks;
	NodeContainer *m_parent;
	v2s16 m_pos;
	// The block of the last lookup (null when it found none) and its Y.
	MapBlock *m_block_cache = nullptr;
	s16 m_block_cache_y = 0;
	JMutex m_mutex;
	// Destroyed after the generator, which may point at it.
	std::unique_ptr<FixedHeightmap> m_heightmap;
	std::unique_ptr<BlockGenerator> m_block_gen;
};

// Whether the block at blockpos of the world of this seed is hollow deep
// below the surface: a quarter of all blocks are, whatever the order in
// which they are made.
bool is_hollow_block(u64 world_seed, v3s16 blockpos);

// The highest node the open sea fills: generated terrain holds water in
// open space at and below it.
const s16 WATER_LEVEL = -6;

// Which terrain a sector's blocks are made with. A sector keeps the one it
// was first made with, so that a block made late matches the blocks made
// before it; the numbers are stored with the sector.
enum class TerrainVersion : u8
{
	// Grass (stone on steep slopes) six nodes deep over stone: every
	// sector of a world made before the layers.
	PLAIN = 1,
	// Grass over 3 or 4 nodes of dirt over stone, sand on beaches and sea
	// floors, gravel patches, trees.
	LAYERED = 2,
};
// What new sectors are made with.
const TerrainVersion TERRAIN_VERSION_NEWEST = TerrainVersion::LAYERED;
// The version of stored byte v; nothing for a byte no version has.
std::optional<TerrainVersion> terrain_version_of(u8 v);

// How far a tree reaches above the surface node of its trunk's column, in
// nodes: its highest leaves.
const s16 TREE_TOP_ABOVE_SURFACE_MAX = 8;

// Builds terrain from a sector heightmap of 17 x 17 points in the sector's
// terrain version: the surface layers by slope and height (see mapsector.cpp),
// stone below, hollow deep parts in the blocks is_hollow_block picks, water
// in open space up to WATER_LEVEL, and (layered) trees. Every node is a
// function of the seed, the sector and its heightmap alone, so that blocks
// come out the same in any order; a tree stays inside its own sector.
class HeightmapBlockGenerator : public BlockGenerator
{
public:
	// Makes a new heightmap for sector pos with the given parent, all points
	// unknown, for the creator to generate and hand to the sector.
	HeightmapBlockGenerator(v2s16 pos, Heightmap *parent, u64 world_seed,
			TerrainVersion version = TERRAIN_VERSION_NEWEST);
	// Uses an existing heightmap, such as one loaded from disk, with the
	// version the sector was made with.
	HeightmapBlockGenerator(FixedHeightmap *heightmap, u64 world_seed, TerrainVersion version)
		: m_heightmap(heightmap), m_world_seed(world_seed), m_version(version)
	{
	}

	MapBlock *makeBlock(MapSector *sector, s16 y) override;

	FixedHeightmap *getHeightmap() { return m_heightmap; }
	TerrainVersion getVersion() const { return m_version; }

private:
	// Not owned: the sector holding this generator owns it.
	FixedHeightmap *m_heightmap;
	u64 m_world_seed;
	TerrainVersion m_version;
};
