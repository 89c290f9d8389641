#pragma once
// The datagram layer's wire format and limits, shared by its buffers, its
// channels, its peers and the connection over them.
//
// Wire format. Every integer is big-endian (bytes.h).
//
// Datagram (one UDP payload):
//   offset  width  field
//   0       u32    protocol id (PROTOCOL_ID: 4F 45 74 03)
//   4       u16    sender peer id: 1 from the server, a client's assigned id,
//                  or PEER_ID_NEW (0) before the client has one
//   6       u8     channel, 0..2
//   7       ...    channel packet
//
// Channel packet, by its first byte:
//   type            value  after the type byte
//   TYPE_CONTROL    0      u8 control type, then its fields (below)
//   TYPE_ORIGINAL   1      the whole message, to the end of the datagram
//   TYPE_SPLIT      2      u16 split seqnum, u16 chunk_count, u16 chunk_num
//                          (0-based), then this chunk's bytes to the end
//   TYPE_RELIABLE   3      u16 reliable seqnum, then one inner channel packet
//                          of type CONTROL, ORIGINAL or SPLIT (never RELIABLE)
//
// Control packet (offsets within the channel packet):
//   control type             value  bytes                        how it travels
//   CONTROLTYPE_ACK          0      00 00, u16 acknowledged seqnum  unreliable, on the
//                                                                   acknowledged packet's channel
//   CONTROLTYPE_SET_PEER_ID  1      00 01, u16 the client's new id  reliable, channel 0
//   CONTROLTYPE_PING         2      00 02                           reliable, channel 0
//   CONTROLTYPE_DISCO        3      00 03                           unreliable, channel 0,
//                                                                   sent twice; the receiver
//                                                                   drops the sender at once
//   CONTROLTYPE_COOKIE       4      00 04, COOKIE_SIZE (16) bytes   unreliable, channel 0, from a
//                                   of address token                server to a client that offered
//                                                                   address validation (below) only
//
// Example: the message 61 62 63 sent reliably by peer 2 on channel 1 as
// reliable seqnum 16 is the datagram
//   4F 45 74 03 | 00 02 | 01 | 03 00 10 | 01 | 61 62 63
//
// The connect message. A client's first datagram is reliable seqnum
// SEQNUM_INITIAL on channel 0 from PEER_ID_NEW; its message is empty, or
// the one byte CONNECT_OFFERS_COOKIE from a client that speaks address
// validation. A server that does not speak it hands the byte to its game,
// which ignores a message too short to hold a command.
//
// Address validation (negotiated: only a client that offered it is sent a
// cookie, and only a server that answered with one is sent one back). The
// server answers the offer with CONTROLTYPE_COOKIE, a token bound to the
// client's address and the time, and keeps nothing: a flood of offers
// costs it no memory and is answered with about twice its bytes. The
// client then sends the same datagram with the message CONNECT_OFFERS_COOKIE
// followed by the token; from that datagram on the peer exists, known to
// receive at its address, and is given its id. A server may require it:
// a connect message without a valid token then makes no peer, and only
// addresses that showed that they receive ever become players.
//
// Sequence numbers are u16 and wrap; reliable and split numbers, and the two
// directions, are separate counters per channel, all starting at
// SEQNUM_INITIAL.

#include "bytes.h"
#include "socket.h"
#include "types.h"

#include <list>

namespace con
{

const u32 PROTOCOL_ID = 0x4F457403;
// Largest datagram the sender produces, headers included, in bytes.
const u32 MAX_PACKET_SIZE = 512;

// Header sizes in bytes.
const u32 BASE_HEADER_SIZE = 7;     // protocol id, sender peer id, channel
const u32 ORIGINAL_HEADER_SIZE = 1; // type
const u32 RELIABLE_HEADER_SIZE = 3; // type, seqnum
const u32 SPLIT_HEADER_SIZE = 7;    // type, seqnum, chunk_count, chunk_num

const u8 CHANNEL_COUNT = 3;

// Congestion window, in reliable datagrams on the wire. The ceiling keeps
// the datagrams in flight to one peer well inside a receiver's socket
// buffer and its buffer of early arrivals.
const f32 CWND_INITIAL = 8.0f;
const f32 CWND_MIN = 2.0f;
const f32 CWND_MAX = 256.0f;

// Bounds on what one remote peer can make the connection hold or do. The
// bytes held count the datagrams' bytes and PACKET_OVERHEAD_BYTES of
// bookkeeping for each (and for each split message's record). Measured on
// the heap of a 64-bit build, a datagram ahead of its turn costs about 155
// bytes beyond its own, a chunk and its record about 140 each, and one
// waiting for the window about 110: counted at less, a peer that sends
// small datagrams would hold a third more than its caps say.
const u32 PACKET_OVERHEAD_BYTES = 160;
// No message of the game needs more chunks (126 kB); a larger count is
// refused at its first chunk.
const u32 SPLIT_CHUNKS_MAX = 256;
// Incomplete split messages held, per channel: 768 kB for a peer.
const u32 SPLIT_BUFFER_BYTES_MAX = 256 * 1024;
// Reliable datagrams that arrive ahead of their turn are kept only this far
// ahead of the next seqnum, and only up to the byte cap per channel (at
// most 768 kB a peer); others are dropped unacknowledged, and the sender's
// resend brings them back. A sender keeps at most CWND_MAX on the wire.
const u16 RELIABLE_AHEAD_MAX = 512;
const u32 RELIABLE_BUFFER_BYTES_MAX = 256 * 1024;
// Peers that answered their SET_PEER_ID, at most: PEERS_MAX (gamelimits.h).
// Half-open peers (given an id that they have not acknowledged yet): at
// most this many, and this many from one IPv4 address; a new one beyond
// either cap takes the place of the oldest. About 1 kB each.
const u32 HALF_OPEN_MAX = 8192;
const u32 HALF_OPEN_PER_ADDRESS_MAX = 1024;
// A half-open peer that stays silent this long, seconds, is dropped.
const f32 HALF_OPEN_TIMEOUT = 5.0f;
// A half-open peer is sent at most this many times the bytes it sent.
const u32 HALF_OPEN_SEND_FACTOR = 3;
// Acknowledgements held back from a half-open peer that are sent when it
// is in, at most, per channel; its later resends of others are
// acknowledged as they come.
const u32 HALF_OPEN_ACKS_MAX = 32;
// Messages of a half-open peer held until it is in, at most, and their
// bytes at most; others are dropped. A client asks to play (23 bytes) once
// or twice before its id reaches it.
const u32 HALF_OPEN_HELD_MAX = 4;
const u32 HALF_OPEN_HELD_BYTES_MAX = 256;
// Datagrams to one peer that the system refuses in a row before the peer
// is dropped.
const u32 SEND_FAILURES_MAX = 50;
// Reliable datagrams waiting for room in one peer's window, bytes with
// their bookkeeping (PACKET_OVERHEAD_BYTES each). A burst of a thousand
// whole blocks (about 11 MB so counted) still waits its turn, and a peer
// that takes what it is sent never comes near it: the server keeps its
// block data to a few dozen datagrams a peer. One that acknowledges
// nothing, or too slowly for what it is sent, is dropped when a send would
// pass it, instead of holding the memory of everything it was ever sent.
const u32 PEER_QUEUE_BYTES_MAX = 16 * 1024 * 1024;

// The memory that all peers together can make one connection take, bytes.
// Each peer's caps above are small, but they add up: a thousand peers
// holding full split and ahead-of-turn buffers would take some 1.3 GB,
// and eight with full queues this much. What they hold is counted as their
// incomplete split messages, their reliables that came ahead of their
// turn, and the reliables to them that are on the wire or waiting for the
// window; past CONNECTION_HELD_BYTES_MAX the peer that holds the most is
// dropped, and then the next, until the total is under it again. A peer
// that fills its caps goes long before one that plays, which holds a few
// dozen datagrams. (The peers themselves, a few kB each, are bounded by
// their number: PEERS_MAX and HALF_OPEN_MAX.)
const u64 CONNECTION_MEMORY_MAX = 128 * 1024 * 1024;
// The buffers are held to seven eighths of it: where peers keep filling
// their buffers and being dropped, the heap keeps free pieces between the
// held ones, too small for the next, that the process does not give back
// (about a sixteenth more than what is held, measured).
const u64 CONNECTION_HELD_BYTES_MAX = CONNECTION_MEMORY_MAX / 8 * 7;

// What the connection asks of the system for each socket buffer, bytes.
const int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;
// Datagrams read per system call, and the largest datagram taken: the
// sender never makes one above MAX_PACKET_SIZE, and a longer one is dropped.
const u32 RECEIVE_BATCH_DATAGRAMS = 64;
// Datagrams one Receive takes at most when none completes a message, so
// that a stream of them (acknowledgements from hundreds of peers, or junk)
// returns to the caller's other work.
const u32 RECEIVE_DATAGRAMS_PER_CALL_MAX = 4 * RECEIVE_BATCH_DATAGRAMS;
const u32 RECEIVE_DATAGRAM_MAX = 2048;

const u16 PEER_ID_NEW = 0;    // a client that has not been given an id yet
const u16 PEER_ID_SERVER = 1; // the server; assigned client ids start at 2

const u16 SEQNUM_INITIAL = 16;

// Resend time-out, seconds: before the first round trip is measured, and
// its bounds afterwards.
const f32 RESEND_TIMEOUT_INITIAL = 0.5f;
const f32 RESEND_TIMEOUT_MIN = 0.2f;
const f32 RESEND_TIMEOUT_MAX = 5.0f;
// A resend time-out that was backed off goes no higher than this, unless
// the measured one is higher: a datagram that meets a loss of 30 % each way
// still gets the tries it needs before its peer is given up after 20 s.
const f32 RESEND_BACKOFF_MAX = 0.5f;
// Seconds between keep-alive pings to a silent peer.
const f32 PING_PERIOD_S = 5.0f;

const u8 TYPE_CONTROL = 0;
const u8 TYPE_ORIGINAL = 1;
const u8 TYPE_SPLIT = 2;
const u8 TYPE_RELIABLE = 3;

const u8 CONTROLTYPE_ACK = 0;
const u8 CONTROLTYPE_SET_PEER_ID = 1;
const u8 CONTROLTYPE_PING = 2;
const u8 CONTROLTYPE_DISCO = 3;
const u8 CONTROLTYPE_COOKIE = 4;

// The first byte of a connect message that offers address validation.
const u8 CONNECT_OFFERS_COOKIE = 0x01;

// One whole datagram (base header included) waiting in a buffer or about to
// be sent. The clocks (seconds) are used by outgoing reliable packets only.
struct BufferedPacket
{
	BufferedPacket(const u8 *a_data, u32 a_size) : data(a_data, a_size) {}
	explicit BufferedPacket(u32 a_size) : data(a_size) {}

	// What holding it costs against the caps: its bytes and bookkeeping.
	u32 heldBytes() const { return data.getSize() + PACKET_OVERHEAD_BYTES; }

	SharedBuffer<u8> data;
	f32 time = 0.0f;      // since it was last sent (resend clock)
	f32 totaltime = 0.0f; // since it was first sent (give-up clock)
	Address address;      // where it goes to, or where it came from
	// Outgoing reliables only: timed out and waiting for room to be resent;
	// sent more than once (its acknowledgement measures no round trip);
	// and the peer's send count when it last went out (loss bookkeeping).
	bool lost = false;
	bool resent = false;
	// Not sent for a half-open peer's budget: goes at its next resend, or
	// as soon as the peer is in.
	bool held = false;
	u32 sent_at = 0;
};

// A datagram of the base header followed by a copy of `data`.
BufferedPacket makePacket(Address &address, const u8 *data, u32 datasize,
		u32 protocol_id, u16 sender_peer_id, u8 channel);
BufferedPacket makePacket(Address &address, SharedBuffer<u8> &data,
		u32 protocol_id, u16 sender_peer_id, u8 channel);

SharedBuffer<u8> makeOriginalPacket(SharedBuffer<u8> data);

// Chunks of at most `chunksize_max` bytes each (split header included), chunk
// 0 first. `data` must not be empty.
std::list<SharedBuffer<u8>> makeSplitPacket(SharedBuffer<u8> data,
		u32 chunksize_max, u16 seqnum);

// One TYPE_ORIGINAL packet when it fits into `chunksize_max` bytes; else the
// chunks of makeSplitPacket numbered `split_seqnum`, which is then advanced.
std::list<SharedBuffer<u8>> makeAutoSplitPacket(SharedBuffer<u8> data,
		u32 chunksize_max, u16 &split_seqnum);

SharedBuffer<u8> makeReliablePacket(SharedBuffer<u8> data, u16 seqnum);

// Fields of a datagram of at least BASE_HEADER_SIZE bytes.
inline u16 readPeerId(const u8 *packetdata) { return readU16(&packetdata[4]); }
inline u8 readChannel(const u8 *packetdata) { return readU8(&packetdata[6]); }

// True when `a` comes after `b`: a > b, or b > a by more than 32767 (a has
// wrapped past b). Seqnums more than 32767 apart are each later than the
// other.
inline bool seqnum_later(u16 a, u16 b)
{
	return a > b || (b > a && b - a > 32767);
}

// A TYPE_CONTROL packet of `controltype`, followed by `value` unless null.
SharedBuffer<u8> makeControlPacket(u8 controltype, const u16 *value);

// The seqnum of a whole TYPE_RELIABLE datagram (at least 10 bytes).
inline u16 readReliableSeqnum(const u8 *packetdata) { return readU16(&packetdata[BASE_HEADER_SIZE + 1]); }

} // namespace con
