#pragma once
// A game client for tests, made of a bare connection that speaks the game
// protocol by hand, against a Server in this process or the real executable.
// Waits are bounded in real time: they wait for the other side to answer,
// never for game time to pass (that only moves through step and RunTimeouts).
// The bound only ends a wait that would never end; a loaded machine is far
// from it.

#include "connection.h"
#include "jthread.h"
#include "protocol.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace testutil
{

const double WAIT_BOUND_S = 60;

// Waits up to timeout_s seconds of real time for the condition.
inline bool eventually(const std::function<bool()> &condition, double timeout_s = WAIT_BOUND_S)
{
	auto deadline = std::chrono::steady_clock::now() +
			std::chrono::milliseconds((long)(timeout_s * 1000));
	while (std::chrono::steady_clock::now() < deadline) {
		if (condition())
			return true;
		sleep_ms(5);
	}
	return condition();
}

struct Message
{
	u16 command;
	std::vector<u8> bytes;
};

// A client made of a bare connection: it speaks the game protocol by hand.
class TestClient
{
public:
	// receive_timeout_ms: how long each receive waits on the socket; 0 makes
	// the waits below spin, for benchmarks.
	explicit TestClient(u16 port, int receive_timeout_ms = 5)
		: m_con(make_ready(con::PROTOCOL_ID), 512, 20.0f)
	{
		m_con.SetTimeoutMs(receive_timeout_ms);
		m_con.Connect(Address(127, 0, 0, 1, port));
	}
	// Over `transport` (a simulated network's endpoint), to `server`.
	TestClient(std::unique_ptr<Transport> transport, Address server)
		: m_con(con::PROTOCOL_ID, 512, 20.0f, std::move(transport))
	{
		m_con.Connect(server);
	}

	void send(SharedBuffer<u8> data, u8 channel, bool reliable)
	{
		m_con.Send(con::PEER_ID_SERVER, channel, data, reliable);
	}

	// Once the connection has its id, as the game's client does: a server
	// that validates addresses drops anything sent before. `tick` runs
	// between receives meanwhile. With no extensions offered it is a client
	// of the base protocol.
	void init(u8 version = SER_FMT_VER_HIGHEST, const char *name = "tester",
			const std::function<void()> &tick = {}, u8 extensions = 0)
	{
		waitConnected(tick);
		send(makeInitToServer(version, name, extensions), 0, false);
	}

	// Receives until the connection has its id.
	bool waitConnected(const std::function<void()> &tick = {})
	{
		return eventually([&] {
			if (tick)
				tick();
			pump();
			return m_con.Connected();
		});
	}

	// Receives until a message with the command arrives (kept messages of
	// other commands stay queued for later calls).
	// `tick` runs between receives, for a test that steps time meanwhile.
	bool waitFor(u16 command, Message *out = nullptr, const std::function<void()> &tick = {})
	{
		auto deadline = std::chrono::steady_clock::now() +
				std::chrono::milliseconds((long)(WAIT_BOUND_S * 1000));
		for (;;) {
			if (tick)
				tick();
			pump();
			if (findQueued(command, out))
				return true;
			if (std::chrono::steady_clock::now() >= deadline)
				return false;
		}
	}

	// Takes the oldest message with the command that has been received,
	// without waiting.
	bool takeQueued(u16 command, Message *out) { return findQueued(command, out); }

	void pump()
	{
		for (;;) {
			u8 buf[10000];
			con::Event event = m_con.Receive(buf, sizeof(buf));
			if (event.type == con::EVENT_NONE)
				return;
			if (event.type == con::EVENT_DISCONNECT)
				m_lost = true;
			if (event.type == con::EVENT_MESSAGE && event.size >= 2)
				m_queue.push_back({readU16(buf), std::vector<u8>(buf, buf + event.size)});
		}
	}

	// The connection lost the server (it left or timed out).
	bool lost() const { return m_lost; }

	con::Connection &connection() { return m_con; }

private:
	// Sockets must be ready before the connection's socket is made.
	static u32 make_ready(u32 protocol_id)
	{
		sockets_init();
		return protocol_id;
	}

	bool findQueued(u16 command, Message *out)
	{
		for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
			if (it->command != command)
				continue;
			if (out != nullptr)
				*out = *it;
			m_queue.erase(it);
			return true;
		}
		return false;
	}

	con::Connection m_con;
	std::vector<Message> m_queue;
	bool m_lost = false;
};

} // namespace testutil
