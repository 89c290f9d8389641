#include "neighbourhood.h"

#include <cstring>

void BlockNeighbourhood::gather(MapBlock &block, Border border)
{
	const s16 last = MAP_BLOCKSIZE - 1;
	for (s16 z = 0; z <= last; z++)
	for (s16 y = 0; y <= last; y++)
		std::memcpy(&nodes[index(0, y, z)], &block.getNodeRef(v3s16(0, y, z)),
				MAP_BLOCKSIZE * sizeof(MapNode));

	// Each coordinate of a neighbour's box spans -1, 0..15 or 16.
	const s16 lo[3] = {-1, 0, MAP_BLOCKSIZE}, hi[3] = {-1, last, MAP_BLOCKSIZE};
	for (int dz = 0; dz < 3; dz++)
	for (int dy = 0; dy < 3; dy++)
	for (int dx = 0; dx < 3; dx++) {
		int outside = (dx != 1) + (dy != 1) + (dz != 1);
		if (outside == 0 || (border == BORDER_FACES && outside > 1))
			continue;
		gatherBox(block, v3s16(lo[dx], lo[dy], lo[dz]), v3s16(hi[dx], hi[dy], hi[dz]));
	}
}

void BlockNeighbourhood::gatherBox(MapBlock &block, v3s16 from, v3s16 to)
{
	NodeContainer *parent = block.getParent();
	// The same absolute positions as the block's own reads through its
	// parent would ask for.
	v3s16 abs_from = block.getPosRelative() + from;
	MapBlock *source = nullptr;
	if (parent->findNodeBlock(abs_from, source)) {
		v3s16 rel_from;
		if (source != nullptr)
			rel_from = abs_from - source->getPosRelative();
		for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 y = from.Y; y <= to.Y; y++)
		for (s16 x = from.X; x <= to.X; x++) {
			MapNode &n = nodes[index(x, y, z)];
			if (source == nullptr)
				n = MapNode(MATERIAL_NONE);
			else
				n = source->getNodeRef(rel_from + v3s16(x, y, z) - from);
		}
		return;
	}
	// A parent that keeps no blocks is asked node by node.
	for (s16 z = from.Z; z <= to.Z; z++)
	for (s16 y = from.Y; y <= to.Y; y++)
	for (s16 x = from.X; x <= to.X; x++) {
		std::optional<MapNode> n = parent->getNode(block.getPosRelative() + v3s16(x, y, z));
		nodes[index(x, y, z)] = n ? *n : MapNode(MATERIAL_NONE);
	}
}
