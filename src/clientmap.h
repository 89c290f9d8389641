#pragma once
// The client's map: sectors whose blocks come from the server, the update
// thread that relights and re-meshes them, and the renderer, which draws on
// the main thread.

#include "jthread.h"
#include "map.h"
#include "mapsector.h"
#include "types.h"
#include "viewrange.h"

#include <ISceneNode.h>

#include <atomic>
#include <vector>

// What the client's map and its block generator need of their owner,
// handed in at construction: a way to ask for a missing block, and the
// mutex that guards the map data. The client is the game's implementer;
// the updater thread and the main thread call it.
class MapBlockSource
{
public:
	// Asks for the block at blockpos to be brought in later. Throws
	// ClientNotReadyException when no request can be made now; what a
	// failed request throws passes through.
	virtual void fetchBlock(v3s16 blockpos) = 0;
	// The lock of the map data (the owner's environment mutex).
	virtual JMutex &getEnvMutex() = 0;

	virtual ~MapBlockSource() = default;
};

// The client's generator: asks the block source to fetch the block (from
// the server) and reports that it comes later. It never returns a block.
class ClientBlockGenerator : public BlockGenerator
{
public:
	// source is not owned; without one nothing can be fetched.
	explicit ClientBlockGenerator(MapBlockSource *source) : m_source(source) {}

	// Throws AsyncQueuedException once the request is made (or was made
	// recently); ClientNotReadyException from a client that cannot fetch
	// now, or when there is no source.
	MapBlock *makeBlock(MapSector *sector, s16 y) override;

private:
	MapBlockSource *m_source;
};

namespace irr
{
namespace scene
{
class IMeshBuffer;
}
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
// sectors are made on demand; their generator asks the source to fetch the
// missing blocks from the server. The update thread relights and re-meshes
// the changed blocks near the camera.
//
// Locks: the map data (sector table, caches, nodes, changed flags) is
// guarded by the source's environment mutex. The update thread takes
// it around each block lookup of its scan and around relighting and
// meshing, and looks its blocks up again before relighting them; the
// renderer takes it only to copy the sector table (sectors are removed
// only on the main thread, which also draws, and a sector's block list has
// a lock of its own). Without a source (maps made by tests) nothing is
// locked and nothing can be fetched.
class ClientMap : public Map, public scene::ISceneNode
{
public:
	// source (may be null; the client) is not owned; range (the client's,
	// not owned) says how far to draw and fetch and must outlive the map;
	// materials is the renderer's material table. parent (may be null)
	// takes the map as a child.
	ClientMap(MapBlockSource *source, ViewRange &range, video::SMaterial *materials,
			scene::ISceneNode *parent, scene::ISceneManager *mgr, s32 id);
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
	// had a mesh drawn. What is drawn is looked up again only when a mesh,
	// the sectors, the camera or the viewing range changed since the last
	// frame.
	u32 renderMap(video::IVideoDriver *driver, video::SMaterial *materials);
	// The mesh buffers the last renderMap drew, in the order drawn. Main
	// thread; valid until the next renderMap or releaseRetiredMeshes.
	const std::vector<scene::IMeshBuffer *> &getDrawnBuffers() const { return m_draw_buffers; }

	// Any thread: a block of this map put a new mesh in place or gave its
	// mesh up; the next frame looks up again what it draws.
	void meshChanged() override;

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
	// The owner's lock of the map data, or null without a source.
	JMutex *dataMutex();

	// A block that had a mesh when the list of meshed blocks was made, and
	// that mesh.
	struct MeshedBlock
	{
		v3s16 pos;
		scene::SMesh *mesh;
	};
	// What the draw list was made for: the camera and the viewing range.
	struct DrawKey
	{
		v3f cam_pos, cam_dir;
		f32 range_limit;
		bool range_all;
	};
	// Makes the list of meshed blocks anew, in the order of the sector table
	// and each sector's blocks by ascending Y.
	void collectMeshedBlocks(u32 generation);
	// Empties both lists of the renderer's cache.
	void clearDrawCache();

	MapBlockSource *m_source;
	ViewRange &m_range;
	video::SMaterial *m_materials;
	core::aabbox3d<f32> m_box;

	// Bumped whenever what renderMap may draw changes under it: a block's
	// mesh put in place or given up. Blocks arrive without meshes and give
	// theirs up as they are deleted, so new and dropped blocks and sectors
	// are seen through it too. Any thread.
	std::atomic<u32> m_generation{0};

	// The renderer's cache, main thread only. Its pointers stay valid by
	// being dropped in time: a mesh of this map's blocks is freed only by
	// releaseRetiredMeshes, on the main thread, which first empties the
	// cache. It takes no references, since the engine's counts are not
	// atomic and the update thread makes and retires meshes.
	std::vector<MeshedBlock> m_meshed_blocks;
	// m_generation as read before m_meshed_blocks was made.
	u32 m_meshed_generation = 0;
	bool m_meshed_valid = false;
	// The buffers of the meshed blocks in view for m_draw_key, and how many
	// blocks they came from.
	std::vector<scene::IMeshBuffer *> m_draw_buffers;
	u32 m_draw_blocks = 0;
	DrawKey m_draw_key;
	bool m_draw_valid = false;
	// Scratch of collectMeshedBlocks, kept so that it allocates only to grow.
	std::vector<MapSector *> m_collect_sectors;
	std::vector<MapBlock *> m_collect_blocks;

	// Meshes given up by blocks, waiting for the main thread; guarded by
	// m_retired_mutex, which is taken with no other lock held.
	std::vector<scene::SMesh *> m_retired_meshes;
	JMutex m_retired_mutex;
};
