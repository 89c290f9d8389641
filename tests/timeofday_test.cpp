// The clock of the day: how it runs and how bright the sky is through a
// day, the server that owns it, saves it and tells it to those that agreed
// to hear it, and a world that keeps it over a restart.

#include "timeofday.h"

#include "servermap.h"
#include "testserver.h"
#include "testservermap.h"

#include <gtest/gtest.h>

namespace
{

TEST(TimeOfDay, RunsWithDtimeAtThePaceOfTheDayAndWrapsAtMidnight)
{
	TimeOfDay clock({23000, 1200});
	clock.step(30.0f); // 20 units a second
	EXPECT_EQ(clock.get().time, 23600);
	for (int i = 0; i < 300; i++)
		clock.step(0.1f);
	EXPECT_EQ(clock.get().time, 200) << "past midnight";
	clock.step(1200.0f);
	EXPECT_EQ(clock.get().time, 200) << "a whole day later";
	clock.setDayLength(0);
	clock.step(500.0f);
	EXPECT_EQ(clock.get().time, 200) << "the time stands still";
	clock.set({30000, 60});
	EXPECT_EQ(clock.get().time, 6000);
}

TEST(TimeOfDay, TheSkysLightFallsAtDuskAndRisesAtDawn)
{
	const struct
	{
		u16 time;
		f32 factor;
	} rows[] = {
		{0, NIGHT_SKY_LIGHT},
		{5000, NIGHT_SKY_LIGHT},
		{6000, (1 + NIGHT_SKY_LIGHT) / 2},
		{7000, 1},
		{TIME_OF_DAY_NOON, 1},
		{17000, 1},
		{18000, (1 + NIGHT_SKY_LIGHT) / 2},
		{19000, NIGHT_SKY_LIGHT},
		{23999, NIGHT_SKY_LIGHT},
	};
	for (const auto &r : rows)
		EXPECT_FLOAT_EQ(sky_light_factor(r.time), r.factor) << r.time;
}

class ClockOnSim : public ServerOnSim
{
protected:
	std::unique_ptr<TestClient> joinOffering(const char *name, u8 extensions, Message *init)
	{
		auto c = std::make_unique<TestClient>(m_net.open(), m_address);
		c->init(SER_FMT_VER_HIGHEST, name, [&] { pass(); }, extensions);
		EXPECT_TRUE(c->waitFor(TOCLIENT_INIT, init, [&] { pass(); }));
		return c;
	}
	void run(f32 seconds)
	{
		for (int i = 0; i < (int)(seconds * 10); i++) {
			m_server->step(0.1f);
			pass();
		}
	}
};

// A new world starts in the morning, the clock runs with the server's
// time, and only the client that agreed hears it: in its answer and in
// reports every few seconds. The base client never gets the command.
TEST_F(ClockOnSim, OnlyTheClientThatAgreedHearsTheClock)
{
	EXPECT_EQ(m_server->getTimeOfDay().time, TIME_OF_DAY_MORNING);
	EXPECT_EQ(m_server->getTimeOfDay().day_length_s, DAY_LENGTH_DEFAULT_S);
	Message answer;
	auto follower = joinOffering("follower", INIT_EXT_TIME, &answer);
	auto base = joinOffering("base", 0, nullptr);
	std::optional<DayTime> told = readInitTime(answer.bytes.data(), (u32)answer.bytes.size());
	ASSERT_TRUE(told);
	EXPECT_EQ(told->time, TIME_OF_DAY_MORNING);

	run(12.0f);
	EXPECT_EQ(m_server->getTimeOfDay().time, TIME_OF_DAY_MORNING + 240);
	follower->pump();
	base->pump();
	std::vector<u16> reported;
	Message m;
	while (follower->takeQueued(TOCLIENT_TIME_OF_DAY, &m))
		reported.push_back(readTimeOfDay(m.bytes.data(), (u32)m.bytes.size()).value_or(DayTime()).time);
	ASSERT_GE(reported.size(), 2u);
	EXPECT_GT(reported.back(), reported.front());
	EXPECT_LE(reported.back(), TIME_OF_DAY_MORNING + 240);
	EXPECT_FALSE(base->takeQueued(TOCLIENT_TIME_OF_DAY, nullptr));

	// Set, it is told at once.
	m_server->setTimeOfDay({21000, 60});
	pass();
	ASSERT_TRUE(follower->waitFor(TOCLIENT_TIME_OF_DAY, &m, [&] { pass(); }));
	std::optional<DayTime> now = readTimeOfDay(m.bytes.data(), (u32)m.bytes.size());
	ASSERT_TRUE(now);
	EXPECT_EQ(now->time, 21000);
	EXPECT_EQ(now->day_length_s, 60);
	base->pump();
	EXPECT_FALSE(base->takeQueued(TOCLIENT_TIME_OF_DAY, nullptr));
}

// The periodic save keeps the time, and the world goes on from it after a
// restart.
TEST_F(ClockOnSim, TheTimeSurvivesARestart)
{
	m_server->setDayLength(60); // 400 units a second
	run(61.0f);                 // past the first periodic save
	DayTime before = m_server->getTimeOfDay();
	EXPECT_NE(before.time, TIME_OF_DAY_MORNING);
	m_server->close();
	m_server.reset();
	m_server.reset(new Server(m_dir / "map", 0, m_net.open()));
	EXPECT_EQ(m_server->getTimeOfDay().time, before.time);
}

// Both ways a world is kept hold the time of its last save; a world saved
// without one, or with one that does not read, has none.
TEST(ServerMapTime, TheTimeIsKeptInEitherStorage)
{
	for (MapStorage storage : {MapStorage::STORE, MapStorage::FILE_TREE}) {
		SCOPED_TRACE(storage == MapStorage::STORE ? "store" : "file tree");
		testutil::TempDir dir;
		const std::string path = dir / "map";
		{
			ServerMap map(path, dummyout, 1, storage);
			EXPECT_FALSE(map.getStoredTimeOfDay());
			map.save(true);
		}
		{
			ServerMap map(path, dummyout, 1, storage);
			EXPECT_FALSE(map.getStoredTimeOfDay()) << "saved without a time";
			map.setTimeOfDay(23999);
			map.save(true);
		}
		ServerMap map(path, dummyout, 1, storage);
		EXPECT_EQ(map.getStoredTimeOfDay(), std::optional<u16>(23999));
	}
}

TEST(ServerMapTime, ATimeFileThatDoesNotReadIsNone)
{
	testutil::TempDir dir;
	const std::string path = dir / "map";
	{
		ServerMap map(path, dummyout, 1, MapStorage::FILE_TREE);
		map.save(true);
	}
	const std::string files[] = {
		std::string("\x01\x5d\xc0", 3),     // 24000
		std::string("\x02\x00\x10", 3),     // an unknown version
		std::string("\x01\x00", 2),          // short
		std::string("\x01\x00\x10\x00", 4), // long
	};
	for (const std::string &bytes : files) {
		write_file(path + "/" + TIME_OF_DAY_FILE_NAME, bytes);
		ServerMap map(path, dummyout, 1, MapStorage::FILE_TREE);
		EXPECT_FALSE(map.getStoredTimeOfDay()) << bytes.size() << " bytes";
	}
}

} // namespace
