/*
 * Drives the packet buffers directly with datagrams built by hand, without a connection.
 * reliableDatagram() and splitDatagram() make the packets; the tests insert them, pass time in as
 * steps of seconds and check what comes out. Size and byte counts are checked along the way, since
 * a refused, completed or removed packet must not stay counted. CaptureDebug collects the log
 * lines where a warning or note is part of the expected behaviour.
 */
#include "testconnection.h"

namespace
{

/*
	Buffers
*/

BufferedPacket reliableDatagram(u16 seqnum)
{
	// The payload is the low byte of the seqnum, so a test can tell packets apart by content. In
	// the finished datagram the seqnum is at bytes 8 and 9 and the payload at byte 11, offsets the
	// tests below read.
	Bytes d = datagram(2, 0, reliable(seqnum, original({(u8)seqnum})));
	return BufferedPacket(d.data(), (u32)d.size());
}

TEST(ReliablePacketBuffer, DuplicatesAndMisses)
{
	ReliablePacketBuffer b;
	BufferedPacket p = reliableDatagram(16);
	EXPECT_TRUE(b.pushBack(p));
	// Only a sender that went all the way round repeats a seqnum.
	EXPECT_FALSE(b.pushBack(p));
	EXPECT_EQ(b.size(), 1u);
	// The refused duplicate must not add its bytes to the total.
	EXPECT_EQ(b.bytes(), p.heldBytes());

	EXPECT_EQ(b.findPacket(17), b.notFound());
	// A miss gives an empty optional and leaves packet 16 in place, as the next pop shows.
	EXPECT_FALSE(b.popSeqnum(17));
	std::optional<BufferedPacket> taken = b.popSeqnum(16);
	ASSERT_TRUE(taken);
	EXPECT_EQ(taken->data[11], 16);
	EXPECT_TRUE(b.empty());
	EXPECT_EQ(b.bytes(), 0u);

	// The receiving buffer keeps the same rules: duplicates refused, misses harmless, bytes given
	// back on removal.
	IncomingReliableBuffer early;
	EXPECT_TRUE(early.insert(p));
	EXPECT_FALSE(early.insert(p));
	EXPECT_EQ(early.size(), 1u);
	EXPECT_FALSE(early.popSeqnum(17));
	ASSERT_TRUE(early.popSeqnum(16));
	EXPECT_EQ(early.bytes(), 0u);
}

TEST(ReliablePacketBuffer, ResendAndGiveUpClocks)
{
	ReliablePacketBuffer b;
	for (u16 s : {16, 17}) {
		BufferedPacket p = reliableDatagram(s);
		b.pushBack(p);
	}
	// After 0.3 s no packet has reached the limit of 0.5 s; the second step brings both to 0.6 s,
	// and both are marked.
	b.incrementTimeouts(0.3f);
	EXPECT_TRUE(b.markTimedOuts(0.5f).empty());
	ReliablePacketBuffer::Ages ages = b.incrementTimeouts(0.3f);
	EXPECT_FLOAT_EQ(ages.totaltime_max, 0.6f);
	EXPECT_FLOAT_EQ(ages.unmarked_time_max, 0.6f);
	std::vector<BufferedPacket *> marked = b.markTimedOuts(0.5f);
	ASSERT_EQ(marked.size(), 2u);
	EXPECT_EQ(readU16(&marked.front()->data[8]), 16);
	// The marked pointers lead to the packets inside the buffer, not to copies, so they must not
	// outlive a removal.
	EXPECT_EQ(marked.front(), &*b.findPacket(16));
	// A packet marked lost waits for its resend, not for another mark; the
	// give-up clock goes on.
	EXPECT_TRUE(b.markTimedOuts(0.0f).empty());
	ages = b.incrementTimeouts(0.1f);
	EXPECT_FLOAT_EQ(ages.totaltime_max, 0.7f);
	// Exactly zero, because no unmarked packet is left to supply an age, while the total went from
	// 0.6 to 0.7.
	EXPECT_EQ(ages.unmarked_time_max, 0.0f);
}

// Neither count nor num is checked here, so tests can also build chunks that contradict
// themselves.
BufferedPacket splitDatagram(u16 seqnum, u16 count, u16 num, const Bytes &chunk)
{
	Bytes d = datagram(2, 1, split(seqnum, count, num, chunk));
	return BufferedPacket(d.data(), (u32)d.size());
}

TEST(IncomingSplitBuffer, ReassemblesInChunkOrderOnTheLastChunk)
{
	IncomingSplitBuffer b;
	BufferedPacket c2 = splitDatagram(5, 3, 2, text("ghi"));
	BufferedPacket c0 = splitDatagram(5, 3, 0, text("abc"));
	BufferedPacket c1 = splitDatagram(5, 3, 1, text("def"));
	SharedBuffer<u8> whole(0u);
	const char *refusal = nullptr;
	EXPECT_EQ(b.insertChunk(c2, true, whole, refusal), IncomingSplitBuffer::STORED);
	EXPECT_EQ(b.insertChunk(c0, true, whole, refusal), IncomingSplitBuffer::STORED);
	// A repeated chunk must not count towards the three: otherwise this call would complete the
	// message with chunk 1 still absent.
	EXPECT_EQ(b.insertChunk(c0, true, whole, refusal), IncomingSplitBuffer::DUPLICATE);
	ASSERT_EQ(b.insertChunk(c1, true, whole, refusal), IncomingSplitBuffer::WHOLE)
			<< "the third chunk did not complete the message";
	EXPECT_EQ(bytes(whole), text("abcdefghi"));
	EXPECT_EQ(b.size(), 0u);
}

TEST(IncomingSplitBuffer, RefusesChunksOutsideTheMessage)
{
	CaptureDebug debug;
	IncomingSplitBuffer b;
	SharedBuffer<u8> whole(0u);
	const char *refusal = nullptr;
	// Numbers run from 0 to count - 1, so a count of 0 allows none and a count of 2 allows 0 and
	// 1. All rows share seqnum 7, so a record left by one would disturb the next.
	struct
	{
		u16 count, num;
	} bad_first[] = {{0, 0}, {2, 2}, {1, 65535}};
	for (auto &c : bad_first) {
		BufferedPacket p = splitDatagram(7, c.count, c.num, text("x"));
		EXPECT_EQ(b.insertChunk(p, false, whole, refusal), IncomingSplitBuffer::REFUSED);
		EXPECT_STREQ(refusal, "Split chunk number out of range");
		EXPECT_EQ(b.size(), 0u); // no record is left behind
	}

	// A later chunk is measured against the count the record was made with.
	BufferedPacket first = splitDatagram(8, 2, 0, text("a"));
	EXPECT_EQ(b.insertChunk(first, false, whole, refusal), IncomingSplitBuffer::STORED);
	// Chunk 4 fits its own claim of 5, but the record says 2. The refusal leaves the record
	// usable: chunk 1 still completes it.
	BufferedPacket beyond = splitDatagram(8, 5, 4, text("b"));
	EXPECT_EQ(b.insertChunk(beyond, false, whole, refusal), IncomingSplitBuffer::REFUSED);
	EXPECT_TRUE(debug.hasLine("WARNING: chunk_count=5 != sp->chunk_count=2"));
	// A disagreeing flag is only warned about; the chunk still counts.
	BufferedPacket last = splitDatagram(8, 2, 1, text("b"));
	EXPECT_EQ(b.insertChunk(last, true, whole, refusal), IncomingSplitBuffer::WHOLE);
	EXPECT_TRUE(debug.hasLine("WARNING: reliable=1 != sp->reliable=0"));
}

TEST(IncomingSplitBuffer, OnlyUnreliableMessagesTimeOut)
{
	CaptureDebug debug;
	IncomingSplitBuffer b;
	SharedBuffer<u8> whole(0u);
	const char *refusal = nullptr;
	BufferedPacket unrel = splitDatagram(1, 2, 0, text("u"));
	BufferedPacket rel = splitDatagram(2, 2, 0, text("r"));
	b.insertChunk(unrel, false, whole, refusal);
	b.insertChunk(rel, true, whole, refusal);
	// The first argument is the time passed, the second the limit. At 19 both records stay; one
	// more second reaches 20 exactly, and that is enough for removal.
	b.removeUnreliableTimedOuts(19.0f, 20.0f);
	EXPECT_EQ(b.size(), 2u);
	b.removeUnreliableTimedOuts(1.0f, 20.0f);
	EXPECT_EQ(b.size(), 1u);
	EXPECT_EQ(debug.str(), "NOTE: Removing timed out unreliable split packet\n");
	b.removeUnreliableTimedOuts(1000.0f, 20.0f);
	EXPECT_EQ(b.size(), 1u);
	BufferedPacket rel_rest = splitDatagram(2, 2, 1, text("s"));
	EXPECT_EQ(b.insertChunk(rel_rest, true, whole, refusal), IncomingSplitBuffer::WHOLE);

	// Each from when it was made, oldest first; a seqnum completed and
	// used again counts from its new record.
	BufferedPacket first = splitDatagram(3, 2, 0, text("a"));
	BufferedPacket again = splitDatagram(4, 2, 0, text("b"));
	BufferedPacket again_rest = splitDatagram(4, 2, 1, text("c"));
	b.insertChunk(first, false, whole, refusal);
	b.insertChunk(again, false, whole, refusal);
	// Both records are now 10 s old. Seqnum 4 is completed and begun anew at 0, so the next 10 s
	// bring seqnum 3 to 20 and out, but seqnum 4 just to 10.
	b.removeUnreliableTimedOuts(10.0f, 20.0f);
	EXPECT_EQ(b.insertChunk(again_rest, false, whole, refusal), IncomingSplitBuffer::WHOLE);
	b.insertChunk(again, false, whole, refusal);
	EXPECT_EQ(b.size(), 2u);
	b.removeUnreliableTimedOuts(10.0f, 20.0f);
	EXPECT_EQ(b.size(), 1u);
	EXPECT_EQ(b.insertChunk(first, false, whole, refusal), IncomingSplitBuffer::STORED);
	// Seqnum 4 stands at 19 and the new seqnum 3 at 9; the step after this removes 4 alone.
	b.removeUnreliableTimedOuts(9.0f, 20.0f);
	EXPECT_EQ(b.size(), 2u);
	b.removeUnreliableTimedOuts(1.0f, 20.0f);
	EXPECT_EQ(b.size(), 1u);
	// STORED, not WHOLE, proves that the earlier half of seqnum 4 is gone.
	EXPECT_EQ(b.insertChunk(again_rest, false, whole, refusal), IncomingSplitBuffer::STORED);
	b.clear();
	EXPECT_EQ(b.size(), 0u);
	EXPECT_EQ(b.bytes(), 0u);
	// Nothing is checked afterwards: the call just has to get through a cleared buffer without
	// reaching for the records dropped.
	b.removeUnreliableTimedOuts(100.0f, 20.0f);
}

} // namespace
