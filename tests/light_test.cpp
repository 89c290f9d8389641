#include "testlight.h"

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

// Below opaque stone or water the sun is gone and the column is lit from
// the sides; a glowing block, glass and leaves let it through.
TEST(Light, PlacingIntoASunlitColumn)
{
	struct Case
	{
		MapNode n;
		u8 below;
	} cases[] = {
		{N_STONE, 14},
		{N_GLOW, LIGHT_SUN},
		{MapNode(MATERIAL_GLASS), LIGHT_SUN},
		{MapNode(MATERIAL_LEAVES), LIGHT_SUN},
		// The sun stops at water; below it the column is lit from the sides.
		{MapNode(MATERIAL_WATER), 14},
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

// A glowing block placed beside a brighter node gives its own light too:
// in the shade next to a shaft of sunlight, its far side is lit 14 by the
// block, not only by the shaft's light round it (the nodes cleared round
// the block list it as a source). Taking it away leaves the light the
// shaft alone gives.
TEST(Light, GlowingBlockBesideSunlightShinesOnItsOwn)
{
	CaveWorld w;
	w.map.removeNodeAndUpdate(v3s16(10, 0, 10));
	ASSERT_EQ(lightAt(w.map, v3s16(10, -6, 10)), LIGHT_SUN);
	v3s16 g(11, -6, 10);
	ASSERT_EQ(lightAt(w.map, g), 14);
	EXPECT_EQ(lightAt(w.map, g + v3s16(1, 0, 0)), 13);
	w.place(g, N_GLOW);
	EXPECT_EQ(lightAt(w.map, g), LIGHT_MAX);
	for (s16 d = 1; d <= 4; d++)
		EXPECT_EQ(lightAt(w.map, g + v3s16(d, 0, 0)), LIGHT_MAX - d) << d;
	EXPECT_EQ(lightAt(w.map, g + v3s16(0, 0, -3)), LIGHT_MAX - 3);
	EXPECT_EQ(countWrongLight(w, "glow beside the shaft"), 0);

	w.map.removeNodeAndUpdate(g);
	EXPECT_EQ(lightAt(w.map, g), 14);
	EXPECT_EQ(lightAt(w.map, g + v3s16(2, 0, 0)), 12);
	EXPECT_EQ(countWrongLight(w, "glow taken away"), 0);
}

// A pool under the open sky: the sun stops at its surface, and light loses
// two levels per node of water, one for the step and one for the water.
// Filling, draining and covering it keep the light what the nodes give.
TEST(Light, WaterDimsTheLightPassingIntoIt)
{
	CaveWorld w;
	const MapNode water(MATERIAL_WATER);
	w.map.fill(v3s16(4, -6, 4), v3s16(12, 0, 12), water);
	w.relight();
	for (s16 d = 0; d <= 6; d++)
		EXPECT_EQ(lightAt(w.map, v3s16(8, -d, 8)), 13 - 2 * d) << d;
	EXPECT_EQ(lightAt(w.map, v3s16(8, 1, 8)), LIGHT_SUN);
	EXPECT_EQ(countWrongLight(w, "pool"), 0);

	struct Edit
	{
		v3s16 p;
		bool add;
		MapNode n;
	};
	const Edit edits[] = {
		{v3s16(8, 1, 8), true, water},            // a heap of water on the surface
		{v3s16(8, 0, 8), false, N_AIR},           // a hole beside it
		{v3s16(6, 1, 6), true, N_STONE},          // shade over the pool
		{v3s16(9, -3, 9), true, N_GLOW},          // a lamp under water
		{v3s16(9, -3, 9), false, N_AIR},
		{v3s16(5, -6, 5), false, N_AIR},          // a bubble at the bottom
		{v3s16(8, 1, 8), false, N_AIR},
	};
	for (const Edit &e : edits) {
		if (e.add)
			w.place(e.p, e.n);
		else
			w.map.removeNodeAndUpdate(e.p);
		EXPECT_EQ(countWrongLight(w, "pool edited"), 0) << e.p.X << "," << e.p.Y << "," << e.p.Z;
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
		u8 dims = material_def(m.d).light_dims;
		u8 entering = newlight > dims ? newlight - dims : 0;
		if (m.getLight() < entering && m.light_propagates()) {
			m.setLight(entering);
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
