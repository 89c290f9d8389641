/*
 * Serves the metrics text over HTTP from one thread that waits in poll() on a wake-up descriptor,
 * the listening socket and its clients. A client moves from reading its request to sending its
 * answer, and is then closed and dropped from the list. Setting up the sockets happens in the
 * caller's thread, so that a failure can be reported before the serving thread exists.
 */
#include "metricsserver.h"

#include "httprequest.h"
#include "metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace
{

// A steady clock, so that setting the system's time does not move a deadline.
typedef std::chrono::steady_clock Clock;

// One client's connection: its request as it comes, then its answer as it
// goes out.
struct Client
{
	int fd;
	// Set once at accept; progress does not extend it, so request and answer share the one span.
	Clock::time_point deadline;
	HttpRequestParser parser;
	// Empty while the request is still being read; filling it is what turns the client from
	// reading to sending.
	std::string answer;
	size_t sent = 0;
};

// Only marks the entry: run() erases it after its pass, since positions in the list must match the
// poll list until then.
void close_client(Client &c)
{
	close(c.fd);
	c.fd = -1;
}

// Sends what the socket takes of the answer; false when the client is done
// with (all sent, or the socket failed).
bool send_answer(Client &c)
{
	while (c.sent < c.answer.size()) {
		ssize_t n = send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent,
				MSG_NOSIGNAL | MSG_DONTWAIT);
		// A full socket buffer is no failure: true keeps the client, and c.sent remembers where to
		// go on.
		if (n < 0)
			return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
		c.sent += (size_t)n;
	}
	// Done: the rest of what the client sends is not read, and the close
	// says so.
	shutdown(c.fd, SHUT_WR);
	return false;
}

} // namespace

bool parse_listen_address(const std::string &text, u32 &address, u16 &port, std::string &why)
{
	std::string host = "127.0.0.1", number = text;
	size_t colon = text.rfind(':');
	if (colon != std::string::npos) {
		host = text.substr(0, colon);
		number = text.substr(colon + 1);
	}
	if (host == "localhost")
		host = "127.0.0.1";
	in_addr a;
	if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
		why = "'" + host + "' is no IPv4 address";
		return false;
	}
	unsigned long value = 0;
	// Five digits at most keep strtoul from overflowing; 65536 still gets through here and is
	// refused by the range check.
	bool digits = !number.empty() && number.size() <= 5 &&
			number.find_first_not_of("0123456789") == std::string::npos;
	if (digits)
		value = strtoul(number.c_str(), nullptr, 10);
	if (!digits || value > 65535) {
		why = "'" + number + "' is no port from 0 to 65535";
		return false;
	}
	address = ntohl(a.s_addr);
	port = (u16)value;
	return true;
}

std::unique_ptr<MetricsServer> MetricsServer::start(u32 address, u16 port,
		std::function<std::string()> body, std::string &why)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		why = strerror(errno);
		return nullptr;
	}
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(address);
	sa.sin_port = htons(port);
	socklen_t len = sizeof(sa);
	if (bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 16) != 0 ||
			getsockname(fd, (sockaddr *)&sa, &len) != 0) {
		// Taken before close(), which may change errno.
		why = strerror(errno);
		close(fd);
		return nullptr;
	}
	int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (wake < 0) {
		why = strerror(errno);
		close(fd);
		return nullptr;
	}
	return std::unique_ptr<MetricsServer>(
			new MetricsServer(fd, wake, ntohs(sa.sin_port), std::move(body)));
}

MetricsServer::MetricsServer(int listen_fd, int wake_fd, u16 port, std::function<std::string()> body)
	: m_listen_fd(listen_fd), m_wake_fd(wake_fd), m_port(port), m_body(std::move(body)),
	  m_thread([this] { run(); })
{
}

MetricsServer::~MetricsServer()
{
	// The thread still polls both descriptors, so it is woken and joined before they are closed.
	eventfd_write(m_wake_fd, 1);
	m_thread.join();
	close(m_listen_fd);
	close(m_wake_fd);
}

void MetricsServer::run()
{
	std::vector<Client> clients;
	std::vector<pollfd> fds;
	struct CloseAll
	{
		std::vector<Client> &clients;
		~CloseAll()
		{
			for (Client &c : clients)
				close(c.fd);
		}
	} close_all{clients};
	for (;;) {
		fds.clear();
		// The order is relied on below: wake-up first, listening socket second, client i at i + 2.
		fds.push_back({m_wake_fd, POLLIN, 0});
		fds.push_back({m_listen_fd, POLLIN, 0});
		Clock::time_point now = Clock::now(), next = now + std::chrono::seconds(60);
		for (const Client &c : clients) {
			fds.push_back({c.fd, (short)(c.answer.empty() ? POLLIN : POLLOUT), 0});
			next = std::min(next, c.deadline);
		}
		int wait_ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
		// After EINTR every revents is still 0, so the pass finds no events.
		if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR)
			return;
		if (fds[0].revents != 0)
			return;
		now = Clock::now();
		for (size_t i = 0; i < clients.size(); i++) {
			Client &c = clients[i];
			short events = fds[i + 2].revents;
			if (now >= c.deadline) {
				close_client(c);
				continue;
			}
			if (c.answer.empty() && (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
				char buf[2048];
				ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
				if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
					close_client(c);
					continue;
				}
				if (n > 0 && c.parser.feed(buf, (size_t)n) != HttpRequestParser::NEED_MORE) {
					int status = metrics_status(c.parser.status(), c.parser.request());
					c.answer = http_response(status, METRICS_CONTENT_TYPE,
							status == 200 ? m_body() : std::string());
				}
			}
			// Tried at once, without waiting for POLLOUT: a short answer usually goes out in the
			// pass that completed the request.
			if (!c.answer.empty() && !send_answer(c))
				close_client(c);
		}
		clients.erase(std::remove_if(clients.begin(), clients.end(),
				[](const Client &c) { return c.fd < 0; }), clients.end());
		// New clients join only after the pass over the old ones, as they have no entry in fds
		// yet.
		if ((fds[1].revents & POLLIN) == 0)
			continue;
		// Every waiting connection is taken; those beyond the bound are told
		// at once, without a wait, and closed.
		for (;;) {
			int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
			if (fd < 0)
				break;
			if ((int)clients.size() >= METRICS_CONNECTIONS_MAX) {
				std::string busy = http_response(503, "", "");
				ssize_t ignored = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
				(void)ignored;
				close(fd);
				continue;
			}
			Client c;
			c.fd = fd;
			c.deadline = now + std::chrono::microseconds((long)(METRICS_REQUEST_TIMEOUT_S * 1e6));
			clients.push_back(std::move(c));
		}
	}
}
