#pragma once
// A test suite whose tests open real windows: one virtual display for the
// whole suite, started before its first test and stopped after its last.
// Each test is skipped when Xvfb cannot be started.

#include <gtest/gtest.h>

// After gtest: X11 defines None.
#include "xwindow.h"

namespace testutil
{

class VirtualDisplayTest : public testing::Test
{
protected:
	static void SetUpTestSuite() { s_xvfb = new Xvfb(); }
	static void TearDownTestSuite()
	{
		delete s_xvfb;
		s_xvfb = nullptr;
	}

	void SetUp() override
	{
		if (s_xvfb->display().empty())
			GTEST_SKIP() << "Xvfb could not be started";
	}

	inline static Xvfb *s_xvfb = nullptr;
};

} // namespace testutil
