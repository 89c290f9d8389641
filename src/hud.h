#pragma once
// The heads-up display drawn over the world each frame: the crosshair, the
// hotbar of placeable materials with the selected one highlighted (and its
// name, for a moment after it changes), and the debug overlay that F3
// turns on. The hotbar's selection is plain state, kept apart from the
// drawing so that it can be driven without a window. Main thread only.

#include "types.h"

#include <optional>
#include <string>
#include <vector>

namespace irr
{
class IrrlichtDevice;
namespace video
{
class ITexture;
}
} // namespace irr

// One slot of the hotbar: the material it places and the name a player
// reads. Its picture is the material's texture (material_def), or
// a plain light tile where the material has none.
struct HotbarSlot
{
	u8 material;
	const char *name;
};

// The slots in their order on the bar; keys 1-9 pick the first nine.
extern const HotbarSlot HOTBAR_SLOTS[];
extern const u32 HOTBAR_SLOT_COUNT;

// The name of a material for a player, or null for an id no slot places.
const char *material_name(u8 material);

// How long the selected material's name shows after the selection changes
// (and after the start), seconds.
const f32 HOTBAR_NAME_SHOW_S = 2.0f;

// Which slot is selected, and for how long. Starts on the first slot with
// its name showing.
class Hotbar
{
public:
	// Selects the slot at index (0 is the first) when there is one; an
	// index past the last changes nothing. Returns whether it changed.
	bool select(u32 index);
	// Moves the selection by steps slots (positive toward the end),
	// wrapping round at both ends. Returns whether it changed.
	bool scroll(s32 steps);

	u32 selected() const { return m_selected; }
	u8 material() const { return HOTBAR_SLOTS[m_selected].material; }

	// Ages the name's showing by dtime seconds.
	void step(f32 dtime) { m_since_change_s += dtime; }
	// Whether the selected material's name is still showing.
	bool nameShowing() const { return m_since_change_s < HOTBAR_NAME_SHOW_S; }

private:
	u32 m_selected = 0;
	f32 m_since_change_s = 0;
};

// What the debug overlay shows, gathered by the game loop each frame it
// is on. Positions in nodes.
struct DebugFigures
{
	u32 fps = 0;
	f32 frametime_s = 0;         // smoothed
	f32 jitter_min_s = 0;        // lowest and highest difference of a frame
	f32 jitter_max_s = 0;        // from the smoothed time, last 3 s
	v3f position_nodes;          // the local player's feet
	std::optional<v3s16> pointed; // the node the view points at
	u8 pointed_material = 0;
	s16 viewing_range_nodes = 0;
	bool range_all = false;      // the full range, not the distance
	bool range_fixed = false;    // set on the settings screen, not automatic
	std::optional<f32> rtt_s;    // round trip to the server, once measured
	u32 player_count = 0;        // the local player included
};

// The overlay's lines, one per '\n'.
std::wstring debug_text(const DebugFigures &figures);

// The lowest and highest difference between a frame's time and the
// smoothed frame time, over windows of 3 s.
class FrameJitter
{
public:
	// One frame that took dtime seconds.
	void add(f32 dtime);
	f32 average() const { return m_avg; }
	f32 low() const { return m_low_shown; }
	f32 high() const { return m_high_shown; }

private:
	f32 m_avg = 0, m_low = 0, m_high = 0, m_low_shown = 0, m_high_shown = 0;
	f32 m_window_s = 0;
	u32 m_frames = 0;
};

// Pixel rectangle, right and bottom exclusive.
struct HudRect
{
	s32 left, top, right, bottom;
};

// Where the slot at index is drawn on a screen of the size, frame
// included: a row at the bottom centre, wider on larger screens.
HudRect hotbar_slot_rect(u32 screen_width, u32 screen_height, u32 index);
// The half length of each crosshair arm, pixels.
const s32 CROSSHAIR_ARM = 10;

// The overlay on one device (not owned), which must outlive it. The
// textures come from the device's texture cache, loaded before.
class Hud
{
public:
	explicit Hud(irr::IrrlichtDevice *device);

	// F3: shows or hides the debug overlay. Off at first.
	void toggleDebug() { m_debug_shown = !m_debug_shown; }
	bool debugShown() const { return m_debug_shown; }

	// Draws the whole overlay into the scene being drawn; figures only
	// while the debug overlay is on.
	void draw(const Hotbar &hotbar, const DebugFigures *figures);

private:
	void drawCrosshair(s32 width, s32 height);
	void drawHotbar(const Hotbar &hotbar, u32 width, u32 height);
	void drawDebug(const DebugFigures &figures);

	irr::IrrlichtDevice *m_device;
	// One per slot, null where the material has none; the driver owns them.
	std::vector<irr::video::ITexture *> m_textures;
	bool m_debug_shown = false;
};
