#pragma once
// What the connection needs from the network under it: an endpoint bound to
// an address that sends batches of datagrams and reads the ones waiting.
// UDPSocket (socket.h) is the real one; SimNetwork (simnetwork.h) gives
// endpoints of a network in memory for tests. Addresses and batches are
// plain values shared by both.

#include "types.h"

#include <ostream>
#include <vector>

// An IPv4 endpoint, both parts in host byte order (127.0.0.1 is 0x7F000001).
class Address
{
public:
	// Assign both fields before use; they start at 0.0.0.0:0.
	Address() {}
	Address(u32 address, u16 port) : m_address(address), m_port(port) {}
	// The four dotted octets, most significant first (0..255 each).
	Address(u32 a, u32 b, u32 c, u32 d, u16 port)
		: m_address(a << 24 | b << 16 | c << 8 | d), m_port(port)
	{
	}

	bool operator==(const Address &other) const
	{
		return m_address == other.m_address && m_port == other.m_port;
	}
	bool operator!=(const Address &other) const { return !(*this == other); }
	// Any strict order (by address, then port), for maps keyed by address.
	bool operator<(const Address &other) const
	{
		return m_address != other.m_address ? m_address < other.m_address : m_port < other.m_port;
	}

	// Looks up a dotted quad or a host name and stores its first IPv4
	// address; the port is kept. "localhost" and names under ".localhost"
	// (any case, an optional final dot) are 127.0.0.1 without a lookup.
	// Throws ResolveError and changes nothing when the lookup fails.
	void Resolve(const char *name);

	u32 getAddress() const { return m_address; }
	u16 getPort() const { return m_port; }
	void setAddress(u32 address) { m_address = address; }
	void setPort(u16 port) { m_port = port; }

	// Writes "a.b.c.d:port" without a line end (standard output by default).
	void print(std::ostream *s) const;
	void print() const;

private:
	u32 m_address = 0;
	u16 m_port = 0;
};

// One datagram to send: the bytes stay owned by the caller.
struct OutgoingDatagram
{
	Address destination;
	const u8 *data;
	u32 size;
};

// Room for a batch of received datagrams of at most slot_size bytes each,
// reused from one read to the next; a transport's ReceiveWaiting fills it.
class DatagramBatch
{
public:
	DatagramBatch(u32 slots, u32 slot_size);
	DatagramBatch(const DatagramBatch &) = delete;
	DatagramBatch &operator=(const DatagramBatch &) = delete;

	u32 capacity() const { return m_slots; }
	u32 slotSize() const { return m_slot_size; }
	// The datagrams of the last read, 0 .. count() - 1.
	u32 count() const { return m_count; }
	const u8 *data(u32 i) const { return &m_storage[(size_t)i * m_slot_size]; }
	u32 size(u32 i) const { return m_sizes[i]; }
	const Address &sender(u32 i) const { return m_senders[i]; }

	// For transports. A read starts with clear; slot(i) is the room of
	// slot i (i < capacity(), slotSize() bytes); commit takes the datagram
	// of `size` bytes written at slot(count()) as the next one.
	void clear() { m_count = 0; }
	u8 *slot(u32 i) { return &m_storage[(size_t)i * m_slot_size]; }
	void commit(u32 size, const Address &sender);
	// Copies a datagram in as the next one; false, and nothing taken, when
	// the batch is full or the datagram longer than a slot.
	bool push(const Address &sender, const u8 *data, u32 size);

private:
	u32 m_slots;
	u32 m_slot_size;
	u32 m_count = 0;
	std::vector<u8> m_storage; // slot i at i * m_slot_size
	std::vector<u32> m_sizes;
	std::vector<Address> m_senders;
};

// One endpoint of a datagram network. Used by one thread at a time, that of
// the connection that owns it.
class Transport
{
public:
	virtual ~Transport() = default;

	// Takes `port` of the endpoint's address (0: the transport chooses).
	// Throws SocketException "Failed to bind socket" when it cannot.
	virtual void Bind(u16 port) = 0;
	// The bound local port (the one chosen after Bind(0)), or 0.
	virtual u16 GetLocalPort() const = 0;

	// Sends every datagram. Never throws: returns how many were refused
	// (each refused one is skipped and the rest still go). When `errors`
	// is given, errors[i] is 0 for a datagram that went and the error
	// number (errno) of the refusal for one that did not.
	virtual u32 SendMany(const OutgoingDatagram *datagrams, u32 count, int *errors = nullptr) = 0;
	// Reads the datagrams that are waiting now, up to the batch's capacity;
	// one longer than the batch's slot size is discarded whole. With
	// `wait_ms` above 0 it may first wait up to that long for one to come.
	// Returns the number read (also batch.count()).
	virtual u32 ReceiveWaiting(DatagramBatch &batch, int wait_ms = 0) = 0;
	// True when a datagram is ready within `ms` milliseconds.
	virtual bool WaitData(int ms) = 0;

	// Asks for `bytes` of receive and of send buffer; returns the receive
	// buffer granted, in bytes.
	virtual int SetBufferSizes(int bytes) = 0;
	// A descriptor that polls readable when a datagram waits, for a caller
	// that waits on many endpoints at once; -1 for one that has none.
	virtual int GetHandle() const = 0;
};
