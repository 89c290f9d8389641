#pragma once
// The client's map: sectors whose blocks come from the server, the meshes
// of those blocks, the update thread that relights and re-meshes them, and
// the renderer, which draws on the main thread.

#include "jthread.h"
#include "map.h"
#include "mapblock_mesh.h"
#include "mapsector.h"
#include "types.h"
#include "viewrange.h"

#include <ISceneNode.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <tuple>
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
class SMesh;
}
namespace video
{
class IVideoDriver;
}
} // namespace irr

// The camera's field of view, radians (72 degrees): the renderer draws only
// the blocks in its cone.
const f32 CAMERA_FOV = 1.256636f;

// Vertices of all the block meshes one map keeps, at most; each comes with
// 1.5 indices, so the budget is about 82 MB of vertices and indices. An
// honest world at the widest viewing range meshes 0.18 to 0.35 M vertices
// (24 places in worlds of six seeds), and a player who walks keeps the
// meshes behind him until their sectors are dropped, about three times the
// area: 2 M leaves that nearly twice over. A server that sends nothing but
// checkerboard blocks (MESH_VERTICES_PER_BLOCK_MAX each) gets the nearest
// 40 of them meshed, instead of gigabytes.
const u32 MESH_VERTICES_BUDGET = 1u << 21;
// The steps between night and day in which meshes are shaded for the sky's
// light: fine enough that a step is not seen, few enough that the meshes
// in view are shaded again only every few seconds through dawn and dusk.
const s32 SKY_LIGHT_STEPS = 32;

// Appends every offset whose largest absolute coordinate is exactly d (the
// surface of the cube from -d to d), each once: top and bottom faces first,
// then the Z faces, then the X faces. d = 0 gives (0, 0, 0) alone.
void getFacePositions(core::list<v3s16> &list, u16 d);

// Whether the renderer draws the block at blockpos for a camera at cam_pos
// looking along the unit vector cam_dir (world units): within range_limit
// world units unless range_all, and inside the view cone unless it is close
// enough to reach round the camera. The cone's half angle is half the field
// of view; cone_cos is its cosine (view_cone_cos).
bool blockInView(v3s16 blockpos, v3f cam_pos, v3f cam_dir, f32 range_limit, bool range_all,
		f32 cone_cos);
inline bool blockInView(v3s16 blockpos, v3f cam_pos, v3f cam_dir, f32 range_limit, bool range_all)
{
	return blockInView(blockpos, cam_pos, cam_dir, range_limit, range_all, std::cos(CAMERA_FOV / 2));
}
// The cone cosine for a field of view of fov radians.
inline f32 view_cone_cos(f32 fov) { return std::cos(fov / 2); }

// The client's world, also a scene node that draws the block meshes. Empty
// sectors are made on demand; their generator asks the source to fetch the
// missing blocks from the server. The update thread relights and re-meshes
// the changed blocks near the camera. The map keeps one mesh per block that
// has been meshed, by block position; a block that leaves the map takes its
// mesh with it.
//
// The meshes together stay within MESH_VERTICES_BUDGET. A mesh that does
// not fit takes the place of the meshes farthest from the camera, but
// never of a nearer one: without room the block goes unmeshed (drawn as
// nothing), and is tried again, nearest first, when the camera enters
// another block or sectors are dropped.
//
// Locks: the map data (sector table, caches, nodes, changed flags) is
// guarded by the source's environment mutex. The update thread takes
// it around each block lookup of its scan and around relighting and
// meshing, and looks its blocks up again before relighting them. Meshes
// are built, replaced and given up only under it too, and m_mesh_mutex,
// taken after it, guards the table of meshes and the retired ones: the
// renderer takes only m_mesh_mutex. Without a source (maps made by tests)
// the map data is not locked and nothing can be fetched.
class ClientMap : public Map, public scene::ISceneNode
{
public:
	// source (may be null; the client) is not owned; range (the client's,
	// not owned) says how far to draw and fetch and must outlive the map.
	// parent (may be null) takes the map as a child.
	ClientMap(MapBlockSource *source, ViewRange &range, scene::ISceneNode *parent,
			scene::ISceneManager *mgr, s32 id);
	// Stops the update thread before any member goes, then leaves the parent.
	~ClientMap() override;

	// A loaded sector; a missing one is created empty with generate (its
	// blocks come from the server), else null.
	MapSector *getSector(v2s16 p, bool generate) override;
	// Nothing: what the client holds comes from the server.
	void save(bool only_changed) override { (void)only_changed; }

	// One pass of the updater (update thread): walks outward from the camera
	// block, requests missing blocks within the generating range (at most 6
	// a pass), relights and re-meshes at most 10 changed blocks, and meshes
	// at most 10 of those left unmeshed for the budget when they may fit.
	bool updateChangedVisibleArea() override;

	// Rebuilds the mesh of the block, one of this map's, from its nodes and
	// its neighbours', and puts it in place of the block's old mesh, which
	// waits for releaseRetiredMeshes; without room in the budget the block
	// is left with no mesh. Under the owner's lock of the map data; any
	// thread.
	void updateMesh(MapBlock &block);
	// updateMesh for every block in modified_blocks, nearest the camera
	// first.
	void updateMeshes(ModifiedBlocks &modified_blocks) override;
	// The mesh of the block at blockpos, or null when it has none. Under the
	// owner's lock of the map data, which keeps the mesh in place.
	scene::SMesh *getMesh(v3s16 blockpos);
	// The vertices of all the meshes in place. Any thread.
	u32 getMeshVertexCount();
	// How many times a mesh was refused or given up for want of room in
	// the budget, so far. Any thread.
	u32 getMeshesWithheld() const { return m_meshes_withheld.load(); }

	void OnRegisterSceneNode() override;
	void render() override;
	const core::aabbox3d<f32> &getBoundingBox() const override { return m_box; }

	// Draws the meshes of the blocks in view (main thread, while the scene
	// is drawn), after releasing the retired meshes; returns how many blocks
	// had a mesh drawn. What is drawn is looked up again only when a mesh,
	// the sectors, the camera or the viewing range changed since the last
	// frame.
	u32 renderMap(video::IVideoDriver *driver);
	// The camera's field of view from now on, radians. Main thread.
	void setFieldOfView(f32 fov) { m_view_cone_cos = view_cone_cos(fov); }
	// Whether meshes from now on keep their light by night, so that the
	// sky's light can dim (a server with a clock); off, they are built as
	// by day only. Any thread.
	void setShadeByTime(bool on) { m_shade_by_time = on; }
	// The share of the sky's light that reaches the world (0..1,
	// timeofday.h), which the meshes drawn from now on are shaded for, in
	// SKY_LIGHT_STEPS steps: a mesh is shaded again only when the step
	// changes. Main thread.
	void setSkyLight(f32 sky);
	// The mesh buffers the last renderMap drew, in the order drawn: the
	// solid ones, then the translucent ones farthest block first. Main
	// thread; valid until the next renderMap or releaseRetiredMeshes.
	const std::vector<scene::IMeshBuffer *> &getDrawnBuffers() const { return m_draw_buffers; }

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

protected:
	// Retires the meshes of the sector's blocks.
	void beforeDeleteSector(MapSector &sector) override;

private:
	// The owner's lock of the map data, or null without a source.
	JMutex *dataMutex();

	// The lights of a mesh built to be shaded for the time of day, and the
	// sky step its colours are shaded for now (main thread).
	struct MeshShade
	{
		MeshLights lights;
		s32 sky_step = SKY_LIGHT_STEPS;
	};
	// A block that had a mesh when the list of meshed blocks was made, and
	// that mesh, with its shade (null for a mesh not built for it).
	struct MeshedBlock
	{
		v3s16 pos;
		scene::SMesh *mesh;
		MeshShade *shade;
	};
	// What the draw list was made for: the camera and the viewing range.
	struct DrawKey
	{
		v3f cam_pos, cam_dir;
		f32 range_limit;
		bool range_all;
		f32 cone_cos;
	};
	// Makes the list of meshed blocks anew, in the order of the sector table
	// and each sector's blocks by ascending Y.
	void collectMeshedBlocks(u32 generation);
	// Empties both lists of the renderer's cache.
	void clearDrawCache();
	// Under m_mesh_mutex: takes the mesh of the block at pos, if it has one,
	// out of the table and into the retired ones.
	void retireMesh(v3s16 pos);
	// Vertices of the budget: free now (at most a block's worth), and held
	// by the meshes farther from the camera than a block.
	struct MeshRoom
	{
		u32 free = 0;
		u32 farther = 0;
	};
	// Under the owner's lock and m_mesh_mutex, for a camera at cam_pos: the
	// room for a new mesh of the block at pos, and the retiring of meshes
	// farther than it, farthest first, until they hold `vertices`.
	MeshRoom meshRoom(v3s16 pos, v3f cam_pos);
	void retireFarther(v3s16 pos, v3f cam_pos, u32 vertices);
	// One pass's retry of the unmeshed blocks within radius blocks of the
	// camera block, nearest first; true when any was tried.
	bool retryUnmeshed(v3s16 cam_block, s16 radius);

	MapBlockSource *m_source;
	ViewRange &m_range;
	core::aabbox3d<f32> m_box;

	// Block positions in the order of the sector table (X, then Z) and of
	// each sector's blocks (Y): the order in which the renderer draws.
	struct SectorOrder
	{
		bool operator()(v3s16 a, v3s16 b) const
		{
			return std::tie(a.X, a.Z, a.Y) < std::tie(b.X, b.Z, b.Y);
		}
	};
	// Taken after the owner's lock of the map data, and never with another.
	JMutex m_mesh_mutex;
	// Block position -> the block's mesh, with one reference, and its vertex
	// count; guarded by m_mesh_mutex. Entries are put and taken out only
	// under the owner's lock of the map data too, and so is the total.
	struct HeldMesh
	{
		scene::SMesh *mesh;
		u32 vertices;
		std::shared_ptr<MeshShade> shade; // goes with the mesh
	};
	std::map<v3s16, HeldMesh, SectorOrder> m_meshes;
	u32 m_mesh_vertices = 0; // the sum over m_meshes, at most the budget
	// Meshes given up by blocks (replaced, or their block dropped), each with
	// its reference, waiting for the main thread, and their vertices;
	// guarded by m_mesh_mutex. Both totals together stay within the budget.
	std::vector<HeldMesh> m_retired_meshes;
	u32 m_retired_vertices = 0;

	// Blocks left without a mesh for the budget; under the owner's lock of
	// the map data. They are tried again once room is freed (any thread sets
	// the flag) or the camera has moved to another block than the one of
	// the last try (update thread only).
	std::set<v3s16, SectorOrder> m_unmeshed;
	std::atomic<bool> m_retry_unmeshed{false};
	v3s16 m_retry_cam_block = v3s16(0, 0, 0);
	std::atomic<u32> m_meshes_withheld{0};

	// Bumped whenever what renderMap may draw changes under it: a block's
	// mesh put in place or given up. Blocks arrive without meshes, so new
	// blocks and sectors are seen through it too. Any thread.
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
	// The buffers of the meshed blocks in view for m_draw_key, in drawing
	// order, and how many blocks they came from.
	std::vector<scene::IMeshBuffer *> m_draw_buffers;
	std::vector<MeshedBlock> m_draw_meshes; // the blocks in view that have a shade
	u32 m_draw_blocks = 0;
	// Meshes are built to be shaded (any thread reads it), and the step of
	// the sky's light they are shaded for (main thread).
	std::atomic<bool> m_shade_by_time{false};
	s32 m_sky_step = SKY_LIGHT_STEPS;
	DrawKey m_draw_key;
	f32 m_view_cone_cos = view_cone_cos(CAMERA_FOV);
	bool m_draw_valid = false;
};
