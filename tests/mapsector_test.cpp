#include "mapsector.h"

#include "blockgrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace
{

// Makes blank blocks; the hook runs after the block is made and before it
// is handed back, so tests can act as a second thread at that moment.
class BlankGenerator : public BlockGenerator
{
public:
	MapBlock *makeBlock(MapSector *sector, s16 y) override
	{
		calls++;
		if (before)
			before(sector, y);
		MapBlock *block = sector->createBlankBlockNoInsert(y);
		if (after)
			after(sector, y);
		return block;
	}

	std::atomic<int> calls{0};
	std::function<void(MapSector *, s16)> before, after;
};

TEST(MapSector, BlankBlocksAndLookups)
{
	BlockGrid parent;
	MapSector sector(&parent, v2s16(3, -4), new BlankGenerator);
	EXPECT_EQ(sector.getBlockCount(), 0u);
	EXPECT_EQ(sector.getBlockNoCreate(-2), nullptr);
	// The miss above is cached as "nothing at -2"; creation must replace it.
	MapBlock *block = sector.createBlankBlock(-2);
	EXPECT_EQ(sector.getBlockNoCreate(-2), block);
	EXPECT_EQ(block->getPos(), v3s16(3, -2, -4));
	EXPECT_EQ(block->getParent(), &parent);

	try {
		sector.createBlankBlock(-2);
		ADD_FAILURE();
	} catch (AlreadyExistsException &e) {
		EXPECT_STREQ(e.what(), "Block already exists");
	}
	EXPECT_THROW(sector.createBlankBlockNoInsert(-2), AlreadyExistsException);
	EXPECT_EQ(sector.getBlockNoCreate(-2), block);

	EXPECT_EQ(sector.getBlockNoCreate(5), nullptr);
	MapBlock *loose = new MapBlock(&parent, v3s16(3, 5, -4));
	sector.insertBlock(loose);
	EXPECT_EQ(sector.getBlockNoCreate(5), loose);
	MapBlock twin(&parent, v3s16(3, 5, -4));
	EXPECT_THROW(sector.insertBlock(&twin), AlreadyExistsException);
	EXPECT_EQ(sector.getBlockNoCreate(5), loose);

	sector.createBlankBlock(0);
	core::list<MapBlock *> blocks = sector.getBlocks();
	ASSERT_EQ(blocks.size(), 3u);
	s16 expected_y[3] = {-2, 0, 5};
	int i = 0;
	for (auto it = blocks.begin(); it != blocks.end(); it++, i++)
		EXPECT_EQ((*it)->getPos().Y, expected_y[i]);
}

TEST(MapSector, GetBlockGeneratesOnlyWhenAsked)
{
	BlockGrid parent;
	BlankGenerator *gen = new BlankGenerator;
	MapSector sector(&parent, v2s16(0, 0), gen);
	EXPECT_EQ(sector.getBlock(1, false), nullptr);
	EXPECT_EQ(gen->calls, 0);
	MapBlock *block = sector.getBlock(1, true);
	EXPECT_EQ(block->getPos(), v3s16(0, 1, 0));
	EXPECT_EQ(sector.getBlock(1, true), block);
	EXPECT_EQ(sector.getBlock(1, false), block);
	EXPECT_EQ(gen->calls, 1);
	EXPECT_EQ(sector.getBlockCount(), 1u);
}

TEST(MapSector, GeneratorExceptionsReachTheCaller)
{
	class Fetcher : public BlockGenerator
	{
	public:
		MapBlock *makeBlock(MapSector *, s16) override
		{
			throw AsyncQueuedException("Client will fetch");
		}
	};
	BlockGrid parent;
	MapSector sector(&parent, v2s16(0, 0), new Fetcher);
	EXPECT_THROW(sector.getBlock(0, true), AsyncQueuedException);
	EXPECT_THROW(sector.getBlock(0, true), AsyncQueuedException);
	EXPECT_EQ(sector.getBlockCount(), 0u);
}

// What a second thread may do while the generator runs, replayed at fixed
// moments: insert the block before the generator asks for a blank one, or
// after it has one.
TEST(MapSector, BlockInsertedDuringGenerationWins)
{
	BlockGrid parent;
	for (bool before : {true, false}) {
		BlankGenerator *gen = new BlankGenerator;
		MapSector sector(&parent, v2s16(1, 1), gen);
		MapBlock *other = nullptr;
		auto insert_other = [&](MapSector *s, s16 y) {
			other = new MapBlock(&parent, v3s16(1, y, 1));
			s->insertBlock(other);
		};
		(before ? gen->before : gen->after) = insert_other;
		EXPECT_EQ(sector.getBlock(7, true), other) << before;
		EXPECT_EQ(sector.getBlockCount(), 1u);
		EXPECT_EQ(sector.getBlockNoCreate(7), other);
	}
}

TEST(MapSector, TwoThreadsGeneratingTheSameBlockEndWithOne)
{
	BlockGrid parent;
	for (int round = 0; round < 20; round++) {
		BlankGenerator *gen = new BlankGenerator;
		MapSector sector(&parent, v2s16(0, 0), gen);
		// Both generators have made their block before either returns.
		std::mutex m;
		std::condition_variable cv;
		int arrived = 0;
		gen->after = [&](MapSector *, s16) {
			std::unique_lock<std::mutex> lock(m);
			arrived++;
			cv.notify_all();
			// The bound only ends a hang; the check below then fails.
			cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == 2; });
		};
		MapBlock *got[2] = {nullptr, nullptr};
		std::thread a([&] { got[0] = sector.getBlock(3, true); });
		std::thread b([&] { got[1] = sector.getBlock(3, true); });
		a.join();
		b.join();
		EXPECT_EQ(gen->calls, 2);
		EXPECT_EQ(got[0], got[1]);
		EXPECT_EQ(sector.getBlockCount(), 1u);
		EXPECT_EQ(sector.getBlockNoCreate(3), got[0]);
	}
}

TEST(MapSector, GroundHeightsComeFromTheSectorHeightmap)
{
	BlockGrid parent;
	MapSector sector(&parent, v2s16(0, 0), new BlankGenerator);
	EXPECT_LT(sector.getGroundHeight(v2s16(3, 3), true), HEIGHT_VALID_MIN);
	sector.meta_changed = false;
	EXPECT_NO_THROW(sector.setGroundHeight(v2s16(3, 3), 5, true));
	EXPECT_FALSE(sector.meta_changed);

	sector.setHeightmap(new FixedHeightmap(nullptr, v2s16(0, 0), MAP_BLOCKSIZE));
	sector.setGroundHeight(v2s16(16, 0), 5.5f, false);
	EXPECT_TRUE(sector.meta_changed);
	EXPECT_EQ(sector.getGroundHeight(v2s16(16, 0), false), 5.5f);
	EXPECT_LT(sector.getGroundHeight(v2s16(17, 0), false), HEIGHT_VALID_MIN);
	EXPECT_FALSE(sector.setGroundHeight(v2s16(17, 0), 1, false));
	EXPECT_FALSE(sector.setGroundHeight(v2s16(0, -1), 1, false));
}

TEST(MapSector, IsNoNodeContainer)
{
	BlockGrid parent;
	MapSector sector(&parent, v2s16(0, 0), new BlankGenerator);
	sector.createBlankBlock(0);
	NodeContainer *c = &sector;
	MapNode n;
	EXPECT_FALSE(c->getNode(v3s16(0, 0, 0)));
	EXPECT_FALSE(c->setNode(v3s16(0, 0, 0), n));
	EXPECT_FALSE(c->isValidPosition(v3s16(0, 0, 0)));
}

/*
	HeightmapBlockGenerator
*/

// A sector at (0, 0) of a world of the seed whose heightmap is h(x, z) at
// every point, made in the terrain version.
struct TerrainFixture
{
	template <typename F>
	explicit TerrainFixture(F h, u64 seed = 1, TerrainVersion version = TerrainVersion::PLAIN)
	{
		gen = new HeightmapBlockGenerator(v2s16(0, 0), nullptr, seed, version);
		FixedHeightmap *hm = gen->getHeightmap();
		for (s16 z = 0; z <= MAP_BLOCKSIZE; z++)
		for (s16 x = 0; x <= MAP_BLOCKSIZE; x++)
			hm->setGroundHeight(v2s16(x, z), h(x, z));
		sector.reset(new MapSector(&parent, v2s16(0, 0), gen));
		sector->setHeightmap(hm);
	}

	BlockGrid parent;
	HeightmapBlockGenerator *gen;
	std::unique_ptr<MapSector> sector;
};

// A world seed whose block at p is hollow or not, as wanted.
u64 seed_for_caves(bool hollow, v3s16 p)
{
	for (u64 seed = 1;; seed++) {
		if (is_hollow_block(seed, p) == hollow)
			return seed;
	}
}

// A quarter of the blocks are hollow, a function of the seed and the block
// alone: the same blocks in every run and in any order, other blocks for
// another seed.
TEST(HeightmapBlockGenerator, HollowBlocksFollowTheSeedAndThePosition)
{
	std::vector<bool> first, again, other;
	for (s16 z = -8; z < 8; z++)
	for (s16 y = -8; y < 8; y++)
	for (s16 x = -8; x < 8; x++) {
		first.push_back(is_hollow_block(42, v3s16(x, y, z)));
		other.push_back(is_hollow_block(43, v3s16(x, y, z)));
	}
	for (s16 z = 7; z >= -8; z--)
	for (s16 y = 7; y >= -8; y--)
	for (s16 x = 7; x >= -8; x--)
		again.insert(again.begin(), is_hollow_block(42, v3s16(x, y, z)));
	EXPECT_EQ(first, again);
	EXPECT_NE(first, other);
	size_t hollow = std::count(first.begin(), first.end(), true);
	// 4096 blocks: a quarter is 1024, give or take a few standard deviations.
	EXPECT_GT(hollow, 900u);
	EXPECT_LT(hollow, 1150u);
}

// The material of every node of column (x, z) at absolute y from..to.
void expect_column(MapBlock *block, s16 x, s16 z, int from, int to, u8 material)
{
	for (int y = from; y <= to; y++) {
		v3s16 rel(x, y - block->getPos().Y * MAP_BLOCKSIZE, z);
		MapNode n = block->getNode(rel).value();
		EXPECT_EQ(n.d, material) << "y " << y << " column " << x << "," << z;
		EXPECT_EQ(n.param, 0);
	}
}

TEST(HeightmapBlockGenerator, NewHeightmapKnowsNothing)
{
	HeightmapBlockGenerator gen(v2s16(-2, 5), nullptr, 1);
	FixedHeightmap *hm = gen.getHeightmap();
	EXPECT_EQ(hm->getBlockSize(), MAP_BLOCKSIZE);
	EXPECT_EQ(hm->getPosOnMaster(), v2s16(-2, 5));
	EXPECT_LT(hm->getHeight(v2s16(16, 16)), HEIGHT_VALID_MIN);
	delete hm; // the generator never deletes it
}

TEST(HeightmapBlockGenerator, FlatTerrainAtHeightTwo)
{
	TerrainFixture t([](s16, s16) { return 2.0f; });
	MapBlock *top = t.sector->getBlock(0, true);
	EXPECT_TRUE(top->getChangedFlag());
	EXPECT_FALSE(top->isUnderground());
	for (bool hollow : {false, true}) {
		TerrainFixture u([](s16, s16) { return 2.0f; }, seed_for_caves(hollow, v3s16(0, -1, 0)));
		MapBlock *below = u.sector->getBlock(-1, true);
		EXPECT_TRUE(below->isUnderground());
		for (s16 x : {0, 7, 15})
		for (s16 z : {0, 9, 15}) {
			expect_column(top, x, z, 0, 2, MATERIAL_GRASS);
			expect_column(top, x, z, 3, 15, MATERIAL_AIR);
			expect_column(below, x, z, -3, -1, MATERIAL_GRASS);
			expect_column(below, x, z, -7, -4, MATERIAL_STONE);
			expect_column(below, x, z, -16, -8, hollow ? MATERIAL_AIR : MATERIAL_STONE);
		}
	}
}

TEST(HeightmapBlockGenerator, WaterFillsOpenSpaceBelowLevelMinusFive)
{
	TerrainFixture t([](s16, s16) { return -20.0f; }, seed_for_caves(false, v3s16(0, -2, 0)));
	MapBlock *b1 = t.sector->getBlock(-1, true);
	MapBlock *b2 = t.sector->getBlock(-2, true);
	EXPECT_FALSE(b1->isUnderground());
	EXPECT_FALSE(b2->isUnderground());
	for (s16 x : {0, 15})
	for (s16 z : {0, 15}) {
		expect_column(b1, x, z, -16, -6, MATERIAL_WATER);
		expect_column(b1, x, z, -5, -1, MATERIAL_AIR);
		expect_column(b2, x, z, -19, -17, MATERIAL_WATER);
		expect_column(b2, x, z, -25, -20, MATERIAL_GRASS);
		expect_column(b2, x, z, -32, -26, MATERIAL_STONE);
	}
	// Far below the surface the block counts as underground.
	MapBlock *deep = t.sector->getBlock(-3, true);
	EXPECT_TRUE(deep->isUnderground());
}

TEST(HeightmapBlockGenerator, SteepSlopesAreStone)
{
	struct Case
	{
		f32 dx, dz; // rise per step along X and along Z
		u8 surface;
	} cases[] = {
		{1, 0, MATERIAL_GRASS},
		{2, 0, MATERIAL_STONE},
		{0, -2, MATERIAL_STONE},
		{1.04f, 0, MATERIAL_GRASS},
		{0.8f, 0.8f, MATERIAL_STONE}, // the length of the gradient decides
		{0.7f, -0.7f, MATERIAL_GRASS},
	};
	for (const Case &c : cases) {
		TerrainFixture t([&](s16 x, s16 z) { return 20 + c.dx * x + c.dz * z; });
		MapBlock *block = t.sector->getBlock(1, true);
		for (s16 x : {0, 5, 15})
		for (s16 z : {0, 5, 15}) {
			int surface = (int)(20 + c.dx * x + c.dz * z);
			if (surface < 16 || surface > 31)
				continue;
			v3s16 rel(x, surface - 16, z);
			EXPECT_EQ(block->getNode(rel).value().d, c.surface) << c.dx << "," << c.dz << " at " << x << "," << z;
			if (surface + 1 <= 31) {
				EXPECT_EQ(block->getNode(rel + v3s16(0, 1, 0)).value().d, MATERIAL_AIR);
			}
		}
	}
}

TEST(HeightmapBlockGenerator, SurfaceTruncatesTowardZeroAndClampsHugeHeights)
{
	TerrainFixture t([](s16 x, s16) { return x == 0 ? -0.9f : (x == 1 ? 0.9f : 1e9f); },
			seed_for_caves(false, v3s16(0, 0, 0)));
	MapBlock *block = t.sector->getBlock(0, true);
	// -0.9 and 0.9 both make surface 0, with air above; the rise of 1.8
	// between them is steep.
	EXPECT_EQ(block->getNode(v3s16(0, 0, 3)).value().d, MATERIAL_STONE);
	EXPECT_EQ(block->getNode(v3s16(1, 1, 3)).value().d, MATERIAL_AIR);
	EXPECT_EQ(block->getNode(v3s16(0, 1, 3)).value().d, MATERIAL_AIR);
	// A height far beyond the node range is solid ground up to the top.
	EXPECT_EQ(block->getNode(v3s16(5, 15, 3)).value().d, MATERIAL_STONE);
	EXPECT_THROW(t.gen->makeBlock(t.sector.get(), 0), AlreadyExistsException);
}


// The generator as it was, node by node, frozen for the comparison below.
MapBlock *referenceMakeBlock(MapSector *sector, FixedHeightmap &hm, s16 by, bool hollow)
{
	auto known = [](f32 h) { return h > HEIGHT_VALID_MIN; };
	MapBlock *block = sector->createBlankBlockNoInsert(by);
	s32 sum = 0;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		f32 h = hm.getHeight(v2s16(x, z));
		s32 surface = !(h > -32768.0f) ? -32768 : h >= 32767.0f ? 32767 : (s16)h;
		sum += surface;
		u8 top = MATERIAL_GRASS;
		f32 g[2] = {0, 0};
		const v2s16 dirs[2] = {v2s16(1, 0), v2s16(0, 1)};
		bool flat = false;
		for (int i = 0; i < 2 && !flat; i++) {
			f32 a = hm.getHeight(v2s16(x, z) - dirs[i]), b = hm.getHeight(v2s16(x, z) + dirs[i]);
			f32 da = 0, db = 0;
			int count = 0;
			if (known(a)) {
				da = a - h;
				count++;
			}
			if (known(b)) {
				db = b - h;
				count++;
			}
			if (count == 0)
				flat = true;
			else
				g[i] = (db - da) / count;
		}
		if (!flat && std::sqrt(g[0] * g[0] + g[1] * g[1]) > 1.05f)
			top = MATERIAL_STONE;
		for (s16 ly = 0; ly < MAP_BLOCKSIZE; ly++) {
			s32 y = by * MAP_BLOCKSIZE + ly;
			u8 m = MATERIAL_AIR;
			if (y < surface - 9)
				m = hollow ? MATERIAL_AIR : MATERIAL_STONE;
			else if (y < surface - 5)
				m = MATERIAL_STONE;
			else if (y <= surface)
				m = top;
			else if (y < -5)
				m = MATERIAL_WATER;
			MapNode n(m);
			block->setNode(v3s16(x, ly, z), n);
		}
	}
	block->setChangedFlag();
	block->setUnderground((by + 1) * MAP_BLOCKSIZE < sum / 256);
	return block;
}

TEST(HeightmapBlockGenerator, BlocksAreTheNodeByNodeBlocksToTheByte)
{
	std::mt19937 rng(23);
	std::uniform_real_distribution<f32> unit(0, 1);
	int hollow_blocks = 0, solid_blocks = 0;
	for (int round = 0; round < 40; round++) {
		u64 seed = rng();
		// Smooth, steep or wild ground, some points perhaps unknown, around
		// one level that the blocks below are taken from.
		f32 level = (round % 5 - 2) * 700.0f + unit(rng) * 40 - 20;
		if (round == 39)
			level = 1e8f;
		f32 roughness = round % 3 == 0 ? 0.5f : round % 3 == 1 ? 3 : 30;
		bool holes = round % 4 == 3;
		TerrainFixture t([&](s16, s16) {
			if (holes && rng() % 6 == 0)
				return HEIGHT_UNKNOWN;
			return level + unit(rng) * roughness;
		}, seed);
		FixedHeightmap *hm = t.sector->getHeightmap();
		s16 base = (s16)std::max(-2000.0f, std::min(2000.0f, std::floor(level / 16)));
		for (s16 by = base - 2; by <= base + 1; by++) {
			bool hollow = is_hollow_block(seed, v3s16(0, by, 0));
			(hollow ? hollow_blocks : solid_blocks)++;
			std::unique_ptr<MapBlock> got(t.gen->makeBlock(t.sector.get(), by));
			std::unique_ptr<MapBlock> want(referenceMakeBlock(t.sector.get(), *hm, by, hollow));
			ASSERT_EQ(got->isUnderground(), want->isUnderground()) << round << " " << by;
			ASSERT_EQ(got->getChangedFlag(), want->getChangedFlag());
			for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
				v3s16 rel(i % 16, i / 16 % 16, i / 256);
				MapNode a = got->getNode(rel).value(), b = want->getNode(rel).value();
				ASSERT_TRUE(a.d == b.d && a.param == b.param) << round << " " << by << " node " << i;
			}
		}
	}
	EXPECT_GT(hollow_blocks, 0);
	EXPECT_GT(solid_blocks, 0);
	for (v3s16 big : {v3s16(0, 2047, 0), v3s16(0, -2048, 0)}) {
		TerrainFixture t([](s16 x, s16 z) { return x * 3.0f - z * 2.0f; });
		std::unique_ptr<MapBlock> got(t.gen->makeBlock(t.sector.get(), big.Y));
		std::unique_ptr<MapBlock> want(referenceMakeBlock(t.sector.get(), *t.sector->getHeightmap(),
				big.Y, is_hollow_block(1, big)));
		for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
			v3s16 rel(i % 16, i / 16 % 16, i / 256);
			ASSERT_EQ(got->getNode(rel).value().d, want->getNode(rel).value().d);
		}
		EXPECT_EQ(got->isUnderground(), want->isUnderground());
	}
}

} // namespace
