// Feeds arbitrary bytes to the ban file's reader. Nothing may crash or
// read out of bounds; every name kept could be a player's, and the names
// written one a line read back as the same names.
//
// Input: the file's bytes.

#include "bans.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::set<std::string> names = parseBanList(std::string((const char *)data, size));
	std::string written;
	for (const std::string &name : names) {
		if (!isPlayerNameBannable(name))
			abort();
		written += name + '\n';
	}
	if (parseBanList(written) != names)
		abort();
	return 0;
}
