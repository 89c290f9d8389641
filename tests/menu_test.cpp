// The pause menu and the settings screen on the engine's null device, driven
// by the events a player's keys and clicks make, through the game's
// receiver as in the game.

#include "game.h"
#include "menu.h"
#include "settings.h"
#include "testutil.h"

#include <irrlicht.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace
{

const core::dimension2d<u32> SCREEN(800, 600);

class MenuTest : public testing::Test
{
protected:
	void SetUp() override
	{
		m_device = createDevice(video::EDT_NULL, SCREEN, 16, false, false, false, &receiver);
		ASSERT_NE(m_device, nullptr);
		m_device->getCursorControl()->setVisible(false);
		menu.reset(new Menu(m_device, store));
		receiver.menu = menu.get();
		g_esc_pressed = false;
	}
	void TearDown() override
	{
		receiver.menu = nullptr;
		menu.reset();
		if (m_device != nullptr)
			m_device->drop();
	}

	void key(EKEY_CODE code, bool down)
	{
		SEvent e = {};
		e.EventType = EET_KEY_INPUT_EVENT;
		e.KeyInput.Key = code;
		e.KeyInput.PressedDown = down;
		m_device->postEventFromUser(e);
	}
	void press(EKEY_CODE code)
	{
		key(code, true);
		key(code, false);
	}
	void mouse(EMOUSE_INPUT_EVENT what, core::position2d<s32> at)
	{
		SEvent e = {};
		e.EventType = EET_MOUSE_INPUT_EVENT;
		e.MouseInput.Event = what;
		e.MouseInput.X = at.X;
		e.MouseInput.Y = at.Y;
		e.MouseInput.ButtonStates = what == EMIE_LMOUSE_PRESSED_DOWN ? EMBSM_LEFT : 0;
		m_device->postEventFromUser(e);
	}
	void click(const core::rect<s32> &r)
	{
		mouse(EMIE_MOUSE_MOVED, r.getCenter());
		mouse(EMIE_LMOUSE_PRESSED_DOWN, r.getCenter());
		mouse(EMIE_LMOUSE_LEFT_UP, r.getCenter());
	}
	// One frame of the game loop's part in the menu.
	bool frame() { return update_menu(*menu, receiver); }
	bool cursorShown() { return m_device->getCursorControl()->isVisible(); }
	std::string file()
	{
		std::ifstream in(store.path());
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	testutil::TempDir dir;
	SettingsStore store{dir / "cubeholm/cubeholm.conf"};
	MyEventReceiver receiver;
	std::unique_ptr<Menu> menu;

private:
	IrrlichtDevice *m_device = nullptr;
};

} // namespace

// ESC opens the pause menu, with the pointer shown; while it is open the
// game sees neither keys nor clicks; ESC or Resume closes it again.
TEST_F(MenuTest, EscapeOpensResumeAndEscapeClose)
{
	key(KEY_KEY_W, true);
	EXPECT_TRUE(receiver.IsKeyDown(KEY_KEY_W));
	press(KEY_ESCAPE);
	EXPECT_FALSE(frame());
	EXPECT_EQ(menu->page(), Menu::PAUSE);
	EXPECT_TRUE(cursorShown());
	EXPECT_FALSE(receiver.IsKeyDown(KEY_KEY_W)) << "held keys are let go";

	// Keys and clicks in the menu are the menu's.
	press(KEY_KEY_R);
	key(KEY_KEY_S, true);
	mouse(EMIE_LMOUSE_PRESSED_DOWN, core::position2d<s32>(5, 5));
	mouse(EMIE_RMOUSE_PRESSED_DOWN, core::position2d<s32>(5, 5));
	EXPECT_FALSE(receiver.toggle_range_all);
	EXPECT_FALSE(receiver.IsKeyDown(KEY_KEY_S));
	EXPECT_FALSE(receiver.leftclicked || receiver.rightclicked);

	// Resume: the click that closed the menu digs nothing.
	click(pause_button_rect(PAUSE_RESUME, SCREEN));
	EXPECT_FALSE(frame());
	EXPECT_EQ(menu->page(), Menu::CLOSED);
	EXPECT_FALSE(cursorShown());
	EXPECT_FALSE(receiver.leftclicked);
	EXPECT_FALSE(g_esc_pressed);

	// The game has its keys back.
	press(KEY_KEY_R);
	EXPECT_TRUE(receiver.toggle_range_all);

	press(KEY_ESCAPE);
	frame();
	EXPECT_TRUE(menu->isOpen());
	press(KEY_ESCAPE);
	EXPECT_FALSE(frame());
	EXPECT_FALSE(menu->isOpen());
	EXPECT_FALSE(cursorShown());

	press(KEY_ESCAPE);
	frame();
	click(pause_button_rect(PAUSE_QUIT, SCREEN));
	EXPECT_TRUE(frame());
}

// The settings screen changes the settings at once and saves them when it
// is left; a key binding takes the next key pressed after its button is
// clicked, and ESC then keeps the old one.
TEST_F(MenuTest, SettingsScreenChangesAndSaves)
{
	press(KEY_ESCAPE);
	frame();
	click(pause_button_rect(PAUSE_SETTINGS, SCREEN));
	ASSERT_EQ(menu->page(), Menu::SETTINGS);
	EXPECT_FALSE(menu->takeSettingsChanged());

	click(setting_control_rect(CONTROL_INVERT, SCREEN));
	EXPECT_TRUE(store.current().invert_mouse);
	EXPECT_TRUE(menu->takeSettingsChanged());
	EXPECT_FALSE(menu->takeSettingsChanged());

	// A fixed range: the check box off, then the focused scroll bar's
	// arrow keys.
	click(setting_control_rect(CONTROL_RANGE_AUTO, SCREEN));
	EXPECT_EQ(store.current().viewing_range_nodes, 64);
	click(setting_control_rect(CONTROL_FOV, SCREEN));
	const s32 fov = store.current().fov_degrees;
	press(KEY_RIGHT);
	press(KEY_RIGHT);
	EXPECT_EQ(store.current().fov_degrees, fov + 2);
	EXPECT_TRUE(menu->takeSettingsChanged());

	// Jump onto J; Escape while a key is awaited keeps the key and the page.
	click(key_button_rect(MOVE_JUMP, SCREEN));
	EXPECT_EQ(menu->rebinding(), MOVE_JUMP);
	press(KEY_ESCAPE);
	EXPECT_EQ(menu->rebinding(), -1);
	EXPECT_EQ(menu->page(), Menu::SETTINGS);
	EXPECT_EQ(store.current().keys.key[MOVE_JUMP], KEY_SPACE);
	EXPECT_FALSE(menu->takeSettingsChanged());
	click(key_button_rect(MOVE_JUMP, SCREEN));
	press(KEY_LWIN); // no name: still waiting
	EXPECT_EQ(menu->rebinding(), MOVE_JUMP);
	press(KEY_KEY_J);
	EXPECT_EQ(menu->rebinding(), -1);
	EXPECT_EQ(store.current().keys.key[MOVE_JUMP], KEY_KEY_J);
	// The fly key onto W: Forward takes K.
	click(key_button_rect(ACTION_FLY, SCREEN));
	press(KEY_KEY_W);
	EXPECT_EQ(store.current().keys.key[ACTION_FLY], KEY_KEY_W);
	EXPECT_EQ(store.current().keys.key[MOVE_FORWARD], FLY_KEY);
	EXPECT_TRUE(menu->takeSettingsChanged());
	EXPECT_TRUE(file().empty()) << "saved only when the screen is left";

	// ESC goes back to the pause menu and saves.
	press(KEY_ESCAPE);
	EXPECT_EQ(menu->page(), Menu::PAUSE);
	const std::string saved = file();
	for (const std::string &line : std::vector<std::string>{"invert_mouse = true\n", "viewing_range = 64\n",
				 "fov = " + std::to_string(fov + 2) + "\n", "key_jump = J\n", "key_fly = W\n",
				 "key_forward = K\n"})
		EXPECT_NE(saved.find(line), std::string::npos) << line << saved;

	// The game applies what changed: its receiver takes the keys.
	receiver.bindings = store.current().keys;
	click(pause_button_rect(PAUSE_RESUME, SCREEN));
	press(KEY_KEY_W);
	EXPECT_TRUE(receiver.toggle_fly);
}
