// How soon the server's words reach every other player: a player's chat
// line, and the line that says a player left, each timed per receiver
// from the moment it was sent (or the leaver's session ended) to the moment
// that receiver had it. The clients are bare connections that speak chat,
// in this process, so that one clock times both ends.

#include "connection.h"
#include "debug.h"
#include "protocol.h"
#include "server.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Gives up on a line that never comes after this long.
const double WAIT_S = 30;

// Checks the condition without pause (a pause would add to every delay
// timed) until it holds or WAIT_S have passed.
bool spin_until(const std::function<bool()> &condition)
{
	Clock::time_point deadline = Clock::now() + std::chrono::milliseconds((long)(WAIT_S * 1000));
	while (Clock::now() < deadline) {
		if (condition())
			return true;
		std::this_thread::yield();
	}
	return condition();
}

// A player that only listens for chat lines; everything else it is sent
// is dropped as it arrives.
class Listener
{
public:
	explicit Listener(u16 port) : m_con(con::PROTOCOL_ID, 512, 20.0f)
	{
		m_con.SetTimeoutMs(0);
		m_con.Connect(Address(127, 0, 0, 1, port));
	}

	// Receives what has arrived; the first line of `kind` with `text`
	// since the last expect() is timed.
	void pump()
	{
		for (;;) {
			u8 buf[10000];
			con::Event event = m_con.Receive(buf, sizeof(buf));
			if (event.type == con::EVENT_NONE)
				return;
			if (event.type != con::EVENT_MESSAGE || event.size < 2)
				continue;
			u16 command = readU16(buf);
			if (command == TOCLIENT_INIT)
				m_joined = true;
			if (command != TOCLIENT_CHAT || m_heard)
				continue;
			std::optional<ChatMessage> line = readChatToClient(buf, event.size);
			if (line && line->kind == m_kind && line->text == m_text)
				m_heard = Clock::now();
		}
	}
	void expect(ChatKind kind, const std::string &text)
	{
		m_kind = kind;
		m_text = text;
		m_heard.reset();
	}

	bool join(const std::string &name)
	{
		if (!spin_until([&] {
			    pump();
			    return m_con.Connected();
		    }))
			return false;
		m_con.Send(con::PEER_ID_SERVER, 0,
				makeInitToServer(SER_FMT_VER_HIGHEST, name.c_str(), INIT_EXT_CHAT), false);
		return spin_until([&] {
			pump();
			return m_joined;
		});
	}
	void say(const std::string &text)
	{
		m_con.Send(con::PEER_ID_SERVER, 0, makeChatToServer(text), true);
	}
	void leave() { m_con.Disconnect(); }

	const std::optional<Clock::time_point> &heard() const { return m_heard; }

private:
	con::Connection m_con;
	bool m_joined = false;
	ChatKind m_kind = CHAT_MESSAGE;
	std::string m_text;
	std::optional<Clock::time_point> m_heard;
};

// Pumps every listener until each has heard what it expects; the delays
// from `since`, milliseconds, go into *delays. False when one never does.
bool time_until_heard(std::vector<std::unique_ptr<Listener>> &listeners, Clock::time_point since,
		std::vector<double> *delays)
{
	bool all = spin_until([&] {
		bool done = true;
		for (auto &l : listeners) {
			l->pump();
			done = done && l->heard();
		}
		return done;
	});
	if (!all)
		return false;
	for (auto &l : listeners)
		delays->push_back(std::chrono::duration<double, std::milli>(*l->heard() - since).count());
	return true;
}

double percentile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5))];
}

// One round: a player speaks, then a newcomer joins and leaves; every other
// player is timed on both lines.
void BM_ChatAndLeaveReachEveryone(benchmark::State &state)
{
	const int players = (int)state.range(0);
	sockets_init();
	testutil::TempDir dir;
	std::ofstream null_log("/dev/null");
	std::ostream *saved_log = dout_server_ptr;
	dout_server_ptr = &null_log;
	{
		Server server(dir / "map");
		server.start(0);
		std::vector<std::unique_ptr<Listener>> listeners;
		for (int i = 0; i < players; i++) {
			listeners.push_back(std::make_unique<Listener>(server.getPort()));
			if (!listeners.back()->join("p" + std::to_string(i))) {
				state.SkipWithError("a player could not join");
				break;
			}
		}
		// The lists and lines of everyone's joining go out first: what is
		// timed is a line among players at play.
		Clock::time_point settled = Clock::now() + std::chrono::seconds(2);
		spin_until([&] {
			for (auto &l : listeners)
				l->pump();
			return Clock::now() >= settled;
		});
		std::vector<double> chat_ms, left_ms;
		int round = 0;
		for (auto _ : state) {
			if (listeners.size() != (size_t)players)
				break;
			const std::string text = "round " + std::to_string(round++);
			for (auto &l : listeners)
				l->expect(CHAT_MESSAGE, text);
			Clock::time_point sent = Clock::now();
			// Each round another speaks, as a player's share of chat is small.
			listeners[round % players]->say(text);
			if (!time_until_heard(listeners, sent, &chat_ms)) {
				state.SkipWithError("a chat line never arrived");
				break;
			}

			const std::string name = "leaver" + std::to_string(round);
			Listener leaver(server.getPort());
			if (!leaver.join(name)) {
				state.SkipWithError("the leaver could not join");
				break;
			}
			for (auto &l : listeners)
				l->expect(CHAT_LEFT, name + " left");
			Clock::time_point left = Clock::now();
			leaver.leave();
			if (!time_until_heard(listeners, left, &left_ms)) {
				state.SkipWithError("a leave was never told");
				break;
			}
		}
		state.counters["chat_p50_ms"] = percentile(chat_ms, 0.5);
		state.counters["chat_p99_ms"] = percentile(chat_ms, 0.99);
		state.counters["chat_max_ms"] = percentile(chat_ms, 1.0);
		state.counters["left_p50_ms"] = percentile(left_ms, 0.5);
		state.counters["left_p99_ms"] = percentile(left_ms, 0.99);
		state.counters["left_max_ms"] = percentile(left_ms, 1.0);
		server.close();
	}
	dout_server_ptr = saved_log;
}
BENCHMARK(BM_ChatAndLeaveReachEveryone)
		->Arg(50)
		->Arg(200)
		->Iterations(10)
		->Unit(benchmark::kMillisecond)
		->UseRealTime();

} // namespace
