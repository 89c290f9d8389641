#include "clientmap.h"

#include "debug.h"
#include "light.h"
#include "mapblock_mesh.h"

#include <IMeshBuffer.h>
#include <ISceneManager.h>
#include <IVideoDriver.h>
#include <SMesh.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

/*
	ClientMap
*/

// Large enough that the engine never culls the map as a whole, world units.
static const f32 CLIENT_MAP_BOX_EXTENT = 10000000.0f;
// Per updater pass: fetches requested at most (the count is tested before
// each request, so one more than this), blocks relit and re-meshed at most.
static const u32 UPDATE_FETCHES_MAX = 5;
static const u32 UPDATE_BLOCKS_MAX = 10;
// A block's radius, estimated generously, world units; closer than 1.5 of
// that a block is drawn without the direction test, since it can reach
// round the camera.
static const f32 BLOCK_RADIUS_ESTIMATE = 165.888f;
static const f32 BLOCK_CLOSE_DISTANCE = 248.832f;

namespace
{

// Locks the mutex when there is one.
class OptionalLock
{
public:
	explicit OptionalLock(JMutex *mutex) : m_mutex(mutex)
	{
		if (m_mutex != nullptr)
			m_mutex->Lock();
	}
	~OptionalLock()
	{
		if (m_mutex != nullptr)
			m_mutex->Unlock();
	}
	OptionalLock(const OptionalLock &) = delete;
	OptionalLock &operator=(const OptionalLock &) = delete;

private:
	JMutex *m_mutex;
};

} // namespace

void getFacePositions(core::list<v3s16> &list, u16 d)
{
	if (d == 0) {
		list.push_back(v3s16(0, 0, 0));
		return;
	}
	s16 e = (s16)d;
	for (s16 x = 1 - e; x <= e - 1; x++)
	for (s16 z = 1 - e; z <= e - 1; z++) {
		list.push_back(v3s16(x, e, z));
		list.push_back(v3s16(x, -e, z));
	}
	for (s16 x = -e; x <= e; x++)
	for (s16 y = -e; y <= e; y++) {
		list.push_back(v3s16(x, y, e));
		list.push_back(v3s16(x, y, -e));
	}
	for (s16 y = -e; y <= e; y++)
	for (s16 z = 1 - e; z <= e - 1; z++) {
		list.push_back(v3s16(e, y, z));
		list.push_back(v3s16(-e, y, z));
	}
}

namespace
{

// The centre of the block, world units.
v3f block_centre(v3s16 blockpos)
{
	v3s16 origin = blockpos * MAP_BLOCKSIZE;
	const f32 half = MAP_BLOCKSIZE / 2;
	return v3f(((f32)origin.X + half) * BS, ((f32)origin.Y + half) * BS,
			((f32)origin.Z + half) * BS);
}

f32 camera_distance_sq(v3s16 blockpos, v3f cam_pos)
{
	return (block_centre(blockpos) - cam_pos).getLengthSQ();
}

// Things with their distance from the camera, to be sorted by it (the
// order of equals kept).
template <typename T>
using ByDistance = std::vector<std::pair<f32, T>>;

template <typename T>
void sort_by_distance(ByDistance<T> &list, bool farthest_first)
{
	std::stable_sort(list.begin(), list.end(),
			[farthest_first](const std::pair<f32, T> &a, const std::pair<f32, T> &b) {
				return farthest_first ? a.first > b.first : a.first < b.first;
			});
}

} // namespace

bool blockInView(v3s16 blockpos, v3f cam_pos, v3f cam_dir, f32 range_limit, bool range_all,
		f32 cone_cos)
{
	v3f rel = block_centre(blockpos) - cam_pos;
	f32 dist = rel.getLength();
	if (!range_all && dist > range_limit)
		return false;
	if (dist > BLOCK_CLOSE_DISTANCE) {
		f32 dforward = rel.dotProduct(cam_dir);
		// Behind the camera (or level with it) a block far away is never
		// in the cone.
		if (dforward <= 0)
			return false;
		f32 cosangle = dforward / dist + BLOCK_RADIUS_ESTIMATE / dforward;
		if (cosangle < cone_cos)
			return false;
	}
	return true;
}

ClientMap::ClientMap(MapBlockSource *source, ViewRange &range, scene::ISceneNode *parent,
		scene::ISceneManager *mgr, s32 id)
	: Map(dout_client),
	  scene::ISceneNode(parent, mgr, id),
	  m_source(source),
	  m_range(range),
	  m_box(-CLIENT_MAP_BOX_EXTENT, -CLIENT_MAP_BOX_EXTENT, -CLIENT_MAP_BOX_EXTENT,
			  CLIENT_MAP_BOX_EXTENT, CLIENT_MAP_BOX_EXTENT, CLIENT_MAP_BOX_EXTENT)
{
	updateAbsolutePosition();
}

void ClientMap::updateMesh(MapBlock &block)
{
	v3s16 pos = block.getPos();
	v3f cam_pos, cam_dir;
	getCamera(cam_pos, cam_dir);
	MeshRoom room;
	{
		JMutexAutoLock lock(m_mesh_mutex);
		room = meshRoom(pos, cam_pos);
	}
	// Built before the lock: the renderer waits only for the swap. The
	// table cannot change meanwhile (the caller holds the lock of the map
	// data), and what is retired only goes, so the room found is there.
	u32 needed = 0;
	std::shared_ptr<MeshShade> shade;
	if (m_shade_by_time)
		shade = std::make_shared<MeshShade>();
	scene::SMesh *mesh = make_block_mesh(block, room.free, &needed,
			shade != nullptr ? &shade->lights : nullptr);
	{
		JMutexAutoLock lock(m_mesh_mutex);
		// The old mesh is of nodes that are gone, whether or not a new one
		// takes its place.
		retireMesh(pos);
		if (mesh != nullptr) {
			m_meshes[pos] = {mesh, needed, std::move(shade)};
			m_mesh_vertices += needed;
		} else if (needed <= room.free + room.farther) {
			// Once the main thread has released them, the block is meshed
			// in their place.
			retireFarther(pos, cam_pos, needed - room.free);
		}
	}
	if (mesh != nullptr) {
		m_unmeshed.erase(pos);
	} else {
		m_unmeshed.insert(pos);
		m_meshes_withheld.fetch_add(1);
	}
	m_generation.fetch_add(1);
}

ClientMap::MeshRoom ClientMap::meshRoom(v3s16 pos, v3f cam_pos)
{
	MeshRoom room;
	// A mesh lives until the main thread releases it, retired or not.
	room.free = MESH_VERTICES_BUDGET - m_mesh_vertices - m_retired_vertices;
	if (room.free >= MESH_VERTICES_PER_BLOCK_MAX) {
		room.free = MESH_VERTICES_PER_BLOCK_MAX;
		return room;
	}
	f32 distance_sq = camera_distance_sq(pos, cam_pos);
	for (auto &entry : m_meshes) {
		if (entry.first != pos && camera_distance_sq(entry.first, cam_pos) > distance_sq)
			room.farther += entry.second.vertices;
	}
	return room;
}

void ClientMap::retireFarther(v3s16 pos, v3f cam_pos, u32 vertices)
{
	f32 distance_sq = camera_distance_sq(pos, cam_pos);
	ByDistance<v3s16> farther;
	for (auto &entry : m_meshes) {
		f32 d = camera_distance_sq(entry.first, cam_pos);
		if (entry.second.vertices != 0 && d > distance_sq)
			farther.push_back({d, entry.first});
	}
	sort_by_distance(farther, true);
	u32 retired = 0;
	for (const auto &f : farther) {
		if (retired >= vertices)
			break;
		retired += m_meshes[f.second].vertices;
		retireMesh(f.second);
		m_unmeshed.insert(f.second);
		m_meshes_withheld.fetch_add(1);
	}
}

void ClientMap::updateMeshes(ModifiedBlocks &modified_blocks)
{
	// Nearest first: when the budget is short, the farther blocks are the
	// ones refused, before anything is built for them.
	v3f cam_pos, cam_dir;
	getCamera(cam_pos, cam_dir);
	ByDistance<MapBlock *> blocks;
	for (auto i = modified_blocks.getIterator(); !i.atEnd(); i++) {
		MapBlock *block = i.getNode()->getValue();
		blocks.push_back({camera_distance_sq(block->getPos(), cam_pos), block});
	}
	sort_by_distance(blocks, false);
	for (const auto &b : blocks)
		updateMesh(*b.second);
}

scene::SMesh *ClientMap::getMesh(v3s16 blockpos)
{
	JMutexAutoLock lock(m_mesh_mutex);
	auto found = m_meshes.find(blockpos);
	return found != m_meshes.end() ? found->second.mesh : nullptr;
}

u32 ClientMap::getMeshVertexCount()
{
	JMutexAutoLock lock(m_mesh_mutex);
	return m_mesh_vertices + m_retired_vertices;
}

void ClientMap::retireMesh(v3s16 pos)
{
	auto found = m_meshes.find(pos);
	if (found == m_meshes.end())
		return;
	m_retired_meshes.push_back(found->second);
	m_mesh_vertices -= found->second.vertices;
	m_retired_vertices += found->second.vertices;
	m_meshes.erase(found);
}

void ClientMap::beforeDeleteSector(MapSector &sector)
{
	std::vector<MapBlock *> blocks;
	sector.appendBlocks(blocks);
	{
		JMutexAutoLock lock(m_mesh_mutex);
		for (MapBlock *block : blocks)
			retireMesh(block->getPos());
	}
	for (MapBlock *block : blocks)
		m_unmeshed.erase(block->getPos());
	// What the sector's meshes held is free for the blocks left unmeshed.
	m_retry_unmeshed = true;
	m_generation.fetch_add(1);
}

void ClientMap::releaseRetiredMeshes(video::IVideoDriver *driver)
{
	std::vector<HeldMesh> meshes;
	{
		JMutexAutoLock lock(m_mesh_mutex);
		meshes.swap(m_retired_meshes);
	}
	if (meshes.empty())
		return;
	// The renderer's lists may point into these meshes, and nothing else
	// frees a mesh of this map's blocks: emptied, they never point at a
	// freed one, nor draw one whose driver buffers are gone.
	clearDrawCache();
	u32 released = 0;
	for (const HeldMesh &held : meshes) {
		if (driver != nullptr) {
			for (u32 b = 0; b < held.mesh->getMeshBufferCount(); b++)
				driver->removeHardwareBuffer(held.mesh->getMeshBuffer(b));
		}
		held.mesh->drop();
		released += held.vertices;
	}
	// Counted until freed, so that the budget bounds what is alive.
	{
		JMutexAutoLock lock(m_mesh_mutex);
		m_retired_vertices -= released;
	}
	if (released != 0)
		m_retry_unmeshed = true;
}

u32 ClientMap::getRetiredMeshCount()
{
	JMutexAutoLock lock(m_mesh_mutex);
	return (u32)m_retired_meshes.size();
}

core::list<v2s16> ClientMap::dropFarSectors(v2s16 centre, s16 radius)
{
	core::list<v2s16> far;
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++) {
		v2s16 p = i.getNode()->getKey();
		if (abs(p.X - centre.X) > radius || abs(p.Y - centre.Y) > radius)
			far.push_back(p);
	}
	deleteSectors(far);
	return far;
}

ClientMap::~ClientMap()
{
	// The updater runs this map's own pass: it ends before anything of the
	// map goes.
	stopUpdateThread();
	// The sectors go here rather than in the base destructor, so that the
	// meshes of their blocks are retired, and released with the driver.
	core::list<v2s16> all;
	for (auto i = m_sector_map.getIterator(); !i.atEnd(); i++)
		all.push_back(i.getNode()->getKey());
	deleteSectors(all);
	{
		JMutexAutoLock lock(m_mesh_mutex);
		for (auto &entry : m_meshes)
			m_retired_meshes.push_back(entry.second);
		m_meshes.clear();
		m_retired_vertices += m_mesh_vertices;
		m_mesh_vertices = 0;
	}
	releaseRetiredMeshes(SceneManager != nullptr ? SceneManager->getVideoDriver() : nullptr);
	// The parent's reference is given up; the owner's is the one deleting.
	if (SceneManager != nullptr && Parent != nullptr)
		remove();
}

JMutex *ClientMap::dataMutex()
{
	return m_source != nullptr ? &m_source->getEnvMutex() : nullptr;
}

MapSector *ClientMap::getSector(v2s16 p, bool generate)
{
	MapSector *sector = getSectorNoGenerate(p);
	if (sector != nullptr || !generate)
		return sector;
	sector = new MapSector(this, p, new ClientBlockGenerator(m_source));
	insertSector(sector);
	return sector;
}

bool ClientMap::updateChangedVisibleArea()
{
	v3f cam_pos, cam_dir;
	getCamera(cam_pos, cam_dir);
	v3s16 cam_block = getNodeBlockPos(worldToNodePos(cam_pos));
	ViewRange::Settings range = m_range.get();
	s16 gen = range.generating_nodes / MAP_BLOCKSIZE;
	s16 view = range.viewing_nodes / MAP_BLOCKSIZE;
	s16 radius = std::max(gen, view);

	// Positions, not blocks: the main thread may drop a far sector while the
	// lock is let go between lookups.
	std::vector<v3s16> listed;
	u32 fetches = 0;
	bool done = false;
	for (s16 d = 0; d <= radius && !done; d++) {
		core::list<v3s16> offsets;
		getFacePositions(offsets, (u16)d);
		for (auto i = offsets.begin(); i != offsets.end(); i++) {
			v3s16 blockpos = cam_block + *i;
			bool generate = fetches <= UPDATE_FETCHES_MAX && d <= gen;
			// The lock is taken per block, so that the main thread and the
			// block store get their turns during a long scan.
			OptionalLock lock(dataMutex());
			MapBlock *block;
			try {
				block = generate ? getBlock(blockpos, true) : getBlockNoCreate(blockpos);
			} catch (AsyncQueuedException &) {
				fetches++;
				continue;
			} catch (ClientNotReadyException &) {
				done = true;
				break;
			} catch (BaseException &e) {
				// A failed request (the socket) ends the pass; an exception
				// leaving the thread would end the process.
				m_log << log_prefix() << "Map::updateChangedVisibleArea(): " << e.what() << std::endl;
				done = true;
				break;
			}
			if (block == nullptr || !block->getChangedFlag())
				continue;
			listed.push_back(blockpos);
			block->resetChangedFlag();
			if (listed.size() >= UPDATE_BLOCKS_MAX) {
				done = true;
				break;
			}
		}
	}
	if (!listed.empty()) {
		m_log << debug_level << log_prefix() << "Map::updateChangedVisibleArea(): Updating "
				<< listed.size() << " blocks" << std::endl;
		OptionalLock lock(dataMutex());
		core::list<MapBlock *> blocks;
		for (v3s16 p : listed) {
			MapBlock *block = getBlockNoCreate(p);
			if (block != nullptr)
				blocks.push_back(block);
		}
		ModifiedBlocks modified_blocks;
		updateLighting(blocks, modified_blocks);
		updateMeshes(modified_blocks);
	}
	bool retried = retryUnmeshed(cam_block, radius);
	return !listed.empty() || retried;
}

bool ClientMap::retryUnmeshed(v3s16 cam_block, s16 radius)
{
	if (cam_block != m_retry_cam_block) {
		m_retry_cam_block = cam_block;
		m_retry_unmeshed = true;
	}
	if (!m_retry_unmeshed)
		return false;
	OptionalLock lock(dataMutex());
	v3f cam_pos, cam_dir;
	getCamera(cam_pos, cam_dir);
	ByDistance<v3s16> near;
	for (v3s16 p : m_unmeshed) {
		v3s16 d = p - cam_block;
		if (std::max({abs(d.X), abs(d.Y), abs(d.Z)}) <= radius)
			near.push_back({camera_distance_sq(p, cam_pos), p});
	}
	sort_by_distance(near, false);
	u32 tried = 0;
	for (const auto &n : near) {
		// The rest on the next pass, so that one pass stays short.
		if (tried == UPDATE_BLOCKS_MAX)
			return true;
		MapBlock *block = getBlockNoCreate(n.second);
		if (block == nullptr) {
			m_unmeshed.erase(n.second);
			continue;
		}
		// A changed block is relit and meshed by the scan.
		if (block->getChangedFlag())
			continue;
		tried++;
		updateMesh(*block);
		// No room for this one is no room for the farther ones either.
		if (getMesh(n.second) == nullptr)
			break;
	}
	m_retry_unmeshed = false;
	return tried != 0;
}

void ClientMap::OnRegisterSceneNode()
{
	if (IsVisible)
		SceneManager->registerNodeForRendering(this, scene::ESNRP_AUTOMATIC);
	ISceneNode::OnRegisterSceneNode();
}

void ClientMap::render()
{
	video::IVideoDriver *driver = SceneManager->getVideoDriver();
	driver->setTransform(video::ETS_WORLD, AbsoluteTransformation);
	renderMap(driver);
}

void ClientMap::clearDrawCache()
{
	m_meshed_blocks.clear();
	m_meshed_valid = false;
	m_draw_buffers.clear();
	m_draw_meshes.clear();
	m_draw_blocks = 0;
	m_draw_valid = false;
}

void ClientMap::setSkyLight(f32 sky)
{
	m_sky_step = (s32)std::lround(core::clamp(sky, 0.0f, 1.0f) * SKY_LIGHT_STEPS);
}

void ClientMap::collectMeshedBlocks(u32 generation)
{
	clearDrawCache();
	{
		JMutexAutoLock lock(m_mesh_mutex);
		for (auto &entry : m_meshes)
			m_meshed_blocks.push_back({entry.first, entry.second.mesh, entry.second.shade.get()});
	}
	m_meshed_generation = generation;
	m_meshed_valid = true;
}

namespace
{

// Exactly, not within the engine's rounding tolerance: the smallest turn
// may bring a block into view.
bool same_vector(const v3f &a, const v3f &b)
{
	return a.X == b.X && a.Y == b.Y && a.Z == b.Z;
}

} // namespace

u32 ClientMap::renderMap(video::IVideoDriver *driver)
{
	releaseRetiredMeshes(driver);
	DrawKey key;
	ViewRange::Settings range = m_range.get();
	key.range_all = range.all;
	key.range_limit = range.viewing_nodes * BS;
	key.cone_cos = m_view_cone_cos;
	getCamera(key.cam_pos, key.cam_dir);

	// Read before the blocks are: a mesh put in place meanwhile bumps it
	// again, and the next frame looks once more.
	u32 generation = m_generation.load();
	if (!m_meshed_valid || generation != m_meshed_generation)
		collectMeshedBlocks(generation);

	if (!m_draw_valid || !same_vector(key.cam_pos, m_draw_key.cam_pos) ||
			!same_vector(key.cam_dir, m_draw_key.cam_dir) ||
			key.range_limit != m_draw_key.range_limit || key.range_all != m_draw_key.range_all ||
			key.cone_cos != m_draw_key.cone_cos) {
		m_draw_buffers.clear();
		m_draw_meshes.clear();
		m_draw_blocks = 0;
		// Translucent faces blend over what is behind them, so they come
		// after every solid face, the farthest block's first.
		ByDistance<scene::IMeshBuffer *> translucent;
		for (const MeshedBlock &b : m_meshed_blocks) {
			if (!blockInView(b.pos, key.cam_pos, key.cam_dir, key.range_limit, key.range_all,
						key.cone_cos))
				continue;
			for (u32 i = 0; i < b.mesh->getMeshBufferCount(); i++) {
				scene::IMeshBuffer *buf = b.mesh->getMeshBuffer(i);
				if (buf->getMaterial().isTransparent())
					translucent.push_back({camera_distance_sq(b.pos, key.cam_pos), buf});
				else
					m_draw_buffers.push_back(buf);
			}
			if (b.shade != nullptr)
				m_draw_meshes.push_back(b);
			m_draw_blocks++;
		}
		sort_by_distance(translucent, true);
		for (const auto &t : translucent)
			m_draw_buffers.push_back(t.second);
		m_draw_key = key;
		m_draw_valid = true;
	}

	// Only the meshes drawn are shaded, and only when the sky's step moved
	// since they last were. No other thread changes a built mesh, and a
	// retired one is freed on this thread only after the lists are emptied.
	for (const MeshedBlock &b : m_draw_meshes) {
		if (b.shade->sky_step == m_sky_step)
			continue;
		shade_mesh(*b.mesh, b.shade->lights, (f32)m_sky_step / SKY_LIGHT_STEPS);
		b.shade->sky_step = m_sky_step;
	}

	for (scene::IMeshBuffer *buf : m_draw_buffers) {
		driver->setMaterial(buf->getMaterial());
		driver->drawMeshBuffer(buf);
	}
	return m_draw_blocks;
}

/*
	ClientBlockGenerator
*/

MapBlock *ClientBlockGenerator::makeBlock(MapSector *sector, s16 y)
{
	if (m_source == nullptr)
		throw ClientNotReadyException("ClientNotReadyException: no client");
	v2s16 p2d = sector->getPos();
	m_source->fetchBlock(v3s16(p2d.X, y, p2d.Y));
	throw AsyncQueuedException("Client will fetch");
}
