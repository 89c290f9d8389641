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
	std::vector<s16> changes;      // each new g_viewing_range_nodes, in order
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

class ViewingRangeTest : public testing::Test
{
protected:
	void SetUp() override
	{
	}

	void TearDown() override { set(16, false); }

	static void set(s16 nodes, bool all)
	{
		JMutexAutoLock lock(g_range_mutex);
		g_viewing_range_nodes = nodes;
		g_generating_range_nodes = 0;
		g_viewing_range_all = all;
	}
};

} // namespace

TEST_F(ViewingRangeTest, FrameTimesToRangeSteps)
{
	for (const RangeCase &c : RANGE_CASES) {
		SCOPED_TRACE(c.name);
		set(c.start_nodes, c.range_all);
		ViewingRangeController controller;
		bool asked = false;
		auto fetching = [&] {
			asked = true;
			return c.fetching;
		};
		std::vector<s16> changes;
		for (const Phase &phase : c.phases) {
			for (int i = 0; i < phase.frames; i++) {
				s16 before = g_viewing_range_nodes;
				controller.updateViewingRange(phase.dtime, fetching);
				if (g_viewing_range_nodes != before)
					changes.push_back(g_viewing_range_nodes);
			}
		}
		EXPECT_EQ(changes, c.changes);
		EXPECT_EQ(asked, c.asked);
		// Missing blocks are fetched as far as they are drawn.
		EXPECT_EQ(g_generating_range_nodes, g_viewing_range_nodes);
	}
}

TEST_F(ViewingRangeTest, DecisionsAreHalfASecondOfFramesApart)
{
	set(16, false);
	ViewingRangeController controller;
	auto idle = [] { return false; };
	std::vector<int> frames_of_change;
	for (int frame = 1; frame <= 200; frame++) {
		s16 before = g_viewing_range_nodes;
		controller.updateViewingRange(FPS_64, idle);
		if (g_viewing_range_nodes != before)
			frames_of_change.push_back(frame);
	}
	// The first decision is at frame 1; each later one once the 32 frames
	// that follow have used up the half second.
	EXPECT_EQ(frames_of_change, (std::vector<int>{34, 67, 100, 133, 166, 199}));
}

TEST_F(ViewingRangeTest, ToggleFlipsTheFullRange)
{
	set(16, false);
	EXPECT_TRUE(toggle_viewing_range_all());
	EXPECT_TRUE(g_viewing_range_all);
	EXPECT_FALSE(toggle_viewing_range_all());
	EXPECT_FALSE(g_viewing_range_all);
}
