#pragma once
// What a start can choose, and the command-line options that choose it.
// Main thread, at start-up.
//
// Without arguments every choice is a question on the console. Each option
// answers one question in advance; main then prints that question and its
// answer as if they had been typed, and asks only the rest.

#include "types.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

const u16 DEFAULT_PORT = 30000;
const char *const DEFAULT_ADDRESS = "127.0.0.1";

// Offered window modes: width, height, fullscreen flag. Numbered from 1 in
// the dialogue and in --resolution.
struct Resolution
{
	u16 width;
	u16 height;
	u16 fullscreen;
};
constexpr Resolution RESOLUTIONS[] = {
	{640, 480, 0},
	{800, 600, 0},
	{1024, 768, 0},
	{1280, 1024, 0},
};
constexpr int RESOLUTIONS_COUNT = sizeof(RESOLUTIONS) / sizeof(RESOLUTIONS[0]);
const int DEFAULT_RESOLUTION = 2;

// Entry `number` (1..RESOLUTIONS_COUNT) as the dialogue lists it, such as
// "2: 800x600 windowed".
std::string describe_resolution(int number);

// The answers the command line gives to the start-up questions, as the
// lines a user would type; an empty optional leaves its question to the
// console. Every answer here has been checked.
struct Answers
{
	std::optional<std::string> dedicated;       // "y" or "n"
	std::optional<std::string> port;            // 0..65535, or "" for the default
	std::optional<std::string> connect_address; // a server to join, or "" to host
	std::optional<std::string> name;            // at most PLAYERNAME_SIZE - 1 characters
	std::optional<std::string> resolution;      // 1..RESOLUTIONS_COUNT
	// The world directory as given, relative to the working directory;
	// empty for the default world directory.
	std::string map_dir;
	// The seed of a new world's terrain; none for a random one.
	std::optional<u64> seed;
	// The server lets in only clients that validate their address.
	bool validated_only = false;
	// Where a dedicated server serves its metrics over HTTP, as given to
	// --metrics ("PORT" or "ADDRESS:PORT", checked); none: not at all.
	std::optional<std::string> metrics;
	// The server lets in only names registered with a password.
	bool accounts_required = false;
	// The player's password, read from --password-file: the client logs
	// in with it, registering a name that has no account.
	std::optional<std::string> password;
	// How long the server's day lasts, seconds, 0 for a time that stands
	// still; none for the default.
	std::optional<u16> day_length_s;
	// The settings given by --set, as (key, value) in their order; each is
	// a known setting with a good value.
	std::vector<std::pair<std::string, std::string>> settings;
};

// Exit statuses of the program.
const int EXIT_STATUS_OK = 0;      // a clean end, everything saved
const int EXIT_STATUS_FAILURE = 1; // a failure at run time
const int EXIT_STATUS_USAGE = 2;   // bad usage: nothing was started

struct ParsedOptions
{
	enum Action
	{
		RUN,     // start, with `answers`
		HELP,    // print options_help() and end
		VERSION, // print the banner line and end
		USAGE,   // print `error` and end with EXIT_STATUS_USAGE
		BACKUP,  // back up the world of answers.map_dir to copy_path and end
		EXPORT,  // export the world of answers.map_dir into copy_path and end
	};
	Action action = RUN;
	Answers answers;
	// The file of BACKUP, the directory of EXPORT.
	std::string copy_path;
	// One line, without the program's name and without a newline.
	std::string error;
};

// Reads the options in argv[1..argc-1] (GNU long options: "--port N" or
// "--port=N", unambiguous abbreviations, "--" ends them). Checks every value
// and every combination, so that a start that passes never stops on its
// arguments later. May reorder argv, as getopt_long does. Not thread-safe:
// it uses getopt_long's globals.
ParsedOptions parse_options(int argc, char **argv);

// The text printed by --help, ending with a newline.
std::string options_help();
