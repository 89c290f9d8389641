// The settings file read, overridden by the command line, changed and
// written again, as real files in a temporary directory found through the
// environment.

#include "options.h"
#include "settings.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace
{

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &text)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream(path) << text;
}

// The value of every setting, by key.
std::map<std::string, std::string> values(const Settings &s)
{
	std::map<std::string, std::string> m;
	for (const auto &[key, value] : setting_lines(s))
		m[key] = value;
	return m;
}

// The --set options of a command line, as main takes them.
std::vector<std::pair<std::string, std::string>> command_line(std::vector<std::string> args)
{
	args.insert(args.begin(), "cubeholm");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	ParsedOptions p = parse_options((int)args.size(), argv.data());
	EXPECT_EQ(p.action, ParsedOptions::RUN) << p.error;
	return p.answers.settings;
}

// Sets an environment variable for one test, and puts it back.
class EnvVar
{
public:
	EnvVar(const char *name, const char *value) : m_name(name)
	{
		if (const char *old = getenv(name))
			m_old = old;
		if (value != nullptr)
			setenv(name, value, 1);
		else
			unsetenv(name);
	}
	~EnvVar()
	{
		if (m_old)
			setenv(m_name, m_old->c_str(), 1);
		else
			unsetenv(m_name);
	}

private:
	const char *m_name;
	std::optional<std::string> m_old;
};

const char *const HEADER = "# Cubeholm settings: one \"key = value\" a line\n";

// Every setting's line with the defaults, in the file's order, with the
// given values in place of the defaults and without the lines of skip.
std::string all_lines(const std::map<std::string, std::string> &changed,
		const std::set<std::string> &skip = {})
{
	std::string text;
	for (const auto &[key, value] : setting_lines(Settings())) {
		if (skip.count(key))
			continue;
		auto c = changed.find(key);
		text += key + " = " + (c == changed.end() ? value : c->second) + "\n";
	}
	return text;
}

} // namespace

// What a game starts with and what it leaves in the file: the file's
// values, the command line's over them for the run only, and the settings
// screen's changes, which are written.
TEST(SettingsStore, FileCommandLineAndScreenRoundTrip)
{
	struct Case
	{
		const char *name;
		std::optional<std::string> file; // none: no file
		std::vector<std::string> args;
		std::function<void(Settings &)> screen; // what the settings screen changes
		std::map<std::string, std::string> playing; // settings played with, besides the defaults
		size_t warnings;
		std::string saved; // the file after the save
	};
	const Case cases[] = {
		{"no file: the defaults, and a file of them all", std::nullopt, {}, nullptr, {}, 0,
				HEADER + all_lines({})},
		{"a change is written", std::nullopt, {},
				[](Settings &s) { s.fov_degrees = 90; }, {{"fov", "90"}}, 0,
				HEADER + all_lines({{"fov", "90"}})},
		{"comments, blank lines, unknown keys and their order are kept; bad values and lines "
		 "are passed over",
				"# mine\n\nfov=100\nfrobnicate = 7\n  invert_mouse = true  \nviewing_range = 3\n"
				"what is this\nkey_jump = J\nmouse_sensitivity = nan\n",
				{}, nullptr, {{"fov", "100"}, {"invert_mouse", "true"}, {"key_jump", "J"}}, 4,
				"# mine\n\nfov = 100\nfrobnicate = 7\ninvert_mouse = true\nviewing_range = auto\n"
				"what is this\nkey_jump = J\nmouse_sensitivity = 0.2\nfullscreen = false\n"
				"key_forward = W\nkey_backward = S\nkey_left = A\nkey_right = D\n"
				"key_down = Shift\nkey_sprint = Control\nkey_fly = K\nkey_range_all = R\n"},
		{"the command line overrides the file for the run and is not written",
				"fov = 80\nviewing_range = 48\n",
				{"--set", "fov=100", "--set=viewing_range=auto", "--set", "key_forward=up"},
				[](Settings &s) { s.mouse_sensitivity = 0.5f; },
				{{"fov", "100"}, {"key_forward", "Up"}, {"mouse_sensitivity", "0.5"}}, 0,
				"fov = 80\nviewing_range = 48\n" +
						all_lines({{"mouse_sensitivity", "0.5"}}, {"fov", "viewing_range"})},
		{"an overridden setting the screen changes is written", "fov = 80\n", {"--set", "fov=100"},
				[](Settings &s) { s.fov_degrees = 60; }, {{"fov", "60"}}, 0,
				"fov = 60\n" + all_lines({}, {"fov"})},
		{"a key taken from another action swaps with it",
				"key_jump = W\n", {}, nullptr, {{"key_jump", "W"}, {"key_forward", "Space"}}, 0,
				"key_jump = W\n" + all_lines({{"key_forward", "Space"}}, {"key_jump"})},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		testutil::TempDir dir;
		EnvVar xdg("XDG_CONFIG_HOME", dir.path().c_str());
		const std::string path = settings_path();
		ASSERT_EQ(path, dir / "cubeholm/cubeholm.conf");
		if (c.file)
			write_file(path, *c.file);

		SettingsStore store(path);
		std::vector<std::string> warnings = store.load();
		EXPECT_EQ(warnings.size(), c.warnings);
		for (const std::string &w : warnings)
			EXPECT_EQ(w.rfind("WARNING: " + path + ":", 0), 0u) << w;
		for (const auto &[key, value] : command_line(c.args))
			EXPECT_EQ(store.override(key, value), SettingResult::OK);
		if (c.screen)
			c.screen(store.current());

		std::map<std::string, std::string> expected = values(Settings());
		for (const auto &[key, value] : c.playing)
			expected[key] = value;
		EXPECT_EQ(values(store.current()), expected);

		ASSERT_TRUE(store.save());
		EXPECT_EQ(read_file(path), c.saved);
		// Written through a temporary that is gone after the rename.
		size_t entries = 0;
		for (auto &e : std::filesystem::directory_iterator(dir / "cubeholm")) {
			EXPECT_EQ(e.path().filename(), "cubeholm.conf");
			entries++;
		}
		EXPECT_EQ(entries, 1u);

		// Without overrides, what was written reads back as what was
		// played with; the unknown key and the line that is none still
		// say so.
		SettingsStore again(path);
		EXPECT_EQ(again.load().size(), c.warnings == 0 ? 0u : 2u);
		if (c.args.empty()) {
			EXPECT_EQ(values(again.current()), expected);
		}
	}
}

TEST(SettingsStore, WhereTheFileIs)
{
	struct Case
	{
		const char *xdg, *home, *path;
	} cases[] = {
		{"/x/conf", "/home/p", "/x/conf/cubeholm/cubeholm.conf"},
		{nullptr, "/home/p", "/home/p/.config/cubeholm/cubeholm.conf"},
		// A relative XDG_CONFIG_HOME does not count.
		{"conf", "/home/p", "/home/p/.config/cubeholm/cubeholm.conf"},
		{"", "/home/p", "/home/p/.config/cubeholm/cubeholm.conf"},
		{nullptr, nullptr, ""},
	};
	for (const Case &c : cases) {
		EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
		EnvVar home("HOME", c.home);
		EXPECT_EQ(settings_path(), c.path);
	}
}

// Neither a missing directory nor a file that cannot be read stops a game.
TEST(SettingsStore, MissingDirectoriesAreMadeAndAnUnreadableFileIsNoError)
{
	testutil::TempDir dir;
	{
		EnvVar xdg("XDG_CONFIG_HOME", nullptr);
		EnvVar home("HOME", dir.path().c_str());
		SettingsStore store(settings_path());
		EXPECT_TRUE(store.load().empty());
		store.current().invert_mouse = true;
		ASSERT_TRUE(store.save());
		EXPECT_NE(read_file(dir / ".config/cubeholm/cubeholm.conf").find("invert_mouse = true\n"),
				std::string::npos);
	}

	// A directory where the file should be: read as nothing, with one line,
	// and not written over.
	std::filesystem::create_directories(dir / "blocked/cubeholm.conf");
	SettingsStore blocked(dir / "blocked/cubeholm.conf");
	std::vector<std::string> warnings = blocked.load();
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0], "WARNING: The settings file " + dir / "blocked/cubeholm.conf" +
			" could not be read; the default settings are used");
	EXPECT_EQ(values(blocked.current()), values(Settings()));
	EXPECT_FALSE(blocked.save());
	EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked/cubeholm.conf"));

	// A file that is no settings file says so in a few lines.
	std::string garbage;
	for (int i = 0; i < 1000; i++)
		garbage += "line " + std::to_string(i) + "\n";
	write_file(dir / "garbage.conf", garbage);
	SettingsStore noise(dir / "garbage.conf");
	warnings = noise.load();
	ASSERT_EQ(warnings.size(), 11u);
	EXPECT_EQ(warnings.back(), "WARNING: " + dir / "garbage.conf" + ": 990 more lines passed over");

	// No home at all: the settings hold for the run.
	SettingsStore nowhere("");
	EXPECT_TRUE(nowhere.load().empty());
	EXPECT_TRUE(nowhere.save());
}
