#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace
{

// "" or the executable's directory followed by "/". Written once by main
// before other threads exist, read-only afterwards.
std::string g_bin_prefix;
// The installed data directory, when the executable runs from an installed
// layout; "" when it runs from a build tree. Written with g_bin_prefix.
std::string g_installed_data;

const char DATA_PREFIX[] = "../data/";
const char INSTALLED_DATA_DIR[] = "../share/cubeholm";

bool is_directory(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
	// A build tree has data/ beside bin/; an installation (PREFIX/games or
	// PREFIX/bin) has PREFIX/share/cubeholm and nothing at PREFIX/data.
	const std::string prefix = slash == 0 ? "/" : dir + "/";
	g_installed_data.clear();
	if (!is_directory(prefix + "../data") && is_directory(prefix + INSTALLED_DATA_DIR))
		g_installed_data = prefix + INSTALLED_DATA_DIR;
}

std::string bin_path(const std::string &path)
{
	if (path.empty() || path[0] == '/')
		return path;
	if (!g_installed_data.empty() && path.rfind(DATA_PREFIX, 0) == 0)
		return g_installed_data + "/" + path.substr(sizeof(DATA_PREFIX) - 1);
	return g_bin_prefix + path;
}

bool runs_installed()
{
	return !g_installed_data.empty();
}

std::string default_map_dir()
{
	if (!runs_installed())
		return bin_path("../map");
	// A relative XDG_DATA_HOME is ignored: the world would move with the
	// working directory, and the desktop's base directories are absolute.
	std::string base;
	const char *xdg = getenv("XDG_DATA_HOME");
	const char *home = getenv("HOME");
	if (xdg != nullptr && xdg[0] == '/')
		base = xdg;
	else if (home != nullptr && home[0] == '/')
		base = std::string(home) + "/.local/share";
	else
		return "map";
	// The world directory itself is made by the server; its parents are
	// the user's, which may not exist on a new account.
	std::error_code ec;
	std::filesystem::create_directories(base + "/cubeholm", ec);
	return base + "/cubeholm/map";
}
