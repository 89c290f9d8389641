// The client map's updater scan and the renderer's block selection.
#include "debug.h"
#include "map.h"

#include <benchmark/benchmark.h>

namespace
{

void set_ranges(s16 viewing, s16 generating)
{
	if (!g_range_mutex.IsInitialized())
		g_range_mutex.Init();
	JMutexAutoLock lock(g_range_mutex);
	g_viewing_range_nodes = viewing;
	g_generating_range_nodes = generating;
}

// One pass of the updater that finds nothing to do, over a viewing range
// of range(0) nodes with a loaded box of 9 x 5 x 9 blocks around the camera
// (the usual case between block arrivals). Without a client nothing is
// locked, so this is the lookup cost alone.
void BM_UpdaterIdlePass(benchmark::State &state)
{
	set_ranges((s16)state.range(0), 0);
	dout_client_ptr = &dummyout;
	ClientMap map(nullptr, g_materials, nullptr, nullptr, 0);
	for (s16 z = -4; z <= 4; z++)
	for (s16 x = -4; x <= 4; x++) {
		MapSector *sector = map.getSector(v2s16(x, z), true);
		for (s16 y = -2; y <= 2; y++)
			sector->createBlankBlock(y)->resetChangedFlag();
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(map.updateChangedVisibleArea());
	s64 r = state.range(0) / MAP_BLOCKSIZE;
	state.counters["positions"] = (double)((2 * r + 1) * (2 * r + 1) * (2 * r + 1));
}
BENCHMARK(BM_UpdaterIdlePass)->Arg(64)->Arg(160)->Unit(benchmark::kMicrosecond);

// The distance and direction test the renderer makes for every loaded block.
void BM_BlockInView(benchmark::State &state)
{
	v3f cam(13, 57, -21);
	v3f dir = v3f(0.3f, -0.2f, 1).normalize();
	for (auto _ : state) {
		u32 drawn = 0;
		for (s16 z = -10; z <= 10; z++)
		for (s16 y = -5; y <= 5; y++)
		for (s16 x = -10; x <= 10; x++)
			drawn += blockInView(v3s16(x, y, z), cam, dir, 1600, false);
		benchmark::DoNotOptimize(drawn);
	}
	state.SetItemsProcessed(state.iterations() * 21 * 11 * 21);
}
BENCHMARK(BM_BlockInView);

} // namespace
