#pragma once
// The engine's scalar, vector and container types, used by every module and
// thread.

#include <irrTypes.h>
#include <vector2d.h>
#include <vector3d.h>
#include <aabbox3d.h>
#include <irrMap.h>
#include <irrList.h>
#include <irrArray.h>

using namespace irr;

typedef core::vector3df v3f;
typedef core::vector3d<s16> v3s16;
typedef core::vector3d<s32> v3s32;
typedef core::vector2d<s16> v2s16;
typedef core::vector2d<s32> v2s32;
typedef core::vector2d<f32> v2f;

// Node coordinates are s16: the world's nodes run from NODE_COORD_MIN to
// NODE_COORD_MAX on each axis.
const s32 NODE_COORD_MIN = -32768;
const s32 NODE_COORD_MAX = 32767;

// World units per node: the node at integer position n covers world
// coordinates n * BS - BS / 2 .. n * BS + BS / 2 on each axis.
const f32 BS = 10.0f;

// The node coordinate of a world coordinate, truncating toward zero after
// the half-node shift. Coordinates beyond the node range clamp to its ends.
inline s16 worldToNodeCoord(f32 c)
{
	f32 n = c > 0 ? (c + BS / 2) * (1 / BS) : (c - BS / 2) * (1 / BS);
	if (!(n > -32768.0f))
		return -32768;
	if (n > 32767.0f)
		return 32767;
	return (s16)n;
}

inline v3s16 worldToNodePos(v3f p)
{
	return v3s16(worldToNodeCoord(p.X), worldToNodeCoord(p.Y), worldToNodeCoord(p.Z));
}

// Ages a periodic task's counter by dtime seconds. True, with the counter
// back at 0, once the period is reached; surplus time is dropped.
inline bool period_reached(f32 &counter, f32 dtime, f32 period)
{
	counter += dtime;
	if (counter < period)
		return false;
	counter = 0;
	return true;
}
