#include "heightmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace
{

// The comparison is strict, so a height equal to HEIGHT_VALID_MIN counts as unknown.
bool known(f32 h) { return h > HEIGHT_VALID_MIN; }

// The world seed of the heightmaps here.
const u64 SEED = 1;

// The tile's Y goes into the third coordinate and the second stays 0. Equal arguments start equal
// streams, which the draw-counting test relies on.
TerrainRandom tile_stream(u64 seed, v2s16 tile)
{
	return TerrainRandom(seed, TerrainPurpose::MASTER_TILE, v3s16(tile.X, 0, tile.Y));
}

// A parent that knows the heights it has been given and records every
// write it receives.
class RecordingParent : public Heightmap
{
public:
	f32 getGroundHeight(v2s16 p, bool) override
	{
		auto i = heights.find({p.X, p.Y});
		return i == heights.end() ? HEIGHT_UNKNOWN : i->second;
	}
	bool setGroundHeight(v2s16 p, f32 y, bool) override
	{
		writes[{p.X, p.Y}] = y;
		return true;
	}

	std::map<std::pair<int, int>, f32> heights;
	std::map<std::pair<int, int>, f32> writes;
};

void expect_all_known(const FixedHeightmap &hm)
{
	// Both loops include b itself, because the far border belongs to the tile.
	s16 b = hm.getBlockSize();
	for (s16 y = 0; y <= b; y++)
	for (s16 x = 0; x <= b; x++)
		EXPECT_TRUE(known(hm.getHeight(v2s16(x, y)))) << x << "," << y;
}

TEST(FixedHeightmap, NewTileKnowsNothingInsideOrOutside)
{
	FixedHeightmap hm(nullptr, v2s16(0, 0), 4);
	for (s16 y = -1; y <= 5; y++)
	for (s16 x = -1; x <= 5; x++)
		EXPECT_FALSE(known(hm.getGroundHeight(v2s16(x, y), true)));
	EXPECT_FALSE(hm.setGroundHeight(v2s16(5, 0), 1.0f));
	EXPECT_FALSE(hm.setGroundHeight(v2s16(0, -1), 1.0f));
}

TEST(FixedHeightmap, RefusesTileSizesThatAreNotPowersOfTwo)
{
	// 2048 is a power of two but is refused for its size; 1024 below is still accepted, and so is
	// 1, the smallest tile.
	for (s16 size : {0, -4, 3, 6, 12, 17, 2048}) {
		EXPECT_THROW(FixedHeightmap(nullptr, v2s16(0, 0), size), InvalidTileSizeException) << size;
		EXPECT_THROW(UnlimitedHeightmap(size, 1, 1, 0, SEED), InvalidTileSizeException) << size;
	}
	for (s16 size : {1, 2, 16, 1024})
		EXPECT_NO_THROW(FixedHeightmap(nullptr, v2s16(0, 0), size)) << size;
}

TEST(FixedHeightmap, FlatCornersWithoutRandomnessGiveKnownValues)
{
	RecordingParent parent;
	FixedHeightmap hm(&parent, v2s16(0, 0), 4);
	// The last two values land on the corners at Y = 4, so the tile rises along Y. With an
	// amplitude of 0 the drawn numbers add nothing and each point is a plain average.
	const f32 corners[4] = {0, 0, 1, 1};
	TerrainRandom random = tile_stream(SEED, v2s16(0, 0));
	hm.generateContinued(0, 0.5f, corners, random);

	EXPECT_EQ(hm.getHeight(v2s16(0, 0)), 0.0f);
	EXPECT_EQ(hm.getHeight(v2s16(4, 0)), 0.0f);
	EXPECT_EQ(hm.getHeight(v2s16(4, 4)), 1.0f);
	EXPECT_EQ(hm.getHeight(v2s16(0, 4)), 1.0f);
	// The centre is the mean of the four corners, (0 + 0 + 1 + 1) / 4. A point on the border has
	// just three neighbours here, as this parent knows nothing outside: (2,0) = (0 + 0 + 1/2) / 3
	// = 1/6.
	EXPECT_FLOAT_EQ(hm.getHeight(v2s16(2, 2)), 0.5f);
	// (1,0) averages (2,0) = 1/6, (1,1) = 7/24 and (0,0) = 0.
	EXPECT_NEAR(hm.getHeight(v2s16(1, 0)), 0.1528f, 0.001f);
	// Averages (4,2) = 1/2, (4,4) = 1 and (3,3) = 17/24, which gives about 0.736.
	EXPECT_NEAR(hm.getHeight(v2s16(4, 3)), 0.74f, 0.01f);
	expect_all_known(hm);

	// Every border point but the corners went to the parent too, with the
	// tile's own value.
	EXPECT_EQ(parent.writes.size(), 12u);
	// The 12 writes are the 5 * 5 - 3 * 3 = 16 border points less the 4 corners.
	for (auto &w : parent.writes)
		EXPECT_EQ(w.second, hm.getHeight(v2s16(w.first.first, w.first.second)));
}

TEST(FixedHeightmap, DrawsOneRandomNumberPerGeneratedPoint)
{
	struct Case
	{
		// The expected count is (size + 1) * (size + 1) - 4, for example 17 * 17 - 4 = 285 for
		// size 16.
		s16 size;
		int draws; // every point but the four corners
	} cases[] = {{1, 0}, {2, 5}, {4, 21}, {16, 285}};
	for (const Case &c : cases) {
		TerrainRandom random = tile_stream(7, v2s16(0, 0));
		FixedHeightmap hm(nullptr, v2s16(0, 0), c.size);
		const f32 corners[4] = {0, 0, 0, 0};
		hm.generateContinued(0, 0.5f, corners, random);
		TerrainRandom again = tile_stream(7, v2s16(0, 0));
		// Skipping exactly that many numbers in an equal stream must bring both to the same place,
		// so the next number of each is compared. The draws are used up even though the amplitude
		// is 0.
		for (int i = 0; i < c.draws; i++)
			again.next();
		EXPECT_EQ(random.next(), again.next()) << c.size;
		expect_all_known(hm);
		// randmax 0 keeps flat corners flat however the draws fell.
		EXPECT_EQ(hm.getHeight(v2s16(c.size / 2, c.size / 2)), 0.0f);
	}
}

TEST(FixedHeightmap, SeededGenerationIsReproducibleAndBounded)
{
	const f32 corners[4] = {3, -2, 5, 0};
	FixedHeightmap a(nullptr, v2s16(0, 0), 16), b(nullptr, v2s16(0, 0), 16),
			other(nullptr, v2s16(0, 0), 16);
	TerrainRandom stream_a = tile_stream(1234, v2s16(0, 0));
	TerrainRandom stream_b = tile_stream(1234, v2s16(0, 0));
	TerrainRandom stream_other = tile_stream(1235, v2s16(0, 0));
	a.generateContinued(2.0f, 0.2f, corners, stream_a);
	b.generateContinued(2.0f, 0.2f, corners, stream_b);
	other.generateContinued(2.0f, 0.2f, corners, stream_other);
	bool differs_from_flat = false, differs_from_other = false;
	for (s16 y = 0; y <= 16; y++)
	for (s16 x = 0; x <= 16; x++) {
		f32 h = a.getHeight(v2s16(x, y));
		EXPECT_EQ(h, b.getHeight(v2s16(x, y)));
		// Offsets shrink by the factor per pass: 2 + 0.4 + 0.08 + 0.016.
		EXPECT_GE(h, -2 - 2.5f);
		// Averaging cannot leave the corners' range of -2 to 5, and the offsets of the four passes
		// sum to at most 2.496, hence the margin of 2.5 on both sides.
		EXPECT_LE(h, 5 + 2.5f);
		differs_from_flat |= h != 0;
		differs_from_other |= h != other.getHeight(v2s16(x, y));
	}
	EXPECT_TRUE(differs_from_flat);
	EXPECT_TRUE(differs_from_other);
}

TEST(FixedHeightmap, CornersComeFromTheParentWhenItKnowsThem)
{
	RecordingParent parent;
	// The tile at (1, 1) of size 4 covers parent points 4..8; the parent
	// knows the ring of points around and on its border.
	for (int y = 3; y <= 9; y++)
	for (int x = 3; x <= 9; x++)
		parent.heights[{x, y}] = 10.0f + x + 100 * y;
	FixedHeightmap hm(&parent, v2s16(1, 1), 4);
	// Far from each height the parent knows, the smallest of which is 10 + 3 + 300 = 313, so a
	// corner taken from the arguments would stand out.
	const f32 corners[4] = {-50, -50, -50, -50};
	TerrainRandom random = tile_stream(SEED, v2s16(1, 1));
	hm.generateContinued(0, 0.5f, corners, random);
	// Low corners read the row or column just outside; the later edge
	// (the X edges) wins.
	EXPECT_EQ(hm.getHeight(v2s16(0, 0)), 10.0f + 3 + 100 * 4);
	// On the high side the parent's point on the border itself is read: local (4,0) is parent
	// point (8,4), which holds 418. The low corner above took its height from (3,4) instead, which
	// holds 413.
	EXPECT_EQ(hm.getHeight(v2s16(4, 0)), 10.0f + 8 + 100 * 4);
	EXPECT_EQ(hm.getHeight(v2s16(4, 4)), 10.0f + 8 + 100 * 8);
	EXPECT_EQ(hm.getHeight(v2s16(0, 4)), 10.0f + 3 + 100 * 8);

	// A parent knowing only one corner leaves the others to the arguments.
	RecordingParent sparse;
	sparse.heights[{4, 0}] = 9.0f;
	FixedHeightmap hm2(&sparse, v2s16(0, 0), 4);
	// The stream has already been drawn from, which does not matter while the amplitude is 0.
	hm2.generateContinued(0, 0.5f, corners, random);
	EXPECT_EQ(hm2.getHeight(v2s16(4, 0)), 9.0f);
	EXPECT_EQ(hm2.getHeight(v2s16(0, 0)), -50.0f);
	EXPECT_EQ(hm2.getHeight(v2s16(4, 4)), -50.0f);
}

TEST(FixedHeightmap, KeptHeightsSurviveGenerationAndAreNotWrittenBack)
{
	RecordingParent parent;
	// The parent knows the whole shared high X edge with other values.
	for (int y = 0; y <= 4; y++)
		parent.heights[{4, y}] = -7.0f;
	FixedHeightmap hm(&parent, v2s16(0, 0), 4);
	for (s16 y = 0; y <= 4; y++)
		hm.keepHeight(v2s16(4, y), 20.0f + y);
	EXPECT_FALSE(hm.keepHeight(v2s16(5, 0), 1));
	const f32 corners[4] = {0, 0, 0, 0};
	TerrainRandom random = tile_stream(SEED, v2s16(0, 0));
	hm.generateContinued(0, 0.5f, corners, random);
	for (s16 y = 0; y <= 4; y++) {
		EXPECT_EQ(hm.getHeight(v2s16(4, y)), 20.0f + y) << y;
		EXPECT_EQ(parent.writes.count({4, y}), 0u) << y;
	}
	// The rest continues the kept edge: the middle of the tile lies between
	// the low corners (0) and the kept edge.
	EXPECT_GT(hm.getHeight(v2s16(2, 2)), 0.0f);
	EXPECT_LT(hm.getHeight(v2s16(2, 2)), 22.0f);
	// Points that are not kept are still written to the parent.
	EXPECT_EQ(parent.writes.count({2, 4}), 1u);

	// Forgotten after one generation: the edge is generated again.
	hm.generateContinued(0, 0.5f, corners, random);
	EXPECT_NE(hm.getHeight(v2s16(4, 2)), 22.0f);
	EXPECT_EQ(parent.writes.count({4, 2}), 1u);
}

// Heights are stored as big-endian signed 32-bit thousandths, row by row along X. A tile of size
// 16 takes 17 * 17 * 4 = 1156 bytes, and the point (x, y) starts at byte 4 * (17 * y + x).
TEST(FixedHeightmap, ByteFormat)
{
	EXPECT_EQ(FixedHeightmap::serializedLength(1, 16), 1156u);
	FixedHeightmap hm(nullptr, v2s16(0, 0), 16);
	EXPECT_EQ(hm.serializedLength(1), 1156u);
	hm.setGroundHeight(v2s16(0, 0), -1.5f);
	hm.setGroundHeight(v2s16(1, 0), 0.0004f);
	hm.setGroundHeight(v2s16(2, 0), 1.2349f);
	hm.setGroundHeight(v2s16(3, 0), -0.0009f);
	hm.setGroundHeight(v2s16(16, 16), 2147483.0f);
	hm.setGroundHeight(v2s16(0, 1), 1e12f);
	u8 buf[1156];
	hm.serialize(buf, 1);
	// -1.5 is stored as -1500, which is 0xfffffa24 in two's complement.
	const u8 minus_one_and_half[4] = {0xff, 0xff, 0xfa, 0x24};
	EXPECT_EQ(memcmp(buf, minus_one_and_half, 4), 0);
	EXPECT_EQ(readU32(&buf[4]), 0u);
	EXPECT_EQ((s32)readU32(&buf[8]), 1234); // truncated, not rounded
	// -0.0009 scales to -0.9 and is cut toward zero, so it gives 0 and not -1.
	EXPECT_EQ((s32)readU32(&buf[12]), 0);
	// Values that do not fit the stored range are clamped, including the
	// "no height" marker of a tile that was never generated.
	EXPECT_EQ((s32)readU32(&buf[4 * 17]), INT32_MAX);
	EXPECT_EQ((s32)readU32(&buf[16]), INT32_MIN);

	FixedHeightmap copy(nullptr, v2s16(0, 0), 16);
	copy.deSerialize(buf, 1);
	EXPECT_EQ(copy.getHeight(v2s16(0, 0)), -1.5f);
	EXPECT_EQ(copy.getHeight(v2s16(1, 0)), 0.0f);
	// 2147483000 still fits a signed 32-bit integer, but floats of that size are 128 apart, so the
	// height may come back a fraction off.
	EXPECT_NEAR(copy.getHeight(v2s16(16, 16)), 2147483.0f, 1.0f);

	struct Case
	{
		const char *message;
		void (*call)(FixedHeightmap &, u8 *, u8);
	} cases[] = {
		{"ERROR: serializedLength: FixedHeightmap format not supported",
				[](FixedHeightmap &h, u8 *, u8 v) { h.serializedLength(v); }},
		{"ERROR: serialize: FixedHeightmap format not supported",
				[](FixedHeightmap &h, u8 *b, u8 v) { h.serialize(b, v); }},
		{"ERROR: deSerialize: FixedHeightmap format not supported",
				[](FixedHeightmap &h, u8 *b, u8 v) { h.deSerialize(b, v); }},
	};
	for (const Case &c : cases) {
		// The versions on either side of the supported 1.
		for (u8 version : {0, 2}) {
			try {
				c.call(copy, buf, version);
				ADD_FAILURE() << c.message;
			} catch (VersionMismatchException &e) {
				EXPECT_STREQ(e.what(), c.message);
			}
		}
	}
	// The refused reads have left the heights loaded earlier in place.
	EXPECT_EQ(copy.getHeight(v2s16(0, 0)), -1.5f);
}

// A tile of size 1 prints as two rows of two points, Y = 0 first, with a dash for an unknown
// height. 2.25 lies exactly between two one-decimal values and comes out as 2.2.
TEST(FixedHeightmap, Print)
{
	FixedHeightmap hm(nullptr, v2s16(0, 0), 1);
	hm.setGroundHeight(v2s16(1, 0), 2.25f);
	hm.setGroundHeight(v2s16(0, 1), -3.0f);
	testing::internal::CaptureStdout();
	hm.print();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
			"FixedHeightmap::print(): size is 2x2\n"
			"  -    2.2  \n"
			"-3.0    -   \n");
}

TEST(WrapperHeightmap, ForwardsBothWays)
{
	RecordingParent target;
	target.heights[{-3, 7}] = 4.5f;
	WrapperHeightmap wrapper(&target);
	// Going through the base class checks that the wrapper overrides the virtual methods and is
	// not merely called by name.
	Heightmap *hm = &wrapper;
	EXPECT_EQ(hm->getGroundHeight(v2s16(-3, 7), false), 4.5f);
	EXPECT_FALSE(known(hm->getGroundHeight(v2s16(0, 0), true)));
	hm->setGroundHeight(v2s16(1, 2), 8.0f, true);
	EXPECT_EQ(target.writes.at({1, 2}), 8.0f);
}

// Each EXPECT_DEATH runs its statement in a child process and matches the text against that
// child's standard error, so the test goes on after the assertion fires.
TEST(HeightmappishDeathTest, StubsStopThePrograms)
{
	Heightmappish stub;
	// The stub's line goes to standard output; the assertion names it.
	EXPECT_DEATH(stub.getGroundHeight(v2s16(0, 0), false), "Heightmappish::getGroundHeight");
	EXPECT_DEATH(stub.setGroundHeight(v2s16(0, 0), 1, false), "Heightmappish::setGroundHeight");
	// A tile's three-argument setter is the stub as well.
	FixedHeightmap tile(nullptr, v2s16(0, 0), 2);
	Heightmap *hm = &tile;
	EXPECT_DEATH(hm->setGroundHeight(v2s16(0, 0), 1, false), "Heightmappish::setGroundHeight");
}

/*
	UnlimitedHeightmap
*/

TEST(UnlimitedHeightmap, TilePositionsRoundTowardNegativeInfinity)
{
	// Plain integer division would cut toward zero and put both -1 and 1 into tile 0. Rounding
	// down puts -16 to -1 into tile -1 and -17 into tile -2, and has to hold at both ends of the
	// s16 range as well.
	struct Case
	{
		s16 blocksize, p, tile;
	} cases[] = {
		{16, 0, 0}, {16, 15, 0}, {16, 16, 1}, {16, -1, -1}, {16, -16, -1}, {16, -17, -2},
		{4, 3, 0}, {4, 4, 1}, {4, -1, -1}, {4, -4, -1}, {4, -5, -2},
		{16, -32768, -2048}, {16, 32767, 2047},
	};
	for (const Case &c : cases) {
		UnlimitedHeightmap hm(c.blocksize, 0, 0, 0, SEED);
		EXPECT_EQ(hm.tilePos(v2s16(c.p, c.p)), v2s16(c.tile, c.tile)) << c.blocksize << " " << c.p;
	}
}

TEST(UnlimitedHeightmap, GeneratesMissingTilesOnDemand)
{
	UnlimitedHeightmap hm(4, 0, 0, 5, SEED);
	EXPECT_EQ(hm.getHeightmap(v2s16(0, 0), false), nullptr);
	EXPECT_FALSE(known(hm.getGroundHeight(v2s16(2, 2), false)));
	EXPECT_EQ(hm.getTileCount(), 0u);

	for (s16 y = 0; y <= 4; y++)
	for (s16 x = 0; x <= 4; x++)
		EXPECT_EQ(hm.getGroundHeight(v2s16(x, y), true), 5.0f);
	EXPECT_EQ(hm.getTileCount(), 4u);
	for (v2s16 t : {v2s16(0, 0), v2s16(1, 0), v2s16(0, 1), v2s16(1, 1)})
		EXPECT_NO_THROW(hm.getHeightmap(t, false));
	FixedHeightmap *first = hm.getHeightmap(v2s16(0, 0), false);
	for (s16 y = 0; y <= 4; y++)
	for (s16 x = 0; x <= 4; x++)
		EXPECT_EQ(first->getHeight(v2s16(x, y)), 5.0f);

	first->setGroundHeight(v2s16(0, 3), 234.01f);
	EXPECT_NEAR(hm.getGroundHeight(v2s16(0, 3), false), 234.01f, 0.001f);
}

TEST(UnlimitedHeightmap, SharedPointsFallBackToTheNeighbouringTiles)
{
	UnlimitedHeightmap hm(4, 0, 0, 1, SEED);
	// Point -1 lies in tile -1 at local position -1 - (-1 * 4) = 3, on both axes.
	hm.getGroundHeight(v2s16(-1, -1), true);
	EXPECT_NE(hm.getHeightmap(v2s16(-1, -1), false), nullptr);
	hm.getHeightmap(v2s16(-1, -1), false)->setGroundHeight(v2s16(3, 3), 77);
	EXPECT_EQ(hm.getGroundHeight(v2s16(-1, -1), false), 77.0f);

	// (4, 0) is (0,0) of tile (1,0), (4,0) of (0,0), (0,4) of (1,-1) and
	// (4,4) of (0,-1), looked at in that order.
	struct Step
	{
		v2s16 tile, local;
	} steps[] = {
		{v2s16(1, 0), v2s16(0, 0)},
		{v2s16(0, 0), v2s16(4, 0)},
		{v2s16(1, -1), v2s16(0, 4)},
		{v2s16(0, -1), v2s16(4, 4)},
	};
	// The four tiles are made before a height is set, so that no generation comes between setting
	// the heights and reading them.
	for (const Step &step : steps)
		hm.getHeightmap(step.tile, true);
	for (int i = 0; i < 4; i++)
		hm.getHeightmap(steps[i].tile, false)->setGroundHeight(steps[i].local, 10.0f + i);
	// Each round reads the first tile that still knows the point and then makes it forget, so the
	// answers run 10, 11, 12, 13 and end in an unknown height.
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(hm.getGroundHeight(v2s16(4, 0), false), 10.0f + i) << i;
		hm.getHeightmap(steps[i].tile, false)->setGroundHeight(steps[i].local, HEIGHT_UNKNOWN);
	}
	EXPECT_FALSE(known(hm.getGroundHeight(v2s16(4, 0), false)));
}

TEST(UnlimitedHeightmap, SetWritesEveryTileHoldingThePoint)
{
	UnlimitedHeightmap hm(4, 0, 0, 1, SEED);
	FixedHeightmap *t00 = hm.getHeightmap(v2s16(0, 0), true);
	FixedHeightmap *t11 = hm.getHeightmap(v2s16(1, 1), true);
	ASSERT_EQ(hm.getTileCount(), 2u);
	// Point (4,4) is a corner shared by four tiles. Without permission to generate, the two that
	// exist are written and the other two are not created.
	hm.setGroundHeight(v2s16(4, 4), 3.5f, false);
	EXPECT_EQ(t00->getHeight(v2s16(4, 4)), 3.5f);
	EXPECT_EQ(t11->getHeight(v2s16(0, 0)), 3.5f);
	EXPECT_EQ(hm.getTileCount(), 2u);
	// Nowhere to write: silently nothing.
	EXPECT_NO_THROW(hm.setGroundHeight(v2s16(-100, 50), 1, false));
	EXPECT_EQ(hm.getTileCount(), 2u);

	// With permission to generate, the missing holders are created first. (1,1) exists already, so
	// three are added to the two.
	hm.setGroundHeight(v2s16(8, 4), 6.0f, true);
	EXPECT_EQ(hm.getTileCount(), 5u); // (2,1), (1,1), (2,0), (1,0) all hold it
	EXPECT_EQ(hm.getHeightmap(v2s16(1, 0), false)->getHeight(v2s16(4, 4)), 6.0f);
	EXPECT_EQ(hm.getHeightmap(v2s16(2, 1), false)->getHeight(v2s16(0, 0)), 6.0f);
}

TEST(UnlimitedHeightmap, NeighbouringTilesAgreeOnTheirSharedEdges)
{
	UnlimitedHeightmap hm(16, 42.0f, 0.6f, 0.0f, SEED);
	// Grow in an order that generates tiles next to existing ones on every
	// side.
	const v2s16 tiles[] = {v2s16(0, 0), v2s16(1, 1), v2s16(1, 0), v2s16(-1, 0), v2s16(0, 1), v2s16(0, -1)};
	for (v2s16 t : tiles)
		hm.getHeightmap(t, true);
	for (auto pair : {std::make_pair(v2s16(0, 0), v2s16(1, 0)), std::make_pair(v2s16(-1, 0), v2s16(0, 0)),
			     std::make_pair(v2s16(0, 1), v2s16(1, 1))}) {
		FixedHeightmap *left = hm.getHeightmap(pair.first, false);
		FixedHeightmap *right = hm.getHeightmap(pair.second, false);
		// The end points are left out: a tile's low corners take their heights from parent points
		// just outside it, and corners are not written back, so neighbours need not agree there.
		for (s16 y = 1; y < 16; y++)
			EXPECT_EQ(left->getHeight(v2s16(16, y)), right->getHeight(v2s16(0, y))) << y;
	}
	for (auto pair : {std::make_pair(v2s16(0, -1), v2s16(0, 0)), std::make_pair(v2s16(0, 0), v2s16(0, 1)),
			     std::make_pair(v2s16(1, 0), v2s16(1, 1))}) {
		FixedHeightmap *low = hm.getHeightmap(pair.first, false);
		FixedHeightmap *high = hm.getHeightmap(pair.second, false);
		for (s16 x = 1; x < 16; x++)
			EXPECT_EQ(low->getHeight(v2s16(x, 16)), high->getHeight(v2s16(x, 0))) << x;
	}
	for (v2s16 t : tiles)
	for (s16 y = 0; y < 16; y++)
	for (s16 x = 0; x < 16; x++) {
		f32 h = hm.getGroundHeight(v2s16(t.X * 16 + x, t.Y * 16 + y), false);
		EXPECT_TRUE(known(h)) << x << "," << y;
		EXPECT_LT(std::abs(h), 1000.0f);
	}
}

// A tile draws from its world's seed at its own position: the same seed
// gives the same tile, whatever was made elsewhere before it (nothing that
// touches it), and another seed another tile.
TEST(UnlimitedHeightmap, TilesFollowTheSeedAndTheirPosition)
{
	// Copies the tile's 17 * 17 heights, both borders included. The tile must exist already, as
	// the lookup does not generate and would throw.
	auto heights = [](UnlimitedHeightmap &hm, v2s16 t) {
		std::vector<f32> out;
		FixedHeightmap *tile = hm.getHeightmap(t, false);
		for (s16 y = 0; y <= 16; y++)
		for (s16 x = 0; x <= 16; x++)
			out.push_back(tile->getHeight(v2s16(x, y)));
		return out;
	};
	UnlimitedHeightmap alone(16, 42.0f, 0.6f, 0.0f, 77), after_others(16, 42.0f, 0.6f, 0.0f, 77),
			other_seed(16, 42.0f, 0.6f, 0.0f, 78);
	const v2s16 t(5, -3);
	alone.getHeightmap(t, true);
	for (v2s16 far : {v2s16(0, 0), v2s16(1, 0), v2s16(-7, 9)})
		after_others.getHeightmap(far, true);
	after_others.getHeightmap(t, true);
	other_seed.getHeightmap(t, true);
	EXPECT_EQ(heights(alone, t), heights(after_others, t));
	EXPECT_NE(heights(alone, t), heights(other_seed, t));
	// Tiles of one heightmap do not repeat one another.
	after_others.getHeightmap(t + v2s16(0, 5), true);
	// The other tile is (5, 2), five tiles away, so the two share no border and the difference
	// comes from their positions alone.
	EXPECT_NE(heights(after_others, t), heights(after_others, t + v2s16(0, 5)));
}

std::string serialized(const UnlimitedHeightmap &hm)
{
	SharedBuffer<u8> buf = hm.serialize(1);
	// The length is passed explicitly because the bytes contain zeros, and the copy is made while
	// the buffer is still alive.
	return std::string((const char *)*buf, buf.getSize());
}

TEST(UnlimitedHeightmap, SerializesHeaderAndTilesInKeyOrder)
{
	UnlimitedHeightmap empty(16, 42.0f, 0.6f, 0.0f, SEED);
	std::string bytes = serialized(empty);
	// The header is a 16-bit tile size, then amplitude, factor and base value in thousandths, then
	// the tile count, each of 32 bits: 2 + 4 * 4 = 18 bytes.
	ASSERT_EQ(bytes.size(), 18u);
	const u8 *b = (const u8 *)bytes.data();
	EXPECT_EQ(readU16(&b[0]), 16u);
	EXPECT_EQ(readU32(&b[2]), 42000u);
	EXPECT_EQ(readU32(&b[6]), 600u);
	EXPECT_EQ(readU32(&b[10]), 0u);
	EXPECT_EQ(readU32(&b[14]), 0u);
	EXPECT_THROW(empty.serialize(0), VersionMismatchException);

	UnlimitedHeightmap hm(4, 10.0f, 0.5f, -2.0f, SEED);
	for (v2s16 t : {v2s16(1, 0), v2s16(-1, 5), v2s16(0, 0), v2s16(-1, -1)})
		hm.getHeightmap(t, true);
	bytes = serialized(hm);
	// A tile entry is a position of 4 bytes followed by 5 * 5 heights of 4 bytes each, 104 in all.
	ASSERT_EQ(bytes.size(), 18u + 4 * (4 + 100));
	b = (const u8 *)bytes.data();
	EXPECT_EQ((s32)readU32(&b[10]), -2000);
	// Sorted by X first and then by Y, whatever order the tiles were made in, so equal maps give
	// equal bytes.
	const v2s16 order[4] = {v2s16(-1, -1), v2s16(-1, 5), v2s16(0, 0), v2s16(1, 0)};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(readV2S16(&b[18 + i * 104]), order[i]);

	std::istringstream is(bytes);
	std::unique_ptr<UnlimitedHeightmap> copy(UnlimitedHeightmap::deSerialize(is, 1, SEED));
	EXPECT_EQ(copy->getBlockSize(), 4);
	EXPECT_EQ(copy->getTileCount(), 4u);
	for (v2s16 t : order)
	for (s16 y = 0; y <= 4; y++)
	for (s16 x = 0; x <= 4; x++)
		EXPECT_NEAR(copy->getHeightmap(t, false)->getHeight(v2s16(x, y)),
				hm.getHeightmap(t, false)->getHeight(v2s16(x, y)), 0.001f);
	// Saving what was loaded gives the same bytes: heights do not creep.
	EXPECT_EQ(serialized(*copy), bytes);
}

TEST(UnlimitedHeightmap, DeserializeKeepsTheFirstOfDuplicateTiles)
{
	UnlimitedHeightmap hm(1, 1, 1, 0, SEED);
	hm.getHeightmap(v2s16(2, 2), true)->setGroundHeight(v2s16(0, 0), 7);
	std::string one = serialized(hm);
	std::string tile = one.substr(18);
	// The header without its count, a big-endian count of 2, then the same entry twice. The
	// literal's length is given because it begins with zero bytes.
	std::string two = one.substr(0, 14) + std::string("\0\0\0\2", 4) + tile + tile;
	// The second entry at the same position carries another height.
	two[two.size() - 16 + 3] = 0x01;
	std::istringstream is(two);
	std::unique_ptr<UnlimitedHeightmap> copy(UnlimitedHeightmap::deSerialize(is, 1, SEED));
	EXPECT_EQ(copy->getTileCount(), 1u);
	EXPECT_EQ(copy->getHeightmap(v2s16(2, 2), false)->getHeight(v2s16(0, 0)), 7.0f);
}

TEST(UnlimitedHeightmap, DeserializeRefusesBadInput)
{
	UnlimitedHeightmap hm(4, 1, 1, 0, SEED);
	for (s16 x = 0; x < 3; x++)
		hm.getHeightmap(v2s16(x, 0), true);
	std::string bytes = serialized(hm);
	const char *short_input = "UnlimitedHeightmap::deSerialize: no enough input data";

	std::string bad_size = bytes;
	// Byte 1 is the low byte of the big-endian tile size, so this turns 4 into 6, which is not a
	// power of two.
	bad_size[1] = 6;
	std::string zero_size = bytes;
	zero_size[1] = 0;
	std::string many_tiles = bytes;
	// Byte 14 is the highest byte of the tile count, which grows from 3 to 0x7f000003 while the
	// data still ends after three tiles.
	many_tiles[14] = 0x7f;
	struct Case
	{
		std::string input;
		const char *message;
	} cases[] = {
		{"", short_input},
		{bytes.substr(0, 17), short_input},
		{bytes.substr(0, 18 + 2 * 104 + 50), short_input}, // inside the third tile
		{bytes.substr(0, bytes.size() - 1), short_input},
		{many_tiles, short_input},
		{bad_size, "UnlimitedHeightmap::deSerialize: invalid tile size"},
		{zero_size, "UnlimitedHeightmap::deSerialize: invalid tile size"},
	};
	for (const Case &c : cases) {
		std::istringstream is(c.input);
		try {
			// The caller owns the returned map, so one that is returned instead of refused is
			// freed here before the failure is reported.
			delete UnlimitedHeightmap::deSerialize(is, 1, SEED);
			ADD_FAILURE() << c.input.size();
		} catch (SerializationError &e) {
			EXPECT_STREQ(e.what(), c.message) << c.input.size();
		}
	}
	std::istringstream is(bytes);
	try {
		// These bytes loaded under version 1 would be valid, so the version alone causes the
		// refusal.
		UnlimitedHeightmap::deSerialize(is, 2, SEED);
		ADD_FAILURE();
	} catch (VersionMismatchException &e) {
		EXPECT_STREQ(e.what(), "ERROR: deSerialize: UnlimitedHeightmap format not supported");
	}
}

TEST(UnlimitedHeightmap, DamagedParametersStillGiveKnownHeights)
{
	// Amplitude and factor at the largest storable values, a tile beyond
	// the coordinate range, and one tile at the origin.
	u8 head[18];
	writeU16(&head[0], 16);
	writeU32(&head[2], (u32)INT32_MAX);
	writeU32(&head[6], (u32)INT32_MAX);
	writeU32(&head[10], (u32)INT32_MIN);
	writeU32(&head[14], 2);
	std::string bytes((const char *)head, 18);
	std::string tile(1156, '\0');
	u8 pos[4];
	writeV2S16(pos, v2s16(3000, 0));
	bytes += std::string((const char *)pos, 4) + tile;
	writeV2S16(pos, v2s16(0, 0));
	bytes += std::string((const char *)pos, 4) + tile;
	std::istringstream is(bytes);
	std::unique_ptr<UnlimitedHeightmap> hm(UnlimitedHeightmap::deSerialize(is, 1, SEED));
	EXPECT_EQ(hm->getTileCount(), 1u);
	EXPECT_EQ(hm->getHeightmap(v2s16(3000, 0), false), nullptr);
	for (v2s16 p : {v2s16(20, 20), v2s16(-40, 7), v2s16(100, -100)}) {
		f32 h = hm->getGroundHeight(p, true);
		EXPECT_TRUE(known(h)) << p.X << "," << p.Y;
		EXPECT_LE(std::abs(h), HEIGHT_GENERATED_MAX);
	}
}

TEST(UnlimitedHeightmap, Print)
{
	UnlimitedHeightmap hm(1, 0, 0, 1.5f, SEED);
	testing::internal::CaptureStdout();
	hm.print();
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "UnlimitedHeightmap::print(): empty.\n");

	// A tile of size 1 at (-1,0) holds the points from (-1,0) to (0,1), so the printed range
	// includes its far border. Amplitude 0 leaves the base value of 1.5 at each point.
	hm.getHeightmap(v2s16(-1, 0), true);
	testing::internal::CaptureStdout();
	hm.print();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
			"UnlimitedHeightmap::print(): from (-1,0) to (0,1)\n"
			" 1.5   1.5  \n"
			" 1.5   1.5  \n");
}

} // namespace
