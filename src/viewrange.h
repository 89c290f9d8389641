#pragma once
// The viewing range: how far a client draws and fetches the world, the
// lock that guards it, and the controller that adapts it to the frame rate.
// The controller and the R key write it on the main thread; the client map
// reads it while drawing and from its update thread.

#include "jthread.h"
#include "types.h"

#include <functional>

// The widest viewing range the controller reaches, nodes: one widening
// step above its ceiling, where it is narrowed again.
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

// Widens or narrows one client's viewing range by steps of 8 or 16 nodes,
// every half second of frames, from the smoothed frame time. With the full
// range on it never narrows. Main thread only; one per game.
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
	// then every half second) takes the range's mutex, writes its viewing
	// distance, logging a change on standard output, and sets the
	// generating distance to it.
	void updateViewingRange(f32 dtime, const FetchingQuery &is_fetching);

private:
	s16 decide(const ViewRange::Settings &s, const FetchingQuery &is_fetching) const;

	ViewRange &m_range;
	f32 m_frametime_avg = 1.0f / 17.0f; // smoothed frame time, seconds
	f32 m_counter = 0;                  // seconds until the next decision
};
