#include "pointing.h"

#include "testmap.h"

#include <gtest/gtest.h>

namespace
{

const MapNode STONE(MATERIAL_STONE, 0);

// A floor of stone one node thick at y = -1 under x, z in -3..3, a stone at
// (0, 1, 3) in front of the player's eyes and one on the floor at
// (2, 0, 1), inside blocks -1..0 on each axis; the block beyond z = 15 is
// missing. At the world's edges, stones at (32767, 1, 0) and
// (-32768, 1, 0), and a stone below the eyes at (32765, 0, 0).
class PointingTest : public testing::Test
{
protected:
	void SetUp() override
	{
		map.loadBlocks(v3s16(-1, -1, -1), v3s16(0, 0, 0));
		map.fill(v3s16(-3, -1, -3), v3s16(3, -1, 3), STONE);
		map.fill(v3s16(0, 1, 3), v3s16(0, 1, 3), STONE);
		map.fill(v3s16(2, 0, 1), v3s16(2, 0, 1), STONE);
		map.loadBlocks(v3s16(2047, 0, 0), v3s16(2047, 0, 0));
		map.loadBlocks(v3s16(-2048, 0, 0), v3s16(-2048, 0, 0));
		map.fill(v3s16(32767, 1, 0), v3s16(32767, 1, 0), STONE);
		map.fill(v3s16(32765, 0, 0), v3s16(32765, 0, 0), STONE);
		map.fill(v3s16(-32768, 1, 0), v3s16(-32768, 1, 0), STONE);
	}

	PointedFace point(v3f player, v3f dir)
	{
		NodeReader reader = [this](v3s16 p) { return map.getNode(p); };
		// The eyes are where the game loop puts them.
		return find_pointed_face(reader, player + v3f(0, 15, 0), dir, player);
	}

	TestMap map;
};

struct PointingCase
{
	const char *name;
	v3f player; // feet, world units
	v3f dir;    // unnormalised; the row is normalised before use
	bool found;
	v3s16 node;
	v3s16 face; // neighbour - node
	bool placeable;
};

// World x of the centre of node 32767 and of node -32768.
const f32 EAST_EDGE = 327670, WEST_EDGE = -327680;

const PointingCase POINTING_CASES[] = {
	{"straight down: the top of the floor, not its bottom", v3f(0, -5, 0), v3f(0, -1, 0),
			true, v3s16(0, -1, 0), v3s16(0, 1, 0), true},
	{"ahead: the near side of the stone", v3f(0, -5, 0), v3f(0, 0, 1), true, v3s16(0, 1, 3),
			v3s16(0, 0, -1), true},
	{"behind: nothing but air", v3f(0, -5, 0), v3f(0, 0, -1), false, {}, {}, false},
	// Down and ahead the segment crosses the floor's top and then the
	// faces between floor nodes further on; the top's centre is nearest.
	{"down and ahead: the floor's top", v3f(0, -5, 0), v3f(0, -3, 4), true, v3s16(0, -1, 2),
			v3s16(0, 1, 0), true},
	// Straight through the stone and on into the floor under it: the
	// stone's top is the nearest of the faces crossed.
	{"a stone on the floor: its top", v3f(20, 15, 10), v3f(0, -1, 0), true, v3s16(2, 0, 1),
			v3s16(0, 1, 0), true},
	{"up: nothing above", v3f(0, -5, 0), v3f(0, 1, 0), false, {}, {}, false},
	// The floor node (3, -1, 3) is searched, but the segment ends 50 units
	// out, above it.
	{"out of reach", v3f(0, 15, 0), v3f(0.8f, -1, 0.9f), false, {}, {}, false},
	{"the missing block beyond is passed over", v3f(0, -5, 150), v3f(0, 0, 1), false, {}, {},
			false},
	{"east edge: the stone's near side", v3f(EAST_EDGE - 20, -5, 0), v3f(1, 0, 0), true,
			v3s16(32767, 1, 0), v3s16(-1, 0, 0), true},
	// From inside the last stone only its face toward the outside is
	// crossed; nothing can go in front of it.
	{"east edge: the face out of the world", v3f(EAST_EDGE, -5, 0), v3f(1, 0, 0), true,
			v3s16(32767, 1, 0), v3s16(1, 0, 0), false},
	{"west edge: the face out of the world", v3f(WEST_EDGE, -5, 0), v3f(-1, 0, 0), true,
			v3s16(-32768, 1, 0), v3s16(-1, 0, 0), false},
	// Beyond the last node the player's node is the last one; the search
	// still ends, and from out there the outward face is the one facing the
	// player.
	{"east, beyond the world: the outward face", v3f(EAST_EDGE + 30, -5, 0), v3f(-1, 0, 0),
			true, v3s16(32767, 1, 0), v3s16(1, 0, 0), false},
	{"east edge, looking down: the stone's top", v3f(32765 * 10, 5, 0), v3f(0, -1, 0), true,
			v3s16(32765, 0, 0), v3s16(0, 1, 0), true},
};

} // namespace

TEST_F(PointingTest, CameraPositionsToPointedFaces)
{
	for (const PointingCase &c : POINTING_CASES) {
		SCOPED_TRACE(c.name);
		v3f dir = c.dir;
		dir.normalize();
		PointedFace face = point(c.player, dir);
		ASSERT_EQ(face.found, c.found);
		if (!c.found)
			continue;
		EXPECT_EQ(face.node, c.node);
		EXPECT_EQ(face.placeable, c.placeable);
		if (c.placeable) {
			EXPECT_EQ(face.neighbour - face.node, c.face);
		}
		// The highlighted box lies on the face the row names.
		v3f centre = v3f(c.node.X, c.node.Y, c.node.Z) * BS;
		v3f outward = v3f(c.face.X, c.face.Y, c.face.Z);
		core::aabbox3d<f32> expected = face_slab(centre, outward);
		EXPECT_EQ(face.box.MinEdge, expected.MinEdge);
		EXPECT_EQ(face.box.MaxEdge, expected.MaxEdge);
	}
}

TEST(FaceSlabTest, ThinBoxOnTheFace)
{
	core::aabbox3d<f32> top = face_slab(v3f(10, 20, 30), v3f(0, 1, 0));
	EXPECT_EQ(top.MinEdge, v3f(5, 25, 25));
	EXPECT_EQ(top.MaxEdge, v3f(15, 25.01f, 35));
	core::aabbox3d<f32> west = face_slab(v3f(0, 0, 0), v3f(-1, 0, 0));
	EXPECT_EQ(west.MinEdge, v3f(-5.01f, -5, -5));
	EXPECT_EQ(west.MaxEdge, v3f(-5, 5, 5));
}
