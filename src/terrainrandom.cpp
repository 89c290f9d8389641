#include "terrainrandom.h"

#include <chrono>
#include <exception>
#include <random>

#include <unistd.h>

namespace
{

// SplitMix64: a bijection of 64-bit values that spreads every input bit
// over the whole output, so that neighbouring positions and seeds that
// differ in one bit give unrelated streams.
u64 mix(u64 z)
{
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

const u64 STREAM_STEP = 0x9e3779b97f4a7c15ULL;

} // namespace

TerrainRandom::TerrainRandom(u64 world_seed, TerrainPurpose purpose, v3s16 where)
{
	// Purpose and position fill 56 bits without overlapping, so that no two
	// of them share a key.
	u64 key = ((u64)(u8)purpose << 48) | ((u64)(u16)where.X << 32) |
			((u64)(u16)where.Y << 16) | (u64)(u16)where.Z;
	m_state = mix(world_seed ^ mix(key));
}

u32 TerrainRandom::next()
{
	m_state += STREAM_STEP;
	return (u32)(mix(m_state) >> 33);
}

u64 choose_world_seed()
{
	try {
		std::random_device device;
		return ((u64)device() << 32) ^ device();
	} catch (std::exception &) {
		// No randomness from the system: a new world must still start, and
		// its seed need only differ from the last one's.
		u64 now = (u64)std::chrono::system_clock::now().time_since_epoch().count();
		return mix(now ^ ((u64)getpid() << 40));
	}
}
