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
	PositionInterest();

	// Starts a tick (one per position period): takes every player's
	// record, for the lists of the same tick. Peer ids in `all` are unique.
	void index(const std::vector<PlayerPosRecord> &all);
	// The messages for `recipient` in list number `tick`, from the records
	// `index` was given this tick (the recipient's own among them, which is
	// not sent). Nearest first: the near players, the far ones whose turn
	// it is and those that came into range since the last tick; then, at
	// rest, those that left its range since the last tick.
	std::vector<SharedBuffer<u8>> lists(u16 recipient, const std::vector<PlayerPosRecord> &all,
			u32 tick);

private:
	// A player in a cell: its peer id, its index in the tick's records,
	// and its position.
	struct Entry
	{
		u16 id;
		u32 index;
		v3f position;
	};
	typedef std::unordered_map<u64, std::vector<Entry>> Cells;
	// Where each peer id's player was in a tick, and the tick's stamp when
	// it was there at all; by peer id, so that nothing per pair of players
	// is kept or looked up.
	struct Seen
	{
		v3f position;
		u32 stamp = 0;
	};

	// The players within range of `at` among `cells`, with each one's
	// squared distance, but for `recipient`.
	void inRange(const Cells &cells, v3f at, u16 recipient,
			std::vector<std::pair<f32, Entry>> &out) const;

	// Cells of INTEREST_RADIUS_NODES on each side, by packed position, of
	// this tick and of the last.
	Cells m_cells, m_last_cells;
	std::vector<Seen> m_now, m_last; // by peer id
	u32 m_stamp = 1; // this tick's; the last tick's is one less
};
