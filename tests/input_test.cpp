// Mouse look against a pointer that the user keeps moving while the game
// reads and recentres it.

#include "input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <deque>
#include <vector>

namespace
{

// A pointer whose user moves it right after each read, the worst moment: the
// motion lands between the game's read and its move back.
class BusyPointer : public Pointer
{
public:
	core::position2d<s32> getPosition() override
	{
		core::position2d<s32> seen = m_pos;
		if (!m_moves.empty()) {
			m_pos += m_moves.front();
			m_moves.pop_front();
		}
		return seen;
	}
	void moveBy(s32 dx, s32 dy) override { m_pos += core::position2d<s32>(dx, dy); }

	void userMove(s32 dx, s32 dy) { m_moves.push_back(core::position2d<s32>(dx, dy)); }
	bool idle() const { return m_moves.empty(); }
	core::position2d<s32> position() const { return m_pos; }

private:
	core::position2d<s32> m_pos{MOUSE_CENTRE_X, MOUSE_CENTRE_Y};
	std::deque<core::position2d<s32>> m_moves;
};

} // namespace

TEST(MouseLook, MovesThatCancelOutLeaveTheViewAsItWas)
{
	BusyPointer pointer;
	ViewAngles view;
	for (int i = 0; i < 20; i++) {
		pointer.userMove(100, 30);
		pointer.userMove(-100, -30);
	}
	// A frame may see several moves or none.
	for (int frame = 0; frame < 100 && !pointer.idle(); frame++)
		mouse_look(pointer, view, true);
	mouse_look(pointer, view, true);
	EXPECT_LT(std::fabs(view.yaw), 1.0f);
	EXPECT_LT(std::fabs(view.pitch), 1.0f);
	EXPECT_EQ(pointer.position(), core::position2d<s32>(MOUSE_CENTRE_X, MOUSE_CENTRE_Y));

	// Every pixel counts once: 20 moves of +100 turn by 20 * 100 * 0.2.
	for (int i = 0; i < 20; i++)
		pointer.userMove(100, 0);
	for (int frame = 0; frame < 100; frame++)
		mouse_look(pointer, view, true);
	EXPECT_NEAR(view.yaw, -400.0f, 0.01f);
}

TEST(MouseLook, TurnsAndClampsAndSkipsTheFirstFrame)
{
	struct Case
	{
		s32 dx, dy;
		MouseFeel feel;
		f32 yaw, pitch; // after turning from (0, 0)
	} cases[] = {
		{10, 0, {}, -2, 0},
		{-10, 0, {}, 2, 0},
		{0, 20, {}, 0, 4},       // down looks down
		{0, 1000, {}, 0, 89.9f}, // however far it moves
		{0, -1000, {}, 0, -89.9f},
		{10, 20, {0.5f, false}, -5, 10},
		{10, 20, {0.5f, true}, -5, -10}, // inverted, down looks up
	};
	for (const Case &c : cases) {
		ViewAngles view;
		turn_view(view, c.dx, c.dy, c.feel);
		EXPECT_FLOAT_EQ(view.yaw, c.yaw) << c.dx << "," << c.dy;
		EXPECT_FLOAT_EQ(view.pitch, c.pitch) << c.dx << "," << c.dy;
	}

	// A pointer found far away when the window becomes active turns
	// nothing, and is brought back.
	BusyPointer pointer;
	pointer.moveBy(300, -200);
	ViewAngles view;
	mouse_look(pointer, view, false);
	EXPECT_EQ(view.yaw, 0);
	EXPECT_EQ(view.pitch, 0);
	EXPECT_EQ(pointer.position(), core::position2d<s32>(MOUSE_CENTRE_X, MOUSE_CENTRE_Y));
}

TEST(KeyBindings, HeldMovementKeysGoThroughTheBindings)
{
	KeyBindings rebound;
	rebound.bind(MOVE_FORWARD, KEY_UP);
	rebound.bind(MOVE_JUMP, KEY_KEY_J);
	rebound.bind(MOVE_SPRINT, KEY_SHIFT); // Fly down takes Control in its place
	rebound.bind(MOVE_LEFT, KEY_KEY_D);   // Right takes A
	struct Case
	{
		const char *name;
		const KeyBindings &bindings;
		std::vector<EKEY_CODE> held;
		std::vector<MoveKey> moves;
	} cases[] = {
		{"defaults", KeyBindings(), {KEY_KEY_W, KEY_SPACE, KEY_LCONTROL}, {MOVE_FORWARD, MOVE_JUMP, MOVE_SPRINT}},
		{"either Shift is the pair", KeyBindings(), {KEY_RSHIFT}, {MOVE_DOWN}},
		{"the old keys do nothing", rebound, {KEY_KEY_W, KEY_SPACE}, {}},
		{"the new ones do", rebound, {KEY_UP, KEY_KEY_J}, {MOVE_FORWARD, MOVE_JUMP}},
		{"swapped pairs", rebound, {KEY_LSHIFT, KEY_CONTROL}, {MOVE_SPRINT, MOVE_DOWN}},
		{"swapped keys", rebound, {KEY_KEY_D}, {MOVE_LEFT}},
		{"swapped keys, the other way", rebound, {KEY_KEY_A}, {MOVE_RIGHT}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MoveKeys keys = held_move_keys(
				[&](EKEY_CODE k) { return std::find(c.held.begin(), c.held.end(), k) != c.held.end(); },
				c.bindings);
		for (int m = 0; m < MOVE_KEY_COUNT; m++)
			EXPECT_EQ(keys[(MoveKey)m], std::find(c.moves.begin(), c.moves.end(), m) != c.moves.end())
					<< KEY_ACTIONS[m].config_name;
	}
	// Every action keeps a key of its own.
	for (int a = 0; a < KEY_ACTION_COUNT; a++)
		for (int b = a + 1; b < KEY_ACTION_COUNT; b++)
			EXPECT_NE(rebound.key[a], rebound.key[b]) << a << " " << b;
	EXPECT_TRUE(rebound.matches(ACTION_FLY, FLY_KEY));
	EXPECT_TRUE(rebound.matches(MOVE_SPRINT, KEY_RSHIFT));
	EXPECT_FALSE(rebound.matches(MOVE_SPRINT, KEY_RCONTROL));
}

TEST(KeyBindings, EveryNamedKeyReadsBackAndEscapeIsNotBindable)
{
	int named = 0;
	for (int code = 0; code < KEY_KEY_CODES_COUNT; code++) {
		EKEY_CODE key = (EKEY_CODE)code;
		std::string name = key_name(key);
		if (name.empty())
			continue;
		named++;
		EXPECT_EQ(key_from_name(name), key) << name;
		EXPECT_EQ(bindable_key(key), key) << name;
	}
	EXPECT_GT(named, 80);
	EXPECT_EQ(key_from_name("pageup"), KEY_PRIOR);
	EXPECT_EQ(key_from_name("f12"), KEY_F12);
	EXPECT_EQ(bindable_key(KEY_LMENU), KEY_MENU);
	for (const char *bad : {"", "Escape", "Esc", "LShift", "F13", "WW"})
		EXPECT_EQ(key_from_name(bad), std::nullopt) << bad;
	EXPECT_EQ(bindable_key(KEY_ESCAPE), std::nullopt);
	EXPECT_EQ(bindable_key(KEY_LWIN), std::nullopt);
}
