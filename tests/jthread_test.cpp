#include "jthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace
{

// A body that runs until released, so the test decides when it ends.
class GatedThread : public JThread
{
public:
	std::atomic<bool> release{false};
	std::atomic<int> runs{0};

	void *Thread() override
	{
		ThreadStarted();
		runs++;
		while (!release.load())
			std::this_thread::yield();
		return this;
	}
};

// JThread offers no join: the end of the body shows only as IsRunning.
// The bound is a guard against a hang, far beyond what a loaded machine
// takes to run a released body to its end.
void wait_until_stopped(JThread &t)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (t.IsRunning() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
}

} // namespace

TEST(JThread, RunningFromStartUntilTheBodyReturns)
{
	for (int round = 0; round < 50; round++) {
		GatedThread t;
		EXPECT_FALSE(t.IsRunning());
		ASSERT_EQ(t.Start(), 0);
		// No window in which a started thread reads as not running.
		EXPECT_TRUE(t.IsRunning());
		EXPECT_EQ(t.Start(), -1);
		t.release = true;
		wait_until_stopped(t);
		EXPECT_FALSE(t.IsRunning());
		EXPECT_EQ(t.GetReturnValue(), &t);
		EXPECT_EQ(t.runs.load(), 1);
	}
}

TEST(JThread, CanBeStartedAgainAfterItEnded)
{
	GatedThread t;
	t.release = true;
	for (int i = 1; i <= 3; i++) {
		ASSERT_EQ(t.Start(), 0);
		wait_until_stopped(t);
		EXPECT_EQ(t.runs.load(), i);
	}
}

TEST(JMutex, LocksFromConstruction)
{
	JMutex m;

	int counter = 0;
	std::thread a([&] {
		for (int i = 0; i < 100000; i++) {
			JMutexAutoLock lock(m);
			counter++;
		}
	});
	for (int i = 0; i < 100000; i++) {
		JMutexAutoLock lock(m);
		counter++;
	}
	a.join();
	EXPECT_EQ(counter, 200000);
}

// An exception that leaves a body ends that body, not the process: the
// first one is kept, with the thread's name, for the program to report.
TEST(JThread, AnExceptionEndsOnlyItsBodyAndIsKept)
{
	struct Throwing : JThread
	{
		bool standard = true;
		void *Thread() override
		{
			if (standard)
				throw std::runtime_error("meshing went wrong");
			throw 42;
		}
		const char *Name() const override { return "mesher"; }
	};
	Throwing first, second;
	second.standard = false;
	ASSERT_EQ(first.Start(), 0);
	wait_until_stopped(first);
	ASSERT_EQ(second.Start(), 0);
	wait_until_stopped(second);
	EXPECT_FALSE(first.IsRunning());
	EXPECT_FALSE(second.IsRunning());
	ASSERT_TRUE(thread_failure());
	EXPECT_EQ(*thread_failure(), "mesher: meshing went wrong");
}
