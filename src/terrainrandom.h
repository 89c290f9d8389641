#pragma once
// The random numbers that terrain is made of. Each thing generated draws
// from a stream of its own, made from the world's seed, what it is and
// where it is, so that one seed makes the same terrain in every run and on
// every machine, and no two things share a random state. A stream is a
// value: no lock, no global state.

#include "types.h"

// What a stream is drawn for. The numbers are part of what a seed makes:
// changing one changes the terrain of every world.
enum class TerrainPurpose : u8
{
	MASTER_TILE = 1,      // a tile of the master heightmap, at its tile position (X, 0, Y)
	SECTOR_HEIGHTMAP = 2, // a sector's heightmap, at its sector position (X, 0, Y)
	BLOCK_CAVES = 3,      // whether a block is hollow, at its block position
	DIRT_DEPTH = 4,       // how deep the dirt of each column is, at the sector position (X, 0, Y)
	GRAVEL = 5,           // the gravel pattern, at its lattice point (X, 0, Z)
	TREES = 6,            // where a sector's trees stand, at the sector position (X, 0, Y)
};

class TerrainRandom
{
public:
	// The largest value next returns.
	static const u32 MAX = 0x7fffffff;

	TerrainRandom(u64 world_seed, TerrainPurpose purpose, v3s16 where);

	// The next number of the stream, 0 to MAX.
	u32 next();

private:
	u64 m_state;
};

// A seed for a new world, from the system's randomness.
u64 choose_world_seed();
