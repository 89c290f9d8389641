#pragma once
// UDP sockets, the real transport (transport.h). A socket is used by one
// thread at a time, that of the connection that owns it.

#include "exceptions.h"
#include "transport.h"
#include "types.h"

#include <memory>

// Set once by sockets_init at start-up, before any socket or thread exists.
extern bool g_sockets_initialized;

void sockets_init();
// Counterpart of sockets_init; there is nothing to release on this platform.
void sockets_cleanup();

// One blocking IPv4 UDP socket; waiting is done by WaitData, or by
// ReceiveWaiting when it is given a wait. Used by one thread at a time; the
// owner serialises all calls.
class UDPSocket : public Transport
{
public:
	// Throws SocketException "Sockets not initialized" before sockets_init,
	// or "Failed to create socket".
	UDPSocket();
	~UDPSocket() override;
	UDPSocket(const UDPSocket &) = delete;
	UDPSocket &operator=(const UDPSocket &) = delete;

	// Binds to every local interface; port 0 lets the system choose.
	// Throws SocketException "Failed to bind socket".
	void Bind(u16 port) override;
	// The bound local port (the one the system chose after Bind(0)), or 0.
	u16 GetLocalPort() const override;

	// Sends one datagram; throws SendFailedException unless all of it went.
	void Send(const Address &destination, const void *data, int size);

	// Waits up to `timeout_ms` (the one set with setTimeoutMs) for a datagram
	// and receives at most `size` bytes of it (a longer one is cut). Returns
	// the byte count and the source in `sender`, or -1 when nothing came.
	int Receive(Address &sender, void *data, int size);

	int GetHandle() const override { return m_handle; }
	void setTimeoutMs(int timeout_ms) { m_timeout_ms = timeout_ms; }
	int getTimeoutMs() const { return m_timeout_ms; }

	// True when a datagram is ready within `ms` milliseconds; false when the
	// time passed or a signal cut the wait short. Throws SocketException
	// "Select failed" when the wait itself fails.
	bool WaitData(int ms) override;

	// Sends every datagram in as few system calls as the system allows.
	// Never throws: returns how many of them the system refused (each
	// refused one is skipped and the rest still go).
	// When `errors` is given, errors[i] is 0 for a datagram that went and
	// the system's error number (errno) for one it refused.
	// Up to UIO_MAXIOV (1024) messages go in one system call, so a batch of
	// that many datagrams to distinct peers costs one.
	u32 SendMany(const OutgoingDatagram *datagrams, u32 count, int *errors = nullptr) override;
	// The sending system calls (sendmmsg) made so far, for measurements.
	u64 getSendCalls() const { return m_send_calls; }
	// Reads the datagrams that are waiting now, up to the batch's capacity,
	// without waiting. One longer than the batch's slot size is discarded
	// whole rather than cut. Returns the number read (also batch.count()).
	// With `wait_ms` above 0 it first waits that long for one to come, in
	// the same system call (to the system's clock tick, which may round it
	// up); a signal ends the wait with nothing read.
	u32 ReceiveWaiting(DatagramBatch &batch, int wait_ms = 0) override;

	// Asks the system for `bytes` of receive and of send buffer, so bursts
	// are queued instead of dropped; the system may grant less. Returns the
	// receive buffer it granted, in bytes.
	int SetBufferSizes(int bytes) override;

private:
	struct ReceiveHeaders; // the system's message headers, kept out of this header
	struct SendHeaders;

	int m_handle;
	int m_timeout_ms;
	// Cleared for good when the system refuses segmentation offload.
	bool m_segmentation = true;
	// The receive time-out last given to the system, ms; 0 for none yet.
	int m_receive_wait_ms = 0;
	// Built at the first ReceiveWaiting, for batches of up to its capacity.
	std::unique_ptr<ReceiveHeaders> m_receive;
	// Built at the first SendMany, grown to the largest batch since.
	std::unique_ptr<SendHeaders> m_send;
	u64 m_send_calls = 0;
};
