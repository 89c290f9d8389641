#pragma once
// The player's settings and the file that keeps them between games: one
// "key = value" a line, '#' starting a comment, in
// $XDG_CONFIG_HOME/cubeholm/cubeholm.conf or else
// ~/.config/cubeholm/cubeholm.conf. The command line's --set overrides a
// setting for one run without writing it. Main thread only.
//
//   mouse_sensitivity = 0.2     degrees of view per pixel of mouse motion
//   invert_mouse = false        true: moving the mouse down looks up
//   fov = 72                    vertical field of view, degrees
//   viewing_range = auto        auto, or a fixed range in nodes
//   fullscreen = false          taken at the start of a game
//   key_forward = W             one line per key binding (KEY_ACTIONS),
//   ...                         named as key_name names keys

#include "input.h"
#include "types.h"

#include <set>
#include <string>
#include <vector>

const f32 MOUSE_SENSITIVITY_MIN = 0.02f, MOUSE_SENSITIVITY_MAX = 1.0f;
const s32 FOV_DEGREES_MIN = 45, FOV_DEGREES_MAX = 110, FOV_DEGREES_DEFAULT = 72;
// A fixed viewing range is one the automatic one could reach.
const s16 FIXED_RANGE_MIN_NODES = 16, FIXED_RANGE_MAX_NODES = 104;

struct Settings
{
	f32 mouse_sensitivity = MOUSE_DEGREES_PER_PIXEL; // degrees per pixel
	bool invert_mouse = false;
	s32 fov_degrees = FOV_DEGREES_DEFAULT;
	s16 viewing_range_nodes = 0; // 0: automatic
	bool fullscreen = false;
	KeyBindings keys;

	MouseFeel mouseFeel() const { return MouseFeel{mouse_sensitivity, invert_mouse}; }
};

// What setting one value found.
enum class SettingResult
{
	OK,
	UNKNOWN_KEY,
	BAD_VALUE, // the setting is left as it was
};

// Sets the setting `key` from its text as the file holds it.
SettingResult apply_setting(Settings &settings, const std::string &key, const std::string &value);

// Every setting as (key, value) in the file's order.
std::vector<std::pair<std::string, std::string>> setting_lines(const Settings &settings);

// The settings file's path as the environment gives it, or "" when neither
// XDG_CONFIG_HOME (absolute) nor HOME is set.
std::string settings_path();

// The settings of a game: what the file says, what the command line
// overrides, and what the settings screen changes, which a save writes.
class SettingsStore
{
public:
	// path: the file; "" keeps the settings for this run only.
	explicit SettingsStore(std::string path);

	// Reads the file. A missing file leaves the defaults; an unreadable
	// one too, with one line; each line with an unknown key or a bad value
	// is passed over with one line. Returns those lines, for the console.
	std::vector<std::string> load();
	// A command-line override ("key" and "value"): for this run, not
	// written by save unless the settings screen changes it later. Returns
	// the result of apply_setting.
	SettingResult override(const std::string &key, const std::string &value);

	// What the game plays with; the settings screen writes it.
	Settings &current() { return m_current; }
	const std::string &path() const { return m_path; }

	// Writes the file whole through a temporary and a rename: the file's own
	// lines (comments and unknown keys among them) are kept, each setting
	// the screen changed gets its new value, and the command line's
	// overrides stay out. Creates the directories. False (with errno) when
	// it could not be written; the old file is then as it was.
	bool save();

private:
	std::string m_path;
	std::vector<std::string> m_lines; // the file as last read or written
	Settings m_file;                  // what the file says
	Settings m_started;               // the file with the overrides: what the screen started from
	Settings m_current;
};
