// Two connections in one process over loopback: bulk reliable throughput,
// the round trip of a small reliable message, and the engine's own work per
// datagram without any system call, next to the bare socket calls.

#include "connection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

using namespace con;

namespace
{

Address loopback(u16 port)
{
	return Address(127, 0, 0, 1, port);
}

// Receives everything there is now; returns the number of messages.
int drain(Connection &c, std::vector<u8> &buf)
{
	int messages = 0;
	for (int i = 0; i < 100000; i++) {
		Event event = c.Receive(buf.data(), (u32)buf.size());
		if (event.type == EVENT_MESSAGE)
			messages++;
		else if (event.type == EVENT_NONE && !c.HasWaitingDatagrams())
			break;
	}
	return messages;
}

struct Pair
{
	Pair()
	{
		sockets_init();
		server.reset(new Connection(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f));
		client.reset(new Connection(PROTOCOL_ID, MAX_PACKET_SIZE, 20.0f));
		server->Serve(0);
		client->Connect(loopback(server->GetLocalPort()));
		drain(*server, buf);
		drain(*client, buf);
		drain(*server, buf);
	}
	std::unique_ptr<Connection> server, client;
	std::vector<u8> buf = std::vector<u8>(20000);
};

SharedBuffer<u8> message(u32 size)
{
	SharedBuffer<u8> m(size);
	for (u32 i = 0; i < size; i++)
		m[i] = (u8)i;
	return m;
}

// Reliable 8,201-byte messages, `window` in flight before the receiver runs.
void BM_ReliableBulk(benchmark::State &state)
{
	Pair pair;
	const int window = (int)state.range(0);
	SharedBuffer<u8> m = message(8201);
	int received = 0;
	for (auto _ : state) {
		for (int i = 0; i < window; i++)
			pair.client->Send(PEER_ID_SERVER, 1, m, true);
		// A message is more datagrams than the first congestion window
		// holds: each round of acknowledgements lets the next part go.
		do {
			received += drain(*pair.server, pair.buf);
			drain(*pair.client, pair.buf);
		} while (pair.client->GetPeerOutgoingQueueSize(PEER_ID_SERVER) != 0);
	}
	if (received != (int)state.iterations() * window)
		state.SkipWithError("messages lost");
	state.SetItemsProcessed(state.iterations() * window);
	state.SetBytesProcessed(state.iterations() * window * 8201);
}
// Larger windows overflow the receiving socket's buffer without resends.
BENCHMARK(BM_ReliableBulk)->Arg(1)->Arg(4);

// A 26-byte reliable message there and a 26-byte reliable answer back.
void BM_RoundTrip26(benchmark::State &state)
{
	Pair pair;
	SharedBuffer<u8> m = message(26);
	std::vector<double> times;
	for (auto _ : state) {
		auto start = std::chrono::steady_clock::now();
		pair.client->Send(PEER_ID_SERVER, 0, m, true);
		int got = 0;
		while (got == 0)
			got = drain(*pair.server, pair.buf);
		pair.server->Send(2, 0, m, true);
		got = 0;
		while (got == 0)
			got = drain(*pair.client, pair.buf);
		times.push_back(std::chrono::duration<double, std::micro>(
				std::chrono::steady_clock::now() - start).count());
		drain(*pair.server, pair.buf); // the last acknowledgement
	}
	std::sort(times.begin(), times.end());
	state.counters["median_us"] = times[times.size() / 2];
	state.counters["p99_us"] = times[times.size() * 99 / 100];
}
BENCHMARK(BM_RoundTrip26);

// What the engine does per datagram of a reliable 8,201-byte message with no
// system call: split, headers, outgoing buffer, and the acknowledgement
// taking it out again.
void BM_EngineWorkPerDatagram(benchmark::State &state)
{
	Address to = loopback(1);
	SharedBuffer<u8> m = message(8201);
	u16 split_seqnum = 16, seqnum = 16;
	ReliablePacketBuffer outgoing;
	int64_t datagrams = 0;
	for (auto _ : state) {
		std::list<SharedBuffer<u8>> chunks = makeAutoSplitPacket(m, 502, split_seqnum);
		std::vector<u16> sent;
		for (SharedBuffer<u8> &chunk : chunks) {
			SharedBuffer<u8> rel = makeReliablePacket(chunk, seqnum);
			BufferedPacket p = makePacket(to, rel, PROTOCOL_ID, 2, 1);
			outgoing.pushBack(p);
			sent.push_back(seqnum++);
		}
		for (u16 s : sent)
			benchmark::DoNotOptimize(outgoing.popSeqnum(s));
		datagrams += chunks.size();
	}
	state.SetItemsProcessed(datagrams);
}
BENCHMARK(BM_EngineWorkPerDatagram);

// The bare system calls of one datagram: send, wait and receive.
void BM_SocketCallsPerDatagram(benchmark::State &state)
{
	sockets_init();
	UDPSocket a, b;
	a.Bind(0);
	b.Bind(0);
	Address to = loopback(b.GetLocalPort());
	u8 data[512] = {};
	u8 buf[600];
	Address sender;
	for (auto _ : state) {
		a.Send(to, data, sizeof(data));
		benchmark::DoNotOptimize(b.Receive(sender, buf, sizeof(buf)));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketCallsPerDatagram);

} // namespace
