#pragma once
// The viewing range: how far a client draws and fetches the world, the
// lock that guards it, and the controller that adapts it to the frame rate.
// The controller and the R key write it on the main thread; the client map
// reads it while drawing and from its update thread.

#include "jthread.h"
#include "types.h"

#include <functional>

// The widest viewing range the controller reaches, nodes; a wider range
// set from outside is brought down to it.
const s16 VIEWING_RANGE_WIDEST_NODES = 104;

// One client's range settings, in nodes. Each client owns one for its
// whole life; its map reads it, the game loop's controller writes it.
// m_mutex guards every member and is taken alone, except by the
// controller, which asks whether blocks are on the way under it (the
// client's connection mutex then nests inside).
class ViewRange
{
public:
	// A copy of the settings, taken under the lock.
	struct Settings
	{
		s16 viewing_nodes = 16;   // drawing distance
		s16 generating_nodes = 0; // distance within which missing blocks are fetched
		bool all = false;         // draw everything loaded, ignore the distance
	};

	Settings get();
	// Replaces every setting: a tool's or a test's own range.
	void set(const Settings &settings);
	// Turns the full viewing range on or off and logs it; returns the new
	// setting.
	bool toggleAll();

private:
	friend class ViewingRangeController;

	JMutex m_mutex;
	Settings m_settings;
};

// Widens or narrows one client's viewing range by steps of 8 or 16 nodes
// from the frame time smoothed over about a second. It narrows once frames
// have stayed slow for 1.5 s and widens once they have stayed fast for 2 s;
// every change restarts both clocks, so a range is kept at least that long
// and frame-time jitter or a lone hitch changes nothing. A widening that
// has to be undone within 10 s bars that range for a while (a minute at
// first, doubling on each repeat, or until frames get a quarter faster),
// so a wider range that is too slow is not tried over and over. With the
// full range on it never narrows. Main thread only; one per game.
class ViewingRangeController
{
public:
	// Whether blocks are still on their way from the server: while they
	// are, the range does not grow. Asked under the range's mutex, and only
	// when the range would grow, so its own locks nest inside that one.
	using FetchingQuery = std::function<bool()>;

	// range (not owned) must outlive the controller.
	explicit ViewingRangeController(ViewRange &range) : m_range(range) {}

	// One frame that took dtime seconds. A decision (at the first call,
	// then at most every half second) takes the range's mutex, writes its
	// viewing distance, logging a change on standard output, and sets the
	// generating distance to it.
	void updateViewingRange(f32 dtime, const FetchingQuery &is_fetching);

private:
	void age(f32 dtime);
	s16 decide(const ViewRange::Settings &s, const FetchingQuery &is_fetching);
	s16 narrowed(s16 n);
	s16 widened(s16 n, const FetchingQuery &is_fetching);
	void bar(s16 n);

	ViewRange &m_range;
	f32 m_frametime_avg = 1.0f / 17.0f; // smoothed frame time, seconds
	f32 m_counter = 0;                  // seconds until the next decision
	f32 m_slow_s = 0;                   // seconds frames have been slow since the last change
	f32 m_fast_s = 0;                   // seconds frames have been fast since the last change
	bool m_narrowed = false;            // the range has been narrowed once: the first climb is over

	// The last widening while it may still be undone (0: none): the
	// range it reached, the one before it and the frame time there.
	s16 m_trial_nodes = 0;
	s16 m_before_trial_nodes = 0;
	f32 m_frametime_before_trial = 0;
	f32 m_trial_age_s = 0;

	// The narrowest range found too slow (0: none): widening stops below
	// it for m_barred_for_s more seconds, or until frames at the range
	// below it get clearly faster than m_barred_frametime.
	s16 m_barred_nodes = 0;
	s16 m_below_bar_nodes = 0;
	f32 m_barred_frametime = 0;
	f32 m_barred_for_s = 0;
	f32 m_bar_period_s = 0; // the last bar's length; 0 once a widening has held
};
