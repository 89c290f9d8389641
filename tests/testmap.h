#pragma once
// A map for tests: getSector with generate creates empty sectors whose
// blocks are blank (all air), so a test loads exactly the blocks it needs.
// It builds no meshes, but remembers which blocks it was asked to re-mesh.

#include "debug.h"
#include "map.h"
#include "mapsector.h"

#include <set>
#include <tuple>

class BlankGenerator : public BlockGenerator
{
public:
	MapBlock *makeBlock(MapSector *sector, s16 y) override
	{
		return sector->createBlankBlockNoInsert(y);
	}
};

class TestMap : public Map
{
public:
	explicit TestMap(std::ostream &log = dummyout) : Map(log) {}

	void save(bool) override {}
	void updateMeshes(ModifiedBlocks &modified_blocks) override
	{
		for (auto i = modified_blocks.getIterator(); !i.atEnd(); i++)
			remeshed.insert(i.getNode()->getKey());
	}

	struct Less
	{
		bool operator()(v3s16 a, v3s16 b) const
		{
			return std::tie(a.X, a.Y, a.Z) < std::tie(b.X, b.Y, b.Z);
		}
	};
	// The blocks updateMeshes was given, until a test clears it.
	std::set<v3s16, Less> remeshed;

	MapSector *getSector(v2s16 p, bool generate) override
	{
		MapSector *sector = getSectorNoGenerate(p);
		if (sector != nullptr || !generate)
			return sector;
		sector = new MapSector(this, p, new BlankGenerator);
		insertSector(sector);
		return sector;
	}

	// Loads every block of the box of block positions from..to.
	void loadBlocks(v3s16 from, v3s16 to)
	{
		for (int z = from.Z; z <= to.Z; z++)
		for (int y = from.Y; y <= to.Y; y++)
		for (int x = from.X; x <= to.X; x++)
			getBlock(v3s16((s16)x, (s16)y, (s16)z), true);
	}

	// Sets every node of the box of node positions from..to. The counters
	// are ints, so that a box that reaches the world's edge ends there.
	void fill(v3s16 from, v3s16 to, MapNode n)
	{
		for (int z = from.Z; z <= to.Z; z++)
		for (int y = from.Y; y <= to.Y; y++)
		for (int x = from.X; x <= to.X; x++)
			setNode(v3s16((s16)x, (s16)y, (s16)z), n);
	}
};
