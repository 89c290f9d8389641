#include "loadbot.h"

#include "botclient.h"
#include "clientmap.h"
#include "debug.h"
#include "map.h"
#include "mapnode.h"
#include "player.h"
#include "protocol.h"

#include <getopt.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

namespace loadbot
{

namespace
{

// A bot's frame: how often its client is stepped, seconds.
const f32 FRAME_S = 1.0f / 30;
// An edit not back after this long counts as lost, seconds.
const f32 EDIT_GIVE_UP_S = 20.0f;
// Edits a bot keeps on the way at once.
const size_t EDITS_IN_FLIGHT_MAX = 16;
// Bots per worker thread when the caller does not choose.
const u32 BOTS_PER_THREAD = 10;

} // namespace

f32 percentile(std::vector<f32> values, f32 q)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	size_t at = (size_t)(q * (f32)(values.size() - 1) + 0.5f);
	return values[std::min(at, values.size() - 1)];
}

Summary summarize(const std::vector<BotStats> &bots)
{
	Summary s;
	s.clients = (u32)bots.size();
	std::vector<f32> handshakes, rtts, chat_rtts;
	for (const BotStats &b : bots) {
		s.connected += b.connected ? 1 : 0;
		s.timed_out += b.timed_out ? 1 : 0;
		if (b.handshake_s >= 0)
			handshakes.push_back(b.handshake_s);
		s.blocks += b.blocks;
		s.edits_sent += b.edits_sent;
		s.edits_seen += b.edits_seen;
		rtts.insert(rtts.end(), b.edit_rtt_s.begin(), b.edit_rtt_s.end());
		s.resends += b.resends;
		s.message_bytes += b.message_bytes;
		s.position_bytes += b.position_bytes;
		s.chats_sent += b.chats_sent;
		s.chats_back += (u32)b.chat_rtt_s.size();
		s.chats_heard += b.chats_heard;
		chat_rtts.insert(chat_rtts.end(), b.chat_rtt_s.begin(), b.chat_rtt_s.end());
	}
	s.handshake_median_s = percentile(handshakes, 0.5f);
	s.handshake_p99_s = percentile(handshakes, 0.99f);
	s.handshake_max_s = percentile(handshakes, 1.0f);
	s.edit_rtt_median_s = percentile(rtts, 0.5f);
	s.edit_rtt_p99_s = percentile(rtts, 0.99f);
	s.edit_rtt_max_s = percentile(rtts, 1.0f);
	s.chat_rtt_median_s = percentile(chat_rtts, 0.5f);
	s.chat_rtt_p99_s = percentile(chat_rtts, 0.99f);
	s.chat_rtt_max_s = percentile(chat_rtts, 1.0f);
	return s;
}

// One headless client. Its client is touched by one thread at a time: the swarm's worker during a pass, the controlling thread between
// passes. The controlling thread may read the figures and the map while
// the swarm runs on its own: m_mutex guards a pass against those reads.
class Bot
{
public:
	struct Edit
	{
		v3s16 p;
		u8 material; // what the node is once the edit is applied
		f32 sent_at; // bot clock, seconds
	};

	Bot(u32 index, u32 count, const Options &options)
		: m_index(index), m_count(count), m_options(options)
	{
	}

	~Bot() { stop(); }

	// Worker thread: makes the client and connects.
	void start(Address server)
	{
		std::string name = "loadbot" + std::to_string(m_index);
		m_client = m_options.full_client ? make_full_client(name) : make_light_client(name);
		m_spawn = m_client->position();
		m_home_block = getNodeBlockPos(worldToNodePos(m_spawn));
		m_angle = 2 * core::PI * (f32)m_index / (f32)std::max<u32>(m_count, 1);
		const s16 r = m_options.fetch_radius;
		for (s16 d = 0; d <= r; d++) {
			core::list<v3s16> shell;
			getFacePositions(shell, (u16)d);
			for (auto i = shell.begin(); i != shell.end(); i++)
				m_home.push_back(m_home_block + *i);
		}
		m_wanted = m_home;
		chooseEditColumns();
		// The bots' edits spread evenly over each period instead of all
		// coming at once.
		if (m_options.edit_rate > 0)
			m_edit_timer = (f32)m_index / (f32)std::max<u32>(m_count, 1) / m_options.edit_rate;
		if (m_options.chat_rate > 0)
			m_chat_timer = (f32)m_index / (f32)std::max<u32>(m_count, 1) / m_options.chat_rate;
		// So are their frames: game clients are not stepped in step with
		// one another, and a pass in which every bot stepped its world at
		// once would hold back what all the others receive.
		// The head start makes the first frame come sooner, not longer.
		m_frame_head_start = FRAME_S * (f32)m_index / (f32)std::max<u32>(m_count, 1);
		m_frame_time = m_frame_head_start;
		m_client->connect(server);
		m_socket = m_client->socketHandle();
	}

	// Ends the client (its threads and its session).
	void stop() { m_client.reset(); }

	void pass(f32 dtime, bool editing, bool chatting)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_client == nullptr || m_stats.timed_out)
			return;
		m_clock += dtime;
		m_frame_time += dtime;
		// A game client steps once a frame: its world (every player's
		// movement) costs per step, and hundreds of bots share the
		// machine. Between frames it only receives, so acknowledgements
		// and edits are not held back.
		if (m_frame_time >= FRAME_S) {
			f32 frame = m_frame_time - m_frame_head_start;
			m_frame_time = 0;
			m_frame_head_start = 0;
			m_client->frame(frame);
			walk(frame);
		} else {
			m_client->receive();
		}
		if (m_client->lost()) {
			m_stats.timed_out = true;
			return;
		}
		if (!m_stats.connected) {
			if (!m_client->ready())
				return;
			m_stats.connected = true;
			m_stats.handshake_s = m_clock;
		}
		// Kept once the session is gone, with its peer.
		m_stats.resends = std::max(m_stats.resends, m_client->resends());
		m_stats.message_bytes = m_client->messageBytes();
		m_stats.position_bytes = m_client->positionBytes();
		fetch();
		checkEdits();
		if (editing && m_options.edit_rate > 0)
			edit(dtime);
		listen();
		// Once the bot holds its home, as its edits wait for it: the lines
		// are timed in play, not in the crowd's arrival.
		if (chatting && m_options.chat_rate > 0 && homeLocked())
			chat(dtime);
	}

	BotStats stats()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_stats;
	}
	std::vector<Edit> edits()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_edits;
	}

	bool home()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return homeLocked();
	}

	// Whether this bot's map holds `material` at p (false when unloaded).
	bool shows(v3s16 p, u8 material)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return showsLocked(p, material);
	}

	// Seconds until the bot's next frame is due (0 or less: now). Before
	// it, a bot that received nothing has nothing to do. The thread that
	// passes the bot only.
	f32 untilFrame() const { return FRAME_S - m_frame_time; }

	// The descriptor of the client's socket, -1 before start; fixed from
	// then on, so read without the lock.
	int socketHandle() const { return m_socket; }

	bool alive()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_client != nullptr && !m_stats.timed_out;
	}

private:
	// With m_mutex held.
	bool homeLocked()
	{
		if (!m_stats.connected)
			return false;
		if (m_home_done)
			return true;
		for (v3s16 p : m_home)
			if (!m_loaded.count(p))
				return false;
		// Blocks once counted are never uncounted: the answer stays.
		m_home_done = true;
		return true;
	}

	// With m_mutex held.
	bool showsLocked(v3s16 p, u8 material)
	{
		if (m_client == nullptr)
			return false;
		std::optional<MapNode> n = m_client->getNode(p);
		return n && n->d == material;
	}

	// Follows a point that goes round the spawn at walking speed.
	void walk(f32 dtime)
	{
		const f32 radius = std::max(m_options.walk_radius, 1.0f) * BS;
		m_angle += dtime * PLAYER_WALK_SPEED / radius;
		v3f target = m_spawn + v3f(std::cos(m_angle), 0, std::sin(m_angle)) * radius;
		v3f pos = m_client->position();
		v3f to = target - pos;
		to.Y = 0;
		f32 distance = to.getLength();
		v3f along = distance > 1.0f ? to / distance * PLAYER_WALK_SPEED : v3f(0, 0, 0);
		// Stuck against a step: jump, as a player would.
		bool stuck = dtime > 0 && (pos - m_last_pos).getLength() < 0.01f * PLAYER_WALK_SPEED * dtime;
		m_client->steer(along, stuck && distance > 1.0f);
		m_last_pos = pos;

		v3s16 block = getNodeBlockPos(worldToNodePos(pos));
		if (block != m_fetch_centre) {
			m_fetch_centre = block;
			m_wanted = m_home;
			for (s16 d = 0; d <= m_options.fetch_radius; d++) {
				core::list<v3s16> shell;
				getFacePositions(shell, (u16)d);
				for (auto i = shell.begin(); i != shell.end(); i++)
					m_wanted.push_back(block + *i);
			}
			m_asked_all = false;
		}
	}

	// Counts what arrived and asks for what is missing, nearest first,
	// as long as the client takes requests.
	void fetch()
	{
		for (auto i = m_requested.begin(); i != m_requested.end();) {
			if (m_client->hasBlock(*i)) {
				m_loaded.insert(*i);
				m_stats.blocks++;
				i = m_requested.erase(i);
			} else if (!m_client->requested(*i)) {
				// The client's own history forgot it: ask again.
				i = m_requested.erase(i);
				m_asked_all = false;
			} else {
				++i;
			}
		}
		// A bot passes on every datagram: the wanted blocks are looked
		// through again only when something may be left to ask for.
		if (m_asked_all)
			return;
		// The client itself keeps its unanswered requests within what a
		// server keeps waiting.
		for (v3s16 p : m_wanted) {
			if (m_loaded.count(p) || m_requested.count(p) || !blockPosInRange(p))
				continue;
			if (!m_client->fetch(p))
				return;
			if (!m_client->requested(p))
				return; // the client holds requests back for now
			m_requested.insert(p);
		}
		m_asked_all = true;
	}

	// The k-th node this bot edits: its columns of the home area, each
	// from the bottom up, in turn. Low down most nodes are dark stone,
	// whose removal costs every client little relighting; an edit in the
	// sunlit air relights whole columns on every client.
	v3s16 editPosition(u32 k)
	{
		const s32 side = homeSide();
		size_t column = (m_index + (u64)(k / side) * m_count) % m_edit_columns.size();
		return m_edit_columns[column] + v3s16(0, (s16)(k % side), 0);
	}

	// Nodes along each side of the home area.
	s32 homeSide() const { return (2 * m_options.fetch_radius + 1) * MAP_BLOCKSIZE; }

	// The bottom node of each column of the home area that edits may use:
	// those away from the circles the bots walk, since neither the client
	// nor the server places a node inside a player. When the walks cover
	// the whole area, every column.
	void chooseEditColumns()
	{
		const s16 r = m_options.fetch_radius;
		const s32 side = homeSide();
		v3s16 origin = (m_home_block - v3s16(r, r, r)) * MAP_BLOCKSIZE;
		v3s16 spawn = worldToNodePos(m_spawn);
		const f32 clear = m_options.walk_radius + 3;
		std::vector<v3s16> all;
		for (s32 z = 0; z < side; z++)
		for (s32 x = 0; x < side; x++) {
			v3s16 bottom = origin + v3s16((s16)x, 0, (s16)z);
			all.push_back(bottom);
			f32 dx = bottom.X - spawn.X, dz = bottom.Z - spawn.Z;
			if (dx * dx + dz * dz >= clear * clear)
				m_edit_columns.push_back(bottom);
		}
		if (m_edit_columns.empty())
			m_edit_columns = all;
	}

	void edit(f32 dtime)
	{
		m_edit_timer += dtime;
		f32 period = 1.0f / m_options.edit_rate;
		if (m_edit_timer < period || m_in_flight.size() >= EDITS_IN_FLIGHT_MAX)
			return;
		m_edit_timer = std::fmod(m_edit_timer, period);
		v3s16 p = editPosition(m_next_edit);
		std::optional<MapNode> n = m_client->getNode(p);
		if (!n)
			return; // not here yet; the next pass tries again
		m_next_edit++;
		Edit e{p, MATERIAL_STONE, m_clock};
		if (n->d == MATERIAL_AIR) {
			m_client->addNode(p, MapNode(MATERIAL_STONE));
		} else {
			e.material = MATERIAL_AIR;
			m_client->removeNode(p);
		}
		m_edits.push_back(e);
		m_in_flight.push_back(e);
		m_stats.edits_sent++;
	}

	void checkEdits()
	{
		for (auto i = m_in_flight.begin(); i != m_in_flight.end();) {
			if (showsLocked(i->p, i->material)) {
				m_stats.edits_seen++;
				m_stats.edit_rtt_s.push_back(m_clock - i->sent_at);
				i = m_in_flight.erase(i);
			} else if (m_clock - i->sent_at > EDIT_GIVE_UP_S) {
				i = m_in_flight.erase(i);
			} else {
				++i;
			}
		}
	}

	// Speaks a line that names this bot and the message's number.
	void chat(f32 dtime)
	{
		m_chat_timer += dtime;
		f32 period = 1.0f / m_options.chat_rate;
		if (m_chat_timer < period)
			return;
		m_chat_timer = std::fmod(m_chat_timer, period);
		std::string text = "loadbot " + std::to_string(m_index) + " " +
				std::to_string(m_chats_sent_at.size());
		if (!m_client->sendChat(text))
			return;
		m_chats_sent_at.push_back(m_clock);
		m_stats.chats_sent++;
	}

	// Times this bot's own lines as the server relays them back, and
	// counts the other bots'.
	void listen()
	{
		for (const ChatMessage &line : m_client->takeChatLines()) {
			unsigned index = 0, number = 0;
			if (line.kind != CHAT_MESSAGE ||
					std::sscanf(line.text.c_str(), "loadbot %u %u", &index, &number) != 2)
				continue;
			if (index != m_index)
				m_stats.chats_heard++;
			else if (number < m_chats_sent_at.size())
				m_stats.chat_rtt_s.push_back(m_clock - m_chats_sent_at[number]);
		}
	}

	std::mutex m_mutex;
	u32 m_index, m_count;
	Options m_options;
	std::unique_ptr<BotClient> m_client;
	std::atomic<int> m_socket{-1};

	f32 m_clock = 0; // seconds handed to this bot since it connected
	f32 m_frame_time = 0; // seconds since the client was last stepped
	f32 m_frame_head_start = 0; // added to the first frame's time only
	BotStats m_stats;

	v3f m_spawn;
	v3f m_last_pos;
	f32 m_angle = 0;
	v3s16 m_home_block;
	v3s16 m_fetch_centre = v3s16(-32768, -32768, -32768);
	std::vector<v3s16> m_home;   // the area every bot fetches first
	std::vector<v3s16> m_wanted; // the home area, then round the player
	bool m_asked_all = false;    // every wanted block is loaded or asked for
	bool m_home_done = false;    // every home block is loaded
	std::set<v3s16> m_requested; // asked for, not arrived
	std::set<v3s16> m_loaded;

	std::vector<v3s16> m_edit_columns; // bottom nodes of the columns edits go to
	f32 m_edit_timer = 0;
	u32 m_next_edit = 0;
	std::vector<Edit> m_edits;     // every edit made, oldest first
	std::vector<Edit> m_in_flight; // made, not seen back yet

	f32 m_chat_timer = 0;
	std::vector<f32> m_chats_sent_at; // bot clock, by message number
};

// Worker threads that run one job over every bot, each over its own share,
// and wait for one another at the end of it.
class Swarm::Workers
{
public:
	Workers(std::vector<std::unique_ptr<Bot>> &bots, u32 count) : m_bots(bots)
	{
		for (u32 w = 0; w < count; w++)
			m_threads.emplace_back([this, w, count] { loop(w, count); });
	}

	~Workers()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_stopping = true;
		}
		m_start.notify_all();
		for (std::thread &t : m_threads)
			t.join();
	}

	// Runs job on every bot; returns when all are done. The first
	// exception a job threw is thrown here.
	void run(const std::function<void(Bot &)> &job)
	{
		runShares([&job](const std::vector<Bot *> &share) {
			for (Bot *bot : share)
				job(*bot);
		});
	}

	// Runs job once on each worker with its share of the bots; returns
	// when all are done, throwing the first exception a job threw.
	void runShares(const std::function<void(const std::vector<Bot *> &)> &job)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_job = job;
		m_done = 0;
		m_error = nullptr;
		m_generation++;
		m_start.notify_all();
		m_finished.wait(lock, [this] { return m_done == m_threads.size(); });
		if (m_error)
			std::rethrow_exception(m_error);
	}

private:
	void loop(u32 w, u32 count)
	{
		std::vector<Bot *> share;
		for (size_t i = w; i < m_bots.size(); i += count)
			share.push_back(m_bots[i].get());
		u64 seen = 0;
		for (;;) {
			std::function<void(const std::vector<Bot *> &)> job;
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				m_start.wait(lock, [&] { return m_stopping || m_generation != seen; });
				if (m_stopping)
					return;
				seen = m_generation;
				job = m_job;
			}
			std::exception_ptr error;
			try {
				job(share);
			} catch (...) {
				error = std::current_exception();
			}
			std::lock_guard<std::mutex> lock(m_mutex);
			if (error && !m_error)
				m_error = error;
			if (++m_done == m_threads.size())
				m_finished.notify_one();
		}
	}

	std::vector<std::unique_ptr<Bot>> &m_bots;
	std::vector<std::thread> m_threads;
	// Guards everything below; the job is handed out by generation.
	std::mutex m_mutex;
	std::condition_variable m_start, m_finished;
	std::function<void(const std::vector<Bot *> &)> m_job;
	u64 m_generation = 0;
	size_t m_done = 0;
	bool m_stopping = false;
	std::exception_ptr m_error;
};

Swarm::Swarm(const Options &options, Address server) : m_options(options)
{
	for (u32 i = 0; i < options.clients; i++)
		m_bots.emplace_back(new Bot(i, options.clients, options));
	u32 threads = options.threads;
	if (threads == 0) {
		u32 cores = std::max(1u, std::thread::hardware_concurrency());
		threads = std::min(cores, (options.clients + BOTS_PER_THREAD - 1) / BOTS_PER_THREAD);
	}
	threads = std::max(1u, std::min(threads, std::max(1u, options.clients)));
	m_workers.reset(new Workers(m_bots, threads));
	m_editing = options.edit_rate > 0;
	m_chatting = options.chat_rate > 0;
	m_workers->run([server](Bot &bot) { bot.start(server); });
}

Swarm::~Swarm()
{
	stopRunning();
	m_workers.reset();
	// A client's threads take up to a second to notice that they should
	// end: all bots end at once, each on a thread of its own, so that the
	// waits overlap. Nothing is shared between two bots.
	std::vector<std::thread> enders;
	for (std::unique_ptr<Bot> &bot : m_bots) {
		Bot *b = bot.get();
		enders.emplace_back([b] { b->stop(); });
	}
	for (std::thread &t : enders)
		t.join();
}

void Swarm::step(f32 dtime)
{
	assert(!m_running);
	bool editing = m_editing, chatting = m_chatting;
	m_workers->run([dtime, editing, chatting](Bot &bot) { bot.pass(dtime, editing, chatting); });
}

void Swarm::startRunning(f32 pause_s)
{
	assert(!m_running);
	m_running = true;
	m_run_error = nullptr;
	m_runner = std::thread([this, pause_s] {
		try {
			m_workers->runShares([this, pause_s](const std::vector<Bot *> &share) {
				runShare(share, pause_s);
			});
		} catch (...) {
			m_run_error = std::current_exception();
		}
	});
}

void Swarm::runShare(const std::vector<Bot *> &share, f32 pause_s)
{
	typedef std::chrono::steady_clock Clock;
	const Clock::duration pause = std::chrono::duration_cast<Clock::duration>(
			std::chrono::duration<f32>(pause_s));
	const int pause_ms = std::max(1, (int)std::lround(pause_s * 1000));
	// Each bot has its turn as soon as anything arrives for it, as a game
	// client wakes for it, and at least every pause; a bot that is gone is
	// not waited for.
	std::vector<pollfd> sockets;
	std::vector<Clock::time_point> last;
	for (Bot *bot : share) {
		sockets.push_back(pollfd{bot->socketHandle(), POLLIN, 0});
		last.push_back(Clock::now());
	}
	try {
		while (m_running) {
			if (poll(sockets.data(), sockets.size(), pause_ms) < 0 && errno != EINTR)
				std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
			bool editing = m_editing, chatting = m_chatting;
			for (size_t i = 0; i < share.size(); i++) {
				Clock::time_point now = Clock::now();
				// A pass for every bot every pause would cost more than
				// everything else the bots do.
				bool heard = (sockets[i].revents & (POLLIN | POLLERR)) != 0;
				if (!heard && (now - last[i] < pause ||
						std::chrono::duration<f32>(now - last[i]).count() < share[i]->untilFrame()))
					continue;
				share[i]->pass(std::chrono::duration<f32>(now - last[i]).count(), editing,
						chatting);
				last[i] = now;
				if (!share[i]->alive())
					sockets[i].fd = -1;
			}
		}
	} catch (...) {
		// The other workers stop too, so that stopRunning can throw it.
		m_running = false;
		throw;
	}
}

void Swarm::stopRunning()
{
	if (!m_running)
		return;
	m_running = false;
	m_runner.join();
	if (m_run_error)
		std::rethrow_exception(m_run_error);
}

void Swarm::setEditing(bool on)
{
	m_editing = on;
}

void Swarm::setChatting(bool on)
{
	m_chatting = on;
}

std::vector<BotStats> Swarm::stats()
{
	std::vector<BotStats> all;
	for (std::unique_ptr<Bot> &bot : m_bots)
		all.push_back(bot->stats());
	return all;
}

bool Swarm::allHome()
{
	for (std::unique_ptr<Bot> &bot : m_bots)
		if (!bot->home())
			return false;
	return true;
}

u32 Swarm::editsMade()
{
	u32 n = 0;
	for (std::unique_ptr<Bot> &bot : m_bots)
		n += (u32)bot->edits().size();
	return n;
}

u32 Swarm::missingEdits()
{
	// The latest edit of each position decides what it must show.
	std::map<v3s16, u8> expected;
	for (std::unique_ptr<Bot> &bot : m_bots)
		for (const Bot::Edit &e : bot->edits())
			expected[e.p] = e.material;
	u32 missing = 0;
	for (std::unique_ptr<Bot> &bot : m_bots) {
		if (!bot->alive())
			continue;
		for (auto &[p, material] : expected)
			missing += bot->shows(p, material) ? 0 : 1;
	}
	return missing;
}

std::string bad_value_error(const ::option *longopts, int val, const char *value)
{
	const option *o = longopts;
	while (o->name != nullptr && o->val != val)
		o++;
	return std::string("bad value for --") + (o->name != nullptr ? o->name : "?") + ": " + value;
}

bool no_words_left(int argc, char **argv, std::string &error)
{
	if (optind < argc) {
		error = std::string("unexpected argument: ") + argv[optind];
		return false;
	}
	return true;
}

int run_quietly(const char *tool, int failure_status, const std::function<int(std::ostream &)> &body)
{
	std::ostream out(std::cout.rdbuf());
	DiscardBuffer discard;
	std::cout.rdbuf(&discard);
	prepare_process();
	int status;
	try {
		status = body(out);
	} catch (BaseException &e) {
		out << tool << ": " << e.what() << std::endl;
		status = failure_status;
	}
	std::cout.rdbuf(out.rdbuf());
	return status;
}

void prepare_process()
{
	sockets_init();
	dout_client_ptr = &dummyout;
}

} // namespace loadbot
