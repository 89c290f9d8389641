/*
 * Draws a pause page and a settings page with Irrlicht's GUI and turns input into changes of the
 * settings. build creates both pages for one screen size, updateTexts copies the settings into the
 * controls, and show makes the page in m_page the visible one. OnEvent passes keys to onKey and
 * GUI events to onGuiEvent, which write straight into m_settings.current() and raise m_changed for
 * takeSettingsChanged to collect. Changes count at once, but reach the disk only through
 * leaveSettings. Positions come from the rect functions, so a new screen size needs a new build.
 */
#include "menu.h"

#include "debug.h"
#include "settings.h"

#include <irrlicht.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace
{

// The ids of the menu's elements; a key binding's button is
// ID_KEY_FIRST + its action.
enum ElementId
{
	// The first three follow the order of PauseButton and PAUSE_LABELS, because buildPause gives
	// button b the id ID_RESUME + b.
	ID_RESUME = 0x4d00,
	ID_SETTINGS,
	ID_QUIT,
	ID_SENSITIVITY,
	ID_INVERT,
	ID_FOV,
	ID_RANGE_AUTO,
	ID_RANGE,
	ID_FULLSCREEN,
	ID_BACK,
	// Must stay last: the key buttons use the ids from here upwards, so an entry after it would
	// share its id with the second key's button.
	ID_KEY_FIRST,
};

const s32 PAUSE_BUTTON_W = 200, PAUSE_BUTTON_H = 32, PAUSE_BUTTON_GAP = 12;
// The settings screen: two columns of rows, settings on the left and keys
// on the right.
const s32 COLUMN_W_MAX = 340, COLUMN_GAP = 20, ROW_H = 30, ROW_INNER_H = 24;
// Rows 0 to 10: the title is in row 0 and the Back button in row 10.
const s32 SETTINGS_ROWS = 11;
// The mouse sensitivity's scroll bar counts hundredths of a degree per
// pixel.
const f32 SENSITIVITY_SCALE = 100.0f;
const video::SColor SHADE(170, 0, 0, 0);
const s32 FIXED_RANGE_START_NODES = 64;

const wchar_t *const PAUSE_LABELS[PAUSE_BUTTON_COUNT] = {L"Resume", L"Settings", L"Quit"};
const wchar_t *const WAITING_FOR_KEY = L"press a key";

s32 column_width(core::dimension2d<u32> screen)
{
	// A screen 800 wide gives min(340, 380) = 340, one 640 wide gives 300. The width is made
	// signed first, so that a tiny screen gives a negative number and not a huge unsigned one.
	return std::min(COLUMN_W_MAX, (s32)screen.Width / 2 - COLUMN_GAP);
}

// Row `row` of the left (column 0) or right column.
core::rect<s32> row_rect(int column, int row, core::dimension2d<u32> screen)
{
	s32 w = column_width(screen);
	// At a width of 800 the left column spans 50 to 390 and the right one 410 to 750, with
	// COLUMN_GAP between them.
	s32 x = (s32)screen.Width / 2 + (column == 0 ? -w - COLUMN_GAP / 2 : COLUMN_GAP / 2);
	// Centres the rows: at a height of 600 they start at (600 - 330) / 2 = 135. The floor of 10
	// keeps the title on a low screen.
	s32 top = std::max((s32)10, ((s32)screen.Height - SETTINGS_ROWS * ROW_H) / 2);
	s32 y = top + row * ROW_H;
	return core::rect<s32>(x, y, x + w, y + ROW_INNER_H);
}

// A key's row: its label on the left, its button on the right.
s32 key_label_width(const core::rect<s32> &r)
{
	return r.getWidth() * 3 / 5;
}

core::rect<s32> label_part(const core::rect<s32> &r)
{
	// Ends 4 pixels before the button: in a row 340 wide the label takes 200 and the button the
	// last 136.
	return core::rect<s32>(r.UpperLeftCorner.X, r.UpperLeftCorner.Y,
			r.UpperLeftCorner.X + key_label_width(r) - 4, r.LowerRightCorner.Y);
}

core::rect<s32> button_part(const core::rect<s32> &r)
{
	return core::rect<s32>(r.UpperLeftCorner.X + key_label_width(r), r.UpperLeftCorner.Y,
			r.LowerRightCorner.X, r.LowerRightCorner.Y);
}

core::stringw widen(const std::string &s)
{
	return core::stringw(s.c_str());
}

} // namespace

core::rect<s32> pause_button_rect(PauseButton button, core::dimension2d<u32> screen)
{
	// Three buttons of 32 and two gaps of 12 make 120, so at a height of 600 they start at 240,
	// 284 and 328.
	s32 total = PAUSE_BUTTON_COUNT * PAUSE_BUTTON_H + (PAUSE_BUTTON_COUNT - 1) * PAUSE_BUTTON_GAP;
	s32 x = (s32)screen.Width / 2 - PAUSE_BUTTON_W / 2;
	s32 y = (s32)screen.Height / 2 - total / 2 + button * (PAUSE_BUTTON_H + PAUSE_BUTTON_GAP);
	return core::rect<s32>(x, y, x + PAUSE_BUTTON_W, y + PAUSE_BUTTON_H);
}

// Rows 1, 4 and 7 are missing from the table because they hold the labels of the scroll bars in
// rows 2, 5 and 8. A control that moves must keep clear of those, of the title and of Back.
core::rect<s32> setting_control_rect(SettingControl control, core::dimension2d<u32> screen)
{
	// The left column's row of each control; its label is the row above a
	// scroll bar.
	const int ROWS[SETTING_CONTROL_COUNT] = {2, 3, 5, 6, 8, 9};
	return row_rect(0, ROWS[control], screen);
}

core::rect<s32> key_button_rect(int action, core::dimension2d<u32> screen)
{
	// Row 0 of the right column is its heading, so action 0 is in row 1.
	return button_part(row_rect(1, 1 + action, screen));
}

core::rect<s32> back_button_rect(core::dimension2d<u32> screen)
{
	return row_rect(0, SETTINGS_ROWS - 1, screen);
}

Menu::Menu(IrrlichtDevice *device, SettingsStore &settings) : m_device(device), m_settings(settings)
{
	build(device->getVideoDriver()->getScreenSize());
}

Menu::~Menu()
{
	removeElements();
}

// Removing a page also removes its child elements, so the pointers to the single controls are
// stale until buildSettings sets them again. Only the page pointers are cleared, which makes a
// second call harmless.
void Menu::removeElements()
{
	if (m_pause != nullptr)
		m_pause->remove();
	if (m_settings_page != nullptr)
		m_settings_page->remove();
	m_pause = m_settings_page = nullptr;
}

// The order matters: updateTexts writes to elements that buildSettings makes, and show comes last
// because both new pages start out visible. Keeping m_page lets a rebuild return to the same page.
void Menu::build(core::dimension2d<u32> screen)
{
	removeElements();
	m_built_for = screen;
	buildPause(screen);
	buildSettings(screen);
	updateTexts();
	show(m_page);
}

void Menu::buildPause(core::dimension2d<u32> screen)
{
	gui::IGUIEnvironment *env = m_device->getGUIEnvironment();
	m_pause = env->addTab(core::rect<s32>(0, 0, screen.Width, screen.Height));
	m_pause->setDrawBackground(true);
	m_pause->setBackgroundColor(SHADE);
	core::rect<s32> first = pause_button_rect(PAUSE_RESUME, screen);
	gui::IGUIStaticText *title = env->addStaticText(L"Paused",
			core::rect<s32>(first.UpperLeftCorner.X, first.UpperLeftCorner.Y - 2 * ROW_H,
					first.LowerRightCorner.X, first.UpperLeftCorner.Y - ROW_H),
			false, false, m_pause);
	title->setTextAlignment(gui::EGUIA_CENTER, gui::EGUIA_CENTER);
	for (int b = 0; b < PAUSE_BUTTON_COUNT; b++)
		env->addButton(pause_button_rect((PauseButton)b, screen), m_pause, ID_RESUME + b,
				PAUSE_LABELS[b]);
}

void Menu::buildSettings(core::dimension2d<u32> screen)
{
	gui::IGUIEnvironment *env = m_device->getGUIEnvironment();
	m_settings_page = env->addTab(core::rect<s32>(0, 0, screen.Width, screen.Height));
	m_settings_page->setDrawBackground(true);
	m_settings_page->setBackgroundColor(SHADE);
	gui::IGUIElement *page = m_settings_page;
	auto left = [&](int row) { return row_rect(0, row, screen); };
	auto control = [&](SettingControl c) { return setting_control_rect(c, screen); };
	auto label = [&](SettingControl c) {
		core::rect<s32> r = control(c);
		// Left empty here, since updateTexts writes the value into it.
		return env->addStaticText(L"", r - core::position2d<s32>(0, ROW_H), false, false, page);
	};
	auto scroll = [&](SettingControl c, s32 id, s32 min, s32 max, s32 step) {
		gui::IGUIScrollBar *bar = env->addScrollBar(true, control(c), page, id);
		// The limits have to be set before any setPos, which clamps the position to them.
		bar->setMin(min);
		bar->setMax(max);
		bar->setSmallStep(step);
		bar->setLargeStep(step * 4);
		return bar;
	};
	const Settings &s = m_settings.current();

	env->addStaticText(L"Settings", left(0), false, false, page);
	m_sensitivity_text = label(CONTROL_SENSITIVITY);
	m_sensitivity = scroll(CONTROL_SENSITIVITY, ID_SENSITIVITY,
			(s32)(MOUSE_SENSITIVITY_MIN * SENSITIVITY_SCALE),
			(s32)(MOUSE_SENSITIVITY_MAX * SENSITIVITY_SCALE), 1);
	m_invert = env->addCheckBox(s.invert_mouse, control(CONTROL_INVERT), page, ID_INVERT,
			L"Invert mouse");
	m_fov_text = label(CONTROL_FOV);
	m_fov = scroll(CONTROL_FOV, ID_FOV, FOV_DEGREES_MIN, FOV_DEGREES_MAX, 1);
	// A stored range of 0 stands for the automatic one; there is no separate flag.
	m_range_auto = env->addCheckBox(s.viewing_range_nodes == 0, control(CONTROL_RANGE_AUTO), page,
			ID_RANGE_AUTO, L"Automatic viewing range");
	m_range_text = label(CONTROL_RANGE);
	m_range = scroll(CONTROL_RANGE, ID_RANGE, FIXED_RANGE_MIN_NODES, FIXED_RANGE_MAX_NODES, 8);
	// Where a fixed range starts when the automatic one is turned off.
	m_range->setPos(FIXED_RANGE_START_NODES);
	// The window is made once, at the start.
	m_fullscreen = env->addCheckBox(s.fullscreen, control(CONTROL_FULLSCREEN), page, ID_FULLSCREEN,
			L"Fullscreen (at next start)");
	env->addButton(back_button_rect(screen), page, ID_BACK, L"Back");

	env->addStaticText(L"Keys: click, then press", row_rect(1, 0, screen), false, false, page);
	for (int a = 0; a < KEY_ACTION_COUNT; a++) {
		env->addStaticText(KEY_ACTIONS[a].label, label_part(row_rect(1, 1 + a, screen)), false,
				false, page);
		m_key_buttons[a] = env->addButton(key_button_rect(a, screen), page, ID_KEY_FIRST + a);
	}
}

// The texts and positions of the settings screen from the settings.
void Menu::updateTexts()
{
	const Settings &s = m_settings.current();
	wchar_t text[100];
	swprintf(text, 100, L"Mouse sensitivity: %.2f", s.mouse_sensitivity);
	m_sensitivity_text->setText(text);
	// Adding a half rounds to the nearest step. A product that comes out as 28.99 would otherwise
	// be cut to 28, and the bar would disagree with the setting.
	m_sensitivity->setPos((s32)(s.mouse_sensitivity * SENSITIVITY_SCALE + 0.5f));
	m_invert->setChecked(s.invert_mouse);
	swprintf(text, 100, L"Field of view: %d degrees", s.fov_degrees);
	m_fov_text->setText(text);
	m_fov->setPos(s.fov_degrees);
	// With the automatic range the bar is only disabled and keeps its position, which onGuiEvent
	// reads back as the fixed range when the box is unticked.
	bool automatic = s.viewing_range_nodes == 0;
	m_range_auto->setChecked(automatic);
	m_range->setEnabled(!automatic);
	if (automatic) {
		m_range_text->setText(L"Fixed range: off");
	} else {
		swprintf(text, 100, L"Fixed range: %d nodes", s.viewing_range_nodes);
		m_range_text->setText(text);
		m_range->setPos(s.viewing_range_nodes);
	}
	m_fullscreen->setChecked(s.fullscreen);
	// The temporary strings last until the end of the statement, and setText copies the text, so
	// no pointer outlives them.
	for (int a = 0; a < KEY_ACTION_COUNT; a++)
		m_key_buttons[a]->setText(a == m_rebinding ? core::stringw(WAITING_FOR_KEY).c_str()
												   : widen(key_name(s.keys.key[a])).c_str());
}

void Menu::show(Page page)
{
	m_page = page;
	m_pause->setVisible(page == PAUSE);
	m_settings_page->setVisible(page == SETTINGS);
	m_device->getCursorControl()->setVisible(page != CLOSED);
}

void Menu::open()
{
	// Reset before a possible build, whose updateTexts would otherwise label a button as waiting
	// for a key.
	m_rebinding = -1;
	core::dimension2d<u32> screen = m_device->getVideoDriver()->getScreenSize();
	if (screen != m_built_for)
		build(screen);
	show(PAUSE);
	std::cout << debug_level << log_prefix() << "Game paused" << std::endl;
}

void Menu::close()
{
	// A hidden button that kept the focus would still take Space and Enter.
	m_device->getGUIEnvironment()->setFocus(nullptr);
	show(CLOSED);
	std::cout << debug_level << log_prefix() << "Game resumed" << std::endl;
}

// Drops a key still being awaited and gives its button the old name back. A failed save only logs
// a warning: the changed settings stay in use and the page still closes.
void Menu::leaveSettings()
{
	m_rebinding = -1;
	updateTexts();
	if (!m_settings.save())
		std::cout << log_prefix() << "WARNING: The settings could not be saved to "
				<< m_settings.path() << ": " << std::strerror(errno) << std::endl;
	show(PAUSE);
}

// Reports changes once: several made between two calls give a single true, and the next call gives
// false.
bool Menu::takeSettingsChanged()
{
	bool changed = m_changed;
	m_changed = false;
	return changed;
}

// True means the event is used up. While the menu is closed everything is passed on.
bool Menu::OnEvent(const SEvent &event)
{
	if (m_page == CLOSED)
		return false;
	if (event.EventType == EET_KEY_INPUT_EVENT)
		return onKey(event.KeyInput);
	if (event.EventType == EET_GUI_EVENT)
		return onGuiEvent(event.GUIEvent);
	return false;
}

bool Menu::onKey(const SEvent::SKeyInput &key)
{
	if (m_rebinding >= 0) {
		// The GUI sees none of the keys while one is awaited: Space or
		// Enter would press the focused button again.
		if (!key.PressedDown)
			return true;
		// A key that cannot be bound is swallowed and the wait goes on; Escape ends the wait
		// without a change unless it is bindable itself.
		std::optional<EKEY_CODE> bound = bindable_key(key.Key);
		if (key.Key == KEY_ESCAPE || bound) {
			if (bound) {
				m_settings.current().keys.bind(m_rebinding, *bound);
				m_changed = true;
			}
			m_rebinding = -1;
			updateTexts();
		}
		return true;
	}
	if (key.Key != KEY_ESCAPE)
		return false;
	// Acts on the press alone, so one stroke goes back one page: from settings to pause, or from
	// pause to the game.
	if (key.PressedDown) {
		if (m_page == SETTINGS)
			leaveSettings();
		else
			close();
	}
	return true;
}

bool Menu::onGuiEvent(const SEvent::SGUIEvent &event)
{
	if (event.Caller == nullptr)
		return false;
	Settings &s = m_settings.current();
	s32 id = event.Caller->getID();
	switch (event.EventType) {
	case gui::EGET_BUTTON_CLICKED:
		if (id == ID_RESUME)
			close();
		else if (id == ID_SETTINGS)
			show(SETTINGS);
		else if (id == ID_QUIT)
			m_quit = true;
		else if (id == ID_BACK)
			leaveSettings();
		else if (id >= ID_KEY_FIRST && id < ID_KEY_FIRST + KEY_ACTION_COUNT)
			m_rebinding = id - ID_KEY_FIRST;
		else
			return false;
		// Shows the waiting text on a newly clicked key button and restores the one that waited
		// before. Returning here leaves m_changed alone, as a click by itself alters no setting.
		updateTexts();
		return true;
	case gui::EGET_SCROLL_BAR_CHANGED:
		if (id == ID_SENSITIVITY)
			s.mouse_sensitivity = m_sensitivity->getPos() / SENSITIVITY_SCALE;
		else if (id == ID_FOV)
			s.fov_degrees = m_fov->getPos();
		else if (id == ID_RANGE)
			s.viewing_range_nodes = (s16)m_range->getPos();
		else
			return false;
		break;
	case gui::EGET_CHECKBOX_CHANGED:
		if (id == ID_INVERT)
			s.invert_mouse = m_invert->isChecked();
		else if (id == ID_RANGE_AUTO)
			s.viewing_range_nodes = m_range_auto->isChecked() ? 0 : (s16)m_range->getPos();
		else if (id == ID_FULLSCREEN)
			s.fullscreen = m_fullscreen->isChecked();
		else
			return false;
		break;
	default:
		return false;
	}
	// Reached only when a scroll bar or check box has altered a setting. The updateTexts below
	// causes no further events, because Irrlicht sends none for setPos or setChecked.
	m_changed = true;
	updateTexts();
	return true;
}
