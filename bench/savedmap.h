#pragma once
// The map the save and load benchmarks share: 1000 generated blocks in 125
// sectors of 8, saved once to its store or its file tree.

#include "debug.h"
#include "servermap.h"

#include "testutil.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace savedmap
{

const int SAVE_BLOCKS = 1000;
const int BLOCKS_PER_SECTOR = 8;

inline v3s16 save_block_pos(int i)
{
	int sector = i / BLOCKS_PER_SECTOR;
	return v3s16((s16)(1 + sector % 5), (s16)(i % BLOCKS_PER_SECTOR - 4), (s16)(1 + sector / 5));
}

// A map directory holding SAVE_BLOCKS saved blocks, and its map.
inline std::unique_ptr<ServerMap> make_saved_map(const std::string &dir,
		MapStorage storage = MapStorage::STORE)
{
	std::unique_ptr<ServerMap> map(new ServerMap(dir, dummyout, 1, storage));
	for (int i = 0; i < SAVE_BLOCKS; i++)
		map->getBlock(save_block_pos(i), true);
	map->save(true);
	return map;
}

// A world of `blocks` generated blocks, block i at pos(i), saved once per
// process into its storage and kept until the process ends; `name` tells
// the worlds of different benchmarks apart. Its directory.
inline const std::string &world_saved_once(const std::string &name, MapStorage storage, int blocks,
		const std::function<v3s16(int)> &pos)
{
	static testutil::TempDir dir;
	static std::map<std::pair<std::string, MapStorage>, std::string> made;
	auto i = made.find({name, storage});
	if (i != made.end())
		return i->second;
	const std::string path = dir / (name + (storage == MapStorage::STORE ? "-store" : "-files"));
	{
		ServerMap map(path, dummyout, 1, storage);
		for (int b = 0; b < blocks; b++)
			map.getBlock(pos(b), true);
		map.save(true);
	}
	return made[{name, storage}] = path;
}

// Benchmarks of both storages take range(0): 0 the store, 1 the file tree.
inline MapStorage storage_of(int64_t arg)
{
	return arg == 0 ? MapStorage::STORE : MapStorage::FILE_TREE;
}

inline const char *storage_label(int64_t arg)
{
	return arg == 0 ? "store" : "file tree";
}

} // namespace savedmap
