#include "testconnection.h"

namespace
{

TEST_F(ConnectionTest, WindowHalvesOnLossResendsOldestFirstAndGrowsBack)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> client = connectClient();
	const u16 id = client->GetPeerID();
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
		size_t at = line.find("RE-SENDING timed-out RELIABLE: peer_id=" + std::to_string(id) +
				", channel=2, seqnum=");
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
	std::unique_ptr<Connection> client = connectClient();
	const u16 id = client->GetPeerID();
	// The handshake measured a round trip of 0 s: resend after 0.2 s.
	EXPECT_FLOAT_EQ(client->GetPeer(PEER_ID_SERVER)->resend_timeout, 0.2f);
	client->Send(PEER_ID_SERVER, 2, buffer(text("again")), true);
	// As if it had been lost: the server forgets it, and its acknowledgement
	// waits unread until after the resend.
	drain(*server);
	server->GetPeer(id)->channels[2].next_incoming_seqnum = SEQNUM_INITIAL;

	client->RunTimeouts(0.15f);
	EXPECT_FALSE(debug.contains("RE-SENDING"));
	client->RunTimeouts(0.1f);
	EXPECT_TRUE(debug.hasConLine("con " + std::to_string(id) + ": RE-SENDING timed-out RELIABLE: peer_id=" +
								 std::to_string(id) + ", channel=2, seqnum=16"));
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
	std::unique_ptr<Connection> client = connectClient();
	const u16 id = client->GetPeerID();
	for (int i = 0; i < 8; i++) {
		client->RunTimeouts(1.0f);
		server->RunTimeouts(1.0f);
		EXPECT_TRUE(drain(*server).empty());
		EXPECT_TRUE(drain(*client).empty());
	}
	EXPECT_TRUE(debug.hasConLine("con 1:   PING"));
	EXPECT_TRUE(debug.hasConLine("con " + std::to_string(id) + ":   PING"));
	// Pings and their acknowledgements keep both sides alive.
	for (int i = 0; i < 60; i++) {
		client->RunTimeouts(1.0f);
		server->RunTimeouts(1.0f);
		drain(*server);
		drain(*client);
	}
	drain(*server);
	EXPECT_TRUE(client->Connected());
	ASSERT_NE(server->GetPeer(id), nullptr);
	EXPECT_TRUE(server->GetPeer(id)->channels[0].outgoing_reliables.empty());
	EXPECT_TRUE(client->GetPeer(PEER_ID_SERVER)->channels[0].outgoing_reliables.empty());
}

TEST_F(ConnectionTest, SilentPeerIsDroppedAfterItsLastDatagram)
{
	CaptureDebug debug;
	std::unique_ptr<Connection> client = connectClient();
	const u16 id = client->GetPeerID();
	// The client stops answering; the server's ping waits 15 s by then.
	for (int i = 0; i < 20; i++)
		server->RunTimeouts(1.0f);
	ASSERT_NE(server->GetPeer(id), nullptr);
	server->RunTimeouts(1.0f);
	EXPECT_EQ(server->GetPeer(id), nullptr);
	EXPECT_TRUE(debug.hasConLine("con 1: "
								 "RunTimeouts(): Peer " + std::to_string(id) + " has timed out. (source=peer->timeout_counter)"));
	EXPECT_TRUE(debug.hasConLine("con 1: RunTimeouts(): Removing peer " + std::to_string(id)));
	EXPECT_FALSE(server->Send(id, 0, buffer(text("x")), true));
	EXPECT_EQ(server->GetPeer(id), nullptr);

	// The client sees the same from its side, and stays without a server.
	client->RunTimeouts(21.0f);
	EXPECT_FALSE(client->Connected());
	EXPECT_FALSE(client->Send(PEER_ID_SERVER, 0, buffer(text("x")), true));
}

TEST_F(ConnectionTest, PeerThatNeverAcknowledgesIsDroppedByItsOldestReliable)
{
	CaptureDebug debug;
	std::unique_ptr<RawPeer> raw = connectRaw();
	const u16 id = raw->id;
	server->Send(id, 1, buffer(text("never acknowledged")), true);
	for (int i = 0; i < 19; i++) {
		raw->send(datagram(id, 1, original(text("chatter"))));
		drain(*server);
		server->RunTimeouts(1.0f);
	}
	ASSERT_NE(server->GetPeer(id), nullptr);
	raw->send(datagram(id, 1, original(text("chatter"))));
	drain(*server);
	server->RunTimeouts(1.0f);
	EXPECT_EQ(server->GetPeer(id), nullptr);
	EXPECT_TRUE(debug.hasConLine("con 1: "
								 "RunTimeouts(): Peer " + std::to_string(id) + " has timed out. (source=reliable packet totaltime)"));
}

// A peer that takes nothing it is sent holds at most PEER_QUEUE_BYTES_MAX
// waiting for it; the send that would pass it frees what waits at once and
// ends the peer at the next time-out pass, with its reason, while another
// peer keeps its messages.
TEST_F(ConnectionTest, APeerThatTakesNothingIsDroppedAtItsQueueCap)
{
	std::ostringstream log;
	server->SetLog(&log);
	std::unique_ptr<RawPeer> raw = connectRaw();
	const u16 id = raw->id;
	std::unique_ptr<Connection> other = connectClient();
	const u16 other_id = other->GetPeerID();
	const Bytes message(400, 'x');
	const u32 per_datagram = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + ORIGINAL_HEADER_SIZE +
			(u32)message.size() + PACKET_OVERHEAD_BYTES;
	const u32 fit = PEER_QUEUE_BYTES_MAX / per_datagram;
	for (u32 i = 0; i < fit - 1; i++)
		server->Send(id, 1, buffer(message), true);
	Peer *peer = server->GetPeer(id);
	ASSERT_NE(peer, nullptr);
	EXPECT_FALSE(peer->disconnected);
	EXPECT_LE(peer->queued_bytes, PEER_QUEUE_BYTES_MAX);
	EXPECT_GE(peer->outgoingSize(), fit - 1);
	for (u32 i = 0; i < 100 + (u32)CWND_MAX; i++)
		server->Send(id, 1, buffer(message), true);
	EXPECT_TRUE(peer->disconnected);
	EXPECT_EQ(peer->heldBytes(), 0u);
	EXPECT_EQ(server->GetHeldBytes(), server->GetPeer(other_id)->heldBytes());

	server->Send(other_id, 1, buffer(text("still here")), true);
	server->RunTimeouts(0.01f);
	std::vector<Event> events;
	drain(*server, &events);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].type, EVENT_DISCONNECT);
	EXPECT_EQ(events[0].peer_id, id);
	EXPECT_EQ(events[0].reason, DISCONNECT_BACKLOG);
	EXPECT_EQ(server->GetPeer(id), nullptr);
	EXPECT_NE(log.str().find("WARNING: Connection: dropped peer " + std::to_string(id) + ": more than 16777216 bytes "
							 "waited to be sent to it"),
			std::string::npos);
	std::vector<Message> got = drain(*other);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, text("still here"));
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

} // namespace
