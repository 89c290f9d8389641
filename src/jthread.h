#pragma once
// Threads and mutexes with the JThread library's interface, over the
// standard library. Used by every thread.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// A mutex, ready from construction. Lock and Unlock return 0.
class JMutex
{
public:
	JMutex() = default;
	JMutex(const JMutex &) = delete;
	JMutex &operator=(const JMutex &) = delete;

	int Lock()
	{
		m_mutex.lock();
		return 0;
	}
	int Unlock()
	{
		m_mutex.unlock();
		return 0;
	}

private:
	std::mutex m_mutex;
};

// Holds a JMutex for the lifetime of the scope.
class JMutexAutoLock
{
public:
	explicit JMutexAutoLock(JMutex &mutex) : m_mutex(mutex) { m_mutex.Lock(); }
	~JMutexAutoLock() { m_mutex.Unlock(); }
	JMutexAutoLock(const JMutexAutoLock &) = delete;
	JMutexAutoLock &operator=(const JMutexAutoLock &) = delete;

private:
	JMutex &m_mutex;
};

// A thread whose body is the virtual Thread(). The owner stops the body by
// its own means (a run flag) and waits for IsRunning to turn false before
// destroying the object; the destructor joins a body that has not ended.
class JThread
{
public:
	JThread() = default;
	virtual ~JThread();
	JThread(const JThread &) = delete;
	JThread &operator=(const JThread &) = delete;

	// Starts the body on a new thread. Returns 0, or -1 if it is still running.
	// IsRunning is true from the moment Start returns until the body returns.
	int Start();
	bool IsRunning() const { return m_running.load(); }
	void *GetReturnValue() const { return m_retval; }

	virtual void *Thread() = 0;
	// What the body does, for the line that reports its failure.
	virtual const char *Name() const { return "thread"; }

protected:
	// Called by the body once it has set itself up.
	void ThreadStarted() { m_started.store(true); }
	bool HasStarted() const { return m_started.load(); }

private:
	void run();

	std::thread m_thread;
	std::atomic<bool> m_running{false};
	std::atomic<bool> m_started{false};
	void *m_retval = nullptr;
};

// A worker thread whose body loops while its run flag is set. The owner
// clears the flag and waits for the body to end with stop; the flag is
// guarded by its own mutex, so any thread may read or write it.
class StoppableThread : public JThread
{
public:
	StoppableThread() = default;

	bool getRun()
	{
		JMutexAutoLock lock(m_run_mutex);
		return m_run;
	}
	void setRun(bool run)
	{
		JMutexAutoLock lock(m_run_mutex);
		m_run = run;
	}
	// Clears the flag and polls every poll_ms milliseconds until the body
	// has ended. Not from the thread itself.
	void stop(int poll_ms);

private:
	bool m_run = true; // guarded by m_run_mutex
	JMutex m_run_mutex;
};

// The first exception that left a thread body in this process, as
// "NAME: what" (the body ended there); nothing while none did. The owner of
// the program looks for it and ends with an error. Any thread.
std::optional<std::string> thread_failure();

// Sleeps the calling thread.
inline void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
