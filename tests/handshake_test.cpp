#include "testconnection.h"

namespace
{

/*
	Connection: handshake and peers
*/

TEST_F(ConnectionTest, HandshakeGivesAFreeIdNobodyCanPredict)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> first = connectClient();
	const u16 first_id = first->GetPeerID();
	EXPECT_TRUE(debug.hasConLine("con 1: Receive(): Got a packet with peer_id=PEER_ID_NEW, giving peer_id=" +
								 std::to_string(first_id) + " (address validated)"));
	EXPECT_TRUE(debug.hasConLine("con 0:   Got new peer id: " + std::to_string(first_id) +
								 "... changing."));
	std::unique_ptr<Connection> second = connectClient();
	const u16 second_id = second->GetPeerID();
	EXPECT_NE(first_id, second_id);

	try {
		second->Connect(serverAddress());
		FAIL();
	} catch (ConnectionException &e) {
		EXPECT_STREQ(e.what(), "Already connected to a server");
	}

	for (u16 id : {first_id, second_id})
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
	EXPECT_EQ(server->GetPeer(first_id), nullptr);
	ASSERT_NE(server->GetPeer(second_id), nullptr);
	std::vector<Event> events;
	EXPECT_TRUE(drain(*server, &events).empty());
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].type, EVENT_DISCONNECT);
	EXPECT_EQ(events[0].peer_id, first_id);
	EXPECT_EQ(events[0].reason, DISCONNECT_TIMED_OUT);

	// Ids are drawn at random, not handed out in order: a sender who never
	// sees the answers cannot name another's.
	std::vector<std::unique_ptr<Connection>> more;
	std::set<u16> ids = {second_id};
	u16 highest = second_id;
	for (int i = 0; i < 40; i++) {
		more.push_back(connectClient());
		ids.insert(more.back()->GetPeerID());
		highest = std::max(highest, more.back()->GetPeerID());
	}
	EXPECT_EQ(ids.size(), 41u);
	EXPECT_GT(highest, 1000); // 40 lowest-first ids would end at 43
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
	// The connect message offers address validation: one byte, which a
	// server that does not speak it takes for no command.
	EXPECT_EQ(heard[0], (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x10, 0x01, 0x01}));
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
	Hostile peers
*/

TEST_F(ConnectionTest, HostileDatagramsHoldOnlyBoundedMemory)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	const u16 id = raw->id;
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
				raw->send(datagram(id, channel, reliable(next_reliable[channel]++,
						split(split_seqnum, 200, 0, chunk))));
				break;
			case 1: // chunk counts no message has
				raw->send(datagram(id, channel, split(split_seqnum, 65535, 1, chunk)));
				break;
			case 2: // unreliable chunks that never complete
				raw->send(datagram(id, channel, split(split_seqnum, 3, 0, chunk)));
				break;
			default: // reliable datagrams anywhere ahead of their turn
				raw->send(datagram(id, channel, reliable((u16)(next_reliable[channel] + 1 + rng() % 30000),
						original(chunk))));
			}
		}
		drain(*server);
		Peer *peer = server->GetPeer(id);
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
	raw->send(datagram(id, 1, reliable(next_reliable[1], original(text("still here")))));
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

	// A real client still gets in, and stays.
	std::unique_ptr<Connection> client = connectClient();
	const u16 id = client->GetPeerID();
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
	std::unique_ptr<Connection> next = connectClient();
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
		std::vector<Bytes> set_id = raw.receiveAll();
		ASSERT_EQ(set_id.size(), 1u);
		u16 id = readU16(&set_id[0][12]);
		raw.send(datagram(id, 0, ack(SEQNUM_INITIAL)));
		drain(*server);
		ASSERT_EQ(server->GetHalfOpenCount(), 0u) << i;
	}
	RawPeer late(net, serverAddress());
	late.send(handshake);
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_TRUE(late.receiveAll().empty());
	EXPECT_EQ(server->GetHalfOpenCount(), 0u);
	EXPECT_NE(log.str().find("WARNING: Connection: refused a new peer from 127.0.0.1:"), std::string::npos);
	EXPECT_NE(log.str().find(": 1024 peers are connected"), std::string::npos);
}

TEST_F(ConnectionTest, AResentHandshakeHasTheIdSentAgainAtOnce)
{
	RawPeer raw(net, serverAddress());
	Bytes handshake = datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({})));
	raw.send(handshake);
	EXPECT_TRUE(drain(*server).empty());
	std::vector<Bytes> first = raw.receiveAll(); // as if lost on the way
	ASSERT_EQ(first.size(), 1u);
	Bytes set_id = datagram(PEER_ID_SERVER, 0, reliable(SEQNUM_INITIAL,
			concat({Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID}, Bytes(first[0].begin() + 12, first[0].end())})));
	EXPECT_EQ(first[0], set_id);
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
	std::unique_ptr<Connection> doomed = connectClient();
	std::unique_ptr<Connection> other = connectClient();
	const u16 doomed_id = doomed->GetPeerID(), other_id = other->GetPeerID();
	// A firewall refuses every datagram to it.
	net.refuseSendsTo(server->GetPeer(doomed_id)->address, EPERM);
	server->Send(doomed_id, 0, buffer(text("to all")), true);
	server->Send(other_id, 0, buffer(text("to all")), true);
	// The other peer got its copy all the same.
	std::vector<Message> got = drain(*other);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("to all"));

	// The timers go on for everyone, and the broken peer goes in time, with
	// the system's reason.
	std::vector<Event> events;
	for (int i = 0; i < 100 && server->GetPeer(doomed_id) != nullptr; i++) {
		server->RunTimeouts(0.5f);
		other->RunTimeouts(0.5f);
		drain(*server, &events);
		drain(*other);
	}
	EXPECT_EQ(server->GetPeer(doomed_id), nullptr);
	drain(*server, &events);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].type, EVENT_DISCONNECT);
	EXPECT_EQ(events[0].peer_id, doomed_id);
	EXPECT_EQ(events[0].reason, DISCONNECT_SEND_REFUSED);
	EXPECT_EQ(events[0].error, EPERM);
	EXPECT_NE(log.str().find("dropped peer " + std::to_string(doomed_id) + ": the system refused"), std::string::npos);
	ASSERT_NE(server->GetPeer(other_id), nullptr);
	server->Send(other_id, 1, buffer(text("still served")), true);
	got = drain(*other);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("still served"));
}

/*
	Address validation
*/

// A connect datagram of a hand-made client, with `message`.
Bytes connectDatagram(const Bytes &message)
{
	return datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original(message)));
}

Bytes withToken(const Bytes &token)
{
	return concat({Bytes{CONNECT_OFFERS_COOKIE}, token});
}

// The token of a CONTROLTYPE_COOKIE datagram; empty for anything else.
Bytes tokenIn(const Bytes &d)
{
	if (d.size() != BASE_HEADER_SIZE + 2 + COOKIE_SIZE || d[BASE_HEADER_SIZE] != TYPE_CONTROL ||
			d[BASE_HEADER_SIZE + 1] != CONTROLTYPE_COOKIE)
		return {};
	return Bytes(d.begin() + BASE_HEADER_SIZE + 2, d.end());
}

TEST_F(ConnectionTest, OnlyTheTokenSentToAnAddressMakesItAPeer)
{
	std::ostringstream log;
	server->SetLog(&log);
	server->RequireValidatedAddresses(true);
	// The game's client gets in.
	std::unique_ptr<Connection> client = connectClient();
	std::vector<Event> events;

	// A client without validation makes no peer and is sent nothing.
	RawPeer plain(net, serverAddress(), 0x7F000002);
	plain.send(connectDatagram({}));
	EXPECT_TRUE(drain(*server, &events).empty());
	EXPECT_TRUE(plain.receiveAll().empty());
	EXPECT_NE(log.str().find("WARNING: Connection: refused a new peer from 127.0.0.2:"), std::string::npos);
	EXPECT_NE(log.str().find(": it did not show that it receives at its address"), std::string::npos);

	// Whatever token a sender makes up, it is sent a token of its own and
	// nothing else, in fewer than three times the bytes it sent.
	RawPeer sender(net, serverAddress(), 0x7F000003);
	struct
	{
		const char *what;
		Bytes message;
	} offers[] = {
		{"no token", Bytes{CONNECT_OFFERS_COOKIE}},
		{"a made-up token", withToken(Bytes(COOKIE_SIZE, 0x5a))},
		{"a short token", withToken(Bytes(COOKIE_SIZE - 1, 0))},
		{"a long token", withToken(Bytes(COOKIE_SIZE + 1, 0))},
	};
	u32 sent = 0, received = 0;
	Bytes token;
	for (auto &c : offers) {
		SCOPED_TRACE(c.what);
		Bytes d = connectDatagram(c.message);
		sender.send(d);
		sent += (u32)d.size();
		EXPECT_TRUE(drain(*server, &events).empty());
		std::vector<Bytes> replies = sender.receiveAll();
		ASSERT_EQ(replies.size(), 1u);
		EXPECT_EQ(tokenIn(replies[0]).size(), COOKIE_SIZE);
		received += (u32)replies[0].size();
		token = tokenIn(replies[0]);
	}
	EXPECT_LE(received, HALF_OPEN_SEND_FACTOR * sent);

	// A token is good only from the address it went to, and only for a while.
	RawPeer elsewhere(net, serverAddress(), 0x7F000004);
	elsewhere.send(connectDatagram(withToken(token)));
	EXPECT_TRUE(drain(*server, &events).empty());
	EXPECT_NE(tokenIn(elsewhere.receiveAll().at(0)), token);
	server->RunTimeouts((f32)(2 * COOKIE_PERIOD));
	drain(*server, &events);
	sender.send(connectDatagram(withToken(token)));
	drain(*server, &events);
	std::vector<Bytes> replies = sender.receiveAll();
	ASSERT_EQ(replies.size(), 1u);
	EXPECT_EQ(server->GetHalfOpenCount(), 0u);
	for (const Event &e : events)
		EXPECT_NE(e.type, EVENT_CONNECT);

	// The token it was just sent makes it a peer at once: announced, its
	// handshake acknowledged, its id sent, its connect message not handed up.
	token = tokenIn(replies[0]);
	events.clear();
	sender.send(connectDatagram(withToken(token)));
	EXPECT_TRUE(drain(*server, &events).empty());
	replies = sender.receiveAll();
	ASSERT_EQ(replies.size(), 2u);
	u16 id = readU16(&replies[0][12]);
	EXPECT_EQ(replies[0], datagram(PEER_ID_SERVER, 0, reliable(SEQNUM_INITIAL,
			concat({Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID}, u16be(id)}))));
	EXPECT_EQ(replies[1], datagram(PEER_ID_SERVER, 0, ack(SEQNUM_INITIAL)));
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].type, EVENT_CONNECT);
	EXPECT_EQ(events[0].peer_id, id);
	EXPECT_FALSE(server->GetPeer(id)->half_open);
}

// A sender that forges its address never sees the answers: it can send
// the handshake, acknowledge the id's seqnum and ask to play, but it cannot
// know the id. Nothing of it reaches the caller; the address's real owner,
// who got the id, is let in with what was sent from its address meanwhile.
TEST_F(ConnectionTest, AForgedAddressNeverBecomesAPeerOfTheCaller)
{
	RawPeer forged(net, serverAddress(), 0x7F000002);
	u32 sent = 0;
	auto send = [&](const Bytes &d) {
		forged.send(d);
		sent += (u32)d.size();
	};
	send(connectDatagram({}));
	send(datagram(PEER_ID_NEW, 0, ack(SEQNUM_INITIAL)));
	send(datagram(PEER_ID_NEW, 0, original(text("let me play"))));
	for (u16 guess = 2; guess < 300; guess++)
		send(datagram(guess, 0, original(text("guess"))));
	std::vector<Event> events;
	EXPECT_TRUE(drain(*server, &events).empty());
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(server->GetHalfOpenCount(), 1u);
	std::vector<Bytes> to_forged = forged.receiveAll();
	u32 received = 0;
	for (const Bytes &d : to_forged)
		received += (u32)d.size();
	EXPECT_LE(received, HALF_OPEN_SEND_FACTOR * sent);

	ASSERT_EQ(to_forged.size(), 1u); // its id
	u16 id = readU16(&to_forged[0][12]);
	forged.send(datagram(id, 0, original(text("it is me"))));
	std::vector<Message> got = drain(*server, &events);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].type, EVENT_CONNECT);
	EXPECT_EQ(events[0].peer_id, id);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].data, text("let me play"));
	EXPECT_EQ(got[1].data, text("it is me"));
}

// The client's side: the token goes back in its connect datagram, once
// for each token, and only while it has no id.
TEST_F(ConnectionTest, AClientSendsTheTokenBackInItsConnectDatagram)
{
	FakeServer fake(net);
	std::unique_ptr<Connection> client = makeConnection();
	client->SetTimeoutMs(0);
	client->Connect(fake.address());
	EXPECT_EQ(fake.heard(), (std::vector<Bytes>{connectDatagram(Bytes{CONNECT_OFFERS_COOKIE})}));
	Bytes token(COOKIE_SIZE, 0x42);
	Bytes cookie = datagram(PEER_ID_SERVER, 0, concat({Bytes{TYPE_CONTROL, CONTROLTYPE_COOKIE}, token}));
	fake.tell(cookie);
	EXPECT_TRUE(drain(*client).empty());
	EXPECT_EQ(fake.heard(), (std::vector<Bytes>{connectDatagram(withToken(token))}));
	EXPECT_FALSE(client->Connected());

	fake.tell(datagram(PEER_ID_SERVER, 0,
			reliable(SEQNUM_INITIAL, Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0x12, 0x34})));
	EXPECT_TRUE(drain(*client).empty());
	EXPECT_EQ(client->GetPeerID(), 0x1234);
	fake.heard();
	fake.tell(cookie);
	EXPECT_TRUE(drain(*client).empty());
	EXPECT_TRUE(fake.heard().empty());
}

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

} // namespace
