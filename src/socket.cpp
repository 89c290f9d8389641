#include "socket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

bool g_sockets_initialized = false;

struct UDPSocket::ReceiveHeaders
{
	std::vector<struct mmsghdr> msgs;
	std::vector<struct iovec> iov;
	std::vector<struct sockaddr_in> addresses;
};

// One control message per sent message: its segment size.
union SegmentControl
{
	char buf[CMSG_SPACE(sizeof(u16))];
	struct cmsghdr align;
};

struct UDPSocket::SendHeaders
{
	std::vector<struct mmsghdr> msgs;
	std::vector<struct iovec> iov;
	std::vector<struct sockaddr_in> addresses;
	std::vector<SegmentControl> control;
	std::vector<u32> lengths; // datagrams in each message
};

namespace
{
struct sockaddr_in to_sockaddr(const Address &a)
{
	struct sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(a.getAddress());
	address.sin_port = htons(a.getPort());
	return address;
}

// Messages handed to the system per call: its own limit (UIO_MAXIOV). A
// broadcast to a thousand peers then costs one call, not one per peer.
const u32 SEND_BATCH_MAX = 1024;
} // namespace

void sockets_init()
{
	g_sockets_initialized = true;
}

void sockets_cleanup()
{
}

UDPSocket::UDPSocket()
{
	if (!g_sockets_initialized)
		throw SocketException("Sockets not initialized");
	m_handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	if (m_handle < 0)
		throw SocketException("Failed to create socket");
	m_timeout_ms = 0;
}

UDPSocket::~UDPSocket()
{
	close(m_handle);
}

void UDPSocket::Bind(u16 port)
{
	struct sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	address.sin_port = htons(port);
	if (bind(m_handle, (const struct sockaddr *)&address, sizeof(address)) < 0)
		throw SocketException("Failed to bind socket");
}

u16 UDPSocket::GetLocalPort() const
{
	struct sockaddr_in address;
	socklen_t length = sizeof(address);
	if (getsockname(m_handle, (struct sockaddr *)&address, &length) < 0)
		return 0;
	return ntohs(address.sin_port);
}

void UDPSocket::Send(const Address &destination, const void *data, int size)
{
	struct sockaddr_in address = to_sockaddr(destination);
	ssize_t sent = sendto(m_handle, data, size < 0 ? 0 : (size_t)size, 0,
			(const struct sockaddr *)&address, sizeof(address));
	if (sent != size)
		throw SendFailedException("Failed to send packet");
}

bool UDPSocket::WaitData(int ms)
{
	if (ms < 0)
		ms = 0;
	// poll, not select: select cannot watch a descriptor above FD_SETSIZE,
	// which a process with hundreds of connections reaches.
	struct pollfd fd;
	fd.fd = m_handle;
	fd.events = POLLIN;
	fd.revents = 0;
	int result = poll(&fd, 1, ms);
	// A signal that interrupts the wait (a stop request, a profiler's
	// timer) is no failure of the socket: report nothing ready, and the
	// caller simply waits again on its next pass.
	if (result < 0 && errno == EINTR)
		return false;
	if (result < 0)
		throw SocketException("Select failed");
	return result != 0 && (fd.revents & (POLLIN | POLLERR)) != 0;
}


namespace
{
// A run of datagrams to one destination handed to the system as one
// message that it cuts back into the same datagrams (segmentation
// offload): the way through the system's network stack is taken once for
// the run instead of once per datagram. Nothing changes on the wire.
const u32 SEGMENTS_MAX = 64;
const u32 SEGMENTED_BYTES_MAX = 60000;
// A shorter run goes as separate messages of the same call. The system's
// cutting costs more than it saves for a few datagrams: an answer and an
// acknowledgement sent as one segmented message reach a waiting receiver
// later (on loopback about 10 % of a small round trip) than as two.
const u32 SEGMENTS_MIN = 4;

// How many datagrams from `first` form one run: same destination, same
// size, except that the last may be shorter; 1 for a run too short to pay.
u32 run_length(const OutgoingDatagram *d, u32 first, u32 count)
{
	u32 n = 1;
	u32 bytes = d[first].size;
	while (first + n < count && n < SEGMENTS_MAX) {
		const OutgoingDatagram &next = d[first + n];
		if (next.destination != d[first].destination || next.size > d[first].size ||
				next.size == 0 || bytes + next.size > SEGMENTED_BYTES_MAX)
			break;
		bytes += next.size;
		n++;
		if (next.size < d[first].size)
			break;
	}
	return n < SEGMENTS_MIN ? 1 : n;
}
} // namespace

u32 UDPSocket::SendMany(const OutgoingDatagram *datagrams, u32 count, int *errors)
{
	if (errors != nullptr)
		std::fill(errors, errors + count, 0);
	if (count == 0)
		return 0;
	// Kept from call to call: a server sends thousands of datagrams a
	// second, and headers for a full batch are too large for the stack.
	if (m_send == nullptr)
		m_send.reset(new SendHeaders);
	SendHeaders &h = *m_send;
	u32 room = std::min(count, SEND_BATCH_MAX);
	if (h.msgs.size() < room) {
		h.msgs.resize(room);
		h.addresses.resize(room);
		h.control.resize(room);
		h.lengths.resize(room);
	}
	// A call's messages never hold more datagrams than are left to send.
	if (h.iov.size() < count)
		h.iov.resize(count);
	u32 refused = 0;
	u32 done = 0;
	// After a run was refused, its datagrams go one by one: if those pass,
	// the system cannot segment; if not, the destination was refused.
	u32 single_until = 0;
	bool probing = false;
	while (done < count) {
		// Up to SEND_BATCH_MAX messages, each a run or a single datagram.
		u32 n = 0, next = done, used_iov = 0;
		while (next < count && n < SEND_BATCH_MAX) {
			u32 run = m_segmentation && next >= single_until ? run_length(datagrams, next, count) : 1;
			memset(&h.msgs[n], 0, sizeof(h.msgs[n]));
			struct msghdr &m = h.msgs[n].msg_hdr;
			h.addresses[n] = to_sockaddr(datagrams[next].destination);
			m.msg_name = &h.addresses[n];
			m.msg_namelen = sizeof(h.addresses[n]);
			m.msg_iov = &h.iov[used_iov];
			m.msg_iovlen = run;
			for (u32 i = 0; i < run; i++) {
				h.iov[used_iov + i].iov_base = const_cast<u8 *>(datagrams[next + i].data);
				h.iov[used_iov + i].iov_len = datagrams[next + i].size;
			}
			if (run > 1) {
				m.msg_control = h.control[n].buf;
				m.msg_controllen = sizeof(h.control[n].buf);
				struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
				cm->cmsg_level = SOL_UDP;
				cm->cmsg_type = UDP_SEGMENT;
				cm->cmsg_len = CMSG_LEN(sizeof(u16));
				u16 segment = (u16)datagrams[next].size;
				memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
			}
			h.lengths[n] = run;
			used_iov += run;
			next += run;
			n++;
		}
		m_send_calls++;
		int sent = sendmmsg(m_handle, h.msgs.data(), n, 0);
		if (sent > 0) {
			if (probing)
				m_segmentation = false; // for good: one datagram at a time
			probing = false;
			for (int i = 0; i < sent; i++)
				done += h.lengths[i];
		} else if (sent < 0 && errno == EINTR) {
			continue;
		} else if (h.lengths[0] > 1) {
			single_until = done + h.lengths[0];
			probing = true;
		} else {
			probing = false;
			// The first datagram was refused (a destination the system
			// will not send to, a full buffer): skip it, send the others.
			if (errors != nullptr)
				errors[done] = sent < 0 ? errno : EIO;
			refused++;
			done++;
		}
	}
	return refused;
}

u32 UDPSocket::ReceiveWaiting(DatagramBatch &batch, int wait_ms)
{
	// Emptied first: a wait that ends with nothing read leaves no datagram
	// of the last read behind to be handled twice.
	batch.clear();
	// The wait and the read in one system call, not a poll and then the
	// read: a waiting receiver is woken straight into its read, and the
	// round trip of a small message loses a system call at each end.
	if (wait_ms > 0 && wait_ms != m_receive_wait_ms) {
		struct timeval tv;
		tv.tv_sec = wait_ms / 1000;
		tv.tv_usec = (wait_ms % 1000) * 1000;
		if (setsockopt(m_handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0) {
			m_receive_wait_ms = wait_ms;
		} else {
			if (!WaitData(wait_ms))
				return 0;
			wait_ms = 0;
		}
	}
	// The headers point into the batch's slots; a batch may differ from
	// the last one, and pointing them again costs little beside the call.
	if (m_receive == nullptr)
		m_receive.reset(new ReceiveHeaders);
	ReceiveHeaders &h = *m_receive;
	u32 slots = batch.capacity();
	if (h.msgs.size() < slots) {
		h.msgs.resize(slots);
		h.iov.resize(slots);
		h.addresses.resize(slots);
	}
	for (u32 i = 0; i < slots; i++) {
		memset(&h.msgs[i], 0, sizeof(h.msgs[i]));
		h.iov[i].iov_base = batch.slot(i);
		h.iov[i].iov_len = batch.slotSize();
		h.msgs[i].msg_hdr.msg_name = &h.addresses[i];
		h.msgs[i].msg_hdr.msg_namelen = sizeof(h.addresses[i]);
		h.msgs[i].msg_hdr.msg_iov = &h.iov[i];
		h.msgs[i].msg_hdr.msg_iovlen = 1;
	}
	int received;
	if (wait_ms > 0) {
		// Waits for the first datagram only, then takes what is there. A
		// signal or the time-out ends the wait: nothing came.
		received = recvmmsg(m_handle, h.msgs.data(), slots, MSG_WAITFORONE, nullptr);
	} else {
		do {
			received = recvmmsg(m_handle, h.msgs.data(), slots, MSG_DONTWAIT, nullptr);
		} while (received < 0 && errno == EINTR);
	}
	if (received <= 0)
		return 0;
	for (u32 i = 0; i < (u32)received; i++) {
		// A cut datagram would be read as a different, shorter one.
		if ((h.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0)
			continue;
		u32 slot = batch.count();
		if (slot != i)
			memmove(batch.slot(slot), batch.slot(i), h.msgs[i].msg_len);
		batch.commit(h.msgs[i].msg_len, Address(ntohl(h.addresses[i].sin_addr.s_addr),
				ntohs(h.addresses[i].sin_port)));
	}
	return batch.count();
}

int UDPSocket::SetBufferSizes(int bytes)
{
	// Ask politely first; a privileged process may go past the system's
	// ceiling for unprivileged ones.
	for (int option : {SO_RCVBUF, SO_SNDBUF}) {
		setsockopt(m_handle, SOL_SOCKET, option, &bytes, sizeof(bytes));
		int granted = 0;
		socklen_t length = sizeof(granted);
		getsockopt(m_handle, SOL_SOCKET, option, &granted, &length);
		// The system reports twice what it was asked for (its bookkeeping).
		if (granted / 2 < bytes) {
			int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
			setsockopt(m_handle, SOL_SOCKET, forced, &bytes, sizeof(bytes));
		}
	}
	int granted = 0;
	socklen_t length = sizeof(granted);
	getsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &granted, &length);
	return granted;
}

int UDPSocket::Receive(Address &sender, void *data, int size)
{
	if (!WaitData(m_timeout_ms))
		return -1;
	struct sockaddr_in address;
	socklen_t length = sizeof(address);
	ssize_t received = recvfrom(m_handle, data, size < 0 ? 0 : (size_t)size, 0,
			(struct sockaddr *)&address, &length);
	if (received < 0)
		return -1;
	sender = Address(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
	return (int)received;
}
