#include "game.h"

#include "chat.h"
#include "chatview.h"
#include "client.h"
#include "clientmap.h"
#include "console.h"
#include "debug.h"
#include "hud.h"
#include "jthread.h"
#include "input.h"
#include "mapnode.h"
#include "menu.h"
#include "player.h"
#include "pointing.h"
#include "server.h"
#include "settings.h"
#include "sky.h"
#include "timeofday.h"
#include "viewrange.h"

#include <irrlicht.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

bool g_esc_pressed = false;

MyEventReceiver::MyEventReceiver()
{
	// The array has no initialiser, so without this a key not yet touched would read as an
	// arbitrary value.
	for (bool &key : keyIsDown)
		key = false;
}

void MyEventReceiver::releaseAll()
{
	for (bool &key : keyIsDown)
		key = false;
	leftclicked = rightclicked = false;
}

bool MyEventReceiver::OnEvent(const SEvent &event)
{
	if (event.EventType == EET_KEY_INPUT_EVENT) {
		if (event.KeyInput.Key >= KEY_KEY_CODES_COUNT)
			return false;
		// Let go while a menu had the keyboard, it is not held any more.
		if (!event.KeyInput.PressedDown)
			keyIsDown[event.KeyInput.Key] = false;
	}
	if (menu != nullptr && menu->isOpen())
		return menu->OnEvent(event);
	// The list first, so that a Tab let go while typing is seen.
	if (players != nullptr && players->OnEvent(event))
		return true;
	if (chat != nullptr) {
		bool was_open = chat->isOpen();
		if (chat->OnEvent(event)) {
			// What was held when the line opened is let go, as for a menu.
			if (!was_open && chat->isOpen())
				releaseAll();
			return true;
		}
	}
	if (event.EventType == EET_KEY_INPUT_EVENT) {
		keyIsDown[event.KeyInput.Key] = event.KeyInput.PressedDown;
		if (event.KeyInput.PressedDown)
			onKeyPressed(event.KeyInput.Key);
	} else if (event.EventType == EET_MOUSE_INPUT_EVENT) {
		if (event.MouseInput.Event == EMIE_LMOUSE_PRESSED_DOWN)
			leftclicked = true;
		if (event.MouseInput.Event == EMIE_RMOUSE_PRESSED_DOWN)
			rightclicked = true;
		// Turned down, the wheel goes on along the bar.
		if (event.MouseInput.Event == EMIE_MOUSE_WHEEL && event.MouseInput.Wheel != 0 &&
				hotbar.scroll(event.MouseInput.Wheel < 0 ? 1 : -1))
			logSelection();
	}
	return false;
}

void MyEventReceiver::onKeyPressed(EKEY_CODE key)
{
	if (key == KEY_ESCAPE) {
		std::cout << log_prefix() << "ESC pressed" << std::endl;
		g_esc_pressed = true;
	} else if (key == KEY_KEY_F) {
		if (hotbar.scroll(1))
			logSelection();
	} else if (key >= KEY_KEY_1 && key <= KEY_KEY_9) {
		if (hotbar.select(key - KEY_KEY_1))
			logSelection();
	} else if (key == KEY_F3) {
		toggle_debug = !toggle_debug;
	} else if (bindings.matches(ACTION_RANGE_ALL, key)) {
		toggle_range_all = !toggle_range_all;
	} else if (bindings.matches(ACTION_FLY, key)) {
		toggle_fly = !toggle_fly;
	}
}

void MyEventReceiver::logSelection() const
{
	std::cout << log_prefix() << "Selected material: "
			<< HOTBAR_SLOTS[hotbar.selected()].name << std::endl;
}

namespace
{

// The largest change of a walking player's speed, world units per second
// per second.
const f32 WALK_ACCELERATION = 400.0f;

} // namespace

void walk(Player &player, const MyEventReceiver &receiver, f32 yaw_degrees, f32 dtime)
{
	const MoveKeys keys = held_move_keys([&receiver](EKEY_CODE k) { return receiver.IsKeyDown(k); },
			receiver.bindings);
	f32 a = yaw_degrees * core::DEGTORAD;
	v3f target(0, 0, 0);
	if (keys[MOVE_FORWARD])
		target += v3f(-sin(a), 0, cos(a));
	if (keys[MOVE_BACKWARD])
		target -= v3f(-sin(a), 0, cos(a));
	if (keys[MOVE_LEFT])
		target += v3f(-cos(a), 0, -sin(a));
	if (keys[MOVE_RIGHT])
		target += v3f(cos(a), 0, sin(a));
	const bool swimming = player.in_water && !player.flying;
	if (keys[MOVE_JUMP] && player.touching_ground && !player.flying && !swimming)
		player.speed.Y = PLAYER_JUMP_SPEED;
	f32 length_sq = target.getLengthSQ();
	if (length_sq < -1e-8f || length_sq > 1e-8f)
		target.normalize();
	f32 pace = (player.flying ? PLAYER_FLY_SPEED : PLAYER_WALK_SPEED) *
			(keys[MOVE_SPRINT] ? PLAYER_SPRINT_FACTOR : 1.0f) *
			(swimming ? PLAYER_WATER_PACE_FACTOR : 1.0f);
	target *= pace;
	target.Y = ((keys[MOVE_JUMP] ? 1.0f : 0.0f) - (keys[MOVE_DOWN] ? 1.0f : 0.0f)) * pace;

	f32 d = dtime * WALK_ACCELERATION;
	auto approach = [d](f32 &speed, f32 goal) {
		if (goal - d > speed)
			speed += d;
		else if (goal + d < speed)
			speed -= d;
		else
			speed = goal;
	};
	approach(player.speed.X, target.X);
	approach(player.speed.Z, target.Z);
	if (player.flying)
		approach(player.speed.Y, target.Y);
	else if (swimming && keys[MOVE_JUMP])
		approach(player.speed.Y, PLAYER_SWIM_SPEED);
}

namespace
{

// What the debug overlay shows this frame.
DebugFigures gather_figures(IrrlichtDevice *device, Client &client, const FrameJitter &jitter,
		const PointedFace &face, const NodeReader &get_node, bool range_fixed)
{
	DebugFigures f;
	f.fps = (u32)std::max(0, device->getVideoDriver()->getFPS());
	f.frametime_s = jitter.average();
	f.jitter_min_s = jitter.low();
	f.jitter_max_s = jitter.high();
	f.position_nodes = client.getLocalPlayer()->getPosition() / BS;
	if (face.found) {
		f.pointed = face.node;
		f.pointed_material = get_node(face.node).value_or(MapNode(MATERIAL_AIR)).d;
	}
	ViewRange::Settings range = client.getViewRange().get();
	f.viewing_range_nodes = range.viewing_nodes;
	f.range_all = range.all;
	f.range_fixed = range_fixed;
	f.rtt_s = client.getRoundTrip();
	f.player_count = client.getPlayers().size();
	return f;
}

// What the chat and the player list show over the HUD.
struct ChatScreen
{
	ChatView chat;
	PlayerListView players;
	std::vector<PlayerListEntry> online;
};

// The sky of the moment: what the frame is cleared to, and what fog fades
// into, so that distant faces melt into the sky rather than into another
// colour.
video::SColor set_sky(video::IVideoDriver *driver, u16 time)
{
	video::SColor sky = sky_colour(time);
	video::SColor fog;
	video::E_FOG_TYPE type;
	f32 start, end, density;
	bool pixel, range;
	driver->getFog(fog, type, start, end, density, pixel, range);
	if (fog != sky)
		driver->setFog(sky, type, start, end, density, pixel, range);
	return sky;
}

void draw_frame(IrrlichtDevice *device, scene::ICameraSceneNode *camera,
		const core::list<core::aabbox3d<f32>> &highlights, Hud &hud, const Hotbar &hotbar,
		const DebugFigures *figures, const ChatScreen &chat, bool menu_open, u16 time_of_day)
{
	video::IVideoDriver *driver = device->getVideoDriver();
	core::dimension2d<u32> screen = driver->getScreenSize();
	camera->setAspectRatio((f32)screen.Width / (f32)screen.Height);
	driver->beginScene(true, true, set_sky(driver, time_of_day));
	device->getSceneManager()->drawAll();

	video::SMaterial m;
	m.Lighting = false;
	m.Thickness = 10;
	driver->setMaterial(m);
	driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
	for (const core::aabbox3d<f32> &box : highlights)
		driver->draw3DBox(box, video::SColor(255, 0, 0, 0));
	hud.draw(hotbar, figures);
	chat.chat.draw(device);
	if (!menu_open)
		chat.players.draw(device, chat.online);
	device->getGUIEnvironment()->drawAll();
	driver->endScene();
}

// Puts the settings into the game: the field of view, the keys, and a
// fixed viewing range (an automatic one is the controller's, each frame).
void apply_settings(const Settings &s, scene::ICameraSceneNode *camera, Client &client,
		MyEventReceiver &receiver)
{
	f32 fov = s.fov_degrees * core::DEGTORAD;
	camera->setFOV(fov);
	client.setFieldOfView(fov);
	receiver.bindings = s.keys;
	if (s.viewing_range_nodes != 0) {
		ViewRange &range = client.getViewRange();
		ViewRange::Settings r = range.get();
		r.viewing_nodes = r.generating_nodes = s.viewing_range_nodes;
		range.set(r);
	}
}

// Hands the receiver's events to the menu and the chat while the game
// loop runs.
struct ReceiverAttachment
{
	ReceiverAttachment(MyEventReceiver &receiver, Menu &menu, ChatScreen &chat) : m_receiver(receiver)
	{
		receiver.menu = &menu;
		receiver.chat = &chat.chat;
		receiver.players = &chat.players;
	}
	~ReceiverAttachment()
	{
		m_receiver.menu = nullptr;
		m_receiver.chat = nullptr;
		m_receiver.players = nullptr;
	}
	MyEventReceiver &m_receiver;
};

ChatTone tone_of(ChatKind kind)
{
	switch (kind) {
	case CHAT_JOINED:
	case CHAT_LEFT:
	case CHAT_TIMED_OUT:
		return ChatTone::PRESENCE;
	case CHAT_SERVER:
		return ChatTone::SERVER;
	case CHAT_REFUSED:
		return ChatTone::REFUSAL;
	default:
		return ChatTone::CHAT;
	}
}

// One frame of the chat: what arrived is shown, what was typed is sent, and
// the player list follows the server's.
void step_chat(ChatScreen &screen, Client &client, f32 dtime, bool menu_open)
{
	screen.chat.step(dtime);
	for (const ChatMessage &line : client.takeChatLines())
		screen.chat.addLine(formatChatMessage(line), tone_of(line.kind));
	while (std::optional<std::string> typed = screen.chat.takeOutgoing()) {
		if (!client.sendChat(*typed))
			screen.chat.addLine("This server does not take chat messages.", ChatTone::REFUSAL);
	}
	// Tab let go while the menu had the keyboard never reaches the list.
	if (menu_open)
		screen.players.release();
	screen.online.clear();
	if (!screen.players.shown())
		return;
	for (const PlayerListRecord &r : client.getPlayerList()) {
		PlayerListEntry e;
		e.name = r.name;
		if (r.rtt_ms != PLAYERLIST_RTT_UNKNOWN)
			e.rtt_s = r.rtt_ms / 1000.0f;
		screen.online.push_back(e);
	}
}

} // namespace

bool update_menu(Menu &menu, MyEventReceiver &receiver)
{
	if (g_esc_pressed) {
		g_esc_pressed = false;
		if (!menu.isOpen()) {
			// What was held or clicked when the menu came up is let go.
			receiver.releaseAll();
			menu.open();
		}
	}
	return menu.quitChosen();
}

namespace
{

// The game: one pass per frame until Quit, the window closes, or the game
// cannot go on. The world goes on while the menu is open.
GameEnd run_game_loop(IrrlichtDevice *device, Client &client, Server *server,
		MyEventReceiver &receiver, scene::ICameraSceneNode *camera, SettingsStore &settings)
{
	Menu menu(device, settings);
	ChatScreen chat;
	ReceiverAttachment attachment(receiver, menu, chat);
	apply_settings(settings.current(), camera, client, receiver);
	Player *player = client.getLocalPlayer();
	u32 lasttime = device->getTimer()->getTime();
	ViewAngles view;
	std::unique_ptr<Pointer> pointer = make_window_pointer(device);
	bool first_active_frame = true;
	Hud hud(device);
	FrameJitter jitter;
	ViewRange &range = client.getViewRange();
	ViewingRangeController range_controller(range);
	const ViewingRangeController::FetchingQuery is_fetching = [&client] {
		return client.isFetchingBlocks();
	};
	const NodeReader get_node = [&client](v3s16 p) { return client.getNode(p); };
	static v3s16 nodepos_old(-1, -1, -1);
	EyeHeight eye_height;
	core::list<core::aabbox3d<f32>> highlights;
	// A hosted game has no console of its own; its operators type commands
	// in chat, and the host's /stop ends the game.
	std::unique_ptr<Console> console;
	if (server != nullptr)
		console = std::make_unique<Console>(*server, dout_server);

	while (device->run()) {
		u32 time = device->getTimer()->getTime();
		f32 dtime = time > lasttime ? (time - lasttime) * 0.001f : 0;
		jitter.add(dtime);
		// R was pressed while device->run delivered the events.
		if (receiver.toggle_range_all) {
			range.toggleAll();
			receiver.toggle_range_all = false;
		}
		if (update_menu(menu, receiver))
			break;
		if (menu.takeSettingsChanged())
			apply_settings(settings.current(), camera, client, receiver);
		if (settings.current().viewing_range_nodes == 0)
			range_controller.updateViewingRange(dtime, is_fetching);
		if (receiver.toggle_fly) {
			player->flying = !player->flying;
			receiver.toggle_fly = false;
		}

		walk(*player, receiver, view.yaw, dtime);
		client.step(dtime);
		if (server != nullptr) {
			server->step(dtime);
			console->step(dtime);
			console->runOperatorCommands();
			if (console->stopRequested())
				break;
		}
		if (thread_failure())
			return GameEnd::THREAD_FAILED;
		if (client.getServerLoss())
			return GameEnd::SERVER_LOST;

		// The pointer is the menu's while it is open, and may be anywhere
		// when it closes.
		if (device->isWindowActive() && !menu.isOpen()) {
			mouse_look(*pointer, view, !first_active_frame, settings.current().mouseFeel());
			first_active_frame = false;
		} else {
			first_active_frame = true;
		}

		v3f camera_pos = player->getPosition() + v3f(0, eye_height.update(*player, dtime), 0);
		f32 p = view.pitch * core::DEGTORAD, y = view.yaw * core::DEGTORAD;
		v3f dir(-cos(p) * sin(y), -sin(p), cos(p) * cos(y));
		camera->setPosition(camera_pos);
		camera->setTarget(camera_pos + dir);
		client.updateCamera(camera_pos, dir);

		PointedFace face = find_pointed_face(get_node, camera_pos, dir, player->getPosition());
		if (face.found) {
			if (face.node != nodepos_old) {
				std::cout << log_prefix() << "Pointing at (" << face.node.X << "," << face.node.Y
						<< "," << face.node.Z << ")" << std::endl;
				nodepos_old = face.node;
			}
			highlights.push_back(face.box);
			if (receiver.leftclicked) {
				std::cout << log_prefix() << "Removing node" << std::endl;
				client.removeNode(face.node);
			}
			// A face that looks out of the world has no room in front of it.
			if (receiver.rightclicked && face.placeable) {
				std::cout << log_prefix() << "Placing node" << std::endl;
				client.addNode(face.neighbour, MapNode(receiver.hotbar.material(), 0));
			}
		}
		// A click that found no face is dropped.
		receiver.leftclicked = false;
		receiver.rightclicked = false;

		receiver.hotbar.step(dtime);
		if (receiver.toggle_debug) {
			hud.toggleDebug();
			receiver.toggle_debug = false;
		}
		std::optional<DebugFigures> figures;
		if (hud.debugShown())
			figures = gather_figures(device, client, jitter, face, get_node,
					settings.current().viewing_range_nodes != 0);
		step_chat(chat, client, dtime, menu.isOpen());
		u16 time_of_day = client.getTimeOfDay();
		client.getMap().setSkyLight(sky_light_factor(time_of_day));
		draw_frame(device, camera, highlights, hud, receiver.hotbar, figures ? &*figures : nullptr,
				chat, menu.isOpen(), time_of_day);
		highlights.clear();
		lasttime = time;
	}
	return GameEnd::PLAYER_QUIT;
}

} // namespace

GameEnd play_game(IrrlichtDevice *device, Client &client, Server *server,
		MyEventReceiver &receiver, SettingsStore &settings)
{
	scene::ICameraSceneNode *camera = device->getSceneManager()->addCameraSceneNode(
			nullptr, v3f(1000, 20, 1000), v3f(1001, 20, 1000), -1, true);
	if (camera == nullptr)
		return GameEnd::NO_CAMERA;
	camera->setFarValue(10000);

	device->getCursorControl()->setVisible(false);
	device->getGUIEnvironment()->clear(); // the loading text
	return run_game_loop(device, client, server, receiver, camera, settings);
}
