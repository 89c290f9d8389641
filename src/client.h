#pragma once
// The playing side of a game: the client's world (an environment over a
// client map), the connection to the server and a thread that stores the
// block data the server sends. The main thread drives it with step; the
// map's update thread asks it to fetch missing blocks.
//
// Locks, in the order they nest (the first is taken first):
//   m_env_mutex -> m_con_mutex -> m_fetchblock_mutex
//   m_view_range's mutex -> m_con_mutex (isFetchingBlocks)
//   m_env_mutex -> the map's camera_mutex, sector mutexes and mesh mutex
// m_incoming_queue_mutex and m_chat_mutex are never held with another lock. m_con_mutex is
// held only briefly, never around work on the environment.

#include "accounts.h"
#include "clientmap.h"
#include "connection.h"
#include "environment.h"
#include "jthread.h"
#include "mapnode.h"
#include "protocol.h"
#include "ratelimit.h"
#include "socket.h"
#include "timeofday.h"
#include "types.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace irr
{
class IrrlichtDevice;
}

class Client;
class Player;
class PlayerNode;

// How a client paces what it sends, seconds: its position, and its
// TOSERVER_INIT until the server answers.
const f32 PLAYERPOS_PERIOD_S = 0.2f;
const f32 INIT_RESEND_PERIOD_S = 2.0f;
// A requested block may be requested again after this, seconds.
const f32 FETCH_HISTORY_AGE_S = 60.0f;
// Block requests are held back while more than this many reliable
// datagrams of channel 1 are unacknowledged, or wait for reordering.
const u32 FETCH_OUTGOING_MAX = 4;
const u32 FETCH_INCOMING_MAX = 49;
// Requests whose block has not arrived yet, at most. A server keeps 512
// waiting per client and drops the rest unanswered, and a dropped one would
// be asked for again only when its history entry expires, a minute later:
// a hole in the world for that long.
const u32 FETCH_UNANSWERED_MAX = 256;
const u8 FETCH_CHANNEL = 1;

// Why the connection to the server ended, for a player: "no answer", "the
// server closed the connection", or the system's words for a refused send.
std::string describeServerLoss(const con::Event &event);

// A reference-counted copy of one received message; copies share the bytes.
class IncomingPacket
{
public:
	// An empty packet.
	IncomingPacket() = default;
	// Copies datalen bytes of data.
	IncomingPacket(const u8 *data, u32 datalen) :
		m_data(std::make_shared<std::vector<u8>>(data, data + datalen))
	{
	}

	bool empty() const { return m_data == nullptr; }
	const u8 *data() const { return m_data != nullptr ? m_data->data() : nullptr; }
	u32 size() const { return m_data != nullptr ? (u32)m_data->size() : 0; }

private:
	std::shared_ptr<const std::vector<u8>> m_data;
};

// Runs Client::AsyncProcessData every 200 ms until told to stop.
class ClientUpdateThread : public StoppableThread
{
public:
	explicit ClientUpdateThread(Client *client) : m_client(client) {}

	void *Thread() override;
	const char *Name() const override { return "ClientUpdateThread"; }

private:
	Client *m_client;
};

// Positions are node positions and block positions as named; world
// positions and speeds are in world units (10 per node); times in seconds.
class Client : public MapBlockSource
{
public:
	// Creates the world, starts the block-store thread and the map's update
	// thread and adds the local player at SPAWN_FALLBACK, (0, 220, 0): a
	// server that speaks the spawn extension moves it to where it spawned
	// it when it lets the client in. device (not owned; may be null) gives
	// the scene the map and the remote players hang in. SocketException
	// when no socket can be made.
	explicit Client(IrrlichtDevice *device);
	// Stops both threads before anything they use goes, then tells the
	// server that we are leaving.
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	// Starts the connection to the server; keep calling step until
	// connectedAndInitialized.
	void connect(Address address);
	// Logs in with the password before connect: the server lets us in
	// under our name only if it is the name's (a name without an account
	// is registered with it). Kept only until the exchange ends; never
	// logged. cost: what a registration costs (tests make it cheap).
	// Main thread.
	void setPassword(const std::string &password,
			pake::PasswordCost cost = pake::PASSWORD_COST_DEFAULT);
	// Whether the server let us in as the owner of the name's account
	// (INIT_EXT_ACCOUNTS). Any thread; takes m_con_mutex.
	bool loggedIn();
	// Connected, and the server agreed a block format. Any thread.
	bool connectedAndInitialized();

	// Main thread: handles what arrived, runs the connection's time-outs,
	// steps the world, sends the periodic messages and releases the meshes
	// the map has retired. Network trouble never throws here: a server that
	// goes (it leaves, times out, or the system refuses to send to it) is
	// reported by getServerLoss.
	void step(f32 dtime);

	// Main thread: handles every event that has arrived.
	void ReceiveAll();
	// The server's departure once the connection has lost it (its reason,
	// and the system's error when sends were refused). Any thread.
	std::optional<con::Event> getServerLoss();
	// Why the server went, for a player: the reason the server gave as it
	// ended the session (INIT_EXT_REFUSAL), or describeServerLoss of the
	// loss. Only once getServerLoss has one. Any thread.
	std::string describeLoss();
	// Handles one message from peer_id, or queues it for the block-store
	// thread. Anything that is not from the server is dropped.
	void ProcessData(u8 *data, u32 datasize, u16 peer_id);
	// Sends to the server. Any thread; takes m_con_mutex.
	void Send(u16 channelnum, SharedBuffer<u8> data, bool reliable);

	// Block-store thread: the oldest queued message (an empty packet when
	// there is none), and the storing of every queued block.
	IncomingPacket getPacket();
	void AsyncProcessData();

	// The map's update thread: asks the server for a block, unless it was
	// asked for within the last minute or too many requests are waiting.
	// ClientNotReadyException when not connected and initialised.
	void fetchBlock(v3s16 blockpos) override;
	// Main thread, called under the view range's mutex: whether blocks are
	// on the way (or there is no server to ask).
	bool isFetchingBlocks();
	// Whether a request for the block is in the history of the last minute.
	bool isBlockRequested(v3s16 blockpos);
	// Reliable datagrams the connection has resent to the server so far; 0
	// without a server peer. Any thread; takes m_con_mutex.
	u32 getResendCount();
	// The smoothed round trip to the server, seconds; nothing until one
	// was measured, or without a server peer. Any thread; takes m_con_mutex.
	std::optional<f32> getRoundTrip();
	// The descriptor of the connection's socket, to wait on with poll
	// before a ReceiveAll; the socket stays the client's. Any thread.
	int getSocketHandle();
	// Main thread: drops the sectors far beyond the ranges around the
	// camera, and forgets the requests for their blocks; step does it every
	// few seconds.
	void dropFarSectors();

	// Main thread: ask the server to place or remove a node. The map changes
	// when the server announces the change, not here. A material beyond the
	// four every peer knows is placed only on a server that agreed the
	// materials (INIT_EXT_MATERIALS).
	void addNode(v3s16 p, MapNode n);
	void removeNode(v3s16 p);
	// Main thread: reports the local player's position and speed.
	void sendPlayerPos();

	// Whether the server agreed to chat (INIT_EXT_CHAT); false before it
	// let us in. Any thread; takes m_con_mutex.
	bool canChat();
	// Sends text for the server to relay to everyone. False, and nothing
	// sent, when the server does not speak chat, or the text is empty or
	// longer than CHAT_TEXT_MAX_BYTES; the server holds the rest of the
	// rules and answers a refusal with a CHAT_REFUSED line. Any thread.
	bool sendChat(const std::string &text);
	// The lines that arrived since the last call, oldest first; at most
	// CHAT_LINES_KEPT, the oldest dropped beyond that. Names and texts are
	// displayable (chat.h). Any thread; takes m_chat_mutex.
	std::vector<ChatMessage> takeChatLines();
	// The players the server last listed, with their round trips, in the
	// server's order; empty until a list came or when the server does not
	// send one (INIT_EXT_PLAYERLIST). Any thread; takes m_chat_mutex.
	std::vector<PlayerListRecord> getPlayerList();
	static constexpr size_t CHAT_LINES_KEPT = 512;

	// The time of day, 0..23999 (timeofday.h): the server's clock, run on
	// with the time handed to step, when the server agreed INIT_EXT_TIME;
	// noon for good with one that did not. Any thread; takes m_env_mutex.
	u16 getTimeOfDay();

	// Camera in world units, for the map's updater and renderer.
	void updateCamera(v3f pos, v3f dir);
	// Main thread: the camera's field of view, radians, which the renderer
	// draws the blocks of.
	void setFieldOfView(f32 fov) { m_map->setFieldOfView(fov); }
	// Nothing when the node is not loaded.
	std::optional<MapNode> getNode(v3s16 p);
	bool isNodeUnderground(v3s16 p);
	// Valid for the client's life.
	Player *getLocalPlayer();
	// A copy of the list; the players stay owned by the environment.
	core::list<Player *> getPlayers();

	// The lock of the environment, its map and its players.
	JMutex &getEnvMutex() override { return m_env_mutex; }
	// The map; its data only under getEnvMutex.
	ClientMap &getMap() { return *m_map; }
	// How far this client draws and fetches; valid for the client's life,
	// with a lock of its own.
	ViewRange &getViewRange() { return m_view_range; }

private:
	// Sends to the server unless it is gone. Under m_con_mutex.
	void sendToServer(u8 channelnum, SharedBuffer<u8> data, bool reliable);
	// Forgets that p was asked for, so that it may be asked for again.
	// Under m_fetchblock_mutex.
	void forgetRequest(v3s16 p);
	void handleNodeEdit(u16 command, u8 *data, u32 datasize, u8 version);
	// The local player's position report; under m_env_mutex and m_con_mutex.
	void sendPosition(Player *myplayer);
	void handlePlayerPos(u8 *data, u32 datasize, u16 our_id);
	void handlePlayerInfo(u8 *data, u32 datasize, u16 our_id);
	// TOCLIENT_ACCOUNT_SALT and TOCLIENT_ACCOUNT_SHARE. Main thread.
	void handleLogin(u16 command, const u8 *data, u32 datasize);
	// TOCLIENT_CHAT and TOCLIENT_PLAYERLIST of a server that agreed them.
	void handleChat(const u8 *data, u32 datasize);
	void handlePlayerList(const u8 *data, u32 datasize);
	void handleTimeOfDay(const u8 *data, u32 datasize);
	// Whether the server agreed the extension. Takes m_con_mutex.
	bool serverAgreed(u8 extension);
	// The remote player with the peer id, made when missing (with its scene
	// node when the client has a scene); null when the client already has
	// PLAYERS_MAX of them. Under m_env_mutex.
	Player *getOrAddRemotePlayer(u16 peer_id);
	// Puts each remote player's scene node where its body is, turned the
	// way it went in the dtime seconds since the last call. Main thread,
	// under m_env_mutex.
	void movePlayerNodes(f32 dtime);
	// Stores one TOCLIENT_BLOCKDATA message of at least the block's length.
	void storeBlock(const u8 *data, u8 version);
	// Whether the block lies beyond what the client keeps round the camera
	// even at the widest viewing range (or its own, when that is wider).
	bool blockFarFromCamera(v3s16 blockpos);
	// Main thread: a warning, rate-limited, when the map has withheld more
	// meshes for its budget since the last step.
	void warnOfWithheldMeshes();
	// Our own peer id (0 until the server gave one).
	u16 getOurPeerId();

	// The mutexes come before what they guard, so that they outlive it.
	JMutex m_env_mutex;
	JMutex m_con_mutex;
	JMutex m_fetchblock_mutex;
	JMutex m_incoming_queue_mutex;
	JMutex m_chat_mutex;

	ClientUpdateThread m_thread;
	// Read by the map and its update thread, so it outlives them both.
	ViewRange m_view_range;
	// The world: the map and the players; guarded by m_env_mutex.
	Environment m_env;
	ClientMap *m_map; // owned by m_env
	TimeOfDay m_time = TimeOfDay({TIME_OF_DAY_NOON, 0}); // guarded by m_env_mutex

	con::Connection m_con; // guarded by m_con_mutex
	// The block format agreed with the server, SER_FMT_VER_INVALID until
	// its TOCLIENT_INIT; guarded by m_con_mutex.
	u8 m_server_ser_version = SER_FMT_VER_INVALID;
	// The extensions the server agreed in its TOCLIENT_INIT, of those we
	// offered; guarded by m_con_mutex.
	u8 m_server_extensions = 0;
	// How the server went, once it did; guarded by m_con_mutex.
	std::optional<con::Event> m_server_loss;
	// What the server said as it ended the session; guarded by
	// m_con_mutex.
	std::optional<std::string> m_refusal;

	// Block position -> seconds since it was requested; guarded by
	// m_fetchblock_mutex.
	core::map<v3s16, f32> m_fetchblock_history;
	// The requested positions whose block has not arrived yet; guarded by
	// m_fetchblock_mutex.
	core::map<v3s16, bool> m_fetchblock_unanswered;
	// Received messages for the block-store thread, oldest first; guarded
	// by m_incoming_queue_mutex.
	core::list<IncomingPacket> m_incoming_queue;
	// Chat lines not yet taken, oldest first, and the last player list;
	// guarded by m_chat_mutex.
	std::deque<ChatMessage> m_chat_lines;
	std::vector<PlayerListRecord> m_player_list;

	IrrlichtDevice *m_device; // not owned
	// Each remote player's body (owned by m_env) and scene node (one
	// reference, given up when the player is removed, which happens only
	// beside the entry's removal), by peer id, and whether a position of
	// it has come: a player the list names first is nowhere yet. Only with
	// a device; main thread, under m_env_mutex.
	struct ShownPlayer
	{
		Player *body;
		PlayerNode *node;
		bool placed = false;
		// Where the node is drawn less where the body is, world units: a
		// record that corrects the body is eased in, not jumped to.
		v3f eased = v3f(0, 0, 0);
	};
	std::map<u16, ShownPlayer> m_player_nodes;

	// The login with our password, until it ends, and the extensions our
	// TOSERVER_INIT offered; main thread only.
	std::unique_ptr<AccountLogin> m_login;
	u8 m_offered = INIT_EXTENSIONS_SPOKEN;

	// Warnings caused by what arrives, per sender; any thread.
	WarningLimiter m_warnings;
	// The map's count of withheld meshes at the last warning; main thread.
	u32 m_meshes_withheld_seen = 0;

	// Periodic tasks of step, seconds since each last ran (the init resend
	// counts down, starting just below 0 so the first goes at once).
	f32 m_counter_rtt = 0;
	f32 m_counter_playerpos = 0;
	f32 m_counter_drop_sectors = 0;
	f32 m_counter_init = -0.001f;
};
