#include "viewrange.h"

#include <gtest/gtest.h>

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
	// The smoothed frame time starts at 1/17, so the first decision, at the
	// first frame, leaves 16; then one step every 33 frames, 104 is above
	// the ceiling and drops back.
	{"fast widens to 104 and cycles", {{FPS_64, 470}}, 16, false, false,
			{24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 88, 96, 104}, true},
	{"fast with the full range stops at 104", {{FPS_64, 500}}, 16, true, false,
			{24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104}, true},
	{"fast while blocks are on their way does not grow", {{FPS_64, 500}}, 16, false, true,
			{}, true},
	{"between the thresholds 16 stays", {{FPS_20, 400}}, 16, false, false, {}, false},
	{"between the thresholds a range under 16 grows to it", {{FPS_20, 100}}, 8, false, false,
			{16}, true},
	{"slow narrows by 16, then by 8 down to 16", {{FPS_10, 100}}, 104, false, false,
			{88, 72, 56, 40, 32, 24, 16}, false},
	{"slow with the full range does not narrow", {{FPS_10, 100}}, 104, true, false, {}, false},
	{"slow at the floor decides at once and changes nothing", {{FPS_16, 1}}, 16, false, false,
			{}, false},
	{"fast above the ceiling narrows", {{FPS_64, 1}}, 120, false, false, {104}, false},
	// 33 fast frames bring the smoothed time below 0.04; the slow frames
	// take 23 frames to bring it back above 1/17.
	{"fast then slow", {{FPS_64, 67}, {FPS_10, 30}}, 16, false, false, {24, 32, 24, 16}, true},
};

s16 viewing(ViewRange &range)
{
	return range.get().viewing_nodes;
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

TEST(ViewingRange, DecisionsAreHalfASecondOfFramesApart)
{
	ViewRange range;
	ViewingRangeController controller(range);
	auto idle = [] { return false; };
	std::vector<int> frames_of_change;
	for (int frame = 1; frame <= 200; frame++) {
		s16 before = viewing(range);
		controller.updateViewingRange(FPS_64, idle);
		if (viewing(range) != before)
			frames_of_change.push_back(frame);
	}
	// The first decision is at frame 1; each later one once the 32 frames
	// that follow have used up the half second.
	EXPECT_EQ(frames_of_change, (std::vector<int>{34, 67, 100, 133, 166, 199}));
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
	for (int frame = 0; frame < 70; frame++) {
		fast.updateViewingRange(FPS_64, idle);
		if (frame % 4 == 0)
			slow.updateViewingRange(FPS_10 * 4, idle);
	}
	EXPECT_EQ(viewing(fast_range), 32);
	EXPECT_LT(viewing(slow_range), 104);
	EXPECT_EQ(slow_range.get().generating_nodes, viewing(slow_range));
}
