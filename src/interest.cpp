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

void PositionInterest::index(const std::vector<PlayerPosRecord> &all)
{
	for (auto &cell : m_cells)
		cell.second.clear();
	m_by_peer.clear();
	for (u32 i = 0; i < all.size(); i++) {
		m_cells[cell_of(all[i].position)].push_back(i);
		m_by_peer[all[i].peer_id] = i;
	}
	// Cells left empty by players who walked away are not kept for ever.
	for (auto cell = m_cells.begin(); cell != m_cells.end();)
		cell = cell->second.empty() ? m_cells.erase(cell) : std::next(cell);
}

std::vector<SharedBuffer<u8>> PositionInterest::lists(u16 recipient,
		const std::vector<PlayerPosRecord> &all, u32 tick)
{
	auto own = m_by_peer.find(recipient);
	if (own == m_by_peer.end())
		return {};
	const v3f at = all[own->second].position;

	// Everyone in range, with the square of the distance.
	std::vector<std::pair<f32, u32>> in_range;
	const s32 cx = cell_coord(at.X), cy = cell_coord(at.Y), cz = cell_coord(at.Z);
	for (s32 z = cz - 1; z <= cz + 1; z++)
	for (s32 y = cy - 1; y <= cy + 1; y++)
	for (s32 x = cx - 1; x <= cx + 1; x++) {
		auto cell = m_cells.find(cell_key(x, y, z));
		if (cell == m_cells.end())
			continue;
		for (u32 i : cell->second) {
			f32 d = (all[i].position - at).getLengthSQ();
			if (all[i].peer_id != recipient && d <= RADIUS_SQ)
				in_range.emplace_back(d, i);
		}
	}
	// The nearest NEAR_PLAYERS_MAX first, in no order yet: a sort of
	// everyone for each recipient would cost more than the rest.
	const size_t near_count = std::min<size_t>(NEAR_PLAYERS_MAX, in_range.size());
	std::nth_element(in_range.begin(), in_range.begin() + near_count, in_range.end());

	std::vector<u16> &shown = m_shown[recipient];
	std::vector<u16> now_shown;
	std::vector<std::pair<f32, u32>> chosen;
	for (size_t k = 0; k < in_range.size(); k++) {
		const auto &[d, i] = in_range[k];
		u16 id = all[i].peer_id;
		now_shown.push_back(id);
		bool near = k < near_count && d <= NEAR_RADIUS_SQ;
		bool turn = (id + tick) % FAR_LIST_PERIOD == 0;
		if (near || turn || !std::binary_search(shown.begin(), shown.end(), id))
			chosen.emplace_back(d, i);
	}
	std::sort(chosen.begin(), chosen.end());
	std::vector<PlayerPosRecord> records;
	for (const auto &c : chosen)
		records.push_back(all[c.second]);

	// Those that left the range stop where they are; those that left the
	// server are not named again, or a client would make them anew.
	std::sort(now_shown.begin(), now_shown.end());
	std::vector<u16> left;
	std::set_difference(shown.begin(), shown.end(), now_shown.begin(), now_shown.end(),
			std::back_inserter(left));
	for (u16 id : left) {
		auto r = m_by_peer.find(id);
		if (r != m_by_peer.end())
			records.push_back({id, all[r->second].position, v3f(0, 0, 0)});
	}
	shown = std::move(now_shown);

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
