// End-to-end: the real executable as a dedicated server, a client made of
// the game's own connection and protocol code, and a restart on the same
// world.

#include "testclient.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

using testutil::GameRoot;
using testutil::Message;
using testutil::Process;
using testutil::TestClient;
using testutil::exited_with;

namespace
{

// The port a starting dedicated server reports, or 0.
u16 reported_port(Process &server)
{
	const std::string marker = "Server started on port ";
	if (!server.waitFor(marker, 30))
		return 0;
	server.waitFor("\n", 5, server.output().find(marker));
	size_t at = server.output().find(marker) + marker.size();
	return (u16)std::stoi(server.output().substr(at));
}

// Starts the dedicated server on a port the system chooses and returns the
// port it reports.
u16 start_dedicated(Process &server)
{
	server.write("y\n0\n");
	return reported_port(server);
}

} // namespace

TEST(Dedicated, EditsSurviveAStopAndARestart)
{
	GameRoot root;
	const v3s16 p(5, 3, -7); // in block (0, 0, -1) at (5, 3, 9)
	{
		Process server({root.exe()}, root.bin());
		u16 port = start_dedicated(server);
		ASSERT_NE(port, 0) << server.output();
		EXPECT_TRUE(server.waitFor(": Player info:\n", 10)) << server.output();

		TestClient client(port);
		client.init(SER_FMT_VER_HIGHEST, "builder");
		ASSERT_TRUE(client.waitFor(TOCLIENT_INIT)) << server.output();
		client.send(makeAddNode(TOSERVER_ADDNODE, p, MapNode(MATERIAL_LIGHT), 1), 0, true);
		ASSERT_TRUE(client.waitFor(TOCLIENT_ADDNODE)) << server.output();
		// The listing shows the new player within about a second.
		EXPECT_TRUE(server.waitFor("\"builder\"", 10)) << server.output();

		server.sendSignal(SIGTERM);
		int status = server.wait(30);
		EXPECT_TRUE(exited_with(status, 0)) << server.output();
		EXPECT_NE(server.output().find(": Server: saved map to ../map\n"), std::string::npos)
				<< server.output();
	}
	{
		Process server({root.exe()}, root.bin());
		u16 port = start_dedicated(server);
		ASSERT_NE(port, 0) << server.output();
		EXPECT_NE(server.output().find("Successfully loaded master heightmap and sector (0,0)"),
				std::string::npos)
				<< server.output();

		TestClient client(port);
		client.init();
		ASSERT_TRUE(client.waitFor(TOCLIENT_INIT));
		client.send(makePositionCommand(TOSERVER_GETBLOCK, v3s16(0, 0, -1)), 1, true);
		Message m;
		ASSERT_TRUE(client.waitFor(TOCLIENT_BLOCKDATA, &m));
		ASSERT_EQ(m.bytes.size(), 8u + 8193u);
		// Node (5, 3, 9) of the block: index 9 * 256 + 3 * 16 + 5.
		EXPECT_EQ(m.bytes[8 + 1 + 2 * (9 * 256 + 3 * 16 + 5)], MATERIAL_LIGHT);

		server.sendSignal(SIGINT);
		EXPECT_TRUE(exited_with(server.wait(30), 0)) << server.output();
	}
}

TEST(Dedicated, PortInUseIsReported)
{
	GameRoot root;
	Process first({root.exe()}, root.bin());
	u16 port = start_dedicated(first);
	ASSERT_NE(port, 0);

	GameRoot other;
	Process second({other.exe()}, other.bin());
	second.write("y\n" + std::to_string(port) + "\n");
	int status = second.wait(30);
	EXPECT_TRUE(exited_with(status, 1)) << second.output();
	EXPECT_NE(second.output().find("Failed to bind socket"), std::string::npos) << second.output();
	first.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(first.wait(30), 0));
}

// As a service manager starts it: standard input closed, another working
// directory, everything on the command line. The world goes into --map,
// taken relative to that directory, and nothing beside the executable.
TEST(Dedicated, ServesFromOptionsWithInputClosed)
{
	GameRoot root;
	testutil::TempDir service;
	Process server({root.exe(), "--server", "--port", "0", "--map", "world"}, service.path(), {},
			Process::INPUT_CLOSED);
	u16 port = reported_port(server);
	ASSERT_NE(port, 0) << server.output();
	EXPECT_NE(server.output().find("Dedicated server? [y = yes]: -> yes\n"), std::string::npos)
			<< server.output();

	TestClient client(port);
	client.init(SER_FMT_VER_HIGHEST, "builder");
	ASSERT_TRUE(client.waitFor(TOCLIENT_INIT)) << server.output();
	client.send(makeAddNode(TOSERVER_ADDNODE, v3s16(5, 3, -7), MapNode(MATERIAL_LIGHT), 1), 0, true);
	ASSERT_TRUE(client.waitFor(TOCLIENT_ADDNODE)) << server.output();
	EXPECT_TRUE(server.waitFor("\"builder\"", 10)) << server.output();

	server.sendSignal(SIGTERM);
	EXPECT_TRUE(exited_with(server.wait(30), 0)) << server.output();
	EXPECT_NE(server.output().find(": Server: saved map to world\n"), std::string::npos)
			<< server.output();
	EXPECT_TRUE(std::filesystem::exists(service / "world/master_heightmap"));
	EXPECT_TRUE(std::filesystem::exists(service / "world/sectors"));
	EXPECT_FALSE(std::filesystem::exists(root / "map"));
}
