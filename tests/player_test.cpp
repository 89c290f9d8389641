#include "player.h"

#include "environment.h"
#include "game.h"
#include "pillarscript.h"
#include "testmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace
{

using pillarscript::FRAME_S;
using pillarscript::hold;

// Blocks -1..1 on every axis: air over a stone floor whose top is at world
// height y = 5 (nodes y = 0 and below), with one local player on it, moved
// as the game moves it: the keys, then a step of the environment, at 60 Hz.
class MovementTest : public testing::Test
{
protected:
	MovementTest() : m_map(pillarscript::floor_map()), m_env(m_map, dummyout)
	{
		m_player = new Player(true);
		m_player->setPosition(v3f(0, 5, 0));
		m_env.addPlayer(m_player);
		settle();
	}

	void fill(v3s16 from, v3s16 to) { m_map->fill(from, to, MapNode(MATERIAL_STONE)); }

	void settle()
	{
		for (int i = 0; i < 10; i++)
			m_env.step(FRAME_S);
	}

	// One frame; returns the eyes' world height as the camera puts them.
	f32 frame(f32 yaw_degrees = -90)
	{
		walk(*m_player, m_receiver, yaw_degrees, FRAME_S);
		m_env.step(FRAME_S);
		return m_player->getPosition().Y + m_eyes.update(*m_player, FRAME_S);
	}

	TestMap *m_map; // owned by m_env
	Environment m_env;
	Player *m_player; // owned by m_env
	MyEventReceiver m_receiver;
	EyeHeight m_eyes;
};

// What stands in front of a player walking along +X from x = 0 (yaw -90
// looks along +X) across the node boundary at x = 15: node x = 2 on.
struct LedgeCase
{
	const char *name;
	std::initializer_list<std::pair<v3s16, v3s16>> stone; // boxes of nodes, from..to
	f32 yaw_degrees;
	bool climbs;
};

const LedgeCase LEDGE_CASES[] = {
	{"a 1-node ledge", {{{2, 1, -5}, {9, 1, 5}}}, -90, true},
	{"a 1-node ledge met at an angle", {{{2, 1, -5}, {9, 1, 5}}}, -60, true},
	{"a single node in the way", {{{2, 1, 0}, {2, 1, 0}}}, -90, true},
	{"a 2-node wall", {{{2, 1, -5}, {9, 2, 5}}}, -90, false},
	{"a 1-node gap between the ledge and a ceiling",
			{{{2, 1, -5}, {9, 1, 5}}, {{2, 3, -5}, {9, 3, 5}}}, -90, false},
	{"a ceiling over the player, no room to rise",
			{{{2, 1, -5}, {9, 1, 5}}, {{-3, 3, -5}, {1, 3, 5}}}, -90, false},
};

} // namespace

// Walking into a ledge a node high goes on over it without a stop and
// without a jump; a taller one, or one without room above, stops the walk.
TEST_F(MovementTest, WalkingStepsUpOneNodeAndNoMore)
{
	for (const LedgeCase &c : LEDGE_CASES) {
		SCOPED_TRACE(c.name);
		m_map->fill(v3s16(-16, 1, -16), v3s16(31, 15, 31), MapNode(MATERIAL_AIR));
		for (const std::pair<v3s16, v3s16> &box : c.stone)
			fill(box.first, box.second);
		m_player->setPosition(v3f(0, 5, 0));
		m_player->speed = v3f(0, 0, 0);
		settle();
		hold(m_receiver, KEY_KEY_W, true);
		f32 slowest = 1e9f, highest = 0;
		for (int i = 0; i < 60; i++) {
			f32 x = m_player->getPosition().X;
			frame(c.yaw_degrees);
			// After the speed has built up, every frame gains ground.
			if (i > 15)
				slowest = std::min(slowest, (m_player->getPosition().X - x) / FRAME_S);
			highest = std::max(highest, m_player->getPosition().Y);
		}
		hold(m_receiver, KEY_KEY_W, false);
		f32 along_x = PLAYER_WALK_SPEED * std::cos((c.yaw_degrees + 90) * core::DEGTORAD);
		if (c.climbs) {
			EXPECT_GT(slowest, 0.9f * along_x);
			EXPECT_NEAR(highest, 15.0f, PLAYER_COLLISION_TOLERANCE);
			EXPECT_GT(m_player->getPosition().X, 20.0f);
		} else {
			EXPECT_LT(m_player->getPosition().X, 15.0f);
			EXPECT_LT(highest, 5.0f + PLAYER_COLLISION_TOLERANCE);
		}
	}
}

// Pressed on a tall wall beside it while walking into a ledge at an
// angle, the body is stopped on both axes and cannot rise where the
// wall is; it steps up along the ledge alone.
TEST_F(MovementTest, StepsUpAlongALedgeBesideAWallItPressesOn)
{
	fill(v3s16(2, 1, -5), v3s16(9, 1, 0));
	fill(v3s16(-5, 1, 1), v3s16(9, 3, 1));
	m_player->setPosition(v3f(0, 5, 5 - PLAYER_HALF_WIDTH));
	f32 highest = 0;
	for (int i = 0; i < 100; i++) {
		m_player->speed.X = 30;
		m_player->speed.Z = 20;
		m_env.step(0.01f);
		highest = std::max(highest, m_player->getPosition().Y);
	}
	EXPECT_NEAR(highest, 15.0f, PLAYER_COLLISION_TOLERANCE);
	EXPECT_GT(m_player->getPosition().X, 25.0f);
}

// A remote body keeps the exact collision rule: its owner brings it onto
// ledges.
TEST_F(MovementTest, RemoteBodiesDoNotStepUp)
{
	fill(v3s16(2, 1, -5), v3s16(9, 1, 5));
	Player *remote = new Player(false);
	remote->peer_id = 2;
	remote->setPosition(v3f(0, 5, 3));
	m_env.addPlayer(remote);
	for (int i = 0; i < 60; i++) {
		remote->speed.X = PLAYER_WALK_SPEED;
		m_env.step(FRAME_S);
	}
	EXPECT_LT(remote->getPosition().X, 15.0f);
	EXPECT_FLOAT_EQ(remote->getPosition().Y, 5.0f);
}

// The body rises a node at once; the eyes follow over a few frames, never
// rising by more than a quarter of a node in one, and come to rest at
// their height.
TEST_F(MovementTest, EyesEaseUpAfterAStep)
{
	fill(v3s16(2, 1, -5), v3s16(9, 1, 5));
	f32 eyes = frame(), largest_rise = 0;
	hold(m_receiver, KEY_KEY_W, true);
	for (int i = 0; i < 60; i++) {
		f32 now = frame();
		largest_rise = std::max(largest_rise, now - eyes);
		eyes = now;
	}
	ASSERT_NEAR(m_player->getPosition().Y, 15.0f, PLAYER_COLLISION_TOLERANCE);
	EXPECT_GT(largest_rise, 0.5f);   // the eyes did go up a node
	EXPECT_LT(largest_rise, BS / 4);
	EXPECT_FLOAT_EQ(eyes, m_player->getPosition().Y + PLAYER_EYE_HEIGHT);
}

TEST_F(MovementTest, JumpClearsANodeButNotTwo)
{
	hold(m_receiver, KEY_SPACE, true);
	frame();
	hold(m_receiver, KEY_SPACE, false);
	f32 highest = 0;
	for (int i = 0; i < 60; i++) {
		frame();
		highest = std::max(highest, m_player->getPosition().Y - 5.0f);
	}
	EXPECT_GT(highest, 1.2f * BS);
	EXPECT_LT(highest, 1.4f * BS);
	EXPECT_TRUE(m_player->touching_ground);
}

// Building a pillar works every time: clicking as early as 0.12 s before
// the top of the jump and as late as 0.12 s after, with the server's copy
// of the body told at 20 phases of the jump, both the client's check and
// the server's pass, and the player lands on the node.
TEST(Pillaring, JumpAndPlaceBelowSucceedsEveryTime)
{
	pillarscript::PillarScript script;
	const int TRIALS = 20;
	for (int i = 0; i < TRIALS; i++) {
		pillarscript::Trial t = script.trial(i, TRIALS, 0.12f);
		EXPECT_TRUE(t.client_ok) << "trial " << i;
		EXPECT_TRUE(t.server_ok) << "trial " << i;
		EXPECT_TRUE(t.landed) << "trial " << i;
	}
}

// Flying: no gravity; the jump key rises, the down key sinks, and with
// neither the body hovers where it is.
TEST_F(MovementTest, FlyingRisesSinksAndHovers)
{
	m_player->flying = true;
	struct Phase
	{
		std::initializer_list<EKEY_CODE> held;
		f32 seconds;
		f32 rise_per_s; // over the last half of the phase
	} phases[] = {
		{{KEY_SPACE}, 1.0f, PLAYER_FLY_SPEED},
		{{}, 1.0f, 0},
		{{KEY_LSHIFT}, 0.5f, -PLAYER_FLY_SPEED},
		{{}, 2.0f, 0},
	};
	for (const Phase &p : phases) {
		for (EKEY_CODE code : p.held)
			hold(m_receiver, code, true);
		int frames = (int)std::lround(p.seconds / FRAME_S);
		f32 half_way = 0;
		for (int i = 0; i < frames; i++) {
			if (i == frames / 2)
				half_way = m_player->getPosition().Y;
			frame();
		}
		f32 rise = (m_player->getPosition().Y - half_way) / (FRAME_S * (frames - frames / 2));
		EXPECT_NEAR(rise, p.rise_per_s, 1.0f) << "after " << p.seconds << " s";
		for (EKEY_CODE code : p.held)
			hold(m_receiver, code, false);
	}
	EXPECT_GT(m_player->getPosition().Y, 5.0f + 2 * BS);
	m_player->flying = false;
	for (int i = 0; i < 120; i++)
		frame();
	EXPECT_NEAR(m_player->getPosition().Y, 5.0f, 1.0f) << "falls again once fly mode is off";
}

namespace
{

// A pool in the floor: water in nodes y -5..-1 over stone at y -6 (its top
// at world height -55), x -10..1 and z -5..5; the water's surface is at
// -5, a node below the floor's top (5) that stands round it as its shore.
class WaterTest : public MovementTest
{
protected:
	WaterTest()
	{
		m_map->fill(v3s16(-10, -5, -5), v3s16(1, 0, 5), MapNode(MATERIAL_AIR));
		m_map->fill(v3s16(-10, -5, -5), v3s16(1, -1, 5), MapNode(MATERIAL_WATER));
	}

	// Frames for `seconds` with the keys held; returns the lowest and the
	// highest feet on the way.
	std::pair<f32, f32> swim(f32 seconds, std::initializer_list<EKEY_CODE> keys, f32 yaw = -90)
	{
		for (EKEY_CODE k : keys)
			hold(m_receiver, k, true);
		f32 low = 1e9f, high = -1e9f;
		for (int i = 0; i < (int)std::lround(seconds / FRAME_S); i++) {
			frame(yaw);
			low = std::min(low, m_player->getPosition().Y);
			high = std::max(high, m_player->getPosition().Y);
		}
		for (EKEY_CODE k : keys)
			hold(m_receiver, k, false);
		return {low, high};
	}

	// Vertical speed of the feet over the next second, world units per second.
	f32 riseOverASecond(std::initializer_list<EKEY_CODE> keys)
	{
		f32 y = m_player->getPosition().Y;
		swim(1.0f, keys);
		return m_player->getPosition().Y - y;
	}

	const f32 SURFACE = -5.0f;
	const f32 POOL_FLOOR = -55.0f;
};

} // namespace

// A body falls into water, is braked within a node, sinks slowly, and comes
// to stand on the pool's floor without passing through it.
TEST_F(WaterTest, FallingInSinksSlowlyToTheFloor)
{
	m_player->setPosition(v3f(-50, 30, 0));
	settle();
	swim(1.0f, {});
	ASSERT_TRUE(m_player->in_water);
	EXPECT_GT(m_player->getPosition().Y, SURFACE - 3 * BS) << "braked within a few nodes";
	EXPECT_NEAR(riseOverASecond({}), -PLAYER_SINK_SPEED, 0.5f);
	EXPECT_FLOAT_EQ(m_player->speed.Y, -PLAYER_SINK_SPEED);
	// The last sub-step before the floor stops within its own travel.
	swim(6.0f, {});
	EXPECT_NEAR(m_player->getPosition().Y, POOL_FLOOR, 0.1f);
	EXPECT_TRUE(m_player->touching_ground);
	std::pair<f32, f32> standing = swim(2.0f, {});
	EXPECT_GT(standing.first, POOL_FLOOR - 0.01f);
}

// Holding jump swims up from the floor at the swimming speed, and at the
// surface the body bobs with its feet about the water's top; walking in
// water goes at the water's pace.
TEST_F(WaterTest, JumpSwimsUpAndTheBodyBobsAtTheSurface)
{
	m_player->setPosition(v3f(-50, POOL_FLOOR, 0));
	settle();
	EXPECT_NEAR(riseOverASecond({KEY_SPACE}), PLAYER_SWIM_SPEED, 2.0f);
	swim(2.0f, {KEY_SPACE});
	std::pair<f32, f32> bob = swim(3.0f, {KEY_SPACE});
	EXPECT_GT(bob.first, SURFACE - 3.0f);
	EXPECT_LT(bob.second, SURFACE + 3.0f);

	m_player->setPosition(v3f(-90, POOL_FLOOR, 0));
	settle();
	f32 x = m_player->getPosition().X;
	swim(1.0f, {KEY_KEY_W});
	f32 pace = PLAYER_WALK_SPEED * PLAYER_WATER_PACE_FACTOR;
	EXPECT_NEAR(m_player->getPosition().X - x, pace, 0.15f * pace);
	EXPECT_FLOAT_EQ(m_player->speed.X, pace);
}

// At a shore a node over the water, swimming toward it with jump held
// climbs out onto it; without jump the body stays in the water.
TEST_F(WaterTest, SwimmingUpAtAShoreClimbsOut)
{
	for (bool jump : {false, true}) {
		SCOPED_TRACE(jump ? "with jump" : "without jump");
		m_player->setPosition(v3f(0, SURFACE - 8, 0));
		m_player->speed = v3f(0, 0, 0);
		settle();
		if (jump)
			swim(3.0f, {KEY_KEY_W, KEY_SPACE});
		else
			swim(3.0f, {KEY_KEY_W});
		swim(1.0f, {KEY_KEY_W});
		if (jump) {
			EXPECT_NEAR(m_player->getPosition().Y, 5.0f, 0.1f);
			EXPECT_GT(m_player->getPosition().X, 2 * BS);
			EXPECT_FALSE(m_player->in_water);
		} else {
			EXPECT_LT(m_player->getPosition().Y, SURFACE);
			EXPECT_TRUE(m_player->in_water);
		}
	}
}

// The server's copy of a player: water does not hold it up either, so a
// swimmer's reported place is where the server's body goes on from.
TEST_F(WaterTest, RemoteBodiesSinkInWaterToo)
{
	Player *remote = new Player(false);
	remote->peer_id = 2;
	remote->setPosition(v3f(-50, SURFACE, 3));
	m_env.addPlayer(remote);
	for (int i = 0; i < 60; i++)
		m_env.step(FRAME_S);
	EXPECT_TRUE(remote->in_water);
	EXPECT_LT(remote->getPosition().Y, SURFACE - 0.5f * PLAYER_SINK_SPEED);
	EXPECT_GT(remote->getPosition().Y, SURFACE - 2 * PLAYER_SINK_SPEED);
}
