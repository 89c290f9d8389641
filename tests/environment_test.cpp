#include "environment.h"

#include "player.h"
#include "testmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace
{

// A world of blocks -1..1 on every axis: air, with a stone floor whose top
// is at world height y = 5 (nodes y = 0 and below are stone).
class EnvironmentTest : public testing::Test
{
protected:
	EnvironmentTest() : m_map(new TestMap), m_env(m_map, dummyout)
	{
		m_map->loadBlocks(v3s16(-1, -1, -1), v3s16(1, 1, 1));
		m_map->fill(v3s16(-16, -16, -16), v3s16(31, 0, 31), MapNode(MATERIAL_STONE));
	}

	Player *addPlayer(v3f pos, u16 peer_id = 2)
	{
		Player *p = new Player(false);
		p->peer_id = peer_id;
		p->setPosition(pos);
		m_env.addPlayer(p);
		return p;
	}

	TestMap *m_map; // owned by m_env
	Environment m_env;
};

} // namespace

TEST_F(EnvironmentTest, StandingPlayerStaysOnTheFloor)
{
	Player *p = addPlayer(v3f(0, 5, 0));
	for (int i = 0; i < 50; i++) {
		m_env.step(0.1f);
		ASSERT_TRUE(p->touching_ground) << "step " << i;
		ASSERT_FLOAT_EQ(p->getPosition().Y, 5.0f);
		ASSERT_FLOAT_EQ(p->speed.Y, 0.0f);
	}
}

TEST_F(EnvironmentTest, FallingPlayerLandsOnTheFloor)
{
	Player *p = addPlayer(v3f(0, 40, 0));
	m_env.step(0.1f);
	EXPECT_FALSE(p->touching_ground);
	EXPECT_LT(p->getPosition().Y, 40.0f);
	for (int i = 0; i < 30; i++)
		m_env.step(0.1f);
	EXPECT_TRUE(p->touching_ground);
	EXPECT_NEAR(p->getPosition().Y, 5.0f, 1.0f);
}

TEST_F(EnvironmentTest, WalkingIntoAWallStopsAtTheWallAndSlidesAlongIt)
{
	// A wall of stone at node x = 3 (world x 25..35), two nodes high.
	m_map->fill(v3s16(3, 1, -10), v3s16(3, 2, 10), MapNode(MATERIAL_STONE));
	Player *p = addPlayer(v3f(0, 5, 0));
	for (int i = 0; i < 40; i++) {
		p->speed.X = 40;
		p->speed.Z = 40;
		m_env.step(0.05f);
	}
	// Stopped with the body's side at the wall face, within the margin.
	EXPECT_LE(p->getPosition().X + PLAYER_HALF_WIDTH, 25.0f + 0.5f);
	EXPECT_GT(p->getPosition().X + PLAYER_HALF_WIDTH, 25.0f - 2.0f);
	// The joints between wall nodes did not catch the sideways walk.
	EXPECT_GT(p->getPosition().Z, 60.0f);
}

TEST_F(EnvironmentTest, HeadAgainstACeilingStopsTheJump)
{
	// A ceiling node above: underside at world y 5 + 20 = 25 (node y = 3,
	// bottom 25); the head is at feet + 17.
	m_map->fill(v3s16(-2, 3, -2), v3s16(2, 3, 2), MapNode(MATERIAL_STONE));
	Player *p = addPlayer(v3f(0, 5, 0));
	p->speed.Y = 65;
	f32 highest = 0;
	for (int i = 0; i < 20; i++) {
		m_env.step(0.02f);
		highest = std::max(highest, p->getPosition().Y);
	}
	EXPECT_LE(highest + PLAYER_HEIGHT, 25.0f + 0.5f);
	EXPECT_TRUE(p->touching_ground);
}

TEST_F(EnvironmentTest, UnloadedSurroundingsHoldThePlayer)
{
	// Feet in the middle of an unloaded node: the player settles onto the
	// top of the unloaded node below and stays there.
	Player *p = addPlayer(v3f(0, 2200, 0));
	for (int i = 0; i < 10; i++)
		m_env.step(0.5f);
	EXPECT_TRUE(p->touching_ground);
	EXPECT_NEAR(p->getPosition().Y, 2195.0f, 0.1f);
}

TEST_F(EnvironmentTest, LongStepsAreCutToHalfASecond)
{
	// In open air, far above the floor: free fall for exactly 0.5 s.
	m_map->loadBlocks(v3s16(-1, 2, -1), v3s16(1, 9, 1));
	Player *p = addPlayer(v3f(0, 1400, 0));
	m_env.step(2.0f);
	EXPECT_NEAR(p->speed.Y, -GRAVITY * 0.5f, 0.5f);
	EXPECT_NEAR(p->getPosition().Y, 1400 - 0.5f * GRAVITY * 0.25f, 1.0f);
}

TEST_F(EnvironmentTest, FastPlayersGetShortSubsteps)
{
	// Sub-steps of 1/400 s: each one moves the player by one world unit,
	// which a wall in its way cannot be skipped by.
	m_map->loadBlocks(v3s16(-1, 2, -1), v3s16(1, 9, 1));
	m_map->fill(v3s16(4, 100, -3), v3s16(4, 110, 3), MapNode(MATERIAL_STONE));
	Player *p = addPlayer(v3f(0, 1000, 0));
	p->speed = v3f(400, 0, 0);
	m_env.step(0.2f);
	EXPECT_LT(p->getPosition().X, 35.0f - PLAYER_HALF_WIDTH + 0.5f);
}

TEST(Environment, PlayersAreOwnedAndFoundByPeerId)
{
	Environment env(new TestMap, dummyout);
	env.step(0.3f); // no players: only the timers and empty sub-steps
	Player *local = new Player(true);
	env.addPlayer(local);
	Player *a = new Player(false);
	a->peer_id = 5;
	env.addPlayer(a);
	Player *b = new Player(false);
	b->peer_id = 3;
	env.addPlayer(b);
	EXPECT_EQ(env.getLocalPlayer(), local);
	EXPECT_EQ(env.getPlayer(5), a);
	EXPECT_EQ(env.getPlayer(3), b);
	EXPECT_EQ(env.getPlayer(6), nullptr);
	// The local player is given its id after it was added.
	local->peer_id = 6;
	EXPECT_EQ(env.getPlayer(6), local);
	// In the order they were added, whatever their ids.
	std::vector<Player *> order;
	for (Player *p : env.getPlayers())
		order.push_back(p);
	EXPECT_EQ(order, (std::vector<Player *>{local, a, b}));
	env.removePlayer(9);
	EXPECT_EQ(env.getPlayers().size(), 3u);
	env.removePlayer(5);
	EXPECT_EQ(env.getPlayer(5), nullptr);
	EXPECT_EQ(env.getPlayer(3), b);
	EXPECT_EQ(env.getPlayers().size(), 2u);
	env.removePlayer(6);
	EXPECT_EQ(env.getLocalPlayer(), nullptr);
	EXPECT_EQ(env.getPlayer(6), nullptr);
	EXPECT_EQ(env.getPlayers().size(), 1u);
}

TEST(Player, NameIsCutTo19Characters)
{
	Player p(false);
	EXPECT_STREQ(p.getName(), "<not set>");
	p.updateName("abcdefghijklmnopqrstuvwxyz0123");
	EXPECT_STREQ(p.getName(), "abcdefghijklmnopqrs");
	EXPECT_FALSE(p.isLocal());
}

// Node (0, 1, 0) covers x and z -5..5 and y 5..15 in world units; the body
// is x and z +-3 around the feet and 17 up from them.
TEST(Player, BodyOverlapsTheNodesItWouldStandIn)
{
	const v3s16 node(0, 1, 0);
	struct Case
	{
		v3f feet;
		bool overlaps;
	} cases[] = {
		{v3f(0, 5, 0), true},      // standing in it
		{v3f(0, -5, 0), true},     // standing below it: the head is in it
		{v3f(0, -11.9f, 0), true}, // the head reaches 0.1 into it
		{v3f(0, -12, 0), false},   // the head touches its underside
		{v3f(0, 15, 0), false},    // standing on top of it
		{v3f(0, 14.9f, 0), true},  // sunk into its top
		{v3f(8, 5, 0), false},     // beside it, touching the +X face
		{v3f(7.9f, 5, 0), true},
		{v3f(-8, 5, 0), false},
		{v3f(0, 5, -7.9f), true},
		{v3f(0, 5, 8.5f), false},
		{v3f(7.9f, 5, 7.9f), true}, // across the corner
		{v3f(8, 5, 8), false},
		{v3f(10, 5, 0), false},     // one node over
	};
	for (const Case &c : cases) {
		EXPECT_EQ(player_box_overlaps_node(c.feet, node), c.overlaps)
				<< c.feet.X << "," << c.feet.Y << "," << c.feet.Z;
	}

	Environment env(new TestMap, dummyout);
	EXPECT_EQ(env.getPlayerOverlapping(node), nullptr);
	Player *a = new Player(false);
	a->peer_id = 2;
	a->setPosition(v3f(30, 5, 0));
	env.addPlayer(a);
	Player *b = new Player(false);
	b->peer_id = 3;
	b->setPosition(v3f(2, -5, 0));
	env.addPlayer(b);
	EXPECT_EQ(env.getPlayerOverlapping(node), b);
	EXPECT_EQ(env.getPlayerOverlapping(v3s16(3, 1, 0)), a);
	EXPECT_EQ(env.getPlayerOverlapping(v3s16(1, 3, 0)), nullptr);
}

namespace
{

// The movement rule read node by node through the map, as plainly as it is
// stated: Player::move reads its nodes block by block and must end every
// move exactly where this does.
struct Body
{
	v3f position, speed;
	bool touching_ground;
};

f32 &axis(v3f &v, int a)
{
	return a == 0 ? v.X : a == 1 ? v.Y : v.Z;
}

void reference_move(Body &b, f32 dtime, Map &map)
{
	const f32 d = PLAYER_COLLISION_TOLERANCE;
	v3f oldpos = b.position;
	v3s16 n = worldToNodePos(oldpos);
	v3f newpos = oldpos + b.speed * dtime;
	core::aabbox3d<f32> oldbox = player_box(oldpos), newbox = player_box(newpos);
	b.touching_ground = false;
	for (s32 y = n.Y - 1; y <= n.Y + 2; y++)
	for (s32 z = n.Z - 1; z <= n.Z + 1; z++)
	for (s32 x = n.X - 1; x <= n.X + 1; x++) {
		std::optional<MapNode> node = map.getNode(v3s16(x, y, z));
		if (node && node->d == MATERIAL_AIR)
			continue;
		core::aabbox3d<f32> nb(x * BS - BS / 2, y * BS - BS / 2, z * BS - BS / 2,
				x * BS + BS / 2, y * BS + BS / 2, z * BS + BS / 2);
		if (fabs(nb.MaxEdge.Y - newpos.Y) < d && nb.MaxEdge.X - d > newbox.MinEdge.X &&
				nb.MinEdge.X + d < newbox.MaxEdge.X && nb.MaxEdge.Z - d > newbox.MinEdge.Z &&
				nb.MinEdge.Z + d < newbox.MaxEdge.Z)
			b.touching_ground = true;
		if (!nb.intersectsWithBox(newbox))
			continue;
		for (int a : {2, 1, 0}) {
			f32 &s = axis(b.speed, a);
			bool from_negative = axis(nb.MaxEdge, a) > axis(newbox.MinEdge, a) &&
					axis(nb.MaxEdge, a) <= axis(oldbox.MinEdge, a) + d && s < 0;
			bool from_positive = axis(newbox.MaxEdge, a) > axis(nb.MinEdge, a) &&
					axis(nb.MinEdge, a) >= axis(oldbox.MaxEdge, a) - d && s > 0;
			if (!from_negative && !from_positive)
				continue;
			bool overlaps_others = true;
			for (int o = 0; o < 3; o++)
				if (o != a && !(axis(newbox.MinEdge, o) < axis(nb.MaxEdge, o) - d &&
								axis(newbox.MaxEdge, o) > axis(nb.MinEdge, o) + d))
					overlaps_others = false;
			if (!overlaps_others)
				continue;
			s = 0;
			axis(newpos, a) = axis(oldpos, a);
		}
	}
	b.position = newpos;
}

// Rough terrain across the corners of eight blocks, one of them left
// unloaded (its nodes count as solid), and a source of numbers for
// players all over it.
class RoughTerrain
{
public:
	RoughTerrain() : m_map(new TestMap), m_env(m_map, dummyout)
	{
		for (s16 z = -1; z <= 0; z++)
		for (s16 y = -1; y <= 1; y++)
		for (s16 x = -1; x <= 0; x++)
			if (v3s16(x, y, z) != v3s16(0, 0, -1))
				m_map->getBlock(v3s16(x, y, z), true);
		for (s16 z = -16; z < 16; z++)
		for (s16 y = -16; y < 32; y++)
		for (s16 x = -16; x < 16; x++) {
			if (next() % 5 != 0)
				continue;
			MapNode stone(MATERIAL_STONE);
			m_map->setNode(v3s16(x, y, z), stone);
		}
	}

	f32 uniform(f32 lo, f32 hi) { return lo + (hi - lo) * (f32)next() / 65535.0f; }
	// Anywhere over the terrain, in any direction up to 400 units/s.
	Body body()
	{
		return Body{v3f(uniform(-60, 60), uniform(-60, 60), uniform(-60, 60)),
				v3f(uniform(-400, 400), uniform(-400, 400), uniform(-400, 400)), false};
	}

	TestMap *m_map; // owned by m_env
	Environment m_env;

private:
	u32 next()
	{
		m_seed = m_seed * 1103515245u + 12345u;
		return (m_seed >> 8) & 0xffff;
	}
	u32 m_seed = 12345;
};

} // namespace

// Players started all over rough terrain with all kinds of speeds end each
// of their moves exactly where the node-by-node rule puts them.
TEST(Player, MovesExactlyAsTheNodeByNodeRule)
{
	RoughTerrain t;
	Player player(false);
	u32 stopped = 0, grounded = 0;
	for (int trial = 0; trial < 3000; trial++) {
		Body b = t.body();
		player.setPosition(b.position);
		player.speed = b.speed;
		for (int i = 0; i < 8; i++) {
			f32 dtime = t.uniform(0, 0.01f);
			reference_move(b, dtime, *t.m_map);
			player.move(dtime, *t.m_map);
			ASSERT_EQ(player.getPosition(), b.position) << "trial " << trial << " move " << i;
			ASSERT_EQ(player.speed, b.speed) << "trial " << trial << " move " << i;
			ASSERT_EQ(player.touching_ground, b.touching_ground) << "trial " << trial;
			stopped += b.speed.X == 0 || b.speed.Y == 0 || b.speed.Z == 0 ? 1 : 0;
			grounded += b.touching_ground ? 1 : 0;
		}
	}
	// The trials ran into nodes and stood on them, not only through air.
	EXPECT_GT(stopped, 1000u);
	EXPECT_GT(grounded, 100u);
}

// The environment moves each player through all its sub-steps in turn; the
// players end exactly where taking them in turn in every sub-step, with
// the node-by-node rule, puts them. Steps of all lengths, some cut to
// half a second, with speeds that make sub-steps of 1/400 s.
TEST(Environment, StepEndsAsSubStepsTakenPlayerByPlayer)
{
	RoughTerrain t;
	std::vector<Body> bodies;
	std::vector<Player *> players;
	for (u16 i = 0; i < 100; i++) {
		bodies.push_back(t.body());
		Player *p = new Player(false);
		p->peer_id = (u16)(i + 2);
		p->setPosition(bodies.back().position);
		p->speed = bodies.back().speed;
		t.m_env.addPlayer(p);
		players.push_back(p);
	}
	for (int step = 0; step < 40; step++) {
		f32 dtime = step % 10 == 9 ? 0.7f : t.uniform(0, 0.1f);
		// The sub-steps as the environment makes them.
		f32 fastest = 0.001f;
		for (const Body &b : bodies)
			fastest = std::max(fastest, b.speed.getLength());
		f32 max_substep = std::min(1.0f / fastest, ENVIRONMENT_MAX_SUBSTEP_S);
		f32 time_left = std::min(dtime, ENVIRONMENT_MAX_STEP_S);
		u32 substeps = 0;
		do {
			f32 substep = std::min(max_substep, time_left);
			time_left -= substep;
			substeps++;
			for (Body &b : bodies) {
				b.speed.Y -= substep * GRAVITY;
				reference_move(b, substep, *t.m_map);
			}
		} while (time_left > 0.001f);

		ASSERT_EQ(t.m_env.step(dtime), substeps);
		for (size_t i = 0; i < players.size(); i++) {
			ASSERT_EQ(players[i]->getPosition(), bodies[i].position) << "step " << step << " player " << i;
			ASSERT_EQ(players[i]->speed, bodies[i].speed) << "step " << step << " player " << i;
			ASSERT_EQ(players[i]->touching_ground, bodies[i].touching_ground);
		}
		// New speeds now and then, as position messages bring them.
		if (step % 4 == 3) {
			for (size_t i = 0; i < players.size(); i += 3) {
				bodies[i].speed = t.body().speed;
				players[i]->speed = bodies[i].speed;
			}
		}
	}
}

namespace
{

// A small world for the spawn search: blocks -1..0 along X and Z (nodes
// -16..15) and -1..1 up (nodes -16..47), air over a stone floor whose top
// is at node y = 0, above the water level.
struct SpawnWorld
{
	SpawnWorld() : map(new TestMap), env(map, dummyout)
	{
		map->loadBlocks(v3s16(-1, -1, -1), v3s16(0, 1, 0));
		map->fill(v3s16(-16, -16, -16), v3s16(15, 0, 15), MapNode(MATERIAL_STONE));
	}
	void addPlayer(v3f feet)
	{
		Player *p = new Player(false);
		p->peer_id = next_peer_id++;
		p->setPosition(feet);
		env.addPlayer(p);
	}

	TestMap *map; // owned by env
	Environment env;
	u16 next_peer_id = 2;
};

// The feet of a body standing on the node at p, world units.
v3f on_top_of(s16 x, s16 y, s16 z)
{
	return v3f(x * BS, y * BS + BS / 2, z * BS);
}

} // namespace

TEST(Environment, SpawnIsTheNearestFreeDryGroundToTheOrigin)
{
	const MapNode water(MATERIAL_WATER), air(MATERIAL_AIR), stone(MATERIAL_STONE);
	struct Case
	{
		const char *what;
		std::function<void(SpawnWorld &)> make;
		s16 radius;
		v3f spawn;
	} cases[] = {
		{"dry ground at the origin", [](SpawnWorld &) {}, 8, on_top_of(0, 0, 0)},
		// Of the four columns one node away, the one towards -Z comes first.
		{"a pond round the origin", [&](SpawnWorld &w) {
			w.map->fill(v3s16(-1, -2, -1), v3s16(1, 0, 1), water);
		}, 8, on_top_of(0, 0, -2)},
		{"a player standing at the origin", [](SpawnWorld &w) {
			w.addPlayer(on_top_of(0, 0, 0));
		}, 8, on_top_of(0, 0, -1)},
		// Between four columns, a body keeps the newcomer out of all four.
		{"a player between columns", [](SpawnWorld &w) {
			w.addPlayer(v3f(5, 5, -5));
		}, 8, on_top_of(-1, 0, 0)},
		{"the origin and its ring taken", [](SpawnWorld &w) {
			for (v2s16 c : {v2s16(0, 0), v2s16(0, -1), v2s16(-1, 0), v2s16(1, 0), v2s16(0, 1)})
				w.addPlayer(on_top_of(c.X, 0, c.Y));
		}, 8, on_top_of(-1, 0, -1)},
		{"a player flying high over the origin", [](SpawnWorld &w) {
			w.addPlayer(on_top_of(0, 20, 0));
		}, 8, on_top_of(0, 0, 0)},
		// Ground at the water's level is the shore's edge, not dry land.
		{"ground down at the water level", [&](SpawnWorld &w) {
			w.map->fill(v3s16(-16, WATER_LEVEL + 1, -16), v3s16(15, 0, 15), air);
			w.map->fill(v3s16(0, WATER_LEVEL + 1, 3), v3s16(0, WATER_LEVEL + 1, 3), stone);
		}, 8, on_top_of(0, WATER_LEVEL + 1, 3)},
		// On the top of a column, never in the room under its roof.
		{"a roof over the ground", [&](SpawnWorld &w) {
			w.map->fill(v3s16(-16, 2, -16), v3s16(15, 2, 15), stone);
		}, 8, on_top_of(0, 2, 0)},
		// Neither on a tree's crown nor under it, where the crown's top
		// would be taken for the ground.
		{"a tree at the origin", [&](SpawnWorld &w) {
			w.map->fill(v3s16(-1, 4, -1), v3s16(1, 6, 1), MapNode(MATERIAL_LEAVES));
			w.map->fill(v3s16(0, 1, 0), v3s16(0, 5, 0), MapNode(MATERIAL_WOOD));
		}, 8, on_top_of(0, 0, -2)},
		{"a trunk without a crown", [&](SpawnWorld &w) {
			w.map->fill(v3s16(0, 1, 0), v3s16(0, 5, 0), MapNode(MATERIAL_WOOD));
		}, 8, on_top_of(0, 0, -1)},
		{"a tower up to the top of the loaded blocks", [&](SpawnWorld &w) {
			w.map->fill(v3s16(0, 1, 0), v3s16(0, 47, 0), stone);
		}, 8, on_top_of(0, 0, -1)},
		// Dry land only beyond the bound: the nearest free water surface.
		{"sea round the origin", [&](SpawnWorld &w) {
			w.map->fill(v3s16(-16, -16, -16), v3s16(15, 0, 15), water);
			w.map->fill(v3s16(6, 0, 0), v3s16(6, 0, 0), stone);
			w.addPlayer(on_top_of(0, 0, 0));
		}, 5, on_top_of(0, 0, -1)},
		{"no ground at all", [&](SpawnWorld &w) {
			w.map->fill(v3s16(-16, -16, -16), v3s16(15, 0, 15), air);
		}, 4, SPAWN_FALLBACK},
		// The search goes on outside the loaded blocks, where this map has
		// only air: the nearest dry ground still wins.
		{"dry ground at the edge of the bound", [&](SpawnWorld &w) {
			w.map->fill(v3s16(-16, -16, -16), v3s16(15, 0, 15), water);
			w.map->fill(v3s16(-16, 0, 15), v3s16(-16, 0, 15), stone);
		}, 24, on_top_of(-16, 0, 15)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		SpawnWorld world;
		c.make(world);
		EXPECT_EQ(world.env.findSpawn(c.radius), c.spawn);
	}
}

// Newcomers placed one after another stand apart: each is placed beside
// those already in.
TEST(Environment, NewcomersSpawnApart)
{
	SpawnWorld world;
	std::vector<v3f> spawns;
	for (int i = 0; i < 30; i++) {
		v3f feet = world.env.findSpawn(4);
		for (v3f other : spawns)
			ASSERT_FALSE(player_boxes_overlap(feet, other)) << i;
		EXPECT_EQ(feet.Y, on_top_of(0, 0, 0).Y) << i;
		spawns.push_back(feet);
		world.addPlayer(feet);
	}
	// 30 bodies fill the columns within a distance of 3 of the origin (29)
	// and one more.
	f32 farthest = 0;
	for (v3f feet : spawns)
		farthest = std::max(farthest, v2f(feet.X, feet.Z).getLength());
	EXPECT_LE(farthest, BS * std::sqrt(10.0f) + 0.01f);
}
