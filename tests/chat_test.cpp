// The rules of chat text, byte by byte.

#include "chat.h"

#include <gtest/gtest.h>

namespace
{

// Checks the chat text functions against tables of byte strings. Strict cleaning either drops
// control characters and accepts the rest, or reports a problem and yields no text. The lenient
// conversion for display has no refusal to report, and its results go back through this helper to
// confirm that they are valid UTF-8.
CleanChatText clean(const std::string &s)
{
	// The size goes with the pointer, so a zero byte inside the string does not end it.
	return cleanChatText((const u8 *)s.data(), (u32)s.size());
}

TEST(Chat, TextIsHeldToTheRules)
{
	const struct
	{
		const char *what;
		// Literals are split after some hex escapes, as in "\x7f" "f", because an escape takes in
		// every hex digit that follows it.
		std::string in;
		ChatTextProblem problem;
		std::string out; // when OK
	} rows[] = {
		{"plain", "hello", CHAT_TEXT_OK, "hello"},
		{"UTF-8 of every length", "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", CHAT_TEXT_OK,
				"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
		{"C0 controls and DEL stripped", "a\tb\nc\rd\x1b[2Je\x7f" "f", CHAT_TEXT_OK, "abcd[2Jef"},
		{"C1 controls stripped", "a\xc2\x85" "b\xc2\x9b" "c", CHAT_TEXT_OK, "abc"},
		{"a zero byte stripped", std::string("a\0b", 3), CHAT_TEXT_OK, "ab"},
		{"the highest character", "\xf4\x8f\xbf\xbf", CHAT_TEXT_OK, "\xf4\x8f\xbf\xbf"},
		{"exactly the limit", std::string(256, 'x'), CHAT_TEXT_OK, std::string(256, 'x')},
		{"one byte over", std::string(257, 'x'), CHAT_TEXT_TOO_LONG, ""},
		// Counted as it came: stripping does not make a long text short.
		{"over the limit with controls", std::string(200, 'x') + std::string(100, '\n'),
				CHAT_TEXT_TOO_LONG, ""},
		{"nothing", "", CHAT_TEXT_EMPTY, ""},
		{"only controls", "\n\t\x01", CHAT_TEXT_EMPTY, ""},
		{"a stray continuation byte", "ab\x80", CHAT_TEXT_NOT_UTF8, ""},
		{"a byte that is never UTF-8", "\xff", CHAT_TEXT_NOT_UTF8, ""},
		{"an overlong '<'", "\xc0\xbc", CHAT_TEXT_NOT_UTF8, ""},
		{"an overlong newline in three bytes", "\xe0\x80\x8a", CHAT_TEXT_NOT_UTF8, ""},
		{"a surrogate", "\xed\xa0\x80", CHAT_TEXT_NOT_UTF8, ""},
		{"beyond U+10FFFF", "\xf4\x90\x80\x80", CHAT_TEXT_NOT_UTF8, ""},
		{"cut short at the end", "ok\xe2\x82", CHAT_TEXT_NOT_UTF8, ""},
		{"a lead byte followed by ASCII", "\xc3(", CHAT_TEXT_NOT_UTF8, ""},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		CleanChatText c = clean(row.in);
		EXPECT_EQ(c.problem, row.problem);
		// A refused text must come back empty, not partly cleaned.
		EXPECT_EQ(c.text, row.problem == CHAT_TEXT_OK ? row.out : "");
	}
}

TEST(Chat, AnyBytesBecomeDisplayable)
{
	const struct
	{
		std::string in;
		u32 max_bytes;
		std::string out;
	} rows[] = {
		{"name", 19, "name"},
		{"ev\x1b[31mil", 19, "ev[31mil"},
		{"a\xff" "b\xc0\xbc", 19, "a?b??"},
		// Never cut inside a character: the two-byte one does not fit.
		{"abc\xc3\xa9", 4, "abc"},
		{std::string(300, 'y'), 256, std::string(256, 'y')},
		{"", 19, ""},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.in);
		std::string shown = displayableText(row.in, row.max_bytes);
		EXPECT_EQ(shown, row.out);
		// Only bad UTF-8 is ruled out, since the empty row rightly reports CHAT_TEXT_EMPTY here.
		EXPECT_EQ(clean(shown).problem == CHAT_TEXT_NOT_UTF8, false);
	}
}

// A timed-out line shows its text alone, without the <name> prefix, because the text already names
// the player.
TEST(Chat, LinesAreFormattedByKind)
{
	EXPECT_EQ(formatChatMessage({CHAT_MESSAGE, "alice", "hi"}), "<alice> hi");
	EXPECT_EQ(formatChatMessage({CHAT_SERVER, "server", "restart soon"}), "<server> restart soon");
	EXPECT_EQ(formatChatMessage({CHAT_TIMED_OUT, "bob", "bob left (timed out)"}),
			"bob left (timed out)");
}

} // namespace
