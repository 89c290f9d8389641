/*
 * Checks the connection's packet format without a socket: the builders are compared byte by byte,
 * split payloads are put together again, and sequence numbers are compared around their wrap.
 * Packets nest, with a base header around a reliable header around the original or split data, so
 * a changed header size also moves the split boundaries tested here.
 */
#include "testconnection.h"

namespace
{

/*
	Packet format and builders
*/

TEST(PacketFormat, BuildersProduceTheDocumentedBytes)
{
	Address a = loopback(9);
	u8 hundred = 100;
	BufferedPacket p = makePacket(a, &hundred, 1, 0x12345678, 123, 2);
	// Numbers are big-endian: four bytes of protocol id, peer 123 as 00 7B, channel 2, then the
	// payload 100 as 64.
	EXPECT_EQ(bytes(p.data), (Bytes{0x12, 0x34, 0x56, 0x78, 0x00, 0x7B, 0x02, 0x64}));
	EXPECT_EQ(p.address, a);
	EXPECT_EQ(p.time, 0.0f);
	EXPECT_EQ(p.totaltime, 0.0f);
	EXPECT_EQ(readPeerId(*p.data), 123);
	EXPECT_EQ(readChannel(*p.data), 2);

	EXPECT_EQ(bytes(makeOriginalPacket(SharedBuffer<u8>(0))), (Bytes{0x01}));
	EXPECT_EQ(bytes(makeReliablePacket(buffer({0x58, 0x59}), 16)), (Bytes{0x03, 0x00, 0x10, 0x58, 0x59}));

	SharedBuffer<u8> inner = makeReliablePacket(makeOriginalPacket(buffer(text("abc"))), 16);
	BufferedPacket whole = makePacket(a, inner, PROTOCOL_ID, 2, 1);
	EXPECT_EQ(bytes(whole.data), (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x02, 0x01, 0x03, 0x00,
										   0x10, 0x01, 0x61, 0x62, 0x63}));
}

// Reassembles the chunks and checks every header on the way.
Bytes joinChunks(const std::list<SharedBuffer<u8>> &chunks, u16 seqnum, u32 chunksize_max,
		std::vector<u32> &sizes)
{
	Bytes joined;
	u16 num = 0;
	for (const SharedBuffer<u8> &c : chunks) {
		EXPECT_LE(c.getSize(), chunksize_max);
		EXPECT_EQ(c[0], TYPE_SPLIT);
		EXPECT_EQ(readU16(&c[1]), seqnum);
		EXPECT_EQ(readU16(&c[3]), chunks.size());
		// Chunks must come in order, numbered from 0.
		EXPECT_EQ(readU16(&c[5]), num++);
		joined.insert(joined.end(), *c + SPLIT_HEADER_SIZE, *c + c.getSize());
		sizes.push_back(c.getSize() - SPLIT_HEADER_SIZE);
	}
	return joined;
}

TEST(PacketFormat, SplittingAtTheDatagramBoundaries)
{
	struct
	{
		// An unsplit packet adds 1 type byte, so 501 bytes just fit in 502. One byte more is
		// split, and each chunk then carries at most 502 - 7 = 495 bytes: 502 becomes 495 + 7.
		u32 size, chunksize_max;
		std::vector<u32> chunk_sizes; // empty: one TYPE_ORIGINAL packet
	} cases[] = {
		{0, 502, {}},
		{501, 502, {}},         // the largest reliable payload in one datagram
		{502, 502, {495, 7}},
		{990, 502, {495, 495}},
		{991, 502, {495, 495, 1}},
		{1000, 502, {495, 495, 10}},
		{504, 505, {}},         // the largest unreliable one
		{505, 505, {498, 7}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << " bytes in " << c.chunksize_max);
		Bytes data(c.size);
		// The pattern repeats every 256 bytes, which no full chunk size here is a multiple of, so
		// swapped chunks would show.
		for (u32 i = 0; i < c.size; i++)
			data[i] = (u8)(i * 7 + 3);
		u16 split_seqnum = 65535;
		std::list<SharedBuffer<u8>> packets =
				makeAutoSplitPacket(buffer(data), c.chunksize_max, split_seqnum);
		if (c.chunk_sizes.empty()) {
			ASSERT_EQ(packets.size(), 1u);
			EXPECT_EQ(bytes(packets.front()), original(data));
			// An unsplit payload uses up no split number.
			EXPECT_EQ(split_seqnum, 65535);
			continue;
		}
		EXPECT_EQ(split_seqnum, 0); // advanced by one, wrapping
		std::vector<u32> sizes;
		EXPECT_EQ(joinChunks(packets, 65535, c.chunksize_max, sizes), data);
		EXPECT_EQ(sizes, c.chunk_sizes);
	}
}

TEST(PacketFormat, SeqnumLaterKeepsItsAsymmetry)
{
	// A larger number is later at any distance; a smaller one only when it lies at least 32768
	// behind, taken as wrapped. So 10 and 40000, 39990 apart, are each later than the other.
	struct
	{
		u16 a, b;
		bool later;
	} cases[] = {
		{17, 16, true}, {16, 17, false}, {16, 16, false},
		{0, 65535, true}, {65535, 0, true},
		{32767, 0, true}, {0, 32767, false},
		{0, 32768, true}, {32768, 0, true},
		{10, 40000, true}, {40000, 10, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(seqnum_later(c.a, c.b), c.later) << c.a << " after " << c.b;
}

} // namespace
