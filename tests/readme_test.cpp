// The README's shell commands, run end to end as far as CI can: every line
// of every `sh` block must be in the table below, which says how it runs
// here (the few substitutions a test needs: ports the system chooses,
// directories of the test's own, no other user) or why it cannot. A
// command changed in the README without the table, or the table without
// the README, fails the test.

#include "testutil.h"
#include "types.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

using testutil::exited_with;

namespace
{

// The commands of the README's sh blocks, a continued line joined to one.
std::vector<std::string> readme_commands()
{
	std::ifstream in(std::string(CUBEHOLM_SOURCE_DIR) + "/README.md");
	std::vector<std::string> commands;
	bool in_sh = false;
	std::string pending;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("```", 0) == 0) {
			in_sh = !in_sh && line == "```sh";
			continue;
		}
		if (!in_sh)
			continue;
		pending += line;
		if (!pending.empty() && pending.back() == '\\') {
			pending.pop_back();
			continue;
		}
		commands.push_back(pending);
		pending.clear();
	}
	return commands;
}

// How a README command runs here: the substitutions (text, replacement)
// made in it, in order; or, when `skip` is set, why it is not run.
struct Command
{
	std::string readme;
	std::vector<std::pair<std::string, std::string>> substitutions;
	const char *skip = nullptr;
	bool background = false; // the dedicated server, stopped at the end
};

// Replaced at run time by the server's ports.
const char SERVER_PORT[] = "@PORT@";
const char METRICS_PORT[] = "@METRICS@";

const std::vector<Command> &commands()
{
	static const std::vector<Command> table = {
		{"./dev play    # installs what is missing, builds the game and its tools, and starts it", {},
				"it builds this tree and opens the game's window: the build that runs this test made "
				"the same programs"},
		{"./dev test    # installs what is missing, builds everything, and runs every test", {},
				"it runs this suite, in CI"},
		// Hosting would bind the port after the window opens, which it
		// cannot here: no port is taken.
		{"bin/cubeholm --name Ada --resolution 3 --port 30000  # host a game", {}},
		{"bin/cubeholm --server --port 30000 --map ~/cubeholm-world  # a dedicated server",
				{{"--port 30000", "--port 0 --metrics 0"}}, nullptr, true},
		{"bin/cubeholm --join 192.0.2.7 --port 30001 --name Bo --resolution 2  # join one",
				{{"192.0.2.7", "127.0.0.1"}, {"30001", SERVER_PORT}}},
		{"cd build && cpack -G DEB && cd ..", {},
				"the package is built and looked into by packaging_test"},
		{"apt install ./build/cubeholm_*.deb", {}, "installing into the system needs root"},
		{"systemctl enable --now cubeholm", {}, "needs root and a running systemd; "
				"packaging_test checks the unit with systemd-analyze"},
		{"bin/loadbot --clients 1 --host 127.0.0.1 --port 30000 --seconds 5",
				{{"30000", SERVER_PORT}}},
		{"curl -s http://127.0.0.1:9100/metrics", {{"9100", METRICS_PORT}}},
		{"bin/cubeholm-map --map map --output map.png", {}},
		{"bin/cubeholm-map --map map --output spawn.png --from -64,-64 --to 63,63 --scale 4", {}},
		{"install -d -o cubeholm -g cubeholm -m 750 /var/backups/cubeholm",
				{{"-o cubeholm -g cubeholm ", ""}, {"/var/backups", "backups"}}},
		{"runuser -u cubeholm -- /usr/games/cubeholm --map /var/lib/cubeholm/map     "
				"--backup /var/backups/cubeholm/world-$(date +%F).sqlite",
				{{"runuser -u cubeholm -- /usr/games/", "bin/"}, {"/var/lib/cubeholm/map", "cubeholm-world"},
						{"/var/backups", "backups"}}},
		{"runuser -u cubeholm -- /usr/games/cubeholm --map /var/lib/cubeholm/map --export /tmp/world-files",
				{{"runuser -u cubeholm -- /usr/games/", "bin/"}, {"/var/lib/cubeholm/map", "cubeholm-world"},
						{"/tmp/world-files", "world-files"}}},
		{"bin/loadbot --clients 200 --host 127.0.0.1 --port 30000 --seconds 60 --edit-rate 0.5", {},
				"a minute of load from 200 clients; the one-client line runs the same program"},
	};
	return table;
}

std::string substituted(const Command &c, u16 port, u16 metrics)
{
	std::string text = c.readme;
	for (const auto &[from, to] : c.substitutions) {
		std::string by = to == SERVER_PORT ? std::to_string(port)
				: to == METRICS_PORT ? std::to_string(metrics) : to;
		size_t at = text.find(from);
		EXPECT_NE(at, std::string::npos) << from << " in " << text;
		if (at != std::string::npos)
			text.replace(at, from.size(), by);
	}
	return text;
}

u16 number_after(const std::string &text, const std::string &label)
{
	size_t at = text.find(label);
	return at == std::string::npos ? 0 : (u16)std::stoi(text.substr(at + label.size()));
}

} // namespace

TEST(Readme, EveryCommandIsInTheTable)
{
	std::set<std::string> known;
	for (const Command &c : commands())
		known.insert(c.readme);
	std::set<std::string> seen;
	for (const std::string &line : readme_commands()) {
		EXPECT_TRUE(known.count(line)) << "a README command the test does not know:\n" << line;
		seen.insert(line);
	}
	for (const Command &c : commands())
		EXPECT_TRUE(seen.count(c.readme)) << "no longer in the README:\n" << c.readme;
}

TEST(Readme, CommandsRunInTheirOrder)
{
	testutil::TempDir root;
	// The checkout as the README sees it: bin/ of this build, a home.
	const std::string bin = std::filesystem::path(CUBEHOLM_BUILT_EXE).parent_path().string();
	std::filesystem::create_directory_symlink(bin, root / "bin");
	std::filesystem::create_directory_symlink(root / "cubeholm-world", root / "map");
	const std::vector<std::string> env = {"HOME=" + root.path(), "DISPLAY=", "XDG_DATA_HOME=",
			"XDG_CONFIG_HOME=" + (root / "config"), "ASAN_OPTIONS=detect_leaks=0"};
	const bool have_curl = std::filesystem::exists("/usr/bin/curl");

	std::unique_ptr<testutil::Process> server;
	u16 port = 0, metrics = 0;
	for (const Command &c : commands()) {
		SCOPED_TRACE(c.readme);
		if (c.skip != nullptr) {
			std::cout << "not run: " << c.readme << "\n  (" << c.skip << ")" << std::endl;
			continue;
		}
		if (c.readme.rfind("curl", 0) == 0 && !have_curl) {
			std::cout << "not run: " << c.readme << "\n  (curl is not installed)" << std::endl;
			continue;
		}
		const std::string line = substituted(c, port, metrics);
		if (c.background) {
			server.reset(new testutil::Process({"/bin/sh", "-c", "exec " + line}, root.path(), env));
			ASSERT_TRUE(server->waitFor("/metrics\n", 60)) << server->output();
			port = number_after(server->output(), "Server started on port ");
			metrics = number_after(server->output(), "Metrics at http://127.0.0.1:");
			ASSERT_NE(port, 0);
			ASSERT_NE(metrics, 0);
			continue;
		}
		// Standard input stays open: a command that asked a question would
		// wait here until the time-out, not take an empty answer.
		testutil::Process p({"/bin/sh", "-c", line}, root.path(), env);
		int status = p.wait(120);
		const std::string out = p.output();
		if (line.rfind("bin/cubeholm --name", 0) == 0 || line.rfind("bin/cubeholm --join", 0) == 0) {
			// Every question answered by the options, then no display here.
			EXPECT_NE(out.find("Select a window resolution number [empty = 2]: -> "), std::string::npos)
					<< out;
			EXPECT_NE(out.find("ERROR: The game window could not be opened"), std::string::npos) << out;
			EXPECT_TRUE(exited_with(status, 1)) << status << "\n" << out;
			continue;
		}
		EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << out;
		if (line.rfind("curl", 0) == 0) {
			// The loadbot client has been and gone, and made its edit.
			EXPECT_NE(out.find("\ncubeholm_players 0\n"), std::string::npos) << out;
			EXPECT_EQ(out.find("\ncubeholm_edits_total 0\n"), std::string::npos) << out;
			EXPECT_NE(out.find("\ncubeholm_peers_removed_total{cause=\"left\"} 1\n"), std::string::npos)
					<< out;
		}
		if (line.find("--clients 1 ") != std::string::npos) {
			// The world is saved now, for the pictures and the copies below.
			server->write("/save\n");
			ASSERT_TRUE(server->waitFor("blocks written", 60)) << server->output();
		}
	}
	ASSERT_NE(server, nullptr);
	server->write("/stop\n");
	EXPECT_TRUE(exited_with(server->wait(60), 0)) << server->output();
	EXPECT_TRUE(std::filesystem::exists(root / "map.png"));
	EXPECT_TRUE(std::filesystem::exists(root / "spawn.png"));
	EXPECT_TRUE(std::filesystem::exists(root / "world-files/master_heightmap"));
	EXPECT_FALSE(std::filesystem::is_empty(root / "backups/cubeholm"));
}
