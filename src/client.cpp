#include "client.h"

#include "clientmap.h"
#include "debug.h"
#include "player.h"
#include "playernode.h"

#include <irrlicht.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

namespace
{

// Periods of step's tasks, seconds.
const f32 RTT_REPORT_PERIOD_S = 10.0f;

// Sectors are dropped once they lie this many sectors beyond the larger of
// the viewing and generating ranges, looked for this often (seconds); they
// are fetched again when the player comes back.
const s16 FAR_SECTOR_MARGIN = 4;
const f32 DROP_SECTORS_PERIOD_S = 2.0f;

// Blocks kept round the camera, along each axis, for a range in nodes:
// beyond this the sectors are dropped.
s16 kept_radius_blocks(s16 range_nodes)
{
	return range_nodes / MAP_BLOCKSIZE + 1 + FAR_SECTOR_MARGIN;
}

// A remote player's correction by a new record is eased in with this time
// constant, seconds; one of more than this, world units, is a jump to a
// new place and is shown at once.
const f32 PLAYER_CORRECTION_EASE_S = 0.1f;
const f32 PLAYER_CORRECTION_JUMP = 3 * BS;

// Fits the largest message a server sends, so none is lost for its size.
const u32 RECEIVE_BUFFER_SIZE = TOCLIENT_MESSAGE_SIZE_MAX;
// How often the block-store thread runs, and how often the destructor looks
// whether the threads have ended, milliseconds.
const int UPDATE_THREAD_PERIOD_MS = 200;
const int STOP_POLL_MS = 100;

const s32 CLIENT_MAP_ID = 666;

scene::ISceneManager *scene_manager_of(IrrlichtDevice *device)
{
	return device != nullptr ? device->getSceneManager() : nullptr;
}

scene::ISceneNode *scene_root_of(IrrlichtDevice *device)
{
	scene::ISceneManager *smgr = scene_manager_of(device);
	return smgr != nullptr ? smgr->getRootSceneNode() : nullptr;
}

} // namespace

void *ClientUpdateThread::Thread()
{
	ThreadStarted();
	while (getRun()) {
		// An exception leaving a thread would end the process.
		try {
			m_client->AsyncProcessData();
		} catch (std::exception &e) {
			dout_client << log_prefix() << "ClientUpdateThread: Some exception: " << e.what()
					<< std::endl;
		}
		sleep_ms(UPDATE_THREAD_PERIOD_MS);
	}
	return nullptr;
}

Client::Client(IrrlichtDevice *device)
	: m_thread(this),
	  m_env(new ClientMap(this, m_view_range, scene_root_of(device), scene_manager_of(device),
			  CLIENT_MAP_ID), dout_client),
	  m_map(static_cast<ClientMap *>(&m_env.getMap())),
	  m_con(con::PROTOCOL_ID, 512, 20.0f),
	  m_device(device),
	  m_warnings(&dout_client_ptr)
{
	// Before connect a receive must not wait on the socket either.
	m_con.SetTimeoutMs(0);

	m_thread.Start();

	JMutexAutoLock lock(m_env_mutex);
	m_map->getUpdateThread().Start();
	Player *player = new Player(true);
	player->setPosition(SPAWN_FALLBACK);
	m_env.addPlayer(player);
}

Client::~Client()
{
	m_thread.stop(STOP_POLL_MS);
	// The map's updater fetches through the connection, which goes before
	// the map: it has to end first.
	m_map->getUpdateThread().stop(STOP_POLL_MS);
	{
		JMutexAutoLock lock(m_env_mutex);
		for (auto &entry : m_player_nodes) {
			entry.second.node->remove();
			entry.second.node->drop();
		}
		m_player_nodes.clear();
	}
	// The server drops our player now instead of after its time-out.
	JMutexAutoLock lock(m_con_mutex);
	m_con.Disconnect();
}

void Client::connect(Address address)
{
	JMutexAutoLock lock(m_con_mutex);
	m_con.SetTimeoutMs(0);
	m_con.Connect(address);
}

void Client::setPassword(const std::string &password, pake::PasswordCost cost)
{
	JMutexAutoLock lock(m_env_mutex);
	m_login.reset(new AccountLogin(m_env.getLocalPlayer()->getName(), password, cost));
}

bool Client::loggedIn()
{
	return serverAgreed(INIT_EXT_ACCOUNTS);
}

bool Client::connectedAndInitialized()
{
	JMutexAutoLock lock(m_con_mutex);
	if (!m_con.Connected())
		return false;
	return m_con.GetPeer(con::PEER_ID_SERVER) != nullptr &&
		   m_server_ser_version != SER_FMT_VER_INVALID;
}

void Client::step(f32 dtime)
{
	// Drawing releases them every frame; a client that is never drawn must
	// not keep every mesh it ever replaced.
	m_map->releaseRetiredMeshes(m_device != nullptr ? m_device->getVideoDriver() : nullptr);
	ReceiveAll();
	{
		JMutexAutoLock lock(m_con_mutex);
		m_con.RunTimeouts(dtime);
	}
	m_warnings.step(dtime);
	warnOfWithheldMeshes();

	if (connectedAndInitialized()) {
		{
			JMutexAutoLock lock(m_env_mutex);
			m_env.step(dtime);
			m_time.step(dtime);
			movePlayerNodes(dtime);
		}
		if (period_reached(m_counter_rtt, dtime, RTT_REPORT_PERIOD_S)) {
			std::cout << debug_level << log_prefix() << "Client: avg_rtt=" << getRoundTrip().value_or(-1)
					<< std::endl;
		}
		if (period_reached(m_counter_playerpos, dtime, PLAYERPOS_PERIOD_S)) {
			sendPlayerPos();
		}
		if (period_reached(m_counter_drop_sectors, dtime, DROP_SECTORS_PERIOD_S))
			dropFarSectors();
		JMutexAutoLock lock(m_fetchblock_mutex);
		core::list<v3s16> expired;
		for (auto i = m_fetchblock_history.getIterator(); !i.atEnd(); i++) {
			f32 &age = i.getNode()->getValue();
			age += dtime;
			if (age >= FETCH_HISTORY_AGE_S)
				expired.push_back(i.getNode()->getKey());
		}
		for (auto i = expired.begin(); i != expired.end(); i++)
			forgetRequest(*i);
		return;
	}

	// A server that is gone is asked nothing more; the owner ends the game.
	if (getServerLoss())
		return;
	// Asked once the id is here: a server that validates addresses knows
	// nothing of this client before, and drops what it sends meanwhile.
	// The first request then goes at once.
	if (getOurPeerId() == con::PEER_ID_NEW)
		return;
	// The server heard us and the login goes on: its end answers.
	if (m_login != nullptr && m_login->started())
		return;
	m_counter_init -= dtime;
	if (m_counter_init > 0)
		return;
	m_counter_init = INIT_RESEND_PERIOD_S;
	JMutexAutoLock lock(m_env_mutex);
	Player *myplayer = m_env.getLocalPlayer();
	assert(myplayer != nullptr);
	m_offered = INIT_EXTENSIONS_SPOKEN | (m_login != nullptr ? INIT_EXT_ACCOUNTS : 0);
	Send(0, makeInitToServer(SER_FMT_VER_HIGHEST, myplayer->getName(), m_offered), false);
}

void Client::ReceiveAll()
{
	std::vector<u8> data(RECEIVE_BUFFER_SIZE);
	for (;;) {
		con::Event event;
		{
			JMutexAutoLock lock(m_con_mutex);
			event = m_con.Receive(data.data(), (u32)data.size());
			if (event.type == con::EVENT_DISCONNECT && event.peer_id == con::PEER_ID_SERVER &&
					!m_server_loss) {
				m_server_loss = event;
				dout_client << log_prefix() << "Client: the connection to the server ended: "
						<< describeServerLoss(event) << std::endl;
			}
		}
		if (event.type == con::EVENT_NONE)
			return;
		if (event.type == con::EVENT_MESSAGE)
			ProcessData(data.data(), event.size, event.peer_id);
	}
}

std::optional<con::Event> Client::getServerLoss()
{
	JMutexAutoLock lock(m_con_mutex);
	return m_server_loss;
}

std::string Client::describeLoss()
{
	JMutexAutoLock lock(m_con_mutex);
	if (m_refusal)
		return *m_refusal;
	return m_server_loss ? describeServerLoss(*m_server_loss) : std::string();
}

std::string describeServerLoss(const con::Event &event)
{
	if (event.error != 0)
		return std::strerror(event.error);
	switch (event.reason) {
	case con::DISCONNECT_LEFT:
		return "the server closed the connection";
	case con::DISCONNECT_TIMED_OUT:
		return "no answer";
	default:
		return con::describe(event.reason);
	}
}

void Client::Send(u16 channelnum, SharedBuffer<u8> data, bool reliable)
{
	JMutexAutoLock lock(m_con_mutex);
	sendToServer((u8)channelnum, data, reliable);
}

void Client::sendToServer(u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	// Once the server is gone the connection sends nothing; the owner hears
	// of it from getServerLoss.
	m_con.Send(con::PEER_ID_SERVER, channelnum, data, reliable);
}

u16 Client::getOurPeerId()
{
	JMutexAutoLock lock(m_con_mutex);
	return m_con.GetPeerID();
}

void Client::ProcessData(u8 *data, u32 datasize, u16 peer_id)
{
	if (datasize < 2)
		return;
	u16 command = readU16(&data[0]);

	if (peer_id != con::PEER_ID_SERVER) {
		if (m_warnings.allow(peer_id, "not from the server"))
			dout_client << log_prefix()
				<< "Client::ProcessData(): Discarding data not coming from server: peer_id="
				<< peer_id << std::endl;
		return;
	}

	// The reason comes right before the session's end, which may have
	// removed the server's peer by the time the reason is handled.
	if (command == TOCLIENT_REFUSED) {
		std::string why = readRefused(data, datasize);
		JMutexAutoLock lock(m_con_mutex);
		if (!m_refusal && !why.empty()) {
			dout_client << log_prefix() << "Client: the server ends the session: " << why
					<< std::endl;
			m_refusal = why;
		}
		return;
	}

	u8 version;
	{
		JMutexAutoLock lock(m_con_mutex);
		if (m_con.GetPeer(con::PEER_ID_SERVER) == nullptr)
			return;
		version = m_server_ser_version;
	}

	// The login comes before the server lets us in.
	if ((command == TOCLIENT_ACCOUNT_SALT || command == TOCLIENT_ACCOUNT_SHARE) &&
			m_login != nullptr && version == SER_FMT_VER_INVALID) {
		handleLogin(command, data, datasize);
		return;
	}

	if (command == TOCLIENT_INIT) {
		if (datasize < TOCLIENT_INIT_SIZE)
			return;
		u8 deployed = readU8(&data[2]);
		dout_client << log_prefix() << "Client: TOCLIENT_INIT received with deployed="
				<< (int)deployed << std::endl;
		// A version we cannot read would make every block and node from
		// the server unreadable: stay uninitialised and keep asking.
		if (deployed > SER_FMT_VER_HIGHEST) {
			if (m_warnings.allow(peer_id, "bad version"))
				dout_client << log_prefix() << "WARNING: Client: TOCLIENT_INIT refused: deployed="
					<< (int)deployed << " is above SER_FMT_VER_HIGHEST=" << SER_FMT_VER_HIGHEST
					<< std::endl;
			return;
		}
		std::optional<v3f> spawn = readInitSpawn(data, datasize);
		std::optional<DayTime> time = readInitTime(data, datasize);
		JMutexAutoLock envlock(m_env_mutex);
		JMutexAutoLock lock(m_con_mutex);
		if (m_con.GetPeer(con::PEER_ID_SERVER) == nullptr)
			return;
		// Only the answer that lets us in places the player: a repeated
		// one comes after it has walked off.
		if (spawn && m_server_ser_version == SER_FMT_VER_INVALID) {
			Player *myplayer = m_env.getLocalPlayer();
			myplayer->setPosition(bounded_player_position(*spawn));
			myplayer->speed = v3f(0, 0, 0);
		}
		bool first = m_server_ser_version == SER_FMT_VER_INVALID;
		m_server_ser_version = deployed;
		// Bits we did not offer mean nothing to us.
		m_server_extensions = readInitAgreed(data, datasize) & m_offered;
		if (first && m_login != nullptr) {
			bool logged_in = (m_server_extensions & INIT_EXT_ACCOUNTS) != 0;
			dout_client << log_prefix() << (logged_in ? (m_login->registering() ?
					"Client: registered the name; logged in" : "Client: logged in") :
					"WARNING: Client: the server does not speak accounts: the password was "
					"not used, and the name is not protected") << std::endl;
			m_login.reset();
		}
		if (time)
			m_time.set(*time);
		// A clock that never leaves noon needs no light by night.
		m_map->setShadeByTime(time.has_value());
		return;
	}

	if (version == SER_FMT_VER_INVALID) {
		if (m_warnings.allow(peer_id, "command before init"))
			dout_client << log_prefix()
				<< "WARNING: Client: Server serialization format invalid or not initialized. "
				   "Skipping incoming command="
				<< command << std::endl;
		return;
	}

	switch (command) {
	case TOCLIENT_REMOVENODE:
	case TOCLIENT_ADDNODE:
		handleNodeEdit(command, data, datasize, version);
		return;
	case TOCLIENT_PLAYERPOS:
	case TOCLIENT_PLAYERINFO: {
		u16 our_id = getOurPeerId();
		if (our_id == con::PEER_ID_NEW) {
			if (m_warnings.allow(peer_id, "no peer id yet"))
				dout_client << log_prefix()
						<< (command == TOCLIENT_PLAYERPOS ? "TOCLIENT_PLAYERPOS" : "TOCLIENT_PLAYERINFO")
						<< " cancelled: we have no peer id" << std::endl;
			return;
		}
		if (command == TOCLIENT_PLAYERPOS)
			handlePlayerPos(data, datasize, our_id);
		else
			handlePlayerInfo(data, datasize, our_id);
		return;
	}
	// From a server that did not agree them these are unknown commands,
	// and go the way of the others.
	case TOCLIENT_CHAT:
		if (serverAgreed(INIT_EXT_CHAT)) {
			handleChat(data, datasize);
			return;
		}
		break;
	case TOCLIENT_PLAYERLIST:
		if (serverAgreed(INIT_EXT_PLAYERLIST)) {
			handlePlayerList(data, datasize);
			return;
		}
		break;
	case TOCLIENT_TIME_OF_DAY:
		if (serverAgreed(INIT_EXT_TIME)) {
			handleTimeOfDay(data, datasize);
			return;
		}
		break;
	default:
		break;
	}
	// Block data is stored on the block-store thread, so that a frame
	// never waits for 8 kB to be deserialised. Its request is answered as
	// it arrives.
	if (command == TOCLIENT_BLOCKDATA && datasize >= POSITION_COMMAND_SIZE) {
		JMutexAutoLock lock(m_fetchblock_mutex);
		m_fetchblock_unanswered.remove(readV3S16(&data[2]));
	}
	JMutexAutoLock lock(m_incoming_queue_mutex);
	m_incoming_queue.push_back(IncomingPacket(data, datasize));
}

void Client::handleLogin(u16 command, const u8 *data, u32 datasize)
{
	// Argon2id takes its time here once, while the window waits for the
	// server anyway.
	AccountLogin::Reply reply = command == TOCLIENT_ACCOUNT_SALT
			? m_login->onSalt(data, datasize)
			: m_login->onShare(data, datasize);
	JMutexAutoLock lock(m_con_mutex);
	for (SharedBuffer<u8> &message : reply.send)
		sendToServer(0, message, true);
	if (reply.failure) {
		dout_client << log_prefix() << "Client: login failed: " << *reply.failure << std::endl;
		if (!m_refusal)
			m_refusal = *reply.failure;
		// A server that does not end the session at our word is ended here.
		if (reply.send.empty())
			m_con.DisconnectPeer(con::PEER_ID_SERVER);
	}
}

bool Client::serverAgreed(u8 extension)
{
	JMutexAutoLock lock(m_con_mutex);
	return m_server_ser_version != SER_FMT_VER_INVALID && (m_server_extensions & extension) != 0;
}

void Client::handleChat(const u8 *data, u32 datasize)
{
	std::optional<ChatMessage> line = readChatToClient(data, datasize);
	if (!line) {
		if (m_warnings.allow(con::PEER_ID_SERVER, "bad chat line"))
			dout_client << log_prefix() << "WARNING: Client: TOCLIENT_CHAT of " << datasize
					<< " bytes ignored: too short or of an unknown kind" << std::endl;
		return;
	}
	JMutexAutoLock lock(m_chat_mutex);
	// A game that does not drain them must not keep every line.
	if (m_chat_lines.size() >= CHAT_LINES_KEPT)
		m_chat_lines.pop_front();
	m_chat_lines.push_back(std::move(*line));
}

void Client::handleTimeOfDay(const u8 *data, u32 datasize)
{
	std::optional<DayTime> time = readTimeOfDay(data, datasize);
	if (!time) {
		if (m_warnings.allow(con::PEER_ID_SERVER, "bad time of day"))
			dout_client << log_prefix() << "WARNING: Client: TOCLIENT_TIME_OF_DAY of " << datasize
					<< " bytes ignored: too short or past the end of a day" << std::endl;
		return;
	}
	JMutexAutoLock lock(m_env_mutex);
	m_time.set(*time);
}

u16 Client::getTimeOfDay()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_time.get().time;
}

void Client::handlePlayerList(const u8 *data, u32 datasize)
{
	std::vector<PlayerListRecord> list = readPlayerListRecords(data, datasize);
	// A server has no more players than this, and a list beyond it is
	// none a player could read.
	if (list.size() > PLAYERS_MAX)
		list.resize(PLAYERS_MAX);
	JMutexAutoLock lock(m_chat_mutex);
	m_player_list = std::move(list);
}

bool Client::canChat()
{
	return serverAgreed(INIT_EXT_CHAT);
}

bool Client::sendChat(const std::string &text)
{
	if (text.empty() || text.size() > CHAT_TEXT_MAX_BYTES || !canChat())
		return false;
	Send(0, makeChatToServer(text), true);
	return true;
}

std::vector<ChatMessage> Client::takeChatLines()
{
	JMutexAutoLock lock(m_chat_mutex);
	std::vector<ChatMessage> lines(m_chat_lines.begin(), m_chat_lines.end());
	m_chat_lines.clear();
	return lines;
}

std::vector<PlayerListRecord> Client::getPlayerList()
{
	JMutexAutoLock lock(m_chat_mutex);
	return m_player_list;
}

void Client::handleNodeEdit(u16 command, u8 *data, u32 datasize, u8 version)
{
	bool add = command == TOCLIENT_ADDNODE;
	u32 needed = POSITION_COMMAND_SIZE + (add ? MapNode::serializedLength(version) : 0);
	if (datasize < needed)
		return;
	v3s16 p = readV3S16(&data[2]);
	JMutexAutoLock lock(m_env_mutex);
	Map &map = m_env.getMap();
	// A node that is not loaded here is left alone: its block brings it
	// when it comes.
	if (add) {
		MapNode n;
		n.deSerialize(&data[POSITION_COMMAND_SIZE], version);
		std::optional<MapNode> was = map.getNode(p);
		if (!was)
			return;
		map.setNode(p, n);
		map.nodeAddedUpdate(p, was->getLight());
	} else {
		map.removeNodeAndUpdate(p);
	}
}

Player *Client::getOrAddRemotePlayer(u16 peer_id)
{
	Player *player = m_env.getPlayer(peer_id);
	if (player != nullptr)
		return player;
	// Each player is a body that every step moves and, with a scene, a
	// node that every frame draws: a server cannot have more, and one that
	// names more gets no more.
	if (m_env.getPlayers().size() > PLAYERS_MAX) {
		if (m_warnings.allow(con::PEER_ID_SERVER, "too many players"))
			dout_client << log_prefix() << "WARNING: Client: Not adding player " << peer_id
					<< ": there are " << PLAYERS_MAX << " remote players already" << std::endl;
		return nullptr;
	}
	player = new Player(false);
	player->peer_id = peer_id;
	m_env.addPlayer(player);
	if (scene::ISceneNode *root = scene_root_of(m_device))
		m_player_nodes[peer_id] = {player, new PlayerNode(root, m_device, peer_id), false};
	dout_client << log_prefix() << "Client: Adding new player " << peer_id << std::endl;
	return player;
}

void Client::handlePlayerPos(u8 *data, u32 datasize, u16 our_id)
{
	std::vector<PlayerPosRecord> records = readPlayerPosRecords(data, datasize);
	JMutexAutoLock lock(m_env_mutex);
	for (const PlayerPosRecord &r : records) {
		if (r.peer_id == our_id)
			continue;
		// Peer id 0 is what the local player carries until its first report:
		// a record naming it must not make a second player of that id.
		if (r.peer_id == con::PEER_ID_NEW)
			continue;
		Player *player = getOrAddRemotePlayer(r.peer_id);
		if (player == nullptr)
			continue;
		v3f before = player->getPosition();
		// Bounded like the server bounds ours: an absurd speed would make
		// every step of the environment crawl.
		player->setPosition(bounded_player_position(r.position));
		player->speed = bounded_player_speed(r.speed);
		auto shown = m_player_nodes.find(r.peer_id);
		if (shown == m_player_nodes.end())
			continue;
		// A far player's records come seldom, and where we moved it since
		// the last one differs from where it is: the node keeps its place
		// and eases over.
		ShownPlayer &s = shown->second;
		if (s.placed)
			s.eased += before - player->getPosition();
		if (!s.placed || s.eased.getLength() > PLAYER_CORRECTION_JUMP)
			s.eased = v3f(0, 0, 0);
		s.placed = true;
	}
	movePlayerNodes(0);
}

void Client::handlePlayerInfo(u8 *data, u32 datasize, u16 our_id)
{
	std::vector<PlayerInfoRecord> records = readPlayerInfoRecords(data, datasize);
	JMutexAutoLock lock(m_env_mutex);
	std::vector<u16> listed;
	for (const PlayerInfoRecord &r : records) {
		listed.push_back(r.peer_id);
		if (r.peer_id == our_id || r.peer_id == con::PEER_ID_NEW)
			continue;
		Player *player = getOrAddRemotePlayer(r.peer_id);
		if (player == nullptr)
			continue;
		player->updateName(r.name.c_str());
		auto shown = m_player_nodes.find(r.peer_id);
		if (shown != m_player_nodes.end())
			shown->second.node->showName(player->getName());
	}
	for (Player *player : m_env.getPlayers()) {
		// The local player lives as long as the client, listed or not.
		if (player->isLocal())
			continue;
		if (std::find(listed.begin(), listed.end(), player->peer_id) != listed.end())
			continue;
		u16 id = player->peer_id;
		std::cout << log_prefix() << "Removing dead player " << id << std::endl;
		auto shown = m_player_nodes.find(id);
		if (shown != m_player_nodes.end()) {
			shown->second.node->remove();
			shown->second.node->drop();
			m_player_nodes.erase(shown);
		}
		m_env.removePlayer(id);
	}
}

void Client::movePlayerNodes(f32 dtime)
{
	const f32 kept = std::exp(-dtime / PLAYER_CORRECTION_EASE_S);
	for (auto &entry : m_player_nodes) {
		ShownPlayer &s = entry.second;
		if (!s.placed)
			continue;
		s.eased *= kept;
		s.node->follow(s.body->getPosition() + s.eased, s.body->speed, dtime);
	}
}

IncomingPacket Client::getPacket()
{
	JMutexAutoLock lock(m_incoming_queue_mutex);
	if (m_incoming_queue.empty())
		return IncomingPacket();
	core::list<IncomingPacket>::Iterator oldest = m_incoming_queue.begin();
	IncomingPacket packet = *oldest;
	m_incoming_queue.erase(oldest);
	return packet;
}

void Client::AsyncProcessData()
{
	u8 version;
	{
		JMutexAutoLock lock(m_con_mutex);
		// Not connected yet, or the server is gone (ReceiveAll said why).
		if (m_con.GetPeer(con::PEER_ID_SERVER) == nullptr)
			return;
		version = m_server_ser_version;
	}
	for (;;) {
		IncomingPacket packet = getPacket();
		if (packet.empty())
			return;
		if (packet.size() < 2)
			continue;
		u16 command = readU16(packet.data());
		if (command != TOCLIENT_BLOCKDATA) {
			if (m_warnings.allow(con::PEER_ID_SERVER, "unknown command"))
				dout_client << log_prefix() << "WARNING: Client: Ignoring unknown command " << command
					<< std::endl;
			continue;
		}
		// Queued before the version was known, a block cannot be read.
		if (version > SER_FMT_VER_HIGHEST)
			continue;
		if (packet.size() < POSITION_COMMAND_SIZE + MapBlock::serializedLength(version))
			continue;
		storeBlock(packet.data(), version);
	}
}

bool Client::blockFarFromCamera(v3s16 p)
{
	ViewRange::Settings settings = m_view_range.get();
	s16 range = std::max({settings.viewing_nodes, settings.generating_nodes,
			VIEWING_RANGE_WIDEST_NODES});
	v3f cam_pos, cam_dir;
	m_map->getCamera(cam_pos, cam_dir);
	v3s16 d = p - getNodeBlockPos(worldToNodePos(cam_pos));
	return std::max({abs(d.X), abs(d.Y), abs(d.Z)}) > kept_radius_blocks(range);
}

void Client::storeBlock(const u8 *data, u8 version)
{
	v3s16 p = readV3S16(&data[2]);
	// Nodes of a block beyond this range have no 16-bit positions; the
	// server never sends one.
	if (!blockPosInRange(p)) {
		if (m_warnings.allow(con::PEER_ID_SERVER, "block out of range"))
			dout_client << log_prefix() << "WARNING: Client: Ignoring block data out of range: ("
				<< p.X << "," << p.Y << "," << p.Z << ")" << std::endl;
		return;
	}
	// Only blocks asked for are sent, and those lie within the widest
	// range: one beyond even what a dropping of far sectors would keep is
	// of no use, and storing all such would let a server fill our memory.
	if (blockFarFromCamera(p)) {
		if (m_warnings.allow(con::PEER_ID_SERVER, "block far away"))
			dout_client << log_prefix() << "WARNING: Client: Ignoring block data far from the camera: ("
				<< p.X << "," << p.Y << "," << p.Z << ")" << std::endl;
		return;
	}
	const u8 *blockdata = &data[POSITION_COMMAND_SIZE];
	JMutexAutoLock lock(m_env_mutex);
	MapSector *sector = m_map->getSector(v2s16(p.X, p.Z), true);
	MapBlock *block = sector->getBlockNoCreate(p.Y);
	// The light is ours to work out (the relight that follows does): a
	// server keeps none, and water saved when it stopped light carries a
	// param that is no light at all.
	if (block != nullptr) {
		block->deSerialize(blockdata, version);
		block->clearLight();
		block->setChangedFlag();
		return;
	}
	std::unique_ptr<MapBlock> made(new MapBlock(m_map, p));
	made->deSerialize(blockdata, version);
	made->clearLight();
	sector->insertBlock(made.get());
	made.release();
}

void Client::fetchBlock(v3s16 blockpos)
{
	// One hold of the lock for the test and the request: the server peer
	// may be dropped by the main thread in between otherwise.
	JMutexAutoLock conlock(m_con_mutex);
	if (!m_con.Connected() || m_con.GetPeer(con::PEER_ID_SERVER) == nullptr ||
			m_server_ser_version == SER_FMT_VER_INVALID)
		throw ClientNotReadyException("ClientNotReadyException: connectedAndInitialized() == false");

	JMutexAutoLock fetchlock(m_fetchblock_mutex);
	if (m_fetchblock_history.find(blockpos) != nullptr)
		return;
	con::Connection::Backlog backlog = m_con.GetBacklog(con::PEER_ID_SERVER, FETCH_CHANNEL);
	if (backlog.incoming > FETCH_INCOMING_MAX || backlog.outgoing > FETCH_OUTGOING_MAX ||
			m_fetchblock_unanswered.size() >= FETCH_UNANSWERED_MAX)
		return;
	m_fetchblock_history.insert(blockpos, 0.0f);
	m_fetchblock_unanswered.insert(blockpos, true);
	m_con.Send(con::PEER_ID_SERVER, FETCH_CHANNEL,
			makePositionCommand(TOSERVER_GETBLOCK, blockpos), true);
}

void Client::dropFarSectors()
{
	ViewRange::Settings settings = m_view_range.get();
	s16 range = std::max(settings.viewing_nodes, settings.generating_nodes);
	v3f cam_pos, cam_dir;
	m_map->getCamera(cam_pos, cam_dir);
	v3s16 cam_node = worldToNodePos(cam_pos);
	v2s16 centre = getNodeSectorPos(v2s16(cam_node.X, cam_node.Z));
	s16 radius = kept_radius_blocks(range);
	core::list<v2s16> dropped;
	{
		JMutexAutoLock lock(m_env_mutex);
		dropped = m_map->dropFarSectors(centre, radius);
	}
	if (dropped.empty())
		return;
	dout_client << debug_level << log_prefix() << "Client: dropped " << dropped.size()
			<< " far sectors" << std::endl;
	// A block asked for within the last minute would not be asked for
	// again when the player comes back.
	std::set<std::pair<s16, s16>> columns;
	for (v2s16 p : dropped)
		columns.insert({p.X, p.Y});
	JMutexAutoLock lock(m_fetchblock_mutex);
	core::list<v3s16> forget;
	for (auto i = m_fetchblock_history.getIterator(); !i.atEnd(); i++) {
		v3s16 p = i.getNode()->getKey();
		if (columns.count({p.X, p.Z}) != 0)
			forget.push_back(p);
	}
	for (v3s16 p : forget)
		forgetRequest(p);
}

void Client::warnOfWithheldMeshes()
{
	u32 withheld = m_map->getMeshesWithheld();
	if (withheld == m_meshes_withheld_seen)
		return;
	m_meshes_withheld_seen = withheld;
	// Only what the server sent can fill the budget.
	if (m_warnings.allow(con::PEER_ID_SERVER, "mesh budget"))
		dout_client << log_prefix() << "WARNING: Client: blocks left unmeshed, "
			<< m_map->getMeshVertexCount() << " vertices meshed of a budget of "
			<< MESH_VERTICES_BUDGET << " (" << withheld << " meshes withheld so far)" << std::endl;
}

void Client::forgetRequest(v3s16 p)
{
	m_fetchblock_history.remove(p);
	m_fetchblock_unanswered.remove(p);
}

bool Client::isFetchingBlocks()
{
	JMutexAutoLock lock(m_con_mutex);
	if (m_con.GetPeer(con::PEER_ID_SERVER) == nullptr)
		return true;
	con::Connection::Backlog backlog = m_con.GetBacklog(con::PEER_ID_SERVER, FETCH_CHANNEL);
	return backlog.incoming != 0 || backlog.outgoing != 0;
}

u32 Client::getResendCount()
{
	JMutexAutoLock lock(m_con_mutex);
	return m_con.GetBacklog(con::PEER_ID_SERVER, 0).resent_total;
}

std::optional<f32> Client::getRoundTrip()
{
	JMutexAutoLock lock(m_con_mutex);
	con::Peer *server = m_con.GetPeer(con::PEER_ID_SERVER);
	if (server == nullptr || server->avg_rtt < 0)
		return std::nullopt;
	return server->avg_rtt;
}

int Client::getSocketHandle()
{
	JMutexAutoLock lock(m_con_mutex);
	return m_con.GetSocketHandle();
}

bool Client::isBlockRequested(v3s16 blockpos)
{
	JMutexAutoLock lock(m_fetchblock_mutex);
	return m_fetchblock_history.find(blockpos) != nullptr;
}

void Client::addNode(v3s16 p, MapNode n)
{
	if (!connectedAndInitialized()) {
		dout_client << log_prefix() << "Client::addNode() cancelled (not connected)" << std::endl;
		return;
	}
	// A server that does not know the material would refuse it, or store
	// an id that its other clients cannot draw.
	if (!material_def(n.d).base && !serverAgreed(INIT_EXT_MATERIALS)) {
		dout_client << log_prefix()
				<< "Client::addNode() cancelled (the server does not know the material)" << std::endl;
		return;
	}
	JMutexAutoLock envlock(m_env_mutex);
	if (!m_env.getMap().isValidPosition(p)) {
		dout_client << log_prefix() << "Client::addNode() cancelled (doesn't exist)" << std::endl;
		return;
	}
	// Inside the player the node would hold the camera in it.
	Player *myplayer = m_env.getLocalPlayer();
	if (n.d != MATERIAL_AIR && myplayer != nullptr &&
			player_box_overlaps_node(myplayer->getPosition(), p)) {
		dout_client << log_prefix() << "Client::addNode() cancelled (the node would be inside the player)"
				<< std::endl;
		return;
	}
	JMutexAutoLock conlock(m_con_mutex);
	// The server judges whether the node would be inside us by where it
	// last heard we were: up to a report period ago, which in a jump is
	// below where we are now. It hears where we are first.
	if (myplayer != nullptr)
		sendPosition(myplayer);
	sendToServer(0, makeAddNode(TOSERVER_ADDNODE, p, n, m_server_ser_version), true);
}

void Client::removeNode(v3s16 p)
{
	if (!connectedAndInitialized()) {
		dout_client << log_prefix() << "Client::removeNode() cancelled (not connected)" << std::endl;
		return;
	}
	JMutexAutoLock envlock(m_env_mutex);
	if (!m_env.getMap().isValidPosition(p)) {
		dout_client << log_prefix() << "Client::removeNode() cancelled (doesn't exist)" << std::endl;
		return;
	}
	JMutexAutoLock conlock(m_con_mutex);
	sendToServer(0, makePositionCommand(TOSERVER_REMOVENODE, p), true);
}

void Client::sendPlayerPos()
{
	JMutexAutoLock envlock(m_env_mutex);
	Player *myplayer = m_env.getLocalPlayer();
	if (myplayer == nullptr)
		return;
	JMutexAutoLock conlock(m_con_mutex);
	sendPosition(myplayer);
}

void Client::sendPosition(Player *myplayer)
{
	u16 our_peer_id = m_con.GetPeerID();
	if (myplayer->peer_id == con::PEER_ID_NEW)
		myplayer->peer_id = our_peer_id;
	assert(myplayer->peer_id == our_peer_id);
	sendToServer(0, makePlayerPosToServer(myplayer->getPosition(), myplayer->speed), false);
}

void Client::updateCamera(v3f pos, v3f dir)
{
	JMutexAutoLock lock(m_env_mutex);
	m_map->updateCamera(pos, dir);
}

std::optional<MapNode> Client::getNode(v3s16 p)
{
	JMutexAutoLock lock(m_env_mutex);
	return m_env.getMap().getNode(p);
}

bool Client::isNodeUnderground(v3s16 p)
{
	JMutexAutoLock lock(m_env_mutex);
	return m_env.getMap().isNodeUnderground(p);
}

Player *Client::getLocalPlayer()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_env.getLocalPlayer();
}

core::list<Player *> Client::getPlayers()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_env.getPlayers();
}
