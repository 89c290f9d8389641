#include "input.h"

#include <irrlicht.h>

#include <X11/Xlib.h>

namespace
{

// The movement key table: action, then the engine keys that hold it. The
// engine reports the left and right Shift and Control keys apart on some
// systems and as one on others.
const struct
{
	MoveKey action;
	EKEY_CODE keys[3];
	int count;
} MOVE_KEY_TABLE[] = {
	{MOVE_FORWARD, {KEY_KEY_W}, 1},
	{MOVE_BACKWARD, {KEY_KEY_S}, 1},
	{MOVE_LEFT, {KEY_KEY_A}, 1},
	{MOVE_RIGHT, {KEY_KEY_D}, 1},
	{MOVE_JUMP, {KEY_SPACE}, 1},
	{MOVE_DOWN, {KEY_LSHIFT, KEY_RSHIFT, KEY_SHIFT}, 3},
	{MOVE_SPRINT, {KEY_LCONTROL, KEY_RCONTROL, KEY_CONTROL}, 3},
};

} // namespace

MoveKeys held_move_keys(const std::function<bool(EKEY_CODE)> &is_down)
{
	MoveKeys keys;
	for (const auto &row : MOVE_KEY_TABLE)
		for (int i = 0; i < row.count; i++)
			keys.held[row.action] = keys.held[row.action] || is_down(row.keys[i]);
	return keys;
}

void turn_view(ViewAngles &view, s32 dx, s32 dy)
{
	view.yaw -= dx * MOUSE_DEGREES_PER_PIXEL;
	view.pitch += dy * MOUSE_DEGREES_PER_PIXEL;
	view.pitch = core::clamp(view.pitch, -PITCH_LIMIT, PITCH_LIMIT);
}

void mouse_look(Pointer &pointer, ViewAngles &view, bool turn)
{
	core::position2d<s32> pos = pointer.getPosition();
	s32 dx = pos.X - MOUSE_CENTRE_X, dy = pos.Y - MOUSE_CENTRE_Y;
	if (turn)
		turn_view(view, dx, dy);
	if (dx != 0 || dy != 0)
		pointer.moveBy(-dx, -dy);
}

namespace
{

// Asks the X server where the pointer is now, rather than the last motion
// event the engine has seen, so that what was counted and what is moved
// back agree.
class X11Pointer : public Pointer
{
public:
	X11Pointer(Display *display, Window window) : m_display(display), m_window(window) {}

	core::position2d<s32> getPosition() override
	{
		Window root, child;
		int root_x, root_y, x = MOUSE_CENTRE_X, y = MOUSE_CENTRE_Y;
		unsigned int mask;
		XQueryPointer(m_display, m_window, &root, &child, &root_x, &root_y, &x, &y, &mask);
		return core::position2d<s32>(x, y);
	}

	void moveBy(s32 dx, s32 dy) override
	{
		XWarpPointer(m_display, None, None, 0, 0, 0, 0, dx, dy);
		XFlush(m_display);
	}

private:
	Display *m_display; // the engine's connection; not owned
	Window m_window;
};

// Without X only the engine's absolute positioning is there.
class EnginePointer : public Pointer
{
public:
	explicit EnginePointer(gui::ICursorControl *cursor) : m_cursor(cursor) {}

	core::position2d<s32> getPosition() override
	{
		m_last = m_cursor->getPosition();
		return m_last;
	}

	void moveBy(s32 dx, s32 dy) override { m_cursor->setPosition(m_last.X + dx, m_last.Y + dy); }

private:
	gui::ICursorControl *m_cursor; // the device's; not owned
	core::position2d<s32> m_last;
};

} // namespace

std::unique_ptr<Pointer> make_window_pointer(IrrlichtDevice *device)
{
	const video::SExposedVideoData &data = device->getVideoDriver()->getExposedVideoData();
	Display *display = (Display *)data.OpenGLLinux.X11Display;
	if (device->getVideoDriver()->getDriverType() == video::EDT_OPENGL && display != nullptr)
		return std::unique_ptr<Pointer>(new X11Pointer(display, (Window)data.OpenGLLinux.X11Window));
	return std::unique_ptr<Pointer>(new EnginePointer(device->getCursorControl()));
}
