// cubeholm-map: the picture of a saved world, for operators. It reads the
// world beside a running server and changes nothing of it.

#include "mapimage.h"
#include "paths.h"
#include "version.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace
{

// This text states the default output, the scale range and the exit statuses by hand, so it must
// change together with main's defaults, MAP_IMAGE_SCALE_MAX and the returns below.
const char *const USAGE =
		"Usage: cubeholm-map [OPTION]...\n"
		"Draws a top-down picture of a world as a PNG file: each node column in the\n"
		"colour of the material on top, brighter the higher it is. It reads the world\n"
		"store or the older tree of files, beside a running server, and changes\n"
		"nothing of the world.\n"
		"\n"
		"  --map DIR        the world directory (default: the game's own world)\n"
		"  --output FILE    the picture to write (default: map.png)\n"
		"  --from X,Z       one corner of the box to draw, in nodes\n"
		"  --to X,Z         the other corner (default: every stored sector)\n"
		"  --scale N        pixels per node along a side, 1 to 16 (default 1)\n"
		"  -h, --help       print this help and end\n"
		"  --version        print the version line and end\n"
		"\n"
		"Exit status: 0 the picture was written, 1 it was not (or blocks could\n"
		"not be read), 2 bad usage.\n";

// The trailing %c catches leftovers: "10,20" converts two items and passes, "10,20x" converts
// three and fails. The range is tested on the ints, since 40000 would not survive the cast to s16.
// The Z value goes into the Y member.
bool parse_corner(const char *text, v2s16 &out)
{
	int x = 0, z = 0;
	char end = 0;
	if (sscanf(text, "%d,%d%c", &x, &z, &end) != 2 || x < -32768 || x > 32767 || z < -32768 ||
			z > 32767)
		return false;
	out = v2s16((s16)x, (s16)z);
	return true;
}

// Returns the bad-usage status so that main can print and leave in one statement.
int usage(const std::string &line)
{
	std::cerr << "cubeholm-map: " << line << " (see --help)" << std::endl;
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	// Long options start at 256, above any character, so they cannot clash with 'h', ':' or '?'.
	enum { OPT_MAP = 256, OPT_OUTPUT, OPT_FROM, OPT_TO, OPT_SCALE, OPT_VERSION };
	const option options[] = {
		{"map", required_argument, nullptr, OPT_MAP},
		{"output", required_argument, nullptr, OPT_OUTPUT},
		{"from", required_argument, nullptr, OPT_FROM},
		{"to", required_argument, nullptr, OPT_TO},
		{"scale", required_argument, nullptr, OPT_SCALE},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, OPT_VERSION},
		{nullptr, 0, nullptr, 0},
	};
	std::string map_dir, output = "map.png";
	std::optional<v2s16> from, to;
	MapImageOptions o;
	// Silences getopt's own messages, since the switch below words them itself.
	opterr = 0;
	int c;
	// The colon leading ":h" makes a missing value come back as ':' instead of '?'.
	while ((c = getopt_long(argc, argv, ":h", options, nullptr)) != -1) {
		v2s16 corner;
		switch (c) {
		case OPT_MAP:
			map_dir = optarg;
			break;
		case OPT_OUTPUT:
			output = optarg;
			break;
		case OPT_FROM:
		case OPT_TO:
			if (!parse_corner(optarg, corner))
				return usage(std::string("invalid corner '") + optarg + "': give X,Z in nodes");
			(c == OPT_FROM ? from : to) = corner;
			break;
		case OPT_SCALE: {
			char *end = nullptr;
			long scale = strtol(optarg, &end, 10);
			// Refuses text with no digits and text with a tail, such as "4x".
			if (end == optarg || *end != 0 || scale < 1 || scale > MAP_IMAGE_SCALE_MAX)
				return usage(std::string("invalid scale '") + optarg + "': give 1 to " +
						std::to_string(MAP_IMAGE_SCALE_MAX));
			o.scale = (int)scale;
			break;
		}
		case 'h':
			std::cout << USAGE;
			return 0;
		case OPT_VERSION:
			std::cout << "cubeholm-map " CUBEHOLM_VERSION << std::endl;
			return 0;
		case ':':
			return usage(std::string("option '") + argv[optind - 1] + "' needs a value");
		default:
			return usage(std::string("unrecognized option '") + argv[optind - 1] + "'");
		}
	}
	if (optind < argc)
		return usage(std::string("unexpected argument '") + argv[optind] + "'");
	// Checked after the loop because the two may come in either order; from here on, testing one
	// is enough.
	if (from.has_value() != to.has_value())
		return usage("--from and --to go together");
	if (from)
		o.box = ColumnBox{*from, *to};
	// An empty --map value also selects the default world.
	if (map_dir.empty()) {
		init_bin_dir();
		map_dir = default_map_dir();
	}
	// Progress shares standard output with the success line; a failure line goes to standard
	// error.
	MapImageResult r = render_map(map_dir, output, o, std::cout);
	(r.ok ? std::cout : std::cerr) << r.line << std::endl;
	return r.ok ? 0 : 1;
}
