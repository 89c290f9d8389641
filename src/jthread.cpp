#include "jthread.h"

#include <exception>

JThread::~JThread()
{
	if (m_thread.joinable())
		m_thread.join();
}

int JThread::Start()
{
	if (m_running.load())
		return -1;
	// A body that has ended still owns a joinable std::thread.
	if (m_thread.joinable())
		m_thread.join();
	m_started.store(false);
	// Set before the thread exists, so IsRunning cannot see a started thread
	// as not yet running.
	m_running.store(true);
	m_thread = std::thread(&JThread::run, this);
	return 0;
}

namespace
{
std::mutex g_failure_mutex;
std::optional<std::string> g_failure; // guarded by g_failure_mutex

void record_failure(const char *name, const char *what)
{
	std::lock_guard<std::mutex> lock(g_failure_mutex);
	if (!g_failure)
		g_failure = std::string(name) + ": " + what;
}
} // namespace

std::optional<std::string> thread_failure()
{
	std::lock_guard<std::mutex> lock(g_failure_mutex);
	return g_failure;
}

void JThread::run()
{
	// An exception leaving the body would end the process on the spot,
	// without a word and without saving the world.
	try {
		m_retval = Thread();
	} catch (std::exception &e) {
		record_failure(Name(), e.what());
	} catch (...) {
		record_failure(Name(), "an exception of unknown type");
	}
	m_running.store(false);
}

void StoppableThread::stop(int poll_ms)
{
	setRun(false);
	while (IsRunning())
		sleep_ms(poll_ms);
}
