// The real client (null device) against a server that streams blocks
// around the player as fast as the client takes them, unasked: honest
// terrain from the server's own generator, then the checkerboard (every
// other node solid, the most faces a block can have). Each run is a child
// process of its own, and so is its server, so that the peak resident size
// reported is the client's alone. The counters to watch are the two peaks
// and checker_over_terrain. The argument is the seconds the client plays:
// 6 for the attack's first seconds, 40 for where the memory levels off
// (run only the first where the client's memory is not bounded).
#include "blockgrid.h"
#include "client.h"
#include "clientmap.h"
#include "debug.h"
#include "mapblock.h"
#include "player.h"
#include "protocol.h"
#include "servermap.h"
#include "testutil.h"

#include <irrlicht.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Seconds the server streams beyond the client's run, so that it never
// stops first.
const double SERVE_EXTRA_S = 4.0;
// Blocks are streamed in shells of growing distance from the player's
// block, out to this many blocks on each axis (beyond the widest viewing
// range), then again from the nearest.
const s16 STREAM_RADIUS_BLOCKS = 12;
// Reliable block messages the server keeps unacknowledged at most: as many
// as the client takes, never so many that the connection gives the client
// up for its backlog.
const u32 SERVER_WINDOW = 48;
// The widest range the viewing-range controller reaches, nodes.
const s16 WIDEST_RANGE_NODES = 104;
const u64 TERRAIN_SEED = 7;

enum Mode { TERRAIN, CHECKERBOARD };

struct Setup
{
	u16 port;
	f32 eye_y; // world units, over (5, 5) nodes
};

struct Result
{
	double peak_rss_mb = 0;
	u32 blocks_stored = 0;
	u32 blocks_meshed = 0;
	u64 vertices = 0;
	u32 vertices_block_most = 0;
};

// Kilobytes of the named line of /proc/self/status (VmHWM, VmRSS).
long status_kb(const char *name)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	size_t n = std::strlen(name);
	while (std::getline(status, line))
		if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
			return std::stol(line.substr(n + 1));
	return 0;
}

bool read_all(int fd, void *data, size_t size)
{
	u8 *p = (u8 *)data;
	while (size > 0) {
		ssize_t got = read(fd, p, size);
		if (got <= 0)
			return false;
		p += got;
		size -= (size_t)got;
	}
	return true;
}

void write_all(int fd, const void *data, size_t size)
{
	const u8 *p = (const u8 *)data;
	while (size > 0) {
		ssize_t put = write(fd, p, size);
		if (put <= 0)
			return;
		p += put;
		size -= (size_t)put;
	}
}

// Block positions within radius of centre, nearest shell first.
std::vector<v3s16> shells(v3s16 centre, s16 radius)
{
	std::vector<v3s16> list;
	for (s16 d = 0; d <= radius; d++) {
		core::list<v3s16> offsets;
		getFacePositions(offsets, (u16)d);
		for (v3s16 o : offsets)
			list.push_back(centre + o);
	}
	return list;
}

std::vector<SharedBuffer<u8>> checkerboard_blocks(const std::vector<v3s16> &positions)
{
	std::vector<SharedBuffer<u8>> messages;
	for (v3s16 p : positions) {
		MapBlock block(nullptr, p);
		fillCheckerboard(block, MapNode(MATERIAL_STONE));
		messages.push_back(makeBlockData(block, 1));
	}
	return messages;
}

std::vector<SharedBuffer<u8>> terrain_blocks(ServerMap &map, const std::vector<v3s16> &positions)
{
	std::vector<SharedBuffer<u8>> messages;
	for (v3s16 p : positions) {
		MapBlock *block = map.getBlock(p, true);
		if (block != nullptr)
			messages.push_back(makeBlockData(*block, 1));
	}
	return messages;
}

// The server's process: answers the client's init, then streams the
// blocks round the player over and over until `seconds` have passed.
[[noreturn]] void serve(Mode mode, double seconds, int setup_fd)
{
	dout_server_ptr = &dummyout;
	dout_con_ptr = &dummyout;
	sockets_init();
	testutil::TempDir dir;
	v3s16 eye(5, 0, 5);
	std::vector<SharedBuffer<u8>> messages;
	{
		ServerMap map(dir / "map", dummyout, TERRAIN_SEED);
		eye.Y = mode == TERRAIN ? (s16)(map.getGroundHeight(v2s16(eye.X, eye.Z), true) + 2) : 8;
		std::vector<v3s16> positions = shells(getNodeBlockPos(eye), STREAM_RADIUS_BLOCKS);
		messages = mode == TERRAIN ? terrain_blocks(map, positions) : checkerboard_blocks(positions);
	}
	con::Connection con(con::PROTOCOL_ID, 512, 30.0f);
	con.SetTimeoutMs(0);
	con.Serve(0);
	Setup setup{con.GetLocalPort(), eye.Y * BS};
	write_all(setup_fd, &setup, sizeof(setup));
	close(setup_fd);

	auto start = std::chrono::steady_clock::now();
	auto last = start;
	u16 peer = 0;
	size_t next = 0;
	u32 sent = 0;
	std::vector<u8> buf(TOCLIENT_MESSAGE_SIZE_MAX);
	for (;;) {
		auto now = std::chrono::steady_clock::now();
		if (std::chrono::duration<double>(now - start).count() > seconds)
			break;
		con.RunTimeouts(std::chrono::duration<f32>(now - last).count());
		last = now;
		for (;;) {
			con::Event e = con.Receive(buf.data(), (u32)buf.size());
			if (e.type == con::EVENT_NONE)
				break;
			if (e.type == con::EVENT_MESSAGE && e.size >= 2 && readU16(buf.data()) == TOSERVER_INIT &&
					peer == 0) {
				peer = e.peer_id;
				con.Send(peer, 0, makeInitToClient(1), true);
			}
		}
		bool busy = false;
		while (peer != 0 && !messages.empty() && con.GetBacklog(peer, 1).outgoing < SERVER_WINDOW) {
			con.Send(peer, 1, messages[next], true);
			next = (next + 1) % messages.size();
			sent++;
			busy = true;
		}
		if (!busy)
			std::this_thread::sleep_for(std::chrono::microseconds(500));
	}
	_exit(0);
}

// What the client holds within the streamed radius of its camera block.
void count_client(Client &client, v3s16 centre, Result &r)
{
	JMutexAutoLock lock(client.getEnvMutex());
	ClientMap &map = client.getMap();
	for (v3s16 p : shells(centre, STREAM_RADIUS_BLOCKS)) {
		if (map.getBlockNoCreate(p) == nullptr)
			continue;
		r.blocks_stored++;
		scene::SMesh *mesh = map.getMesh(p);
		if (mesh == nullptr)
			continue;
		r.blocks_meshed++;
		u32 v = 0;
		for (u32 b = 0; b < mesh->getMeshBufferCount(); b++)
			v += mesh->getMeshBuffer(b)->getVertexCount();
		r.vertices += v;
		r.vertices_block_most = std::max(r.vertices_block_most, v);
	}
}

// The client's process: joins, then runs like the game loop (steps, the
// camera at the player's eyes, a frame drawn) for `seconds`.
void play(Mode mode, double seconds, Result &r)
{
	int setup_pipe[2];
	if (pipe(setup_pipe) != 0)
		return;
	pid_t server = fork();
	if (server == 0) {
		close(setup_pipe[0]);
		serve(mode, seconds + SERVE_EXTRA_S, setup_pipe[1]);
	}
	close(setup_pipe[1]);
	Setup setup;
	if (server < 0 || !read_all(setup_pipe[0], &setup, sizeof(setup)))
		return;
	close(setup_pipe[0]);

	dout_client_ptr = &dummyout;
	dout_con_ptr = &dummyout;
	sockets_init();
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	{
		Client client(device);
		client.getViewRange().set({WIDEST_RANGE_NODES, WIDEST_RANGE_NODES, false});
		client.connect(Address(127, 0, 0, 1, setup.port));
		const v3f eye(5 * BS, setup.eye_y, 5 * BS);
		const v3f dir = v3f(1, -0.3f, 0.6f).normalize();
		auto start = std::chrono::steady_clock::now();
		auto last = start;
		bool joined = false;
		for (;;) {
			auto now = std::chrono::steady_clock::now();
			f32 dtime = std::chrono::duration<f32>(now - last).count();
			last = now;
			if (!joined && client.connectedAndInitialized()) {
				joined = true;
				start = now;
			}
			if (std::chrono::duration<double>(now - start).count() > (joined ? seconds : 10.0))
				break;
			client.getLocalPlayer()->setPosition(eye);
			client.updateCamera(eye, dir);
			client.step(dtime);
			client.getMap().renderMap(device->getVideoDriver());
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		count_client(client, getNodeBlockPos(worldToNodePos(eye)), r);
		r.peak_rss_mb = status_kb("VmHWM") / 1024.0;
	}
	device->drop();
	kill(server, SIGTERM);
	waitpid(server, nullptr, 0);
}

Result run_in_child(Mode mode, double seconds)
{
	Result r;
	int result_pipe[2];
	if (pipe(result_pipe) != 0)
		return r;
	pid_t child = fork();
	if (child == 0) {
		close(result_pipe[0]);
		Result mine;
		play(mode, seconds, mine);
		write_all(result_pipe[1], &mine, sizeof(mine));
		_exit(0);
	}
	close(result_pipe[1]);
	if (child > 0) {
		read_all(result_pipe[0], &r, sizeof(r));
		waitpid(child, nullptr, 0);
	}
	close(result_pipe[0]);
	return r;
}

void BM_HostileServer(benchmark::State &state)
{
	Result terrain, checker;
	for (auto _ : state) {
		terrain = run_in_child(TERRAIN, (double)state.range(0));
		checker = run_in_child(CHECKERBOARD, (double)state.range(0));
	}
	auto put = [&](const char *prefix, const Result &r) {
		std::string p(prefix);
		state.counters[p + "_peak_rss_MB"] = r.peak_rss_mb;
		state.counters[p + "_stored"] = r.blocks_stored;
		state.counters[p + "_meshed"] = r.blocks_meshed;
		state.counters[p + "_vertices"] = (double)r.vertices;
		state.counters[p + "_block_vertices_most"] = r.vertices_block_most;
	};
	put("terrain", terrain);
	put("checker", checker);
	state.counters["checker_over_terrain"] =
			terrain.peak_rss_mb > 0 ? checker.peak_rss_mb / terrain.peak_rss_mb : 0;
}
BENCHMARK(BM_HostileServer)->Arg(6)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
