#pragma once
// A tiny stand-alone world for block tests and benchmarks: the blocks it
// holds, nothing anywhere else, looked up in an ordered map.

#include "mapblock.h"

#include <map>
#include <memory>
#include <tuple>

inline void fillBlock(MapBlock &b, MapNode n)
{
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		b.setNode(v3s16(x, y, z), n);
}

// Every other node solid, the rest air: the most faces a block can have.
// The block size is even, so neighbouring blocks filled so carry on the
// pattern across their faces.
inline void fillCheckerboard(MapBlock &b, MapNode solid)
{
	MapNode air(MATERIAL_AIR);
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		b.setNode(v3s16(x, y, z), (x + y + z) % 2 == 0 ? solid : air);
}

// A tiny map: the blocks it holds, nothing anywhere else.
class BlockGrid : public NodeContainer
{
public:
	MapBlock &add(v3s16 bp)
	{
		std::unique_ptr<MapBlock> &slot = m_blocks[bp];
		if (!slot)
			slot.reset(new MapBlock(this, bp));
		return *slot;
	}
	// The 27 blocks of the 3 x 3 x 3 cube around bp.
	void addAround(v3s16 bp)
	{
		for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
		for (s16 z = -1; z <= 1; z++)
			add(bp + v3s16(x, y, z));
	}
	MapBlock *find(v3s16 bp)
	{
		auto it = m_blocks.find(bp);
		return it == m_blocks.end() ? nullptr : it->second.get();
	}
	// Sets every node of every loaded block.
	void fill(MapNode n)
	{
		for (auto &entry : m_blocks)
			fillBlock(*entry.second, n);
	}

	bool isValidPosition(v3s16 p) override { return find(getNodeBlockPos(p)) != nullptr; }
	bool findNodeBlock(v3s16 p, MapBlock *&block) override
	{
		block = find(getNodeBlockPos(p));
		return true;
	}
	std::optional<MapNode> getNode(v3s16 p) override
	{
		v3s16 bp = getNodeBlockPos(p);
		MapBlock *b = find(bp);
		if (b == nullptr)
			return std::nullopt;
		return b->getNodeRef(p - bp * MAP_BLOCKSIZE);
	}
	bool setNode(v3s16 p, MapNode &n) override
	{
		v3s16 bp = getNodeBlockPos(p);
		MapBlock *b = find(bp);
		if (b == nullptr)
			return false;
		return b->setNode(p - bp * MAP_BLOCKSIZE, n);
	}

private:
	struct Less
	{
		bool operator()(v3s16 a, v3s16 b) const
		{
			return std::tie(a.X, a.Y, a.Z) < std::tie(b.X, b.Y, b.Z);
		}
	};
	std::map<v3s16, std::unique_ptr<MapBlock>, Less> m_blocks;
};
