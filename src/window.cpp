// A peer's reliable datagrams under its congestion window: when each goes
// out, which are resent and in what order, and when the peer is given up
// (connection.h, flow control).

#include "connection.h"

#include "debug.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace con
{

// Gives p the channel's next sequence number and writes it with this side's peer id into the
// datagram's bytes before anything is stored or sent. The packet enters outgoing_reliables ahead
// of the call to Queue, so a refusal can be noted on the buffered entry, which is the one later
// resends work from.
void Connection::TransmitReliable(Peer *peer, Channel *channel, BufferedPacket &p)
{
	u16 seqnum = channel->next_outgoing_seqnum;
	channel->next_outgoing_seqnum++;
	writeU16(&p.data[4], m_peer_id);
	writeU16(&p.data[BASE_HEADER_SIZE + 1], seqnum);
	p.sent_at = ++peer->send_count;
	if (!channel->outgoing_reliables.pushBack(p)) {
		PrintInfo();
		dout_con << "WARNING: Going to send a reliable packet seqnum=" << seqnum
				 << " that is already in outgoing buffer" << std::endl;
	}
	if (!Queue(peer, p))
		channel->outgoing_reliables.findPacket(seqnum)->held = true;
}

// Sends until the count on the wire reaches cwnd or nothing is left to send. Lost packets go
// before new ones, so fresh data takes only the room that resends leave.
void Connection::FillWindow(Peer *peer)
{
	while (peer->onWire() < (u32)peer->cwnd) {
		if (!peer->resends.empty()) {
			std::pair<u8, u16> next = peer->resends.front();
			peer->resends.pop_front();
			ReliablePacketBuffer &buffer = peer->channels[next.first].outgoing_reliables;
			RPBList::iterator p = buffer.findPacket(next.second);
			if (p == buffer.notFound() || !p->lost)
				continue; // acknowledged meanwhile
			// Undoes what MarkTimedOuts did to this packet: the flag and the peer's count change
			// together, so that the count keeps matching the flagged packets.
			p->lost = false;
			peer->lost--;
			// Only the time since the last sending restarts. totaltime is left alone here, so
			// resending does not put off the limit that RunPeerTimeouts checks against m_timeout.
			p->time = 0.0f;
			p->resent = true;
			p->sent_at = ++peer->send_count;
			peer->resent_total++;
			m_counters.resends.fetch_add(1, std::memory_order_relaxed);
			PrintInfo();
			dout_con << "RE-SENDING timed-out RELIABLE: "
					 << "peer_id=" << readPeerId(*p->data)
					 << ", channel=" << (u32)readChannel(*p->data)
					 << ", seqnum=" << next.second << std::endl;
			p->held = !Queue(peer, *p);
			continue;
		}
		Channel *channel = nullptr;
		// The lowest channel with something queued wins: channel 1 sends new packets only while
		// channel 0's queue is empty.
		for (Channel &c : peer->channels) {
			if (!c.outgoing_queue.empty()) {
				channel = &c;
				break;
			}
		}
		if (channel == nullptr)
			return;
		BufferedPacket p = channel->outgoing_queue.front();
		channel->outgoing_queue.pop_front();
		peer->queued_bytes -= p.heldBytes();
		TransmitReliable(peer, channel, p);
	}
}

// Returns why the peer must be dropped, or nullopt to keep it. Refused sends are checked before an
// existing disconnect, so their reason wins when both hold.
std::optional<DisconnectReason> Connection::RunPeerTimeouts(Peer *peer, f32 dtime)
{
	if (peer->send_failures >= SEND_FAILURES_MAX) {
		std::ostringstream line;
		line << "Connection: dropped peer " << peer->id << ": the system refused "
			 << peer->send_failures << " datagrams to it in a row ("
			 << std::strerror(peer->last_send_error) << ")";
		LogRefusal(line.str());
		return DISCONNECT_SEND_REFUSED;
	}
	if (peer->disconnected)
		return peer->disconnect_reason;
	peer->timeout_counter += dtime;
	// Silent, not merely old: a client on a lossy path may need a while to
	// get its id, and it keeps sending meanwhile.
	if (peer->half_open && peer->timeout_counter > HALF_OPEN_TIMEOUT) {
		PrintInfo();
		dout_con << "RunTimeouts(): Half-open peer " << peer->id << " never answered." << std::endl;
		return DISCONNECT_TIMED_OUT;
	}
	if (peer->timeout_counter > m_timeout) {
		PrintInfo();
		dout_con << "RunTimeouts(): Peer " << peer->id << " has timed out."
				 << " (source=peer->timeout_counter)" << std::endl;
		return DISCONNECT_TIMED_OUT;
	}

	// Every peer's buffers are walked once per step: a server has hundreds.
	bool resend_due = false;
	for (u8 i = 0; i < CHANNEL_COUNT; i++) {
		Channel *channel = &peer->channels[i];
		channel->incoming_splits.removeUnreliableTimedOuts(dtime, m_timeout);
		ReliablePacketBuffer::Ages ages = channel->outgoing_reliables.incrementTimeouts(dtime);
		if (ages.totaltime_max >= m_timeout) {
			PrintInfo();
			dout_con << "RunTimeouts(): Peer " << peer->id << " has timed out."
					 << " (source=reliable packet totaltime)" << std::endl;
			return DISCONNECT_TIMED_OUT;
		}
		resend_due = resend_due || ages.unmarked_time_max >= peer->resend_timeout;
	}
	if (resend_due)
		MarkTimedOuts(peer);
	// Runs even when nothing timed out, since queued packets may be waiting for room. Coming after
	// MarkTimedOuts, it can resend newly marked packets in the same step.
	FillWindow(peer);

	peer->ping_timer += dtime;
	if (peer->ping_timer >= PING_PERIOD_S) {
		SendAsPacket(peer->id, 0, makeControlPacket(CONTROLTYPE_PING, nullptr), true);
		peer->ping_timer = 0.0f;
	}
	return std::nullopt;
}

void Connection::MarkTimedOuts(Peer *peer)
{
	struct TimedOut
	{
		BufferedPacket *packet;
		u8 channelnum;
	};
	std::vector<TimedOut> timed_outs;
	for (u8 i = 0; i < CHANNEL_COUNT; i++) {
		for (BufferedPacket *p : peer->channels[i].outgoing_reliables.markTimedOuts(peer->resend_timeout))
			timed_outs.push_back(TimedOut{p, i});
	}
	// Oldest first, over all channels.
	std::stable_sort(timed_outs.begin(), timed_outs.end(),
			[](const TimedOut &a, const TimedOut &b) {
				// Compares totaltime, as time restarts with each resend: a packet 5 s old but
				// resent 1 s ago goes before one sent once 3 s ago. Ties keep channel order.
				return a.packet->totaltime > b.packet->totaltime;
			});
	for (const TimedOut &t : timed_outs) {
		peer->lost++;
		peer->resends.emplace_back(t.channelnum, readReliableSeqnum(*t.packet->data));
		peer->onLost(t.packet->sent_at);
	}
}

} // namespace con
