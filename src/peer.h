#pragma once
// A remote peer of a connection: its channels, its round-trip estimate,
// its congestion window and the bookkeeping that bounds what a hostile
// peer can cost.

#include "channel.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace con
{

enum DisconnectReason
{
	DISCONNECT_LEFT,         // it said it is leaving
	DISCONNECT_TIMED_OUT,    // silent, or a reliable datagram never acknowledged
	DISCONNECT_SEND_REFUSED, // the system refused SEND_FAILURES_MAX datagrams to it in a row
	DISCONNECT_REFUSED,      // no room for it: the peer table is full, or a newer half-open peer took its place
	DISCONNECT_BACKLOG,      // what waited to be sent to it passed PEER_QUEUE_BYTES_MAX
	DISCONNECT_HELD_MOST,    // it held the most when all peers together passed the connection's cap
	DISCONNECT_SENT_AWAY,    // our side ended its session (Connection::DisconnectPeer)
	DISCONNECT_REASON_COUNT,
};

// A few words for a log line or a player: "left", "timed out", ...
const char *describe(DisconnectReason reason);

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
	// What its buffers hold, bytes with bookkeeping: incomplete split
	// messages, reliables ahead of their turn, messages held while it is
	// half-open, and reliables to it on the wire or waiting for the window.
	u32 heldBytes() const;
	// Empties every buffer, for a peer that is going: nothing it sent is
	// handed up any more, and nothing is sent or resent to it.
	void releaseBuffers();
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
	// To be dropped, for `disconnect_reason`, as soon as its datagram is
	// handled or by the next time-out pass, whichever comes first (it said
	// it is leaving, there is no room for it, or too much waits for it).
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
	// The reliable datagrams waiting for the window, bytes with bookkeeping;
	// a send that finds no room under PEER_QUEUE_BYTES_MAX marks the peer
	// disconnected, and nothing more is queued for it.
	u32 queued_bytes = 0;
	// Counters for tests, benchmarks and operators.
	u32 resent_total = 0;
	// What PeerTable::reckon last counted for it in the table's totals.
	u32 reckoned_bytes = 0;
	u32 reckoned_outgoing = 0;

	// Hostile-peer bookkeeping (serving side). A half-open peer was given an
	// id and has acknowledged nothing yet.
	bool half_open = false;
	u32 serial = 0;           // the connection's count of peers made, at its making
	u32 bytes_received = 0;   // datagram bytes from it, while half-open
	u32 bytes_sent = 0;       // datagram bytes to it, while half-open
	u32 send_failures = 0;    // datagrams to it the system refused in a row
	int last_send_error = 0;  // errno of the last refusal, 0 once one went
	u32 amplification_drops = 0; // datagrams not sent for the send factor
	// Messages it sent while half-open, handed up once it is in (a client
	// asks to play before its id reaches it); within HALF_OPEN_HELD_MAX.
	std::vector<SharedBuffer<u8>> held_messages;
	// The bytes of those messages alone, without bookkeeping.
	u32 heldMessageBytes() const;
};

// The peers of a connection by id, and the indexes a serving connection
// keeps over them: by address, the half-open ones as (id, serial) in the
// order they were made, in all and by IPv4 address, and all of them by the
// bytes they hold, with the totals over all peers. Owns the peers; as
// single-threaded as the connection.
class PeerTable
{
public:
	typedef std::map<u16, std::unique_ptr<Peer>> Map;
	Map::iterator begin() { return m_peers.begin(); }
	Map::iterator end() { return m_peers.end(); }
	Map::const_iterator begin() const { return m_peers.begin(); }
	Map::const_iterator end() const { return m_peers.end(); }
	u32 size() const { return (u32)m_peers.size(); }

	// Null when there is none.
	Peer *get(u16 id) const;
	// The id of the peer at `address`, PEER_ID_NEW when none.
	u16 byAddress(const Address &address) const;
	// Peers that are in for good; half-open ones, in all and from `ip`.
	u32 connected() const { return size() - m_half_open; }
	u32 halfOpen() const { return m_half_open; }
	u32 halfOpenFrom(u32 ip) const;

	// Takes the peer, whose id must be free, and gives it its serial.
	void add(Peer *peer);
	// Destroys the peer; nothing when there is none.
	void remove(u16 id);
	// The peer is half-open no more.
	void forgetHalfOpen(Peer *peer);
	// The oldest half-open peer, from `ip` when given; null when none.
	Peer *oldestHalfOpen(const u32 *ip);
	// A free id from 2 up, chosen at random so that a sender who never
	// sees the answers cannot tell it; PEER_ID_NEW when none is free.
	u16 freeId();
	void clear();

	// Takes the peer's heldBytes and outgoingSize into the totals and the
	// order by bytes held, after anything that may have changed them. A
	// few additions and one change of the order, whatever the number of
	// peers.
	void reckon(Peer *peer);
	// Bytes held and reliable datagrams not acknowledged, over all peers,
	// as last reckoned.
	u64 heldBytes() const { return m_held_bytes; }
	u32 outgoingSize() const { return m_outgoing; }
	// The peer that holds the most, as last reckoned; null when none holds
	// anything.
	Peer *largestHolder() const;

private:
	typedef std::deque<std::pair<u16, u32>> Order;

	Map m_peers;
	std::map<std::pair<u32, u16>, u16> m_by_address;
	u32 m_half_open = 0;
	u32 m_serial = 0;         // peers made so far
	Order m_half_open_order;
	std::map<u32, Order> m_half_open_by_ip;
	// (bytes reckoned, id) of every peer that holds any, and the totals.
	std::set<std::pair<u32, u16>> m_by_held;
	u64 m_held_bytes = 0;
	u32 m_outgoing = 0;
};

} // namespace con
