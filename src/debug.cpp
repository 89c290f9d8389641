#include "debug.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <streambuf>

LineBuffer::LineBuffer(std::streambuf *target, bool shows_debug)
	: m_target(target), m_shows_debug(shows_debug), m_id(s_next_id++)
{
}

LineBuffer::int_type LineBuffer::overflow(int_type c)
{
	if (traits_type::eq_int_type(c, traits_type::eof()))
		return traits_type::not_eof(c);
	char ch = traits_type::to_char_type(c);
	xsputn(&ch, 1);
	return c;
}

std::streamsize LineBuffer::xsputn(const char *s, std::streamsize n)
{
	Pending *line = pending();
	if (line == nullptr) {
		// This thread's pending lines are gone (it is exiting): write
		// straight through.
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_target->sputn(s, n);
		}
		if (m_copy != nullptr)
			m_copy->sputn(s, n);
		return n;
	}
	line->text.append(s, (size_t)n);
	if (memchr(s, '\n', (size_t)n) != nullptr)
		emit(*line, false);
	return n;
}

int LineBuffer::sync()
{
	Pending *line = pending();
	if (line != nullptr)
		emit(*line, true);
	return 0;
}

void LineBuffer::markDebugLine()
{
	Pending *line = pending();
	if (line != nullptr)
		line->debug = true;
}

LineBuffer::Pending *LineBuffer::pending()
{
	struct Lines
	{
		// A deque, since growing it keeps the other buffers' entries in
		// place: a buffer writing to its copy holds on to its own.
		std::deque<Pending> lines;
		~Lines() { s_destroyed = true; }
	};
	thread_local Lines lines;
	if (s_destroyed)
		return nullptr;
	if (lines.lines.size() <= m_id)
		lines.lines.resize(m_id + 1);
	return &lines.lines[m_id];
}

void LineBuffer::emit(Pending &line, bool flush)
{
	size_t end = flush ? line.text.size() : line.text.rfind('\n') + 1;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		writeLines(line, end);
		if (flush)
			m_target->pubsync();
	}
	// The copy is line-buffered itself (the debug file's buffer), so it
	// takes the same text outside this buffer's lock.
	if (m_copy != nullptr) {
		m_copy->sputn(line.text.data(), (std::streamsize)end);
		if (flush)
			m_copy->pubsync();
	}
	line.text.erase(0, end);
}

void LineBuffer::writeLines(Pending &line, size_t end)
{
	size_t begin = 0;
	while (begin < end) {
		size_t newline = line.text.find('\n', begin);
		bool complete = newline < end;
		size_t stop = complete ? newline + 1 : end;
		if (m_shows_debug || !line.debug)
			m_target->sputn(line.text.data() + begin, (std::streamsize)(stop - begin));
		// A flushed part of a line leaves the rest of it at its level.
		if (complete)
			line.debug = false;
		begin = stop;
	}
}

std::atomic<size_t> LineBuffer::s_next_id{0};
thread_local bool LineBuffer::s_destroyed = false;

std::ofstream dfile;

void open_debug_file()
{
	// Games started in one directory (a server and a client joining it)
	// share the file: the first empties it, and every one appends, so that
	// none writes over another's lines. The lock only tells them apart:
	// each holds it shared while it runs, and one that can hold it alone is
	// the only one.
	static int lock_fd = -1;
	lock_fd = open(DEBUG_FILE_NAME, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
		if (ftruncate(lock_fd, 0) != 0) {
			// Not emptied: the lines are appended to what was there.
		}
	}
	if (lock_fd >= 0)
		flock(lock_fd, LOCK_SH | LOCK_NB);
	dfile.open(DEBUG_FILE_NAME, std::ios::out | std::ios::app);
	if (LineBuffer *console = dynamic_cast<LineBuffer *>(std::cout.rdbuf()))
		// The stream's buffer, the line-buffered one; the file stream's
		// own rdbuf() would name the file's buffer behind it.
		console->setCopy(static_cast<std::ostream &>(dfile).rdbuf());
}

std::ostream &debug_level(std::ostream &s)
{
	if (LineBuffer *buffer = dynamic_cast<LineBuffer *>(s.rdbuf()))
		buffer->markDebugLine();
	return s;
}

Nullstream dummyout;

std::ostream *dout_con_ptr = &dummyout;
std::ostream *dout_server_ptr = &dfile;
std::ostream *dout_client_ptr = &dfile;

namespace
{
// Set once at start, before the threads; read by all of them.
bool g_timestamps = false;
} // namespace

void enable_timestamps()
{
	g_timestamps = true;
}

std::string getTimestamp()
{
	if (!g_timestamps)
		return "";
	time_t t = time(nullptr);
	// The thread's own copy: localtime shares one between threads.
	struct tm tm;
	localtime_r(&t, &tm);
	char buf[20];
	strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
	return buf;
}

namespace
{

// Installs the line buffers for the lifetime of the program and takes them
// out again before the streams they wrap are destroyed.
struct LineBuffers
{
	LineBuffers()
		: cout_buf(std::cout.rdbuf(), false), dfile_buf(dfile.rdbuf())
	{
		std::cout.rdbuf(&cout_buf);
		static_cast<std::ostream &>(dfile).rdbuf(&dfile_buf);
	}
	~LineBuffers()
	{
		std::cout.flush();
		dfile.flush();
		std::cout.rdbuf(cout_buf.target());
		static_cast<std::ostream &>(dfile).rdbuf(dfile_buf.target());
	}
	LineBuffer cout_buf;
	LineBuffer dfile_buf;
};

} // namespace

void install_line_buffers()
{
	static LineBuffers buffers;
}

namespace
{
// Before main, and after dfile above: the same translation unit initialises
// in order of definition.
const int s_line_buffers_installed = (install_line_buffers(), 0);
} // namespace
