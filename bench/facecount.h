#pragma once
// The floor that meshing and light are measured against: every pair of
// neighbouring positions of a block's 18^3 neighbourhood, already in one
// flat array, tested one by one for a face (air against a loaded other
// material), in plain scalar code.

#include "mapblock.h"
#include "neighbourhood.h"

#include <memory>
#include <vector>

// The materials of block and its border (MATERIAL_NONE where nothing is
// loaded), in the neighbourhood's order.
inline std::vector<u8> gather_materials(MapBlock &block)
{
	std::unique_ptr<BlockNeighbourhood> hood(new BlockNeighbourhood());
	hood->gather(block, BlockNeighbourhood::BORDER_ALL);
	std::vector<u8> materials(BlockNeighbourhood::NODES);
	for (int i = 0; i < BlockNeighbourhood::NODES; i++)
		materials[i] = hood->nodes[i].d;
	return materials;
}

inline u32 naive_face_count(const u8 *materials)
{
	const int E = BlockNeighbourhood::EDGE;
	auto has_face = [](u8 a, u8 b) {
		if (a == MATERIAL_AIR)
			return b != MATERIAL_AIR && b != MATERIAL_NONE;
		return b == MATERIAL_AIR && a != MATERIAL_NONE;
	};
	u32 faces = 0;
	// Pairs along X, along Y and along Z.
	const int strides[3] = {1, E, E * E};
	for (int axis = 0; axis < 3; axis++) {
		int nx = axis == 0 ? E - 1 : E, ny = axis == 1 ? E - 1 : E, nz = axis == 2 ? E - 1 : E;
		for (int z = 0; z < nz; z++)
		for (int y = 0; y < ny; y++)
		for (int x = 0; x < nx; x++) {
			int i = x + y * E + z * E * E;
			if (has_face(materials[i], materials[i + strides[axis]]))
				faces++;
		}
	}
	return faces;
}
