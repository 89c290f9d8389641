#pragma once
// Players' bodies: a body that walks, falls and collides with the nodes of a
// map, with its name and the peer id of its owner. Plain values, used under
// the owner's environment mutex (the server thread, the client's main
// thread). What the client shows of a remote player hangs in its scene
// beside the body (playernode.h).

#include "gamelimits.h"
#include "types.h"

class Map;
class Player;

// Body size, world units: the box x +- 3, z +- 3, from the feet up 17.
const f32 PLAYER_HALF_WIDTH = 3.0f;
const f32 PLAYER_HEIGHT = 17.0f;
// Margin of the ground and collision tests, world units: lets a player
// slide along walls and floors without catching on the joints of nodes.
const f32 PLAYER_COLLISION_TOLERANCE = 1.5f;

// How the game's keys move a body, world units (per second): the walking
// speed, the upward speed of a jump, and the eyes above the feet.
const f32 PLAYER_WALK_SPEED = 40.0f;
const f32 PLAYER_JUMP_SPEED = 65.0f;
const f32 PLAYER_EYE_HEIGHT = 15.0f;

// The fastest a player moves in play, world units per second: a fall of a
// few hundred nodes. The environment's sub-step is 1 / the fastest speed, so
// a speed from the network is cut to this before use: otherwise one message
// could buy millions of sub-steps per step.
const f32 PLAYER_SPEED_MAX = 1000.0f;

// A speed or feet position that arrived from the network, bounded to what
// play can produce: the speed's length at most PLAYER_SPEED_MAX (its
// direction kept), the position inside the world's node range.
v3f bounded_player_speed(v3f speed);
v3f bounded_player_position(v3f position);

// The body of a player whose feet are at `feet`, world units.
core::aabbox3d<f32> player_box(v3f feet);
// The space of the node at p, world units.
core::aabbox3d<f32> node_box(v3s16 p);
// Whether a solid node at p would share space with the body of a player
// whose feet are at `feet`; touching it does not count. Nodes are not placed
// there: the player would stand inside the node.
bool player_box_overlaps_node(v3f feet, v3s16 p);

// The solid nodes round a player's node, kept over the sub-steps of one
// environment step: the map does not change during a step, and a player
// mostly stays in one node for all of them. Valid only while the map does
// not change; a fresh one for each step.
struct PlayerMoveNodes
{
	bool valid = false;
	v3s16 centre;                // the player's node they were read round
	bool solid[4][3][3];         // [y][z][x] from centre - (1, 1, 1); unloaded counts as solid
};

class Player
{
public:
	// At (0, 0, 0), standing still, named "<not set>", peer id 0.
	explicit Player(bool is_local);
	Player(const Player &) = delete;
	Player &operator=(const Player &) = delete;

	// Copies at most PLAYERNAME_SIZE - 1 characters.
	void updateName(const char *name);
	const char *getName() const { return m_name; }

	bool isLocal() const { return m_is_local; }

	// Feet position, world units.
	const v3f &getPosition() const { return m_position; }
	void setPosition(const v3f &position) { m_position = position; }

	// Moves by speed * dtime (seconds), cancelling the movement along each
	// axis where it runs into a node. Unloaded nodes count as solid.
	void move(f32 dtime, Map &map);
	// The same, with the nodes read round the player kept in `nodes` for
	// the next sub-step of the same environment step.
	void move(f32 dtime, Map &map, PlayerMoveNodes &nodes);

	v3f speed = v3f(0, 0, 0);    // world units per second
	bool touching_ground = false;
	u16 peer_id = 0;             // 0 until known

private:
	char m_name[PLAYERNAME_SIZE];
	bool m_is_local;
	v3f m_position = v3f(0, 0, 0);
};
