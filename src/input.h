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

// Reads the movement keys through is_down (whether an engine key is held).
MoveKeys held_move_keys(const std::function<bool(EKEY_CODE)> &is_down);

// Pressing it turns fly mode on or off.
const EKEY_CODE FLY_KEY = KEY_KEY_K;

// The mouse pointer of the game's window, in window pixels.
class Pointer
{
public:
	virtual ~Pointer() = default;
	virtual core::position2d<s32> getPosition() = 0;
	// Moves the pointer by (dx, dy) pixels from where it is at that moment.
	virtual void moveBy(s32 dx, s32 dy) = 0;
};

// Turns the view for a pointer motion of (dx, dy) pixels: right turns
// right, down looks down.
void turn_view(ViewAngles &view, s32 dx, s32 dy);

// One frame of mouse look. The pointer's offset from the centre turns the
// view unless `turn` is false (the first frame after the window became
// active, when the pointer may be anywhere); either way the pointer is moved
// back by that offset.
void mouse_look(Pointer &pointer, ViewAngles &view, bool turn);

// The pointer of the device's window. With an X11 display it is moved
// relatively through Xlib; the engine's cursor control can only put it at a
// position, which loses the motion since it was read.
std::unique_ptr<Pointer> make_window_pointer(IrrlichtDevice *device);
