// loadbot: runs N headless game clients against a server for a while and
// reports what they saw. See USAGE below and the README.

#include "loadbot.h"

#include "exceptions.h"
#include "paths.h"
#include "socket.h"

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace
{

// The ranges and defaults in this text are copies: parse_options enforces the ranges and the
// initialisers of loadbot::Options set the defaults, so a change in either place has to be
// repeated here.
const char *const USAGE =
		"Usage: loadbot [OPTION]...\n"
		"Runs headless game clients against a Cubeholm server for a while: each\n"
		"connects, fetches the blocks around it, walks, and places and removes\n"
		"nodes. Prints a progress line each second and a table at the end.\n"
		"\n"
		"  -c, --clients=N        clients to run, 1..2000 (default 10)\n"
		"  -H, --host=ADDRESS     the server (default 127.0.0.1)\n"
		"  -p, --port=PORT        its UDP port (default 30000)\n"
		"  -s, --seconds=S        how long to run, 1..86400 (default 30)\n"
		"  -e, --edit-rate=R      edits per second per client, 0..100 (default 0.5)\n"
		"  -f, --fetch-radius=B   blocks around a client that it fetches, 0..4 (default 1)\n"
		"  -w, --walk-radius=N    nodes: clients walk circles this wide round the\n"
		"                         spawn point, 1..64 (default 24)\n"
		"  -C, --chat-rate=R      chat messages per second per client, 0..1 (default 0)\n"
		"  -t, --threads=T        threads that step the clients, 0..256; 0 picks one\n"
		"                         per 10 clients (default 0)\n"
		"  -F, --full-client      each client is the game's own on a null device\n"
		"                         instead of a light one (protocol and movement)\n"
		"  -h, --help             this text\n"
		"\n"
		"Exit status: 0, or 1 when a session timed out or no client connected,\n"
		"2 for bad options.\n";

// Options that are not given keep the value `o` came with, and a repeated one takes its last
// value. False has two meanings, told apart by `error`: empty after --help, a message otherwise.
// The first --help or bad option met ends the parsing, which may leave `o` partly filled.
bool parse_options(int argc, char **argv, loadbot::Options &o, std::string &error)
{
	// Each long name maps to its short letter, so one switch serves both forms. The zero entry
	// ends the table for getopt_long.
	static const option longopts[] = {
		{"clients", required_argument, nullptr, 'c'},
		{"host", required_argument, nullptr, 'H'},
		{"port", required_argument, nullptr, 'p'},
		{"seconds", required_argument, nullptr, 's'},
		{"edit-rate", required_argument, nullptr, 'e'},
		{"fetch-radius", required_argument, nullptr, 'f'},
		{"walk-radius", required_argument, nullptr, 'w'},
		{"threads", required_argument, nullptr, 't'},
		{"chat-rate", required_argument, nullptr, 'C'},
		{"full-client", no_argument, nullptr, 'F'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	// Silences getopt's own messages, since main prints `error` itself. The colon that starts the
	// short option string makes a missing value come back as ':' instead of '?'.
	opterr = 0;
	for (int c; (c = getopt_long(argc, argv, ":c:H:p:s:e:f:w:t:C:Fh", longopts, nullptr)) != -1;) {
		bool ok = true;
		switch (c) {
		// The range is checked on the double before the cast, so 2001, -1 or "10x" is refused and
		// cannot wrap. A fraction within the range is cut for whole-number options: 2.7 gives 2
		// clients.
		case 'c': ok = loadbot::parse_number(optarg, 1, 2000, o.clients); break;
		case 'H': o.host = optarg; break;
		case 'p': ok = loadbot::parse_number(optarg, 1, 65535, o.port); break;
		case 's': ok = loadbot::parse_number(optarg, 1, 86400, o.seconds); break;
		case 'e': ok = loadbot::parse_number(optarg, 0, 100, o.edit_rate); break;
		case 'f': ok = loadbot::parse_number(optarg, 0, 4, o.fetch_radius); break;
		case 'w': ok = loadbot::parse_number(optarg, 1, 64, o.walk_radius); break;
		case 't': ok = loadbot::parse_number(optarg, 0, 256, o.threads); break;
		case 'C': ok = loadbot::parse_number(optarg, 0, 1, o.chat_rate); break;
		case 'F': o.full_client = true; break;
		case 'h': error.clear(); return false;
		// A value can only be missing when the option is the last word, and optind has already
		// moved past it.
		case ':': error = std::string("option needs a value: ") + argv[optind - 1]; return false;
		default: error = std::string("unknown option: ") + argv[optind - 1]; return false;
		}
		// Only options that take a value can clear `ok`, so optarg points at the refused text
		// here.
		if (!ok) {
			error = loadbot::bad_value_error(longopts, c, optarg);
			return false;
		}
	}
	return loadbot::no_words_left(argc, argv, error);
}

f32 ms(f32 seconds)
{
	return seconds * 1000.0f;
}

// `blocks_before` is the block count of the previous report: 270 after 180 shows as (+90).
// std::endl flushes, so each line appears at once even through a pipe.
void print_progress(std::ostream &out, f32 elapsed, const loadbot::Summary &s, u32 blocks_before)
{
	out << std::fixed << std::setprecision(1) << std::setw(5) << elapsed << " s: " << s.connected
		<< "/" << s.clients << " connected, " << s.blocks << " blocks (+" << (s.blocks - blocks_before)
		<< "), edits " << s.edits_sent << " sent " << s.edits_seen << " back, round trip median "
		<< ms(s.edit_rtt_median_s) << " ms p99 " << ms(s.edit_rtt_p99_s) << " ms, " << s.timed_out
		<< " timed out" << std::endl;
}

// setw holds for the next item only and is repeated for each cell, while left, right and the
// precision stay until changed.
void print_table(std::ostream &out, const loadbot::Summary &s, f32 elapsed)
{
	out << std::fixed << std::setprecision(1);
	out << "\n" << std::left << std::setw(22) << "" << std::right << std::setw(10) << "median"
		<< std::setw(10) << "p99" << std::setw(10) << "max" << "\n";
	out << std::left << std::setw(22) << "handshake (ms)" << std::right << std::setw(10)
		<< ms(s.handshake_median_s) << std::setw(10) << ms(s.handshake_p99_s) << std::setw(10)
		<< ms(s.handshake_max_s) << "\n";
	out << std::left << std::setw(22) << "edit round trip (ms)" << std::right << std::setw(10)
		<< ms(s.edit_rtt_median_s) << std::setw(10) << ms(s.edit_rtt_p99_s) << std::setw(10)
		<< ms(s.edit_rtt_max_s) << "\n";
	out << std::left << std::setw(22) << "chat round trip (ms)" << std::right << std::setw(10)
		<< ms(s.chat_rtt_median_s) << std::setw(10) << ms(s.chat_rtt_p99_s) << std::setw(10)
		<< ms(s.chat_rtt_max_s) << "\n";
	// The average over the whole run, handshakes included: 270 blocks in 30 s give 9.0.
	out << std::left << std::setw(22) << "blocks/s" << std::right << std::setw(10)
		<< (elapsed > 0 ? s.blocks / elapsed : 0) << "   (" << s.blocks << " blocks)\n";
	out << std::left << std::setw(22) << "edits" << std::right << std::setw(10) << s.edits_sent
		<< "   sent, " << s.edits_seen << " back\n";
	out << std::left << std::setw(22) << "chat" << std::right << std::setw(10) << s.chats_sent
		<< "   sent, " << s.chats_back << " back, " << s.chats_heard << " heard by others\n";
	out << std::left << std::setw(22) << "resends" << std::right << std::setw(10) << s.resends << "\n";
	out << std::left << std::setw(22) << "time-outs" << std::right << std::setw(10) << s.timed_out
		<< "   of " << s.clients << " clients, " << s.connected << " connected\n";
}

// Returns the exit status. Only a failed name lookup is caught here; other exceptions pass on to
// run_quietly.
int run(const loadbot::Options &options, std::ostream &out)
{
	typedef std::chrono::steady_clock Clock;
	// Resolve is handed the host name alone, so the port has to be set here.
	Address address(0, options.port);
	try {
		address.Resolve(options.host.c_str());
	} catch (ResolveError &) {
		out << "loadbot: cannot resolve " << options.host << std::endl;
		return 2;
	}
	out << "loadbot: " << options.clients << " clients against " << options.host << ":"
		<< options.port << " for " << options.seconds << " s" << std::endl;
	loadbot::Swarm swarm(options, address);
	// Taken after the swarm is built, so making the clients does not use up the run time.
	Clock::time_point start = Clock::now();
	f32 elapsed = 0, next_report = 1;
	u32 blocks_before = 0;
	// A round of a few clients takes next to nothing: each worker leaves
	// the cores to the rest of the machine between its rounds.
	swarm.startRunning(0.001f);
	while (elapsed < options.seconds) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		// Measured from `start` each time, not summed from the sleeps, so oversleeping does not
		// add up.
		elapsed = std::chrono::duration<f32>(Clock::now() - start).count();
		if (elapsed >= next_report) {
			loadbot::Summary s = loadbot::summarize(swarm.stats());
			print_progress(out, elapsed, s, blocks_before);
			blocks_before = s.blocks;
			// Stepping from the last due time, not from `elapsed`, keeps reports on whole seconds.
			// After a stall the overdue lines follow one per pass: waking at 4.2 with 2 due prints
			// three lines about 10 ms apart.
			next_report += 1;
		}
	}
	// The workers stop before the last figures are read, so the table and the exit status rest on
	// the same final numbers. Edits still on their way count as sent but not back.
	swarm.stopRunning();
	loadbot::Summary s = loadbot::summarize(swarm.stats());
	print_table(out, s, elapsed);
	// Clients that merely failed to connect do not fail the run: 7 of 10 connected without a
	// time-out still gives 0.
	return s.timed_out > 0 || s.connected == 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	// The bots open the game's files (a player's texture, each time one
	// appears) wherever the tool was started from.
	init_bin_dir();
	loadbot::Options options;
	std::string error;
	// Parsing comes before run_quietly, which swallows console output, so the help and error texts
	// still reach the user.
	if (!parse_options(argc, argv, options, error)) {
		if (error.empty()) {
			std::cout << USAGE;
			return 0;
		}
		std::cerr << "loadbot: " << error << "\n" << USAGE;
		return 2;
	}
	// `run` has to write to `out`, as std::cout is silenced by then. The 2 is the status for an
	// exception that ends the run.
	return loadbot::run_quietly("loadbot", 2, [&](std::ostream &out) { return run(options, out); });
}
