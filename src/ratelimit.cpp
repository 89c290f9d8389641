#include "ratelimit.h"

#include "debug.h"

bool WarningLimiter::allow(u16 peer_id, const char *kind)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// Kinds are compared by address, not by text.
	Count &c = m_counts[{peer_id, kind}];
	c.active = true;
	if (c.written < WARNINGS_IN_FULL) {
		c.written++;
		return true;
	}
	c.suppressed++;
	return false;
}

void WarningLimiter::step(f32 dtime)
{
	// Nothing ages without time, and the server steps once per message.
	if (dtime <= 0)
		return;
	std::lock_guard<std::mutex> lock(m_mutex);
	for (auto i = m_counts.begin(); i != m_counts.end();) {
		Count &c = i->second;
		c.age += dtime;
		if (c.age < SUMMARY_PERIOD_S) {
			++i;
			continue;
		}
		if (!c.active) {
			// Quiet for a whole minute: its next lines are written again.
			i = m_counts.erase(i);
			continue;
		}
		if (c.suppressed > 0)
			(**m_out) << log_prefix() << "WARNING: peer_id=" << i->first.first << " caused "
					<< c.suppressed << " more warnings in the last minute, not written: "
					<< i->first.second << std::endl;
		c.suppressed = 0;
		c.age = 0;
		c.active = false;
		++i;
	}
}
