/*
 * Reads the player's settings from text, writes them back, and merges a run's changes into the
 * file. A table pairs each key with its reader and writer, and the key bindings follow from
 * KEY_ACTIONS; apply_setting and setting_lines both walk the two. The store holds three copies of
 * the settings: load fills the file's copy and then the other two from it, override changes the
 * started and current ones, and save compares those two to find the screen's changes. Overrides
 * belong after load, which overwrites both when it reads a file.
 */
#include "settings.h"

#include "filesys.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{

// A settings file is a few hundred bytes; anything longer is not one.
const size_t SETTINGS_FILE_MAX_BYTES = 64 * 1024;

const char *const FILE_HEADER = "# Cubeholm settings: one \"key = value\" a line";

// Lines about a file's bad lines, at most: a file that is not a settings
// file at all does not flood the console.
const size_t FILE_WARNINGS_MAX = 10;

bool parse_bool(const std::string &text, bool &out)
{
	if (text == "true" || text == "1") {
		out = true;
		return true;
	}
	if (text == "false" || text == "0") {
		out = false;
		return true;
	}
	return false;
}

// A plain decimal number within [min, max], nothing after it.
bool parse_real(const std::string &text, double min, double max, double &out)
{
	// strtod gives 0 for an empty text with end at the terminator, which would pass wherever 0 is
	// in range.
	if (text.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	double value = std::strtod(text.c_str(), &end);
	// errno catches overflow, *end a tail as in "72abc", and isfinite the words "nan" and "inf",
	// which strtod accepts; both range comparisons are false for nan and would let it through.
	if (errno != 0 || *end != 0 || !std::isfinite(value) || value < min || value > max)
		return false;
	out = value;
	return true;
}

// A whole number within [min, max].
bool parse_whole(const std::string &text, long min, long max, long &out)
{
	double value;
	// "72.0" gives 72, while 72.5 differs from its floor and fails. The range is checked first, so
	// the cast below fits.
	if (!parse_real(text, (double)min, (double)max, value) || value != std::floor(value))
		return false;
	out = (long)value;
	return true;
}

std::string format_bool(bool b)
{
	return b ? "true" : "false";
}

// The rows of every setting but the key bindings, which KEY_ACTIONS lists:
// the key, how its text is read into the settings (false for a bad value),
// how it is written.
const struct SettingRow
{
	const char *key;
	bool (*parse)(Settings &s, const std::string &text);
	std::string (*format)(const Settings &s);
} SETTING_ROWS[] = {
	{"mouse_sensitivity",
			[](Settings &s, const std::string &t) {
				double v;
				if (!parse_real(t, MOUSE_SENSITIVITY_MIN, MOUSE_SENSITIVITY_MAX, v))
					return false;
				s.mouse_sensitivity = (f32)v;
				return true;
			},
			[](const Settings &s) {
				char buf[32];
				snprintf(buf, sizeof(buf), "%g", s.mouse_sensitivity);
				return std::string(buf);
			}},
	{"invert_mouse", [](Settings &s, const std::string &t) { return parse_bool(t, s.invert_mouse); },
			[](const Settings &s) { return format_bool(s.invert_mouse); }},
	{"fov",
			[](Settings &s, const std::string &t) {
				long v;
				if (!parse_whole(t, FOV_DEGREES_MIN, FOV_DEGREES_MAX, v))
					return false;
				s.fov_degrees = (s32)v;
				return true;
			},
			[](const Settings &s) { return std::to_string(s.fov_degrees); }},
	{"viewing_range",
			[](Settings &s, const std::string &t) {
				long v = 0;
				// "auto" leaves v at 0, the stored mark for the automatic range. A written "0" is
				// below FIXED_RANGE_MIN_NODES and fails.
				if (t != "auto" && !parse_whole(t, FIXED_RANGE_MIN_NODES, FIXED_RANGE_MAX_NODES, v))
					return false;
				s.viewing_range_nodes = (s16)v;
				return true;
			},
			[](const Settings &s) {
				return s.viewing_range_nodes == 0 ? std::string("auto")
												  : std::to_string(s.viewing_range_nodes);
			}},
	{"fullscreen", [](Settings &s, const std::string &t) { return parse_bool(t, s.fullscreen); },
			[](const Settings &s) { return format_bool(s.fullscreen); }},
};

std::string trim(const std::string &s)
{
	size_t first = s.find_first_not_of(" \t\r");
	if (first == std::string::npos)
		return "";
	size_t last = s.find_last_not_of(" \t\r");
	return s.substr(first, last - first + 1);
}

// Splits "key = value"; false for a blank line, a comment or a line
// without '='. comment tells which of them it was.
bool split_line(const std::string &line, std::string &key, std::string &value, bool &comment)
{
	std::string t = trim(line);
	comment = t.empty() || t[0] == '#';
	// Only the first '=' splits, so a value may hold more. A '#' further along is no comment: "fov
	// = 72 # wide" has the value "72 # wide", which parse_whole refuses.
	size_t eq = t.find('=');
	if (comment || eq == std::string::npos)
		return false;
	key = trim(t.substr(0, eq));
	value = trim(t.substr(eq + 1));
	return true;
}

std::string line_warning(const std::string &path, size_t number, const std::string &what)
{
	return "WARNING: " + path + ":" + std::to_string(number) + ": " + what;
}

} // namespace

SettingResult apply_setting(Settings &settings, const std::string &key, const std::string &value)
{
	for (const SettingRow &row : SETTING_ROWS)
		if (key == row.key)
			return row.parse(settings, value) ? SettingResult::OK : SettingResult::BAD_VALUE;
	for (int action = 0; action < KEY_ACTION_COUNT; action++) {
		if (key != KEY_ACTIONS[action].config_name)
			continue;
		std::optional<EKEY_CODE> k = key_from_name(value);
		if (!k)
			return SettingResult::BAD_VALUE;
		settings.keys.bind(action, *k);
		return SettingResult::OK;
	}
	return SettingResult::UNKNOWN_KEY;
}

std::vector<std::pair<std::string, std::string>> setting_lines(const Settings &settings)
{
	std::vector<std::pair<std::string, std::string>> lines;
	for (const SettingRow &row : SETTING_ROWS)
		lines.emplace_back(row.key, row.format(settings));
	// The order doesn't depend on the values: save matches the entries of several such lists by
	// index.
	for (int action = 0; action < KEY_ACTION_COUNT; action++)
		lines.emplace_back(KEY_ACTIONS[action].config_name, key_name(settings.keys.key[action]));
	return lines;
}

std::string settings_path()
{
	// A relative XDG_CONFIG_HOME is to be ignored: it would move with the
	// working directory.
	const char *xdg = getenv("XDG_CONFIG_HOME");
	if (xdg != nullptr && xdg[0] == '/')
		return std::string(xdg) + "/cubeholm/cubeholm.conf";
	const char *home = getenv("HOME");
	if (home != nullptr && home[0] != 0)
		return std::string(home) + "/.config/cubeholm/cubeholm.conf";
	return "";
}

SettingsStore::SettingsStore(std::string path) : m_path(std::move(path)) {}

std::vector<std::string> SettingsStore::load()
{
	std::vector<std::string> warnings;
	if (m_path.empty())
		return warnings;
	std::vector<uint8_t> data;
	fs::ReadResult read = fs::ReadRegularFile(m_path, data, SETTINGS_FILE_MAX_BYTES);
	if (read == fs::READ_MISSING)
		return warnings;
	if (read != fs::READ_OK) {
		warnings.push_back("WARNING: The settings file " + m_path +
				" could not be read; the default settings are used");
		return warnings;
	}
	std::string text(data.begin(), data.end());
	m_lines.clear();
	// A final newline makes no empty last line: for "fov = 72\n" nl is 8 and at becomes 9, the
	// size, which ends the loop.
	for (size_t at = 0; at < text.size();) {
		size_t nl = text.find('\n', at);
		if (nl == std::string::npos)
			nl = text.size();
		m_lines.push_back(text.substr(at, nl - at));
		at = nl + 1;
	}
	for (size_t i = 0; i < m_lines.size(); i++) {
		std::string key, value;
		bool comment;
		if (!split_line(m_lines[i], key, value, comment)) {
			if (!comment)
				warnings.push_back(line_warning(m_path, i + 1, "not a \"key = value\" line, ignored"));
			continue;
		}
		// Lines apply in file order, so of two good lines for one key the later wins.
		switch (apply_setting(m_file, key, value)) {
		case SettingResult::OK:
			break;
		case SettingResult::UNKNOWN_KEY:
			warnings.push_back(line_warning(m_path, i + 1, "unknown setting '" + key + "', ignored"));
			break;
		case SettingResult::BAD_VALUE:
			warnings.push_back(line_warning(m_path, i + 1,
					"bad value '" + value + "' for " + key + ", ignored"));
			break;
		}
	}
	if (warnings.size() > FILE_WARNINGS_MAX) {
		// With 13 warnings, more is 3: the first ten stay and an eleventh line tells of the rest.
		size_t more = warnings.size() - FILE_WARNINGS_MAX;
		warnings.resize(FILE_WARNINGS_MAX);
		warnings.push_back("WARNING: " + m_path + ": " + std::to_string(more) +
				" more lines passed over");
	}
	m_started = m_file;
	m_current = m_file;
	return warnings;
}

SettingResult SettingsStore::override(const std::string &key, const std::string &value)
{
	// m_started takes the value first and serves as the check. Giving m_current the same value
	// keeps the two equal for this key, so save sees no change by the screen.
	SettingResult result = apply_setting(m_started, key, value);
	if (result == SettingResult::OK)
		apply_setting(m_current, key, value);
	return result;
}

bool SettingsStore::save()
{
	if (m_path.empty())
		return true;
	// What each setting is to read: the screen's value where it changed
	// one, the file's own otherwise.
	std::vector<std::pair<std::string, std::string>> file = setting_lines(m_file);
	std::vector<std::pair<std::string, std::string>> started = setting_lines(m_started);
	std::vector<std::pair<std::string, std::string>> now = setting_lines(m_current);
	std::vector<std::pair<std::string, std::string>> wanted = file;
	// The written texts are compared. With fov 72 in the file and an override of 100, started and
	// now both say 100 and 72 is kept; if the screen then picks 90, now differs and 90 is written.
	for (size_t i = 0; i < wanted.size(); i++)
		if (now[i].second != started[i].second)
			wanted[i].second = now[i].second;

	std::vector<std::string> lines = m_lines;
	if (lines.empty())
		lines.push_back(FILE_HEADER);
	std::vector<bool> written(wanted.size(), false);
	for (std::string &line : lines) {
		std::string key, value;
		bool comment;
		if (!split_line(line, key, value, comment))
			continue;
		for (size_t i = 0; i < wanted.size(); i++) {
			if (wanted[i].first == key) {
				// Duplicate lines of a key are all rewritten, so whichever load reads last has the
				// wanted value. Spacing is made uniform: "fov=72" becomes "fov = 72".
				line = key + " = " + wanted[i].second;
				written[i] = true;
			}
		}
	}
	for (size_t i = 0; i < wanted.size(); i++)
		if (!written[i])
			lines.push_back(wanted[i].first + " = " + wanted[i].second);
	std::string text;
	for (const std::string &line : lines)
		text += line + "\n";

	size_t slash = m_path.rfind('/');
	std::string dir = m_path.substr(0, slash == std::string::npos ? 0 : slash);
	// At most two levels are created: for /home/u/.config/cubeholm/cubeholm.conf first
	// /home/u/.config, then the cubeholm directory in it. Only the second result decides whether
	// the save goes on.
	size_t parent = dir.rfind('/');
	if (parent != std::string::npos && parent > 0)
		fs::CreateDir(dir.substr(0, parent));
	if (!dir.empty() && !fs::CreateDir(dir))
		return false;
	if (!fs::WriteTempFile(m_path, text.data(), text.size()) || !fs::CommitTempFile(m_path))
		return false;
	// Reached only after the commit, so a failed save leaves m_lines and m_file as they were.
	m_lines = lines;
	for (const auto &[key, value] : wanted)
		apply_setting(m_file, key, value);
	return true;
}
