/*
 * Turns the game's messages into bytes and back, with no state between calls. A builder works out
 * the final size first, allocates one buffer, writes the big-endian command at offset 0 and the
 * fields at fixed offsets after it. Whole-message parsers take a pointer and a size, and test the
 * size before touching a field that may be absent. None of them looks at the command, so the
 * caller must have picked the parser by it. Helpers for coordinates, names, lists and the clock
 * are shared by both directions, which keeps the two layouts the same.
 */
#include "protocol.h"

#include <cmath>
#include <cstring>

namespace
{

// Truncates toward zero: 12.345 becomes 1234 and -0.019 becomes -1. Infinities end at the limits
// of s32 through the two comparisons.
s32 to_wire(f32 value)
{
	// Computed in double because f32 cannot hold 2147483647 exactly; it would round up to
	// 2147483648 and the limit tests would no longer be exact.
	double scaled = (double)value * 100.0;
	// NaN fails both comparisons below, so without this test it would reach the cast.
	if (std::isnan(scaled))
		return 0;
	// Converting an out-of-range float to an integer is undefined.
	if (scaled >= 2147483647.0)
		return 2147483647;
	if (scaled <= -2147483648.0)
		return -2147483647 - 1;
	return (s32)scaled;
}

// The list messages: the command, then one record of record_size bytes
// per entry, written by write(entry, bytes) and read by read(bytes).
template <typename Record, typename Write>
SharedBuffer<u8> make_list(u16 command, u32 record_size, const std::vector<Record> &records,
		Write write)
{
	// Two records of 26 bytes give 2 + 52 = 54 bytes. An empty list is still a valid message of 2
	// bytes, the command alone.
	SharedBuffer<u8> data(2 + record_size * (u32)records.size());
	writeU16(&data[0], command);
	for (size_t i = 0; i < records.size(); i++)
		write(records[i], &data[2 + (u32)i * record_size]);
	return data;
}

template <typename Record, typename Read>
std::vector<Record> read_list(const u8 *data, u32 size, u32 record_size, Read read)
{
	std::vector<Record> records;
	// Must come before the subtraction: sizes are unsigned, so 1 - 2 would wrap to a huge count.
	if (size < 2)
		return records;
	// The count comes from the length received, so no record can reach past the message. With
	// 26-byte records, 60 bytes give 58 / 26 = 2 records and the last 6 bytes are dropped.
	u32 count = (size - 2) / record_size;
	for (u32 i = 0; i < count; i++)
		records.push_back(read(&data[2 + i * record_size]));
	return records;
}

} // namespace

v3s32 toWireUnits(v3f v)
{
	return v3s32(to_wire(v.X), to_wire(v.Y), to_wire(v.Z));
}

// Does not restore the exact original: the sender's truncation may have moved each coordinate by
// almost 0.01 toward zero.
v3f fromWireUnits(v3s32 v)
{
	return v3f((f32)v.X * 0.01f, (f32)v.Y * 0.01f, (f32)v.Z * 0.01f);
}

void writePlayerName(u8 *dest, const char *name)
{
	std::memset(dest, 0, PLAYERNAME_SIZE);
	// Stopping one short of the field leaves its last byte at the zero set above, so the name is
	// terminated even when it is cut.
	size_t len = strnlen(name, PLAYERNAME_SIZE - 1);
	std::memcpy(dest, name, len);
}

std::string readPlayerName(const u8 *src)
{
	const char *s = (const char *)src;
	// The last byte of the field is never looked at, so a field without any zero still gives a
	// bounded name.
	return std::string(s, strnlen(s, PLAYERNAME_SIZE - 1));
}

SharedBuffer<u8> makeInitToServer(u8 highest_version, const char *name, u8 extensions)
{
	SharedBuffer<u8> data(TOSERVER_INIT_SIZE + (extensions != 0 ? 1 : 0));
	writeU16(&data[0], TOSERVER_INIT);
	writeU8(&data[2], highest_version);
	writePlayerName(&data[3], name);
	if (extensions != 0)
		writeU8(&data[TOSERVER_INIT_SIZE], extensions);
	return data;
}

u8 readInitExtensions(const u8 *data, u32 size)
{
	// Length alone tells whether the byte is there; bytes after it are ignored.
	return size > TOSERVER_INIT_SIZE ? readU8(&data[TOSERVER_INIT_SIZE]) : 0;
}

namespace
{

// The fields of the agreed extensions in TOCLIENT_INIT, bytes, in the
// order of their bits.
const u32 INIT_SPAWN_FIELDS_SIZE = 12;
const u32 INIT_TIME_FIELDS_SIZE = 4;

// Gives 0 when the bit is not set, so sizes can simply be added to find where a later field
// starts. A new extension with fields needs its own term in the builder's total and in the offset
// of each field behind it.
u32 init_spawn_fields_size(u8 extensions)
{
	return (extensions & INIT_EXT_SPAWN) != 0 ? INIT_SPAWN_FIELDS_SIZE : 0;
}

u32 init_time_fields_size(u8 extensions)
{
	return (extensions & INIT_EXT_TIME) != 0 ? INIT_TIME_FIELDS_SIZE : 0;
}

void write_day_time(u8 *dest, DayTime t)
{
	writeU16(&dest[0], t.time);
	writeU16(&dest[2], t.day_length_s);
}

// The caller must have checked that 4 bytes are readable. Only the time is range-checked; a day
// length of any value passes.
std::optional<DayTime> read_day_time(const u8 *src)
{
	DayTime t;
	t.time = readU16(&src[0]);
	t.day_length_s = readU16(&src[2]);
	if (t.time >= TIME_OF_DAY_UNITS)
		return std::nullopt;
	return t;
}

} // namespace

SharedBuffer<u8> makeInitToClient(u8 deployed, u8 extensions, v3f spawn, DayTime time)
{
	const u32 spawn_size = init_spawn_fields_size(extensions);
	const u32 time_size = init_time_fields_size(extensions);
	// Spawn and time together give 3 + 1 + 12 + 4 = 20 bytes, time alone 8. Agreed extensions
	// without fields add only the shared byte of bits.
	SharedBuffer<u8> data(TOCLIENT_INIT_SIZE + (extensions != 0 ? 1 + spawn_size + time_size : 0));
	writeU16(&data[0], TOCLIENT_INIT);
	writeU8(&data[2], deployed);
	if (extensions != 0)
		writeU8(&data[TOCLIENT_INIT_SIZE], extensions);
	if (spawn_size != 0)
		writeV3S32(&data[TOCLIENT_INIT_SIZE + 1], toWireUnits(spawn));
	if (time_size != 0)
		write_day_time(&data[TOCLIENT_INIT_SIZE + 1 + spawn_size], time);
	return data;
}

u8 readInitAgreed(const u8 *data, u32 size)
{
	return size > TOCLIENT_INIT_SIZE ? readU8(&data[TOCLIENT_INIT_SIZE]) : 0;
}

std::optional<v3f> readInitSpawn(const u8 *data, u32 size)
{
	// The size test stands first, so the byte of bits is read only when it exists.
	if (size < TOCLIENT_INIT_SIZE + 1 + INIT_SPAWN_FIELDS_SIZE ||
			(data[TOCLIENT_INIT_SIZE] & INIT_EXT_SPAWN) == 0)
		return std::nullopt;
	return fromWireUnits(readV3S32(&data[TOCLIENT_INIT_SIZE + 1]));
}

std::optional<DayTime> readInitTime(const u8 *data, u32 size)
{
	u8 agreed = readInitAgreed(data, size);
	if ((agreed & INIT_EXT_TIME) == 0)
		return std::nullopt;
	// The clock starts at offset 16 behind a spawn position and at offset 4 without one, so the
	// agreed bits must be known before it can be found.
	u32 at = TOCLIENT_INIT_SIZE + 1 + init_spawn_fields_size(agreed);
	if (size < at + INIT_TIME_FIELDS_SIZE)
		return std::nullopt;
	return read_day_time(&data[at]);
}

SharedBuffer<u8> makeTimeOfDay(DayTime time)
{
	SharedBuffer<u8> data(TIME_OF_DAY_SIZE);
	writeU16(&data[0], TOCLIENT_TIME_OF_DAY);
	write_day_time(&data[2], time);
	return data;
}

std::optional<DayTime> readTimeOfDay(const u8 *data, u32 size)
{
	if (size < TIME_OF_DAY_SIZE)
		return std::nullopt;
	return read_day_time(&data[2]);
}

SharedBuffer<u8> makePositionCommand(u16 command, v3s16 p)
{
	SharedBuffer<u8> data(POSITION_COMMAND_SIZE);
	writeU16(&data[0], command);
	writeV3S16(&data[2], p);
	return data;
}

SharedBuffer<u8> makeAddNode(u16 command, v3s16 p, const MapNode &n, u8 version)
{
	// Throws for an unknown version before anything is built.
	u32 node_size = MapNode::serializedLength(version);
	SharedBuffer<u8> data(POSITION_COMMAND_SIZE + node_size);
	writeU16(&data[0], command);
	writeV3S16(&data[2], p);
	n.serialize(&data[POSITION_COMMAND_SIZE], version);
	return data;
}

SharedBuffer<u8> makeBlockData(MapBlock &block, u8 version)
{
	// Length and serialize must use the same version, as serialize is given only a pointer and not
	// the room behind it.
	u32 block_size = MapBlock::serializedLength(version);
	SharedBuffer<u8> data(POSITION_COMMAND_SIZE + block_size);
	writeU16(&data[0], TOCLIENT_BLOCKDATA);
	writeV3S16(&data[2], block.getPos());
	block.serialize(&data[POSITION_COMMAND_SIZE], version);
	return data;
}

SharedBuffer<u8> makePlayerPosToServer(v3f position, v3f speed)
{
	SharedBuffer<u8> data(PLAYERPOS_SIZE);
	writeU16(&data[0], TOSERVER_PLAYERPOS);
	writeV3S32(&data[2], toWireUnits(position));
	writeV3S32(&data[14], toWireUnits(speed));
	return data;
}

SharedBuffer<u8> makePlayerPosToClient(const std::vector<PlayerPosRecord> &players)
{
	return make_list(TOCLIENT_PLAYERPOS, PLAYERPOS_RECORD_SIZE, players,
			[](const PlayerPosRecord &p, u8 *r) {
				writeU16(&r[0], p.peer_id);
				writeV3S32(&r[2], toWireUnits(p.position));
				writeV3S32(&r[14], toWireUnits(p.speed));
			});
}

SharedBuffer<u8> makePlayerInfo(const std::vector<PlayerInfoRecord> &players)
{
	return make_list(TOCLIENT_PLAYERINFO, PLAYERINFO_RECORD_SIZE, players,
			[](const PlayerInfoRecord &p, u8 *r) {
				writeU16(&r[0], p.peer_id);
				writePlayerName(&r[2], p.name.c_str());
			});
}

std::vector<PlayerPosRecord> readPlayerPosRecords(const u8 *data, u32 size)
{
	// The record type is named because it appears only in the return type, where the compiler
	// cannot deduce it.
	return read_list<PlayerPosRecord>(data, size, PLAYERPOS_RECORD_SIZE, [](const u8 *r) {
		// Members are filled by position, so this order must follow the declaration of the struct.
		return PlayerPosRecord{readU16(&r[0]), fromWireUnits(readV3S32(&r[2])),
				fromWireUnits(readV3S32(&r[14]))};
	});
}

std::vector<PlayerInfoRecord> readPlayerInfoRecords(const u8 *data, u32 size)
{
	return read_list<PlayerInfoRecord>(data, size, PLAYERINFO_RECORD_SIZE, [](const u8 *r) {
		return PlayerInfoRecord{readU16(&r[0]), readPlayerName(&r[2])};
	});
}

u16 playerListRtt(f32 avg_rtt)
{
	// Written as a negation so that NaN, like a negative value, counts as not measured.
	if (!(avg_rtt >= 0))
		return PLAYERLIST_RTT_UNKNOWN;
	f32 ms = avg_rtt * 1000.0f + 0.5f;
	// Adding 0.5 rounds to the nearest millisecond: 0.0456 s gives 46. The limit is tested before
	// the cast, and 70 s becomes 65534, so a slow peer is not mistaken for an unmeasured one.
	return ms >= (f32)(PLAYERLIST_RTT_UNKNOWN - 1) ? PLAYERLIST_RTT_UNKNOWN - 1 : (u16)ms;
}

SharedBuffer<u8> makeChatToServer(const std::string &text)
{
	SharedBuffer<u8> data(2 + (u32)text.size());
	writeU16(&data[0], TOSERVER_CHAT);
	std::memcpy(&data[2], text.data(), text.size());
	return data;
}

SharedBuffer<u8> makeChatToClient(const ChatMessage &line)
{
	SharedBuffer<u8> data(TOCLIENT_CHAT_HEADER_SIZE + (u32)line.text.size());
	writeU16(&data[0], TOCLIENT_CHAT);
	writeU8(&data[2], line.kind);
	writePlayerName(&data[3], line.name.c_str());
	std::memcpy(&data[TOCLIENT_CHAT_HEADER_SIZE], line.text.data(), line.text.size());
	return data;
}

std::optional<ChatMessage> readChatToClient(const u8 *data, u32 size)
{
	// The kind is checked while still a plain byte, before the cast to ChatKind. The size test
	// also keeps the text length below from wrapping.
	if (size < TOCLIENT_CHAT_HEADER_SIZE || data[2] >= CHAT_KIND_COUNT)
		return std::nullopt;
	ChatMessage line;
	line.kind = (ChatKind)data[2];
	line.name = displayableText(readPlayerName(&data[3]), PLAYERNAME_SIZE - 1);
	line.text = displayableText(&data[TOCLIENT_CHAT_HEADER_SIZE], size - TOCLIENT_CHAT_HEADER_SIZE);
	return line;
}

SharedBuffer<u8> makeRefused(const std::string &text)
{
	SharedBuffer<u8> data(2 + (u32)text.size());
	writeU16(&data[0], TOCLIENT_REFUSED);
	std::memcpy(&data[2], text.data(), text.size());
	return data;
}

std::string readRefused(const u8 *data, u32 size)
{
	return size < 2 ? std::string() : displayableText(&data[2], size - 2);
}

SharedBuffer<u8> makePlayerList(const std::vector<PlayerListRecord> &players)
{
	return make_list(TOCLIENT_PLAYERLIST, PLAYERLIST_RECORD_SIZE, players,
			[](const PlayerListRecord &p, u8 *r) {
				writeU16(&r[0], p.peer_id);
				writePlayerName(&r[2], p.name.c_str());
				// The round trip follows the name field, at offset 2 + 20 = 22 of the 24-byte
				// record.
				writeU16(&r[2 + PLAYERNAME_SIZE], p.rtt_ms);
			});
}

std::vector<PlayerListRecord> readPlayerListRecords(const u8 *data, u32 size)
{
	return read_list<PlayerListRecord>(data, size, PLAYERLIST_RECORD_SIZE, [](const u8 *r) {
		return PlayerListRecord{readU16(&r[0]),
				displayableText(readPlayerName(&r[2]), PLAYERNAME_SIZE - 1),
				readU16(&r[2 + PLAYERNAME_SIZE])};
	});
}
