#include "light.h"

#include "debug.h"
#include "light_reference.h"
#include "testmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

const MapNode N_STONE(MATERIAL_STONE);
const MapNode N_GLOW(MATERIAL_LIGHT);
const MapNode N_AIR(MATERIAL_AIR);

const v3s16 DIRS[6] = {
	v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
	v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};

void put(Map &map, v3s16 p, MapNode n)
{
	map.setNode(p, n);
}

u8 lightAt(Map &map, v3s16 p)
{
	return map.getNode(p).value().getLight();
}

// A box of loaded blocks, block positions from..to.
struct World
{
	TestMap map;
	v3s16 from, to;

	World(v3s16 a_from, v3s16 a_to, std::ostream &log = dummyout)
		: map(log), from(a_from), to(a_to)
	{
		map.loadBlocks(from, to);
	}

	v3s16 nodeMin() const { return from * MAP_BLOCKSIZE; }
	v3s16 nodeMax() const { return to * MAP_BLOCKSIZE + v3s16(15, 15, 15); }
	bool inside(v3s16 p) const
	{
		v3s16 a = nodeMin(), b = nodeMax();
		return p.X >= a.X && p.Y >= a.Y && p.Z >= a.Z && p.X <= b.X && p.Y <= b.Y &&
				p.Z <= b.Z;
	}
	template <typename F> void forEachNode(F f) const
	{
		v3s16 a = nodeMin(), b = nodeMax();
		for (s16 z = a.Z; z <= b.Z; z++)
		for (s16 y = a.Y; y <= b.Y; y++)
		for (s16 x = a.X; x <= b.X; x++)
			f(v3s16(x, y, z));
	}

	// Every block, top layer first, so that sunlight falls through the box
	// in one pass.
	core::list<MapBlock *> blocksTopDown()
	{
		core::list<MapBlock *> blocks;
		for (s16 y = to.Y; y >= from.Y; y--)
		for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 x = from.X; x <= to.X; x++)
			blocks.push_back(map.getBlockNoCreate(v3s16(x, y, z)));
		return blocks;
	}

	void relight()
	{
		core::list<MapBlock *> blocks = blocksTopDown();
		ModifiedBlocks modified;
		map.updateLighting(blocks, modified);
	}

	// What the client does for a placed node.
	void place(v3s16 p, MapNode n)
	{
		u8 lightwas = lightAt(map, p);
		map.setNode(p, n);
		map.nodeAddedUpdate(p, lightwas);
	}

	void clearMeshes() { map.remeshed.clear(); }
	bool hasMesh(v3s16 blockpos) { return map.remeshed.count(blockpos) != 0; }
};

// Light as it follows from the nodes alone, for a box whose top is open to
// the sky: LIGHT_SUN from the top of the box straight down to the first
// node that stops light, LIGHT_MAX in a glowing block, and in every other
// light-passing node the light of its brightest neighbour diminished.
// Computed breadth first, independently of the map's walks. Indexed like
// World::forEachNode.
std::vector<u8> lightFromScratch(World &w)
{
	v3s16 a = w.nodeMin(), b = w.nodeMax();
	v3s16 size = b - a + v3s16(1, 1, 1);
	auto index = [&](v3s16 p) {
		v3s16 r = p - a;
		return ((size_t)r.Z * size.Y + r.Y) * size.X + r.X;
	};
	std::vector<u8> light((size_t)size.X * size.Y * size.Z, 0);
	std::deque<v3s16> queue;
	for (s16 z = a.Z; z <= b.Z; z++)
	for (s16 x = a.X; x <= b.X; x++) {
		bool sun = true;
		for (s16 y = b.Y; y >= a.Y; y--) {
			v3s16 p(x, y, z);
			MapNode n = w.map.getNode(p).value();
			sun = sun && n.light_propagates();
			u8 l = sun ? LIGHT_SUN : n.light_source();
			if (l != 0) {
				light[index(p)] = l;
				queue.push_back(p);
			}
		}
	}
	while (!queue.empty()) {
		v3s16 p = queue.front();
		queue.pop_front();
		u8 spread = diminish_light(light[index(p)]);
		for (const v3s16 &d : DIRS) {
			v3s16 q = p + d;
			if (!w.inside(q) || !w.map.getNode(q).value().light_propagates())
				continue;
			if (light[index(q)] < spread) {
				light[index(q)] = spread;
				queue.push_back(q);
			}
		}
	}
	return light;
}

// Counts the nodes whose light differs from lightFromScratch and prints the
// first few.
int countWrongLight(World &w, const char *what)
{
	std::vector<u8> expected = lightFromScratch(w);
	size_t i = 0;
	int wrong = 0;
	w.forEachNode([&](v3s16 p) {
		MapNode n = w.map.getNode(p).value();
		u8 want = expected[i++];
		u8 got = n.getLight();
		if (got == want)
			return;
		if (wrong++ < 5)
			ADD_FAILURE() << what << ": light at (" << p.X << "," << p.Y << "," << p.Z
					<< ") is " << (int)got << ", expected " << (int)want;
	});
	return wrong;
}

} // namespace

TEST(Light, PropagateSunlightDownAColumn)
{
	World w(v3s16(0, -1, 0), v3s16(0, 1, 0));
	put(w.map, v3s16(3, 20, 3), N_STONE);
	put(w.map, v3s16(3, 16, 3), N_STONE);
	ModifiedBlocks modified;

	// An opaque start changes nothing.
	EXPECT_EQ(w.map.propagateSunlight(v3s16(3, 20, 3), modified), 21);
	EXPECT_EQ(modified.size(), 0u);
	EXPECT_EQ(lightAt(w.map, v3s16(3, 19, 3)), 0);

	// Three air nodes above a stone floor.
	EXPECT_EQ(w.map.propagateSunlight(v3s16(3, 19, 3), modified), 17);
	for (s16 y = 17; y <= 19; y++)
		EXPECT_EQ(lightAt(w.map, v3s16(3, y, 3)), LIGHT_SUN);
	EXPECT_EQ(modified.size(), 1u);
	EXPECT_NE(modified.find(v3s16(0, 1, 0)), nullptr);

	// Across the block borders, down to the last loaded block; a glowing
	// block lets the sun through.
	put(w.map, v3s16(5, 0, 5), N_GLOW);
	ModifiedBlocks down;
	EXPECT_EQ(w.map.propagateSunlight(v3s16(5, 31, 5), down), -16);
	EXPECT_EQ(lightAt(w.map, v3s16(5, -16, 5)), LIGHT_SUN);
	EXPECT_EQ(w.map.getNode(v3s16(5, 0, 5)).value().param, LIGHT_SUN);
	EXPECT_EQ(down.size(), 3u);

	// A start in a block that is not loaded.
	EXPECT_EQ(w.map.propagateSunlight(v3s16(5, 60, 5), down), 61);
}

TEST(Light, LightNeighborsSpreadsAndRefreshesGlowingBlocks)
{
	World w(v3s16(0, 0, 0), v3s16(1, 0, 0));
	MapNode sun(MATERIAL_AIR, LIGHT_SUN);
	v3s16 p(14, 8, 8);
	w.map.setNode(p, sun);
	ModifiedBlocks modified;
	w.map.lightNeighbors(p, modified);
	// Diminishing with distance, across the border into block (1, 0, 0).
	EXPECT_EQ(lightAt(w.map, p + v3s16(0, 0, 1)), 14);
	EXPECT_EQ(lightAt(w.map, p + v3s16(2, 0, 0)), 13);
	EXPECT_EQ(lightAt(w.map, p + v3s16(-3, 4, 0)), 8);
	EXPECT_EQ(lightAt(w.map, p + v3s16(-14, 0, 0)), 1);
	EXPECT_EQ(lightAt(w.map, v3s16(0, 0, 0)), 0);
	EXPECT_EQ(modified.size(), 2u);

	// From a dark node only a glowing neighbour changes: up to LIGHT_MAX
	// (sunlight in it stays), and it spreads from there.
	struct Case
	{
		u8 glow_param, dark_light, glow_after, spread;
	} cases[] = {
		{0, 0, LIGHT_MAX, 14},
		{7, 13, LIGHT_MAX, 14},
		{LIGHT_SUN, 0, LIGHT_SUN, 14},
	};
	for (const Case &c : cases) {
		World d(v3s16(0, 0, 0), v3s16(0, 0, 0));
		put(d.map, v3s16(5, 5, 6), MapNode(MATERIAL_LIGHT, c.glow_param));
		put(d.map, v3s16(5, 5, 5), MapNode(MATERIAL_AIR, c.dark_light));
		d.map.fill(v3s16(5, 4, 4), v3s16(5, 4, 6), N_STONE);
		ModifiedBlocks m2;
		d.map.lightNeighbors(v3s16(5, 5, 5), m2);
		EXPECT_EQ(d.map.getNode(v3s16(5, 5, 6)).value().param, c.glow_after) << (int)c.glow_param;
		EXPECT_EQ(lightAt(d.map, v3s16(5, 5, 5)), c.spread);
		EXPECT_EQ(lightAt(d.map, v3s16(5, 5, 7)), c.spread);
		EXPECT_EQ(lightAt(d.map, v3s16(5, 4, 5)), 0);
	}

	// A node in a block that is not loaded: nothing happens; an unloaded
	// neighbour is skipped.
	ModifiedBlocks none;
	w.map.lightNeighbors(v3s16(-1, 0, 0), none);
	EXPECT_EQ(none.size(), 0u);
	w.map.lightNeighbors(v3s16(0, 15, 0), none);
	EXPECT_EQ(none.size(), 1u);
}

TEST(Light, UnLightNeighborsClearsDarkerAndListsBrighter)
{
	World w(v3s16(0, 0, 0), v3s16(0, 0, 0));
	v3s16 p(8, 8, 8);
	// A line of fading light along +Z, a bright node above, stone below.
	for (s16 i = 1; i <= 4; i++) {
		MapNode n(MATERIAL_AIR, 10 - i);
		w.map.setNode(p + v3s16(0, 0, i), n);
	}
	MapNode bright(MATERIAL_AIR, 10);
	w.map.setNode(p + v3s16(0, 1, 0), bright);
	MapNode lit_stone(MATERIAL_STONE, 5);
	w.map.setNode(p + v3s16(0, -1, 0), lit_stone);
	MapNode brighter(MATERIAL_AIR, 12);
	w.map.setNode(p + v3s16(0, 1, 4), brighter);

	core::list<v3s16> sources;
	ModifiedBlocks modified;
	w.map.unLightNeighbors(p, 10, sources, modified);
	for (s16 i = 1; i <= 4; i++)
		EXPECT_EQ(w.map.getNode(p + v3s16(0, 0, i)).value().param, 0) << i;
	EXPECT_EQ(lightAt(w.map, p + v3s16(0, 1, 0)), 10);
	EXPECT_EQ(w.map.getNode(p + v3s16(0, -1, 0)).value().param, 5);
	EXPECT_EQ(modified.size(), 1u);

	// Listed: the brighter nodes beside the cleared ones. (Dark nodes reached
	// from a cleared node are walked with light 0, which lists every node
	// around them, whatever it is.)
	bool above = false, far = false;
	for (auto i = sources.begin(); i != sources.end(); i++) {
		above = above || *i == p + v3s16(0, 1, 0);
		far = far || *i == p + v3s16(0, 1, 4);
	}
	EXPECT_TRUE(above);
	EXPECT_TRUE(far);
}

TEST(Light, UpdateLightingLogLine)
{
	std::ostringstream log;
	World w(v3s16(0, 0, 0), v3s16(0, 1, 0), log);
	core::list<MapBlock *> none;
	ModifiedBlocks modified;
	w.map.updateLighting(none, modified);
	// Timestamps stay empty in this program (its clock mutex is never
	// initialised), so the line is known to the byte.
	const std::string prefix = log_prefix();
	EXPECT_EQ(log.str(), prefix + "Map::updateLighting(): 0 blocks... " + prefix +
			"propagated_blocks= Done (" + getTimestamp() + ")\n");

	// Listed bottom first, the lower block is taken as done before the sun
	// reaches it from the upper one and is only lit from the side this
	// time; the next pass over it brings the sun in.
	log.str("");
	core::list<MapBlock *> two;
	two.push_back(w.map.getBlockNoCreate(v3s16(0, 0, 0)));
	two.push_back(w.map.getBlockNoCreate(v3s16(0, 1, 0)));
	w.map.updateLighting(two, modified);
	EXPECT_EQ(log.str(), prefix + "Map::updateLighting(): 2 blocks... " + prefix +
			"propagated_blocks= (0,0,0) (0,16,0) Done (" + getTimestamp() + ")\n");
	EXPECT_EQ(modified.size(), 2u);
	EXPECT_EQ(lightAt(w.map, v3s16(3, 16, 3)), LIGHT_SUN);
	EXPECT_EQ(lightAt(w.map, v3s16(3, 15, 3)), 14);
	core::list<MapBlock *> lower;
	lower.push_back(w.map.getBlockNoCreate(v3s16(0, 0, 0)));
	w.map.updateLighting(lower, modified);
	EXPECT_EQ(lightAt(w.map, v3s16(3, 0, 3)), LIGHT_SUN);
}

TEST(Light, UpdateLightingMatchesLightFromNodes)
{
	// Ground with a cave under a roof that has one hole, a glowing block in
	// a closed chamber, and an overhang.
	World w(v3s16(-1, -1, -1), v3s16(0, 1, 0));
	w.map.fill(v3s16(-16, -16, -16), v3s16(15, 4, 15), N_STONE);
	w.map.fill(v3s16(-10, -10, -10), v3s16(10, 0, 10), N_AIR);
	v3s16 hole(2, 3, 4);
	w.map.fill(hole - v3s16(0, 2, 0), hole + v3s16(0, 1, 0), N_AIR);
	w.map.fill(v3s16(-14, -14, -14), v3s16(-12, -12, -12), N_AIR);
	put(w.map, v3s16(-13, -13, -13), N_GLOW);
	w.map.fill(v3s16(6, 20, -14), v3s16(14, 20, -6), N_STONE);
	w.relight();
	EXPECT_EQ(countWrongLight(w, "fresh"), 0);
	// The sky reaches the cave floor straight through the hole.
	EXPECT_EQ(lightAt(w.map, v3s16(2, -10, 4)), LIGHT_SUN);
	EXPECT_EQ(lightAt(w.map, v3s16(2, -10, 7)), 12);
	EXPECT_EQ(lightAt(w.map, v3s16(-12, -12, -12)), 12);

	// Lighting the same blocks again finds nothing to change.
	std::vector<u8> before;
	w.forEachNode([&](v3s16 p) { before.push_back(lightAt(w.map, p)); });
	w.relight();
	size_t i = 0;
	int changed = 0;
	w.forEachNode([&](v3s16 p) { changed += before[i++] != lightAt(w.map, p); });
	EXPECT_EQ(changed, 0);
}

namespace
{

// Blocks (0,-1,0)..(1,1,1): sky above, stone up to y = 0 with a closed cave
// from y = -12 to -1 below it.
struct CaveWorld : World
{
	CaveWorld() : World(v3s16(0, -1, 0), v3s16(1, 1, 1))
	{
		map.fill(v3s16(0, -16, 0), v3s16(31, 0, 31), N_STONE);
		map.fill(v3s16(2, -12, 2), v3s16(29, -1, 29), N_AIR);
		relight();
	}
};

} // namespace

TEST(Light, RemovingTheRoofLetsTheSkyIntoTheCave)
{
	CaveWorld w;
	EXPECT_EQ(lightAt(w.map, v3s16(10, -1, 10)), 0);
	EXPECT_EQ(lightAt(w.map, v3s16(10, 1, 10)), LIGHT_SUN);
	w.map.removeNodeAndUpdate(v3s16(10, 0, 10));
	for (s16 y = 0; y >= -12; y--)
		EXPECT_EQ(lightAt(w.map, v3s16(10, y, 10)), LIGHT_SUN) << y;
	EXPECT_EQ(lightAt(w.map, v3s16(13, -12, 10)), 12);
	EXPECT_EQ(lightAt(w.map, v3s16(10, -5, 20)), 5);
	EXPECT_EQ(countWrongLight(w, "roof opened"), 0);

	// And closing it again darkens the cave completely.
	w.place(v3s16(10, 0, 10), N_STONE);
	EXPECT_EQ(lightAt(w.map, v3s16(10, -12, 10)), 0);
	EXPECT_EQ(countWrongLight(w, "roof closed"), 0);
}

TEST(Light, GlowingBlockInDarkness)
{
	CaveWorld w;
	v3s16 p(15, -6, 15);
	w.place(p, N_GLOW);
	EXPECT_EQ(lightAt(w.map, p), LIGHT_MAX);
	for (s16 d = 1; d <= 5; d++) {
		EXPECT_EQ(lightAt(w.map, p + v3s16(d, 0, 0)), LIGHT_MAX - d);
		EXPECT_EQ(lightAt(w.map, p + v3s16(0, -d, 0)), LIGHT_MAX - d);
	}
	EXPECT_EQ(lightAt(w.map, p + v3s16(-7, 2, 5)), 1);
	EXPECT_EQ(countWrongLight(w, "glow placed"), 0);

	// Removing a node in the closed cave: the new air takes its brightest
	// neighbour's light, diminished, or stays dark.
	v3s16 wall(1, -12, 2);
	w.map.removeNodeAndUpdate(wall);
	EXPECT_EQ(lightAt(w.map, wall), 0);
	v3s16 floor(15, -13, 15);
	w.map.removeNodeAndUpdate(floor);
	EXPECT_EQ(lightAt(w.map, floor), LIGHT_MAX - 7);
	EXPECT_EQ(countWrongLight(w, "cave dug"), 0);

	w.map.removeNodeAndUpdate(p);
	EXPECT_EQ(w.map.getNode(p).value().d, MATERIAL_AIR);
	int lit = 0;
	w.forEachNode([&](v3s16 q) { lit += q.Y < 0 && lightAt(w.map, q) != 0; });
	EXPECT_EQ(lit, 0);
}

// Below opaque stone the sun is gone and the column is lit from the sides;
// a glowing block lets it through.
TEST(Light, PlacingIntoASunlitColumn)
{
	struct Case
	{
		MapNode n;
		u8 below;
	} cases[] = {
		{N_STONE, 14},
		{N_GLOW, LIGHT_SUN},
	};
	for (const Case &c : cases) {
		CaveWorld w;
		v3s16 p(8, 10, 8);
		w.place(p, c.n);
		EXPECT_EQ(lightAt(w.map, p + v3s16(0, 1, 0)), LIGHT_SUN);
		for (s16 y = 9; y >= 1; y--)
			EXPECT_EQ(lightAt(w.map, v3s16(8, y, 8)), c.below) << y;
		EXPECT_EQ(countWrongLight(w, "placed"), 0);

		w.map.removeNodeAndUpdate(p);
		for (s16 y = 10; y >= 1; y--)
			EXPECT_EQ(lightAt(w.map, v3s16(8, y, 8)), LIGHT_SUN) << y;
		EXPECT_EQ(countWrongLight(w, "removed"), 0);
	}
}

// Sunlight stays in a glowing block when shade next to it is relit, so that
// a later edit below still finds the sun falling through it.
TEST(Light, GlowingBlockInTheSunStaysSunlit)
{
	CaveWorld w;
	v3s16 g(8, 10, 8);
	w.place(g, N_GLOW);
	w.place(g + v3s16(0, 0, 1), N_STONE);
	EXPECT_EQ(w.map.getNode(g).value().param, LIGHT_SUN);
	w.place(g - v3s16(0, 1, 0), N_STONE);
	w.map.removeNodeAndUpdate(g - v3s16(0, 1, 0));
	for (s16 y = 9; y >= 1; y--)
		EXPECT_EQ(lightAt(w.map, v3s16(8, y, 8)), LIGHT_SUN) << y;
	EXPECT_EQ(countWrongLight(w, "below the glowing block"), 0);
}

// What counts as light from above differs: placing treats any light above as
// sunlight that fell through, removing only full sunlight.
TEST(Light, LightAboveAChangedNode)
{
	struct Case
	{
		u8 above;
		bool column_cleared; // placing: stale light below is cleared
		u8 removed_light;    // removing: light of the new air
	} cases[] = {
		{0, false, 0},
		{3, true, 2},
		{LIGHT_SUN, true, LIGHT_SUN},
	};
	for (const Case &c : cases) {
		World w(v3s16(0, 0, 0), v3s16(0, 1, 0));
		w.map.fill(v3s16(0, 0, 0), v3s16(15, 31, 15), N_STONE);
		v3s16 p(5, 5, 5);
		// A shaft: the node above p, p, and two nodes below holding light
		// nothing justifies.
		w.map.fill(p - v3s16(0, 2, 0), p + v3s16(0, 1, 0), MapNode(MATERIAL_AIR, 9));
		put(w.map, p + v3s16(0, 1, 0), MapNode(MATERIAL_AIR, c.above));
		put(w.map, p, N_STONE);
		w.map.nodeAddedUpdate(p, 0);
		EXPECT_EQ(lightAt(w.map, p - v3s16(0, 2, 0)), c.column_cleared ? 0 : 9) << (int)c.above;

		put(w.map, p - v3s16(0, 1, 0), MapNode(MATERIAL_STONE));
		put(w.map, p + v3s16(0, 1, 0), MapNode(MATERIAL_AIR, c.above));
		w.map.removeNodeAndUpdate(p);
		EXPECT_EQ(lightAt(w.map, p), c.removed_light) << (int)c.above;
	}
}

TEST(Light, TouchedBlocksGetNewMeshes)
{
	World w(v3s16(0, 0, 0), v3s16(2, 2, 2));
	v3s16 p(16, 16, 16); // the lowest corner of block (1, 1, 1)
	const v3s16 touched[] = {
		v3s16(1, 1, 1), v3s16(0, 1, 1), v3s16(1, 0, 1), v3s16(1, 1, 0),
	};
	w.place(p, N_STONE);
	for (v3s16 b : touched)
		EXPECT_TRUE(w.hasMesh(b)) << b.X << b.Y << b.Z;
	EXPECT_FALSE(w.hasMesh(v3s16(2, 2, 2)));

	w.clearMeshes();
	w.map.removeNodeAndUpdate(p);
	for (v3s16 b : touched)
		EXPECT_TRUE(w.hasMesh(b)) << b.X << b.Y << b.Z;
	EXPECT_FALSE(w.hasMesh(v3s16(2, 2, 2)));
}

TEST(Light, NodeUpdatesOutsideTheLoadedMap)
{
	World w(v3s16(0, 0, 0), v3s16(0, 0, 0));
	w.relight();
	v3s16 p(16, 5, 5);
	EXPECT_FALSE(w.map.nodeAddedUpdate(p, LIGHT_SUN));
	EXPECT_FALSE(w.map.removeNodeAndUpdate(p));
	EXPECT_EQ(lightAt(w.map, p - v3s16(1, 0, 0)), LIGHT_SUN);
	EXPECT_FALSE(w.hasMesh(v3s16(0, 0, 0)));
}

// After any sequence of edits the light is exactly what the nodes alone give
// (lightFromScratch, which a full updateLighting of a copy without light
// also gives: see UpdateLightingMatchesLightFromNodes). That holds because
// spreading only ever raises light to a neighbour's diminished light and
// walks on from every node it raised, so it ends at the least light that
// satisfies every node; and unlighting clears every node whose light was
// reached from the changed node by steadily darker steps, while listing
// every brighter node at the edge of what it cleared, so nothing lit only
// through the changed node survives and everything else shines back in.
TEST(Light, RandomEditsKeepTheLightOfTheNodes)
{
	// Edits all over the cave and the ground, then many glowing blocks
	// crowded round the surface, in the sun and in each other's shade.
	struct Phase
	{
		v3s16 from, to;
		int edits, glow_percent;
	} phases[] = {
		{v3s16(0, -14, 0), v3s16(31, 6, 31), 300, 40},
		{v3s16(4, -2, 4), v3s16(12, 8, 12), 200, 70},
	};
	CaveWorld w;
	std::mt19937 rng(7);
	auto pick = [&](int lo, int hi) { return (s16)std::uniform_int_distribution<int>(lo, hi)(rng); };
	for (const Phase &ph : phases)
	for (int i = 0; i < ph.edits; i++) {
		v3s16 p(pick(ph.from.X, ph.to.X), pick(ph.from.Y, ph.to.Y), pick(ph.from.Z, ph.to.Z));
		MapNode n = w.map.getNode(p).value();
		if (n.d != MATERIAL_AIR)
			w.map.removeNodeAndUpdate(p);
		else
			w.place(p, pick(0, 99) < ph.glow_percent ? N_GLOW : N_STONE);
		std::string what = "edit " + std::to_string(i) + (n.d != MATERIAL_AIR ? " remove " : " place ") +
				std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z);
		if ((i % 25 == 24) && countWrongLight(w, what.c_str()) != 0)
			return;
	}
}

namespace
{

// The spreading walk as plain recursion, to hold the map's walk to the same
// order on worlds small enough for the call stack.
void lightNeighborsRecursive(Map &map, v3s16 p)
{
	std::optional<MapNode> n = map.getNode(p);
	if (!n)
		return;
	u8 oldlight = n->getLight();
	u8 newlight = diminish_light(oldlight);
	std::vector<v3s16> queued;
	for (const v3s16 &d : DIRS) {
		v3s16 q = p + d;
		std::optional<MapNode> found = map.getNode(q);
		if (!found)
			continue;
		MapNode m = *found;
		bool changed = false;
		int raised = oldlight == 0 ? 0 : oldlight + 1;
		if (oldlight != LIGHT_MAX && m.light_source() > raised) {
			if (m.param < LIGHT_SUN)
				m.setLight(m.light_source());
			changed = true;
		}
		if (m.getLight() < newlight && m.light_propagates()) {
			m.setLight(newlight);
			changed = true;
		}
		if (changed) {
			map.setNode(q, m);
			queued.push_back(q);
		}
	}
	for (v3s16 q : queued)
		lightNeighborsRecursive(map, q);
}

} // namespace

// Where the order shows: the light byte of a glowing block is raised to
// LIGHT_MAX only by a dark neighbour spread from before light reaches that
// neighbour.
TEST(Light, SpreadingKeepsTheDepthFirstOrder)
{
	std::mt19937 rng(3);
	World a(v3s16(0, 0, 0), v3s16(1, 0, 0)), b(v3s16(0, 0, 0), v3s16(1, 0, 0));
	a.forEachNode([&](v3s16 p) {
		u32 r = rng();
		u8 material = r % 10 < 3 ? MATERIAL_STONE : r % 10 < 5 ? MATERIAL_LIGHT : MATERIAL_AIR;
		MapNode n(material, (r >> 8) % 4 == 0 ? (r >> 16) % 17 : 0);
		a.map.setNode(p, n);
		b.map.setNode(p, n);
	});
	ModifiedBlocks modified;
	for (int i = 0; i < 20; i++) {
		v3s16 p((s16)(rng() % 32), (s16)(rng() % 16), (s16)(rng() % 16));
		a.map.lightNeighbors(p, modified);
		lightNeighborsRecursive(b.map, p);
	}
	int differ = 0, glow_reset = 0;
	a.forEachNode([&](v3s16 p) {
		MapNode na = a.map.getNode(p).value(), nb = b.map.getNode(p).value();
		differ += na.param != nb.param;
		glow_reset += na.d == MATERIAL_LIGHT && na.param == LIGHT_MAX;
	});
	EXPECT_EQ(differ, 0);
	EXPECT_GT(glow_reset, 0);
}

// A corridor winding through a cave region of 3 x 3 x 3 blocks with a
// glowing block at every third node: each glowing block is reached at light
// 13 and starts again at LIGHT_MAX, so the spreading walk follows the
// corridor in one chain, over 15000 steps deep here.
TEST(Light, LongChainOfGlowingBlocks)
{
	World w(v3s16(0, 0, 0), v3s16(2, 2, 2));
	w.map.fill(w.nodeMin(), w.nodeMax(), N_STONE);
	std::vector<v3s16> path;
	auto dig = [&](v3s16 p) {
		path.push_back(p);
		MapNode n = path.size() % 3 == 0 ? N_GLOW : N_AIR;
		w.map.setNode(p, n);
	};
	// Cells two nodes apart, visited row by row, rows layer by layer, each
	// turning back where the last ended; corridor nodes join the cells.
	const s16 cells = 23;
	v3s16 last(1, 1, 1);
	dig(last);
	for (s16 cy = 0; cy < cells; cy++)
	for (s16 czi = 0; czi < cells; czi++)
	for (s16 cxi = 0; cxi < cells; cxi++) {
		s16 cz = cy % 2 == 0 ? czi : cells - 1 - czi;
		s16 cx = (cy * cells + czi) % 2 == 0 ? cxi : cells - 1 - cxi;
		v3s16 cell(1 + 2 * cx, 1 + 2 * cy, 1 + 2 * cz);
		if (cell == last)
			continue;
		dig(v3s16((last.X + cell.X) / 2, (last.Y + cell.Y) / 2, (last.Z + cell.Z) / 2));
		dig(cell);
		last = cell;
	}
	ASSERT_GT(path.size(), 24000u);
	w.relight();
	EXPECT_EQ(countWrongLight(w, "corridor"), 0);

	// Cutting the corridor and opening it again.
	v3s16 cut = path[path.size() / 2];
	if (w.map.getNode(cut).value().d != MATERIAL_AIR)
		cut = path[path.size() / 2 + 1];
	w.place(cut, N_STONE);
	w.map.removeNodeAndUpdate(cut);
	EXPECT_EQ(countWrongLight(w, "corridor cut and opened"), 0);
}

// Light bytes from damaged or hostile block data (any value, also above
// LIGHT_SUN or read as negative) neither stop the walks nor spread more
// than a sound light would: afterwards every light-passing node is at least
// as bright as each neighbour diminished, as always.
TEST(Light, DamagedLightBytes)
{
	World w(v3s16(0, 0, 0), v3s16(1, 1, 0));
	std::mt19937 rng(11);
	w.forEachNode([&](v3s16 p) {
		u32 r = rng();
		u8 material = r % 8 == 0 ? MATERIAL_LIGHT : r % 8 < 3 ? MATERIAL_STONE : MATERIAL_AIR;
		put(w.map, p, MapNode(material, (u8)(r >> 8)));
	});
	w.relight();
	for (int i = 0; i < 20; i++) {
		v3s16 p((s16)(rng() % 32), (s16)(rng() % 32), (s16)(rng() % 16));
		if (w.map.getNode(p).value().d == MATERIAL_AIR)
			w.place(p, i % 2 ? N_STONE : N_GLOW);
		else
			w.map.removeNodeAndUpdate(p);
	}
	int dim = 0;
	w.forEachNode([&](v3s16 p) {
		MapNode n = w.map.getNode(p).value();
		if (!n.light_propagates())
			return;
		for (const v3s16 &d : DIRS) {
			v3s16 q = p + d;
			if (w.inside(q))
				dim += n.getLight() < diminish_light(lightAt(w.map, q));
		}
	});
	EXPECT_EQ(dim, 0);
}

namespace
{

// Two maps with the same blocks and nodes: the map's own operations run on
// one, the frozen node-by-node copy of them on the other, and after every
// step both must hold the same bytes.
class TwinMaps
{
public:
	// Loads the blocks of the box from..to that loaded() picks, with the
	// nodes node() gives.
	template <typename Loaded, typename Node>
	TwinMaps(v3s16 from, v3s16 to, Loaded loaded, Node node) : own(own_log), ref(ref_log)
	{
		for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 y = from.Y; y <= to.Y; y++)
		for (s16 x = from.X; x <= to.X; x++) {
			v3s16 bp(x, y, z);
			if (!loaded(bp))
				continue;
			blocks.push_back(bp);
			MapBlock *a = own.getBlock(bp, true), *b = ref.getBlock(bp, true);
			bool underground = node(bp * MAP_BLOCKSIZE + v3s16(0, 20, 0)).d != MATERIAL_AIR;
			a->setUnderground(underground);
			b->setUnderground(underground);
			for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
				v3s16 rel(i % 16, i / 16 % 16, i / 256);
				MapNode n = node(bp * MAP_BLOCKSIZE + rel);
				a->setNode(rel, n);
				b->setNode(rel, n);
			}
		}
	}

	// Clears flags, meshes and logs before a step.
	void start()
	{
		for (v3s16 bp : blocks)
			for (Map *m : {(Map *)&own, (Map *)&ref})
				m->getBlockNoCreate(bp)->resetChangedFlag();
		own.remeshed.clear();
		own_log.str("");
		ref_log.str("");
	}

	// Both maps lit from scratch, block layers from `top` down to `bottom`,
	// the way a client lights what it receives.
	void lightFromScratch(s16 top, s16 bottom, ModifiedBlocks &own_modified,
			ModifiedBlocks &ref_modified)
	{
		core::list<MapBlock *> la, lb;
		for (s16 y = top; y >= bottom; y--)
			for (v3s16 bp : blocks)
				if (bp.Y == y) {
					la.push_back(own.getBlockNoCreate(bp));
					lb.push_back(ref.getBlockNoCreate(bp));
				}
		start();
		own.updateLighting(la, own_modified);
		light_reference::updateLighting(ref, ref_log, lb, ref_modified);
	}

	// Empty when both maps agree on every node byte, changed flag and log.
	std::string difference()
	{
		if (own_log.str() != ref_log.str())
			return "log: " + own_log.str() + " != " + ref_log.str();
		for (v3s16 bp : blocks) {
			MapBlock *a = own.getBlockNoCreate(bp), *b = ref.getBlockNoCreate(bp);
			if (a->getChangedFlag() != b->getChangedFlag())
				return "changed flag of block " + str(bp);
			for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
				v3s16 rel(i % 16, i / 16 % 16, i / 256);
				MapNode na = a->getNode(rel).value(), nb = b->getNode(rel).value();
				if (na.d != nb.d || na.param != nb.param)
					return "node " + str(bp * MAP_BLOCKSIZE + rel) + ": " +
							std::to_string(na.param) + " != " + std::to_string(nb.param);
			}
		}
		return "";
	}

	// The blocks of the own map that got a mesh in this step.
	std::vector<v3s16> meshed()
	{
		std::vector<v3s16> out;
		for (v3s16 bp : blocks)
			if (own.remeshed.count(bp) != 0)
				out.push_back(bp);
		std::sort(out.begin(), out.end(), [](v3s16 a, v3s16 b) {
			return std::tie(a.X, a.Y, a.Z) < std::tie(b.X, b.Y, b.Z);
		});
		return out;
	}

	static std::string str(v3s16 p)
	{
		return std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z);
	}

	std::ostringstream own_log, ref_log;
	TestMap own, ref;
	std::vector<v3s16> blocks;
};

// One random step on both maps; false after the first difference, which
// it reports.
bool randomStep(TwinMaps &t, std::mt19937 &rng, v3s16 nodes_from, v3s16 nodes_to, int step)
{
	auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
	v3s16 p((s16)pick(nodes_from.X, nodes_to.X), (s16)pick(nodes_from.Y, nodes_to.Y),
			(s16)pick(nodes_from.Z, nodes_to.Z));
	int kind = pick(0, 99);
	std::string what = "step " + std::to_string(step) + " at " + TwinMaps::str(p) + ": ";
	t.start();
	auto same = [&](bool refused_own, bool refused_ref) {
		if (refused_own != refused_ref) {
			ADD_FAILURE() << what << "only one refused";
			return false;
		}
		std::string d = t.difference();
		if (!d.empty()) {
			ADD_FAILURE() << what << d;
			return false;
		}
		return true;
	};
	auto same_modified = [&](ModifiedBlocks &a, ModifiedBlocks &b) {
		if (light_reference::keys(a) != light_reference::keys(b)) {
			ADD_FAILURE() << what << "touched blocks differ";
			return false;
		}
		return true;
	};
	if (kind < 15) {
		// Relighting a random list of blocks, in random order, with
		// repeats, some of them perhaps not loaded.
		core::list<MapBlock *> la, lb;
		int n = pick(0, 6);
		for (int i = 0; i < n; i++) {
			v3s16 bp = t.blocks[pick(0, (int)t.blocks.size() - 1)];
			la.push_back(t.own.getBlockNoCreate(bp));
			lb.push_back(t.ref.getBlockNoCreate(bp));
		}
		what += "updateLighting";
		ModifiedBlocks ma, mb;
		t.own.updateLighting(la, ma);
		light_reference::updateLighting(t.ref, t.ref_log, lb, mb);
		return same(false, false) && same_modified(ma, mb);
	}
	if (kind < 25) {
		ModifiedBlocks ma, mb;
		if (kind < 18) {
			what += "lightNeighbors";
			t.own.lightNeighbors(p, ma);
			light_reference::lightNeighbors(t.ref, p, mb);
		} else if (kind < 21) {
			what += "propagateSunlight";
			s16 ya = t.own.propagateSunlight(p, ma);
			s16 yb = light_reference::propagateSunlight(t.ref, p, mb);
			EXPECT_EQ(ya, yb) << what;
		} else {
			what += "unLightNeighbors";
			u8 light = (u8)pick(0, 20);
			core::list<v3s16> sa, sb;
			t.own.unLightNeighbors(p, light, sa, ma);
			light_reference::unLightNeighbors(t.ref, p, light, sb, mb);
			std::vector<v3s16> va, vb;
			for (auto i = sa.begin(); i != sa.end(); i++)
				va.push_back(*i);
			for (auto i = sb.begin(); i != sb.end(); i++)
				vb.push_back(*i);
			if (va != vb) {
				ADD_FAILURE() << what << ": light sources differ";
				return false;
			}
		}
		return same(false, false) && same_modified(ma, mb);
	}
	std::optional<MapNode> n = t.own.getNode(p);
	std::optional<std::vector<v3s16>> want;
	bool done_own;
	if (!n || n->d != MATERIAL_AIR || kind < 35) {
		what += "removeNodeAndUpdate";
		done_own = t.own.removeNodeAndUpdate(p);
		want = light_reference::removeNodeAndUpdate(t.ref, t.ref_log, p);
	} else {
		static const u8 placed[] = {MATERIAL_STONE, MATERIAL_LIGHT, MATERIAL_LIGHT, MATERIAL_WATER,
				77, MATERIAL_AIR};
		MapNode m(placed[pick(0, 5)], (u8)pick(0, 3) == 0 ? (u8)rng() : 0);
		what += "nodeAddedUpdate " + std::to_string(m.d);
		u8 lightwas = n->getLight();
		t.own.setNode(p, m);
		t.ref.setNode(p, m);
		done_own = t.own.nodeAddedUpdate(p, lightwas);
		want = light_reference::nodeAddedUpdate(t.ref, t.ref_log, p, lightwas);
	}
	if (!same(!done_own, !want))
		return false;
	if (done_own && t.meshed() != *want) {
		ADD_FAILURE() << what << "meshed blocks differ";
		return false;
	}
	return true;
}

// Rolling ground with caves, overhangs and glowing blocks; some light
// bytes damaged.
MapNode caveTerrain(v3s16 p, u32 seed, bool damaged)
{
	u32 h = ((u32)p.X * 73856093u) ^ ((u32)p.Y * 19349663u) ^ ((u32)p.Z * 83492791u) ^ seed;
	h = h * 2654435761u;
	s16 ground = (s16)(4 + 5 * std::sin(p.X * 0.21) * std::cos(p.Z * 0.17));
	u8 light = damaged && (h >> 24) % 9 == 0 ? (u8)(h >> 8) : 0;
	if (p.Y > ground)
		return MapNode((h >> 4) % 97 == 0 ? MATERIAL_LIGHT : MATERIAL_AIR, light);
	bool cave = std::sin(p.X * 0.3) + std::cos(p.Y * 0.4) + std::sin(p.Z * 0.35) > 1.2;
	if (cave)
		return MapNode((h >> 4) % 41 == 0 ? MATERIAL_LIGHT : MATERIAL_AIR, light);
	return MapNode((h >> 4) % 7 == 0 ? MATERIAL_GRASS : MATERIAL_STONE, light);
}

} // namespace

TEST(Light, OperationsAreTheNodeByNodeOperationsToTheByte)
{
	struct Case
	{
		const char *name;
		v3s16 from, to;  // blocks
		int missing;     // percent of the blocks not loaded
		bool damaged;    // random light bytes
		int steps;
	} cases[] = {
		{"whole", v3s16(-2, -1, -1), v3s16(1, 1, 1), 0, false, 400},
		{"holes", v3s16(-2, -1, -2), v3s16(1, 1, 1), 20, false, 400},
		{"damaged", v3s16(0, -1, 0), v3s16(2, 1, 1), 10, true, 250},
		// At the ends of the coordinate range.
		{"edges", v3s16(2045, -2048, -2048), v3s16(2047, -2046, -2047), 0, false, 200},
	};
	for (const Case &c : cases) {
		std::mt19937 rng(17);
		TwinMaps t(c.from, c.to,
				[&](v3s16 bp) {
					return bp == c.from || (int)(rng() % 100) >= c.missing;
				},
				[&](v3s16 p) {
					v3s16 q = p - c.from * MAP_BLOCKSIZE + v3s16(-24, -20, -18);
					return caveTerrain(q, 99, c.damaged);
				});
		SCOPED_TRACE(c.name);
		ModifiedBlocks ma, mb;
		t.lightFromScratch(c.to.Y, c.from.Y, ma, mb);
		ASSERT_EQ(t.difference(), "");
		ASSERT_EQ(light_reference::keys(ma), light_reference::keys(mb));
		// The loaded box and a node beyond, within the coordinate range.
		auto clamp = [](s32 v) { return (s16)std::min(std::max(v, -32768), 32767); };
		v3s16 nodes_from(clamp(c.from.X * 16 - 1), clamp(c.from.Y * 16 - 1), clamp(c.from.Z * 16 - 1));
		v3s16 nodes_to(clamp(c.to.X * 16 + 16), clamp(c.to.Y * 16 + 16), clamp(c.to.Z * 16 + 16));
		for (int i = 0; i < c.steps; i++)
			if (!randomStep(t, rng, nodes_from, nodes_to, i))
				break;
	}
}

// The client relights on its updater thread and on its main thread, each
// map under its owner's lock; the walks' reused buffers must not be shared
// between threads.
TEST(Light, TwoThreadsRelightingAtOnceGetTheSameBytes)
{
	auto run = [](u32 seed) {
		std::mt19937 rng(seed);
		TwinMaps t(v3s16(-1, -1, -1), v3s16(1, 1, 0), [](v3s16) { return true; },
				[&](v3s16 p) { return caveTerrain(p, seed, false); });
		ModifiedBlocks ma, mb;
		t.lightFromScratch(1, -1, ma, mb);
		EXPECT_EQ(t.difference(), "");
		for (int i = 0; i < 150; i++)
			if (!randomStep(t, rng, v3s16(-17, -17, -17), v3s16(32, 32, 16), i))
				break;
	};
	std::thread other(run, 5);
	run(6);
	other.join();
}
