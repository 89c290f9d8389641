#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace
{

// "" or the executable's directory followed by "/". Written once by main
// before other threads exist, read-only afterwards.
std::string g_bin_prefix;

bool same_directory(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
			sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

void init_bin_dir()
{
	// The kernel's link names the file that was executed, wherever the
	// command line or a symbolic link pointed.
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return;
	init_bin_dir_as(std::string(buf, (size_t)n));
}

void init_bin_dir_as(const std::string &exe)
{
	size_t slash = exe.rfind('/');
	if (slash == std::string::npos)
		return;
	std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
	g_bin_prefix = same_directory(dir, ".") ? "" : (slash == 0 ? "/" : dir + "/");
}

std::string bin_path(const std::string &path)
{
	if (path.empty() || path[0] == '/')
		return path;
	return g_bin_prefix + path;
}
