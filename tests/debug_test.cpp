#include "debug.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

// Runs first: the next test enables the timestamps.
TEST(Logging, TimestampIsEmptyUntilEnabled)
{
	EXPECT_EQ(getTimestamp(), "");
	EXPECT_EQ(log_prefix(), ": ");
}

TEST(Logging, TimestampIsClockTime)
{
	enable_timestamps();
	std::string t = getTimestamp();
	ASSERT_EQ(t.size(), 8u);
	EXPECT_EQ(t[2], ':');
	EXPECT_EQ(t[5], ':');
	int h = std::stoi(t.substr(0, 2)), m = std::stoi(t.substr(3, 2)), s = std::stoi(t.substr(6, 2));
	EXPECT_LT(h, 24);
	EXPECT_LT(m, 60);
	EXPECT_LT(s, 61);

	// The clock may pass a second boundary between two reads, however
	// close: the prefix's time lies between the readings around it.
	std::string before = getTimestamp();
	std::string prefix = log_prefix();
	std::string after = getTimestamp();
	ASSERT_EQ(prefix.size(), 10u) << prefix;
	EXPECT_EQ(prefix.substr(8), ": ");
	std::string at = prefix.substr(0, 8);
	// Text order is time order within a day; across midnight `after` is
	// the smaller one.
	bool between = before <= after ? before <= at && at <= after : at >= before || at <= after;
	EXPECT_TRUE(between) << before << " " << prefix << " " << after;
}

TEST(Logging, ChannelsStartAtTheirTargets)
{
	EXPECT_EQ(dout_con_ptr, &dummyout);
	EXPECT_EQ(dout_server_ptr, &dfile);
	EXPECT_EQ(dout_client_ptr, &dfile);
	// main opens it once the command line has been checked.
	EXPECT_FALSE(dfile.is_open());
	dout_con << "discarded " << 42 << std::endl;
	EXPECT_TRUE(dummyout.bad());
	EXPECT_EQ(dummyout.rdbuf(), nullptr);
}

TEST(Logging, LinesOfManyThreadsNeverMix)
{
	std::ostringstream sink;
	LineBuffer buffer(sink.rdbuf());
	std::ostream out(&buffer);

	const int threads = 8, lines = 500;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&out, t] {
			for (int i = 0; i < lines; i++) {
				// Several insertions per line, and every other line ended by
				// a plain newline instead of a flush.
				out << "thread " << t << " line " << i << " of " << lines;
				if (i % 2)
					out << std::endl;
				else
					out << "\n";
			}
			out.flush();
		});
	}
	for (std::thread &w : workers)
		w.join();

	std::istringstream in(sink.str());
	std::string line;
	std::set<std::string> seen;
	while (std::getline(in, line))
		seen.insert(line);
	EXPECT_EQ(seen.size(), (size_t)threads * lines);
	for (int t = 0; t < threads; t++)
		for (int i = 0; i < lines; i += 97) {
			std::string expected = "thread " + std::to_string(t) + " line " + std::to_string(i) +
					" of " + std::to_string(lines);
			EXPECT_EQ(seen.count(expected), 1u) << expected;
		}
}

TEST(Logging, FlushWritesAPartialLine)
{
	std::ostringstream sink;
	LineBuffer buffer(sink.rdbuf());
	std::ostream out(&buffer);
	out << "Port [empty=30000]: ";
	EXPECT_EQ(sink.str(), "");
	out.flush();
	EXPECT_EQ(sink.str(), "Port [empty=30000]: ");
}

// A console-like buffer: debug lines skip the console and reach the copy,
// which receives every line.
TEST(Logging, DebugLinesReachOnlyTheCopy)
{
	std::ostringstream console, copy;
	LineBuffer copy_buffer(copy.rdbuf());
	LineBuffer buffer(console.rdbuf(), false);
	buffer.setCopy(&copy_buffer);
	std::ostream out(&buffer);

	out << "shown\n" << debug_level << "detail\n" << "shown again" << std::endl;
	// The mark holds until the line's end, through a flush in its middle,
	// wherever on the line it was put.
	out << "a partial " << debug_level << std::flush << "line\n";
	// One thread's mark does not hide another thread's line.
	out << debug_level << "begun ";
	std::thread([&out] { out << "other thread" << std::endl; }).join();
	out << "and ended" << std::endl;

	EXPECT_EQ(console.str(), "shown\nshown again\nother thread\n");
	EXPECT_EQ(copy.str(),
			"shown\ndetail\nshown again\na partial line\nother thread\nbegun and ended\n");

	// Where nothing filters, the line is kept as any other.
	std::ostringstream plain;
	plain << debug_level << "kept" << std::endl;
	EXPECT_EQ(plain.str(), "kept\n");
}
