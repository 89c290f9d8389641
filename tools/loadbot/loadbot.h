#pragma once
// A swarm of headless game clients for loading a server: each bot is a
// light client (the protocol, a player body and the blocks it fetched,
// botclient.h) or, as an option, the game's own Client on an Irrlicht null
// device of its own. It connects, fetches the blocks around its player,
// walks, and places and removes nodes at a set rate. Worker threads step the bots; time comes only from the
// caller of Swarm::step, so a test can step it by hand and the tool hands
// it the real time that passed.
//
// Every bot's edits go to node columns of its own inside the home area (the
// blocks around the spawn point, which every bot fetches first), away from
// where the bots walk, each edit to a node it has not touched yet: air gets
// stone, anything else is removed. So every edit leaves a result that
// every client can be checked for.

#include "socket.h"
#include "types.h"

#include <getopt.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace loadbot
{

struct Options
{
	u32 clients = 10;
	std::string host = "127.0.0.1";
	u16 port = 30000;
	f32 seconds = 30;      // how long the tool runs
	f32 edit_rate = 0.5f;  // edits per second per bot; 0 for none
	s16 fetch_radius = 1;  // blocks around the player's block that a bot fetches
	// Nodes: each bot walks a circle of this radius round the spawn. Within
	// 64 the home area stays near enough not to be dropped by the client.
	f32 walk_radius = 24;
	// Chat messages per second per bot; 0 for none. A server lets a player
	// send one a second beyond a short burst.
	f32 chat_rate = 0;
	u32 threads = 0;       // worker threads; 0 picks one per 10 bots, at most the cores
	// The game's full client on a null device for each bot, instead of the
	// light one: what a real player's client costs and does.
	bool full_client = false;
};

// What one bot measured; times in seconds of the time handed to step.
struct BotStats
{
	bool connected = false;
	bool timed_out = false;      // the session to the server was lost
	f32 handshake_s = -1;        // from connect to initialised; < 0 not yet
	u32 blocks = 0;              // requested blocks that arrived
	u32 edits_sent = 0;
	u32 edits_seen = 0;          // edits of this bot that came back to it
	std::vector<f32> edit_rtt_s; // one per edit seen
	u32 resends = 0;             // reliable datagrams the bot's connection resent to the server
	// Bytes of the server's messages, all and position lists (light bots).
	u64 message_bytes = 0, position_bytes = 0;
	u32 chats_sent = 0;
	u32 chats_heard = 0;         // other bots' chat messages that reached this one
	std::vector<f32> chat_rtt_s; // one per own message relayed back to this bot
};

// The whole swarm's figures; times in seconds.
struct Summary
{
	u32 clients = 0;
	u32 connected = 0;
	u32 timed_out = 0;
	f32 handshake_median_s = 0, handshake_p99_s = 0, handshake_max_s = 0;
	u32 blocks = 0;
	u32 edits_sent = 0, edits_seen = 0;
	f32 edit_rtt_median_s = 0, edit_rtt_p99_s = 0, edit_rtt_max_s = 0;
	u32 resends = 0;
	u64 message_bytes = 0, position_bytes = 0;
	u32 chats_sent = 0, chats_back = 0, chats_heard = 0;
	f32 chat_rtt_median_s = 0, chat_rtt_p99_s = 0, chat_rtt_max_s = 0;
};

// The sample at fraction q (0..1) of the sorted values, 0 for none.
f32 percentile(std::vector<f32> values, f32 q);

Summary summarize(const std::vector<BotStats> &bots);

class Bot;

class Swarm
{
public:
	// Makes the bots (one client and one null device each) and starts their
	// connections to `server`. SocketException when a socket cannot be made.
	// Needs sockets_init, see prepare_process.
	Swarm(const Options &options, Address server);
	// Stops every bot; the clients' threads end in parallel.
	~Swarm();
	Swarm(const Swarm &) = delete;
	Swarm &operator=(const Swarm &) = delete;

	// One pass of every bot with dtime seconds, spread over the worker
	// threads; returns when every bot has had its pass. Not reentrant, and
	// not while the swarm runs on its own.
	void step(f32 dtime);
	// Lets the swarm run on its own until stopRunning: each worker thread
	// passes its bots again and again with the real time that passed since
	// its last round, the next round as soon as a datagram arrives for one
	// of them and at most `pause_s` after the last; in a round, a bot that
	// received nothing has its pass only once its next frame is due
	// (30 a second) and `pause_s` has passed. A worker that falls
	// behind holds back its own bots only, as game clients on machines of
	// their own would not wait for one another. The figures and checks
	// below may be read meanwhile.
	void startRunning(f32 pause_s);
	void stopRunning();
	// Whether the bots make edits (on by default when edit_rate > 0).
	void setEditing(bool on);
	// Whether the bots chat (on by default when chat_rate > 0).
	void setChatting(bool on);

	u32 size() const { return (u32)m_bots.size(); }
	std::vector<BotStats> stats();
	// Every bot is initialised and holds the whole home area.
	bool allHome();
	// Edits made so far, and of them those some live bot does not show as
	// the edit left it (compared with the latest edit of each position).
	// Meant for when no edit is on the way.
	u32 editsMade();
	u32 missingEdits();

private:
	class Workers;

	// A worker's loop while the swarm runs on its own.
	void runShare(const std::vector<Bot *> &share, f32 pause_s);

	Options m_options;
	std::atomic<bool> m_editing{false};
	std::atomic<bool> m_chatting{false};
	std::vector<std::unique_ptr<Bot>> m_bots;
	std::unique_ptr<Workers> m_workers;
	// While the swarm runs on its own: the thread that hands the workers
	// their loop and waits for it, and the flag that ends the loop.
	std::thread m_runner;
	std::atomic<bool> m_running{false};
	std::exception_ptr m_run_error; // the first exception of a worker; set by m_runner before it ends
};

// Reads a number of the range min..max from a command-line value; false
// when it is not one.
template <typename T>
bool parse_number(const char *text, double min, double max, T &out)
{
	char *end = nullptr;
	double v = std::strtod(text, &end);
	if (end == text || *end != 0 || !(v >= min && v <= max))
		return false;
	out = (T)v;
	return true;
}

// The error line for a value of the getopt_long option `val` that was
// refused.
std::string bad_value_error(const ::option *longopts, int val, const char *value);
// After getopt_long: false, with the error line, when words are left over.
bool no_words_left(int argc, char **argv, std::string &error);

// A stream buffer that swallows everything: the clients' console lines
// (round-trip reports, players leaving) would bury a tool's own lines.
class DiscardBuffer : public std::streambuf
{
protected:
	int_type overflow(int_type c) override { return traits_type::not_eof(c); }
	std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

// A tool's body with the bots set up for (prepare_process) and the
// clients' console lines swallowed: `body` writes to the stream it is
// given, the real standard output. Returns what body returns, or
// `failure_status` after a line "TOOL: what" for a BaseException.
int run_quietly(const char *tool, int failure_status, const std::function<int(std::ostream &)> &body);

// Process-wide set-up a bot needs: sockets, and the clients' log
// discarded. Each bot gives its own client a range that keeps the client's
// updater from fetching or meshing around the camera (the bots fetch
// themselves).
void prepare_process();

} // namespace loadbot
