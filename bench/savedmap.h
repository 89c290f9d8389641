#pragma once
// The map the save and load benchmarks share: 1000 generated blocks in 125
// sectors of 8, saved once to its store or its file tree.

#include "debug.h"
#include "servermap.h"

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
