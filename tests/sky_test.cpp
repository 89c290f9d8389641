#include "sky.h"

#include "timeofday.h"

#include <gtest/gtest.h>

// By day the sky keeps the blue it always had; dawn and dusk are warm, the
// night deep blue, and the colour is blended between them without a jump.
TEST(Sky, TheColourFollowsTheTimeOfDay)
{
	const struct
	{
		u16 time;
		video::SColor colour;
	} rows[] = {
		{0, video::SColor(255, 8, 10, 28)},
		{3000, video::SColor(255, 8, 10, 28)},
		{6000, video::SColor(255, 190, 120, 100)},
		{6500, video::SColor(255, 140, 130, 150)},
		{7000, video::SColor(255, 90, 140, 200)},
		{TIME_OF_DAY_NOON, video::SColor(255, 90, 140, 200)},
		{17000, video::SColor(255, 90, 140, 200)},
		{18000, video::SColor(255, 200, 110, 80)},
		{21000, video::SColor(255, 8, 10, 28)},
		{23999, video::SColor(255, 8, 10, 28)},
	};
	for (const auto &r : rows)
		EXPECT_EQ(sky_colour(r.time), r.colour) << r.time;
	for (u32 t = 1; t < TIME_OF_DAY_UNITS; t++) {
		video::SColor a = sky_colour((u16)(t - 1)), b = sky_colour((u16)t);
		ASSERT_LE(std::abs((int)a.getRed() - (int)b.getRed()), 1) << t;
		ASSERT_LE(std::abs((int)a.getBlue() - (int)b.getBlue()), 1) << t;
	}
}
