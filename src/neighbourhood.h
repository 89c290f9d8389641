#pragma once
// A block's nodes with the one-node border around them, copied into one flat
// array, so that a scan over the block and its border reads memory instead
// of asking the map for every node. The border is fetched with one lookup
// per neighbouring block. Used by the mesher on whichever thread meshes (the
// client's update thread, or its main thread after a node change), under
// the lock of the map's owner.

#include "mapblock.h"
#include "mapnode.h"

class BlockNeighbourhood
{
public:
	// Nodes per edge: the block and one node on either side.
	static const int EDGE = MAP_BLOCKSIZE + 2;
	static const int STRIDE_Y = EDGE;
	static const int STRIDE_Z = EDGE * EDGE;
	static const int NODES = EDGE * EDGE * EDGE;

	// Where the border reaches: only the six face neighbours, or also the
	// twelve edge and eight corner neighbours.
	enum Border
	{
		BORDER_FACES,
		BORDER_ALL,
	};

	// Copies block's nodes and those of its border, read through the
	// block's parent. A position without a loaded node holds
	// MATERIAL_NONE with param 0; with BORDER_FACES the edges and corners
	// are left as they were.
	void gather(MapBlock &block, Border border);

	// Index of the node at p relative to the block, each coordinate -1..16.
	static int index(int x, int y, int z) { return (x + 1) + (y + 1) * STRIDE_Y + (z + 1) * STRIDE_Z; }

	MapNode nodes[NODES];

private:
	// Fills the box of relative positions from..to (inclusive), which lies
	// in one neighbouring block.
	void gatherBox(MapBlock &block, v3s16 from, v3s16 to);
};
