/*
 * Turns the command line into either an action (help, version, a copy of the world, a usage error)
 * or answers to the questions the program would otherwise ask. It works in two stages: each option
 * is first checked alone and noted in a Given, then the options are checked against each other and
 * copied into the result. Errors travel as strings, where an empty one means success, and the
 * first error ends the work. The scan uses getopt's global variables, so two scans must not run at
 * the same time.
 */
#include "options.h"

#include "filesys.h"
#include "gamelimits.h"
#include "metricsserver.h"
#include "settings.h"
#include "timeofday.h"

#include <getopt.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

// The longest server address and player name: what the dialogue's line
// buffers hold.
const size_t ADDRESS_MAX_LENGTH = 99;
const size_t NAME_MAX_LENGTH = PLAYERNAME_SIZE - 1;
// A longer password file is no password file.
const size_t PASSWORD_FILE_SIZE_MAX = 4096;

// getopt_long's values for the options, above every character so that an
// unknown short option is never taken for one of them.
enum OptionId
{
	// The rest count up from here, and refusal() takes any value from OPT_SERVER on for a long
	// option, so this one has to stay the lowest.
	OPT_SERVER = 256,
	OPT_PORT,
	OPT_JOIN,
	OPT_NAME,
	OPT_RESOLUTION,
	OPT_MAP,
	OPT_SEED,
	OPT_VALIDATED_ONLY,
	OPT_ACCOUNTS_REQUIRED,
	OPT_PASSWORD_FILE,
	OPT_DAY_LENGTH,
	OPT_BACKUP,
	OPT_EXPORT,
	OPT_SET,
	OPT_HELP,
	OPT_VERSION,
	OPT_METRICS,
};

// Name, whether it takes a value, value; in the order --help lists them.
const option LONG_OPTIONS[] = {
	{"server", no_argument, nullptr, OPT_SERVER},
	{"port", required_argument, nullptr, OPT_PORT},
	{"join", required_argument, nullptr, OPT_JOIN},
	{"name", required_argument, nullptr, OPT_NAME},
	{"resolution", required_argument, nullptr, OPT_RESOLUTION},
	{"map", required_argument, nullptr, OPT_MAP},
	{"seed", required_argument, nullptr, OPT_SEED},
	{"validated-only", no_argument, nullptr, OPT_VALIDATED_ONLY},
	{"accounts-required", no_argument, nullptr, OPT_ACCOUNTS_REQUIRED},
	{"password-file", required_argument, nullptr, OPT_PASSWORD_FILE},
	{"day-length", required_argument, nullptr, OPT_DAY_LENGTH},
	{"backup", required_argument, nullptr, OPT_BACKUP},
	{"export", required_argument, nullptr, OPT_EXPORT},
	{"set", required_argument, nullptr, OPT_SET},
	{"help", no_argument, nullptr, OPT_HELP},
	{"version", no_argument, nullptr, OPT_VERSION},
	{"metrics", required_argument, nullptr, OPT_METRICS},
	{nullptr, 0, nullptr, 0},
};

// The loop also visits the table's closing entry, whose value is 0 and whose name is null, so id
// must not be 0.
const char *option_name(int id)
{
	for (const option &o : LONG_OPTIONS)
		if (o.val == id)
			return o.name;
	return "?";
}

// A plain decimal number from min to max, without sign, blanks or a base
// prefix: the options are checked strictly, unlike the typed answers.
bool parse_number(const char *text, u64 min, u64 max, u64 &out)
{
	// Without this the empty string would pass the loop untouched and count as 0.
	if (text[0] == 0)
		return false;
	u64 value = 0;
	for (const char *c = text; *c != 0; c++) {
		if (*c < '0' || *c > '9')
			return false;
		// With max 65535 and value 6553, the digit 5 passes, as (65535 - 5) / 10 is 6553, and
		// gives 65535; the digit 6 is refused, as (65535 - 6) / 10 is 6552. The test digit > max
		// comes first because max - digit would wrap around for a max below 9.
		u64 digit = (u64)(*c - '0');
		// Refused before it passes max, so that it never overflows.
		if (digit > max || value > (max - digit) / 10)
			return false;
		value = value * 10 + digit;
	}
	// The lower bound can only be tested at the end, since the first digits of a valid number may
	// lie below it. Leading zeros are accepted: "007" is 7.
	if (value < min)
		return false;
	// Written on success only; a refused text leaves out as it was.
	out = value;
	return true;
}

// The options as given, before they are turned into answers.
struct Given
{
	// The flags are plain booleans, while an option with a value is an optional, so that one left
	// out differs from one given as "" or 0. When such an option is repeated, the last value wins.
	bool server = false;
	std::optional<std::string> port;
	std::optional<std::string> join;
	std::optional<std::string> name;
	std::optional<std::string> resolution;
	std::optional<std::string> map_dir;
	std::optional<u64> seed;
	bool validated_only = false;
	bool accounts_required = false;
	std::optional<std::string> password;
	std::optional<u16> day_length;
	std::optional<std::string> backup;
	std::optional<std::string> export_dir;
	// Repeated --set options add up here, in the order given, and the same key may occur more than
	// once.
	std::vector<std::pair<std::string, std::string>> settings;
	bool help = false;
	bool version = false;
	std::optional<std::string> metrics;
};

// Checks a --set value, "key=value", against a settings table of its own.
std::string take_setting(const std::string &text, Given &given)
{
	// Split at the first '=', so a value may itself contain one. "fov=" has an empty value and is
	// left to apply_setting() to judge, while "=90" has no key and is refused here.
	size_t eq = text.find('=');
	if (eq == std::string::npos || eq == 0)
		return "--set needs KEY=VALUE, such as --set fov=90 (see --help)";
	std::string key = text.substr(0, eq), value = text.substr(eq + 1);
	// Used only to find out whether the pair is acceptable, then dropped; what is passed on is the
	// key and value as text.
	Settings check;
	switch (apply_setting(check, key, value)) {
	case SettingResult::OK:
		given.settings.emplace_back(key, value);
		return "";
	case SettingResult::UNKNOWN_KEY:
		return "unknown setting '" + key + "' (see --help)";
	case SettingResult::BAD_VALUE:
		break;
	}
	return "invalid value '" + value + "' for the setting " + key + " (see --help)";
}

// Reads the password from the file: its first line, without the line end.
// A file and not an argument, since any user can read a process's
// arguments.
std::string take_password_file(const char *path, Given &given)
{
	std::vector<uint8_t> data;
	switch (fs::ReadRegularFile(path, data, PASSWORD_FILE_SIZE_MAX)) {
	case fs::READ_OK:
		break;
	case fs::READ_TOO_LONG:
		return std::string("the password file '") + path + "' is longer than " +
				std::to_string(PASSWORD_FILE_SIZE_MAX) + " bytes";
	default:
		return std::string("the password file '") + path + "' cannot be read";
	}
	std::string text(data.begin(), data.end());
	std::fill(data.begin(), data.end(), 0);
	// Without a line feed find() gives npos, and substr() then keeps the whole text. A file
	// holding "abc\r\nxyz" gives "abc": the cut drops the line feed and what follows, the next
	// step the carriage return.
	text = text.substr(0, text.find('\n'));
	if (!text.empty() && text.back() == '\r')
		text.pop_back();
	// Only the first line counts: a file that starts with a blank line is refused even if text
	// follows.
	if (text.empty())
		return std::string("the password file '") + path + "' holds no password on its first line";
	given.password = text;
	return "";
}

// Checks one option's value into `given`. Returns an error line, or "".
std::string take_option(int id, const char *value, Given &given)
{
	// For an option without a value getopt_long leaves value null, so the cases of the plain flags
	// must not read it.
	u64 number = 0;
	switch (id) {
	case OPT_SERVER:
		given.server = true;
		return "";
	case OPT_VALIDATED_ONLY:
		given.validated_only = true;
		return "";
	case OPT_ACCOUNTS_REQUIRED:
		given.accounts_required = true;
		return "";
	// The file is read during the scan, so an unreadable one is an error even when --help follows
	// on the same command line.
	case OPT_PASSWORD_FILE:
		return take_password_file(value, given);
	case OPT_PORT:
		if (!parse_number(value, 0, 65535, number))
			return std::string("invalid port '") + value + "': give a number from 0 to 65535";
		// Written back from the number, which drops leading zeros: "0080" becomes "80".
		given.port = std::to_string(number);
		return "";
	// An empty address is refused because answer() uses an empty connect_address to mean hosting a
	// game.
	case OPT_JOIN:
		if (value[0] == 0)
			return "--join needs the name or address of a server";
		if (strlen(value) > ADDRESS_MAX_LENGTH)
			return "the server address is longer than " + std::to_string(ADDRESS_MAX_LENGTH) +
					" characters";
		given.join = value;
		return "";
	// The length is counted in bytes, so a character that takes several bytes in UTF-8 uses up
	// several of them. An empty name passes.
	case OPT_NAME:
		if (strlen(value) > NAME_MAX_LENGTH)
			return std::string("the player name '") + value + "' is longer than " +
					std::to_string(NAME_MAX_LENGTH) + " characters";
		given.name = value;
		return "";
	// Counted from 1, as describe_resolution() numbers the sizes in the help.
	case OPT_RESOLUTION:
		if (!parse_number(value, 1, RESOLUTIONS_COUNT, number))
			return std::string("invalid resolution '") + value + "': give a number from 1 to " +
					std::to_string(RESOLUTIONS_COUNT);
		given.resolution = std::to_string(number);
		return "";
	case OPT_MAP:
		if (value[0] == 0)
			return "--map needs a directory";
		given.map_dir = value;
		return "";
	// The bound is the largest u64 itself; parse_number() tests before it multiplies, so even a
	// longer row of digits is refused and does not wrap around.
	case OPT_SEED:
		if (!parse_number(value, 0, UINT64_MAX, number))
			return std::string("invalid seed '") + value + "': give a number from 0 to " +
					std::to_string(UINT64_MAX);
		given.seed = number;
		return "";
	case OPT_DAY_LENGTH:
		if (!parse_number(value, 0, 65535, number))
			return std::string("invalid day length '") + value +
					"': give a number of seconds from 0 to 65535";
		given.day_length = (u16)number;
		return "";
	case OPT_BACKUP:
		if (value[0] == 0)
			return "--backup needs a file";
		given.backup = value;
		return "";
	case OPT_EXPORT:
		if (value[0] == 0)
			return "--export needs a directory";
		given.export_dir = value;
		return "";
	case OPT_SET:
		return take_setting(value, given);
	case OPT_HELP:
		given.help = true;
		return "";
	case OPT_VERSION:
		given.version = true;
		return "";
	// The address and port read here serve only as a check, so that a mistake is reported as bad
	// usage; the text is what is kept.
	case OPT_METRICS: {
		u32 address = 0;
		u16 port = 0;
		std::string why;
		if (!parse_listen_address(value, address, port, why))
			return std::string("invalid metrics address '") + value + "': " + why +
					" (give PORT or ADDRESS:PORT)";
		given.metrics = value;
		return "";
	}
	}
	return "unrecognized option";
}

// The error line for what getopt_long refused.
std::string refusal(int result, int argc, char **argv)
{
	// The ':' that begins the option string ":h" makes getopt_long return ':' for a missing value,
	// where it would otherwise return '?' as for an unknown option.
	if (result == ':')
		return std::string("option '--") + option_name(optopt) + "' needs a value (see --help)";
	// A flag given a value, such as --server=1: getopt_long puts the option's own value from the
	// table into optopt.
	if (optopt >= OPT_SERVER)
		return std::string("option '--") + option_name(optopt) + "' takes no value";
	// An unknown short option: optopt holds its character, which is below 256.
	if (optopt != 0)
		return std::string("unrecognized option '-") + (char)optopt + "' (see --help)";
	// An unknown or ambiguous long option leaves optopt at 0, so its text is taken from argv;
	// getopt_long has already stepped past it, hence optind - 1.
	const char *arg = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
	return std::string("unrecognized option '") + arg + "' (see --help)";
}

// Options that only the window uses, the first one given, or null.
const char *client_option(const Given &given)
{
	// "First" follows the order of these tests and not that of the command line: "--set fov=90
	// --name Ann" reports --name. The result also decides in answer() whether the window is
	// chosen, so a new option of the window needs a test here.
	if (given.join)
		return "--join";
	if (given.name)
		return "--name";
	if (given.resolution)
		return "--resolution";
	if (!given.settings.empty())
		return "--set";
	if (given.password)
		return "--password-file";
	return nullptr;
}

// The option other than --map given with a copy of the world, the first
// one, or null: a copy starts nothing and asks nothing.
const char *option_beside_copy(const Given &given)
{
	// An option added to Given has to be tested here or in client_option() as well, or it would be
	// silently ignored beside --backup and --export.
	if (given.server)
		return "--server";
	if (given.port)
		return "--port";
	if (const char *client = client_option(given))
		return client;
	if (given.seed)
		return "--seed";
	if (given.validated_only)
		return "--validated-only";
	if (given.metrics)
		return "--metrics";
	if (given.accounts_required)
		return "--accounts-required";
	if (given.day_length)
		return "--day-length";
	return nullptr;
}

// The copy that backup or export asks for, into parsed; an error line, or "".
std::string take_copy(const Given &given, ParsedOptions &parsed)
{
	if (given.backup && given.export_dir)
		return "--backup cannot be used with --export";
	// Exactly one of the two is given from here on: the caller makes sure of at least one, and the
	// test above rules out both.
	const char *copy = given.backup ? "--backup" : "--export";
	if (const char *other = option_beside_copy(given))
		return std::string(other) + " cannot be used with " + copy;
	parsed.action = given.backup ? ParsedOptions::BACKUP : ParsedOptions::EXPORT;
	parsed.copy_path = given.backup ? *given.backup : *given.export_dir;
	// Without --map the answers keep the directory they start with.
	if (given.map_dir)
		parsed.answers.map_dir = *given.map_dir;
	return "";
}

// Turns consistent options into answers: --server is the dedicated road and
// reads nothing, so its port is answered too; an option of the window is
// the client road, which hosts a game unless --join names a server.
std::string answer(const Given &given, Answers &a)
{
	// All conflicts are tested before anything is written to a, so an error leaves the answers as
	// they were.
	const char *client = client_option(given);
	if (given.server && client != nullptr)
		return std::string(client) + " cannot be used with --server";
	if (given.join && given.map_dir)
		return "--map cannot be used with --join: the server that is joined keeps its world";
	if (given.join && given.seed)
		return "--seed cannot be used with --join: the server that is joined keeps its world";
	if (given.join && given.validated_only)
		return "--validated-only cannot be used with --join: it is the server's choice";
	if (given.metrics && !given.server)
		return "--metrics needs --server: only a dedicated server serves its figures";
	if (given.join && given.accounts_required)
		return "--accounts-required cannot be used with --join: it is the server's choice";
	if (given.join && given.day_length)
		return "--day-length cannot be used with --join: it is the server's choice";

	// A port alone chooses neither road: with only --port, dedicated stays unanswered here.
	a.port = given.port;
	if (given.server) {
		// The same text a person would type, since the options stand in for typed answers.
		a.dedicated = "y";
		if (!a.port)
			a.port = ""; // the default port
	} else if (client != nullptr) {
		// Any option of the window settles this question; the address is answered too, with ""
		// when there is no --join, so that neither is left open.
		a.dedicated = "n";
		a.connect_address = given.join ? *given.join : "";
	}
	// An option that was not given is copied as an empty optional, which leaves its question
	// unanswered. With --server the name, resolution, password and settings are all empty by now,
	// as the first test refused them.
	a.name = given.name;
	a.resolution = given.resolution;
	if (given.map_dir)
		a.map_dir = *given.map_dir;
	a.seed = given.seed;
	a.validated_only = given.validated_only;
	a.metrics = given.metrics;
	a.accounts_required = given.accounts_required;
	a.password = given.password;
	a.day_length_s = given.day_length;
	a.settings = given.settings;
	return "";
}

} // namespace

std::string describe_resolution(int number)
{
	// number counts from 1 and is not checked here: it must lie from 1 to RESOLUTIONS_COUNT. A
	// windowed 800 by 600 entry at index 1 would read "2: 800x600 windowed".
	const Resolution &r = RESOLUTIONS[number - 1];
	return std::to_string(number) + ": " + std::to_string(r.width) + "x" +
			std::to_string(r.height) + (r.fullscreen ? " fullscreen" : " windowed");
}

// Scans everything first and only then weighs the options against each other, so their order on
// the command line does not matter for conflicts. An error in a single option stops the scan at
// once, ahead of a --help that comes later.
ParsedOptions parse_options(int argc, char **argv)
{
	ParsedOptions parsed;
	Given given;
	// A fresh scan, and our own messages instead of getopt's.
	optind = 0;
	opterr = 0;
	int result;
	// -h is the one short option, the usual way of asking for the help.
	while ((result = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1) {
		// The short form is mapped to the long one's value, so take_option() has one case for
		// both.
		if (result == 'h')
			result = OPT_HELP;
		// The characters '?' and ':' lie below 256 and so cannot be mistaken for an OptionId.
		std::string error = result == '?' || result == ':'
				? refusal(result, argc, argv)
				: take_option(result, optarg, given);
		if (!error.empty()) {
			parsed.action = ParsedOptions::USAGE;
			parsed.error = error;
			return parsed;
		}
	}
	// getopt_long moves arguments that are no options to the end, so after the scan optind points
	// at the first of them, wherever it stood.
	if (optind < argc) {
		parsed.action = ParsedOptions::USAGE;
		parsed.error = std::string("unexpected argument '") + argv[optind] + "' (see --help)";
		return parsed;
	}
	// Both come before the tests for conflicts, so "--help --server --join x" prints the help and
	// not an error. Help wins over version when both are given.
	if (given.help) {
		parsed.action = ParsedOptions::HELP;
		return parsed;
	}
	if (given.version) {
		parsed.action = ParsedOptions::VERSION;
		return parsed;
	}
	if (given.backup || given.export_dir)
		parsed.error = take_copy(given, parsed);
	else
		parsed.error = answer(given, parsed.answers);
	// Overrides the action in one place for both branches, so neither helper has to set USAGE
	// itself.
	if (!parsed.error.empty())
		parsed.action = ParsedOptions::USAGE;
	return parsed;
}

std::string options_help()
{
	// One line per size, indented by 22 blanks to line up with the column of descriptions in the
	// text below.
	std::string resolutions;
	for (int i = 1; i <= RESOLUTIONS_COUNT; i++)
		resolutions += "                      " + describe_resolution(i) + "\n";
	// Limits taken from constants, such as the name's length and the default day, are inserted
	// when the text is built and follow a change of the constant; figures written out in the text,
	// such as the default port, have to be changed by hand.
	return "Usage: cubeholm [OPTION]...\n"
		"A networked voxel building game. Without options it asks its questions on\n"
		"the console; each option answers one of them, and the rest are asked.\n"
		"\n"
		"  --server            run a dedicated server without a window; reads nothing\n"
		"                      from standard input (stop it with SIGTERM or SIGINT)\n"
		"  --port N            the UDP port to serve or to connect to, 0 to 65535\n"
		"                      (default 30000)\n"
		"  --join HOST         join the server at HOST, a name or an address;\n"
		"                      without --join the game hosts one\n"
		"  --name NAME         the player's name, at most " + std::to_string(NAME_MAX_LENGTH) +
		" characters\n"
		"  --resolution K      the window size, one of\n" +
		resolutions +
		"  --map DIR           the world directory of the server (default: map/ beside\n"
		"                      the directory of the executable)\n"
		"  --seed N            the seed of a new world's terrain, 0 to\n"
		"                      " + std::to_string(UINT64_MAX) + " (default: a random one); a\n"
		"                      world keeps the seed it has\n"
		"  --validated-only    let in only clients that show that they receive at\n"
		"                      their address (this game's clients do); forged\n"
		"                      addresses then never become players, and clients\n"
		"                      without address validation cannot join\n"
		"  --metrics [ADDRESS:]PORT  with --server: serve the server's figures for\n"
		"                      Prometheus over HTTP at http://ADDRESS:PORT/metrics;\n"
		"                      ADDRESS is 127.0.0.1 unless given (0.0.0.0: every\n"
		"                      interface)\n"
		"  --accounts-required let in only names registered with a password (a new\n"
		"                      player registers one by logging in with a password);\n"
		"                      without it, names without an account play as guests\n"
		"  --password-file FILE  log in with the password on FILE's first line; a\n"
		"                      name without an account is registered with it (a file,\n"
		"                      since other users can read a program's arguments)\n"
		"  --day-length S      how long the server's day lasts, 0 to 65535 seconds\n"
		"                      (default " + std::to_string(DAY_LENGTH_DEFAULT_S) +
		"); 0 stops the time of day where the world\n"
		"                      was saved\n"
		"  --backup FILE       copy the world of --map, as its last save left it,\n"
		"                      into FILE and end; a running server goes on serving\n"
		"  --export DIR        write the world of --map into DIR, a new or empty\n"
		"                      directory, as one file per block and heightmap, and end\n"
		"  --set KEY=VALUE     a setting for this run, over the settings file's:\n"
		"                      mouse_sensitivity (0.02 to 1 degrees per pixel),\n"
		"                      invert_mouse, fullscreen (true or false), fov (45\n"
		"                      to 110 degrees), viewing_range (auto or 16 to 104\n"
		"                      nodes), key_forward and the other keys (a key's\n"
		"                      name: W, Space, Shift, F5, ...); may be repeated\n"
		"  -h, --help          print this help and end\n"
		"  --version           print the version line and end\n"
		"\n"
		"--join, --name, --resolution, --password-file and --set choose playing in a window and\n"
		"cannot be used with --server. The settings file is\n"
		"$XDG_CONFIG_HOME/cubeholm/cubeholm.conf, or ~/.config/cubeholm/cubeholm.conf;\n"
		"the settings screen of the game's menu (Esc) writes it. The game finds its\n"
		"data/ beside the directory of the executable, whatever the working\n"
		"directory.\n"
		"\n"
		"Exit status:\n"
		"  0  a clean end, with everything saved\n"
		"  1  a failure at run time\n"
		"  2  bad usage: nothing was started\n";
}
