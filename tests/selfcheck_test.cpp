#include "selfcheck.h"

#include "debug.h"
#include "socket.h"

#include <gtest/gtest.h>

// The start-up checks pass on a consistent build, as main runs them: after
// the sockets are ready and the timestamps enabled.
TEST(SelfChecks, Pass)
{
	sockets_init();
	enable_timestamps();
	testing::internal::CaptureStdout();
	run_tests();
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find(": run_tests() started\n"), std::string::npos) << out;
	EXPECT_NE(out.find(": run_tests() passed\n"), std::string::npos) << out;
}
