#pragma once
// The colour of the sky through the day, which the frame is cleared to and
// the fog fades into. Any thread: a pure function of the time.

#include "types.h"

#include <SColor.h>

// The sky at the time of day (timeofday.h): deep blue at night, warm at
// dawn (6:00) and dusk (18:00), and by day, from 7:00 to 17:00, the blue
// the game has always had.
video::SColor sky_colour(u16 time);
