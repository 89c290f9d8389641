#pragma once
// File-system helpers: directories, listings, and files replaced whole
// through a temporary beside them, so that a crash in the middle of a write
// never leaves a torn file behind.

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

// Where a new version of path waits until it replaces path: ".NAME.tmp" in
// the same directory, a dot name that listings hide.
std::string TempPath(const std::string &path);

// Writes size bytes of data to TempPath(path), replacing any older
// temporary. On error the temporary is removed, errno tells the cause and
// the result is false; path itself is never touched.
bool WriteTempFile(const std::string &path, const void *data, size_t size);
// Renames TempPath(path) over path, which then holds the whole new contents
// or (after a crash) the whole old ones. On error the temporary is removed
// and path is left as it was.
bool CommitTempFile(const std::string &path);
// Removes TempPath(path), if there is one.
void DiscardTempFile(const std::string &path);

// Flushes everything written on the file system holding path to the disk;
// false on error.
bool SyncFileSystem(const std::string &path);

// Removes the temporaries left in a directory by a process that died
// between writing and renaming them; returns how many.
unsigned RemoveTempFiles(const std::string &dir);

} // namespace fs
