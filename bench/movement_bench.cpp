// Moving over the world: a scripted ten-minute walk over generated terrain
// counting the stops at 1-node ledges, and building pillars. Simulated
// time at 60 Hz, the player's physics as the game steps them; the figures
// are counters, the wall-clock time only says what the script costs.
#include "debug.h"
#include "environment.h"
#include "game.h"
#include "pillarscript.h"
#include "player.h"
#include "quietstdout.h"
#include "servermap.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace
{

using testutil::TempDir;

const f32 FRAME_S = 1.0f / 60;

struct WalkCounts
{
	int ledge_stops = 0;   // stopped, on the ground, in front of a 1-node ledge
	int other_stops = 0;   // stopped in front of anything else: turned away
	int ledges_up = 0;     // times the ground under the feet rose by a node
	f32 distance = 0;      // nodes walked, horizontally
};

// A player holding the forward key over generated terrain, its heading
// wandering by up to 45 degrees either way. When it stops, it reacts as a
// player does: before a 1-node ledge it jumps, before anything taller it
// turns away. The map generates the blocks round the player as it goes.
class TerrainWalk
{
public:
	explicit TerrainWalk(u64 seed) : m_rng((u32)seed)
	{
		std::filesystem::create_directory(m_tmp / "map");
		m_map = new ServerMap(m_tmp / "map", dummyout, seed);
		m_env.reset(new Environment(m_map, dummyout));
		m_player = new Player(true);
		m_env->addPlayer(m_player);
		m_player->setPosition(v3f(0, surface(0, 0) * BS + BS / 2, 0));
	}

	WalkCounts walk(f32 seconds)
	{
		WalkCounts counts;
		pillarscript::hold(m_receiver, KEY_KEY_W, true);
		std::uniform_real_distribution<f32> heading(-45, 45), turn(90, 180);
		f32 base_yaw = 0, yaw = 0, target = 0, next_heading = 0, cooldown = 0.5f, stopped_for = 0;
		s32 ground = worldToNodePos(m_player->getPosition() - v3f(0, BS / 2, 0)).Y;
		for (f32 t = 0; t < seconds; t += FRAME_S) {
			if (t >= next_heading) {
				target = heading(m_rng);
				next_heading = t + 10;
			}
			yaw += std::max(-20 * FRAME_S, std::min(20 * FRAME_S, base_yaw + target - yaw));
			loadAround();
			v3f before = m_player->getPosition();
			::walk(*m_player, m_receiver, yaw, FRAME_S);
			pillarscript::hold(m_receiver, KEY_SPACE, false);
			m_env->step(FRAME_S);
			v3f moved = m_player->getPosition() - before;
			moved.Y = 0;
			counts.distance += moved.getLength() / BS;

			if (m_player->touching_ground) {
				s32 now = worldToNodePos(m_player->getPosition() - v3f(0, BS / 2, 0)).Y;
				counts.ledges_up += now == ground + 1 ? 1 : 0;
				ground = now;
			}
			// A stop is a tenth of a second on the ground at under a
			// quarter of the walking speed, as a player would notice it.
			cooldown -= FRAME_S;
			bool slow = m_player->touching_ground &&
					moved.getLength() < 0.25f * PLAYER_WALK_SPEED * FRAME_S;
			stopped_for = slow ? stopped_for + FRAME_S : 0;
			if (stopped_for < 0.1f || cooldown > 0)
				continue;
			cooldown = 0.5f;
			stopped_for = 0;
			if (ledgeAhead(yaw)) {
				counts.ledge_stops++;
				pillarscript::hold(m_receiver, KEY_SPACE, true);
			} else {
				counts.other_stops++;
				base_yaw += turn(m_rng);
			}
		}
		pillarscript::hold(m_receiver, KEY_KEY_W, false);
		return counts;
	}

private:
	bool solid(v3s16 p)
	{
		std::optional<MapNode> n = m_map->getNode(p);
		return !n || n->d != MATERIAL_AIR;
	}

	// The node y of the top of the ground at node column (x, z).
	s16 surface(s16 x, s16 z)
	{
		v3s16 column = getNodeBlockPos(v3s16(x, 0, z));
		for (s16 by = 6; by >= -6; by--)
			m_map->getBlock(v3s16(column.X, by, column.Z), true);
		for (s16 y = 6 * MAP_BLOCKSIZE; y > -6 * MAP_BLOCKSIZE; y--)
			if (solid(v3s16(x, (s16)(y - 1), z)) && !solid(v3s16(x, y, z)))
				return (s16)(y - 1);
		return 0;
	}

	void loadAround()
	{
		v3s16 b = getNodeBlockPos(worldToNodePos(m_player->getPosition()));
		for (s16 y = -2; y <= 2; y++)
		for (s16 z = -1; z <= 1; z++)
		for (s16 x = -1; x <= 1; x++)
			m_map->getBlock(v3s16(b.X + x, b.Y + y, b.Z + z), true);
	}

	// A solid node just ahead at the height of the feet, two free above it.
	bool ledgeAhead(f32 yaw)
	{
		f32 a = yaw * core::DEGTORAD;
		v3f probe = m_player->getPosition() +
				v3f(-sin(a), 0, cos(a)) * (PLAYER_HALF_WIDTH + 3) + v3f(0, BS / 2, 0);
		v3s16 n = worldToNodePos(probe);
		return solid(n) && !solid(n + v3s16(0, 1, 0)) && !solid(n + v3s16(0, 2, 0));
	}

	TempDir m_tmp;
	std::mt19937 m_rng;
	ServerMap *m_map;                    // owned by m_env
	std::unique_ptr<Environment> m_env;
	Player *m_player;                    // owned by m_env
	MyEventReceiver m_receiver;
};

void BM_TenMinuteWalk(benchmark::State &state)
{
	QuietStdout quiet;
	WalkCounts total;
	for (auto _ : state) {
		TerrainWalk walk((u64)state.range(0));
		total = walk.walk(600);
	}
	state.counters["ledge_stops"] = total.ledge_stops;
	state.counters["other_stops"] = total.other_stops;
	state.counters["ledges_up"] = total.ledges_up;
	state.counters["nodes_walked"] = total.distance;
}
BENCHMARK(BM_TenMinuteWalk)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

// Twenty pillar nodes, clicking within spread (milliseconds) of the top of
// the jump either way.
void BM_Pillaring(benchmark::State &state)
{
	const int TRIALS = 20;
	int placed = 0, client_refused = 0, server_refused = 0;
	for (auto _ : state) {
		pillarscript::PillarScript script;
		placed = client_refused = server_refused = 0;
		for (int i = 0; i < TRIALS; i++) {
			pillarscript::Trial t = script.trial(i, TRIALS, state.range(0) * 0.001f);
			placed += t.client_ok && t.server_ok && t.landed ? 1 : 0;
			client_refused += t.client_ok ? 0 : 1;
			server_refused += t.client_ok && !t.server_ok ? 1 : 0;
		}
	}
	state.counters["placed_of_20"] = placed;
	state.counters["client_refused"] = client_refused;
	state.counters["server_refused"] = server_refused;
}
BENCHMARK(BM_Pillaring)->Arg(0)->Arg(60)->Arg(120)->Arg(150)->Iterations(1);

} // namespace
