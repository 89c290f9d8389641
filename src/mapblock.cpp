#include "mapblock.h"

const v3s16 g_face_dirs[6] = {
	v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
	v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};

MapBlock::MapBlock(NodeContainer *parent, v3s16 pos) : m_parent(parent), m_pos(pos)
{
}

bool MapBlock::setNode(v3s16 p, MapNode &n)
{
	if (!isValidRelative(p))
		return false;
	data[index(p)] = n;
	changed = true;
	return true;
}

bool MapBlock::isValidPositionParent(v3s16 p)
{
	if (isValidRelative(p))
		return true;
	return m_parent->isValidPosition(getPosRelative() + p);
}

bool MapBlock::setNodeParent(v3s16 p, MapNode &n)
{
	if (isValidRelative(p)) {
		data[index(p)] = n;
		changed = true;
		return true;
	}
	return m_parent->setNode(getPosRelative() + p, n);
}

namespace
{

// The nodes of the layer just above or just below a block (relative y 16
// or -1), read through one lookup of the block holding them where the
// parent keeps its nodes in blocks.
class NeighbourLayer
{
public:
	NeighbourLayer(MapBlock &block, s16 y) : m_block(block), m_y(y)
	{
		// The position the block's own read of (0, y, 0) would ask for.
		v3s16 first = block.getPosRelative() + v3s16(0, y, 0);
		m_by_block = block.getParent()->findNodeBlock(first, m_source);
		if (m_by_block && m_source != nullptr)
			m_first = first - m_source->getPosRelative();
	}
	// getNodeParent (x, y, z): false, leaving n alone, where it finds
	// nothing.
	bool get(s16 x, s16 z, MapNode &n)
	{
		if (!m_by_block) {
			std::optional<MapNode> found = m_block.getNodeParent(v3s16(x, m_y, z));
			if (!found)
				return false;
			n = *found;
			return true;
		}
		if (m_source == nullptr)
			return false;
		n = m_source->getNodeRef(m_first + v3s16(x, 0, z));
		return true;
	}

private:
	MapBlock &m_block;
	s16 m_y;
	bool m_by_block;
	MapBlock *m_source = nullptr;
	v3s16 m_first;
};

} // namespace

bool MapBlock::propagateSunlight(ModifiedBlocks &blocks_to_update)
{
	if (blocks_to_update.find(m_pos) != nullptr)
		return true;
	blocks_to_update.insert(m_pos, this);

	NeighbourLayer layer_above(*this, MAP_BLOCKSIZE), layer_below(*this, -1);
	bool block_below_is_valid = true;
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
		// With no block above, only the underground flag says whether the
		// sun reaches the column.
		bool sunlit_from_above = !is_underground;
		MapNode above;
		if (layer_above.get(x, z, above))
			sunlit_from_above = above.getLight() == LIGHT_SUN;
		if (!sunlit_from_above)
			continue;

		s16 y = MAP_BLOCKSIZE - 1;
		for (; y >= 0; y--) {
			MapNode &n = data[index(v3s16(x, y, z))];
			if (!n.sunlight_propagates())
				break;
			n.setLight(LIGHT_SUN);
		}

		if (!block_below_is_valid)
			continue;
		MapNode below;
		// Only a node the sun falls through can disagree about it.
		if (!layer_below.get(x, z, below) || !below.sunlight_propagates())
			continue;
		bool below_sunlit = below.getLight() == LIGHT_SUN;
		bool reached_bottom = y == -1;
		if (reached_bottom != below_sunlit)
			block_below_is_valid = false;
	}
	return block_below_is_valid;
}

u32 MapBlock::serializedLength(u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: serializedLength: MapBlock format not supported");
	// 4097 bytes for version 0, 8193 for version 1.
	return 1 + MAP_BLOCKSIZE_NODES * (version == 0 ? 1 : 2);
}

void MapBlock::serialize(u8 *dest, u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: serialize: MapBlock format not supported");
	dest[0] = is_underground ? 1 : 0;
	if (version == 0) {
		for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++)
			dest[1 + i] = data[i].d;
	} else {
		for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
			dest[1 + 2 * i] = data[i].d;
			dest[2 + 2 * i] = (u8)data[i].param;
		}
	}
}

void MapBlock::clearLight()
{
	for (MapNode &n : data)
		n.setLight(0);
}

bool MapBlock::materialsKnown(const u8 *source, u8 version)
{
	u32 stride = version == 0 ? 1 : 2;
	for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
		if (!material_known(source[1 + stride * i]))
			return false;
	}
	return true;
}

void MapBlock::deSerialize(const u8 *source, u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: deSerialize: MapBlock format not supported");
	is_underground = source[0] != 0;
	if (version == 0) {
		for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++)
			data[i].d = source[1 + i];
	} else {
		for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
			data[i].d = source[1 + 2 * i];
			// The cast restores the sign: -1 is written as 255 and reads back as -1.
			data[i].param = (s8)source[2 + 2 * i];
		}
	}
}
