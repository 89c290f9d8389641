// End-to-end: the real executable as a dedicated server, a client made of
// the game's own connection and protocol code, and a restart on the same
// world.

#include "servermap.h"
#include "testclient.h"
#include "teststore.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using testutil::GameRoot;
using testutil::Message;
using testutil::Process;
using testutil::TestClient;
using testutil::exited_with;

#include <functional>

namespace
{

// The server is another process on a machine that may be loaded by
// anything else: every wait for it is bounded only against a hang.
const double PROCESS_WAIT_S = 120;

// TestClient::waitFor gives up after a few seconds; a server process on a
// loaded machine may take longer to answer, so it is asked again up to the
// bound.
bool arrives(TestClient &client, u16 command, Message *out = nullptr)
{
	auto deadline = std::chrono::steady_clock::now() +
			std::chrono::seconds((long)PROCESS_WAIT_S);
	while (!client.waitFor(command, out)) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
	}
	return true;
}

// The port a starting dedicated server reports, or 0.
u16 reported_port(Process &server)
{
	const std::string marker = "Server started on port ";
	if (!server.waitFor(marker, PROCESS_WAIT_S))
		return 0;
	server.waitFor("\n", PROCESS_WAIT_S, server.output().find(marker));
	size_t at = server.output().find(marker) + marker.size();
	return (u16)std::stoi(server.output().substr(at));
}

// The node at (5, 3, -7), as a client of the server at port receives it,
// is the glowing one an earlier run placed.
void expect_glowing_node(u16 port)
{
	TestClient client(port);
	client.init();
	ASSERT_TRUE(arrives(client, TOCLIENT_INIT));
	client.send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(0, 0, -1)), 1, true);
	Message m;
	ASSERT_TRUE(arrives(client, TOCLIENT_BLOCKDATA, &m));
	ASSERT_EQ(m.bytes.size(), 8u + 8193u);
	// Node (5, 3, 9) of block (0, 0, -1): index 9 * 256 + 3 * 16 + 5.
	EXPECT_EQ(m.bytes[8 + 1 + 2 * (9 * 256 + 3 * 16 + 5)], MATERIAL_LIGHT);
}

// Joins the server as "builder" and places a glowing node at p; true once
// the server has acknowledged it to every client.
bool place_glowing_node(TestClient &client, v3s16 p = v3s16(5, 3, -7))
{
	client.init(SER_FMT_VER_HIGHEST, "builder");
	if (!arrives(client, TOCLIENT_INIT))
		return false;
	client.send(makeAddNode(TOSERVER_ADDNODE, p, MapNode(MATERIAL_LIGHT), 1), 0, true);
	return arrives(client, TOCLIENT_ADDNODE);
}

// Starts the dedicated server on a port the system chooses and returns the
// port it reports.
u16 start_dedicated(Process &server)
{
	server.write("y\n0\n");
	return reported_port(server);
}

} // namespace

TEST(Dedicated, EditsSurviveAStopAndARestart)
{
	GameRoot root;
	{
		Process server({root.exe()}, root.bin());
		u16 port = start_dedicated(server);
		ASSERT_NE(port, 0) << server.output();
		EXPECT_TRUE(server.waitFor(": Player info:\n", PROCESS_WAIT_S)) << server.output();

		TestClient client(port);
		ASSERT_TRUE(place_glowing_node(client)) << server.output();
		// The listing shows the new player once the server has seen it.
		EXPECT_TRUE(server.waitFor("\"builder\"", PROCESS_WAIT_S)) << server.output();

		server.sendSignal(SIGTERM);
		int status = server.wait(PROCESS_WAIT_S);
		EXPECT_TRUE(exited_with(status, 0)) << server.output();
		EXPECT_NE(server.output().find(": Server: saved map to ../map\n"), std::string::npos)
				<< server.output();
	}
	{
		Process server({root.exe()}, root.bin());
		u16 port = start_dedicated(server);
		ASSERT_NE(port, 0) << server.output();
		EXPECT_NE(server.output().find("Successfully loaded master heightmap and sector (0,0)"),
				std::string::npos)
				<< server.output();

		expect_glowing_node(port);

		server.sendSignal(SIGINT);
		EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 0)) << server.output();
	}
}

// A machine whose loopback lets nothing through (here a network namespace
// of its own, whose loopback is down) still starts a dedicated server: the
// start-up checks use no network.
TEST(Dedicated, StartsWhereLoopbackIsFiltered)
{
	const char *unshare = "/usr/bin/unshare";
	if (access(unshare, X_OK) != 0 || system("/usr/bin/unshare -rn true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no network namespace can be made here";
	GameRoot root;
	Process server({unshare, "-rn", root.exe(), "--server", "--port", "0"}, root.bin());
	ASSERT_NE(reported_port(server), 0) << server.output();
	EXPECT_NE(server.output().find(": run_tests() passed\n"), std::string::npos) << server.output();
	server.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 0)) << server.output();
}

TEST(Dedicated, PortInUseIsReported)
{
	GameRoot root;
	Process first({root.exe()}, root.bin());
	u16 port = start_dedicated(first);
	ASSERT_NE(port, 0);

	GameRoot other;
	Process second({other.exe()}, other.bin());
	second.write("y\n" + std::to_string(port) + "\n");
	int status = second.wait(PROCESS_WAIT_S);
	EXPECT_TRUE(exited_with(status, 1)) << second.output();
	EXPECT_NE(second.output().find("Failed to bind socket"), std::string::npos) << second.output();
	// Nothing was created or written before the port was refused.
	EXPECT_FALSE(std::filesystem::exists(other / "map")) << second.output();
	first.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(first.wait(PROCESS_WAIT_S), 0));
}

// As a service manager starts it: standard input closed, another working
// directory, everything on the command line. The world goes into --map,
// taken relative to that directory, and nothing beside the executable.
TEST(Dedicated, ServesFromOptionsWithInputClosed)
{
	GameRoot root;
	testutil::TempDir service;
	Process server({root.exe(), "--server", "--port", "0", "--map", "world"}, service.path(), {},
			Process::INPUT_CLOSED);
	u16 port = reported_port(server);
	ASSERT_NE(port, 0) << server.output();
	EXPECT_NE(server.output().find("Dedicated server? [y = yes]: -> yes\n"), std::string::npos)
			<< server.output();

	TestClient client(port);
	ASSERT_TRUE(place_glowing_node(client)) << server.output();
	EXPECT_TRUE(server.waitFor("\"builder\"", PROCESS_WAIT_S)) << server.output();

	server.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 0)) << server.output();
	EXPECT_NE(server.output().find(": Server: saved map to world\n"), std::string::npos)
			<< server.output();
	EXPECT_TRUE(std::filesystem::exists(service / ("world/" + std::string(WORLD_STORE_FILE_NAME))));
	EXPECT_FALSE(std::filesystem::exists(root / "map"));
}

// A new world takes the seed given and keeps it: a later start with
// another seed says that it is not applied, and changes nothing.
TEST(Dedicated, NewWorldTakesTheSeedGivenAndKeepsIt)
{
	GameRoot root;
	testutil::TempDir service;
	for (const char *seed : {"42", "43"}) {
		SCOPED_TRACE(seed);
		Process server({root.exe(), "--server", "--port", "0", "--map", "world", "--seed", seed},
				service.path(), {}, Process::INPUT_CLOSED);
		ASSERT_NE(reported_port(server), 0) << server.output();
		server.sendSignal(SIGTERM);
		EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 0)) << server.output();
		EXPECT_EQ(teststore::meta(service / "world", WorldMeta::SEED), 42u);
		bool second = std::string(seed) == "43";
		EXPECT_EQ(server.output().find(": WARNING: ServerMap: The world in world keeps its seed 42; "
				"the seed 43 given is not applied\n") != std::string::npos, second)
				<< server.output();
	}
}

namespace
{

// The last line the process wrote.
std::string last_line(const std::string &out)
{
	size_t end = out.find_last_not_of('\n');
	if (end == std::string::npos)
		return "";
	size_t start = out.rfind('\n', end);
	return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The same with a client of its own.
void place_node(u16 port, v3s16 p)
{
	TestClient client(port);
	ASSERT_TRUE(place_glowing_node(client, p));
}

} // namespace

TEST(Dedicated, SecondServerOnTheSameWorldRefusesToStart)
{
	GameRoot root;
	Process first({root.exe()}, root.bin());
	u16 port = start_dedicated(first);
	ASSERT_NE(port, 0) << first.output();
	place_node(port, v3s16(5, 3, -7));

	Process second({root.exe()}, root.bin());
	second.write("y\n0\n");
	EXPECT_TRUE(exited_with(second.wait(PROCESS_WAIT_S), 1)) << second.output();
	EXPECT_EQ(last_line(second.output()).substr(last_line(second.output()).find(": ") + 2),
			"ERROR: The map directory \"../map\" is in use by another server")
			<< second.output();

	first.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(first.wait(PROCESS_WAIT_S), 0)) << first.output();
	// The first one's edit is what is on disk.
	Process again({root.exe()}, root.bin());
	port = start_dedicated(again);
	ASSERT_NE(port, 0) << again.output();
	expect_glowing_node(port);
	again.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(again.wait(PROCESS_WAIT_S), 0));
}

TEST(Dedicated, MapDirectoryThatCannotBeMadeIsAnErrorNotACrash)
{
	struct Case
	{
		const char *name;
		std::function<void(const GameRoot &)> make;
	} cases[] = {
		{"dangling link", [](const GameRoot &root) {
			std::filesystem::create_symlink(root / "nowhere", root / "map");
		}},
		{"link into a file", [](const GameRoot &root) {
			std::ofstream(root / "file") << "x";
			std::filesystem::create_symlink(root / "file/map", root / "map");
		}},
		{"a file", [](const GameRoot &root) { std::ofstream(root / "map") << "x"; }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		GameRoot root;
		c.make(root);
		Process server({root.exe()}, root.bin());
		server.write("y\n0\n");
		int status = server.wait(PROCESS_WAIT_S);
		EXPECT_TRUE(exited_with(status, 1)) << server.output();
		std::string line = last_line(server.output());
		EXPECT_NE(line.find(": ERROR: Cannot create the map directory \"../map\": "), std::string::npos)
				<< server.output();
		// One line, and nothing else goes wrong on the way out.
		const std::string &out = server.output();
		EXPECT_EQ(out.find("ERROR"), out.rfind("ERROR")) << out;
	}
}

TEST(Dedicated, UnloadableWorldPlaysUnsavedAndSaysSo)
{
	GameRoot root;
	std::filesystem::create_directories(root / "map/sectors");
	std::ofstream(root / "map/master_heightmap") << "\x01";
	Process server({root.exe()}, root.bin());
	u16 port = start_dedicated(server);
	ASSERT_NE(port, 0) << server.output();
	EXPECT_NE(server.output().find("WARNING: This game will not be saved; the world in ../map is left as it is.\n"),
			std::string::npos) << server.output();
	server.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 1)) << server.output();
	EXPECT_NE(last_line(server.output()).find("ERROR: Nothing was saved"), std::string::npos)
			<< server.output();
}

TEST(Dedicated, EmptyMapDirectoryIsANewWorld)
{
	GameRoot root;
	std::filesystem::create_directory(root / "map");
	Process server({root.exe()}, root.bin());
	u16 port = start_dedicated(server);
	ASSERT_NE(port, 0) << server.output();
	EXPECT_EQ(server.output().find("WARNING"), std::string::npos) << server.output();
	server.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 0)) << server.output();
	EXPECT_TRUE(std::filesystem::exists(root / ("map/" + std::string(WORLD_STORE_FILE_NAME))));
}

// A last save that cannot write the world (the disk is full, the room the
// server kept taken too) is a failure the exit status and the last line
// tell.
TEST(Dedicated, FailedLastSaveEndsWithStatusOneAndTheCount)
{
	GameRoot root;
	testutil::SmallFs disk(root.path(), 8192);
	if (!disk.mounted())
		GTEST_SKIP() << "cannot mount a small file system here";
	disk.linkDirectory("world", root / "map");
	{
		Process server({root.exe()}, root.bin());
		u16 port = start_dedicated(server);
		ASSERT_NE(port, 0) << server.output();
		// In the block made for the builder's spawn over the origin, so
		// that one block is left unsaved.
		place_node(port, v3s16(5, 3, 7));
		std::filesystem::remove(root / ("map/" + std::string(RESERVE_FILE_NAME)));
		ASSERT_TRUE(disk.fill());
		server.sendSignal(SIGTERM);
		EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 1)) << server.output();
		EXPECT_NE(server.output().find("No space left on device"), std::string::npos) << server.output();
		std::string line = last_line(server.output());
		EXPECT_NE(line.find("ERROR: The world in ../map was not saved whole: 1 blocks were not saved"),
				std::string::npos) << server.output();
	}
}

// The operator's console on a pipe: each command answers, a kicked player
// loses its session, and /stop saves and ends with status 0 as SIGTERM
// does.
TEST(Dedicated, ConsoleCommandsThroughAPipe)
{
	GameRoot root;
	Process server({root.exe()}, root.bin());
	// A command written with the answers is the console's, not lost to
	// the dialogue.
	server.write("y\n0\n/bans\n");
	u16 port = reported_port(server);
	ASSERT_NE(port, 0) << server.output();
	EXPECT_TRUE(server.waitFor("0 names banned\n", PROCESS_WAIT_S)) << server.output();

	TestClient client(port);
	ASSERT_TRUE(place_glowing_node(client)) << server.output();

	server.write("/list\n");
	EXPECT_TRUE(server.waitFor("1 players online\n", PROCESS_WAIT_S)) << server.output();
	EXPECT_TRUE(server.waitFor("\"builder\"", PROCESS_WAIT_S)) << server.output();
	server.write("/save\n");
	EXPECT_TRUE(server.waitFor(": Saved: ", PROCESS_WAIT_S)) << server.output();
	EXPECT_EQ(server.output().find(": Saved: 0 blocks"), std::string::npos) << server.output();
	server.write("/status\n");
	EXPECT_TRUE(server.waitFor(" blocks unsaved\n", PROCESS_WAIT_S)) << server.output();
	EXPECT_NE(server.output().find("1 players, "), std::string::npos) << server.output();
	server.write("/frobnicate\n/kick\n");
	EXPECT_TRUE(server.waitFor("Usage: /kick NAME [reason]\n", PROCESS_WAIT_S)) << server.output();
	EXPECT_NE(server.output().find("Unknown command /frobnicate"), std::string::npos);
	server.write("/kick builder\n");
	EXPECT_TRUE(server.waitFor("Kicked \"builder\"", PROCESS_WAIT_S)) << server.output();
	EXPECT_TRUE(testutil::eventually([&] {
		client.pump();
		return client.lost();
	}, PROCESS_WAIT_S));

	server.write("/stop\n");
	int status = server.wait(PROCESS_WAIT_S);
	EXPECT_TRUE(exited_with(status, 0)) << server.output();
	EXPECT_NE(server.output().find(": Server: saved map to ../map\n"), std::string::npos)
			<< server.output();
}

// Without input, at /dev/null or at once at its end, there is no console:
// nothing is said about commands, and the server serves until told to
// stop by a signal.
TEST(Dedicated, NoInputMeansNoConsole)
{
	for (Process::Input input : {Process::INPUT_CLOSED, Process::INPUT_PIPE}) {
		GameRoot root;
		Process server({root.exe(), "--server", "--port", "0"}, root.bin(), {}, input);
		server.closeInput();
		u16 port = reported_port(server);
		ASSERT_NE(port, 0) << server.output();

		TestClient client(port);
		client.init(SER_FMT_VER_HIGHEST, "builder");
		ASSERT_TRUE(arrives(client, TOCLIENT_INIT)) << server.output();
		EXPECT_TRUE(server.waitFor("\"builder\"", PROCESS_WAIT_S)) << server.output();

		server.sendSignal(SIGTERM);
		EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 0)) << server.output();
		for (const char *said : {"Unknown command", "Usage:", "<server>", "Stopping on the"})
			EXPECT_EQ(server.output().find(said), std::string::npos) << said << server.output();
	}
}

// The operator's /say reaches the players that speak chat, and their chat
// and comings and goings show on the console.
TEST(Dedicated, TheConsoleAndThePlayersChat)
{
	GameRoot root;
	Process server({root.exe(), "--server", "--port", "0"}, root.bin());
	u16 port = reported_port(server);
	ASSERT_NE(port, 0) << server.output();
	TestClient client(port);
	client.init(SER_FMT_VER_HIGHEST, "talker", {}, INIT_EXTENSIONS_SPOKEN);
	ASSERT_TRUE(arrives(client, TOCLIENT_INIT)) << server.output();
	EXPECT_TRUE(server.waitFor(": talker joined\n", PROCESS_WAIT_S)) << server.output();

	client.send(makeChatToServer("hello, operator"), 0, true);
	EXPECT_TRUE(server.waitFor(": <talker> hello, operator\n", PROCESS_WAIT_S)) << server.output();
	server.write("/say \xff\n");
	EXPECT_TRUE(server.waitFor("Not said: ", PROCESS_WAIT_S)) << server.output();
	server.write("/say hello, talker\n");
	EXPECT_TRUE(server.waitFor(": <server> hello, talker\n", PROCESS_WAIT_S)) << server.output();
	// Its own lines first, in order.
	std::vector<std::string> heard;
	Message m;
	while (heard.size() < 3 && arrives(client, TOCLIENT_CHAT, &m)) {
		std::optional<ChatMessage> line = readChatToClient(m.bytes.data(), (u32)m.bytes.size());
		ASSERT_TRUE(line);
		heard.push_back(formatChatMessage(*line));
	}
	EXPECT_EQ(heard, (std::vector<std::string>{"talker joined", "<talker> hello, operator",
			"<server> hello, talker"}));

	client.connection().Disconnect();
	EXPECT_TRUE(server.waitFor(": talker left\n", PROCESS_WAIT_S)) << server.output();
	server.write("/stop\n");
	EXPECT_TRUE(exited_with(server.wait(PROCESS_WAIT_S), 0)) << server.output();
}
