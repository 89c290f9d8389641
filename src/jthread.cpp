#include "jthread.h"

int JMutex::Init()
{
	m_initialized = true;
	return 0;
}

int JMutex::Lock()
{
	if (!m_initialized)
		return -1;
	m_mutex.lock();
	return 0;
}

int JMutex::Unlock()
{
	if (!m_initialized)
		return -1;
	m_mutex.unlock();
	return 0;
}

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

void JThread::run()
{
	m_retval = Thread();
	m_running.store(false);
}

void StoppableThread::stop(int poll_ms)
{
	setRun(false);
	while (IsRunning())
		sleep_ms(poll_ms);
}
