#pragma once
// Mouse look: the mouse turns the view's yaw and pitch. The pointer is kept
// near a fixed point of the window: each frame reads how far it is from
// there, turns the view by that much and moves the pointer back by the same
// amount, relative to wherever it is by then, so motion that arrives between
// the read and the move stays for the next frame. Main thread only.

#include "types.h"

#include <Keycodes.h>
#include <position2d.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace irr
{
class IrrlichtDevice;
}

// The pointer is kept at this point of the window, whatever its size.
const s32 MOUSE_CENTRE_X = 320, MOUSE_CENTRE_Y = 240;
const f32 MOUSE_DEGREES_PER_PIXEL = 0.2f;
// Pitch stays within +-this many degrees, so the view never turns over.
const f32 PITCH_LIMIT = 89.9f;

// Where the view looks, degrees: yaw 0 looks along +Z, positive pitch looks
// down.
struct ViewAngles
{
	f32 yaw = 0;
	f32 pitch = 0;
};

// What the held movement keys ask of the local player.
enum MoveKey
{
	MOVE_FORWARD,
	MOVE_BACKWARD,
	MOVE_LEFT,
	MOVE_RIGHT,
	MOVE_JUMP,   // jump; flying, rise
	MOVE_DOWN,   // flying, sink
	MOVE_SPRINT,
	MOVE_KEY_COUNT
};

// The movement keys held in one frame.
struct MoveKeys
{
	bool held[MOVE_KEY_COUNT] = {};
	bool operator[](MoveKey key) const { return held[key]; }
};

// Everything a key is bound to: the held movement keys (MoveKey's values),
// then the keys that act as they go down.
enum KeyAction
{
	ACTION_FLY = MOVE_KEY_COUNT, // turns fly mode on or off
	ACTION_RANGE_ALL,            // turns the full viewing range on or off
	KEY_ACTION_COUNT
};

// One row per KeyAction, in its order: the name in the settings file, the
// label on the settings screen, the key it has until it is bound again.
struct KeyActionInfo
{
	const char *config_name;
	const wchar_t *label;
	EKEY_CODE default_key;
};
extern const KeyActionInfo KEY_ACTIONS[KEY_ACTION_COUNT];

// Pressing it turns fly mode on or off, unless it is bound again.
const EKEY_CODE FLY_KEY = KEY_KEY_K;

// The key of each action. Shift, Control and Alt are bound as either of
// their two keys (KEY_SHIFT, KEY_CONTROL, KEY_MENU), since the engine tells
// left from right on some systems and not on others.
struct KeyBindings
{
	// The default keys.
	KeyBindings();

	// Binds action (a KeyAction) to key, as bindable_key gives it. Another
	// action that had the key takes this action's old one, so that no key
	// does two things and every action keeps a key.
	void bind(int action, EKEY_CODE key);
	// Whether an engine key as reported is the key of action.
	bool matches(int action, EKEY_CODE reported) const;

	EKEY_CODE key[KEY_ACTION_COUNT];
};

// The key a binding holds for a key as the engine reports it (the left or
// right Shift, Control or Alt become the pair), or nothing for a key that
// cannot be bound: Escape, which opens the menu, and keys without a name.
std::optional<EKEY_CODE> bindable_key(EKEY_CODE reported);

// A bindable key's name as the settings screen shows it and the settings
// file holds it ("W", "Space", "Shift"); "" for any other code.
std::string key_name(EKEY_CODE key);
// The bindable key of a name as key_name writes it, in any letter case.
std::optional<EKEY_CODE> key_from_name(const std::string &name);

// Reads the movement keys through is_down (whether an engine key is held),
// each through its binding.
MoveKeys held_move_keys(const std::function<bool(EKEY_CODE)> &is_down,
		const KeyBindings &bindings = KeyBindings());

// The mouse pointer of the game's window, in window pixels.
class Pointer
{
public:
	virtual ~Pointer() = default;
	virtual core::position2d<s32> getPosition() = 0;
	// Moves the pointer by (dx, dy) pixels from where it is at that moment.
	virtual void moveBy(s32 dx, s32 dy) = 0;
};

// How the mouse turns the view: degrees per pixel of motion, and whether
// moving it down looks up.
struct MouseFeel
{
	f32 degrees_per_pixel = MOUSE_DEGREES_PER_PIXEL;
	bool invert = false;
};

// Turns the view for a pointer motion of (dx, dy) pixels: right turns
// right, down looks down (up when inverted).
void turn_view(ViewAngles &view, s32 dx, s32 dy, const MouseFeel &feel = MouseFeel());

// One frame of mouse look. The pointer's offset from the centre turns the
// view unless `turn` is false (the first frame after the window became
// active, when the pointer may be anywhere); either way the pointer is moved
// back by that offset.
void mouse_look(Pointer &pointer, ViewAngles &view, bool turn, const MouseFeel &feel = MouseFeel());

// The pointer of the device's window. With an X11 display it is moved
// relatively through Xlib; the engine's cursor control can only put it at a
// position, which loses the motion since it was read.
std::unique_ptr<Pointer> make_window_pointer(IrrlichtDevice *device);
