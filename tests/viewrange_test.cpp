#include "viewrange.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{

// A run of frames that each took dtime seconds. Frame times of powers of
// two add up exactly, so the half-second decisions fall on fixed frames.
struct Phase
{
	f32 dtime;
	int frames;
};

struct RangeCase
{
	const char *name;
	std::vector<Phase> phases;
	s16 start_nodes;
	bool range_all;
	bool fetching;                 // what the fetching query answers
	std::vector<s16> changes;      // each new viewing distance, in order
	bool asked;                    // whether the fetching query was asked at all
};

const f32 FPS_64 = 1.0f / 64, FPS_16 = 1.0f / 16, FPS_20 = 0.05f, FPS_10 = 0.1f;

const RangeCase RANGE_CASES[] = {
	{"fast widens to 104 and stays", {{FPS_64, 64 * 60}}, 16, false, false,
			{24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104}, true},
	{"fast with the full range stops at 104", {{FPS_64, 64 * 60}}, 16, true, false,
			{24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104}, true},
	{"fast while blocks are on their way does not grow", {{FPS_64, 64 * 30}}, 16, false, true,
			{}, true},
	{"between the thresholds 16 stays", {{FPS_20, 400}}, 16, false, false, {}, false},
	{"between the thresholds a range under 16 grows to it", {{FPS_20, 100}}, 8, false, false,
			{16}, true},
	{"slow narrows by 16, then by 8 down to 16", {{FPS_10, 300}}, 104, false, false,
			{88, 72, 56, 40, 32, 24, 16}, false},
	{"slow with the full range does not narrow", {{FPS_10, 300}}, 104, true, false, {}, false},
	{"slow at the floor decides at once and changes nothing", {{FPS_16, 1}}, 16, false, false,
			{}, false},
	{"fast above the widest narrows to it at once", {{FPS_64, 1}}, 120, false, false, {104},
			false},
	// The first climb widens at every look; the narrowing from 96 comes
	// soon after the widening to it, so it goes back to 88 rather than by
	// a step of its own; then on by steps.
	{"fast then slow undoes the last widening first", {{FPS_64, 64 * 6}, {FPS_10, 100}}, 16,
			false, false, {24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 88, 72, 56, 40}, true},
};

s16 viewing(ViewRange &range)
{
	return range.get().viewing_nodes;
}

// The frame time, seconds, of a frame that starts t seconds into a run
// and is drawn at a viewing range of nodes.
using FrameModel = std::function<f32(f32 t, s16 nodes)>;

struct Change
{
	f32 at_s;
	s16 nodes;
};

// A fixed pseudo-random sequence in [-1, 1], the same on every platform.
struct Jitter
{
	u32 state = 12345;
	f32 next()
	{
		state = state * 1664525u + 1013904223u;
		return (f32)(state >> 8) / (f32)(1u << 23) - 1.0f;
	}
};

// One controller driven by a frame model, its time stepped frame by frame.
struct RangeRun
{
	ViewRange range;
	ViewingRangeController controller{range};
	f32 t = 0;
	std::vector<Change> changes;

	explicit RangeRun(s16 start_nodes) { range.set({start_nodes, 0, false}); }

	// Frames of model, each varied by up to jitter (a fraction), for seconds.
	void frames(const FrameModel &model, f32 seconds, f32 jitter = 0)
	{
		Jitter noise;
		auto idle = [] { return false; };
		for (f32 end = t + seconds; t < end;) {
			s16 before = viewing(range);
			f32 dtime = model(t, before) * (1 + jitter * noise.next());
			controller.updateViewingRange(dtime, idle);
			t += dtime;
			if (viewing(range) != before)
				changes.push_back({t, viewing(range)});
		}
	}

	int changesAfter(f32 at_s) const
	{
		int n = 0;
		for (const Change &c : changes)
			n += c.at_s > at_s;
		return n;
	}
};

FrameModel steady(f32 frametime)
{
	return [frametime](f32, s16) { return frametime; };
}

} // namespace

TEST(ViewingRange, FrameTimesToRangeSteps)
{
	for (const RangeCase &c : RANGE_CASES) {
		SCOPED_TRACE(c.name);
		ViewRange range;
		range.set({c.start_nodes, 0, c.range_all});
		ViewingRangeController controller(range);
		bool asked = false;
		auto fetching = [&] {
			asked = true;
			return c.fetching;
		};
		std::vector<s16> changes;
		for (const Phase &phase : c.phases) {
			for (int i = 0; i < phase.frames; i++) {
				s16 before = viewing(range);
				controller.updateViewingRange(phase.dtime, fetching);
				if (viewing(range) != before)
					changes.push_back(viewing(range));
			}
		}
		EXPECT_EQ(changes, c.changes);
		EXPECT_EQ(asked, c.asked);
		// Missing blocks are fetched as far as they are drawn.
		EXPECT_EQ(range.get().generating_nodes, viewing(range));
		EXPECT_EQ(range.get().all, c.range_all);
	}
}

// From the range a game starts at, a steady frame rate, even with ragged
// frames or a stall now and then, moves the range one way to where it
// belongs and then leaves it there.
TEST(ViewingRange, SteadyFramesSettleAndStay)
{
	// A stall of stall_s seconds every stall_every_s seconds (0: none).
	struct Case
	{
		const char *name;
		f32 frametime, jitter, stall_s, stall_every_s;
		s16 start_nodes, settled_nodes;
	};
	const Case cases[] = {
		{"64 fps", FPS_64, 0, 0, 0, 16, 104},
		{"64 fps, jitter", FPS_64, 0.2f, 0, 0, 16, 104},
		{"30 fps, jitter", 1.0f / 30, 0.2f, 0, 0, 16, 104},
		{"64 fps, a second's stall every 20 s", FPS_64, 0.2f, 1.0f, 20, 104, 104},
		{"64 fps, 0.2 s stalls every 3 s", FPS_64, 0.2f, 0.2f, 3, 104, 104},
		{"20 fps", FPS_20, 0, 0, 0, 56, 56},
		{"20 fps, jitter across both thresholds", FPS_20, 0.2f, 0, 0, 56, 56},
		{"just slower than fast, jitter", 0.045f, 0.2f, 0, 0, 16, 16},
		{"just faster than slow, jitter", 0.055f, 0.2f, 0, 0, 104, 104},
		{"10 fps, jitter", FPS_10, 0.2f, 0, 0, 104, 16},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		FrameModel model = [&c](f32 t, s16) {
			bool stall = c.stall_every_s > 0 &&
					(int)(t / c.stall_every_s) != (int)((t + c.frametime) / c.stall_every_s);
			return stall ? c.stall_s : c.frametime;
		};
		RangeRun run(c.start_nodes);
		run.frames(model, 60, c.jitter);
		EXPECT_EQ(viewing(run.range), c.settled_nodes);
		if (c.start_nodes == c.settled_nodes) {
			EXPECT_TRUE(run.changes.empty());
		}
		int direction = c.settled_nodes > c.start_nodes ? 1 : -1;
		s16 last = c.start_nodes;
		for (const Change &change : run.changes) {
			EXPECT_EQ((change.nodes - last) * direction > 0, true) << "at " << change.at_s << " s";
			last = change.nodes;
		}
		run.frames(model, 60, c.jitter);
		EXPECT_EQ(run.changesAfter(60), 0);
	}
}

// A lasting slowdown narrows within a few seconds and keeps narrowing
// until frames are no longer slow; a lasting speed-up widens again.
TEST(ViewingRange, LastingChangesOfFrameTimeMoveTheRange)
{
	// The frame time is 1/64 until 60 s, then slow_s at the widest range
	// and, with area, less in proportion to the area drawn. The milder the
	// slowdown, the longer the smoothed frame time takes to cross.
	struct Case
	{
		const char *name;
		f32 slow_s;
		bool area;
		f32 first_within_s;
		s16 narrowed_nodes;
	};
	const Case cases[] = {
		{"much slower everywhere", 0.2f, false, 2.5f, 16},
		{"slow at the widest, fast enough at 72", 0.09f, true, 3.0f, 72},
		{"a little slow at the widest", 0.065f, true, 4.5f, 88},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RangeRun run(104);
		run.frames(steady(FPS_64), 60, 0.2f);
		ASSERT_TRUE(run.changes.empty());
		FrameModel slower = [&c](f32, s16 nodes) {
			return c.area ? c.slow_s * (f32)(nodes * nodes) / (104 * 104) : c.slow_s;
		};
		run.frames(slower, 120, 0.2f);
		ASSERT_FALSE(run.changes.empty());
		EXPECT_LT(run.changes.front().at_s, 60 + c.first_within_s);
		EXPECT_EQ(viewing(run.range), c.narrowed_nodes);
		// Each step waits for the last one to show in the frame time.
		for (size_t i = 1; i < run.changes.size(); i++)
			EXPECT_GE(run.changes[i].at_s - run.changes[i - 1].at_s, 1.5f);
		EXPECT_LT(run.changes.back().at_s, 60 + 20.0f);

		size_t narrowings = run.changes.size();
		run.frames(steady(FPS_64), 60, 0.2f);
		EXPECT_EQ(viewing(run.range), 104);
		EXPECT_LT(run.changes.back().at_s, 180 + 30.0f);
		for (size_t i = narrowings + 1; i < run.changes.size(); i++)
			EXPECT_GE(run.changes[i].at_s - run.changes[i - 1].at_s, 2.0f);
	}
}

// Fast at one range and slow at the next: the wider range is tried, found
// slow and left for longer each time, instead of every few seconds.
TEST(ViewingRange, AWiderRangeThatIsTooSlowIsNotRetriedOverAndOver)
{
	const FrameModel models[] = {
		[](f32, s16 nodes) { return nodes > 96 ? 0.07f : 0.03f; },
		[](f32, s16 nodes) {
			f32 r = nodes / 96.0f;
			return 0.038f * r * r * r * r * r * r;
		},
	};
	for (const FrameModel &model : models) {
		RangeRun run(16);
		run.frames(model, 600, 0.2f);
		EXPECT_EQ(viewing(run.range), 96);
		std::vector<f32> tries;
		for (const Change &c : run.changes)
			if (c.nodes == 104)
				tries.push_back(c.at_s);
		// A minute, then two, then four: four tries in ten minutes.
		ASSERT_GE(tries.size(), 2u);
		EXPECT_LE(tries.size(), 4u);
		for (size_t i = 2; i < tries.size(); i++)
			EXPECT_GT(tries[i] - tries[i - 1], 1.9f * (tries[i - 1] - tries[i - 2]));
		// Only the climb from 16 and a widening and its undoing per try.
		EXPECT_EQ(run.changes.size(), 10 + 2 * tries.size());
	}
}

// Once the scene gets clearly cheaper, a barred range is tried at once.
TEST(ViewingRange, FasterFramesLiftABar)
{
	RangeRun run(16);
	run.frames([](f32, s16 nodes) { return nodes > 96 ? 0.07f : 0.03f; }, 60, 0.2f);
	ASSERT_EQ(viewing(run.range), 96);
	run.frames([](f32, s16 nodes) { return nodes > 96 ? 0.035f : 0.015f; }, 10, 0.2f);
	EXPECT_EQ(viewing(run.range), 104);
}

TEST(ViewingRange, ToggleFlipsTheFullRangeOfThatRangeAlone)
{
	ViewRange range, other;
	EXPECT_TRUE(range.toggleAll());
	EXPECT_TRUE(range.get().all);
	EXPECT_FALSE(other.get().all);
	EXPECT_FALSE(range.toggleAll());
	EXPECT_FALSE(range.get().all);
}

// Two games' controllers in one process, one fast and one slow: each moves
// its own range only.
TEST(ViewingRange, ControllersOfTwoRangesDecideApart)
{
	ViewRange fast_range, slow_range;
	slow_range.set({104, 0, false});
	ViewingRangeController fast(fast_range), slow(slow_range);
	auto idle = [] { return false; };
	for (int frame = 0; frame < 64 * 6; frame++) {
		fast.updateViewingRange(FPS_64, idle);
		if (frame % 4 == 0)
			slow.updateViewingRange(FPS_10 * 4, idle);
	}
	EXPECT_GT(viewing(fast_range), 16);
	EXPECT_LT(viewing(slow_range), 104);
	EXPECT_EQ(slow_range.get().generating_nodes, viewing(slow_range));
}
