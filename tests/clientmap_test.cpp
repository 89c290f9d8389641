#include "clientmap.h"

#include "exceptions.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// A block source of the test's own: records what the map asks for.
class RecordingSource : public MapBlockSource
{
public:
	RecordingSource() { m_mutex.Init(); }
	void fetchBlock(v3s16 blockpos) override { asked.push_back(blockpos); }
	JMutex &getEnvMutex() override { return m_mutex; }

	std::vector<v3s16> asked;

private:
	JMutex m_mutex;
};

} // namespace

TEST(ClientMapTest, MissingBlockIsAskedOfTheSourceHandedIn)
{
	RecordingSource source;
	ClientMap map(&source, nullptr, nullptr, nullptr, 0);
	EXPECT_THROW(map.getBlock(v3s16(2, -1, 3), true), AsyncQueuedException);
	ASSERT_EQ(source.asked.size(), 1u);
	EXPECT_TRUE(source.asked[0] == v3s16(2, -1, 3));
	// Only asking, never making: the block is still missing.
	EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(2, -1, 3)), nullptr);
}

TEST(ClientMapTest, WithoutSourceNothingCanBeFetched)
{
	ClientMap map(nullptr, nullptr, nullptr, nullptr, 0);
	EXPECT_THROW(map.getBlock(v3s16(0, 0, 0), true), ClientNotReadyException);
}

TEST(ClientMapTest, UpdaterAsksTheSourceForTheCameraBlock)
{
	if (!g_range_mutex.IsInitialized())
		g_range_mutex.Init();
	{
		JMutexAutoLock lock(g_range_mutex);
		g_viewing_range_nodes = 0;
		g_generating_range_nodes = 0;
	}
	RecordingSource source;
	ClientMap map(&source, nullptr, nullptr, nullptr, 0);
	map.updateCamera(v3f(5, 5, 5), v3f(0, 0, 1));
	EXPECT_FALSE(map.updateChangedVisibleArea());
	ASSERT_EQ(source.asked.size(), 1u);
	EXPECT_TRUE(source.asked[0] == v3s16(0, 0, 0));
}
