#include "connection.h"
#include "debug.h"
#include "simnetwork.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace con;

namespace
{

typedef std::vector<u8> Bytes;

Address loopback(u16 port)
{
	return Address(127, 0, 0, 1, port);
}

SharedBuffer<u8> buffer(const Bytes &b)
{
	return SharedBuffer<u8>(b.data(), (u32)b.size());
}

Bytes bytes(const SharedBuffer<u8> &b)
{
	return Bytes(*b, *b + b.getSize());
}

Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes all;
	for (const Bytes &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

Bytes u16be(u16 v)
{
	return Bytes{(u8)(v >> 8), (u8)v};
}

// A whole datagram: base header and channel packet.
Bytes datagram(u16 sender, u8 channel, const Bytes &packet, u32 protocol_id = PROTOCOL_ID)
{
	Bytes d{(u8)(protocol_id >> 24), (u8)(protocol_id >> 16), (u8)(protocol_id >> 8),
			(u8)protocol_id, (u8)(sender >> 8), (u8)sender, channel};
	d.insert(d.end(), packet.begin(), packet.end());
	return d;
}

Bytes original(const Bytes &payload)
{
	return concat({Bytes{TYPE_ORIGINAL}, payload});
}

Bytes reliable(u16 seqnum, const Bytes &inner)
{
	return concat({Bytes{TYPE_RELIABLE}, u16be(seqnum), inner});
}

Bytes split(u16 seqnum, u16 count, u16 num, const Bytes &chunk)
{
	return concat({Bytes{TYPE_SPLIT}, u16be(seqnum), u16be(count), u16be(num), chunk});
}

Bytes ack(u16 seqnum)
{
	return concat({Bytes{TYPE_CONTROL, CONTROLTYPE_ACK}, u16be(seqnum)});
}

// Sends the connection layer's debug lines into a string for the scope.
class CaptureDebug
{
public:
	CaptureDebug() : m_old(dout_con_ptr) { dout_con_ptr = &m_stream; }
	~CaptureDebug() { dout_con_ptr = m_old; }
	std::string str() const { return m_stream.str(); }
	bool hasLine(const std::string &expected) const
	{
		std::istringstream lines(m_stream.str());
		for (std::string line; std::getline(lines, line);) {
			if (line == expected)
				return true;
		}
		return false;
	}
	// A line of the form "<socket descriptor> " + rest (-1 for a
	// simulated endpoint, which has none).
	bool hasConLine(const std::string &rest) const
	{
		std::istringstream lines(m_stream.str());
		for (std::string line; std::getline(lines, line);) {
			size_t digits = line.find_first_not_of("-0123456789");
			if (digits != 0 && digits != std::string::npos && line.substr(digits) == " " + rest)
				return true;
		}
		return false;
	}
	bool contains(const std::string &text) const
	{
		return m_stream.str().find(text) != std::string::npos;
	}

private:
	std::ostringstream m_stream;
	std::ostream *m_old;
};

struct Message
{
	u16 peer_id;
	Bytes data;
};

// Every message the connection has for the caller now; the arrivals and
// departures go to `events` when given. Loopback, and a simulated link
// without delay, deliver a datagram before its send returns, so nothing
// needs waiting for.
std::vector<Message> drain(Connection &c, std::vector<Event> *events = nullptr,
		u32 bufsize = 20000)
{
	std::vector<Message> messages;
	c.SetTimeoutMs(0);
	Bytes buf(bufsize);
	for (int i = 0; i < 100000; i++) {
		Event event = c.Receive(buf.data(), bufsize);
		if (event.type == EVENT_MESSAGE)
			messages.push_back(Message{event.peer_id, Bytes(buf.begin(), buf.begin() + event.size)});
		else if (event.type != EVENT_NONE && events != nullptr)
			events->push_back(event);
		else if (event.type == EVENT_NONE && !c.HasWaitingDatagrams())
			break;
	}
	return messages;
}

// The next event, skipping arrivals: a message or a departure.
Event next_event(Connection &c, u8 *buf, u32 size)
{
	c.SetTimeoutMs(0);
	for (;;) {
		Event event = c.Receive(buf, size);
		if (event.type != EVENT_CONNECT)
			return event;
	}
}

// Drains both sides in turn until `sender` has nothing unacknowledged to
// `peer_id` left: a message larger than the window needs several rounds.
// Returns what `receiver` got.
std::vector<Message> exchange(Connection &sender, u16 peer_id, Connection &receiver)
{
	std::vector<Message> got;
	for (int round = 0; round < 1000; round++) {
		for (Message &m : drain(receiver))
			got.push_back(m);
		drain(sender);
		if (sender.GetPeerOutgoingQueueSize(peer_id) == 0)
			break;
	}
	return got;
}

// Sends one datagram from the endpoint; false when it was refused.
bool sendFrom(Transport &from, const Address &to, const Bytes &d)
{
	OutgoingDatagram out{to, d.data(), (u32)d.size()};
	return from.SendMany(&out, 1) == 0;
}

// Every datagram waiting at the endpoint, with its sender in `senders`.
std::vector<Bytes> receiveFrom(Transport &at, std::vector<Address> *senders = nullptr)
{
	std::vector<Bytes> got;
	DatagramBatch batch(16, 2048);
	while (at.ReceiveWaiting(batch) != 0) {
		for (u32 i = 0; i < batch.count(); i++) {
			got.push_back(Bytes(batch.data(i), batch.data(i) + batch.size(i)));
			if (senders != nullptr)
				senders->push_back(batch.sender(i));
		}
	}
	return got;
}

// A bare endpoint of the simulated network that speaks the wire format by
// hand, from `ip`.
class RawPeer
{
public:
	RawPeer(SimNetwork &net, Address target, u32 ip = 0x7F000001)
		: m_endpoint(net.open(ip)), m_target(target)
	{
		m_endpoint->Bind(0);
	}

	void send(const Bytes &d) { EXPECT_TRUE(sendFrom(*m_endpoint, m_target, d)); }
	Address address() const { return m_endpoint->address(); }
	std::vector<Bytes> receiveAll() { return receiveFrom(*m_endpoint); }

private:
	std::unique_ptr<SimEndpoint> m_endpoint;
	Address m_target;
};

// Connections over a simulated network without loss or delay unless a
// test sets some; `server` serves on it.
class ConnectionTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		server = makeConnection(&server_endpoint);
		server->Serve(0);
	}

	// A connection on an endpoint of its own at `ip`; the endpoint, owned
	// by the connection, in `endpoint` when asked.
	std::unique_ptr<Connection> makeConnection(SimEndpoint **endpoint = nullptr,
			u32 ip = 0x7F000001)
	{
		std::unique_ptr<SimEndpoint> e = net.open(ip);
		if (endpoint != nullptr)
			*endpoint = e.get();
		return std::unique_ptr<Connection>(
				new Connection(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f, std::move(e)));
	}

	Address serverAddress() const { return loopback(server->GetLocalPort()); }

	// A client through the whole handshake; it is given `expected_id`, and
	// each side announces the other once.
	std::unique_ptr<Connection> connectClient(u16 expected_id)
	{
		std::unique_ptr<Connection> client = makeConnection();
		client->Connect(serverAddress());
		EXPECT_FALSE(client->Connected());
		std::vector<Event> server_events, client_events;
		std::vector<Message> got = drain(*server, &server_events);
		EXPECT_EQ(got.size(), 1u);
		if (got.size() == 1) {
			EXPECT_EQ(got[0].peer_id, expected_id);
			EXPECT_TRUE(got[0].data.empty());
		}
		EXPECT_TRUE(drain(*client, &client_events).empty());
		EXPECT_TRUE(drain(*server, &server_events).empty());
		EXPECT_TRUE(drain(*client, &client_events).empty());
		EXPECT_TRUE(client->Connected());
		EXPECT_EQ(client->GetPeerID(), expected_id);
		EXPECT_EQ(server->GetPeer(expected_id)->half_open, false);
		EXPECT_TRUE(client->GetPeer(PEER_ID_SERVER)->channels[0].outgoing_reliables.empty());
		auto count = [](const std::vector<Event> &events, EventType type, u16 peer_id) {
			return std::count_if(events.begin(), events.end(), [&](const Event &e) {
				return e.type == type && e.peer_id == peer_id;
			});
		};
		EXPECT_EQ(count(server_events, EVENT_CONNECT, expected_id), 1);
		EXPECT_EQ(count(client_events, EVENT_CONNECT, PEER_ID_SERVER), 1);
		return client;
	}

	// A raw client that has done the handshake by hand and was given id 2.
	std::unique_ptr<RawPeer> connectRaw()
	{
		std::unique_ptr<RawPeer> raw(new RawPeer(net, serverAddress()));
		raw->send(datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({}))));
		std::vector<Message> got = drain(*server);
		EXPECT_EQ(got.size(), 1u);
		// The id, reliably on channel 0; the handshake is acknowledged only
		// once the id is.
		Bytes set_id = datagram(PEER_ID_SERVER, 0,
				reliable(SEQNUM_INITIAL, Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 2}));
		EXPECT_EQ(raw->receiveAll(), (std::vector<Bytes>{set_id}));
		raw->send(datagram(2, 0, ack(SEQNUM_INITIAL)));
		EXPECT_TRUE(drain(*server).empty());
		EXPECT_EQ(raw->receiveAll(), (std::vector<Bytes>{datagram(PEER_ID_SERVER, 0, ack(SEQNUM_INITIAL))}));
		return raw;
	}

	// Declared first: it outlives every endpoint.
	SimNetwork net{20261221};
	std::unique_ptr<Connection> server;
	SimEndpoint *server_endpoint = nullptr; // owned by server
};

/*
	Packet format and builders
*/

TEST(PacketFormat, BuildersProduceTheDocumentedBytes)
{
	Address a = loopback(9);
	u8 hundred = 100;
	BufferedPacket p = makePacket(a, &hundred, 1, 0x12345678, 123, 2);
	EXPECT_EQ(bytes(p.data), (Bytes{0x12, 0x34, 0x56, 0x78, 0x00, 0x7B, 0x02, 0x64}));
	EXPECT_EQ(p.address, a);
	EXPECT_EQ(p.time, 0.0f);
	EXPECT_EQ(p.totaltime, 0.0f);
	EXPECT_EQ(readPeerId(*p.data), 123);
	EXPECT_EQ(readChannel(*p.data), 2);

	EXPECT_EQ(bytes(makeOriginalPacket(SharedBuffer<u8>(0))), (Bytes{0x01}));
	EXPECT_EQ(bytes(makeReliablePacket(buffer({0x58, 0x59}), 16)), (Bytes{0x03, 0x00, 0x10, 0x58, 0x59}));

	SharedBuffer<u8> inner = makeReliablePacket(makeOriginalPacket(buffer(text("abc"))), 16);
	BufferedPacket whole = makePacket(a, inner, PROTOCOL_ID, 2, 1);
	EXPECT_EQ(bytes(whole.data), (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x02, 0x01, 0x03, 0x00,
										   0x10, 0x01, 0x61, 0x62, 0x63}));
}

// Reassembles the chunks and checks every header on the way.
Bytes joinChunks(const std::list<SharedBuffer<u8>> &chunks, u16 seqnum, u32 chunksize_max,
		std::vector<u32> &sizes)
{
	Bytes joined;
	u16 num = 0;
	for (const SharedBuffer<u8> &c : chunks) {
		EXPECT_LE(c.getSize(), chunksize_max);
		EXPECT_EQ(c[0], TYPE_SPLIT);
		EXPECT_EQ(readU16(&c[1]), seqnum);
		EXPECT_EQ(readU16(&c[3]), chunks.size());
		EXPECT_EQ(readU16(&c[5]), num++);
		joined.insert(joined.end(), *c + SPLIT_HEADER_SIZE, *c + c.getSize());
		sizes.push_back(c.getSize() - SPLIT_HEADER_SIZE);
	}
	return joined;
}

TEST(PacketFormat, SplittingAtTheDatagramBoundaries)
{
	struct
	{
		u32 size, chunksize_max;
		std::vector<u32> chunk_sizes; // empty: one TYPE_ORIGINAL packet
	} cases[] = {
		{0, 502, {}},
		{501, 502, {}},         // the largest reliable payload in one datagram
		{502, 502, {495, 7}},
		{990, 502, {495, 495}},
		{991, 502, {495, 495, 1}},
		{1000, 502, {495, 495, 10}},
		{504, 505, {}},         // the largest unreliable one
		{505, 505, {498, 7}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << " bytes in " << c.chunksize_max);
		Bytes data(c.size);
		for (u32 i = 0; i < c.size; i++)
			data[i] = (u8)(i * 7 + 3);
		u16 split_seqnum = 65535;
		std::list<SharedBuffer<u8>> packets =
				makeAutoSplitPacket(buffer(data), c.chunksize_max, split_seqnum);
		if (c.chunk_sizes.empty()) {
			ASSERT_EQ(packets.size(), 1u);
			EXPECT_EQ(bytes(packets.front()), original(data));
			EXPECT_EQ(split_seqnum, 65535);
			continue;
		}
		EXPECT_EQ(split_seqnum, 0); // advanced by one, wrapping
		std::vector<u32> sizes;
		EXPECT_EQ(joinChunks(packets, 65535, c.chunksize_max, sizes), data);
		EXPECT_EQ(sizes, c.chunk_sizes);
	}
}

TEST(PacketFormat, SeqnumLaterKeepsItsAsymmetry)
{
	struct
	{
		u16 a, b;
		bool later;
	} cases[] = {
		{17, 16, true}, {16, 17, false}, {16, 16, false},
		{0, 65535, true}, {65535, 0, true},
		{32767, 0, true}, {0, 32767, false},
		{0, 32768, true}, {32768, 0, true},
		{10, 40000, true}, {40000, 10, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(seqnum_later(c.a, c.b), c.later) << c.a << " after " << c.b;
}

/*
	Buffers
*/

BufferedPacket reliableDatagram(u16 seqnum)
{
	Bytes d = datagram(2, 0, reliable(seqnum, original({(u8)seqnum})));
	return BufferedPacket(d.data(), (u32)d.size());
}

TEST(ReliablePacketBuffer, DuplicatesAndMisses)
{
	ReliablePacketBuffer b;
	BufferedPacket p = reliableDatagram(16);
	EXPECT_TRUE(b.pushBack(p));
	// Only a sender that went all the way round repeats a seqnum.
	EXPECT_FALSE(b.pushBack(p));
	EXPECT_EQ(b.size(), 1u);

	EXPECT_EQ(b.findPacket(17), b.notFound());
	EXPECT_FALSE(b.popSeqnum(17));
	std::optional<BufferedPacket> taken = b.popSeqnum(16);
	ASSERT_TRUE(taken);
	EXPECT_EQ(taken->data[11], 16);
	EXPECT_TRUE(b.empty());

	IncomingReliableBuffer early;
	EXPECT_TRUE(early.insert(p));
	EXPECT_FALSE(early.insert(p));
	EXPECT_EQ(early.size(), 1u);
	EXPECT_FALSE(early.popSeqnum(17));
	ASSERT_TRUE(early.popSeqnum(16));
	EXPECT_EQ(early.bytes(), 0u);
}

TEST(ReliablePacketBuffer, ResendAndGiveUpClocks)
{
	ReliablePacketBuffer b;
	for (u16 s : {16, 17}) {
		BufferedPacket p = reliableDatagram(s);
		b.pushBack(p);
	}
	b.incrementTimeouts(0.3f);
	EXPECT_TRUE(b.markTimedOuts(0.5f).empty());
	ReliablePacketBuffer::Ages ages = b.incrementTimeouts(0.3f);
	EXPECT_FLOAT_EQ(ages.totaltime_max, 0.6f);
	EXPECT_FLOAT_EQ(ages.unmarked_time_max, 0.6f);
	std::vector<BufferedPacket *> marked = b.markTimedOuts(0.5f);
	ASSERT_EQ(marked.size(), 2u);
	EXPECT_EQ(readU16(&marked.front()->data[8]), 16);
	EXPECT_EQ(marked.front(), &*b.findPacket(16));
	// A packet marked lost waits for its resend, not for another mark; the
	// give-up clock goes on.
	EXPECT_TRUE(b.markTimedOuts(0.0f).empty());
	ages = b.incrementTimeouts(0.1f);
	EXPECT_FLOAT_EQ(ages.totaltime_max, 0.7f);
	EXPECT_EQ(ages.unmarked_time_max, 0.0f);
}

BufferedPacket splitDatagram(u16 seqnum, u16 count, u16 num, const Bytes &chunk)
{
	Bytes d = datagram(2, 1, split(seqnum, count, num, chunk));
	return BufferedPacket(d.data(), (u32)d.size());
}

TEST(IncomingSplitBuffer, ReassemblesInChunkOrderOnTheLastChunk)
{
	IncomingSplitBuffer b;
	BufferedPacket c2 = splitDatagram(5, 3, 2, text("ghi"));
	BufferedPacket c0 = splitDatagram(5, 3, 0, text("abc"));
	BufferedPacket c1 = splitDatagram(5, 3, 1, text("def"));
	SharedBuffer<u8> whole(0u);
	const char *refusal = nullptr;
	EXPECT_EQ(b.insertChunk(c2, true, whole, refusal), IncomingSplitBuffer::STORED);
	EXPECT_EQ(b.insertChunk(c0, true, whole, refusal), IncomingSplitBuffer::STORED);
	EXPECT_EQ(b.insertChunk(c0, true, whole, refusal), IncomingSplitBuffer::DUPLICATE);
	ASSERT_EQ(b.insertChunk(c1, true, whole, refusal), IncomingSplitBuffer::WHOLE)
			<< "the third chunk did not complete the message";
	EXPECT_EQ(bytes(whole), text("abcdefghi"));
	EXPECT_EQ(b.size(), 0u);
}

TEST(IncomingSplitBuffer, RefusesChunksOutsideTheMessage)
{
	CaptureDebug debug;
	IncomingSplitBuffer b;
	SharedBuffer<u8> whole(0u);
	const char *refusal = nullptr;
	struct
	{
		u16 count, num;
	} bad_first[] = {{0, 0}, {2, 2}, {1, 65535}};
	for (auto &c : bad_first) {
		BufferedPacket p = splitDatagram(7, c.count, c.num, text("x"));
		EXPECT_EQ(b.insertChunk(p, false, whole, refusal), IncomingSplitBuffer::REFUSED);
		EXPECT_STREQ(refusal, "Split chunk number out of range");
		EXPECT_EQ(b.size(), 0u); // no record is left behind
	}

	// A later chunk is measured against the count the record was made with.
	BufferedPacket first = splitDatagram(8, 2, 0, text("a"));
	EXPECT_EQ(b.insertChunk(first, false, whole, refusal), IncomingSplitBuffer::STORED);
	BufferedPacket beyond = splitDatagram(8, 5, 4, text("b"));
	EXPECT_EQ(b.insertChunk(beyond, false, whole, refusal), IncomingSplitBuffer::REFUSED);
	EXPECT_TRUE(debug.hasLine("WARNING: chunk_count=5 != sp->chunk_count=2"));
	// A disagreeing flag is only warned about; the chunk still counts.
	BufferedPacket last = splitDatagram(8, 2, 1, text("b"));
	EXPECT_EQ(b.insertChunk(last, true, whole, refusal), IncomingSplitBuffer::WHOLE);
	EXPECT_TRUE(debug.hasLine("WARNING: reliable=1 != sp->reliable=0"));
}

TEST(IncomingSplitBuffer, OnlyUnreliableMessagesTimeOut)
{
	CaptureDebug debug;
	IncomingSplitBuffer b;
	SharedBuffer<u8> whole(0u);
	const char *refusal = nullptr;
	BufferedPacket unrel = splitDatagram(1, 2, 0, text("u"));
	BufferedPacket rel = splitDatagram(2, 2, 0, text("r"));
	b.insertChunk(unrel, false, whole, refusal);
	b.insertChunk(rel, true, whole, refusal);
	b.removeUnreliableTimedOuts(19.0f, 20.0f);
	EXPECT_EQ(b.size(), 2u);
	b.removeUnreliableTimedOuts(1.0f, 20.0f);
	EXPECT_EQ(b.size(), 1u);
	EXPECT_EQ(debug.str(), "NOTE: Removing timed out unreliable split packet\n");
	b.removeUnreliableTimedOuts(1000.0f, 20.0f);
	EXPECT_EQ(b.size(), 1u);
	BufferedPacket rel_rest = splitDatagram(2, 2, 1, text("s"));
	EXPECT_EQ(b.insertChunk(rel_rest, true, whole, refusal), IncomingSplitBuffer::WHOLE);
}

/*
	Connection: handshake and peers
*/

TEST_F(ConnectionTest, HandshakeGivesTheLowestFreeId)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> first = connectClient(2);
	EXPECT_TRUE(debug.hasConLine("con 1: "
								 "Receive(): Got a packet with peer_id=PEER_ID_NEW, giving peer_id=2"));
	EXPECT_TRUE(debug.hasConLine("con 0:   Got new peer id: 2... changing."));
	std::unique_ptr<Connection> second = connectClient(3);

	try {
		second->Connect(serverAddress());
		FAIL();
	} catch (ConnectionException &e) {
		EXPECT_STREQ(e.what(), "Already connected to a server");
	}

	for (u16 id : {2, 3})
		server->Send(id, 2, buffer(text("all")), true);
	for (Connection *c : {first.get(), second.get()}) {
		std::vector<Message> got = drain(*c);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].peer_id, PEER_ID_SERVER);
		EXPECT_EQ(got[0].data, text("all"));
	}
	EXPECT_TRUE(drain(*server).empty()); // the acknowledgements

	// Only the second client keeps talking; the first times out.
	server->RunTimeouts(15.0f);
	second->Send(PEER_ID_SERVER, 1, buffer(text("alive")), true);
	EXPECT_EQ(drain(*server).size(), 1u);
	server->RunTimeouts(6.0f);
	EXPECT_EQ(server->GetPeer(2), nullptr);
	ASSERT_NE(server->GetPeer(3), nullptr);
	std::vector<Event> events;
	EXPECT_TRUE(drain(*server, &events).empty());
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].type, EVENT_DISCONNECT);
	EXPECT_EQ(events[0].peer_id, 2);
	EXPECT_EQ(events[0].reason, DISCONNECT_TIMED_OUT);
	// The freed id is given again, so holding a high one locks nobody out.
	std::unique_ptr<Connection> third = connectClient(2);
	std::unique_ptr<Connection> fourth = connectClient(4);
}

TEST_F(ConnectionTest, WireBytesOfTheHandshakeAndOfAReliableMessage)
{
	// A fake server that speaks by hand.
	std::unique_ptr<SimEndpoint> fake = net.open();
	fake->Bind(0);
	std::unique_ptr<Connection> client = makeConnection();
	client->Connect(fake->address());
	std::vector<Address> senders;
	std::vector<Bytes> heard = receiveFrom(*fake, &senders);
	ASSERT_EQ(heard.size(), 1u);
	EXPECT_EQ(heard[0], (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x10, 0x01}));
	Address client_address = senders[0];

	Bytes set_id = datagram(PEER_ID_SERVER, 0,
			reliable(SEQNUM_INITIAL, Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 2}));
	sendFrom(*fake, client_address, set_id);
	EXPECT_TRUE(drain(*client).empty());
	EXPECT_TRUE(client->Connected());

	client->Send(PEER_ID_SERVER, 1, buffer(text("abc")), true);
	// Acknowledged before the id inside was read, so still as PEER_ID_NEW.
	EXPECT_EQ(receiveFrom(*fake), (std::vector<Bytes>{
			datagram(PEER_ID_NEW, 0, ack(SEQNUM_INITIAL)),
			Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x02, 0x01, 0x03, 0x00, 0x10, 0x01, 0x61, 0x62, 0x63}}));

	// Datagrams from anyone but the server are refused by a client, whatever
	// id they claim, and create no peer on it.
	RawPeer stranger(net, client_address);
	stranger.send(datagram(PEER_ID_SERVER, 2, original(text("evil"))));
	stranger.send(datagram(PEER_ID_NEW, 2, original(text("evil"))));
	EXPECT_TRUE(drain(*client).empty());
	EXPECT_TRUE(client->Connected());
	Bytes real = datagram(PEER_ID_SERVER, 2, original(text("real")));
	sendFrom(*fake, client_address, real);
	std::vector<Message> got = drain(*client);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("real"));
}

// A server spoken by hand, to see which datagrams a client sends when.
class FakeServer
{
public:
	explicit FakeServer(SimNetwork &net) : m_endpoint(net.open()) { m_endpoint->Bind(0); }

	// Connects `client` and gives it id 2; its handshake is acknowledged
	// when `acknowledge` is set, else left outstanding.
	void connect(Connection &client, bool acknowledge)
	{
		client.SetTimeoutMs(0);
		client.Connect(m_endpoint->address());
		EXPECT_EQ(heard().size(), 1u);
		if (acknowledge)
			tell(datagram(PEER_ID_SERVER, 0, ack(SEQNUM_INITIAL)));
		tell(datagram(PEER_ID_SERVER, 0,
				reliable(SEQNUM_INITIAL, Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 2})));
		EXPECT_TRUE(drain(client).empty());
		heard();
	}

	// Every datagram the client has sent since the last look.
	std::vector<Bytes> heard()
	{
		std::vector<Address> senders;
		std::vector<Bytes> got = receiveFrom(*m_endpoint, &senders);
		if (!senders.empty())
			m_client = senders.back();
		return got;
	}
	void tell(const Bytes &d) { EXPECT_TRUE(sendFrom(*m_endpoint, m_client, d)); }

private:
	std::unique_ptr<SimEndpoint> m_endpoint;
	Address m_client;
};

// The acknowledgement of a message handed up waits for the answer the
// caller sends, or for the next Receive; RunTimeouts sends it only along
// with something of its own.
TEST_F(ConnectionTest, AcknowledgementOfAMessageGoesWithTheNextThingSent)
{
	FakeServer fake(net);
	std::unique_ptr<Connection> client = makeConnection();
	fake.connect(*client, false);
	u8 buf[100];

	// Answered: the answer first, then the acknowledgement.
	fake.tell(datagram(PEER_ID_SERVER, 1, reliable(SEQNUM_INITIAL, original(text("ping")))));
	EXPECT_EQ(next_event(*client, buf, sizeof(buf)).size, 4u);
	client->RunTimeouts(0.01f);
	EXPECT_TRUE(fake.heard().empty());
	client->Send(PEER_ID_SERVER, 1, buffer(text("pong")), true);
	EXPECT_EQ(fake.heard(), (std::vector<Bytes>{
			datagram(2, 1, reliable(SEQNUM_INITIAL, original(text("pong")))),
			datagram(2, 1, ack(SEQNUM_INITIAL))}));

	// Not answered: the next Receive sends it before it looks for more.
	fake.tell(datagram(PEER_ID_SERVER, 1, ack(SEQNUM_INITIAL)));
	fake.tell(datagram(PEER_ID_SERVER, 1, reliable(SEQNUM_INITIAL + 1, original(text("ping")))));
	EXPECT_EQ(next_event(*client, buf, sizeof(buf)).size, 4u);
	EXPECT_EQ(client->Receive(buf, sizeof(buf)).type, EVENT_NONE);
	EXPECT_EQ(fake.heard(), (std::vector<Bytes>{datagram(2, 1, ack(SEQNUM_INITIAL + 1))}));

	// RunTimeouts that resends the handshake takes it along.
	fake.tell(datagram(PEER_ID_SERVER, 1, reliable(SEQNUM_INITIAL + 2, original(text("ping")))));
	EXPECT_EQ(next_event(*client, buf, sizeof(buf)).size, 4u);
	client->RunTimeouts(1.0f);
	std::vector<Bytes> got = fake.heard();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0][BASE_HEADER_SIZE], TYPE_RELIABLE); // the resent handshake
	EXPECT_EQ(got[1], datagram(2, 1, ack(SEQNUM_INITIAL + 2)));
}

// An answer and the acknowledgement of what it answers, read together, are
// handled together: the next call finds nothing consumed and nothing owed.
TEST_F(ConnectionTest, AcknowledgementReadWithAMessageIsTakenWithIt)
{
	FakeServer fake(net);
	std::unique_ptr<Connection> client = makeConnection();
	fake.connect(*client, true);
	client->Send(PEER_ID_SERVER, 1, buffer(text("ping")), true);
	fake.heard();
	fake.tell(datagram(PEER_ID_SERVER, 1, reliable(SEQNUM_INITIAL, original(text("pong")))));
	fake.tell(datagram(PEER_ID_SERVER, 1, ack(SEQNUM_INITIAL)));

	u8 buf[100];
	EXPECT_EQ(next_event(*client, buf, sizeof(buf)).size, 4u);
	EXPECT_EQ(client->GetPeerOutgoingQueueSize(PEER_ID_SERVER), 0u);
	EXPECT_EQ(client->Receive(buf, sizeof(buf)).type, EVENT_NONE);
	EXPECT_FALSE(client->HasWaitingDatagrams());
}

/*
	Connection: receiving
*/

TEST_F(ConnectionTest, ReorderedReliablesAreDeliveredOnceAndInOrder)
{
	struct
	{
		u16 next;
		std::vector<u16> arrival, delivery;
	} cases[] = {
		{16, {17, 16, 17}, {16, 17}},
		{65535, {0, 65535, 0}, {65535, 0}},
		{65534, {0, 65535, 65534}, {65534, 65535, 0}},
		{65530, {2, 1, 0, 65535, 65534, 65533, 65532, 65531, 65530},
				{65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.next);
		SetUp();
		std::unique_ptr<RawPeer> raw = connectRaw();
		server->GetPeer(2)->channels[1].next_incoming_seqnum = c.next;
		std::vector<Bytes> delivered;
		for (u16 s : c.arrival) {
			raw->send(datagram(2, 1, reliable(s, original(u16be(s)))));
			for (Message &m : drain(*server))
				delivered.push_back(m.data);
		}
		std::vector<Bytes> expected;
		for (u16 s : c.delivery)
			expected.push_back(u16be(s));
		EXPECT_EQ(delivered, expected);
		// Every arrival is acknowledged, duplicates and old ones included.
		std::vector<Bytes> acks;
		for (u16 s : c.arrival)
			acks.push_back(datagram(PEER_ID_SERVER, 1, ack(s)));
		EXPECT_EQ(raw->receiveAll(), acks);
	}
}

TEST_F(ConnectionTest, MalformedDatagramsAreDroppedAndTheNextOneIsReturned)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	// Reliable seqnums on channel 2, which the cases use up one by one.
	u16 rel = SEQNUM_INITIAL;
	struct
	{
		const char *what;
		Bytes datagram;
	} cases[] = {
		{"short header", Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x02}},
		{"protocol id", datagram(2, 0, original(text("x")), 0x4F457404)},
		{"channel 3", datagram(2, 3, original(text("x")))},
		{"no channel packet", datagram(2, 0, {})},
		{"invalid type", datagram(2, 0, Bytes{9, 1, 2})},
		{"short control", datagram(2, 0, Bytes{TYPE_CONTROL})},
		{"short ack", datagram(2, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_ACK, 0})},
		{"short set id", datagram(2, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0})},
		{"control type", datagram(2, 0, Bytes{TYPE_CONTROL, 7})},
		{"short reliable", datagram(2, 0, Bytes{TYPE_RELIABLE, 0})},
		{"short split", datagram(2, 0, Bytes{TYPE_SPLIT, 0, 1, 0, 2, 0})},
		{"chunk beyond count", datagram(2, 0, split(3, 2, 2, text("x")))},
		{"chunk count 0", datagram(2, 0, split(4, 0, 0, text("x")))},
		{"short split inside reliable", datagram(2, 2, reliable(rel++, Bytes{TYPE_SPLIT, 0}))},
		{"reliable inside reliable", datagram(2, 2, reliable(rel++, reliable(99, original(text("x")))))},
		{"unknown peer", datagram(9, 0, original(text("x")))},
		{"old reliable", datagram(2, 2, reliable(SEQNUM_INITIAL, original(text("x"))))},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		raw->send(c.datagram);
		raw->send(datagram(2, 1, original(text("ok"))));
		u8 buf[100];
		Event event = next_event(*server, buf, sizeof(buf));
		ASSERT_EQ(event.type, EVENT_MESSAGE);
		ASSERT_EQ(event.size, 2u);
		EXPECT_EQ(event.peer_id, 2);
		EXPECT_EQ(Bytes(buf, buf + 2), text("ok"));
		EXPECT_TRUE(drain(*server).empty());
	}
	// The refused ones left no half-made split messages behind.
	for (Channel &ch : server->GetPeer(2)->channels)
		EXPECT_EQ(ch.incoming_splits.size(), 0u);
	// The channel goes on after the reliable packets it refused.
	raw->send(datagram(2, 2, reliable(rel, original(text("next")))));
	std::vector<Message> got = drain(*server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("next"));
}

// A stream of datagrams that hold no message, junk or acknowledgements,
// must neither keep Receive waiting on the socket nor keep it reading: the
// caller has other work. With a long wait, a Receive that waited after the
// junk would be seen to have emptied the socket.
TEST_F(ConnectionTest, DatagramsWithoutAMessageReturnToTheCaller)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	server->SetTimeoutMs(5000);
	const u32 junk = 3 * RECEIVE_DATAGRAMS_PER_CALL_MAX;
	for (u32 i = 0; i < junk; i++)
		raw->send(datagram(2, 0, Bytes{9, 1, 2}));
	u8 buf[100];
	u32 calls = 0;
	for (; calls < junk && server_endpoint->waiting() != 0; calls++)
		EXPECT_EQ(server->Receive(buf, sizeof(buf)).type, EVENT_NONE);
	// At most so many a call; the last call found the socket empty
	// without waiting.
	EXPECT_GE(calls, junk / RECEIVE_DATAGRAMS_PER_CALL_MAX);
	EXPECT_LE(calls, junk / RECEIVE_DATAGRAMS_PER_CALL_MAX + 1);
	raw->send(datagram(2, 0, Bytes{9, 1, 2}));
	raw->send(datagram(2, 1, original(text("ok"))));
	Event event = server->Receive(buf, sizeof(buf));
	ASSERT_EQ(event.type, EVENT_MESSAGE);
	ASSERT_EQ(event.size, 2u);
	EXPECT_EQ(Bytes(buf, buf + 2), text("ok"));
}

TEST_F(ConnectionTest, DatagramClaimingAnotherPeersIdIsDropped)
{
	CaptureDebug debug;
	std::unique_ptr<RawPeer> victim = connectRaw();
	RawPeer attacker(net, serverAddress());
	server->RunTimeouts(15.0f);
	attacker.send(datagram(2, 1, original(text("forged"))));
	attacker.send(datagram(2, 1, reliable(SEQNUM_INITIAL, original(text("forged")))));
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_TRUE(debug.hasConLine("con 1: Receive(): Sender address does not match peer_id=2"));
	EXPECT_EQ(server->GetPeer(2)->channels[1].next_incoming_seqnum, SEQNUM_INITIAL);
	EXPECT_TRUE(attacker.receiveAll().empty()); // not even acknowledged
	// The forged datagrams did not keep the victim alive.
	server->RunTimeouts(6.0f);
	EXPECT_EQ(server->GetPeer(2), nullptr);
}

TEST_F(ConnectionTest, TooSmallBufferDropsTheMessageAndReturnsTheNext)
{
	std::unique_ptr<Connection> client = connectClient(2);
	client->Send(PEER_ID_SERVER, 0, buffer(Bytes(600, 'a')), true); // split
	client->Send(PEER_ID_SERVER, 0, buffer(Bytes(300, 'b')), true); // one datagram
	client->Send(PEER_ID_SERVER, 1, buffer(Bytes(100, 'c')), false);
	std::vector<Message> got = drain(*server, nullptr, 200);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, Bytes(100, 'c'));
	// Both were consumed: resends would be old.
	EXPECT_TRUE(drain(*client).empty());
	EXPECT_TRUE(client->GetPeer(PEER_ID_SERVER)->channels[0].outgoing_reliables.empty());
}

TEST_F(ConnectionTest, ChannelSaysWhyAPacketGaveNoMessage)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	Channel &ch = server->GetPeer(2)->channels[1];
	u16 peer_id = 0;
	Outcome outcome;
	EXPECT_FALSE(ch.TakeBuffered(server.get(), peer_id, outcome));
	EXPECT_EQ(outcome.why, nullptr);

	auto handle = [&](const Bytes &packet) {
		SharedBuffer<u8> data = buffer(packet);
		outcome = Outcome();
		return ch.HandlePacket(data, server.get(), 2, 1, false, outcome);
	};
	std::optional<SharedBuffer<u8>> got = handle(original(text("hi")));
	ASSERT_TRUE(got);
	EXPECT_EQ(bytes(*got), text("hi"));
	struct
	{
		Bytes packet;
		const char *why;
	} consumed[] = {
		{ack(99), "Got an ACK"},
		{split(5, 2, 0, text("a")), "Buffered a split packet chunk"},
		{reliable(17, original(text("later"))), "Buffered future reliable packet"},
	};
	for (auto &c : consumed) {
		EXPECT_FALSE(handle(c.packet)) << c.why;
		ASSERT_NE(outcome.why, nullptr) << c.why;
		EXPECT_STREQ(outcome.why, c.why);
		EXPECT_FALSE(outcome.malformed) << c.why;
	}
	struct
	{
		Bytes packet;
		const char *why;
	} malformed[] = {
		{Bytes{7}, "Invalid packet type"},
		{Bytes{TYPE_CONTROL, 9}, "Invalid control type"},
		{split(6, 2, 2, text("b")), "Split chunk number out of range"},
	};
	for (auto &c : malformed) {
		EXPECT_FALSE(handle(c.packet)) << c.why;
		EXPECT_TRUE(outcome.malformed) << c.why;
		EXPECT_STREQ(outcome.why, c.why);
	}

	// Seqnum 16 comes; 17, buffered above, is then next in line.
	got = handle(reliable(16, original(text("now"))));
	ASSERT_TRUE(got);
	EXPECT_EQ(bytes(*got), text("now"));
	got = ch.TakeBuffered(server.get(), peer_id, outcome);
	ASSERT_TRUE(got);
	EXPECT_EQ(bytes(*got), text("later"));
	EXPECT_EQ(peer_id, 2);
}

TEST_F(ConnectionTest, DuplicatedUnreliableChunkIsDropped)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	Bytes chunk = datagram(2, 1, split(16, 2, 0, text("half")));
	raw->send(chunk);
	raw->send(chunk);
	EXPECT_TRUE(drain(*server).empty());
	raw->send(datagram(2, 1, split(16, 2, 1, text("more"))));
	std::vector<Message> got = drain(*server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("halfmore"));
}

TEST_F(ConnectionTest, DisconnectDropsThePeerOnBothSides)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	std::unique_ptr<Connection> client = connectClient(3);
	client->Disconnect();
	EXPECT_FALSE(client->Connected());
	EXPECT_EQ(client->GetPeer(PEER_ID_SERVER), nullptr);
	// Both copies are handled in one receive: the first drops the peer, the
	// second then names a peer that is gone.
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_EQ(server->GetPeer(3), nullptr);
	ASSERT_NE(server->GetPeer(2), nullptr);

	// Only as a datagram of its own: wrapped in a reliable packet it is
	// acknowledged and refused, and the peer stays.
	raw->send(datagram(2, 0, reliable(SEQNUM_INITIAL + 1, Bytes{TYPE_CONTROL, CONTROLTYPE_DISCO})));
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_NE(server->GetPeer(2), nullptr);
	raw->send(datagram(2, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_DISCO}));
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_EQ(server->GetPeer(2), nullptr);
}

// A goodbye and a newcomer's handshake read together: the newcomer may get
// the freed id, but it is a session of its own, announced after the end of
// the old one.
TEST_F(ConnectionTest, ADepartureAndAHandshakeInOneBatchAreTwoSessions)
{
	std::unique_ptr<RawPeer> leaving = connectRaw();
	leaving->send(datagram(2, 1, reliable(SEQNUM_INITIAL, original(text("last words")))));
	leaving->send(datagram(2, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_DISCO}));
	RawPeer newcomer(net, serverAddress());
	newcomer.send(datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original(text("hello")))));

	std::vector<Event> events;
	std::vector<Bytes> messages;
	u8 buf[100];
	server->SetTimeoutMs(0);
	for (;;) {
		Event e = server->Receive(buf, sizeof(buf));
		if (e.type == EVENT_MESSAGE)
			messages.push_back(Bytes(buf, buf + e.size));
		if (e.type != EVENT_NONE)
			events.push_back(e);
		else if (!server->HasWaitingDatagrams())
			break;
	}
	struct
	{
		EventType type;
		u16 peer_id;
	} expected[] = {{EVENT_MESSAGE, 2}, {EVENT_DISCONNECT, 2}, {EVENT_CONNECT, 2}, {EVENT_MESSAGE, 2}};
	ASSERT_EQ(events.size(), 4u);
	for (size_t i = 0; i < events.size(); i++) {
		EXPECT_EQ(events[i].type, expected[i].type) << i;
		EXPECT_EQ(events[i].peer_id, expected[i].peer_id) << i;
	}
	EXPECT_EQ(events[1].reason, DISCONNECT_LEFT);
	EXPECT_EQ(messages, (std::vector<Bytes>{text("last words"), text("hello")}));
	EXPECT_EQ(server->GetPeer(2)->address, newcomer.address());
}

TEST_F(ConnectionTest, SplitMessagesTravelAsConsecutiveReliableChunks)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> client = connectClient(2);
	struct
	{
		u32 size;
		bool reliable;
		u16 datagrams;
	} cases[] = {{1000, true, 3}, {8201, true, 17}, {1000, false, 2}, {501, true, 1}, {0, false, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		Bytes data(c.size);
		for (u32 i = 0; i < c.size; i++)
			data[i] = (u8)(i ^ (i >> 8));
		Channel &ch = client->GetPeer(PEER_ID_SERVER)->channels[1];
		u16 seqnum_before = ch.next_outgoing_seqnum;
		client->Send(PEER_ID_SERVER, 1, buffer(data), c.reliable);
		u32 expected = c.reliable ? c.datagrams : 0;
		EXPECT_EQ(ch.outgoingSize(), expected);
		std::vector<Message> got = exchange(*client, PEER_ID_SERVER, *server);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].data, data);
		EXPECT_EQ((u32)(u16)(ch.next_outgoing_seqnum - seqnum_before), expected);
		EXPECT_EQ(ch.outgoingSize(), 0u);
	}
	EXPECT_TRUE(debug.hasConLine("con 1: "
								 "  RETURNING TYPE_SPLIT: Constructed full data, size=8201"));
	EXPECT_TRUE(debug.hasConLine("con 1: HandlePacket returned data of size 8201"));
}

TEST_F(ConnectionTest, ABurstFarBeyondTheWindowArrivesWholeInOrderOnce)
{
	std::unique_ptr<Connection> client = connectClient(2);
	const u32 count = 1000, size = 8201;
	for (u32 i = 0; i < count; i++) {
		Bytes m(size);
		writeU32(&m[0], i);
		for (u32 j = 4; j < size; j++)
			m[j] = (u8)(i * 7 + j);
		client->Send(PEER_ID_SERVER, 1, buffer(m), true);
	}
	// Nothing was dropped or refused: everything waits its turn.
	EXPECT_EQ(client->GetPeerOutgoingQueueSize(PEER_ID_SERVER), count * 17);
	EXPECT_LE(client->GetPeer(PEER_ID_SERVER)->onWire(), (u32)CWND_MAX);

	u32 received = 0;
	for (int round = 0; round < 100000 && received < count; round++) {
		for (Message &m : drain(*server)) {
			ASSERT_EQ(m.data.size(), size);
			ASSERT_EQ(readU32(m.data.data()), received);
			ASSERT_EQ(m.data[size - 1], (u8)(received * 7 + size - 1));
			received++;
		}
		drain(*client);
		client->RunTimeouts(0.01f);
		server->RunTimeouts(0.01f);
		ASSERT_NE(client->GetPeer(PEER_ID_SERVER), nullptr);
		ASSERT_NE(server->GetPeer(2), nullptr);
	}
	EXPECT_EQ(received, count);
	drain(*client);
	EXPECT_EQ(client->GetPeerOutgoingQueueSize(PEER_ID_SERVER), 0u);
	EXPECT_TRUE(drain(*server).empty());
}

TEST_F(ConnectionTest, WindowHalvesOnLossResendsOldestFirstAndGrowsBack)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> client = connectClient(2);
	Peer *peer = client->GetPeer(PEER_ID_SERVER);
	// The handshake's acknowledgement opened it by one.
	EXPECT_FLOAT_EQ(peer->cwnd, CWND_INITIAL + 1);
	auto send = [&](u32 first, u32 n) {
		for (u32 i = first; i < first + n; i++) {
			Bytes m(1000, (u8)i);
			writeU32(&m[0], i);
			client->Send(PEER_ID_SERVER, 2, buffer(m), true);
		}
	};
	auto receive = [&](u32 first, u32 n) {
		std::vector<Message> got = exchange(*client, PEER_ID_SERVER, *server);
		ASSERT_EQ(got.size(), n);
		for (u32 i = 0; i < n; i++)
			EXPECT_EQ(readU32(got[i].data.data()), first + i);
	};

	// Every acknowledgement opens the window by one while it is small.
	send(0, 20);
	receive(0, 20);
	f32 grown = peer->cwnd;
	EXPECT_FLOAT_EQ(grown, CWND_INITIAL + 1 + 60);

	// The next burst is lost as far as the client can tell: the server
	// reads nothing before the resend time-out passes.
	send(20, 40);
	u32 on_wire = peer->onWire();
	EXPECT_EQ(on_wire, (u32)grown);
	// All of them timed out at once, which is one loss: one halving.
	client->RunTimeouts(0.25f);
	EXPECT_FLOAT_EQ(peer->cwnd, grown / 2);
	EXPECT_EQ(peer->resent_total, (u32)(grown / 2));
	// Oldest first: the resends are the lowest seqnums of the burst, in order.
	std::istringstream lines(debug.str());
	std::vector<u32> resent;
	for (std::string line; std::getline(lines, line);) {
		size_t at = line.find("RE-SENDING timed-out RELIABLE: peer_id=2, channel=2, seqnum=");
		if (at != std::string::npos)
			resent.push_back((u32)std::stoul(line.substr(line.rfind('=') + 1)));
	}
	ASSERT_EQ(resent.size(), (size_t)(grown / 2));
	for (size_t i = 0; i < resent.size(); i++)
		EXPECT_EQ(resent[i], SEQNUM_INITIAL + 60 + i);
	receive(20, 40);
	EXPECT_GT(peer->cwnd, grown / 2);
	send(60, 20);
	receive(60, 20);
	EXPECT_GT(peer->cwnd, grown / 2 + 1);
}

/*
	Connection: time
*/

TEST_F(ConnectionTest, LostReliableIsResentUntilAcknowledged)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> client = connectClient(2);
	// The handshake measured a round trip of 0 s: resend after 0.2 s.
	EXPECT_FLOAT_EQ(client->GetPeer(PEER_ID_SERVER)->resend_timeout, 0.2f);
	client->Send(PEER_ID_SERVER, 2, buffer(text("again")), true);
	// As if it had been lost: the server forgets it, and its acknowledgement
	// waits unread until after the resend.
	drain(*server);
	server->GetPeer(2)->channels[2].next_incoming_seqnum = SEQNUM_INITIAL;

	client->RunTimeouts(0.15f);
	EXPECT_FALSE(debug.contains("RE-SENDING"));
	client->RunTimeouts(0.1f);
	EXPECT_TRUE(debug.hasConLine("con 2: "
								 "RE-SENDING timed-out RELIABLE: peer_id=2, channel=2, seqnum=16"));
	std::vector<Message> got = drain(*server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("again"));
	drain(*client);
	EXPECT_TRUE(client->GetPeer(PEER_ID_SERVER)->channels[2].outgoing_reliables.empty());
}

TEST(PeerRoundTrip, SmoothedWithItsSpreadAndClamped)
{
	// The resend time-out is SRTT + 4 RTTVAR, between 0.2 and 5 s.
	struct
	{
		std::vector<f32> samples;
		f32 srtt, rttvar, resend_timeout;
	} cases[] = {
		{{0.04f}, 0.04f, 0.02f, 0.2f}, // 0.12 raised to the minimum
		{{0.1f}, 0.1f, 0.05f, 0.3f},
		{{2.0f}, 2.0f, 1.0f, 5.0f},    // 6 cut to the maximum
		{{0.1f, 0.3f}, 0.125f, 0.0875f, 0.475f},
		{{0.1f, 0.1f, 0.1f}, 0.1f, 0.028125f, 0.2125f},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.samples.size());
		Peer peer(2, loopback(1));
		EXPECT_FLOAT_EQ(peer.resend_timeout, RESEND_TIMEOUT_INITIAL);
		for (f32 rtt : c.samples)
			peer.reportRTT(rtt);
		EXPECT_NEAR(peer.avg_rtt, c.srtt, 1e-6);
		EXPECT_NEAR(peer.rtt_var, c.rttvar, 1e-6);
		EXPECT_NEAR(peer.resend_timeout, c.resend_timeout, 1e-6);
	}
}

// An acknowledgement of a resent datagram may answer any of its copies: it
// measures nothing. The time-out doubles with each loss instead, up to
// its bound, until a datagram that went once is acknowledged, or until the
// peer is heard again after a silence longer than the time-out.
TEST_F(ConnectionTest, ResentDatagramsMeasureNothingAndTheTimeOutBacksOff)
{
	FakeServer fake(net);
	std::unique_ptr<Connection> client = makeConnection();
	fake.connect(*client, true);
	Peer *peer = client->GetPeer(PEER_ID_SERVER);
	// The handshake measured a round trip of 0 s.
	EXPECT_FLOAT_EQ(peer->avg_rtt, 0.0f);
	EXPECT_FLOAT_EQ(peer->resend_timeout, RESEND_TIMEOUT_MIN);
	// The server keeps talking meanwhile: it is slow to acknowledge, not gone.
	auto step = [&](f32 dtime) {
		fake.tell(datagram(PEER_ID_SERVER, 1, original(text("chatter"))));
		drain(*client);
		client->RunTimeouts(dtime);
		return fake.heard().size();
	};

	client->Send(PEER_ID_SERVER, 0, buffer(text("m")), true);
	fake.heard();
	EXPECT_EQ(step(0.2f), 1u); // resent, backed off
	EXPECT_FLOAT_EQ(peer->resend_timeout, 2 * RESEND_TIMEOUT_MIN);
	EXPECT_EQ(step(0.2f), 0u);
	EXPECT_EQ(step(0.2f), 1u); // resent again, up to the bound
	EXPECT_FLOAT_EQ(peer->resend_timeout, RESEND_BACKOFF_MAX);
	EXPECT_EQ(step(0.3f), 0u);
	fake.tell(datagram(PEER_ID_SERVER, 0, ack(SEQNUM_INITIAL + 1)));
	drain(*client);
	EXPECT_TRUE(peer->channels[0].outgoing_reliables.empty());
	EXPECT_FLOAT_EQ(peer->avg_rtt, 0.0f); // neither 0.3 nor 0.7 s
	EXPECT_FLOAT_EQ(peer->resend_timeout, RESEND_BACKOFF_MAX);

	// A datagram that went once measures again, and the time-out follows.
	client->Send(PEER_ID_SERVER, 0, buffer(text("once")), true);
	step(0.1f);
	fake.tell(datagram(PEER_ID_SERVER, 0, ack(SEQNUM_INITIAL + 2)));
	drain(*client);
	EXPECT_NEAR(peer->avg_rtt, 0.0125f, 1e-6);
	EXPECT_FLOAT_EQ(peer->resend_timeout, RESEND_TIMEOUT_MIN);

	// Backed off while the server is silent, and the measured time-out again
	// as soon as it is heard.
	client->Send(PEER_ID_SERVER, 0, buffer(text("gone")), true);
	client->RunTimeouts(0.2f);
	EXPECT_FLOAT_EQ(peer->resend_timeout, 2 * RESEND_TIMEOUT_MIN);
	client->RunTimeouts(0.45f);
	step(0.0f);
	EXPECT_FLOAT_EQ(peer->resend_timeout, RESEND_TIMEOUT_MIN);
}

TEST_F(ConnectionTest, IdleConnectionPingsBothWays)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> client = connectClient(2);
	for (int i = 0; i < 8; i++) {
		client->RunTimeouts(1.0f);
		server->RunTimeouts(1.0f);
		EXPECT_TRUE(drain(*server).empty());
		EXPECT_TRUE(drain(*client).empty());
	}
	EXPECT_TRUE(debug.hasConLine("con 1:   PING"));
	EXPECT_TRUE(debug.hasConLine("con 2:   PING"));
	// Pings and their acknowledgements keep both sides alive.
	for (int i = 0; i < 60; i++) {
		client->RunTimeouts(1.0f);
		server->RunTimeouts(1.0f);
		drain(*server);
		drain(*client);
	}
	drain(*server);
	EXPECT_TRUE(client->Connected());
	ASSERT_NE(server->GetPeer(2), nullptr);
	EXPECT_TRUE(server->GetPeer(2)->channels[0].outgoing_reliables.empty());
	EXPECT_TRUE(client->GetPeer(PEER_ID_SERVER)->channels[0].outgoing_reliables.empty());
}

TEST_F(ConnectionTest, SilentPeerIsDroppedAfterItsLastDatagram)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> client = connectClient(2);
	// The client stops answering; the server's ping waits 15 s by then.
	for (int i = 0; i < 20; i++)
		server->RunTimeouts(1.0f);
	ASSERT_NE(server->GetPeer(2), nullptr);
	server->RunTimeouts(1.0f);
	EXPECT_EQ(server->GetPeer(2), nullptr);
	EXPECT_TRUE(debug.hasConLine("con 1: "
								 "RunTimeouts(): Peer 2 has timed out. (source=peer->timeout_counter)"));
	EXPECT_TRUE(debug.hasConLine("con 1: RunTimeouts(): Removing peer 2"));
	EXPECT_FALSE(server->Send(2, 0, buffer(text("x")), true));
	EXPECT_EQ(server->GetPeer(2), nullptr);

	// The client sees the same from its side, and stays without a server.
	client->RunTimeouts(21.0f);
	EXPECT_FALSE(client->Connected());
	EXPECT_FALSE(client->Send(PEER_ID_SERVER, 0, buffer(text("x")), true));
}

TEST_F(ConnectionTest, PeerThatNeverAcknowledgesIsDroppedByItsOldestReliable)
{
	CaptureDebug debug;
	std::unique_ptr<RawPeer> raw = connectRaw();
	server->Send(2, 1, buffer(text("never acknowledged")), true);
	for (int i = 0; i < 19; i++) {
		raw->send(datagram(2, 1, original(text("chatter"))));
		drain(*server);
		server->RunTimeouts(1.0f);
	}
	ASSERT_NE(server->GetPeer(2), nullptr);
	raw->send(datagram(2, 1, original(text("chatter"))));
	drain(*server);
	server->RunTimeouts(1.0f);
	EXPECT_EQ(server->GetPeer(2), nullptr);
	EXPECT_TRUE(debug.hasConLine("con 1: "
								 "RunTimeouts(): Peer 2 has timed out. (source=reliable packet totaltime)"));
}

/*
	Hostile peers
*/

TEST_F(ConnectionTest, HostileDatagramsHoldOnlyBoundedMemory)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	std::mt19937 rng(20261221);
	Bytes chunk(450, 0xab);
	u16 next_reliable[CHANNEL_COUNT] = {SEQNUM_INITIAL + 1, SEQNUM_INITIAL, SEQNUM_INITIAL};
	u32 peak_split = 0, peak_ahead = 0;
	for (u32 sent = 0; sent < 100000;) {
		for (int i = 0; i < 500; i++, sent++) {
			u8 channel = (u8)(sent % CHANNEL_COUNT);
			u16 split_seqnum = (u16)sent;
			switch (sent % 4) {
			case 0: // reliable chunks in turn, of messages that never complete
				raw->send(datagram(2, channel, reliable(next_reliable[channel]++,
						split(split_seqnum, 200, 0, chunk))));
				break;
			case 1: // chunk counts no message has
				raw->send(datagram(2, channel, split(split_seqnum, 65535, 1, chunk)));
				break;
			case 2: // unreliable chunks that never complete
				raw->send(datagram(2, channel, split(split_seqnum, 3, 0, chunk)));
				break;
			default: // reliable datagrams anywhere ahead of their turn
				raw->send(datagram(2, channel, reliable((u16)(next_reliable[channel] + 1 + rng() % 30000),
						original(chunk))));
			}
		}
		drain(*server);
		Peer *peer = server->GetPeer(2);
		ASSERT_NE(peer, nullptr);
		for (Channel &ch : peer->channels) {
			peak_split = std::max(peak_split, ch.incoming_splits.bytes());
			peak_ahead = std::max(peak_ahead, ch.incoming_reliables.bytes());
			EXPECT_LE(ch.incoming_reliables.size(), (u32)RELIABLE_AHEAD_MAX);
		}
	}
	EXPECT_LE(peak_split, SPLIT_BUFFER_BYTES_MAX);
	EXPECT_LE(peak_ahead, RELIABLE_BUFFER_BYTES_MAX);
	// The caps were reached, not merely never approached.
	EXPECT_GT(peak_split, SPLIT_BUFFER_BYTES_MAX / 2);
	// And the peer is still served.
	raw->send(datagram(2, 1, reliable(next_reliable[1], original(text("still here")))));
	std::vector<Message> got = drain(*server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("still here"));
}

TEST_F(ConnectionTest, HalfOpenPeersNeitherLockOutNorLinger)
{
	// Over 5,000 handshakes that are never answered, from ten hosts, each
	// from a port of its own.
	const u32 hosts = 10, per_host = 520;
	Bytes handshake = datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({})));
	std::set<std::pair<u32, u16>> senders;
	for (u32 h = 0; h < hosts; h++) {
		for (u32 i = 0; i < per_host; i++) {
			RawPeer host(net, serverAddress(), 0x7F000101 + h); // 127.0.1.1 and up
			host.send(handshake);
			senders.insert(std::make_pair(h, host.address().getPort()));
			if (i % 100 == 99)
				drain(*server);
		}
	}
	drain(*server);
	const u32 half_open = (u32)senders.size();
	ASSERT_EQ(half_open, hosts * per_host);
	EXPECT_EQ(server->GetHalfOpenCount(), half_open);

	// A real client still gets in, with the lowest free id, and stays.
	const u16 id = (u16)(2 + half_open);
	std::unique_ptr<Connection> client = connectClient(id);
	EXPECT_EQ(server->GetHalfOpenCount(), half_open);

	// The silent ones are gone a few seconds later; the client is not.
	for (int i = 0; i < 6; i++) {
		server->RunTimeouts(1.0f);
		client->RunTimeouts(1.0f);
		drain(*server);
		drain(*client);
	}
	EXPECT_EQ(server->GetHalfOpenCount(), 0u);
	EXPECT_NE(server->GetPeer(id), nullptr);
	EXPECT_TRUE(client->Connected());
	// Their ids are free again.
	std::unique_ptr<Connection> next = connectClient(2);
}

TEST_F(ConnectionTest, AFullPeerTableRefusesNewcomersInTheLog)
{
	std::ostringstream log;
	server->SetLog(&log);
	Bytes handshake = datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({})));
	// Peers that answer their id, one after the other, each from an
	// address of its own.
	for (u32 i = 0; i < PEERS_MAX; i++) {
		RawPeer raw(net, serverAddress(), 0x7F000201 + (i / 250) * 256 + i % 250); // 127.0.2.1 and up
		raw.send(handshake);
		drain(*server);
		u16 id = (u16)(2 + i);
		ASSERT_FALSE(raw.receiveAll().empty());
		raw.send(datagram(id, 0, ack(SEQNUM_INITIAL)));
		drain(*server);
		ASSERT_EQ(server->GetHalfOpenCount(), 0u) << i;
	}
	RawPeer late(net, serverAddress());
	late.send(handshake);
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_TRUE(late.receiveAll().empty());
	EXPECT_EQ(server->GetPeer((u16)(2 + PEERS_MAX)), nullptr);
	EXPECT_NE(log.str().find("WARNING: Connection: refused a new peer from 127.0.0.1:"), std::string::npos);
	EXPECT_NE(log.str().find(": 1024 peers are connected"), std::string::npos);
}

TEST_F(ConnectionTest, AResentHandshakeHasTheIdSentAgainAtOnce)
{
	RawPeer raw(net, serverAddress());
	Bytes handshake = datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({})));
	Bytes set_id = datagram(PEER_ID_SERVER, 0,
			reliable(SEQNUM_INITIAL, Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 2}));
	raw.send(handshake);
	EXPECT_EQ(drain(*server).size(), 1u);
	EXPECT_EQ(raw.receiveAll(), (std::vector<Bytes>{set_id})); // as if lost on the way
	// The resend is old news to the server's channel, and it still says
	// that the client lacks its id: no time passes before the id goes again.
	raw.send(handshake);
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_EQ(raw.receiveAll(), (std::vector<Bytes>{set_id}));
}

TEST_F(ConnectionTest, AnUnansweredHandshakeGetsAtMostThreeTimesItsBytes)
{
	RawPeer raw(net, serverAddress());
	Bytes handshake = datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({})));
	raw.send(handshake);
	u32 received = 0;
	for (int i = 0; i < 100; i++) {
		drain(*server);
		for (const Bytes &d : raw.receiveAll())
			received += (u32)d.size();
		server->RunTimeouts(0.25f);
	}
	// The id and the acknowledgement went; the resends stayed home.
	EXPECT_GT(received, 0u);
	EXPECT_LE(received, HALF_OPEN_SEND_FACTOR * (u32)handshake.size());
}

TEST_F(ConnectionTest, APeerTheSystemWillNotSendToIsItsOwnTrouble)
{
	std::ostringstream log;
	server->SetLog(&log);
	std::unique_ptr<Connection> doomed = connectClient(2);
	std::unique_ptr<Connection> other = connectClient(3);
	// A firewall refuses every datagram to it.
	net.refuseSendsTo(server->GetPeer(2)->address, EPERM);
	server->Send(2, 0, buffer(text("to all")), true);
	server->Send(3, 0, buffer(text("to all")), true);
	// The other peer got its copy all the same.
	std::vector<Message> got = drain(*other);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("to all"));

	// The timers go on for everyone, and the broken peer goes in time, with
	// the system's reason.
	std::vector<Event> events;
	for (int i = 0; i < 100 && server->GetPeer(2) != nullptr; i++) {
		server->RunTimeouts(0.5f);
		other->RunTimeouts(0.5f);
		drain(*server, &events);
		drain(*other);
	}
	EXPECT_EQ(server->GetPeer(2), nullptr);
	drain(*server, &events);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].type, EVENT_DISCONNECT);
	EXPECT_EQ(events[0].peer_id, 2);
	EXPECT_EQ(events[0].reason, DISCONNECT_SEND_REFUSED);
	EXPECT_EQ(events[0].error, EPERM);
	EXPECT_NE(log.str().find("dropped peer 2: the system refused"), std::string::npos);
	ASSERT_NE(server->GetPeer(3), nullptr);
	server->Send(3, 1, buffer(text("still served")), true);
	got = drain(*other);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("still served"));
}

/*
	A faulty link
*/

// Forwards datagrams between a client (in front) and a server (behind),
// dropping, duplicating and delaying them from a fixed seed. The server
// sees the relay's back socket as the client.
class Relay
{
public:
	Relay(Address server, u32 seed) : m_server(server), m_rng(seed) {}

	Address frontAddress() const { return loopback(m_front.GetLocalPort()); }

	f32 loss = 0.0f;      // chance that a datagram is dropped
	f32 duplicate = 0.0f; // chance that it is delivered twice
	int max_delay = 2;    // steps a datagram may be held back
	bool blackout = false;

	// Moves what has arrived into the hold and sends what is due.
	void pump()
	{
		collect(m_front, true);
		collect(m_back, false);
		std::deque<Held> later;
		for (Held &h : m_held) {
			if (h.due > m_step) {
				later.push_back(h);
				continue;
			}
			if (h.to_server)
				m_back.Send(m_server, h.data.data(), (int)h.data.size());
			else
				m_front.Send(m_client, h.data.data(), (int)h.data.size());
		}
		m_held.swap(later);
		m_step++;
	}

private:
	struct Held
	{
		bool to_server;
		int due;
		Bytes data;
	};

	bool chance(f32 p) { return std::uniform_real_distribution<f32>(0.0f, 1.0f)(m_rng) < p; }

	void collect(UDPSocket &socket, bool to_server)
	{
		socket.setTimeoutMs(0);
		u8 buf[1000];
		Address sender;
		for (int n; (n = socket.Receive(sender, buf, sizeof(buf))) >= 0;) {
			if (to_server)
				m_client = sender;
			if (blackout || chance(loss))
				continue;
			int copies = chance(duplicate) ? 2 : 1;
			for (int i = 0; i < copies; i++) {
				int delay = std::uniform_int_distribution<int>(0, max_delay)(m_rng);
				m_held.push_back(Held{to_server, m_step + delay, Bytes(buf, buf + n)});
			}
		}
	}

	struct Bound : UDPSocket
	{
		Bound() { Bind(0); }
	};
	Bound m_front, m_back;
	Address m_server, m_client;
	std::mt19937 m_rng;
	std::deque<Held> m_held;
	int m_step = 0;
};

// Numbered messages of varied sizes, one sequence per channel, that the
// receiver checks for order, completeness and content.
struct Traffic
{
	static u32 sizeOf(u32 index)
	{
		static const u32 sizes[] = {1, 26, 1000, 8201, 300, 501, 502};
		return sizes[index % 7] + (index % 3);
	}

	static Bytes make(u8 channel, u32 index)
	{
		Bytes m(sizeOf(index) + 5);
		writeU8(&m[0], channel);
		writeU32(&m[1], index);
		for (size_t i = 5; i < m.size(); i++)
			m[i] = (u8)(i * 31 + index * 7 + channel);
		return m;
	}

	u32 sent[CHANNEL_COUNT] = {0, 0, 0};
	u32 received[CHANNEL_COUNT] = {0, 0, 0};
	std::vector<std::string> faults;

	void send(Connection &c, u16 peer_id, u8 channel)
	{
		c.Send(peer_id, channel, buffer(make(channel, sent[channel]++)), true);
	}

	void check(const Message &m, u16 expected_peer)
	{
		std::ostringstream fault;
		if (m.peer_id != expected_peer || m.data.size() < 5 || m.data[0] >= CHANNEL_COUNT) {
			fault << "unexpected message of " << m.data.size() << " bytes";
		} else {
			u8 channel = m.data[0];
			u32 index = readU32(&m.data[1]);
			if (index != received[channel])
				fault << "channel " << (int)channel << ": got " << index << ", expected "
					  << received[channel];
			else if (m.data != make(channel, index))
				fault << "channel " << (int)channel << ": message " << index << " damaged";
			received[channel] = index + 1;
		}
		if (!fault.str().empty())
			faults.push_back(fault.str());
	}

	bool allArrived() const
	{
		for (u8 i = 0; i < CHANNEL_COUNT; i++) {
			if (received[i] != sent[i])
				return false;
		}
		return true;
	}
};

// The path between a client and a server under test: what the client
// connects to, how datagrams move on, and a switch that cuts them all.
class Link
{
public:
	virtual ~Link() = default;
	virtual Address serverAddress() const = 0;
	// Moves the datagrams on by half a step of the connections' time.
	virtual void pump() = 0;
	virtual void blackout(bool on) = 0;
};

// The simulated network under its own conditions.
class SimLink : public Link
{
public:
	SimLink(SimNetwork &net, Address server, const LinkConditions &conditions, f32 half_step_s)
		: m_net(net), m_server(server), m_conditions(conditions), m_half_step_s(half_step_s)
	{
		m_net.setConditions(conditions);
	}
	Address serverAddress() const override { return m_server; }
	void pump() override { m_net.step(m_half_step_s); }
	void blackout(bool on) override
	{
		LinkConditions cut;
		cut.loss = 1.0f;
		m_net.setConditions(on ? cut : m_conditions);
	}

private:
	SimNetwork &m_net;
	Address m_server;
	LinkConditions m_conditions;
	f32 m_half_step_s;
};

// The relay between real sockets.
class RelayLink : public Link
{
public:
	explicit RelayLink(Relay &relay) : m_relay(relay) {}
	Address serverAddress() const override { return m_relay.frontAddress(); }
	void pump() override { m_relay.pump(); }
	void blackout(bool on) override { m_relay.blackout = on; }

private:
	Relay &m_relay;
};

const f32 TRAFFIC_DTIME_S = 0.05f;

// A client connects through the link and both sides send `per_channel`
// numbered messages on each channel, reliably; with `blackout`, 15 s pass
// early on without a single datagram through. Every message must arrive
// once, whole and in order, and both sides must keep each other.
void runTraffic(Connection &server, Connection &client, Link &link, u32 per_channel,
		bool blackout)
{
	const f32 dtime = TRAFFIC_DTIME_S;
	client.Connect(link.serverAddress());
	Traffic up, down; // client to server, server to client
	u32 server_empty_messages = 0;
	u16 client_id = 0;
	const int blackout_start = 150, blackout_end = blackout_start + (int)(15.0f / dtime);
	int step = 0;
	for (; step < 20000; step++) {
		if (blackout)
			link.blackout(step >= blackout_start && step < blackout_end);
		if (client_id == 0 && client.Connected()) {
			client_id = client.GetPeerID();
			// Channels 1 and 2 carry nothing yet: start them just before the
			// wrap of their seqnums, so that it happens under loss.
			for (u8 i = 1; i < CHANNEL_COUNT; i++) {
				for (Channel *ch : {&client.GetPeer(PEER_ID_SERVER)->channels[i],
							 &server.GetPeer(client_id)->channels[i]}) {
					ch->next_outgoing_seqnum = 65530;
					ch->next_incoming_seqnum = 65530;
				}
			}
		}
		if (client_id != 0 && step % 2 == 0) {
			u8 channel = (u8)(step / 2 % CHANNEL_COUNT);
			if (up.sent[channel] < per_channel)
				up.send(client, PEER_ID_SERVER, channel);
			if (down.sent[channel] < per_channel)
				down.send(server, client_id, channel);
		}

		link.pump();
		for (Message &m : drain(server)) {
			if (m.data.empty())
				server_empty_messages++;
			else
				up.check(m, client_id);
		}
		link.pump();
		for (Message &m : drain(client))
			down.check(m, PEER_ID_SERVER);

		client.RunTimeouts(dtime);
		server.RunTimeouts(dtime);
		ASSERT_NE(client.GetPeer(PEER_ID_SERVER), nullptr) << "step " << step;
		if (client_id != 0) {
			ASSERT_NE(server.GetPeer(client_id), nullptr) << "step " << step;
		}

		bool done = true;
		for (u8 i = 0; i < CHANNEL_COUNT; i++)
			done = done && up.sent[i] == per_channel && down.sent[i] == per_channel;
		if (done && up.allArrived() && down.allArrived())
			break;
	}
	EXPECT_TRUE(up.faults.empty()) << up.faults.front();
	EXPECT_TRUE(down.faults.empty()) << down.faults.front();
	EXPECT_TRUE(up.allArrived());
	EXPECT_TRUE(down.allArrived());
	EXPECT_EQ(server_empty_messages, 1u);
	EXPECT_EQ(client_id, 2);
	if (blackout) {
		EXPECT_GT(step, blackout_end); // it lived through the blackout
	}
}

// Loss, with duplicates, a spread of delays up to a whole step and some
// datagrams held back behind later ones.
LinkConditions faulty(f32 loss)
{
	LinkConditions c;
	c.loss = loss;
	c.duplicate = 0.1f;
	c.jitter_s = TRAFFIC_DTIME_S;
	c.reorder = 0.05f;
	c.reorder_delay_s = 4 * TRAFFIC_DTIME_S;
	return c;
}

class FaultyLinkTest : public ConnectionTest, public ::testing::WithParamInterface<f32>
{
};

TEST_P(FaultyLinkTest, EveryReliableMessageArrivesOnceAndInOrder)
{
	SimLink link(net, serverAddress(), faulty(GetParam()), TRAFFIC_DTIME_S / 2);
	std::unique_ptr<Connection> client = makeConnection();
	runTraffic(*server, *client, link, 60, true);
	EXPECT_GT(net.counters().dropped, 0u);
	EXPECT_GT(net.counters().duplicated, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loss, FaultyLinkTest, ::testing::Values(0.1f, 0.3f));

// Fresh clients that do nothing but connect, each from an address of its
// own, over paths that drop the given share of datagrams each way. A lost
// id is sent again for as long as the client, whose handshake is not
// acknowledged before the id is, keeps resending the handshake.
class LossyJoinTest : public ConnectionTest, public ::testing::WithParamInterface<f32>
{
};

TEST_P(LossyJoinTest, EveryFreshClientGetsItsIdWithinTenSeconds)
{
	const f32 dtime = 0.05f;
	const int clients = 30;
	LinkConditions lossy;
	lossy.loss = GetParam();
	lossy.jitter_s = dtime;
	net.setConditions(lossy);
	std::vector<std::unique_ptr<Connection>> joining;
	for (int i = 0; i < clients; i++) {
		joining.push_back(makeConnection(nullptr, 0x7F000101 + i));
		joining.back()->Connect(serverAddress());
	}
	auto step = [&] {
		net.step(dtime / 2);
		drain(*server);
		net.step(dtime / 2);
		for (auto &c : joining) {
			drain(*c);
			c->RunTimeouts(dtime);
		}
		server->RunTimeouts(dtime);
	};
	int connected = 0;
	for (int i = 0; i * dtime < 10.0f && connected < clients; i++) {
		step();
		connected = 0;
		for (auto &c : joining)
			connected += c->Connected() ? 1 : 0;
	}
	EXPECT_EQ(connected, clients);

	// And the server holds each of them under the id it was given, in for
	// good.
	for (int i = 0; i * dtime < 10.0f; i++)
		step();
	std::set<u16> ids;
	for (auto &c : joining) {
		ASSERT_TRUE(c->Connected());
		ids.insert(c->GetPeerID());
		Peer *peer = server->GetPeer(c->GetPeerID());
		ASSERT_NE(peer, nullptr);
		EXPECT_FALSE(peer->half_open);
		// The handshake was acknowledged in the end (pings may be on the way).
		ReliablePacketBuffer &sent = c->GetPeer(PEER_ID_SERVER)->channels[0].outgoing_reliables;
		EXPECT_EQ(sent.findPacket(SEQNUM_INITIAL), sent.notFound());
	}
	EXPECT_EQ(ids.size(), (size_t)clients);
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyJoinTest, ::testing::Values(0.05f, 0.1f, 0.3f));

/*
	End to end over real sockets on loopback
*/

class LoopbackTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		server.reset(new Connection(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f));
		server->Serve(0);
	}

	std::unique_ptr<Connection> server;
};

TEST_F(LoopbackTest, HandshakeAndMessagesBothWays)
{
	Connection client(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f);
	client.Connect(loopback(server->GetLocalPort()));
	// Loopback delivers before the send returns: two rounds do the handshake.
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(drain(*server).size(), (size_t)(1 - i)); // the empty handshake message
		drain(client);
	}
	ASSERT_TRUE(client.Connected());
	ASSERT_EQ(client.GetPeerID(), 2);
	EXPECT_NE(client.GetLocalPort(), server->GetLocalPort());

	Bytes big(8201);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (u8)(i * 13);
	client.Send(PEER_ID_SERVER, 1, buffer(big), true);
	std::vector<Message> got = exchange(client, PEER_ID_SERVER, *server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, big);
	client.Send(PEER_ID_SERVER, 2, buffer(text("unreliable")), false);
	got = drain(*server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("unreliable"));

	// A caller that waits on many connections polls the descriptor.
	server->Send(2, 0, buffer(text("down")), true);
	pollfd fd = {client.GetSocketHandle(), POLLIN, 0};
	ASSERT_EQ(poll(&fd, 1, 10000), 1);
	got = drain(client);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("down"));
}

TEST_F(LoopbackTest, EveryReliableMessageCrossesALossyRelay)
{
	Relay relay(loopback(server->GetLocalPort()), 20261221);
	relay.loss = 0.1f;
	relay.duplicate = 0.1f;
	RelayLink link(relay);
	Connection client(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f);
	runTraffic(*server, client, link, 20, false);
}

} // namespace
