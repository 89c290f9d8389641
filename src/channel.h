#pragma once
// One of a peer's three channels: its sequence numbers and buffers, and the
// handling of the channel packets that arrive on it.

#include "packetbuffer.h"

#include <deque>
#include <optional>

namespace con
{

class Connection;

// Why a channel packet handed no message up, for the log and the tests:
// consumed here (an acknowledgement, a chunk kept for later) or dropped.
// Malformed packets come from any sender at any rate, so they are a value
// like the rest, not an exception.
struct Outcome
{
	const char *why = nullptr;
	bool malformed = false;

	// Drops a malformed packet: nothing to hand up.
	std::nullopt_t refuse(const char *reason)
	{
		why = reason;
		malformed = true;
		return std::nullopt;
	}
};

struct Channel
{
	// Handles one channel packet (the datagram without its base header) of
	// `peer_id`, which must be a peer of `connection`: a message for the
	// caller, or nothing when the packet was consumed, dropped or refused
	// as malformed here, with why in `outcome`.
	std::optional<SharedBuffer<u8>> HandlePacket(SharedBuffer<u8> &packetdata,
			Connection *connection, u16 peer_id, u8 channelnum, bool reliable,
			Outcome &outcome);
	// Delivers the buffered reliable packet whose turn has come, if any, as
	// HandlePacket does.
	std::optional<SharedBuffer<u8>> TakeBuffered(Connection *connection, u16 &peer_id,
			Outcome &outcome);

	// Reliable datagrams not acknowledged yet: on the wire or waiting.
	u32 outgoingSize() const { return outgoing_reliables.size() + (u32)outgoing_queue.size(); }

	u16 next_outgoing_seqnum = SEQNUM_INITIAL;
	u16 next_incoming_seqnum = SEQNUM_INITIAL;
	u16 next_split_seqnum = SEQNUM_INITIAL;

	IncomingReliableBuffer incoming_reliables; // arrived ahead of their turn
	ReliablePacketBuffer outgoing_reliables; // sent, not yet acknowledged
	IncomingSplitBuffer incoming_splits;
	// Whole reliable datagrams waiting for room in the window, oldest
	// first, their seqnum not yet written. Each costs its bytes (at most
	// MAX_PACKET_SIZE) and PACKET_OVERHEAD_BYTES of bookkeeping: an
	// 8,201-byte message waits as 17 datagrams, about 11 kB.
	std::deque<BufferedPacket> outgoing_queue;

private:
	// After next_incoming_seqnum moved on: the packet of the new turn may
	// have come early, and the connection is told to deliver it.
	void noteTurn(Connection *connection, u16 peer_id, u8 channelnum);

	std::optional<SharedBuffer<u8>> HandleControl(SharedBuffer<u8> &packetdata,
			Connection *connection, u16 peer_id, u8 channelnum, bool reliable,
			Outcome &outcome);
	std::optional<SharedBuffer<u8>> HandleSplit(SharedBuffer<u8> &packetdata,
			Connection *connection, u16 peer_id, u8 channelnum, bool reliable,
			Outcome &outcome);
	std::optional<SharedBuffer<u8>> HandleReliable(SharedBuffer<u8> &packetdata,
			Connection *connection, u16 peer_id, u8 channelnum, Outcome &outcome);
};

} // namespace con
