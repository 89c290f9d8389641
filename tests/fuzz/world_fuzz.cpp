// Builds a map directory tree of arbitrary names and contents and loads it
// as a world: the server map opens it, reads the master heightmap and the
// sectors its blocks are asked for, and saves it again. Nothing may crash,
// trip an assertion, read out of bounds, leak, hang on what is not a
// regular file or write outside the directory; refusals are the loader's.
//
// Input: records of [kind u8][path length u8][path][content length u16][content]
//   kind % 3 == 0: a file with the content, 1: a directory, 2: a FIFO
//   path: relative to the map directory, '/' separating names; empty, "."
//   and ".." names are dropped. After the records, each 6 bytes name a
//   block position (3 x s16) to ask for.

#include "debug.h"
#include "exceptions.h"
#include "servermap.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fsys = std::filesystem;

namespace
{

// Block positions are folded into a few sectors, so that a run generates
// little terrain.
const s16 FOLD_BLOCKS = 4;
const size_t BLOCKS_ASKED_MAX = 16;

std::string clean_path(const u8 *bytes, size_t length)
{
	std::string path, name;
	auto end_name = [&] {
		if (!name.empty() && name != "." && name != "..")
			path += (path.empty() ? "" : "/") + name;
		name.clear();
	};
	for (size_t i = 0; i < length; i++) {
		char c = (char)bytes[i];
		if (c == '/')
			end_name();
		else if (c != 0)
			name += c;
	}
	end_name();
	return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	dout_server_ptr = &dummyout;
	// The loader's console lines are not what is being tested.
	std::cout.setstate(std::ios::failbit);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::string root = [] {
		char tmpl[] = "/tmp/cubeholm-worldfuzz-XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			abort();
		return std::string(tmpl);
	}();
	const std::string dir = root + "/map";
	std::error_code ec;
	fsys::remove_all(dir, ec);
	fsys::create_directory(dir, ec);

	size_t at = 0;
	while (at + 2 <= size) {
		u8 kind = data[at] % 3;
		size_t path_length = std::min<size_t>(data[at + 1], size - at - 2);
		std::string path = clean_path(&data[at + 2], path_length);
		at += 2 + path_length;
		size_t length = 0;
		if (at + 2 <= size) {
			length = std::min<size_t>(readU16(&data[at]), size - at - 2);
			at += 2;
		}
		const u8 *content = &data[at];
		at += length;
		if (path.empty() || path.size() > 200)
			continue;
		std::string full = dir + "/" + path;
		fsys::create_directories(fsys::path(full).parent_path(), ec);
		if (kind == 0) {
			// A FIFO an earlier record made there would block the open
			// until a reader came: the file takes its place instead.
			if (fsys::is_fifo(fsys::symlink_status(full, ec)))
				fsys::remove(full, ec);
			std::ofstream f(full, std::ios::binary | std::ios::trunc);
			f.write((const char *)content, (std::streamsize)length);
		} else if (kind == 1) {
			fsys::create_directory(full, ec);
		} else {
			mkfifo(full.c_str(), 0600);
		}
		if (length == 0 && at >= size)
			break;
	}

	try {
		// One seed, so that an input replays with the same terrain.
		ServerMap map(dir, dummyout, 1);
		for (size_t i = 0; i < BLOCKS_ASKED_MAX && at + 6 <= size; i++, at += 6) {
			v3s16 p((s16)readU16(&data[at]) % FOLD_BLOCKS, (s16)readU16(&data[at + 2]) % FOLD_BLOCKS,
					(s16)readU16(&data[at + 4]) % FOLD_BLOCKS);
			try {
				map.getBlock(p, true);
			} catch (BaseException &) {
				// A damaged block file of that sector: refused, moved aside.
			}
		}
		map.getBlock(v3s16(0, 0, 0), true);
		map.save(false);
	} catch (BaseException &) {
		// The directory is refused as a whole.
	}
	return 0;
}
