#include "chatview.h"

#include "chat.h"
#include "gamelimits.h"
#include "hud.h"

#include <irrlicht.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

// A wide character holds any Unicode scalar value; on the platforms the
// game builds for, the engine's key events and fonts use 32-bit wchar_t.
static_assert(sizeof(wchar_t) == 4, "wchar_t must hold any Unicode character");

namespace
{

const u32 REPLACEMENT_CHAR = 0xfffd;
const u32 UNICODE_MAX = 0x10ffff;

// The chat's place on the screen, pixels.
const s32 CHAT_MARGIN = 6;     // from the left edge, and above the hotbar
const s32 CHAT_PAD = 3;        // around the text, inside its shade
const s32 CARET_W = 2;
// Page Up and Page Down move the history by this many lines.
const size_t HISTORY_PAGE_LINES = 5;

// The player list's place and look, pixels.
const s32 LIST_MARGIN = 10;     // from the screen's edges, at the least
const s32 LIST_PAD = 8;
const s32 LIST_COLUMN_GAP = 24; // between the name and the round trip
const f32 LIST_RTT_SHOWN_MAX_MS = 99999;

// One colour per ChatTone, in its order.
const video::SColor TONE_COLOURS[(int)ChatTone::TONE_COUNT] = {
	video::SColor(255, 255, 255, 255), // CHAT: white
	video::SColor(255, 255, 230, 120), // PRESENCE: yellow
	video::SColor(255, 140, 210, 255), // SERVER: pale blue
	video::SColor(255, 255, 140, 100), // REFUSAL: orange
};
const video::SColor TEXT_SHADOW(255, 0, 0, 0);
const u32 ROW_SHADE_ALPHA = 110;
const video::SColor INPUT_SHADE(170, 0, 0, 0);
const video::SColor LIST_SHADE(170, 0, 0, 0);
const video::SColor WHITE(255, 255, 255, 255);

bool is_scalar_value(u32 c)
{
	return c <= UNICODE_MAX && (c < 0xd800 || c > 0xdfff);
}

size_t utf8_length(u32 c)
{
	return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

s32 text_width(gui::IGUIFont *font, const std::wstring &text)
{
	return (s32)font->getDimension(text.c_str()).Width;
}

// The font's row height, with a pixel between rows.
s32 row_height(gui::IGUIFont *font)
{
	return (s32)font->getDimension(L"Ag").Height + 1;
}

// The text with a black shadow one pixel down and right, both at the
// opacity; clipped to clip when there is one.
void draw_shadowed(gui::IGUIFont *font, const std::wstring &text, const core::rect<s32> &where,
		video::SColor colour, f32 opacity, const core::rect<s32> *clip = nullptr)
{
	u32 alpha = (u32)(colour.getAlpha() * opacity);
	video::SColor shadow = TEXT_SHADOW;
	shadow.setAlpha(alpha);
	colour.setAlpha(alpha);
	font->draw(text.c_str(), where + core::position2d<s32>(1, 1), shadow, false, false, clip);
	font->draw(text.c_str(), where, colour, false, false, clip);
}

// The bottom of the chat's area on the screen: above the hotbar.
s32 chat_bottom(core::dimension2d<u32> screen)
{
	return hotbar_slot_rect(screen.Width, screen.Height, 0).top - CHAT_MARGIN;
}

} // namespace

std::wstring chat_text_from_utf8(const std::string &utf8, size_t max_chars)
{
	std::wstring text;
	const u8 *bytes = (const u8 *)utf8.data();
	for (size_t i = 0; i < utf8.size() && text.size() < max_chars;) {
		// A byte that starts no character shows as one U+FFFD.
		Utf8Char c = decodeUtf8Char(&bytes[i], (u32)(utf8.size() - i));
		u32 code = c.length == 0 ? REPLACEMENT_CHAR : c.code;
		i += c.length == 0 ? 1 : c.length;
		if (code == '\t')
			text += L' ';
		else if (!isControlChar(code))
			text += (wchar_t)code;
	}
	return text;
}

std::string utf8_from_wide(const std::wstring &text)
{
	std::string utf8;
	for (wchar_t w : text) {
		u32 c = (u32)w;
		if (!is_scalar_value(c))
			continue;
		size_t n = utf8_length(c);
		if (n == 1) {
			utf8 += (char)c;
			continue;
		}
		static const u8 LEAD[] = {0, 0, 0xc0, 0xe0, 0xf0};
		utf8 += (char)(LEAD[n] | c >> (6 * (n - 1)));
		for (size_t k = n - 1; k-- > 0;)
			utf8 += (char)(0x80 | (c >> (6 * k) & 0x3f));
	}
	return utf8;
}

std::vector<std::wstring> wrap_text(const std::wstring &text, s32 max_width, const TextWidth &width)
{
	std::vector<std::wstring> rows;
	size_t start = 0;
	do {
		// The longest part from start that fits: widths only grow with
		// the length, so a binary search keeps a long line cheap.
		size_t low = start + 1, high = text.size();
		if (low > high)
			low = high;
		while (low < high) {
			size_t mid = (low + high + 1) / 2;
			if (width(text.substr(start, mid - start)) <= max_width)
				low = mid;
			else
				high = mid - 1;
		}
		size_t end = low, next = low;
		if (end < text.size()) {
			size_t space = text.rfind(L' ', end);
			if (space != std::wstring::npos && space > start) {
				end = space;
				next = space + 1;
			}
		}
		rows.push_back(text.substr(start, end - start));
		start = next;
	} while (start < text.size());
	return rows;
}

void ChatView::addLine(const std::string &utf8, ChatTone tone)
{
	if ((int)tone < 0 || tone >= ChatTone::TONE_COUNT)
		tone = ChatTone::SERVER;
	m_lines.push_back(ChatLine{chat_text_from_utf8(utf8, CHAT_LINE_MAX_CHARS), tone, 0});
	if (m_lines.size() > CHAT_HISTORY_LINES)
		m_lines.pop_front();
	// A history scrolled back stays on the lines it shows.
	if (m_scroll_lines > 0)
		m_scroll_lines = std::min(m_scroll_lines + 1, m_lines.size() - 1);
}

void ChatView::step(f32 dtime)
{
	for (ChatLine &line : m_lines)
		line.age_s += dtime;
}

f32 ChatView::opacity(f32 age_s)
{
	if (age_s <= CHAT_LINE_SHOW_S)
		return 1;
	f32 left = 1 - (age_s - CHAT_LINE_SHOW_S) / CHAT_LINE_FADE_S;
	// Written so that a NaN age is gone too: it becomes an alpha next.
	return left > 0 ? std::min(left, 1.0f) : 0;
}

bool ChatView::OnEvent(const SEvent &event)
{
	if (event.EventType != EET_KEY_INPUT_EVENT || !event.KeyInput.PressedDown)
		return false;
	const SEvent::SKeyInput &key = event.KeyInput;
	if (m_open)
		return onOpenKey(key);
	if (key.Control)
		return false;
	// The character, not the key: '/' sits on another key in other layouts.
	if (key.Char == CHAT_COMMAND_CHAR) {
		open(L"/");
		return true;
	}
	if (key.Key == CHAT_OPEN_KEY) {
		open(L"");
		return true;
	}
	if (key.Key == CHAT_HISTORY_KEY) {
		m_history_shown = !m_history_shown;
		m_scroll_lines = 0;
		return true;
	}
	if (m_history_shown && (key.Key == KEY_PRIOR || key.Key == KEY_NEXT)) {
		if (key.Key == KEY_PRIOR)
			m_scroll_lines = std::min(m_scroll_lines + HISTORY_PAGE_LINES,
					m_lines.empty() ? 0 : m_lines.size() - 1);
		else
			m_scroll_lines -= std::min(m_scroll_lines, HISTORY_PAGE_LINES);
		return true;
	}
	return false;
}

void ChatView::open(const wchar_t *text)
{
	m_open = true;
	m_input = text;
	m_cursor = m_input.size();
	m_input_bytes = utf8_from_wide(m_input).size();
	m_scroll_lines = 0;
}

void ChatView::close()
{
	m_open = false;
	m_scroll_lines = 0;
	m_input.clear();
	m_cursor = m_input_bytes = 0;
}

void ChatView::cancel()
{
	close();
	m_history_shown = false;
}

bool ChatView::onOpenKey(const SEvent::SKeyInput &key)
{
	switch (key.Key) {
	case KEY_ESCAPE:
		close();
		break;
	case KEY_RETURN:
		// A line of nothing but spaces says nothing.
		if (m_input.find_first_not_of(L' ') != std::wstring::npos)
			m_outgoing.push_back(utf8_from_wide(m_input));
		close();
		break;
	case KEY_BACK:
		if (m_cursor > 0) {
			m_input_bytes -= utf8_length((u32)m_input[--m_cursor]);
			m_input.erase(m_cursor, 1);
		}
		break;
	case KEY_DELETE:
		if (m_cursor < m_input.size()) {
			m_input_bytes -= utf8_length((u32)m_input[m_cursor]);
			m_input.erase(m_cursor, 1);
		}
		break;
	case KEY_LEFT:
		m_cursor -= m_cursor > 0 ? 1 : 0;
		break;
	case KEY_RIGHT:
		m_cursor += m_cursor < m_input.size() ? 1 : 0;
		break;
	case KEY_HOME:
		m_cursor = 0;
		break;
	case KEY_END:
		m_cursor = m_input.size();
		break;
	default:
		if (!key.Control)
			insert(key.Char);
		break;
	}
	return true;
}

void ChatView::insert(wchar_t w)
{
	u32 c = (u32)w;
	if (isControlChar(c) || !is_scalar_value(c))
		return;
	// Past the server's limit the line would be refused whole: stop here.
	size_t n = utf8_length(c);
	if (m_input_bytes + n > CHAT_INPUT_MAX_BYTES)
		return;
	m_input.insert(m_cursor++, 1, w);
	m_input_bytes += n;
}

std::optional<std::string> ChatView::takeOutgoing()
{
	if (m_outgoing.empty())
		return std::nullopt;
	std::string line = std::move(m_outgoing.front());
	m_outgoing.pop_front();
	return line;
}

core::rect<s32> ChatView::inputRect(core::dimension2d<u32> screen, s32 row_h) const
{
	s32 bottom = chat_bottom(screen);
	return core::rect<s32>(CHAT_MARGIN, bottom - row_h - 2 * CHAT_PAD,
			(s32)screen.Width - CHAT_MARGIN, bottom);
}

std::vector<ChatRow> ChatView::layout(core::dimension2d<u32> screen, s32 row_h,
		const TextWidth &width) const
{
	bool history = historyShown();
	s32 bottom = m_open ? inputRect(screen, row_h).UpperLeftCorner.Y - CHAT_PAD : chat_bottom(screen);
	s32 room = std::max(0, (bottom - CHAT_MARGIN) / std::max(row_h, 1));
	size_t rows_max = history ? (size_t)room : std::min((size_t)room, (size_t)CHAT_RECENT_ROWS);
	s32 text_w = (s32)screen.Width - 2 * (CHAT_MARGIN + CHAT_PAD);

	// From the newest line back, only as far as the rows fill the room:
	// the history may hold far more than shows.
	std::vector<ChatRow> rows;
	size_t skip = history ? m_scroll_lines : 0;
	for (size_t i = m_lines.size() - std::min(skip, m_lines.size()); i-- > 0 && rows.size() < rows_max;) {
		const ChatLine &line = m_lines[i];
		f32 shown = history ? 1 : opacity(line.age_s);
		if (shown <= 0)
			break; // older lines are older still
		std::vector<std::wstring> wrapped = wrap_text(line.text, text_w, width);
		for (size_t k = wrapped.size(); k-- > 0 && rows.size() < rows_max;)
			rows.push_back(ChatRow{wrapped[k], line.tone, shown, {}});
	}
	std::reverse(rows.begin(), rows.end());
	s32 top = bottom - (s32)rows.size() * row_h;
	for (ChatRow &row : rows) {
		s32 left = CHAT_MARGIN + CHAT_PAD;
		row.where = core::rect<s32>(left, top, left + width(row.text), top + row_h);
		top += row_h;
	}
	return rows;
}

void ChatView::draw(IrrlichtDevice *device) const
{
	video::IVideoDriver *driver = device->getVideoDriver();
	gui::IGUIFont *font = device->getGUIEnvironment()->getSkin()->getFont();
	core::dimension2d<u32> screen = driver->getScreenSize();
	s32 row_h = row_height(font);
	const TextWidth width = [font](const std::wstring &text) { return text_width(font, text); };
	for (const ChatRow &row : layout(screen, row_h, width)) {
		core::rect<s32> shade(row.where.UpperLeftCorner.X - CHAT_PAD, row.where.UpperLeftCorner.Y,
				row.where.LowerRightCorner.X + CHAT_PAD, row.where.LowerRightCorner.Y);
		driver->draw2DRectangle(video::SColor((u32)(ROW_SHADE_ALPHA * row.opacity), 0, 0, 0), shade);
		draw_shadowed(font, row.text, row.where, TONE_COLOURS[(int)row.tone], row.opacity);
	}
	if (!m_open)
		return;
	core::rect<s32> box = inputRect(screen, row_h);
	driver->draw2DRectangle(INPUT_SHADE, box);
	core::rect<s32> text_box(box.UpperLeftCorner.X + CHAT_PAD, box.UpperLeftCorner.Y + CHAT_PAD,
			box.LowerRightCorner.X - CHAT_PAD - CARET_W, box.LowerRightCorner.Y - CHAT_PAD);
	// A line wider than the box shows the part before the cursor that fits.
	size_t first = 0;
	while (first < m_cursor &&
			text_width(font, m_input.substr(first, m_cursor - first)) > text_box.getWidth())
		first++;
	std::wstring shown = m_input.substr(first);
	draw_shadowed(font, shown, text_box, WHITE, 1, &text_box);
	s32 caret_x = text_box.UpperLeftCorner.X + text_width(font, shown.substr(0, m_cursor - first));
	driver->draw2DRectangle(WHITE, core::rect<s32>(caret_x, text_box.UpperLeftCorner.Y,
			caret_x + CARET_W, text_box.LowerRightCorner.Y));
}

std::vector<PlayerListRow> player_list_rows(const std::vector<PlayerListEntry> &players)
{
	// Sorted on the names' lower case, made once for each.
	std::vector<std::pair<std::wstring, PlayerListRow>> keyed;
	for (const PlayerListEntry &player : players) {
		PlayerListRow row{chat_text_from_utf8(player.name, PLAYERNAME_SIZE - 1), L"?"};
		if (player.rtt_s && *player.rtt_s >= 0) {
			wchar_t ms[32];
			f32 shown = std::min(*player.rtt_s * 1000, LIST_RTT_SHOWN_MAX_MS);
			if (swprintf(ms, 32, L"%.0f ms", shown) > 0)
				row.rtt = ms;
		}
		std::wstring key = row.name;
		for (wchar_t &c : key)
			c = (wchar_t)std::towlower((wint_t)c);
		keyed.push_back({std::move(key), std::move(row)});
	}
	std::stable_sort(keyed.begin(), keyed.end(),
			[](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<PlayerListRow> rows;
	for (auto &k : keyed)
		rows.push_back(std::move(k.second));
	return rows;
}

bool PlayerListView::OnEvent(const SEvent &event)
{
	if (event.EventType != EET_KEY_INPUT_EVENT || event.KeyInput.Key != PLAYER_LIST_KEY)
		return false;
	m_held = event.KeyInput.PressedDown;
	return true;
}

void PlayerListView::draw(IrrlichtDevice *device, const std::vector<PlayerListEntry> &players) const
{
	if (!m_held)
		return;
	video::IVideoDriver *driver = device->getVideoDriver();
	gui::IGUIFont *font = device->getGUIEnvironment()->getSkin()->getFont();
	core::dimension2d<u32> screen = driver->getScreenSize();
	s32 row_h = row_height(font);
	std::vector<PlayerListRow> rows = player_list_rows(players);

	wchar_t title[64];
	swprintf(title, 64, L"Players online: %u", (unsigned)rows.size());
	s32 room = ((s32)screen.Height - 2 * (LIST_MARGIN + LIST_PAD)) / row_h - 1;
	size_t fit = (size_t)std::max(room, 1);
	std::wstring more;
	if (rows.size() > fit) {
		// The last row that fits says how many do not.
		wchar_t text[64];
		swprintf(text, 64, L"and %u more", (unsigned)(rows.size() - fit + 1));
		more = text;
		rows.resize(fit - 1);
	}

	s32 name_w = 0, rtt_w = 0;
	for (const PlayerListRow &row : rows) {
		name_w = std::max(name_w, text_width(font, row.name));
		rtt_w = std::max(rtt_w, text_width(font, row.rtt));
	}
	s32 inner_w = std::max({text_width(font, title), text_width(font, more),
			name_w + LIST_COLUMN_GAP + rtt_w});
	inner_w = std::min(inner_w, (s32)screen.Width - 2 * (LIST_MARGIN + LIST_PAD));
	s32 shown_rows = (s32)rows.size() + 1 + (more.empty() ? 0 : 1);
	s32 w = inner_w + 2 * LIST_PAD, h = shown_rows * row_h + 2 * LIST_PAD;
	s32 left = ((s32)screen.Width - w) / 2, top = std::max(LIST_MARGIN, ((s32)screen.Height - h) / 2);
	driver->draw2DRectangle(LIST_SHADE, core::rect<s32>(left, top, left + w, top + h));

	s32 x = left + LIST_PAD, y = top + LIST_PAD, right = x + inner_w;
	core::rect<s32> clip(x, y, right, top + h - LIST_PAD);
	draw_shadowed(font, title, core::rect<s32>(x, y, right, y + row_h), WHITE, 1, &clip);
	for (const PlayerListRow &row : rows) {
		y += row_h;
		s32 rtt_left = right - text_width(font, row.rtt);
		// A name too long for the screen is cut before its round trip.
		core::rect<s32> name_clip(x, y, std::max(x, rtt_left - LIST_COLUMN_GAP), y + row_h);
		draw_shadowed(font, row.name, core::rect<s32>(x, y, right, y + row_h), WHITE, 1, &name_clip);
		draw_shadowed(font, row.rtt, core::rect<s32>(rtt_left, y, right, y + row_h), WHITE, 1, &clip);
	}
	if (!more.empty())
		draw_shadowed(font, more, core::rect<s32>(x, y + row_h, right, y + 2 * row_h), WHITE, 1, &clip);
}
