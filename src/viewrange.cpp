#include "viewrange.h"

#include "debug.h"

#include <algorithm>
#include <iostream>

// Frame times, seconds: slower than 17 frames a second narrows the range,
// faster than 25 widens it, and between the two the range is kept.
static const f32 FRAMETIME_SLOW_S = 1.0f / 17.0f;
static const f32 FRAMETIME_FAST_S = 0.04f;
// The frame time is smoothed over seconds rather than frames, so that it
// follows a slowdown as quickly at 10 frames a second as at 60.
static const f32 SMOOTHING_S = 1.0f;
// The controller counts a frame as at most this long: one stall (a disk
// read, a dragged window) would otherwise weigh as much as seconds of
// frames and narrow a range that is fast enough.
static const f32 FRAME_COUNTED_MAX_S = 0.25f;
// How long the smoothed frame time must stay slow, or fast, after the last
// change before the range follows. A change takes about two smoothing
// periods to show in the average; judging it sooner narrows past the range
// that would do, or widens on the strength of the narrower range.
static const f32 NARROW_AFTER_S = 1.5f;
static const f32 WIDEN_AFTER_S = 2.0f;
// Until the first narrowing, the range widens at every look that finds the
// frames fast: the climb from the floor at the start of a game takes
// seconds, not half a minute. A climb that overshoots is caught by the
// trial of each widening.
static const f32 FIRST_CLIMB_WIDEN_AFTER_S = 0.5f;
// Seconds of frames between two looks at the range.
static const f32 DECISION_PERIOD_S = 0.5f;
// A narrowing this soon after a widening blames the wider range: it is
// undone and barred, so that a range too slow by a step is not tried again
// every few seconds.
static const f32 WIDENING_TRIAL_S = 10.0f;
// How long a bar lasts, seconds: the first, and the longest that doubling
// on repeated failures reaches. Frames this much faster than they were
// when the widening was tried lift it at once.
static const f32 BAR_FIRST_S = 60.0f;
static const f32 BAR_LONGEST_S = 960.0f;
static const f32 BAR_LIFT_FACTOR = 0.75f;
// Range limits and steps, nodes. The controller narrows no further than
// RANGE_FLOOR and widens no further than VIEWING_RANGE_WIDEST_NODES.
static const s16 RANGE_FLOOR = 16;
static const s16 RANGE_SMALL = 50; // at or below this, narrowing steps are small
static const s16 STEP_SMALL = 8;
static const s16 STEP_LARGE = 16;
static const s16 STEP_WIDEN = 8;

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
	age(std::clamp(dtime, 0.0f, FRAME_COUNTED_MAX_S));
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
		m_slow_s = m_fast_s = 0;
		std::cout << debug_level << log_prefix() << "g_viewing_range_nodes = " << n << std::endl;
	}
	s.generating_nodes = s.viewing_nodes;
}

// One frame counted as t seconds: the smoothed frame time and the clocks.
void ViewingRangeController::age(f32 t)
{
	m_frametime_avg += (t - m_frametime_avg) * t / (SMOOTHING_S + t);
	m_slow_s = m_frametime_avg > FRAMETIME_SLOW_S ? m_slow_s + t : 0;
	m_fast_s = m_frametime_avg < FRAMETIME_FAST_S ? m_fast_s + t : 0;
	if (m_trial_nodes != 0) {
		m_trial_age_s += t;
		// The wider range held: a later failure starts the bars afresh.
		if (m_trial_age_s >= WIDENING_TRIAL_S) {
			m_trial_nodes = 0;
			m_bar_period_s = 0;
		}
	}
	if (m_barred_nodes != 0) {
		m_barred_for_s -= t;
		if (m_barred_for_s <= 0)
			m_barred_nodes = 0;
	}
}

// The viewing distance after a decision from the settings s; the caller
// holds the range's mutex.
s16 ViewingRangeController::decide(const ViewRange::Settings &s,
		const FetchingQuery &is_fetching)
{
	s16 n = s.viewing_nodes;
	// A trial or a bar is about the range the controller left; one set
	// from outside since is judged afresh.
	if (m_trial_nodes != 0 && n != m_trial_nodes)
		m_trial_nodes = 0;
	// Frames at the range below the bar have got clearly faster than when
	// the barred range was tried: the scene is cheaper now.
	if (m_barred_nodes != 0 && n == m_below_bar_nodes &&
			m_frametime_avg < m_barred_frametime * BAR_LIFT_FACTOR) {
		m_barred_nodes = 0;
		m_bar_period_s = 0;
	}
	const f32 widen_after = m_narrowed ? WIDEN_AFTER_S : FIRST_CLIMB_WIDEN_AFTER_S;
	if (s.all)
		return m_fast_s >= widen_after ? widened(n, is_fetching) : n;
	if (n > VIEWING_RANGE_WIDEST_NODES)
		return VIEWING_RANGE_WIDEST_NODES;
	if (m_slow_s >= NARROW_AFTER_S)
		return narrowed(n);
	if (n < RANGE_FLOOR || m_fast_s >= widen_after)
		return widened(n, is_fetching);
	return n;
}

s16 ViewingRangeController::narrowed(s16 n)
{
	if (n <= RANGE_FLOOR)
		return n;
	m_narrowed = true;
	if (m_trial_nodes != 0) {
		s16 back = m_before_trial_nodes;
		bar(n);
		return back;
	}
	return std::max<s16>(RANGE_FLOOR, n - (n <= RANGE_SMALL ? STEP_SMALL : STEP_LARGE));
}

s16 ViewingRangeController::widened(s16 n, const FetchingQuery &is_fetching)
{
	s16 wider = std::min<s16>(n + STEP_WIDEN, VIEWING_RANGE_WIDEST_NODES);
	if (wider <= n || (m_barred_nodes != 0 && wider >= m_barred_nodes))
		return n;
	// Blocks still on their way come first.
	if (is_fetching())
		return n;
	// Up to the floor the range is not the frame rate's to judge.
	if (wider > RANGE_FLOOR) {
		m_trial_nodes = wider;
		m_before_trial_nodes = n;
		m_frametime_before_trial = m_frametime_avg;
		m_trial_age_s = 0;
	}
	return wider;
}

// The widened range n made frames slow: widening stops below it for a
// while, twice as long as last time when the bar before did not help.
void ViewingRangeController::bar(s16 n)
{
	m_bar_period_s = m_bar_period_s == 0 ? BAR_FIRST_S : std::min(m_bar_period_s * 2, BAR_LONGEST_S);
	m_barred_nodes = n;
	m_below_bar_nodes = m_before_trial_nodes;
	m_barred_frametime = m_frametime_before_trial;
	m_barred_for_s = m_bar_period_s;
	m_trial_nodes = 0;
}
