// End-to-end tests of the real executable: the console dialogue, the window
// road under a virtual display, and the refusal of missing data files.

#include "hud.h"
#include "input.h"
#include "menu.h"
#include "testclient.h"
#include "testlogin.h"
#include "testutil.h"
#include "testworld.h"
#include "version.h"
#include "virtualdisplay.h"

#include <signal.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

using testutil::GameRoot;
using testutil::RunResult;
using testutil::exited_with;
using testutil::find_after;
using testutil::run_game;
using testutil::eventually;
using testutil::WindowWatcher;

namespace
{

// Without a display the client road fails to create its device and ends with
// status 1 after the whole dialogue, so these runs test the dialogue alone.
RunResult run_without_display(const GameRoot &root, const std::string &input)
{
	return run_game(root, input, 30, {"DISPLAY="});
}

} // namespace

TEST(Startup, BannerAndDedicatedRoad)
{
	GameRoot root;
	testutil::Process p({root.exe()}, root.bin());
	// "yes" counts as yes: only its first character is looked at.
	p.write("yes\n0\n");
	ASSERT_TRUE(p.waitFor("Server started on port ", 30)) << p.output();
	// The dedicated server runs until it is told to stop.
	p.sendSignal(SIGTERM);
	int status = p.wait(30);
	const std::string out = p.output();
	EXPECT_TRUE(exited_with(status, 0)) << out;
	// The banner comes before the timestamp mutex exists.
	EXPECT_EQ(out.rfind(": cubeholm " CUBEHOLM_VERSION "\n", 0), 0u) << out;
	EXPECT_NE(find_after(out,
			"\n\nDedicated server? [y = yes]: -> yes\n"
			"Port [empty=30000]: -> 0\n"
			"\n========================\n"
			"Running dedicated server\n"
			"========================\n\n"),
			std::string::npos)
			<< out;
	EXPECT_EQ(out.find("Address to connect to"), std::string::npos);
	// A new world is created in ../map and saved when the server stops.
	EXPECT_NE(out.find(": Initializing new map.\n"), std::string::npos) << out;
	EXPECT_NE(out.find(": Server: saved map to ../map\n"), std::string::npos) << out;
	EXPECT_TRUE(std::filesystem::exists(root / ("map/" + std::string(WORLD_STORE_FILE_NAME))));
}

TEST(Startup, DialogueParsing)
{
	struct Case
	{
		const char *input;
		const char *expected; // consecutive output that must appear
	};
	const Case cases[] = {
		// Everything empty: the defaults.
		{"\n\n\n\n\n",
				"Dedicated server? [y = yes]: -> no\n"
				"Port [empty=30000]: -> 30000\n"
				"Address to connect to [empty = host a game]: -> hosting\n"
				"Name of player: -> \"\"\n"
				"1: 640x480 windowed\n"
				"2: 800x600 windowed\n"
				"3: 1024x768 windowed\n"
				"4: 1280x1024 windowed\n"
				"Select a window resolution number [empty = 2]: -> 2: 800x600 windowed\n"},
		// Only a lowercase y as first character means yes.
		{"Y\n", "Dedicated server? [y = yes]: -> no\n"},
		{" y\n", "Dedicated server? [y = yes]: -> no\n"},
		// Ports: no number gives 0, and only the low 16 bits count.
		{"n\nabc\n", "Port [empty=30000]: -> 0\n"},
		{"n\n70000\n", "Port [empty=30000]: -> 4464\n"},
		{"n\n30001\n", "Port [empty=30000]: -> 30001\n"},
		{"n\n\nexample.invalid\n", "Address to connect to [empty = host a game]: -> example.invalid\n"},
		// Resolutions out of range fall back to entry 2.
		{"n\n\n\n\n0\n", "-> 2: 800x600 windowed\n"},
		{"n\n\n\n\n5\n", "-> 2: 800x600 windowed\n"},
		{"n\n\n\n\n-1\n", "-> 2: 800x600 windowed\n"},
		{"n\n\n\n\nx\n", "-> 2: 800x600 windowed\n"},
		{"n\n\n\n\n4\n", "-> 4: 1280x1024 windowed\n"},
		{"n\n\n\n\n1\n", "-> 1: 640x480 windowed\n"},
		// A long name is cut to 19 characters; the rest of its line does
		// not answer the next question.
		{"n\n\n\nabcdefghijklmnopqrstuvwxy\n4\n",
				"Name of player: -> \"abcdefghijklmnopqrs\"\n"
				"1: 640x480 windowed\n"},
		{"n\n\n\nabcdefghijklmnopqrstuvwxy\n4\n", "-> 4: 1280x1024 windowed\n"},
	};
	GameRoot root;
	for (const Case &c : cases) {
		RunResult r = run_without_display(root, c.input);
		EXPECT_NE(r.output.find(c.expected), std::string::npos)
				<< "input: " << c.input << "\noutput:\n" << r.output;
		EXPECT_NE(r.status, -1) << "did not end: " << c.input;
	}
}

// Starts with arguments, through the real executable. Where the command
// line answers every question, standard input is left open and never
// written, so a question that read it all the same would hang the run.
TEST(Startup, CommandLineAnswersQuestions)
{
	enum Start
	{
		NOTHING,   // the output begins with `expected`; an error is all of it
		DEDICATED, // runs until SIGTERM
		CLIENT,    // ends at its window, since there is no display
	};
	struct Case
	{
		std::vector<std::string> args;
		const char *input; // typed on the console, or nullptr
		Start start;
		int status;
		const char *expected; // consecutive output that must appear
	};
	const char *const all_answered =
			"\n\nDedicated server? [y = yes]: -> no\n"
			"Port [empty=30000]: -> 30001\n"
			"Address to connect to [empty = host a game]: -> example.invalid\n"
			"Name of player: -> \"bob\"\n"
			"1: 640x480 windowed\n"
			"2: 800x600 windowed\n"
			"3: 1024x768 windowed\n"
			"4: 1280x1024 windowed\n"
			"Select a window resolution number [empty = 2]: -> 3: 1024x768 windowed\n";
	const Case cases[] = {
		{{"--version"}, nullptr, NOTHING, 0, "cubeholm " CUBEHOLM_VERSION "\n"},
		{{"--help"}, nullptr, NOTHING, 0, "Usage: cubeholm [OPTION]...\n"},
		{{"-h"}, nullptr, NOTHING, 0, "Usage: cubeholm [OPTION]...\n"},
		{{"--port", "70000"}, nullptr, NOTHING, 2,
				"cubeholm: invalid port '70000': give a number from 0 to 65535\n"},
		{{"--resolution=9"}, nullptr, NOTHING, 2,
				"cubeholm: invalid resolution '9': give a number from 1 to 4\n"},
		{{"--frobnicate"}, nullptr, NOTHING, 2,
				"cubeholm: unrecognized option '--frobnicate' (see --help)\n"},
		{{"--server", "--join", "example.org"}, nullptr, NOTHING, 2,
				"cubeholm: --join cannot be used with --server\n"},
		{{"--server", "--seed", "seven"}, nullptr, NOTHING, 2,
				"cubeholm: invalid seed 'seven': give a number from 0 to 18446744073709551615\n"},
		{{"play"}, nullptr, NOTHING, 2, "cubeholm: unexpected argument 'play' (see --help)\n"},
		// The dedicated road by options reads nothing at all.
		{{"--server", "--port", "0"}, nullptr, DEDICATED, 0,
				"\n\nDedicated server? [y = yes]: -> yes\n"
				"Port [empty=30000]: -> 0\n"
				"\n========================\n"
				"Running dedicated server\n"},
		// Only the port is given: the first question is asked.
		{{"--port=0"}, "y\n", DEDICATED, 0,
				"Dedicated server? [y = yes]: -> yes\n"
				"Port [empty=30000]: -> 0\n"},
		{{"--join", "example.invalid", "--port", "30001", "--name", "bob", "--resolution", "3"},
				nullptr, CLIENT, 1, all_answered},
		// An option of the window chooses it, hosting without --join; the
		// unanswered questions are asked in their order.
		{{"--name", "bob"}, "\n1\n", CLIENT, 1,
				"Dedicated server? [y = yes]: -> no\n"
				"Port [empty=30000]: -> 30000\n"
				"Address to connect to [empty = host a game]: -> hosting\n"
				"Name of player: -> \"bob\"\n"
				"1: 640x480 windowed\n"},
		{{"--resolution", "4", "--port", "30002"}, "ann\n", CLIENT, 1,
				"Dedicated server? [y = yes]: -> no\n"
				"Port [empty=30000]: -> 30002\n"
				"Address to connect to [empty = host a game]: -> hosting\n"
				"Name of player: -> \"ann\"\n"},
		{{"--resolution", "4"}, "ann\n", CLIENT, 1,
				"Select a window resolution number [empty = 2]: -> 4: 1280x1024 windowed\n"},
		// --map answers no question.
		{{"--map", "elsewhere"}, "n\n\nexample.invalid\n", CLIENT, 1,
				"Dedicated server? [y = yes]: -> no\n"
				"Port [empty=30000]: -> 30000\n"
				"Address to connect to [empty = host a game]: -> example.invalid\n"},
	};
	GameRoot root;
	const std::string debug_file = root.bin() + "/debug.txt";
	for (const Case &c : cases) {
		std::string line;
		for (const std::string &a : c.args)
			line += " " + a;
		SCOPED_TRACE("cubeholm" + line);
		{
			std::ofstream old(debug_file);
			old << "earlier\n";
		}
		std::vector<std::string> argv = c.args;
		argv.insert(argv.begin(), root.exe());
		testutil::Process p(argv, root.bin(), {"DISPLAY="});
		if (c.input != nullptr) {
			p.write(c.input);
			p.closeInput();
		}
		if (c.start == DEDICATED) {
			EXPECT_TRUE(p.waitFor("Server started on port ", 30)) << p.output();
			p.sendSignal(SIGTERM);
		}
		int status = p.wait(30);
		const std::string out = p.output();
		EXPECT_TRUE(exited_with(status, c.status)) << status << "\n" << out;
		if (c.start == NOTHING) {
			EXPECT_EQ(out.rfind(c.expected, 0), 0u) << out;
			if (c.status != 0 || c.args[0] == "--version") {
				EXPECT_EQ(out, c.expected);
			}
			EXPECT_EQ(out.find("run_tests()"), std::string::npos) << out;
			// Nothing was started, so the debug file is as it was.
			std::ifstream debug(debug_file);
			std::string kept((std::istreambuf_iterator<char>(debug)), std::istreambuf_iterator<char>());
			EXPECT_EQ(kept, "earlier\n");
		} else {
			EXPECT_NE(out.find(c.expected), std::string::npos) << out;
		}
	}
}

// A server and a client started in one directory share its debug file:
// the second start empties nothing, and both write their lines to it.
TEST(Startup, GamesOfOneDirectoryShareTheDebugFile)
{
	GameRoot root;
	{
		std::ofstream old(root.bin() + "/debug.txt");
		old << "earlier\n";
	}
	testutil::Process server({root.exe(), "--server", "--port", "0"}, root.bin());
	ASSERT_TRUE(server.waitFor("Server started on port ", 30)) << server.output();
	RunResult client = run_without_display(root, "n\n\nexample.invalid\nbo\n\n");
	EXPECT_TRUE(exited_with(client.status, 1)) << client.output;
	server.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(server.wait(30), 0)) << server.output();
	std::ifstream in(root.bin() + "/debug.txt");
	const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(log.find("earlier\n"), std::string::npos) << "the first start empties it";
	EXPECT_EQ(log.find('\0'), std::string::npos) << "no process wrote over another's lines";
	for (const char *line : {"Server started on port ", "Name of player: -> \"bo\"", "Server stopped\n"})
		EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(Startup, ClosedInputCountsAsEmptyAnswers)
{
	GameRoot root;
	RunResult r = run_without_display(root, "");
	EXPECT_NE(r.output.find("Select a window resolution number [empty = 2]: -> 2: 800x600 windowed\n"),
			std::string::npos)
			<< r.output;
	EXPECT_TRUE(exited_with(r.status, 1)) << r.output;
}

// How long the window tests wait in real time for the game to get somewhere:
// far beyond what a loaded machine takes, so that only a game that hangs
// reaches it.
const double GAME_WAIT_S = 120;

// What a game started in root's bin/ has written to its debug file so far.
std::string debug_file(const GameRoot &root)
{
	std::ifstream in(root.bin() + "/debug.txt");
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the game's debug file holds `text`.
bool debug_file_gets(const GameRoot &root, const std::string &text)
{
	return eventually([&] { return debug_file(root).find(text) != std::string::npos; }, GAME_WAIT_S);
}

// The client road with a real window on a virtual display.
class ClientWindow : public testutil::VirtualDisplayTest
{
protected:
	// The games find their settings file in a directory of their own, not
	// in the user's.
	static void SetUpTestSuite()
	{
		VirtualDisplayTest::SetUpTestSuite();
		s_config = new testutil::TempDir();
		setenv("XDG_CONFIG_HOME", s_config->path().c_str(), 1);
	}
	static void TearDownTestSuite()
	{
		VirtualDisplayTest::TearDownTestSuite();
		delete s_config;
		s_config = nullptr;
	}

	// Mesa's software renderer leaks a little from its generated code when
	// a GL context is made, so leak checking is off for the game process in
	// these tests; the rest of the suite keeps it.
	RunResult runClient(const GameRoot &root, const std::string &input)
	{
		return run_game(root, input, GAME_WAIT_S,
				{"DISPLAY=" + s_xvfb->display(), "ASAN_OPTIONS=detect_leaks=0"});
	}

	inline static testutil::TempDir *s_config = nullptr;
};

TEST_F(ClientWindow, ClientRoadOpensTheWindowAndLoadsTheData)
{
	GameRoot root;
	{
		std::ofstream old(root.bin() + "/debug.txt");
		old << "left over from an earlier run\n";
	}
	WindowWatcher watcher(s_xvfb->display());
	ASSERT_TRUE(watcher.ok());

	// A name that cannot be resolved ends the road right after the set-up.
	RunResult r = runClient(root, "\n\na..b\nplayer\n\n");
	EXPECT_TRUE(exited_with(r.status, 1)) << r.output;
	EXPECT_NE(watcher.findMappedWindow(800, 600), 0u) << "no 800x600 window was shown";

	size_t text = r.output.find(": Text w=");
	ASSERT_NE(text, std::string::npos) << r.output;
	int w = 0, h = 0;
	ASSERT_EQ(sscanf(r.output.c_str() + text, ": Text w=%d h=%d", &w, &h), 2);
	EXPECT_GT(w, h);
	EXPECT_GT(h, 0);
	EXPECT_EQ(r.output.find("Could not load font"), std::string::npos) << r.output;
	EXPECT_EQ(r.output.find("Texture could not be loaded"), std::string::npos) << r.output;
	EXPECT_NE(r.output.find(": Unknown host: a..b\n"), std::string::npos) << r.output;

	// Every start empties the debug file, which then has what the console
	// showed and the engine's own lines, which the console leaves out.
	const std::string log = debug_file(root);
	EXPECT_EQ(log.find("left over"), std::string::npos) << log;
	EXPECT_NE(log.find(": Unknown host: a..b\n"), std::string::npos) << log;
	for (const char *engine : {": Irrlicht Engine version ", ": Loaded texture: "}) {
		EXPECT_NE(log.find(engine), std::string::npos) << log;
		EXPECT_EQ(r.output.find(engine + 1), std::string::npos) << r.output;
	}
	EXPECT_EQ(r.output.find("X error"), std::string::npos) << r.output;
}

// A hosted game on a free port, past "Connecting to server...", or null.
// The port was free a moment ago; another test may take it before the game
// binds it, and the game then says so and ends: another is tried.
std::unique_ptr<testutil::Process> start_hosted_game(GameRoot &root, const std::string &display,
		u16 &port)
{
	std::unique_ptr<testutil::Process> started;
	for (int attempt = 0; attempt < 3 && started == nullptr; attempt++) {
		port = testutil::free_udp_port();
		started.reset(new testutil::Process({root.exe()}, root.bin(),
				{"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"}));
		started->write("\n" + std::to_string(port) + "\n\nplayer\n\n");
		if (started->waitFor(": Connecting to server...", GAME_WAIT_S))
			break;
		if (started->output().find(": ERROR: Could not start the server on port") == std::string::npos)
			break;
		started->wait(GAME_WAIT_S);
		started.reset();
	}
	return started;
}

// A UDP port held by a socket that never answers, for as long as it lives.
class SilentPort
{
public:
	SilentPort()
	{
		m_fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_ANY);
		socklen_t len = sizeof(a);
		if (m_fd < 0 || bind(m_fd, (sockaddr *)&a, sizeof(a)) != 0 ||
				getsockname(m_fd, (sockaddr *)&a, &len) != 0)
			return;
		m_port = std::to_string(ntohs(a.sin_port));
	}
	~SilentPort()
	{
		if (m_fd >= 0)
			close(m_fd);
	}
	SilentPort(const SilentPort &) = delete;
	SilentPort &operator=(const SilentPort &) = delete;

	bool ok() const { return !m_port.empty(); }
	const std::string &port() const { return m_port; }

private:
	int m_fd = -1;
	std::string m_port;
};

// A hosted game whose client has been let in by its server, or null after
// a failure that shows the game's output.
std::unique_ptr<testutil::Process> start_playing(GameRoot &root, const std::string &display, u16 &port)
{
	std::unique_ptr<testutil::Process> game = start_hosted_game(root, display, port);
	if (game != nullptr &&
			!game->waitFor("Client: TOCLIENT_INIT received with deployed=1", GAME_WAIT_S)) {
		ADD_FAILURE() << game->output();
		return nullptr;
	}
	return game;
}

// How many times the debug file of the game in root holds text.
size_t debug_file_count(const GameRoot &root, const std::string &text)
{
	const std::string log = debug_file(root);
	size_t n = 0;
	for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
		n++;
	return n;
}

// ESC opens the pause menu, and Quit in it is clicked once it shows; the
// game in root then ends as ESC ended it before there was a menu.
bool quit_from_menu(const GameRoot &root, WindowWatcher &watcher, Window w,
		core::dimension2d<u32> screen)
{
	size_t paused = debug_file_count(root, ": Game paused\n");
	watcher.pressKey(w, XK_Escape);
	if (!eventually([&] { return debug_file_count(root, ": Game paused\n") > paused; }, GAME_WAIT_S))
		return false;
	core::position2d<s32> quit = pause_button_rect(PAUSE_QUIT, screen).getCenter();
	watcher.click(w, Button1, quit.X, quit.Y);
	return true;
}

// The line the game logs when the view comes to point at another node.
std::string pointing_at(v3s16 p)
{
	return ": Pointing at (" + std::to_string(p.X) + "," + std::to_string(p.Y) + "," +
			std::to_string(p.Z) + ")\n";
}

// A game hosted on known ground (testutil::make_spawn_ground), past the
// client's handshake, with its window. The window opens at the corner of
// the screen, so the pointer starts on its centre, where the game keeps it:
// nothing turns the view but the test's own moves.
struct HostedOnSpawnGround
{
	GameRoot root;
	WindowWatcher watcher;
	std::unique_ptr<testutil::Process> game;
	Window w = 0;
	u16 port = 0; // the one the game hosts on

	explicit HostedOnSpawnGround(const std::string &display) : watcher(display)
	{
		start(display);
	}

private:
	void start(const std::string &display)
	{
		testutil::make_spawn_ground(root / "map");
		ASSERT_TRUE(watcher.ok());
		watcher.movePointerOnScreen(MOUSE_CENTRE_X, MOUSE_CENTRE_Y);
		game = start_hosted_game(root, display, port);
		ASSERT_NE(game, nullptr);
		ASSERT_TRUE(game->waitFor("Client: TOCLIENT_INIT received with deployed=1", GAME_WAIT_S))
				<< game->output();
		ASSERT_TRUE(eventually([&] { return (w = watcher.findMappedWindow(800, 600)) != 0; },
				GAME_WAIT_S));
	}
};

// A hosted game on known ground: the window, the local server, the client's
// handshake and blocks arriving, a node placed where the view points and
// seen back from the server, until Quit in the pause menu ends the game and
// the world is saved.
TEST_F(ClientWindow, HostedGameRunsUntilQuit)
{
	using testutil::SPAWN_GROUND_Y;
	HostedOnSpawnGround hosted(s_xvfb->display());
	ASSERT_FALSE(HasFatalFailure());
	GameRoot &root = hosted.root;
	WindowWatcher &watcher = hosted.watcher;
	testutil::Process &game = *hosted.game;
	const Window w = hosted.w;
	EXPECT_TRUE(debug_file_gets(root, ": Map::updateLighting(): ")) << debug_file(root);
	// The game plays the world made above, not one of its own.
	EXPECT_NE(game.output().find(
			": Server: Successfully loaded master heightmap and sector (0,0) from ../map"),
			std::string::npos)
			<< game.output();
	const std::pair<int, int> centre(MOUSE_CENTRE_X, MOUSE_CENTRE_Y);
	ASSERT_EQ(watcher.pointer(w), centre) << "the window did not open at the corner of the screen";

	// The game turns the view by the pointer's offset from the centre and
	// moves it back by as much; each move here waits until it was taken.
	watcher.focus(w);
	auto look = [&](int dx, int dy) {
		watcher.movePointer(w, centre.first + dx, centre.second + dy);
		return eventually([&] { return watcher.pointer(w) == centre; }, GAME_WAIT_S);
	};
	const std::string refused = ": Client::addNode() cancelled (the node would be inside the player)\n";

	// 60 degrees down each. The first frame that sees the window active
	// (once, or once more when the focus comes anew) moves the pointer back
	// without turning: one move may be lost, and two take the level view
	// the game starts with to the pitch limit, straight down. The pointed
	// face is then the top of the ground under the feet; a node in front of
	// it would be inside the player, whether it still falls or stands.
	size_t from = game.output().size();
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(look(0, 300));
	const v3s16 under_feet(0, SPAWN_GROUND_Y, 0);
	ASSERT_TRUE(game.waitFor(pointing_at(under_feet), GAME_WAIT_S, from)) << game.output();
	from = game.output().size();
	watcher.click(w, Button3, centre.first, centre.second);
	EXPECT_TRUE(game.waitFor(refused, GAME_WAIT_S, from)) << game.output();

	// 53 degrees up leaves the view 36.9 degrees down: from the eyes 15 to
	// 16.5 over the ground it meets the ground's top 20 to 22 units ahead,
	// in the second node along +Z (15 to 25). From the start, 5 units
	// higher, it meets the third: this line comes once the player is most
	// of the way down, and the pointed node stays while it settles.
	from = game.output().size();
	ASSERT_TRUE(look(0, -265));
	const v3s16 ahead(0, SPAWN_GROUND_Y, 2), placed(0, SPAWN_GROUND_Y + 1, 2);
	ASSERT_TRUE(game.waitFor(pointing_at(ahead), GAME_WAIT_S, from)) << game.output();

	// A node goes on top of it, clear of the player: the server announces it
	// back, the client relights round it, and the view now meets the
	// placed node's near face first. Nothing had been placed before, so
	// the relighting is of this node.
	from = game.output().size();
	watcher.click(w, Button3, centre.first, centre.second);
	ASSERT_TRUE(game.waitFor(": Placing node\n", GAME_WAIT_S, from)) << game.output();
	EXPECT_TRUE(debug_file_gets(root, ": Map::nodeAddedUpdate()\n")) << debug_file(root);
	EXPECT_TRUE(game.waitFor(pointing_at(placed), GAME_WAIT_S, from)) << game.output();
	EXPECT_EQ(game.output().find(refused, from), std::string::npos) << game.output();

	// R toggles the full viewing range of the game's client, and back.
	from = game.output().size();
	watcher.pressKey(w, XK_r);
	ASSERT_TRUE(game.waitFor(": Enabled full viewing range\n", GAME_WAIT_S, from)) << game.output();
	from = game.output().size();
	watcher.pressKey(w, XK_r);
	ASSERT_TRUE(game.waitFor(": Disabled full viewing range\n", GAME_WAIT_S, from)) << game.output();

	ASSERT_TRUE(quit_from_menu(root, watcher, w, core::dimension2d<u32>(800, 600))) << debug_file(root);
	ASSERT_TRUE(game.waitFor(": ESC pressed\n", GAME_WAIT_S)) << game.output();
	int status = game.wait(GAME_WAIT_S);
	EXPECT_TRUE(exited_with(status, 0)) << game.output();
	// The hosted server logs to the console and the debug file, and saved
	// its world with the node in it. The debug file has the console's lines
	// too, and the client's detail that the console leaves out.
	const std::string log = debug_file(root);
	EXPECT_NE(log.find("Server started on port " + std::to_string(hosted.port)), std::string::npos) << log;
	EXPECT_NE(game.output().find("Server started on port "), std::string::npos) << game.output();
	for (const char *shown : {": Client: TOCLIENT_INIT received with deployed=1\n",
				 ": Placing node\n", ": ESC pressed\n"})
		EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
	for (const char *detail : {": Map::updateLighting(): ", ": Map::nodeAddedUpdate()\n",
				 ": Map::updateChangedVisibleArea(): Updating ", ": Irrlicht Engine version ",
				 ": Loaded texture: "}) {
		EXPECT_NE(log.find(detail), std::string::npos) << detail << "\n" << log;
		EXPECT_EQ(game.output().find(detail + 1), std::string::npos) << game.output();
	}
	// Written whenever the range changes, which a steady game need not do.
	EXPECT_EQ(game.output().find("g_viewing_range_nodes"), std::string::npos) << game.output();
	// Mesa's software renderer refuses the engine's vertical-sync request
	// with an X error, which is harmless and kept off the console.
	EXPECT_EQ(game.output().find("X error"), std::string::npos) << game.output();
	EXPECT_NE(game.output().find(": Server: saved map to ../map\n"), std::string::npos)
			<< game.output();
	ServerMap saved(root / "map", dummyout);
	EXPECT_EQ(saved.getNode(placed).value().d, MATERIAL_STONE);
}

// The HUD as the window shows it: the crosshair at the centre, the frame of
// the selected slot, which follows the number keys, the wheel and F, and
// the debug overlay, which F3 shows and hides.
TEST_F(ClientWindow, HudShowsTheCrosshairTheSelectedSlotAndTheOverlay)
{
	HostedOnSpawnGround hosted(s_xvfb->display());
	ASSERT_FALSE(HasFatalFailure());
	WindowWatcher &watcher = hosted.watcher;
	testutil::Process &game = *hosted.game;
	const Window w = hosted.w;
	watcher.focus(w);

	testutil::Screenshot shot;
	// Waits for a shot of the window in which `shows` holds.
	auto shown = [&](const std::function<bool()> &shows) {
		return eventually([&] {
			shot = watcher.grab(w);
			return shot.width == 800 && shot.height == 600 && shows();
		}, GAME_WAIT_S);
	};
	const int cx = 400, cy = 300;
	auto crosshair = [&] {
		for (int d = -CROSSHAIR_ARM; d <= CROSSHAIR_ARM; d++)
			if (!shot.brightAt(cx + d, cy) || !shot.brightAt(cx, cy + d))
				return false;
		return true;
	};
	// The frame of a selected slot is white all round; the others are dark.
	auto highlighted = [&](u32 selected) {
		for (u32 i = 0; i < HOTBAR_SLOT_COUNT; i++) {
			HudRect r = hotbar_slot_rect(800, 600, i);
			bool framed = shot.brightAt(r.left, r.top) && shot.brightAt(r.right - 1, r.bottom - 1);
			if (framed != (i == selected))
				return false;
		}
		return true;
	};
	// The overlay's white text lies in the top left corner, where the world
	// shows no white.
	auto overlay_texts = [&] { return shot.brightIn(0, 0, 400, 150, 250); };

	ASSERT_TRUE(shown([&] { return crosshair() && highlighted(0); }));
	EXPECT_LT(overlay_texts(), 20);

	struct
	{
		const char *what;
		std::function<void()> input;
		u32 selected;
	} selections[] = {
		{"key 3", [&] { watcher.pressKey(w, XK_3); }, 2},
		{"the wheel down", [&] { watcher.click(w, Button5, cx, cy); }, 3},
		{"F, to the next", [&] { watcher.pressKey(w, XK_f); }, 4},
		{"key 1", [&] { watcher.pressKey(w, XK_1); }, 0},
		{"the wheel up, round to the last", [&] { watcher.click(w, Button4, cx, cy); },
				HOTBAR_SLOT_COUNT - 1},
	};
	for (const auto &s : selections) {
		SCOPED_TRACE(s.what);
		size_t from = game.output().size();
		s.input();
		const std::string name = HOTBAR_SLOTS[s.selected].name;
		ASSERT_TRUE(game.waitFor(": Selected material: " + name + "\n", GAME_WAIT_S, from))
				<< game.output();
		ASSERT_TRUE(shown([&] { return highlighted(s.selected); }));
	}

	watcher.pressKey(w, XK_F3);
	EXPECT_TRUE(shown([&] { return overlay_texts() > 200; }));
	watcher.pressKey(w, XK_F3);
	EXPECT_TRUE(shown([&] { return overlay_texts() < 20; }));
	EXPECT_TRUE(crosshair());

	ASSERT_TRUE(quit_from_menu(hosted.root, watcher, w, {800, 600})) << debug_file(hosted.root);
	EXPECT_TRUE(exited_with(game.wait(GAME_WAIT_S), 0)) << game.output();
	// No developer text is left on the screen or in the caption.
	EXPECT_EQ(game.output().find("frametime_jitter"), std::string::npos);
}

// T opens the chat line, which has the keyboard: the typed letters walk
// nobody and select nothing, and Enter sends them to the hosted server,
// which says them under the player's name; ESC then closes nothing but the
// line, and the game goes on.
TEST_F(ClientWindow, ChatLineSendsWhatIsTypedToTheServer)
{
	HostedOnSpawnGround hosted(s_xvfb->display());
	ASSERT_FALSE(HasFatalFailure());
	WindowWatcher &watcher = hosted.watcher;
	testutil::Process &game = *hosted.game;
	const Window w = hosted.w;
	watcher.focus(w);
	ASSERT_TRUE(debug_file_gets(hosted.root, ": player joined\n")) << debug_file(hosted.root);

	size_t from = game.output().size();
	watcher.pressKey(w, XK_t);
	// 3 would select the third slot, were the line not open.
	for (KeySym k : {XK_h, XK_i, XK_3})
		watcher.pressKey(w, k);
	watcher.pressKey(w, XK_Return);
	EXPECT_TRUE(debug_file_gets(hosted.root, ": <player> hi3\n")) << debug_file(hosted.root);
	EXPECT_EQ(game.output().find(": Selected material: ", from), std::string::npos) << game.output();

	// The line opened and closed with ESC sends nothing and pauses nothing.
	watcher.pressKey(w, XK_t);
	watcher.pressKey(w, XK_x);
	watcher.pressKey(w, XK_Escape);
	watcher.pressKey(w, XK_3);
	ASSERT_TRUE(game.waitFor(": Selected material: " + std::string(HOTBAR_SLOTS[2].name) + "\n",
			GAME_WAIT_S, from)) << game.output();
	EXPECT_EQ(debug_file(hosted.root).find("<player> x"), std::string::npos);
	EXPECT_EQ(debug_file_count(hosted.root, ": Game paused\n"), 0u);

	ASSERT_TRUE(quit_from_menu(hosted.root, watcher, w, {800, 600})) << debug_file(hosted.root);
	EXPECT_TRUE(exited_with(game.wait(GAME_WAIT_S), 0)) << game.output();
}

// ESC pauses the game and frees the pointer while the hosted world goes on:
// a player who joins meanwhile is sent the others' positions, which the
// server sends only as its time passes. Resume takes the pointer back.
TEST_F(ClientWindow, PauseMenuFreesThePointerWhileTheWorldGoesOn)
{
	GameRoot root;
	WindowWatcher watcher(s_xvfb->display());
	ASSERT_TRUE(watcher.ok());
	u16 port = 0;
	std::unique_ptr<testutil::Process> started = start_playing(root, s_xvfb->display(), port);
	ASSERT_NE(started, nullptr);
	testutil::Process &game = *started;
	Window w = 0;
	ASSERT_TRUE(eventually([&] { return (w = watcher.findMappedWindow(800, 600)) != 0; }, GAME_WAIT_S));
	watcher.focus(w);
	const std::pair<int, int> centre(MOUSE_CENTRE_X, MOUSE_CENTRE_Y);
	watcher.movePointer(w, centre.first + 5, centre.second);
	ASSERT_TRUE(eventually([&] { return watcher.pointer(w) == centre; }, GAME_WAIT_S))
			<< "the game keeps the pointer before the pause";

	watcher.pressKey(w, XK_Escape);
	ASSERT_TRUE(debug_file_gets(root, ": Game paused\n")) << debug_file(root);
	const std::pair<int, int> aside(30, 40);
	watcher.movePointer(w, aside.first, aside.second);

	testutil::TestClient other(port);
	other.init(SER_FMT_VER_HIGHEST, "other");
	ASSERT_TRUE(other.waitFor(TOCLIENT_INIT));
	for (int i = 0; i < 2; i++)
		ASSERT_TRUE(other.waitFor(TOCLIENT_PLAYERPOS)) << i;
	// The game has drawn many frames meanwhile, and left the pointer alone.
	EXPECT_EQ(watcher.pointer(w), aside);
	EXPECT_EQ(debug_file_count(root, ": Game resumed\n"), 0u);

	core::position2d<s32> resume = pause_button_rect(PAUSE_RESUME, {800, 600}).getCenter();
	watcher.click(w, Button1, resume.X, resume.Y);
	EXPECT_TRUE(debug_file_gets(root, ": Game resumed\n")) << debug_file(root);
	EXPECT_TRUE(eventually([&] { return watcher.pointer(w) == centre; }, GAME_WAIT_S))
			<< "the game takes the pointer back";

	ASSERT_TRUE(quit_from_menu(root, watcher, w, {800, 600})) << debug_file(root);
	EXPECT_TRUE(exited_with(game.wait(GAME_WAIT_S), 0)) << game.output();
	EXPECT_NE(game.output().find(": Server: saved map to ../map\n"), std::string::npos)
			<< game.output();
}

// ESC while the game waits for its server gives up at once, with status 1
// and a line that says so, rather than waiting out the time-out.
TEST_F(ClientWindow, EscapeWhileConnectingCancels)
{
	SilentPort held;
	ASSERT_TRUE(held.ok());
	const std::string port = held.port();

	GameRoot root;
	WindowWatcher watcher(s_xvfb->display());
	ASSERT_TRUE(watcher.ok());
	testutil::Process game({root.exe(), "--join", "127.0.0.1", "--port", port, "--name", "x",
			"--resolution", "1"}, root.bin(),
			{"DISPLAY=" + s_xvfb->display(), "ASAN_OPTIONS=detect_leaks=0"});
	ASSERT_TRUE(game.waitFor(": Connecting to server...\n", GAME_WAIT_S)) << game.output();
	Window w = 0;
	ASSERT_TRUE(eventually([&] { return (w = watcher.findMappedWindow(640, 480)) != 0; }, GAME_WAIT_S));
	watcher.focus(w);
	watcher.pressKey(w, XK_Escape);
	EXPECT_TRUE(exited_with(game.wait(GAME_WAIT_S), 1)) << game.output();
	EXPECT_NE(game.output().find(": Cancelled connecting to 127.0.0.1:" + port + "\n"),
			std::string::npos) << game.output();
	EXPECT_EQ(game.output().find("Could not connect"), std::string::npos) << game.output();
}

// A hosted world that cannot be saved at the end ends the game with status
// 1 and says so last, as a dedicated server does.
TEST_F(ClientWindow, HostedGameWhoseLastSaveFailsEndsWithStatusOne)
{
	GameRoot root;
	testutil::SmallFs disk(root.path(), 8192);
	if (!disk.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	disk.linkDirectory("world", root / "map");
	WindowWatcher watcher(s_xvfb->display());
	ASSERT_TRUE(watcher.ok());
	u16 port = 0;
	std::unique_ptr<testutil::Process> game = start_hosted_game(root, s_xvfb->display(), port);
	ASSERT_NE(game, nullptr);
	// Blocks were made for the player: there is something to save.
	ASSERT_TRUE(debug_file_gets(root, ": Map::updateLighting(): ")) << debug_file(root);
	Window w = 0;
	ASSERT_TRUE(eventually([&] { return (w = watcher.findMappedWindow(800, 600)) != 0; }, GAME_WAIT_S));
	std::filesystem::remove(root / ("map/" + std::string(RESERVE_FILE_NAME)));
	ASSERT_TRUE(disk.fill());
	watcher.focus(w);
	ASSERT_TRUE(quit_from_menu(root, watcher, w, core::dimension2d<u32>(800, 600))) << debug_file(root);
	ASSERT_TRUE(game->waitFor(": ESC pressed\n", GAME_WAIT_S)) << game->output();
	EXPECT_TRUE(exited_with(game->wait(GAME_WAIT_S), 1)) << game->output();
	EXPECT_NE(game->output().find("ERROR: The world in ../map was not saved whole: "), std::string::npos)
			<< game->output();
}

// Every way of not getting into a game says why, on the console and in the
// window, and ends with status 1; nothing else is said first.
TEST_F(ClientWindow, FailingToConnectSaysWhy)
{
	// Hosting on a held port cannot bind, and joining it gets no answer.
	SilentPort held;
	ASSERT_TRUE(held.ok());
	std::string port = held.port();
	struct Case
	{
		std::string input;
		std::string line;
	} cases[] = {
		{"\n\nno-such-host.invalid\n\n\n", ": Unknown host: no-such-host.invalid\n"},
		{"\n" + port + "\n\n\n\n",
				": ERROR: Could not start the server on port " + port + ": Failed to bind socket\n"},
		{"\n" + port + "\n127.0.0.1\n\n\n",
				": Could not connect to 127.0.0.1:" + port + ": no answer\n"},
	};
	for (const Case &c : cases) {
		GameRoot root;
		RunResult r = runClient(root, c.input);
		EXPECT_TRUE(exited_with(r.status, 1)) << r.output;
		EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
		EXPECT_EQ(r.output.find("Cancelling"), std::string::npos) << r.output;
		EXPECT_EQ(r.output.find("Timed out"), std::string::npos) << r.output;
	}
}

// The port that a dedicated server started with --port 0 announces; empty
// when it announces none.
std::string announced_port(testutil::Process &server)
{
	if (!server.waitFor(": Server started on port ", GAME_WAIT_S))
		return "";
	size_t at = server.output().find(": Server started on port ");
	if (!server.waitFor("\n", GAME_WAIT_S, at))
		return "";
	return std::to_string(std::atoi(server.output().c_str() + at + 25));
}

// A registered name's player is asked for the password in the window, once
// the server says it is needed; the password typed there logs in, and is
// never printed.
TEST_F(ClientWindow, TheWindowAsksForARegisteredNamesPassword)
{
	GameRoot server_root;
	testutil::Process server({server_root.exe(), "--server", "--port", "0"}, server_root.bin());
	const std::string port = announced_port(server);
	ASSERT_NE(port, "") << server.output();
	{
		// Ada registers the name, and leaves.
		testutil::TestClient ada((u16)std::atoi(port.c_str()));
		ASSERT_TRUE(testutil::log_in(ada, "Ada", "qz"));
		ada.connection().Disconnect();
	}

	GameRoot root;
	WindowWatcher watcher(s_xvfb->display());
	ASSERT_TRUE(watcher.ok());
	testutil::Process game({root.exe(), "--join", "127.0.0.1", "--port", port, "--name", "Ada",
			"--resolution", "1"}, root.bin(),
			{"DISPLAY=" + s_xvfb->display(), "ASAN_OPTIONS=detect_leaks=0"});
	ASSERT_TRUE(game.waitFor(": The server asks for the password of \"Ada\"\n", GAME_WAIT_S))
			<< game.output();
	Window w = 0;
	ASSERT_TRUE(eventually([&] { return (w = watcher.findMappedWindow(640, 480)) != 0; }, GAME_WAIT_S));
	watcher.focus(w);
	for (KeySym k : {XK_q, XK_z, XK_Return})
		watcher.pressKey(w, k);
	EXPECT_TRUE(game.waitFor(": Client: logged in\n", GAME_WAIT_S)) << game.output();
	EXPECT_TRUE(server.waitFor(" logged in\n", GAME_WAIT_S)) << server.output();
	server.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(server.wait(GAME_WAIT_S), 0)) << server.output();
	EXPECT_TRUE(exited_with(game.wait(GAME_WAIT_S), 1)) << game.output();
	EXPECT_EQ(game.output().find("qz"), std::string::npos) << game.output();
	EXPECT_EQ(debug_file(root).find("qz"), std::string::npos);
}

// A game whose server goes says how, and ends with status 1: a server that
// stops tells its players, and one the system will not send to (a
// broadcast address, which no socket may send to without asking) is given
// up with the system's words. The two games run side by side.
TEST_F(ClientWindow, LosingTheServerEndsTheGameWithTheReason)
{
	// What the system says to a socket sending to the broadcast address.
	int probe = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(probe, 0);
	sockaddr_in broadcast = {};
	broadcast.sin_family = AF_INET;
	broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
	broadcast.sin_port = htons(30000);
	char byte = 0;
	ASSERT_LT(sendto(probe, &byte, 1, 0, (sockaddr *)&broadcast, sizeof(broadcast)), 0);
	const std::string refusal = std::strerror(errno);
	close(probe);

	const std::vector<std::string> env = {"DISPLAY=" + s_xvfb->display(), "ASAN_OPTIONS=detect_leaks=0"};
	GameRoot refused_root;
	testutil::Process refused({refused_root.exe(), "--join", "255.255.255.255", "--name", "x",
			"--resolution", "1"}, refused_root.bin(), env);
	refused.closeInput(); // the port question: 30000

	GameRoot server_root;
	testutil::Process server({server_root.exe(), "--server", "--port", "0"}, server_root.bin());
	const std::string port = announced_port(server);
	ASSERT_NE(port, "") << server.output();

	GameRoot game_root;
	testutil::Process game({game_root.exe(), "--join", "127.0.0.1", "--port", port, "--name", "x",
			"--resolution", "1"}, game_root.bin(), env);
	ASSERT_TRUE(game.waitFor("Client: TOCLIENT_INIT received with deployed=1", GAME_WAIT_S))
			<< game.output();
	server.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(server.wait(GAME_WAIT_S), 0)) << server.output();
	EXPECT_TRUE(exited_with(game.wait(GAME_WAIT_S), 1)) << game.output();
	EXPECT_NE(game.output().find(": Lost the connection to 127.0.0.1:" + port +
			": the server stopped\n"), std::string::npos) << game.output();

	EXPECT_TRUE(exited_with(refused.wait(GAME_WAIT_S), 1)) << refused.output();
	EXPECT_NE(refused.output().find(": Could not connect to 255.255.255.255:30000: " + refusal + "\n"),
			std::string::npos) << refused.output();
	for (testutil::Process *p : {&game, &refused})
		EXPECT_EQ(p->output().find("terminate called"), std::string::npos) << p->output();
	// Each side's own lines are in its debug file as well as on its console.
	EXPECT_NE(debug_file(game_root).find("Client: TOCLIENT_INIT received with deployed=1"),
			std::string::npos) << debug_file(game_root);
	EXPECT_NE(debug_file(server_root).find(": Server started on port " + port + "\n"),
			std::string::npos) << debug_file(server_root);
}

TEST_F(ClientWindow, MissingTextureEndsWithStatusOne)
{
	for (const char *name : {"stone.png", "water.png"}) {
		GameRoot root;
		std::filesystem::remove(root / (std::string("data/") + name));
		RunResult r = runClient(root, "\n\n\n\n\n");
		EXPECT_TRUE(exited_with(r.status, 1)) << r.output;
		std::string expected =
				std::string(": Texture could not be loaded: \"../data/") + name + "\"\n";
		EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
		EXPECT_EQ(r.output.find("Creating server and client"), std::string::npos) << r.output;
	}
}

// Started from the installation root rather than from bin/, the game still
// finds its data beside the executable, and names the path it tried.
TEST_F(ClientWindow, DataIsFoundBesideTheExecutable)
{
	GameRoot root;
	const std::vector<std::string> env = {"DISPLAY=" + s_xvfb->display(), "ASAN_OPTIONS=detect_leaks=0"};
	const std::vector<std::string> argv = {"bin/cubeholm", "--join", "a..b", "--resolution", "1"};
	{
		// The name is asked; a closed input answers it empty.
		testutil::Process game(argv, root.path(), env);
		game.closeInput();
		int status = game.wait(GAME_WAIT_S);
		EXPECT_TRUE(exited_with(status, 1)) << game.output();
		EXPECT_EQ(game.output().find("Could not load font"), std::string::npos) << game.output();
		EXPECT_EQ(game.output().find("Texture could not be loaded"), std::string::npos)
				<< game.output();
		EXPECT_NE(game.output().find(": Unknown host: a..b\n"), std::string::npos)
				<< game.output();
	}
	std::filesystem::remove(root / "data/grass.png");
	testutil::Process game(argv, root.path(), env);
	game.closeInput();
	int status = game.wait(GAME_WAIT_S);
	EXPECT_TRUE(exited_with(status, 1)) << game.output();
	EXPECT_NE(game.output().find(
			": Texture could not be loaded: \"" + std::filesystem::canonical(root.path()).string() +
			"/bin/../data/grass.png\"\n"),
			std::string::npos)
			<< game.output();
}

TEST_F(ClientWindow, MissingFontFallsBackToTheBuiltInOne)
{
	GameRoot root;
	std::filesystem::remove(root / "data/fontlucida.png");
	RunResult r = runClient(root, "\n\na..b\n\n1\n");
	EXPECT_TRUE(exited_with(r.status, 1)) << r.output;
	EXPECT_NE(r.output.find(
			": WARNING: Could not load font \"../data/fontlucida.png\", using the built-in font\n"),
			std::string::npos)
			<< r.output;
	EXPECT_NE(r.output.find(": Text w="), std::string::npos) << r.output;
}
