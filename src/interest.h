#pragma once
// Which players' positions each client is sent: those near it, nearest
// first, and the near ones more often than the far ones. Every list goes
// out as TOCLIENT_PLAYERPOS messages of at most one datagram each, so a
// lost datagram costs its few records only, and a base client reads each
// as the whole list of the players it updates.
//
// A base client keeps a player that a list leaves out where the last
// record put it, moving on with the last speed it was given. So a player
// who walks out of a client's range is sent once more with speed zero,
// where it is then, and stops there, out of sight; a far player, sent less
// often, goes on with its last speed between its records.
//
// No lock of its own: the server thread alone uses it.

#include "protocol.h"
#include "types.h"

#include <unordered_map>
#include <vector>

// Players within this many nodes of a client are sent to it: the widest
// viewing range and a block beyond it, so that a player coming into sight
// is already placed.
const f32 INTEREST_RADIUS_NODES = 120.0f;
// The nearest players, at most this many and within this many nodes, are
// sent with every list (5 a second); the others in range every
// FAR_LIST_PERIOD lists, each in a turn of its own.
const u32 NEAR_PLAYERS_MAX = 24;
const f32 NEAR_RADIUS_NODES = 32.0f;
const u32 FAR_LIST_PERIOD = 5;
// Records per message: with its code, one datagram of the server's 512.
const u32 PLAYERPOS_RECORDS_PER_MESSAGE = 19;

class PositionInterest
{
public:
	// The messages for `recipient` in list number `tick` (one per position
	// period), from every player's record in `all` (the recipient's own
	// among them, which is not sent), which `index` was given this tick. Nearest first: the near players,
	// the far ones whose turn it is, those in range it has not been sent
	// yet, and once more at rest those that left its range.
	std::vector<SharedBuffer<u8>> lists(u16 recipient, const std::vector<PlayerPosRecord> &all,
			u32 tick);
	// The recipient is gone; what it was sent is forgotten.
	void forget(u16 recipient) { m_shown.erase(recipient); }

	// Starts a tick: indexes `all` by cell and by peer id, for the lists
	// of the same tick. Peer ids in `all` are unique.
	void index(const std::vector<PlayerPosRecord> &all);

private:
	// Cells of INTEREST_RADIUS_NODES on each side, by packed position.
	std::unordered_map<u64, std::vector<u32>> m_cells;
	std::unordered_map<u16, u32> m_by_peer; // index into the tick's records
	// Per recipient, the players in its range in its last list, sorted.
	std::unordered_map<u16, std::vector<u16>> m_shown;
};
