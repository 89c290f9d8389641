#include "viewrange.h"

#include "debug.h"

#include <iostream>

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
// Widening from the floor never lands on the ceiling, so it stops at the
// first step past it.
static_assert((RANGE_CEILING - RANGE_FLOOR) % STEP_WIDEN != 0 &&
				RANGE_FLOOR + STEP_WIDEN * ((RANGE_CEILING - RANGE_FLOOR) / STEP_WIDEN + 1) ==
						VIEWING_RANGE_WIDEST_NODES,
		"the widest range is the first widening step past the ceiling");

ViewRange::Settings ViewRange::get()
{
	JMutexAutoLock lock(m_mutex);
	return m_settings;
}

void ViewRange::set(const Settings &settings)
{
	JMutexAutoLock lock(m_mutex);
	m_settings = settings;
}

bool ViewRange::toggleAll()
{
	JMutexAutoLock lock(m_mutex);
	m_settings.all = !m_settings.all;
	std::cout << log_prefix()
			<< (m_settings.all ? "Enabled full viewing range" : "Disabled full viewing range")
			<< std::endl;
	return m_settings.all;
}

void ViewingRangeController::updateViewingRange(f32 dtime, const FetchingQuery &is_fetching)
{
	m_frametime_avg = dtime * 0.05f + m_frametime_avg * 0.95f;
	if (m_counter > 0) {
		m_counter -= dtime;
		return;
	}
	m_counter = DECISION_PERIOD_S;

	JMutexAutoLock lock(m_range.m_mutex);
	ViewRange::Settings &s = m_range.m_settings;
	s16 n = decide(s, is_fetching);
	if (n != s.viewing_nodes) {
		s.viewing_nodes = n;
		std::cout << debug_level << log_prefix() << "g_viewing_range_nodes = " << n << std::endl;
	}
	s.generating_nodes = s.viewing_nodes;
}

// The viewing distance after a decision from the settings s; the caller
// holds the range's mutex.
s16 ViewingRangeController::decide(const ViewRange::Settings &s,
		const FetchingQuery &is_fetching) const
{
	s16 n = s.viewing_nodes;
	bool widen = false;
	if (m_frametime_avg > FRAMETIME_SLOW_S) {
		if (n > RANGE_FLOOR && !s.all)
			n -= n <= RANGE_SMALL ? STEP_SMALL : STEP_LARGE;
	} else if (n > RANGE_CEILING) {
		if (!s.all)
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
