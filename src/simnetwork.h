#pragma once
// A datagram network in memory, for tests: its endpoints are transports
// (transport.h) with addresses of their own, its links drop, delay,
// duplicate and reorder datagrams as told, every chance drawn from one
// seed, and its clock moves only when the test steps it. Waiting on an
// endpoint never sleeps. The network and all its endpoints are used from
// one thread.

#include "transport.h"
#include "types.h"

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

// How one direction of a link treats the datagrams that cross it.
struct LinkConditions
{
	f32 loss = 0.0f;      // chance that a datagram is dropped, 0..1
	f32 latency_s = 0.0f; // delay of every datagram, seconds
	f32 jitter_s = 0.0f;  // a further delay of up to this much, uniform, seconds
	f32 duplicate = 0.0f; // chance that a datagram arrives twice, each copy delayed on its own
	// Chance that a datagram is held back a further reorder_delay_s, so
	// that those sent after it overtake it.
	f32 reorder = 0.0f;
	f32 reorder_delay_s = 0.1f;
};

class SimEndpoint;

class SimNetwork
{
public:
	// What became of the datagrams handed to the network, counted per
	// datagram (a duplicate's copy counts as delivered or dropped too).
	struct Counters
	{
		u64 sent = 0;       // taken by the network (not refused)
		u64 delivered = 0;  // put in the receiving endpoint's queue
		u64 dropped = 0;    // lost on the link, to a full queue, or to no one there
		u64 duplicated = 0; // further copies made
		u64 refused = 0;    // refused at the send, with an error number
	};

	explicit SimNetwork(u32 seed);
	// Every endpoint must be gone first.
	~SimNetwork();
	SimNetwork(const SimNetwork &) = delete;
	SimNetwork &operator=(const SimNetwork &) = delete;

	// A new endpoint at the IPv4 address `ip`, not bound yet (it takes a
	// port with Bind, or at its first send). The network must outlive it.
	std::unique_ptr<SimEndpoint> open(u32 ip = 0x7F000001);

	// The conditions of every link that has none of its own.
	void setConditions(const LinkConditions &conditions);
	// The conditions of datagrams from `from` to `to` (one direction).
	void setLinkConditions(const Address &from, const Address &to,
			const LinkConditions &conditions);
	// Sends to `to` are refused with the error number `error` (as EPERM
	// from a firewall); 0 lets them go again. A send to port 0 is always
	// refused with EINVAL, as the system does.
	void refuseSendsTo(const Address &to, int error);

	// Moves the clock on by `dtime` seconds and delivers every datagram
	// whose time has come, in the order of their times.
	void step(f32 dtime);
	// Seconds since the network was made.
	f64 now() const { return m_now_us / 1e6; }
	// Datagrams on their way, not yet delivered.
	u32 inFlight() const { return (u32)m_in_flight.size(); }
	const Counters &counters() const { return m_counters; }

private:
	friend class SimEndpoint;

	struct Datagram
	{
		Address from, to;
		std::vector<u8> bytes;
	};

	// 0 when the datagram was taken, else the error number of the refusal.
	int send(SimEndpoint &from, const OutgoingDatagram &d);
	void deliver(Datagram &d);
	// Takes a free port of `ip` for the endpoint; 0 when none is left.
	u16 bind(SimEndpoint *endpoint, u32 ip, u16 port);
	void forget(SimEndpoint *endpoint);
	const LinkConditions &conditions(const Address &from, const Address &to) const;
	// True with probability p; draws nothing when p is 0 or less.
	bool chance(f32 p);
	// A draw in [0, 1): 24 bits of the generator, not a library
	// distribution, so that one seed gives the same network with every
	// standard library.
	f32 uniform();
	// A delay of `seconds` in whole microseconds, at least 0.
	static u64 microseconds(f32 seconds);

	std::mt19937 m_rng;
	u64 m_now_us = 0;
	// In flight by (due time in microseconds, order sent): equal times are
	// delivered in the order they were sent.
	std::map<std::pair<u64, u64>, Datagram> m_in_flight;
	u64 m_sends = 0;
	std::map<Address, SimEndpoint *> m_bound; // not owned
	std::map<u32, u16> m_next_port; // per IPv4 address, the next port Bind(0) tries
	u32 m_open = 0; // endpoints alive
	LinkConditions m_conditions;
	std::map<std::pair<Address, Address>, LinkConditions> m_links;
	std::map<Address, int> m_refused;
	Counters m_counters;
};

// One endpoint of a SimNetwork; made by SimNetwork::open.
class SimEndpoint : public Transport
{
public:
	~SimEndpoint() override;

	// Its address; the port is 0 until it is bound.
	const Address &address() const { return m_address; }
	// Datagrams delivered and not read yet.
	u32 waiting() const { return (u32)m_queue.size(); }

	// Throws SocketException "Failed to bind socket" when the port is
	// taken, no port is free, or the endpoint is bound already.
	void Bind(u16 port) override;
	u16 GetLocalPort() const override { return m_address.getPort(); }
	u32 SendMany(const OutgoingDatagram *datagrams, u32 count, int *errors = nullptr) override;
	// Never waits: takes what was delivered, whatever `wait_ms` says.
	u32 ReceiveWaiting(DatagramBatch &batch, int wait_ms = 0) override;
	// Never waits: whether something was delivered.
	bool WaitData(int ms) override;
	// The queue of delivered datagrams holds at most `bytes` (0: no bound,
	// as before the first call); what arrives beyond is dropped.
	int SetBufferSizes(int bytes) override;
	int GetHandle() const override { return -1; }

private:
	friend class SimNetwork;
	SimEndpoint(SimNetwork *network, u32 ip);

	SimNetwork *m_network; // not owned; outlives the endpoint
	Address m_address;
	bool m_bound = false;
	std::deque<SimNetwork::Datagram> m_queue; // delivered, oldest first
	size_t m_queue_bytes = 0;
	size_t m_queue_bytes_max = 0;
};
