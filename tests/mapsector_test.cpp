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
#include <set>
#include <thread>

namespace
{

// Makes blank blocks; the hook runs after the block is made and before it
// is handed back, so tests can act as a second thread at that moment.
class BlankGenerator : public BlockGenerator
{
public:
	// The returned block is not in the sector yet; storing it is the business of the getBlock call
	// that asked.
	MapBlock *makeBlock(MapSector *sector, s16 y) override
	{
		calls++;
		if (before)
			before(sector, y);
		// This throws AlreadyExistsException when the before hook has just inserted a block at y.
		// The exception then leaves makeBlock, and the after hook does not run.
		MapBlock *block = sector->createBlankBlockNoInsert(y);
		if (after)
			after(sector, y);
		return block;
	}

	// Atomic because the two-thread test enters makeBlock of one generator from both threads.
	std::atomic<int> calls{0};
	// Empty unless a test sets them. They are read without a lock, so set them before any thread
	// calls getBlock.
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
	// Asked twice to show that a failed generation leaves nothing behind: the second call reaches
	// the generator again instead of finding a half-made block.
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
		// Each pass needs a fresh sector, since position 7 must be empty when getBlock starts.
		BlankGenerator *gen = new BlankGenerator;
		MapSector sector(&parent, v2s16(1, 1), gen);
		MapBlock *other = nullptr;
		// Stores its block in other, so the check can tell it from the one the generator makes.
		// Captures by reference are fine here, as the hook runs only inside getBlock below.
		auto insert_other = [&](MapSector *s, s16 y) {
			other = new MapBlock(&parent, v3s16(1, y, 1));
			s->insertBlock(other);
		};
		(before ? gen->before : gen->after) = insert_other;
		// With the before hook the generator throws AlreadyExistsException, and with the after
		// hook it returns a block that can no longer be inserted. Both ways the caller must get
		// the stored block, not an exception or the late copy.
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
		// Holds each thread between making its block and returning it, until both are there. A
		// sector that kept a lock during generation would let only one thread arrive, and the wait
		// would run to its limit.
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
		// Two calls prove that the threads really overlapped; had one found the other's finished
		// block, the count would be 1 and the checks below would show nothing.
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

// A sector at pos of a world of the seed whose heightmap is h(x, z) at
// every point, made in the terrain version.
struct TerrainFixture
{
	template <typename F>
	explicit TerrainFixture(F h, u64 seed = 1, TerrainVersion version = TerrainVersion::PLAIN,
			v2s16 pos = v2s16(0, 0))
	{
		gen = new HeightmapBlockGenerator(pos, nullptr, seed, version);
		FixedHeightmap *hm = gen->getHeightmap();
		for (s16 z = 0; z <= MAP_BLOCKSIZE; z++)
		for (s16 x = 0; x <= MAP_BLOCKSIZE; x++)
			hm->setGroundHeight(v2s16(x, z), h(x, z));
		sector.reset(new MapSector(&parent, pos, gen));
		sector->setHeightmap(hm);
	}

	// Declared before the sector so that it is destroyed after it; the sector and its blocks hold
	// pointers to it.
	BlockGrid parent;
	HeightmapBlockGenerator *gen;
	std::unique_ptr<MapSector> sector;
};

// A world seed whose block at p is hollow or not, as wanted.
u64 seed_for_caves(bool hollow, v3s16 p)
{
	// Has no upper bound and relies on both kinds being common: with a quarter of blocks hollow,
	// about four tries find a hollow one.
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
	// Walks the positions backwards and inserts each result at the front, so again ends up in the
	// order of first. A result that depended on the order of calls would make the two differ.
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
	// This generator belongs to no sector, so nothing takes over its heightmap and the test has to
	// delete it.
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
	// Only the lower block depends on the caves. Cave space starts below surface - 9, here -7, and
	// the upper block begins at 0, so one top block serves both passes.
	for (bool hollow : {false, true}) {
		TerrainFixture u([](s16, s16) { return 2.0f; }, seed_for_caves(hollow, v3s16(0, -1, 0)));
		MapBlock *below = u.sector->getBlock(-1, true);
		EXPECT_TRUE(below->isUnderground());
		for (s16 x : {0, 7, 15})
		for (s16 z : {0, 9, 15}) {
			expect_column(top, x, z, 0, 2, MATERIAL_GRASS);
			expect_column(top, x, z, 3, 15, MATERIAL_AIR);
			expect_column(below, x, z, -3, -1, MATERIAL_GRASS);
			// These four nodes stay stone even over a hollow block, so a cave never opens right
			// under the soil.
			expect_column(below, x, z, -7, -4, MATERIAL_STONE);
			expect_column(below, x, z, -16, -8, hollow ? MATERIAL_AIR : MATERIAL_STONE);
		}
	}
}

TEST(HeightmapBlockGenerator, WaterFillsOpenSpaceBelowLevelMinusFive)
{
	// The surface is -20 and cave space would begin at -30, inside block -2. A solid seed keeps
	// -32 to -30 stone, which the last column check relies on.
	TerrainFixture t([](s16, s16) { return -20.0f; }, seed_for_caves(false, v3s16(0, -2, 0)));
	MapBlock *b1 = t.sector->getBlock(-1, true);
	MapBlock *b2 = t.sector->getBlock(-2, true);
	EXPECT_FALSE(b1->isUnderground());
	// A block is underground when the level just above it is below the mean surface. For block -2
	// that is -16, above -20; for block -3 it is -32, so that one counts.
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
	// The block is not inserted, so the caller owns it and the generator under test can make the
	// same position too.
	MapBlock *block = sector->createBlankBlockNoInsert(by);
	s32 sum = 0;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		f32 h = hm.getHeight(v2s16(x, z));
		// Clamps before the cast, since converting a float outside the range of s16 is undefined.
		// The negated comparison also sends NaN to the lower bound.
		s32 surface = !(h > -32768.0f) ? -32768 : h >= 32767.0f ? 32767 : (s16)h;
		sum += surface;
		u8 top = MATERIAL_GRASS;
		f32 g[2] = {0, 0};
		const v2s16 dirs[2] = {v2s16(1, 0), v2s16(0, 1)};
		bool flat = false;
		for (int i = 0; i < 2 && !flat; i++) {
			// Averages the rise over the known sides. Heights 1, 3, 5 give da -2 and db 2, so 4 /
			// 2 = 2; with only one side known it is 2 / 1, the same slope.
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
			// No known neighbour along one axis makes the whole column count as flat, whatever the
			// other axis says, and the surface stays grass.
			if (count == 0)
				flat = true;
			else
				g[i] = (db - da) / count;
		}
		if (!flat && std::sqrt(g[0] * g[0] + g[1] * g[1]) > 1.05f)
			top = MATERIAL_STONE;
		for (s16 ly = 0; ly < MAP_BLOCKSIZE; ly++) {
			// Wider than s16 because surface - 9 can drop below -32768, and the comparisons need
			// it unwrapped.
			s32 y = by * MAP_BLOCKSIZE + ly;
			u8 m = MATERIAL_AIR;
			// The order of the tests makes the layers. For surface 2: below -7 cave or stone, -7
			// to -4 stone, -3 to 2 the top material, then water below -5 or else air.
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
	// sum / 256 is the mean surface of the 16 by 16 columns, cut toward zero. On flat ground at 2,
	// block -1 has 0 < 2 and is underground, while block 0 has 16 and is not.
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

/*
	The layered terrain of new sectors
*/

// The material at absolute node y of column (x, z) of a fixture's sector,
// making the block when missing.
u8 material_at(TerrainFixture &t, s16 x, s32 y, s16 z)
{
	s16 by = (s16)std::floor(y / (f32)MAP_BLOCKSIZE);
	MapBlock *block = t.sector->getBlock(by, true);
	return block->getNodeRef(v3s16(x, (s16)(y - by * MAP_BLOCKSIZE), z)).d;
}

// Under the surface of each kind of ground: the surface node, 3 or 4 nodes
// of its filler (both depths occur), then stone; gravel may take the place
// of both anywhere but on steep slopes.
TEST(LayeredTerrain, GroundIsLayeredByHeightAndSlope)
{
	struct Case
	{
		const char *what;
		f32 level, rise; // the height at x = 0 and its rise per step in X
		u8 top, filler;
	} cases[] = {
		{"land", 20, 0, MATERIAL_GRASS, MATERIAL_DIRT},
		{"gentle land", 20, 0.5f, MATERIAL_GRASS, MATERIAL_DIRT},
		{"land just above the beach", WATER_LEVEL + 3, 0, MATERIAL_GRASS, MATERIAL_DIRT},
		{"a beach two nodes up", WATER_LEVEL + 2, 0, MATERIAL_SAND, MATERIAL_SAND},
		{"a beach at the water level", WATER_LEVEL, 0, MATERIAL_SAND, MATERIAL_SAND},
		{"the sea floor", -20, 0, MATERIAL_SAND, MATERIAL_SAND},
		{"a steep slope", 20, 2, MATERIAL_STONE, MATERIAL_STONE},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::set<s32> depths;
		int gravel = 0, columns = 0;
		for (u64 seed = 1; seed <= 8; seed++) {
			TerrainFixture t([&](s16 x, s16) { return c.level + c.rise * x; },
					seed_for_caves(false, v3s16(0, -2, 0)) + seed * 1000, TerrainVersion::LAYERED);
			for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
				columns++;
				s32 s = (s32)(c.level + c.rise * x);
				u8 top = material_at(t, x, s, z);
				u8 filler = c.filler;
				if (top == MATERIAL_GRAVEL && c.top != MATERIAL_STONE) {
					gravel++;
					filler = MATERIAL_GRAVEL;
				} else {
					ASSERT_EQ(top, c.top) << x << "," << z;
				}
				s32 depth = 0;
				while (depth < 6 && material_at(t, x, s - 1 - depth, z) == filler)
					depth++;
				if (c.top != MATERIAL_STONE) {
					depths.insert(depth);
					ASSERT_TRUE(depth == 3 || depth == 4) << x << "," << z << ": " << depth;
				}
				for (s32 y = s - 1 - depth; y >= s - 9; y--)
					ASSERT_EQ(material_at(t, x, y, z), MATERIAL_STONE) << x << "," << y << "," << z;
				u8 above = material_at(t, x, s + 1, z);
				u8 open = s + 1 <= WATER_LEVEL ? MATERIAL_WATER : MATERIAL_AIR;
				// Or a trunk, on grass.
				ASSERT_TRUE(above == open || (top == MATERIAL_GRASS && above == MATERIAL_WOOD))
						<< x << "," << z;
			}
		}
		if (c.top != MATERIAL_STONE) {
			EXPECT_EQ(depths, (std::set<s32>{3, 4}));
			// Sparse patches.
			EXPECT_LT(gravel, columns / 8);
		}
	}
}

// Gravel lies in patches that a seed places: a few percent of the ground,
// elsewhere for another seed, and on both sides of a sector border alike.
TEST(LayeredTerrain, GravelPatchesFollowTheSeed)
{
	auto gravel_map = [](u64 seed) {
		std::vector<bool> gravel;
		for (s16 sz = 0; sz < 6; sz++)
		for (s16 sx = 0; sx < 6; sx++) {
			TerrainFixture t([](s16, s16) { return 20.0f; }, seed, TerrainVersion::LAYERED,
					v2s16(sx, sz));
			MapBlock *block = t.sector->getBlock(1, true);
			for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				gravel.push_back(block->getNodeRef(v3s16(x, 4, z)).d == MATERIAL_GRAVEL);
		}
		return gravel;
	};
	std::vector<bool> first = gravel_map(11), again = gravel_map(11), other = gravel_map(12);
	EXPECT_EQ(first, again);
	EXPECT_NE(first, other);
	size_t n = std::count(first.begin(), first.end(), true);
	EXPECT_GT(n, first.size() / 100);
	EXPECT_LT(n, first.size() / 8);
	// Patches, not specks: most gravel columns have a gravel column beside
	// them in the same sector.
	size_t lonely = 0;
	for (size_t i = 0; i < first.size(); i++) {
		if (!first[i])
			continue;
		size_t x = i % 16, z = i / 16 % 16;
		bool beside = (x > 0 && first[i - 1]) || (x < 15 && first[i + 1]) ||
				(z > 0 && first[i - 16]) || (z < 15 && first[i + 16]);
		lonely += !beside;
	}
	EXPECT_LT(lonely, n / 4);
}

// Over flat grass each tree is a trunk of 4 to 6 wood on the grass under a
// whole crown: none is cut by the sector's edge, and no trunk stands within
// reach of another's crown. Every wood and leaf node belongs to a tree of
// its own sector.
TEST(LayeredTerrain, TreesStandWholeInsideTheirSector)
{
	const s32 surface = 12; // trunks and crowns cross from block 0 into 1
	struct Trunk
	{
		s16 x, z;
		s32 top;
	};
	int trees = 0;
	std::set<int> heights;
	for (s16 sz = -4; sz < 4; sz++)
	for (s16 sx = -4; sx < 4; sx++) {
		SCOPED_TRACE(testing::Message() << "sector " << sx << "," << sz);
		TerrainFixture t([](s16, s16) { return (f32)surface; }, 7, TerrainVersion::LAYERED,
				v2s16(sx, sz));
		std::vector<Trunk> trunks;
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
			if (material_at(t, x, surface + 1, z) != MATERIAL_WOOD)
				continue;
			EXPECT_EQ(material_at(t, x, surface, z), MATERIAL_GRASS);
			s32 top = surface + 1;
			while (material_at(t, x, top + 1, z) == MATERIAL_WOOD)
				top++;
			heights.insert(top - surface);
			EXPECT_GE(top - surface, 4);
			EXPECT_LE(top - surface, 6);
			trunks.push_back({x, z, top});
		}
		for (const Trunk &a : trunks) {
			EXPECT_TRUE(a.x >= 2 && a.x <= 13 && a.z >= 2 && a.z <= 13) << a.x << "," << a.z;
			for (const Trunk &b : trunks) {
				if (&a != &b) {
					EXPECT_GE(std::max(std::abs(a.x - b.x), std::abs(a.z - b.z)), 4);
				}
			}
		}
		// The crown's layers: two of radius 2 without their corners, then
		// one of radius 1 and a cross on top.
		auto in_crown = [](const Trunk &a, s16 x, s32 y, s16 z) {
			s16 dx = std::abs(x - a.x), dz = std::abs(z - a.z);
			if (y >= a.top - 1 && y <= a.top)
				return dx <= 2 && dz <= 2 && !(dx == 2 && dz == 2);
			if (y == a.top + 1)
				return dx <= 1 && dz <= 1;
			return y == a.top + 2 && dx + dz <= 1;
		};
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s32 y = surface + 1; y < 2 * MAP_BLOCKSIZE; y++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
			u8 m = material_at(t, x, y, z);
			bool trunk = std::any_of(trunks.begin(), trunks.end(), [&](const Trunk &a) {
				return a.x == x && a.z == z && y <= a.top;
			});
			bool crown = !trunk && std::any_of(trunks.begin(), trunks.end(),
					[&](const Trunk &a) { return in_crown(a, x, y, z); });
			u8 want = trunk ? MATERIAL_WOOD : crown ? MATERIAL_LEAVES : MATERIAL_AIR;
			ASSERT_EQ(m, want) << x << "," << y << "," << z;
		}
		trees += trunks.size();
	}
	// 64 sectors, of about two trees each.
	EXPECT_GT(trees, 64);
	EXPECT_EQ(heights, (std::set<int>{4, 5, 6}));
}

// Each block of a sector comes out the same whatever the order in which the
// blocks are made, trees crossing block borders included, for one seed;
// another seed makes other ground.
TEST(LayeredTerrain, BlocksFollowTheSeedInAnyOrder)
{
	auto hills = [](v2s16 sp) {
		return [sp](s16 x, s16 z) {
			f32 wx = sp.X * 16 + x, wz = sp.Y * 16 + z;
			return 4 + 12 * std::sin(wx * 0.11f) * std::cos(wz * 0.07f);
		};
	};
	std::mt19937 rng(5);
	int woods = 0, differ = 0;
	for (s16 sx = 0; sx < 4; sx++)
	for (s16 sz = 0; sz < 2; sz++) {
		v2s16 sp(sx, sz);
		std::vector<s16> order = {-2, -1, 0, 1, 2};
		TerrainFixture a(hills(sp), 99, TerrainVersion::LAYERED, sp);
		TerrainFixture b(hills(sp), 99, TerrainVersion::LAYERED, sp);
		TerrainFixture other(hills(sp), 100, TerrainVersion::LAYERED, sp);
		for (s16 y : order)
			a.sector->getBlock(y, true);
		std::shuffle(order.begin(), order.end(), rng);
		for (s16 y : order)
			b.sector->getBlock(y, true);
		for (s16 y : order) {
			MapBlock *ba = a.sector->getBlockNoCreate(y), *bb = b.sector->getBlockNoCreate(y);
			MapBlock *bo = other.sector->getBlock(y, true);
			bool same_as_other = true;
			for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
				MapNode na = ba->getNodeRefAt(i), nb = bb->getNodeRefAt(i);
				ASSERT_TRUE(na.d == nb.d && na.param == nb.param) << sx << "," << y << "," << sz;
				woods += na.d == MATERIAL_WOOD;
				same_as_other = same_as_other && na.d == bo->getNodeRefAt(i).d;
			}
			differ += !same_as_other;
		}
	}
	EXPECT_GT(woods, 0);
	EXPECT_GT(differ, 0);
}

} // namespace
