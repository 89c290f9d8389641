// walkmem: how the memory of a hosted game grows while its player walks
// straight ahead, measured on the real game in a real window.
//
// It starts a virtual display (Xvfb), hosts a game there in a fresh world
// of its own, holds the forward and jump keys down in the game's window
// (jumping takes the player over single steps; every few seconds it also
// leans left and right for a moment, so that a wall is slid along rather
// than walked into, and when the client has dropped no sector for a while,
// the player being stuck, it steps aside for longer, to one side and then
// the other), and samples the game's resident memory from /proc.
// One line per sample: seconds since the walk began, resident and peak
// resident memory of the game (MB), sector directories in the world so far
// (how far the walk has gone: the server saves the trail once a minute),
// and how many far-sector drops the client has logged. With --dedicated
// the game joins a dedicated server of its own instead of hosting, and the
// server's resident memory follows, so that each side is seen alone.
//
// Run (needs Xvfb; a build of the game beside it):
//   build/tools/walkmem [--minutes 10] [--every 30] [--exe bin/cubeholm]
//                       [--keep DIR] [--dedicated]
// The world, the game's console output and its debug file (game/debug.txt,
// which has the lighting and far-sector lines the console leaves out) go
// into a temporary directory, removed at the end unless --keep names a
// directory to use instead. It
// takes as long as asked (10 minutes by default): an operator's and a
// developer's measurement, not a test.

#include "gameprocess.h"
#include "xwindow.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace gametool;

namespace
{

const int WINDOW_WIDTH = 800;
const int WINDOW_HEIGHT = 600;
// How long a start may take before the tool gives up, seconds.
const int START_TIMEOUT_S = 120;
// The sideways lean: every LEAN_PERIOD_S, LEAN_S long, alternately left
// and right, so that it cancels out over the walk.
const double LEAN_PERIOD_S = 6.0;
const double LEAN_S = 0.8;
// A walking client drops sectors every few seconds; without one for this
// long the player is stuck, and leans STUCK_LEAN_S longer at each try.
const double STUCK_S = 15.0;
const double STUCK_LEAN_S = 3.0;

struct Options
{
	double minutes = 10;
	double every_s = 30;
	std::string exe;
	std::string keep;
	bool dedicated = false;
};

void usage()
{
	std::cerr << "usage: walkmem [--minutes M] [--every S] [--exe PATH] [--keep DIR] [--dedicated]\n";
	exit(2);
}

Options parse(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--dedicated") {
			o.dedicated = true;
			continue;
		}
		if (i + 1 >= argc)
			usage();
		std::string v = argv[++i];
		if (a == "--minutes")
			o.minutes = atof(v.c_str());
		else if (a == "--every")
			o.every_s = atof(v.c_str());
		else if (a == "--exe")
			o.exe = v;
		else if (a == "--keep")
			o.keep = v;
		else
			usage();
	}
	if (o.minutes <= 0 || o.every_s <= 0)
		usage();
	return o;
}

// Resident and peak resident memory of the process, MB.
bool read_rss(pid_t pid, double &rss_mb, double &hwm_mb)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	bool found = false;
	while (std::getline(f, line)) {
		std::istringstream s(line);
		std::string key;
		double kb = 0;
		s >> key >> kb;
		if (key == "VmRSS:") {
			rss_mb = kb / 1024;
			found = true;
		} else if (key == "VmHWM:") {
			hwm_mb = kb / 1024;
		}
	}
	return found;
}

size_t count_dirs(const std::string &path)
{
	size_t n = 0;
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr)
		return 0;
	while (dirent *e = readdir(dir))
		n += e->d_name[0] != '.' ? 1 : 0;
	closedir(dir);
	return n;
}

} // namespace

int main(int argc, char **argv)
{
	namespace fs = std::filesystem;
	Options o = parse(argc, argv);
	if (o.exe.empty())
		o.exe = default_exe(argv[0]);
	std::string work = o.keep;
	bool remove_work = work.empty();
	if (remove_work) {
		std::string tmpl = (fs::temp_directory_path() / "walkmem-XXXXXX").string();
		if (mkdtemp(tmpl.data()) == nullptr)
			return 1;
		work = tmpl;
	}
	fs::create_directories(work);
	// The game and the server run in directories of their own.
	work = fs::absolute(work).string();
	if (o.exe.find('/') != std::string::npos)
		o.exe = fs::absolute(o.exe).string();
	std::string map_dir = work + "/map";
	std::string log_path = work + "/game.txt";
	std::string debug_path = work + "/game/debug.txt";

	testutil::Xvfb xvfb;
	if (xvfb.display().empty()) {
		std::cerr << "walkmem: could not start Xvfb\n";
		return 1;
	}
	testutil::WindowWatcher watcher(xvfb.display());
	if (!watcher.ok()) {
		std::cerr << "walkmem: could not open the display\n";
		return 1;
	}
	const std::string &display = xvfb.display();

	std::string port = std::to_string(free_udp_port());
	pid_t server = -1;
	std::vector<std::string> game_args = {o.exe, "--port", port, "--name", "walker",
			"--resolution", "2"};
	if (o.dedicated) {
		server = spawn({o.exe, "--server", "--port", port, "--map", map_dir}, work + "/server",
				work + "/server.txt", "");
		game_args.push_back("--join");
		game_args.push_back("127.0.0.1");
	} else {
		game_args.push_back("--map");
		game_args.push_back(map_dir);
	}
	pid_t game = spawn(game_args, work + "/game", log_path, display);
	std::cout << "walkmem: " << o.exe << (o.dedicated ? " joining a dedicated server" : " hosting")
			<< " on port " << port << ", world " << map_dir << ", console " << log_path
			<< std::endl;

	Window w = 0;
	auto start = std::chrono::steady_clock::now();
	auto since = [](std::chrono::steady_clock::time_point t) {
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
	};
	while ((w = watcher.findMappedWindow(WINDOW_WIDTH, WINDOW_HEIGHT)) == 0 &&
			since(start) < START_TIMEOUT_S &&
			!exited(game))
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	// The first blocks must be there before the walk, or the player waits
	// in the air for the ground.
	while (w != 0 && count_in_file(debug_path, "Map::updateLighting(): ") == 0 &&
			since(start) < START_TIMEOUT_S && !exited(game))
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	if (w == 0 || since(start) >= START_TIMEOUT_S) {
		std::cerr << "walkmem: the game did not come up; see " << log_path << "\n";
		if (!exited(game))
			kill(game, SIGKILL);
		if (server > 0 && !exited(server))
			kill(server, SIGKILL);
		return 1;
	}
	watcher.focus(w);
	watcher.holdKey(w, XK_w, true);
	watcher.holdKey(w, XK_space, true);

	std::cout << "t_s\trss_mb\thwm_mb\tsectors_saved\tclient_drops"
			<< (o.dedicated ? "\tserver_rss_mb" : "") << std::endl;
	auto walk_start = std::chrono::steady_clock::now();
	double next_sample = 0;
	double next_lean = LEAN_PERIOD_S;
	bool lean_left = true;
	KeySym leaning = 0;
	double lean_end = 0;
	size_t drops = 0;
	double moved_at = 0;
	int stuck_tries = 0;
	bool ok = true;
	for (;;) {
		double t = since(walk_start);
		if (exited(game)) {
			std::cerr << "walkmem: the game ended early; see " << log_path << "\n";
			ok = false;
			break;
		}
		if (t >= next_sample) {
			double rss = 0, hwm = 0;
			read_rss(game, rss, hwm);
			printf("%.0f\t%.1f\t%.1f\t%zu\t%zu", t, rss, hwm, count_dirs(map_dir + "/sectors"),
					count_in_file(debug_path, "Client: dropped "));
			if (o.dedicated) {
				double server_rss = 0, server_hwm = 0;
				read_rss(server, server_rss, server_hwm);
				printf("\t%.1f", server_rss);
			}
			printf("\n");
			fflush(stdout);
			next_sample += o.every_s;
			if (t >= o.minutes * 60)
				break;
		}
		if (leaning == 0 && t >= next_lean) {
			size_t now_drops = count_in_file(debug_path, "Client: dropped ");
			if (now_drops != drops) {
				drops = now_drops;
				moved_at = t;
				stuck_tries = 0;
			}
			double lean = LEAN_S;
			if (t - moved_at > STUCK_S)
				lean = STUCK_LEAN_S * ++stuck_tries;
			leaning = lean_left ? XK_a : XK_d;
			lean_left = !lean_left;
			watcher.holdKey(w, leaning, true);
			lean_end = t + lean;
			next_lean = std::max(next_lean + LEAN_PERIOD_S, lean_end + LEAN_S);
		} else if (leaning != 0 && t >= lean_end) {
			watcher.holdKey(w, leaning, false);
			leaning = 0;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}

	watcher.holdKey(w, XK_w, false);
	watcher.holdKey(w, XK_space, false);
	watcher.pressKey(w, XK_Escape);
	await_end(game, 60);
	if (server > 0) {
		kill(server, SIGTERM);
		await_end(server, 60);
	}
	if (remove_work) {
		std::error_code ec;
		fs::remove_all(work, ec);
	}
	return ok ? 0 : 1;
}
