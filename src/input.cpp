/*
 * Turns key codes and pointer motion into what the game acts on. Engine codes are first reduced to
 * bindable ones, with left and right modifiers merged; bindings store that form, and names are
 * made from it and read back into it. Movement keys are polled through the bindings, while matches
 * tests a single reported key. Mouse look reads a Pointer's offset from the centre, turns the view
 * and moves the pointer back, whichever of the two Pointer classes make_window_pointer chose.
 */
#include "input.h"

#include <irrlicht.h>

#include <X11/Xlib.h>

#include <cctype>

// Indexed by KeyAction, so the rows must keep the enum's order: the movement keys first, then the
// two that act on a press.
const KeyActionInfo KEY_ACTIONS[KEY_ACTION_COUNT] = {
	{"key_forward", L"Forward", KEY_KEY_W},
	{"key_backward", L"Backward", KEY_KEY_S},
	{"key_left", L"Left", KEY_KEY_A},
	{"key_right", L"Right", KEY_KEY_D},
	{"key_jump", L"Jump / fly up", KEY_SPACE},
	{"key_down", L"Fly down", KEY_SHIFT},
	{"key_sprint", L"Sprint", KEY_CONTROL},
	{"key_fly", L"Fly mode", FLY_KEY},
	{"key_range_all", L"Full range", KEY_KEY_R},
};

namespace
{

// The keys that stand for a pair: the pair's code, then its left and right
// keys.
const EKEY_CODE KEY_PAIRS[][3] = {
	{KEY_SHIFT, KEY_LSHIFT, KEY_RSHIFT},
	{KEY_CONTROL, KEY_LCONTROL, KEY_RCONTROL},
	{KEY_MENU, KEY_LMENU, KEY_RMENU},
};

// The names of the bindable keys besides letters, digits, F1 to F12 and the
// keypad's digits, which are named by rule below.
const struct
{
	EKEY_CODE key;
	const char *name;
} KEY_NAMES[] = {
	{KEY_SPACE, "Space"}, {KEY_TAB, "Tab"}, {KEY_RETURN, "Enter"}, {KEY_BACK, "Backspace"},
	{KEY_SHIFT, "Shift"}, {KEY_CONTROL, "Control"}, {KEY_MENU, "Alt"}, {KEY_CAPITAL, "CapsLock"},
	{KEY_LEFT, "Left"}, {KEY_RIGHT, "Right"}, {KEY_UP, "Up"}, {KEY_DOWN, "Down"},
	{KEY_INSERT, "Insert"}, {KEY_DELETE, "Delete"}, {KEY_HOME, "Home"}, {KEY_END, "End"},
	{KEY_PRIOR, "PageUp"}, {KEY_NEXT, "PageDown"},
	{KEY_MULTIPLY, "Keypad*"}, {KEY_ADD, "Keypad+"}, {KEY_SUBTRACT, "Keypad-"},
	{KEY_DECIMAL, "Keypad."}, {KEY_DIVIDE, "Keypad/"},
	{KEY_PLUS, "+"}, {KEY_COMMA, ","}, {KEY_MINUS, "-"}, {KEY_PERIOD, "."},
	{KEY_OEM_1, ";"}, {KEY_OEM_2, "/"}, {KEY_OEM_3, "`"}, {KEY_OEM_4, "["},
	{KEY_OEM_5, "\\"}, {KEY_OEM_6, "]"}, {KEY_OEM_7, "'"},
};

bool same_name(const std::string &a, const std::string &b)
{
	if (a.size() != b.size())
		return false;
	// The casts matter because tolower is undefined for negative values other than EOF, which a
	// plain char may hold.
	for (size_t i = 0; i < a.size(); i++)
		if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
			return false;
	return true;
}

} // namespace

KeyBindings::KeyBindings()
{
	for (int i = 0; i < KEY_ACTION_COUNT; i++)
		key[i] = KEY_ACTIONS[i].default_key;
}

void KeyBindings::bind(int action, EKEY_CODE new_key)
{
	// This must run before the assignment below, while key[action] still holds the old key. With
	// Forward on W and Jump on Space, binding Jump to W gives Forward Space. Binding an action to
	// its own key changes nothing.
	for (EKEY_CODE &other : key)
		if (other == new_key)
			other = key[action];
	key[action] = new_key;
}

bool KeyBindings::matches(int action, EKEY_CODE reported) const
{
	std::optional<EKEY_CODE> bound = bindable_key(reported);
	return bound && *bound == key[action];
}

std::optional<EKEY_CODE> bindable_key(EKEY_CODE reported)
{
	// The pairs come before the name test because the left and right codes have no name of their
	// own and would be refused there.
	for (const auto &pair : KEY_PAIRS)
		if (reported == pair[1] || reported == pair[2])
			return pair[0];
	if (key_name(reported).empty())
		return std::nullopt;
	return reported;
}

std::string key_name(EKEY_CODE key)
{
	// The engine's codes for letters and digits equal their ASCII characters, so the code itself
	// is the name.
	if ((key >= KEY_KEY_A && key <= KEY_KEY_Z) || (key >= KEY_KEY_0 && key <= KEY_KEY_9))
		return std::string(1, (char)key);
	if (key >= KEY_F1 && key <= KEY_F12)
		return "F" + std::to_string(key - KEY_F1 + 1);
	if (key >= KEY_NUMPAD0 && key <= KEY_NUMPAD9)
		return "Keypad" + std::to_string(key - KEY_NUMPAD0);
	for (const auto &row : KEY_NAMES)
		if (row.key == key)
			return row.name;
	return "";
}

std::optional<EKEY_CODE> key_from_name(const std::string &name)
{
	// Codes without a name yield "" from key_name, so an empty name would otherwise match the
	// first of them.
	if (name.empty())
		return std::nullopt;
	for (int code = 0; code < KEY_KEY_CODES_COUNT; code++) {
		EKEY_CODE key = (EKEY_CODE)code;
		if (same_name(key_name(key), name))
			return key;
	}
	return std::nullopt;
}

MoveKeys held_move_keys(const std::function<bool(EKEY_CODE)> &is_down, const KeyBindings &bindings)
{
	MoveKeys keys;
	for (int action = 0; action < MOVE_KEY_COUNT; action++) {
		EKEY_CODE bound = bindings.key[action];
		bool held = is_down(bound);
		// A pair counts as held if the engine reports its common code or either side, as systems
		// differ in which they send.
		for (const auto &pair : KEY_PAIRS)
			if (pair[0] == bound)
				held = held || is_down(pair[1]) || is_down(pair[2]);
		keys.held[action] = held;
	}
	return keys;
}

void turn_view(ViewAngles &view, s32 dx, s32 dy, const MouseFeel &feel)
{
	// Moving right lowers the yaw: 10 pixels at 0.2 degrees take off 2. The yaw is not wrapped
	// here, whereas the pitch is clamped below.
	view.yaw -= dx * feel.degrees_per_pixel;
	view.pitch += (feel.invert ? -dy : dy) * feel.degrees_per_pixel;
	view.pitch = core::clamp(view.pitch, -PITCH_LIMIT, PITCH_LIMIT);
}

void mouse_look(Pointer &pointer, ViewAngles &view, bool turn, const MouseFeel &feel)
{
	core::position2d<s32> pos = pointer.getPosition();
	// With the pointer at (330, 236) the offset is (10, -4), and the move back is (-10, 4).
	s32 dx = pos.X - MOUSE_CENTRE_X, dy = pos.Y - MOUSE_CENTRE_Y;
	if (turn)
		turn_view(view, dx, dy, feel);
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
		// The server is asked directly and answers with x and y relative to the window; the other
		// results are required by the call but not used.
		XQueryPointer(m_display, m_window, &root, &child, &root_x, &root_y, &x, &y, &mask);
		return core::position2d<s32>(x, y);
	}

	void moveBy(s32 dx, s32 dy) override
	{
		// With no destination window, XWarpPointer moves the pointer by an offset from its current
		// place, so motion since the read is kept.
		XWarpPointer(m_display, None, None, 0, 0, 0, 0, dx, dy);
		// Sends the buffered request now instead of whenever Xlib next empties its buffer.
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
		// Remembered because moveBy works from this reading, so getPosition must be called before
		// it. In mouse_look the result is then exactly the centre.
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
	// The X11 fields are meaningful only under the OpenGL driver, so the display is not used until
	// the driver type is checked. Either pointer borrows from the device and must not be used
	// after it is gone.
	if (device->getVideoDriver()->getDriverType() == video::EDT_OPENGL && display != nullptr)
		return std::unique_ptr<Pointer>(new X11Pointer(display, (Window)data.OpenGLLinux.X11Window));
	return std::unique_ptr<Pointer>(new EnginePointer(device->getCursorControl()));
}
