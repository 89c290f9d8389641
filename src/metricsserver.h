#pragma once
// The metrics endpoint: a small HTTP server on a TCP port of its own, on a
// thread of its own, that answers GET /metrics with the text a callback
// makes and everything else with an error. It serves at most
// METRICS_CONNECTIONS_MAX connections at a time, one request each, and
// closes one that has not sent its whole request (or taken its answer)
// within METRICS_REQUEST_TIMEOUT_S: no client can hold it, or the game
// server behind it, for long.

#include "types.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

const int METRICS_CONNECTIONS_MAX = 4;
const double METRICS_REQUEST_TIMEOUT_S = 5.0;

// Reads "PORT" (loopback) or "ADDRESS:PORT", ADDRESS an IPv4 address or
// "localhost", into an IPv4 address in host order and a port. False with
// why when it is neither.
bool parse_listen_address(const std::string &text, u32 &address, u16 &port, std::string &why);

class MetricsServer
{
public:
	// Binds and listens at address:port (port 0: the system chooses) and
	// starts the thread; null with why when it cannot bind. body makes the
	// text of each answer on the server's thread and must be safe to call
	// from it (not owned: the caller keeps what it refers to alive until
	// the server is destroyed).
	static std::unique_ptr<MetricsServer> start(u32 address, u16 port,
			std::function<std::string()> body, std::string &why);
	// Stops the thread and closes every connection.
	~MetricsServer();
	MetricsServer(const MetricsServer &) = delete;
	MetricsServer &operator=(const MetricsServer &) = delete;

	// The bound port.
	u16 port() const { return m_port; }

private:
	MetricsServer(int listen_fd, int wake_fd, u16 port, std::function<std::string()> body);
	void run();

	int m_listen_fd;
	int m_wake_fd; // an eventfd that the destructor writes to stop the thread
	u16 m_port;
	std::function<std::string()> m_body;
	std::thread m_thread; // last: started once the rest is made
};
