#pragma once
// The reliable datagram layer: peers with ids, three channels per peer,
// reliable in-order delivery, splitting of large messages, round-trip
// estimate, pings and time-outs, over one UDP socket. No thread or lock of
// its own: the owner calls it under its connection mutex, from the server
// thread or the client's threads.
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
//
// Example: the message 61 62 63 sent reliably by peer 2 on channel 1 as
// reliable seqnum 16 is the datagram
//   4F 45 74 03 | 00 02 | 01 | 03 00 10 | 01 | 61 62 63
//
// Sequence numbers are u16 and wrap; reliable and split numbers, and the two
// directions, are separate counters per channel, all starting at
// SEQNUM_INITIAL.
//
// The handshake. A client's first datagram (sender id PEER_ID_NEW) makes a
// half-open peer, which is sent its id (SET_PEER_ID, reliable) and at most
// HALF_OPEN_SEND_FACTOR times the bytes it has sent, counted over every
// datagram to it: a forged source address buys no flood at someone else.
// The peer's reliable datagrams are delivered but not acknowledged while it
// is half-open, so a client that has not got its id keeps resending its
// handshake; each resend pays for sending the id again, and a datagram that
// still carries PEER_ID_NEW has it sent at once. The first acknowledgement
// from the peer, or a datagram carrying the id it was given, shows that it
// receives at its address: it is in for good, and what it sent meanwhile is
// acknowledged then.
//
// Round trips are measured only on datagrams that went out once (a resent
// one's acknowledgement could answer either copy) and smoothed with their
// variance: resend time-out = SRTT + 4 x RTTVAR, within RESEND_TIMEOUT_MIN
// and RESEND_TIMEOUT_MAX. Each loss doubles it, up to RESEND_BACKOFF_MAX,
// until the next measurement, or until the peer is heard again after a
// silence longer than the time-out.
//
// Flow control changes nothing on the wire. Each peer has a congestion
// window over its reliable datagrams that are on the wire and not yet
// acknowledged, counted over all three channels. It grows by one per
// acknowledgement up to the slow-start threshold and by about one per
// window after it, and halves once per loss (a resend time-out). Reliable
// datagrams beyond the window wait, in order, on their channel; they get
// their seqnum only when they go out, so a long queue never wraps the
// seqnum space. Channel 0 goes first, then 1, then 2, and resends of lost
// datagrams (oldest first) before anything new. Unreliable datagrams are
// never held back.

#include "bytes.h"
#include "exceptions.h"
#include "gamelimits.h"
#include "socket.h"
#include "types.h"

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
// bookkeeping for each.
const u32 PACKET_OVERHEAD_BYTES = 96;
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
// Datagrams to one peer that the system refuses in a row before the peer
// is dropped.
const u32 SEND_FAILURES_MAX = 50;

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

// One whole datagram (base header included) waiting in a buffer or about to
// be sent. The clocks (seconds) are used by outgoing reliable packets only.
struct BufferedPacket
{
	BufferedPacket(const u8 *a_data, u32 a_size) : data(a_data, a_size) {}
	explicit BufferedPacket(u32 a_size) : data(a_size) {}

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

// What Receive hands up. Per peer, CONNECT comes before its first message
// and DISCONNECT after its last; when a peer goes and its id is given to a
// newcomer, the departed peer's DISCONNECT comes before the newcomer's
// CONNECT. A serving connection announces a peer when its first datagram
// makes it; a client announces the server when its id arrives.
enum EventType
{
	EVENT_NONE,       // nothing to hand up now
	EVENT_CONNECT,    // a peer arrived
	EVENT_DISCONNECT, // a peer went; `reason` says why
	EVENT_MESSAGE,    // a message of `size` bytes was copied to the caller
};

enum DisconnectReason
{
	DISCONNECT_LEFT,         // it said it is leaving
	DISCONNECT_TIMED_OUT,    // silent, or a reliable datagram never acknowledged
	DISCONNECT_SEND_REFUSED, // the system refused SEND_FAILURES_MAX datagrams to it in a row
	DISCONNECT_REFUSED,      // no room for it: the peer table is full, or a newer half-open peer took its place
};

// A few words for a log line or a player: "left", "timed out", ...
const char *describe(DisconnectReason reason);

struct Event
{
	EventType type = EVENT_NONE;
	u16 peer_id = PEER_ID_NEW;
	u32 size = 0; // EVENT_MESSAGE
	DisconnectReason reason = DISCONNECT_LEFT; // EVENT_DISCONNECT
	// EVENT_DISCONNECT: the system's error number (errno) when the last
	// datagram to the peer was refused, else 0.
	int error = 0;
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

private:
	RPBList m_list;
};

// One split message being collected.
struct IncomingSplitPacket
{
	std::map<u16, SharedBuffer<u8>> chunks; // chunk_num -> bytes without headers
	u32 chunk_count = 0; // announced by the first chunk that arrived
	f32 time = 0.0f;     // seconds since the record was made
	bool reliable = false;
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
	};
	// `p` is a whole datagram of at least 14 bytes with TYPE_SPLIT at byte 7.
	// InvalidIncomingDataException for a chunk outside the message or past
	// the caps below.
	Result insertChunk(BufferedPacket &p, bool reliable, SharedBuffer<u8> &whole);

	// Ages the incomplete unreliable messages and drops those at least
	// `timeout` seconds old. Reliable ones are never dropped here.
	void removeUnreliableTimedOuts(f32 dtime, f32 timeout);

	u32 size() const { return (u32)m_buf.size(); }
	// Bytes held in incomplete messages, bookkeeping included; a chunk that
	// would take it past SPLIT_BUFFER_BYTES_MAX is refused with
	// InvalidIncomingDataException, as is a chunk count above
	// SPLIT_CHUNKS_MAX.
	u32 bytes() const { return m_bytes; }

private:
	void erase(std::map<u16, std::unique_ptr<IncomingSplitPacket>>::iterator i);

	std::map<u16, std::unique_ptr<IncomingSplitPacket>> m_buf;
	u32 m_bytes = 0;
};

class Connection;
class SendBatch;

struct Channel
{
	// Handles one channel packet (the datagram without its base header) of
	// `peer_id`, which must be a peer of `connection`: a message for the
	// caller, or nothing when the packet was consumed or dropped here, with
	// why in `silent`. InvalidIncomingDataException when it is malformed.
	std::optional<SharedBuffer<u8>> HandlePacket(SharedBuffer<u8> &packetdata,
			Connection *connection, u16 peer_id, u8 channelnum, bool reliable,
			const char *&silent);
	// Delivers the buffered reliable packet whose turn has come, if any, as
	// HandlePacket does.
	std::optional<SharedBuffer<u8>> TakeBuffered(Connection *connection, u16 &peer_id,
			const char *&silent);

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
	// MAX_PACKET_SIZE) and about 100 bytes of bookkeeping: an 8,201-byte
	// message waits as 17 datagrams, about 10 kB.
	std::deque<BufferedPacket> outgoing_queue;

private:
	std::optional<SharedBuffer<u8>> HandleControl(SharedBuffer<u8> &packetdata,
			Connection *connection, u16 peer_id, u8 channelnum, bool reliable,
			const char *&silent);
	std::optional<SharedBuffer<u8>> HandleSplit(SharedBuffer<u8> &packetdata,
			Connection *connection, u16 peer_id, u8 channelnum, bool reliable,
			const char *&silent);
	std::optional<SharedBuffer<u8>> HandleReliable(SharedBuffer<u8> &packetdata,
			Connection *connection, u16 peer_id, u8 channelnum, const char *&silent);
};

// Per-peer state; lives from the peer's first datagram (or Connect) until
// RunTimeouts drops it.
struct Peer
{
	Peer(u16 a_id, Address a_address) : address(a_address), id(a_id) {}

	// Folds one round-trip sample (seconds) into avg_rtt, rtt_var and
	// resend_timeout.
	void reportRTT(f32 rtt);
	// A resend time-out fired: the time-out doubles, up to
	// RESEND_BACKOFF_MAX, until the next sample. Not before the first
	// sample: a handshake on a lossy path is tried every
	// RESEND_TIMEOUT_INITIAL.
	void backOff();
	// A datagram came after a silence longer than the backed-off time-out:
	// the time-out is the measured one again. Before timeout_counter is reset.
	void heardAfterSilence();

	// Reliable datagrams sent and not acknowledged, over all channels; and
	// those of them that are on the wire (not waiting to be resent).
	u32 inFlight() const;
	u32 onWire() const { return inFlight() - lost; }
	// Reliable datagrams not acknowledged yet, on the wire or waiting.
	u32 outgoingSize() const;
	// The window opens by one datagram per acknowledgement below the
	// slow-start threshold, by 1 / cwnd above it.
	void onAcknowledged();
	// A datagram sent at send count `sent_at` timed out: the window halves,
	// once for all the datagrams that were on the wire together.
	void onLost(u32 sent_at);

	Channel channels[CHANNEL_COUNT];
	Address address;
	u16 id;
	f32 timeout_counter = 0.0f; // seconds since a datagram came from it
	f32 ping_timer = 0.0f;      // seconds since a ping was sent to it
	f32 resend_timeout = RESEND_TIMEOUT_INITIAL; // seconds before an unacknowledged packet is resent
	f32 avg_rtt = -1.0f;        // smoothed round trip in seconds, < 0 unmeasured
	f32 rtt_var = 0.0f;         // smoothed deviation of the round trip, seconds
	f32 measured_timeout = RESEND_TIMEOUT_INITIAL; // resend_timeout before backing off
	// Kept for the game layer: the agreed block format, 255 for none yet.
	u8 serialization_version = 255;
	// To be dropped, for `disconnect_reason`, as soon as its datagram is
	// handled (it said it is leaving, or there is no room for it).
	bool disconnected = false;
	DisconnectReason disconnect_reason = DISCONNECT_LEFT;

	// Congestion control over the reliable datagrams of all channels.
	f32 cwnd = CWND_INITIAL;    // datagrams allowed on the wire
	f32 ssthresh = CWND_MAX;    // slow-start threshold
	u32 lost = 0;               // outgoing reliables marked lost, not yet resent
	u32 send_count = 0;         // reliable transmissions so far
	u32 recovery_mark = 0;      // losses of datagrams sent before it are answered
	// Lost datagrams as (channel, seqnum), oldest first; an entry whose
	// datagram was acknowledged meanwhile is skipped.
	std::deque<std::pair<u8, u16>> resends;
	// Counters for tests, benchmarks and operators.
	u32 resent_total = 0;

	// Hostile-peer bookkeeping (serving side). A half-open peer was given an
	// id and has acknowledged nothing yet.
	bool half_open = false;
	u32 serial = 0;           // the connection's count of peers made, at its making
	u32 bytes_received = 0;   // datagram bytes from it, while half-open
	u32 bytes_sent = 0;       // datagram bytes to it, while half-open
	u32 send_failures = 0;    // datagrams to it the system refused in a row
	int last_send_error = 0;  // errno of the last refusal, 0 once one went
	u32 amplification_drops = 0; // datagrams not sent for the send factor
};

// One UDP socket turned into message connections with any number of peers.
// It has no lock and no thread: the owner serialises every call (its
// m_con_mutex). Time advances only through RunTimeouts.
class Connection
{
public:
	// Creates the socket (SocketException passes through). Time-out in seconds.
	Connection(u32 protocol_id, u32 max_packet_size, f32 timeout);
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// Binds to `port` on every interface (0: the system chooses) and takes
	// the server's id.
	void Serve(u16 port);
	// Starts the handshake with a server; keep calling Receive until
	// Connected. ConnectionException "Already connected to a server".
	void Connect(Address address);
	bool Connected();

	// The next event: a peer's arrival or departure, or its next complete
	// message copied into `data` (at most `datasize` bytes; a longer one is
	// dropped). EVENT_NONE when there is nothing now, and also when
	// RECEIVE_DATAGRAMS_PER_CALL_MAX datagrams held nothing to hand up: the
	// socket is waited on only while nothing has been taken. The
	// acknowledgements of a returned message go out with the next Send or
	// Receive (with RunTimeouts only when it sends something too), so
	// callers keep calling Receive.
	Event Receive(u8 *data, u32 datasize);
	// Whether datagrams wait to be handled (read ahead, or in the socket):
	// after an EVENT_NONE, whether the next Receive has anything to take.
	bool HasWaitingDatagrams();

	// False, and nothing sent, when there is no such peer. A datagram the
	// system refuses is counted against the peer (SEND_FAILURES_MAX in a
	// row drop it), never thrown. channelnum < CHANNEL_COUNT.
	bool Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);

	// Reliable datagrams to `peer_id` that are not acknowledged yet, whether
	// on the wire or still waiting for their turn; 0 for an unknown peer.
	// Callers use it to hold back bulk data for a peer that is falling behind.
	u32 GetPeerOutgoingQueueSize(u16 peer_id);
	// The same over every peer.
	u32 GetOutgoingQueueSize();

	// Advances every clock by `dtime` seconds: resends, pings, drops peers.
	// Acknowledgements kept back by Receive wait on unless this sends too.
	void RunTimeouts(f32 dtime);

	// Tells every peer that we are leaving (CONTROLTYPE_DISCO) and drops
	// them all, without events. A client calls it when its game ends and a
	// server when it stops, so the other side need not wait for the
	// time-out. A peer that does not hear it times out as before.
	void Disconnect();

	// The peer, owned by the connection and valid until a call of the
	// connection drops it; null when there is none.
	Peer *GetPeer(u16 peer_id);
	u16 GetPeerID() const { return m_peer_id; }

	// Where refusals an operator should know of go (peer table full, peers
	// dropped for refused sends), rate limited; nowhere when null. Not owned.
	void SetLog(std::ostream *log) { m_log = log; }
	u32 GetHalfOpenCount() const { return m_half_open; }

	// Milliseconds that Receive waits on the socket for a datagram.
	void SetTimeoutMs(int timeout_ms) { m_socket.setTimeoutMs(timeout_ms); }
	// The bound local port (after Serve or Connect), for tests and logs.
	u16 GetLocalPort() const { return m_socket.GetLocalPort(); }
	// The socket's descriptor, for a caller that waits on many connections
	// at once (poll) and then calls Receive; never read from it directly.
	int GetSocketHandle() const { return m_socket.GetHandle(); }

	// Writes the debug line prefix to dout_con: descriptor, "con ", own id,
	// ": ", and two blanks per nesting level below the first.
	void PrintInfo();

	// Sends one channel packet to a peer that exists as one datagram, for
	// the channels. Inside a
	// call of the connection the datagram is only collected; the outermost
	// call hands everything collected to the system at once when it ends.
	void SendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);

private:
	friend struct Channel;
	friend class SendBatch;

	std::optional<SharedBuffer<u8>> TakeFromBuffers(u16 &peer_id);
	// Fills m_received from the socket; waits up to wait_ms only when it is
	// empty, after sending what was collected. False when nothing came.
	bool ReadSocket(int wait_ms);
	// Handles the acknowledgements that follow a message in the batch read.
	void TakeTrailingAcks();
	void KeepAcknowledgements(SendBatch &batch);
	// The message the datagram completes, if any; its sender in `peer_id`.
	std::optional<SharedBuffer<u8>> ProcessDatagram(const Address &sender, const u8 *buf,
			u32 size, u16 &peer_id);
	u16 LowestFreePeerId();
	// Drops the oldest half-open peer, from `ip` when given; false when none.
	bool EvictHalfOpen(const u32 *ip);
	// The peer answered: it is half-open no more (or refused when full).
	void Promote(Peer *peer);
	// Takes the peer out of the half-open count and orders.
	void ForgetHalfOpen(Peer *peer);
	// A serving connection announces the peer (EVENT_CONNECT).
	void AddPeer(Peer *peer);
	// Announces the departure (EVENT_DISCONNECT) unless `announce` is false.
	void RemovePeer(u16 peer_id, DisconnectReason reason, bool announce = true);
	// Sends a half-open peer its id again, when it is still unacknowledged.
	void ResendPeerId(Peer *peer);
	// Acknowledges what a half-open peer sent before it was in.
	void AcknowledgeWithheld(Peer *peer);
	void QueueEvent(const Event &event, SharedBuffer<u8> data = SharedBuffer<u8>(0u));
	// The oldest queued event, its message copied to `data`; EVENT_NONE
	// when none is queued (a message too long for `datasize` is dropped).
	Event TakeEvent(u8 *data, u32 datasize);
	// The message as an event, copied to `data`; nothing when it is longer
	// than `datasize`.
	static std::optional<Event> deliver(u16 peer_id, const SharedBuffer<u8> &message, u8 *data,
			u32 datasize);
	// One line to the operator's log, at most REFUSAL_LINES a minute.
	void LogRefusal(const std::string &line);
	// Collects one datagram of a peer for the end of the call.
	// False when it was held back by a half-open peer's budget.
	bool Queue(Peer *peer, const BufferedPacket &packet);
	// Sends what a half-open peer's budget held back, now that it is in.
	void SendHeld(Peer *peer);
	// Sends what the peer's window has room for: resends first, then new
	// datagrams from channel 0, 1, 2.
	void FillWindow(Peer *peer);
	void TransmitReliable(Peer *peer, Channel *channel, BufferedPacket &p);
	void MarkTimedOuts(Peer *peer);
	// Hands the collected datagrams to the socket; returns how many the
	// system refused.
	u32 FlushOutbox();
	// The id for a datagram sent as PEER_ID_NEW from `sender` (`size`
	// bytes): a known peer's, or a new half-open peer's (then `counted`);
	// PEER_ID_NEW when there is no room for a new one.
	u16 ResolveNewPeer(const Address &sender, u32 size, bool &counted);
	// Why the peer is to be dropped, or nothing.
	std::optional<DisconnectReason> RunPeerTimeouts(Peer *peer, f32 dtime);

	s16 m_indentation = 0; // debug nesting depth of Channel::HandlePacket
	u32 m_protocol_id;
	f32 m_timeout; // seconds of silence after which a peer is dropped
	std::map<u16, std::unique_ptr<Peer>> m_peers;
	u16 m_peer_id = PEER_ID_NEW;
	u32 m_max_packet_size;
	UDPSocket m_socket;
	// Only a serving connection accepts datagrams from unknown addresses.
	bool m_serving = false;
	// Datagrams read ahead from the socket; the next to handle is
	// m_received_next.
	DatagramBatch m_received;
	u32 m_received_next = 0;
	bool m_socket_drained = false; // the last read left the socket empty
	// Datagrams collected during the current call, each with the id of the
	// peer it goes to (0: not known), and the call's nesting depth.
	std::vector<std::pair<BufferedPacket, u16>> m_outbox;
	int m_batch_depth = 0;
	u32 m_kept_acks = 0; // leading outbox entries kept back by Receive

	// The peer table's indexes (serving side): peers by address, and the
	// half-open ones as (id, serial) in the order they were made, in all
	// and by IPv4 address.
	std::map<std::pair<u32, u16>, u16> m_peer_by_address;
	u32 m_half_open = 0;
	u32 m_peer_serial = 0;
	u32 m_free_id_hint = 2; // every id from 2 below it is taken

	// Events not handed up yet, oldest first, with the bytes of a message
	// that waits behind an event of its peer.
	std::deque<std::pair<Event, SharedBuffer<u8>>> m_events;
	std::deque<std::pair<u16, u32>> m_half_open_order;
	std::map<u32, std::deque<std::pair<u16, u32>>> m_half_open_by_ip;

	std::ostream *m_log = nullptr;
	f32 m_log_minute = 0.0f; // seconds into the current minute of the log
	u32 m_log_lines = 0;     // refusal lines written in it
	u32 m_log_suppressed = 0;
};

} // namespace con
