/*
 * Checks a single node's light rules, its light tables and its byte format, plus the texture file
 * table. The param field doubles as stored light, but the material decides whether getLight and
 * setLight use it. The byte format writes the material first and adds param only in version 1.
 */
#include "mapnode.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(MapNode, LightRulesPerMaterial)
{
	// Air returns what was stored, and the light material never reports less than LIGHT_MAX.
	// Stone, water and the unlisted material 100 report 0 and ignore setLight.
	struct Case
	{
		u8 material;
		u8 param;
		u8 set;            // light passed to setLight
		u8 light_before;   // getLight before setLight
		u8 light_after;    // getLight after
		// The raw field, which can differ from getLight: a light node set to 7 stores 7 yet still
		// reports LIGHT_MAX.
		s8 param_after;
	};
	const Case cases[] = {
		{MATERIAL_AIR, 0, 7, 0, 7, 7},
		{MATERIAL_AIR, LIGHT_SUN, 3, LIGHT_SUN, 3, 3},
		{MATERIAL_LIGHT, 0, 7, LIGHT_MAX, LIGHT_MAX, 7},
		{MATERIAL_LIGHT, LIGHT_SUN, 0, LIGHT_SUN, LIGHT_MAX, 0},
		{MATERIAL_STONE, 10, 3, 0, 0, 10},
		{MATERIAL_WATER, 0, 5, 0, 0, 0},
		{100, 4, 9, 0, 0, 4},
	};
	for (const Case &c : cases) {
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
	// Indexed by light level. Levels 15 and 16 both drop to 14, and 0 stays 0 instead of wrapping
	// around.
	const u8 once[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14};
	const u8 decoded[] = {0, 1, 2, 3, 4, 6, 9, 13, 19, 28, 40, 58, 84, 121, 176, 255, 255};
	for (u8 l = 0; l <= LIGHT_SUN; l++) {
		EXPECT_EQ(diminish_light(l), once[l]) << (int)l;
		EXPECT_EQ(decode_light(l), decoded[l]) << (int)l;
	}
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

	const u8 glow[] = {0x03, 0x05};
	n.deSerialize(glow, 1);
	EXPECT_EQ(n.d, MATERIAL_LIGHT);
	EXPECT_EQ(n.param, 5);

	// Version 0 carries no light: the old param stays.
	n.deSerialize(water, 0);
	EXPECT_EQ(n.param, 5);

	// The filler shows which bytes serialize writes; version 0 must leave the second one alone.
	u8 out[2] = {0xaa, 0xaa};
	// A param above 127 checks that the top bit survives on its way into the byte.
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
	for (u8 version : {2, 3, 255}) {
		try {
			n.serialize(buf, version);
			// Ends the whole test at once, unlike the EXPECT checks.
			FAIL() << "serialize accepted version " << (int)version;
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), "ERROR: MapNode format not supported");
		}
		EXPECT_THROW(n.deSerialize(buf, version), VersionMismatchException);
		EXPECT_THROW(MapNode::serializedLength(version), VersionMismatchException);
	}
	// Neither the buffer nor the node may change when a version is refused.
	EXPECT_EQ(buf[0], 9);
	EXPECT_EQ(n.d, MATERIAL_STONE);
}

TEST(MapNode, MaterialTables)
{
	// Only the first three materials have a file. The rest hold null, so a user of the table has
	// to check before reading the name.
	EXPECT_STREQ(g_material_filenames[MATERIAL_STONE], "../data/stone.png");
	EXPECT_STREQ(g_material_filenames[MATERIAL_GRASS], "../data/grass.png");
	EXPECT_STREQ(g_material_filenames[MATERIAL_WATER], "../data/water.png");
	for (int i = 3; i < MATERIALS_COUNT; i++)
		EXPECT_EQ(g_material_filenames[i], nullptr);
}
