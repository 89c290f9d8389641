// The connection's peers as they come and go: a newcomer made half-open,
// let in once it shows that it receives at its address, refused or
// evicted when there is no room, and removed (connection.h, the handshake).

#include "connection.h"

#include "debug.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace con
{

namespace
{

// The message of a connect datagram (reliable seqnum SEQNUM_INITIAL on
// channel 0, one whole message), or null; its size in `size`.
const u8 *connectMessage(const u8 *buf, u32 datagram_size, u32 &size)
{
	const u32 header = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + ORIGINAL_HEADER_SIZE;
	if (datagram_size < header || readChannel(buf) != 0 || buf[BASE_HEADER_SIZE] != TYPE_RELIABLE ||
			readReliableSeqnum(buf) != SEQNUM_INITIAL ||
			buf[BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE] != TYPE_ORIGINAL)
		return nullptr;
	size = datagram_size - header;
	return buf + header;
}

} // namespace

u16 Connection::ResolveNewPeer(const Address &sender, const u8 *buf, u32 size, bool &counted)
{
	// A client whose id has not reached it yet still sends as PEER_ID_NEW.
	u16 known = m_peers.byAddress(sender);
	if (known != PEER_ID_NEW) {
		PrintInfo();
		dout_con << "WARNING: Assuming unknown peer to be "
				 << "peer_id=" << known << std::endl;
		return known;
	}

	// One line for the operator: from where, and why.
	auto refuse = [&](const std::string &why) {
		std::ostringstream line;
		line << "Connection: refused a new peer from ";
		sender.print(&line);
		line << ": " << why;
		LogRefusal(line.str());
		m_counters.refused_full.fetch_add(1, std::memory_order_relaxed);
		return PEER_ID_NEW;
	};
	if (m_peers.connected() >= PEERS_MAX)
		return refuse(std::to_string(PEERS_MAX) + " peers are connected");

	// Only a connect datagram makes a peer: a client sends nothing else
	// before it is one, and anything else would make peers of strays.
	u32 message_size = 0;
	const u8 *message = connectMessage(buf, size, message_size);
	if (message == nullptr) {
		PrintInfo();
		dout_con << "Receive(): Dropped a datagram from an unknown address: not a connect datagram"
				 << std::endl;
		return PEER_ID_NEW;
	}
	const bool offers_cookie = message_size >= 1 && message[0] == CONNECT_OFFERS_COOKIE;
	if (offers_cookie) {
		// Nothing is kept for an address until it shows that it receives:
		// it is sent a token, and only the token coming back makes a peer.
		if (message_size != 1 + COOKIE_SIZE || !m_cookies.valid(sender, message + 1, m_clock)) {
			SendCookie(sender);
			return PEER_ID_NEW;
		}
	} else if (m_require_validation) {
		return refuse("it did not show that it receives at its address");
	} else {
		// A flood of handshakes that are never answered only pushes out
		// older ones like it: a client that answers gets in all the same.
		u32 ip = sender.getAddress();
		if (m_peers.halfOpenFrom(ip) >= HALF_OPEN_PER_ADDRESS_MAX)
			EvictHalfOpen(&ip);
		if (m_peers.halfOpen() >= HALF_OPEN_MAX)
			EvictHalfOpen(nullptr);
	}

	u16 id = m_peers.freeId();
	if (id == PEER_ID_NEW)
		return PEER_ID_NEW;

	PrintInfo();
	dout_con << "Receive(): Got a packet with peer_id=PEER_ID_NEW, giving peer_id="
			 << id << (offers_cookie ? " (address validated)" : "") << std::endl;
	Peer *peer = new Peer(id, sender);
	peer->half_open = !offers_cookie;
	peer->bytes_received = size;
	counted = true;
	AddPeer(peer);

	SendAsPacket(id, 0, makeControlPacket(CONTROLTYPE_SET_PEER_ID, &id), true);
	return id;
}

void Connection::SendCookie(const Address &sender)
{
	Cookie token = m_cookies.issue(sender, m_clock);
	SharedBuffer<u8> control(2 + COOKIE_SIZE);
	control[0] = TYPE_CONTROL;
	control[1] = CONTROLTYPE_COOKIE;
	memcpy(&control[2], token.data(), COOKIE_SIZE);
	Address to = sender;
	// To no peer: the outbox counts refusals against none.
	m_outbox.emplace_back(makePacket(to, control, m_protocol_id, m_peer_id, 0), PEER_ID_NEW);
	if (m_batch_depth == 0)
		FlushOutbox();
}

void Connection::EchoCookie(const u8 *token)
{
	// The connect datagram again, with the token after the offer. The one
	// waiting for its acknowledgement stays as it is: if this one is lost,
	// its resend fetches a new token.
	Peer *server = GetPeer(PEER_ID_SERVER);
	if (server == nullptr || m_peer_id != PEER_ID_NEW)
		return;
	SharedBuffer<u8> message(1 + COOKIE_SIZE);
	message[0] = CONNECT_OFFERS_COOKIE;
	memcpy(&message[1], token, COOKIE_SIZE);
	SharedBuffer<u8> reliable = makeReliablePacket(makeOriginalPacket(message), SEQNUM_INITIAL);
	Queue(server, makePacket(server->address, reliable, m_protocol_id, PEER_ID_NEW, 0));
}

void Connection::AddPeer(Peer *peer)
{
	m_peers.add(peer);
	// A half-open peer is announced when it is in: until then nothing of
	// it reaches the caller, and a forged address never becomes a player.
	if (m_serving && !peer->half_open)
		AnnounceConnect(peer);
}

void Connection::AnnounceConnect(Peer *peer)
{
	Event connected;
	connected.type = EVENT_CONNECT;
	connected.peer_id = peer->id;
	QueueEvent(connected);
}

void Connection::RemovePeer(u16 peer_id, DisconnectReason reason, bool announce)
{
	Peer *peer = m_peers.get(peer_id);
	if (peer == nullptr)
		return;
	if (announce && !peer->half_open) {
		Event gone;
		gone.type = EVENT_DISCONNECT;
		gone.peer_id = peer_id;
		gone.reason = reason;
		gone.error = peer->send_failures != 0 ? peer->last_send_error : 0;
		QueueEvent(gone);
	}
	m_counters.removed[reason].fetch_add(1, std::memory_order_relaxed);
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
	m_counters.evicted_half_open.fetch_add(1, std::memory_order_relaxed);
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
		m_counters.refused_full.fetch_add(1, std::memory_order_relaxed);
		peer->disconnected = true; // removed once its datagram is handled
		peer->disconnect_reason = DISCONNECT_REFUSED;
		return;
	}
	m_peers.forgetHalfOpen(peer);
	AnnounceConnect(peer);
	for (const SharedBuffer<u8> &message : peer->held_messages) {
		Event held;
		held.type = EVENT_MESSAGE;
		held.peer_id = peer->id;
		QueueEvent(held, message);
	}
	peer->held_messages.clear();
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

void Connection::HoldMessage(Peer *peer, const SharedBuffer<u8> &message)
{
	PrintInfo();
	if (peer->held_messages.size() >= HALF_OPEN_HELD_MAX ||
			peer->heldMessageBytes() + message.getSize() > HALF_OPEN_HELD_BYTES_MAX) {
		dout_con << "Receive(): Dropped a message of half-open peer_id=" << peer->id << std::endl;
		return;
	}
	dout_con << "Receive(): Holding a message of size " << message.getSize()
			 << " until half-open peer_id=" << peer->id << " is in" << std::endl;
	peer->held_messages.push_back(message);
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
