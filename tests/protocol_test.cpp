/*
 * Pins the byte layout of the network messages: the make functions build a message, its bytes or
 * size are compared with literals, and the matching read functions take it back. The readers are
 * also given messages cut short, padded or altered, and must return nothing, zero or the whole
 * records that remain. Numbers travel big-endian, signed ones in two's complement. Nothing is
 * shared between the tests, so they can run in any order.
 */
#include "protocol.h"

#include "blockgrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

// Copies the buffer into a vector, which gtest can compare and print whole. The copy also outlives
// the temporary buffer a make function returns.
std::vector<u8> bytes(const SharedBuffer<u8> &b)
{
	return std::vector<u8>(*b, *b + b.getSize());
}

} // namespace

TEST(Protocol, FixedMessagesHaveTheirBytes)
{
	// Command 0x0022, then x, y and z as two bytes each: -1 is ff ff, and 17 is 00 11.
	EXPECT_EQ(bytes(makePositionCommand(TOCLIENT_REMOVENODE, v3s16(-1, 5, 17))),
			(std::vector<u8>{0x00, 0x22, 0xff, 0xff, 0x00, 0x05, 0x00, 0x11}));
	EXPECT_EQ(bytes(makePositionCommand(TOSERVER_GETBLOCK, v3s16(0, -2, 2047))),
			(std::vector<u8>{0x00, 0x20, 0x00, 0x00, 0xff, 0xfe, 0x07, 0xff}));
	EXPECT_EQ(bytes(makeInitToClient(1)), (std::vector<u8>{0x00, 0x10, 0x01}));

	std::vector<u8> init = bytes(makeInitToServer(SER_FMT_VER_HIGHEST, "abc"));
	// 2 bytes of command, 1 of version and a name field of 20. "abc" fills bytes 3 to 5, and the
	// rest must be zero rather than leftover memory.
	ASSERT_EQ(init.size(), 23u);
	EXPECT_EQ(init[0], 0x00);
	EXPECT_EQ(init[1], 0x10);
	EXPECT_EQ(init[2], 1);
	EXPECT_EQ(init[3], 'a');
	EXPECT_EQ(init[5], 'c');
	for (size_t i = 6; i < 23; i++)
		EXPECT_EQ(init[i], 0) << i;
}

// The handshake's extensions ride after the base fields, where a peer that
// speaks none reads nothing; each side reads only what it was offered.
TEST(Protocol, InitExtensionsFollowTheBaseFields)
{
	std::vector<u8> offer = bytes(makeInitToServer(SER_FMT_VER_HIGHEST, "abc", INIT_EXT_SPAWN));
	ASSERT_EQ(offer.size(), 24u);
	EXPECT_EQ(std::vector<u8>(offer.begin(), offer.begin() + 23),
			bytes(makeInitToServer(SER_FMT_VER_HIGHEST, "abc")));
	EXPECT_EQ(readInitExtensions(offer.data(), 24), INIT_EXT_SPAWN);
	// Without the 24th byte, which holds the extension bits, the reader must report no extensions
	// instead of reading past the length given.
	EXPECT_EQ(readInitExtensions(offer.data(), 23), 0);
	EXPECT_EQ(readInitExtensions(offer.data(), 3), 0);

	std::vector<u8> answer = bytes(makeInitToClient(1, INIT_EXT_SPAWN, v3f(-12.345f, 5, 1e9f)));
	// Coordinates are hundredths in 32 bits: -12.345 becomes -1234 (ff ff fb 2e) and 5 becomes 500
	// (01 f4), while 1e9 would be 1e11 and is held at the largest s32.
	EXPECT_EQ(answer, (std::vector<u8>{0x00, 0x10, 0x01, INIT_EXT_SPAWN,
			0xff, 0xff, 0xfb, 0x2e, 0x00, 0x00, 0x01, 0xf4, 0x7f, 0xff, 0xff, 0xff}));
	std::optional<v3f> spawn = readInitSpawn(answer.data(), (u32)answer.size());
	ASSERT_TRUE(spawn);
	EXPECT_NEAR(spawn->X, -12.34f, 1e-4);
	EXPECT_FLOAT_EQ(spawn->Y, 5.0f);
	// Cut short, or without the bit: no spawn, whatever the bytes hold.
	EXPECT_FALSE(readInitSpawn(answer.data(), (u32)answer.size() - 1));
	EXPECT_FALSE(readInitSpawn(answer.data(), 3));
	answer[3] = 0x02;
	EXPECT_FALSE(readInitSpawn(answer.data(), (u32)answer.size()));
}

TEST(Protocol, NodeAndBlockTakeTheirVersionsLength)
{
	MapNode glow(MATERIAL_LIGHT, 7);
	std::vector<u8> v0 = bytes(makeAddNode(TOSERVER_ADDNODE, v3s16(1, 2, 3), glow, 0));
	std::vector<u8> v1 = bytes(makeAddNode(TOCLIENT_ADDNODE, v3s16(1, 2, 3), glow, 1));
	// Version 0 has no room for the node's second byte, so the 7 is dropped; version 1 sends it
	// last.
	EXPECT_EQ(v0, (std::vector<u8>{0x00, 0x21, 0, 1, 0, 2, 0, 3, MATERIAL_LIGHT}));
	EXPECT_EQ(v1, (std::vector<u8>{0x00, 0x21, 0, 1, 0, 2, 0, 3, MATERIAL_LIGHT, 7}));
	EXPECT_THROW(makeAddNode(TOSERVER_ADDNODE, v3s16(0, 0, 0), glow, 2), VersionMismatchException);

	BlockGrid none;
	MapBlock block(&none, v3s16(-3, 4, 5));
	MapNode stone(MATERIAL_STONE);
	block.setNode(v3s16(1, 0, 0), stone);
	block.setUnderground(true);
	SharedBuffer<u8> data = makeBlockData(block, 1);
	// 8 bytes of command and position, then 8193 of block: 1 + 2 * 4096 in version 1. Version 0
	// keeps one byte per node, hence the 4097 below.
	ASSERT_EQ(data.getSize(), 8201u);
	EXPECT_EQ(readU16(&data[0]), TOCLIENT_BLOCKDATA);
	EXPECT_EQ(readV3S16(&data[2]), v3s16(-3, 4, 5));
	MapBlock copy(&none, v3s16(-3, 4, 5));
	// The block's own data starts after the header, so the copy gets its position from the
	// constructor.
	copy.deSerialize(&data[8], 1);
	EXPECT_TRUE(copy.isUnderground());
	EXPECT_EQ(copy.getNode(v3s16(1, 0, 0)).value().d, MATERIAL_STONE);
	EXPECT_EQ(makeBlockData(block, 0).getSize(), 8u + 4097u);
}

TEST(Protocol, PositionsTravelAsHundredths)
{
	std::vector<u8> m = bytes(makePlayerPosToServer(v3f(1.234f, -0.5f, 20), v3f(0, 0, 0)));
	// 2 bytes of command, then position at 2 and speed at 14, each three 32-bit numbers.
	ASSERT_EQ(m.size(), 26u);
	EXPECT_EQ(readV3S32(&m[2]), v3s32(123, -50, 2000));
	EXPECT_EQ(readV3S32(&m[14]), v3s32(0, 0, 0));

	// Truncation toward zero, and no undefined conversion of huge values.
	EXPECT_EQ(toWireUnits(v3f(-0.019f, 0.019f, 65.5f)), v3s32(-1, 1, 6550));
	// Converting a float outside the integer's range, or NaN, is undefined in C++, so these must
	// be caught first: the huge values end at the limits and NaN becomes 0.
	v3s32 extreme = toWireUnits(v3f(1e30f, -1e30f, std::numeric_limits<f32>::quiet_NaN()));
	// The minimum is written as a subtraction because 2147483648 does not fit an int.
	EXPECT_EQ(extreme, v3s32(2147483647, -2147483647 - 1, 0));
	EXPECT_NEAR(fromWireUnits(v3s32(123, -50, 2000)).X, 1.23f, 1e-6);
}

TEST(Protocol, PlayerListsReadWholeRecordsOnly)
{
	std::vector<PlayerPosRecord> players = {
		{2, v3f(10, 20, 30), v3f(1, 0, -1)},
		{3, v3f(-5.5f, 0, 0), v3f(0, 0, 0)},
		{7, v3f(0, 220, 0), v3f(0, -19.62f, 0)},
	};
	SharedBuffer<u8> pos = makePlayerPosToClient(players);
	ASSERT_EQ(pos.getSize(), 2u + 26u * 3u);
	std::vector<u8> longer = bytes(pos);
	// Five stray bytes are less than a 26-byte record, so the reader must still find three
	// players.
	longer.resize(longer.size() + 5, 0xee);
	std::vector<PlayerPosRecord> read = readPlayerPosRecords(longer.data(), (u32)longer.size());
	ASSERT_EQ(read.size(), 3u);
	EXPECT_EQ(read[1].peer_id, 3);
	EXPECT_NEAR(read[1].position.X, -5.5f, 1e-5);
	EXPECT_NEAR(read[2].speed.Y, -19.62f, 1e-5);
	// One record needs 2 + 26 = 28 bytes; 27 give none, and 1 does not even hold the command.
	EXPECT_TRUE(readPlayerPosRecords(longer.data(), 27).empty());
	EXPECT_TRUE(readPlayerPosRecords(longer.data(), 1).empty());

	// The second name is longer than its field of 20 bytes: 19 characters are kept and the last
	// byte stays the terminator.
	std::vector<PlayerInfoRecord> infos = {{2, "abc"}, {4, std::string(25, 'n')}};
	SharedBuffer<u8> info = makePlayerInfo(infos);
	ASSERT_EQ(info.getSize(), 2u + 22u * 2u);
	EXPECT_EQ(readU16(&info[0]), TOCLIENT_PLAYERINFO);
	std::vector<PlayerInfoRecord> names = readPlayerInfoRecords(*info, info.getSize());
	ASSERT_EQ(names.size(), 2u);
	EXPECT_EQ(names[0].name, "abc");
	EXPECT_EQ(names[1].peer_id, 4);
	EXPECT_EQ(names[1].name, std::string(19, 'n'));
	// The bytes after the terminator are zero.
	EXPECT_EQ(info[2 + 22 + 2 + 19], 0);
}

TEST(Protocol, NameFieldsNeverReadPastTwentyBytes)
{
	// No zero anywhere and four bytes to spare: a reader looking for a terminator would run on and
	// return more than 19 characters.
	u8 field[PLAYERNAME_SIZE + 4];
	std::memset(field, 'x', sizeof(field));
	EXPECT_EQ(readPlayerName(field), std::string(19, 'x'));
	field[3] = 0;
	EXPECT_EQ(readPlayerName(field), "xxx");
}

// The chat commands' layouts, and what a reader makes of bytes no server of
// ours would send.
TEST(Protocol, ChatLinesAndTheListWithRoundTripsKeepTheirLayouts)
{
	// The text has neither length nor terminator; it runs to the end of the message.
	EXPECT_EQ(bytes(makeChatToServer("hi")), (std::vector<u8>{0x00, 0x30, 'h', 'i'}));

	std::vector<u8> line = bytes(makeChatToClient({CHAT_LEFT, "bob", "bob left"}));
	// 2 bytes of command, 1 of kind and 20 of name make 23, and the 8 characters of text follow. A
	// message of 22 bytes is therefore refused below.
	ASSERT_EQ(line.size(), 23u + 8u);
	EXPECT_EQ(readU16(&line[0]), TOCLIENT_CHAT);
	EXPECT_EQ(line[2], CHAT_LEFT);
	EXPECT_EQ(line[3], 'b');
	EXPECT_EQ(line[6], 0);
	std::optional<ChatMessage> read = readChatToClient(line.data(), (u32)line.size());
	ASSERT_TRUE(read);
	EXPECT_EQ(read->kind, CHAT_LEFT);
	EXPECT_EQ(read->name, "bob");
	EXPECT_EQ(read->text, "bob left");
	EXPECT_FALSE(readChatToClient(line.data(), 22));
	line[2] = CHAT_KIND_COUNT;
	EXPECT_FALSE(readChatToClient(line.data(), (u32)line.size()));
	// Control characters and broken UTF-8 never reach the one who shows it.
	std::vector<u8> hostile = bytes(makeChatToClient({CHAT_MESSAGE, "a\x1b" "b", "x\ny\xff"}));
	// The escape character and the newline are dropped, while the stray 0xff turns into a question
	// mark. The name's literal is split because "\x1bb" would be read as one hex escape.
	read = readChatToClient(hostile.data(), (u32)hostile.size());
	ASSERT_TRUE(read);
	EXPECT_EQ(read->name, "ab");
	EXPECT_EQ(read->text, "xy?");

	SharedBuffer<u8> list = makePlayerList({{2, "alice", 35}, {9, "bob", PLAYERLIST_RTT_UNKNOWN}});
	// Each record is 2 bytes of peer id, 20 of name and 2 of round trip, which puts the first
	// round trip at 2 + 22.
	ASSERT_EQ(list.getSize(), 2u + 24u * 2u);
	EXPECT_EQ(readU16(&list[0]), TOCLIENT_PLAYERLIST);
	EXPECT_EQ(readU16(&list[2 + 22]), 35);
	std::vector<PlayerListRecord> players = readPlayerListRecords(*list, list.getSize());
	ASSERT_EQ(players.size(), 2u);
	EXPECT_EQ(players[1].peer_id, 9);
	EXPECT_EQ(players[1].name, "bob");
	EXPECT_EQ(players[1].rtt_ms, PLAYERLIST_RTT_UNKNOWN);
	// One byte short spoils the second record only; the first is still returned.
	EXPECT_EQ(readPlayerListRecords(*list, list.getSize() - 1).size(), 1u);

	// Seconds are rounded to the nearest millisecond, so 42.4 gives 42 and 42.6 gives 43. Negative
	// and NaN times count as unknown, and long ones stop at 65534, one below the largest u16.
	const struct
	{
		f32 seconds;
		u16 ms;
	} rtts[] = {{-1.0f, PLAYERLIST_RTT_UNKNOWN}, {NAN, PLAYERLIST_RTT_UNKNOWN}, {0, 0},
			{0.0424f, 42}, {0.0426f, 43}, {1000.0f, 65534}, {INFINITY, 65534}};
	for (const auto &r : rtts)
		EXPECT_EQ(playerListRtt(r.seconds), r.ms) << r.seconds;
}

TEST(Protocol, AgreedExtensionsAreReadFromTheAnswer)
{
	std::vector<u8> base = bytes(makeInitToClient(1));
	EXPECT_EQ(readInitAgreed(base.data(), (u32)base.size()), 0);
	std::vector<u8> chat = bytes(makeInitToClient(1, INIT_EXT_CHAT | INIT_EXT_PLAYERLIST));
	// Chat and player list add a bit each but no fields, so the answer is the 3 base bytes and the
	// extension byte.
	EXPECT_EQ(chat.size(), 4u);
	EXPECT_EQ(readInitAgreed(chat.data(), (u32)chat.size()), INIT_EXT_CHAT | INIT_EXT_PLAYERLIST);
	EXPECT_FALSE(readInitSpawn(chat.data(), (u32)chat.size()));
	std::vector<u8> all = bytes(makeInitToClient(1, INIT_EXTENSIONS_SPOKEN, v3f(1, 2, 3)));
	// 4 bytes as above, 12 of spawn and 4 of time.
	EXPECT_EQ(all.size(), 20u);
	EXPECT_TRUE(readInitSpawn(all.data(), (u32)all.size()));
	EXPECT_TRUE(readInitTime(all.data(), (u32)all.size()));
	EXPECT_FALSE(readInitTime(chat.data(), (u32)chat.size()));
}

// The clock follows the spawn's fields when both are agreed, and alone
// comes right after the bits; a message cut short or with a time past the
// day's end gives nothing.
TEST(Protocol, TheTimeOfDayTravelsInTheAnswerAndInItsCommand)
{
	// 18500 is 0x4844 and 600 is 0x0258, the bytes both rows expect.
	const DayTime dusk{18500, 600};
	const struct
	{
		u8 extensions;
		std::vector<u8> time_fields_at_4;
	} rows[] = {
		{INIT_EXT_TIME, {0x48, 0x44, 0x02, 0x58}},
		{INIT_EXT_TIME | INIT_EXT_CHAT, {0x48, 0x44, 0x02, 0x58}},
	};
	for (const auto &row : rows) {
		std::vector<u8> answer = bytes(makeInitToClient(1, row.extensions, v3f(0, 0, 0), dusk));
		ASSERT_EQ(answer.size(), 8u);
		EXPECT_EQ(std::vector<u8>(answer.begin() + 4, answer.end()), row.time_fields_at_4);
	}
	std::vector<u8> both = bytes(makeInitToClient(1, INIT_EXT_SPAWN | INIT_EXT_TIME,
			v3f(1, 2, 3), dusk));
	// With the spawn's 12 bytes in between, the time fields move from offset 4 to 16.
	ASSERT_EQ(both.size(), 20u);
	std::optional<DayTime> t = readInitTime(both.data(), (u32)both.size());
	ASSERT_TRUE(t);
	EXPECT_EQ(t->time, 18500);
	EXPECT_EQ(t->day_length_s, 600);
	EXPECT_FALSE(readInitTime(both.data(), (u32)both.size() - 1));

	std::vector<u8> command = bytes(makeTimeOfDay({23999, 0}));
	// 23999 (0x5dbf) is the last time accepted, and a day length of 0 is valid.
	EXPECT_EQ(command, (std::vector<u8>{0x00, 0x34, 0x5d, 0xbf, 0x00, 0x00}));
	t = readTimeOfDay(command.data(), (u32)command.size());
	ASSERT_TRUE(t);
	EXPECT_EQ(t->time, 23999);
	EXPECT_EQ(t->day_length_s, 0);
	EXPECT_FALSE(readTimeOfDay(command.data(), 5));
	command[2] = 0x5d, command[3] = 0xc0; // 24000
	EXPECT_FALSE(readTimeOfDay(command.data(), (u32)command.size()));
	// Overwrites the high byte of the time, making it 0xff44, or 65348: the answer's reader must
	// apply the same limit as the command's.
	both[16] = 0xff;
	EXPECT_FALSE(readInitTime(both.data(), (u32)both.size()));
}
