#include "interest.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace
{

// A player `nodes` away from the origin along X, walking.
PlayerPosRecord at(u16 id, f32 nodes)
{
	return {id, v3f(nodes * BS, 0, 0), v3f(0, 0, 40)};
}

// Every record of the messages, in order; each message fits one datagram.
std::vector<PlayerPosRecord> records_of(const std::vector<SharedBuffer<u8>> &messages)
{
	std::vector<PlayerPosRecord> all;
	for (const SharedBuffer<u8> &m : messages) {
		EXPECT_LE(m.getSize(), 2 + PLAYERPOS_RECORDS_PER_MESSAGE * PLAYERPOS_RECORD_SIZE);
		EXPECT_EQ(readU16(*m), TOCLIENT_PLAYERPOS);
		std::vector<PlayerPosRecord> r = readPlayerPosRecords(*m, m.getSize());
		all.insert(all.end(), r.begin(), r.end());
	}
	return all;
}

std::vector<u16> ids(const std::vector<PlayerPosRecord> &records)
{
	std::vector<u16> out;
	for (const PlayerPosRecord &r : records)
		out.push_back(r.peer_id);
	return out;
}

std::vector<PlayerPosRecord> list(PositionInterest &interest, u16 recipient,
		const std::vector<PlayerPosRecord> &all, u32 tick)
{
	interest.index(all);
	return records_of(interest.lists(recipient, all, tick));
}

} // namespace

TEST(PositionInterest, NearEveryListFarInTurnsBeyondRangeNeverNearestFirst)
{
	// The recipient 1 at the origin; 2 near, 3 and 4 far but in range,
	// 5 beyond it.
	std::vector<PlayerPosRecord> all = {at(3, 100), at(1, 0), at(5, 150), at(2, 10), at(4, 60)};
	PositionInterest interest;
	// The first list names everyone in range, nearest first.
	EXPECT_EQ(ids(list(interest, 1, all, 0)), (std::vector<u16>{2, 4, 3}));
	// Then each far player once every FAR_LIST_PERIOD lists, in its turn.
	std::map<u16, u32> times;
	for (u32 tick = 1; tick <= 10 * FAR_LIST_PERIOD; tick++) {
		std::vector<PlayerPosRecord> got = list(interest, 1, all, tick);
		ASSERT_FALSE(got.empty());
		EXPECT_EQ(got[0].peer_id, 2u) << "the near one first, in every list";
		for (const PlayerPosRecord &r : got)
			times[r.peer_id]++;
	}
	EXPECT_EQ(times[2], 10 * FAR_LIST_PERIOD);
	EXPECT_EQ(times[3], 10u);
	EXPECT_EQ(times[4], 10u);
	EXPECT_EQ(times.count(5), 0u);
	EXPECT_EQ(times.count(1), 0u) << "nobody is told where they are";
}

TEST(PositionInterest, OnlyTheNearestCountAsNearAndTheListIsCutIntoDatagrams)
{
	// 60 players a node apart, all within the near radius of 1.
	std::vector<PlayerPosRecord> all = {at(1, 0)};
	for (u16 id = 2; id <= 61; id++)
		all.push_back(at(id, (f32)(id - 1) * 0.5f));
	PositionInterest interest;
	EXPECT_EQ(list(interest, 1, all, 0).size(), 60u);
	// The first list per far player's turn is its own: the NEAR_PLAYERS_MAX
	// nearest go every time, the rest a fifth of the time.
	size_t total = 0;
	for (u32 tick = 1; tick <= FAR_LIST_PERIOD; tick++) {
		std::vector<PlayerPosRecord> got = list(interest, 1, all, tick);
		for (u32 k = 0; k < NEAR_PLAYERS_MAX; k++)
			EXPECT_EQ(got[k].peer_id, k + 2) << "tick " << tick;
		total += got.size();
	}
	EXPECT_EQ(total, FAR_LIST_PERIOD * NEAR_PLAYERS_MAX + (60 - NEAR_PLAYERS_MAX));
}

TEST(PositionInterest, APlayerWhoLeavesTheRangeStopsAndOneWhoLeavesTheServerIsNotNamed)
{
	PositionInterest interest;
	std::vector<PlayerPosRecord> all = {at(1, 0), at(2, 10), at(3, 20)};
	EXPECT_EQ(ids(list(interest, 1, all, 0)), (std::vector<u16>{2, 3}));
	// 2 walks out of range, 3 leaves the server.
	all = {at(1, 0), at(2, 200)};
	std::vector<PlayerPosRecord> got = list(interest, 1, all, 1);
	ASSERT_EQ(ids(got), (std::vector<u16>{2}));
	EXPECT_EQ(got[0].position, all[1].position);
	EXPECT_EQ(got[0].speed, v3f(0, 0, 0)) << "at rest where it left";
	// Once only; an empty list still goes, and 2 is sent again once back.
	interest.index(all);
	std::vector<SharedBuffer<u8>> messages = interest.lists(1, all, 2);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].getSize(), 2u);
	all[1] = at(2, 30);
	EXPECT_EQ(ids(list(interest, 1, all, 3)), (std::vector<u16>{2}));
	// A recipient that is not a player gets nothing.
	interest.index(all);
	EXPECT_TRUE(interest.lists(9, all, 4).empty());
}
