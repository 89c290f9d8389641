// Map block serialization and in-block sunlight.

#include "mapblock.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

// Every position outside the block holds sunlit air.
class SunlitParent : public NodeContainer
{
public:
	bool isValidPosition(v3s16) override { return true; }
	MapNode getNode(v3s16) override { return MapNode(MATERIAL_AIR, LIGHT_SUN); }
	void setNode(v3s16, MapNode &) override {}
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
