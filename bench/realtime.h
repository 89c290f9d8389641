#pragma once
// The real time that passes, handed out in steps, for the benchmarks that
// feed it to servers and connections as the game loop does.

#include "types.h"

#include <chrono>

class RealTimeSteps
{
public:
	// Seconds since the last step taken; 0, and no step taken, while fewer
	// than `min_s` have passed.
	f32 take(f32 min_s = 0.0f)
	{
		std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
		f32 dtime = std::chrono::duration<f32>(now - m_last).count();
		if (dtime < min_s)
			return 0.0f;
		m_last = now;
		return dtime;
	}

private:
	std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};
