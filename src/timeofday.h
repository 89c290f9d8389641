#pragma once
// The time of day: a clock that the server owns and runs with the dtime it
// is handed, and that a client follows between the server's reports. Plain
// values, no lock: each owner guards its own.

#include "types.h"

// A day in units of time: 1000 per hour, 0 is midnight, 12000 noon.
const u32 TIME_OF_DAY_UNITS = 24000;
const u16 TIME_OF_DAY_NOON = 12000;
// Where a world without a saved time starts: eight in the morning.
const u16 TIME_OF_DAY_MORNING = 8000;
// How long a day lasts unless the server is told otherwise, seconds.
const u16 DAY_LENGTH_DEFAULT_S = 1200;

// A moment and the pace of the clock.
struct DayTime
{
	u16 time = TIME_OF_DAY_MORNING; // 0 .. TIME_OF_DAY_UNITS - 1
	u16 day_length_s = DAY_LENGTH_DEFAULT_S; // 0: the time stands still
};

class TimeOfDay
{
public:
	// time is taken modulo a day.
	explicit TimeOfDay(DayTime start = DayTime());

	// Advances by dtime seconds at the pace of the day's length; wraps at
	// midnight.
	void step(f32 dtime);
	// Jumps to the moment and takes its pace; time modulo a day.
	void set(DayTime t);
	void setDayLength(u16 seconds) { m_day_length_s = seconds; }
	// The moment, rounded down to a unit.
	DayTime get() const;

private:
	f64 m_time;          // units, 0 <= m_time < TIME_OF_DAY_UNITS
	u16 m_day_length_s;
};

// How much of the sky's light reaches the world at a moment: 1 by day,
// NIGHT_SKY_LIGHT at night, rising through the dawn (5:00 to 7:00) and
// falling through the dusk (17:00 to 19:00).
const f32 NIGHT_SKY_LIGHT = 0.15f;
f32 sky_light_factor(u16 time);
