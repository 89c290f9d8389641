#include "environment.h"

#include "map.h"
#include "player.h"

#include <algorithm>
#include <cassert>

Environment::Environment(Map *map, std::ostream &dout) : m_map(map), m_dout(dout)
{
}

Environment::~Environment()
{
	for (Player *player : m_players)
		delete player;
	delete m_map;
}

u32 Environment::step(f32 dtime)
{
	m_map->timerUpdate(dtime);

	f32 maximum_speed = 0.001f;
	for (Player *player : m_players)
		maximum_speed = std::max(maximum_speed, player->speed.getLength());

	f32 max_substep = std::min(1.0f / maximum_speed, ENVIRONMENT_MAX_SUBSTEP_S);
	f32 time_left = std::min(dtime, ENVIRONMENT_MAX_STEP_S);
	m_substeps.clear();
	do {
		f32 substep = std::min(max_substep, time_left);
		time_left -= substep;
		m_substeps.push_back(substep);
	} while (time_left > 0.001f);

	// Players do not touch one another and the map stays as it is during
	// the step, so each player makes all its sub-steps in turn, which ends
	// exactly where taking the players in turn in every sub-step would,
	// and the nodes round it are read once for as long as it stays in its
	// node.
	for (Player *player : m_players) {
		PlayerMoveNodes nodes;
		for (f32 substep : m_substeps) {
			if (!player->flying)
				player->speed.Y -= substep * GRAVITY;
			player->move(substep, *m_map, nodes);
		}
	}
	return (u32)m_substeps.size();
}

void Environment::addPlayer(Player *player)
{
	assert(player->isLocal() == false || getLocalPlayer() == nullptr);
	assert(getPlayer(player->peer_id) == nullptr);
	m_players.push_back(player);
	if (player->isLocal())
		m_local = player;
	else
		m_remote_by_peer[player->peer_id] = player;
}

void Environment::removePlayer(u16 peer_id)
{
	// Removing invalidates the iterator: search again from the start.
	for (;;) {
		core::list<Player *>::Iterator it = m_players.begin();
		while (it != m_players.end() && (*it)->peer_id != peer_id)
			++it;
		if (it == m_players.end())
			return;
		if (*it == m_local)
			m_local = nullptr;
		else
			m_remote_by_peer.erase(peer_id);
		delete *it;
		m_players.erase(it);
	}
}

Player *Environment::getPlayer(u16 peer_id)
{
	if (m_local != nullptr && m_local->peer_id == peer_id)
		return m_local;
	auto found = m_remote_by_peer.find(peer_id);
	return found != m_remote_by_peer.end() ? found->second : nullptr;
}

Player *Environment::getPlayerOverlapping(v3s16 p)
{
	for (Player *player : m_players)
		if (player_box_overlaps_node(player->getPosition(), p))
			return player;
	return nullptr;
}

core::list<Player *> Environment::getPlayers()
{
	return m_players;
}
