// Our connection beside ENet, each between two processes over loopback:
// bulk reliable 8,201-byte messages (with 64 kept outstanding, and with
// everything queued at once) and the round trip of a 26-byte reliable
// message. ENet runs at MTU 512 so that a message is 17 datagrams for both.
//
// The receiving process answers every message it gets with a 4-byte
// reliable message holding its count, the same for both transports; the
// sender's "outstanding" is what it sent minus the last count it heard.

#include "connection.h"

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

typedef std::chrono::steady_clock Clock;

const u32 BULK_SIZE = 8201;
const u32 BULK_COUNT = 20000;
const u32 PING_SIZE = 26;
const u32 PING_COUNT = 2000;
const u32 ENET_MTU = 512;

f32 seconds_since(Clock::time_point &last)
{
	Clock::time_point now = Clock::now();
	f32 dtime = std::chrono::duration<f32>(now - last).count();
	last = now;
	return dtime;
}

// The other process: made by fork, reports its port through a pipe, and is
// ended by the parent when the benchmark is done.
class Child
{
public:
	template <typename Body> explicit Child(Body body)
	{
		int fds[2];
		if (pipe(fds) != 0)
			throw std::runtime_error("pipe");
		m_pid = fork();
		if (m_pid == 0) {
			// Never outlive the benchmark, however it ends.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			close(fds[0]);
			body(fds[1]);
			_exit(0);
		}
		close(fds[1]);
		if (read(fds[0], &m_port, sizeof(m_port)) != (ssize_t)sizeof(m_port))
			throw std::runtime_error("child did not start");
		close(fds[0]);
	}
	~Child()
	{
		kill(m_pid, SIGKILL);
		waitpid(m_pid, nullptr, 0);
	}
	u16 port() const { return m_port; }
	pid_t pid() const { return m_pid; }

private:
	pid_t m_pid;
	u16 m_port = 0;
};

// Times the process went to sleep waiting (voluntary context switches):
// each is a wake-up on the way back.
double sleeps(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
			return std::stod(line.substr(line.find(':') + 1));
	}
	return 0;
}

void report_port(int fd, u16 port)
{
	if (write(fd, &port, sizeof(port)) != (ssize_t)sizeof(port))
		_exit(1);
	close(fd);
}

SharedBuffer<u8> counted(u32 count, u32 size)
{
	SharedBuffer<u8> m(size);
	memset(*m, 0x5a, size);
	writeU32(*m, count);
	return m;
}

/*
	Our connection
*/

// Receives one message if there is one within wait_ms; returns its size or
// -1, with the bytes in buf.
int cubeholm_receive(con::Connection &c, u16 &peer_id, std::vector<u8> &buf)
{
	for (;;) {
		con::Event event = c.Receive(buf.data(), (u32)buf.size());
		if (event.type == con::EVENT_NONE)
			return -1;
		if (event.type == con::EVENT_MESSAGE) {
			peer_id = event.peer_id;
			return (int)event.size;
		}
	}
}

// Echoes a count for every bulk message, and every ping as it came.
void cubeholm_peer(int fd)
{
	sockets_init();
	con::Connection server(con::PROTOCOL_ID, con::MAX_PACKET_SIZE, 20.0f);
	server.Serve(0);
	server.SetTimeoutMs(1);
	report_port(fd, server.GetLocalPort());
	std::vector<u8> buf(20000);
	u32 count = 0;
	Clock::time_point last = Clock::now();
	for (;;) {
		u16 peer_id = 0;
		int size = cubeholm_receive(server, peer_id, buf);
		if (size == (int)BULK_SIZE) {
			count++;
			server.Send(peer_id, 0, counted(count, 4), true);
		} else if (size == (int)PING_SIZE) {
			server.Send(peer_id, 0, SharedBuffer<u8>(buf.data(), PING_SIZE), true);
		}
		server.RunTimeouts(seconds_since(last));
	}
}

struct CubeholmClient
{
	explicit CubeholmClient(u16 port)
		: con((sockets_init(), con::PROTOCOL_ID), con::MAX_PACKET_SIZE, 20.0f)
	{
		con.SetTimeoutMs(1);
		con.Connect(Address(127, 0, 0, 1, port));
		while (!con.Connected())
			step();
	}
	// One receive and the clocks; returns the size of what came, or -1.
	int step()
	{
		u16 peer_id = 0;
		int size = cubeholm_receive(con, peer_id, buf);
		con.RunTimeouts(seconds_since(last));
		if (con.GetPeer(con::PEER_ID_SERVER) == nullptr)
			throw std::runtime_error("the peer was dropped");
		return size;
	}
	// Our connection sends at once.
	void flush() {}
	con::Connection con;
	std::vector<u8> buf = std::vector<u8>(20000);
	Clock::time_point last = Clock::now();
};

/*
	ENet
*/

void enet_peer_process(int fd)
{
	enet_initialize();
	ENetAddress address;
	address.host = ENET_HOST_ANY;
	address.port = 0;
	ENetHost *host = enet_host_create(&address, 4, 3, 0, 0);
	host->mtu = ENET_MTU;
	ENetAddress bound;
	enet_socket_get_address(host->socket, &bound);
	report_port(fd, bound.port);
	u32 count = 0;
	for (;;) {
		ENetEvent event;
		if (enet_host_service(host, &event, 1) <= 0)
			continue;
		if (event.type == ENET_EVENT_TYPE_CONNECT) {
			event.peer->mtu = ENET_MTU;
		} else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
			size_t size = event.packet->dataLength;
			ENetPacket *reply = nullptr;
			if (size == BULK_SIZE) {
				count++;
				u8 b[4];
				writeU32(b, count);
				reply = enet_packet_create(b, 4, ENET_PACKET_FLAG_RELIABLE);
			} else if (size == PING_SIZE) {
				reply = enet_packet_create(event.packet->data, size, ENET_PACKET_FLAG_RELIABLE);
			}
			enet_packet_destroy(event.packet);
			if (reply != nullptr) {
				enet_peer_send(event.peer, 0, reply);
				enet_host_flush(host);
			}
		}
	}
}

struct EnetClient
{
	explicit EnetClient(u16 port)
	{
		enet_initialize();
		host = enet_host_create(nullptr, 1, 3, 0, 0);
		host->mtu = ENET_MTU;
		ENetAddress address;
		enet_address_set_host(&address, "127.0.0.1");
		address.port = port;
		peer = enet_host_connect(host, &address, 3, 0);
		ENetEvent event;
		for (int i = 0; i < 5000; i++) {
			if (enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
				peer->mtu = ENET_MTU;
				return;
			}
		}
		throw std::runtime_error("ENet did not connect");
	}
	~EnetClient()
	{
		enet_peer_reset(peer);
		enet_host_destroy(host);
	}
	// One service call; returns the size of a received message or -1,
	// its bytes copied into buf.
	int step()
	{
		ENetEvent event;
		int result = enet_host_service(host, &event, 1);
		if (result < 0 || (result > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT))
			throw std::runtime_error("the peer was dropped");
		if (result == 0 || event.type != ENET_EVENT_TYPE_RECEIVE)
			return -1;
		int size = (int)event.packet->dataLength;
		memcpy(buf.data(), event.packet->data, std::min<size_t>(size, buf.size()));
		enet_packet_destroy(event.packet);
		return size;
	}
	void flush() { enet_host_flush(host); }
	void send(const SharedBuffer<u8> &m)
	{
		enet_peer_send(peer, 1, enet_packet_create(*m, m.getSize(), ENET_PACKET_FLAG_RELIABLE));
	}
	ENetHost *host;
	ENetPeer *peer;
	std::vector<u8> buf = std::vector<u8>(20000);
};

void cubeholm_send(CubeholmClient &c, const SharedBuffer<u8> &m)
{
	c.con.Send(con::PEER_ID_SERVER, 1, m, true);
}

// Bulk messages are queued; the next service call puts them on the wire.
void enet_queue(EnetClient &c, const SharedBuffer<u8> &m)
{
	c.send(m);
}

// A ping goes out at once.
void enet_send(EnetClient &c, const SharedBuffer<u8> &m)
{
	c.send(m);
	enet_host_flush(c.host);
}

// Sends BULK_COUNT messages keeping at most `outstanding` unconfirmed;
// returns seconds from the first send to the last confirmation.
template <typename Client, typename Send>
double bulk(Client &client, Send send, u32 outstanding)
{
	SharedBuffer<u8> m = counted(0, BULK_SIZE);
	u32 sent = 0, confirmed = 0;
	Clock::time_point start = Clock::now();
	while (confirmed < BULK_COUNT) {
		bool more = false;
		while (sent < BULK_COUNT && sent - confirmed < outstanding) {
			send(client, m);
			sent++;
			more = true;
		}
		if (more)
			client.flush();
		if (client.step() == 4)
			confirmed = std::max(confirmed, readU32(client.buf.data()));
	}
	return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Client, typename Send>
void round_trips(Client &client, Send send, std::vector<double> &times)
{
	for (u32 i = 0; i < PING_COUNT; i++) {
		SharedBuffer<u8> m = counted(i, PING_SIZE);
		Clock::time_point start = Clock::now();
		send(client, m);
		for (;;) {
			if (client.step() == (int)PING_SIZE && readU32(client.buf.data()) == i)
				break;
		}
		times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
	}
}

void report_bulk(benchmark::State &state, double seconds)
{
	state.SetIterationTime(seconds);
	state.counters["msgs_per_s"] = benchmark::Counter(BULK_COUNT / seconds);
	state.counters["MB_per_s"] = benchmark::Counter(BULK_COUNT * (double)BULK_SIZE / seconds / 1e6);
}

void report_round_trips(benchmark::State &state, std::vector<double> &times)
{
	std::sort(times.begin(), times.end());
	state.counters["median_us"] = times[times.size() / 2] * 1e6;
	state.counters["p99_us"] = times[times.size() * 99 / 100] * 1e6;
}

// One transport's benchmark: its peer process, its client and its send.
template <typename Client, typename Send>
void bulk_benchmark(benchmark::State &state, void (*peer_body)(int), Send send)
{
	Child peer(peer_body);
	Client client(peer.port());
	for (auto _ : state)
		report_bulk(state, bulk(client, send, (u32)state.range(0)));
	if constexpr (std::is_same_v<Client, CubeholmClient>)
		state.counters["resends"] = client.con.GetBacklog(con::PEER_ID_SERVER, 0).resent_total;
}

template <typename Client, typename Send>
void round_trip_benchmark(benchmark::State &state, void (*peer_body)(int), Send send)
{
	Child peer(peer_body);
	Client client(peer.port());
	std::vector<double> times;
	double own_before = sleeps(getpid()), peer_before = sleeps(peer.pid());
	for (auto _ : state)
		round_trips(client, send, times);
	report_round_trips(state, times);
	state.counters["sleeps_sender"] = (sleeps(getpid()) - own_before) / times.size();
	state.counters["sleeps_peer"] = (sleeps(peer.pid()) - peer_before) / times.size();
}

void BM_Bulk_Cubeholm(benchmark::State &state)
{
	bulk_benchmark<CubeholmClient>(state, cubeholm_peer, cubeholm_send);
}

void BM_Bulk_ENet(benchmark::State &state)
{
	bulk_benchmark<EnetClient>(state, enet_peer_process, enet_queue);
}

void BM_RoundTrip_Cubeholm(benchmark::State &state)
{
	round_trip_benchmark<CubeholmClient>(state, cubeholm_peer, cubeholm_send);
}

void BM_RoundTrip_ENet(benchmark::State &state)
{
	round_trip_benchmark<EnetClient>(state, enet_peer_process, enet_send);
}

} // namespace

BENCHMARK(BM_Bulk_Cubeholm)->Arg(64)->Arg(BULK_COUNT)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_ENet)->Arg(64)->Arg(BULK_COUNT)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Cubeholm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_ENet)->Iterations(1)->Unit(benchmark::kMillisecond);
