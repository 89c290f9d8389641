/*
 * Carries datagrams between endpoints in memory, under a clock that the caller moves. SendMany
 * hands each datagram to the network, which refuses it, loses it, delivers it at once or files it
 * under its due time; step moves the clock and puts the due ones in the receivers' queues, where
 * ReceiveWaiting takes them. The map of bound addresses joins the two classes: binding adds an
 * endpoint, deliver looks it up, and its destructor removes it.
 */
#include "simnetwork.h"

#include "exceptions.h"

#include <cassert>
#include <cerrno>
#include <cmath>

namespace
{
// Where Bind(0) starts choosing, as the system's ephemeral range does.
const u16 FIRST_CHOSEN_PORT = 49152;
} // namespace

SimNetwork::SimNetwork(u32 seed) : m_rng(seed)
{
}

SimNetwork::~SimNetwork()
{
	assert(m_open == 0);
}

std::unique_ptr<SimEndpoint> SimNetwork::open(u32 ip)
{
	m_open++;
	return std::unique_ptr<SimEndpoint>(new SimEndpoint(this, ip));
}

void SimNetwork::setConditions(const LinkConditions &conditions)
{
	m_conditions = conditions;
}

void SimNetwork::setLinkConditions(const Address &from, const Address &to,
		const LinkConditions &conditions)
{
	m_links[std::make_pair(from, to)] = conditions;
}

void SimNetwork::refuseSendsTo(const Address &to, int error)
{
	if (error == 0)
		m_refused.erase(to);
	else
		m_refused[to] = error;
}

const LinkConditions &SimNetwork::conditions(const Address &from, const Address &to) const
{
	// A link's own conditions replace the general ones whole: a field left at its default there
	// does not fall back to m_conditions.
	auto link = m_links.find(std::make_pair(from, to));
	return link != m_links.end() ? link->second : m_conditions;
}

bool SimNetwork::chance(f32 p)
{
	return p > 0.0f && uniform() < p;
}

f32 SimNetwork::uniform()
{
	// 24 bits fit an f32 exactly, so the largest draw is 16777215 / 16777216 and never rounds up
	// to 1; chance(1) is therefore always true.
	return (f32)(m_rng() >> 8) * (1.0f / 16777216.0f);
}

u64 SimNetwork::microseconds(f32 seconds)
{
	return seconds > 0.0f ? (u64)std::llround((f64)seconds * 1e6) : 0;
}

int SimNetwork::send(SimEndpoint &from, const OutgoingDatagram &d)
{
	auto refused = m_refused.find(d.destination);
	int error = d.destination.getPort() == 0 ? EINVAL
			: refused != m_refused.end() ? refused->second : 0;
	if (error != 0) {
		m_counters.refused++;
		return error;
	}
	m_counters.sent++;
	const LinkConditions &c = conditions(from.m_address, d.destination);
	// The draws have a fixed order: loss, duplicate, then jitter and reorder for each copy.
	// Changing it changes what a given seed does. A loss returns 0, so the sender isn't told.
	if (chance(c.loss)) {
		m_counters.dropped++;
		return 0;
	}
	int copies = chance(c.duplicate) ? 2 : 1;
	m_counters.duplicated += copies - 1;
	for (int i = 0; i < copies; i++) {
		Datagram datagram{from.m_address, d.destination, std::vector<u8>(d.data, d.data + d.size)};
		// With latency 0.05, jitter 0.02 and a draw of 0.5 the delay is 50000 + 10000 = 60000
		// microseconds; a reorder hit adds 100000 at the default reorder_delay_s.
		u64 delay = microseconds(c.latency_s);
		if (c.jitter_s > 0.0f)
			delay += microseconds(c.jitter_s * uniform());
		if (chance(c.reorder))
			delay += microseconds(c.reorder_delay_s);
		// Without a delay it is there before the send returns, as on
		// loopback.
		if (delay == 0)
			deliver(datagram);
		else
			m_in_flight.emplace(std::make_pair(m_now_us + delay, m_sends++), std::move(datagram));
	}
	return 0;
}

void SimNetwork::deliver(Datagram &d)
{
	// Looked up on arrival: an endpoint gone meanwhile gets nothing, and
	// one bound since gets what was on its way there.
	auto to = m_bound.find(d.to);
	if (to == m_bound.end()) {
		m_counters.dropped++;
		return;
	}
	SimEndpoint &endpoint = *to->second;
	// A datagram that fills the queue exactly still fits: with a bound of 1000 and 900 bytes
	// waiting, 100 more go in and 101 are dropped.
	if (endpoint.m_queue_bytes_max != 0 &&
			endpoint.m_queue_bytes + d.bytes.size() > endpoint.m_queue_bytes_max) {
		m_counters.dropped++;
		return;
	}
	endpoint.m_queue_bytes += d.bytes.size();
	endpoint.m_queue.push_back(std::move(d));
	m_counters.delivered++;
}

void SimNetwork::step(f32 dtime)
{
	m_now_us += microseconds(dtime);
	while (!m_in_flight.empty() && m_in_flight.begin()->first.first <= m_now_us) {
		Datagram d = std::move(m_in_flight.begin()->second);
		m_in_flight.erase(m_in_flight.begin());
		deliver(d);
	}
}

u16 SimNetwork::bind(SimEndpoint *endpoint, u32 ip, u16 port)
{
	if (port == 0) {
		u16 &next = m_next_port[ip];
		for (u32 tries = 0; tries < 65536 && port == 0; tries++) {
			if (next < FIRST_CHOSEN_PORT)
				next = FIRST_CHOSEN_PORT;
			if (m_bound.count(Address(ip, next)) == 0)
				port = next;
			// next is 16 bits wide: after 65535 it wraps to 0, and the next try raises it to
			// FIRST_CHOSEN_PORT again.
			next++;
		}
		if (port == 0)
			return 0;
	} else if (m_bound.count(Address(ip, port)) != 0) {
		return 0;
	}
	m_bound[Address(ip, port)] = endpoint;
	return port;
}

void SimNetwork::forget(SimEndpoint *endpoint)
{
	// An endpoint never bound has no entry to remove. Datagrams in flight to a bound one stay in
	// flight; deliver settles them when they fall due.
	if (endpoint->m_bound)
		m_bound.erase(endpoint->m_address);
	m_open--;
}

SimEndpoint::SimEndpoint(SimNetwork *network, u32 ip) : m_network(network), m_address(ip, 0)
{
}

SimEndpoint::~SimEndpoint()
{
	m_network->forget(this);
}

void SimEndpoint::Bind(u16 port)
{
	u16 bound = m_bound ? 0 : m_network->bind(this, m_address.getAddress(), port);
	if (bound == 0)
		throw SocketException("Failed to bind socket");
	m_address.setPort(bound);
	m_bound = true;
}

u32 SimEndpoint::SendMany(const OutgoingDatagram *datagrams, u32 count, int *errors)
{
	// An endpoint that sends before it is bound gets a port, as a socket
	// does from the system.
	if (!m_bound) {
		u16 port = m_network->bind(this, m_address.getAddress(), 0);
		m_address.setPort(port);
		m_bound = port != 0;
	}
	u32 refused = 0;
	for (u32 i = 0; i < count; i++) {
		int error = m_bound ? m_network->send(*this, datagrams[i]) : EADDRNOTAVAIL;
		if (errors != nullptr)
			errors[i] = error;
		if (error != 0)
			refused++;
	}
	return refused;
}

u32 SimEndpoint::ReceiveWaiting(DatagramBatch &batch, int)
{
	batch.clear();
	while (!m_queue.empty() && batch.count() < batch.capacity()) {
		const SimNetwork::Datagram &d = m_queue.front();
		// One longer than a slot is discarded whole, as by the socket.
		batch.push(d.from, d.bytes.data(), (u32)d.bytes.size());
		// The size is taken off before pop_front, which destroys what d refers to. Datagrams
		// beyond the batch's capacity wait for the next call.
		m_queue_bytes -= d.bytes.size();
		m_queue.pop_front();
	}
	return batch.count();
}

bool SimEndpoint::WaitData(int)
{
	return !m_queue.empty();
}

int SimEndpoint::SetBufferSizes(int bytes)
{
	// A negative size also means no bound. Datagrams already queued stay, even when they exceed a
	// new, smaller one.
	m_queue_bytes_max = bytes > 0 ? (size_t)bytes : 0;
	return bytes;
}
