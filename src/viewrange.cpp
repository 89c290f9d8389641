#include "viewrange.h"

#include "debug.h"

#include <iostream>

JMutex g_range_mutex;
s16 g_viewing_range_nodes = 16;
s16 g_generating_range_nodes = 0;
bool g_viewing_range_all = false;

// Frame times, seconds: slower than 17 frames a second narrows the range,
// faster than 25 widens it.
static const f32 FRAMETIME_SLOW_S = 1.0f / 17.0f;
static const f32 FRAMETIME_FAST_S = 0.04f;
// Seconds of frames between two decisions.
static const f32 DECISION_PERIOD_S = 0.5f;
// Range limits and steps, nodes. The controller narrows no further than
// RANGE_FLOOR; a range above RANGE_CEILING is narrowed even when frames are
// fast, which makes a fast range cycle just below and above it.
static const s16 RANGE_FLOOR = 16;
static const s16 RANGE_CEILING = 100;
static const s16 RANGE_SMALL = 50; // at or below this, narrowing steps are small
static const s16 STEP_SMALL = 8;
static const s16 STEP_LARGE = 16;
static const s16 STEP_WIDEN = 8;

bool toggle_viewing_range_all()
{
	JMutexAutoLock lock(g_range_mutex);
	g_viewing_range_all = !g_viewing_range_all;
	std::cout << log_prefix()
			<< (g_viewing_range_all ? "Enabled full viewing range" : "Disabled full viewing range")
			<< std::endl;
	return g_viewing_range_all;
}

void ViewingRangeController::updateViewingRange(f32 dtime, const FetchingQuery &is_fetching)
{
	m_frametime_avg = dtime * 0.05f + m_frametime_avg * 0.95f;
	if (m_counter > 0) {
		m_counter -= dtime;
		return;
	}
	m_counter = DECISION_PERIOD_S;

	JMutexAutoLock lock(g_range_mutex);
	s16 n = decide(g_viewing_range_nodes, is_fetching);
	if (n != g_viewing_range_nodes) {
		g_viewing_range_nodes = n;
		std::cout << log_prefix() << "g_viewing_range_nodes = " << n << std::endl;
	}
	g_generating_range_nodes = g_viewing_range_nodes;
}

// The range after a decision from a range of n nodes; the caller holds
// g_range_mutex.
s16 ViewingRangeController::decide(s16 n, const FetchingQuery &is_fetching) const
{
	bool widen = false;
	if (m_frametime_avg > FRAMETIME_SLOW_S) {
		if (n > RANGE_FLOOR && !g_viewing_range_all)
			n -= n <= RANGE_SMALL ? STEP_SMALL : STEP_LARGE;
	} else if (n > RANGE_CEILING) {
		if (!g_viewing_range_all)
			n -= STEP_LARGE;
	} else if (m_frametime_avg < FRAMETIME_FAST_S) {
		widen = n != RANGE_CEILING;
	} else {
		widen = n < RANGE_FLOOR;
	}
	// Blocks still on their way come first.
	if (widen && !is_fetching())
		n += STEP_WIDEN;
	return n;
}
