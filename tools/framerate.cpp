// framerate: the frame rate of builds of the game in one run, standing
// still and walking, measured on the real game in a real window.
//
// For each build named by --exe (the first is the one the others are
// compared with), in rounds that alternate the order so that a machine
// getting busier favours none, it hosts a game on a virtual display (Xvfb)
// in a fresh world of the same seed, waits until the first blocks are lit
// and the view has settled, then counts the frames the window shows while
// the player stands still, and while it walks with the forward key held.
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
// mean, and the ratio of the mean to the first build's. An operator's and a
// developer's measurement, not a test.

#include "gameprocess.h"
#include "xwindow.h"

#include <X11/extensions/Xdamage.h>

#include <cstdio>
#include <iostream>
#include <map>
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

// One hosted game of exe in work/, measured; false when it did not come up.
bool run_once(const Options &o, const Build &build, const std::string &work,
		const testutil::Xvfb &xvfb, Rates &rates)
{
	const std::string map_dir = work + "/map", log_path = work + "/game.txt";
	const std::string debug_path = work + "/game/debug.txt";
	testutil::WindowWatcher watcher(xvfb.display());
	if (!watcher.ok())
		return false;
	// The pointer rests where the game keeps it, so the view does not turn.
	watcher.movePointerOnScreen(320, 240);
	const std::string port = std::to_string(free_udp_port());
	const std::string &exe = build.exe;
	pid_t game = spawn({exe, "--port", port, "--name", "bench", "--resolution", "2", "--map",
			map_dir, "--seed", SEED}, work + "/game", log_path, xvfb.display());
	auto start = std::chrono::steady_clock::now();
	Window w = 0;
	while ((w = watcher.findMappedWindow(WINDOW_WIDTH, WINDOW_HEIGHT)) == 0 &&
			since(start) < START_TIMEOUT_S && !exited(game))
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	while (w != 0 && count_in_file(debug_path, "Map::updateLighting(): ") == 0 &&
			since(start) < START_TIMEOUT_S && !exited(game))
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	if (w == 0 || since(start) >= START_TIMEOUT_S || exited(game)) {
		std::cerr << "framerate: " << exe << " did not come up; see " << log_path << "\n";
		if (!exited(game))
			kill(game, SIGKILL);
		return false;
	}
	watcher.focus(w);
	std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_s));
	if (build.f3)
		watcher.pressKey(w, XK_F3);
	FrameCounter frames(xvfb.display(), w);
	if (!frames.ok()) {
		std::cerr << "framerate: the display counts no frames (no DAMAGE extension)\n";
		kill(game, SIGKILL);
		return false;
	}
	rates.standing = frames.measure(o.seconds);
	rates.standing_caption = caption_fps(xvfb.display(), w);
	watcher.holdKey(w, XK_w, true);
	rates.walking = frames.measure(o.seconds);
	rates.walking_caption = caption_fps(xvfb.display(), w);
	watcher.holdKey(w, XK_w, false);
	watcher.pressKey(w, XK_Escape);
	await_end(game, 60);
	return true;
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
	testutil::Xvfb xvfb;
	if (xvfb.display().empty()) {
		std::cerr << "framerate: could not start Xvfb\n";
		return 1;
	}
	// Per build: the standing and the walking rate of each round.
	std::map<size_t, std::vector<Rates>> results;
	bool ok = true;
	for (int round = 0; round < o.rounds && ok; round++) {
		for (size_t k = 0; k < o.exes.size() && ok; k++) {
			size_t i = round % 2 == 0 ? k : o.exes.size() - 1 - k;
			Rates r;
			std::string dir = work + "/" + std::to_string(round) + "-" + std::to_string(i);
			ok = run_once(o, o.exes[i], dir, xvfb, r);
			results[i].push_back(r);
			std::cerr << "framerate: round " << round + 1 << ", " << o.exes[i].label() << ": standing "
					  << r.standing << " fps, walking " << r.walking << " fps\n";
		}
	}
	if (!ok)
		return 1;
	double base_standing = 0, base_walking = 0;
	for (size_t i = 0; i < o.exes.size(); i++) {
		std::vector<double> standing, walking;
		for (const Rates &r : results[i]) {
			standing.push_back(r.standing);
			walking.push_back(r.walking);
		}
		if (i == 0) {
			base_standing = mean(standing);
			base_walking = mean(walking);
		}
		for (int phase = 0; phase < 2; phase++) {
			const std::vector<double> &v = phase == 0 ? standing : walking;
			double base = phase == 0 ? base_standing : base_walking;
			printf("%s\t%s", o.exes[i].label().c_str(), phase == 0 ? "standing" : "walking");
			for (size_t j = 0; j < v.size(); j++) {
				double caption = phase == 0 ? results[i][j].standing_caption
											: results[i][j].walking_caption;
				printf("\t%.1f", v[j]);
				if (caption >= 0)
					printf(" (caption %.0f)", caption);
			}
			printf("\tmean %.1f fps\tratio %.3f\n", mean(v), base > 0 ? mean(v) / base : 0);
		}
	}
	std::error_code ec;
	fs::remove_all(work, ec);
	return 0;
}
