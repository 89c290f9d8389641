/*
 * Checks a 16x16x16 block of map nodes: reading and writing inside the cube, forwarding to the
 * parent container outside it, sunlight, the byte format and the node-to-block position rule. The
 * tests that need a block build it on a fake parent, whose replies come from a replaceable
 * function and whose call records show which requests left the block. Sunlight tests set up the
 * parent's nodes first, because the light above and below a block decides both the lighting and
 * the returned value.
 */
#include "mapblock.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace
{

// A parent whose nodes come from a function; nothing from it means "not
// loaded". Records every position asked for.
class FakeParent : public NodeContainer
{
public:
	std::function<std::optional<MapNode>(v3s16)> node = [](v3s16) -> std::optional<MapNode> {
		return std::nullopt;
	};
	std::vector<v3s16> asked;
	// Holds positions only. The node passed in is dropped, so a later getNode still answers from
	// the function.
	std::vector<v3s16> written;

	bool isValidPosition(v3s16 p) override
	{
		asked.push_back(p);
		return node(p).has_value();
	}
	std::optional<MapNode> getNode(v3s16 p) override
	{
		// Shares one list with isValidPosition, so a test that calls both sees two entries in call
		// order.
		asked.push_back(p);
		return node(p);
	}
	bool setNode(v3s16 p, MapNode &) override
	{
		written.push_back(p);
		return true;
	}
};

MapNode sunlit_air(v3s16) { return MapNode(MATERIAL_AIR, LIGHT_SUN); }

} // namespace

TEST(MapBlock, NewBlockIsChangedAirWithItsBox)
{
	FakeParent parent;
	MapBlock b(&parent, v3s16(1, 1, 1));
	EXPECT_EQ(b.getPos(), v3s16(1, 1, 1));
	EXPECT_EQ(b.getPosRelative(), v3s16(16, 16, 16));
	// Both box corners are inclusive: block 1 starts at node 1 * 16 = 16 and ends at 16 + 15 = 31.
	EXPECT_EQ(b.getBox().MinEdge, v3s16(16, 16, 16));
	EXPECT_EQ(b.getBox().MaxEdge, v3s16(31, 31, 31));
	EXPECT_TRUE(b.getChangedFlag());
	for (s16 z = 0; z < 16; z++)
	for (s16 y = 0; y < 16; y++)
	for (s16 x = 0; x < 16; x++) {
		MapNode n = b.getNode(v3s16(x, y, z)).value();
		ASSERT_EQ(n.d, MATERIAL_AIR);
		ASSERT_EQ(n.param, 0);
	}
	// A new block already counts as changed, so the flag must be cleared before setNode can be
	// seen to raise it.
	b.resetChangedFlag();
	MapNode stone(MATERIAL_STONE);
	b.setNode(v3s16(15, 0, 3), stone);
	EXPECT_TRUE(b.getChangedFlag());
	EXPECT_EQ(b.getNode(v3s16(15, 0, 3)).value().d, MATERIAL_STONE);
}

TEST(MapBlock, NodeAccessOutsideTheCubeFindsNothing)
{
	FakeParent parent;
	// This parent has a node for any position, so a failed lookup below shows that the block did
	// not pass the request on.
	parent.node = sunlit_air;
	MapBlock b(&parent, v3s16(0, 0, 0));
	MapNode n;
	// One step past each of the six faces, then a point far away.
	const v3s16 outside[] = {v3s16(-1, 0, 0), v3s16(16, 0, 0), v3s16(0, -1, 0), v3s16(0, 16, 0),
			v3s16(0, 0, -1), v3s16(0, 0, 16), v3s16(-121, 2341, 0)};
	for (v3s16 p : outside) {
		EXPECT_FALSE(b.isValidPosition(p));
		EXPECT_FALSE(b.getNode(p));
		EXPECT_FALSE(b.setNode(p, n));
	}
	EXPECT_TRUE(parent.asked.empty());
}

TEST(MapBlock, BorderAccessGoesToTheParentAtAbsolutePositions)
{
	FakeParent parent;
	MapBlock b(&parent, v3s16(2, -1, 0));
	// Block position times 16: (2, -1, 0) gives (32, -16, 0).
	const v3s16 origin(32, -16, 0);

	EXPECT_TRUE(b.isValidPositionParent(v3s16(0, 0, 0)));
	EXPECT_TRUE(b.isValidPositionParent(v3s16(15, 15, 15)));
	// Positions inside the cube are answered by the block itself, without asking the parent.
	EXPECT_TRUE(parent.asked.empty());

	// An unloaded parent answers false and nothing.
	const v3s16 outside[] = {v3s16(-1, 0, 0), v3s16(15, 15, 16), v3s16(-121, 2341, 0)};
	for (v3s16 p : outside) {
		parent.asked.clear();
		EXPECT_FALSE(b.isValidPositionParent(p));
		EXPECT_FALSE(b.getNodeParent(p));
		// One request from each of the two calls; the assert ends the test before a short list
		// could be indexed.
		ASSERT_EQ(parent.asked.size(), 2u);
		EXPECT_EQ(parent.asked[0], origin + p);
		EXPECT_EQ(parent.asked[1], origin + p);
	}

	// Storing the absolute Z as param shows which position was asked for. The origin has Z 0, so
	// relative Z 16 arrives as 16.
	parent.node = [](v3s16 p) { return MapNode(MATERIAL_GRASS, (u8)p.Z); };
	EXPECT_TRUE(b.isValidPositionParent(v3s16(-1, 0, 0)));
	MapNode n = b.getNodeParent(v3s16(0, 0, 16)).value();
	EXPECT_EQ(n.d, MATERIAL_GRASS);
	EXPECT_EQ(n.param, 16);

	MapNode water(MATERIAL_WATER);
	b.setNodeParent(v3s16(3, 4, 5), water);
	b.setNodeParent(v3s16(3, 16, 5), water);
	EXPECT_EQ(b.getNode(v3s16(3, 4, 5)).value().d, MATERIAL_WATER);
	// Y 4 lies inside and is stored in the block; Y 16 is one above the top and reaches the parent
	// as (35, 0, 5).
	ASSERT_EQ(parent.written.size(), 1u);
	EXPECT_EQ(parent.written[0], origin + v3s16(3, 16, 5));
}

TEST(MapBlock, SunlightStopsAtTheFirstSolidNode)
{
	FakeParent parent;
	parent.node = sunlit_air;
	MapBlock b(&parent, v3s16(0, 0, 0));
	MapNode stone(MATERIAL_STONE);
	b.setNode(v3s16(1, 2, 0), stone);

	ModifiedBlocks modified;
	// Column (1, 0) stops inside the block while the node below is sunlit.
	EXPECT_FALSE(b.propagateSunlight(modified));
	// The block enters itself in the map under its block position.
	EXPECT_EQ(modified.size(), 1u);
	EXPECT_EQ(modified.find(v3s16(0, 0, 0))->getValue(), &b);
	EXPECT_EQ(b.getNode(v3s16(1, 4, 0)).value().getLight(), LIGHT_SUN);
	EXPECT_EQ(b.getNode(v3s16(1, 3, 0)).value().getLight(), LIGHT_SUN);
	// Light comes down from Y 15 to Y 3; the stone at Y 2 and the air beneath it stay dark.
	EXPECT_EQ(b.getNode(v3s16(1, 2, 0)).value().getLight(), 0);
	EXPECT_EQ(b.getNode(v3s16(1, 1, 0)).value().getLight(), 0);
	EXPECT_EQ(b.getNode(v3s16(1, 0, 0)).value().getLight(), 0);
	EXPECT_EQ(b.getNode(v3s16(1, 2, 3)).value().getLight(), LIGHT_SUN);

	// A second pass with the same map returns at once.
	EXPECT_TRUE(b.propagateSunlight(modified));

	// With light 7 above, every column is skipped and nothing is cleared.
	parent.node = [](v3s16) { return MapNode(MATERIAL_AIR, 7); };
	// A fresh map is needed: with the old one the call would return early and the light above
	// would never matter.
	ModifiedBlocks fresh;
	EXPECT_TRUE(b.propagateSunlight(fresh));
	EXPECT_EQ(b.getNode(v3s16(1, 3, 0)).value().getLight(), LIGHT_SUN);
	EXPECT_EQ(b.getNode(v3s16(1, 1, 0)).value().getLight(), 0);
}

TEST(MapBlock, SunlightReportsADisagreeingBlockBelow)
{
	struct Case
	{
		const char *name;
		bool solid_inside;   // a stone node at (0, 5, 0)
		u8 below_light;      // light of the air below the block
		bool expected;
	};
	const Case cases[] = {
		{"lit column over sunlit air", false, LIGHT_SUN, true},
		{"lit column over dark air", false, 0, false},
		{"blocked column over dark air", true, 0, true},
		{"blocked column over sunlit air", true, LIGHT_SUN, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		FakeParent parent;
		u8 below = c.below_light;
		// Y 0 and up is sunlit. Below the block, only column (0, 0) takes the case's light; the
		// others are dark, which agrees with their being blocked.
		parent.node = [below](v3s16 p) {
			if (p.Y >= 0)
				return MapNode(MATERIAL_AIR, LIGHT_SUN);
			return MapNode(MATERIAL_AIR, p.X == 0 && p.Z == 0 ? below : 0);
		};
		MapBlock b(&parent, v3s16(0, 0, 0));
		// Every column but (0, 0) is blocked at the top, so only one column
		// decides.
		MapNode stone(MATERIAL_STONE);
		for (s16 x = 0; x < 16; x++)
		for (s16 z = 0; z < 16; z++)
			if (x != 0 || z != 0)
				b.setNode(v3s16(x, 15, z), stone);
		// Light then ends at Y 6, so the column's bottom is dark and only dark air below agrees
		// with it.
		if (c.solid_inside)
			b.setNode(v3s16(0, 5, 0), stone);
		ModifiedBlocks modified;
		EXPECT_EQ(b.propagateSunlight(modified), c.expected);
	}
}

TEST(MapBlock, UndergroundBlockGetsNoSunWithoutABlockAbove)
{
	for (bool underground : {true, false}) {
		FakeParent parent; // nothing loaded around
		MapBlock b(&parent, v3s16(0, 0, 0));
		b.setUnderground(underground);
		ModifiedBlocks modified;
		EXPECT_TRUE(b.propagateSunlight(modified));
		// With no node above to read, the underground flag alone decides. The call returns true
		// either way, as no loaded node below can disagree.
		u8 expected = underground ? 0 : LIGHT_SUN;
		EXPECT_EQ(b.getNode(v3s16(4, 15, 4)).value().getLight(), expected);
		EXPECT_EQ(b.getNode(v3s16(4, 0, 4)).value().getLight(), expected);
	}
}

TEST(MapBlock, ByteFormatRoundTrips)
{
	FakeParent parent;
	MapBlock b(&parent, v3s16(0, 0, 0));
	// Gives varied materials and params at distinct positions: i = 5 puts material 1 with param 5
	// at (5, 10, 2).
	for (s16 i = 0; i < 16; i++) {
		MapNode n((u8)(i % 4), (u8)i);
		b.setNode(v3s16(i, 15 - i, i / 2), n);
	}
	MapNode glow(MATERIAL_LIGHT, 9);
	b.setNode(v3s16(0, 0, 15), glow);
	b.setUnderground(true);

	// One flag byte plus 4096 nodes, at one byte per node in version 0 and two in version 1.
	EXPECT_EQ(MapBlock::serializedLength(0), 4097u);
	EXPECT_EQ(MapBlock::serializedLength(1), 8193u);

	std::vector<u8> v1(MapBlock::serializedLength(1));
	b.serialize(v1.data(), 1);
	EXPECT_EQ(v1[0], 1);
	// Node (0, 0, 15) is element 15 * 256.
	EXPECT_EQ(v1[1 + 2 * 15 * 256], MATERIAL_LIGHT);
	// Version 1 stores each param right after its material: element 3840 has them at bytes 7681
	// and 7682.
	EXPECT_EQ(v1[2 + 2 * 15 * 256], 9);

	MapBlock copy(&parent, v3s16(5, 5, 5));
	// Cleared first, so the check below shows that loading does not mark the block as changed.
	copy.resetChangedFlag();
	copy.deSerialize(v1.data(), 1);
	EXPECT_FALSE(copy.getChangedFlag());
	EXPECT_TRUE(copy.isUnderground());
	for (s16 z = 0; z < 16; z++)
	for (s16 y = 0; y < 16; y++)
	for (s16 x = 0; x < 16; x++) {
		v3s16 p(x, y, z);
		ASSERT_EQ(copy.getNode(p).value().d, b.getNode(p).value().d);
		ASSERT_EQ(copy.getNode(p).value().param, b.getNode(p).value().param);
	}

	// Version 0 carries the materials and the flag only.
	std::vector<u8> v0(MapBlock::serializedLength(0));
	b.setUnderground(false);
	b.serialize(v0.data(), 0);
	EXPECT_EQ(v0[0], 0);
	EXPECT_EQ(v0[1 + 15 * 256], MATERIAL_LIGHT);
	MapBlock copy0(&parent, v3s16(0, 0, 0));
	// Set to the opposite of the stored flag, so the check proves that loading overwrites it.
	copy0.setUnderground(true);
	copy0.deSerialize(v0.data(), 0);
	EXPECT_FALSE(copy0.isUnderground());
	EXPECT_EQ(copy0.getNode(v3s16(0, 0, 15)).value().d, MATERIAL_LIGHT);
	// The source node had param 9, which version 0 does not store, so it loads as 0.
	EXPECT_EQ(copy0.getNode(v3s16(0, 0, 15)).value().param, 0);

	// Any non-zero first byte reads as underground.
	v0[0] = 0x80;
	copy0.deSerialize(v0.data(), 0);
	EXPECT_TRUE(copy0.isUnderground());
}

TEST(MapBlock, UnknownVersionIsRefused)
{
	FakeParent parent;
	MapBlock b(&parent, v3s16(0, 0, 0));
	// Far shorter than a real block, so the version has to be refused before the data is touched.
	// The value 7 would also read as underground if it were loaded.
	u8 buf[4] = {7, 7, 7, 7};
	struct Case
	{
		std::function<void()> call;
		const char *message;
	};
	const Case cases[] = {
		{[&] { MapBlock::serializedLength(2); },
				"ERROR: serializedLength: MapBlock format not supported"},
		{[&] { b.serialize(buf, 2); }, "ERROR: serialize: MapBlock format not supported"},
		{[&] { b.deSerialize(buf, 2); }, "ERROR: deSerialize: MapBlock format not supported"},
	};
	for (const Case &c : cases) {
		try {
			c.call();
			// Records the failure without ending the test, so the remaining cases still run.
			ADD_FAILURE() << "no exception for " << c.message;
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), c.message);
		}
	}
	EXPECT_EQ(buf[0], 7);
	EXPECT_FALSE(b.isUnderground());
}

TEST(MapBlock, NodeToBlockPositionRoundsDown)
{
	// Negative positions tell rounding down from truncation: block -1 covers -16 to -1, so -17
	// belongs to -2, where truncating -17 / 16 would give -1. The last two pairs are the limits of
	// s16.
	const std::pair<s16, s16> cases[] = {
		{0, 0}, {15, 0}, {16, 1}, {-1, -1}, {-16, -1}, {-17, -2}, {-32, -2}, {-33, -3},
		{32767, 2047}, {-32768, -2048},
	};
	for (auto [node, block] : cases) {
		EXPECT_EQ(getNodeBlockPos(v3s16(node, 0, 0)), v3s16(block, 0, 0)) << node;
		EXPECT_EQ(getNodeBlockPos(v3s16(0, node, node)), v3s16(0, block, block)) << node;
	}
}

