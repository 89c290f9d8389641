#include "selfcheck.h"

#include "debug.h"

#include <gtest/gtest.h>

// The start-up checks pass on a consistent build, as main runs them: after
// the timestamps are enabled, and without the sockets, which they never use.
TEST(SelfChecks, Pass)
{
	enable_timestamps();
	testing::internal::CaptureStdout();
	run_tests();
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find(": run_tests() started\n"), std::string::npos) << out;
	EXPECT_NE(out.find(": run_tests() passed\n"), std::string::npos) << out;
}
