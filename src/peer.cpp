#include "peer.h"

#include "cookie.h"

#include <algorithm>
#include <cmath>

namespace con
{

const char *describe(DisconnectReason reason)
{
	switch (reason) {
	case DISCONNECT_LEFT:
		return "left";
	case DISCONNECT_TIMED_OUT:
		return "timed out";
	case DISCONNECT_SEND_REFUSED:
		return "the system refused to send to it";
	case DISCONNECT_REFUSED:
		return "no room for it";
	case DISCONNECT_BACKLOG:
		return "too much waiting to be sent to it";
	case DISCONNECT_HELD_MOST:
		return "it held the most when the connection was full";
	case DISCONNECT_SENT_AWAY:
		return "sent away";
	case DISCONNECT_REASON_COUNT:
		break;
	}
	return "gone";
}

void Peer::reportRTT(f32 rtt)
{
	// The smoothed round trip and its mean deviation, with the gains 1/8
	// and 1/4 of the usual estimator (RFC 6298).
	if (avg_rtt < 0.0f) {
		avg_rtt = rtt;
		rtt_var = rtt / 2.0f;
	} else {
		rtt_var = rtt_var * 0.75f + std::fabs(avg_rtt - rtt) * 0.25f;
		avg_rtt = avg_rtt * 0.875f + rtt * 0.125f;
	}
	measured_timeout =
			std::clamp(avg_rtt + 4.0f * rtt_var, RESEND_TIMEOUT_MIN, RESEND_TIMEOUT_MAX);
	resend_timeout = measured_timeout;
}

void Peer::backOff()
{
	if (avg_rtt < 0.0f)
		return;
	resend_timeout = std::max(measured_timeout, std::min(resend_timeout * 2.0f, RESEND_BACKOFF_MAX));
}

void Peer::heardAfterSilence()
{
	// The time-out was backed off while nothing came: the path was down,
	// not slow, and it is up again. Waiting on at the backed-off time-out
	// would leave what was sent before an outage of a few seconds too few
	// tries before the peer is given up.
	if (resend_timeout > measured_timeout && timeout_counter >= resend_timeout)
		resend_timeout = measured_timeout;
}

u32 Peer::inFlight() const
{
	u32 n = 0;
	for (const Channel &channel : channels)
		n += channel.outgoing_reliables.size();
	return n;
}

u32 Peer::outgoingSize() const
{
	u32 n = 0;
	for (const Channel &channel : channels)
		n += channel.outgoingSize();
	return n;
}

u32 Peer::heldBytes() const
{
	u32 n = queued_bytes;
	for (const Channel &channel : channels)
		n += channel.incoming_splits.bytes() + channel.incoming_reliables.bytes() +
			 channel.outgoing_reliables.bytes();
	return n + heldMessageBytes() + (u32)held_messages.size() * PACKET_OVERHEAD_BYTES;
}

u32 Peer::heldMessageBytes() const
{
	u32 n = 0;
	for (const SharedBuffer<u8> &message : held_messages)
		n += message.getSize();
	return n;
}

void Peer::releaseBuffers()
{
	for (Channel &channel : channels) {
		channel.incoming_splits.clear();
		channel.incoming_reliables.clear();
		channel.outgoing_reliables.clear();
		channel.outgoing_queue.clear();
	}
	queued_bytes = 0;
	lost = 0;
	resends.clear();
	held_messages.clear();
}

void Peer::onAcknowledged()
{
	if (cwnd < ssthresh)
		cwnd += 1.0f;
	else
		cwnd += 1.0f / cwnd;
	if (cwnd > CWND_MAX)
		cwnd = CWND_MAX;
}

void Peer::onLost(u32 sent_at)
{
	// Datagrams that were on the wire together are lost together (a full
	// receive buffer drops a run of them): one halving answers them all.
	if (sent_at <= recovery_mark)
		return;
	ssthresh = std::max(cwnd / 2.0f, CWND_MIN);
	cwnd = ssthresh;
	recovery_mark = send_count;
	// Once per loss, as the window: a run of datagrams lost together would
	// otherwise take the time-out to its cap at once.
	backOff();
}

namespace
{
std::pair<u32, u16> address_key(const Address &a)
{
	return std::make_pair(a.getAddress(), a.getPort());
}
} // namespace

Peer *PeerTable::get(u16 id) const
{
	auto found = m_peers.find(id);
	return found != m_peers.end() ? found->second.get() : nullptr;
}

u16 PeerTable::byAddress(const Address &address) const
{
	auto known = m_by_address.find(address_key(address));
	return known != m_by_address.end() ? known->second : PEER_ID_NEW;
}

u32 PeerTable::halfOpenFrom(u32 ip) const
{
	auto from_ip = m_half_open_by_ip.find(ip);
	return from_ip != m_half_open_by_ip.end() ? (u32)from_ip->second.size() : 0;
}

void PeerTable::add(Peer *peer)
{
	peer->serial = ++m_serial;
	m_peers[peer->id].reset(peer);
	m_by_address[address_key(peer->address)] = peer->id;
	if (peer->half_open) {
		m_half_open++;
		m_half_open_order.emplace_back(peer->id, peer->serial);
		m_half_open_by_ip[peer->address.getAddress()].emplace_back(peer->id, peer->serial);
	}
}

void PeerTable::remove(u16 id)
{
	auto found = m_peers.find(id);
	if (found == m_peers.end())
		return;
	Peer *peer = found->second.get();
	m_by_address.erase(address_key(peer->address));
	if (peer->half_open)
		forgetHalfOpen(peer);
	m_by_held.erase({peer->reckoned_bytes, id});
	m_held_bytes -= peer->reckoned_bytes;
	m_outgoing -= peer->reckoned_outgoing;
	m_peers.erase(found);
}

void PeerTable::forgetHalfOpen(Peer *peer)
{
	// Its entry in the order of all half-open peers is skipped when it
	// comes up; the order by address is kept exact, for its cap.
	m_half_open--;
	peer->half_open = false;
	if (m_half_open == 0)
		m_half_open_order.clear(); // only skipped entries are left
	auto from_ip = m_half_open_by_ip.find(peer->address.getAddress());
	if (from_ip == m_half_open_by_ip.end())
		return;
	Order &order = from_ip->second;
	order.erase(std::remove(order.begin(), order.end(), std::make_pair(peer->id, peer->serial)),
			order.end());
	if (order.empty())
		m_half_open_by_ip.erase(from_ip);
}

Peer *PeerTable::oldestHalfOpen(const u32 *ip)
{
	Order *order = &m_half_open_order;
	if (ip != nullptr) {
		auto from_ip = m_half_open_by_ip.find(*ip);
		if (from_ip == m_half_open_by_ip.end())
			return nullptr;
		order = &from_ip->second;
	}
	// Entries of an id freed and given again, or of a peer that answered,
	// are dropped on the way; the one found goes when its peer does.
	while (!order->empty()) {
		std::pair<u16, u32> oldest = order->front();
		Peer *peer = get(oldest.first);
		if (peer != nullptr && peer->serial == oldest.second && peer->half_open)
			return peer;
		order->pop_front();
	}
	return nullptr;
}

u16 PeerTable::freeId()
{
	// The table holds at most a seventh of the ids (PEERS_MAX and
	// HALF_OPEN_MAX), so a few draws find a free one; a walk up from a
	// random start settles the rest.
	const u32 lowest = 2, highest = 65535;
	for (int tries = 0; tries < 16; tries++) {
		u16 id = (u16)unpredictable(lowest, highest);
		if (m_peers.count(id) == 0)
			return id;
	}
	u32 start = unpredictable(lowest, highest);
	for (u32 k = 0; k <= highest - lowest; k++) {
		u16 id = (u16)(lowest + (start - lowest + k) % (highest - lowest + 1));
		if (m_peers.count(id) == 0)
			return id;
	}
	return PEER_ID_NEW;
}

void PeerTable::clear()
{
	m_peers.clear();
	m_by_address.clear();
	m_half_open = 0;
	m_half_open_order.clear();
	m_half_open_by_ip.clear();
	m_by_held.clear();
	m_held_bytes = 0;
	m_outgoing = 0;
}

void PeerTable::reckon(Peer *peer)
{
	u32 bytes = peer->heldBytes();
	u32 outgoing = peer->outgoingSize();
	m_outgoing += outgoing - peer->reckoned_outgoing;
	peer->reckoned_outgoing = outgoing;
	if (bytes == peer->reckoned_bytes)
		return;
	m_held_bytes += bytes;
	m_held_bytes -= peer->reckoned_bytes;
	m_by_held.erase({peer->reckoned_bytes, peer->id});
	if (bytes != 0)
		m_by_held.emplace(bytes, peer->id);
	peer->reckoned_bytes = bytes;
}

Peer *PeerTable::largestHolder() const
{
	return m_by_held.empty() ? nullptr : get(m_by_held.rbegin()->second);
}

} // namespace con
