#include "sky.h"

#include "timeofday.h"

namespace
{

// The sky's colour at moments of the day, between which it is blended:
// time (units of the day), red, green, blue. Sorted by time; the first and
// the last meet at midnight.
struct SkyKey
{
	f32 time;
	f32 r, g, b;
};
const SkyKey SKY_KEYS[] = {
	{0, 8, 10, 28},
	{4500, 8, 10, 28},
	{6000, 190, 120, 100},
	{7000, 90, 140, 200},
	{17000, 90, 140, 200},
	{18000, 200, 110, 80},
	{19500, 8, 10, 28},
	{TIME_OF_DAY_UNITS, 8, 10, 28},
};
const int SKY_KEY_COUNT = sizeof(SKY_KEYS) / sizeof(SKY_KEYS[0]);

} // namespace

video::SColor sky_colour(u16 time)
{
	f32 t = (f32)(time % TIME_OF_DAY_UNITS);
	int i = 1;
	while (i < SKY_KEY_COUNT - 1 && SKY_KEYS[i].time <= t)
		i++;
	const SkyKey &a = SKY_KEYS[i - 1], &b = SKY_KEYS[i];
	f32 f = (t - a.time) / (b.time - a.time);
	auto mix = [f](f32 x, f32 y) { return (u32)(x + (y - x) * f + 0.5f); };
	return video::SColor(255, mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}
