/*
 * Turns raw chat bytes into clean UTF-8 and lines into display text. Both cleaning functions walk
 * their input through one decoder, which reports a bad sequence as length 0, and both drop control
 * characters. One rejects the whole text on a bad sequence; the other puts '?' there and keeps
 * going.
 */
#include "chat.h"

// Needs at least one byte: s[0] is read before size is compared.
Utf8Char decodeUtf8Char(const u8 *s, u32 size)
{
	// Columns: lead mask, lead value, length, smallest code of that length.
	static const struct
	{
		u8 mask, value;
		u32 length, min;
	} forms[] = {
		{0x80, 0x00, 1, 0},
		{0xE0, 0xC0, 2, 0x80},
		{0xF0, 0xE0, 3, 0x800},
		{0xF8, 0xF0, 4, 0x10000},
	};
	for (const auto &f : forms) {
		if ((s[0] & f.mask) != f.value)
			continue;
		if (size < f.length)
			return {};
		// E2 82 AC gives 0x2, then 0x82, then 0x20AC.
		u32 code = s[0] & (u8)~f.mask;
		for (u32 i = 1; i < f.length; i++) {
			if ((s[i] & 0xC0) != 0x80)
				return {};
			code = (code << 6) | (s[i] & 0x3F);
		}
		// Overlong forms would let a control character or a '<' pass
		// any check that looks at bytes.
		if (code < f.min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
			return {};
		return {code, f.length};
	}
	return {};
}

bool isControlChar(u32 code)
{
	return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

std::string formatChatMessage(const ChatMessage &line)
{
	switch (line.kind) {
	case CHAT_MESSAGE:
		return "<" + line.name + "> " + line.text;
	case CHAT_SERVER:
		return "<server> " + line.text;
	default:
		return line.text;
	}
}

CleanChatText cleanChatText(const u8 *data, u32 size)
{
	CleanChatText clean;
	if (size > CHAT_TEXT_MAX_BYTES) {
		clean.problem = CHAT_TEXT_TOO_LONG;
		return clean;
	}
	for (u32 i = 0; i < size;) {
		Utf8Char c = decodeUtf8Char(&data[i], size - i);
		if (c.length == 0) {
			clean.problem = CHAT_TEXT_NOT_UTF8;
			clean.text.clear();
			return clean;
		}
		if (!isControlChar(c.code))
			clean.text.append((const char *)&data[i], c.length);
		i += c.length;
	}
	// Also reached when the input held nothing but control characters.
	if (clean.text.empty())
		clean.problem = CHAT_TEXT_EMPTY;
	return clean;
}

std::string displayableText(const u8 *data, u32 size, u32 max_bytes)
{
	std::string shown;
	for (u32 i = 0; i < size;) {
		Utf8Char c = decodeUtf8Char(&data[i], size - i);
		if (c.length == 0) {
			if (shown.size() + 1 > max_bytes)
				break;
			shown += '?';
			// Skips one byte only, so a valid character right after it still shows.
			i++;
			continue;
		}
		if (!isControlChar(c.code)) {
			// Stops before a character that would not fit whole, so none is cut.
			if (shown.size() + c.length > max_bytes)
				break;
			shown.append((const char *)&data[i], c.length);
		}
		i += c.length;
	}
	return shown;
}
