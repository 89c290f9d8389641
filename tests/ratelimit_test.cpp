// The per-peer work budget and the warning limiter, stepped by hand.

#include "ratelimit.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <ostream>

TEST(PeerBudget, SpendsPerPeerAndRegainsWithTime)
{
	PeerBudget budget(4, 2);
	EXPECT_EQ(budget.left(7), 4);
	budget.spend(7, 3);
	EXPECT_TRUE(budget.available(7));
	budget.spend(7, 2); // into debt
	EXPECT_FALSE(budget.available(7));
	EXPECT_EQ(budget.left(8), 4); // others are not touched
	budget.step(0.5f);
	EXPECT_FALSE(budget.available(7)); // the debt repaid, nothing more
	budget.step(0.25f);
	EXPECT_TRUE(budget.available(7));
	// Never above the burst, however long it waits.
	budget.step(100);
	EXPECT_EQ(budget.left(7), 4);
}

TEST(WarningLimiter, FirstFewOfEachKindInFullThenASummaryAMinute)
{
	testutil::LockedLog log;
	std::ostream stream(&log);
	std::ostream *out = &stream;
	WarningLimiter limiter(&out);

	int written = 0;
	for (int i = 0; i < 12; i++)
		written += limiter.allow(3, "bad");
	EXPECT_EQ(written, (int)WarningLimiter::WARNINGS_IN_FULL);
	EXPECT_TRUE(limiter.allow(4, "bad")); // another peer has its own count
	EXPECT_TRUE(limiter.allow(3, "other")); // and so has another kind

	limiter.step(59);
	EXPECT_FALSE(log.contains("caused"));
	limiter.step(1);
	EXPECT_EQ(log.count("WARNING: peer_id=3 caused 7 more warnings in the last minute, not written: bad"), 1u);
	EXPECT_FALSE(log.contains("peer_id=4 caused")); // nothing of it was left out

	// Still noisy in the next minute: counted, one more summary.
	EXPECT_FALSE(limiter.allow(3, "bad"));
	limiter.step(60);
	EXPECT_EQ(log.count("peer_id=3 caused 1 more warnings"), 1u);
	// A quiet minute, and its lines are written in full again.
	limiter.step(60);
	EXPECT_TRUE(limiter.allow(3, "bad"));
}
