// The connection's peers as they come and go: a newcomer made half-open,
// let in once it shows that it receives at its address, refused or
// evicted when there is no room, and removed (connection.h, the handshake).

#include "connection.h"

#include "debug.h"

#include <algorithm>
#include <sstream>

namespace con
{

u16 Connection::ResolveNewPeer(const Address &sender, u32 size, bool &counted)
{
	// A client whose id has not reached it yet still sends as PEER_ID_NEW.
	u16 known = m_peers.byAddress(sender);
	if (known != PEER_ID_NEW) {
		PrintInfo();
		dout_con << "WARNING: Assuming unknown peer to be "
				 << "peer_id=" << known << std::endl;
		return known;
	}

	if (m_peers.connected() >= PEERS_MAX) {
		std::ostringstream line;
		line << "Connection: refused a new peer from ";
		sender.print(&line);
		line << ": " << PEERS_MAX << " peers are connected";
		LogRefusal(line.str());
		return PEER_ID_NEW;
	}
	// A flood of handshakes that are never answered only pushes out older
	// ones like it: a client that answers gets in all the same.
	u32 ip = sender.getAddress();
	if (m_peers.halfOpenFrom(ip) >= HALF_OPEN_PER_ADDRESS_MAX)
		EvictHalfOpen(&ip);
	if (m_peers.halfOpen() >= HALF_OPEN_MAX)
		EvictHalfOpen(nullptr);

	u16 id = m_peers.lowestFreeId();
	if (id == PEER_ID_NEW)
		return PEER_ID_NEW;

	PrintInfo();
	dout_con << "Receive(): Got a packet with peer_id=PEER_ID_NEW, giving peer_id="
			 << id << std::endl;
	Peer *peer = new Peer(id, sender);
	peer->half_open = true;
	peer->bytes_received = size;
	counted = true;
	AddPeer(peer);

	SendAsPacket(id, 0, makeControlPacket(CONTROLTYPE_SET_PEER_ID, &id), true);
	return id;
}

void Connection::AddPeer(Peer *peer)
{
	m_peers.add(peer);
	if (m_serving) {
		Event connected;
		connected.type = EVENT_CONNECT;
		connected.peer_id = peer->id;
		QueueEvent(connected);
	}
}

void Connection::RemovePeer(u16 peer_id, DisconnectReason reason, bool announce)
{
	Peer *peer = m_peers.get(peer_id);
	if (peer == nullptr)
		return;
	if (announce) {
		Event gone;
		gone.type = EVENT_DISCONNECT;
		gone.peer_id = peer_id;
		gone.reason = reason;
		gone.error = peer->send_failures != 0 ? peer->last_send_error : 0;
		QueueEvent(gone);
	}
	m_peers.remove(peer_id);
}

bool Connection::EvictHalfOpen(const u32 *ip)
{
	Peer *peer = m_peers.oldestHalfOpen(ip);
	if (peer == nullptr)
		return false;
	PrintInfo();
	dout_con << "Receive(): Dropping half-open peer_id=" << peer->id
			 << " for a newer one" << std::endl;
	RemovePeer(peer->id, DISCONNECT_REFUSED);
	return true;
}

void Connection::Promote(Peer *peer)
{
	if (m_peers.connected() >= PEERS_MAX) {
		std::ostringstream line;
		line << "Connection: refused peer " << peer->id << " from ";
		peer->address.print(&line);
		line << ": " << PEERS_MAX << " peers are connected";
		LogRefusal(line.str());
		peer->disconnected = true; // removed once its datagram is handled
		peer->disconnect_reason = DISCONNECT_REFUSED;
		return;
	}
	m_peers.forgetHalfOpen(peer);
	AcknowledgeWithheld(peer);
	SendHeld(peer);
}

void Connection::ResendPeerId(Peer *peer)
{
	// The id is the first reliable datagram a new peer is sent.
	ReliablePacketBuffer &buffer = peer->channels[0].outgoing_reliables;
	RPBList::iterator p = buffer.findPacket(SEQNUM_INITIAL);
	if (p == buffer.notFound() || p->lost)
		return;
	p->time = 0.0f;
	p->resent = true;
	p->held = !Queue(peer, *p);
}

void Connection::SendHeld(Peer *peer)
{
	for (Channel &channel : peer->channels) {
		for (BufferedPacket *p : channel.outgoing_reliables.releaseHeld()) {
			p->time = 0.0f;
			Queue(peer, *p);
		}
	}
}

void Connection::AcknowledgeWithheld(Peer *peer)
{
	for (u8 i = 0; i < CHANNEL_COUNT; i++) {
		Channel &channel = peer->channels[i];
		u16 delivered = (u16)(channel.next_incoming_seqnum - SEQNUM_INITIAL);
		u32 count = std::min<u32>(delivered, HALF_OPEN_ACKS_MAX);
		for (u32 k = 1; k <= count; k++) {
			u16 seqnum = (u16)(channel.next_incoming_seqnum - k);
			SendAsPacket(peer->id, i, makeControlPacket(CONTROLTYPE_ACK, &seqnum), false);
		}
		for (u16 seqnum : channel.incoming_reliables.seqnums(HALF_OPEN_ACKS_MAX))
			SendAsPacket(peer->id, i, makeControlPacket(CONTROLTYPE_ACK, &seqnum), false);
	}
}

} // namespace con
