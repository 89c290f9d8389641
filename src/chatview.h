#pragma once
// The chat and the list of players on the game's screen. ChatView keeps the
// lines received (the last few show at the lower left and fade, a key shows
// the history) and the line being typed; PlayerListView shows who is online
// while Tab is held. Both are plain state driven by the engine's events and
// dtime, drawn with the engine's 2D calls only when asked, so that they can
// be driven without a window. Neither knows the network: the game hands
// received lines in and sends what takeOutgoing() gives. Main thread only.

#include "chat.h"
#include "types.h"

#include <IEventReceiver.h>
#include <dimension2d.h>
#include <rect.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace irr
{
class IrrlichtDevice;
}

// The keys the widgets answer to. T opens the input line empty, a typed
// '/' opens it with the '/' in it, H shows or hides the history, Tab held
// shows the player list; while the history shows, Page Up and Page Down
// scroll it.
const EKEY_CODE CHAT_OPEN_KEY = KEY_KEY_T;
const wchar_t CHAT_COMMAND_CHAR = L'/';
const EKEY_CODE CHAT_HISTORY_KEY = KEY_KEY_H;
const EKEY_CODE PLAYER_LIST_KEY = KEY_TAB;

// A line shows fully for CHAT_LINE_SHOW_S seconds after it arrived, then
// fades out over CHAT_LINE_FADE_S.
const f32 CHAT_LINE_SHOW_S = 8.0f;
const f32 CHAT_LINE_FADE_S = 2.0f;
// At most this many rows (a wrapped line takes several) show at once
// outside the history.
const u32 CHAT_RECENT_ROWS = 8;
// Lines kept for the history; older ones are forgotten.
const u32 CHAT_HISTORY_LINES = 100;
// The most a typed line may hold, UTF-8 bytes: the most the server relays.
const u32 CHAT_INPUT_MAX_BYTES = CHAT_TEXT_MAX_BYTES;
// A received line longer than this many characters is cut: a server may
// send anything, and the screen shows a few hundred at most.
const u32 CHAT_LINE_MAX_CHARS = 512;

// How a line is shown: its colour says who speaks.
enum class ChatTone
{
	CHAT,     // a player's message
	PRESENCE, // someone joined or left
	SERVER,   // the server's operator, or a server message
	REFUSAL,  // what the server refused, such as a message sent too fast
	TONE_COUNT
};

// The text of UTF-8 bytes from outside, for the screen: a malformed
// sequence becomes U+FFFD, control characters are dropped (a tab becomes
// a space), and at most max_chars characters are kept.
std::wstring chat_text_from_utf8(const std::string &utf8, size_t max_chars);
// The UTF-8 bytes of the text. Characters that are not Unicode scalar
// values (surrogates, past U+10FFFF) are left out.
std::string utf8_from_wide(const std::wstring &text);

// Width of a text on the screen, pixels.
using TextWidth = std::function<s32(const std::wstring &)>;
// The text in rows no wider than max_width: broken after the last space
// that fits, or within a word where none does, and never empty (a text
// too narrow for even one character still gives one per row).
std::vector<std::wstring> wrap_text(const std::wstring &text, s32 max_width,
		const TextWidth &width);

// One received line, and how long ago it arrived.
struct ChatLine
{
	std::wstring text;
	ChatTone tone;
	f32 age_s;
};

// One row of the chat on the screen, from the top down.
struct ChatRow
{
	std::wstring text;
	ChatTone tone;
	f32 opacity;              // 1 opaque .. 0 gone
	core::rect<s32> where;    // pixels
};

class ChatView
{
public:
	// A received line, UTF-8 from outside (cleaned as chat_text_from_utf8
	// does). It shows from now on and joins the history.
	void addLine(const std::string &utf8, ChatTone tone);
	// Ages the lines by dtime seconds.
	void step(f32 dtime);

	// A key while the game has the keyboard, or while the input line is
	// open. Returns true for an event the game must not act on: every key
	// going down while the line is open (walking keys walk nobody), and the
	// keys that open it or show the history. Keys going up are never taken,
	// so that nothing the game holds stays held. When this opens the line,
	// the caller lets go of the keys it holds, as when a menu opens.
	bool OnEvent(const SEvent &event);

	bool isOpen() const { return m_open; }
	// The line being typed, and where its cursor stands (0 is before the
	// first character).
	const std::wstring &input() const { return m_input; }
	size_t cursor() const { return m_cursor; }
	// The oldest line Enter sent and nobody took yet, as UTF-8; nothing
	// when there is none. Polled by the game each frame until nothing.
	std::optional<std::string> takeOutgoing();
	// Closes the input line, throwing its text away, and hides the history
	// (when a menu takes the keyboard, or the window loses it).
	void cancel();

	// The history shows (opened by H, or while the input line is open).
	bool historyShown() const { return m_history_shown || m_open; }
	// The lines kept, oldest first.
	const std::deque<ChatLine> &lines() const { return m_lines; }
	// How fully a line of that age shows outside the history: 1 until
	// CHAT_LINE_SHOW_S, then down to 0 at the end of the fade.
	static f32 opacity(f32 age_s);

	// Where the rows and the input line go on a screen of that size, with
	// text measured by width: the rows at the lower left, above the input
	// line (empty while it is closed), both above the hotbar. Outside the
	// history, only the last CHAT_RECENT_ROWS rows of lines not yet faded.
	std::vector<ChatRow> layout(core::dimension2d<u32> screen, s32 row_height,
			const TextWidth &width) const;
	core::rect<s32> inputRect(core::dimension2d<u32> screen, s32 row_height) const;

	// Draws the rows and the input line into the scene being drawn, with
	// the GUI skin's font of device (not owned).
	void draw(irr::IrrlichtDevice *device) const;

private:
	void open(const wchar_t *text);
	// Closes the input line, throwing its text away.
	void close();
	bool onOpenKey(const SEvent::SKeyInput &key);
	void insert(wchar_t c);

	std::deque<ChatLine> m_lines;
	bool m_open = false;
	bool m_history_shown = false;
	// Lines of the history scrolled back from the newest.
	size_t m_scroll_lines = 0;
	std::wstring m_input;
	size_t m_cursor = 0;
	size_t m_input_bytes = 0;
	// Sent lines not taken yet: a frame's events may hold more than one.
	std::deque<std::string> m_outgoing;
};

// One player online, as the client knows it.
struct PlayerListEntry
{
	std::string name;          // UTF-8 from the server
	std::optional<f32> rtt_s;  // round trip, once measured
};

// One row of the list: the name and its round trip, as shown.
struct PlayerListRow
{
	std::wstring name;
	std::wstring rtt;
};

// The rows for the players, by name (the case of letters aside); the
// round trip in whole milliseconds, or "?" before it is measured.
std::vector<PlayerListRow> player_list_rows(const std::vector<PlayerListEntry> &players);

class PlayerListView
{
public:
	// Follows Tab going down and up. Returns true for Tab, which the game
	// has no other use for. Hand it every key event, before the chat's
	// input line, so that a Tab let go while typing is seen.
	bool OnEvent(const SEvent &event);
	// Whether the list shows: Tab is held.
	bool shown() const { return m_held; }
	// As if Tab were let go (when the window loses the keyboard or a menu
	// opens and the key going up may never arrive).
	void release() { m_held = false; }

	// Draws the list centred on the screen, when it shows, with the GUI
	// skin's font of device (not owned). Rows that do not fit are counted
	// at the bottom.
	void draw(irr::IrrlichtDevice *device, const std::vector<PlayerListEntry> &players) const;

private:
	bool m_held = false;
};
