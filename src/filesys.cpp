#include "filesys.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs
{

namespace
{

const char TEMP_SUFFIX[] = ".tmp";

bool is_temp_name(const std::string &name)
{
	// The length without the terminator, 4. A name needs more than 5 characters, so ".a.tmp"
	// matches and "..tmp", with nothing in between, does not.
	size_t suffix = sizeof(TEMP_SUFFIX) - 1;
	return name.size() > suffix + 1 && name[0] == '.' &&
			name.compare(name.size() - suffix, suffix, TEMP_SUFFIX) == 0;
}

bool write_all(int fd, const char *data, size_t size)
{
	// A write may take fewer bytes than asked, so the loop goes on from where the last one
	// stopped.
	while (size > 0) {
		ssize_t n = write(fd, data, size);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data += n;
		size -= (size_t)n;
	}
	return true;
}

// Opens path for reading if it is a regular file, filling st.
ReadResult open_regular(const std::string &path, int &fd, struct stat &st)
{
	fd = -1;
	if (stat(path.c_str(), &st) != 0)
		return errno == ENOENT || errno == ENOTDIR ? READ_MISSING : READ_FAILED;
	if (!S_ISREG(st.st_mode))
		return READ_NOT_FILE;
	// Something else may have taken the name since: opening without
	// waiting, and looking again, keeps a pipe from blocking the reader.
	fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? READ_MISSING : READ_FAILED;
	ReadResult r = READ_OK;
	if (fstat(fd, &st) != 0)
		r = READ_FAILED;
	else if (!S_ISREG(st.st_mode))
		r = READ_NOT_FILE;
	if (r != READ_OK) {
		int saved = errno;
		close(fd);
		fd = -1;
		errno = saved;
	}
	return r;
}

// Reads up to limit bytes from fd into data; with stop_at_limit false, one
// byte more tells a file that grew past limit since it was measured.
ReadResult read_up_to(int fd, std::vector<uint8_t> &data, size_t limit, bool stop_at_limit)
{
	uint8_t buf[65536];
	size_t want_max = stop_at_limit || limit == SIZE_MAX ? limit : limit + 1;
	while (data.size() < want_max) {
		size_t want = std::min(sizeof(buf), want_max - data.size());
		ssize_t n = read(fd, buf, want);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			int saved = errno;
			data.clear();
			errno = saved;
			return READ_FAILED;
		}
		if (n == 0)
			break;
		data.insert(data.end(), buf, buf + n);
	}
	if (data.size() > limit) {
		data.clear();
		return READ_TOO_LONG;
	}
	return READ_OK;
}

// The file's first limit bytes; with whole, the file must end there.
ReadResult read_regular(const std::string &path, std::vector<uint8_t> &data, size_t limit,
		bool whole, uint64_t &file_size)
{
	data.clear();
	file_size = 0;
	int fd;
	struct stat st;
	ReadResult r = open_regular(path, fd, st);
	if (r != READ_OK)
		return r;
	file_size = (uint64_t)st.st_size;
	if (whole && file_size > limit) {
		close(fd);
		return READ_TOO_LONG;
	}
	data.reserve((size_t)std::min<uint64_t>(file_size, limit));
	r = read_up_to(fd, data, limit, !whole);
	int saved = errno;
	close(fd);
	errno = saved;
	return r;
}

} // namespace

std::vector<DirListNode> GetDirListing(const std::string &path)
{
	std::vector<DirListNode> listing;
	ListDir(path, listing);
	return listing;
}

bool ListDir(const std::string &path, std::vector<DirListNode> &listing,
		std::vector<std::string> *temps)
{
	listing.clear();
	if (temps != nullptr)
		temps->clear();
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr)
		return false;
	while (dirent *entry = readdir(dir)) {
		if (entry->d_name[0] == '.') {
			if (temps != nullptr && is_temp_name(entry->d_name))
				temps->push_back(entry->d_name);
			continue;
		}
		DirListNode node;
		node.name = entry->d_name;
		if (entry->d_type != DT_UNKNOWN) {
			node.dir = entry->d_type == DT_DIR;
		} else {
			// Some file systems leave the type to a status query.
			struct stat st;
			std::string full = path + "/" + node.name;
			node.dir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
		}
		listing.push_back(node);
	}
	closedir(dir);
	return true;
}

bool CreateDir(const std::string &path)
{
	if (mkdir(path.c_str(), 0775) == 0)
		return true;
	if (errno != EEXIST)
		return false;
	// A file, or a link that leads nowhere, is in the way.
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		return true;
	errno = ENOTDIR;
	return false;
}

ReadResult ReadRegularFile(const std::string &path, std::vector<uint8_t> &data, size_t max_size)
{
	uint64_t file_size;
	return read_regular(path, data, max_size, true, file_size);
}

ReadResult ReadFileHead(const std::string &path, std::vector<uint8_t> &data, size_t n,
		uint64_t &file_size)
{
	return read_regular(path, data, n, false, file_size);
}

std::string QuarantineFile(const std::string &path)
{
	for (int i = 1; i < 1000; i++) {
		std::string target = path + ".damaged";
		if (i > 1)
			target += "." + std::to_string(i);
		struct stat st;
		// rename would replace an existing target, so a taken name is skipped; lstat also sees a
		// link that leads nowhere.
		if (lstat(target.c_str(), &st) == 0)
			continue;
		if (rename(path.c_str(), target.c_str()) == 0)
			return target;
		return "";
	}
	errno = EEXIST;
	return "";
}

bool PathExists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

std::string TempPath(const std::string &path)
{
	// "world/map" becomes "world/.map.tmp" and "map" becomes ".map.tmp". Staying in one directory
	// keeps the later rename inside one file system.
	size_t slash = path.rfind('/');
	size_t name_at = slash == std::string::npos ? 0 : slash + 1;
	return path.substr(0, name_at) + "." + path.substr(name_at) + TEMP_SUFFIX;
}

bool WriteTempFile(const std::string &path, const void *data, size_t size)
{
	std::string temp = TempPath(path);
	// Never write through what a crashed run or someone else left at the
	// name: a link could lead anywhere and a pipe would block.
	if (unlink(temp.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
		return false;
	// O_EXCL insists on a new file. A directory at the name passes the EISDIR test above and makes
	// this open fail with EEXIST.
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (fd < 0)
		return false;
	bool ok = write_all(fd, (const char *)data, size);
	int saved = errno;
	// A failing close can be the first report of a failed delayed write.
	if (close(fd) != 0 && ok) {
		ok = false;
		saved = errno;
	}
	if (ok)
		return true;
	unlink(temp.c_str());
	errno = saved;
	return false;
}

bool CommitTempFile(const std::string &path)
{
	std::string temp = TempPath(path);
	if (rename(temp.c_str(), path.c_str()) == 0)
		return true;
	int saved = errno;
	unlink(temp.c_str());
	errno = saved;
	return false;
}

void DiscardTempFile(const std::string &path)
{
	unlink(TempPath(path).c_str());
}

bool SyncPath(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = fsync(fd) == 0;
	int saved = errno;
	close(fd);
	errno = saved;
	return ok;
}

bool RemoveFile(const std::string &path)
{
	return unlink(path.c_str()) == 0;
}

// Goes by the name alone, so a temporary still being written would be removed too: run it before
// saving into the directory starts.
unsigned RemoveTempFiles(const std::string &path)
{
	unsigned removed = 0;
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr)
		return 0;
	while (dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		if (!is_temp_name(name))
			continue;
		if (unlink((path + "/" + name).c_str()) == 0)
			removed++;
	}
	closedir(dir);
	return removed;
}

} // namespace fs
