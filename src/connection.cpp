#include "connection.h"

#include "debug.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <sstream>

namespace con
{

// Counts the nesting of the connection's calls. Datagrams are collected
// while any call runs and handed to the system in one go when the
// outermost ends: a split message, or the acknowledgements of a burst,
// then cost one system call instead of one each.
class SendBatch
{
public:
	explicit SendBatch(Connection *con) : m_con(con) { m_con->m_batch_depth++; }
	~SendBatch()
	{
		if (--m_con->m_batch_depth == 0 && !m_keep)
			m_con->FlushOutbox();
	}
	SendBatch(const SendBatch &) = delete;
	SendBatch &operator=(const SendBatch &) = delete;

	// In the outermost call: sends what was collected now and returns how
	// many datagrams the system refused. Nested: 0, the outer call sends.
	u32 flush() { return m_con->m_batch_depth == 1 ? m_con->FlushOutbox() : 0; }
	// What was collected waits for the next call of the connection, which
	// sends it with its own (see Receive).
	void keep() { m_keep = true; }

private:
	Connection *m_con;
	bool m_keep = false;
};

Connection::Connection(u32 protocol_id, u32 max_packet_size, f32 timeout)
	: Connection(protocol_id, max_packet_size, timeout, std::make_unique<UDPSocket>())
{
}

Connection::Connection(u32 protocol_id, u32 max_packet_size, f32 timeout,
		std::unique_ptr<Transport> transport)
	: m_protocol_id(protocol_id), m_timeout(timeout),
	  m_max_packet_size(max_packet_size), m_transport(std::move(transport)),
	  m_received(RECEIVE_BATCH_DATAGRAMS, RECEIVE_DATAGRAM_MAX)
{
	// Room for every header and at least one byte of a split chunk.
	assert(max_packet_size > BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + SPLIT_HEADER_SIZE);
	assert(max_packet_size <= RECEIVE_DATAGRAM_MAX);
	assert(m_transport != nullptr);
	m_transport->SetBufferSizes(SOCKET_BUFFER_BYTES);
}

Connection::~Connection()
{
	// What the last call kept back goes; then the peers with their
	// buffers, then the socket closes.
	FlushOutbox();
	m_peers.clear();
}

void Connection::Serve(u16 port)
{
	m_transport->Bind(port);
	m_peer_id = PEER_ID_SERVER;
	m_serving = true;
}

void Connection::Connect(Address address)
{
	if (m_peers.get(PEER_ID_SERVER) != nullptr)
		throw ConnectionException("Already connected to a server");
	SendBatch batch(this);
	AddPeer(new Peer(PEER_ID_SERVER, address));
	m_transport->Bind(0);
	m_peer_id = PEER_ID_NEW;
	// The connect message offers address validation; a server that does not
	// speak it takes the byte for an empty message.
	SharedBuffer<u8> offer(1);
	offer[0] = CONNECT_OFFERS_COOKIE;
	Send(PEER_ID_SERVER, 0, offer, true);
}

bool Connection::Connected()
{
	return m_peers.size() == 1 && m_peers.get(PEER_ID_SERVER) != nullptr &&
		   m_peer_id != PEER_ID_NEW;
}

std::optional<SharedBuffer<u8>> Connection::TakeFromBuffers(u16 &peer_id)
{
	// Only channels whose next packet came early are looked at: a walk over
	// every peer for each datagram would cost a server with thousands of
	// peers more than the datagrams themselves.
	while (!m_ready_channels.empty()) {
		auto [id, channelnum] = *m_ready_channels.begin();
		m_ready_channels.erase(m_ready_channels.begin());
		// A mark may outlive its peer, or belong to an earlier peer of the
		// same id: then the channel holds nothing for this turn.
		Peer *peer = GetPeer(id);
		if (peer == nullptr)
			continue;
		Outcome outcome;
		std::optional<SharedBuffer<u8>> data =
				peer->channels[channelnum].TakeBuffered(this, peer_id, outcome);
		if (data && peer->half_open) {
			HoldMessage(peer, *data);
			data.reset();
		}
		Reckon(peer);
		// Nothing more of a peer that is going is handed up.
		if (peer->disconnected) {
			RemovePeer(id, peer->disconnect_reason);
			continue;
		}
		if (data)
			return data;
	}
	return std::nullopt;
}

Event Connection::Receive(u8 *data, u32 datasize)
{
	// Acknowledgements the last call kept back go first.
	if (m_batch_depth == 0)
		FlushOutbox();
	SendBatch batch(this);
	// A peer's arrival or departure comes before anything read after it.
	Event queued = TakeEvent(data, datasize);
	if (queued.type != EVENT_NONE)
		return queued;
	// The socket's wait is for a datagram that has not come yet; once one
	// was consumed here, only what is already waiting is read. A dropped
	// datagram counts as consumed: a stream of junk must not keep the
	// caller waiting here for ever.
	bool may_wait = true;
	for (u32 taken = 0; taken < RECEIVE_DATAGRAMS_PER_CALL_MAX; taken++) {
		u16 peer_id = PEER_ID_NEW;
		std::optional<SharedBuffer<u8>> message = TakeFromBuffers(peer_id);
		if (!message) {
			if (m_received_next == m_received.count() &&
					!ReadSocket(may_wait ? m_timeout_ms : 0))
				return Event();
			u32 i = m_received_next++;
			message = ProcessDatagram(m_received.sender(i), m_received.data(i),
					m_received.size(i), peer_id);
			if (message)
				TakeTrailingAcks();
		}
		may_wait = false;
		if (!m_events.empty()) {
			// The message waits behind the events that the same datagram
			// caused (its peer's arrival).
			if (message) {
				Event later;
				later.type = EVENT_MESSAGE;
				later.peer_id = peer_id;
				QueueEvent(later, *message);
			}
			KeepAcknowledgements(batch);
			return TakeEvent(data, datasize);
		}
		if (!message)
			continue;
		std::optional<Event> delivered = deliver(peer_id, *message, data, datasize);
		if (!delivered)
			continue;
		KeepAcknowledgements(batch);
		return *delivered;
	}
	return Event();
}

bool Connection::HasWaitingDatagrams()
{
	return !m_events.empty() || m_received_next < m_received.count() || m_transport->WaitData(0);
}

void Connection::QueueEvent(const Event &event, SharedBuffer<u8> data)
{
	m_events.emplace_back(event, data);
}

Event Connection::TakeEvent(u8 *data, u32 datasize)
{
	while (!m_events.empty()) {
		Event event = m_events.front().first;
		SharedBuffer<u8> message = m_events.front().second;
		m_events.pop_front();
		if (event.type != EVENT_MESSAGE)
			return event;
		if (std::optional<Event> delivered = deliver(event.peer_id, message, data, datasize))
			return *delivered;
	}
	return Event();
}

std::optional<Event> Connection::deliver(u16 peer_id, const SharedBuffer<u8> &message, u8 *data,
		u32 datasize)
{
	// Longer than the caller can take: dropped.
	if (message.getSize() > datasize)
		return std::nullopt;
	if (message.getSize() != 0)
		memcpy(data, *message, message.getSize());
	Event event;
	event.type = EVENT_MESSAGE;
	event.peer_id = peer_id;
	event.size = message.getSize();
	return event;
}

void Connection::TakeTrailingAcks()
{
	// An answer and the acknowledgement of what it answers usually come in
	// one read. Taken now, the acknowledgement leaves the next call an
	// empty batch, so that it waits on the socket at once instead of
	// reading it again and reporting nothing. Only acknowledgements from
	// peers that are in for good come early: they hand nothing up and can
	// neither make nor drop a peer.
	while (m_received_next < m_received.count()) {
		u32 i = m_received_next;
		const u8 *d = m_received.data(i);
		if (m_received.size(i) != BASE_HEADER_SIZE + 4 || d[BASE_HEADER_SIZE] != TYPE_CONTROL ||
				d[BASE_HEADER_SIZE + 1] != CONTROLTYPE_ACK)
			return;
		Peer *peer = GetPeer(readPeerId(d));
		if (peer == nullptr || peer->half_open)
			return;
		m_received_next++;
		u16 peer_id = 0;
		ProcessDatagram(m_received.sender(i), d, m_received.size(i), peer_id);
	}
}

void Connection::KeepAcknowledgements(SendBatch &batch)
{
	// A message handed up keeps its acknowledgements back until the next
	// call: an answer the caller sends at once then goes out in the same
	// system call, and the peer wakes once for both instead of twice. Only
	// acknowledgements wait so: anything else (a new peer's id, a resend)
	// goes now, whatever the caller does next.
	for (const auto &out : m_outbox) {
		const SharedBuffer<u8> &d = out.first.data;
		if (d.getSize() != BASE_HEADER_SIZE + 4 || d[BASE_HEADER_SIZE] != TYPE_CONTROL ||
				d[BASE_HEADER_SIZE + 1] != CONTROLTYPE_ACK)
			return;
	}
	m_kept_acks = (u32)m_outbox.size();
	batch.keep();
}

// Counts what one read of the socket brought.
void Connection::CountReceived()
{
	u64 bytes = 0;
	for (u32 i = 0; i < m_received.count(); i++)
		bytes += m_received.size(i);
	m_counters.datagrams_in.fetch_add(m_received.count(), std::memory_order_relaxed);
	m_counters.bytes_in.fetch_add(bytes, std::memory_order_relaxed);
}

bool Connection::ReadSocket(int wait_ms)
{
	m_received_next = 0;
	// A socket that was found empty last time most likely still is: then
	// the wait comes first, and a read that finds nothing is saved.
	if (!m_socket_drained || wait_ms <= 0) {
		u32 n = m_transport->ReceiveWaiting(m_received);
		m_socket_drained = n < m_received.capacity();
		CountReceived();
		if (n != 0 || wait_ms <= 0)
			return n != 0;
	}
	// Whatever this call collected (acknowledgements above all) goes out
	// before the wait, not after it.
	FlushOutbox();
	u32 n = m_transport->ReceiveWaiting(m_received, wait_ms);
	m_socket_drained = n < m_received.capacity();
	CountReceived();
	return n != 0;
}

std::optional<SharedBuffer<u8>> Connection::ProcessDatagram(const Address &sender,
		const u8 *buf, u32 size, u16 &peer_id)
{
	// Malformed datagrams are dropped, like anything else that is not for
	// this connection.
	if (size < BASE_HEADER_SIZE || readU32(buf) != m_protocol_id)
		return std::nullopt;

	peer_id = readPeerId(buf);
	u8 channelnum = readChannel(buf);
	if (channelnum > CHANNEL_COUNT - 1) {
		PrintInfo();
		dout_con << "Receive(): Invalid channel " << (u32)channelnum << std::endl;
		return std::nullopt;
	}

	// A client talks to its server only: anything else could inject
	// messages into its session or create peers on it.
	if (!m_serving) {
		Peer *server = GetPeer(PEER_ID_SERVER);
		if (server == nullptr || server->address != sender) {
			PrintInfo();
			dout_con << "Receive(): Datagram not from the server" << std::endl;
			return std::nullopt;
		}
	}

	// The handshake that makes a peer counts towards what it may be sent.
	bool counted = false;
	const bool sent_as_new = peer_id == PEER_ID_NEW;
	if (sent_as_new) {
		peer_id = ResolveNewPeer(sender, buf, size, counted);
		if (peer_id == PEER_ID_NEW)
			return std::nullopt;
	}

	Peer *peer = GetPeer(peer_id);
	if (peer == nullptr) {
		PrintInfo();
		dout_con << "Receive(): Peer not found" << std::endl;
		return std::nullopt;
	}
	// The id in a datagram is only a claim: one from another address must
	// neither keep the peer alive nor reach its channels.
	if (peer->address != sender) {
		PrintInfo();
		dout_con << "Receive(): Sender address does not match peer_id=" << peer_id << std::endl;
		return std::nullopt;
	}

	peer->heardAfterSilence();
	peer->timeout_counter = 0.0f;
	// A datagram that still carries PEER_ID_NEW, after the one that made the
	// peer, may mean that its id was lost on the way.
	const bool may_lack_id = peer->half_open && sent_as_new && !counted;
	if (peer->half_open) {
		if (!counted)
			peer->bytes_received += size;
		// Only the peer itself can know the id it was sent.
		if (!sent_as_new)
			Promote(peer);
	}

	SharedBuffer<u8> strippeddata(&buf[BASE_HEADER_SIZE], size - BASE_HEADER_SIZE);
	Outcome outcome;
	std::optional<SharedBuffer<u8>> result = peer->channels[channelnum].HandlePacket(
			strippeddata, this, peer_id, channelnum, false, outcome);
	Reckon(peer);
	// Nothing more of a malformed datagram: it must not buy the peer an id
	// sent again.
	if (outcome.malformed) {
		PrintInfo();
		dout_con << "Receive(): Dropped a malformed datagram: " << outcome.why << std::endl;
		return std::nullopt;
	}
	// Unless the datagram itself acknowledged it.
	if (may_lack_id && peer->half_open && !peer->disconnected)
		ResendPeerId(peer);
	if (peer->disconnected) {
		PrintInfo();
		dout_con << "Receive(): Removing peer " << peer_id << " ("
				 << describe(peer->disconnect_reason) << ")" << std::endl;
		RemovePeer(peer_id, peer->disconnect_reason);
		return std::nullopt;
	}
	if (result && (counted || peer->half_open)) {
		// The connect message is the handshake's own; and nothing of a peer
		// that has not shown that it receives reaches the caller before it
		// is in (HoldMessage).
		if (!counted) {
			HoldMessage(peer, *result);
			Reckon(peer);
		}
		return std::nullopt;
	}
	if (result) {
		PrintInfo();
		dout_con << "HandlePacket returned data of size " << result->getSize() << std::endl;
	}
	return result;
}

void Connection::LogRefusal(const std::string &line)
{
	PrintInfo();
	dout_con << line << std::endl;
	if (m_log == nullptr)
		return;
	// Remote peers decide how often this happens: a few lines in full, then
	// a count once a minute.
	const u32 lines_per_minute = 5;
	if (m_log_lines < lines_per_minute) {
		m_log_lines++;
		(*m_log) << "WARNING: " << line << std::endl;
	} else {
		m_log_suppressed++;
	}
}

bool Connection::Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	assert(channelnum < 3);
	Peer *peer = GetPeer(peer_id);
	if (peer == nullptr)
		return false;
	SendBatch batch(this);
	Channel *channel = &peer->channels[channelnum];

	u32 chunksize_max = m_max_packet_size - BASE_HEADER_SIZE;
	if (reliable)
		chunksize_max -= RELIABLE_HEADER_SIZE;

	std::list<SharedBuffer<u8>> originals =
			makeAutoSplitPacket(data, chunksize_max, channel->next_split_seqnum);
	for (SharedBuffer<u8> &original : originals)
		SendAsPacket(peer_id, channelnum, original, reliable);
	return true;
}

u32 Connection::GetPeerOutgoingQueueSize(u16 peer_id)
{
	Peer *peer = GetPeer(peer_id);
	return peer != nullptr ? peer->outgoingSize() : 0;
}

Connection::Backlog Connection::GetBacklog(u16 peer_id, u8 channelnum)
{
	assert(channelnum < CHANNEL_COUNT);
	Backlog backlog;
	Peer *peer = GetPeer(peer_id);
	if (peer == nullptr)
		return backlog;
	const Channel &channel = peer->channels[channelnum];
	backlog.incoming = channel.incoming_reliables.size();
	backlog.outgoing = channel.outgoingSize();
	backlog.resent_total = peer->resent_total;
	return backlog;
}

u32 Connection::GetOutgoingQueueSize()
{
	return m_peers.outgoingSize();
}

void Connection::Reckon(Peer *peer)
{
	// A peer that is going needs none of what it holds: it is freed now,
	// not when the peer is removed.
	if (peer->disconnected)
		peer->releaseBuffers();
	m_peers.reckon(peer);
	while (m_peers.heldBytes() > m_held_bytes_max) {
		Peer *largest = m_peers.largestHolder();
		assert(largest != nullptr);
		std::ostringstream line;
		line << "Connection: dropped peer " << largest->id << ": it held "
			 << largest->reckoned_bytes << " bytes, the most of any peer, when all of them "
			 << "together held more than " << m_held_bytes_max;
		LogRefusal(line.str());
		// Removed once its datagram is handled or by the next time-out
		// pass, as any peer so marked; a caller may still hold it.
		if (!largest->disconnected) {
			largest->disconnected = true;
			largest->disconnect_reason = DISCONNECT_HELD_MOST;
		}
		largest->releaseBuffers();
		m_peers.reckon(largest);
	}
}

void Connection::SendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	SendBatch batch(this);
	Peer *peer = GetPeer(peer_id);
	assert(peer != nullptr);
	Channel *channel = &peer->channels[channelnum];

	if (!reliable) {
		Queue(peer, makePacket(peer->address, data, m_protocol_id, m_peer_id, channelnum));
		return;
	}

	if (peer->disconnected)
		return;
	// The whole datagram now; its seqnum and sender id are written when it
	// goes out.
	SharedBuffer<u8> reliable_packet = makeReliablePacket(data, 0);
	BufferedPacket packet = makePacket(peer->address, reliable_packet, m_protocol_id,
			m_peer_id, channelnum);
	u32 cost = packet.heldBytes();
	if (peer->queued_bytes + cost > PEER_QUEUE_BYTES_MAX) {
		std::ostringstream line;
		line << "Connection: dropped peer " << peer->id << ": more than "
			 << PEER_QUEUE_BYTES_MAX << " bytes waited to be sent to it";
		LogRefusal(line.str());
		peer->disconnected = true;
		peer->disconnect_reason = DISCONNECT_BACKLOG;
	} else {
		peer->queued_bytes += cost;
		channel->outgoing_queue.push_back(packet);
		FillWindow(peer);
	}
	Reckon(peer);
}

bool Connection::Queue(Peer *peer, const BufferedPacket &packet)
{
	if (peer->half_open) {
		// Until a peer proves it gets what is sent to its address, it is
		// sent no more than a few times what it sent: a forged source
		// address buys no flood at someone else. A reliable datagram held
		// back here goes at its next resend, or when the peer is in.
		u32 size = packet.data.getSize();
		if (peer->bytes_sent + size > HALF_OPEN_SEND_FACTOR * peer->bytes_received) {
			peer->amplification_drops++;
			return false;
		}
		peer->bytes_sent += size;
	}
	m_outbox.emplace_back(packet, peer->id);
	if (m_batch_depth == 0)
		FlushOutbox();
	return true;
}

void Connection::CountSent(const OutgoingDatagram *sent, const int *errors, u32 n)
{
	u64 datagrams = 0, bytes = 0;
	for (u32 i = 0; i < n; i++) {
		if (errors[i] == 0) {
			datagrams++;
			bytes += sent[i].size;
		}
	}
	m_counters.datagrams_out.fetch_add(datagrams, std::memory_order_relaxed);
	m_counters.bytes_out.fetch_add(bytes, std::memory_order_relaxed);
}

u32 Connection::FlushOutbox()
{
	// Kept-back acknowledgements go after what the call that sends them
	// added: the answer reaches the peer first, and the acknowledgement
	// travels in the same system call.
	if (m_kept_acks != 0 && m_kept_acks < m_outbox.size())
		std::rotate(m_outbox.begin(), m_outbox.begin() + m_kept_acks, m_outbox.end());
	m_kept_acks = 0;
	// Called several times in every call of the connection, mostly with
	// nothing to send.
	if (m_outbox.empty())
		return 0;
	const u32 chunk_max = 64;
	OutgoingDatagram chunk[chunk_max];
	int errors[chunk_max];
	u32 refused = 0;
	Peer *last = nullptr;
	for (size_t start = 0; start < m_outbox.size(); start += chunk_max) {
		u32 n = (u32)std::min<size_t>(chunk_max, m_outbox.size() - start);
		for (u32 i = 0; i < n; i++) {
			const BufferedPacket &p = m_outbox[start + i].first;
			chunk[i] = OutgoingDatagram{p.address, *p.data, p.data.getSize()};
		}
		refused += m_transport->SendMany(chunk, n, errors);
		CountSent(chunk, errors, n);
		// A peer whose datagrams the system keeps refusing (an address it
		// will not send to) is that peer's trouble alone: counted, and the
		// peer dropped by the next time-out pass if it goes on.
		for (u32 i = 0; i < n; i++) {
			u16 id = m_outbox[start + i].second;
			if (id == PEER_ID_NEW)
				continue;
			if (last == nullptr || last->id != id)
				last = GetPeer(id);
			if (last == nullptr)
				continue;
			if (errors[i] != 0) {
				last->send_failures++;
				last->last_send_error = errors[i];
			} else {
				last->send_failures = 0;
			}
		}
	}
	m_outbox.clear();
	if (refused != 0) {
		PrintInfo();
		dout_con << "WARNING: The system refused to send " << refused << " datagrams" << std::endl;
	}
	return refused;
}

void Connection::RunTimeouts(f32 dtime)
{
	// With no time passed no clock moves, so nothing can time out; the
	// walk over every unacknowledged packet of every peer is skipped. A
	// busy server calls this once per datagram, mostly with no time.
	if (dtime <= 0)
		return;
	SendBatch batch(this);
	m_clock += dtime;
	std::vector<std::pair<u16, DisconnectReason>> timeouted_peers;
	for (auto &entry : m_peers) {
		std::optional<DisconnectReason> gone = RunPeerTimeouts(entry.second.get(), dtime);
		Reckon(entry.second.get());
		if (gone)
			timeouted_peers.emplace_back(entry.first, *gone);
	}
	for (const auto &gone : timeouted_peers) {
		PrintInfo();
		dout_con << "RunTimeouts(): Removing peer " << gone.first << std::endl;
		RemovePeer(gone.first, gone.second);
	}
	m_log_minute += dtime;
	if (m_log_minute >= 60.0f) {
		if (m_log != nullptr && m_log_suppressed != 0)
			(*m_log) << "WARNING: Connection: " << m_log_suppressed
					 << " more refusals in the last minute" << std::endl;
		m_log_minute = 0.0f;
		m_log_lines = 0;
		m_log_suppressed = 0;
	}
	// Acknowledgements kept back by Receive wait on for the caller's answer
	// or the next wait on the socket, unless this sends something anyway:
	// sent alone here, they would cost a system call on the way to the
	// answer and wake the peer once more.
	if (m_outbox.size() == m_kept_acks)
		batch.keep();
}

Peer *Connection::GetPeer(u16 peer_id)
{
	return m_peers.get(peer_id);
}

void Connection::PrintInfo()
{
	dout_con << m_transport->GetHandle() << " con " << m_peer_id << ": ";
	for (s16 i = 1; i < m_indentation; i++)
		dout_con << "  ";
}

void Connection::Disconnect()
{
	// Unreliable, so nothing waits for an answer; twice, so that one lost
	// datagram does not leave the peer to its time-out.
	{
		SendBatch batch(this);
		for (auto &entry : m_peers) {
			for (int i = 0; i < 2; i++)
				SendAsPacket(entry.first, 0, makeControlPacket(CONTROLTYPE_DISCO, nullptr), false);
		}
	}
	m_peers.clear();
	m_events.clear();
}

bool Connection::DisconnectPeer(u16 peer_id)
{
	if (GetPeer(peer_id) == nullptr)
		return false;
	{
		SendBatch batch(this);
		for (int i = 0; i < 2; i++)
			SendAsPacket(peer_id, 0, makeControlPacket(CONTROLTYPE_DISCO, nullptr), false);
	}
	RemovePeer(peer_id, DISCONNECT_SENT_AWAY);
	return true;
}

} // namespace con
