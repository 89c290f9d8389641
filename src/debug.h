#pragma once
// Logging: three channel streams, the debug file, a discarding stream, the
// timestamped line form "HH:MM:SS: text" and two levels of lines.
//
// A line is of info level unless it is marked with debug_level. The console
// shows info lines only; the debug file, once main has opened it, receives
// every line the console shows and every line of any level written to it
// directly, so it is the whole record of a run.
//
// Every stream written by more than one thread (standard output and the
// debug file) collects each thread's characters until the end of the line and
// then writes the whole line at once, so lines of different threads never mix.

#include "jthread.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <streambuf>
#include <iostream>
#include <ostream>
#include <string>

// An output stream without a buffer: permanently bad, every insertion a no-op.
class Nullstream : public std::ostream
{
public:
	Nullstream() : std::ostream(nullptr) {}
};

extern std::ofstream dfile;   // "debug.txt" in the working directory, once opened
extern Nullstream dummyout;

// Channel targets. main redirects a whole side to the console once, before
// any thread is started: every thread reads them without a lock. A line of
// either side reaches the debug file at every level, through the console or
// directly.
extern std::ostream *dout_con_ptr;    // connection layer, discarded
extern std::ostream *dout_server_ptr; // server side, the debug file by default
extern std::ostream *dout_client_ptr; // client side, the debug file by default

#define dout_con (*dout_con_ptr)
#define dout_server (*dout_server_ptr)
#define dout_client (*dout_client_ptr)

const char DEBUG_FILE_NAME[] = "debug.txt";

// Opens dfile on "debug.txt" in the working directory, emptying it unless
// another running game of this directory writes it too (then both append to
// it, neither over the other's lines), and from
// then on copies every line of standard output into it. main calls it once at
// start, after the command line has been checked and before any thread is
// started, so that --help or a bad option leaves an earlier debug file
// alone. Until then writes to dfile are discarded.
void open_debug_file();

// Marks the line this thread is writing to `s` as debug level: detail for
// whoever reads the debug file, which the console leaves out. Put it anywhere
// before the line's end, e.g. `log << debug_level << log_prefix() << ...`. On
// a stream that is not line-buffered here (a test's string stream) it changes
// nothing, so the line is kept there as any other.
std::ostream &debug_level(std::ostream &s);

// Log lines carry the time once main asks for it at start; until then (and
// in the tests, which compare whole lines) timestamps are empty. Before any
// thread is started.
void enable_timestamps();

// The local wall-clock time as "%H:%M:%S", or "" before enable_timestamps.
std::string getTimestamp();

// The prefix of a log line: the timestamp followed by ": ".
inline std::string log_prefix() { return getTimestamp() + ": "; }

// A stream buffer in front of another one that keeps each thread's
// characters apart until a newline or a flush, then hands them to the target
// in one piece under a lock. The target is not owned.
class LineBuffer : public std::streambuf
{
public:
	// With shows_debug false, lines marked debug level skip the target.
	explicit LineBuffer(std::streambuf *target, bool shows_debug = true);
	std::streambuf *target() const { return m_target; }

	// Hands every line, of either level, also to `copy` (not owned; null
	// stops the copying). Before any thread writes to this buffer.
	void setCopy(std::streambuf *copy) { m_copy = copy; }

	// Marks this thread's line in progress as debug level, up to its newline.
	void markDebugLine();

protected:
	int_type overflow(int_type c) override;
	std::streamsize xsputn(const char *s, std::streamsize n) override;
	int sync() override;

private:
	// One thread's text for this buffer not yet written, and whether its
	// first line is of debug level.
	struct Pending
	{
		std::string text;
		bool debug = false;
	};
	// This thread's pending text for this buffer, or null once the thread's
	// storage has been destroyed at its exit.
	Pending *pending();
	// Writes every complete line of `line`, or all of it when flushing.
	void emit(Pending &line, bool flush);
	// Writes the first `end` characters of the line's text to the target,
	// leaving out the debug lines where they are not shown.
	void writeLines(Pending &line, size_t end);

	std::streambuf *m_target;
	std::streambuf *m_copy = nullptr;
	bool m_shows_debug;
	size_t m_id;
	std::mutex m_mutex; // guards writes to m_target
	static std::atomic<size_t> s_next_id;
	static thread_local bool s_destroyed;
};

// Makes std::cout and dfile line-atomic for several threads, and keeps debug
// lines off std::cout. std::cerr is left alone: it flushes after every
// insertion by design.
// Called once during static initialisation; exposed for tests.
void install_line_buffers();
