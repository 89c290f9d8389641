#include "map.h"

#include "debug.h"
#include "testmap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

namespace
{

// The test map, with access to its heightmap wrapper.
class HeightTestMap : public TestMap
{
public:
	Heightmap *heightWrapper() { return &m_height_wrapper; }
};

} // namespace

TEST(Map, NodeToBlockAndRelativePositions)
{
	struct Case
	{
		v3s16 node, block, rel;
	} cases[] = {
		{v3s16(0, 0, 0), v3s16(0, 0, 0), v3s16(0, 0, 0)},
		{v3s16(15, 16, 17), v3s16(0, 1, 1), v3s16(15, 0, 1)},
		{v3s16(-1, 0, 0), v3s16(-1, 0, 0), v3s16(15, 0, 0)},
		{v3s16(-16, 5, -17), v3s16(-1, 0, -2), v3s16(0, 5, 15)},
		{v3s16(-32, -33, -15), v3s16(-2, -3, -1), v3s16(0, 15, 1)},
	};
	TestMap map;
	map.loadBlocks(v3s16(-2, -3, -2), v3s16(0, 1, 1));
	u8 material = 10;
	for (const Case &c : cases) {
		EXPECT_EQ(getNodeBlockPos(c.node), c.block);
		MapNode n(material, 7);
		map.setNode(c.node, n);
		MapBlock *block = map.getBlockNoCreate(c.block);
		EXPECT_EQ(block->getNode(c.rel).value().d, material);
		EXPECT_EQ(map.getNode(c.node).value().param, 7);
		material++;
	}
	EXPECT_EQ(getNodeSectorPos(v2s16(-1, -16)), v2s16(-1, -1));
	EXPECT_EQ(getNodeSectorPos(v2s16(-17, 16)), v2s16(-2, 1));
}

TEST(Map, UnloadedPlaces)
{
	TestMap map;
	map.loadBlocks(v3s16(0, 0, 0), v3s16(0, 0, 0));
	MapNode n;
	// Block (0, 1, 0) is missing in a loaded sector; sector (1, 0) is missing.
	for (v3s16 p : {v3s16(0, 16, 0), v3s16(16, 0, 0), v3s16(-1, 0, 0)}) {
		EXPECT_FALSE(map.getNode(p));
		EXPECT_FALSE(map.setNode(p, n));
		EXPECT_FALSE(map.isValidPosition(p));
		EXPECT_FALSE(map.isNodeUnderground(p));
		EXPECT_EQ(map.getBlockNoCreate(getNodeBlockPos(p)), nullptr);
	}
	EXPECT_TRUE(map.isValidPosition(v3s16(15, 15, 15)));
	EXPECT_EQ(map.getSectorNoGenerate(v2s16(1, 0)), nullptr);
	EXPECT_LT(map.getGroundHeight(v2s16(16, 0), true), HEIGHT_VALID_MIN);
	EXPECT_FALSE(map.setGroundHeight(v2s16(16, 0), 1, true));

	// The base map's getSector never creates.
	class PlainMap : public Map
	{
	public:
		PlainMap() : Map(dummyout) {}
		void save(bool) override {}
	} plain;
	EXPECT_EQ(plain.getBlock(v3s16(0, 0, 0), true), nullptr);
	EXPECT_EQ(map.getBlock(v3s16(0, 1, 0), false), nullptr);
	EXPECT_EQ(map.getSectorCount(), 1u);
}

TEST(Map, SetNodeStoresAsGivenAndMarksTheBlock)
{
	TestMap map;
	map.loadBlocks(v3s16(0, 0, 0), v3s16(0, 0, 0));
	MapBlock *block = map.getBlockNoCreate(v3s16(0, 0, 0));
	block->resetChangedFlag();
	MapNode stone(MATERIAL_STONE, 9);
	map.setNode(v3s16(1, 2, 3), stone);
	EXPECT_TRUE(block->getChangedFlag());
	EXPECT_EQ(block->getNode(v3s16(1, 2, 3)).value().param, 9);
	EXPECT_EQ(block->getNode(v3s16(1, 3, 3)).value().d, MATERIAL_AIR);
}

// Node writes and reads scattered over many blocks on both sides of zero,
// against a plain record of every position: no two places may alias.
TEST(Map, RandomWalkMatchesAReference)
{
	TestMap map;
	const v3s16 lo(-3, -2, -3), hi(2, 1, 2);
	map.loadBlocks(lo, hi);
	std::map<std::tuple<int, int, int>, MapNode> reference;
	std::mt19937 rng(2024);
	auto coord = [&](s16 blo, s16 bhi) {
		// Half the steps land on or next to a block border.
		int v = std::uniform_int_distribution<int>(blo * 16, bhi * 16 + 15)(rng);
		if (rng() % 2)
			v = (v / 16) * 16 - (int)(rng() % 2);
		return (s16)std::max<int>(blo * 16, std::min<int>(bhi * 16 + 15, v));
	};
	for (int step = 0; step < 200000; step++) {
		v3s16 p(coord(lo.X, hi.X), coord(lo.Y, hi.Y), coord(lo.Z, hi.Z));
		auto key = std::make_tuple(p.X, p.Y, p.Z);
		if (rng() % 3 == 0) {
			MapNode n((u8)(rng() % 254), (u8)(rng() % 17));
			map.setNode(p, n);
			reference[key] = n;
		} else {
			MapNode got = map.getNode(p).value();
			auto i = reference.find(key);
			MapNode want = i == reference.end() ? MapNode() : i->second;
			ASSERT_EQ(got.d, want.d) << p.X << "," << p.Y << "," << p.Z << " step " << step;
			ASSERT_EQ(got.param, want.param) << p.X << "," << p.Y << "," << p.Z;
		}
	}
	// And every recorded place reads back through its own block.
	for (auto &r : reference) {
		v3s16 p(std::get<0>(r.first), std::get<1>(r.first), std::get<2>(r.first));
		v3s16 bp = getNodeBlockPos(p);
		ASSERT_EQ(map.getBlockNoCreate(bp)->getNode(p - bp * 16).value().d, r.second.d);
	}
	EXPECT_GT(reference.size(), 30000u);
}

TEST(Map, SectorCacheAndIdleTimers)
{
	TestMap map;
	map.loadBlocks(v3s16(0, 0, 0), v3s16(1, 0, 0));
	MapSector *a = map.getSectorNoGenerate(v2s16(0, 0));
	MapSector *b = map.getSectorNoGenerate(v2s16(1, 0));
	map.timerUpdate(5);
	EXPECT_EQ(a->idle_timer, 5.0f);
	EXPECT_EQ(b->idle_timer, 5.0f);

	// Alternating lookups never hit the one-entry cache.
	for (int i = 0; i < 3; i++) {
		map.getSectorNoGenerate(v2s16(0, 0));
		map.getSectorNoGenerate(v2s16(1, 0));
	}
	EXPECT_EQ(a->idle_timer, 5.0f);
	EXPECT_EQ(b->idle_timer, 5.0f);
	// Repeated ones do, from the second on.
	map.getSectorNoGenerate(v2s16(1, 0));
	EXPECT_EQ(b->idle_timer, 0.0f);

	// Node access counts as a lookup of the node's sector, the same way.
	map.timerUpdate(2);
	for (int i = 0; i < 3; i++) {
		map.getNode(v3s16(1, 1, 1));
		map.getNode(v3s16(17, 1, 1));
	}
	EXPECT_EQ(a->idle_timer, 7.0f);
	EXPECT_EQ(b->idle_timer, 2.0f);
	map.getNode(v3s16(17, 2, 1));
	EXPECT_EQ(b->idle_timer, 0.0f);
	map.timerUpdate(1);
	map.getNode(v3s16(17, 2, 1));
	EXPECT_EQ(b->idle_timer, 0.0f);
	EXPECT_EQ(a->idle_timer, 8.0f);
}

TEST(Map, DeleteUnusedSectors)
{
	TestMap map;
	map.loadBlocks(v3s16(0, 0, 0), v3s16(2, 0, 0));
	MapSector *s0 = map.getSectorNoGenerate(v2s16(0, 0));
	MapSector *s1 = map.getSectorNoGenerate(v2s16(1, 0));
	MapSector *s2 = map.getSectorNoGenerate(v2s16(2, 0));
	// s2 is in both caches now.
	map.getNode(v3s16(32, 0, 0));
	s0->idle_timer = 600;
	s1->idle_timer = 600.5f;
	s2->idle_timer = 601;
	EXPECT_EQ(map.deleteUnusedSectors(600), 2u);
	EXPECT_EQ(map.getSectorCount(), 1u);
	EXPECT_EQ(map.getSectorNoGenerate(v2s16(0, 0)), s0);
	for (v2s16 gone : {v2s16(1, 0), v2s16(2, 0)})
		EXPECT_EQ(map.getSectorNoGenerate(gone), nullptr);
	EXPECT_FALSE(map.getNode(v3s16(32, 0, 0)));
	EXPECT_EQ(map.getBlockNoCreate(v3s16(2, 0, 0)), nullptr);

	// A sector made again at the same place is a new one.
	map.getBlock(v3s16(2, 0, 0), true);
	MapNode n(MATERIAL_WATER);
	map.setNode(v3s16(32, 0, 0), n);
	EXPECT_EQ(map.getNode(v3s16(32, 0, 0)).value().d, MATERIAL_WATER);

	core::list<v2s16> list;
	list.push_back(v2s16(0, 0));
	list.push_back(v2s16(0, 0));
	list.push_back(v2s16(9, 9));
	map.deleteSectors(list);
	EXPECT_EQ(map.getSectorCount(), 1u);
	EXPECT_EQ(map.deleteUnusedSectors(0), 0u);
}

TEST(Map, BrightestNeighbour)
{
	TestMap map;
	map.loadBlocks(v3s16(-1, -1, -1), v3s16(0, 0, 0));
	const v3s16 p(-1, -1, -1);
	const v3s16 dirs[6] = {v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
			v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0)};
	struct Case
	{
		u8 light[6];
		int expected;
	} cases[] = {
		{{5, 5, 5, 5, 5, 5}, 0},
		{{0, 0, 0, 0, 0, 0}, 0},
		{{1, 2, 3, 4, 5, 6}, 5},
		{{3, 9, 9, 2, 9, 1}, 1},
		{{3, 3, 3, 3, 3, LIGHT_SUN}, 5},
	};
	for (const Case &c : cases) {
		for (int i = 0; i < 6; i++) {
			MapNode air(MATERIAL_AIR, c.light[i]);
			map.setNode(p + dirs[i], air);
		}
		EXPECT_EQ(map.getBrightestNeighbour(p), p + dirs[c.expected]) << c.expected;
	}
	// A glowing block counts with its own light.
	MapNode dim(MATERIAL_AIR, 3), glow(MATERIAL_LIGHT, 0);
	map.setNode(p + dirs[5], dim);
	map.setNode(p + dirs[3], glow);
	EXPECT_EQ(map.getBrightestNeighbour(p), p + dirs[3]);

	// Only loaded neighbours count: at the corner of the loaded box, three
	// of six are readable.
	const v3s16 corner(15, 15, 15);
	MapNode bright(MATERIAL_AIR, 12);
	map.setNode(corner + v3s16(0, -1, 0), bright);
	EXPECT_EQ(map.getBrightestNeighbour(corner), corner + v3s16(0, -1, 0));
	TestMap lonely;
	lonely.loadBlocks(v3s16(0, 0, 0), v3s16(0, 0, 0));
	EXPECT_TRUE(lonely.getBrightestNeighbour(v3s16(0, 0, 0)));
	EXPECT_FALSE(lonely.getBrightestNeighbour(v3s16(100, 0, 0)));
}

TEST(Map, GroundHeightsGoThroughTheSectorHeightmaps)
{
	HeightTestMap map;
	map.loadBlocks(v3s16(-1, 0, 1), v3s16(-1, 0, 1));
	MapSector *sector = map.getSectorNoGenerate(v2s16(-1, 1));
	EXPECT_LT(map.getGroundHeight(v2s16(-1, 17), false), HEIGHT_VALID_MIN);
	sector->setHeightmap(new FixedHeightmap(map.heightWrapper(), v2s16(-1, 1), MAP_BLOCKSIZE));
	sector->meta_changed = false;
	map.setGroundHeight(v2s16(-1, 17), 4.25f, false);
	EXPECT_TRUE(sector->meta_changed);
	EXPECT_EQ(sector->getHeightmap()->getHeight(v2s16(15, 1)), 4.25f);
	EXPECT_EQ(map.getGroundHeight(v2s16(-1, 17), false), 4.25f);
	// Through the wrapper, as a new sector heightmap reads its parent.
	EXPECT_EQ(map.heightWrapper()->getGroundHeight(v2s16(-1, 17), false), 4.25f);
	// Column 0 belongs to sector (0, 1), which is not loaded.
	EXPECT_LT(map.getGroundHeight(v2s16(0, 17), false), HEIGHT_VALID_MIN);
}

TEST(Map, UndergroundFlagOfTheNodesBlock)
{
	TestMap map;
	map.loadBlocks(v3s16(0, -1, 0), v3s16(0, 0, 0));
	map.getBlockNoCreate(v3s16(0, -1, 0))->setUnderground(true);
	map.getBlockNoCreate(v3s16(0, 0, 0))->setUnderground(false);
	EXPECT_TRUE(map.isNodeUnderground(v3s16(3, -1, 3)));
	EXPECT_FALSE(map.isNodeUnderground(v3s16(3, 0, 3)));
}

TEST(Map, Camera)
{
	TestMap map;
	v3f pos, dir;
	map.getCamera(pos, dir);
	EXPECT_EQ(pos, v3f(0, 0, 0));
	EXPECT_EQ(dir, v3f(0, 0, 1));
	map.updateCamera(v3f(1, 2, 3), v3f(0, 1, 0));
	map.getCamera(pos, dir);
	EXPECT_EQ(pos, v3f(1, 2, 3));
	EXPECT_EQ(dir, v3f(0, 1, 0));
}

// Only a guard against a hang: a loaded machine may take its time to run
// a thread, and no test depends on how long.
const auto THREAD_WAIT = std::chrono::seconds(60);

// Counts the updater's passes and stops the thread before its own members
// go, as every map with a real updater does.
class CountingMap : public Map
{
public:
	CountingMap() : Map(dummyout) {}
	~CountingMap() { stopUpdateThread(); }
	void save(bool) override {}
	bool updateChangedVisibleArea() override
	{
		std::lock_guard<std::mutex> lock(mutex);
		passes++;
		passed.notify_all();
		return false;
	}

	std::mutex mutex;
	std::condition_variable passed;
	int passes = 0; // guarded by mutex
};

TEST(Map, DestructorStopsARunningUpdateThread)
{
	std::unique_ptr<CountingMap> map(new CountingMap);
	ASSERT_EQ(map->getUpdateThread().Start(), 0);
	{
		std::unique_lock<std::mutex> lock(map->mutex);
		EXPECT_TRUE(map->passed.wait_for(lock, THREAD_WAIT, [&] { return map->passes > 0; }));
	}
	map.reset();
}

// MapUpdateThread offers no join: its end shows only as IsRunning.
TEST(Map, UpdateThreadWithoutAMapEndsAtOnce)
{
	MapUpdateThread thread(nullptr);
	thread.Start();
	auto deadline = std::chrono::steady_clock::now() + THREAD_WAIT;
	while (thread.IsRunning() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_FALSE(thread.IsRunning());
}
