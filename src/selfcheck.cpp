/*
 * Each check builds small objects by hand, drives them through their public calls and asserts
 * results worked out beforehand. Basic values come first (nodes, light levels, byte order), then
 * blocks, terrain, sectors, maps, meshes and light, so a fault low down tends to show in its own
 * check. Three small containers stand in for surroundings: one all sunlit air, one without nodes,
 * and a map that makes blank sectors on request. Refusals are tested by catching the expected
 * exception and asserting a flag; an exception of another type leaves run_tests.
 */
#include "selfcheck.h"

#include "bytes.h"
#include "clientmap.h"
#include "debug.h"
#include "heightmap.h"
#include "map.h"
#include "mapblock.h"
#include "mapblock_mesh.h"
#include "mapnode.h"
#include "mapsector.h"
#include "servermap.h"

#include <SMesh.h>

#include <cassert>
#include <iostream>
#include <memory>
#include <sstream>

namespace
{

// The node at p, which the check has put there.
MapNode node_at(NodeContainer &c, v3s16 p)
{
	// An empty result stops here, since dereferencing an empty optional is undefined.
	std::optional<MapNode> n = c.getNode(p);
	assert(n);
	return *n;
}

void check_nodes_and_light()
{
	MapNode n;
	assert(n.d == MATERIAL_AIR);
	assert(n.getLight() == 0);
	n.setLight(7);
	assert(n.getLight() == 7);

	MapNode glow(MATERIAL_LIGHT);
	assert(glow.getLight() == LIGHT_MAX);
	// The param of stone is not its light: 10 there still reads as light 0, and setLight must
	// leave it alone.
	MapNode stone(MATERIAL_STONE, 10);
	assert(stone.getLight() == 0);
	stone.setLight(3);
	assert(stone.param == 10);

	// One step takes LIGHT_SUN to 14, while two steps take LIGHT_MAX to 13, so sunlight joins the
	// ordinary scale with its first step.
	assert(diminish_light(diminish_light(LIGHT_MAX)) == 13);
	assert(diminish_light(LIGHT_SUN) == 14);
	// Levels map to brightness 0 to 255, not in proportion (7 gives 13), and a level beyond the
	// scale, such as 200, is capped at 255.
	assert(decode_light(LIGHT_SUN) == 255 && decode_light(LIGHT_MAX) == 255);
	assert(decode_light(0) == 0 && decode_light(7) == 13);
	assert(decode_light(200) == 255);

	u8 buf[2] = {3, 5};
	MapNode read;
	read.deSerialize(buf, 1);
	assert(read.d == MATERIAL_LIGHT && read.param == 5);
	// The flag is needed because a call that failed to throw would otherwise go unnoticed.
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
	// Twelve bytes hold the largest value written here, three 32-bit coordinates.
	u8 b[12];
	// The high byte goes first: 258 is 1 * 256 + 2, and -2 below is 0xfffe, so ff precedes fe.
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
		// The assignment lets go of the one-element storage and joins that of a, giving three
		// holders; the end of the scope takes two away again.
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
	std::optional<MapNode> getNode(v3s16) override { return MapNode(MATERIAL_AIR, LIGHT_SUN); }
	bool setNode(v3s16, MapNode &) override { return true; }
};

// A parent without any node.
class NoNodes : public NodeContainer
{
public:
	bool isValidPosition(v3s16) override { return false; }
	std::optional<MapNode> getNode(v3s16) override { return std::nullopt; }
	bool setNode(v3s16, MapNode &) override { return false; }
};

void check_blocks()
{
	// Declared before the block that points to it, so it is destroyed after it.
	SunlitParent parent;
	MapBlock block(&parent, v3s16(1, 1, 1));
	// Block 1 starts at node 16 on each axis, and its box includes the last node, 16 + 15 = 31.
	assert(block.getPosRelative() == v3s16(16, 16, 16));
	assert(block.getBox().MaxEdge == v3s16(31, 31, 31));
	assert(block.getChangedFlag());

	MapNode stone(MATERIAL_STONE);
	block.setNode(v3s16(1, 2, 0), stone);
	ModifiedBlocks modified;
	// The stone at y = 2 splits its column into sunlit nodes above and dark ones below, and leaves
	// other columns lit. The first run returns false; a second, over the light already in place,
	// returns true.
	assert(!block.propagateSunlight(modified));
	assert(node_at(block, v3s16(1, 3, 0)).getLight() == LIGHT_SUN);
	assert(node_at(block, v3s16(1, 1, 0)).getLight() == 0);
	assert(node_at(block, v3s16(1, 2, 3)).getLight() == LIGHT_SUN);
	assert(block.propagateSunlight(modified));

	for (u8 version = 0; version <= SER_FMT_VER_HIGHEST; version++) {
		// Sized for the longer format: one leading byte and two for each of the 4096 nodes, 8193
		// in all.
		static u8 buf[1 + 2 * MAP_BLOCKSIZE_NODES];
		block.setUnderground(true);
		block.serialize(buf, version);
		MapBlock copy(&parent, v3s16(0, 0, 0));
		copy.deSerialize(buf, version);
		assert(copy.isUnderground());
		assert(node_at(copy, v3s16(1, 2, 0)).d == MATERIAL_STONE);
		// Version 0 stores one byte per node, the material alone, so light does not survive the
		// round trip and reads as 0.
		u8 expected_light = version == 0 ? 0 : LIGHT_SUN;
		assert(node_at(copy, v3s16(1, 3, 0)).getLight() == expected_light);
	}
	assert(MapBlock::serializedLength(0) == 4097 && MapBlock::serializedLength(1) == 8193);
}


void check_heightmaps()
{
	// One seed, purpose and place give one stream; another place another.
	TerrainRandom a(7, TerrainPurpose::MASTER_TILE, v3s16(1, 0, 2));
	TerrainRandom b(7, TerrainPurpose::MASTER_TILE, v3s16(1, 0, 2));
	// The same numbers as in a, in another order: a mix that merely added up the coordinates would
	// give both places one stream and fail here.
	TerrainRandom c(7, TerrainPurpose::MASTER_TILE, v3s16(2, 0, 1));
	u32 first = a.next();
	assert(first == b.next() && first <= TerrainRandom::MAX && a.next() != first);
	assert(c.next() != first);

	// A tile of four steps without randomness: the centre is the average
	// of its corners, the corners stay as given.
	FixedHeightmap tile(nullptr, v2s16(0, 0), 4);
	const f32 corners[4] = {0, 0, 1, 1};
	// With the random range at 0, the stream passed in cannot change any height.
	tile.generateContinued(0, 0.5f, corners, a);
	assert(tile.getHeight(v2s16(4, 4)) == 1.0f && tile.getHeight(v2s16(4, 0)) == 0.0f);
	assert(tile.getHeight(v2s16(2, 2)) > 0.499f && tile.getHeight(v2s16(2, 2)) < 0.501f);
	// The bounds fit an edge point averaging its three neighbours inside the tile: (2, 0) is 0.5 /
	// 3 = 0.167, (1, 1) is (0 + 0.167 + 0.5 + 0.5) / 4 = 0.292, so (1, 0) is (0 + 0.167 + 0.292) /
	// 3 = 0.153.
	assert(tile.getHeight(v2s16(1, 0)) > 0.15f && tile.getHeight(v2s16(1, 0)) < 0.16f);
	// A tile of size 4 has points 0 to 4; a height below HEIGHT_VALID_MIN means there is none.
	assert(tile.getHeight(v2s16(5, 0)) < HEIGHT_VALID_MIN);

	UnlimitedHeightmap hm(4, 0, 0, 5, 7);
	assert(hm.getGroundHeight(v2s16(-1, -1), true) == 5.0f);
	assert(hm.getGroundHeight(v2s16(4, 4), false) < HEIGHT_VALID_MIN);
	// Point (-4, 0) lies on the edge of the tile made for (-1, -1), which spans -4 to 0 on both
	// axes, so no second tile appears and the count below stays 1.
	hm.setGroundHeight(v2s16(-4, 0), 2.5f, false);
	assert(hm.getGroundHeight(v2s16(-4, 0), false) == 2.5f);
	SharedBuffer<u8> buf = hm.serialize(1);
	// The last 100 bytes are the 5 * 5 points of the one tile at four bytes each.
	assert(buf.getSize() == 18 + 4 + 100);
	// The length is passed along because the data may contain zero bytes, which would end a plain
	// C string.
	std::istringstream is(std::string((const char *)*buf, buf.getSize()));
	std::unique_ptr<UnlimitedHeightmap> copy(UnlimitedHeightmap::deSerialize(is, 1, 7));
	assert(copy->getTileCount() == 1);
	assert(copy->getGroundHeight(v2s16(-4, 0), false) == 2.5f);
	std::istringstream cut(std::string((const char *)*buf, buf.getSize() - 1));
	bool refused = false;
	try {
		// The caller owns what deSerialize returns, so a result that should not have come is
		// deleted before the assert fails.
		delete UnlimitedHeightmap::deSerialize(cut, 1, 7);
	} catch (SerializationError &) {
		refused = true;
	}
	assert(refused);
}

void check_sectors()
{
	NoNodes parent;
	HeightmapBlockGenerator *gen = new HeightmapBlockGenerator(v2s16(1, -1), nullptr, 7);
	FixedHeightmap *hm = gen->getHeightmap();
	// Both bounds are included: a sector's heightmap has 17 points a side, and (16, 16) is read
	// back below.
	for (s16 z = 0; z <= MAP_BLOCKSIZE; z++)
	for (s16 x = 0; x <= MAP_BLOCKSIZE; x++)
		hm->setGroundHeight(v2s16(x, z), 2);
	MapSector sector(&parent, v2s16(1, -1), gen);
	sector.setHeightmap(hm);
	assert(sector.getGroundHeight(v2s16(16, 16), false) == 2.0f);

	assert(sector.getBlockNoCreate(0) == nullptr);
	MapBlock *block = sector.getBlock(0, true);
	assert(sector.getBlockNoCreate(0) == block);
	// The second coordinate of a sector position is the world's z, so sector (1, -1) at height 0
	// gives (1, 0, -1).
	assert(block->getPos() == v3s16(1, 0, -1));
	// Grass over dirt over stone.
	assert(node_at(*block, v3s16(3, 2, 3)).d == MATERIAL_GRASS);
	assert(node_at(*block, v3s16(3, 1, 3)).d == MATERIAL_DIRT);
	assert(node_at(*block, v3s16(3, 3, 3)).d == MATERIAL_AIR);
	assert(!block->isUnderground());
	MapBlock *below = sector.getBlock(-1, true);
	assert(below->isUnderground());
	assert(node_at(*below, v3s16(0, 10, 0)).d == MATERIAL_STONE);

	bool exists = false;
	try {
		// A second block at the same height must be refused, not replace the one that the pointer
		// above refers to.
		sector.createBlankBlock(0);
	} catch (AlreadyExistsException &) {
		exists = true;
	}
	assert(exists && sector.getBlockCount() == 2);
}

// A map that makes blank sectors and blocks on request.
class BlankMap : public Map
{
public:
	class BlankGenerator : public BlockGenerator
	{
	public:
		MapBlock *makeBlock(MapSector *sector, s16 y) override
		{
			// The block is returned without being put into the sector; the caller does that, as
			// later lookups without creation find it.
			return sector->createBlankBlockNoInsert(y);
		}
	};

	BlankMap() : Map(dummyout) {}

	void save(bool) override {}
	// Remembers which blocks it was asked to re-mesh.
	void updateMeshes(ModifiedBlocks &modified_blocks) override
	{
		for (auto i = modified_blocks.getIterator(); !i.atEnd(); i++)
			remeshed.insert(i.getNode()->getKey(), true);
	}
	// Keyed by block position and never cleared, so it gathers every block from all updates of
	// this map.
	core::map<v3s16, bool> remeshed;

	MapSector *getSector(v2s16 p, bool generate) override
	{
		MapSector *sector = getSectorNoGenerate(p);
		if (sector != nullptr || !generate)
			return sector;
		// Inserted before it is returned, so that the next request finds this sector instead of
		// making another.
		sector = new MapSector(this, p, new BlankGenerator);
		insertSector(sector);
		return sector;
	}
};

void check_map()
{
	// Division rounds down, not towards zero: -17 belongs to block -2, where plain integer
	// division would give -1.
	assert(getNodeBlockPos(v3s16(-1, -16, -17)) == v3s16(-1, -1, -2));
	assert(getNodeBlockPos(v3s16(15, 16, 0)) == v3s16(0, 1, 0));

	BlankMap map;
	map.getBlock(v3s16(-1, 0, -2), true);
	map.getBlock(v3s16(0, 0, -2), true);
	MapNode stone(MATERIAL_STONE);
	map.setNode(v3s16(-16, 5, -17), stone);
	// Within its block the node is at x = -16 + 16 = 0 and z = -17 + 32 = 15.
	assert(node_at(*map.getBlockNoCreate(v3s16(-1, 0, -2)), v3s16(0, 5, 15)).d == MATERIAL_STONE);
	assert(node_at(map, v3s16(-16, 5, -17)).d == MATERIAL_STONE);
	assert(node_at(map, v3s16(-1, 5, -17)).d == MATERIAL_AIR);
	assert(node_at(map, v3s16(0, 5, -17)).d == MATERIAL_AIR);

	assert(!map.getNode(v3s16(0, 16, 0)));
	assert(map.getGroundHeight(v2s16(100, 100), false) < HEIGHT_VALID_MIN);
	assert(!map.isNodeUnderground(v3s16(100, 0, 0)));

	// Both sectors age by 700, then the lookups renew (0, -2). Only (-1, -2) is still past the
	// limit of 600, so one is deleted and the other must remain usable.
	map.timerUpdate(700);
	map.getSectorNoGenerate(v2s16(0, -2));
	map.getSectorNoGenerate(v2s16(0, -2));
	assert(map.deleteUnusedSectors(600) == 1);
	assert(map.getSectorCount() == 1);
	assert(node_at(map, v3s16(0, 5, -17)).d == MATERIAL_AIR);
}

// The client map's scan shells and view selection; no client, no scene.
void check_client_map()
{
	core::list<v3s16> shell;
	getFacePositions(shell, 0);
	assert(shell.size() == 1 && *shell.begin() == v3s16(0, 0, 0));
	shell.clear();
	getFacePositions(shell, 2);
	// The shell is the surface of a 5 * 5 * 5 cube: 125 - 27 = 98 positions.
	assert(shell.size() == 98);

	ViewRange range;
	ClientMap map(nullptr, range, nullptr, nullptr, 666);
	bool not_ready = false;
	try {
		map.getBlock(v3s16(0, 0, 0), true);
	} catch (ClientNotReadyException &) {
		not_ready = true;
	}
	assert(not_ready);
	// The refused request still leaves its sector behind.
	assert(map.getSectorCount() == 1);

	// Block (0, 0, 0) has its centre at (80, 80, 80).
	v3f dir(0, 0, 1);
	// The view looks along +z with a range of 320. From z = -220 the centre is 300 ahead and seen;
	// from 380 it is 300 behind; from -250 it is 330 away, too far.
	assert(blockInView(v3s16(0, 0, 0), v3f(80, 80, -220), dir, 320, false));
	assert(!blockInView(v3s16(0, 0, 0), v3f(80, 80, 380), dir, 320, false));
	assert(!blockInView(v3s16(0, 0, 0), v3f(80, 80, -250), dir, 320, false));
}

// The names of the map directory; nothing is written.
void check_map_file_names()
{
	// Each coordinate is four hex digits in two's complement: -1 is ffff, and a block name of ff00
	// is -256.
	assert(ServerMap::getSectorSubDir(v2s16(-1, 2)) == "ffff0002");
	assert(ServerMap::getSectorPos("ffff0002") == v2s16(-1, 2));
	assert(ServerMap::getBlockPos("ffff0002", "ff00") == v3s16(-1, -256, 2));
	assert(ServerMap::getBlockPos("00000000", "00ff") == v3s16(0, 255, 0));
	bool refused = false;
	try {
		ServerMap::getBlockPos("00000000", "heightmap");
	} catch (InvalidFilenameException &) {
		refused = true;
	}
	assert(refused);
}

// Two blocks under open sky with a stone roof across the top of the lower
// one: sunlight through a hole in the roof, a glowing block in the shade,
// and the hole closed and opened again.
void check_light()
{
	BlankMap map;
	MapBlock *lower = map.getBlock(v3s16(0, 0, 0), true);
	MapBlock *upper = map.getBlock(v3s16(0, 1, 0), true);
	MapNode stone(MATERIAL_STONE);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		map.setNode(v3s16(x, 15, z), stone);
	MapNode air;
	map.setNode(v3s16(4, 15, 4), air);
	MapNode glow(MATERIAL_LIGHT);
	map.setNode(v3s16(12, 3, 12), glow);

	core::list<MapBlock *> blocks;
	blocks.push_back(upper);
	blocks.push_back(lower);
	ModifiedBlocks modified;
	map.updateLighting(blocks, modified);
	assert(modified.size() == 2);
	// Sunlight falls down the hole without loss and fades sideways: 14 one node away, 10 after
	// five. The glowing node starts from 15, so three nodes away leaves 12.
	assert(node_at(map, v3s16(4, 0, 4)).getLight() == LIGHT_SUN);
	assert(node_at(map, v3s16(5, 0, 4)).getLight() == 14);
	assert(node_at(map, v3s16(4, 2, 9)).getLight() == 10);
	assert(node_at(map, v3s16(12, 4, 12)).getLight() == 14);
	assert(node_at(map, v3s16(12, 3, 9)).getLight() == 12);

	// Taken before the stone replaces it, because the update needs the light that the spot used to
	// have.
	MapNode was = node_at(map, v3s16(4, 15, 4));
	map.setNode(v3s16(4, 15, 4), stone);
	// Called outside the assert so that the update also runs where asserts are compiled out.
	bool relit = map.nodeAddedUpdate(v3s16(4, 15, 4), was.getLight());
	assert(relit);
	// The glowing node is 19 steps away and cannot reach this spot, so 0 shows that all the
	// sunlight was withdrawn, while the next line shows that the other source kept its light.
	assert(node_at(map, v3s16(4, 0, 4)).getLight() == 0);
	assert(node_at(map, v3s16(12, 4, 12)).getLight() == 14);
	assert(map.remeshed.find(lower->getPos()) != nullptr);
	// The changed node is in the top layer of the lower block, so the upper block's mesh is
	// affected as well.
	assert(map.remeshed.find(upper->getPos()) != nullptr);
	// This call takes the node out itself, unlike the adding above, where setNode comes first. The
	// light must return to its earlier values.
	relit = map.removeNodeAndUpdate(v3s16(4, 15, 4));
	assert(relit);
	assert(node_at(map, v3s16(4, 0, 4)).getLight() == LIGHT_SUN);
	assert(node_at(map, v3s16(4, 2, 9)).getLight() == 10);
}

// One stone node in sunlit air: six single faces in one buffer, tops and
// bottoms in full light, the sides darker.
void check_meshes()
{
	SunlitParent parent;
	MapBlock block(&parent, v3s16(0, -2, 3));
	MapNode stone(MATERIAL_STONE);
	// At z = 15 the node touches the block's edge, so the face towards z = 16 depends on a
	// neighbour that the parent supplies.
	block.setNode(v3s16(7, 0, 15), stone);
	ModifiedBlocks modified;
	// Light comes before the mesh, whose vertex colours are taken from it.
	block.propagateSunlight(modified);
	scene::SMesh *mesh = make_block_mesh(block);
	assert(mesh->getMeshBufferCount() == 1);
	scene::IMeshBuffer *buf = mesh->getMeshBuffer(0);
	assert(buf->getVertexCount() == 6 * 4 && buf->getIndexCount() == 6 * 6);
	// Each face has four vertices, so indices 0, 4 and 8 begin the first three faces.
	const video::S3DVertex *v = static_cast<const video::S3DVertex *>(buf->getVertices());
	assert(v[0].Color.getRed() == 255 && v[4].Color.getRed() == 255);
	assert(v[8].Color.getRed() == 121);
	// Releases the mesh, after which buf and v must not be used; the remaining checks read the
	// block alone.
	mesh->drop();
	assert(get_face_light(block, v3s16(7, 0, 15), v3s16(0, 0, 1)) == 13);
	assert(get_node_material(block, v3s16(7, 0, 16)) == MATERIAL_AIR);
}

} // namespace

void run_tests()
{
	// Flushed at once, so the line is visible even if an assertion then aborts the program; the
	// closing line appears only when no check has failed.
	std::cout << log_prefix() << "run_tests() started" << std::endl;
	check_nodes_and_light();
	check_bytes_and_buffers();
	check_blocks();
	check_heightmaps();
	check_sectors();
	check_map();
	check_client_map();
	check_map_file_names();
	check_meshes();
	check_light();
	std::cout << log_prefix() << "run_tests() passed" << std::endl;
}
