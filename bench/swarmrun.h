#pragma once
// The load generator's swarm run on its own for a while, as the tool runs
// it, and what the bots in this process cost, for the benchmarks that
// drive a server with them.

#include "loadbot.h"

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <thread>

namespace
{

// Processor seconds this process (the bots) has used, user and system.
inline double bots_cpu_seconds()
{
	rusage u;
	getrusage(RUSAGE_SELF, &u);
	return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + (double)u.ru_stime.tv_sec +
			u.ru_stime.tv_usec * 1e-6;
}

// A pause of each worker between the rounds of its bots, seconds.
const f32 BOT_PAUSE_S = 0.001f;

// Lets the swarm run on its own until the condition holds or `limit_s`
// has passed. Returns the seconds it took.
inline f32 run_until(loadbot::Swarm &swarm, f32 limit_s, const std::function<bool()> &condition)
{
	typedef std::chrono::steady_clock Clock;
	Clock::time_point start = Clock::now();
	f32 elapsed = 0;
	swarm.startRunning(BOT_PAUSE_S);
	while (elapsed < limit_s && !condition()) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		elapsed = std::chrono::duration<f32>(Clock::now() - start).count();
	}
	swarm.stopRunning();
	return elapsed;
}

} // namespace
