#pragma once
// The authoritative game server: a world (environment over a server map)
// and a serving connection, worked by a thread of its own. The owner only
// feeds it time with step and may ask for the player list.
//
// Locks: m_env_mutex before m_con_mutex whenever both are held; never the
// other way round. m_step_time_mutex nests in nothing. The save's writer
// and the sector loader run on threads of their own that take no lock:
// each touches only what the server thread handed it, and the disk.

#include "accounts.h"
#include "bans.h"
#include "connection.h"
#include "environment.h"
#include "gamelimits.h"
#include "interest.h"
#include "protocol.h"
#include "jthread.h"
#include "metrics.h"
#include "ratelimit.h"
#include "servermap.h"
#include "servermap_load.h"
#include "socket.h"
#include "timeofday.h"
#include "types.h"

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

class Server;

// Runs Server::AsyncRunStep and Server::Receive until told to stop.
class ServerThread : public StoppableThread
{
public:
	explicit ServerThread(Server *server) : m_server(server) {}

	void *Thread() override;
	const char *Name() const override { return "ServerThread"; }

private:
	Server *m_server;
};

// A snapshot of one player for listing.
struct PlayerInfo
{
	u16 id = 0;             // peer id, 0 if the peer is gone
	char name[PLAYERNAME_SIZE];
	v3f position;
	Address address;        // 0.0.0.0:0 if the peer is gone
	f32 avg_rtt = 0;

	PlayerInfo() : position(0, 0, 0), address(0, 0)
	{
		name[0] = 0;
	}
	// One line: id: "name" (x,y,z) address avg_rtt=rtt
	void PrintLine(std::ostream *s) const;
};

// Changes whenever the ids of the list change; 1 for an empty list.
u32 PIChecksum(core::list<PlayerInfo> &list);


// What a player whose session the server ends is told, when its client
// speaks refusals: it reads "Lost the connection to HOST: " and this.
const char KICKED_REASON[] = "kicked by the server's operator";
const char BANNED_REASON[] = "banned by the server's operator";
const char SERVER_STOPPED_REASON[] = "the server stopped";

class Server
{
public:
	// Loads or creates the world in mapdir; creates the socket (its
	// SocketException reaches the caller). The thread is not started.
	// MapDirectoryError when the map directory cannot be used.
	explicit Server(const std::string &mapdir);
	// The same, but binds port (0: the system chooses) first, so that a
	// server that cannot serve never creates or writes anything; start then
	// binds no more. A world without a seed takes seed (or a random one).
	Server(const std::string &mapdir, u16 port, std::optional<u64> seed = std::nullopt);
	// The same over `transport` instead of a UDP socket; the server owns it
	// (a simulated network's endpoint, in tests).
	Server(const std::string &mapdir, u16 port, std::unique_ptr<Transport> transport,
			std::optional<u64> seed = std::nullopt);
	// Stops the thread and tells the players that the server is gone; the
	// world is saved by the map's destructor.
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Binds port (0: the system chooses), unless the constructor did, and
	// starts the thread.
	void start(u16 port);
	void stop();
	// Stops the thread, tells the players that the server is gone and
	// saves the world for the last time; says what could not be saved.
	// Owner's thread.
	FinalSave close();
	// Hands dtime seconds to the thread: the only way time enters the server.
	void step(f32 dtime);
	// Lets in only clients that show that they receive at their address
	// (con::Connection::RequireValidatedAddresses). Before start.
	void requireValidatedAddresses(bool required);

	// Owner's thread; takes m_env_mutex, then m_con_mutex.
	core::list<PlayerInfo> getPlayerInfo();
	// The port the socket is bound to (useful after start(0)).
	u16 getPort();

	// Block requests of the peer that wait on the server for room in its
	// outgoing queue. Any thread; takes m_env_mutex.
	u32 getQueuedBlockCount(u16 peer_id);
	// Sub-steps the environment made in the thread's last AsyncRunStep, the
	// measure of its work; 0 when that pass got no time. Any thread; takes
	// m_env_mutex.
	u32 getLastSubsteps();
	// Whether a save of the map is under way. Any thread; takes m_env_mutex.
	bool isSaving();
	// Sectors of the map in memory. Any thread; takes m_env_mutex.
	u32 getSectorCount();
	// Runs on the loader's thread before each sector is read from disk: a
	// test holds a load with it. Before start, or with the thread stopped.
	void setLoadHook(std::function<void(v2s16)> hook) { m_loader.setHook(std::move(hook)); }
	// Waits until the sector being read, if any, is read; it goes into the
	// map at the next AsyncRunStep. False when none was being read. Server
	// thread, or with it stopped.
	bool waitForLoad() { return m_loader.wait(); }

	// Server thread only. Receive handles one event of the connection;
	// false when there was none.
	void AsyncRunStep();
	bool Receive();
	// Waits up to 50 ms for a datagram, unless one is waiting
	// already. Takes m_con_mutex only to look, not for the wait.
	void waitForDatagrams();
	void ProcessData(u8 *data, u32 datasize, u16 peer_id);
	// Answers waiting block requests of the peers whose outgoing queues
	// have room, a few blocks per call, the peers in turn. Takes
	// m_env_mutex, then m_con_mutex.
	void SendQueuedBlocks();

private:
	void SendPlayerPositions();
	// To every player, or only to those owed the last one (owed_only).
	void SendPlayerInfos(bool owed_only = false);
	// Forgets the player and everything else kept for a peer that went.
	void endSession(const con::Event &event);
	// Sends every peer the connection's goodbye and drops them.
	void disconnectPeers();
	void handleInit(u8 *data, u32 datasize, con::Peer *peer);
	// Makes the peer a player with its TOSERVER_INIT; logged_in once it
	// proved it owns the name's account. Called with both mutexes held.
	void admit(const u8 *data, u32 datasize, con::Peer *peer, bool logged_in);
	// Acts on what the account gate decided for a peer that asks to play.
	// Called with both mutexes held.
	void applyGateStep(u16 peer_id, GateStep step);
	void endGuestsCalled(const std::string &name);
	// The block format agreed with the peer, SER_FMT_VER_INVALID before its
	// TOSERVER_INIT. Under m_env_mutex.
	u8 sessionVersion(u16 peer_id) const;
	void handleNodeEdit(u16 command, u8 *data, u32 datasize, u8 version, u16 peer_id);
	// Relays a player's TOSERVER_CHAT, or tells it why not. Called with both
	// mutexes held.
	void handleChat(const u8 *data, u32 datasize, Player *player);
	// The line to every player that speaks chat, and on the log. Called with
	// both mutexes held.
	void announce(const ChatMessage &line);
	// Whether the player's chat commands run: its name is in the
	// operators' file and it plays from this machine. Called with both
	// mutexes held.
	bool mayRunCommands(Player *player);
	// One line to one player, which has agreed to chat. Under m_con_mutex.
	void tellPlayer(u16 peer_id, ChatKind kind, const std::string &text);
	// Tells a peer that offered INIT_EXT_REFUSAL in extensions why its
	// session ends, then (endSession) ends it; false when there is no such
	// peer. Called with m_con_mutex held.
	void sayWhySessionEnds(u16 peer_id, u8 extensions, const std::string &why);
	bool endSession(u16 peer_id, u8 extensions, const std::string &why);
	// Whether the peer's session agreed the extension. Under m_env_mutex.
	bool sessionAgreed(u16 peer_id, u8 extension) const;
	// The peers of the players whose sessions agreed the extension. Under
	// m_env_mutex.
	std::vector<u16> peersAgreeing(u8 extension);
	// The players with their round trips, to those that agreed to hear it.
	// Takes m_env_mutex, then m_con_mutex.
	void SendPlayerList(bool owed_only = false);
	void sendListWhenReady(const std::vector<u16> &peer_ids, SharedBuffer<u8> data,
			std::set<u16> &owed);
	// The clock to the players that agreed to hear it. Called with both
	// mutexes held.
	void sendTimeOfDay(bool reliable);
	// The peers of the players, who alone get game state. Under m_env_mutex.
	std::vector<u16> playerPeerIds();
	// Sends to each of the peers that still exists. Under m_con_mutex.
	void sendToPeers(const std::vector<u16> &peer_ids, u8 channel, SharedBuffer<u8> data,
			bool reliable);
	// The sector of each player. Under m_env_mutex.
	std::vector<v2s16> playerSectors();
	// Whether the block's sector is in memory. Under m_env_mutex.
	bool sectorLoaded(v3s16 blockpos);
	void queueBlockRequest(u16 peer_id, v3s16 blockpos);
	// Sends the block to the peer; false when it cannot be made.
	bool sendBlock(con::Peer *peer, v3s16 blockpos);
	// The public constructors: binds `port` first when one is given; a UDP
	// socket when `transport` is null.
	Server(const std::string &mapdir, std::optional<u16> port, std::optional<u64> seed,
			std::unique_ptr<Transport> transport);
	// Binds (when asked) before the map is made: the constructor's first step.
	ServerMap *bindAndOpenMap(const std::string &mapdir, std::optional<u16> port,
			std::optional<u64> seed);
	// One step of a periodic save (server thread): hands the next slice of
	// files to a writer of its own once the last one is written, so that
	// the server never waits for the disk.
	void stepSave();
	// Waits for the writer and takes its outcome back into the map.
	void endSaveSlice();
	// The reverse for sectors on disk: a block request for a sector not in
	// memory that may be on disk starts a read of it on the loader's
	// thread, and waits in its queue until stepLoad has put it in. Server
	// thread.
	void stepLoad();
	// Drops the waiting requests in a sector that could not be loaded; they
	// are asked again. Under m_env_mutex.
	void dropRequestsIn(v2s16 p);

	con::Connection m_con; // guarded by m_con_mutex
	JMutex m_con_mutex;
	bool m_bound = false; // the constructor bound the socket
	bool m_started = false; // started and not stopped since: owner's thread

	// The world, its map and its players; guarded by m_env_mutex.
	Environment m_env;
	ServerMap *m_map; // owned by m_env
	JMutex m_env_mutex;

	// The slice of a save being written on the writer's thread, which owns
	// it until the future is ready; server thread only.
	std::unique_ptr<ServerMap::SaveSlice> m_save_slice;
	std::future<void> m_save_writer;

	// Reads sectors for the block requests; server thread only. It goes
	// before the map (declared after m_env).
	SectorLoader m_loader;

	// Per peer: requested block positions not yet answered, oldest first,
	// and the peer the last turn ended at, where the next starts. A
	// slow client's backlog waits here as positions, not as block data in
	// the connection. Changed only by the server thread, under m_env_mutex;
	// that thread reads it without the lock.
	std::map<u16, std::deque<v3s16>> m_block_queues;
	u16 m_block_turn = 0;
	// Per peer, from its TOSERVER_INIT to the end of its session: what the
	// game agreed with it. Under m_env_mutex.
	struct Session
	{
		u8 serialization_version = SER_FMT_VER_INVALID; // the block format
		u8 extensions = 0;            // of the handshake, agreed (protocol.h)
		v3f spawn = v3f(0, 0, 0);     // where its player came in, world units
		// Its chat was refused for speed and it has been told so; the
		// next refusal for it stays silent until a message gets through.
		bool told_too_fast = false;
	};
	std::map<u16, Session> m_sessions;
	// New sectors each peer's requests may still cost; under m_env_mutex.
	PeerBudget m_sector_budget;
	// Node edits each player may still make; under m_env_mutex.
	PeerBudget m_edit_budget;
	// Chat messages each player may still send; under m_env_mutex.
	PeerBudget m_chat_budget;
	u32 m_last_substeps = 0; // under m_env_mutex
	TimeOfDay m_time;        // under m_env_mutex
	// A player went, or came, since the list was last sent, and the seconds
	// since it was; server thread.
	bool m_player_left = false;
	bool m_player_joined = false;
	f32 m_since_playerinfo = 0;
	// Warnings caused by what peers send, per peer; server thread.
	WarningLimiter m_warnings;

	f32 m_step_time = 0; // guarded by m_step_time_mutex
	JMutex m_step_time_mutex;

	// Periodic tasks of the server thread, seconds since each last ran.
	f32 m_counter_positions = 0;
	// Who is sent whose position; server thread only.
	PositionInterest m_interest;
	u32 m_position_lists = 0; // position periods so far
	// Players who were due a list of players and had not taken the last
	// one yet (sendListWhenReady); server thread only.
	std::set<u16> m_infos_owed, m_lists_owed;
	f32 m_counter_playerinfo = 0;
	f32 m_counter_playerlist = 0;
	f32 m_counter_save = 0;
	f32 m_counter_time = 0;

	ServerThread m_thread;

public:
	// The operator's tools, for the console. Owner's thread unless said.

	// Ends the sessions of the players called exactly `name` (names are not
	// unique) and returns how many; each player goes with the end of its
	// session, as when it leaves. Takes m_env_mutex, then m_con_mutex.
	// why is what a client that speaks refusals is told (protocol.h).
	u32 kick(const std::string &name, const std::string &why = KICKED_REASON);
	// Bans the name and kicks whoever plays under it (kicked counts them),
	// or lifts its ban; the file in the map directory is written at once.
	// Takes m_env_mutex (ban: then m_con_mutex).
	BanList::Change ban(const std::string &name, u32 *kicked = nullptr);
	BanList::Change unban(const std::string &name);
	// The banned names, sorted; and why the ban file could not be read at
	// start, if it could not. Take m_env_mutex.
	std::vector<std::string> getBans();
	std::optional<std::string> getBanLoadError();

	// Whether names without an account may play. Any thread; takes
	// m_env_mutex.
	void setAccountPolicy(AccountPolicy policy);
	// The names with accounts, sorted, and removing one (its owner's
	// password is no longer needed; whoever comes first may register it
	// again). error says why the store could not be read or written. Take
	// m_env_mutex.
	std::vector<std::string> getAccounts(std::string &error);
	bool unregister(const std::string &name, std::string &error);

	// What a save asked for with requestSave did: blocks written, and those
	// still unsaved after it (its "ERROR: " line says why).
	struct SaveReport
	{
		bool enabled = true; // false: the world could not be loaded, nothing is saved
		u32 blocks_written = 0;
		u32 blocks_unsaved = 0;
	};
	// Has the server thread save what changed at its next pass, whole; the
	// report arrives in the future (a broken promise if the thread stops
	// first). Any thread; takes m_env_mutex.
	std::future<SaveReport> requestSave();
	// Blocks sent to peers since the server was made. Any thread; takes
	// m_env_mutex.
	u64 getBlocksSent();
	// Blocks in memory not saved yet. Any thread; takes m_env_mutex.
	u32 getUnsavedBlockCount();
	// The figures for the operator's monitoring (resident_bytes left
	// empty). Any thread but the server's; takes m_env_mutex, then
	// m_con_mutex.
	ServerMetrics getMetrics();

	// The world's clock. It starts where the world's last save left it (in
	// the morning for a world saved without one) with a day of
	// DAY_LENGTH_DEFAULT_S, runs with the time handed to step, and is saved
	// with the world. Setting it tells the players whose sessions agreed
	// INIT_EXT_TIME at once. Any thread but the server's; take
	// m_env_mutex (set: then m_con_mutex).
	DayTime getTimeOfDay();
	void setTimeOfDay(DayTime time);
	void setDayLength(u16 seconds);

	// Speaks text to every player that speaks chat, as the server
	// (CHAT_SERVER), and prints it on the server's log. False, and nothing
	// sent, when the text breaks the rules of chat.h or is empty. Any thread
	// but the server's; takes m_env_mutex, then m_con_mutex.
	bool say(const std::string &text);
	// Tells one player text as the server (CHAT_SERVER), made to follow
	// the rules of chat.h; nothing for a player that does not speak chat.
	// Any thread but the server's; takes m_env_mutex, then m_con_mutex.
	void tell(u16 peer_id, const std::string &text);

	// A console command a player named in the operators' file typed in
	// chat (a line starting with "/"), for the console to run.
	struct OperatorCommand
	{
		u16 peer_id;
		std::string name;
		std::string line;
	};
	// The commands typed since the last call, oldest first. Owner's thread;
	// takes m_env_mutex.
	std::vector<OperatorCommand> takeOperatorCommands();
	// Why the operators' file could not be read at start, if it could not.
	// Takes m_env_mutex.
	std::optional<std::string> getOperatorLoadError();

private:
	// Answers the saves asked for: the server thread, between save slices.
	void stepRequestedSave();

	BanList m_bans;        // under m_env_mutex
	OperatorList m_operators; // read at start, then only read
	std::vector<OperatorCommand> m_operator_commands; // under m_env_mutex
	AccountGate m_accounts; // under m_env_mutex
	u64 m_blocks_sent = 0; // under m_env_mutex

	// For getMetrics. Counted by the server thread, read by any.
	std::atomic<u64> m_edits{0}, m_refused_edit_flood{0}, m_refused_banned_name{0};
	// Under m_env_mutex: the server time, and once a second of it the
	// blocks sent and the edits then, for the rates over the last seconds.
	struct RateSample
	{
		f64 uptime_s;
		u64 blocks_sent;
		u64 edits;
	};
	f64 m_uptime_s = 0;
	std::deque<RateSample> m_rate_samples;
	// The save's writing: seconds spent in the writer on the slices so far
	// (the writer adds to it while it holds a slice; the server thread
	// reads it once the slice is back), and whether a file or the commit
	// failed. The last save's outcome is under m_env_mutex.
	f64 m_save_write_s = 0;
	bool m_save_failed = false;
	u64 m_saves = 0;
	f64 m_last_save_s = 0;
	bool m_last_save_ok = true;
	// Adds a sample of the rates' figures once a second of server time.
	// Called with m_env_mutex held.
	void sampleRates(f32 dtime);
	std::vector<std::promise<SaveReport>> m_save_requests; // under m_env_mutex
};
