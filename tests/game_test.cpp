/*
 * Feeds hand-made key and mouse events to the input receiver and checks what the game makes of
 * them. For walking, each table case holds its keys down on a new receiver, passes that to walk()
 * with a player in a set state, and compares the speed that comes out. For the hotbar, each case
 * sends a series of events to one receiver and compares the selected slot after every step. The
 * other tests look at the receiver's held keys, click flags and toggles. Escape differs from
 * these: it sets a global, which outlives the receiver.
 */
#include "game.h"

#include "input.h"
#include "player.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace
{

// Sends one key change. OnEvent has to return false, which in Irrlicht leaves the event
// unabsorbed, so every call checks that too.
void key(MyEventReceiver &receiver, EKEY_CODE code, bool down)
{
	SEvent event = {};
	event.EventType = EET_KEY_INPUT_EVENT;
	event.KeyInput.Key = code;
	event.KeyInput.PressedDown = down;
	EXPECT_FALSE(receiver.OnEvent(event));
}

void mouse(MyEventReceiver &receiver, EMOUSE_INPUT_EVENT what)
{
	SEvent event = {};
	event.EventType = EET_MOUSE_INPUT_EVENT;
	event.MouseInput.Event = what;
	EXPECT_FALSE(receiver.OnEvent(event));
}

struct WalkCase
{
	const char *name;
	// The list does not own its codes. They live in an array that lasts as long as the table entry
	// the list is written in, so cases have to be built in place; a list assigned later would
	// dangle.
	std::initializer_list<EKEY_CODE> held;
	// At 0 W leads to +Z, at 90 to -X.
	f32 yaw_degrees;
	bool on_ground;
	bool flying;
	v3f speed_before;
	// With speed changing by at most 400 a second, 0.05 allows a change of 20 and shows the limit,
	// while 1 allows 400, enough to reach any speed in the table.
	f32 dtime;
	v3f speed_after;
};

// The share of each axis when 40 is split evenly over two: about 28.28, as 28.28 squared twice
// over is 40 squared.
const f32 DIAGONAL = 40 / 1.41421356f;

// The limit holds for each axis by itself: with no key and 0.05 s, X falls from 30 to 10 while Z
// needs only 5 to get from -5 to 0. Walking leaves Y alone except for a jump; flying steers Y as
// well, and does not share the speed between rising and moving sideways, hence 128 on both.
const WalkCase WALK_CASES[] = {
	{"W from rest, limited by the acceleration", {KEY_KEY_W}, 0, true, false, v3f(0, 0, 0), 0.05f,
			v3f(0, 0, 20)},
	{"W reaches the walking speed", {KEY_KEY_W}, 0, true, false, v3f(0, 0, 30), 0.05f,
			v3f(0, 0, 40)},
	{"S backward", {KEY_KEY_S}, 0, true, false, v3f(0, 0, 0), 1, v3f(0, 0, -40)},
	{"A and D sideways", {KEY_KEY_A}, 0, true, false, v3f(0, 0, 0), 1, v3f(-40, 0, 0)},
	{"W turned by the yaw", {KEY_KEY_W}, 90, true, false, v3f(0, 0, 0), 1, v3f(-40, 0, 0)},
	{"W and D together: the diagonal is no faster", {KEY_KEY_W, KEY_KEY_D}, 0, true, false,
			v3f(0, 0, 0), 1, v3f(DIAGONAL, 0, DIAGONAL)},
	{"W and S cancel", {KEY_KEY_W, KEY_KEY_S}, 0, true, false, v3f(0, 0, 0), 1, v3f(0, 0, 0)},
	{"no key: the speed decays by at most 400 a second", {}, 0, true, false, v3f(30, -7, -5), 0.05f,
			v3f(10, -7, 0)},
	{"space on the ground jumps", {KEY_SPACE}, 0, true, false, v3f(0, 0, 0), 0.05f,
			v3f(0, PLAYER_JUMP_SPEED, 0)},
	{"space in the air does nothing", {KEY_SPACE}, 0, false, false, v3f(0, -20, 0), 0.05f,
			v3f(0, -20, 0)},
	{"left Control sprints", {KEY_KEY_W, KEY_LCONTROL}, 0, true, false, v3f(0, 0, 0), 1,
			v3f(0, 0, 64)},
	{"right Control too, backward", {KEY_KEY_S, KEY_RCONTROL}, 0, true, false, v3f(0, 0, 0), 1,
			v3f(0, 0, -64)},
	{"sprint alone does not move", {KEY_CONTROL}, 0, true, false, v3f(0, 0, 0), 1,
			v3f(0, 0, 0)},
	{"flying: W at the flying speed", {KEY_KEY_W}, 0, false, true, v3f(0, 0, 0), 1,
			v3f(0, 0, 80)},
	{"flying: space rises, no jump", {KEY_SPACE}, 0, true, true, v3f(0, 0, 0), 1,
			v3f(0, 80, 0)},
	{"flying: shift sinks", {KEY_LSHIFT}, 0, false, true, v3f(0, 0, 0), 0.05f,
			v3f(0, -20, 0)},
	{"flying: no key slows to a hover", {}, 0, false, true, v3f(10, -30, 0), 0.05f,
			v3f(0, -10, 0)},
	{"flying and sprinting", {KEY_KEY_D, KEY_SPACE, KEY_LCONTROL}, 0, false, true,
			v3f(0, 0, 0), 1, v3f(128, 128, 0)},
	{"shift while walking does nothing", {KEY_LSHIFT}, 0, true, false, v3f(0, -3, 0), 1,
			v3f(0, -3, 0)},
};

} // namespace

TEST(WalkTest, HeldKeysToSpeed)
{
	for (const WalkCase &c : WALK_CASES) {
		SCOPED_TRACE(c.name);
		// A new receiver for each case, so that no key stays held from the one before.
		MyEventReceiver receiver;
		for (EKEY_CODE code : c.held)
			key(receiver, code, true);
		Player player(true);
		player.touching_ground = c.on_ground;
		player.flying = c.flying;
		player.speed = c.speed_before;
		walk(player, receiver, c.yaw_degrees, c.dtime);
		// A tolerance, because DIAGONAL and a turn by the yaw are not exact in f32.
		EXPECT_NEAR(player.speed.X, c.speed_after.X, 1e-3f);
		EXPECT_NEAR(player.speed.Y, c.speed_after.Y, 1e-3f);
		EXPECT_NEAR(player.speed.Z, c.speed_after.Z, 1e-3f);
	}
}

TEST(EventReceiverTest, KeysAreHeldUntilReleased)
{
	MyEventReceiver receiver;
	EXPECT_FALSE(receiver.IsKeyDown(KEY_KEY_W));
	key(receiver, KEY_KEY_W, true);
	EXPECT_TRUE(receiver.IsKeyDown(KEY_KEY_W));
	key(receiver, KEY_KEY_W, false);
	EXPECT_FALSE(receiver.IsKeyDown(KEY_KEY_W));
	// A code past the table is passed over.
	key(receiver, KEY_KEY_CODES_COUNT, true);
}

// The release and the movement come first, while both flags are still false; after a press, a flag
// they set wrongly would go unnoticed.
TEST(EventReceiverTest, ButtonsGoingDownAreClicks)
{
	MyEventReceiver receiver;
	mouse(receiver, EMIE_LMOUSE_LEFT_UP);
	mouse(receiver, EMIE_MOUSE_MOVED);
	EXPECT_FALSE(receiver.leftclicked);
	EXPECT_FALSE(receiver.rightclicked);
	mouse(receiver, EMIE_LMOUSE_PRESSED_DOWN);
	EXPECT_TRUE(receiver.leftclicked);
	EXPECT_FALSE(receiver.rightclicked);
	mouse(receiver, EMIE_RMOUSE_PRESSED_DOWN);
	EXPECT_TRUE(receiver.rightclicked);
}

// One input to the receiver and the slot selected after it.
struct SelectionStep
{
	enum
	{
		PRESS,   // the key goes down
		RELEASE, // the key comes up
		WHEEL,   // the wheel turns by `wheel` (positive is up)
	} what;
	// Read for PRESS and RELEASE only; wheel steps fill it with KEY_KEY_CODES_COUNT.
	EKEY_CODE key;
	f32 wheel;
	// Counted from 0, so key 3 gives 2.
	u32 selected;
};

struct SelectionCase
{
	const char *name;
	std::vector<SelectionStep> steps; // from a new receiver, on the first slot
};

void wheel(MyEventReceiver &receiver, f32 delta)
{
	SEvent event = {};
	event.EventType = EET_MOUSE_INPUT_EVENT;
	event.MouseInput.Event = EMIE_MOUSE_WHEEL;
	event.MouseInput.Wheel = delta;
	EXPECT_FALSE(receiver.OnEvent(event));
}

TEST(EventReceiverTest, NumberKeysTheWheelAndFSelectTheSlot)
{
	ASSERT_EQ(HOTBAR_SLOT_COUNT, 12u) << "the cases below are written for twelve slots";
	const auto P = SelectionStep::PRESS, R = SelectionStep::RELEASE, W = SelectionStep::WHEEL;
	// Slots run from 0 to 11: wheel down from 8 gives 9, 10, 11 and then 0, and wheel up from 0
	// gives 11. Each step starts from the slot the previous one left, so the order within a case
	// matters.
	const SelectionCase cases[] = {
		{"1-9 pick the first nine slots",
				{{P, KEY_KEY_3, 0, 2}, {P, KEY_KEY_1, 0, 0}, {P, KEY_KEY_4, 0, 3},
						{P, KEY_KEY_9, 0, 8}, {P, KEY_KEY_2, 0, 1}}},
		{"wheel down goes along the bar and wraps to the first",
				{{W, KEY_KEY_CODES_COUNT, -1, 1}, {P, KEY_KEY_9, 0, 8},
						{W, KEY_KEY_CODES_COUNT, -1, 9}, {W, KEY_KEY_CODES_COUNT, -1, 10},
						{W, KEY_KEY_CODES_COUNT, -1, 11}, {W, KEY_KEY_CODES_COUNT, -1, 0}}},
		{"wheel up goes back and wraps to the last",
				{{W, KEY_KEY_CODES_COUNT, 1, 11}, {W, KEY_KEY_CODES_COUNT, 1, 10},
						{W, KEY_KEY_CODES_COUNT, -1, 11}}},
		{"F goes along and wraps", {{P, KEY_KEY_9, 0, 8}, {P, KEY_KEY_F, 0, 9},
				{P, KEY_KEY_F, 0, 10}, {P, KEY_KEY_F, 0, 11}, {P, KEY_KEY_F, 0, 0}}},
		{"the ways mix: F after a number key goes on from it",
				{{P, KEY_KEY_4, 0, 3}, {P, KEY_KEY_F, 0, 4}, {W, KEY_KEY_CODES_COUNT, 1, 3}}},
		{"releases, a still wheel, 0 and the keypad select nothing",
				{{P, KEY_KEY_3, 0, 2}, {R, KEY_KEY_1, 0, 2}, {R, KEY_KEY_F, 0, 2},
						{W, KEY_KEY_CODES_COUNT, 0, 2}, {P, KEY_KEY_0, 0, 2},
						{P, KEY_NUMPAD1, 0, 2}}},
	};
	for (const SelectionCase &c : cases) {
		SCOPED_TRACE(c.name);
		MyEventReceiver receiver;
		EXPECT_EQ(receiver.hotbar.selected(), 0u);
		for (size_t i = 0; i < c.steps.size(); i++) {
			const SelectionStep &step = c.steps[i];
			if (step.what == SelectionStep::WHEEL)
				wheel(receiver, step.wheel);
			else
				key(receiver, step.key, step.what == SelectionStep::PRESS);
			EXPECT_EQ(receiver.hotbar.selected(), step.selected) << "step " << i;
			// The material has to follow the selection, not just the index. The expected slot
			// indexes the table here, so it must stay below HOTBAR_SLOT_COUNT.
			EXPECT_EQ(receiver.hotbar.material(), HOTBAR_SLOTS[step.selected].material);
		}
	}
}

TEST(EventReceiverTest, PressesToggleTheRangeFlyingAndTheOverlayAndEnd)
{
	MyEventReceiver receiver;
	// R, the fly key and F3 are left to the game loop, which toggles its
	// client's range, its player's fly mode and the debug overlay; two
	// presses before it looks cancel out.
	for (EKEY_CODE code : {KEY_KEY_R, FLY_KEY, KEY_F3}) {
		// A reference, so the checks below see the receiver's own flag change.
		bool &toggle = code == KEY_KEY_R ? receiver.toggle_range_all
				: code == FLY_KEY      ? receiver.toggle_fly
									   : receiver.toggle_debug;
		// One receiver serves all three keys, so this also shows that the earlier keys left this
		// flag alone.
		EXPECT_FALSE(toggle);
		key(receiver, code, true);
		EXPECT_TRUE(toggle);
		key(receiver, code, false);
		EXPECT_TRUE(toggle);
		key(receiver, code, true);
		EXPECT_FALSE(toggle);
	}
	EXPECT_FALSE(receiver.toggle_range_all || receiver.toggle_fly || receiver.toggle_debug)
			<< "each toggles only its own";

	EXPECT_FALSE(g_esc_pressed);
	key(receiver, KEY_ESCAPE, true);
	EXPECT_TRUE(g_esc_pressed);
	// Put back by hand, since the global would otherwise stay set for later tests in the same
	// process.
	g_esc_pressed = false;
}
