#include "interest.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{

const f32 CELL_SIZE = INTEREST_RADIUS_NODES * BS;
const f32 RADIUS_SQ = CELL_SIZE * CELL_SIZE;
const f32 NEAR_RADIUS_SQ = NEAR_RADIUS_NODES * BS * NEAR_RADIUS_NODES * BS;

s32 cell_coord(f32 v)
{
	return (s32)std::floor(v / CELL_SIZE);
}

// Positions are bounded to the world's node range, far inside 21 bits of
// cells each way.
u64 cell_key(s32 x, s32 y, s32 z)
{
	const s32 offset = 1 << 20;
	return (u64)(u32)(x + offset) << 42 | (u64)(u32)(y + offset) << 21 | (u64)(u32)(z + offset);
}

u64 cell_of(v3f p)
{
	return cell_key(cell_coord(p.X), cell_coord(p.Y), cell_coord(p.Z));
}

} // namespace

PositionInterest::PositionInterest() : m_now(65536), m_last(65536)
{
}

void PositionInterest::index(const std::vector<PlayerPosRecord> &all)
{
	std::swap(m_now, m_last);
	std::swap(m_cells, m_last_cells);
	m_stamp++;
	for (auto &cell : m_cells)
		cell.second.clear();
	for (u32 i = 0; i < all.size(); i++) {
		const PlayerPosRecord &r = all[i];
		m_cells[cell_of(r.position)].push_back({r.peer_id, i, r.position});
		m_now[r.peer_id] = {r.position, m_stamp};
	}
	// Cells left empty by players who walked away are not kept for ever.
	for (auto cell = m_cells.begin(); cell != m_cells.end();)
		cell = cell->second.empty() ? m_cells.erase(cell) : std::next(cell);
}

void PositionInterest::inRange(const Cells &cells, v3f at, u16 recipient,
		std::vector<std::pair<f32, Entry>> &out) const
{
	const s32 cx = cell_coord(at.X), cy = cell_coord(at.Y), cz = cell_coord(at.Z);
	for (s32 z = cz - 1; z <= cz + 1; z++)
	for (s32 y = cy - 1; y <= cy + 1; y++)
	for (s32 x = cx - 1; x <= cx + 1; x++) {
		auto cell = cells.find(cell_key(x, y, z));
		if (cell == cells.end())
			continue;
		for (const Entry &e : cell->second) {
			f32 d = (e.position - at).getLengthSQ();
			if (e.id != recipient && d <= RADIUS_SQ)
				out.emplace_back(d, e);
		}
	}
}

std::vector<SharedBuffer<u8>> PositionInterest::lists(u16 recipient,
		const std::vector<PlayerPosRecord> &all, u32 tick)
{
	if (m_now[recipient].stamp != m_stamp)
		return {};
	const v3f at = m_now[recipient].position;
	const u32 last_stamp = m_stamp - 1;
	const bool was_here = m_last[recipient].stamp == last_stamp;
	const v3f was_at = m_last[recipient].position;

	std::vector<std::pair<f32, Entry>> in_range;
	inRange(m_cells, at, recipient, in_range);
	// The nearest NEAR_PLAYERS_MAX first, in no order yet: a sort of
	// everyone for each recipient would cost more than the rest.
	const size_t near_count = std::min<size_t>(NEAR_PLAYERS_MAX, in_range.size());
	auto by_distance = [](const std::pair<f32, Entry> &a, const std::pair<f32, Entry> &b) {
		return a.first < b.first;
	};
	std::nth_element(in_range.begin(), in_range.begin() + near_count, in_range.end(), by_distance);

	std::vector<std::pair<f32, u32>> chosen;
	for (size_t k = 0; k < in_range.size(); k++) {
		const auto &[d, e] = in_range[k];
		const Seen &before = m_last[e.id];
		bool came = !was_here || before.stamp != last_stamp ||
				(before.position - was_at).getLengthSQ() > RADIUS_SQ;
		bool near = k < near_count && d <= NEAR_RADIUS_SQ;
		bool turn = (e.id + tick) % FAR_LIST_PERIOD == 0;
		if (near || turn || came)
			chosen.emplace_back(d, e.index);
	}
	std::sort(chosen.begin(), chosen.end());
	std::vector<PlayerPosRecord> records;
	for (const auto &c : chosen)
		records.push_back(all[c.second]);

	// Those that left the range stop where they are; those that left the
	// server are not named again, or a client would make them anew.
	if (was_here) {
		std::vector<std::pair<f32, Entry>> were;
		inRange(m_last_cells, was_at, recipient, were);
		for (const auto &w : were) {
			const Seen &now = m_now[w.second.id];
			if (now.stamp == m_stamp && (now.position - at).getLengthSQ() > RADIUS_SQ)
				records.push_back({w.second.id, now.position, v3f(0, 0, 0)});
		}
	}

	// An empty list still goes: the client hears the period as before.
	std::vector<SharedBuffer<u8>> messages;
	size_t start = 0;
	do {
		size_t end = std::min(records.size(), start + PLAYERPOS_RECORDS_PER_MESSAGE);
		messages.push_back(makePlayerPosToClient(
				std::vector<PlayerPosRecord>(records.begin() + start, records.begin() + end)));
		start = end;
	} while (start < records.size());
	return messages;
}
