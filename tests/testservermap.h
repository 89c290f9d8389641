#pragma once
// The server map's tests' fixture: a map directory in a temporary
// directory, opened and closed as the server does, and what the map wrote.

#include "servermap.h"

#include "debug.h"
#include "savekills.h"
#include "filesys.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testutil::SmallFs;
using testutil::TempDir;

namespace
{

namespace stdfs = std::filesystem;

const size_t BLOCK_FILE_SIZE = 1 + 8193;
const size_t SECTOR_HEIGHTMAP_FILE_SIZE = 1 + 4 * 17 * 17;

// What f prints on standard output; f's exception passes through.
inline std::string stdout_of(const std::function<void()> &f)
{
	testing::internal::CaptureStdout();
	try {
		f();
	} catch (...) {
		testing::internal::GetCapturedStdout();
		throw;
	}
	return testing::internal::GetCapturedStdout();
}

// Each needle occurs in text, in this order.
inline void expect_in_order(const std::string &text, const std::vector<std::string> &needles)
{
	size_t from = 0;
	for (const std::string &needle : needles) {
		size_t at = text.find(needle, from);
		EXPECT_NE(at, std::string::npos) << "missing \"" << needle << "\" in:\n" << text;
		if (at == std::string::npos)
			return;
		from = at + needle.size();
	}
}

inline std::string read_file(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	std::stringstream ss;
	ss << is.rdbuf();
	return ss.str();
}

inline void write_file(const std::string &path, const std::string &data)
{
	std::ofstream os(path, std::ios::binary | std::ios::trunc);
	os << data;
}

inline size_t count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

// Every file under dir, by path relative to it, with its bytes.
inline std::map<std::string, std::string> snapshot(const std::string &dir)
{
	std::map<std::string, std::string> files;
	for (const auto &entry : stdfs::recursive_directory_iterator(dir)) {
		if (entry.is_regular_file())
			files[stdfs::relative(entry.path(), dir).string()] = read_file(entry.path().string());
	}
	return files;
}

inline std::vector<u8> block_bytes(MapBlock *block)
{
	std::vector<u8> bytes(MapBlock::serializedLength(1));
	block->serialize(bytes.data(), 1);
	return bytes;
}

inline std::vector<u8> heightmap_bytes(FixedHeightmap *hm)
{
	std::vector<u8> bytes(hm->serializedLength(1));
	hm->serialize(bytes.data(), 1);
	return bytes;
}

// A map directory in a temporary directory, and maps opened on it that log
// nothing to the debug file.
class ServerMapTest : public testing::Test
{
protected:
	std::unique_ptr<ServerMap> openMap(std::string *out = nullptr)
	{
		std::unique_ptr<ServerMap> map;
		std::string text = stdout_of([&] {
			map.reset(new ServerMap(dir, dummyout, std::nullopt, storage));
		});
		if (out != nullptr)
			*out = text;
		return map;
	}
	// Destroys the map (which saves it) and returns what it printed.
	std::string closeMap(std::unique_ptr<ServerMap> &map)
	{
		return stdout_of([&] { map.reset(); });
	}
	std::string saveMap(ServerMap &map, bool only_changed)
	{
		return stdout_of([&] { map.save(only_changed); });
	}
	std::string sectorDir(const std::string &name) { return dir + "/sectors/" + name; }

	TempDir tmp;
	std::string dir = tmp / "map";
	// The file tree's tests set out its layout; the store's set STORE.
	MapStorage storage = MapStorage::FILE_TREE;
};

using savekills::fill_block;

} // namespace
