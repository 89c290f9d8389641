// Mouse look against a pointer that the user keeps moving while the game
// reads and recentres it.

#include "input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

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
		f32 yaw, pitch; // after turning from (0, 0)
	} cases[] = {
		{10, 0, -2, 0},
		{-10, 0, 2, 0},
		{0, 20, 0, 4},       // down looks down
		{0, 1000, 0, 89.9f}, // however far it moves
		{0, -1000, 0, -89.9f},
	};
	for (const Case &c : cases) {
		ViewAngles view;
		turn_view(view, c.dx, c.dy);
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
