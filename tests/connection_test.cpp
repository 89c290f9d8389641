/*
 * Tests a Connection at two levels. In the first fixture a raw peer sends hand-built datagrams to
 * the server, or a real client Connection talks to it, and the tests compare what the server hands
 * up with what it answers and what it keeps in its peers' channels. Time moves there by
 * RunTimeouts calls rather than by waiting. The second fixture repeats the basic exchange over
 * real loopback sockets, once directly and once through a relay that loses and duplicates
 * datagrams. Many checks depend on order: a side sees acknowledgements, and so empties its queue,
 * only once it has been drained.
 */
#include "testconnection.h"

namespace
{

/*
	Connection: receiving
*/

TEST_F(ConnectionTest, ReorderedReliablesAreDeliveredOnceAndInOrder)
{
	// Each case gives the seqnum expected next, the order of arrival and the order in which
	// messages must come out. With 65535 expected, 0 arrives first and is held as a future packet,
	// 65535 then releases both, and the second 0 is old and yields nothing.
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
		// gtest runs SetUp once per test, so every case repeats it before connecting a peer of its
		// own.
		SetUp();
		std::unique_ptr<RawPeer> raw = connectRaw();
		const u16 id = raw->id;
		// Set directly so that the wrap from 65535 to 0 is reached without sending tens of
		// thousands of packets first. It must be the same channel that the datagrams below name.
		server->GetPeer(id)->channels[1].next_incoming_seqnum = c.next;
		std::vector<Bytes> delivered;
		for (u16 s : c.arrival) {
			// The payload is the seqnum itself, so the delivered list shows the order directly.
			raw->send(datagram(id, 1, reliable(s, original(u16be(s)))));
			for (Message &m : drain(*server))
				delivered.push_back(m.data);
		}
		std::vector<Bytes> expected;
		for (u16 s : c.delivery)
			expected.push_back(u16be(s));
		EXPECT_EQ(delivered, expected);
		// Every arrival is acknowledged, duplicates and old ones included.
		std::vector<Bytes> acks;
		// One acknowledgement per arrival, in order of arrival and not of delivery: the case above
		// expects 0, 65535, 0.
		for (u16 s : c.arrival)
			acks.push_back(datagram(PEER_ID_SERVER, 1, ack(s)));
		EXPECT_EQ(raw->receiveAll(), acks);
	}
}

TEST_F(ConnectionTest, MalformedDatagramsAreDroppedAndTheNextOneIsReturned)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	const u16 id = raw->id;
	// Reliable seqnums on channel 2, which the cases use up one by one.
	u16 rel = SEQNUM_INITIAL;
	// The whole table is built before anything is sent, and braces evaluate from left to right, so
	// the two reliable cases on channel 2 take SEQNUM_INITIAL and the one after it. The "old
	// reliable" case relies on coming later: its seqnum has been used up by then. For the unknown
	// peer an id other than the sender's own is chosen.
	struct
	{
		const char *what;
		Bytes datagram;
	} cases[] = {
		{"short header", Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x02}},
		{"protocol id", datagram(id, 0, original(text("x")), 0x4F457404)},
		{"channel 3", datagram(id, 3, original(text("x")))},
		{"no channel packet", datagram(id, 0, {})},
		{"invalid type", datagram(id, 0, Bytes{9, 1, 2})},
		{"short control", datagram(id, 0, Bytes{TYPE_CONTROL})},
		{"short ack", datagram(id, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_ACK, 0})},
		{"short set id", datagram(id, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0})},
		{"control type", datagram(id, 0, Bytes{TYPE_CONTROL, 7})},
		{"short reliable", datagram(id, 0, Bytes{TYPE_RELIABLE, 0})},
		{"short split", datagram(id, 0, Bytes{TYPE_SPLIT, 0, 1, 0, 2, 0})},
		{"chunk beyond count", datagram(id, 0, split(3, 2, 2, text("x")))},
		{"chunk count 0", datagram(id, 0, split(4, 0, 0, text("x")))},
		{"short split inside reliable", datagram(id, 2, reliable(rel++, Bytes{TYPE_SPLIT, 0}))},
		{"reliable inside reliable", datagram(id, 2, reliable(rel++, reliable(99, original(text("x")))))},
		{"unknown peer", datagram(id == 9 ? 10 : 9, 0, original(text("x")))},
		{"old reliable", datagram(id, 2, reliable(SEQNUM_INITIAL, original(text("x"))))},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		raw->send(c.datagram);
		// A good datagram follows each bad one, on a channel that no case uses. The single event
		// fetched next has to be this message, which shows that the bad one was skipped without an
		// event or an error reaching the caller.
		raw->send(datagram(id, 1, original(text("ok"))));
		u8 buf[100];
		Event event = next_event(*server, buf, sizeof(buf));
		ASSERT_EQ(event.type, EVENT_MESSAGE);
		ASSERT_EQ(event.size, 2u);
		EXPECT_EQ(event.peer_id, id);
		EXPECT_EQ(Bytes(buf, buf + 2), text("ok"));
		EXPECT_TRUE(drain(*server).empty());
	}
	// The refused ones left no half-made split messages behind.
	for (Channel &ch : server->GetPeer(id)->channels)
		EXPECT_EQ(ch.incoming_splits.size(), 0u);
	// The channel goes on after the reliable packets it refused.
	raw->send(datagram(id, 2, reliable(rel, original(text("next")))));
	// By now rel is SEQNUM_INITIAL + 2. The message comes out only if both refused packets still
	// moved the channel's expected seqnum on; otherwise it would be buffered as a future packet
	// and nothing would be delivered.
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
	const u16 id = raw->id;
	server->SetTimeoutMs(5000);
	// Three calls' worth, so that the limit per call shows in the number of calls.
	const u32 junk = 3 * RECEIVE_DATAGRAMS_PER_CALL_MAX;
	for (u32 i = 0; i < junk; i++)
		raw->send(datagram(id, 0, Bytes{9, 1, 2}));
	u8 buf[100];
	u32 calls = 0;
	// The bound on calls ends the loop even if Receive stops reading the socket.
	for (; calls < junk && server_endpoint->waiting() != 0; calls++)
		EXPECT_EQ(server->Receive(buf, sizeof(buf)).type, EVENT_NONE);
	// At most so many a call; the last call found the socket empty
	// without waiting.
	EXPECT_GE(calls, junk / RECEIVE_DATAGRAMS_PER_CALL_MAX);
	// Between 3 and 4 calls: fewer would mean that a call read past its limit, more that calls
	// returned before reaching it.
	EXPECT_LE(calls, junk / RECEIVE_DATAGRAMS_PER_CALL_MAX + 1);
	raw->send(datagram(id, 0, Bytes{9, 1, 2}));
	raw->send(datagram(id, 1, original(text("ok"))));
	// A single call has to pass over the junk and still return the message behind it.
	Event event = server->Receive(buf, sizeof(buf));
	ASSERT_EQ(event.type, EVENT_MESSAGE);
	ASSERT_EQ(event.size, 2u);
	EXPECT_EQ(Bytes(buf, buf + 2), text("ok"));
}

TEST_F(ConnectionTest, DatagramClaimingAnotherPeersIdIsDropped)
{
	CaptureDebug debug;
	std::unique_ptr<RawPeer> victim = connectRaw();
	const u16 id = victim->id;
	RawPeer attacker(net, serverAddress());
	// The victim is silent for 15 before the other socket uses its id, and for 6 more afterwards.
	// The peer must be gone after these 21; had the datagrams counted as a sign of life, only 6
	// would have passed since.
	server->RunTimeouts(15.0f);
	attacker.send(datagram(id, 1, original(text("forged"))));
	attacker.send(datagram(id, 1, reliable(SEQNUM_INITIAL, original(text("forged")))));
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_TRUE(debug.hasConLine("con 1: Receive(): Sender address does not match peer_id=" + std::to_string(id)));
	// Had the reliable datagram been accepted, it would have used up this seqnum, and the victim's
	// own first packet would be dropped as old.
	EXPECT_EQ(server->GetPeer(id)->channels[1].next_incoming_seqnum, SEQNUM_INITIAL);
	EXPECT_TRUE(attacker.receiveAll().empty()); // not even acknowledged
	// The forged datagrams did not keep the victim alive.
	server->RunTimeouts(6.0f);
	EXPECT_EQ(server->GetPeer(id), nullptr);
}

TEST_F(ConnectionTest, TooSmallBufferDropsTheMessageAndReturnsTheNext)
{
	std::unique_ptr<Connection> client = connectClient();
	client->Send(PEER_ID_SERVER, 0, buffer(Bytes(600, 'a')), true); // split
	client->Send(PEER_ID_SERVER, 0, buffer(Bytes(300, 'b')), true); // one datagram
	client->Send(PEER_ID_SERVER, 1, buffer(Bytes(100, 'c')), false);
	// Room for 200 bytes: neither the 600 assembled from chunks nor the 300 from one datagram
	// fits, the 100 does.
	std::vector<Message> got = drain(*server, nullptr, 200);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, Bytes(100, 'c'));
	// Both were consumed: resends would be old.
	EXPECT_TRUE(drain(*client).empty());
	// Empty only because the client was drained just before, which let it read the server's
	// acknowledgements.
	EXPECT_TRUE(client->GetPeer(PEER_ID_SERVER)->channels[0].outgoing_reliables.empty());
}

TEST_F(ConnectionTest, ChannelSaysWhyAPacketGaveNoMessage)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	const u16 id = raw->id;
	Channel &ch = server->GetPeer(id)->channels[1];
	u16 peer_id = 0;
	Outcome outcome;
	// Nothing is buffered on a fresh channel, which is no event worth explaining: there is neither
	// a packet nor a reason.
	EXPECT_FALSE(ch.TakeBuffered(server.get(), peer_id, outcome));
	EXPECT_EQ(outcome.why, nullptr);

	// Hands a packet straight to the channel, past the socket and the datagram header. The outcome
	// is reset each time so that a reason left by the previous packet cannot satisfy a check.
	auto handle = [&](const Bytes &packet) {
		SharedBuffer<u8> data = buffer(packet);
		outcome = Outcome();
		return ch.HandlePacket(data, server.get(), id, 1, false, outcome);
	};
	std::optional<SharedBuffer<u8>> got = handle(original(text("hi")));
	ASSERT_TRUE(got);
	EXPECT_EQ(bytes(*got), text("hi"));
	// Valid packets that yield no message: a reason is given, but they do not count as malformed.
	// The reliable 17 is ahead of the expected 16 and stays in the channel's buffer for the end of
	// this test.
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
	// Packets refused for their content. With a chunk count of 2 the valid chunk numbers are 0 and
	// 1, so 2 is out of range.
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
	// A buffered packet comes without a datagram of its own, so the sender's id is returned
	// through the reference, which was 0 until now.
	EXPECT_EQ(peer_id, id);
}

TEST_F(ConnectionTest, DuplicatedUnreliableChunkIsDropped)
{
	std::unique_ptr<RawPeer> raw = connectRaw();
	const u16 id = raw->id;
	Bytes chunk = datagram(id, 1, split(16, 2, 0, text("half")));
	raw->send(chunk);
	raw->send(chunk);
	// Two chunks are expected and two have arrived, but both are chunk 0. Counting arrivals
	// instead of distinct chunks would complete the message here.
	EXPECT_TRUE(drain(*server).empty());
	raw->send(datagram(id, 1, split(16, 2, 1, text("more"))));
	std::vector<Message> got = drain(*server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("halfmore"));
}

TEST_F(ConnectionTest, DisconnectDropsThePeerOnBothSides)
{
	// A second peer that stays connected, to show that only the one leaving is dropped.
	std::unique_ptr<RawPeer> raw = connectRaw();
	const u16 id = raw->id;
	std::unique_ptr<Connection> client = connectClient();
	const u16 other_id = client->GetPeerID();
	client->Disconnect();
	EXPECT_FALSE(client->Connected());
	EXPECT_EQ(client->GetPeer(PEER_ID_SERVER), nullptr);
	// Both copies are handled in one receive: the first drops the peer, the
	// second then names a peer that is gone.
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_EQ(server->GetPeer(other_id), nullptr);
	ASSERT_NE(server->GetPeer(id), nullptr);

	// Only as a datagram of its own: wrapped in a reliable packet it is
	// acknowledged and refused, and the peer stays.
	raw->send(datagram(id, 0, reliable(SEQNUM_INITIAL + 1, Bytes{TYPE_CONTROL, CONTROLTYPE_DISCO})));
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_NE(server->GetPeer(id), nullptr);
	raw->send(datagram(id, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_DISCO}));
	EXPECT_TRUE(drain(*server).empty());
	EXPECT_EQ(server->GetPeer(id), nullptr);
}

// A goodbye and a newcomer's handshake read together: the newcomer is a
// session of its own, announced once it shows that it receives, after the
// end of the old one, and its connect message is not handed up.
TEST_F(ConnectionTest, ADepartureAndAHandshakeInOneBatchAreTwoSessions)
{
	std::unique_ptr<RawPeer> leaving = connectRaw();
	const u16 id = leaving->id;
	leaving->send(datagram(id, 1, reliable(SEQNUM_INITIAL, original(text("last words")))));
	leaving->send(datagram(id, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_DISCO}));
	RawPeer newcomer(net, serverAddress());
	newcomer.send(datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original(text("hello")))));

	std::vector<Event> events;
	std::vector<Bytes> messages;
	u8 buf[100];
	// With no wait, Receive returns EVENT_NONE at once when there is nothing to read.
	server->SetTimeoutMs(0);
	// EVENT_NONE alone does not end the loop, since a Receive may return it with datagrams still
	// unread. Each message is copied out before the next call overwrites the buffer.
	auto take = [&] {
		for (;;) {
			Event e = server->Receive(buf, sizeof(buf));
			if (e.type == EVENT_MESSAGE)
				messages.push_back(Bytes(buf, buf + e.size));
			if (e.type != EVENT_NONE)
				events.push_back(e);
			else if (!server->HasWaitingDatagrams())
				break;
		}
	};
	take();
	std::vector<Bytes> set_id = newcomer.receiveAll();
	ASSERT_EQ(set_id.size(), 1u);
	const u16 newcomer_id = readU16(&set_id[0][12]);
	// Sent under the id just assigned, which the newcomer can know only by having received the
	// reply. This is what lets the server announce it, so its EVENT_CONNECT appears in the second
	// take.
	newcomer.send(datagram(newcomer_id, 1, reliable(SEQNUM_INITIAL, original(text("hi")))));
	take();
	// The old session's last message precedes its end, although the goodbye was already waiting
	// behind it, and the new session starts only after that.
	struct
	{
		EventType type;
		u16 peer_id;
	} expected[] = {{EVENT_MESSAGE, id}, {EVENT_DISCONNECT, id}, {EVENT_CONNECT, newcomer_id},
			{EVENT_MESSAGE, newcomer_id}};
	ASSERT_EQ(events.size(), 4u);
	for (size_t i = 0; i < events.size(); i++) {
		EXPECT_EQ(events[i].type, expected[i].type) << i;
		EXPECT_EQ(events[i].peer_id, expected[i].peer_id) << i;
	}
	EXPECT_EQ(events[1].reason, DISCONNECT_LEFT);
	EXPECT_EQ(messages, (std::vector<Bytes>{text("last words"), text("hi")}));
	EXPECT_EQ(server->GetPeer(newcomer_id)->address, newcomer.address());
}

TEST_F(ConnectionTest, SplitMessagesTravelAsConsecutiveReliableChunks)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> client = connectClient();
	struct
	{
		u32 size;
		bool reliable;
		u16 datagrams;
	} cases[] = {{1000, true, 3}, {8201, true, 17}, {1000, false, 2}, {501, true, 1}, {0, false, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		Bytes data(c.size);
		// Mixing in the high byte makes bytes 256 apart differ, for example 0 at offset 0 and 1 at
		// offset 256, so chunks joined in the wrong order are noticed.
		for (u32 i = 0; i < c.size; i++)
			data[i] = (u8)(i ^ (i >> 8));
		Channel &ch = client->GetPeer(PEER_ID_SERVER)->channels[1];
		u16 seqnum_before = ch.next_outgoing_seqnum;
		client->Send(PEER_ID_SERVER, 1, buffer(data), c.reliable);
		// Unreliable sends take no seqnum and leave nothing queued, so the datagram count applies
		// to reliable cases only.
		u32 expected = c.reliable ? c.datagrams : 0;
		EXPECT_EQ(ch.outgoingSize(), expected);
		std::vector<Message> got = exchange(*client, PEER_ID_SERVER, *server);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].data, data);
		// The subtraction is done in int and goes negative when the seqnum wraps; the cast to u16
		// brings it back. From 65534 to 1 gives -65533, which becomes 3.
		EXPECT_EQ((u32)(u16)(ch.next_outgoing_seqnum - seqnum_before), expected);
		EXPECT_EQ(ch.outgoingSize(), 0u);
	}
	EXPECT_TRUE(debug.hasConLine("con 1: "
								 "  RETURNING TYPE_SPLIT: Constructed full data, size=8201"));
	EXPECT_TRUE(debug.hasConLine("con 1: HandlePacket returned data of size 8201"));
}

TEST_F(ConnectionTest, ABurstFarBeyondTheWindowArrivesWholeInOrderOnce)
{
	std::unique_ptr<Connection> client = connectClient();
	const u16 id = client->GetPeerID();
	// Each message is split into 17 chunks, so 17000 are queued in all.
	const u32 count = 1000, size = 8201;
	for (u32 i = 0; i < count; i++) {
		Bytes m(size);
		// The index in front lets the receiver check order and single delivery; the rest depends
		// on the index too, so chunks of different messages cannot be mistaken for each other.
		writeU32(&m[0], i);
		for (u32 j = 4; j < size; j++)
			m[j] = (u8)(i * 7 + j);
		client->Send(PEER_ID_SERVER, 1, buffer(m), true);
	}
	// Nothing was dropped or refused: everything waits its turn.
	EXPECT_EQ(client->GetPeerOutgoingQueueSize(PEER_ID_SERVER), count * 17);
	// However much is queued, only a window's worth may be unacknowledged on the network.
	EXPECT_LE(client->GetPeer(PEER_ID_SERVER)->onWire(), (u32)CWND_MAX);

	u32 received = 0;
	// The cap on rounds turns a stalled transfer into a failed count below instead of an endless
	// loop.
	for (int round = 0; round < 100000 && received < count; round++) {
		for (Message &m : drain(*server)) {
			ASSERT_EQ(m.data.size(), size);
			ASSERT_EQ(readU32(m.data.data()), received);
			ASSERT_EQ(m.data[size - 1], (u8)(received * 7 + size - 1));
			received++;
		}
		// Draining the client reads the acknowledgements, which make room in the window for more
		// chunks.
		drain(*client);
		client->RunTimeouts(0.01f);
		server->RunTimeouts(0.01f);
		ASSERT_NE(client->GetPeer(PEER_ID_SERVER), nullptr);
		ASSERT_NE(server->GetPeer(id), nullptr);
	}
	EXPECT_EQ(received, count);
	drain(*client);
	EXPECT_EQ(client->GetPeerOutgoingQueueSize(PEER_ID_SERVER), 0u);
	EXPECT_TRUE(drain(*server).empty());
}

/*
	End to end over real sockets on loopback
*/

class LoopbackTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Comes before the first Connection is made, which is why the server is a pointer filled
		// here and not a plain member.
		sockets_init();
		server.reset(new Connection(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f));
		// Port 0 lets the system pick a free one; clients ask for it with GetLocalPort.
		server->Serve(0);
	}

	std::unique_ptr<Connection> server;
};

TEST_F(LoopbackTest, HandshakeAndMessagesBothWays)
{
	Connection client(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f);
	client.Connect(loopback(server->GetLocalPort()));
	// Loopback delivers before the send returns: three rounds do the
	// handshake with its token, and hand nothing up.
	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(drain(*server).empty());
		drain(client);
	}
	ASSERT_TRUE(client.Connected());
	const u16 id = client.GetPeerID();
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
	server->Send(id, 0, buffer(text("down")), true);
	pollfd fd = {client.GetSocketHandle(), POLLIN, 0};
	// Waits at most ten seconds; 1 means that the one descriptor is readable.
	ASSERT_EQ(poll(&fd, 1, 10000), 1);
	got = drain(client);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("down"));
}

TEST_F(LoopbackTest, EveryReliableMessageCrossesALossyRelay)
{
	Relay relay(loopback(server->GetLocalPort()), 20261221);
	// A tenth is lost and a tenth duplicated, so the traffic arrives complete only through
	// resending, and without repeats only through dropping old seqnums.
	relay.loss = 0.1f;
	relay.duplicate = 0.1f;
	RelayLink link(relay);
	Connection client(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f);
	runTraffic(*server, client, link, 20, false);
}


} // namespace
