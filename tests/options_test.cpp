/*
 * Turns argument lists into ParsedOptions and compares the action, the answers or the error text
 * with what is expected. Tests hand bare option words to parse(), which adds a program name and
 * calls parse_options(); several loop over a table whose rows pair arguments with results. The
 * action decides what else is worth reading: RUN goes with the answers, USAGE with the error,
 * BACKUP and EXPORT with copy_path and the map directory. The tests share no state of their own,
 * but parse_options() runs many times in one process, so it must leave nothing behind for the next
 * call.
 */
#include "options.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

// Takes the arguments by value because it changes them and hands out writable pointers to their
// characters.
ParsedOptions parse(std::vector<std::string> args)
{
	// The name goes in before any pointer is taken: inserting moves the strings, which would leave
	// earlier pointers dangling.
	args.insert(args.begin(), "cubeholm");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	// The closing null follows the argv convention and is not counted in argc: {"--port", "1"}
	// gives an argc of 3 and four entries in argv.
	argv.push_back(nullptr);
	// args and argv end with this call, so a result that still pointed into them would dangle.
	return parse_options((int)args.size(), argv.data());
}

// An answer for the table: "-" for a question left to the console.
std::string shown(const std::optional<std::string> &answer)
{
	// The quotes keep an empty answer, shown as '', apart from no answer, and an answer that is
	// itself a dash would come out as '-'.
	return answer ? "'" + *answer + "'" : "-";
}

} // namespace

TEST(Options, AnswersGivenByTheCommandLine)
{
	struct Case
	{
		std::vector<std::string> args;
		// The answers to the dedicated, port, address, name and
		// resolution questions, as shown(); then the map directory.
		const char *dedicated, *port, *address, *name, *resolution, *map;
	};
	// The values accepted here sit on the edges of what BadUsageIsOneLine refuses: ports 0 and
	// 65535, resolutions 1 and 4, a name of 19 characters. A port is answered as a plain decimal
	// number, not as typed, so "007" becomes '7'. A port or a map alone leaves the dedicated
	// question open, since both roads can use them.
	const Case cases[] = {
		// No options: the whole dialogue.
		{{}, "-", "-", "-", "-", "-", ""},
		// The dedicated road reads nothing, so its port is answered too:
		// the empty answer is the default port.
		{{"--server"}, "'y'", "''", "-", "-", "-", ""},
		{{"--server", "--port", "0", "--map", "/srv/world"}, "'y'", "'0'", "-", "-", "-", "/srv/world"},
		{{"--port=65535"}, "-", "'65535'", "-", "-", "-", ""},
		{{"--port", "007"}, "-", "'7'", "-", "-", "-", ""},
		{{"--map", "w"}, "-", "-", "-", "-", "-", "w"},
		// An option of the window is the client road, hosting unless
		// --join names a server.
		{{"--join", "example.org"}, "'n'", "-", "'example.org'", "-", "-", ""},
		{{"--name", "bob"}, "'n'", "-", "''", "'bob'", "-", ""},
		{{"--name="}, "'n'", "-", "''", "''", "-", ""},
		{{"--resolution", "4", "--map", "w"}, "'n'", "-", "''", "-", "'4'", "w"},
		{{"--join=h", "--name", "1234567890123456789", "--resolution=1", "--port", "30001"},
				"'n'", "'30001'", "'h'", "'1234567890123456789'", "'1'", ""},
		// The last of a repeated option counts; abbreviations are GNU's.
		{{"--port", "1", "--port", "2", "--res", "3"}, "'n'", "'2'", "''", "-", "'3'", ""},
		// A lone "--" ends the options.
		{{"--server", "--"}, "'y'", "''", "-", "-", "-", ""},
	};
	for (const Case &c : cases) {
		// The arguments joined by spaces, so that a failure names its row; the row without options
		// leaves this empty.
		std::string line;
		for (const std::string &a : c.args)
			line += a + " ";
		ParsedOptions p = parse(c.args);
		// Ends the test at the first refused row, as its answers would mean nothing, and prints
		// the error that explains the refusal.
		ASSERT_EQ(p.action, ParsedOptions::RUN) << line << p.error;
		const Answers &a = p.answers;
		EXPECT_EQ(shown(a.dedicated), c.dedicated) << line;
		EXPECT_EQ(shown(a.port), c.port) << line;
		EXPECT_EQ(shown(a.connect_address), c.address) << line;
		EXPECT_EQ(shown(a.name), c.name) << line;
		EXPECT_EQ(shown(a.resolution), c.resolution) << line;
		// Compared without shown(), because here no option is simply the empty string. The two
		// cannot be confused, as an empty --map is refused.
		EXPECT_EQ(a.map_dir, c.map) << line;
	}
}

// Pins the exact wording of each refusal. A changed message in the parser therefore needs its row
// changed as well.
TEST(Options, BadUsageIsOneLine)
{
	struct Case
	{
		std::vector<std::string> args;
		const char *error;
	};
	// Numeric limits are tried one step outside: 65536 would wrap to 0 in 16 bits and
	// 18446744073709551616 to 0 in 64 bits, both of which would then pass as good values. The long
	// runs of nines overflow 64 bits too. Where two complaints are possible, the row fixes which
	// one wins: --metrics with --backup names the conflict, not the absent --server.
	const Case cases[] = {
		{{"--port", "65536"}, "invalid port '65536': give a number from 0 to 65535"},
		{{"--port", "-1"}, "invalid port '-1': give a number from 0 to 65535"},
		{{"--port", "+1"}, "invalid port '+1': give a number from 0 to 65535"},
		{{"--port", "0x10"}, "invalid port '0x10': give a number from 0 to 65535"},
		{{"--port="}, "invalid port '': give a number from 0 to 65535"},
		{{"--port", "99999999999999999999"},
				"invalid port '99999999999999999999': give a number from 0 to 65535"},
		{{"--port"}, "option '--port' needs a value (see --help)"},
		{{"--resolution", "0"}, "invalid resolution '0': give a number from 1 to 4"},
		{{"--resolution", "5"}, "invalid resolution '5': give a number from 1 to 4"},
		{{"--name", "12345678901234567890"},
				"the player name '12345678901234567890' is longer than 19 characters"},
		{{"--join", ""}, "--join needs the name or address of a server"},
		{{"--join", std::string(100, 'a')}, "the server address is longer than 99 characters"},
		{{"--map="}, "--map needs a directory"},
		{{"--server=yes"}, "option '--server' takes no value"},
		{{"--server", "--metrics", "x:1"},
				"invalid metrics address 'x:1': 'x' is no IPv4 address (give PORT or ADDRESS:PORT)"},
		{{"--server", "--metrics", "70000"},
				"invalid metrics address '70000': '70000' is no port from 0 to 65535 (give PORT or ADDRESS:PORT)"},
		{{"--metrics", "9100"}, "--metrics needs --server: only a dedicated server serves its figures"},
		{{"--metrics", "9100", "--backup", "f"}, "--metrics cannot be used with --backup"},
		{{"--frobnicate"}, "unrecognized option '--frobnicate' (see --help)"},
		{{"-p", "1"}, "unrecognized option '-p' (see --help)"},
		{{"30000"}, "unexpected argument '30000' (see --help)"},
		{{"--", "--server"}, "unexpected argument '--server' (see --help)"},
		{{"--server", "--join", "h"}, "--join cannot be used with --server"},
		{{"--name", "bob", "--server"}, "--name cannot be used with --server"},
		{{"--server", "--resolution", "2"}, "--resolution cannot be used with --server"},
		{{"--join", "h", "--map", "w"},
				"--map cannot be used with --join: the server that is joined keeps its world"},
		{{"--seed", "18446744073709551616"},
				"invalid seed '18446744073709551616': give a number from 0 to 18446744073709551615"},
		{{"--seed", "99999999999999999999"},
				"invalid seed '99999999999999999999': give a number from 0 to 18446744073709551615"},
		{{"--seed", "-1"}, "invalid seed '-1': give a number from 0 to 18446744073709551615"},
		{{"--seed="}, "invalid seed '': give a number from 0 to 18446744073709551615"},
		{{"--seed", "1e3"}, "invalid seed '1e3': give a number from 0 to 18446744073709551615"},
		{{"--join", "h", "--seed", "1"},
				"--seed cannot be used with --join: the server that is joined keeps its world"},
		{{"--join", "h", "--validated-only"},
				"--validated-only cannot be used with --join: it is the server's choice"},
		{{"--day-length", "65536"},
				"invalid day length '65536': give a number of seconds from 0 to 65535"},
		{{"--day-length", "-5"}, "invalid day length '-5': give a number of seconds from 0 to 65535"},
		{{"--join", "h", "--day-length", "60"},
				"--day-length cannot be used with --join: it is the server's choice"},
		{{"--backup", "f", "--day-length", "60"}, "--day-length cannot be used with --backup"},
		{{"--join", "h", "--accounts-required"},
				"--accounts-required cannot be used with --join: it is the server's choice"},
		{{"--password-file", "/nonexistent/pw"},
				"the password file '/nonexistent/pw' cannot be read"},
		{{"--password-file", "/"}, "the password file '/' cannot be read"},
		{{"--backup="}, "--backup needs a file"},
		{{"--export", ""}, "--export needs a directory"},
		{{"--backup", "f", "--export", "d"}, "--backup cannot be used with --export"},
		{{"--server", "--backup", "f"}, "--server cannot be used with --backup"},
		{{"--export", "d", "--port", "1"}, "--port cannot be used with --export"},
		{{"--export", "d", "--join", "h"}, "--join cannot be used with --export"},
		{{"--backup", "f", "--seed", "1"}, "--seed cannot be used with --backup"},
		{{"--backup", "f", "--validated-only"}, "--validated-only cannot be used with --backup"},
		{{"--set", "fov"}, "--set needs KEY=VALUE, such as --set fov=90 (see --help)"},
		{{"--set", "=90"}, "--set needs KEY=VALUE, such as --set fov=90 (see --help)"},
		{{"--set", "frobnicate=1"}, "unknown setting 'frobnicate' (see --help)"},
		{{"--set", "fov=200"}, "invalid value '200' for the setting fov (see --help)"},
		{{"--set", "key_jump=Escape"}, "invalid value 'Escape' for the setting key_jump (see --help)"},
		{{"--server", "--set", "fov=90"}, "--set cannot be used with --server"},
		// A bad option is reported even beside --help.
		{{"--help", "--port", "x"}, "invalid port 'x': give a number from 0 to 65535"},
	};
	for (const Case &c : cases) {
		ParsedOptions p = parse(c.args);
		// These are EXPECT checks, so one wrong row does not hide the rows after it.
		EXPECT_EQ(p.action, ParsedOptions::USAGE) << c.error;
		EXPECT_EQ(p.error, c.error);
		EXPECT_EQ(p.error.find('\n'), std::string::npos);
	}
}

// The seed answers no question: it goes with the world of the server that
// this start runs, dedicated or hosted.
TEST(Options, SeedOfANewWorld)
{
	struct Case
	{
		std::vector<std::string> args;
		// Optional, because 0 is a seed that can be asked for and must differ from no seed at all.
		// Leading zeros do not mean octal: "00042" is 42, where an octal reading would give 34.
		// "--see" is long enough as an abbreviation, since --server and --set part from --seed at
		// that letter.
		std::optional<u64> seed;
		const char *dedicated;
	} cases[] = {
		{{}, std::nullopt, "-"},
		{{"--seed", "0"}, 0, "-"},
		{{"--seed=18446744073709551615"}, 18446744073709551615ULL, "-"},
		{{"--server", "--seed", "00042"}, 42, "'y'"},
		{{"--name", "bob", "--see", "7"}, 7, "'n'"},
	};
	for (const Case &c : cases) {
		ParsedOptions p = parse(c.args);
		ASSERT_EQ(p.action, ParsedOptions::RUN) << p.error;
		EXPECT_EQ(p.answers.seed, c.seed);
		// A seed alone leaves the question open; in the last two rows it is --server or --name
		// that answers it.
		EXPECT_EQ(shown(p.answers.dedicated), c.dedicated);
	}
}

TEST(Options, ADedicatedServerMayServeMetrics)
{
	// The address is checked while parsing but kept as the text given: a bare "9100" stays so,
	// with no address put before it.
	EXPECT_FALSE(parse({"--server"}).answers.metrics);
	EXPECT_EQ(parse({"--server", "--metrics", "9100"}).answers.metrics, "9100");
	EXPECT_EQ(parse({"--server", "--metrics=0.0.0.0:9100"}).answers.metrics, "0.0.0.0:9100");
}

TEST(Options, TheLengthOfTheServersDay)
{
	// No value and a length of 0 are different answers, hence the optional in the comparisons. The
	// last line shows that the option does not need --server.
	EXPECT_FALSE(parse({"--server"}).answers.day_length_s);
	EXPECT_EQ(parse({"--server", "--day-length", "0"}).answers.day_length_s, std::optional<u16>(0));
	EXPECT_EQ(parse({"--day-length=65535"}).answers.day_length_s, std::optional<u16>(65535));
}

TEST(Options, AServerMayLetInValidatedAddressesOnly)
{
	// A plain flag, false unless given. "--validated" below is an abbreviation of the same option.
	EXPECT_FALSE(parse({"--server"}).answers.validated_only);
	EXPECT_TRUE(parse({"--server", "--validated-only"}).answers.validated_only);
	// A hosted game's server too.
	EXPECT_TRUE(parse({"--validated"}).answers.validated_only);
}

TEST(Options, AccountsRequiredAndAPasswordFromAFile)
{
	EXPECT_FALSE(parse({"--server"}).answers.accounts_required);
	EXPECT_TRUE(parse({"--server", "--accounts-required"}).answers.accounts_required);
	testutil::TempDir dir;
	// The password is the first line without its line end, whether "\n" or "\r\n". Other blanks
	// belong to it: "with spaces \r\n" keeps its last space. An empty first line is refused even
	// when text follows, and so is a line of 5000 characters.
	const struct
	{
		std::string text;
		std::optional<std::string> password; // none: refused
	} files[] = {
		{"s3cret\n", "s3cret"},
		{"with spaces \r\nsecond line\n", "with spaces "},
		{"no line end", "no line end"},
		{"\nlater", std::nullopt},
		{"", std::nullopt},
		{std::string(5000, 'x'), std::nullopt},
	};
	for (const auto &f : files) {
		std::string path = dir / "pw";
		// Binary mode lets "\r\n" reach the file unchanged, and truncation clears the row before,
		// as all rows use one path. The unnamed stream closes at the end of this statement, so the
		// text is on file before parse() opens it.
		std::ofstream(path, std::ios::binary | std::ios::trunc) << f.text;
		ParsedOptions p = parse({"--password-file", path});
		// A refused file must leave the password unset as well. The message is cut to 20
		// characters to keep the 5000-character row readable.
		EXPECT_EQ(p.answers.password, f.password) << f.text.substr(0, 20);
		EXPECT_EQ(p.action, f.password ? ParsedOptions::RUN : ParsedOptions::USAGE) << p.error;
		// It is the window's, as the name is.
		if (f.password) {
			// Tried with accepted files alone, so that the clash with --server is the one reason
			// left for a refusal.
			EXPECT_EQ(parse({"--server", "--password-file", path}).error,
					"--password-file cannot be used with --server");
		}
	}
}

// A copy of the world asks nothing and starts nothing: it takes its path
// and the world directory, and no question is answered.
TEST(Options, CopiesOfTheWorldTakeTheMapDirectoryOnly)
{
	struct Case
	{
		std::vector<std::string> args;
		ParsedOptions::Action action;
		std::string path;
		std::string map_dir;
	};
	// The map directory may stand before or after the copy option, and without --map it stays
	// empty, as for a normal start.
	const Case cases[] = {
		{{"--backup", "/b/w.sqlite"}, ParsedOptions::BACKUP, "/b/w.sqlite", ""},
		{{"--map", "w", "--backup=f"}, ParsedOptions::BACKUP, "f", "w"},
		{{"--export", "out", "--map=w"}, ParsedOptions::EXPORT, "out", "w"},
		{{"--exp", "out"}, ParsedOptions::EXPORT, "out", ""},
	};
	for (const Case &c : cases) {
		ParsedOptions p = parse(c.args);
		EXPECT_EQ(p.action, c.action) << c.path << ": " << p.error;
		EXPECT_EQ(p.copy_path, c.path);
		EXPECT_EQ(p.answers.map_dir, c.map_dir);
		// Checks for no answer at all, which an answer of 'n' or an empty port would fail.
		EXPECT_FALSE(p.answers.dedicated);
		EXPECT_FALSE(p.answers.port);
	}
}

// Help wins over options that clash, as with --server and --join below, but not over a bad value,
// which BadUsageIsOneLine covers. Whether two options go together must therefore be judged after
// the whole line is read and help has had its turn.
TEST(Options, HelpAndVersionComeFirst)
{
	EXPECT_EQ(parse({"--help"}).action, ParsedOptions::HELP);
	EXPECT_EQ(parse({"-h"}).action, ParsedOptions::HELP);
	EXPECT_EQ(parse({"--port", "1", "-h"}).action, ParsedOptions::HELP);
	EXPECT_EQ(parse({"--server", "--join", "h", "--help"}).action, ParsedOptions::HELP);
	EXPECT_EQ(parse({"--version"}).action, ParsedOptions::VERSION);
	EXPECT_EQ(parse({"--vers", "--port", "1"}).action, ParsedOptions::VERSION);
	// A parse starts afresh after an earlier one.
	EXPECT_EQ(parse({"--port", "1"}).action, ParsedOptions::RUN);

	const std::string help = options_help();
	// Looks for fragments, so the text around them can change freely; the exit status lines for 0
	// and 1 are matched up to their line ends.
	for (const char *text : {"--server", "--port N", "--join HOST", "--name NAME", "--resolution K",
				"--map DIR", "--seed N", "--backup FILE", "--export DIR", "--help", "--version",
				"4: 1280x1024 windowed", "Exit status:",
				"  0  a clean end, with everything saved\n", "  1  a failure at run time\n",
				"  2  bad usage"})
		EXPECT_NE(help.find(text), std::string::npos) << text;
	EXPECT_EQ(help.back(), '\n');
}
