// End-to-end: the attack tool's smoke run against the real dedicated
// server. Only that it runs its scenarios through and prints its table is
// checked; the figures depend on the machine and on the defences of the
// day, and are for the people who run the tool in full.

#include "testutil.h"

#include <gtest/gtest.h>

using testutil::GameRoot;
using testutil::Process;

TEST(Hostile, QuickRunOfTwoScenariosPrintsBothFiguresOfEach)
{
	GameRoot root;
	Process tool({HOSTILE_EXE, "--quick", "--scenarios=forged,editflood", "--forged=5",
			"--server-exe=" + root.exe()}, root.path());
	// Each scenario runs twice for a few seconds; the bound is only
	// against a hang on a loaded machine.
	int status = tool.wait(240);
	const std::string out = tool.output();
	// 0: every goal met, 3: one missed; either way the run completed.
	ASSERT_TRUE(testutil::exited_with(status, 0) || testutil::exited_with(status, 3)) << out;
	EXPECT_NE(out.find("scenario    measure"), std::string::npos) << out;
	for (const char *measure : {"forged5     forged players admitted",
				"forged5     sent to them / they sent", "editflood   server RSS growth (MB)",
				"editflood   honest edit echo p99 (ms)"})
		EXPECT_NE(out.find(measure), std::string::npos) << measure << "\n" << out;
}
