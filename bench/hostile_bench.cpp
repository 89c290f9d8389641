// The server under peers that hold what they can make it hold: 200 of
// them, each filling its split and ahead-of-turn buffers on every channel,
// against a server in a process of its own on loopback, while one client
// plays. Reports the server's memory growth and that client's edit echo,
// side by side with the same run without the intruders (Arg 0): run the
// whole program for both.

#include "realtime.h"
#include "serverprocess.h"

#include "debug.h"
#include "protocol.h"
#include "testclient.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using testutil::TestClient;

namespace
{

typedef std::chrono::steady_clock Clock;

// Bytes of each chunk an intruder sends: a datagram of a usual path's MTU.
const u32 CHUNK_BYTES = 1400;
// Datagrams per channel of each kind that fill the per-channel caps of
// 256 kB with these chunks, and a few more.
const u32 FILL_PER_CHANNEL = 180;
// The intruders send this many datagrams a second together: the server
// takes them all instead of its socket dropping most.
const double FILL_DATAGRAMS_PER_S = 60000;
// The intruders hold what they sent for this long, seconds.
const double HOLD_S = 8;
// The client makes one edit, waits for its echo, and pauses this long.
const int EDIT_PAUSE_MS = 40;

// A peer that speaks the wire format by hand over a socket of its own: it
// joins, then sends datagrams that the server must keep, and acknowledges
// what the server sends it, so that it is never dropped for silence.
class Intruder
{
public:
	explicit Intruder(const Address &server) : m_server(server)
	{
		m_socket.Bind(0);
		m_socket.setTimeoutMs(0);
	}

	void sendHandshake()
	{
		send(con::PEER_ID_NEW, 0,
				con::makeReliablePacket(con::makeOriginalPacket(SharedBuffer<u8>(0u)),
						con::SEQNUM_INITIAL));
	}

	// Takes what arrived: its id, and acknowledges every reliable datagram.
	void pump()
	{
		u8 buf[2048];
		Address sender;
		for (int n; (n = m_socket.Receive(sender, buf, sizeof(buf))) >= 0;) {
			if (n < (int)con::BASE_HEADER_SIZE + 3 || buf[con::BASE_HEADER_SIZE] != con::TYPE_RELIABLE)
				continue;
			u8 channel = con::readChannel(buf);
			u16 seqnum = readU16(&buf[con::BASE_HEADER_SIZE + 1]);
			if (n == (int)con::BASE_HEADER_SIZE + 7 && buf[con::BASE_HEADER_SIZE + 3] == con::TYPE_CONTROL &&
					buf[con::BASE_HEADER_SIZE + 4] == con::CONTROLTYPE_SET_PEER_ID)
				m_id = readU16(&buf[con::BASE_HEADER_SIZE + 5]);
			if (m_id != con::PEER_ID_NEW)
				send(m_id, channel, con::makeControlPacket(con::CONTROLTYPE_ACK, &seqnum));
		}
	}

	bool joined() const { return m_id != con::PEER_ID_NEW; }

	// The `i`-th datagram of the fill, 0 <= i < fillCount(): on each
	// channel, chunks of split messages that never complete, reliably in
	// turn, and then reliables beyond a seqnum that never comes.
	static u32 fillCount() { return 2 * FILL_PER_CHANNEL * con::CHANNEL_COUNT; }
	void sendFill(u32 i)
	{
		u8 channel = (u8)(i % con::CHANNEL_COUNT);
		u32 k = i / con::CHANNEL_COUNT;
		u16 first = channel == 0 ? con::SEQNUM_INITIAL + 1 : con::SEQNUM_INITIAL;
		SharedBuffer<u8> chunk(CHUNK_BYTES);
		memset(*chunk, 0xab, CHUNK_BYTES);
		if (k < FILL_PER_CHANNEL) {
			SharedBuffer<u8> split(con::SPLIT_HEADER_SIZE + CHUNK_BYTES);
			writeU8(&split[0], con::TYPE_SPLIT);
			writeU16(&split[1], (u16)k);
			writeU16(&split[3], 200);
			writeU16(&split[5], 0);
			memcpy(&split[con::SPLIT_HEADER_SIZE], *chunk, CHUNK_BYTES);
			send(m_id, channel, con::makeReliablePacket(split, (u16)(first + k)));
		} else {
			// One past the last chunk's seqnum is never sent.
			u16 seqnum = (u16)(first + k + 1);
			send(m_id, channel, con::makeReliablePacket(con::makeOriginalPacket(chunk), seqnum));
		}
	}

private:
	void send(u16 sender_id, u8 channel, SharedBuffer<u8> packet)
	{
		Address to = m_server;
		con::BufferedPacket p =
				con::makePacket(to, packet, con::PROTOCOL_ID, sender_id, channel);
		m_socket.Send(m_server, *p.data, p.data.getSize());
	}

	UDPSocket m_socket;
	Address m_server;
	u16 m_id = con::PEER_ID_NEW;
};

// The client that plays: edits one node at a time and times the server's
// announcement of it, until told to stop.
struct Player
{
	// Its receives spin instead of waiting on the socket: the echo is timed
	// to the microsecond, not to the system's wake-up.
	explicit Player(u16 port) : client(port, 0)
	{
		client.init(SER_FMT_VER_HIGHEST, "honest");
		client.waitFor(TOCLIENT_INIT, nullptr, [this] { tick(); });
	}

	// Hands the real time that passed to the connection, for its resends.
	void tick() { client.connection().RunTimeouts(time.take(0.01f)); }

	// One edit and its echo, in milliseconds; negative when none came.
	double edit()
	{
		// High above the player at the origin: no node goes inside it.
		v3s16 p((s16)(edits % 16), 8, (s16)(edits / 16 % 16));
		edits++;
		Clock::time_point start = Clock::now();
		client.send(makeAddNode(TOSERVER_ADDNODE, p, MapNode(MATERIAL_STONE), 1), 0, true);
		if (!client.waitFor(TOCLIENT_ADDNODE, nullptr, [this] { tick(); }))
			return -1;
		return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
	}

	void run(std::atomic<bool> &stop)
	{
		while (!stop) {
			double ms = edit();
			if (ms < 0)
				lost++;
			else
				samples_ms.push_back(ms);
			Clock::time_point pause_end = Clock::now() + std::chrono::milliseconds(EDIT_PAUSE_MS);
			while (Clock::now() < pause_end) {
				client.pump();
				tick();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		}
	}

	TestClient client;
	RealTimeSteps time;
	u32 edits = 0;
	u32 lost = 0;
	std::vector<double> samples_ms;
};

double percentile(std::vector<double> v, double q)
{
	if (v.empty())
		return -1;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

void BM_PeersHoldingFullCaps(benchmark::State &state)
{
	const u32 intruders = (u32)state.range(0);
	sockets_init();
	dout_server_ptr = &dummyout;
	for (auto _ : state) {
		testutil::TempDir dir;
		ServerProcess server(dir / "map");
		Address address(127, 0, 0, 1, server.port());
		Player player(server.port());
		// The block it edits is made before anything is measured.
		for (int i = 0; i < 5; i++)
			player.edit();
		u64 rss_before = server.rssBytes();
		double cpu_before = server.cpuSeconds();
		Clock::time_point run_start = Clock::now();

		std::atomic<bool> stop(false);
		std::thread playing([&] { player.run(stop); });

		std::vector<std::unique_ptr<Intruder>> crowd;
		for (u32 i = 0; i < intruders; i++) {
			crowd.emplace_back(new Intruder(address));
			crowd.back()->sendHandshake();
		}
		Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
		u32 joined = 0;
		while (joined < intruders && Clock::now() < deadline) {
			joined = 0;
			for (auto &in : crowd) {
				in->pump();
				joined += in->joined() ? 1 : 0;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}

		// Every intruder sends its next datagram in turn, at the paced rate.
		Clock::time_point start = Clock::now();
		u64 sent = 0;
		for (u32 i = 0; i < Intruder::fillCount(); i++) {
			for (auto &in : crowd) {
				if (!in->joined())
					continue;
				in->sendFill(i);
				sent++;
			}
			for (auto &in : crowd)
				in->pump();
			Clock::time_point due =
					start + std::chrono::microseconds((long)(sent * 1e6 / FILL_DATAGRAMS_PER_S));
			std::this_thread::sleep_until(due);
		}
		double fill_s = std::chrono::duration<double>(Clock::now() - start).count();
		Clock::time_point hold_end =
				Clock::now() + std::chrono::milliseconds((long)(HOLD_S * 1000));
		while (Clock::now() < hold_end) {
			for (auto &in : crowd)
				in->pump();
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		stop = true;
		playing.join();

		double run_s = std::chrono::duration<double>(Clock::now() - run_start).count();
		state.counters["server_cores"] = (server.cpuSeconds() - cpu_before) / run_s;
		state.counters["fill_s"] = fill_s;
		state.counters["intruders_joined"] = joined;
		state.counters["datagrams_sent"] = (double)sent;
		state.counters["rss_growth_MB"] = ((double)server.rssBytes() - (double)rss_before) / 1048576.0;
		state.counters["peak_growth_MB"] =
				((double)server.peakRssBytes() - (double)rss_before) / 1048576.0;
		state.counters["edits"] = (double)player.samples_ms.size();
		state.counters["edits_lost"] = player.lost;
		state.counters["edit_p50_ms"] = percentile(player.samples_ms, 0.5);
		state.counters["edit_p99_ms"] = percentile(player.samples_ms, 0.99);
		state.counters["edit_max_ms"] = percentile(player.samples_ms, 1.0);
	}
}
BENCHMARK(BM_PeersHoldingFullCaps)->Arg(0)->Arg(200)->Iterations(1)
		->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
