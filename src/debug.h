#pragma once
// Logging: three channel streams, the debug file, a discarding stream and the
// timestamped line form "HH:MM:SS: text".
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
// any thread is started: every thread reads them without a lock.
extern std::ostream *dout_con_ptr;    // connection layer, discarded
extern std::ostream *dout_server_ptr; // server side, the debug file by default
extern std::ostream *dout_client_ptr; // client side, the debug file by default

#define dout_con (*dout_con_ptr)
#define dout_server (*dout_server_ptr)
#define dout_client (*dout_client_ptr)

// Opens dfile on "debug.txt" in the working directory, emptying it. main
// calls it once at start, after the command line has been checked, so that
// --help or a bad option leaves an earlier debug file alone. Until then
// writes to dfile are discarded.
void open_debug_file();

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
	explicit LineBuffer(std::streambuf *target);
	std::streambuf *target() const { return m_target; }

protected:
	int_type overflow(int_type c) override;
	std::streamsize xsputn(const char *s, std::streamsize n) override;
	int sync() override;

private:
	// This thread's pending text for this buffer, or null once the thread's
	// storage has been destroyed at its exit.
	std::string *pending();
	// Writes every complete line of `line`, or all of it when flushing.
	void emit(std::string &line, bool flush);

	std::streambuf *m_target;
	size_t m_id;
	std::mutex m_mutex; // guards writes to m_target
	static std::atomic<size_t> s_next_id;
	static thread_local bool s_destroyed;
};

// Makes std::cout and dfile line-atomic for several threads. std::cerr is
// left alone: it flushes after every insertion by design.
// Called once during static initialisation; exposed for tests.
void install_line_buffers();
