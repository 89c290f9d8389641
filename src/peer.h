#pragma once
// A remote peer of a connection: its channels, its round-trip estimate,
// its congestion window and the bookkeeping that bounds what a hostile
// peer can cost.

#include "channel.h"

#include <deque>
#include <utility>

namespace con
{

enum DisconnectReason
{
	DISCONNECT_LEFT,         // it said it is leaving
	DISCONNECT_TIMED_OUT,    // silent, or a reliable datagram never acknowledged
	DISCONNECT_SEND_REFUSED, // the system refused SEND_FAILURES_MAX datagrams to it in a row
	DISCONNECT_REFUSED,      // no room for it: the peer table is full, or a newer half-open peer took its place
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

} // namespace con
