/*
 * Holds the overlay's state and draws it, built round one table of slots: its length bounds
 * selection and wraps scrolling, and its order sets the texture list, the slot positions and the
 * names. The selection and the frame statistics change through select, scroll and add, which need
 * no device. Drawing reads that state and leaves it as it was: draw puts down the crosshair, then
 * the bar, then the debug box, so later parts cover earlier ones. The debug box is split out of
 * the text that debug_text builds, where a newline ends each line.
 */
#include "hud.h"

#include "mapnode.h"
#include "paths.h"

#include <irrlicht.h>

#include <algorithm>
#include <cwchar>

// The materials a player places, in the order of the bar; the names and
// textures are the material table's. The first four are those every peer
// knows.
#define SLOT(m) {m, material_def(m).name}
const HotbarSlot HOTBAR_SLOTS[] = {
	SLOT(MATERIAL_STONE), SLOT(MATERIAL_GRASS), SLOT(MATERIAL_WATER), SLOT(MATERIAL_LIGHT),
	SLOT(MATERIAL_DIRT), SLOT(MATERIAL_SAND), SLOT(MATERIAL_GRAVEL), SLOT(MATERIAL_COBBLESTONE),
	SLOT(MATERIAL_BRICK), SLOT(MATERIAL_WOOD), SLOT(MATERIAL_LEAVES), SLOT(MATERIAL_GLASS),
};
#undef SLOT
// Counted here because the header declares the array without a size. Scrolling, layout and drawing
// all go by this count, so a new row widens the bar without other changes here.
const u32 HOTBAR_SLOT_COUNT = sizeof(HOTBAR_SLOTS) / sizeof(HOTBAR_SLOTS[0]);

const char *material_name(u8 material)
{
	for (const HotbarSlot &slot : HOTBAR_SLOTS)
		if (slot.material == material)
			return slot.name;
	return nullptr;
}

bool Hotbar::select(u32 index)
{
	// Choosing the slot already selected counts as no change, so it does not restart the time the
	// name shows.
	if (index >= HOTBAR_SLOT_COUNT || index == m_selected)
		return false;
	m_selected = index;
	m_since_change_s = 0;
	return true;
}

bool Hotbar::scroll(s32 steps)
{
	s32 n = (s32)HOTBAR_SLOT_COUNT;
	// The remainder keeps the sign of steps, so n is added to keep the sum from going negative.
	// With 12 slots, -1 from slot 0 gives (0 - 1 + 12) % 12 = 11, while 12 steps land on slot 0
	// again and select reports no change.
	s32 index = ((s32)m_selected + steps % n + n) % n;
	return select((u32)index);
}

void FrameJitter::add(f32 dtime)
{
	// Smoothed from the first frame's time, not from 0, which would take
	// hundreds of frames to leave.
	m_avg = m_frames++ == 0 ? dtime : dtime * 0.01f + m_avg * 0.99f;
	// Measured against an average that already includes this frame, so the first frame's jitter is
	// 0.
	f32 jitter = dtime - m_avg;
	m_high = std::max(m_high, jitter);
	m_low = std::min(m_low, jitter);
	// The first frame closes a window at once, so figures show from the start.
	m_window_s += dtime;
	if (m_window_s > 0) {
		// Subtracting the length, not zeroing, carries the overshoot into the next window: a first
		// frame of 0.016 s leaves -2.984 s, and the window closes once the sum is above 0 again.
		m_window_s -= 3.0f;
		m_high_shown = m_high;
		m_low_shown = m_low;
		// Both restart from 0, so the low shown is never above 0 and the high never below it.
		m_high = m_low = 0;
	}
}

std::wstring debug_text(const DebugFigures &f)
{
	wchar_t line[160];
	std::wstring text;
	auto add = [&](int written) {
		// swprintf returns a negative number when the text does not fit the buffer. The line is
		// then left blank but keeps its newline, so the lines after it stay in place.
		if (written > 0)
			text += line;
		text += L'\n';
	};
	add(swprintf(line, 160, L"FPS %u, %.1f ms a frame (jitter %+.1f to %+.1f ms)", f.fps,
			f.frametime_s * 1000, f.jitter_min_s * 1000, f.jitter_max_s * 1000));
	add(swprintf(line, 160, L"Position %.1f, %.1f, %.1f", f.position_nodes.X, f.position_nodes.Y,
			f.position_nodes.Z));
	if (!f.pointed) {
		add(swprintf(line, 160, L"Pointing at nothing"));
	} else if (const char *name = material_name(f.pointed_material)) {
		// In a wide format %s takes a narrow string and %ls a wide one, hence %s for the name here
		// and %ls for the range mode below.
		add(swprintf(line, 160, L"Pointing at %d, %d, %d: %s", f.pointed->X, f.pointed->Y,
				f.pointed->Z, name));
	} else {
		add(swprintf(line, 160, L"Pointing at %d, %d, %d: material %u", f.pointed->X, f.pointed->Y,
				f.pointed->Z, (unsigned)f.pointed_material));
	}
	if (f.range_all)
		add(swprintf(line, 160, L"Viewing range: all that is loaded (R)"));
	else
		add(swprintf(line, 160, L"Viewing range %d nodes, %ls", f.viewing_range_nodes,
				f.range_fixed ? L"fixed" : L"automatic"));
	if (f.rtt_s)
		add(swprintf(line, 160, L"Round trip %.0f ms", *f.rtt_s * 1000));
	else
		add(swprintf(line, 160, L"Round trip not measured yet"));
	add(swprintf(line, 160, L"Players %u", f.player_count));
	return text;
}

namespace
{

// The slot's side grows with the screen, pixels.
const s32 SLOT_SIZE_MIN = 32, SLOT_SIZE_MAX = 64;
const s32 SLOT_GAP = 4;
const s32 SLOT_FRAME = 3;
const s32 HOTBAR_MARGIN_BOTTOM = 8;

const video::SColor WHITE(255, 255, 255, 255);
const video::SColor SLOT_BACKGROUND(150, 0, 0, 0);
const video::SColor SLOT_SELECTED(255, 255, 255, 255);
// The glowing block has no texture: a pale tile, brighter at the top.
const video::SColor LIGHT_TILE_TOP(255, 255, 255, 230);
const video::SColor LIGHT_TILE_BOTTOM(255, 250, 235, 170);
const video::SColor DEBUG_BACKGROUND(140, 0, 0, 0);
const video::SColor TEXT_SHADOW(255, 0, 0, 0);

core::rect<s32> to_rect(const HudRect &r)
{
	return core::rect<s32>(r.left, r.top, r.right, r.bottom);
}

} // namespace

HudRect hotbar_slot_rect(u32 screen_width, u32 screen_height, u32 index)
{
	// On 800 by 600 the side is 600 / 12 = 50, so 12 slots and 11 gaps take 644 pixels. Slot 0
	// then starts at x = (800 - 644) / 2 = 78, slot 1 at 132, and the top is 600 - 8 - 50 = 542.
	s32 size = std::clamp((s32)screen_height / 12, SLOT_SIZE_MIN, SLOT_SIZE_MAX);
	s32 n = (s32)HOTBAR_SLOT_COUNT;
	s32 total = n * size + (n - 1) * SLOT_GAP;
	s32 left = ((s32)screen_width - total) / 2 + (s32)index * (size + SLOT_GAP);
	s32 top = (s32)screen_height - HOTBAR_MARGIN_BOTTOM - size;
	return HudRect{left, top, left + size, top + size};
}

Hud::Hud(IrrlichtDevice *device) : m_device(device)
{
	video::IVideoDriver *driver = device->getVideoDriver();
	for (const HotbarSlot &slot : HOTBAR_SLOTS) {
		const char *file = material_def(slot.material).texture;
		// A null is pushed too, since drawHotbar looks textures up by slot index and a skipped
		// entry would shift the later pictures.
		m_textures.push_back(file != nullptr ? driver->getTexture(bin_path(file).c_str()) : nullptr);
	}
}

void Hud::draw(const Hotbar &hotbar, const DebugFigures *figures)
{
	core::dimension2d<u32> screen = m_device->getVideoDriver()->getScreenSize();
	drawCrosshair((s32)screen.Width, (s32)screen.Height);
	drawHotbar(hotbar, screen.Width, screen.Height);
	if (m_debug_shown && figures != nullptr)
		drawDebug(*figures);
}

void Hud::drawCrosshair(s32 width, s32 height)
{
	video::IVideoDriver *driver = m_device->getVideoDriver();
	s32 cx = width / 2, cy = height / 2;
	// Two pixels thick, so that it stays seen on any texture.
	driver->draw2DRectangle(WHITE,
			core::rect<s32>(cx - CROSSHAIR_ARM, cy - 1, cx + CROSSHAIR_ARM + 1, cy + 1));
	driver->draw2DRectangle(WHITE,
			core::rect<s32>(cx - 1, cy - CROSSHAIR_ARM, cx + 1, cy + CROSSHAIR_ARM + 1));
}

void Hud::drawHotbar(const Hotbar &hotbar, u32 width, u32 height)
{
	video::IVideoDriver *driver = m_device->getVideoDriver();
	for (u32 i = 0; i < HOTBAR_SLOT_COUNT; i++) {
		core::rect<s32> slot = to_rect(hotbar_slot_rect(width, height, i));
		// The whole slot is filled first and the tile then covers all but a rim of SLOT_FRAME
		// pixels. That rim is what marks the selected slot.
		driver->draw2DRectangle(i == hotbar.selected() ? SLOT_SELECTED : SLOT_BACKGROUND, slot);
		core::rect<s32> tile(slot.UpperLeftCorner.X + SLOT_FRAME, slot.UpperLeftCorner.Y + SLOT_FRAME,
				slot.LowerRightCorner.X - SLOT_FRAME, slot.LowerRightCorner.Y - SLOT_FRAME);
		if (video::ITexture *texture = m_textures[i]) {
			core::dimension2d<u32> size = texture->getOriginalSize();
			// Leaves and glass show the slot through their clear pixels.
			driver->draw2DImage(texture, tile,
					core::rect<s32>(0, 0, (s32)size.Width, (s32)size.Height), nullptr, nullptr,
					true);
		} else {
			driver->draw2DRectangle(tile, LIGHT_TILE_TOP, LIGHT_TILE_TOP, LIGHT_TILE_BOTTOM,
					LIGHT_TILE_BOTTOM);
		}
	}
	if (!hotbar.nameShowing())
		return;
	gui::IGUIFont *font = m_device->getGUIEnvironment()->getSkin()->getFont();
	core::stringw name(HOTBAR_SLOTS[hotbar.selected()].name);
	core::dimension2d<u32> text = font->getDimension(name.c_str());
	HudRect first = hotbar_slot_rect(width, height, 0);
	// The name sits one gap above the bar, in a rectangle as wide as the screen so that the font
	// can centre it.
	s32 bottom = first.top - SLOT_GAP;
	core::rect<s32> where(0, bottom - (s32)text.Height, (s32)width, bottom);
	// The shadow is the same text one pixel right and down, and must go first so that the white
	// text lies over it.
	font->draw(name, where + core::position2d<s32>(1, 1), TEXT_SHADOW, true, false);
	font->draw(name, where, WHITE, true, false);
}

void Hud::drawDebug(const DebugFigures &figures)
{
	video::IVideoDriver *driver = m_device->getVideoDriver();
	gui::IGUIFont *font = m_device->getGUIEnvironment()->getSkin()->getFont();
	std::wstring text = debug_text(figures);
	std::vector<std::wstring> lines;
	// Only text closed by a newline becomes a line; anything after the last newline would be
	// dropped.
	for (size_t start = 0, end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1)
		lines.push_back(text.substr(start, end - start));
	// All lines are measured before anything is drawn, because the background must go under the
	// text and its size depends on the widest and the tallest line.
	s32 line_height = 0, widest = 0;
	for (const std::wstring &line : lines) {
		core::dimension2d<u32> size = font->getDimension(line.c_str());
		line_height = std::max(line_height, (s32)size.Height);
		widest = std::max(widest, (s32)size.Width);
	}
	const s32 x = 5, y = 5, pad = 4;
	driver->draw2DRectangle(DEBUG_BACKGROUND, core::rect<s32>(x, y, x + widest + 2 * pad,
			y + (s32)lines.size() * line_height + 2 * pad));
	for (size_t i = 0; i < lines.size(); i++) {
		s32 top = y + pad + (s32)i * line_height;
		font->draw(lines[i].c_str(), core::rect<s32>(x + pad, top, x + pad + widest, top + line_height),
				WHITE);
	}
}
