#include "selfcheck.h"

#include "debug.h"
#include "socket.h"

#include <gtest/gtest.h>

// The start-up checks pass on a consistent build, as main runs them: after
// the sockets are ready and the timestamp mutex is initialised.
TEST(SelfChecks, Pass)
{
	sockets_init();
	g_timestamp_mutex.Init();
	testing::internal::CaptureStdout();
	run_tests();
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find(": run_tests() started\n"), std::string::npos) << out;
	EXPECT_NE(out.find(": run_tests() passed\n"), std::string::npos) << out;
}
