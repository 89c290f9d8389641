#pragma once
// One side's world: a map and the players in it, advanced by step. No lock
// of its own: the owner (client or server) holds its environment mutex
// around every call.

#include "types.h"

#include <ostream>
#include <unordered_map>
#include <vector>

class Map;
class Player;

// Gravity, world units per second squared.
const f32 GRAVITY = 196.2f;
// Longest simulated time of one step, seconds: a very long frame is cut.
const f32 ENVIRONMENT_MAX_STEP_S = 0.5f;
// Longest sub-step, seconds; the fastest player also moves at most one
// world unit per sub-step, so the collision neighbourhood always suffices.
const f32 ENVIRONMENT_MAX_SUBSTEP_S = 0.01f;
// How far from the origin a newcomer's spawn is looked for, nodes along X
// and Z: 65 x 65 columns, 25 sectors.
const s16 SPAWN_SEARCH_RADIUS_NODES = 32;
// High over the origin, world units: where a client's player starts until
// the server says where it spawned, and where the server puts a newcomer
// when no column round the origin has room.
const v3f SPAWN_FALLBACK(0, 220, 0);

class Environment
{
public:
	// Takes ownership of map; logs to dout.
	Environment(Map *map, std::ostream &dout);
	// Deletes every player, then the map.
	~Environment();
	Environment(const Environment &) = delete;
	Environment &operator=(const Environment &) = delete;

	// Advances idle timers, gravity (but for flying players; in water,
	// its pull toward the sinking speed) and movement by dtime seconds; returns the number of sub-steps it made, the
	// measure of its work.
	u32 step(f32 dtime);

	Map &getMap() { return *m_map; }
	// The side's log stream (the server or client channel).
	std::ostream &getLog() { return m_dout; }

	// Takes ownership. There is at most one local player, and peer ids are
	// unique: callers check with getPlayer first. A remote player's peer id
	// must not change once it is added; the local player's may.
	void addPlayer(Player *player);
	// Deletes every player with the peer id.
	void removePlayer(u16 peer_id);
	Player *getLocalPlayer() { return m_local; }
	// Constant time, whatever the number of players: the server asks for
	// every message it handles.
	Player *getPlayer(u16 peer_id);
	// The first player whose body a solid node at node position p would
	// overlap, or null.
	Player *getPlayerOverlapping(v3s16 p);
	// A copy of the list; the players stay owned by the environment.
	core::list<Player *> getPlayers();

	// Where a newcomer's feet go, world units: on the top node of the node
	// column nearest the origin, searched outward up to radius_nodes along
	// X and Z, whose top is solid ground (not water) above WATER_LEVEL with
	// two nodes of air over it and no player's body in the way. Without
	// one, the nearest such top of any material (the sea's surface); a
	// column whose top is a tree's wood or leaves is never taken. Without
	// that, SPAWN_FALLBACK. Makes the sectors and blocks it looks at, so it
	// belongs to the server, whose map generates terrain.
	v3f findSpawn(s16 radius_nodes = SPAWN_SEARCH_RADIUS_NODES);

private:
	Map *m_map;
	core::list<Player *> m_players; // in order of addition
	// The same players by peer id, but for the local one, whose id is
	// given to it after it was added.
	std::unordered_map<u16, Player *> m_remote_by_peer;
	Player *m_local = nullptr;
	std::vector<f32> m_substeps;    // of the current step, seconds; kept for its memory
	std::ostream &m_dout;
};
