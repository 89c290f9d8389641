// framerate: the frame rate of builds of the game in one run, standing
// still and walking, measured on the real game in a real window.
//
// In each round every build named by --exe (the first is the one the others
// are compared with) hosts a game at the same time as the others, each on a
// virtual display (Xvfb) of its own and in a fresh world of the same seed,
// so that what else the machine does weighs on all of them alike. Once
// every game's first blocks are lit and the views have settled, it counts
// the frames each window shows over the same seconds while the players
// stand still, and then while they walk with the forward key held.
// The X server counts the frames (the DAMAGE extension reports each time
// the window's contents are replaced), so the measure is the same for any
// build, whatever it draws on the screen. Where a build writes its frame
// rate into the window caption, that is printed beside, as a check.
//
// Run (needs Xvfb):
//   build/tools/framerate --exe OLD/bin/cubeholm --exe NEW/bin/cubeholm
//                         [--exe-f3 NEW/bin/cubeholm]
//                         [--seconds 15] [--settle 10] [--rounds 2]
// A build given by --exe-f3 is measured with F3 pressed once the view has
// settled, for the cost of the debug overlay.
// One line per build and phase: frames per second in each round, their
// mean, and the ratio of the mean to the first build's over the same
// rounds. An operator's and a developer's measurement, not a test.

#include "gameprocess.h"
#include "xwindow.h"

#include <X11/extensions/Xdamage.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace gametool;

namespace
{

const int WINDOW_WIDTH = 800;
const int WINDOW_HEIGHT = 600;
// How long a start may take before the tool gives up, seconds.
const double START_TIMEOUT_S = 120;
const char *const SEED = "7";

// One build to measure, and whether F3 is pressed before.
struct Build
{
	std::string exe;
	bool f3 = false;

	std::string label() const { return f3 ? exe + " +F3" : exe; }
};

struct Options
{
	std::vector<Build> exes;
	double seconds = 15;
	double settle_s = 10;
	int rounds = 2;
};

void usage()
{
	std::cerr << "usage: framerate --exe PATH [--exe PATH | --exe-f3 PATH]... [--seconds S] "
				 "[--settle S] [--rounds N]\n";
	exit(2);
}

Options parse(int argc, char **argv)
{
	Options o;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i], v = argv[i + 1];
		if (a == "--exe" || a == "--exe-f3")
			o.exes.push_back({std::filesystem::absolute(v).string(), a == "--exe-f3"});
		else if (a == "--seconds")
			o.seconds = atof(v.c_str());
		else if (a == "--settle")
			o.settle_s = atof(v.c_str());
		else if (a == "--rounds")
			o.rounds = atoi(v.c_str());
		else
			usage();
	}
	if (argc % 2 == 0 || o.exes.empty() || o.seconds <= 0 || o.settle_s < 0 || o.rounds < 1)
		usage();
	return o;
}

double since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Counts the frames a window shows, through a connection of its own.
class FrameCounter
{
public:
	FrameCounter(const std::string &display, Window w)
	{
		m_display = XOpenDisplay(display.c_str());
		int error_base;
		if (m_display == nullptr || !XDamageQueryExtension(m_display, &m_event_base, &error_base))
			return;
		m_damage = XDamageCreate(m_display, w, XDamageReportRawRectangles);
		XSync(m_display, False);
	}
	// Closing the connection frees the damage object, which the window's
	// end may have freed already: destroying it then is an X error.
	~FrameCounter()
	{
		if (m_display != nullptr)
			XCloseDisplay(m_display);
	}
	bool ok() const { return m_damage != 0; }

	// Frames shown since the last call. A frame replaces the whole window
	// at once; the engine's smaller updates (none in play) would count too.
	long take()
	{
		long frames = 0;
		XSync(m_display, False);
		while (XPending(m_display) > 0) {
			XEvent e;
			XNextEvent(m_display, &e);
			if (e.type == m_event_base + XDamageNotify)
				frames++;
		}
		return frames;
	}

	// Frames per second over `seconds`, read as they come so that the
	// server's queue for this connection stays short.
	double measure(double seconds)
	{
		take();
		auto start = std::chrono::steady_clock::now();
		long frames = 0;
		while (since(start) < seconds) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			frames += take();
		}
		return frames / since(start);
	}

private:
	Display *m_display = nullptr;
	Damage m_damage = 0;
	int m_event_base = 0;
};

// The frame rate in the window's caption, or -1 where it shows none.
double caption_fps(const std::string &display, Window w)
{
	Display *d = XOpenDisplay(display.c_str());
	if (d == nullptr)
		return -1;
	char *name = nullptr;
	double fps = -1;
	if (XFetchName(d, w, &name) != 0 && name != nullptr) {
		const char *at = strstr(name, "FPS:");
		if (at != nullptr)
			fps = atof(at + 4);
		XFree(name);
	}
	XCloseDisplay(d);
	return fps;
}

struct Rates
{
	double standing = 0, walking = 0;
	double standing_caption = -1, walking_caption = -1;
};

// One build's game in a round: its display, the game and its window.
struct Running
{
	const Build &build;
	std::string work;
	testutil::Xvfb xvfb;
	testutil::WindowWatcher watcher;
	pid_t pid = -1;
	Window w = 0;
	std::unique_ptr<FrameCounter> frames;

	Running(const Build &b, const std::string &dir) : build(b), work(dir), watcher(xvfb.display())
	{
	}
	std::string log() const { return work + "/game.txt"; }
};

// Starts the game of r.build; false when its display could not be had.
bool start(Running &r)
{
	if (r.xvfb.display().empty() || !r.watcher.ok())
		return false;
	// The pointer rests where the game keeps it, so the view does not turn.
	r.watcher.movePointerOnScreen(320, 240);
	r.pid = spawn({r.build.exe, "--port", std::to_string(free_udp_port()), "--name", "bench",
			"--resolution", "2", "--map", r.work + "/map", "--seed", SEED}, r.work + "/game",
			r.log(), r.xvfb.display());
	return true;
}

// Whether the game's window is there and its first blocks are lit.
bool ready(Running &r)
{
	if (r.w == 0)
		r.w = r.watcher.findMappedWindow(WINDOW_WIDTH, WINDOW_HEIGHT);
	return r.w != 0 && count_in_file(r.work + "/game/debug.txt", "Map::updateLighting(): ") > 0;
}

// Frames per second of each game over the same `seconds`, read as they
// come so that the servers' queues for the counters stay short.
std::vector<double> measure(std::vector<std::unique_ptr<Running>> &games, double seconds)
{
	for (auto &g : games)
		g->frames->take();
	std::vector<long> frames(games.size(), 0);
	auto start = std::chrono::steady_clock::now();
	while (since(start) < seconds) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		for (size_t i = 0; i < games.size(); i++)
			frames[i] += games[i]->frames->take();
	}
	double elapsed = since(start);
	std::vector<double> rates;
	for (long n : frames)
		rates.push_back(n / elapsed);
	return rates;
}

// One round: every build at once. False when a game did not come up.
bool run_round(const Options &o, const std::string &work, std::vector<Rates> &rates)
{
	std::vector<std::unique_ptr<Running>> games;
	for (size_t i = 0; i < o.exes.size(); i++) {
		games.push_back(std::make_unique<Running>(o.exes[i], work + "/" + std::to_string(i)));
		if (!start(*games.back())) {
			std::cerr << "framerate: could not start Xvfb\n";
			return false;
		}
	}
	auto begun = std::chrono::steady_clock::now();
	bool ok = true;
	for (auto &g : games) {
		while (!ready(*g) && since(begun) < START_TIMEOUT_S && !exited(g->pid))
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		if (!ready(*g) || exited(g->pid)) {
			std::cerr << "framerate: " << g->build.exe << " did not come up; see " << g->log() << "\n";
			ok = false;
		}
	}
	if (ok) {
		for (auto &g : games)
			g->watcher.focus(g->w);
		std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_s));
		for (auto &g : games) {
			if (g->build.f3)
				g->watcher.pressKey(g->w, XK_F3);
			g->frames = std::make_unique<FrameCounter>(g->xvfb.display(), g->w);
			if (!g->frames->ok()) {
				std::cerr << "framerate: the display counts no frames (no DAMAGE extension)\n";
				ok = false;
			}
		}
	}
	if (ok) {
		rates.assign(games.size(), Rates());
		std::vector<double> standing = measure(games, o.seconds);
		for (size_t i = 0; i < games.size(); i++) {
			rates[i].standing = standing[i];
			rates[i].standing_caption = caption_fps(games[i]->xvfb.display(), games[i]->w);
			games[i]->watcher.holdKey(games[i]->w, XK_w, true);
		}
		std::vector<double> walking = measure(games, o.seconds);
		for (size_t i = 0; i < games.size(); i++) {
			rates[i].walking = walking[i];
			rates[i].walking_caption = caption_fps(games[i]->xvfb.display(), games[i]->w);
			games[i]->watcher.holdKey(games[i]->w, XK_w, false);
		}
	}
	for (auto &g : games) {
		g->frames.reset();
		if (g->w != 0 && !exited(g->pid))
			g->watcher.pressKey(g->w, XK_Escape);
	}
	for (auto &g : games)
		await_end(g->pid, 60);
	return ok;
}

double mean(const std::vector<double> &v)
{
	double sum = 0;
	for (double x : v)
		sum += x;
	return v.empty() ? 0 : sum / v.size();
}

} // namespace

int main(int argc, char **argv)
{
	namespace fs = std::filesystem;
	Options o = parse(argc, argv);
	std::string work = (fs::temp_directory_path() / "framerate-XXXXXX").string();
	if (mkdtemp(work.data()) == nullptr)
		return 1;
	// Per round, per build.
	std::vector<std::vector<Rates>> rounds;
	for (int round = 0; round < o.rounds; round++) {
		std::vector<Rates> rates;
		if (!run_round(o, work + "/" + std::to_string(round), rates))
			return 1;
		for (size_t i = 0; i < o.exes.size(); i++)
			std::cerr << "framerate: round " << round + 1 << ", " << o.exes[i].label() << ": standing "
					  << rates[i].standing << " fps, walking " << rates[i].walking << " fps\n";
		rounds.push_back(rates);
	}
	for (size_t i = 0; i < o.exes.size(); i++) {
		for (int phase = 0; phase < 2; phase++) {
			std::vector<double> v, base;
			printf("%s\t%s", o.exes[i].label().c_str(), phase == 0 ? "standing" : "walking");
			for (const std::vector<Rates> &r : rounds) {
				v.push_back(phase == 0 ? r[i].standing : r[i].walking);
				base.push_back(phase == 0 ? r[0].standing : r[0].walking);
				double caption = phase == 0 ? r[i].standing_caption : r[i].walking_caption;
				printf("\t%.1f", v.back());
				if (caption >= 0)
					printf(" (caption %.0f)", caption);
			}
			printf("\tmean %.1f fps\tratio %.3f\n", mean(v), mean(base) > 0 ? mean(v) / mean(base) : 0);
		}
	}
	std::error_code ec;
	fs::remove_all(work, ec);
	return 0;
}
