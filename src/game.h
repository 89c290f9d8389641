#pragma once
// The game in its window: the event receiver with the held keys and the
// clicks, walking, and the per-frame loop that steps the client, points,
// removes and places nodes, and draws the world and the HUD. Main
// thread only: the engine delivers input events there, inside device->run.

#include "hud.h"
#include "types.h"

#include <IEventReceiver.h>

class Client;
class Player;
class Server;
namespace irr
{
class IrrlichtDevice;
}

// Set by ESC; ends the game loop. Main thread only.
extern bool g_esc_pressed;

// Input state gathered from the engine's events. The number keys 1-9, the
// mouse wheel and F (the next slot) move the hotbar's selection and ESC
// ends the game as the keys go down; R asks the game loop to toggle the
// full viewing range, the fly key to toggle fly mode, F3 the debug overlay.
class MyEventReceiver : public IEventReceiver
{
public:
	MyEventReceiver();

	// Never consumes the event.
	bool OnEvent(const SEvent &event) override;

	bool IsKeyDown(EKEY_CODE keyCode) const { return keyIsDown[keyCode]; }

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
// speed too; yaw_degrees is where the view looks.
void walk(Player &player, const MyEventReceiver &receiver, f32 yaw_degrees, f32 dtime);

// Why play_game returned.
enum class GameEnd
{
	PLAYER_QUIT,   // ESC, or the window was closed
	SERVER_LOST,   // the client lost its server (Client::getServerLoss says how)
	THREAD_FAILED, // a worker thread failed (thread_failure says how)
	NO_CAMERA,     // nothing was played: the camera could not be made
};

// Adds the camera to the connected client's window, then plays, drawing
// the HUD over the world, until the player quits or the game cannot go
// on. server is the hosted one, or null.
GameEnd play_game(IrrlichtDevice *device, Client &client, Server *server,
		MyEventReceiver &receiver);
