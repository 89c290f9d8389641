#include "light.h"

#include "debug.h"
#include "lightwalk.h"

/*
	Light
*/

// The operations run on a LightWalk, which finds each block once and keeps
// the walks' pending work on stacks of its own, in the order of the
// recursive definitions.

s16 Map::propagateSunlight(v3s16 start, ModifiedBlocks &modified_blocks)
{
	LightWalk walk(*this, modified_blocks);
	return walk.sunlightDown(start);
}

void Map::lightNeighbors(v3s16 p, ModifiedBlocks &modified_blocks)
{
	LightWalk walk(*this, modified_blocks);
	LightWalk::Node n;
	if (walk.find(p, n))
		walk.spread(n);
}

void Map::unLightNeighbors(v3s16 p, u8 oldlight, core::list<v3s16> &light_sources,
		ModifiedBlocks &modified_blocks)
{
	LightWalk walk(*this, modified_blocks);
	std::vector<LightWalk::Node> &sources = walk.sources();
	walk.unlightAround(p, oldlight, sources);
	for (const LightWalk::Node &n : sources)
		light_sources.push_back(walk.position(n));
}

void Map::updateLighting(core::list<MapBlock *> &blocks, ModifiedBlocks &modified_blocks)
{
	m_log << debug_level << log_prefix() << "Map::updateLighting(): " << blocks.size()
			<< " blocks... ";

	// Sunlight first, block by block, following each column of blocks down
	// while the block below disagrees with the one above it.
	ModifiedBlocks sunlit_blocks;
	for (auto i = blocks.begin(); i != blocks.end(); i++) {
		MapBlock *block = *i;
		for (;;) {
			if (modified_blocks.find(block->getPos()) == nullptr)
				modified_blocks.insert(block->getPos(), block);
			if (block->propagateSunlight(sunlit_blocks))
				break;
			block = getBlockNoCreate(block->getPos() - v3s16(0, 1, 0));
			if (block == nullptr)
				break;
		}
	}

	m_log << log_prefix() << "propagated_blocks= ";
	LightWalk walk(*this, modified_blocks);
	for (auto i = sunlit_blocks.getIterator(); !i.atEnd(); i++) {
		MapBlock *block = i.getNode()->getValue();
		v3s16 origin = block->getPosRelative();
		m_log << "(" << origin.X << "," << origin.Y << "," << origin.Z << ") ";
		walk.spreadBlockAndBorder(block);
	}
	m_log << "Done (" << getTimestamp() << ")" << std::endl;
}

// Spreads from every loaded node of column x, z from y down to ybottom.
static void spread_column(LightWalk &walk, v3s16 top, s16 ybottom)
{
	for (s32 y = top.Y; y >= ybottom; y--) {
		LightWalk::Node n;
		if (walk.find(v3s16(top.X, (s16)y, top.Z), n))
			walk.spread(n);
	}
}

bool Map::nodeAddedUpdate(v3s16 p, u8 lightwas)
{
	m_log << debug_level << log_prefix() << "Map::nodeAddedUpdate()" << std::endl;
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *pblock = getBlockNoCreate(blockpos);
	if (pblock == nullptr)
		return false;

	// Any light at all above counts as sunlight falling in here.
	bool sunlit = true;
	bool sun_above = true;
	if (std::optional<MapNode> above = getNode(p + v3s16(0, 1, 0))) {
		sunlit = above->getLight() != 0;
		sun_above = above->getLight() == LIGHT_SUN;
	}

	ModifiedBlocks modified_blocks;
	modified_blocks.insert(blockpos, pblock);
	{
		LightWalk walk(*this, modified_blocks);
		std::vector<LightWalk::Node> &light_sources = walk.sources();
		LightWalk::Node pn;
		walk.find(p, pn);
		walk.unlight(pn, lightwas, light_sources);
		MapNode &n = walk.node(pn);
		n.setLight(0);
		walk.block(pn)->setChangedFlag();
		bool passes_sun = n.sunlight_propagates();

		// The column below loses what fell through p.
		if (sunlit) {
			// Down to the bottom of the world, not round to its top.
			for (s32 y = (s32)p.Y - 1; y >= NODE_COORD_MIN; y--) {
				LightWalk::Node below;
				if (!walk.find(v3s16(p.X, (s16)y, p.Z), below))
					break;
				u8 light = walk.node(below).getLight();
				if (light == 0)
					break;
				walk.unlight(below, light, light_sources);
				walk.node(below).setLight(0);
				walk.block(below)->setChangedFlag();
			}
		}

		for (size_t i = 0; i < light_sources.size(); i++)
			walk.spread(light_sources[i]);

		// A node that lets the sun through (a glowing block) keeps the sun
		// falling through it, as a full relight would find; without this
		// the column below would stay darkened until its blocks are relit.
		if (sun_above && passes_sun)
			spread_column(walk, p, walk.sunlightDown(p));
	}
	updateMeshes(modified_blocks);
	return true;
}

bool Map::removeNodeAndUpdate(v3s16 p)
{
	m_log << debug_level << log_prefix() << "Map::removeNodeAndUpdate()" << std::endl;
	std::optional<MapNode> was = getNode(p);
	if (!was)
		return false;

	bool sunlit = true;
	if (std::optional<MapNode> above = getNode(p + v3s16(0, 1, 0)))
		sunlit = above->getLight() == LIGHT_SUN;

	u8 lightwas = was->getLight();
	ModifiedBlocks modified_blocks;
	{
		LightWalk walk(*this, modified_blocks);
		std::vector<LightWalk::Node> &light_sources = walk.sources();
		LightWalk::Node pn;
		walk.find(p, pn);
		walk.unlight(pn, lightwas, light_sources);

		walk.node(pn) = MapNode(MATERIAL_AIR, 0);
		walk.block(pn)->setChangedFlag();

		for (size_t i = 0; i < light_sources.size(); i++)
			walk.spread(light_sources[i]);

		v3s16 blockpos = getNodeBlockPos(p);
		modified_blocks.insert(blockpos, walk.block(pn));

		if (sunlit) {
			spread_column(walk, p, walk.sunlightDown(p));
		} else {
			// Spreading from the light sources may have lit the new air;
			// its light comes from its brightest neighbour next.
			walk.node(pn).setLight(0);
			walk.block(pn)->setChangedFlag();
		}

		// The node's block is loaded, so at least three of its neighbours
		// are.
		LightWalk::Node brightest;
		std::optional<v3s16> brightest_pos = getBrightestNeighbour(p);
		if (brightest_pos && walk.find(*brightest_pos, brightest))
			walk.spread(brightest);
	}
	updateMeshes(modified_blocks);
	return true;
}
