#pragma once
// The game's messages between client and server: builders and parsers
// without state, for any thread. Each message is one connection message;
// framing, splitting and reliability come from the connection layer. All
// integers are big-endian; positions and speeds travel as s32 holding the
// value x 100, truncated toward zero.
//
// code  message               direction  chan reliable  bytes
// 0x10  TOSERVER_INIT         c -> s     0    no        23: u16 code, u8 highest version, char[20] name
//                                                       24: the same, then u8 extensions offered
// 0x10  TOCLIENT_INIT         s -> c     0    yes       3:  u16 code, u8 deployed version
//                                                       4+: the same, then u8 extensions agreed and
//                                                           the fields of each (below)
// 0x20  TOSERVER_GETBLOCK     c -> s     1    yes       8:  u16 code, 3 x s16 block position
// 0x20  TOCLIENT_BLOCKDATA    s -> c     1    yes       8 + block bytes (4097 or 8193)
// 0x21  TOSERVER_ADDNODE      c -> s     0    yes       8 + node bytes (1 or 2): u16 code, 3 x s16 node position, node
// 0x21  TOCLIENT_ADDNODE      s -> all   0    yes       as TOSERVER_ADDNODE
// 0x22  TOSERVER_REMOVENODE   c -> s     0    yes       8:  u16 code, 3 x s16 node position
// 0x22  TOCLIENT_REMOVENODE   s -> all   0    yes       as TOSERVER_REMOVENODE
// 0x23  TOSERVER_PLAYERPOS    c -> s     0    no        26: u16 code, 3 x s32 position, 3 x s32 speed
// 0x23  TOCLIENT_PLAYERPOS    s -> each  0    no        2 + 26 per player: u16 peer id, position, speed;
//                                                       each client's own lists of the players near
//                                                       it, nearest first (interest.h)
// 0x24  TOCLIENT_PLAYERINFO   s -> all   0    yes       2 + 22 per player: u16 peer id, char[20] name
// 0x30  TOSERVER_CHAT         c -> s     0    yes       2 + text: u16 code, then the text's bytes to
//                                                       the end (INIT_EXT_CHAT)
// 0x30  TOCLIENT_CHAT         s -> chat  0    yes       23 + text: u16 code, u8 kind (chat.h),
//                                                       char[20] name, then the text's bytes to the
//                                                       end (INIT_EXT_CHAT)
// 0x31  TOCLIENT_PLAYERLIST   s -> list  0    yes       2 + 24 per player: u16 peer id, char[20] name,
//                                                       u16 round trip ms, 65535 when not measured
//                                                       (INIT_EXT_PLAYERLIST)
// 0x32  TOCLIENT_REFUSED      s -> one   0    no        2 + text: u16 code, then why the session ends,
//                                                       UTF-8 to the end; sent twice just before the
//                                                       disconnect (INIT_EXT_REFUSAL)
// 0x34  TOCLIENT_TIME_OF_DAY  s -> time  0    no        6:  u16 code, u16 time of day, u16 day length
//                                                       (INIT_EXT_TIME); every few seconds, and
//                                                       reliably when the clock is set
// 0x38 TOCLIENT_ACCOUNT_SALT  s -> one   0    yes       3: u16 code, u8 0: the name has no account
//                                                       27: u16 code, u8 1: it has one, u32 Argon2id
//                                                           passes, u32 memory KiB, salt[16]
//                                                       (INIT_EXT_ACCOUNTS, all of 0x38-0x3b)
// 0x39 TOSERVER_ACCOUNT_REGISTER c -> s  0    yes       123: u16 code, u32 passes, u32 memory KiB,
//                                                       salt[16], w0[32], L[65]: the record of a
//                                                       name that has no account yet
// 0x3a TOSERVER_ACCOUNT_SHARE c -> s     0    yes       67: u16 code, shareP[65]
// 0x3a TOCLIENT_ACCOUNT_SHARE s -> one   0    yes       99: u16 code, shareV[65], confirmV[32]
// 0x3b TOSERVER_ACCOUNT_CONFIRM c -> s   0    yes       34: u16 code, confirmP[32]
//                                                       2: u16 code alone: the server's
//                                                          confirmation was wrong, the client gives up
//
// Names are zero-terminated and zero-padded to 20 bytes: at most 19
// characters. Receivers of the lists take (length - 2) / record size records.
//
// Extensions are negotiated in the handshake, so that either side may
// speak the base protocol alone. A client that speaks any adds the byte of
// their bits after the name; a server that speaks none ignores it and
// answers with 3 bytes, as it answers a client that sent no byte. A server
// that agrees to some answers with the bits it agrees to, then the fields
// of each agreed extension in the order of their bits.
//   bit   extension       fields in TOCLIENT_INIT
//   0x01  INIT_EXT_SPAWN  3 x s32 position x 100: the feet of the client's
//                         player where the server spawned it (16 bytes in all)
//   0x02  INIT_EXT_CHAT   none. Chat both ways: players' words relayed with
//                         the name the server knows them by, and the
//                         server's own lines (joins, leaves, refusals)
//   0x04  INIT_EXT_PLAYERLIST  none. The players with their round trips,
//                         when someone comes or goes and every few seconds
//   0x08  INIT_EXT_MATERIALS  none. The peer knows the materials 4..11
//                         (mapnode.h): the server places them only for a
//                         client that agreed, and a client places them
//                         only on a server that did. Every client is sent
//                         them as they are; one that does not know them
//                         draws them as untextured opaque blocks
//   0x10  INIT_EXT_TIME   u16 time of day, u16 day length (4 bytes): the
//                         server's clock. The time runs 0..23999 from
//                         midnight (1000 per hour); the day length is in
//                         seconds, 0 when the time stands still. The client
//                         runs the clock on between TOCLIENT_TIME_OF_DAY
//                         reports; a message with a time past 23999 is
//                         ignored
//   0x20  INIT_EXT_REFUSAL  none. The server says why it ends a session (a
//                         banned name, a kick, its stop) before it ends it;
//                         sent to a client that offered the bit even before
//                         the server answers, as a refusal at the handshake
//                         comes instead of the answer
//   0x40  INIT_EXT_ACCOUNTS  none. Offered by a client that has a password
//                         for its name. The server answers it with
//                         TOCLIENT_ACCOUNT_SALT instead of TOCLIENT_INIT,
//                         and lets the player in only once the password
//                         exchange (SPAKE2+, pake.h) has ended well: for a
//                         name without an account, TOSERVER_ACCOUNT_REGISTER
//                         first, then for every name TOSERVER_ACCOUNT_SHARE,
//                         TOCLIENT_ACCOUNT_SHARE and TOSERVER_ACCOUNT_CONFIRM.
//                         Points are SEC1 uncompressed, scalars big-endian.
//                         A failure ends the session (TOCLIENT_REFUSED says
//                         why); TOCLIENT_INIT then carries the bit.
// A command of an extension goes only to a peer that agreed to it; "chat",
// "list" and "time" above are the players whose sessions did. Texts are UTF-8
// without control characters, at most CHAT_TEXT_MAX_BYTES (chat.h).

#include "bytes.h"
#include "chat.h"
#include "gamelimits.h"
#include "mapblock.h"
#include "mapnode.h"
#include "timeofday.h"
#include "types.h"

#include <optional>
#include <string>
#include <vector>

// A peer's serialization version before the handshake has agreed one.
#define SER_FMT_VER_INVALID 255

enum ToServerCommand
{
	TOSERVER_INIT = 0x10,
	TOSERVER_GETBLOCK = 0x20,
	TOSERVER_ADDNODE = 0x21,
	TOSERVER_REMOVENODE = 0x22,
	TOSERVER_PLAYERPOS = 0x23,
	TOSERVER_CHAT = 0x30,
	TOSERVER_ACCOUNT_REGISTER = 0x39,
	TOSERVER_ACCOUNT_SHARE = 0x3a,
	TOSERVER_ACCOUNT_CONFIRM = 0x3b,
};

enum ToClientCommand
{
	TOCLIENT_INIT = 0x10,
	TOCLIENT_BLOCKDATA = 0x20,
	TOCLIENT_ADDNODE = 0x21,
	TOCLIENT_REMOVENODE = 0x22,
	TOCLIENT_PLAYERPOS = 0x23,
	TOCLIENT_PLAYERINFO = 0x24,
	TOCLIENT_CHAT = 0x30,
	TOCLIENT_PLAYERLIST = 0x31,
	TOCLIENT_REFUSED = 0x32,
	TOCLIENT_TIME_OF_DAY = 0x34,
	TOCLIENT_ACCOUNT_SALT = 0x38,
	TOCLIENT_ACCOUNT_SHARE = 0x3a,
};

// Sizes of the fixed messages and records.
const u32 TOSERVER_INIT_SIZE = 3 + PLAYERNAME_SIZE;
const u32 TOCLIENT_INIT_SIZE = 3;
// The handshake's extensions (the table above), and those this build speaks.
const u8 INIT_EXT_SPAWN = 0x01;
const u8 INIT_EXT_CHAT = 0x02;
const u8 INIT_EXT_PLAYERLIST = 0x04;
const u8 INIT_EXT_MATERIALS = 0x08;
const u8 INIT_EXT_TIME = 0x10;
const u8 INIT_EXT_REFUSAL = 0x20;
const u8 INIT_EXT_ACCOUNTS = 0x40;
// Offered always; INIT_EXT_ACCOUNTS only with a password.
const u8 INIT_EXTENSIONS_SPOKEN = INIT_EXT_SPAWN | INIT_EXT_CHAT | INIT_EXT_PLAYERLIST |
		INIT_EXT_MATERIALS | INIT_EXT_TIME | INIT_EXT_REFUSAL;
const u32 POSITION_COMMAND_SIZE = 8; // GETBLOCK, REMOVENODE, header of ADDNODE and BLOCKDATA
const u32 PLAYERPOS_SIZE = 26;
const u32 TIME_OF_DAY_SIZE = 6;
const u32 PLAYERPOS_RECORD_SIZE = 26;
const u32 PLAYERINFO_RECORD_SIZE = 2 + PLAYERNAME_SIZE;
const u32 TOCLIENT_CHAT_HEADER_SIZE = 3 + PLAYERNAME_SIZE;
const u32 PLAYERLIST_RECORD_SIZE = 4 + PLAYERNAME_SIZE;
const u16 PLAYERLIST_RTT_UNKNOWN = 65535;

// The largest message a server sends, bytes: TOCLIENT_PLAYERPOS with every
// player (26,626). Block data is 8,201.
const u32 TOCLIENT_MESSAGE_SIZE_MAX = 2 + PLAYERPOS_RECORD_SIZE * PLAYERS_MAX;

inline void writeV3S16(u8 *dest, v3s16 p)
{
	writeU16(&dest[0], (u16)p.X);
	writeU16(&dest[2], (u16)p.Y);
	writeU16(&dest[4], (u16)p.Z);
}

inline v3s16 readV3S16(const u8 *src)
{
	return v3s16((s16)readU16(&src[0]), (s16)readU16(&src[2]), (s16)readU16(&src[4]));
}

// Block positions a peer may name: those whose nodes have 16-bit positions.
const s16 MAX_BLOCK_COORD = 2047;
const s16 MIN_BLOCK_COORD = -2048;

inline bool blockPosInRange(v3s16 p)
{
	return p.X >= MIN_BLOCK_COORD && p.X <= MAX_BLOCK_COORD && p.Y >= MIN_BLOCK_COORD &&
			p.Y <= MAX_BLOCK_COORD && p.Z >= MIN_BLOCK_COORD && p.Z <= MAX_BLOCK_COORD;
}

// A position or speed as it travels: x 100, truncated toward zero. Values
// beyond the range of s32 are clamped and NaN travels as 0.
v3s32 toWireUnits(v3f v);
v3f fromWireUnits(v3s32 v);

// Copies at most PLAYERNAME_SIZE - 1 characters of name into dest and fills
// the rest of the PLAYERNAME_SIZE bytes with zeros.
void writePlayerName(u8 *dest, const char *name);
// Reads a name field; at most PLAYERNAME_SIZE - 1 characters, never past it.
std::string readPlayerName(const u8 *src);

// With extensions 0 the base protocol's 23 bytes, else 24.
SharedBuffer<u8> makeInitToServer(u8 highest_version, const char *name, u8 extensions = 0);
// The extensions a TOSERVER_INIT of size bytes offers; 0 for the base one.
u8 readInitExtensions(const u8 *data, u32 size);
// With extensions 0 the base protocol's 3 bytes; else the agreed bits and
// their fields, of which spawn is INIT_EXT_SPAWN's and time INIT_EXT_TIME's.
SharedBuffer<u8> makeInitToClient(u8 deployed, u8 extensions = 0, v3f spawn = v3f(0, 0, 0),
		DayTime time = DayTime());
// The extensions a TOCLIENT_INIT of size bytes agrees; 0 for the base one.
u8 readInitAgreed(const u8 *data, u32 size);
// Where a TOCLIENT_INIT of size bytes spawns the player; nothing unless it
// agreed INIT_EXT_SPAWN and holds its fields.
std::optional<v3f> readInitSpawn(const u8 *data, u32 size);
// The server's clock from a TOCLIENT_INIT of size bytes; nothing unless it
// agreed INIT_EXT_TIME and holds its fields with a time within a day.
std::optional<DayTime> readInitTime(const u8 *data, u32 size);
SharedBuffer<u8> makeTimeOfDay(DayTime time);
// The clock of a TOCLIENT_TIME_OF_DAY of size bytes; nothing when it is
// too short or its time is not within a day.
std::optional<DayTime> readTimeOfDay(const u8 *data, u32 size);
// TOSERVER_GETBLOCK, TOSERVER_REMOVENODE and TOCLIENT_REMOVENODE.
SharedBuffer<u8> makePositionCommand(u16 command, v3s16 p);
// TOSERVER_ADDNODE and TOCLIENT_ADDNODE in the given node version.
SharedBuffer<u8> makeAddNode(u16 command, v3s16 p, const MapNode &n, u8 version);
SharedBuffer<u8> makeBlockData(MapBlock &block, u8 version);
SharedBuffer<u8> makePlayerPosToServer(v3f position, v3f speed);

struct PlayerPosRecord
{
	u16 peer_id;
	v3f position;
	v3f speed;
};
struct PlayerInfoRecord
{
	u16 peer_id;
	std::string name;
};

SharedBuffer<u8> makePlayerPosToClient(const std::vector<PlayerPosRecord> &players);
SharedBuffer<u8> makePlayerInfo(const std::vector<PlayerInfoRecord> &players);
// Read the records of a whole TOCLIENT_PLAYERPOS / TOCLIENT_PLAYERINFO
// message of size bytes; surplus bytes after the last record are ignored.
std::vector<PlayerPosRecord> readPlayerPosRecords(const u8 *data, u32 size);
std::vector<PlayerInfoRecord> readPlayerInfoRecords(const u8 *data, u32 size);

// A player with its round trip, as TOCLIENT_PLAYERLIST carries it.
struct PlayerListRecord
{
	u16 peer_id;
	std::string name;
	u16 rtt_ms; // PLAYERLIST_RTT_UNKNOWN when not measured
};

// The round trip of avg_rtt seconds (< 0: not measured) as the list
// carries it: milliseconds, at most 65534.
u16 playerListRtt(f32 avg_rtt);

SharedBuffer<u8> makeChatToServer(const std::string &text);
// The line's name is cut to PLAYERNAME_SIZE - 1 bytes; its text is sent
// as it is.
SharedBuffer<u8> makeChatToClient(const ChatMessage &line);
// The line of a TOCLIENT_CHAT of size bytes, its name and text made
// displayable (chat.h); nothing when it is too short or of a kind this
// build does not know.
std::optional<ChatMessage> readChatToClient(const u8 *data, u32 size);
// TOCLIENT_REFUSED with text, which the caller has made to follow the rules
// of chat text; and its text as read, made safe to show.
SharedBuffer<u8> makeRefused(const std::string &text);
std::string readRefused(const u8 *data, u32 size);

SharedBuffer<u8> makePlayerList(const std::vector<PlayerListRecord> &players);
// As readPlayerInfoRecords; the names are made displayable.
std::vector<PlayerListRecord> readPlayerListRecords(const u8 *data, u32 size);
