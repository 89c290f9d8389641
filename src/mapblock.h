#pragma once
// Map blocks: cubes of 16 x 16 x 16 nodes, the unit of generation, storage,
// transfer, sunlight and meshing. The nodes are used under the lock of the
// map's owner. A block holds no mesh: the client's map keeps its meshes
// (clientmap.h), built by mapblock_mesh.h.
//
// Block byte format (no header; the version comes from context: the peer's
// agreed version or the version byte of a block file):
//
//   version | offset | size | content
//   0, 1    | 0      | 1    | underground flag: written 1 or 0, any non-zero reads true
//   0       | 1      | 4096 | material d of node i at 1 + i
//   1       | 1      | 8192 | node i as d at 1 + 2i and param at 2 + 2i
//
// Node i is the node at relative (x, y, z) with i = z * 256 + y * 16 + x.
// Reading version 0 replaces only the materials; light bytes stay as they were.

#include "exceptions.h"
#include "mapnode.h"
#include "types.h"

#include <optional>

#define MAP_BLOCKSIZE 16
#define MAP_BLOCKSIZE_NODES (MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE)

// The six face neighbours of a node, in the one order that every walk over
// neighbours uses: +Z, +Y, +X, -Z, -Y, -X.
extern const v3s16 g_face_dirs[6];

class MapBlock;
// Block position -> block, iterated in position order.
typedef core::map<v3s16, MapBlock *> ModifiedBlocks;

// Something that holds nodes at positions.
class NodeContainer
{
public:
	virtual ~NodeContainer() = default;
	// Whether the container holds a node at p.
	virtual bool isValidPosition(v3s16 p) = 0;
	// The node at p; nothing where the container holds none.
	virtual std::optional<MapNode> getNode(v3s16 p) = 0;
	// Stores n at p; false, changing nothing, where the container holds no
	// node at p.
	virtual bool setNode(v3s16 p, MapNode &n) = 0;
	// For containers that keep their nodes in blocks: sets block to the
	// loaded block holding p, or null when there is none, and returns
	// true. The base returns false: its nodes are read one by one.
	virtual bool findNodeBlock(v3s16 p, MapBlock *&block)
	{
		(void)p;
		(void)block;
		return false;
	}
};

// The block position holding absolute node position p, rounding toward
// negative infinity on each axis (-1 -> -1, -16 -> -1, -17 -> -2).
inline s16 getNodeBlockCoord(s16 c)
{
	return c >= 0 ? c / MAP_BLOCKSIZE : (s16)((c - (MAP_BLOCKSIZE - 1)) / MAP_BLOCKSIZE);
}

inline v3s16 getNodeBlockPos(v3s16 p)
{
	return v3s16(getNodeBlockCoord(p.X), getNodeBlockCoord(p.Y), getNodeBlockCoord(p.Z));
}

class MapBlock final : public NodeContainer
{
public:
	// parent resolves positions outside the block and is not owned.
	MapBlock(NodeContainer *parent, v3s16 pos);
	MapBlock(const MapBlock &) = delete;
	MapBlock &operator=(const MapBlock &) = delete;

	NodeContainer *getParent() { return m_parent; }
	v3s16 getPos() const { return m_pos; }
	// Absolute node position of relative node (0, 0, 0).
	v3s16 getPosRelative() const { return m_pos * MAP_BLOCKSIZE; }
	core::aabbox3d<s16> getBox() const
	{
		return core::aabbox3d<s16>(getPosRelative(),
				getPosRelative() + v3s16(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1));
	}

	bool getChangedFlag() const { return changed; }
	void setChangedFlag() { changed = true; }
	void resetChangedFlag() { changed = false; }
	bool isUnderground() const { return is_underground; }
	void setUnderground(bool underground) { is_underground = underground; }

	// Node access by position relative to the block, 0..15 on each axis.
	static bool isValidRelative(v3s16 p)
	{
		return p.X >= 0 && p.X < MAP_BLOCKSIZE && p.Y >= 0 && p.Y < MAP_BLOCKSIZE &&
				p.Z >= 0 && p.Z < MAP_BLOCKSIZE;
	}
	bool isValidPosition(v3s16 p) override { return isValidRelative(p); }
	std::optional<MapNode> getNode(v3s16 p) override
	{
		if (!isValidRelative(p))
			return std::nullopt;
		return data[index(p)];
	}
	bool setNode(v3s16 p, MapNode &n) override;

	// Unchecked access for callers that have validated p.
	MapNode &getNodeRef(v3s16 p) { return data[index(p)]; }
	MapNode &getNodeRefAt(unsigned int i) { return data[i]; }
	static unsigned int index(v3s16 p)
	{
		return p.Z * MAP_BLOCKSIZE * MAP_BLOCKSIZE + p.Y * MAP_BLOCKSIZE + p.X;
	}

	// Access by relative position that may lie outside the block; outside
	// positions go to the parent at getPosRelative() + p, with its answers.
	bool isValidPositionParent(v3s16 p);
	std::optional<MapNode> getNodeParent(v3s16 p)
	{
		if (isValidRelative(p))
			return data[index(p)];
		return m_parent->getNode(getPosRelative() + p);
	}
	bool setNodeParent(v3s16 p, MapNode &n);

	// Lets sunlight fall through the block. Returns false when the block
	// below must have its sunlight recomputed. Adds this block to
	// blocks_to_update, and returns true at once if it is there already.
	bool propagateSunlight(ModifiedBlocks &blocks_to_update);

	// Byte format in the table above; versions 0 and 1.
	static u32 serializedLength(u8 version);
	// dest and source must hold serializedLength(version) bytes.
	void serialize(u8 *dest, u8 version);
	void deSerialize(const u8 *source, u8 version);
	// Sets the light of every node that lets light through to 0, for a
	// block whose light is to be worked out afresh from its nodes.
	void clearLight();
	// Whether every node in source (serializedLength(version) bytes of a
	// version this build reads) is of a material this build knows.
	static bool materialsKnown(const u8 *source, u8 version);

private:
	NodeContainer *m_parent;
	const v3s16 m_pos;
	MapNode data[MAP_BLOCKSIZE_NODES];
	bool changed = true;
	// Set by the generator and deSerialize before anything reads it.
	bool is_underground = false;
};
