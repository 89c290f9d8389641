// The entry point: banner, self-checks, the console dialogue, and then
// either the dedicated server or, connected to a server, the game window.

#include "chatview.h"
#include "client.h"
#include "console.h"
#include "debug.h"
#include "exceptions.h"
#include "game.h"
#include "mapblock_mesh.h"
#include "mapnode.h"
#include "metrics.h"
#include "metricsserver.h"
#include "options.h"
#include "paths.h"
#include "player.h"
#include "selfcheck.h"
#include "server.h"
#include "settings.h"
#include "socket.h"
#include "version.h"
#include "worldbackup.h"
#include "xerror.h"

#include <irrlicht.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

using namespace irr;

namespace
{

const char *const FONT_PATH = "../data/fontlucida.png";
const char *const VERSION_LINE = "cubeholm " CUBEHOLM_VERSION;
const wchar_t *const LOADING_TEXT = L"Loading and connecting...";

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
	std::optional<u64> seed; // of that world, when it is new
	bool validated_only = false; // the server lets in validated addresses only
	std::optional<std::string> metrics; // the dedicated server's metrics address
	bool accounts_required = false; // the server lets in registered names only
	std::optional<std::string> password; // the player logs in with it
	std::optional<u16> day_length_s; // of the server's day, seconds; none for the default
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

// Prints the player list when its ids or names have changed since the last
// time: a newcomer given the id of one who just left is a change too.
void print_player_list_if_changed(Server &server, u32 &sum_old, std::string &names_old)
{
	core::list<PlayerInfo> list = server.getPlayerInfo();
	u32 sum = PIChecksum(list);
	std::string names;
	for (const PlayerInfo &info : list)
		names += std::string(info.name) + '\n';
	if (sum == sum_old && names == names_old)
		return;
	std::cout << log_prefix() << "Player info:" << std::endl;
	for (const PlayerInfo &info : list)
		info.PrintLine(&std::cout);
	sum_old = sum;
	names_old = names;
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

// Both sides log to the console, and through it to the debug file: a
// hosted server's lines about players, saves and refusals are the player's
// to see as a dedicated server's are its operator's. Set before any thread
// is started, since every thread reads the channels without a lock.
void route_log_channels()
{
	dout_server_ptr = &std::cout;
	dout_client_ptr = &std::cout;
}

// Takes the engine's log lines before it prints them itself, and hands
// every other event on to the game's receiver (not owned). The engine's
// information (its version, the system, the renderer, each texture loaded)
// is of debug level; its warnings and errors stay on the console.
class EngineLog : public IEventReceiver
{
public:
	explicit EngineLog(IEventReceiver &next) : m_next(next) {}

	bool OnEvent(const SEvent &event) override
	{
		if (event.EventType != EET_LOG_TEXT_EVENT)
			return m_next.OnEvent(event);
		if (event.LogEvent.Level < ELL_WARNING)
			std::cout << debug_level;
		std::cout << log_prefix() << event.LogEvent.Text << std::endl;
		return true;
	}

private:
	IEventReceiver &m_next;
};

// The metrics endpoint of the dedicated server at address ("[ADDRESS:]PORT",
// checked by the options), or null after an ERROR line.
std::unique_ptr<MetricsServer> start_metrics(const std::string &address, Server &server)
{
	u32 ip = 0;
	u16 port = 0;
	std::string why;
	parse_listen_address(address, ip, port, why);
	std::unique_ptr<MetricsServer> metrics = MetricsServer::start(ip, port, [&server] {
		ServerMetrics m = server.getMetrics();
		m.resident_bytes = residentBytes();
		return format_metrics(m);
	}, why);
	if (metrics == nullptr) {
		std::cout << log_prefix() << "ERROR: Could not serve the metrics at " << address << ": "
				<< why << std::endl;
		return nullptr;
	}
	std::string host = address.rfind(':') == std::string::npos ? "127.0.0.1"
			: address.substr(0, address.rfind(':'));
	std::cout << log_prefix() << "Metrics at http://" << host << ":" << metrics->port()
			<< "/metrics" << std::endl;
	return metrics;
}

int run_dedicated(const Choices &c)
{
	std::cout << std::endl
			<< "========================" << std::endl
			<< "Running dedicated server" << std::endl
			<< "========================" << std::endl
			<< std::endl;

	install_stop_handlers();
	// The port is bound before the world is opened, so that a server that
	// cannot serve creates and writes nothing.
	std::unique_ptr<Server> server_ref;
	try {
		server_ref.reset(new Server(c.map_dir, c.port, c.seed));
		server_ref->requireValidatedAddresses(c.validated_only);
		server_ref->setAccountPolicy(c.accounts_required ? AccountPolicy::REQUIRED
														 : AccountPolicy::OPEN);
		if (c.day_length_s)
			server_ref->setDayLength(*c.day_length_s);
		server_ref->start(c.port);
	} catch (SocketException &e) {
		std::cout << log_prefix() << server_start_failure(c.port, e) << std::endl;
		return 1;
	} catch (MapDirectoryError &e) {
		std::cout << log_prefix() << "ERROR: " << e.what() << std::endl;
		return 1;
	}
	Server &server = *server_ref;
	std::unique_ptr<MetricsServer> metrics;
	if (c.metrics && !(metrics = start_metrics(*c.metrics, server))) {
		server.close();
		return 1;
	}
	Console console(server, std::cout);
	// Without an input (closed, /dev/null) there is no console, and the
	// server serves on as before.
	std::unique_ptr<ConsoleInput> input;
	if (ConsoleInput::isInteractive(STDIN_FILENO)) {
		input = std::make_unique<ConsoleInput>(STDIN_FILENO);
		input->Start();
	}

	// The player list is checked every tenth pass, about once a second,
	// starting with the first.
	static int counter = 0;
	static u32 sum_old = 0;
	static std::string names_old;
	std::optional<std::string> failure;
	while (!g_stop_requested && !console.stopRequested() && !(failure = thread_failure())) {
		sleep_ms(100);
		server.step(0.1f);
		console.step(0.1f);
		console.runOperatorCommands();
		while (input != nullptr && !console.stopRequested()) {
			std::optional<std::string> line = input->takeLine();
			if (!line)
				break;
			console.run(*line);
		}
		if (--counter > 0)
			continue;
		counter = 10;
		print_player_list_if_changed(server, sum_old, names_old);
	}
	input.reset();
	metrics.reset();
	if (failure)
		std::cout << log_prefix() << "ERROR: " << *failure << std::endl;
	std::cout << log_prefix() << "Stopping the server" << std::endl;
	FinalSave saved = server.close();
	server_ref.reset();
	int status = report_final_save(saved, c.map_dir);
	return failure ? 1 : status;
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

// Shows the loading text for one frame.
void show_loading_screen(IrrlichtDevice *device, const Resolution &r)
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
		set_engine_material(m, (u8)i);
		const char *file = MATERIALS[i].texture;
		if (file == nullptr)
			continue;
		const std::string path = bin_path(file);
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

// A client for the player, connecting to the server, with the password
// when there is one.
std::unique_ptr<Client> start_client(IrrlichtDevice *device, const Choices &c,
		const std::optional<std::string> &password, const Address &address)
{
	auto client = std::make_unique<Client>(device);
	client->getLocalPlayer()->updateName(c.name.c_str());
	if (password)
		client->setPassword(*password);
	std::cout << log_prefix() << "Connecting to server..." << std::endl;
	client->connect(address);
	return client;
}

enum class Waited
{
	CONNECTED,
	CANCELLED,     // ESC
	WINDOW_CLOSED,
	FAILED,        // failure says why
};

// Steps the client and the hosted server (may be null) until the client is
// in, the player gives up, or it fails.
Waited wait_for_connection(IrrlichtDevice *device, Client &client, Server *server,
		const std::string &server_name, std::optional<std::string> &failure)
{
	gui::IGUIEnvironment *guienv = device->getGUIEnvironment();
	while (!client.connectedAndInitialized()) {
		// The window stays drawn and can be closed while it waits, and ESC
		// gives up waiting.
		if (!device->run())
			return Waited::WINDOW_CLOSED;
		if (g_esc_pressed) {
			g_esc_pressed = false;
			return Waited::CANCELLED;
		}
		client.step(0.1f);
		if (server)
			server->step(0.1f);
		if (std::optional<std::string> thread = thread_failure())
			failure = "ERROR: " + *thread;
		else if (client.getServerLoss())
			failure = "Could not connect to " + server_name + ": " + client.describeLoss();
		if (failure)
			return Waited::FAILED;
		device->getVideoDriver()->beginScene(true, true, video::SColor(255, 0, 0, 0));
		guienv->drawAll();
		device->getVideoDriver()->endScene();
		sleep_ms(100);
	}
	return Waited::CONNECTED;
}

// Sees the password box's Enter and hands every event on to the game's
// receiver (not owned).
class PasswordBoxReceiver : public IEventReceiver
{
public:
	explicit PasswordBoxReceiver(IEventReceiver *next) : m_next(next) {}

	bool OnEvent(const SEvent &event) override
	{
		if (event.EventType == EET_GUI_EVENT && event.GUIEvent.EventType == gui::EGET_EDITBOX_ENTER)
			entered = true;
		return m_next != nullptr && m_next->OnEvent(event);
	}
	bool entered = false;

private:
	IEventReceiver *m_next;
};

// The password box: why the server wants one, and the box, whose text is
// hidden. The typed password, or nothing when the player gives up (ESC, an
// empty box, or the window closed).
std::optional<std::string> ask_password(IrrlichtDevice *device, const std::string &name,
		const std::string &why)
{
	std::cout << log_prefix() << "The server asks for the password of \"" << name << "\""
			<< std::endl;
	gui::IGUIEnvironment *guienv = device->getGUIEnvironment();
	video::IVideoDriver *driver = device->getVideoDriver();
	core::dimension2d<u32> screen = driver->getScreenSize();
	s32 cx = screen.Width / 2, cy = screen.Height / 2;
	core::stringw prompt((why + ". Password for \"" + name + "\" (Enter; ESC gives up):").c_str());
	gui::IGUIStaticText *label = guienv->addStaticText(prompt.c_str(),
			core::rect<s32>(10, cy - 50, screen.Width - 10, cy - 10), false, true);
	label->setTextAlignment(gui::EGUIA_CENTER, gui::EGUIA_CENTER);
	gui::IGUIEditBox *box = guienv->addEditBox(L"", core::rect<s32>(cx - 150, cy, cx + 150, cy + 30));
	box->setPasswordBox(true);
	guienv->setFocus(box);
	std::optional<std::string> password;
	g_esc_pressed = false;
	IEventReceiver *game_receiver = device->getEventReceiver();
	PasswordBoxReceiver box_receiver(game_receiver);
	device->setEventReceiver(&box_receiver);
	while (device->run()) {
		if (g_esc_pressed) {
			g_esc_pressed = false;
			break;
		}
		if (box_receiver.entered) {
			std::string typed = utf8_from_wide(box->getText());
			if (!typed.empty())
				password = typed;
			break;
		}
		driver->beginScene(true, true, video::SColor(255, 0, 0, 0));
		guienv->drawAll();
		driver->endScene();
		sleep_ms(20);
	}
	device->setEventReceiver(game_receiver);
	// The box's copy of the text goes with it.
	box->setText(L"");
	label->remove();
	box->remove();
	return password;
}

// Hosts a server when asked, connects the client and plays. Returns the
// exit status.
int play(IrrlichtDevice *device, const Choices &c, MyEventReceiver &receiver,
		SettingsStore &settings)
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
			server = std::make_shared<Server>(c.map_dir, c.port, c.seed);
			server->requireValidatedAddresses(c.validated_only);
			server->setAccountPolicy(c.accounts_required ? AccountPolicy::REQUIRED
														 : AccountPolicy::OPEN);
			if (c.day_length_s)
				server->setDayLength(*c.day_length_s);
			server->start(c.port);
		} catch (SocketException &e) {
			return fail_in_window(device, server_start_failure(c.port, e));
		} catch (MapDirectoryError &e) {
			return fail_in_window(device, std::string("ERROR: ") + e.what());
		}
		// Port 0 lets the system choose: the player joins where it chose.
		connect_address.setPort(server->getPort());
	}
	const std::string server_name = c.address + ":" + std::to_string(connect_address.getPort());
	std::optional<std::string> failure;
	std::unique_ptr<Client> client = start_client(device, c, c.password, connect_address);
	Waited waited = wait_for_connection(device, *client, server.get(), server_name, failure);
	// A name that needs its password: the window asks for it, once.
	if (waited == Waited::FAILED && !c.password && refusalAsksForPassword(client->describeLoss())) {
		std::optional<std::string> password = ask_password(device, c.name, client->describeLoss());
		if (password) {
			client.reset();
			failure.reset();
			client = start_client(device, c, password, connect_address);
			waited = wait_for_connection(device, *client, server.get(), server_name, failure);
		}
	}
	if (waited == Waited::WINDOW_CLOSED)
		return 0;
	bool cancelled = waited == Waited::CANCELLED;

	int status = 0;
	if (cancelled) {
		// The player asked for it: said on the console, not held in the
		// window.
		std::cout << log_prefix() << "Cancelled connecting to " << server_name << std::endl;
		status = 1;
	} else if (!failure) {
		switch (play_game(device, *client, server.get(), receiver, settings)) {
		case GameEnd::PLAYER_QUIT:
			break;
		case GameEnd::SERVER_LOST:
			failure = "Lost the connection to " + server_name + ": " + client->describeLoss();
			break;
		case GameEnd::THREAD_FAILED:
			failure = "ERROR: " + *thread_failure();
			break;
		case GameEnd::NO_CAMERA:
			failure = std::string("ERROR: The camera could not be made");
			break;
		}
	}
	if (failure)
		status = fail_in_window(device, *failure);
	// A hosted world's last save decides the status too, as on the dedicated
	// road, and says so last.
	if (server)
		status = std::max(status, report_final_save(server->close(), c.map_dir));
	return status;
}

// The settings file's and the command line's settings; says what in the
// file was passed over.
void load_settings(SettingsStore &settings, const Answers &given)
{
	for (const std::string &line : settings.load())
		std::cout << log_prefix() << line << std::endl;
	// Checked when the options were read.
	for (const auto &[key, value] : given.settings)
		settings.override(key, value);
}

int run_client(Choices &c, const Answers &given, MyEventReceiver &receiver)
{
	ask_client_questions(c, given);
	const Resolution &r = RESOLUTIONS[c.resolution - 1];
	SettingsStore settings(settings_path());
	load_settings(settings, given);
	receiver.bindings = settings.current().keys;
	bool fullscreen = r.fullscreen != 0 || settings.current().fullscreen;

	install_x_error_handler();
	// Outlives the device, which is dropped before this returns.
	EngineLog engine_log(receiver);
	IrrlichtDevice *device = createDevice(video::EDT_OPENGL,
			core::dimension2d<u32>(r.width, r.height), 16, fullscreen,
			false, true, &engine_log);
	if (device == nullptr) {
		std::cout << log_prefix() << "ERROR: The game window could not be opened" << std::endl;
		return 1;
	}
	device->setResizable(true);
	device->setWindowCaption(L"Cubeholm");

	// Dropped last, after the client and the server are gone.
	std::unique_ptr<IrrlichtDevice, DeviceDrop> device_ref(device);

	setup_gui(device->getGUIEnvironment());
	show_loading_screen(device, r);
	if (!load_materials(device->getVideoDriver()))
		return 1;

	return play(device, c, receiver, settings);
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

// The world directory the options choose; needs init_bin_dir().
std::string chosen_map_dir(const Answers &answers)
{
	return answers.map_dir.empty() ? default_map_dir() : answers.map_dir;
}

// --backup and --export: one copy of the world, its line, and the status.
int copy_world(const ParsedOptions &options)
{
	init_bin_dir();
	std::string map_dir = chosen_map_dir(options.answers);
	WorldCopyResult r = options.action == ParsedOptions::BACKUP
			? backup_world(map_dir, options.copy_path, std::cout)
			: export_world(map_dir, options.copy_path, std::cout);
	(r.ok ? std::cout : std::cerr) << r.line << std::endl;
	return r.ok ? EXIT_STATUS_OK : EXIT_STATUS_FAILURE;
}

// The program and its version, the first line of a run's log.
void print_banner()
{
	std::cout << log_prefix() << VERSION_LINE << std::endl;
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
		std::cout << VERSION_LINE << std::endl;
		return EXIT_STATUS_OK;
	case ParsedOptions::BACKUP:
	case ParsedOptions::EXPORT:
		keep_standard_descriptors_open();
		return copy_world(options);
	case ParsedOptions::RUN:
		break;
	}
	keep_standard_descriptors_open();
	// The dialogue reads no byte beyond its answers, so that the lines
	// after them are left for the dedicated server's console, which reads
	// the descriptor itself.
	setvbuf(stdin, nullptr, _IONBF, 0);
	open_debug_file();
	init_bin_dir();

	print_banner();

	sockets_init();
	atexit(sockets_cleanup);
	enable_timestamps();

	run_tests();

	MyEventReceiver receiver;

	try {
		std::cout << std::endl << std::endl;
		Choices choices;
		choices.map_dir = chosen_map_dir(options.answers);
		choices.seed = options.answers.seed;
		choices.validated_only = options.answers.validated_only;
		choices.metrics = options.answers.metrics;
		choices.accounts_required = options.answers.accounts_required;
		choices.password = options.answers.password;
		choices.day_length_s = options.answers.day_length_s;
		ask_road_and_port(choices, options.answers);
		route_log_channels();
		if (choices.dedicated)
			return run_dedicated(choices);
		return run_client(choices, options.answers, receiver);
	} catch (std::exception &e) {
		// Nothing should get here; if something does, it ends the program
		// with a line that says what, not with an abort.
		std::cout << log_prefix() << "ERROR: " << e.what() << std::endl;
		return 1;
	} catch (...) {
		std::cout << log_prefix() << "ERROR: an exception of unknown type" << std::endl;
		return 1;
	}
}
