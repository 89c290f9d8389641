// Map blocks: mesh rebuilding, serialization and the in-block sunlight pass.
// Rebuilding a mesh is what the client does after every edit and for every
// block it receives.

#include "blockgrid.h"
#include "facecount.h"
#include "mapblock.h"
#include "mapblock_mesh.h"
#include "mapnode.h"

#include <SMesh.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace
{


// Bumpy grass over stone, steep enough to bare the stone in places, with
// sunlit air above; continuous across blocks.
MapNode terrain(v3s16 p)
{
	s16 h = 8 + (s16)std::lround(4 * std::sin(p.X * 0.6) + 2 * std::cos(p.Z * 0.45));
	if (p.Y < h)
		return MapNode(MATERIAL_STONE);
	if (p.Y == h)
		return MapNode(MATERIAL_GRASS);
	return MapNode(MATERIAL_AIR, LIGHT_SUN);
}

void fill(MapBlock &b, MapNode (*gen)(v3s16))
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		v3s16 p(x, y, z);
		MapNode n = gen(b.getPosRelative() + p);
		b.setNode(p, n);
	}
}

// With lights, the block is meshed to be shaded for the time of day, as a
// client whose server keeps a clock meshes it.
void run(benchmark::State &state, MapBlock &block, MeshLights *lights = nullptr)
{
	// The game's materials differ by texture; any difference splits the
	// buffers the same way.
	for (int m = 0; m < 3; m++)
		g_materials[m].MaterialTypeParam = m;
	// Each mesh is dropped as the client map drops the one it replaces.
	for (auto _ : state)
		make_block_mesh(block, MESH_VERTICES_PER_BLOCK_MAX, nullptr, lights)->drop();
	scene::SMesh *mesh = make_block_mesh(block, MESH_VERTICES_PER_BLOCK_MAX, nullptr, lights);
	u32 vertices = 0;
	for (u32 i = 0; i < mesh->getMeshBufferCount(); i++)
		vertices += mesh->getMeshBuffer(i)->getVertexCount();
	state.counters["faces"] = vertices / 4;
	state.counters["buffers"] = mesh->getMeshBufferCount();
	mesh->drop();
}

void fill_around(BlockGrid &grid, MapNode (*gen)(v3s16))
{
	for (s16 x = -1; x <= 1; x++)
	for (s16 y = -1; y <= 1; y++)
	for (s16 z = -1; z <= 1; z++)
		fill(grid.add(v3s16(x, y, z)), gen);
}

// The floor of facecount.h over the surface block, beside the meshing of
// that block below.
void BM_NaiveFaceCount(benchmark::State &state)
{
	BlockGrid grid;
	fill_around(grid, terrain);
	std::vector<u8> materials = gather_materials(*grid.find(v3s16(0, 0, 0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(naive_face_count(materials.data()));
}
BENCHMARK(BM_NaiveFaceCount)->Unit(benchmark::kMicrosecond);

void BM_UpdateMeshSurface(benchmark::State &state)
{
	BlockGrid grid;
	fill_around(grid, terrain);
	run(state, *grid.find(v3s16(0, 0, 0)));
}
BENCHMARK(BM_UpdateMeshSurface)->Unit(benchmark::kMicrosecond);

// A block received before its neighbours: every border read fails.
void BM_UpdateMeshSurfaceAlone(benchmark::State &state)
{
	BlockGrid grid;
	MapBlock &block = grid.add(v3s16(0, 0, 0));
	fill(block, terrain);
	run(state, block);
}
BENCHMARK(BM_UpdateMeshSurfaceAlone)->Unit(benchmark::kMicrosecond);

// The same ground with water up to y = 9 over its hollows: a shore, where
// water meets air, ground and more water.
MapNode shore(v3s16 p)
{
	MapNode n = terrain(p);
	if (n.d == MATERIAL_AIR && p.Y <= 9)
		return MapNode(MATERIAL_WATER);
	return n;
}

void BM_UpdateMeshShore(benchmark::State &state)
{
	BlockGrid grid;
	fill_around(grid, shore);
	run(state, *grid.find(v3s16(0, 0, 0)));
}
BENCHMARK(BM_UpdateMeshShore)->Unit(benchmark::kMicrosecond);

// The most faces a block can have: stone and air alternating on every axis.
MapNode checkerboard(v3s16 p)
{
	return (p.X + p.Y + p.Z) % 2 == 0 ? MapNode(MATERIAL_STONE) : MapNode(MATERIAL_AIR, 10);
}

void BM_UpdateMeshCheckerboard(benchmark::State &state)
{
	BlockGrid grid;
	fill_around(grid, checkerboard);
	run(state, *grid.find(v3s16(0, 0, 0)));
}
BENCHMARK(BM_UpdateMeshCheckerboard)->Unit(benchmark::kMicrosecond);

// The surface block meshed with the lights of night: without a glowing
// node near (argument 0: the 27 blocks looked through and nothing found),
// and with one in the block beside it (1), whose glow splits the runs it
// reaches.
void BM_UpdateMeshSurfaceWithLights(benchmark::State &state)
{
	BlockGrid grid;
	fill_around(grid, terrain);
	MapNode lamp(MATERIAL_LIGHT);
	if (state.range(0) != 0)
		grid.find(v3s16(1, 0, 0))->setNode(v3s16(2, 14, 8), lamp);
	MeshLights lights;
	run(state, *grid.find(v3s16(0, 0, 0)), &lights);
}
BENCHMARK(BM_UpdateMeshSurfaceWithLights)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Shading the surface block's mesh for another step of the sky's light:
// what a frame pays per mesh in view when the step changes.
void BM_ShadeMeshSurface(benchmark::State &state)
{
	BlockGrid grid;
	fill_around(grid, terrain);
	MeshLights lights;
	scene::SMesh *mesh = make_block_mesh(*grid.find(v3s16(0, 0, 0)), MESH_VERTICES_PER_BLOCK_MAX,
			nullptr, &lights);
	f32 sky = 0.5f;
	for (auto _ : state) {
		shade_mesh(*mesh, lights, sky);
		sky = 1.5f - sky;
	}
	mesh->drop();
}
BENCHMARK(BM_ShadeMeshSurface)->Unit(benchmark::kMicrosecond);

} // namespace

namespace
{

// Every position outside the block holds sunlit air.
class SunlitParent : public NodeContainer
{
public:
	bool isValidPosition(v3s16) override { return true; }
	std::optional<MapNode> getNode(v3s16) override { return MapNode(MATERIAL_AIR, LIGHT_SUN); }
	bool setNode(v3s16, MapNode &) override { return true; }
};

// A block with a terrain-like mix of materials and light.
void fill_terrain(MapBlock &block)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		s16 surface = 6 + (x * 3 + z * 5) % 5;
		MapNode n = y < surface - 1 ? MapNode(MATERIAL_STONE)
				: y < surface       ? MapNode(MATERIAL_GRASS)
									: MapNode(MATERIAL_AIR, LIGHT_SUN);
		block.setNode(v3s16(x, y, z), n);
	}
}

void BM_MapBlockSerializeV1(benchmark::State &state)
{
	SunlitParent parent;
	MapBlock block(&parent, v3s16(0, 0, 0));
	fill_terrain(block);
	std::vector<u8> buf(MapBlock::serializedLength(1));
	for (auto _ : state) {
		block.serialize(buf.data(), 1);
		benchmark::DoNotOptimize(buf.data());
	}
	state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK(BM_MapBlockSerializeV1);

void BM_MapBlockDeSerializeV1(benchmark::State &state)
{
	SunlitParent parent;
	MapBlock block(&parent, v3s16(0, 0, 0));
	fill_terrain(block);
	std::vector<u8> buf(MapBlock::serializedLength(1));
	block.serialize(buf.data(), 1);
	MapBlock target(&parent, v3s16(0, 0, 0));
	for (auto _ : state) {
		target.deSerialize(buf.data(), 1);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK(BM_MapBlockDeSerializeV1);

// An all-air block under a sunlit parent: every column is walked to the
// bottom and every node lit.
void BM_PropagateSunlightAirBlock(benchmark::State &state)
{
	SunlitParent parent;
	MapBlock block(&parent, v3s16(0, 0, 0));
	for (auto _ : state) {
		ModifiedBlocks modified;
		benchmark::DoNotOptimize(block.propagateSunlight(modified));
	}
}
BENCHMARK(BM_PropagateSunlightAirBlock);

} // namespace
