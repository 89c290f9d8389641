/*
 * Checks the rules a map node follows: how its material decides what its param byte means as
 * light, how light fades and is turned into brightness, and how the node is written to and read
 * from bytes in two format versions. The light and material tests walk tables of expected values,
 * building a fresh node per row, so a failing row names its material. The tests share no state and
 * can run in any order.
 */
#include "mapnode.h"

#include <gtest/gtest.h>

#include <cstring>

// A light source reads as the brighter of its own light and its param: glow holding LIGHT_SUN
// reads LIGHT_SUN, and once set to 0 it still reads LIGHT_MAX.
TEST(MapNode, LightRulesPerMaterial)
{
	struct Case
	{
		u8 material;
		u8 param;
		u8 set;            // light passed to setLight
		u8 light_before;   // getLight before setLight
		u8 light_after;    // getLight after
		// The raw byte, kept apart from light_after because the two can differ: stone given light
		// 3 keeps its param of 10 and still reads 0.
		s8 param_after;
	};
	const Case cases[] = {
		{MATERIAL_AIR, 0, 7, 0, 7, 7},
		{MATERIAL_AIR, LIGHT_SUN, 3, LIGHT_SUN, 3, 3},
		{MATERIAL_LIGHT, 0, 7, LIGHT_MAX, LIGHT_MAX, 7},
		{MATERIAL_LIGHT, LIGHT_SUN, 0, LIGHT_SUN, LIGHT_MAX, 0},
		{MATERIAL_STONE, 10, 3, 0, 0, 10},
		{MATERIAL_WATER, 0, 5, 0, 5, 5},
		{MATERIAL_GLASS, 12, 5, 12, 5, 5},
		{100, 4, 9, 0, 0, 4},
	};
	for (const Case &c : cases) {
		// The cast makes the id print as a number; a u8 would be streamed as a character.
		SCOPED_TRACE(testing::Message() << "material " << (int)c.material);
		MapNode n(c.material, c.param);
		EXPECT_EQ(n.getLight(), c.light_before);
		n.setLight(c.set);
		EXPECT_EQ(n.getLight(), c.light_after);
		EXPECT_EQ(n.param, c.param_after);
	}
	MapNode fresh;
	EXPECT_EQ(fresh.d, MATERIAL_AIR);
	EXPECT_EQ(fresh.getLight(), 0);
}

TEST(MapNode, DiminishAndDecode)
{
	// Indexed by light level. 15 and 16 both fall to 14, so full sunlight loses two levels in its
	// first step, and 0 stays 0 instead of wrapping round.
	const u8 once[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14};
	const u8 decoded[] = {0, 1, 2, 3, 4, 6, 9, 13, 19, 28, 40, 58, 84, 121, 176, 255, 255};
	for (u8 l = 0; l <= LIGHT_SUN; l++) {
		EXPECT_EQ(diminish_light(l), once[l]) << (int)l;
		EXPECT_EQ(decode_light(l), decoded[l]) << (int)l;
	}
	// Two steps in a row: 15 and 16 both go to 14, then 13, while 2 goes to 1, then 0.
	EXPECT_EQ(diminish_light(diminish_light(15)), 13);
	EXPECT_EQ(diminish_light(diminish_light(16)), 13);
	EXPECT_EQ(diminish_light(diminish_light(2)), 0);
	// Values above sunlight come only from bad input; they must stay inside
	// the table.
	for (int l = LIGHT_SUN + 1; l < 256; l++)
		EXPECT_EQ(decode_light((u8)l), 255);
}

TEST(MapNode, SerializesOneOrTwoBytes)
{
	EXPECT_EQ(MapNode::serializedLength(0), 1u);
	EXPECT_EQ(MapNode::serializedLength(1), 2u);

	const u8 water[] = {0x02};
	MapNode n;
	n.deSerialize(water, 0);
	EXPECT_EQ(n.d, MATERIAL_WATER);
	EXPECT_EQ(n.param, 0);

	// Version 1 puts the material first and the param second.
	const u8 glow[] = {0x03, 0x05};
	n.deSerialize(glow, 1);
	EXPECT_EQ(n.d, MATERIAL_LIGHT);
	EXPECT_EQ(n.param, 5);

	// Version 0 carries no light: the old param stays.
	n.deSerialize(water, 0);
	EXPECT_EQ(n.param, 5);

	// The filler 0xaa shows whether the second byte was written. It is put back before the version
	// 0 call, which must leave it alone.
	u8 out[2] = {0xaa, 0xaa};
	MapNode(MATERIAL_GRASS, 200).serialize(out, 1);
	EXPECT_EQ(out[0], MATERIAL_GRASS);
	EXPECT_EQ(out[1], 200);
	out[1] = 0xaa;
	MapNode(MATERIAL_GRASS, 200).serialize(out, 0);
	EXPECT_EQ(out[1], 0xaa);
}

TEST(MapNode, UnknownVersionIsRefusedBeforeTouchingBytes)
{
	u8 buf[2] = {9, 9};
	MapNode n(MATERIAL_STONE);
	// 2 is the first version past the supported 0 and 1; 255 is the largest a u8 can hold.
	for (u8 version : {2, 3, 255}) {
		try {
			n.serialize(buf, version);
			FAIL() << "serialize accepted version " << (int)version;
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), "ERROR: MapNode format not supported");
		}
		EXPECT_THROW(n.deSerialize(buf, version), VersionMismatchException);
		EXPECT_THROW(MapNode::serializedLength(version), VersionMismatchException);
	}
	// A refused write would show in the buffer, a refused read in the node's material.
	EXPECT_EQ(buf[0], 9);
	EXPECT_EQ(n.d, MATERIAL_STONE);
}

// What each material of this build is, row by row; every other id stays
// an untextured opaque block that stops light.
TEST(MapNode, MaterialTable)
{
	struct Case
	{
		u8 id;
		const char *texture;
		MaterialDraw draw;
		// Kept separate because water lets light through but stops sunlight.
		bool passes, sun_passes;
		u8 source;
		bool walkable, placeable, base;
	};
	const Case cases[] = {
		{MATERIAL_STONE, "../data/stone.png", DRAW_OPAQUE, false, false, 0, true, true, true},
		{MATERIAL_GRASS, "../data/grass.png", DRAW_OPAQUE, false, false, 0, true, true, true},
		{MATERIAL_WATER, "../data/water.png", DRAW_TRANSLUCENT, true, false, 0, false, true, true},
		{MATERIAL_LIGHT, "../data/glow.png", DRAW_OPAQUE, true, true, LIGHT_MAX, true, true, true},
		{MATERIAL_DIRT, "../data/dirt.png", DRAW_OPAQUE, false, false, 0, true, true, false},
		{MATERIAL_SAND, "../data/sand.png", DRAW_OPAQUE, false, false, 0, true, true, false},
		{MATERIAL_GRAVEL, "../data/gravel.png", DRAW_OPAQUE, false, false, 0, true, true, false},
		{MATERIAL_WOOD, "../data/wood.png", DRAW_OPAQUE, false, false, 0, true, true, false},
		{MATERIAL_LEAVES, "../data/leaves.png", DRAW_SEE_THROUGH, true, true, 0, true, true, false},
		{MATERIAL_GLASS, "../data/glass.png", DRAW_SEE_THROUGH, true, true, 0, true, true, false},
		{MATERIAL_BRICK, "../data/brick.png", DRAW_OPAQUE, false, false, 0, true, true, false},
		{MATERIAL_COBBLESTONE, "../data/cobblestone.png", DRAW_OPAQUE, false, false, 0, true, true,
				false},
		{MATERIAL_AIR, nullptr, DRAW_NONE, true, true, 0, false, false, true},
		{12, nullptr, DRAW_OPAQUE, false, false, 0, true, false, false},
		{253, nullptr, DRAW_OPAQUE, false, false, 0, true, false, false},
		{MATERIAL_NONE, nullptr, DRAW_OPAQUE, false, false, 0, true, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "material " << (int)c.id);
		const MaterialDef &m = material_def(c.id);
		if (c.texture == nullptr)
			EXPECT_EQ(m.texture, nullptr);
		else
			EXPECT_STREQ(m.texture, c.texture);
		EXPECT_EQ(m.draw, c.draw);
		MapNode n(c.id, 9);
		EXPECT_EQ(n.light_propagates(), c.passes);
		EXPECT_EQ(n.sunlight_propagates(), c.sun_passes);
		EXPECT_EQ(n.light_source(), c.source);
		// With a param of 9, a source reads its own light, other materials that pass light read 9,
		// and opaque ones read 0.
		EXPECT_EQ(n.getLight(), c.source != 0 ? c.source : c.passes ? 9 : 0);
		EXPECT_EQ(material_walkable(c.id), c.walkable);
		EXPECT_EQ(m.placeable, c.placeable);
		EXPECT_EQ(m.base, c.base);
		bool known = c.id <= MATERIAL_COBBLESTONE || c.id == MATERIAL_AIR;
		EXPECT_EQ(material_known(c.id), known);
		EXPECT_EQ(m.name != nullptr, known);
	}
	// Water dims what passes into it; nothing else does.
	for (int id = 0; id < 256; id++)
		EXPECT_EQ(material_def((u8)id).light_dims, id == MATERIAL_WATER ? 1 : 0) << id;
	// The rows above only sample the unknown ids; this covers the whole gap between the last solid
	// material and air.
	for (int id = 12; id < MATERIAL_AIR; id++)
		EXPECT_FALSE(material_known((u8)id)) << id;
}
