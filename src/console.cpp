/*
 * Turns lines of text into calls on the server and answers them line by line. The reader's thread
 * splits its input into lines and queues them under a mutex; takeLine gives them out one at a time
 * for run, which parses each against COMMANDS and has execute pick the method. Commands typed in
 * chat take the same path, with m_reply_to set meanwhile so that line sends the answers to that
 * player. A save outlasts its command: save keeps a future, and step, called again and again,
 * reports how it ended.
 */
#include "console.h"

#include "bans.h"
#include "chat.h"
#include "debug.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace
{

// What a command takes after its name.
enum class Args
{
	NONE,          // nothing
	TEXT,          // the rest of the line, not empty
	NAME,          // one word
	NAME_AND_TEXT, // one word, then the rest of the line if any
};

// The console's commands: name, id, arguments, usage, what it does.
struct CommandRow
{
	const char *name;
	ConsoleCommandId id;
	Args args;
	const char *usage;
	const char *what;
};
// A new command takes a row here and a case in execute. The row's kind of arguments has to match
// what that case reads, since execute uses args[0] without looking at the size. /help prints the
// rows in this order.
const CommandRow COMMANDS[] = {
	{"list", ConsoleCommandId::LIST, Args::NONE, "/list",
			"the players: peer id, name, position, address, round trip"},
	{"say", ConsoleCommandId::SAY, Args::TEXT, "/say TEXT", "speaks as the server"},
	{"kick", ConsoleCommandId::KICK, Args::NAME_AND_TEXT, "/kick NAME [reason]",
			"ends the sessions of the players called NAME"},
	{"ban", ConsoleCommandId::BAN, Args::NAME, "/ban NAME",
			"refuses the name from now on and kicks its players"},
	{"unban", ConsoleCommandId::UNBAN, Args::NAME, "/unban NAME", "lifts the ban of the name"},
	{"bans", ConsoleCommandId::BANS, Args::NONE, "/bans", "the banned names"},
	{"accounts", ConsoleCommandId::ACCOUNTS, Args::NONE, "/accounts",
			"the names registered with a password"},
	{"unregister", ConsoleCommandId::UNREGISTER, Args::NAME, "/unregister NAME",
			"removes the name's account: anyone may take and register it again"},
	{"save", ConsoleCommandId::SAVE, Args::NONE, "/save", "saves what changed now"},
	{"stop", ConsoleCommandId::STOP, Args::NONE, "/stop", "saves and stops the server"},
	{"status", ConsoleCommandId::STATUS, Args::NONE, "/status",
			"uptime, players, blocks sent, memory, saving"},
	{"help", ConsoleCommandId::HELP, Args::NONE, "/help", "this list"},
};

// Seconds of uptime over which the rate of blocks sent is measured.
const f64 BLOCK_RATE_WINDOW_S = 10.0;
// Milliseconds the reader waits on its input before it looks whether it
// is to stop.
const int INPUT_POLL_MS = 100;

// Whole names are compared, case included, so "List" finds nothing. The pointer stays good for the
// life of the program, as it points into the constant table.
const CommandRow *findCommand(const std::string &name)
{
	for (const CommandRow &row : COMMANDS) {
		if (name == row.name)
			return &row;
	}
	return nullptr;
}

// A carriage return is not blank here; keepLine takes it off before a line gets this far.
bool isBlank(char c)
{
	return c == ' ' || c == '\t';
}

std::string trim(const std::string &s)
{
	size_t begin = 0, end = s.size();
	while (begin < end && isBlank(s[begin]))
		begin++;
	while (end > begin && isBlank(s[end - 1]))
		end--;
	return s.substr(begin, end - begin);
}

// The first word of text and the rest, trimmed.
std::pair<std::string, std::string> firstWord(const std::string &text)
{
	// Text that begins with a blank has an empty first word: "/ say hi" gives the name "" and is
	// answered as an unknown command.
	size_t end = 0;
	while (end < text.size() && !isBlank(text[end]))
		end++;
	return {text.substr(0, end), trim(text.substr(end))};
}

// Fractions of a second are dropped. 93784 gives "1d 02h 03m 04s": one day of 86400, then 7200,
// 180 and 4 seconds.
std::string formatUptime(f64 seconds)
{
	u64 s = (u64)seconds;
	char buf[64];
	snprintf(buf, sizeof(buf), "%llud %02lluh %02llum %02llus", (unsigned long long)(s / 86400),
			(unsigned long long)(s / 3600 % 24), (unsigned long long)(s / 60 % 60),
			(unsigned long long)(s % 60));
	return buf;
}

} // namespace

ConsoleLine parseConsoleLine(const std::string &raw)
{
	ConsoleLine parsed;
	std::string line = trim(raw);
	if (line.empty())
		return parsed;
	if (line[0] != '/') {
		parsed.command = ConsoleCommandId::SAY;
		parsed.args.push_back(line);
		return parsed;
	}
	auto [name, rest] = firstWord(line.substr(1));
	const CommandRow *row = findCommand(name);
	if (row == nullptr) {
		parsed.error = "Unknown command /" + name + "; /help lists the commands";
		return parsed;
	}
	// The rest is already trimmed, so word is empty only when nothing follows the command. "/kick
	// Bob being rude" gives the rest "Bob being rude", the word "Bob" and "being rude" after it.
	auto [word, after] = firstWord(rest);
	bool fits = false;
	switch (row->args) {
	case Args::NONE:
		fits = rest.empty();
		break;
	case Args::TEXT:
		fits = !rest.empty();
		if (fits)
			parsed.args.push_back(rest);
		break;
	case Args::NAME:
		// A second word is refused rather than dropped: "/ban Bob Smith" answers with the usage
		// instead of banning "Bob".
		fits = !word.empty() && after.empty();
		if (fits)
			parsed.args.push_back(word);
		break;
	case Args::NAME_AND_TEXT:
		fits = !word.empty();
		if (fits)
			parsed.args.push_back(word);
		// The reason is added only if there is one; execute tells the two forms apart by the
		// number of arguments.
		if (fits && !after.empty())
			parsed.args.push_back(after);
		break;
	}
	if (!fits) {
		parsed.args.clear();
		parsed.error = std::string("Usage: ") + row->usage;
		return parsed;
	}
	// Set last, so that a line with an error never carries a command as well.
	parsed.command = row->id;
	return parsed;
}

std::vector<std::string> consoleHelp()
{
	std::vector<std::string> lines;
	for (const CommandRow &row : COMMANDS)
		lines.push_back(std::string(row.usage) + ": " + row.what);
	lines.push_back("A line without a slash is said as with /say.");
	return lines;
}

// The thread works on this object's members, so it is told to stop before they go away.
ConsoleInput::~ConsoleInput()
{
	if (IsRunning())
		stop(INPUT_POLL_MS);
}

// A terminal and /dev/null are both character devices, which the mode from fstat cannot tell
// apart; isatty can, so it is asked first. On a closed descriptor both calls fail and the answer
// is no.
bool ConsoleInput::isInteractive(int fd)
{
	if (isatty(fd))
		return true;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

void *ConsoleInput::Thread()
{
	ThreadStarted();
	char buf[512];
	bool terminal = isatty(m_fd);
	while (getRun()) {
		// A server started in the background of a shell would be stopped
		// by the terminal at its first read: it reads once in the
		// foreground only.
		if (terminal && tcgetpgrp(m_fd) != getpgrp()) {
			// With no descriptors poll is just a sleep. The group is looked at again each time
			// round, so reading starts once the process is in the foreground.
			poll(nullptr, 0, INPUT_POLL_MS);
			continue;
		}
		// Waits a little at a time, so that the owner can stop the thread
		// while nobody types.
		pollfd readable = {m_fd, POLLIN, 0};
		int ready = poll(&readable, 1, INPUT_POLL_MS);
		// A timeout (0) and a signal (EINTR) both lead back to getRun; any other failure of poll
		// ends the thread.
		if (ready < 0 && errno != EINTR)
			break;
		if (ready <= 0)
			continue;
		// One read may bring several lines or a piece of one, so m_partial carries an unfinished
		// line over to the next read.
		ssize_t n = read(m_fd, buf, sizeof(buf));
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		// Zero bytes is the end of the input, such as a pipe whose writers have closed it.
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n; i++) {
			// Of a line of 1500 bytes the first 1024 gather in m_partial, byte 1025 queues them
			// and sets m_cutting, and the rest is dropped. Its line end then only clears the flag,
			// so the line is not queued twice. A line of exactly 1024 bytes is kept whole.
			if (buf[i] == '\n') {
				if (!m_cutting)
					keepLine(std::move(m_partial));
				// A string that was moved from has no specified content, so it is emptied before
				// the next line gathers in it.
				m_partial.clear();
				m_cutting = false;
			} else if (m_partial.size() < CONSOLE_LINE_MAX) {
				m_partial += buf[i];
			} else if (!m_cutting) {
				// Cut here; what follows up to the line's end is skipped.
				keepLine(std::move(m_partial));
				m_partial.clear();
				m_cutting = true;
			}
		}
	}
	// A last line without its line end still counts.
	if (!m_partial.empty() && !m_cutting)
		keepLine(std::move(m_partial));
	return nullptr;
}

// Lines ending in "\r\n" lose their "\r" here, or it would become part of a name or text. The lock
// covers only the queue, not the reading.
void ConsoleInput::keepLine(std::string line)
{
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	JMutexAutoLock lock(m_lines_mutex);
	m_lines.push_back(std::move(line));
}

// Returns at once when nothing is queued, so the owner can call it on every step without waiting
// for input.
std::optional<std::string> ConsoleInput::takeLine()
{
	JMutexAutoLock lock(m_lines_mutex);
	if (m_lines.empty())
		return std::nullopt;
	std::string line = std::move(m_lines.front());
	m_lines.pop_front();
	return line;
}

// The first sample makes the rate count from the console's start, and means that blocksPerSecond
// always has a front to read.
Console::Console(Server &server, std::ostream &out) : m_server(server), m_out(out)
{
	m_block_samples.emplace_back(0.0, m_server.getBlocksSent());
}

void Console::step(f32 dtime)
{
	m_uptime_s += dtime;
	m_since_sample_s += dtime;
	if (m_since_sample_s >= 1.0) {
		m_since_sample_s = 0;
		m_block_samples.emplace_back(m_uptime_s, m_server.getBlocksSent());
		// Drops samples older than the window but leaves at least two, so a step longer than the
		// window still has an earlier sample to measure from. At 30 s of uptime, those taken
		// before 20 s go.
		while (m_block_samples.size() > 2 &&
				m_block_samples.front().first < m_uptime_s - BLOCK_RATE_WINDOW_S)
			m_block_samples.pop_front();
	}
	// A wait of zero seconds only asks whether the save has ended; the server's steps are not held
	// up.
	if (!m_save || m_save->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
		return;
	// The future leaves m_save before the report, so a new /save is accepted from here on.
	// m_reply_to is borrowed for the report and emptied after it, or later answers would go to
	// that player too.
	std::future<Server::SaveReport> done = std::move(*m_save);
	m_save.reset();
	m_reply_to = m_save_reply_to;
	reportSave(std::move(done));
	m_reply_to.reset();
}

// Takes the future by value because get may be called only once. It throws future_error when the
// promise was dropped without a result.
void Console::reportSave(std::future<Server::SaveReport> done)
{
	Server::SaveReport report;
	try {
		report = done.get();
	} catch (std::future_error &) {
		line("ERROR: The save was not made: the server stopped first");
		return;
	}
	if (!report.enabled)
		line("ERROR: Nothing is saved: the world could not be loaded");
	else if (report.blocks_unsaved != 0)
		line("ERROR: Saved " + std::to_string(report.blocks_written) + " blocks; " +
				std::to_string(report.blocks_unsaved) + " could not be written (see above)");
	else
		line("Saved: " + std::to_string(report.blocks_written) + " blocks written");
}

void Console::run(const std::string &text)
{
	ConsoleLine parsed = parseConsoleLine(text);
	if (!parsed.error.empty())
		line(parsed.error);
	else if (parsed.command)
		execute(*parsed.command, parsed.args);
}

void Console::runFor(const Server::OperatorCommand &command)
{
	m_out << log_prefix() << "Operator \"" << command.name << "\" runs: " << command.line
			<< std::endl;
	// Holds for this one command. A /save started by it copies the id, since this one is empty
	// again by the time the save ends.
	m_reply_to = command.peer_id;
	run(command.line);
	m_reply_to.reset();
}

void Console::runOperatorCommands()
{
	for (const Server::OperatorCommand &command : m_server.takeOperatorCommands())
		runFor(command);
}

// Relies on parseConsoleLine having checked the arguments against the command's row.
void Console::execute(ConsoleCommandId command, const std::vector<std::string> &args)
{
	switch (command) {
	case ConsoleCommandId::LIST:
		list();
		break;
	case ConsoleCommandId::SAY:
		say(args[0]);
		break;
	case ConsoleCommandId::KICK:
		kick(args[0], args.size() > 1 ? args[1] : "");
		break;
	case ConsoleCommandId::BAN:
		ban(args[0]);
		break;
	case ConsoleCommandId::UNBAN:
		unban(args[0]);
		break;
	case ConsoleCommandId::BANS:
		bans();
		break;
	case ConsoleCommandId::ACCOUNTS:
		accounts();
		break;
	case ConsoleCommandId::UNREGISTER:
		unregister(args[0]);
		break;
	case ConsoleCommandId::SAVE:
		save();
		break;
	case ConsoleCommandId::STOP:
		line("Stopping on the operator's request");
		// Only a flag: the owner finds it through stopRequested after this command returns.
		m_stop = true;
		break;
	case ConsoleCommandId::STATUS:
		status();
		break;
	case ConsoleCommandId::HELP:
		for (const std::string &help : consoleHelp())
			line(help);
		break;
	}
}

void Console::list()
{
	core::list<PlayerInfo> players = m_server.getPlayerInfo();
	line(std::to_string(players.size()) + " players online");
	for (const PlayerInfo &info : players) {
		std::ostringstream s;
		info.PrintLine(&s);
		std::string text = s.str();
		// The line end is removed because line adds its own.
		if (!text.empty() && text.back() == '\n')
			text.pop_back();
		line(text);
	}
}

void Console::say(const std::string &text)
{
	// The server writes the line on its log as it relays it.
	if (!m_server.say(text))
		line("Not said: the text is not UTF-8, is longer than " + std::to_string(CHAT_TEXT_MAX_BYTES) +
				" bytes, or is empty without its control characters");
}

void Console::kick(const std::string &name, const std::string &reason)
{
	// The reason follows the standard text after a colon; without one the standard text goes
	// alone. The result counts sessions, and zero means that nobody has the name.
	u32 kicked = m_server.kick(name, reason.empty() ? std::string(KICKED_REASON)
			: std::string(KICKED_REASON) + ": " + reason);
	if (kicked == 0) {
		line("No player is called \"" + name + "\"");
		return;
	}
	// A client of the base protocol only sees its session end; the
	// reason reaches clients that speak refusals.
	line("Kicked \"" + name + "\" (" + std::to_string(kicked) + " sessions)" +
			(reason.empty() ? "" : ": " + reason));
}

void Console::ban(const std::string &name)
{
	if (!isPlayerNameBannable(name)) {
		line("\"" + name + "\" cannot be a player's name (1 to " +
				std::to_string(PLAYERNAME_SIZE - 1) + " bytes, no control characters)");
		return;
	}
	u32 kicked = 0;
	BanList::Change change = m_server.ban(name, &kicked);
	if (change.error) {
		line("ERROR: The ban was not written: " + *change.error);
		return;
	}
	// A name banned earlier is no error, and sessions kicked by this call are still counted in the
	// answer.
	std::string text = change.changed ? "Banned \"" + name + "\""
									  : "\"" + name + "\" is banned already";
	if (kicked != 0)
		text += "; kicked " + std::to_string(kicked) + " sessions";
	line(text);
}

void Console::unban(const std::string &name)
{
	BanList::Change change = m_server.unban(name);
	if (change.error)
		line("ERROR: The ban was not lifted: " + *change.error);
	else if (!change.changed)
		line("\"" + name + "\" is not banned");
	else
		line("Lifted the ban of \"" + name + "\"");
}

void Console::bans()
{
	std::vector<std::string> names = m_server.getBans();
	// No names give "0 names banned"; two give "2 names banned: "a", "b"".
	std::string text = std::to_string(names.size()) + " names banned";
	for (size_t i = 0; i < names.size(); i++)
		text += (i == 0 ? ": \"" : ", \"") + names[i] + "\"";
	line(text);
	if (std::optional<std::string> error = m_server.getBanLoadError())
		line("ERROR: The ban file could not be read at start: " + *error);
}

void Console::accounts()
{
	std::string error;
	std::vector<std::string> names = m_server.getAccounts(error);
	// Checked before the names are used, so that a failed read is not shown as a list of no
	// accounts.
	if (!error.empty()) {
		line("ERROR: The accounts could not be read: " + error);
		return;
	}
	std::string text = std::to_string(names.size()) + " names registered";
	for (size_t i = 0; i < names.size(); i++)
		text += (i == 0 ? ": \"" : ", \"") + names[i] + "\"";
	line(text);
}

void Console::unregister(const std::string &name)
{
	std::string error;
	bool removed = m_server.unregister(name, error);
	// The error comes first, since false alone could also mean that there was no such account.
	if (!error.empty())
		line("ERROR: The account was not removed: " + error);
	else if (!removed)
		line("\"" + name + "\" has no account");
	else
		line("Removed the account of \"" + name + "\"; players already in stay");
}

void Console::save()
{
	// One save of the console at a time: a second future would replace the first, and its report
	// would be lost. m_save stays set until step has reported.
	if (m_save) {
		line("A save is under way already");
		return;
	}
	m_save = m_server.requestSave();
	m_save_reply_to = m_reply_to;
	line("Saving...");
}

void Console::status()
{
	std::ostringstream s;
	// With fixed, this gives one decimal to the rate and to the memory; the counts are integers
	// and unaffected.
	s.precision(1);
	s << std::fixed << "Up " << formatUptime(m_uptime_s) << ", "
	  << m_server.getPlayerInfo().size() << " players, " << blocksPerSecond()
	  << " blocks/s sent, memory ";
	if (std::optional<u64> rss = residentBytes())
		s << (f64)*rss / (1 << 20) << " MB resident";
	else
		s << "unknown";
	// A save asked for here counts as under way until step has reported it, even if the server has
	// finished.
	s << ", " << (m_server.isSaving() || m_save ? "saving now" : "not saving") << ", "
	  << m_server.getUnsavedBlockCount() << " blocks unsaved";
	line(s.str());
}

f32 Console::blocksPerSecond() const
{
	// Measures from the oldest sample to this moment, not to the newest sample. With (20.0, 4000)
	// in front, 5500 blocks sent at 30.0 s give 1500 / 10 = 150 a second.
	const auto &[t0, n0] = m_block_samples.front();
	f64 span = m_uptime_s - t0;
	// Before the first step no time has passed, and the division would be by zero.
	if (span <= 0)
		return 0;
	return (f32)((f64)(m_server.getBlocksSent() - n0) / span);
}

// Every answer goes through here, so commands need not know who asked. std::endl flushes, so an
// answer shows at once.
void Console::line(const std::string &text)
{
	if (m_reply_to)
		m_server.tell(*m_reply_to, text);
	else
		m_out << log_prefix() << text << std::endl;
}

std::optional<u64> residentBytes()
{
	FILE *f = fopen("/proc/self/statm", "r");
	if (f == nullptr)
		return std::nullopt;
	// The file counts in pages, total size first and resident second; the size is read only to
	// reach the second number. 25600 pages of 4096 bytes are 104857600 bytes, 100 MB in /status.
	unsigned long long size = 0, resident = 0;
	int got = fscanf(f, "%llu %llu", &size, &resident);
	fclose(f);
	long page = sysconf(_SC_PAGESIZE);
	if (got != 2 || page <= 0)
		return std::nullopt;
	return (u64)resident * (u64)page;
}
