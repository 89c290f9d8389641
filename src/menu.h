#pragma once
// The pause menu (Resume, Settings, Quit) and the settings screen, drawn by
// the engine's GUI over the game. While either shows, the mouse pointer is
// free and the game's keys and clicks go to the menu; the game itself goes
// on. Main thread only.

#include "input.h"
#include "types.h"

#include <IEventReceiver.h>
#include <dimension2d.h>
#include <rect.h>

class SettingsStore;
namespace irr
{
class IrrlichtDevice;
namespace gui
{
class IGUIButton;
class IGUICheckBox;
class IGUIElement;
class IGUIScrollBar;
class IGUIStaticText;
class IGUITab;
} // namespace gui
} // namespace irr

enum PauseButton
{
	PAUSE_RESUME,
	PAUSE_SETTINGS,
	PAUSE_QUIT,
	PAUSE_BUTTON_COUNT
};

// The settings screen's controls besides the keys.
enum SettingControl
{
	CONTROL_SENSITIVITY, // scroll bar
	CONTROL_INVERT,      // check box
	CONTROL_FOV,         // scroll bar
	CONTROL_RANGE_AUTO,  // check box
	CONTROL_RANGE,       // scroll bar, for a fixed range
	CONTROL_FULLSCREEN,  // check box
	SETTING_CONTROL_COUNT
};

// Where the menu's buttons and controls are on a screen of that size, in
// pixels: for whoever clicks them from outside.
core::rect<s32> pause_button_rect(PauseButton button, core::dimension2d<u32> screen);
core::rect<s32> setting_control_rect(SettingControl control, core::dimension2d<u32> screen);
core::rect<s32> key_button_rect(int action, core::dimension2d<u32> screen);
core::rect<s32> back_button_rect(core::dimension2d<u32> screen);

class Menu
{
public:
	enum Page
	{
		CLOSED,
		PAUSE,
		SETTINGS,
	};

	// Adds its elements, hidden, to the device's GUI. device and settings
	// (not owned) outlive the menu; the settings screen edits
	// settings.current() and saves it when it is left.
	Menu(IrrlichtDevice *device, SettingsStore &settings);
	// Removes its elements from the GUI.
	~Menu();
	Menu(const Menu &) = delete;
	Menu &operator=(const Menu &) = delete;

	Page page() const { return m_page; }
	bool isOpen() const { return m_page != CLOSED; }
	// Shows the pause menu, laid out for the screen's size now, and shows
	// the mouse pointer. Not from inside OnEvent.
	void open();
	// Hides the menu and the pointer.
	void close();

	// An event while the menu is open: Escape goes back a page (from the
	// pause menu back to the game), a key pressed after a key binding was
	// clicked becomes its key, and the menu's own GUI events are acted on.
	// Returns true for an event the engine's GUI must not see.
	bool OnEvent(const SEvent &event);

	// Quit was clicked.
	bool quitChosen() const { return m_quit; }
	// Whether a setting changed since the last call.
	bool takeSettingsChanged();
	// The action (a KeyAction) whose key is awaited, or -1.
	int rebinding() const { return m_rebinding; }

private:
	void build(core::dimension2d<u32> screen);
	void buildPause(core::dimension2d<u32> screen);
	void buildSettings(core::dimension2d<u32> screen);
	void removeElements();
	void show(Page page);
	void leaveSettings();
	void updateTexts();
	bool onKey(const SEvent::SKeyInput &key);
	bool onGuiEvent(const SEvent::SGUIEvent &event);

	IrrlichtDevice *m_device;
	SettingsStore &m_settings;
	Page m_page = CLOSED;
	bool m_quit = false;
	bool m_changed = false;
	int m_rebinding = -1;
	core::dimension2d<u32> m_built_for;

	// The engine's GUI owns the elements; the menu removes them.
	gui::IGUITab *m_pause = nullptr;
	gui::IGUITab *m_settings_page = nullptr;
	gui::IGUIStaticText *m_sensitivity_text = nullptr;
	gui::IGUIScrollBar *m_sensitivity = nullptr;
	gui::IGUICheckBox *m_invert = nullptr;
	gui::IGUIStaticText *m_fov_text = nullptr;
	gui::IGUIScrollBar *m_fov = nullptr;
	gui::IGUICheckBox *m_range_auto = nullptr;
	gui::IGUIStaticText *m_range_text = nullptr;
	gui::IGUIScrollBar *m_range = nullptr;
	gui::IGUICheckBox *m_fullscreen = nullptr;
	gui::IGUIButton *m_key_buttons[KEY_ACTION_COUNT] = {};
};
