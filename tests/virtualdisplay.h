#pragma once
// A test suite whose tests open real windows: one virtual display for the
// whole suite, started before its first test and stopped after its last.
// Each test is skipped when Xvfb cannot be started.

#include <gtest/gtest.h>

// After gtest: X11 defines None.
#include "xwindow.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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

// Mesa's software renderer leaks a little from the code it generates for a
// GL context: what this thread allocates while one of these lives is left
// out of the leak check of a sanitizer build. For a test that draws in its
// own process; the same code on the null device is checked.
class GLLeaksIgnored
{
public:
#if defined(__SANITIZE_ADDRESS__)
	GLLeaksIgnored() { __lsan_disable(); }
	~GLLeaksIgnored() { __lsan_enable(); }
#else
	GLLeaksIgnored() = default;
#endif
	GLLeaksIgnored(const GLLeaksIgnored &) = delete;
	GLLeaksIgnored &operator=(const GLLeaksIgnored &) = delete;
};

} // namespace testutil
