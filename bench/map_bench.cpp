// Terrain generation and map node access.
#include "debug.h"
#include "environment.h"
#include "heightmap.h"
#include "map.h"
#include "mapsector.h"
#include "player.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace
{

class BlankGenerator : public BlockGenerator
{
public:
	MapBlock *makeBlock(MapSector *sector, s16 y) override
	{
		return sector->createBlankBlockNoInsert(y);
	}
};

// A map holding blank blocks in a box of block positions.
class BoxMap : public Map
{
public:
	BoxMap(v3s16 from, v3s16 to) : Map(dummyout)
	{
		for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 x = from.X; x <= to.X; x++) {
			MapSector *sector = new MapSector(this, v2s16(x, z), new BlankGenerator);
			insertSector(sector);
			for (s16 y = from.Y; y <= to.Y; y++)
				sector->createBlankBlock(y);
		}
	}
	void save(bool) override {}
};

// One sector heightmap generated the way a new server sector's is.
void BM_GenerateContinued(benchmark::State &state)
{
	BoxMap map(v3s16(0, 0, 0), v3s16(-1, -1, -1)); // no sectors
	WrapperHeightmap parent(&map);
	FixedHeightmap hm(&parent, v2s16(0, 0), MAP_BLOCKSIZE);
	const f32 corners[4] = {3, 5, 8, 2};
	TerrainRandom random(1, TerrainPurpose::SECTOR_HEIGHTMAP, v3s16(0, 0, 0));
	for (auto _ : state) {
		hm.generateContinued(2.0f, 0.2f, corners, random);
		benchmark::DoNotOptimize(hm.getHeight(v2s16(8, 8)));
	}
}
BENCHMARK(BM_GenerateContinued);

// The blocks round the surface of one sector (from the sea floor to the
// tree tops: the surface lies between -4 and 12) in the terrain version of
// the argument, the plain one of old sectors or the layered one of new
// ones; items are blocks.
void BM_MakeBlock(benchmark::State &state)
{
	const TerrainVersion version = (TerrainVersion)state.range(0);
	BoxMap parent(v3s16(0, 0, 0), v3s16(-1, -1, -1)); // no sectors
	HeightmapBlockGenerator *gen = new HeightmapBlockGenerator(v2s16(0, 0), nullptr, 1, version);
	const f32 corners[4] = {3, 5, 8, -2};
	TerrainRandom random(1, TerrainPurpose::SECTOR_HEIGHTMAP, v3s16(0, 0, 0));
	gen->getHeightmap()->generateContinued(8.0f, 0.5f, corners, random);
	MapSector sector(&parent, v2s16(0, 0), gen);
	sector.setHeightmap(gen->getHeightmap());
	for (auto _ : state) {
		for (s16 y = -1; y <= 1; y++) {
			MapBlock *block = gen->makeBlock(&sector, y);
			benchmark::DoNotOptimize(block);
			delete block;
		}
	}
	state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_MakeBlock)->Arg((int)TerrainVersion::PLAIN)->Arg((int)TerrainVersion::LAYERED)
		->Unit(benchmark::kMicrosecond);

// The master heightmap growing under a 32 x 32 sector area, asked for the
// four corners of every sector.
void BM_UnlimitedHeightmapGrowth(benchmark::State &state)
{
	for (auto _ : state) {
		UnlimitedHeightmap hm(16, 42.0f, 0.6f, 0.0f, 1);
		for (s16 y = 0; y <= 32; y++)
		for (s16 x = 0; x <= 32; x++)
			benchmark::DoNotOptimize(hm.getGroundHeight(v2s16(x, y), true));
	}
}
BENCHMARK(BM_UnlimitedHeightmapGrowth)->Unit(benchmark::kMicrosecond);

const s16 NEIGHBOURHOOD_NODES = 3 * MAP_BLOCKSIZE;

void set_ns_per_node(benchmark::State &state, double nodes_per_iteration)
{
	state.counters["ns_per_node"] = benchmark::Counter(nodes_per_iteration * 1e-9,
			benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Every node of a 3 x 3 x 3 block neighbourhood, X fastest.
void BM_MapGetNode(benchmark::State &state)
{
	BoxMap map(v3s16(-1, -1, -1), v3s16(1, 1, 1));
	Map *m = &map;
	for (auto _ : state) {
		u32 sum = 0;
		for (s16 z = -16; z < -16 + NEIGHBOURHOOD_NODES; z++)
		for (s16 y = -16; y < -16 + NEIGHBOURHOOD_NODES; y++)
		for (s16 x = -16; x < -16 + NEIGHBOURHOOD_NODES; x++)
			sum += m->getNode(v3s16(x, y, z)).value().d;
		benchmark::DoNotOptimize(sum);
	}
	set_ns_per_node(state, (double)NEIGHBOURHOOD_NODES * NEIGHBOURHOOD_NODES * NEIGHBOURHOOD_NODES);
}
BENCHMARK(BM_MapGetNode)->Unit(benchmark::kMicrosecond);

void BM_MapSetNode(benchmark::State &state)
{
	BoxMap map(v3s16(-1, -1, -1), v3s16(1, 1, 1));
	Map *m = &map;
	MapNode n(MATERIAL_STONE);
	for (auto _ : state) {
		for (s16 z = -16; z < -16 + NEIGHBOURHOOD_NODES; z++)
		for (s16 y = -16; y < -16 + NEIGHBOURHOOD_NODES; y++)
		for (s16 x = -16; x < -16 + NEIGHBOURHOOD_NODES; x++)
			m->setNode(v3s16(x, y, z), n);
		n.d ^= 1;
	}
	set_ns_per_node(state, (double)NEIGHBOURHOOD_NODES * NEIGHBOURHOOD_NODES * NEIGHBOURHOOD_NODES);
}
BENCHMARK(BM_MapSetNode)->Unit(benchmark::kMicrosecond);

// Scattered reads in the same neighbourhood: nearly every read changes
// block, so this is the cost of the sector and block lookups.
void BM_MapGetNodeScattered(benchmark::State &state)
{
	BoxMap map(v3s16(-1, -1, -1), v3s16(1, 1, 1));
	Map *m = &map;
	std::mt19937 rng(5);
	std::uniform_int_distribution<int> d(-16, -16 + NEIGHBOURHOOD_NODES - 1);
	std::vector<v3s16> positions(4096);
	for (v3s16 &p : positions)
		p = v3s16(d(rng), d(rng), d(rng));
	for (auto _ : state) {
		u32 sum = 0;
		for (const v3s16 &p : positions)
			sum += m->getNode(p).value().d;
		benchmark::DoNotOptimize(sum);
	}
	set_ns_per_node(state, (double)positions.size());
}
BENCHMARK(BM_MapGetNodeScattered)->Unit(benchmark::kMicrosecond);

// What a client with 200 players in view pays per frame of a 30 Hz game:
// every player walks across a stone floor spread over four sectors, and
// the environment moves each one in sub-steps of 0.01 s.
void BM_EnvironmentStep200Players(benchmark::State &state)
{
	const int players = 200;
	BoxMap *map = new BoxMap(v3s16(-1, -1, -1), v3s16(0, 1, 0));
	for (s16 z = -16; z < 16; z++)
	for (s16 y = -16; y <= 0; y++)
	for (s16 x = -16; x < 16; x++) {
		MapNode stone(MATERIAL_STONE);
		map->setNode(v3s16(x, y, z), stone);
	}
	Environment env(map, dummyout);
	for (int i = 0; i < players; i++) {
		Player *p = new Player(false);
		p->peer_id = (u16)(i + 2);
		f32 angle = 6.2832f * (f32)i / (f32)players;
		p->setPosition(v3f(std::cos(angle) * 100, 5, std::sin(angle) * 100));
		env.addPlayer(p);
	}
	u64 moves = 0;
	for (auto _ : state) {
		for (Player *p : env.getPlayers()) {
			// Round the middle, as the load generator's bots walk.
			v3f at = p->getPosition();
			p->speed.X = -at.Z * 0.4f;
			p->speed.Z = at.X * 0.4f;
		}
		moves += (u64)env.step(1.0f / 30) * players;
	}
	state.counters["ns_per_move"] = benchmark::Counter((double)moves,
			benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnvironmentStep200Players)->Unit(benchmark::kMicrosecond);

} // namespace
