// The client map's updater scan, the renderer's block selection, and a
// frame of the renderer against drawing the same buffers directly, in one
// run: BM_RenderMapFrame / BM_DrawSameBuffersDirectly is the ratio to watch.
#include "clientmap.h"
#include "debug.h"
#include "map.h"
#include "mapblock_mesh.h"
#include "mapsector.h"

#include <irrlicht.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

namespace
{

// One pass of the updater that finds nothing to do, over a viewing range
// of range(0) nodes with a loaded box of 9 x 5 x 9 blocks around the camera
// (the usual case between block arrivals). Without a client nothing is
// locked, so this is the lookup cost alone.
void BM_UpdaterIdlePass(benchmark::State &state)
{
	ViewRange range;
	range.set({(s16)state.range(0), 0, false});
	dout_client_ptr = &dummyout;
	ClientMap map(nullptr, range, nullptr, nullptr, 0);
	for (s16 z = -4; z <= 4; z++)
	for (s16 x = -4; x <= 4; x++) {
		MapSector *sector = map.getSector(v2s16(x, z), true);
		for (s16 y = -2; y <= 2; y++)
			sector->createBlankBlock(y)->resetChangedFlag();
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(map.updateChangedVisibleArea());
	s64 r = state.range(0) / MAP_BLOCKSIZE;
	state.counters["positions"] = (double)((2 * r + 1) * (2 * r + 1) * (2 * r + 1));
}
BENCHMARK(BM_UpdaterIdlePass)->Arg(64)->Arg(160)->Unit(benchmark::kMicrosecond);

// The distance and direction test the renderer makes for every loaded block.
void BM_BlockInView(benchmark::State &state)
{
	v3f cam(13, 57, -21);
	v3f dir = v3f(0.3f, -0.2f, 1).normalize();
	for (auto _ : state) {
		u32 drawn = 0;
		for (s16 z = -10; z <= 10; z++)
		for (s16 y = -5; y <= 5; y++)
		for (s16 x = -10; x <= 10; x++)
			drawn += blockInView(v3s16(x, y, z), cam, dir, 1600, false);
		benchmark::DoNotOptimize(drawn);
	}
	state.SetItemsProcessed(state.iterations() * 21 * 11 * 21);
}
BENCHMARK(BM_BlockInView);

// A world at viewing range 104: 15 x 15 sectors of five blocks each around
// the camera, surface blocks meshed, drawn on the null device.
class RenderWorld
{
public:
	RenderWorld()
	{
		m_range.set({104, 0, false});
		dout_client_ptr = &dummyout;
		m_device = createDevice(video::EDT_NULL);
		m_driver = m_device->getVideoDriver();
		for (int m = 0; m < 3; m++)
			g_materials[m].MaterialTypeParam = m;
		m_map.reset(new ClientMap(nullptr, m_range, nullptr, nullptr, 0));
		for (s16 z = -7; z <= 7; z++)
		for (s16 x = -7; x <= 7; x++) {
			MapSector *sector = m_map->getSector(v2s16(x, z), true);
			for (s16 y = -2; y <= 2; y++) {
				MapBlock *b = sector->createBlankBlock(y);
				for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
					v3s16 rel(i % 16, i / 16 % 16, i / 256);
					v3s16 p = b->getPosRelative() + rel;
					s16 h = (s16)(6 * std::sin(p.X * 0.05) + 4 * std::cos(p.Z * 0.07));
					MapNode n(p.Y <= h ? MATERIAL_GRASS : MATERIAL_AIR, p.Y <= h ? 0 : LIGHT_SUN);
					b->setNode(rel, n);
				}
			}
		}
		for (s16 z = -7; z <= 7; z++)
		for (s16 x = -7; x <= 7; x++)
		for (s16 y = -2; y <= 2; y++)
			m_map->updateMesh(*m_map->getBlockNoCreate(v3s16(x, y, z)));
		m_map->updateCamera(v3f(0, 100, 0), v3f(0.6f, -0.3f, 0.74f).normalize());
	}
	~RenderWorld()
	{
		m_map.reset();
		m_device->drop();
	}

	ClientMap &map() { return *m_map; }
	video::IVideoDriver *driver() { return m_driver; }

private:
	IrrlichtDevice *m_device;
	video::IVideoDriver *m_driver;
	ViewRange m_range; // outlives the map
	std::unique_ptr<ClientMap> m_map;
};

// The same buffers as a steady frame of renderMap, found apart from it: the
// blocks of the grid in view, straight from their meshes. Checked against
// what renderMap draws, so that the floor never draws less (the order may
// differ; the null driver does nothing per material).
std::vector<scene::IMeshBuffer *> buffers_in_view(RenderWorld &w, benchmark::State &state)
{
	std::vector<scene::IMeshBuffer *> buffers;
	v3f cam_pos, cam_dir;
	w.map().getCamera(cam_pos, cam_dir);
	for (s16 z = -7; z <= 7; z++)
	for (s16 x = -7; x <= 7; x++)
	for (s16 y = -2; y <= 2; y++) {
		v3s16 bp(x, y, z);
		if (!blockInView(bp, cam_pos, cam_dir, 1040, false))
			continue;
		scene::SMesh *mesh = w.map().getMesh(bp);
		for (u32 i = 0; i < mesh->getMeshBufferCount(); i++)
			buffers.push_back(mesh->getMeshBuffer(i));
	}
	w.driver()->beginScene(false, false);
	w.map().renderMap(w.driver());
	w.driver()->endScene();
	std::multiset<scene::IMeshBuffer *> drawn(
			w.map().getDrawnBuffers().begin(), w.map().getDrawnBuffers().end());
	if (drawn != std::multiset<scene::IMeshBuffer *>(buffers.begin(), buffers.end()))
		state.SkipWithError("renderMap does not draw the buffers in view");
	return buffers;
}

// A frame with nothing changed since the last one: the usual case.
void BM_RenderMapFrame(benchmark::State &state)
{
	RenderWorld w;
	buffers_in_view(w, state);
	u32 drawn = 0;
	for (auto _ : state) {
		w.driver()->beginScene(false, false);
		drawn = w.map().renderMap(w.driver());
		w.driver()->endScene();
	}
	state.counters["blocks"] = drawn;
	state.counters["buffers"] = w.map().getDrawnBuffers().size();
}
BENCHMARK(BM_RenderMapFrame)->Unit(benchmark::kMicrosecond);

// The same mesh buffers as a frame of renderMap draws, straight from a list.
void BM_DrawSameBuffersDirectly(benchmark::State &state)
{
	RenderWorld w;
	std::vector<scene::IMeshBuffer *> buffers = buffers_in_view(w, state);
	for (auto _ : state) {
		w.driver()->beginScene(false, false);
		for (scene::IMeshBuffer *buf : buffers) {
			w.driver()->setMaterial(buf->getMaterial());
			w.driver()->drawMeshBuffer(buf);
		}
		w.driver()->endScene();
	}
	state.counters["buffers"] = buffers.size();
}
BENCHMARK(BM_DrawSameBuffersDirectly)->Unit(benchmark::kMicrosecond);

// A frame after the camera turned: the blocks in view are chosen again from
// the meshed ones.
void BM_RenderMapFrameTurning(benchmark::State &state)
{
	RenderWorld w;
	const v3f dirs[2] = {v3f(0.6f, -0.3f, 0.74f).normalize(), v3f(0.62f, -0.3f, 0.73f).normalize()};
	int frame = 0;
	for (auto _ : state) {
		w.map().updateCamera(v3f(0, 100, 0), dirs[frame++ % 2]);
		w.driver()->beginScene(false, false);
		benchmark::DoNotOptimize(w.map().renderMap(w.driver()));
		w.driver()->endScene();
	}
}
BENCHMARK(BM_RenderMapFrameTurning)->Unit(benchmark::kMicrosecond);

// A frame after a mesh changed: every mesh is looked at again. The new
// mesh, of a block out of view, is made outside the timing.
void BM_RenderMapFrameMeshChanged(benchmark::State &state)
{
	RenderWorld w;
	MapBlock *behind = w.map().getBlockNoCreate(v3s16(-7, 0, -7));
	for (auto _ : state) {
		state.PauseTiming();
		w.map().updateMesh(*behind);
		state.ResumeTiming();
		w.driver()->beginScene(false, false);
		benchmark::DoNotOptimize(w.map().renderMap(w.driver()));
		w.driver()->endScene();
	}
}
BENCHMARK(BM_RenderMapFrameMeshChanged)->Unit(benchmark::kMicrosecond);

} // namespace
