#include "timeofday.h"

#include <algorithm>
#include <cmath>

namespace
{

// Dawn and dusk, units: the sky's light ramps between these moments.
const f32 DAWN_START = 5000, DAWN_END = 7000;
const f32 DUSK_START = 17000, DUSK_END = 19000;

} // namespace

TimeOfDay::TimeOfDay(DayTime start)
{
	set(start);
}

void TimeOfDay::step(f32 dtime)
{
	if (m_day_length_s == 0 || !(dtime > 0))
		return;
	m_time += (f64)dtime * TIME_OF_DAY_UNITS / m_day_length_s;
	m_time = std::fmod(m_time, (f64)TIME_OF_DAY_UNITS);
}

void TimeOfDay::set(DayTime t)
{
	m_time = t.time % TIME_OF_DAY_UNITS;
	m_day_length_s = t.day_length_s;
}

DayTime TimeOfDay::get() const
{
	DayTime t;
	// fmod keeps m_time below a day, but rounding may reach it exactly.
	t.time = (u16)std::min<u32>((u32)m_time, TIME_OF_DAY_UNITS - 1);
	t.day_length_s = m_day_length_s;
	return t;
}

f32 sky_light_factor(u16 time)
{
	f32 t = (f32)(time % TIME_OF_DAY_UNITS);
	f32 day = 0;
	if (t >= DAWN_END && t <= DUSK_START)
		day = 1;
	else if (t > DAWN_START && t < DAWN_END)
		day = (t - DAWN_START) / (DAWN_END - DAWN_START);
	else if (t > DUSK_START && t < DUSK_END)
		day = (DUSK_END - t) / (DUSK_END - DUSK_START);
	return NIGHT_SKY_LIGHT + (1 - NIGHT_SKY_LIGHT) * day;
}
