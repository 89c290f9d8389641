#include "channel.h"

#include "connection.h"
#include "debug.h"

#include <cassert>

namespace con
{

namespace
{
// Keeps Connection::m_indentation raised for the scope, whatever way it ends.
class Indent
{
public:
	explicit Indent(s16 &level) : m_level(level) { m_level++; }
	~Indent() { m_level--; }

private:
	s16 &m_level;
};
} // namespace

std::optional<SharedBuffer<u8>> Channel::HandlePacket(SharedBuffer<u8> &packetdata,
		Connection *con, u16 peer_id, u8 channelnum, bool reliable, Outcome &outcome)
{
	Indent indent(con->m_indentation);

	if (packetdata.getSize() < 1)
		return outcome.refuse("packetdata.getSize() < 1");

	u8 type = readU8(&packetdata[0]);
	if (type == TYPE_CONTROL)
		return HandleControl(packetdata, con, peer_id, channelnum, reliable, outcome);

	if (type == TYPE_ORIGINAL) {
		if (packetdata.getSize() < ORIGINAL_HEADER_SIZE)
			return outcome.refuse("packetdata.getSize() < ORIGINAL_HEADER_SIZE");
		con->PrintInfo();
		dout_con << "RETURNING TYPE_ORIGINAL to user" << std::endl;
		return SharedBuffer<u8>(&packetdata[ORIGINAL_HEADER_SIZE],
				packetdata.getSize() - ORIGINAL_HEADER_SIZE);
	}

	if (type == TYPE_SPLIT)
		return HandleSplit(packetdata, con, peer_id, channelnum, reliable, outcome);

	if (type == TYPE_RELIABLE) {
		// Only the outer packet may be reliable; the nested call has
		// reliable set.
		if (reliable)
			return outcome.refuse("Reliable packet inside a reliable packet");
		return HandleReliable(packetdata, con, peer_id, channelnum, outcome);
	}

	con->PrintInfo();
	dout_con << "Got invalid type=" << (u32)type << std::endl;
	return outcome.refuse("Invalid packet type");
}

std::optional<SharedBuffer<u8>> Channel::HandleControl(SharedBuffer<u8> &packetdata,
		Connection *con, u16 peer_id, u8 channelnum, bool reliable, Outcome &outcome)
{
	if (packetdata.getSize() < 2)
		return outcome.refuse("packetdata.getSize() < 2");
	u8 controltype = readU8(&packetdata[1]);

	if (controltype == CONTROLTYPE_ACK) {
		if (packetdata.getSize() < 4)
			return outcome.refuse("packetdata.getSize() < 4 (ACK header size)");
		u16 seqnum = readU16(&packetdata[2]);
		con->PrintInfo();
		dout_con << "Got CONTROLTYPE_ACK: channelnum=" << (u32)channelnum
				 << ", peer_id=" << peer_id << ", seqnum=" << seqnum << std::endl;
		std::optional<BufferedPacket> acked = outgoing_reliables.popSeqnum(seqnum);
		if (acked) {
			const BufferedPacket &p = *acked;
			Peer *peer = con->GetPeer(peer_id);
			assert(peer != nullptr);
			if (p.lost)
				peer->lost--; // its entry in the resend queue is skipped
			// The acknowledgement of a resent datagram may answer its first
			// copy or a later one: either reading would skew the estimate
			// (too long, or too short and then resends that are not needed).
			if (!p.resent)
				peer->reportRTT(p.totaltime);
			peer->onAcknowledged();
			con->FillWindow(peer);
		} else {
			con->PrintInfo();
			dout_con << "WARNING: ACKed packet not in outgoing queue" << std::endl;
		}
		outcome.why = "Got an ACK";
		return std::nullopt;
	}
	if (controltype == CONTROLTYPE_SET_PEER_ID) {
		if (packetdata.getSize() < 4)
			return outcome.refuse("packetdata.getSize() < 4 (SET_PEER_ID header size)");
		u16 peer_id_new = readU16(&packetdata[2]);
		con->PrintInfo();
		dout_con << "Got new peer id: " << peer_id_new << "... ";
		if (con->m_peer_id != PEER_ID_NEW) {
			dout_con << "WARNING: not changing." << std::endl;
		} else {
			dout_con << "changing." << std::endl;
			con->m_peer_id = peer_id_new;
			Event connected;
			connected.type = EVENT_CONNECT;
			connected.peer_id = peer_id;
			con->QueueEvent(connected);
		}
		outcome.why = "Got a SET_PEER_ID";
		return std::nullopt;
	}
	if (controltype == CONTROLTYPE_COOKIE) {
		// Only a client that offered validation is sent one; a server has
		// no use for it, and a client that has its id no more.
		if (packetdata.getSize() < 2 + COOKIE_SIZE)
			return outcome.refuse("packetdata.getSize() < 18 (COOKIE size)");
		if (!con->m_serving && peer_id == PEER_ID_SERVER)
			con->EchoCookie(&packetdata[2]);
		outcome.why = "Got a COOKIE";
		return std::nullopt;
	}
	if (controltype == CONTROLTYPE_PING) {
		con->PrintInfo();
		dout_con << "PING" << std::endl;
		outcome.why = "Got a PING";
		return std::nullopt;
	}
	if (controltype == CONTROLTYPE_DISCO) {
		// Only as a datagram of its own: the peer, with this channel, goes
		// once the datagram is handled, and a buffered reliable one would be
		// handled in the middle of a walk over the peers.
		if (reliable)
			return outcome.refuse("Reliable CONTROLTYPE_DISCO");
		con->PrintInfo();
		dout_con << "DISCO: peer_id=" << peer_id << " is leaving" << std::endl;
		Peer *peer = con->GetPeer(peer_id);
		assert(peer != nullptr);
		peer->disconnected = true;
		peer->disconnect_reason = DISCONNECT_LEFT;
		outcome.why = "Got a DISCO";
		return std::nullopt;
	}
	con->PrintInfo();
	dout_con << "INVALID TYPE_CONTROL: invalid controltype=" << (u32)controltype << std::endl;
	return outcome.refuse("Invalid control type");
}

std::optional<SharedBuffer<u8>> Channel::HandleSplit(SharedBuffer<u8> &packetdata,
		Connection *con, u16 peer_id, u8 channelnum, bool reliable, Outcome &outcome)
{
	// The split buffer reads the whole header; a short one is refused here.
	if (packetdata.getSize() < SPLIT_HEADER_SIZE)
		return outcome.refuse("packetdata.getSize() < SPLIT_HEADER_SIZE");
	Peer *peer = con->GetPeer(peer_id);
	assert(peer != nullptr);
	BufferedPacket p = makePacket(peer->address, packetdata, con->m_protocol_id,
			peer_id, channelnum);
	SharedBuffer<u8> whole(0u);
	const char *refusal = nullptr;
	IncomingSplitBuffer::Result result = incoming_splits.insertChunk(p, reliable, whole, refusal);
	if (result == IncomingSplitBuffer::REFUSED)
		return outcome.refuse(refusal);
	if (result == IncomingSplitBuffer::WHOLE) {
		con->PrintInfo();
		dout_con << "RETURNING TYPE_SPLIT: Constructed full data, "
				 << "size=" << whole.getSize() << std::endl;
		return whole;
	}
	if (result == IncomingSplitBuffer::DUPLICATE) {
		outcome.why = "Dropped a duplicated split packet chunk";
		return std::nullopt;
	}
	con->PrintInfo();
	dout_con << "BUFFERING TYPE_SPLIT" << std::endl;
	outcome.why = "Buffered a split packet chunk";
	return std::nullopt;
}

std::optional<SharedBuffer<u8>> Channel::HandleReliable(SharedBuffer<u8> &packetdata,
		Connection *con, u16 peer_id, u8 channelnum, Outcome &outcome)
{
	if (packetdata.getSize() < RELIABLE_HEADER_SIZE)
		return outcome.refuse("packetdata.getSize() < RELIABLE_HEADER_SIZE");
	u16 seqnum = readU16(&packetdata[1]);
	u16 next = next_incoming_seqnum;
	// Ahead or behind by the distance around the seqnum circle: a packet
	// just behind the wrap is old, even though its number is larger.
	u16 ahead = (u16)(seqnum - next);
	bool is_future = ahead != 0 && ahead < 32768;
	bool is_old = ahead >= 32768;

	// Far ahead, or beyond what is held already: dropped unacknowledged,
	// so that the sender sends it again once its turn is nearer.
	if (is_future && (ahead > RELIABLE_AHEAD_MAX ||
							 incoming_reliables.bytes() + packetdata.getSize() + BASE_HEADER_SIZE +
											 PACKET_OVERHEAD_BYTES >
									 RELIABLE_BUFFER_BYTES_MAX)) {
		outcome.why = "Dropped a reliable packet too far ahead";
		return std::nullopt;
	}

	// Held back from a half-open peer: a client whose id was lost keeps
	// resending its handshake only while it is not acknowledged, and each
	// resend pays for sending the id again.
	Peer *peer = con->GetPeer(peer_id);
	assert(peer != nullptr);
	con->PrintInfo();
	dout_con << (is_future ? "BUFFERING" : is_old ? "OLD" : "RECUR")
			 << " TYPE_RELIABLE seqnum=" << seqnum << " next=" << next;
	if (peer->half_open) {
		dout_con << " [acknowledgement held back: peer_id=" << peer_id << " is half-open]"
				 << std::endl;
	} else {
		dout_con << " [sending CONTROLTYPE_ACK to peer_id=" << peer_id << "]" << std::endl;
		con->SendAsPacket(peer_id, channelnum, makeControlPacket(CONTROLTYPE_ACK, &seqnum), false);
	}

	if (is_future) {
		BufferedPacket p = makePacket(peer->address, packetdata, con->m_protocol_id,
				peer_id, channelnum);
		// A second copy is acknowledged again, and dropped.
		incoming_reliables.insert(p);
		outcome.why = "Buffered future reliable packet";
		return std::nullopt;
	}
	// Acknowledged again: the first acknowledgement may have been lost.
	if (is_old) {
		outcome.why = "Dropped an old reliable packet";
		return std::nullopt;
	}

	next_incoming_seqnum++;
	noteTurn(con, peer_id, channelnum);
	SharedBuffer<u8> payload(&packetdata[RELIABLE_HEADER_SIZE],
			packetdata.getSize() - RELIABLE_HEADER_SIZE);
	return HandlePacket(payload, con, peer_id, channelnum, true, outcome);
}

void Channel::noteTurn(Connection *con, u16 peer_id, u8 channelnum)
{
	if (incoming_reliables.holds(next_incoming_seqnum))
		con->m_ready_channels.insert({peer_id, channelnum});
}

std::optional<SharedBuffer<u8>> Channel::TakeBuffered(Connection *con, u16 &peer_id,
		Outcome &outcome)
{
	// A buffered packet is old only once it lies more than half the seqnum
	// space behind the next one. Ranking by seqnum_later alone would throw
	// away a packet that arrived early across the wrap from 65535 to 0 (it
	// was acknowledged, so the sender never resends it) and stall the
	// channel for good; for the same reason the next packet is looked up
	// anywhere in the buffer, not only at its front.
	incoming_reliables.removePassed(next_incoming_seqnum);
	std::optional<BufferedPacket> taken = incoming_reliables.popSeqnum(next_incoming_seqnum);
	if (!taken)
		return std::nullopt;
	const BufferedPacket &p = *taken;
	peer_id = readPeerId(*p.data);
	u8 channelnum = readChannel(*p.data);
	u16 seqnum = readU16(&p.data[BASE_HEADER_SIZE + 1]);

	con->PrintInfo();
	dout_con << "UNBUFFERING TYPE_RELIABLE"
			 << " seqnum=" << seqnum << " peer_id=" << peer_id
			 << " channel=" << (u32)channelnum << std::endl;

	next_incoming_seqnum++;
	noteTurn(con, peer_id, channelnum);
	u32 headers_size = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE;
	SharedBuffer<u8> payload(&p.data[headers_size], p.data.getSize() - headers_size);
	return HandlePacket(payload, con, peer_id, channelnum, true, outcome);
}

} // namespace con
