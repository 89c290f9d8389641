// The entry point: banner, self-checks, the console dialogue, and then
// either the dedicated server or the game window.

#include "debug.h"
#include "exceptions.h"
#include "map.h"
#include "mapnode.h"
#include "selfcheck.h"
#include "server.h"
#include "socket.h"
#include "xerror.h"

#include <irrlicht.h>

#include <cassert>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <string>

using namespace irr;

namespace
{

const u16 DEFAULT_PORT = 30000;
const char *const DEFAULT_ADDRESS = "127.0.0.1";
const char *const FONT_PATH = "../data/fontlucida.png";
const char *const MAP_DIR = "../map";
const wchar_t *const LOADING_TEXT = L"Loading and connecting...";

// Offered window modes: width, height, fullscreen flag.
struct Resolution
{
	u16 width;
	u16 height;
	u16 fullscreen;
};
const Resolution RESOLUTIONS[] = {
	{640, 480, 0},
	{800, 600, 0},
	{1024, 768, 0},
	{1280, 1024, 0},
};
const int RESOLUTIONS_COUNT = sizeof(RESOLUTIONS) / sizeof(RESOLUTIONS[0]);
const int DEFAULT_RESOLUTION = 2;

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

u16 parse_u16(const char *text, u16 empty_value)
{
	if (text[0] == 0)
		return empty_value;
	return (u16)(strtol(text, nullptr, 10) & 0xffff);
}

std::string describe_resolution(int number)
{
	const Resolution &r = RESOLUTIONS[number - 1];
	return std::to_string(number) + ": " + std::to_string(r.width) + "x" +
			std::to_string(r.height) + (r.fullscreen ? " fullscreen" : " windowed");
}

struct Choices
{
	bool dedicated = false;
	u16 port = DEFAULT_PORT;
	std::string address = DEFAULT_ADDRESS;
	bool hosting = false;
	std::string name;
	int resolution = DEFAULT_RESOLUTION;
};

void ask_road_and_port(Choices &c)
{
	char buf[100];
	std::cout << "Dedicated server? [y = yes]: ";
	read_answer(buf, sizeof(buf));
	c.dedicated = buf[0] == 'y';
	std::cout << (c.dedicated ? "-> yes" : "-> no") << std::endl;

	std::cout << "Port [empty=30000]: ";
	read_answer(buf, sizeof(buf));
	c.port = parse_u16(buf, DEFAULT_PORT);
	std::cout << "-> " << c.port << std::endl;
}

void ask_client_questions(Choices &c)
{
	char buf[100];
	std::cout << "Address to connect to [empty = host a game]: ";
	read_answer(buf, sizeof(buf));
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
	read_answer(namebuf, sizeof(namebuf));
	c.name = namebuf;
	std::cout << "-> \"" << c.name << "\"" << std::endl;

	for (int i = 1; i <= RESOLUTIONS_COUNT; i++)
		std::cout << describe_resolution(i) << std::endl;
	std::cout << "Select a window resolution number [empty = 2]: ";
	read_answer(buf, sizeof(buf));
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

int run_dedicated(const Choices &c)
{
	std::cout << std::endl
			<< "========================" << std::endl
			<< "Running dedicated server" << std::endl
			<< "========================" << std::endl
			<< std::endl;
	dout_server_ptr = &std::cout;

	install_stop_handlers();
	Server server(MAP_DIR);
	try {
		server.start(c.port);
	} catch (SocketException &e) {
		std::cout << log_prefix() << "ERROR: Could not start the server on port " << c.port
				<< ": " << e.what() << std::endl;
		return 1;
	}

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
	// The server's destructor stops its thread and saves the world.
	return 0;
}

void setup_gui(gui::IGUIEnvironment *guienv)
{
	gui::IGUISkin *skin = guienv->getSkin();
	gui::IGUIFont *font = guienv->getFont(FONT_PATH);
	if (font != nullptr) {
		skin->setFont(font);
	} else {
		// The loading text is measured with the skin's font, so go on with
		// the engine's built-in one rather than stop.
		std::cout << log_prefix() << "WARNING: Could not load font \"" << FONT_PATH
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
		const char *path = g_material_filenames[i];
		if (path == nullptr)
			continue;
		video::ITexture *texture = driver->getTexture(path);
		if (texture == nullptr) {
			std::cout << log_prefix() << "Texture could not be loaded: \"" << path << "\""
					<< std::endl;
			return false;
		}
		m.setTexture(0, texture);
	}
	return true;
}

int run_client(Choices &c, MyEventReceiver &receiver)
{
	ask_client_questions(c);
	const Resolution &r = RESOLUTIONS[c.resolution - 1];

	install_x_error_handler();
	IrrlichtDevice *device = createDevice(video::EDT_OPENGL,
			core::dimension2d<u32>(r.width, r.height), 16, r.fullscreen != 0,
			false, true, &receiver);
	if (device == nullptr)
		return 1;
	device->setResizable(true);

	setup_gui(device->getGUIEnvironment());
	show_loading_screen(device, r);
	if (!load_materials(device->getVideoDriver())) {
		device->drop();
		return 1;
	}

	std::cout << log_prefix() << "Creating server and client" << std::endl;

	device->drop();
	return 0;
}

} // namespace

int main()
{
	std::cout << log_prefix() << "cubeholm-r84 with SER_FMT_VER_HIGHEST=" << SER_FMT_VER_HIGHEST
			<< ", ENABLE_TESTS=" << 1 << std::endl;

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
		ask_road_and_port(choices);
		if (choices.dedicated)
			return run_dedicated(choices);
		return run_client(choices, receiver);
	} catch (con::PeerNotFoundException &) {
		std::cout << log_prefix() << "Connection timed out." << std::endl;
		return 0;
	}
}
