#pragma once
// The world container: sectors by position, node access across blocks,
// ground heights, idle timers and unloading. The server and the client
// derive their maps from it. No lock of its own: the owner's environment
// mutex guards it, on the server thread or the client's main and update
// threads.

#include "heightmap.h"
#include "jthread.h"
#include "mapblock.h"
#include "mapsector.h"
#include "types.h"

#include <cassert>
#include <ostream>

class Map;

// The sector holding node column p (X along world X, Y along world Z),
// rounding toward negative infinity like getNodeBlockPos.
inline v2s16 getNodeSectorPos(v2s16 p)
{
	return v2s16(getNodeBlockCoord(p.X), getNodeBlockCoord(p.Y));
}

// The background mesh updater of a map. Only the client starts it; the
// map's destructor stops it.
class MapUpdateThread : public StoppableThread
{
public:
	// map is not owned; a null map makes the body return at once.
	explicit MapUpdateThread(Map *map) : m_map(map) {}

	void *Thread() override;
	const char *Name() const override { return "MapUpdateThread"; }

private:
	Map *m_map;
};

// Positions are node positions unless named otherwise. The map has no lock
// of its own for sectors, caches, timers and nodes: its owner serialises all
// use (the environment mutex of the server or client). camera_mutex guards
// only the camera position and direction.
class Map : public NodeContainer, public Heightmappish
{
public:
	// Log lines go to dout (the server or client channel).
	explicit Map(std::ostream &dout);
	// Stops the update thread (waiting for it to end), then deletes every
	// sector with its blocks.
	virtual ~Map();
	Map(const Map &) = delete;
	Map &operator=(const Map &) = delete;

	// Node access across blocks; a node whose block is not loaded is
	// absent: false, nothing and false (changing nothing). setNode stores n
	// as it is and marks the block changed, nothing more.
	bool isValidPosition(v3s16 p) override
	{
		return getBlockNoCreate(getNodeBlockPos(p)) != nullptr;
	}
	std::optional<MapNode> getNode(v3s16 p) override
	{
		v3s16 blockpos = getNodeBlockPos(p);
		MapBlock *block = getBlockNoCreate(blockpos);
		if (block == nullptr)
			return std::nullopt;
		return block->getNodeRef(p - blockpos * MAP_BLOCKSIZE);
	}
	bool setNode(v3s16 p, MapNode &n) override
	{
		v3s16 blockpos = getNodeBlockPos(p);
		MapBlock *block = getBlockNoCreate(blockpos);
		if (block == nullptr)
			return false;
		block->getNodeRef(p - blockpos * MAP_BLOCKSIZE) = n;
		block->setChangedFlag();
		return true;
	}

	// The loaded sector at a sector position, through the one-entry cache;
	// null when it is not loaded. A cache hit resets the sector's idle
	// timer.
	MapSector *getSectorNoGenerate(v2s16 p);
	// The derived maps create or fetch missing sectors; this one does not.
	// Null when there is none.
	virtual MapSector *getSector(v2s16 p, bool generate);
	// The block at a block position from the sector's getBlock, which may
	// create or request it; null when there is none.
	virtual MapBlock *getBlock(v3s16 p, bool generate);
	// The loaded block at a block position; null when its sector or the
	// block is missing, which is common at the edge of the loaded world.
	// Never creates.
	MapBlock *getBlockNoCreate(v3s16 p)
	{
		if (m_last_block != nullptr && m_last_block_pos == p) {
			touchSector(m_last_block_sector);
			return m_last_block;
		}
		return findBlockUncached(p);
	}
	bool findNodeBlock(v3s16 p, MapBlock *&block) override
	{
		block = getBlockNoCreate(getNodeBlockPos(p));
		return true;
	}

	// Ground height of node column p from its sector's heightmap;
	// HEIGHT_UNKNOWN when the sector is not loaded. Never generates.
	f32 getGroundHeight(v2s16 p, bool generate) override;
	// false, storing nothing, when the sector is not loaded.
	bool setGroundHeight(v2s16 p, f32 y, bool generate) override;

	// The underground flag of the node's block; false when not loaded.
	bool isNodeUnderground(v3s16 p);
	// The position of the brightest loaded face neighbour, the first in
	// the fixed neighbour order on ties; nothing when no neighbour is
	// loaded.
	std::optional<v3s16> getBrightestNeighbour(v3s16 p);

	// Ages every sector's idle timer by dtime seconds.
	void timerUpdate(f32 dtime);
	// Deletes the sectors idle for longer than timeout seconds, saving
	// nothing; returns how many.
	u32 deleteUnusedSectors(f32 timeout);
	// Deletes the sectors at these sector positions; positions not loaded
	// are passed over.
	void deleteSectors(core::list<v2s16> &list);
	u32 getSectorCount() const { return m_sector_map.size(); }

	// Camera in world units, written by the client every frame and read by
	// the client map's updater and renderer; any thread.
	void updateCamera(v3f pos, v3f dir);
	void getCamera(v3f &pos, v3f &dir);

	// Writes the map's data where it is kept, only what changed since the
	// last save when only_changed; a map kind that keeps nothing does
	// nothing.
	virtual void save(bool only_changed) = 0;

	// One pass of the background updater, on the update thread; true when
	// it updated a block. A plain map has nothing to update.
	virtual bool updateChangedVisibleArea() { return false; }

	// The update thread of this map; the client starts it.
	MapUpdateThread &getUpdateThread() { return m_update_thread; }

	// Rebuilds the meshes of the blocks in modified_blocks, in position
	// order: what follows a light operation. A map that draws nothing has
	// no meshes: nothing here. Under the lock of the light operations.
	virtual void updateMeshes(ModifiedBlocks &modified_blocks) { (void)modified_blocks; }

	// Light. Light-passing nodes hold 0..15, or LIGHT_SUN where the sun
	// falls straight in; light loses one level per node as it spreads.
	// Every operation adds each block it reads or writes to modified_blocks
	// (block position -> block), whose meshes the caller rebuilds. None
	// takes a lock: the caller keeps every other user off the map.

	// Gives LIGHT_SUN to start and to every light-passing node below it, down
	// to the first node that stops light or is not loaded. Returns the lowest
	// y lit, or start.Y + 1 when start itself stops light or is not loaded.
	s16 propagateSunlight(v3s16 start, ModifiedBlocks &modified_blocks);
	// Spreads the light of p to its neighbours and onward, raising light
	// only; a glowing block beside a dark node is brought up to LIGHT_MAX
	// and spread from again. Nothing happens when p is not loaded.
	void lightNeighbors(v3s16 p, ModifiedBlocks &modified_blocks);
	// Clears the light that may have come from p, which had oldlight; p
	// itself is left as it is. Appends to light_sources each node met that
	// is at least as bright as the light that reached it from p, for
	// lightNeighbors to shine back in from afterwards (some more than once).
	void unLightNeighbors(v3s16 p, u8 oldlight, core::list<v3s16> &light_sources,
			ModifiedBlocks &modified_blocks);
	// Relights the blocks: sunlight first (continued into the blocks below
	// while they disagree), then spreading from every lit node of those
	// blocks and their one-node border. Writes one log line.
	void updateLighting(core::list<MapBlock *> &blocks, ModifiedBlocks &modified_blocks);
	// After a node was stored at p over a node whose light was lightwas:
	// relights around it and hands every touched block to updateMeshes.
	// false, before any change, when p is not loaded.
	bool nodeAddedUpdate(v3s16 p, u8 lightwas);
	// Stores air at p, relights around it and hands every touched block to
	// updateMeshes. false, before any change, when p is not loaded.
	bool removeNodeAndUpdate(v3s16 p);

protected:
	// Clears the update thread's run flag and waits, polling once a
	// second, until it has ended. A derived map whose updater uses its own
	// members calls this first in its destructor.
	void stopUpdateThread();

	// For the derived maps' getSector: adds a sector the map then owns.
	void insertSector(MapSector *sector);
	// Told by deleteSectors just before it deletes a sector with its
	// blocks, so that a derived map lets go of what it keeps for them.
	// Nothing here. The destructor deletes what is left untold: such a map
	// deletes its sectors in its own destructor.
	virtual void beforeDeleteSector(MapSector &sector) { (void)sector; }

	std::ostream &m_log;
	// Sector position -> sector, owned.
	core::map<v2s16, MapSector *> m_sector_map;

	v3f m_camera_pos = v3f(0, 0, 0);
	v3f m_camera_dir = v3f(0, 0, 1);
	JMutex camera_mutex;

	MapUpdateThread m_update_thread;

	// Forwards to this map's own heightmap operations; the parent of new
	// sector heightmaps.
	WrapperHeightmap m_height_wrapper;

private:
	// The block through the sector lookup, filling the block cache; null
	// when missing.
	MapBlock *findBlockUncached(v3s16 p);
	// What a lookup of this sector does to the sector cache and the idle
	// timer, for lookups answered from the block cache.
	void touchSector(MapSector *sector)
	{
		if (m_last_sector == sector) {
			sector->idle_timer = 0;
			return;
		}
		m_last_sector = sector;
		m_last_sector_pos = sector->getPos();
	}

	// One-entry sector cache.
	MapSector *m_last_sector = nullptr;
	v2s16 m_last_sector_pos = v2s16(0, 0);
	// One-entry block cache in front of the sector lookup, so that node
	// access within one block takes no lock. Cleared when its sector goes.
	MapBlock *m_last_block = nullptr;
	v3s16 m_last_block_pos = v3s16(0, 0, 0);
	MapSector *m_last_block_sector = nullptr;
};
