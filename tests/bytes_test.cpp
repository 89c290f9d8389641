/*
 * Pins the byte layout of the integer and vector helpers and the reference counting of
 * SharedBuffer. Layout is checked against literal bytes as well as by round trips, since a reader
 * and writer wrong in the same way would still agree. The buffer tests follow the count through
 * copies, assignment and destruction.
 */
#include "bytes.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Bytes, IntegersAreBigEndian)
{
	u8 b[4];
	writeU16(b, 258);
	EXPECT_EQ(b[0], 0x01);
	EXPECT_EQ(b[1], 0x02);
	EXPECT_EQ(readU16(b), 258);

	const u8 src[4] = {0x01, 0x02, 0x03, 0x04};
	EXPECT_EQ(readU32(src), 0x01020304u);
	writeU32(b, readU32(src));
	EXPECT_EQ(std::vector<u8>(b, b + 4), std::vector<u8>(src, src + 4));

	writeU8(b, 0xab);
	EXPECT_EQ(readU8(b), 0xab);
}

TEST(Bytes, RoundTripsKeepEveryValue)
{
	const u32 values[] = {0, 1, 0x7f, 0x80, 0xff, 0x100, 0xffff, 0x10000, 0x7fffffff, 0x80000000,
			0xfffffffe, 0xffffffff};
	for (u32 v : values) {
		u8 b[4];
		writeU32(b, v);
		EXPECT_EQ(readU32(b), v);
		// The cast keeps the low 16 bits, so 0x10000 is written as 0.
		writeU16(b, (u16)v);
		EXPECT_EQ(readU16(b), (u16)v);
	}
}

TEST(Bytes, SignedValuesTravelAsTwosComplement)
{
	u8 b[12];
	// As 16 bits, -2 is 65536 - 2 = 65534, or 0xfffe, high byte first.
	const u8 v2[4] = {0xff, 0xfe, 0x00, 0x05};
	EXPECT_EQ(readV2S16(v2), v2s16(-2, 5));
	writeV2S16(b, v2s16(-2, 5));
	EXPECT_EQ(std::vector<u8>(b, b + 4), std::vector<u8>(v2, v2 + 4));

	writeU16(b, (u16)(s16)-1);
	EXPECT_EQ(b[0], 0xff);
	EXPECT_EQ(b[1], 0xff);
	EXPECT_EQ((s16)readU16(b), -1);

	v3s32 v(-1, 0, 2147483647);
	writeV3S32(b, v);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(b[i], 0xff);
	EXPECT_EQ(readV3S32(b), v);
	writeV3S32(b, v3s32(-2147483647 - 1, 1, -100));
	EXPECT_EQ(readV3S32(b), v3s32(-2147483647 - 1, 1, -100));
}

TEST(SharedBuffer, CopiesShareOneArrayFreedWithTheLast)
{
	SharedBuffer<u8> *a = new SharedBuffer<u8>(3);
	(*a)[0] = 7;
	SharedBuffer<u8> *b = new SharedBuffer<u8>(*a);
	SharedBuffer<u8> *c = new SharedBuffer<u8>(*b);
	EXPECT_EQ(**a, **c);
	EXPECT_EQ(a->getRefCount(), 3u);
	(*c)[1] = 9;
	EXPECT_EQ((*a)[1], 9);
	delete a;
	delete b;
	EXPECT_EQ(c->getRefCount(), 1u);
	EXPECT_EQ((*c)[0], 7);
	// The array goes with the third destruction; the sanitizer build reports
	// a double free or a leak if the count is off.
	delete c;
}

TEST(SharedBuffer, AssignmentDropsTheOldArray)
{
	const u8 bytes[] = {1, 2, 3};
	SharedBuffer<u8> a(bytes, 3);
	SharedBuffer<u8> b(1);
	// Holds the one-byte array so that its count can be read after b lets go: 2 falls to 1.
	SharedBuffer<u8> keep_b = b;
	b = a;
	EXPECT_EQ(b.getSize(), 3u);
	EXPECT_EQ(b[2], 3);
	EXPECT_EQ(a.getRefCount(), 2u);
	EXPECT_EQ(keep_b.getRefCount(), 1u);

	// Through the alias b is assigned to itself: the count must stay at 2, for a and b.
	SharedBuffer<u8> &same = b;
	b = same;
	EXPECT_EQ(a.getRefCount(), 2u);
	EXPECT_EQ(b[0], 1);
}

TEST(SharedBuffer, EmptyBufferCanBeCopiedAndDestroyed)
{
	SharedBuffer<u8> a(0);
	SharedBuffer<u8> b = a;
	SharedBuffer<u8> c(nullptr, 0);
	c = b;
	EXPECT_EQ(c.getSize(), 0u);
	// Size zero is counted too: a, b and c share one buffer.
	EXPECT_EQ(a.getRefCount(), 3u);
}
