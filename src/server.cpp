#include "server.h"

#include "debug.h"
#include "map.h"
#include "player.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <vector>

#include <poll.h>
#include <sstream>

namespace
{

// Periods of the server thread's tasks, seconds.
const f32 PLAYER_POSITIONS_PERIOD_S = 0.2f;
const f32 PLAYER_INFO_PERIOD_S = 10.0f;
// A newcomer's name goes out at most this long after it came, seconds,
// and no sooner: a crowd that joins together costs one list every so
// often, not one per newcomer to each of them.
const f32 PLAYER_INFO_JOIN_PERIOD_S = 0.5f;
const f32 SAVE_PERIOD_S = 60.0f;

const u32 RECEIVE_BUFFER_SIZE = 10000;
// Milliseconds the server thread waits for a datagram when none is waiting.
const int RECEIVE_WAIT_MS = 50;

// A block goes to a peer only while fewer reliable datagrams than this wait
// unacknowledged for it (a version 1 block is 17): enough to keep a fast
// client busy, while a slow one gets its blocks as fast as it takes them
// and its edits and positions never queue behind a mountain of block data.
const u32 BLOCK_SEND_QUEUE_MAX_DATAGRAMS = 40;
// And only while fewer than this wait for all peers together. Every one
// of them comes back as an acknowledgement into the server's own socket,
// where an edit or a request that arrives waits behind them: with hundreds
// of clients the per-peer bound alone let thousands queue there (200 ms),
// and the socket overflowed and dropped them into resends. This many keep
// the server busy with clients a few milliseconds away, and an edit waits
// behind them for some 10 ms at most.
const u32 BLOCK_SEND_QUEUE_TOTAL_MAX_DATAGRAMS = 1024;
// A list of all players goes to a peer only while fewer reliable datagrams
// than this wait for it: one list of a thousand players and its blocks.
const u32 LIST_SEND_QUEUE_MAX_DATAGRAMS = 64;
// Requests that may wait per peer; beyond it a request is dropped (the
// client asks again once its own request history forgets it).
const size_t BLOCK_REQUESTS_QUEUED_MAX = 512;
// Blocks made and sent per SendQueuedBlocks call, so that generating
// terrain delays the messages of other clients by a bounded amount.
const u32 BLOCKS_PER_PASS_MAX = 8;
// Peers with waiting requests looked at per call, served or not: the call
// runs once per message, and hundreds of peers whose queues are full would
// otherwise each be looked at every time. The next call goes on from the
// last one looked at.
const u32 BLOCK_QUEUES_LOOKED_AT_PER_PASS_MAX = 32;
// How often stop looks whether the thread has ended, milliseconds.
const int STOP_POLL_MS = 100;
// The connection's clocks advance at most this much per pass of the thread:
// a stall of the server itself (a long save or generation) is no silence of
// its peers, whose datagrams wait in the socket meanwhile.
const f32 TIMEOUTS_DTIME_MAX_S = 1.0f;
// New sectors (generated, or loaded from disk) that one peer's requests may
// cost: a burst, then so many per second of step time. A player who joins
// or walks needs far fewer; requests beyond it wait in the peer's queue, and
// edits that would need one are refused.
const f32 NEW_SECTORS_PEER_BURST = 64.0f;
const f32 NEW_SECTORS_PER_PEER_PER_S = 16.0f;
// Node edits one player may make: a burst, then so many per second of step
// time. Every edit is stored and sent to every player, so one player's rate
// is everyone's traffic. Building by hand stays far below it, and so does
// the load tool's fastest bot (100 a second); edits beyond it are refused.
const f32 EDITS_PEER_BURST = 200.0f;
const f32 EDITS_PER_PEER_PER_S = 100.0f;
// Chat messages one player may send: a burst, then so many per second of
// step time. Every message goes to every player; a person typing stays far
// below it. Messages refused for their text count too.
const f32 CHAT_PEER_BURST = 5.0f;
const f32 CHAT_PER_PEER_PER_S = 1.0f;
// The player list with round trips goes out this often besides when
// someone comes or goes, seconds: the round trips change on their own.
const f32 PLAYER_LIST_PERIOD_S = 5.0f;
// How often the clock is told to those that follow it, seconds: their own
// clocks run on meanwhile, and a lost report is made good by the next.
const f32 TIME_OF_DAY_PERIOD_S = 5.0f;

// What a player is told when its message is not relayed.
const char *const CHAT_TOO_FAST = "You are sending messages too fast; please wait a moment.";
const char *const CHAT_TOO_LONG = "Your message was not sent: it is longer than 256 bytes.";
const char *const CHAT_NOT_UTF8 = "Your message was not sent: it is not valid UTF-8 text.";
const char *const CHAT_NOT_OPERATOR =
		"Commands are for the server's operators; your line was not sent.";

// A player's name as chat lines carry it. Names come from TOSERVER_INIT as
// any bytes; printed raw, one could drive the operator's terminal.
std::string chat_name(Player *player)
{
	return displayableText(player->getName(), PLAYERNAME_SIZE - 1);
}

} // namespace

void *ServerThread::Thread()
{
	ThreadStarted();
	while (getRun()) {
		try {
			m_server->AsyncRunStep();
			m_server->SendQueuedBlocks();
			if (!m_server->Receive())
				m_server->waitForDatagrams();
		} catch (std::exception &e) {
			dout_server << log_prefix() << "ServerThread: Some exception: " << e.what() << std::endl;
		}
	}
	return nullptr;
}

void PlayerInfo::PrintLine(std::ostream *s) const
{
	(*s) << id << ": \"" << name << "\" (" << position.X << "," << position.Y << ","
			<< position.Z << ") ";
	address.print(s);
	(*s) << " avg_rtt=" << avg_rtt << std::endl;
}

u32 PIChecksum(core::list<PlayerInfo> &list)
{
	u32 checksum = 1;
	u32 multiplier = 10;
	for (const PlayerInfo &info : list) {
		checksum = (checksum + (info.id + 1) * multiplier) ^ 0x435aafcd;
		multiplier *= 10;
	}
	return checksum;
}

Server::Server(const std::string &mapdir)
	: Server(mapdir, std::optional<u16>(), std::nullopt, nullptr)
{
}

Server::Server(const std::string &mapdir, u16 port, std::optional<u64> seed)
	: Server(mapdir, std::optional<u16>(port), seed, nullptr)
{
}

Server::Server(const std::string &mapdir, u16 port, std::unique_ptr<Transport> transport,
		std::optional<u64> seed)
	: Server(mapdir, std::optional<u16>(port), seed, std::move(transport))
{
}

Server::Server(const std::string &mapdir, std::optional<u16> port, std::optional<u64> seed,
		std::unique_ptr<Transport> transport)
	: m_con(con::PROTOCOL_ID, 512, 20.0f,
			transport != nullptr ? std::move(transport) : std::make_unique<UDPSocket>()),
	  m_env(bindAndOpenMap(mapdir, port, seed), dout_server),
	  m_map(static_cast<ServerMap *>(&m_env.getMap())),
	  m_loader(m_map),
	  m_sector_budget(NEW_SECTORS_PEER_BURST, NEW_SECTORS_PER_PEER_PER_S),
	  m_edit_budget(EDITS_PEER_BURST, EDITS_PER_PEER_PER_S),
	  m_chat_budget(CHAT_PEER_BURST, CHAT_PER_PEER_PER_S),
	  m_warnings(&dout_server_ptr),
	  m_thread(this),
	  m_bans(mapdir + "/" + BAN_FILE_NAME),
	  m_operators(mapdir + "/" + OPERATOR_FILE_NAME),
	  m_accounts(mapdir)
{
	m_time.set({m_map->getStoredTimeOfDay().value_or(TIME_OF_DAY_MORNING), DAY_LENGTH_DEFAULT_S});
	m_map->setTimeOfDay(m_time.get().time);
	if (m_accounts.loadError())
		dout_server << log_prefix() << "ERROR: Server: the accounts in " << mapdir << "/"
				<< ACCOUNTS_FILE_NAME << " could not be read: " << *m_accounts.loadError()
				<< "; every player is refused" << std::endl;
	if (m_bans.loadError())
		dout_server << log_prefix() << "ERROR: Server: the bans in " << mapdir << "/"
				<< BAN_FILE_NAME << " could not be read: " << *m_bans.loadError()
				<< "; no name is banned" << std::endl;
	if (m_operators.loadError())
		dout_server << log_prefix() << "ERROR: Server: the operators in " << mapdir << "/"
				<< OPERATOR_FILE_NAME << " could not be read: " << *m_operators.loadError()
				<< "; nobody runs commands from chat" << std::endl;
}

ServerMap *Server::bindAndOpenMap(const std::string &mapdir, std::optional<u16> port,
		std::optional<u64> seed)
{
	// No other thread exists yet, and m_con is built (it is declared first).
	if (port) {
		m_con.Serve(*port);
		m_bound = true;
	}
	return new ServerMap(mapdir, dout_server, seed);
}

Server::~Server()
{
	stop();
	disconnectPeers();
}

void Server::disconnectPeers()
{
	// The players hear of it now instead of after their time-out.
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	for (const auto &[peer_id, session] : m_sessions)
		sayWhySessionEnds(peer_id, session.extensions, SERVER_STOPPED_REASON);
	m_con.Disconnect();
}

// Called with m_con_mutex held.
void Server::sayWhySessionEnds(u16 peer_id, u8 extensions, const std::string &why)
{
	if ((extensions & INIT_EXT_REFUSAL) == 0)
		return;
	// Unreliable, as the disconnect after it: a session that ends has no
	// time for resends, so two copies stand in for them.
	SharedBuffer<u8> data = makeRefused(displayableText(why));
	for (int i = 0; i < 2; i++)
		m_con.Send(peer_id, 0, data, false);
}

// Called with m_con_mutex held.
bool Server::endSession(u16 peer_id, u8 extensions, const std::string &why)
{
	sayWhySessionEnds(peer_id, extensions, why);
	return m_con.DisconnectPeer(peer_id);
}

void Server::start(u16 port)
{
	if (m_thread.IsRunning())
		stop();
	u16 bound_port;
	{
		JMutexAutoLock lock(m_con_mutex);
		// The server thread waits in waitForDatagrams, not in Receive.
		m_con.SetTimeoutMs(0);
		// Refused and dropped peers are the operator's to know of.
		m_con.SetLog(&dout_server);
		if (!m_bound)
			m_con.Serve(port);
		m_bound = false;
		// Differs from port when the system chose one (port 0).
		bound_port = m_con.GetLocalPort();
	}
	m_thread.setRun(true);
	m_thread.Start();
	m_started = true;
	dout_server << log_prefix() << "Server started on port " << bound_port << std::endl;
}

void Server::stop()
{
	m_thread.stop(STOP_POLL_MS);
	endSaveSlice();
	// A read not yet put in is dropped; its requests start another.
	if (m_loader.wait()) {
		try {
			m_loader.takeDone();
		} catch (std::exception &) {
		}
	}
	// close() and the destructor both stop: one line for one stop.
	if (m_started)
		dout_server << log_prefix() << "Server stopped" << std::endl;
	m_started = false;
}

FinalSave Server::close()
{
	stop();
	disconnectPeers();
	JMutexAutoLock lock(m_env_mutex);
	return m_map->close();
}

void Server::endSaveSlice()
{
	if (m_save_slice == nullptr)
		return;
	std::unique_ptr<ServerMap::SaveSlice> slice = std::move(m_save_slice);
	try {
		m_save_writer.get();
	} catch (std::exception &e) {
		// Which files made it is unknown: all are written again.
		dout_server << log_prefix() << "Server: saving failed: " << e.what() << std::endl;
		for (ServerMap::SaveFile &f : slice->files) {
			if (f.error == 0)
				f.error = EIO;
		}
		if (slice->last && slice->commit_error == 0)
			slice->commit_error = EIO;
	}
	for (const ServerMap::SaveFile &f : slice->files)
		m_save_failed = m_save_failed || f.error != 0;
	JMutexAutoLock lock(m_env_mutex);
	m_map->endSaveSlice(*slice);
	if (slice->last) {
		m_saves++;
		m_last_save_s = m_save_write_s;
		m_last_save_ok = !m_save_failed && slice->commit_error == 0;
		m_save_write_s = 0;
		m_save_failed = false;
	}
}

void Server::stepSave()
{
	if (m_save_slice != nullptr) {
		if (m_save_writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
			return;
		endSaveSlice();
	}
	std::unique_ptr<ServerMap::SaveSlice> slice;
	{
		JMutexAutoLock lock(m_env_mutex);
		// Runs once per message: most passes have no save going on.
		if (!m_map->isSaving())
			return;
		slice.reset(new ServerMap::SaveSlice);
		// The last slice unloads what is far from them.
		m_map->setPlayerSectors(playerSectors());
		if (!m_map->takeSaveSlice(*slice))
			return;
	}
	ServerMap *map = m_map;
	ServerMap::SaveSlice *files = slice.get();
	// The writer touches only the slice and the disk, never the map's data.
	f64 *write_s = &m_save_write_s;
	m_save_writer = std::async(std::launch::async, [map, files, write_s] {
		// How long the disk takes is for the operator's figures only.
		auto start = std::chrono::steady_clock::now();
		map->writeSaveSlice(*files);
		*write_s += std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
	});
	m_save_slice = std::move(slice);
}

void Server::stepLoad()
{
	if (!m_loader.busy())
		return;
	v2s16 p = m_loader.sector();
	try {
		std::unique_ptr<ServerMap::SectorRead> read = m_loader.takeDone();
		if (read == nullptr)
			return;
		JMutexAutoLock lock(m_env_mutex);
		m_map->installSector(*read, true);
	} catch (std::exception &e) {
		dout_server << log_prefix() << "Server: sector (" << p.X << "," << p.Y
				<< ") could not be loaded: " << e.what() << std::endl;
		JMutexAutoLock lock(m_env_mutex);
		dropRequestsIn(p);
	}
}

// Called with m_env_mutex held.
void Server::dropRequestsIn(v2s16 p)
{
	for (auto &[peer_id, queue] : m_block_queues) {
		queue.erase(std::remove_if(queue.begin(), queue.end(), [p](v3s16 b) {
			return b.X == p.X && b.Z == p.Y;
		}), queue.end());
	}
}

std::vector<v2s16> Server::playerSectors()
{
	std::vector<v2s16> sectors;
	for (Player *player : m_env.getPlayers()) {
		v3s16 p = worldToNodePos(player->getPosition());
		sectors.push_back(getNodeSectorPos(v2s16(p.X, p.Z)));
	}
	return sectors;
}

void Server::requireValidatedAddresses(bool required)
{
	JMutexAutoLock lock(m_con_mutex);
	m_con.RequireValidatedAddresses(required);
}

void Server::step(f32 dtime)
{
	JMutexAutoLock lock(m_step_time_mutex);
	m_step_time += dtime;
}

namespace
{
// The rates of getMetrics are over this many seconds of server time.
const f64 RATE_WINDOW_S = 10.0;
} // namespace

void Server::sampleRates(f32 dtime)
{
	m_uptime_s += dtime;
	if (!m_rate_samples.empty() && m_uptime_s - m_rate_samples.back().uptime_s < 1.0)
		return;
	m_rate_samples.push_back({m_uptime_s, m_blocks_sent, m_edits.load(std::memory_order_relaxed)});
	while (m_rate_samples.size() > 2 && m_rate_samples.front().uptime_s < m_uptime_s - RATE_WINDOW_S)
		m_rate_samples.pop_front();
}

ServerMetrics Server::getMetrics()
{
	ServerMetrics m;
	JMutexAutoLock envlock(m_env_mutex);
	m.players = (u32)m_env.getPlayers().size();
	m.blocks_sent = m_blocks_sent;
	m.edits = m_edits.load(std::memory_order_relaxed);
	m.refused_edit_flood = m_refused_edit_flood.load(std::memory_order_relaxed);
	m.refused_banned_name = m_refused_banned_name.load(std::memory_order_relaxed);
	if (!m_rate_samples.empty()) {
		const RateSample &first = m_rate_samples.front();
		f64 span = m_uptime_s - first.uptime_s;
		if (span > 0) {
			m.blocks_sent_per_s = (f64)(m.blocks_sent - first.blocks_sent) / span;
			m.edits_per_s = (f64)(m.edits - first.edits) / span;
		}
	}
	m.saves = m_saves;
	m.last_save_seconds = m_last_save_s;
	m.last_save_ok = m_last_save_ok;
	m.unsaved_blocks = m_map->countUnsavedBlocks();
	m.uptime_s = m_uptime_s;
	JMutexAutoLock conlock(m_con_mutex);
	m.peers = m_con.GetPeerCount();
	m.half_open_peers = m_con.GetHalfOpenCount();
	m.connection_held_bytes = m_con.GetHeldBytes();
	const con::Connection::Counters &c = m_con.GetCounters();
	m.datagrams_in = c.datagrams_in.load(std::memory_order_relaxed);
	m.bytes_in = c.bytes_in.load(std::memory_order_relaxed);
	m.datagrams_out = c.datagrams_out.load(std::memory_order_relaxed);
	m.bytes_out = c.bytes_out.load(std::memory_order_relaxed);
	m.resends = c.resends.load(std::memory_order_relaxed);
	for (int i = 0; i < con::DISCONNECT_REASON_COUNT; i++)
		m.peers_removed[i] = c.removed[i].load(std::memory_order_relaxed);
	m.refused_peer_table_full = c.refused_full.load(std::memory_order_relaxed);
	m.evicted_half_open = c.evicted_half_open.load(std::memory_order_relaxed);
	return m;
}

u16 Server::getPort()
{
	JMutexAutoLock lock(m_con_mutex);
	return m_con.GetLocalPort();
}

core::list<PlayerInfo> Server::getPlayerInfo()
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	core::list<PlayerInfo> list;
	for (Player *player : m_env.getPlayers()) {
		PlayerInfo info;
		con::Peer *peer = m_con.GetPeer(player->peer_id);
		if (peer != nullptr) {
			info.id = peer->id;
			info.address = peer->address;
			info.avg_rtt = peer->avg_rtt;
		}
		snprintf(info.name, PLAYERNAME_SIZE, "%s", player->getName());
		info.position = player->getPosition();
		list.push_back(info);
	}
	return list;
}

void Server::AsyncRunStep()
{
	f32 dtime;
	{
		JMutexAutoLock lock(m_step_time_mutex);
		dtime = m_step_time;
		m_step_time = 0;
	}
	{
		JMutexAutoLock lock(m_con_mutex);
		m_con.RunTimeouts(std::min(dtime, TIMEOUTS_DTIME_MAX_S));
	}
	{
		JMutexAutoLock lock(m_env_mutex);
		// The thread passes once per message it receives, while time comes
		// in the owner's steps (0.1 s every 100 ms on the dedicated road):
		// most passes get none. Such a pass has nothing to simulate, and a
		// sub-step for every player in each would cost players times
		// messages, which grows with the square of the players.
		m_last_substeps = dtime > 0 ? m_env.step(dtime) : 0;
		sampleRates(dtime);
		m_sector_budget.step(dtime);
		m_edit_budget.step(dtime);
		m_chat_budget.step(dtime);
		m_time.step(dtime);
		// Whatever save runs next keeps the time it finds here.
		m_map->setTimeOfDay(m_time.get().time);
		JMutexAutoLock conlock(m_con_mutex);
		AccountGate::Aged aged = m_accounts.step(dtime);
		for (const std::string &line : aged.log)
			dout_server << log_prefix() << line << std::endl;
		for (auto &[peer_id, step] : aged.refused)
			applyGateStep(peer_id, std::move(step));
	}
	m_warnings.step(dtime);
	if (period_reached(m_counter_positions, dtime, PLAYER_POSITIONS_PERIOD_S)) {
		SendPlayerPositions();
		if (!m_infos_owed.empty())
			SendPlayerInfos(true);
		if (!m_lists_owed.empty())
			SendPlayerList(true);
	}
	// Not only every few seconds: a player who left is gone from the
	// others' screens with the next pass, and a newcomer has a name there
	// soon.
	m_since_playerinfo += dtime;
	bool infos_due = period_reached(m_counter_playerinfo, dtime, PLAYER_INFO_PERIOD_S);
	bool list_due = period_reached(m_counter_playerlist, dtime, PLAYER_LIST_PERIOD_S);
	bool changed = m_player_left ||
			(m_player_joined && m_since_playerinfo >= PLAYER_INFO_JOIN_PERIOD_S);
	if (infos_due || changed) {
		m_player_left = m_player_joined = false;
		m_since_playerinfo = 0;
		SendPlayerInfos();
	}
	if (list_due || changed)
		SendPlayerList();
	if (period_reached(m_counter_time, dtime, TIME_OF_DAY_PERIOD_S)) {
		JMutexAutoLock envlock(m_env_mutex);
		JMutexAutoLock conlock(m_con_mutex);
		sendTimeOfDay(false);
	}
	if (period_reached(m_counter_save, dtime, SAVE_PERIOD_S)) {
		JMutexAutoLock lock(m_env_mutex);
		m_map->beginSave(true);
	}
	stepSave();
	stepRequestedSave();
	stepLoad();
}

void Server::waitForDatagrams()
{
	// Not under m_con_mutex: a thread that held it through the wait would
	// take it again each time the moment it let go, and another thread's
	// call (getPort, getPlayerInfo) could wait for minutes.
	int handle;
	{
		JMutexAutoLock lock(m_con_mutex);
		if (m_con.HasWaitingDatagrams())
			return;
		handle = m_con.GetSocketHandle();
	}
	// A sector read ends the wait too: the requests for it are answered at
	// once, not with the next datagram.
	pollfd readable[2] = {{handle, POLLIN, 0}, {m_loader.doneHandle(), POLLIN, 0}};
	poll(readable, m_loader.busy() && m_loader.doneHandle() >= 0 ? 2 : 1, RECEIVE_WAIT_MS);
}

bool Server::Receive()
{
	u8 data[RECEIVE_BUFFER_SIZE];
	con::Event event;
	{
		JMutexAutoLock lock(m_con_mutex);
		event = m_con.Receive(data, RECEIVE_BUFFER_SIZE);
	}
	switch (event.type) {
	case con::EVENT_NONE:
		return false;
	case con::EVENT_CONNECT:
		// A session begins; it becomes a player with its TOSERVER_INIT.
		break;
	case con::EVENT_DISCONNECT:
		endSession(event);
		break;
	case con::EVENT_MESSAGE:
		ProcessData(data, event.size, event.peer_id);
		break;
	}
	return true;
}

void Server::endSession(const con::Event &event)
{
	// The player and its requests go with the session, before a newcomer
	// can be given the same id. The allowances stay with the id: leaving
	// and coming back must not buy a fresh one.
	JMutexAutoLock lock(m_env_mutex);
	u16 peer_id = event.peer_id;
	if (m_env.getPlayer(peer_id) != nullptr) {
		dout_server << log_prefix() << "Server: peer_id=" << peer_id
				<< " has apparently closed connection (" << con::describe(event.reason)
				<< "). Removing associated player." << std::endl;
		std::string name = chat_name(m_env.getPlayer(peer_id));
		m_env.removePlayer(peer_id);
		m_player_left = true;
		bool timed_out = event.reason == con::DISCONNECT_TIMED_OUT;
		JMutexAutoLock conlock(m_con_mutex);
		announce({timed_out ? CHAT_TIMED_OUT : CHAT_LEFT, name,
				name + (timed_out ? " left (timed out)" : " left")});
	}
	std::string unfinished = m_accounts.end(peer_id);
	if (!unfinished.empty())
		dout_server << log_prefix() << unfinished << std::endl;
	m_block_queues.erase(peer_id);
	m_sessions.erase(peer_id);
	m_infos_owed.erase(peer_id);
	m_lists_owed.erase(peer_id);
}

// Called with m_env_mutex held.
u8 Server::sessionVersion(u16 peer_id) const
{
	auto session = m_sessions.find(peer_id);
	return session != m_sessions.end() ? session->second.serialization_version
									   : SER_FMT_VER_INVALID;
}

void Server::ProcessData(u8 *data, u32 datasize, u16 peer_id)
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	con::Peer *peer = m_con.GetPeer(peer_id);
	if (peer == nullptr) {
		std::cout << log_prefix() << "Server::ProcessData(): Cancelling: peer " << peer_id
				<< " not found" << std::endl;
		return;
	}
	u8 version = sessionVersion(peer_id);
	if (datasize < 2)
		return;
	u16 command = readU16(&data[0]);

	if (command == TOSERVER_INIT) {
		handleInit(data, datasize, peer);
		return;
	}
	if (command >= TOSERVER_ACCOUNT_REGISTER && command <= TOSERVER_ACCOUNT_CONFIRM &&
			m_accounts.inExchange(peer_id)) {
		applyGateStep(peer_id, m_accounts.handle(peer_id, data, datasize));
		return;
	}
	if (version == SER_FMT_VER_INVALID) {
		if (m_warnings.allow(peer_id, "command before init"))
			dout_server << log_prefix()
					<< "Server::ProcessData(): Cancelling: Peer serialization format invalid or "
					   "not initialized. Skipping incoming command="
					<< command << std::endl;
		return;
	}
	Player *player = m_env.getPlayer(peer_id);
	if (player == nullptr) {
		if (m_warnings.allow(peer_id, "no player"))
			dout_server << log_prefix() << "Server::ProcessData(): Cancelling: No player for peer_id="
					<< peer_id << std::endl;
		return;
	}

	if (command == TOSERVER_GETBLOCK) {
		if (datasize < POSITION_COMMAND_SIZE)
			return;
		v3s16 p = readV3S16(&data[2]);
		// A block outside this range holds nodes whose coordinates do
		// not fit the world's 16-bit node positions.
		if (!blockPosInRange(p)) {
			if (m_warnings.allow(peer_id, "block out of range"))
				dout_server << log_prefix()
						<< "Server::ProcessData(): Cancelling: block position out of range: ("
						<< p.X << "," << p.Y << "," << p.Z << ")" << std::endl;
			return;
		}
		queueBlockRequest(peer_id, p);
	} else if (command == TOSERVER_REMOVENODE || command == TOSERVER_ADDNODE) {
		handleNodeEdit(command, data, datasize, version, peer_id);
	} else if (command == TOSERVER_PLAYERPOS) {
		if (datasize < PLAYERPOS_SIZE)
			return;
		player->setPosition(bounded_player_position(fromWireUnits(readV3S32(&data[2]))));
		player->speed = bounded_player_speed(fromWireUnits(readV3S32(&data[14])));
	} else if (command == TOSERVER_CHAT && sessionAgreed(peer_id, INIT_EXT_CHAT)) {
		handleChat(data, datasize, player);
	} else if (m_warnings.allow(peer_id, "unknown command")) {
		dout_server << log_prefix() << "WARNING: Server::ProcessData(): Ingoring unknown command "
				<< command << std::endl;
	}
}

u32 Server::getQueuedBlockCount(u16 peer_id)
{
	JMutexAutoLock lock(m_env_mutex);
	auto found = m_block_queues.find(peer_id);
	return found != m_block_queues.end() ? (u32)found->second.size() : 0;
}

u32 Server::getLastSubsteps()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_last_substeps;
}

bool Server::isSaving()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_map->isSaving();
}

u32 Server::getSectorCount()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_map->getSectorCount();
}

// Called with both mutexes held.
void Server::queueBlockRequest(u16 peer_id, v3s16 blockpos)
{
	std::deque<v3s16> &queue = m_block_queues[peer_id];
	// Asked again before the answer went out: one answer serves both.
	if (std::find(queue.begin(), queue.end(), blockpos) != queue.end())
		return;
	if (queue.size() >= BLOCK_REQUESTS_QUEUED_MAX) {
		if (m_warnings.allow(peer_id, "too many block requests"))
			dout_server << log_prefix() << "Server::ProcessData(): Cancelling: too many block requests "
				"waiting for peer_id=" << peer_id << std::endl;
		return;
	}
	queue.push_back(blockpos);
}

void Server::SendQueuedBlocks()
{
	// Nothing waits: spare the locks on a loop that runs per message.
	if (m_block_queues.empty())
		return;
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	u32 outgoing = m_con.GetOutgoingQueueSize();
	u32 sent = 0, looked = 0;
	u16 looked_last = m_block_turn;
	bool any_sent = true;
	while (sent < BLOCKS_PER_PASS_MAX && any_sent && !m_block_queues.empty() &&
			looked < BLOCK_QUEUES_LOOKED_AT_PER_PASS_MAX) {
		any_sent = false;
		// One block per peer per round: the peers after the one served
		// last, then from the first up to it. Walked in place, since a
		// loaded server makes this round once per message.
		const u16 start = m_block_turn;
		bool wrapped = false;
		auto i = m_block_queues.upper_bound(start);
		while (sent < BLOCKS_PER_PASS_MAX && looked < BLOCK_QUEUES_LOOKED_AT_PER_PASS_MAX) {
			if (i == m_block_queues.end()) {
				if (wrapped)
					break;
				wrapped = true;
				i = m_block_queues.begin();
			}
			if (wrapped && (i == m_block_queues.end() || i->first > start))
				break;
			looked++;
			looked_last = i->first;
			std::deque<v3s16> &queue = i->second;
			con::Peer *peer = m_con.GetPeer(i->first);
			if (peer == nullptr || queue.empty()) {
				i = m_block_queues.erase(i);
				continue;
			}
			// A peer with nothing waiting gets its next block whatever the
			// others hold, so that clients who leave their blocks
			// unacknowledged can slow the others' fetching but never stop it.
			u32 waiting = peer->outgoingSize();
			if (waiting >= BLOCK_SEND_QUEUE_MAX_DATAGRAMS ||
					(outgoing >= BLOCK_SEND_QUEUE_TOTAL_MAX_DATAGRAMS && waiting > 0)) {
				++i;
				continue;
			}
			v3s16 p = queue.front();
			bool loaded = sectorLoaded(p);
			// Its budget spent, the peer waits for a block whose sector
			// would have to be made; its later requests wait behind it.
			if (!m_sector_budget.available(peer->id) && !loaded) {
				++i;
				continue;
			}
			// A sector on disk is read off this thread; the request waits
			// for it at the front of its queue. New terrain is made here.
			v2s16 sp(p.X, p.Z);
			if (!loaded && m_map->mayBeOnDisk(sp)) {
				if (!m_loader.busy()) {
					m_loader.start(sp);
					m_sector_budget.spend(peer->id, 1.0f);
				}
				++i;
				continue;
			}
			queue.pop_front();
			m_block_turn = peer->id;
			if (queue.empty())
				i = m_block_queues.erase(i);
			else
				++i;
			u32 sectors_before = m_map->getSectorCount();
			bool made = sendBlock(peer, p);
			outgoing += peer->outgoingSize() - waiting;
			m_sector_budget.spend(peer->id, (f32)m_map->getSectorCount() - (f32)sectors_before);
			if (made)
				sent++;
			any_sent = true;
		}
	}
	if (looked >= BLOCK_QUEUES_LOOKED_AT_PER_PASS_MAX)
		m_block_turn = looked_last;
}

// Called with m_env_mutex held.
bool Server::sectorLoaded(v3s16 blockpos)
{
	return m_map->getSectorNoGenerate(v2s16(blockpos.X, blockpos.Z)) != nullptr;
}

// Called with both mutexes held.
bool Server::sendBlock(con::Peer *peer, v3s16 blockpos)
{
	// One failed block must not stop the others' turns.
	try {
		MapBlock *block = m_map->getBlock(blockpos, true);
		if (block == nullptr) {
			dout_server << log_prefix() << "Server::SendQueuedBlocks(): block (" << blockpos.X
					<< "," << blockpos.Y << "," << blockpos.Z << ") for peer_id=" << peer->id
					<< ": cannot be made" << std::endl;
			return false;
		}
		m_con.Send(peer->id, 1, makeBlockData(*block, sessionVersion(peer->id)), true);
		m_blocks_sent++;
		return true;
	} catch (std::exception &e) {
		dout_server << log_prefix() << "Server::SendQueuedBlocks(): block (" << blockpos.X << ","
				<< blockpos.Y << "," << blockpos.Z << ") for peer_id=" << peer->id << ": "
				<< e.what() << std::endl;
		return false;
	}
}

// Agrees the serialization version and makes the peer a player, once the
// name is its to take. Called with both mutexes held.
void Server::handleInit(u8 *data, u32 datasize, con::Peer *peer)
{
	// The version byte is needed; the name is optional.
	if (datasize < 3)
		return;
	if (m_env.getPlayer(peer->id) != nullptr) {
		admit(data, datasize, peer, false);
		return;
	}
	// Resent while its login goes on: that login answers it.
	if (m_accounts.inExchange(peer->id))
		return;
	std::string name = datasize >= TOSERVER_INIT_SIZE ? readPlayerName(&data[3]) : "";
	// The session's end is the one answer every client understands;
	// a client that offered refusals hears why first.
	if (datasize >= TOSERVER_INIT_SIZE && m_bans.contains(name)) {
		m_refused_banned_name.fetch_add(1, std::memory_order_relaxed);
		dout_server << log_prefix() << "Server: refused peer_id=" << peer->id << " at ";
		peer->address.print(&dout_server);
		dout_server << ": the name \"" << name << "\" is banned" << std::endl;
		m_sessions.erase(peer->id);
		endSession(peer->id, readInitExtensions(data, datasize),
				"the name \"" + displayableText(name) + "\" is banned on this server");
		return;
	}
	std::ostringstream address;
	peer->address.print(&address);
	applyGateStep(peer->id, m_accounts.begin(peer->id, peer->address.getAddress(),
			address.str(), name, data, datasize));
}

// Called with both mutexes held.
void Server::applyGateStep(u16 peer_id, GateStep step)
{
	if (!step.log.empty())
		dout_server << log_prefix() << step.log << std::endl;
	con::Peer *peer = m_con.GetPeer(peer_id);
	if (peer == nullptr)
		return;
	switch (step.outcome) {
	case GateStep::ADMIT:
		if (step.registered && step.init.size() >= TOSERVER_INIT_SIZE)
			endGuestsCalled(readPlayerName(&step.init[3]));
		admit(step.init.data(), (u32)step.init.size(), peer, step.logged_in);
		return;
	case GateStep::WAIT:
		for (SharedBuffer<u8> &reply : step.replies)
			m_con.Send(peer_id, 0, reply, true);
		return;
	case GateStep::REFUSE:
		m_sessions.erase(peer_id);
		endSession(peer_id, readInitExtensions(step.init.data(), (u32)step.init.size()),
				displayableText(step.why));
		return;
	case GateStep::IGNORE:
		return;
	}
}

// A name just registered is its owner's alone: guests who came in under it
// before go. The player goes with the session's end, as when it leaves.
// Called with both mutexes held.
void Server::endGuestsCalled(const std::string &name)
{
	for (Player *player : m_env.getPlayers()) {
		if (player->getName() != name || sessionAgreed(player->peer_id, INIT_EXT_ACCOUNTS))
			continue;
		dout_server << log_prefix() << "Server: peer_id=" << player->peer_id << " played as \""
				<< name << "\" without an account; the name is registered now" << std::endl;
		auto session = m_sessions.find(player->peer_id);
		endSession(player->peer_id, session != m_sessions.end() ? session->second.extensions : 0,
				"the name \"" + name + "\" was registered by another player");
	}
}

// Called with both mutexes held.
void Server::admit(const u8 *data, u32 datasize, con::Peer *peer, bool logged_in)
{
	u8 deployed = std::min<u8>(readU8(&data[2]), SER_FMT_VER_HIGHEST);
	Session &session = m_sessions[peer->id];
	session.serialization_version = deployed;
	bool joined = m_env.getPlayer(peer->id) == nullptr;
	if (joined) {
		Player *player = new Player(false);
		player->peer_id = peer->id;
		if (datasize >= TOSERVER_INIT_SIZE)
			player->updateName(readPlayerName(&data[3]).c_str());
		dout_server << log_prefix() << "Server::ProcessData(): Adding player " << peer->id
				<< std::endl;
		// Placed now, before its first report, so that the next newcomer
		// is placed beside it. A client that cannot be told where starts
		// where it likes and reports that.
		session.extensions = readInitExtensions(data, datasize) &
				(INIT_EXTENSIONS_SPOKEN | (logged_in ? INIT_EXT_ACCOUNTS : 0));
		session.spawn = m_env.findSpawn();
		player->setPosition(session.spawn);
		m_env.addPlayer(player);
		m_player_joined = true;
	}
	// A repeated request gets the same answer.
	m_con.Send(peer->id, 0,
			makeInitToClient(deployed, session.extensions, session.spawn, m_time.get()), true);
	// After the answer: on the same channel, the newcomer's own line would
	// otherwise come before it knows the server speaks chat.
	if (joined) {
		std::string name = chat_name(m_env.getPlayer(peer->id));
		announce({CHAT_JOINED, name, name + " joined"});
	}
}

// Called with both mutexes held.
void Server::handleChat(const u8 *data, u32 datasize, Player *player)
{
	u16 peer_id = player->peer_id;
	Session &session = m_sessions[peer_id];
	if (!m_chat_budget.available(peer_id)) {
		// One word per flood: a refusal for every message would send the
		// flood back at the same rate.
		if (!session.told_too_fast)
			tellPlayer(peer_id, CHAT_REFUSED, CHAT_TOO_FAST);
		session.told_too_fast = true;
		if (m_warnings.allow(peer_id, "chat flood"))
			dout_server << log_prefix() << "Server: chat of peer_id=" << peer_id
					<< " refused: more messages than its share" << std::endl;
		return;
	}
	m_chat_budget.spend(peer_id, 1.0f);
	CleanChatText clean = cleanChatText(&data[2], datasize - 2);
	switch (clean.problem) {
	case CHAT_TEXT_OK:
		session.told_too_fast = false;
		// A command is never relayed: an operator's goes to the console,
		// anyone else's back with a word.
		if (clean.text[0] == '/') {
			if (mayRunCommands(player))
				m_operator_commands.push_back({peer_id, player->getName(), clean.text});
			else
				tellPlayer(peer_id, CHAT_REFUSED, CHAT_NOT_OPERATOR);
			return;
		}
		announce({CHAT_MESSAGE, chat_name(player), clean.text});
		return;
	case CHAT_TEXT_EMPTY:
		return;
	case CHAT_TEXT_TOO_LONG:
		tellPlayer(peer_id, CHAT_REFUSED, CHAT_TOO_LONG);
		return;
	case CHAT_TEXT_NOT_UTF8:
		tellPlayer(peer_id, CHAT_REFUSED, CHAT_NOT_UTF8);
		return;
	}
}

// Called with both mutexes held.
bool Server::mayRunCommands(Player *player)
{
	if (!m_operators.contains(player->getName()))
		return false;
	// A name proved with its account's password is its owner's, wherever
	// the player is.
	if (sessionAgreed(player->peer_id, INIT_EXT_ACCOUNTS))
		return true;
	// Anyone may join under any other name, so a name alone gives its
	// rights only to a player on this machine, whom its owner trusts
	// already.
	con::Peer *peer = m_con.GetPeer(player->peer_id);
	return peer != nullptr && (peer->address.getAddress() >> 24) == 127;
}

// Called with both mutexes held.
void Server::announce(const ChatMessage &line)
{
	dout_server << log_prefix() << formatChatMessage(line) << std::endl;
	sendToPeers(peersAgreeing(INIT_EXT_CHAT), 0, makeChatToClient(line), true);
}

// Called with m_con_mutex held.
void Server::tellPlayer(u16 peer_id, ChatKind kind, const std::string &text)
{
	sendToPeers({peer_id}, 0, makeChatToClient({kind, "", text}), true);
}

void Server::tell(u16 peer_id, const std::string &text)
{
	JMutexAutoLock envlock(m_env_mutex);
	if (!sessionAgreed(peer_id, INIT_EXT_CHAT))
		return;
	JMutexAutoLock conlock(m_con_mutex);
	tellPlayer(peer_id, CHAT_SERVER, displayableText(text));
}

std::vector<Server::OperatorCommand> Server::takeOperatorCommands()
{
	JMutexAutoLock lock(m_env_mutex);
	return std::exchange(m_operator_commands, {});
}

std::optional<std::string> Server::getOperatorLoadError()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_operators.loadError();
}

bool Server::say(const std::string &text)
{
	CleanChatText clean = cleanChatText((const u8 *)text.data(), (u32)text.size());
	if (clean.problem != CHAT_TEXT_OK)
		return false;
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	announce({CHAT_SERVER, "server", clean.text});
	return true;
}

// Called with m_env_mutex held.
bool Server::sessionAgreed(u16 peer_id, u8 extension) const
{
	auto session = m_sessions.find(peer_id);
	return session != m_sessions.end() && (session->second.extensions & extension) != 0;
}

// Called with m_env_mutex held.
std::vector<u16> Server::peersAgreeing(u8 extension)
{
	std::vector<u16> ids;
	for (Player *player : m_env.getPlayers()) {
		if (sessionAgreed(player->peer_id, extension))
			ids.push_back(player->peer_id);
	}
	return ids;
}

// Writes the node into the server's block (no light update) and announces
// it to every client. Called with both mutexes held.
void Server::handleNodeEdit(u16 command, u8 *data, u32 datasize, u8 version, u16 peer_id)
{
	bool add = command == TOSERVER_ADDNODE;
	u32 needed = POSITION_COMMAND_SIZE + (add ? MapNode::serializedLength(version) : 0);
	if (datasize < needed)
		return;
	v3s16 p = readV3S16(&data[2]);
	// Refused edits count too: a flood costs the checks below.
	if (!m_edit_budget.available(peer_id)) {
		m_refused_edit_flood.fetch_add(1, std::memory_order_relaxed);
		if (m_warnings.allow(peer_id, "edit flood"))
			dout_server << log_prefix() << "Server::ProcessData(): Cancelling: node edit at ("
					<< p.X << "," << p.Y << "," << p.Z << "): peer_id=" << peer_id
					<< " has made more edits than its share" << std::endl;
		return;
	}
	m_edit_budget.spend(peer_id, 1.0f);
	MapNode n;
	if (add)
		n.deSerialize(&data[POSITION_COMMAND_SIZE], version);
	// No client places another; stored, it would go to every client and
	// into the world's files.
	if (!material_known(n.d)) {
		if (m_warnings.allow(peer_id, "unknown material"))
			dout_server << log_prefix() << "Server::ProcessData(): Cancelling: TOSERVER_ADDNODE of "
					"unknown material " << (int)n.d << " from peer_id=" << peer_id << std::endl;
		return;
	}
	// A client that did not say it knows a material cannot mean to place
	// it: the id is then damage, not a choice.
	if (!material_def(n.d).base && !sessionAgreed(peer_id, INIT_EXT_MATERIALS)) {
		if (m_warnings.allow(peer_id, "material not agreed"))
			dout_server << log_prefix() << "Server::ProcessData(): Cancelling: TOSERVER_ADDNODE of "
					"material " << (int)n.d << " from peer_id=" << peer_id
					<< ", which did not agree the materials" << std::endl;
		return;
	}
	// A player would stand inside the node; every client would show it
	// from within.
	Player *inside = n.d != MATERIAL_AIR ? m_env.getPlayerOverlapping(p) : nullptr;
	if (inside != nullptr) {
		if (m_warnings.allow(peer_id, "node inside a player"))
			dout_server << log_prefix() << "Server::ProcessData(): Cancelling: TOSERVER_ADDNODE at ("
				<< p.X << "," << p.Y << "," << p.Z << ") would be inside player peer_id="
				<< inside->peer_id << std::endl;
		return;
	}
	v3s16 blockpos = getNodeBlockPos(p);
	// Clients edit what they have loaded; an edit far away is work.
	if (!m_sector_budget.available(peer_id) && !sectorLoaded(blockpos)) {
		if (m_warnings.allow(peer_id, "edit needs a new sector"))
			dout_server << log_prefix() << "Server::ProcessData(): Cancelling: node edit at ("
					<< p.X << "," << p.Y << "," << p.Z << ") would need a new sector, and peer_id="
					<< peer_id << " has had its share" << std::endl;
		return;
	}
	u32 sectors_before = m_map->getSectorCount();
	MapBlock *block = m_map->getBlock(blockpos, true);
	m_sector_budget.spend(peer_id, (f32)m_map->getSectorCount() - (f32)sectors_before);
	// Announced, an edit the map could not take would leave every client
	// showing a node the world does not hold.
	if (block == nullptr) {
		if (m_warnings.allow(peer_id, "edit of a block that cannot be made"))
			dout_server << log_prefix() << "Server::ProcessData(): Cancelling: node edit at ("
					<< p.X << "," << p.Y << "," << p.Z << "): its block cannot be made" << std::endl;
		return;
	}
	block->setNode(p - blockpos * MAP_BLOCKSIZE, n);
	m_edits.fetch_add(1, std::memory_order_relaxed);
	std::vector<u16> peer_ids = playerPeerIds();
	if (add)
		sendToPeers(peer_ids, 0, makeAddNode(TOCLIENT_ADDNODE, p, n, version), true);
	else
		sendToPeers(peer_ids, 0, makePositionCommand(TOCLIENT_REMOVENODE, p), true);
}

// Called with m_env_mutex held.
std::vector<u16> Server::playerPeerIds()
{
	std::vector<u16> ids;
	for (Player *player : m_env.getPlayers())
		ids.push_back(player->peer_id);
	return ids;
}

// Game state goes to players only: a peer that has not sent TOSERVER_INIT
// gets nothing but what the connection sends by itself, so a forged source
// address cannot turn the server into an amplifier. Called with
// m_con_mutex held.
void Server::sendToPeers(const std::vector<u16> &peer_ids, u8 channel, SharedBuffer<u8> data,
		bool reliable)
{
	m_con.SendToMany(peer_ids, channel, data, reliable);
}

void Server::SendPlayerPositions()
{
	std::vector<PlayerPosRecord> records;
	{
		JMutexAutoLock lock(m_env_mutex);
		for (Player *player : m_env.getPlayers())
			records.push_back({player->peer_id, player->getPosition(), player->speed});
	}
	// Each player hears of those near it: a list of everyone for everyone
	// grows with the square of the players.
	m_interest.index(records);
	std::vector<std::pair<u16, SharedBuffer<u8>>> messages;
	for (const PlayerPosRecord &r : records) {
		for (SharedBuffer<u8> &m : m_interest.lists(r.peer_id, records, m_position_lists))
			messages.emplace_back(r.peer_id, m);
	}
	m_position_lists++;
	JMutexAutoLock lock(m_con_mutex);
	m_con.SendToEach(messages, 0, false);
}

void Server::SendPlayerInfos(bool owed_only)
{
	std::vector<PlayerInfoRecord> records;
	std::vector<u16> peer_ids;
	{
		JMutexAutoLock lock(m_env_mutex);
		for (Player *player : m_env.getPlayers())
			records.push_back({player->peer_id, player->getName()});
		peer_ids = owed_only ? std::vector<u16>(m_infos_owed.begin(), m_infos_owed.end())
							 : playerPeerIds();
	}
	SharedBuffer<u8> data = makePlayerInfo(records);
	JMutexAutoLock lock(m_con_mutex);
	sendListWhenReady(peer_ids, data, m_infos_owed);
}

void Server::SendPlayerList(bool owed_only)
{
	JMutexAutoLock envlock(m_env_mutex);
	std::vector<u16> peer_ids = owed_only
			? std::vector<u16>(m_lists_owed.begin(), m_lists_owed.end())
			: peersAgreeing(INIT_EXT_PLAYERLIST);
	// Most passes of a server of base clients end here.
	if (peer_ids.empty())
		return;
	JMutexAutoLock conlock(m_con_mutex);
	std::vector<PlayerListRecord> records;
	for (Player *player : m_env.getPlayers()) {
		con::Peer *peer = m_con.GetPeer(player->peer_id);
		records.push_back({player->peer_id, player->getName(),
				playerListRtt(peer != nullptr ? peer->avg_rtt : -1.0f)});
	}
	sendListWhenReady(peer_ids, makePlayerList(records), m_lists_owed);
}

// A list of everyone is some 50 datagrams for each of a thousand players:
// queued again for a peer that has not taken the last one yet, lists
// would pile up past what the connection holds for all peers, and it
// would drop the peers that hold the most. Such a peer is owed the list
// and gets the newest one once it has caught up. Called with
// m_con_mutex held, on the server thread.
void Server::sendListWhenReady(const std::vector<u16> &peer_ids, SharedBuffer<u8> data,
		std::set<u16> &owed)
{
	std::vector<u16> ready;
	for (u16 peer_id : peer_ids) {
		if (m_con.GetPeerOutgoingQueueSize(peer_id) > LIST_SEND_QUEUE_MAX_DATAGRAMS) {
			owed.insert(peer_id);
		} else {
			owed.erase(peer_id);
			ready.push_back(peer_id);
		}
	}
	m_con.SendToMany(ready, 0, data, true);
}

void Server::sendTimeOfDay(bool reliable)
{
	std::vector<u16> peer_ids = peersAgreeing(INIT_EXT_TIME);
	if (!peer_ids.empty())
		sendToPeers(peer_ids, 0, makeTimeOfDay(m_time.get()), reliable);
}

DayTime Server::getTimeOfDay()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_time.get();
}

void Server::setTimeOfDay(DayTime time)
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	m_time.set(time);
	m_map->setTimeOfDay(m_time.get().time);
	sendTimeOfDay(true);
}

void Server::setDayLength(u16 seconds)
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	m_time.setDayLength(seconds);
	sendTimeOfDay(true);
}

u32 Server::kick(const std::string &name, const std::string &why)
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	u32 kicked = 0;
	// The player and its queues go when the connection's EVENT_DISCONNECT
	// reaches the server thread, as for any session that ends.
	for (Player *player : m_env.getPlayers()) {
		if (player->getName() != name)
			continue;
		auto session = m_sessions.find(player->peer_id);
		u8 extensions = session != m_sessions.end() ? session->second.extensions : 0;
		if (endSession(player->peer_id, extensions, why))
			kicked++;
	}
	return kicked;
}

BanList::Change Server::ban(const std::string &name, u32 *kicked)
{
	BanList::Change change;
	{
		JMutexAutoLock lock(m_env_mutex);
		change = m_bans.add(name);
	}
	// A name banned before is still refused: its players go too.
	u32 n = change.error ? 0 : kick(name, BANNED_REASON);
	if (kicked != nullptr)
		*kicked = n;
	return change;
}

BanList::Change Server::unban(const std::string &name)
{
	JMutexAutoLock lock(m_env_mutex);
	return m_bans.remove(name);
}

std::vector<std::string> Server::getBans()
{
	JMutexAutoLock lock(m_env_mutex);
	return std::vector<std::string>(m_bans.names().begin(), m_bans.names().end());
}

std::optional<std::string> Server::getBanLoadError()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_bans.loadError();
}

void Server::setAccountPolicy(AccountPolicy policy)
{
	JMutexAutoLock lock(m_env_mutex);
	m_accounts.setPolicy(policy);
}

std::vector<std::string> Server::getAccounts(std::string &error)
{
	JMutexAutoLock lock(m_env_mutex);
	return m_accounts.names(error);
}

bool Server::unregister(const std::string &name, std::string &error)
{
	JMutexAutoLock lock(m_env_mutex);
	return m_accounts.remove(name, error);
}

std::future<Server::SaveReport> Server::requestSave()
{
	JMutexAutoLock lock(m_env_mutex);
	m_save_requests.emplace_back();
	return m_save_requests.back().get_future();
}

u64 Server::getBlocksSent()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_blocks_sent;
}

u32 Server::getUnsavedBlockCount()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_map->countUnsavedBlocks();
}

void Server::stepRequestedSave()
{
	{
		JMutexAutoLock lock(m_env_mutex);
		if (m_save_requests.empty())
			return;
	}
	// The writer's slice goes back into the map first: the save below
	// writes through the same store connection.
	endSaveSlice();
	JMutexAutoLock lock(m_env_mutex);
	SaveReport report;
	report.enabled = m_map->isSavingEnabled();
	if (report.enabled) {
		u32 before = m_map->countUnsavedBlocks();
		m_map->setPlayerSectors(playerSectors());
		m_map->save(true);
		report.blocks_unsaved = m_map->countUnsavedBlocks();
		report.blocks_written = before > report.blocks_unsaved ? before - report.blocks_unsaved : 0;
	}
	for (std::promise<SaveReport> &request : m_save_requests)
		request.set_value(report);
	m_save_requests.clear();
}
