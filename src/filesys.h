#pragma once
// File-system helpers: directories, listings, and files replaced whole
// through a temporary beside them, so that a crash in the middle of a write
// never leaves a torn file behind. Plain functions without state, for any
// thread: the server map reads and saves through them.

#include <cstddef>
#include <cstdint>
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
// The same into listing; false (with errno) when the directory cannot be
// opened. With temps, the names of the temporaries in it go there.
bool ListDir(const std::string &path, std::vector<DirListNode> &listing,
		std::vector<std::string> *temps = nullptr);

// Creates a directory with mode 0775 (before the umask); true when it was
// created or a directory (or a link to one) is there already. On error
// errno tells the cause (ENOTDIR for something else in the way).
bool CreateDir(const std::string &path);

// What ReadRegularFile and ReadFileHead found.
enum ReadResult
{
	READ_OK,
	READ_MISSING,  // nothing there
	READ_NOT_FILE, // a directory, pipe, device or socket: not opened
	READ_TOO_LONG, // longer than the reader allows: nothing of it read
	READ_FAILED,   // errno tells the cause
};
// The whole contents of the regular file at path (symbolic links are
// followed), at most max_size bytes: a longer file is never read, so a
// damaged or hostile file costs no memory beyond what its format allows.
// Anything else is never opened, or opened without waiting and closed at
// once, so a named pipe cannot block the caller.
ReadResult ReadRegularFile(const std::string &path, std::vector<uint8_t> &data, size_t max_size);
// The first n bytes of the regular file at path (all of it when it is
// shorter), and the file's whole length in file_size: for formats whose
// length is told by a header. Opens what ReadRegularFile opens.
ReadResult ReadFileHead(const std::string &path, std::vector<uint8_t> &data, size_t n,
		uint64_t &file_size);

// Renames a file that cannot be read to path + ".damaged" (or
// ".damaged.2" and on, never over an earlier one), keeping it for
// inspection under a name the loaders pass over. Returns the new path, or
// "" (with errno) when it could not be renamed.
std::string QuarantineFile(const std::string &path);

// True when the path can be examined, whatever it is.
bool PathExists(const std::string &path);

// Where a new version of path waits until it replaces path: ".NAME.tmp" in
// the same directory, a dot name that listings hide.
std::string TempPath(const std::string &path);

// Writes size bytes of data to TempPath(path), a regular file made afresh
// (whatever was at that name goes first, without being opened). On error the temporary is removed, errno tells the cause and
// the result is false; path itself is never touched.
bool WriteTempFile(const std::string &path, const void *data, size_t size);
// Renames TempPath(path) over path, which then holds the whole new contents
// or (after a crash) the whole old ones. On error the temporary is removed
// and path is left as it was.
bool CommitTempFile(const std::string &path);
// Removes TempPath(path), if there is one.
void DiscardTempFile(const std::string &path);

// Flushes a file's contents, or a directory's entries, to the disk; false
// on error.
bool SyncPath(const std::string &path);

// Removes the file at path; false (with errno) when it could not.
bool RemoveFile(const std::string &path);

// Removes the temporaries left in a directory by a process that died
// between writing and renaming them; returns how many.
unsigned RemoveTempFiles(const std::string &dir);

} // namespace fs
