/*
 * Computes light in two moves: unLightNeighbors clears what a changed node may have lit and
 * collects the brighter nodes at the edge, then lightNeighbors spreads light back from those.
 * propagateSunlight and blockSunlight bring full sunlight straight down, which the spreading then
 * carries sideways. nodeAddedUpdate and removeNodeAndUpdate run these steps for one node,
 * updateLighting for whole blocks. All of them gather the blocks they reach in a ModifiedBlocks
 * map, including blocks they only looked into. The order of directions, stack and log output is
 * part of the result being compared, so it must not be rearranged.
 */
#pragma once
// Light propagation and node updates as they were before they ran on
// gathered blocks: a frozen, test-only copy that finds every node through
// the map. The tests hold the map's own operations to the same node bytes,
// changed flags, touched blocks and log lines. Instead of rebuilding
// meshes, the node updates here return the blocks they would rebuild.

#include "debug.h"
#include "map.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

namespace light_reference
{

// The range of an s16 coordinate, held as s32 so that a loop can step past either end and stop
// instead of wrapping round.
const s32 NODE_COORD_MIN = -32768;
const s32 NODE_COORD_MAX = 32767;

// Null when the block is not loaded. The offset is taken from the block's corner: x = -1 lies in
// block -1, at -1 + 16 = 15. Writing through the pointer does not set the block's changed flag.
inline MapNode *nodeAt(Map &map, v3s16 p)
{
	v3s16 bp = getNodeBlockPos(p);
	MapBlock *block = map.getBlockNoCreate(bp);
	return block == nullptr ? nullptr : &block->getNodeRef(p - bp * MAP_BLOCKSIZE);
}

inline void mark(ModifiedBlocks &modified, v3s16 bp, MapBlock *block)
{
	if (modified.find(bp) == nullptr)
		modified.insert(bp, block);
}

// Lights the sunlit columns of one block from the top and returns false when the block below needs
// the same. The map doubles as the record of blocks already done, so a second visit returns true
// at once and ends the caller's descent.
inline bool blockSunlight(MapBlock &b, ModifiedBlocks &blocks_to_update)
{
	if (blocks_to_update.find(b.getPos()) != nullptr)
		return true;
	blocks_to_update.insert(b.getPos(), &b);
	bool valid = true;
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
		// The block's own underground flag decides only where no node above can be read.
		bool sunlit = !b.isUnderground();
		if (std::optional<MapNode> above = b.getNodeParent(v3s16(x, MAP_BLOCKSIZE, z)))
			sunlit = above->getLight() == LIGHT_SUN;
		if (!sunlit)
			continue;
		// y ends at -1 if the sun crossed the whole column, else at the node that stopped it,
		// which keeps its light.
		s16 y = MAP_BLOCKSIZE - 1;
		for (; y >= 0; y--) {
			MapNode &n = b.getNodeRef(v3s16(x, y, z));
			if (!n.sunlight_propagates())
				break;
			n.setLight(LIGHT_SUN);
		}
		// One mismatch settles the answer, but the remaining columns still have to be lit.
		if (!valid)
			continue;
		std::optional<MapNode> below = b.getNodeParent(v3s16(x, -1, z));
		if (!below || !below->sunlight_propagates())
			continue;
		// Sun leaving the bottom must meet sun below, and a stopped column must not. With y at -1
		// and light 14 below, the block below has to be redone.
		if ((y == -1) != (below->getLight() == LIGHT_SUN))
			valid = false;
	}
	return valid;
}

// Returns the lowest y it lit, or start.Y + 1 if none, so that a caller's loop from start.Y down
// to the result runs zero times. From y = 19 above stone at 16 it lights 19, 18 and 17 and returns
// 17.
inline s16 propagateSunlight(Map &map, v3s16 start, ModifiedBlocks &modified)
{
	s32 y = start.Y;
	for (; y >= NODE_COORD_MIN; y--) {
		v3s16 pos(start.X, (s16)y, start.Z);
		v3s16 bp = getNodeBlockPos(pos);
		MapBlock *block = map.getBlockNoCreate(bp);
		if (block == nullptr)
			break;
		MapNode &n = block->getNodeRef(pos - bp * MAP_BLOCKSIZE);
		if (!n.sunlight_propagates())
			break;
		n.setLight(LIGHT_SUN);
		block->setChangedFlag();
		mark(modified, bp, block);
	}
	return (s16)(y + 1);
}

// Depth first: a node's raised neighbours are spread from, in order, each
// with everything it raises, before the next.
inline void lightNeighbors(Map &map, v3s16 p, ModifiedBlocks &modified)
{
	// The raised neighbours of one node, six at most, and the index of the next to spread from.
	struct Frame
	{
		v3s16 pos[6];
		int count = 0, next = 0;
	};
	// The block marked last, kept across nodes to save a map search for each neighbour in the same
	// block.
	MapBlock *marked = nullptr;
	auto once = [&](v3s16 p, Frame &queued) {
		v3s16 bp = getNodeBlockPos(p);
		MapBlock *block = map.getBlockNoCreate(bp);
		if (block == nullptr)
			return;
		// Read when the node's turn comes, not when it was queued, so light it gained in between
		// counts.
		u8 oldlight = block->getNodeRef(p - bp * MAP_BLOCKSIZE).getLight();
		u8 newlight = diminish_light(oldlight);
		for (const v3s16 &dir : g_face_dirs) {
			v3s16 q = p + dir;
			v3s16 qbp = getNodeBlockPos(q);
			if (qbp != bp) {
				MapBlock *qblock = map.getBlockNoCreate(qbp);
				if (qblock == nullptr)
					continue;
				// block and bp move on together and stay with the last loaded neighbour, so the
				// next neighbour is compared with that block, not with p's.
				block = qblock;
				bp = qbp;
			}
			if (block != marked) {
				mark(modified, bp, block);
				marked = block;
			}
			MapNode &n = block->getNodeRef(q - bp * MAP_BLOCKSIZE);
			bool changed = false;
			// A glowing neighbour restarts from its own light only if that is more than one level
			// above this node. For a source of 15, a node at 13 gives 15 > 14 and restarts it; a
			// node at 14 does not.
			s32 raised = oldlight == 0 ? 0 : oldlight + 1;
			if (oldlight != LIGHT_MAX && n.light_source() > raised) {
				// Sunlight already in a glowing block is kept, yet the block is still queued to
				// spread from.
				if (n.param < LIGHT_SUN)
					n.setLight(n.light_source());
				changed = true;
			}
			// A material that dims takes less than the step leaves.
			u8 dims = material_def(n.d).light_dims;
			// Clamped at 0, as the u8 would otherwise wrap to a bright value. Sunlight steps down
			// to 14, and water dimming by 1 takes 13.
			u8 entering = newlight > dims ? newlight - dims : 0;
			if (n.getLight() < entering && n.light_propagates()) {
				n.setLight(entering);
				changed = true;
			}
			if (changed) {
				block->setChangedFlag();
				queued.pos[queued.count++] = q;
			}
		}
	};
	// An explicit stack, because a chain of glowing blocks can run thousands of nodes deep.
	std::vector<Frame> stack(1);
	once(p, stack[0]);
	while (!stack.empty()) {
		Frame &top = stack.back();
		if (top.next == top.count) {
			stack.pop_back();
			continue;
		}
		// Copied out before the push below, which may move the frames and leave top dangling.
		v3s16 q = top.pos[top.next++];
		Frame next;
		once(q, next);
		if (next.count != 0)
			stack.push_back(next);
	}
}

// Follows light that falls away from p and clears it, leaving p itself to the caller. Each call
// passes on the neighbour's former light, which is strictly lower, so the recursion ends.
inline void unLightNeighbors(Map &map, v3s16 p, u8 oldlight, core::list<v3s16> &sources,
		ModifiedBlocks &modified)
{
	for (const v3s16 &dir : g_face_dirs) {
		v3s16 q = p + dir;
		v3s16 bp = getNodeBlockPos(q);
		MapBlock *block = map.getBlockNoCreate(bp);
		if (block == nullptr)
			continue;
		mark(modified, bp, block);
		MapNode &n = block->getNodeRef(q - bp * MAP_BLOCKSIZE);
		u8 light = n.getLight();
		// With oldlight 10, a neighbour at 10 has light of its own and is listed, while one at 9
		// is cleared and followed. A node can be listed more than once.
		if (light >= oldlight) {
			sources.push_back(q);
		} else if (n.light_propagates()) {
			n.setLight(0);
			block->setChangedFlag();
			unLightNeighbors(map, q, light, sources, modified);
		}
	}
}

inline void updateLighting(Map &map, std::ostream &log, core::list<MapBlock *> &blocks,
		ModifiedBlocks &modified)
{
	log << log_prefix() << "Map::updateLighting(): " << blocks.size() << " blocks... ";
	// Shared by all the listed blocks, so each is sunlit once per run however many descents reach
	// it.
	ModifiedBlocks sunlit;
	for (auto i = blocks.begin(); i != blocks.end(); i++) {
		MapBlock *block = *i;
		// Goes down block by block until the sunlight agrees with what lies below or the loaded
		// map ends.
		for (;;) {
			mark(modified, block->getPos(), block);
			if (blockSunlight(*block, sunlit))
				break;
			block = map.getBlockNoCreate(block->getPos() - v3s16(0, 1, 0));
			if (block == nullptr)
				break;
		}
	}
	log << log_prefix() << "propagated_blocks= ";
	for (auto i = sunlit.getIterator(); !i.atEnd(); i++) {
		v3s16 origin = i.getNode()->getValue()->getPosRelative();
		log << "(" << origin.X << "," << origin.Y << "," << origin.Z << ") ";
		// The box reaches one node past the block on each side, to let light in from neighbours
		// that were not relit. At the map's edge 32752 + 16 = 32768 no longer fits an s16, hence
		// the clamping.
		s32 z0 = std::max<s32>(origin.Z - 1, NODE_COORD_MIN);
		s32 z1 = std::min<s32>(origin.Z + MAP_BLOCKSIZE, NODE_COORD_MAX);
		s32 x0 = std::max<s32>(origin.X - 1, NODE_COORD_MIN);
		s32 x1 = std::min<s32>(origin.X + MAP_BLOCKSIZE, NODE_COORD_MAX);
		s32 y0 = std::max<s32>(origin.Y - 1, NODE_COORD_MIN);
		s32 y1 = std::min<s32>(origin.Y + MAP_BLOCKSIZE, NODE_COORD_MAX);
		for (s32 z = z0; z <= z1; z++)
		for (s32 x = x0; x <= x1; x++)
		for (s32 y = y1; y >= y0; y--) {
			v3s16 pos((s16)x, (s16)y, (s16)z);
			MapNode *n = nodeAt(map, pos);
			if (n != nullptr && n->getLight() != 0)
				lightNeighbors(map, pos, modified);
		}
	}
	log << "Done (" << getTimestamp() << ")" << std::endl;
}

// The first direction wins a tie, and a dark neighbour is returned too; nothing comes back only if
// no neighbour is loaded.
inline std::optional<v3s16> brightestNeighbour(Map &map, v3s16 p)
{
	std::optional<v3s16> pos;
	u8 light = 0;
	for (const v3s16 &dir : g_face_dirs) {
		std::optional<MapNode> n = map.getNode(p + dir);
		if (!n)
			continue;
		if (!pos || n->getLight() > light) {
			pos = p + dir;
			light = n->getLight();
		}
	}
	return pos;
}

// The blocks whose meshes the update rebuilds, by position.
inline std::vector<v3s16> keys(ModifiedBlocks &modified)
{
	std::vector<v3s16> out;
	for (auto i = modified.getIterator(); !i.atEnd(); i++)
		out.push_back(i.getNode()->getKey());
	return out;
}

// Nothing, after the log line, when p is not loaded.
inline std::optional<std::vector<v3s16>> nodeAddedUpdate(Map &map, std::ostream &log, v3s16 p,
		u8 lightwas)
{
	log << log_prefix() << "Map::nodeAddedUpdate()" << std::endl;
	v3s16 bp = getNodeBlockPos(p);
	MapBlock *pblock = map.getBlockNoCreate(bp);
	if (pblock == nullptr)
		return std::nullopt;
	bool sunlit, sun_above;
	if (std::optional<MapNode> above_node = map.getNode(p + v3s16(0, 1, 0))) {
		u8 above = above_node->getLight();
		sunlit = above != 0;
		sun_above = above == LIGHT_SUN;
	} else {
		// An unloaded node above counts as open sky.
		sunlit = true;
		sun_above = true;
	}
	ModifiedBlocks modified;
	modified.insert(bp, pblock);
	core::list<v3s16> sources;
	unLightNeighbors(map, p, lightwas, sources, modified);
	MapNode n = *map.getNode(p);
	n.setLight(0);
	map.setNode(p, n);
	// Any light above, not just full sun, has the lit nodes below cleared, down to the first dark
	// or unloaded one.
	if (sunlit) {
		for (s32 y = (s32)p.Y - 1; y >= NODE_COORD_MIN; y--) {
			v3s16 pos(p.X, (s16)y, p.Z);
			MapNode *below_node = nodeAt(map, pos);
			if (below_node == nullptr || below_node->getLight() == 0)
				break;
			MapNode below = *below_node;
			unLightNeighbors(map, pos, below.getLight(), sources, modified);
			below.setLight(0);
			map.setNode(pos, below);
		}
	}
	// Spreading waits until all clearing is done, or stale light would be spread again as if it
	// had a source.
	for (auto i = sources.begin(); i != sources.end(); i++)
		lightNeighbors(map, *i, modified);
	if (sun_above && n.sunlight_propagates()) {
		s16 ybottom = propagateSunlight(map, p, modified);
		for (s32 y = p.Y; y >= ybottom; y--)
			lightNeighbors(map, v3s16(p.X, (s16)y, p.Z), modified);
	}
	return keys(modified);
}

// Nothing, after the log line, when p is not loaded.
inline std::optional<std::vector<v3s16>> removeNodeAndUpdate(Map &map, std::ostream &log, v3s16 p)
{
	log << log_prefix() << "Map::removeNodeAndUpdate()" << std::endl;
	std::optional<MapNode> was = map.getNode(p);
	if (!was)
		return std::nullopt;
	bool sunlit = true;
	if (std::optional<MapNode> above = map.getNode(p + v3s16(0, 1, 0)))
		sunlit = above->getLight() == LIGHT_SUN;
	u8 lightwas = was->getLight();
	core::list<v3s16> sources;
	ModifiedBlocks modified;
	// Must run while p still holds its old node, with the light that node had.
	unLightNeighbors(map, p, lightwas, sources, modified);
	MapNode air(MATERIAL_AIR, 0);
	map.setNode(p, air);
	for (auto i = sources.begin(); i != sources.end(); i++)
		lightNeighbors(map, *i, modified);
	v3s16 bp = getNodeBlockPos(p);
	modified.insert(bp, map.getBlockNoCreate(bp));
	if (sunlit) {
		s16 ybottom = propagateSunlight(map, p, modified);
		for (s32 y = p.Y; y >= ybottom; y--)
			lightNeighbors(map, v3s16(p.X, (s16)y, p.Z), modified);
	} else {
		// The sources may have lit p already; it is reset and takes its light from the brightest
		// neighbour below, so a neighbour at 3 gives it 2.
		MapNode n = *map.getNode(p);
		n.setLight(0);
		map.setNode(p, n);
	}
	std::optional<v3s16> brightest = brightestNeighbour(map, p);
	if (brightest && map.getNode(*brightest))
		lightNeighbors(map, *brightest, modified);
	return keys(modified);
}

} // namespace light_reference
