#include "ratelimit.h"

#include "debug.h"

bool PeerBudget::available(u16 peer_id) const
{
	return left(peer_id) > 0;
}

void PeerBudget::spend(u16 peer_id, f32 amount)
{
	if (amount > 0)
		m_spent[peer_id] += amount;
}

f32 PeerBudget::left(u16 peer_id) const
{
	auto found = m_spent.find(peer_id);
	return found == m_spent.end() ? m_burst : m_burst - found->second;
}

void PeerBudget::step(f32 dtime)
{
	f32 regained = m_rate_per_s * dtime;
	for (auto i = m_spent.begin(); i != m_spent.end();) {
		i->second -= regained;
		if (i->second <= 0)
			i = m_spent.erase(i);
		else
			++i;
	}
}

bool WarningLimiter::allow(u16 peer_id)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	PeerWarnings &w = m_peers[peer_id];
	w.active = true;
	if (w.written < WARNINGS_IN_FULL) {
		w.written++;
		return true;
	}
	w.suppressed++;
	return false;
}

void WarningLimiter::step(f32 dtime)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (auto i = m_peers.begin(); i != m_peers.end();) {
		PeerWarnings &w = i->second;
		w.age += dtime;
		if (w.age < SUMMARY_PERIOD_S) {
			++i;
			continue;
		}
		if (!w.active) {
			// Quiet for a whole minute: its next lines are written again.
			i = m_peers.erase(i);
			continue;
		}
		if (w.suppressed > 0)
			(**m_out) << log_prefix() << "WARNING: peer_id=" << i->first << " caused "
					<< w.suppressed << " more warnings in the last minute; not written"
					<< std::endl;
		w.suppressed = 0;
		w.age = 0;
		w.active = false;
		++i;
	}
}
