#pragma once
// Lines of chat and the rules their text keeps: UTF-8, no control
// characters, at most CHAT_TEXT_MAX_BYTES. The server holds what players
// send to the rules before it relays anything; a client makes whatever
// arrives displayable. No state, any thread.

#include "types.h"

#include <string>

// Bytes of text in one message, at most.
const u32 CHAT_TEXT_MAX_BYTES = 256;

// What a line is; its value travels in TOCLIENT_CHAT (protocol.h).
enum ChatKind : u8
{
	CHAT_MESSAGE = 0,   // a player's words; name is the sender as the server knows it
	CHAT_JOINED = 1,    // name came in
	CHAT_LEFT = 2,      // name went
	CHAT_TIMED_OUT = 3, // name went silent and was dropped
	CHAT_SERVER = 4,    // the operator's words
	CHAT_REFUSED = 5,   // to one player alone: why its message was not sent
	CHAT_KIND_COUNT
};

struct ChatMessage
{
	ChatKind kind = CHAT_MESSAGE;
	std::string name; // the speaker or the player the line is about; empty when none
	std::string text; // what a player reads, for the lines of the server too
};

// The line as one string, as a console or a history shows it:
// "<name> text" for a player's words, "<server> text" for the operator's,
// and the text alone for the rest.
std::string formatChatMessage(const ChatMessage &line);

enum ChatTextProblem
{
	CHAT_TEXT_OK,
	CHAT_TEXT_EMPTY,     // nothing left once the control characters are gone
	CHAT_TEXT_TOO_LONG,  // more than CHAT_TEXT_MAX_BYTES as it came
	CHAT_TEXT_NOT_UTF8,  // a byte sequence that is no UTF-8 character
};

struct CleanChatText
{
	ChatTextProblem problem = CHAT_TEXT_OK;
	std::string text; // the text without control characters, when OK
};

// One character decoded from UTF-8; length 0 when the bytes at the start
// are none (a stray continuation, an overlong form, a surrogate, a value
// beyond U+10FFFF, or a sequence cut short).
struct Utf8Char
{
	u32 code = 0;
	u32 length = 0;
};
Utf8Char decodeUtf8Char(const u8 *s, u32 size);
// C0 controls, DEL and the C1 controls: nothing a line of text may hold.
bool isControlChar(u32 code);

// Holds size bytes of text to the rules: the text with its control
// characters (C0, DEL and C1) removed, or why it cannot be sent.
CleanChatText cleanChatText(const u8 *data, u32 size);
// The bytes as something safe to show whatever they are: control characters
// removed, each byte that starts no UTF-8 character replaced by '?', at
// most max_bytes bytes, never cut inside a character.
std::string displayableText(const u8 *data, u32 size, u32 max_bytes = CHAT_TEXT_MAX_BYTES);
inline std::string displayableText(const std::string &s, u32 max_bytes = CHAT_TEXT_MAX_BYTES)
{
	return displayableText((const u8 *)s.data(), (u32)s.size(), max_bytes);
}
