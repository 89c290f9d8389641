#pragma once
// The light tests' worlds: boxes of loaded blocks on a test map, the nodes
// that matter to light, and how to read a node's light.

#include "light.h"

#include "debug.h"
#include "light_reference.h"
#include "testmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

const MapNode N_STONE(MATERIAL_STONE);
const MapNode N_GLOW(MATERIAL_LIGHT);
const MapNode N_AIR(MATERIAL_AIR);

const v3s16 DIRS[6] = {
	v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
	v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};

inline void put(Map &map, v3s16 p, MapNode n)
{
	map.setNode(p, n);
}

inline u8 lightAt(Map &map, v3s16 p)
{
	return map.getNode(p).value().getLight();
}

// A box of loaded blocks, block positions from..to.
struct World
{
	TestMap map;
	v3s16 from, to;

	World(v3s16 a_from, v3s16 a_to, std::ostream &log = dummyout)
		: map(log), from(a_from), to(a_to)
	{
		map.loadBlocks(from, to);
	}

	v3s16 nodeMin() const { return from * MAP_BLOCKSIZE; }
	v3s16 nodeMax() const { return to * MAP_BLOCKSIZE + v3s16(15, 15, 15); }
	bool inside(v3s16 p) const
	{
		v3s16 a = nodeMin(), b = nodeMax();
		return p.X >= a.X && p.Y >= a.Y && p.Z >= a.Z && p.X <= b.X && p.Y <= b.Y &&
				p.Z <= b.Z;
	}
	template <typename F> void forEachNode(F f) const
	{
		v3s16 a = nodeMin(), b = nodeMax();
		for (s16 z = a.Z; z <= b.Z; z++)
		for (s16 y = a.Y; y <= b.Y; y++)
		for (s16 x = a.X; x <= b.X; x++)
			f(v3s16(x, y, z));
	}

	// Every block, top layer first, so that sunlight falls through the box
	// in one pass.
	core::list<MapBlock *> blocksTopDown()
	{
		core::list<MapBlock *> blocks;
		for (s16 y = to.Y; y >= from.Y; y--)
		for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 x = from.X; x <= to.X; x++)
			blocks.push_back(map.getBlockNoCreate(v3s16(x, y, z)));
		return blocks;
	}

	void relight()
	{
		core::list<MapBlock *> blocks = blocksTopDown();
		ModifiedBlocks modified;
		map.updateLighting(blocks, modified);
	}

	// What the client does for a placed node.
	void place(v3s16 p, MapNode n)
	{
		u8 lightwas = lightAt(map, p);
		map.setNode(p, n);
		map.nodeAddedUpdate(p, lightwas);
	}

	void clearMeshes() { map.remeshed.clear(); }
	bool hasMesh(v3s16 blockpos) { return map.remeshed.count(blockpos) != 0; }
};

// Light as it follows from the nodes alone, for a box whose top is open to
// the sky: LIGHT_SUN from the top of the box straight down to the first
// node the sun does not fall through, LIGHT_MAX in a glowing block, and in
// every other light-passing node the light of its brightest neighbour
// diminished, and dimmed by its material.
// Computed breadth first, independently of the map's walks. Indexed like
// World::forEachNode.
inline std::vector<u8> lightFromScratch(World &w)
{
	v3s16 a = w.nodeMin(), b = w.nodeMax();
	v3s16 size = b - a + v3s16(1, 1, 1);
	auto index = [&](v3s16 p) {
		v3s16 r = p - a;
		return ((size_t)r.Z * size.Y + r.Y) * size.X + r.X;
	};
	std::vector<u8> light((size_t)size.X * size.Y * size.Z, 0);
	std::deque<v3s16> queue;
	for (s16 z = a.Z; z <= b.Z; z++)
	for (s16 x = a.X; x <= b.X; x++) {
		bool sun = true;
		for (s16 y = b.Y; y >= a.Y; y--) {
			v3s16 p(x, y, z);
			MapNode n = w.map.getNode(p).value();
			sun = sun && n.sunlight_propagates();
			u8 l = sun ? LIGHT_SUN : n.light_source();
			if (l != 0) {
				light[index(p)] = l;
				queue.push_back(p);
			}
		}
	}
	while (!queue.empty()) {
		v3s16 p = queue.front();
		queue.pop_front();
		u8 diminished = diminish_light(light[index(p)]);
		for (const v3s16 &d : DIRS) {
			v3s16 q = p + d;
			if (!w.inside(q) || !w.map.getNode(q).value().light_propagates())
				continue;
			u8 dims = material_def(w.map.getNode(q).value().d).light_dims;
			u8 spread = diminished > dims ? diminished - dims : 0;
			if (light[index(q)] < spread) {
				light[index(q)] = spread;
				queue.push_back(q);
			}
		}
	}
	return light;
}

// Counts the nodes whose light differs from lightFromScratch and prints the
// first few.
inline int countWrongLight(World &w, const char *what)
{
	std::vector<u8> expected = lightFromScratch(w);
	size_t i = 0;
	int wrong = 0;
	w.forEachNode([&](v3s16 p) {
		MapNode n = w.map.getNode(p).value();
		u8 want = expected[i++];
		u8 got = n.getLight();
		if (got == want)
			return;
		if (wrong++ < 5)
			ADD_FAILURE() << what << ": light at (" << p.X << "," << p.Y << "," << p.Z
					<< ") is " << (int)got << ", expected " << (int)want;
	});
	return wrong;
}

} // namespace
