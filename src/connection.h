#pragma once
// The reliable datagram layer: peers with ids, three channels per peer,
// reliable in-order delivery, splitting of large messages, round-trip
// estimate, pings and time-outs, over one transport (transport.h: a UDP
// socket, or an endpoint of a simulated network in tests). No thread or
// lock of its own: the owner calls it under its connection mutex, from the
// server thread or the client's threads. The wire format is in datagram.h.
//
// The handshake. A client that offers address validation (datagram.h) is
// sent a token and exists as a peer only once it sends the token back:
// then it is in at once. Any other client's first datagram (sender id
// PEER_ID_NEW) makes a half-open peer, unless validation is required;
// it is sent its id (SET_PEER_ID, reliable), chosen at random, and at most
// HALF_OPEN_SEND_FACTOR times the bytes it has sent, counted over every
// datagram to it: a forged source address buys no flood at someone else.
// The peer's reliable datagrams are taken in but neither acknowledged nor
// handed up while it is half-open, and the caller hears of the peer only
// when it is in; so a client that has not got its id keeps resending its
// handshake, each resend pays for sending the id again, and a datagram
// that still carries PEER_ID_NEW has it sent at once. A datagram carrying
// the id it was given shows that it receives at its address: it is in for
// good, announced, and what it sent meanwhile is acknowledged then. Its
// acknowledgement of the id is no such proof (it carries PEER_ID_NEW and
// a seqnum anyone can guess); it only ends the id's resends. The message
// of the datagram that makes a peer belongs to the handshake and is not
// handed up.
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

#include "cookie.h"
#include "datagram.h"
#include "exceptions.h"
#include "gamelimits.h"
#include "peer.h"
#include "socket.h"
#include "transport.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <atomic>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace con
{

// What Receive hands up. Per peer, CONNECT comes before its first message
// and DISCONNECT after its last; when a peer goes and its id is given to a
// newcomer, the departed peer's DISCONNECT comes before the newcomer's
// CONNECT. A serving connection announces a peer once it has shown that it
// receives at its address (see the handshake); a client announces the
// server when its id arrives.
enum EventType
{
	EVENT_NONE,       // nothing to hand up now
	EVENT_CONNECT,    // a peer arrived
	EVENT_DISCONNECT, // a peer went; `reason` says why
	EVENT_MESSAGE,    // a message of `size` bytes was copied to the caller
};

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

class SendBatch;

// One transport (a UDP socket) turned into message connections with any
// number of peers. It has no lock and no thread: the owner serialises every
// call (its m_con_mutex). Time advances only through RunTimeouts.
class Connection
{
public:
	// Over a UDP socket of its own (SocketException passes through).
	// Time-out in seconds.
	Connection(u32 protocol_id, u32 max_packet_size, f32 timeout);
	// Over `transport`, which it owns from now on (a simulated network's
	// endpoint, in tests).
	Connection(u32 protocol_id, u32 max_packet_size, f32 timeout,
			std::unique_ptr<Transport> transport);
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
	// The same over every peer, kept as they change: no walk over the peers.
	u32 GetOutgoingQueueSize();

	// What the buffers of all peers together hold, bytes counted as
	// Peer::heldBytes, and its cap (CONNECTION_HELD_BYTES_MAX unless set,
	// smaller in tests). Whenever a change takes the total past the cap,
	// the peer that holds the most is dropped (DISCONNECT_HELD_MOST), then
	// the next, until it is under it; each such peer's buffers are freed
	// at once, and the peer goes as a peer marked disconnected does.
	u64 GetHeldBytes() const { return m_peers.heldBytes(); }
	void SetHeldBytesMax(u64 bytes) { m_held_bytes_max = bytes; }

	// What waits on one channel of a peer, and what it cost, for callers
	// that pace their requests and for operators.
	struct Backlog
	{
		u32 incoming = 0;     // reliable datagrams that came ahead of their turn
		u32 outgoing = 0;     // reliable datagrams not acknowledged yet, on the wire or waiting
		u32 resent_total = 0; // reliable datagrams resent to the peer so far, all channels
	};
	// All zero for an unknown peer. channelnum < CHANNEL_COUNT.
	Backlog GetBacklog(u16 peer_id, u8 channelnum);

	// Advances every clock by `dtime` seconds: resends, pings, drops peers.
	// Acknowledgements kept back by Receive wait on unless this sends too.
	void RunTimeouts(f32 dtime);

	// Tells every peer that we are leaving (CONTROLTYPE_DISCO) and drops
	// them all, without events. A client calls it when its game ends and a
	// server when it stops, so the other side need not wait for the
	// time-out. A peer that does not hear it times out as before.
	void Disconnect();
	// The same for one peer, which then goes with an EVENT_DISCONNECT of
	// DISCONNECT_SENT_AWAY; false when there is no such peer.
	bool DisconnectPeer(u16 peer_id);

	// The peer, owned by the connection and valid until a call of the
	// connection drops it; null when there is none.
	Peer *GetPeer(u16 peer_id);
	u16 GetPeerID() const { return m_peer_id; }

	// Where refusals an operator should know of go (peer table full, peers
	// dropped for refused sends), rate limited; nowhere when null. Not owned.
	void SetLog(std::ostream *log) { m_log = log; }
	u32 GetHalfOpenCount() const { return m_peers.halfOpen(); }
	// Whether a new peer must show that it receives at its address with a
	// token (address validation, datagram.h) before it exists. Clients that
	// do not speak it cannot connect then. Off by default.
	void RequireValidatedAddresses(bool required) { m_require_validation = required; }

	// What the connection has done since it was made, for operators. The
	// connection's own thread counts; any thread may read, without a lock.
	struct Counters
	{
		std::atomic<u64> datagrams_in{0}, bytes_in{0};
		std::atomic<u64> datagrams_out{0}, bytes_out{0};
		std::atomic<u64> resends{0}; // reliable datagrams sent again
		// Peers removed, by why (their own leaving included).
		std::atomic<u64> removed[DISCONNECT_REASON_COUNT] = {};
		// New peers refused for want of room, and half-open peers evicted.
		std::atomic<u64> refused_full{0}, evicted_half_open{0};
	};
	const Counters &GetCounters() const { return m_counters; }
	u32 GetPeerCount() const { return (u32)m_peers.connected(); }

	// Milliseconds that Receive waits on the socket for a datagram.
	void SetTimeoutMs(int timeout_ms) { m_timeout_ms = timeout_ms; }
	// The bound local port (after Serve or Connect), for tests and logs.
	u16 GetLocalPort() const { return m_transport->GetLocalPort(); }
	// The socket's descriptor, for a caller that waits on many connections
	// at once (poll) and then calls Receive; never read from it directly.
	// -1 for a transport that has none.
	int GetSocketHandle() const { return m_transport->GetHandle(); }

	// Writes the debug line prefix to dout_con: descriptor, "con ", own id,
	// ": ", and two blanks per nesting level below the first.
	void PrintInfo();

	// Sends one channel packet to a peer that exists as one datagram, for
	// the channels. Inside a call of the connection the datagram is only
	// collected; the outermost call hands everything collected to the
	// system at once when it ends.
	void SendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);

private:
	friend struct Channel;
	friend class SendBatch;

	// Receiving (connection.cpp).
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

	// Peers coming and going (handshake.cpp).
	// The id for a datagram sent as PEER_ID_NEW from `sender` (`size`
	// bytes): a known peer's, or a new half-open peer's (then `counted`);
	// PEER_ID_NEW when there is no room for a new one.
	// A connect message that offers address validation makes a peer only
	// with a valid token; without one it is answered with a token.
	u16 ResolveNewPeer(const Address &sender, const u8 *buf, u32 size, bool &counted);
	// The stateless answer to an offer of address validation.
	void SendCookie(const Address &sender);
	// A client sends its connect datagram again with the server's token.
	void EchoCookie(const u8 *token);
	// Drops the oldest half-open peer, from `ip` when given; false when none.
	bool EvictHalfOpen(const u32 *ip);
	// The peer answered: it is half-open no more (or refused when full).
	void Promote(Peer *peer);
	// A serving connection announces the peer (EVENT_CONNECT) unless it is
	// half-open; then that waits for Promote.
	void AddPeer(Peer *peer);
	void AnnounceConnect(Peer *peer);
	// Announces the departure (EVENT_DISCONNECT) of an announced peer
	// unless `announce` is false.
	void RemovePeer(u16 peer_id, DisconnectReason reason, bool announce = true);
	// Sends a half-open peer its id again, when it is still unacknowledged.
	void ResendPeerId(Peer *peer);
	// Sends what a half-open peer's budget held back, now that it is in.
	void SendHeld(Peer *peer);
	// Acknowledges what a half-open peer sent before it was in.
	void AcknowledgeWithheld(Peer *peer);
	// Keeps a message of a half-open peer for when it is in.
	void HoldMessage(Peer *peer, const SharedBuffer<u8> &message);

	// The window, resends and time-outs (window.cpp).
	// Sends what the peer's window has room for: resends first, then new
	// datagrams from channel 0, 1, 2.
	void FillWindow(Peer *peer);
	void TransmitReliable(Peer *peer, Channel *channel, BufferedPacket &p);
	void MarkTimedOuts(Peer *peer);
	// Why the peer is to be dropped, or nothing.
	std::optional<DisconnectReason> RunPeerTimeouts(Peer *peer, f32 dtime);

	// Sending (connection.cpp).
	// Collects one datagram of a peer for the end of the call.
	// False when it was held back by a half-open peer's budget.
	bool Queue(Peer *peer, const BufferedPacket &packet);
	// Add what one read of the socket brought, and what the system took of
	// n datagrams sent, to m_counters.
	void CountReceived();
	void CountSent(const OutgoingDatagram *sent, const int *errors, u32 n);
	// Hands the collected datagrams to the socket; returns how many the
	// system refused.
	u32 FlushOutbox();
	// Takes what the peer holds into the totals after a change, and drops
	// the largest holders while the total is past its cap. Marks them
	// only, so that no caller's peer goes from under it.
	void Reckon(Peer *peer);

	s16 m_indentation = 0; // debug nesting depth of Channel::HandlePacket
	u32 m_protocol_id;
	f32 m_timeout; // seconds of silence after which a peer is dropped
	PeerTable m_peers;
	u64 m_held_bytes_max = CONNECTION_HELD_BYTES_MAX;
	// Channels (peer id, channel) whose next reliable packet came ahead of
	// its turn and waits in their buffer, to be handed up before anything
	// new is read.
	std::set<std::pair<u16, u8>> m_ready_channels;
	u16 m_peer_id = PEER_ID_NEW;
	u32 m_max_packet_size;
	std::unique_ptr<Transport> m_transport; // owned
	int m_timeout_ms = 0; // how long Receive waits for a datagram
	// Only a serving connection accepts datagrams from unknown addresses.
	bool m_serving = false;
	// Datagrams read ahead from the socket; the next to handle is
	// m_received_next.
	DatagramBatch m_received;
	Counters m_counters;
	u32 m_received_next = 0;
	bool m_socket_drained = false; // the last read left the socket empty
	// Datagrams collected during the current call, each with the id of the
	// peer it goes to (0: not known), and the call's nesting depth.
	std::vector<std::pair<BufferedPacket, u16>> m_outbox;
	int m_batch_depth = 0;
	u32 m_kept_acks = 0; // leading outbox entries kept back by Receive

	// Events not handed up yet, oldest first, with the bytes of a message
	// that waits behind an event of its peer.
	std::deque<std::pair<Event, SharedBuffer<u8>>> m_events;

	// Address tokens, and the clock they are bound to: seconds of
	// RunTimeouts, in double so that months of uptime keep their precision.
	CookieIssuer m_cookies;
	double m_clock = 0.0;
	bool m_require_validation = false;

	std::ostream *m_log = nullptr;
	f32 m_log_minute = 0.0f; // seconds into the current minute of the log
	u32 m_log_lines = 0;     // refusal lines written in it
	u32 m_log_suppressed = 0;
};

} // namespace con
