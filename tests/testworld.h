#pragma once
// A world made on disk before a game hosts it, for the end-to-end tests that
// must know what the player will stand on and look at: the terrain round
// the spawn is random otherwise.

#include "debug.h"
#include "mapnode.h"
#include "servermap.h"

#include <stdexcept>
#include <string>

namespace testutil
{

// The top of the ground under the spawn, node y. The local player starts
// with its feet at world y 220, in the air over it, and comes to stand on
// its top face at world y 215.
const s16 SPAWN_GROUND_Y = 21;

// Writes a new world into map_dir in which the four block columns round the
// origin (nodes -16..15 along X and Z) hold stone up to SPAWN_GROUND_Y and
// air above it, up to the top of block y 2 (node 47); the rest is generated
// as usual when the game comes to it. The map is saved and closed before
// this returns, so that a game can lock the directory.
inline void make_spawn_ground(const std::string &map_dir)
{
	ServerMap map(map_dir, dummyout);
	MapNode stone(MATERIAL_STONE), air(MATERIAL_AIR);
	for (s16 by = 1; by <= 2; by++)
	for (s16 bz = -1; bz <= 0; bz++)
	for (s16 bx = -1; bx <= 0; bx++) {
		MapBlock *block = map.getBlock(v3s16(bx, by, bz), true);
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
			block->setNode(v3s16(x, y, z), by * MAP_BLOCKSIZE + y <= SPAWN_GROUND_Y ? stone : air);
	}
	if (!map.close().complete)
		throw std::runtime_error("the world in " + map_dir + " was not saved whole");
}

} // namespace testutil
