// rangereplay: how often the viewing-range controller changes the range in
// ten minutes of frames, for models of the frame time as a function of the
// range. The controller is the one this program is built with, so the same
// source built against another tree compares two controllers on the same
// frames.
//
// Each frame's time is the model's time at the current range times a
// jitter factor, and reaches the controller as the game measures it: the
// difference of two readings of a millisecond timer. Without a trace the
// jitter is a fixed sequence of factors within ±20 %. A trace is the
// frames of a real game, one line each: the frame time in seconds and the
// viewing range in nodes it was drawn at. Its jitter is added in seconds,
// each frame's time less the median at its range, because a stall or the
// timer's millisecond steps last as long at any frame rate; the median
// per range is itself one of the models ("recorded").
//
// Run: build/tools/rangereplay [--trace FILE] [--minutes 10]
// Against the controller of another checkout OTHER, build it by hand:
//   g++ -std=c++17 -O2 -IOTHER/src -isystem /usr/include/irrlicht
//       tools/rangereplay.cpp OTHER/src/viewrange.cpp OTHER/src/debug.cpp
//       OTHER/src/jthread.cpp -pthread
// Prints one line per model: the range changes over the whole run, those
// in its last minute, and the range at the end.

#include "viewrange.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

// Frame time in seconds of a frame drawn at a viewing range of nodes.
using FrameModel = std::function<double(s16 nodes)>;

struct Trace
{
	std::vector<double> offsets;           // each frame's time less its range's median, seconds
	std::map<s16, double> median_by_range; // seconds
};

bool read_trace(const char *path, Trace &trace)
{
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return false;
	std::vector<std::pair<double, int>> frames;
	double dtime;
	int nodes;
	while (fscanf(f, "%lf %d", &dtime, &nodes) == 2)
		if (dtime >= 0)
			frames.push_back({dtime, nodes});
	fclose(f);
	std::map<s16, std::vector<double>> by_range;
	for (auto &[t, n] : frames)
		by_range[(s16)n].push_back(t);
	for (auto &[n, times] : by_range) {
		std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
		trace.median_by_range[n] = times[times.size() / 2];
	}
	for (auto &[t, n] : frames)
		trace.offsets.push_back(t - trace.median_by_range[(s16)n]);
	return !frames.empty();
}

// The time of frame number `frame` whose model time is `seconds`.
using Jitter = std::function<double(double seconds, size_t frame)>;

double fixed_factor(size_t frame)
{
	u32 state = 12345u + (u32)frame * 2654435761u;
	for (int i = 0; i < 3; i++)
		state = state * 1664525u + 1013904223u;
	return 1.0 + 0.2 * ((double)(state >> 8) / (double)(1u << 23) - 1.0);
}

struct Outcome
{
	int changes = 0;
	int last_minute = 0;
	s16 final_nodes = 0;
};

// Starts at 16 nodes, as a game does, and runs for seconds of frames.
Outcome replay(const FrameModel &model, const Jitter &jitter, double seconds)
{
	ViewRange range;
	ViewingRangeController controller(range);
	auto idle = [] { return false; };
	Outcome out;
	double t = 0;
	long last_ms = 0;
	f32 dtime = 0;
	for (size_t frame = 0; t < seconds; frame++) {
		s16 before = range.get().viewing_nodes;
		controller.updateViewingRange(dtime, idle);
		s16 after = range.get().viewing_nodes;
		if (after != before) {
			out.changes++;
			out.last_minute += t > seconds - 60;
		}
		t += std::max(0.0, jitter(model(after), frame));
		long ms = (long)(t * 1000);
		dtime = (ms - last_ms) * 0.001f;
		last_ms = ms;
	}
	out.final_nodes = range.get().viewing_nodes;
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	const char *trace_path = nullptr;
	double minutes = 10;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
			trace_path = argv[++i];
		} else if (strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
			minutes = atof(argv[++i]);
		} else {
			fprintf(stderr, "usage: %s [--trace FILE] [--minutes N]\n", argv[0]);
			return 2;
		}
	}
	Trace trace;
	if (trace_path != nullptr && !read_trace(trace_path, trace)) {
		fprintf(stderr, "rangereplay: no frames in %s\n", trace_path);
		return 1;
	}
	Jitter jitter = [](double seconds, size_t frame) { return seconds * fixed_factor(frame); };
	if (trace_path != nullptr)
		jitter = [&trace](double seconds, size_t frame) {
			return seconds + trace.offsets[frame % trace.offsets.size()];
		};

	struct Model
	{
		const char *name;
		FrameModel frametime;
	};
	std::vector<Model> models = {
		{"steady 60 fps", [](s16) { return 1.0 / 60; }},
		{"steady 20 fps", [](s16) { return 0.05; }},
		{"60 fps, area-bound", [](s16 n) { return 1.0 / 60 * (n * n) / (104.0 * 104.0); }},
		{"104 is too slow", [](s16 n) { return n > 96 ? 0.07 : 0.03; }},
		{"steep cost", [](s16 n) { return 0.038 * std::pow(n / 96.0, 6); }},
		{"slow, area-bound", [](s16 n) { return 0.09 * (n * n) / (104.0 * 104.0); }},
	};
	if (trace_path != nullptr) {
		const std::map<s16, double> &m = trace.median_by_range;
		models.push_back({"recorded", [&m](s16 n) {
			auto it = m.lower_bound(n);
			return it != m.end() ? it->second : m.rbegin()->second;
		}});
	}
	printf("%-20s %8s %12s %6s\n", "model", "changes", "last_minute", "final");
	for (const Model &model : models) {
		Outcome o = replay(model.frametime, jitter, minutes * 60);
		printf("%-20s %8d %12d %6d\n", model.name, o.changes, o.last_minute, o.final_nodes);
	}
	return 0;
}
