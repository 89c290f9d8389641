// The chat and the player list: their state driven by the keys a player
// presses and by dtime stepped by hand, and what they draw in a real window
// under Xvfb, read back by region.

#include "chatview.h"

#include "paths.h"

#include <gtest/gtest.h>

#include <irrlicht.h>

#include "drawnwindow.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{

SEvent key_event(EKEY_CODE key, wchar_t c, bool down = true, bool control = false)
{
	SEvent e = {};
	e.EventType = EET_KEY_INPUT_EVENT;
	e.KeyInput.Key = key;
	e.KeyInput.Char = c;
	e.KeyInput.PressedDown = down;
	e.KeyInput.Control = control;
	return e;
}

// The event the engine makes for a key that types c: letters on their own
// key, anything else on a key the widget must not care about.
SEvent typed(wchar_t c)
{
	if (c >= L'a' && c <= L'z')
		return key_event((EKEY_CODE)(KEY_KEY_A + (c - L'a')), c);
	if (c == L' ')
		return key_event(KEY_SPACE, c);
	return key_event(KEY_OEM_2, c);
}

// Each character of text as a key going down and up.
void type(ChatView &chat, const std::wstring &text)
{
	for (wchar_t c : text) {
		chat.OnEvent(typed(c));
		chat.OnEvent(key_event(typed(c).KeyInput.Key, c, false));
	}
}

// A step of a script: type text, or press a key (its Char in the event).
struct Step
{
	std::wstring text; // typed when key is KEY_KEY_CODES_COUNT
	EKEY_CODE key;
	wchar_t key_char;
};
Step text(const std::wstring &t) { return Step{t, KEY_KEY_CODES_COUNT, 0}; }
Step press(EKEY_CODE k, wchar_t c = 0) { return Step{L"", k, c}; }

TEST(ChatViewTest, KeysOpenEditSendAndCancelTheLine)
{
	const Step enter = press(KEY_RETURN, L'\r'), esc = press(KEY_ESCAPE, 0x1b);
	struct
	{
		const char *name;
		std::vector<Step> steps;
		std::vector<std::string> sent; // in order, UTF-8
		bool open_after;
		const wchar_t *input_after;
	} cases[] = {
		{"T opens it empty, Enter sends", {press(KEY_KEY_T, L't'), text(L"hello"), enter},
				{"hello"}, false, L""},
		{"/ opens it with the / typed", {press(KEY_OEM_2, L'/'), text(L"list"), enter}, {"/list"},
				false, L""},
		{"Esc cancels", {press(KEY_KEY_T, L't'), text(L"never mind"), esc}, {}, false, L""},
		{"nothing or spaces send nothing",
				{press(KEY_KEY_T, L't'), enter, press(KEY_KEY_T, L't'), text(L"   "), enter}, {},
				false, L""},
		{"two lines in one frame both go", {press(KEY_KEY_T, L't'), text(L"a"), enter,
				press(KEY_KEY_T, L't'), text(L"b"), enter}, {"a", "b"}, false, L""},
		{"editing at the cursor",
				{press(KEY_KEY_T, L't'), text(L"helo"), press(KEY_LEFT), text(L"l"),
						press(KEY_HOME), press(KEY_DELETE), text(L"j"), press(KEY_END),
						press(KEY_BACK), press(KEY_BACK), press(KEY_RIGHT), text(L"y")},
				{}, true, L"jely"},
		{"backspace and left stop at the start",
				{press(KEY_KEY_T, L't'), press(KEY_BACK), press(KEY_LEFT), press(KEY_DELETE),
						text(L"ok"), enter},
				{"ok"}, false, L""},
		{"characters past ASCII go out as UTF-8",
				{press(KEY_KEY_T, L't'), text(L"\u00e9\u20ac\U0001F600"), enter},
				{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, false, L""},
		{"control characters, C1 controls and surrogates are not typed",
				{press(KEY_KEY_T, L't'), text(L"a\x07\x7f\x9b"), text(std::wstring(1, (wchar_t)0xd800)),
						press(KEY_TAB, L'\t'), text(L"b")},
				{}, true, L"ab"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ChatView chat;
		for (const Step &step : c.steps) {
			if (step.key == KEY_KEY_CODES_COUNT) {
				type(chat, step.text);
				continue;
			}
			// Every key of a script is the line's, or opens it.
			EXPECT_TRUE(chat.OnEvent(key_event(step.key, step.key_char)));
			EXPECT_TRUE(chat.isOpen() || step.key == KEY_RETURN || step.key == KEY_ESCAPE);
		}
		std::vector<std::string> sent;
		while (std::optional<std::string> line = chat.takeOutgoing())
			sent.push_back(*line);
		EXPECT_EQ(sent, c.sent);
		EXPECT_EQ(chat.isOpen(), c.open_after);
		EXPECT_EQ(chat.input(), c.input_after);
	}
}

TEST(ChatViewTest, TheOpenLineHasTheKeyboardAndTheClosedOneOnlyItsKeys)
{
	ChatView chat;
	// Closed: the game's keys are the game's, Control+T too.
	EXPECT_FALSE(chat.OnEvent(key_event(KEY_KEY_W, L'w')));
	EXPECT_FALSE(chat.OnEvent(key_event(KEY_ESCAPE, 0x1b)));
	EXPECT_FALSE(chat.OnEvent(key_event(KEY_KEY_T, 0x14, true, true)));
	EXPECT_FALSE(chat.isOpen());
	// Open: every key going down is the line's, and none going up is.
	EXPECT_TRUE(chat.OnEvent(key_event(KEY_KEY_T, L't')));
	EXPECT_FALSE(chat.OnEvent(key_event(KEY_KEY_T, L't', false)));
	for (EKEY_CODE k : {KEY_KEY_W, KEY_SPACE, KEY_SHIFT, KEY_KEY_R, KEY_F3, KEY_KEY_H})
		EXPECT_TRUE(chat.OnEvent(key_event(k, 0))) << k;
	EXPECT_FALSE(chat.OnEvent(key_event(KEY_KEY_W, L'w', false)));
	EXPECT_TRUE(chat.OnEvent(key_event(KEY_KEY_V, L'v', true, true)));
	EXPECT_TRUE(chat.isOpen());
	EXPECT_EQ(chat.input(), L"");
	// Esc closes the line and is not the game's: no pause menu behind it.
	EXPECT_TRUE(chat.OnEvent(key_event(KEY_ESCAPE, 0x1b)));
	EXPECT_FALSE(chat.isOpen());
}

TEST(ChatViewTest, TheLineHoldsAtMostWhatTheServerRelays)
{
	ChatView chat;
	chat.OnEvent(key_event(KEY_KEY_T, L't'));
	type(chat, std::wstring(CHAT_INPUT_MAX_BYTES - 1, L'a'));
	// A character of two bytes does not fit in the last byte; one of one does.
	type(chat, L"\u00e9");
	EXPECT_EQ(chat.input().size(), CHAT_INPUT_MAX_BYTES - 1);
	type(chat, L"bc");
	EXPECT_EQ(chat.input().size(), CHAT_INPUT_MAX_BYTES);
	// What backspace frees can be typed again.
	chat.OnEvent(key_event(KEY_BACK, 0));
	chat.OnEvent(key_event(KEY_BACK, 0));
	type(chat, L"\u00e9");
	chat.OnEvent(key_event(KEY_RETURN, L'\r'));
	std::optional<std::string> sent = chat.takeOutgoing();
	ASSERT_TRUE(sent);
	EXPECT_EQ(sent->size(), CHAT_INPUT_MAX_BYTES);
	EXPECT_EQ(sent->substr(sent->size() - 2), "\xc3\xa9");
}

TEST(ChatTextTest, BytesFromOutsideBecomeShowableText)
{
	struct
	{
		const char *name;
		std::string utf8;
		size_t max_chars;
		std::wstring text;
	} cases[] = {
		{"ASCII", "hi there", 100, L"hi there"},
		{"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 100,
				L"\u00e9\u20ac\U0001F600"},
		{"a stray continuation byte", "a\x80z", 100, L"a\ufffdz"},
		{"a sequence cut short at the end", "a\xe2\x82", 100, L"a\ufffd\ufffd"},
		{"a sequence cut short by ASCII", "\xe2\x82z", 100, L"\ufffd\ufffdz"},
		{"an overlong slash", "\xc0\xaf", 100, L"\ufffd\ufffd"},
		{"a surrogate", "\xed\xa0\x80", 100, L"\ufffd\ufffd\ufffd"},
		{"past U+10FFFF", "\xf4\x90\x80\x80", 100, L"\ufffd\ufffd\ufffd\ufffd"},
		{"a byte no sequence starts with", "\xff!", 100, L"\ufffd!"},
		{"controls dropped, a tab a space", std::string("a\x1b[2J\r\n\tb\x7f\xc2\x9b", 12), 100,
				L"a[2J b"},
		{"a NUL inside", std::string("a\0b", 3), 100, L"ab"},
		{"cut at max_chars", "abcdef", 4, L"abcd"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(chat_text_from_utf8(c.utf8, c.max_chars), c.text);
	}
	// Back to UTF-8, what is not a character is left out.
	std::wstring odd = L"a\u00e9";
	odd += (wchar_t)0xdc00;
	odd += (wchar_t)0x110000;
	odd += L"\U0001F600";
	EXPECT_EQ(utf8_from_wide(odd), "a\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(WrapTextTest, RowsFitTheWidth)
{
	// Ten pixels a character.
	const TextWidth width = [](const std::wstring &t) { return (s32)t.size() * 10; };
	struct
	{
		const char *name;
		const wchar_t *text;
		s32 max_width;
		std::vector<std::wstring> rows;
	} cases[] = {
		{"fits", L"one two", 70, {L"one two"}},
		{"empty", L"", 70, {L""}},
		{"at the last space that fits", L"one two three", 90, {L"one two", L"three"}},
		{"a space just past the edge", L"abcd efgh", 40, {L"abcd", L"efgh"}},
		{"a word too long is cut", L"abcdefghij", 40, {L"abcd", L"efgh", L"ij"}},
		{"narrower than a character", L"abc", 5, {L"a", L"b", L"c"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::wstring> rows = wrap_text(c.text, c.max_width, width);
		EXPECT_EQ(rows, c.rows);
		for (const std::wstring &row : rows)
			EXPECT_TRUE(width(row) <= c.max_width || row.size() == 1) << "row too wide";
	}
}

const core::dimension2d<u32> SCREEN(640, 480);
const s32 ROW_H = 12;
const TextWidth TEN_PIXELS = [](const std::wstring &t) { return (s32)t.size() * 10; };

// Lines numbered 0.. from the oldest, "line N".
void add_lines(ChatView &chat, int first, int count)
{
	for (int i = first; i < first + count; i++)
		chat.addLine("line " + std::to_string(i), ChatTone::CHAT);
}

std::vector<std::wstring> shown(const ChatView &chat)
{
	std::vector<std::wstring> texts;
	for (const ChatRow &row : chat.layout(SCREEN, ROW_H, TEN_PIXELS))
		texts.push_back(row.text);
	return texts;
}

TEST(ChatViewTest, LinesShowForAWhileAndFade)
{
	struct
	{
		f32 age_s;
		f32 opacity;
	} ages[] = {
		{0, 1},
		{CHAT_LINE_SHOW_S, 1},
		{CHAT_LINE_SHOW_S + CHAT_LINE_FADE_S / 4, 0.75f},
		{CHAT_LINE_SHOW_S + CHAT_LINE_FADE_S, 0},
		{1e9f, 0},
		{std::nanf(""), 0},
	};
	for (const auto &a : ages)
		EXPECT_FLOAT_EQ(ChatView::opacity(a.age_s), a.opacity) << a.age_s;

	ChatView chat;
	add_lines(chat, 0, 3);
	chat.step(CHAT_LINE_SHOW_S + CHAT_LINE_FADE_S / 2);
	add_lines(chat, 3, 1);
	std::vector<ChatRow> rows = chat.layout(SCREEN, ROW_H, TEN_PIXELS);
	ASSERT_EQ(rows.size(), 4u);
	EXPECT_FLOAT_EQ(rows[0].opacity, 0.5f);
	EXPECT_FLOAT_EQ(rows[3].opacity, 1);
	// At the lower left, the newest at the bottom, one row above the other.
	EXPECT_EQ(rows[3].text, L"line 3");
	EXPECT_EQ(rows[0].where.UpperLeftCorner.X, rows[3].where.UpperLeftCorner.X);
	EXPECT_LT(rows[0].where.UpperLeftCorner.X, 20);
	EXPECT_GT(rows[3].where.LowerRightCorner.Y, (s32)SCREEN.Height * 3 / 4);
	EXPECT_EQ(rows[1].where.UpperLeftCorner.Y, rows[0].where.UpperLeftCorner.Y + ROW_H);

	chat.step(CHAT_LINE_FADE_S / 2);
	EXPECT_EQ(shown(chat), std::vector<std::wstring>{L"line 3"});
	chat.step(CHAT_LINE_SHOW_S + CHAT_LINE_FADE_S);
	EXPECT_TRUE(shown(chat).empty());

	// Only the last rows show, a long line wrapped taking several.
	add_lines(chat, 4, 20);
	chat.addLine(std::string(SCREEN.Width / 10 * 2, 'x'), ChatTone::CHAT);
	rows = chat.layout(SCREEN, ROW_H, TEN_PIXELS);
	ASSERT_EQ(rows.size(), CHAT_RECENT_ROWS);
	EXPECT_EQ(rows[CHAT_RECENT_ROWS - 4].text, L"line 23");
	for (const ChatRow &row : rows)
		EXPECT_LE(row.where.LowerRightCorner.X, (s32)SCREEN.Width);
}

TEST(ChatViewTest, TheHistoryShowsWhatFadedAndKeepsTheLastLines)
{
	ChatView chat;
	add_lines(chat, 0, 150);
	chat.step(CHAT_LINE_SHOW_S + CHAT_LINE_FADE_S);
	ASSERT_EQ(chat.lines().size(), CHAT_HISTORY_LINES);
	EXPECT_EQ(chat.lines().front().text, L"line 50");
	EXPECT_TRUE(shown(chat).empty());

	// H shows the history unfaded, as many rows as the screen holds.
	EXPECT_TRUE(chat.OnEvent(key_event(KEY_KEY_H, L'h')));
	std::vector<ChatRow> rows = chat.layout(SCREEN, ROW_H, TEN_PIXELS);
	ASSERT_GT(rows.size(), CHAT_RECENT_ROWS);
	EXPECT_LT(rows.size(), CHAT_HISTORY_LINES);
	EXPECT_EQ(rows.back().text, L"line 149");
	EXPECT_FLOAT_EQ(rows.front().opacity, 1);
	EXPECT_GE(rows.front().where.UpperLeftCorner.Y, 0);
	size_t screenful = rows.size();

	// Page Up goes back; a line arriving meanwhile does not move the view;
	// back past the oldest line stops at it.
	EXPECT_TRUE(chat.OnEvent(key_event(KEY_PRIOR, 0)));
	std::wstring bottom = chat.layout(SCREEN, ROW_H, TEN_PIXELS).back().text;
	EXPECT_NE(bottom, L"line 149");
	add_lines(chat, 150, 1);
	EXPECT_EQ(chat.layout(SCREEN, ROW_H, TEN_PIXELS).back().text, bottom);
	for (int i = 0; i < 50; i++)
		chat.OnEvent(key_event(KEY_PRIOR, 0));
	EXPECT_EQ(shown(chat), std::vector<std::wstring>{L"line 51"});
	for (int i = 0; i < 50; i++)
		chat.OnEvent(key_event(KEY_NEXT, 0));
	EXPECT_EQ(shown(chat).back(), L"line 150");

	// H again hides it; the open input line shows it, with fewer rows
	// above the line, and closing the line hides it again.
	chat.step(CHAT_LINE_SHOW_S + CHAT_LINE_FADE_S);
	EXPECT_TRUE(chat.OnEvent(key_event(KEY_KEY_H, L'h')));
	EXPECT_TRUE(shown(chat).empty());
	EXPECT_FALSE(chat.OnEvent(key_event(KEY_PRIOR, 0)));
	chat.OnEvent(key_event(KEY_KEY_T, L't'));
	rows = chat.layout(SCREEN, ROW_H, TEN_PIXELS);
	EXPECT_EQ(rows.size(), screenful - 2);
	EXPECT_LE(rows.back().where.LowerRightCorner.Y,
			chat.inputRect(SCREEN, ROW_H).UpperLeftCorner.Y);
	chat.OnEvent(key_event(KEY_ESCAPE, 0x1b));
	EXPECT_TRUE(shown(chat).empty());
}

TEST(PlayerListTest, TabHeldShowsThePlayersByNameWithTheirRoundTrips)
{
	PlayerListView list;
	EXPECT_FALSE(list.shown());
	EXPECT_FALSE(list.OnEvent(key_event(KEY_KEY_T, L't')));
	EXPECT_TRUE(list.OnEvent(key_event(KEY_TAB, L'\t')));
	EXPECT_TRUE(list.shown());
	EXPECT_TRUE(list.OnEvent(key_event(KEY_TAB, L'\t', false)));
	EXPECT_FALSE(list.shown());
	list.OnEvent(key_event(KEY_TAB, L'\t'));
	list.release();
	EXPECT_FALSE(list.shown());

	std::vector<PlayerListEntry> players = {
		{"zed", 0.0424f},
		{"Bob", std::nullopt},
		{"alice", 0.0004f},
		{"\xc3\xa9mile\x1b[31m", 1.5f},
		{"slow", 1e30f},
	};
	std::vector<PlayerListRow> rows = player_list_rows(players);
	struct
	{
		const wchar_t *name, *rtt;
	} expected[] = {
		{L"alice", L"0 ms"}, {L"Bob", L"?"}, {L"slow", L"99999 ms"}, {L"zed", L"42 ms"},
		{L"\u00e9mile[31m", L"1500 ms"},
	};
	ASSERT_EQ(rows.size(), 5u);
	for (size_t i = 0; i < rows.size(); i++) {
		EXPECT_EQ(rows[i].name, expected[i].name) << i;
		EXPECT_EQ(rows[i].rtt, expected[i].rtt) << i;
	}
}

const video::SColor BACKGROUND(255, 60, 60, 60);

// The widgets drawn for real, with the game's font.
class ChatDrawn : public testutil::DrawnWindowTest
{
protected:
	ChatDrawn() : DrawnWindowTest(SCREEN) {}
	void SetUp() override
	{
		DrawnWindowTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		gui::IGUIEnvironment *gui = m_device->getGUIEnvironment();
		gui::IGUIFont *font = gui->getFont(bin_path("../data/fontlucida.png").c_str());
		ASSERT_NE(font, nullptr);
		gui->getSkin()->setFont(font);
	}

	void draw(const std::function<void()> &widgets) { drawFrame(BACKGROUND, widgets); }
	// Pixels of the rectangle whose every channel is at least least.
	int brightIn(const core::rect<s32> &r, u32 least = 240) const
	{
		int n = 0;
		for (s32 y = r.UpperLeftCorner.Y; y < r.LowerRightCorner.Y; y++)
			for (s32 x = r.UpperLeftCorner.X; x < r.LowerRightCorner.X; x++) {
				video::SColor c = m_frame->getPixel(x, y);
				n += c.getRed() >= least && c.getGreen() >= least && c.getBlue() >= least;
			}
		return n;
	}
	// Pixels of the rectangle that are not the background.
	int drawnIn(const core::rect<s32> &r) const
	{
		int n = 0;
		for (s32 y = r.UpperLeftCorner.Y; y < r.LowerRightCorner.Y; y++)
			for (s32 x = r.UpperLeftCorner.X; x < r.LowerRightCorner.X; x++)
				n += m_frame->getPixel(x, y).color != BACKGROUND.color;
		return n;
	}
};

TEST_F(ChatDrawn, LinesShowAtTheLowerLeftAndFadeOut)
{
	const s32 w = (s32)SCREEN.Width, h = (s32)SCREEN.Height;
	const core::rect<s32> lower_left(0, h * 5 / 8, w / 2, h * 15 / 16), upper_half(0, 0, w, h / 2),
			lower_right(w * 3 / 4, h * 5 / 8, w, h * 15 / 16);
	ChatView chat;
	chat.addLine("Hello there, this is a chat line", ChatTone::CHAT);
	chat.addLine("and one more to read", ChatTone::CHAT);
	auto frame = [&] { draw([&] { chat.draw(m_device); }); };

	frame();
	EXPECT_GT(brightIn(lower_left), 100);
	EXPECT_EQ(drawnIn(upper_half), 0);
	EXPECT_EQ(drawnIn(lower_right), 0);

	// Half faded, the white is grey; faded out, nothing is drawn.
	chat.step(CHAT_LINE_SHOW_S + CHAT_LINE_FADE_S / 2);
	frame();
	EXPECT_EQ(brightIn(lower_left), 0);
	EXPECT_GT(brightIn(lower_left, 120), 50);
	chat.step(CHAT_LINE_FADE_S / 2);
	frame();
	EXPECT_EQ(drawnIn(core::rect<s32>(0, 0, w, h)), 0);

	// The open input line shows what is typed, lower than the lines.
	chat.OnEvent(key_event(KEY_KEY_T, L't'));
	type(chat, L"typing");
	frame();
	core::rect<s32> input = chat.inputRect(SCREEN, 1);
	EXPECT_GT(brightIn(core::rect<s32>(0, input.UpperLeftCorner.Y - 30, w / 4, h)), 20);
	EXPECT_EQ(drawnIn(upper_half), 0);
}

TEST_F(ChatDrawn, ThePlayerListShowsInTheMiddleWhileTabIsHeld)
{
	const s32 w = (s32)SCREEN.Width, h = (s32)SCREEN.Height;
	const core::rect<s32> middle(w / 4, h / 3, w * 3 / 4, h * 2 / 3), edges(0, 0, w / 5, h);
	std::vector<PlayerListEntry> players = {{"alice", 0.031f}, {"bob", 0.2f}};
	PlayerListView list;
	auto frame = [&] { draw([&] { list.draw(m_device, players); }); };

	frame();
	EXPECT_EQ(drawnIn(core::rect<s32>(0, 0, w, h)), 0);
	list.OnEvent(key_event(KEY_TAB, L'\t'));
	frame();
	EXPECT_GT(brightIn(middle), 100);
	EXPECT_EQ(drawnIn(edges), 0);
	list.OnEvent(key_event(KEY_TAB, L'\t', false));
	frame();
	EXPECT_EQ(drawnIn(core::rect<s32>(0, 0, w, h)), 0);
}

} // namespace
