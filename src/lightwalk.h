#pragma once
// The walks of light propagation over the blocks one light operation
// touches. Each block is looked up in the map once per operation and kept
// in a small table with its six neighbours; nodes are addressed as (block,
// index in the block's node array), so that a step to a neighbour is an
// index change inside a block and a table entry across blocks. The pending
// work of the walks lives on explicit stacks, in the order the recursive
// definitions visit the nodes, so that every light byte comes out the same.

#include "mapblock.h"

#include <vector>

class Map;

class LightWalk
{
public:
	// A node of a loaded block: the block's table entry and the node's index
	// in its node array.
	struct Node
	{
		s32 entry;
		u16 index;
	};

	// One walk over map; every block a walk reads or writes is added to
	// modified. Uses this thread's scratch, so only one walk may be alive
	// per thread. The map must not gain or lose blocks meanwhile.
	LightWalk(Map &map, ModifiedBlocks &modified);
	~LightWalk();
	LightWalk(const LightWalk &) = delete;
	LightWalk &operator=(const LightWalk &) = delete;

	// The node at p; false when its block is not loaded.
	bool find(v3s16 p, Node &n);
	MapNode &node(Node n) { return block(n)->getNodeRefAt(n.index); }
	MapBlock *block(Node n) { return m_entries[n.entry].block; }
	v3s16 position(Node n);

	// Map::lightNeighbors: spreads the light of n onward, depth first.
	void spread(Node n);
	// Map::unLightNeighbors: clears the light that may have come from n,
	// which had oldlight, appending the brighter nodes met to sources.
	void unlight(Node n, u8 oldlight, std::vector<Node> &sources);
	// unlight from a position whose own block need not be loaded.
	void unlightAround(v3s16 p, u8 oldlight, std::vector<Node> &sources);
	// An empty list of nodes for this walk's light sources, kept per thread
	// for its capacity.
	std::vector<Node> &sources();
	// Map::propagateSunlight from start down; returns the lowest y lit, or
	// start.Y + 1.
	s16 sunlightDown(v3s16 start);
	// Spreads from every lit node of block and its one-node border, z
	// outermost, then x, then y from the top down.
	void spreadBlockAndBorder(MapBlock *block);

private:
	struct Entry
	{
		v3s16 pos;
		MapBlock *block; // null: not loaded
		// Entries of the neighbours in the order of g_face_dirs; UNKNOWN
		// until first needed.
		s32 neighbours[6];
		bool marked; // added to the modified blocks
	};
	static const s32 UNKNOWN = -2;
	static const s32 MISSING = -1;

	static v3s16 relative(u16 index)
	{
		return v3s16(index & 15, (index >> 4) & 15, index >> 8);
	}
	// The entry of the block at block position bp, looked up once.
	s32 entryOf(v3s16 bp);
	// The neighbour of n toward g_face_dirs[dir]; false when its block is
	// not loaded.
	bool neighbour(Node n, int dir, Node &q);
	// The entry of the block beyond n toward dir, once per block and
	// direction; MISSING when it is not loaded.
	s32 findNeighbour(Node n, int dir);
	void mark(s32 entry)
	{
		if (!m_entries[entry].marked)
			markNew(entry);
	}
	void markNew(s32 entry);

	// The neighbours one spreading step raised, to be spread from next.
	struct SpreadFrame
	{
		Node queued[6];
		u8 count, next;
	};
	void spreadOnce(Node n, SpreadFrame &frame);

	Map &m_map;
	ModifiedBlocks &m_modified;
	// Scratch of this thread, kept for its capacity.
	struct Scratch;
	static Scratch &threadScratch();
	Scratch &m_scratch;
	std::vector<Entry> &m_entries;
};
