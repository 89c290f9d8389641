#pragma once
// The viewing range: how far the client draws and fetches the world, the
// lock that guards it, and the controller that adapts it to the frame rate.
// The controller and the R key write it on the main thread; the client map
// reads it while drawing and from its update thread.

#include "jthread.h"
#include "types.h"

#include <functional>

// Range settings of the client, guarded by g_range_mutex. They live for the
// whole process.
extern JMutex g_range_mutex;
extern s16 g_viewing_range_nodes;    // drawing distance, nodes
extern s16 g_generating_range_nodes; // distance within which missing blocks are fetched, nodes
extern bool g_viewing_range_all;     // draw everything loaded, ignore the distance

// Turns the full viewing range on or off under g_range_mutex and logs it;
// returns the new setting. Main thread.
bool toggle_viewing_range_all();

// Widens or narrows the viewing range by steps of 8 or 16 nodes, every half
// second of frames, from the smoothed frame time. With the full range on it
// never narrows. Main thread only; one per process.
class ViewingRangeController
{
public:
	// Whether blocks are still on their way from the server: while they
	// are, the range does not grow. Asked under g_range_mutex, and only when
	// the range would grow, so its own locks nest inside that one.
	using FetchingQuery = std::function<bool()>;

	// One frame that took dtime seconds. A decision (at the first call,
	// then every half second) takes g_range_mutex, writes
	// g_viewing_range_nodes, logging a change on standard output, and sets
	// g_generating_range_nodes to it.
	void updateViewingRange(f32 dtime, const FetchingQuery &is_fetching);

private:
	s16 decide(s16 n, const FetchingQuery &is_fetching) const;

	f32 m_frametime_avg = 1.0f / 17.0f; // smoothed frame time, seconds
	f32 m_counter = 0;                  // seconds until the next decision
};
