#include "selfcheck.h"

#include "bytes.h"
#include "debug.h"
#include "mapblock.h"
#include "mapnode.h"

#include <SMesh.h>

#include <cassert>
#include <iostream>

namespace
{

void check_nodes_and_light()
{
	MapNode n;
	assert(n.d == MATERIAL_AIR);
	assert(n.getLight() == 0);
	n.setLight(7);
	assert(n.getLight() == 7);

	MapNode glow(MATERIAL_LIGHT);
	assert(glow.getLight() == LIGHT_MAX);
	MapNode stone(MATERIAL_STONE, 10);
	assert(stone.getLight() == 0);
	stone.setLight(3);
	assert(stone.param == 10);

	assert(diminish_light(diminish_light(LIGHT_MAX)) == 13);
	assert(diminish_light(LIGHT_SUN) == 14);
	assert(decode_light(LIGHT_SUN) == 255 && decode_light(LIGHT_MAX) == 255);
	assert(decode_light(0) == 0 && decode_light(7) == 13);
	assert(decode_light(200) == 255);

	u8 buf[2] = {3, 5};
	MapNode read;
	read.deSerialize(buf, 1);
	assert(read.d == MATERIAL_LIGHT && read.param == 5);
	bool refused = false;
	try {
		read.serialize(buf, 2);
	} catch (VersionMismatchException &) {
		refused = true;
	}
	assert(refused);
}

void check_bytes_and_buffers()
{
	u8 b[12];
	writeU16(b, 258);
	assert(b[0] == 1 && b[1] == 2);
	writeU32(b, 0x01020304);
	assert(b[0] == 1 && b[3] == 4 && readU32(b) == 0x01020304);
	writeV2S16(b, v2s16(-2, 5));
	assert(b[0] == 0xff && b[1] == 0xfe && readV2S16(b) == v2s16(-2, 5));
	writeV3S32(b, v3s32(-1, 0, 2147483647));
	assert(readV3S32(b) == v3s32(-1, 0, 2147483647));

	SharedBuffer<u8> a(4);
	a[0] = 9;
	{
		SharedBuffer<u8> copy(a);
		SharedBuffer<u8> other(1);
		other = copy;
		assert(a.getRefCount() == 3 && other[0] == 9);
	}
	assert(a.getRefCount() == 1);
	SharedBuffer<u8> empty(0);
	SharedBuffer<u8> empty_copy = empty;
	assert(empty_copy.getSize() == 0);
}

// A parent in which every position holds sunlit air.
class SunlitParent : public NodeContainer
{
public:
	bool isValidPosition(v3s16) override { return true; }
	MapNode getNode(v3s16) override { return MapNode(MATERIAL_AIR, LIGHT_SUN); }
	void setNode(v3s16, MapNode &) override {}
};

void check_blocks()
{
	SunlitParent parent;
	MapBlock block(&parent, v3s16(1, 1, 1));
	assert(block.getPosRelative() == v3s16(16, 16, 16));
	assert(block.getBox().MaxEdge == v3s16(31, 31, 31));
	assert(block.getChangedFlag());

	MapNode stone(MATERIAL_STONE);
	block.setNode(v3s16(1, 2, 0), stone);
	ModifiedBlocks modified;
	assert(!block.propagateSunlight(modified));
	assert(block.getNode(v3s16(1, 3, 0)).getLight() == LIGHT_SUN);
	assert(block.getNode(v3s16(1, 1, 0)).getLight() == 0);
	assert(block.getNode(v3s16(1, 2, 3)).getLight() == LIGHT_SUN);
	assert(block.propagateSunlight(modified));

	for (u8 version = 0; version <= SER_FMT_VER_HIGHEST; version++) {
		static u8 buf[1 + 2 * MAP_BLOCKSIZE_NODES];
		block.setUnderground(true);
		block.serialize(buf, version);
		MapBlock copy(&parent, v3s16(0, 0, 0));
		copy.deSerialize(buf, version);
		assert(copy.isUnderground());
		assert(copy.getNode(v3s16(1, 2, 0)).d == MATERIAL_STONE);
		u8 expected_light = version == 0 ? 0 : LIGHT_SUN;
		assert(copy.getNode(v3s16(1, 3, 0)).getLight() == expected_light);
	}
	assert(MapBlock::serializedLength(0) == 4097 && MapBlock::serializedLength(1) == 8193);
}

// One stone node in sunlit air: six single faces in one buffer, tops and
// bottoms in full light, the sides darker.
void check_meshes()
{
	SunlitParent parent;
	MapBlock block(&parent, v3s16(0, -2, 3));
	MapNode stone(MATERIAL_STONE);
	block.setNode(v3s16(7, 0, 15), stone);
	ModifiedBlocks modified;
	block.propagateSunlight(modified);
	block.updateMesh();
	assert(block.mesh != nullptr && block.mesh->getMeshBufferCount() == 1);
	scene::IMeshBuffer *buf = block.mesh->getMeshBuffer(0);
	assert(buf->getVertexCount() == 6 * 4 && buf->getIndexCount() == 6 * 6);
	const video::S3DVertex *v = static_cast<const video::S3DVertex *>(buf->getVertices());
	assert(v[0].Color.getRed() == 255 && v[4].Color.getRed() == 255);
	assert(v[8].Color.getRed() == 121);
	assert(block.getFaceLight(v3s16(7, 0, 15), v3s16(0, 0, 1)) == 13);
	assert(block.getNodeMaterial(v3s16(7, 0, 16)) == MATERIAL_AIR);
}

} // namespace

void run_tests()
{
	std::cout << log_prefix() << "run_tests() started" << std::endl;
	check_nodes_and_light();
	check_bytes_and_buffers();
	check_blocks();
	check_meshes();
	std::cout << log_prefix() << "run_tests() passed" << std::endl;
}
