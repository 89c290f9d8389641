#pragma once
// IPv4 addresses and UDP sockets. An address is a plain value; a socket is
// used by one thread at a time, that of the connection that owns it.

#include "exceptions.h"
#include "types.h"

#include <memory>
#include <ostream>
#include <vector>

// Set once by sockets_init at start-up, before any socket or thread exists.
extern bool g_sockets_initialized;

void sockets_init();
// Counterpart of sockets_init; there is nothing to release on this platform.
void sockets_cleanup();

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
// reused from one read to the next; ReceiveWaiting fills it.
class DatagramBatch
{
public:
	DatagramBatch(u32 slots, u32 slot_size);
	DatagramBatch(const DatagramBatch &) = delete;
	DatagramBatch &operator=(const DatagramBatch &) = delete;
	~DatagramBatch();

	u32 capacity() const { return m_slots; }
	u32 slotSize() const { return m_slot_size; }
	// The datagrams of the last read, 0 .. count() - 1.
	u32 count() const { return m_count; }
	const u8 *data(u32 i) const { return &m_storage[i * m_slot_size]; }
	u32 size(u32 i) const { return m_sizes[i]; }
	const Address &sender(u32 i) const { return m_senders[i]; }

private:
	friend class UDPSocket;
	struct Headers; // the system's message headers, kept out of this header

	u32 m_slots;
	u32 m_slot_size;
	u32 m_count = 0;
	std::vector<u8> m_storage; // slot i at i * m_slot_size
	std::vector<u32> m_sizes;
	std::vector<Address> m_senders;
	std::unique_ptr<Headers> m_headers;
};

// One blocking IPv4 UDP socket; waiting is done by WaitData, or by
// ReceiveWaiting when it is given a wait. Used by one thread at a time; the
// owner serialises all calls.
class UDPSocket
{
public:
	// Throws SocketException "Sockets not initialized" before sockets_init,
	// or "Failed to create socket".
	UDPSocket();
	~UDPSocket();
	UDPSocket(const UDPSocket &) = delete;
	UDPSocket &operator=(const UDPSocket &) = delete;

	// Binds to every local interface; port 0 lets the system choose.
	// Throws SocketException "Failed to bind socket".
	void Bind(u16 port);
	// The bound local port (the one the system chose after Bind(0)), or 0.
	u16 GetLocalPort() const;

	// Sends one datagram; throws SendFailedException unless all of it went.
	void Send(const Address &destination, const void *data, int size);

	// Waits up to `timeout_ms` (the one set with setTimeoutMs) for a datagram
	// and receives at most `size` bytes of it (a longer one is cut). Returns
	// the byte count and the source in `sender`, or -1 when nothing came.
	int Receive(Address &sender, void *data, int size);

	int GetHandle() const { return m_handle; }
	void setTimeoutMs(int timeout_ms) { m_timeout_ms = timeout_ms; }
	int getTimeoutMs() const { return m_timeout_ms; }

	// True when a datagram is ready within `ms` milliseconds; false when the
	// time passed or a signal cut the wait short. Throws SocketException
	// "Select failed" when the wait itself fails.
	bool WaitData(int ms);

	// Sends every datagram in as few system calls as the system allows.
	// Never throws: returns how many of them the system refused (each
	// refused one is skipped and the rest still go).
	// When `errors` is given, errors[i] is 0 for a datagram that went and
	// the system's error number (errno) for one it refused.
	u32 SendMany(const OutgoingDatagram *datagrams, u32 count, int *errors = nullptr);
	// Reads the datagrams that are waiting now, up to the batch's capacity,
	// without waiting. One longer than the batch's slot size is discarded
	// whole rather than cut. Returns the number read (also batch.count()).
	// With `wait_ms` above 0 it first waits that long for one to come, in
	// the same system call (to the system's clock tick, which may round it
	// up); a signal ends the wait with nothing read.
	u32 ReceiveWaiting(DatagramBatch &batch, int wait_ms = 0);

	// Asks the system for `bytes` of receive and of send buffer, so bursts
	// are queued instead of dropped; the system may grant less. Returns the
	// receive buffer it granted, in bytes.
	int SetBufferSizes(int bytes);

private:
	int m_handle;
	int m_timeout_ms;
	// Cleared for good when the system refuses segmentation offload.
	bool m_segmentation = true;
	// The receive time-out last given to the system, ms; 0 for none yet.
	int m_receive_wait_ms = 0;
};
