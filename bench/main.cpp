// The entry point of every benchmark program: Google Benchmark's own, plus
// what an operator running them all needs. Each finished benchmark is
// shown at once, a line every half minute says that a long one is still
// at work, a benchmark that reports an error or throws makes the status 1,
// and an exception (a port that cannot be bound, a full disk) ends the
// program with one line instead of an abort.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// Seconds between the lines that tell a long benchmark is still running.
const int STILL_RUNNING_EVERY_S = 30;

// The console's report, flushed after each benchmark, remembering failures
// and the last benchmark that finished.
class Reporter : public benchmark::ConsoleReporter
{
public:
	// In colour on a terminal only, so that a log file reads plainly.
	Reporter()
		: ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
	{
	}
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		std::lock_guard<std::mutex> lock(m_mutex);
		for (const Run &run : runs) {
			m_last = run.benchmark_name();
			if (run.error_occurred)
				m_failed++;
		}
		GetOutputStream().flush();
	}
	int failed()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_failed;
	}
	std::string last()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_last;
	}

private:
	std::mutex m_mutex;
	int m_failed = 0;
	std::string m_last;
};

// Says on standard error, every STILL_RUNNING_EVERY_S seconds, how long the
// program has been running since the last benchmark finished.
class StillRunning
{
public:
	StillRunning(const char *program, Reporter &reporter)
		: m_thread([this, program, &reporter] { run(program, reporter); })
	{
	}
	~StillRunning()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_done = true;
		}
		m_wake.notify_all();
		m_thread.join();
	}

private:
	void run(const char *program, Reporter &reporter)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		int waited_s = 0;
		std::string last = reporter.last();
		while (!m_wake.wait_for(lock, std::chrono::seconds(STILL_RUNNING_EVERY_S),
				[this] { return m_done; })) {
			std::string now = reporter.last();
			waited_s = now == last ? waited_s + STILL_RUNNING_EVERY_S : STILL_RUNNING_EVERY_S;
			last = now;
			std::cerr << program << ": still running, " << waited_s << " s "
					<< (last.empty() ? "since the start" : "after " + last) << std::endl;
		}
	}

	std::mutex m_mutex;
	std::condition_variable m_wake;
	bool m_done = false;
	std::thread m_thread; // last: started once the rest is made
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	std::string program = argv[0];
	program = program.substr(program.rfind('/') + 1);
	Reporter reporter;
	int status = 0;
	{
		StillRunning still(program.c_str(), reporter);
		try {
			benchmark::RunSpecifiedBenchmarks(&reporter);
		} catch (std::exception &e) {
			std::cout.flush();
			std::cerr << "ERROR: " << program << ": " << e.what() << std::endl;
			status = 1;
		}
	}
	benchmark::Shutdown();
	if (reporter.failed() != 0) {
		std::cerr << "ERROR: " << program << ": " << reporter.failed() << " benchmarks failed"
				<< std::endl;
		status = 1;
	}
	return status;
}
