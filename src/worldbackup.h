#pragma once
// Operators' copies of a world store, taken while a server may be serving
// from it: a backup in the store's own form, and an export to the file tree
// (servermap.h) for tools and peers that read that.
//
// Neither takes the map directory's lock, which a running server holds:
// each reads the store through a connection of its own, in one snapshot of
// its last commit, and changes nothing of the world (SQLite's -wal and -shm
// files beside it are kept as for any reader). A running server's commits
// go on meanwhile; its log file grows until the copy ends, as it cannot be
// folded into the store past the copy's snapshot. Both run on the calling
// thread, without a clock, and may be called from any thread.

#include <ostream>
#include <string>

// What a copy did, as the one line the operator is shown (without a
// newline): what was written, or why the copy failed.
struct WorldCopyResult
{
	bool ok = false;
	std::string line;
};

// The world store of map_dir, as it stood at its last commit when the
// backup began, into the SQLite file at file: written beside it under a
// temporary name, flushed to the disk and then renamed over file, so that
// file is either the whole backup or what it was before. Lines of progress
// on a large store go to progress. A backup file is itself a world store:
// restored by putting it in a map directory as world.sqlite.
WorldCopyResult backup_world(const std::string &map_dir, const std::string &file,
		std::ostream &progress);

// Every block, sector heightmap, the master heightmap and the seed of map_dir's
// world store, from one snapshot of its last commit, as the files of the
// file tree in dir: a directory that is empty or does not exist yet (its
// parent must). Each file holds exactly the bytes of its row; the master
// heightmap is written last, so that a directory left by an export cut
// short is no world a server would take for whole. Lines of progress on a
// large store go to progress. A row that cannot be read is left out and
// named there, and the result is then a failure.
WorldCopyResult export_world(const std::string &map_dir, const std::string &dir,
		std::ostream &progress);
