#pragma once
// The connection's tests: bytes of the wire built by hand, a raw peer, a
// fixture with a server on a simulated network, and links that lose,
// duplicate and delay datagrams between a client and a server.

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

inline Address loopback(u16 port)
{
	return Address(127, 0, 0, 1, port);
}

inline SharedBuffer<u8> buffer(const Bytes &b)
{
	return SharedBuffer<u8>(b.data(), (u32)b.size());
}

inline Bytes bytes(const SharedBuffer<u8> &b)
{
	return Bytes(*b, *b + b.getSize());
}

inline Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes all;
	for (const Bytes &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

inline Bytes u16be(u16 v)
{
	return Bytes{(u8)(v >> 8), (u8)v};
}

// A whole datagram: base header and channel packet.
inline Bytes datagram(u16 sender, u8 channel, const Bytes &packet, u32 protocol_id = PROTOCOL_ID)
{
	Bytes d{(u8)(protocol_id >> 24), (u8)(protocol_id >> 16), (u8)(protocol_id >> 8),
			(u8)protocol_id, (u8)(sender >> 8), (u8)sender, channel};
	d.insert(d.end(), packet.begin(), packet.end());
	return d;
}

inline Bytes original(const Bytes &payload)
{
	return concat({Bytes{TYPE_ORIGINAL}, payload});
}

inline Bytes reliable(u16 seqnum, const Bytes &inner)
{
	return concat({Bytes{TYPE_RELIABLE}, u16be(seqnum), inner});
}

inline Bytes split(u16 seqnum, u16 count, u16 num, const Bytes &chunk)
{
	return concat({Bytes{TYPE_SPLIT}, u16be(seqnum), u16be(count), u16be(num), chunk});
}

inline Bytes ack(u16 seqnum)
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
inline std::vector<Message> drain(Connection &c, std::vector<Event> *events = nullptr,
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
inline Event next_event(Connection &c, u8 *buf, u32 size)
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
inline std::vector<Message> exchange(Connection &sender, u16 peer_id, Connection &receiver)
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
inline bool sendFrom(Transport &from, const Address &to, const Bytes &d)
{
	OutgoingDatagram out{to, d.data(), (u32)d.size()};
	return from.SendMany(&out, 1) == 0;
}

// Every datagram waiting at the endpoint, with its sender in `senders`.
inline std::vector<Bytes> receiveFrom(Transport &at, std::vector<Address> *senders = nullptr)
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

	// The id the server gave, once the handshake is done.
	u16 id = PEER_ID_NEW;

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

	// A client through the whole handshake, its address validated with the
	// server's token; each side announces the other once, and neither hands
	// up a message.
	std::unique_ptr<Connection> connectClient()
	{
		std::unique_ptr<Connection> client = makeConnection();
		client->Connect(serverAddress());
		EXPECT_FALSE(client->Connected());
		std::vector<Event> server_events, client_events;
		for (int round = 0; round < 3; round++) {
			EXPECT_TRUE(drain(*server, &server_events).empty());
			EXPECT_TRUE(drain(*client, &client_events).empty());
		}
		EXPECT_TRUE(client->Connected());
		u16 expected_id = client->GetPeerID();
		EXPECT_NE(expected_id, PEER_ID_NEW);
		EXPECT_NE(expected_id, PEER_ID_SERVER);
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

	// A raw client without address validation that has done the handshake
	// by hand: its id is in `id`.
	std::unique_ptr<RawPeer> connectRaw()
	{
		std::unique_ptr<RawPeer> raw(new RawPeer(net, serverAddress()));
		raw->send(datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({}))));
		// Half-open: nothing handed up, not even the peer.
		std::vector<Event> events;
		EXPECT_TRUE(drain(*server, &events).empty());
		EXPECT_TRUE(events.empty());
		// The id, reliably on channel 0; the handshake is acknowledged only
		// once a datagram carries the id.
		std::vector<Bytes> got = raw->receiveAll();
		EXPECT_EQ(got.size(), 1u);
		if (got.size() != 1 || got[0].size() != 14)
			return raw;
		raw->id = readU16(&got[0][12]);
		Bytes set_id = datagram(PEER_ID_SERVER, 0, reliable(SEQNUM_INITIAL,
				concat({Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID}, u16be(raw->id)})));
		EXPECT_EQ(got[0], set_id);
		raw->send(datagram(raw->id, 0, ack(SEQNUM_INITIAL)));
		EXPECT_TRUE(drain(*server, &events).empty());
		EXPECT_EQ(events.size(), 1u);
		EXPECT_EQ(raw->receiveAll(), (std::vector<Bytes>{datagram(PEER_ID_SERVER, 0, ack(SEQNUM_INITIAL))}));
		return raw;
	}

	// Declared first: it outlives every endpoint.
	SimNetwork net{20261221};
	std::unique_ptr<Connection> server;
	SimEndpoint *server_endpoint = nullptr; // owned by server
};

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
	Address address() const { return m_endpoint->address(); }

private:
	std::unique_ptr<SimEndpoint> m_endpoint;
	Address m_client;
};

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
inline void runTraffic(Connection &server, Connection &client, Link &link, u32 per_channel,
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
	// The connect message is the handshake's own.
	EXPECT_EQ(server_empty_messages, 0u);
	EXPECT_NE(client_id, 0);
	if (blackout) {
		EXPECT_GT(step, blackout_end); // it lived through the blackout
	}
}

// Loss, with duplicates, a spread of delays up to a whole step and some
// datagrams held back behind later ones.
inline LinkConditions faulty(f32 loss)
{
	LinkConditions c;
	c.loss = loss;
	c.duplicate = 0.1f;
	c.jitter_s = TRAFFIC_DTIME_S;
	c.reorder = 0.05f;
	c.reorder_delay_s = 4 * TRAFFIC_DTIME_S;
	return c;
}

} // namespace
