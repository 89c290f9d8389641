#pragma once
// Limits on what a remote peer can make this process do: an allowance of
// costly work per peer, and a cap on the log lines its bad input causes.
// Time enters only through step (seconds of game time).

#include "types.h"

#include <map>
#include <mutex>
#include <ostream>

// An allowance of costly work per peer (a token bucket): a peer starts with
// `burst` units and regains `rate_per_s` per second of step time, up to the
// burst again. Peers that are back at the full burst are forgotten, so the
// table holds only the peers that spent lately. No lock: its owner
// serialises the calls.
class PeerBudget
{
public:
	PeerBudget(f32 burst, f32 rate_per_s) : m_burst(burst), m_rate_per_s(rate_per_s) {}

	// Whether anything is left for the peer.
	bool available(u16 peer_id) const;
	// Takes amount units from the peer; it may go below nothing, and the
	// peer then waits until the debt is repaid.
	void spend(u16 peer_id, f32 amount);
	// Units left for the peer, the burst for a peer that spent nothing.
	f32 left(u16 peer_id) const;
	void step(f32 dtime);

private:
	f32 m_burst;
	f32 m_rate_per_s;
	std::map<u16, f32> m_spent; // peer id -> units spent and not regained
};

// Keeps the warnings that remote input causes from growing the log at the
// sender's rate: per peer and kind of warning, the first WARNINGS_IN_FULL
// lines are written; after that the lines are only counted, and once a
// minute of step time one summary line gives the count. A kind that a peer
// did not cause for a whole minute starts afresh. Any thread: it has a lock
// of its own, which is never held while taking another.
class WarningLimiter
{
public:
	static const u32 WARNINGS_IN_FULL = 5;
	static constexpr f32 SUMMARY_PERIOD_S = 60.0f;

	// Summary lines go to `*out` (a channel pointer, read when writing).
	explicit WarningLimiter(std::ostream **out) : m_out(out) {}

	// Whether a warning of the kind (a string literal naming it, also used
	// in the summary) caused by the peer is to be written now; otherwise it
	// has been counted.
	bool allow(u16 peer_id, const char *kind);
	// Ages the minute of every peer and writes the summaries that are due.
	void step(f32 dtime);

private:
	struct Count
	{
		u32 written = 0;     // lines written in full
		u32 suppressed = 0;  // lines counted since the last summary
		f32 age = 0;         // seconds since the last summary, or the first line
		bool active = false; // caused a line since the last summary
	};

	std::ostream **m_out;
	std::mutex m_mutex; // guards m_counts
	std::map<std::pair<u16, const char *>, Count> m_counts;
};
