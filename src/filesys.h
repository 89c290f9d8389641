#pragma once
// File-system helpers: directories, listings, and files replaced whole so
// that a crash in the middle of a write never leaves a torn file behind.

#include <cstddef>
#include <string>
#include <vector>

namespace fs
{

// One directory entry: its name without the path, and whether it is a
// directory.
struct DirListNode
{
	std::string name;
	bool dir;
};

// The entries of a directory in the order the system returns them, without
// those whose name begins with "." (so without ".", ".." and temporaries);
// empty when the directory cannot be opened.
std::vector<DirListNode> GetDirListing(const std::string &path);

// Creates a directory with mode 0775 (before the umask); true when it was
// created or already existed.
bool CreateDir(const std::string &path);

// True when the path can be examined, whatever it is.
bool PathExists(const std::string &path);

// Where SafeWriteFile stages a new version of path: ".NAME.tmp" in the same
// directory, a dot name that listings hide.
std::string TempPath(const std::string &path);

// Replaces path with size bytes of data: writes them to TempPath(path),
// optionally flushes that file to the disk, then renames it over path. On
// any error the temporary is removed, path is left as it was, errno tells
// the cause and the result is false. With sync the new contents are on the
// disk before the name points at them; the rename itself becomes durable
// only with a later SyncDir of the directory.
bool SafeWriteFile(const std::string &path, const void *data, size_t size, bool sync);

// Flushes a directory's entries (names created, renamed or removed in it)
// to the disk; false on error.
bool SyncDir(const std::string &path);

// Removes the temporaries SafeWriteFile left in a directory when the
// process died between writing and renaming; returns how many.
unsigned RemoveTempFiles(const std::string &dir);

} // namespace fs
