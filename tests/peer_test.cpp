#include "testconnection.h"

#include <algorithm>
#include <map>

namespace
{

// Many peers, each at an address of its own, that speak the wire format by
// hand, beside the server of ConnectionTest.
class HeldBytesTest : public ConnectionTest
{
protected:
	// Takes `raw` through the handshake; the id it was given, or PEER_ID_NEW.
	u16 join(RawPeer &raw)
	{
		raw.send(datagram(PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({}))));
		drain(*server, &events);
		u16 id = PEER_ID_NEW;
		for (const Bytes &d : raw.receiveAll()) {
			if (d.size() == BASE_HEADER_SIZE + 7 && d[BASE_HEADER_SIZE] == TYPE_RELIABLE &&
					d[BASE_HEADER_SIZE + 3] == TYPE_CONTROL &&
					d[BASE_HEADER_SIZE + 4] == CONTROLTYPE_SET_PEER_ID)
				id = readU16(&d[BASE_HEADER_SIZE + 5]);
		}
		if (id == PEER_ID_NEW)
			return id;
		raw.send(datagram(id, 0, ack(SEQNUM_INITIAL)));
		drain(*server, &events);
		raw.receiveAll();
		return id;
	}

	// A client connection through the whole handshake.
	std::unique_ptr<Connection> connectHonest()
	{
		std::unique_ptr<Connection> client = makeConnection(nullptr, 0x0B000001);
		client->Connect(serverAddress());
		for (int i = 0; i < 4 && !client->Connected(); i++) {
			drain(*server, &events);
			drain(*client);
		}
		EXPECT_TRUE(client->Connected());
		drain(*server, &events);
		return client;
	}

	// What the server's totals should be, recounted from every buffer of
	// the peers with these ids.
	struct Recount
	{
		u64 bytes = 0;
		u32 outgoing = 0;
	};
	Recount recount(const std::set<u16> &ids)
	{
		Recount r;
		for (u16 id : ids) {
			Peer *peer = server->GetPeer(id);
			if (peer == nullptr)
				continue;
			u32 held = 0;
			for (const Channel &ch : peer->channels) {
				held += ch.incoming_splits.bytes() + ch.incoming_reliables.bytes() +
						ch.outgoing_reliables.bytes();
				for (const BufferedPacket &p : ch.outgoing_queue)
					held += p.heldBytes();
				r.outgoing += ch.outgoing_reliables.size() + (u32)ch.outgoing_queue.size();
			}
			r.bytes += held;
		}
		return r;
	}

	std::vector<u16> departures(DisconnectReason reason) const
	{
		std::vector<u16> ids;
		for (const Event &e : events)
			if (e.type == EVENT_DISCONNECT && e.reason == reason)
				ids.push_back(e.peer_id);
		return ids;
	}

	std::vector<Event> events; // the server's arrivals and departures
};

// Intruders that fill their split and ahead-of-turn buffers on every
// channel, each faster than the one before, take the total past the cap:
// the one holding the most goes first, then the next, each with its reason
// and a line in the log, the total never stays above the cap, and a client
// that plays meanwhile exchanges a message every round.
TEST_F(HeldBytesTest, PastTheCapTheLargestHoldersGoFirstAndAPlayerStays)
{
	const u64 cap = 2 * 1024 * 1024;
	std::ostringstream log;
	server->SetLog(&log);
	server->SetHeldBytesMax(cap);
	std::unique_ptr<Connection> honest = connectHonest();
	const u16 honest_id = honest->GetPeerID();

	const int intruders = 6;
	std::vector<std::unique_ptr<RawPeer>> raws;
	std::vector<u16> ids;
	for (int i = 0; i < intruders; i++) {
		raws.emplace_back(new RawPeer(net, serverAddress(), 0x0A000001 + i));
		ids.push_back(join(*raws.back()));
		ASSERT_NE(ids.back(), PEER_ID_NEW);
	}

	const Bytes chunk(450, 0xab);
	u32 sent[intruders] = {};
	for (int round = 0; round < 150; round++) {
		for (int i = 0; i < intruders; i++) {
			for (int k = 0; k <= i; k++, sent[i]++) {
				for (u8 ch = 0; ch < CHANNEL_COUNT; ch++) {
					u32 n = sent[i] / 2;
					// Chunks of messages that never complete, and reliables
					// whose turn never comes: the seqnum before them is
					// never sent.
					raws[i]->send(sent[i] % 2 == 0
									? datagram(ids[i], ch, split((u16)n, 3, 0, chunk))
									: datagram(ids[i], ch, reliable((u16)(SEQNUM_INITIAL + 2 + n),
											original(chunk))));
				}
			}
			raws[i]->receiveAll();
		}
		drain(*server, &events);
		ASSERT_LE(server->GetHeldBytes(), cap) << "round " << round;

		Bytes edit = text("edit " + std::to_string(round));
		honest->Send(PEER_ID_SERVER, 0, buffer(edit), true);
		std::vector<Message> got = drain(*server, &events);
		ASSERT_EQ(got.size(), 1u) << "round " << round;
		EXPECT_EQ(got[0].peer_id, honest_id);
		server->Send(honest_id, 0, buffer(got[0].data), true);
		got = drain(*honest);
		ASSERT_EQ(got.size(), 1u) << "round " << round;
		EXPECT_EQ(got[0].data, edit);
		drain(*server, &events);
		// The marked intruders go with the time-out pass.
		server->RunTimeouts(0.01f);
	}

	// Fastest first, and only intruders: none went for anything else.
	std::vector<u16> gone = departures(DISCONNECT_HELD_MOST);
	ASSERT_GE(gone.size(), 2u);
	for (size_t k = 0; k < gone.size(); k++)
		EXPECT_EQ(gone[k], ids[intruders - 1 - k]);
	EXPECT_EQ(events.size() - std::count_if(events.begin(), events.end(),
									  [](const Event &e) { return e.type == EVENT_CONNECT; }),
			gone.size());
	EXPECT_NE(server->GetPeer(honest_id), nullptr);
	EXPECT_NE(log.str().find("WARNING: Connection: dropped peer " + std::to_string(gone[0]) +
								  ": it held "),
			std::string::npos);
	EXPECT_NE(log.str().find("bytes, the most of any peer, when all of them together held more "
							 "than 2097152"),
			std::string::npos);
}

// Whatever happens to the peers (messages sent to them and acknowledged or
// not, chunks and early reliables from them, messages completed, resends,
// departures, time-outs, drops past the cap, newcomers), the totals the
// server keeps as it goes match a recount of every buffer.
TEST_F(HeldBytesTest, RunningTotalsMatchARecountOfEveryBuffer)
{
	const u64 cap = 256 * 1024;
	server->SetHeldBytesMax(cap);
	std::mt19937 rng(20270104);
	auto pick = [&](u32 n) { return (u32)(rng() % n); };

	struct Intruder
	{
		std::unique_ptr<RawPeer> raw;
		u16 id = PEER_ID_NEW;
		u16 next[CHANNEL_COUNT] = {SEQNUM_INITIAL + 1, SEQNUM_INITIAL, SEQNUM_INITIAL};
		std::vector<std::pair<u8, u16>> unacknowledged; // (channel, seqnum) received
	};
	std::vector<Intruder> intruders(5);
	std::set<u16> ids; // every id ever given
	for (size_t i = 0; i < intruders.size(); i++) {
		intruders[i].raw.reset(new RawPeer(net, serverAddress(), 0x0A000001 + (u32)i));
		intruders[i].id = join(*intruders[i].raw);
		ids.insert(intruders[i].id);
	}
	std::unique_ptr<Connection> honest = connectHonest();
	ids.insert(honest->GetPeerID());
	// One that holds a little, then falls silent: it times out holding it.
	const Bytes chunk(300, 0x5a);
	RawPeer silent(net, serverAddress(), 0x0C000001);
	u16 silent_id = join(silent);
	ids.insert(silent_id);
	silent.send(datagram(silent_id, 1, split(7, 3, 0, chunk)));
	silent.send(datagram(silent_id, 2, reliable(SEQNUM_INITIAL + 5, original(chunk))));
	server->Send(silent_id, 1, buffer(chunk), true);
	drain(*server, &events);

	for (int step = 0; step < 3000; step++) {
		Intruder &in = intruders[pick((u32)intruders.size())];
		u8 ch = (u8)pick(CHANNEL_COUNT);
		if (server->GetPeer(in.id) == nullptr) {
			// Gone: it comes back as a newcomer.
			std::unique_ptr<RawPeer> raw = std::move(in.raw);
			in = Intruder();
			in.raw = std::move(raw);
			in.id = join(*in.raw);
			ids.insert(in.id);
		}
		switch (pick(8)) {
		case 0:
		case 1: {
			u16 to = pick(4) == 0 ? honest->GetPeerID() : in.id;
			server->Send(to, ch, buffer(Bytes(1 + pick(3000), (u8)step)), true);
			break;
		}
		case 2: // acknowledges some of what it got
			for (auto &r : in.unacknowledged)
				if (pick(2) == 0)
					in.raw->send(datagram(in.id, r.first, ack(r.second)));
			in.unacknowledged.clear();
			break;
		case 3: // a chunk of one of a few messages, which some complete
			in.raw->send(datagram(in.id, ch, split((u16)pick(4), 3, (u16)pick(3), chunk)));
			break;
		case 4: // ahead of its turn, or in turn, which hands up what waited
			if (pick(3) == 0)
				in.raw->send(datagram(in.id, ch, reliable(in.next[ch]++, original(chunk))));
			else
				in.raw->send(datagram(in.id, ch,
						reliable((u16)(in.next[ch] + 1 + pick(20)), original(chunk))));
			break;
		case 5:
			if (pick(20) == 0)
				in.raw->send(datagram(in.id, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_DISCO}));
			break;
		case 6:
			server->RunTimeouts(0.05f * (f32)pick(8));
			break;
		default:
			drain(*honest);
			honest->RunTimeouts(0.05f);
		}
		for (Intruder &each : intruders) {
			for (const Bytes &d : each.raw->receiveAll())
				if (d.size() > BASE_HEADER_SIZE + 3 && d[BASE_HEADER_SIZE] == TYPE_RELIABLE)
					each.unacknowledged.emplace_back(d[6], readU16(&d[BASE_HEADER_SIZE + 1]));
		}
		drain(*server, &events);

		Recount r = recount(ids);
		ASSERT_EQ(server->GetHeldBytes(), r.bytes) << "step " << step;
		ASSERT_EQ(server->GetOutgoingQueueSize(), r.outgoing) << "step " << step;
		ASSERT_LE(r.bytes, cap) << "step " << step;
	}
	// The mix had each kind of change in it.
	EXPECT_FALSE(departures(DISCONNECT_HELD_MOST).empty());
	EXPECT_FALSE(departures(DISCONNECT_LEFT).empty());
	EXPECT_EQ(departures(DISCONNECT_TIMED_OUT), std::vector<u16>{silent_id});
}

} // namespace
