#include "mapnode.h"

// Brightness per light level 0..15; sunlight (16) shows as 15.
static const u8 decode_table[LIGHT_MAX + 1] = {
	0, 1, 2, 3, 4, 6, 9, 13, 19, 28, 40, 58, 84, 121, 176, 255,
};

u8 decode_light(u8 light)
{
	if (light >= LIGHT_SUN)
		return decode_table[LIGHT_MAX];
	return decode_table[light];
}
