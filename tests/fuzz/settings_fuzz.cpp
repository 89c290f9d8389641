// Feeds arbitrary bytes to the settings file's reader as the file, and
// writes back what it read. Nothing may crash, read out of bounds or leak,
// and the file written reads back as the same settings.
//
// Input: the file's bytes.

#include "settings.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

std::string g_dir;

void remove_dir()
{
	unlink((g_dir + "/cubeholm.conf").c_str());
	rmdir(g_dir.c_str());
}

// One file in a directory of this process's own, made at the first input
// and removed when the fuzzer ends.
const std::string &file_path()
{
	static std::string path = [] {
		char dir[] = "/tmp/settings_fuzz-XXXXXX";
		if (mkdtemp(dir) == nullptr)
			abort();
		g_dir = dir;
		atexit(remove_dir);
		return g_dir + "/cubeholm.conf";
	}();
	return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string &path = file_path();
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		abort();
	fwrite(data, 1, size, f);
	fclose(f);

	SettingsStore store(path);
	store.load();
	const std::vector<std::pair<std::string, std::string>> read = setting_lines(store.current());
	if (!store.save())
		abort();
	SettingsStore again(path);
	again.load();
	if (setting_lines(again.current()) != read)
		abort();
	return 0;
}
