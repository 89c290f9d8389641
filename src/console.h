#pragma once
// The operator's console of the dedicated server: lines read from standard
// input on a thread of their own, handed to the owner's thread through a
// queue, parsed against a table of commands and run there against the
// server's public operations. Answers go to the console's stream, one line
// each.

#include "jthread.h"
#include "server.h"
#include "types.h"

#include <deque>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

enum class ConsoleCommandId
{
	LIST,
	SAY,
	KICK,
	BAN,
	UNBAN,
	BANS,
	ACCOUNTS,
	UNREGISTER,
	SAVE,
	STOP,
	STATUS,
	HELP,
};

// A line taken apart: the command and its arguments, or the one line that
// says what is wrong with it. An empty line is neither (nothing to do).
struct ConsoleLine
{
	std::optional<ConsoleCommandId> command;
	// SAY: the text; KICK: the name, then the reason if one was given;
	// BAN, UNBAN, UNREGISTER: the name.
	std::vector<std::string> args;
	std::string error;
};

// A line of the console: "/NAME ARGS", or text without the slash, which is
// said as /say would. Spaces around words do not count.
ConsoleLine parseConsoleLine(const std::string &line);
// One line per command: its usage and what it does.
std::vector<std::string> consoleHelp();

// Reads lines from a descriptor (standard input) on its own thread and
// keeps them for the owner, who takes them with takeLine. Lines longer than
// CONSOLE_LINE_MAX bytes are cut. Ends at the end of the input, quietly.
class ConsoleInput : public StoppableThread
{
public:
	static const size_t CONSOLE_LINE_MAX = 1024;

	// fd is not owned: it stays open.
	explicit ConsoleInput(int fd) : m_fd(fd) {}
	~ConsoleInput() override;

	// Whether fd is a terminal, a pipe or a socket: an input an operator
	// or a program writes to. Not /dev/null, a closed descriptor or a file.
	static bool isInteractive(int fd);

	void *Thread() override;
	const char *Name() const override { return "ConsoleInput"; }

	// The oldest line read and not yet taken. Any thread; takes
	// m_lines_mutex.
	std::optional<std::string> takeLine();

private:
	// A line complete in m_partial goes to the queue.
	void keepLine(std::string line);

	int m_fd;
	std::string m_partial; // the reader's thread only
	bool m_cutting = false; // the reader's thread only: the rest of a cut line is skipped
	std::deque<std::string> m_lines; // guarded by m_lines_mutex, which nests in nothing
	JMutex m_lines_mutex;
};

// Runs commands against a server and writes their answers. Owner's thread
// only, the one that steps the server.
class Console
{
public:
	// server and out are not owned and outlive the console.
	Console(Server &server, std::ostream &out);

	// Counts dtime seconds of uptime, keeps the rate of blocks sent, and
	// writes the report of a save that has ended.
	void step(f32 dtime);
	// Parses and runs one line of input.
	void run(const std::string &line);
	// Runs a command an operator typed in chat: the console's log says who
	// ran what, and the answers go to that player alone.
	void runFor(const Server::OperatorCommand &command);
	// Runs every command operators have typed since the last call.
	void runOperatorCommands();
	// /stop was given: the owner stops and saves the server as on SIGTERM.
	bool stopRequested() const { return m_stop; }

private:
	void execute(ConsoleCommandId command, const std::vector<std::string> &args);
	void list();
	void say(const std::string &text);
	void kick(const std::string &name, const std::string &reason);
	void ban(const std::string &name);
	void unban(const std::string &name);
	void bans();
	void accounts();
	void unregister(const std::string &name);
	void save();
	void status();
	void reportSave(std::future<Server::SaveReport> done);
	// Blocks sent a second over the last few seconds of uptime.
	f32 blocksPerSecond() const;
	void line(const std::string &text);

	Server &m_server;
	std::ostream &m_out;
	bool m_stop = false;
	// Whom the answers of the running command go to: the console's stream
	// when empty, else that player (peer id).
	std::optional<u16> m_reply_to;
	// Whom the report of the save under way goes to.
	std::optional<u16> m_save_reply_to;
	f64 m_uptime_s = 0;
	// (uptime, blocks sent) about once a second, oldest first, for the rate.
	std::deque<std::pair<f64, u64>> m_block_samples;
	f64 m_since_sample_s = 0;
	std::optional<std::future<Server::SaveReport>> m_save;
};

// The resident memory of this process, bytes; nothing where it cannot be
// read.
std::optional<u64> residentBytes();
