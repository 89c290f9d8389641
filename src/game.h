#pragma once
// The game in its window: the event receiver with the held keys and the
// clicks, walking, and the per-frame loop that steps the client, points,
// removes and places nodes, and draws the world and the HUD. Main
// thread only: the engine delivers input events there, inside device->run.

#include "hud.h"
#include "input.h"
#include "types.h"

#include <IEventReceiver.h>

class ChatView;
class Client;
class Menu;
class PlayerListView;
class Player;
class Server;
class SettingsStore;
namespace irr
{
class IrrlichtDevice;
}

// Set by ESC while no menu is open; whoever waits for it (the game loop,
// which opens the pause menu, or the wait for a connection, which gives up)
// clears it. Main thread only.
extern bool g_esc_pressed;

// Input state gathered from the engine's events. The number keys 1-9, the
// mouse wheel and F (the next slot) move the hotbar's selection and ESC
// sets g_esc_pressed as the keys go down; the range key asks the game loop
// to toggle the full viewing range, the fly key to toggle fly mode, F3 the
// debug overlay. While a menu is open, it has the keyboard and the mouse:
// they hold no key and click nothing in the game.
class MyEventReceiver : public IEventReceiver
{
public:
	MyEventReceiver();

	// Consumes only what an open menu takes.
	bool OnEvent(const SEvent &event) override;

	bool IsKeyDown(EKEY_CODE keyCode) const { return keyIsDown[keyCode]; }
	// Lets go of every key and click, as when a menu takes the keyboard.
	void releaseAll();

	// The keys of the movement and the toggles.
	KeyBindings bindings;
	// The menu that takes the events while it is open (not owned), or null.
	Menu *menu = nullptr;
	// The chat's input line, which takes the keyboard while it is open, and
	// the player list shown while Tab is held (not owned), or null.
	ChatView *chat = nullptr;
	PlayerListView *players = nullptr;

	// Set when the button goes down; the game loop clears them every frame.
	bool leftclicked = false;
	bool rightclicked = false;
	// Flipped by each press of R: the game loop toggles the client's full
	// viewing range when it is set, and clears it.
	bool toggle_range_all = false;
	// Flipped by each press of the fly key: the game loop turns the local
	// player's fly mode over when it is set, and clears it.
	bool toggle_fly = false;
	// Flipped by each press of F3; the game loop shows or hides the debug
	// overlay when it is set, and clears it.
	bool toggle_debug = false;
	// The selected slot, whose material a right click places.
	Hotbar hotbar;

private:
	void onKeyPressed(EKEY_CODE key);
	// Logs the newly selected material.
	void logSelection() const;

	// One entry per engine key code 0..254, true while the key is held.
	bool keyIsDown[KEY_KEY_CODES_COUNT];
};

// Turns the held keys into the local player's speed for a frame of dtime
// seconds: horizontal speed, sprint and jumps, and when flying the vertical
// speed too; in water, a slower pace, and jump held swims up. yaw_degrees
// is where the view looks.
void walk(Player &player, const MyEventReceiver &receiver, f32 yaw_degrees, f32 dtime);

// ESC (g_esc_pressed) opens the menu, letting go of what the receiver held;
// in the menu, ESC or Resume goes back to the game. Once a frame. Returns
// whether Quit was chosen.
bool update_menu(Menu &menu, MyEventReceiver &receiver);

// Why play_game returned.
enum class GameEnd
{
	PLAYER_QUIT,   // ESC, or the window was closed
	SERVER_LOST,   // the client lost its server (Client::getServerLoss says how)
	THREAD_FAILED, // a worker thread failed (thread_failure says how)
	NO_CAMERA,     // nothing was played: the camera could not be made
};

// Adds the camera and the menu to the connected client's window, then
// plays, drawing the HUD over the world, until the player quits or the game
// cannot go on. server is the hosted one, or null. The settings (not owned)
// are applied at the start and whenever the settings screen changes them.
GameEnd play_game(IrrlichtDevice *device, Client &client, Server *server,
		MyEventReceiver &receiver, SettingsStore &settings);
