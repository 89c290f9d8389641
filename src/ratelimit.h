#pragma once
// Limits on what a remote peer can make this process do: an allowance of
// costly work per peer, and a cap on the log lines its bad input causes.
// Time enters only through step (seconds of game time).

#include "types.h"

#include <map>
#include <mutex>
#include <ostream>

// An allowance of costly work per key (a peer, an address, a name; a token
// bucket): a key starts with `burst` units and regains `rate_per_s` per
// second of step time, up to the burst again. Keys that are back at the
// full burst are forgotten, so the table holds only the keys that spent
// lately. No lock: its owner serialises the calls.
template <typename Key>
class Budget
{
public:
	Budget(f32 burst, f32 rate_per_s) : m_burst(burst), m_rate_per_s(rate_per_s) {}

	// Whether anything is left for the key.
	bool available(const Key &key) const { return left(key) > 0; }
	// Takes amount units from the key; it may go below nothing, and the
	// key then waits until the debt is repaid.
	void spend(const Key &key, f32 amount)
	{
		if (amount > 0)
			m_spent[key] += amount;
	}
	// Gives back up to amount units spent, as if they had not been.
	void refund(const Key &key, f32 amount)
	{
		auto found = m_spent.find(key);
		if (found == m_spent.end() || amount <= 0)
			return;
		found->second -= amount;
		if (found->second <= 0)
			m_spent.erase(found);
	}
	// Units left for the key, the burst for a key that spent nothing.
	f32 left(const Key &key) const
	{
		auto found = m_spent.find(key);
		return found == m_spent.end() ? m_burst : m_burst - found->second;
	}
	void step(f32 dtime)
	{
		// The server steps once per message it handles, mostly with no time.
		if (dtime <= 0)
			return;
		f32 regained = m_rate_per_s * dtime;
		for (auto i = m_spent.begin(); i != m_spent.end();) {
			i->second -= regained;
			if (i->second <= 0)
				i = m_spent.erase(i);
			else
				++i;
		}
	}

private:
	f32 m_burst;
	f32 m_rate_per_s;
	std::map<Key, f32> m_spent; // key -> units spent and not regained
};
typedef Budget<u16> PeerBudget;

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
