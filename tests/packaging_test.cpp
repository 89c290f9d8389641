// The installation and the Debian package: cmake --install puts the
// programs, the data and the server's unit in their places, the installed
// game finds its data there and keeps its world in the user's data
// directory, the unit passes systemd's check, and the package carries it
// all with its dependencies. Installing the package into the system and
// starting the service need root and a running systemd, which CI has not:
// those steps are the README's, run by hand.

#include "testutil.h"
#include "version.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

using testutil::exited_with;

namespace
{

// What a command printed and how it ended; -1 when it did not end in time.
struct Ran
{
	int status;
	std::string output;
};

Ran run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
		const std::string &cwd = ".")
{
	testutil::Process p(argv, cwd, env, testutil::Process::INPUT_CLOSED);
	int status = p.wait(240);
	return Ran{status, p.output()};
}

// The path of a program on PATH, or "".
std::string which(const std::string &program)
{
	Ran r = run({"/bin/sh", "-c", "command -v " + program});
	std::string path = r.output.substr(0, r.output.find('\n'));
	return exited_with(r.status, 0) && !path.empty() && path[0] == '/' ? path : "";
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// The unit with its programs where root holds them, for systemd's check,
// which looks for the executable.
std::string unit_under(const std::string &root, const std::string &dir)
{
	std::string unit = read_file(root + "/lib/systemd/system/cubeholm.service");
	const std::string from = "ExecStart=/usr/", to = "ExecStart=" + root + "/usr/";
	for (size_t at = unit.find(from); at != std::string::npos; at = unit.find(from, at + to.size()))
		unit.replace(at, from.size(), to);
	std::string path = dir + "/cubeholm.service";
	std::ofstream(path) << unit;
	return path;
}

} // namespace

TEST(Packaging, InstalledGameRunsFromItsPlaces)
{
	testutil::TempDir tmp;
	const std::string dest = tmp / "root";
	Ran install = run({which("cmake"), "--install", CUBEHOLM_BUILD_DIR, "--prefix", "/usr"},
			{"DESTDIR=" + dest});
	ASSERT_TRUE(exited_with(install.status, 0)) << install.output;
	for (const char *file : {"usr/games/cubeholm", "usr/games/cubeholm-map", "usr/games/cubeholm-loadbot",
				"usr/share/cubeholm/stone.png", "usr/share/cubeholm/fontlucida.png",
				"usr/share/cubeholm/player.png", "usr/share/doc/cubeholm/README.md",
				"lib/systemd/system/cubeholm.service"})
		EXPECT_TRUE(std::filesystem::exists(dest + "/" + file)) << file;

	const std::string game = dest + "/usr/games/cubeholm";
	Ran version = run({game, "--version"});
	EXPECT_TRUE(exited_with(version.status, 0));
	EXPECT_EQ(version.output, "cubeholm " CUBEHOLM_VERSION "\n");

	// Without --map the installed server keeps its world in the user's
	// data directory, made with its parents.
	std::filesystem::create_directories(tmp / "home");
	std::filesystem::create_directories(tmp / "work");
	testutil::Process server({game, "--server", "--port", "0"}, tmp / "work",
			{"HOME=" + (tmp / "home"), "XDG_DATA_HOME="}, testutil::Process::INPUT_CLOSED);
	ASSERT_TRUE(server.waitFor("Server started on port ", 60)) << server.output();
	server.sendSignal(SIGTERM);
	int status = server.wait(60);
	EXPECT_TRUE(exited_with(status, 0)) << server.output();
	EXPECT_TRUE(std::filesystem::exists(tmp / "home/.local/share/cubeholm/map/world.sqlite"))
			<< server.output();
	EXPECT_EQ(count(server.output(), "Server stopped"), 1u) << server.output();
	EXPECT_NE(read_file(tmp / "work/debug.txt").find("Server started on port "), std::string::npos);

	const std::string analyze = which("systemd-analyze");
	if (analyze.empty())
		GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked";
	Ran verify = run({analyze, "verify", unit_under(dest, tmp.path())});
	EXPECT_TRUE(exited_with(verify.status, 0)) << verify.output;
}

TEST(Packaging, DebianPackageCarriesTheGameAndItsUnit)
{
	const std::string cpack = which("cpack"), dpkg_deb = which("dpkg-deb");
	if (cpack.empty() || dpkg_deb.empty() || which("dpkg-shlibdeps").empty())
		GTEST_SKIP() << "cpack, dpkg-deb or dpkg-shlibdeps is missing";
	testutil::TempDir tmp;
	Ran pack = run({cpack, "-G", "DEB", "-B", tmp.path(), "--config",
			std::string(CUBEHOLM_BUILD_DIR) + "/CPackConfig.cmake"});
	ASSERT_TRUE(exited_with(pack.status, 0)) << pack.output;
	std::string deb;
	for (const auto &e : std::filesystem::directory_iterator(tmp.path()))
		if (e.path().extension() == ".deb")
			deb = e.path().string();
	ASSERT_FALSE(deb.empty()) << pack.output;

	Ran info = run({dpkg_deb, "-f", deb, "Package", "Version", "Depends"});
	EXPECT_NE(info.output.find("Package: cubeholm\n"), std::string::npos) << info.output;
	for (const char *dependency : {"adduser", "libirrlicht1.8", "libsqlite3-0", "libsodium23",
				"libzstd1", "libpng16-16", "libc6"})
		EXPECT_NE(info.output.find(dependency), std::string::npos) << dependency << "\n" << info.output;
	Ran scripts = run({dpkg_deb, "-I", deb});
	EXPECT_NE(scripts.output.find("postinst"), std::string::npos) << scripts.output;

	// Unpacked into a root of its own, as a container would hold it.
	const std::string root = tmp / "root";
	ASSERT_TRUE(exited_with(run({dpkg_deb, "-x", deb, root}).status, 0));
	Ran version = run({root + "/usr/games/cubeholm", "--version"});
	EXPECT_EQ(version.output, "cubeholm " CUBEHOLM_VERSION "\n");
	const std::string unit = read_file(root + "/lib/systemd/system/cubeholm.service");
	for (const char *line : {"User=cubeholm\n", "StateDirectory=cubeholm\n", "Restart=on-failure\n",
				"NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
				"ExecStart=/usr/games/cubeholm --server"})
		EXPECT_NE(unit.find(line), std::string::npos) << line;
}
