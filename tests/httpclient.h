#pragma once
// A TCP client of the metrics endpoint on loopback, for the tests and the
// benchmarks: it sends bytes and reads the answer until the endpoint
// closes. Reads are bounded waits for an answer a working endpoint sends
// at once.

#include "types.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testutil
{

class HttpClient
{
public:
	explicit HttpClient(u16 port)
	{
		m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in sa = {};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sa.sin_port = htons(port);
		m_connected = connect(m_fd, (sockaddr *)&sa, sizeof(sa)) == 0;
	}
	~HttpClient() { close(m_fd); }
	HttpClient(const HttpClient &) = delete;
	HttpClient &operator=(const HttpClient &) = delete;

	bool connected() const { return m_connected; }
	void send(const std::string &bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
	// Everything until the endpoint closes the connection.
	std::string answer()
	{
		std::string text;
		char buf[8192];
		pollfd p = {m_fd, POLLIN, 0};
		while (poll(&p, 1, 30000) == 1) {
			ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
			if (n <= 0)
				break;
			text.append(buf, (size_t)n);
		}
		return text;
	}

private:
	int m_fd;
	bool m_connected = false;
};

// One request and its whole answer.
inline std::string http_get(u16 port,
		const std::string &request = "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n")
{
	HttpClient c(port);
	c.send(request);
	return c.answer();
}

} // namespace testutil
