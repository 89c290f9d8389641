#pragma once
// The world container: sectors by position, node access across blocks,
// ground heights, idle timers and unloading. The server and the client
// derive their maps from it.

#include "debug.h"
#include "heightmap.h"
#include "jthread.h"
#include "mapblock.h"
#include "mapsector.h"
#include "types.h"

#include <ISceneNode.h>

#include <cassert>
#include <map>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

// Range settings of the client, guarded by g_range_mutex, which main
// initialises before the client exists.
extern JMutex g_range_mutex;
extern s16 g_viewing_range_nodes;    // drawing distance, nodes
extern s16 g_generating_range_nodes; // distance within which missing blocks are fetched, nodes
extern bool g_viewing_range_all;     // draw everything loaded, ignore the distance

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

	// Node access across blocks. All three throw InvalidPositionException
	// when the node's block is not loaded; setNode stores n as it is and
	// marks the block changed, nothing more.
	bool isValidPosition(v3s16 p) override;
	MapNode getNode(v3s16 p) override
	{
		v3s16 blockpos = getNodeBlockPos(p);
		MapBlock *block = getBlockNoCreate(blockpos);
		return block->getNodeRef(p - blockpos * MAP_BLOCKSIZE);
	}
	void setNode(v3s16 p, MapNode &n) override
	{
		v3s16 blockpos = getNodeBlockPos(p);
		MapBlock *block = getBlockNoCreate(blockpos);
		block->MapBlock::setNode(p - blockpos * MAP_BLOCKSIZE, n);
	}

	// The loaded sector at a sector position, through the one-entry cache;
	// InvalidPositionException when it is not loaded. A cache hit resets the
	// sector's idle timer.
	MapSector *getSectorNoGenerate(v2s16 p);
	// The derived maps create or fetch missing sectors; this one does not.
	virtual MapSector *getSector(v2s16 p, bool generate);
	// The block at a block position from the sector's getBlock, which may
	// create or request it; InvalidPositionException when there is none.
	virtual MapBlock *getBlock(v3s16 p, bool generate);
	// The loaded block at a block position; InvalidPositionException when
	// its sector or the block is missing. Never creates.
	MapBlock *getBlockNoCreate(v3s16 p)
	{
		if (m_last_block != nullptr && m_last_block_pos == p) {
			touchSector(m_last_block_sector);
			return m_last_block;
		}
		return getBlockNoCreateUncached(p);
	}
	// As getBlockNoCreate, but null when the block is not loaded: for hot
	// paths where a missing block is common (players at the edge of the
	// loaded world), since throwing costs microseconds.
	MapBlock *getBlockNoCreateNoEx(v3s16 p)
	{
		if (m_last_block != nullptr && m_last_block_pos == p) {
			touchSector(m_last_block_sector);
			return m_last_block;
		}
		return findBlockUncached(p);
	}
	// Reads the node at p into n; false, leaving n alone, when its block is
	// not loaded.
	bool tryGetNode(v3s16 p, MapNode &n) override
	{
		MapNode *node = getNodeNoEx(p);
		if (node == nullptr)
			return false;
		n = *node;
		return true;
	}
	bool findNodeBlock(v3s16 p, MapBlock *&block) override
	{
		block = getBlockNoCreateNoEx(getNodeBlockPos(p));
		return true;
	}

	// Ground height of node column p from its sector's heightmap;
	// HEIGHT_UNKNOWN when the sector is not loaded. Never generates.
	f32 getGroundHeight(v2s16 p, bool generate) override;
	// Throws InvalidPositionException when the sector is not loaded.
	void setGroundHeight(v2s16 p, f32 y, bool generate) override;
	// false where setGroundHeight would throw.
	bool trySetGroundHeight(v2s16 p, f32 y, bool generate) override;

	// The underground flag of the node's block; false when not loaded.
	bool isNodeUnderground(v3s16 p);
	// The position of the brightest loaded face neighbour, the first in
	// the fixed neighbour order on ties; InvalidPositionException when no
	// neighbour is loaded.
	v3s16 getBrightestNeighbour(v3s16 p);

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

	// Every map kind that is saved overrides this.
	virtual void save(bool only_changed)
	{
		(void)only_changed;
		assert(0);
	}

	// One pass of the background updater, on the update thread; true when
	// it updated a block. A plain map has nothing to update.
	virtual bool updateChangedVisibleArea() { return false; }

	// The update thread of this map; the client starts it.
	MapUpdateThread &getUpdateThread() { return m_update_thread; }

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
	// relights around it and rebuilds every touched block's mesh.
	// InvalidPositionException, before any change, when p is not loaded.
	void nodeAddedUpdate(v3s16 p, u8 lightwas);
	// Stores air at p, relights around it and rebuilds every touched block's
	// mesh. InvalidPositionException, before any change, when p is not
	// loaded.
	void removeNodeAndUpdate(v3s16 p);

protected:
	// Clears the update thread's run flag and waits, polling once a
	// second, until it has ended. A derived map whose updater uses its own
	// members calls this first in its destructor.
	void stopUpdateThread();

	// For the derived maps' getSector: adds a sector the map then owns.
	void insertSector(MapSector *sector);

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
	// getSectorNoGenerate without the exception: null when not loaded.
	MapSector *findSector(v2s16 p);
	MapBlock *getBlockNoCreateUncached(v3s16 p);
	// The block through the sector lookup, filling the block cache; null
	// when missing.
	MapBlock *findBlockUncached(v3s16 p);
	// The node at p in its block, or null when the block is not loaded.
	MapNode *getNodeNoEx(v3s16 p)
	{
		v3s16 blockpos = getNodeBlockPos(p);
		MapBlock *block = getBlockNoCreateNoEx(blockpos);
		if (block == nullptr)
			return nullptr;
		return &block->getNodeRef(p - blockpos * MAP_BLOCKSIZE);
	}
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

/*
	ServerMap
*/

// What the last save of a server map achieved.
struct FinalSave
{
	bool saving_enabled = true;
	// Everything in memory is on disk.
	bool complete = true;
	u32 unsaved_blocks = 0;
};

// The server's authoritative world: missing sectors are loaded from the map
// directory or generated from the master heightmap, and what changed is
// saved back. No lock of its own: the server calls it under its environment
// mutex.
//
// Map directory D (names lower-case hexadecimal, coordinates as unsigned
// 16-bit values, so -1 is ffff):
//
//   D/master_heightmap         master heightmap file
//   D/sectors/XXXXZZZZ/        one directory per sector at (X, Z)
//   D/sectors/XXXXZZZZ/heightmap  sector heightmap file
//   D/sectors/XXXXZZZZ/YYYY    block file of the block at height Y
//
// Every file is byte 0 = format version (1 when written), then:
//
//   file             | offset | size | content
//   master_heightmap | 1      | rest | the UnlimitedHeightmap format
//   heightmap        | 1      | 1156 | the sector's FixedHeightmap, tile size 16
//   block file       | 1      | 8193 | the MapBlock format (4097 for version 0)
//
// Files are replaced whole through a temporary ".NAME.tmp" beside them, so
// a save cut short by a crash leaves each file either old or new; a save
// writes its temporaries, flushes them to the disk, then renames them, in
// slices of a few dozen files. A file that cannot be written keeps what it
// holds in memory flagged for the next save; the others go on. The
// players' work is written first, then the master heightmap (when it
// changed), then generated terrain, which can be made again.
//
// D/.lock is held locked (flock) while a map uses the directory, so that
// two servers never share a world. A file that cannot be read is renamed
// to NAME.damaged beside itself; what is not a regular file where a file
// belongs is left alone and never opened.
class ServerMap : public Map
{
public:
	// Opens the world in savedir, creating the directory if needed, or
	// starts a new one there (with sector (0,0), which marks it valid) when
	// the directory holds nothing. A directory that does not yield a master
	// heightmap and sector (0,0) is left alone: the map then plays a fresh
	// world and never saves. MapDirectoryError when the directory cannot be
	// created, opened or locked (another server uses it). Map log lines go
	// to dout.
	explicit ServerMap(const std::string &savedir, std::ostream &dout = dout_server);
	// close(), then releases the directory.
	~ServerMap();

	// A loaded sector, else (with generate) one loaded from disk, else one
	// generated from the master heightmap (keeping any block files found
	// for it). InvalidPositionException without generate, or without a
	// master heightmap; loading errors of block files pass through.
	MapSector *getSector(v2s16 p, bool generate) override;
	// As Map::getBlock; a block generated here is recorded as terrain that
	// only needs saving, and its changed flag cleared: from then on the flag
	// stands for edits.
	MapBlock *getBlock(v3s16 p, bool generate) override;

	// Writes what changed (all without only_changed): the players' changed
	// blocks with their sectors' heightmaps, the master heightmap if it
	// changed, the other changed sector heightmaps and generated blocks;
	// then unloads the sectors idle for over 600 s with nothing left
	// unsaved. Never throws for a file that cannot be written: it logs one
	// "ERROR: " line and keeps the flags of what was not written. A save in
	// slices that is running is completed first.
	void save(bool only_changed) override;
	bool isSavingEnabled() const { return m_saving_enabled; }

	// The same save in slices, for a server that keeps serving meanwhile.
	// All but writeSaveSlice need the caller's lock of the map. A slice
	// holds at most this much, so that taking one under the lock is short.
	static constexpr size_t SAVE_SLICE_FILES_MAX = 64;
	static constexpr size_t SAVE_SLICE_BYTES_MAX = 1 << 20;
	struct SaveSlice;
	// Plans a save of what changed now; nothing when one is running.
	void beginSave(bool only_changed);
	// Fills slice with the bytes of the next few files and clears their
	// flags; false when the save is complete (it then logs and unloads).
	bool takeSaveSlice(SaveSlice &slice);
	// Writes the slice's files. Touches nothing but the slice and the
	// directory, so it may run on any thread without the map's lock.
	void writeSaveSlice(SaveSlice &slice) const;
	// Flags again what the slice could not write, and counts the rest.
	void endSaveSlice(const SaveSlice &slice);
	bool isSaving() const { return m_saving; }

	// The last save, once: what the destructor does, for callers that need
	// the outcome. Logs "Server: saved map to D" or what failed. Later
	// calls return the same outcome and save nothing.
	FinalSave close();
	// Blocks in memory that differ from disk or were never saved.
	u32 countUnsavedBlocks();

	// One file each, written whole or not at all; FileNotGoodException when
	// it cannot be written. TargetInexistentException for a sector without
	// heightmap.
	void saveMasterHeightmap();
	void saveSectorMeta(MapSector *sector);
	void saveBlock(MapBlock *block);
	// FileNotGoodException when a file cannot be read whole;
	// SerializationError or VersionMismatchException for bad contents.
	void loadMasterHeightmap();
	// Loads a sector heightmap, replacing the heightmap and generator of the
	// sector if it is loaded, else adding the sector without blocks.
	void loadSectorMeta(const std::string &dirname);
	// Loads one block file into its sector (which must be loadable) and
	// clears the block's changed flag. InvalidFilenameException for a name
	// that is no block file name.
	void loadBlock(const std::string &dirname, const std::string &filename);
	// Loads a sector heightmap and every block file of the sector; false
	// (and nothing loaded) when the heightmap cannot be loaded. A block file
	// that cannot be read is quarantined and its block made afresh when it
	// is asked for; when reading fails for want of resources, a sector this
	// call brought in is unloaded again and the error is thrown.
	bool loadSectorFull(v2s16 p);

	// The master heightmap (owned by the map); null before one is made.
	UnlimitedHeightmap *getMasterHeightmap() { return m_master_heightmap.get(); }

	// Name helpers; the parsers throw InvalidFilenameException.
	static std::string getSectorSubDir(v2s16 pos);
	// The 4-character name of the file of the block at height y.
	static std::string getBlockFileName(s16 y);
	std::string getSectorDir(v2s16 pos) const;
	static v2s16 getSectorPos(const std::string &dirname);
	static v3s16 getBlockPos(const std::string &dirname, const std::string &filename);

	// fs::CreateDir that logs and throws BaseException on failure.
	void createDir(const std::string &path);

	// One file of a save: what it is, then (once taken) its bytes, then
	// (once written) the outcome.
	struct SaveFile
	{
		enum Kind { MASTER, SECTOR_META, BLOCK };
		Kind kind = BLOCK;
		v2s16 sector = v2s16(0, 0);
		s16 y = 0;               // of a block
		bool generated = false;  // a block as generated, never edited
		std::string dir;
		std::string name;
		std::vector<u8> data;
		int error = 0;           // errno of the failure; 0 once written
		const char *failed_step = "";
		std::string path() const;
	};
	struct SaveSlice
	{
		std::vector<SaveFile> files;
	};

private:
	// Creates and locks the directory; true when it holds no world yet.
	bool openDirectory();
	// The sector heightmap file of p; the exceptions of loadSectorMeta.
	std::unique_ptr<FixedHeightmap> readSectorHeightmap(v2s16 p);
	// Makes a new sector heightmap keep the points it shares with the
	// neighbours that exist, loaded or on disk, so that their terrain
	// goes on without a seam and their heights never change.
	void keepNeighbourEdges(FixedHeightmap &heightmap, v2s16 p);
	// Loads every block file of the sector at p into it, quarantining the
	// damaged ones; on another error a sector that was not loaded before
	// (was_loaded false) is unloaded again and the error thrown.
	void loadSectorBlocks(v2s16 p, bool was_loaded);
	// Before a sector is generated afresh: a heightmap file of it that is
	// there but did not load is moved aside.
	void quarantineSectorMeta(v2s16 p);
	void quarantine(const std::string &path, const char *kind, const char *outcome);
	// Logs once that path is no regular file, and never writes there.
	void reportNotAFile(const std::string &path);

	bool isGenerated(v3s16 p) const;
	void forgetGenerated(v3s16 p);
	bool isUnsaved(MapBlock *block) const;
	bool anySectorMetaChanged();
	void unloadSector(v2s16 p);
	u32 unloadIdleSectors();

	// Saving: a planned file is prepared (bytes taken, flags cleared) under
	// the lock, written, and restored (flags set again) if it failed.
	void planSave(bool only_changed);
	bool prepare(SaveFile &f);
	void prepareMaster(SaveFile &f);
	void prepareSectorMeta(SaveFile &f, MapSector *sector);
	void prepareBlock(SaveFile &f, MapBlock *block);
	void restore(const SaveFile &f);
	void finishSave();
	// Writes one prepared file; FileNotGoodException(error) on failure.
	void saveOne(SaveFile &f, const char *error);

	std::unique_ptr<UnlimitedHeightmap> m_master_heightmap;
	// The master heightmap differs from its file.
	bool m_master_changed = false;
	std::string m_savedir;
	bool m_saving_enabled = false;
	// The directory did not load: nothing in it is renamed or written.
	bool m_left_alone = false;
	// The locked D/.lock, or -1.
	int m_lock_fd = -1;
	bool m_closed = false;
	FinalSave m_final_save;

	// Sector position -> Y of its blocks that are as generated and not yet
	// saved.
	std::map<v2s16, std::set<s16>> m_generated;
	// Paths of things that are not regular files where a map file belongs
	// (and of damaged files that could not be moved aside): never written.
	std::set<std::string> m_not_files;

	// The save that is running, if m_saving.
	struct SaveProgress
	{
		bool only_changed = true;
		std::vector<SaveFile> plan;
		size_t next = 0;
		u32 slices = 0;
		u32 metas_written = 0;
		u32 blocks_written = 0;
		u32 files_failed = 0;
		u32 blocks_failed = 0;
		std::string first_failed;
		const char *first_step = "";
		int first_error = 0;
	};
	bool m_saving = false;
	SaveProgress m_save;
};

/*
	ClientMap
*/

class Client;

namespace irr
{
namespace video
{
class IVideoDriver;
}
} // namespace irr

// Appends every offset whose largest absolute coordinate is exactly d (the
// surface of the cube from -d to d), each once: top and bottom faces first,
// then the Z faces, then the X faces. d = 0 gives (0, 0, 0) alone.
void getFacePositions(core::list<v3s16> &list, u16 d);

// Whether the renderer draws the block at blockpos for a camera at cam_pos
// looking along the unit vector cam_dir (world units): within range_limit
// world units unless range_all, and inside the view cone unless it is close
// enough to reach round the camera.
bool blockInView(v3s16 blockpos, v3f cam_pos, v3f cam_dir, f32 range_limit, bool range_all);

// The client's world, also a scene node that draws the block meshes. Empty
// sectors are made on demand; their generator asks the client to fetch the
// missing blocks from the server. The update thread relights and re-meshes
// the changed blocks near the camera.
//
// Locks: the map data (sector table, caches, nodes, changed flags) is
// guarded by the owning client's environment mutex. The update thread takes
// it around each block lookup of its scan and around relighting and
// meshing, and looks its blocks up again before relighting them; the
// renderer takes it only to copy the sector table (sectors are removed
// only on the main thread, which also draws, and a sector's block list has
// a lock of its own). Without a client (maps made by tests) nothing is
// locked and nothing can be fetched.
class ClientMap : public Map, public scene::ISceneNode
{
public:
	// client (may be null) is not owned; materials is the renderer's
	// material table. parent (may be null) takes the map as a child.
	ClientMap(Client *client, video::SMaterial *materials, scene::ISceneNode *parent,
			scene::ISceneManager *mgr, s32 id);
	// Stops the update thread before any member goes, then leaves the parent.
	~ClientMap() override;

	// A loaded sector; a missing one is created empty with generate (its
	// blocks come from the server), else InvalidPositionException.
	MapSector *getSector(v2s16 p, bool generate) override;

	// One pass of the updater (update thread): walks outward from the camera
	// block, requests missing blocks within the generating range (at most 6
	// a pass) and relights and re-meshes at most 10 changed blocks.
	bool updateChangedVisibleArea() override;

	void OnRegisterSceneNode() override;
	void render() override;
	const core::aabbox3d<f32> &getBoundingBox() const override { return m_box; }

	// Draws the meshes of the blocks in view (main thread, while the scene
	// is drawn), after releasing the retired meshes; returns how many blocks
	// had a mesh drawn.
	u32 renderMap(video::IVideoDriver *driver, video::SMaterial *materials);

	// Keeps a mesh that a block gave up for releaseRetiredMeshes. Any thread.
	void retireMesh(scene::SMesh *mesh) override;
	// Main thread: removes what the driver (may be null) keeps of each
	// retired mesh, then drops it. A driver that has drawn a large buffer
	// from video memory holds a reference to it of its own, so without this
	// every replaced mesh would stay alive.
	void releaseRetiredMeshes(video::IVideoDriver *driver);
	u32 getRetiredMeshCount();

	// Main thread, under the owner's lock of the map data: deletes every
	// sector more than `radius` sectors from `centre` along X or Z, with its
	// blocks, and returns their positions. Their blocks are fetched again
	// when the camera comes back.
	core::list<v2s16> dropFarSectors(v2s16 centre, s16 radius);

private:
	// The owner's lock of the map data, or null without a client.
	JMutex *dataMutex();

	Client *m_client;
	video::SMaterial *m_materials;
	core::aabbox3d<f32> m_box;

	// Meshes given up by blocks, waiting for the main thread; guarded by
	// m_retired_mutex, which is taken with no other lock held.
	std::vector<scene::SMesh *> m_retired_meshes;
	JMutex m_retired_mutex;
};
