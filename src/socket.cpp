#include "socket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

bool g_sockets_initialized = false;

void sockets_init()
{
	g_sockets_initialized = true;
}

void sockets_cleanup()
{
}

void Address::Resolve(const char *name)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	struct addrinfo *result = nullptr;
	if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
		if (result != nullptr)
			freeaddrinfo(result);
		throw ResolveError("");
	}
	const struct sockaddr_in *sa = (const struct sockaddr_in *)result->ai_addr;
	m_address = ntohl(sa->sin_addr.s_addr);
	freeaddrinfo(result);
}

void Address::print(std::ostream *s) const
{
	(*s) << ((m_address >> 24) & 0xff) << "." << ((m_address >> 16) & 0xff) << "."
		 << ((m_address >> 8) & 0xff) << "." << (m_address & 0xff) << ":" << m_port;
}

void Address::print() const
{
	print(&std::cout);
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
	struct sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(destination.getAddress());
	address.sin_port = htons(destination.getPort());
	ssize_t sent = sendto(m_handle, data, size < 0 ? 0 : (size_t)size, 0,
			(const struct sockaddr *)&address, sizeof(address));
	if (sent != size)
		throw SendFailedException("Failed to send packet");
}

bool UDPSocket::WaitData(int ms)
{
	if (ms < 0)
		ms = 0;
	fd_set readset;
	FD_ZERO(&readset);
	FD_SET(m_handle, &readset);
	struct timeval tv;
	tv.tv_sec = ms / 1000;
	tv.tv_usec = (ms % 1000) * 1000;
	int result = select(m_handle + 1, &readset, nullptr, nullptr, &tv);
	// A signal that interrupts the wait (a stop request, a profiler's
	// timer) is no failure of the socket: report nothing ready, and the
	// caller simply waits again on its next pass.
	if (result < 0 && errno == EINTR)
		return false;
	if (result < 0)
		throw SocketException("Select failed");
	return result != 0 && FD_ISSET(m_handle, &readset);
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
