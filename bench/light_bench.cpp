// Light: relighting generated blocks as the client does for blocks it
// receives, and the relighting after one node edit, with new meshes as on
// the client (argument 1) and without, as on the server (argument 0).
#include "debug.h"
#include "facecount.h"
#include "heightmap.h"
#include "light.h"
#include "map.h"
#include "mapblock_mesh.h"
#include "mapsector.h"

#include <SMesh.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{

// Rolling ground around y = 8, continuous across sectors.
f32 ground_height(s32 x, s32 z)
{
	return 8.0f + 6.0f * std::sin(x * 0.15f) * std::cos(z * 0.11f);
}

// Generated terrain in the 3 x 3 x 3 blocks around block (0, 0, 0); the
// light in it is still all 0.
class TerrainMap : public Map
{
public:
	// meshes: whether updateMeshes builds them.
	explicit TerrainMap(bool meshes = true) : Map(dummyout), m_meshes(meshes)
	{
		for (s16 sz = -1; sz <= 1; sz++)
		for (s16 sx = -1; sx <= 1; sx++) {
			v2s16 sp(sx, sz);
			HeightmapBlockGenerator *gen = new HeightmapBlockGenerator(sp, nullptr, 1);
			FixedHeightmap *hm = gen->getHeightmap();
			for (s16 z = 0; z <= MAP_BLOCKSIZE; z++)
			for (s16 x = 0; x <= MAP_BLOCKSIZE; x++)
				hm->setGroundHeight(v2s16(x, z),
						ground_height(sx * MAP_BLOCKSIZE + x, sz * MAP_BLOCKSIZE + z));
			MapSector *sector = new MapSector(this, sp, gen);
			sector->setHeightmap(hm);
			insertSector(sector);
			for (s16 y = -1; y <= 1; y++)
				sector->getBlock(y, true);
		}
	}

	void save(bool) override {}
	// As the client map does, but dropping each mesh at once.
	void updateMeshes(ModifiedBlocks &modified_blocks) override
	{
		if (!m_meshes)
			return;
		for (auto i = modified_blocks.getIterator(); !i.atEnd(); i++)
			make_block_mesh(*i.getNode()->getValue())->drop();
	}

	// Every block, top layer first, so that the sun falls through in one
	// pass.
	core::list<MapBlock *> blocks()
	{
		core::list<MapBlock *> list;
		for (s16 y = 1; y >= -1; y--)
		for (s16 z = -1; z <= 1; z++)
		for (s16 x = -1; x <= 1; x++)
			list.push_back(getBlockNoCreate(v3s16(x, y, z)));
		return list;
	}

	void relight()
	{
		core::list<MapBlock *> list = blocks();
		ModifiedBlocks modified;
		updateLighting(list, modified);
	}

	// The highest node of column (x, z) that is not air.
	v3s16 surface(s16 x, s16 z)
	{
		s16 y = 2 * MAP_BLOCKSIZE - 1;
		while (getNode(v3s16(x, y, z)).value().d == MATERIAL_AIR)
			y--;
		return v3s16(x, y, z);
	}

private:
	bool m_meshes;
};

// The floor of facecount.h over the middle block, which updateLighting per
// block is measured against.
void BM_NaiveFaceCount(benchmark::State &state)
{
	TerrainMap map;
	std::vector<u8> materials = gather_materials(*map.getBlockNoCreate(v3s16(0, 0, 0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(naive_face_count(materials.data()));
}
BENCHMARK(BM_NaiveFaceCount)->Unit(benchmark::kMicrosecond);

void BM_UpdateLighting(benchmark::State &state)
{
	for (auto _ : state) {
		state.PauseTiming();
		std::unique_ptr<TerrainMap> map(new TerrainMap);
		core::list<MapBlock *> list = map->blocks();
		ModifiedBlocks modified;
		state.ResumeTiming();
		map->updateLighting(list, modified);
		benchmark::DoNotOptimize(modified.size());
		state.PauseTiming();
		map.reset();
		state.ResumeTiming();
	}
	state.counters["time_per_block"] = benchmark::Counter(27,
			benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpdateLighting)->Unit(benchmark::kMillisecond);

// A stone placed on the ground in the middle of the neighbourhood, in the
// sun; taken away again outside the timing.
void BM_NodeAddedUpdate(benchmark::State &state)
{
	TerrainMap map(state.range(0) != 0);
	map.relight();
	v3s16 p = map.surface(8, 8) + v3s16(0, 1, 0);
	MapNode stone(MATERIAL_STONE);
	for (auto _ : state) {
		u8 lightwas = map.getNode(p).value().getLight();
		map.setNode(p, stone);
		map.nodeAddedUpdate(p, lightwas);
		state.PauseTiming();
		map.removeNodeAndUpdate(p);
		state.ResumeTiming();
	}
}
BENCHMARK(BM_NodeAddedUpdate)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The top node of the ground dug away; put back outside the timing.
void BM_RemoveNodeAndUpdate(benchmark::State &state)
{
	TerrainMap map(state.range(0) != 0);
	map.relight();
	v3s16 p = map.surface(8, 8);
	MapNode top = map.getNode(p).value();
	for (auto _ : state) {
		map.removeNodeAndUpdate(p);
		state.PauseTiming();
		u8 lightwas = map.getNode(p).value().getLight();
		map.setNode(p, top);
		map.nodeAddedUpdate(p, lightwas);
		state.ResumeTiming();
	}
}
BENCHMARK(BM_RemoveNodeAndUpdate)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
