#pragma once
// A process that saves a server map over and over, killed at a chosen
// moment, and what the kill leaves: torn blocks, saves of which only a part
// is on disk, and saves the process saw committed that are gone. Shared by
// the kill tests and the benchmark of many kills.

#include "debug.h"
#include "filesys.h"
#include "servermap.h"
#include "worldstore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace savekills
{

inline void fill_block(MapBlock *block, MapNode n)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		block->setNode(v3s16(x, y, z), n);
}

// Each round fills six blocks, of the group (Z) round / 8 % 4, with the
// node (round % 3, round % 256), and saves them.
const s16 BLOCKS_PER_ROUND = 6;
const s16 GROUPS = 4;

inline v3s16 round_block(s16 i, s16 group)
{
	return v3s16(i % 3 - 1, i, group);
}

inline s16 group_of(int round)
{
	return (s16)(round / 8 % GROUPS);
}

// Runs in a forked child until it is killed: one round after the other
// from round0, each saved (every fifth whole); writes a byte to ready_fd
// once the map is open, and to report_fd (unless -1) each round whose save
// committed, once it has.
[[noreturn]] inline void save_forever(const std::string &dir, int ready_fd, int round0,
		MapStorage storage, int report_fd = -1)
{
	// Never outlives its parent, whatever becomes of it.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	int devnull = ::open("/dev/null", O_WRONLY);
	dup2(devnull, 1);
	{
		ServerMap map(dir, dummyout, std::nullopt, storage);
		char byte = 1;
		if (write(ready_fd, &byte, 1) != 1)
			_exit(2);
		// Only a guard in case nobody kills it.
		auto start = std::chrono::steady_clock::now();
		for (int round = round0;; round++) {
			if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120))
				break;
			MapNode n((u8)(round % 3), (u8)round);
			for (s16 i = 0; i < BLOCKS_PER_ROUND; i++)
				fill_block(map.getBlock(round_block(i, group_of(round)), true), n);
			map.save(round % 5 != 0);
			if (report_fd >= 0 && map.countUnsavedBlocks() == 0 &&
					write(report_fd, &round, sizeof(round)) != sizeof(round))
				_exit(3);
		}
	}
	_exit(0);
}

struct Outcome
{
	bool killed = false;  // by the kill, not ended by itself
	int committed = -1;   // the last round the child saw committed
	int torn_blocks = 0;  // blocks not filled with one node
	int mixed_saves = 0;  // groups whose blocks are of two rounds
	int lost_commits = 0; // 1 when the committed round is not on disk
};

const int MISSING = -1;
const int TORN = -2;

// What a round fills its blocks with, as one number.
inline int node_key(int round)
{
	return (round % 3) << 8 | (u8)round;
}

// The node_key of the node that fills the saved block at p; MISSING, or
// TORN when its nodes are not all one.
inline int saved_node(const std::string &dir, WorldStore *store, v3s16 p)
{
	const size_t length = 1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST);
	std::vector<u8> bytes;
	if (store != nullptr) {
		StoreRead r = store->readBlock(p, length);
		if (r.status == StoreRead::MISSING)
			return MISSING;
		bytes = std::move(r.bytes);
	} else {
		const std::string path = dir + "/sectors/" + ServerMap::getSectorSubDir(v2s16(p.X, p.Z)) +
				"/" + ServerMap::getBlockFileName(p.Y);
		if (fs::ReadRegularFile(path, bytes, length) == fs::READ_MISSING)
			return MISSING;
	}
	// Byte 0 the version, 1 the block's flags, then each node's two bytes.
	if (bytes.size() != length)
		return TORN;
	for (size_t i = 1; i < 4096; i++) {
		if (bytes[2 + 2 * i] != bytes[2] || bytes[3 + 2 * i] != bytes[3])
			return TORN;
	}
	return bytes[2] << 8 | bytes[3];
}

// What the map directory holds after a kill, given the last round the
// child saw committed (-1 for none).
inline Outcome check(const std::string &dir, MapStorage storage, int committed)
{
	Outcome o;
	o.committed = committed;
	StoreStatus status;
	std::unique_ptr<WorldStore> store;
	if (storage == MapStorage::STORE && (store = WorldStore::open(dir, status)) == nullptr) {
		o.lost_commits = 1;
		return o;
	}
	for (s16 group = 0; group < GROUPS; group++) {
		int first = MISSING;
		for (s16 i = 0; i < BLOCKS_PER_ROUND; i++) {
			int node = saved_node(dir, store.get(), round_block(i, group));
			o.torn_blocks += node == TORN;
			if (i == 0)
				first = node;
			else if (node != first)
				o.mixed_saves++;
		}
		// A save may have committed after the last report; none later.
		if (committed >= 0 && group == group_of(committed) && first != node_key(committed) &&
				!(first == node_key(committed + 1) && group_of(committed + 1) == group))
			o.lost_commits = 1;
	}
	return o;
}

// Starts save_forever from round0 in a child, kills it delay_us after its
// map opened, and checks what it left.
inline Outcome kill_while_saving(const std::string &dir, MapStorage storage, int round0, int delay_us)
{
	int ready[2], report[2];
	if (pipe(ready) != 0 || pipe(report) != 0)
		return Outcome();
	pid_t pid = fork();
	if (pid == 0) {
		::close(ready[0]);
		::close(report[0]);
		save_forever(dir, ready[1], round0, storage, report[1]);
	}
	::close(ready[1]);
	::close(report[1]);
	char byte = 0;
	bool opened = pid > 0 && read(ready[0], &byte, 1) == 1;
	::close(ready[0]);
	if (opened)
		usleep((useconds_t)delay_us);
	if (pid > 0)
		kill(pid, SIGKILL);
	int status = 0;
	bool killed = pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && opened;
	int committed = -1, round = 0;
	while (read(report[0], &round, sizeof(round)) == (ssize_t)sizeof(round))
		committed = round;
	::close(report[0]);
	Outcome o = check(dir, storage, committed);
	o.killed = killed;
	return o;
}

} // namespace savekills
