// The entry point: banner, self-checks, the console dialogue, and then
// either the dedicated server or the game window.

#include "client.h"
#include "clientmap.h"
#include "debug.h"
#include "exceptions.h"
#include "input.h"
#include "map.h"
#include "mapnode.h"
#include "options.h"
#include "paths.h"
#include "player.h"
#include "selfcheck.h"
#include "server.h"
#include "socket.h"
#include "xerror.h"

#include <irrlicht.h>

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

using namespace irr;

namespace
{

const char *const FONT_PATH = "../data/fontlucida.png";
const char *const MAP_DIR = "../map";
const wchar_t *const LOADING_TEXT = L"Loading and connecting...";

} // namespace

// Material placed by a right click; cycled by F. Main thread only.
u16 g_selected_material = MATERIAL_STONE;
// Set by ESC; ends the game loop. Main thread only.
bool g_esc_pressed = false;

// Input state gathered from the engine's events on the main thread.
class MyEventReceiver : public IEventReceiver
{
public:
	MyEventReceiver()
	{
		for (bool &key : keyIsDown)
			key = false;
	}

	bool OnEvent(const SEvent &event) override
	{
		if (event.EventType == EET_KEY_INPUT_EVENT) {
			if (event.KeyInput.Key >= KEY_KEY_CODES_COUNT)
				return false;
			keyIsDown[event.KeyInput.Key] = event.KeyInput.PressedDown;
			if (event.KeyInput.PressedDown)
				onKeyPressed(event.KeyInput.Key);
		} else if (event.EventType == EET_MOUSE_INPUT_EVENT) {
			if (event.MouseInput.Event == EMIE_LMOUSE_PRESSED_DOWN)
				leftclicked = true;
			if (event.MouseInput.Event == EMIE_RMOUSE_PRESSED_DOWN)
				rightclicked = true;
		}
		return false;
	}

	bool IsKeyDown(EKEY_CODE keyCode) const { return keyIsDown[keyCode]; }

	bool leftclicked = false;
	bool rightclicked = false;

private:
	void onKeyPressed(EKEY_CODE key)
	{
		if (key == KEY_ESCAPE) {
			std::cout << log_prefix() << "ESC pressed" << std::endl;
			g_esc_pressed = true;
		} else if (key == KEY_KEY_F) {
			g_selected_material = g_selected_material > 2 ? 0 : g_selected_material + 1;
			std::cout << log_prefix() << "Selected material: " << g_selected_material
					<< std::endl;
		} else if (key == KEY_KEY_R) {
			JMutexAutoLock lock(g_range_mutex);
			g_viewing_range_all = !g_viewing_range_all;
			std::cout << log_prefix()
					<< (g_viewing_range_all ? "Enabled full viewing range"
											: "Disabled full viewing range")
					<< std::endl;
		}
	}

	// One entry per engine key code 0..254, true while the key is held.
	bool keyIsDown[KEY_KEY_CODES_COUNT];
};

namespace
{

// Reads one answer into buf like istream::getline, cutting a longer line
// to size - 1 characters. The rest of a cut line is thrown away so it cannot
// answer the next question, and a closed input counts as an empty answer.
void read_answer(char *buf, std::streamsize size)
{
	buf[0] = 0;
	std::cin.getline(buf, size);
	if (std::cin.fail() && !std::cin.eof()) {
		std::cin.clear();
		std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
	}
}

// The answer to the question just written: the one the command line gave,
// without reading anything, or else a line read from the console. Either
// way it goes through the same parsing and echo.
void take_answer(char *buf, std::streamsize size, const std::optional<std::string> &given)
{
	if (given)
		snprintf(buf, (size_t)size, "%s", given->c_str());
	else
		read_answer(buf, size);
}

u16 parse_u16(const char *text, u16 empty_value)
{
	if (text[0] == 0)
		return empty_value;
	return (u16)(strtol(text, nullptr, 10) & 0xffff);
}

struct Choices
{
	bool dedicated = false;
	u16 port = DEFAULT_PORT;
	std::string address = DEFAULT_ADDRESS;
	bool hosting = false;
	std::string name;
	int resolution = DEFAULT_RESOLUTION;
	std::string map_dir; // where a server of this process keeps the world
};

void ask_road_and_port(Choices &c, const Answers &given)
{
	char buf[100];
	std::cout << "Dedicated server? [y = yes]: ";
	take_answer(buf, sizeof(buf), given.dedicated);
	c.dedicated = buf[0] == 'y';
	std::cout << (c.dedicated ? "-> yes" : "-> no") << std::endl;

	std::cout << "Port [empty=30000]: ";
	take_answer(buf, sizeof(buf), given.port);
	c.port = parse_u16(buf, DEFAULT_PORT);
	std::cout << "-> " << c.port << std::endl;
}

void ask_client_questions(Choices &c, const Answers &given)
{
	char buf[100];
	std::cout << "Address to connect to [empty = host a game]: ";
	take_answer(buf, sizeof(buf), given.connect_address);
	c.hosting = buf[0] == 0;
	if (c.hosting) {
		c.address = DEFAULT_ADDRESS;
		std::cout << "-> hosting" << std::endl;
	} else {
		c.address = buf;
		std::cout << "-> " << c.address << std::endl;
	}

	char namebuf[20];
	std::cout << "Name of player: ";
	take_answer(namebuf, sizeof(namebuf), given.name);
	c.name = namebuf;
	std::cout << "-> \"" << c.name << "\"" << std::endl;

	for (int i = 1; i <= RESOLUTIONS_COUNT; i++)
		std::cout << describe_resolution(i) << std::endl;
	std::cout << "Select a window resolution number [empty = 2]: ";
	take_answer(buf, sizeof(buf), given.resolution);
	int number = parse_u16(buf, DEFAULT_RESOLUTION);
	if (number == 0 || number > RESOLUTIONS_COUNT)
		number = DEFAULT_RESOLUTION;
	c.resolution = number;
	std::cout << "-> " << describe_resolution(number) << std::endl;
}

// Set by SIGINT and SIGTERM: the dedicated server stops and saves.
volatile sig_atomic_t g_stop_requested = 0;

void request_stop(int)
{
	g_stop_requested = 1;
}

void install_stop_handlers()
{
	struct sigaction action = {};
	action.sa_handler = request_stop;
	sigemptyset(&action.sa_mask);
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGTERM, &action, nullptr);
}

// The one line that says why a server could not be started on the port.
std::string server_start_failure(u16 port, const SocketException &e)
{
	return "ERROR: Could not start the server on port " + std::to_string(port) + ": " + e.what();
}

// Prints the player list when its ids have changed since the last time.
void print_player_list_if_changed(Server &server, u32 &sum_old)
{
	core::list<PlayerInfo> list = server.getPlayerInfo();
	u32 sum = PIChecksum(list);
	if (sum == sum_old)
		return;
	std::cout << log_prefix() << "Player info:" << std::endl;
	for (const PlayerInfo &info : list)
		info.PrintLine(&std::cout);
	sum_old = sum;
}


// The outcome of the last save, as the exit status; the line comes last,
// where an operator looks first.
int report_final_save(const FinalSave &saved, const std::string &map_dir)
{
	if (!saved.saving_enabled) {
		std::cout << log_prefix() << "ERROR: Nothing was saved: the world in " << map_dir
				<< " could not be loaded" << std::endl;
		return 1;
	}
	if (!saved.complete) {
		std::cout << log_prefix() << "ERROR: The world in " << map_dir << " was not saved whole: "
				<< saved.unsaved_blocks << " blocks were not saved" << std::endl;
		return 1;
	}
	return 0;
}

int run_dedicated(const Choices &c)
{
	std::cout << std::endl
			<< "========================" << std::endl
			<< "Running dedicated server" << std::endl
			<< "========================" << std::endl
			<< std::endl;
	dout_server_ptr = &std::cout;

	install_stop_handlers();
	// The port is bound before the world is opened, so that a server that
	// cannot serve creates and writes nothing.
	std::unique_ptr<Server> server_ref;
	try {
		server_ref.reset(new Server(c.map_dir, c.port));
		server_ref->start(c.port);
	} catch (SocketException &e) {
		std::cout << log_prefix() << server_start_failure(c.port, e) << std::endl;
		return 1;
	} catch (MapDirectoryError &e) {
		std::cout << log_prefix() << "ERROR: " << e.what() << std::endl;
		return 1;
	}
	Server &server = *server_ref;

	// The player list is checked every tenth pass, about once a second,
	// starting with the first.
	static int counter = 0;
	static u32 sum_old = 0;
	while (!g_stop_requested) {
		sleep_ms(100);
		server.step(0.1f);
		if (--counter > 0)
			continue;
		counter = 10;
		print_player_list_if_changed(server, sum_old);
	}
	std::cout << log_prefix() << "Stopping the server" << std::endl;
	FinalSave saved = server.close();
	server_ref.reset();
	return report_final_save(saved, c.map_dir);
}

void setup_gui(gui::IGUIEnvironment *guienv)
{
	gui::IGUISkin *skin = guienv->getSkin();
	const std::string font_path = bin_path(FONT_PATH);
	gui::IGUIFont *font = guienv->getFont(font_path.c_str());
	if (font != nullptr) {
		skin->setFont(font);
	} else {
		// The loading text is measured with the skin's font, so go on with
		// the engine's built-in one rather than stop.
		std::cout << log_prefix() << "WARNING: Could not load font \"" << font_path
				<< "\", using the built-in font" << std::endl;
		skin->setFont(guienv->getBuiltInFont());
	}
	skin->setColor(gui::EGDC_BUTTON_TEXT, video::SColor(255, 255, 255, 255));
	skin->setColor(gui::EGDC_3D_HIGH_LIGHT, video::SColor(255, 0, 0, 0));
	skin->setColor(gui::EGDC_3D_SHADOW, video::SColor(255, 0, 0, 0));
}

// Shows the loading text for one frame. Returns the text's height, which
// the on-screen texts of the game are laid out with.
u32 show_loading_screen(IrrlichtDevice *device, const Resolution &r)
{
	gui::IGUIEnvironment *guienv = device->getGUIEnvironment();
	video::IVideoDriver *driver = device->getVideoDriver();
	core::dimension2d<u32> size = guienv->getSkin()->getFont()->getDimension(LOADING_TEXT);
	std::cout << log_prefix() << "Text w=" << size.Width << " h=" << size.Height << std::endl;

	s32 cx = r.width / 2, cy = r.height / 2;
	s32 half_h = size.Height / 2;
	gui::IGUIStaticText *text = guienv->addStaticText(LOADING_TEXT,
			core::rect<s32>(cx - 150, cy - half_h, cx + 150, cy + half_h), false, false);
	text->setTextAlignment(gui::EGUIA_CENTER, gui::EGUIA_UPPERLEFT);

	driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
	guienv->drawAll();
	driver->endScene();
	return size.Height;
}

// How long a reason for ending shows in the window before the game exits,
// seconds.
const double FAILURE_SHOW_S = 4.0;

// Writes the reason the game cannot go on to the console, shows it in the
// window in place of the loading text for a few seconds (or until the window
// is closed), and returns the exit status 1.
int fail_in_window(IrrlichtDevice *device, const std::string &reason)
{
	std::cout << log_prefix() << reason << std::endl;
	gui::IGUIEnvironment *guienv = device->getGUIEnvironment();
	video::IVideoDriver *driver = device->getVideoDriver();
	guienv->clear();
	core::dimension2d<u32> screen = driver->getScreenSize();
	core::stringw text(reason.c_str());
	core::dimension2d<u32> size = guienv->getSkin()->getFont()->getDimension(text.c_str());
	s32 cy = screen.Height / 2;
	gui::IGUIStaticText *label = guienv->addStaticText(text.c_str(),
			core::rect<s32>(10, cy - (s32)size.Height, screen.Width - 10, cy + (s32)size.Height),
			false, true);
	label->setTextAlignment(gui::EGUIA_CENTER, gui::EGUIA_CENTER);
	auto until = std::chrono::steady_clock::now() +
			std::chrono::milliseconds((long)(FAILURE_SHOW_S * 1000));
	while (std::chrono::steady_clock::now() < until && device->run()) {
		driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
		guienv->drawAll();
		driver->endScene();
		sleep_ms(50);
	}
	return 1;
}

// Sets up every engine material and loads the node textures. Returns false
// after logging the path of a texture that cannot be loaded.
bool load_materials(video::IVideoDriver *driver)
{
	for (int i = 0; i < MATERIALS_COUNT; i++) {
		video::SMaterial &m = g_materials[i];
		m.Lighting = false;
		m.BackfaceCulling = false;
		for (u32 layer = 0; layer < video::MATERIAL_MAX_TEXTURES; layer++)
			m.TextureLayer[layer].BilinearFilter = false;
		if (g_material_filenames[i] == nullptr)
			continue;
		const std::string path = bin_path(g_material_filenames[i]);
		video::ITexture *texture = driver->getTexture(path.c_str());
		if (texture == nullptr) {
			std::cout << log_prefix() << "Texture could not be loaded: \"" << path << "\""
					<< std::endl;
			return false;
		}
		m.setTexture(0, texture);
	}
	return true;
}

// Drops the device when main is done with it.
struct DeviceDrop
{
	void operator()(IrrlichtDevice *device) const { device->drop(); }
};

// Widens or narrows the viewing range, every half second of frames, from
// the smoothed frame time. Main thread only.
void updateViewingRange(f32 dtime, Client *client)
{
	static f32 frametime_avg = 1.0f / 17.0f;
	static f32 counter = 0;

	frametime_avg = dtime * 0.05f + frametime_avg * 0.95f;
	if (counter > 0) {
		counter -= dtime;
		return;
	}
	counter = 0.5f;

	JMutexAutoLock lock(g_range_mutex);
	s16 n = g_viewing_range_nodes;
	bool widen = false;
	if (frametime_avg > 1.0f / 17.0f) {
		if (n > 16 && !g_viewing_range_all)
			n -= n <= 50 ? 8 : 16;
	} else if (n > 100) {
		if (!g_viewing_range_all)
			n -= 16;
	} else if (frametime_avg < 0.04f) {
		widen = n != 100;
	} else {
		widen = n <= 15;
	}
	// Blocks still on their way come first.
	if (widen && !client->isFetchingBlocks())
		n += 8;
	if (n != g_viewing_range_nodes) {
		g_viewing_range_nodes = n;
		std::cout << log_prefix() << "g_viewing_range_nodes = " << n << std::endl;
	}
	g_generating_range_nodes = g_viewing_range_nodes;
}

// World units per second, and the largest change of speed per second.
const f32 WALK_SPEED = 40.0f;
const f32 WALK_ACCELERATION = 400.0f;
const f32 JUMP_SPEED = 65.0f;
const f32 EYE_HEIGHT = 15.0f;
// How far the player can point, world units.
const f32 POINTING_REACH = 50.0f;

// The node face the player points at.
struct PointedFace
{
	bool found = false;
	v3s16 node;
	v3s16 neighbour; // the position in front of the face
	core::aabbox3d<f32> box;
};

// The box of a face of the node centred at `centre`: the face's square,
// 0.01 thick, lying on the face toward `dir`.
core::aabbox3d<f32> face_slab(v3f centre, v3f dir)
{
	v3f half(BS / 2, BS / 2, BS / 2);
	v3f lo = centre - half, hi = centre + half;
	v3f inner = centre + dir * 5.0f, outer = centre + dir * 5.01f;
	if (dir.X != 0) {
		lo.X = std::min(inner.X, outer.X);
		hi.X = std::max(inner.X, outer.X);
	}
	if (dir.Y != 0) {
		lo.Y = std::min(inner.Y, outer.Y);
		hi.Y = std::max(inner.Y, outer.Y);
	}
	if (dir.Z != 0) {
		lo.Z = std::min(inner.Z, outer.Z);
		hi.Z = std::max(inner.Z, outer.Z);
	}
	return core::aabbox3d<f32>(lo, hi);
}

// Among the faces the pointing segment crosses, the one whose centre is
// nearest to the eyes, searched around the player's node.
PointedFace find_pointed_face(Client &client, v3f camera_pos, v3f dir, v3f player_pos)
{
	core::line3d<f32> segment(camera_pos, camera_pos + dir * POINTING_REACH);
	v3s16 n = worldToNodePos(player_pos);
	// Kept inside the node range, so that the loops end at the world's edge.
	auto bound = [](int c) { return core::clamp(c, -32768, 32767); };
	int x0 = bound(n.X + (dir.X < 0 ? -4 : -1)), x1 = bound(n.X + (dir.X > 0 ? 4 : 1));
	int y0 = bound(n.Y + (dir.Y < 0 ? -4 : -1)), y1 = bound(n.Y + (dir.Y > 0 ? 5 : 2));
	int z0 = bound(n.Z + (dir.Z < 0 ? -4 : -1)), z1 = bound(n.Z + (dir.Z > 0 ? 4 : 1));

	PointedFace best;
	f32 best_distance = 10010;
	for (int y = y0; y <= y1; y++)
	for (int z = z0; z <= z1; z++)
	for (int x = x0; x <= x1; x++) {
		v3s16 p((s16)x, (s16)y, (s16)z);
		try {
			if (client.getNode(p).d == MATERIAL_AIR)
				continue;
		} catch (InvalidPositionException &) {
			continue;
		}
		v3f centre((f32)x * BS, (f32)y * BS, (f32)z * BS);
		for (const v3s16 &d : g_face_dirs) {
			v3f df((f32)d.X, (f32)d.Y, (f32)d.Z);
			v3f face_centre = centre + df * (BS / 2);
			f32 distance = (face_centre - camera_pos).getLength();
			if (distance >= best_distance)
				continue;
			core::aabbox3d<f32> box = face_slab(centre, df);
			if (!box.intersectsWithLine(segment))
				continue;
			best.found = true;
			best.node = p;
			best.neighbour = p + d;
			best.box = box;
			best_distance = distance;
		}
	}
	return best;
}

// Turns the held keys into the local player's horizontal speed and jumps.
void walk(Player &player, MyEventReceiver &receiver, f32 yaw_degrees, f32 dtime)
{
	f32 a = yaw_degrees * core::DEGTORAD;
	v3f target(0, 0, 0);
	if (receiver.IsKeyDown(KEY_KEY_W))
		target += v3f(-sin(a), 0, cos(a));
	if (receiver.IsKeyDown(KEY_KEY_S))
		target -= v3f(-sin(a), 0, cos(a));
	if (receiver.IsKeyDown(KEY_KEY_A))
		target += v3f(-cos(a), 0, -sin(a));
	if (receiver.IsKeyDown(KEY_KEY_D))
		target += v3f(cos(a), 0, sin(a));
	if (receiver.IsKeyDown(KEY_SPACE) && player.touching_ground)
		player.speed.Y = JUMP_SPEED;
	f32 length_sq = target.getLengthSQ();
	if (length_sq < -1e-8f || length_sq > 1e-8f)
		target.normalize();
	target *= WALK_SPEED;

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
}

// Frame-time jitter statistics shown on the status line.
struct Jitter
{
	f32 avg = 0, min = 0, max = 0, min_sample = 0, max_sample = 0, counter = 0;

	void add(f32 dtime)
	{
		avg = dtime * 0.01f + avg * 0.99f;
		f32 jitter = dtime - avg;
		max = std::max(max, jitter);
		min = std::min(min, jitter);
		counter += dtime;
		if (counter > 0) {
			counter -= 3.0f;
			max_sample = max;
			min_sample = min;
			max = min = 0;
		}
	}
};

struct Hud
{
	gui::IGUIStaticText *caption;
	gui::IGUIStaticText *status;
};

void update_texts(Hud &hud, const Jitter &jitter)
{
	static u8 old_selected_material = 254;
	static bool old_vr_all = false;
	if (g_selected_material != old_selected_material || g_viewing_range_all != old_vr_all) {
		old_selected_material = (u8)g_selected_material;
		old_vr_all = g_viewing_range_all;
		wchar_t text[100];
		swprintf(text, 100, L"Cubeholm-r84 (F: material=%i, R: range_all=%i)",
				g_selected_material, g_viewing_range_all ? 1 : 0);
		hud.caption->setText(text);
	}
	wchar_t text[100];
	swprintf(text, 100, L"(% .4f < frametime_jitter < % .4f)", jitter.min_sample,
			jitter.max_sample);
	hud.status->setText(text);
}

void draw_frame(IrrlichtDevice *device, scene::ICameraSceneNode *camera,
		const core::list<core::aabbox3d<f32>> &highlights)
{
	video::IVideoDriver *driver = device->getVideoDriver();
	core::dimension2d<u32> screen = driver->getScreenSize();
	camera->setAspectRatio((f32)screen.Width / (f32)screen.Height);
	driver->beginScene(true, true, video::SColor(255, 90, 140, 200));
	device->getSceneManager()->drawAll();

	s32 cx = screen.Width / 2, cy = screen.Height / 2;
	video::SColor white(255, 255, 255, 255);
	driver->draw2DLine(core::position2d<s32>(cx - 10, cy), core::position2d<s32>(cx + 10, cy), white);
	driver->draw2DLine(core::position2d<s32>(cx, cy - 10), core::position2d<s32>(cx, cy + 10), white);

	video::SMaterial m;
	m.Lighting = false;
	m.Thickness = 10;
	driver->setMaterial(m);
	driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
	for (const core::aabbox3d<f32> &box : highlights)
		driver->draw3DBox(box, video::SColor(255, 0, 0, 0));
	device->getGUIEnvironment()->drawAll();
	driver->endScene();
}

// The game: one pass per frame until ESC or the window closes.
void run_game_loop(IrrlichtDevice *device, Client &client, Server *server,
		MyEventReceiver &receiver, scene::ICameraSceneNode *camera, Hud hud)
{
	Player *player = client.getLocalPlayer();
	u32 lasttime = device->getTimer()->getTime();
	ViewAngles view;
	std::unique_ptr<Pointer> pointer = make_window_pointer(device);
	bool first_active_frame = true;
	int last_fps = -1;
	static Jitter jitter;
	static v3s16 nodepos_old(-1, -1, -1);
	core::list<core::aabbox3d<f32>> highlights;

	while (device->run()) {
		u32 time = device->getTimer()->getTime();
		f32 dtime = time > lasttime ? (time - lasttime) * 0.001f : 0;
		jitter.add(dtime);
		updateViewingRange(dtime, &client);
		if (g_esc_pressed)
			break;

		walk(*player, receiver, view.yaw, dtime);
		client.step(dtime);
		if (server != nullptr)
			server->step(dtime);

		if (device->isWindowActive()) {
			mouse_look(*pointer, view, !first_active_frame);
			first_active_frame = false;
		} else {
			first_active_frame = true;
		}

		v3f camera_pos = player->getPosition() + v3f(0, EYE_HEIGHT, 0);
		f32 p = view.pitch * core::DEGTORAD, y = view.yaw * core::DEGTORAD;
		v3f dir(-cos(p) * sin(y), -sin(p), cos(p) * cos(y));
		camera->setPosition(camera_pos);
		camera->setTarget(camera_pos + dir);
		client.updateCamera(camera_pos, dir);

		PointedFace face = find_pointed_face(client, camera_pos, dir, player->getPosition());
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
			if (receiver.rightclicked) {
				std::cout << log_prefix() << "Placing node" << std::endl;
				client.addNode(face.neighbour, MapNode((u8)g_selected_material, 0));
			}
		}
		// A click that found no face is dropped.
		receiver.leftclicked = false;
		receiver.rightclicked = false;

		update_texts(hud, jitter);
		draw_frame(device, camera, highlights);

		u16 fps = (u16)device->getVideoDriver()->getFPS();
		if (fps != last_fps) {
			core::stringw caption = L"Cubeholm [";
			caption += device->getVideoDriver()->getName();
			caption += L"] FPS:";
			caption += (s32)fps;
			device->setWindowCaption(caption.c_str());
			last_fps = fps;
		}
		highlights.clear();
		lasttime = time;
	}
}

// Hosts a server when asked, connects the client and plays. Returns the
// exit status.
int play(IrrlichtDevice *device, const Choices &c, MyEventReceiver &receiver, u32 text_height)
{
	// Resolved before anything is started, so that nothing else is said
	// about a name that leads nowhere.
	Address connect_address(0, 0, 0, 0, c.port);
	try {
		connect_address.Resolve(c.address.c_str());
	} catch (ResolveError &) {
		return fail_in_window(device, "Unknown host: " + c.address);
	}

	std::cout << log_prefix() << "Creating server and client" << std::endl;
	// Destroyed after the client (declared before it).
	std::shared_ptr<Server> server;
	if (c.hosting) {
		try {
			server = std::make_shared<Server>(c.map_dir, c.port);
			server->start(c.port);
		} catch (SocketException &e) {
			return fail_in_window(device, server_start_failure(c.port, e));
		} catch (MapDirectoryError &e) {
			return fail_in_window(device, std::string("ERROR: ") + e.what());
		}
	}
	dout_client_ptr = &std::cout;
	Client client(device, g_materials);
	client.getLocalPlayer()->updateName(c.name.c_str());

	std::cout << log_prefix() << "Connecting to server..." << std::endl;
	client.connect(connect_address);
	gui::IGUIEnvironment *guienv = device->getGUIEnvironment();
	try {
		while (!client.connectedAndInitialized()) {
			// The window stays drawn and can be closed while it waits.
			if (!device->run())
				return 0;
			client.step(0.1f);
			if (server)
				server->step(0.1f);
			device->getVideoDriver()->beginScene(true, true, video::SColor(255, 0, 0, 0));
			guienv->drawAll();
			device->getVideoDriver()->endScene();
			sleep_ms(100);
		}
	} catch (con::PeerNotFoundException &) {
		// The server never answered: the connection gave up on it.
		return fail_in_window(device, "Could not connect to " + c.address + ":" +
				std::to_string(c.port) + ": no answer");
	}

	scene::ICameraSceneNode *camera = device->getSceneManager()->addCameraSceneNode(
			nullptr, v3f(1000, 20, 1000), v3f(1001, 20, 1000), -1, true);
	if (camera == nullptr)
		return 1;
	camera->setFOV(1.256636f);
	camera->setFarValue(10000);

	device->getCursorControl()->setVisible(false);
	guienv->clear(); // the loading text
	s32 h = (s32)text_height;
	Hud hud;
	hud.caption = guienv->addStaticText(L"Cubeholm-r84", core::rect<s32>(5, 5, 605, 5 + h), false,
			false);
	hud.status = guienv->addStaticText(L"", core::rect<s32>(5, h + 10, 605, 2 * h + 10), false,
			false);

	run_game_loop(device, client, server.get(), receiver, camera, hud);
	// A hosted world's last save decides the status, as on the dedicated road.
	if (server)
		return report_final_save(server->close(), c.map_dir);
	return 0;
}

int run_client(Choices &c, const Answers &given, MyEventReceiver &receiver)
{
	ask_client_questions(c, given);
	const Resolution &r = RESOLUTIONS[c.resolution - 1];

	install_x_error_handler();
	IrrlichtDevice *device = createDevice(video::EDT_OPENGL,
			core::dimension2d<u32>(r.width, r.height), 16, r.fullscreen != 0,
			false, true, &receiver);
	if (device == nullptr)
		return 1;
	device->setResizable(true);

	// Dropped last, after the client and the server are gone.
	std::unique_ptr<IrrlichtDevice, DeviceDrop> device_ref(device);

	setup_gui(device->getGUIEnvironment());
	u32 text_height = show_loading_screen(device, r);
	if (!load_materials(device->getVideoDriver()))
		return 1;

	return play(device, c, receiver, text_height);
}

// Descriptors 0, 1 and 2 that the starting process left closed are opened
// on /dev/null, so that no file or socket opened later takes their place and
// receives what is meant for the console.
void keep_standard_descriptors_open()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		int null_fd = open("/dev/null", O_RDWR);
		if (null_fd >= 0 && null_fd != fd) {
			dup2(null_fd, fd);
			close(null_fd);
		}
	}
}

void print_banner()
{
	std::cout << log_prefix() << "cubeholm-r84 with SER_FMT_VER_HIGHEST=" << SER_FMT_VER_HIGHEST
			<< ", ENABLE_TESTS=" << 1 << std::endl;
}

} // namespace

int main(int argc, char **argv)
{
	// Nothing is started, opened or written before the options are known
	// to be good.
	ParsedOptions options = parse_options(argc, argv);
	switch (options.action) {
	case ParsedOptions::USAGE:
		std::cerr << "cubeholm: " << options.error << std::endl;
		return EXIT_STATUS_USAGE;
	case ParsedOptions::HELP:
		std::cout << options_help();
		return EXIT_STATUS_OK;
	case ParsedOptions::VERSION:
		print_banner();
		return EXIT_STATUS_OK;
	case ParsedOptions::RUN:
		break;
	}
	keep_standard_descriptors_open();
	open_debug_file();
	init_bin_dir();

	print_banner();

	sockets_init();
	atexit(sockets_cleanup);
	g_timestamp_mutex.Init();

	run_tests();

	srand(time(nullptr));

	g_range_mutex.Init();
	assert(g_range_mutex.IsInitialized());

	MyEventReceiver receiver;

	try {
		std::cout << std::endl << std::endl;
		Choices choices;
		choices.map_dir = options.answers.map_dir.empty() ? bin_path(MAP_DIR)
														  : options.answers.map_dir;
		ask_road_and_port(choices, options.answers);
		if (choices.dedicated)
			return run_dedicated(choices);
		return run_client(choices, options.answers, receiver);
	} catch (con::PeerNotFoundException &) {
		std::cout << log_prefix() << "Connection timed out." << std::endl;
		return 0;
	}
}
