#pragma once
// The datagrams a channel holds: reliable ones sent and not yet
// acknowledged, reliable ones that came ahead of their turn, and the chunks
// of split messages until each is whole. Single-threaded, as the
// connection that owns them.

#include "datagram.h"

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace con
{

typedef std::list<BufferedPacket> RPBList;

// Reliable datagrams that arrived ahead of their turn, by seqnum, with
// logarithmic insert and look-up. Single-threaded.
class IncomingReliableBuffer
{
public:
	bool empty() const { return m_packets.empty(); }
	u32 size() const { return (u32)m_packets.size(); }
	// Bytes held, bookkeeping included.
	u32 bytes() const { return m_bytes; }

	bool holds(u16 seqnum) const { return m_packets.count(seqnum) != 0; }
	// Up to `max` of the seqnums held, in key order.
	std::vector<u16> seqnums(u32 max) const;
	// `p` must be at least 10 bytes with TYPE_RELIABLE at byte 7. False,
	// and nothing stored, when its seqnum is held already.
	bool insert(BufferedPacket &p);
	// Nothing when the seqnum is not held.
	std::optional<BufferedPacket> popSeqnum(u16 seqnum);
	// Removes every packet that a channel expecting `next` has already
	// passed (more than half the seqnum space behind it).
	void removePassed(u16 next);
	void clear();

private:
	std::map<u16, BufferedPacket> m_packets;
	u32 m_bytes = 0;
};

// Whole TYPE_RELIABLE datagrams ordered by seqnum (u16 at offset 8), no two
// with the same one. A new packet goes before the first element that
// seqnum_later ranks after it. Single-threaded.
class ReliablePacketBuffer
{
public:
	bool empty() const { return m_list.empty(); }
	u32 size() const { return (u32)m_list.size(); }
	// Bytes held, bookkeeping included.
	u32 bytes() const { return m_bytes; }
	RPBList::iterator findPacket(u16 seqnum);
	RPBList::iterator notFound() { return m_list.end(); }

	// Nothing when the seqnum is not held.
	std::optional<BufferedPacket> popSeqnum(u16 seqnum);

	// A sender's next datagram (at least 10 bytes with TYPE_RELIABLE at
	// byte 7): its seqnum always follows the ones held, so it is appended
	// without a walk and the order stays the order of sending across the
	// wrap. Only the oldest can share its seqnum: then false, and nothing
	// stored.
	bool pushBack(BufferedPacket &p);

	// What incrementTimeouts found, so that a caller need not walk the
	// buffer again to learn whether anything is due.
	struct Ages
	{
		f32 totaltime_max = 0.0f;  // the longest since a first send
		f32 unmarked_time_max = 0.0f; // the longest since a send, of those not marked lost
	};
	Ages incrementTimeouts(f32 dtime);
	// Marks lost every packet whose time is at least `timeout` and that is
	// not marked yet; returns them in buffer order, valid until the buffer
	// changes.
	std::vector<BufferedPacket *> markTimedOuts(f32 timeout);
	// The packets marked held, the mark cleared; valid until the buffer
	// changes.
	std::vector<BufferedPacket *> releaseHeld();
	void clear();

private:
	RPBList m_list;
	u32 m_bytes = 0;
};

// One split message being collected.
struct IncomingSplitPacket
{
	std::map<u16, SharedBuffer<u8>> chunks; // chunk_num -> bytes without headers
	u32 chunk_count = 0; // announced by the first chunk that arrived
	f64 made_at = 0.0;   // the buffer's clock when the record was made, seconds
	bool reliable = false;
	// Unreliable ones: its place in the buffer's order of them.
	std::list<u16>::iterator in_order;
};

// Chunks of TYPE_SPLIT packets by split seqnum, until each message is whole.
class IncomingSplitBuffer
{
public:
	// What became of a chunk.
	enum Result
	{
		STORED,    // kept until the message is whole
		DUPLICATE, // held already; dropped
		WHOLE,     // completed its message, which is in `whole`
		REFUSED,   // outside its message or past the caps below; `refusal` says which
	};
	// `p` is a whole datagram of at least 14 bytes with TYPE_SPLIT at byte 7.
	Result insertChunk(BufferedPacket &p, bool reliable, SharedBuffer<u8> &whole,
			const char *&refusal);

	// Ages the incomplete unreliable messages and drops those at least
	// `timeout` seconds old. Reliable ones are never dropped here. Only the
	// messages it drops are visited, whatever the buffer holds.
	void removeUnreliableTimedOuts(f32 dtime, f32 timeout);

	u32 size() const { return (u32)m_buf.size(); }
	// Bytes held in incomplete messages, bookkeeping included; a chunk that
	// would take it past SPLIT_BUFFER_BYTES_MAX is refused, as is a chunk
	// count above SPLIT_CHUNKS_MAX.
	u32 bytes() const { return m_bytes; }
	void clear();

private:
	void erase(std::map<u16, std::unique_ptr<IncomingSplitPacket>>::iterator i);

	std::map<u16, std::unique_ptr<IncomingSplitPacket>> m_buf;
	u32 m_bytes = 0;
	// Seconds of dtime handed to removeUnreliableTimedOuts so far, and the
	// seqnums of the unreliable messages, oldest first.
	f64 m_clock = 0.0;
	std::list<u16> m_unreliable;
};

} // namespace con
