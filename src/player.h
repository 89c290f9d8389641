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
// speed, the upward speed of a jump, and the eyes above the feet. The jump
// rises 1.25 nodes (70^2 / 2 / gravity): a node placed under the feet
// fits for 0.32 s round the top of the jump, wide enough for a player's
// timing when building a pillar.
const f32 PLAYER_WALK_SPEED = 40.0f;
const f32 PLAYER_JUMP_SPEED = 70.0f;
const f32 PLAYER_EYE_HEIGHT = 15.0f;
// Sprinting multiplies the walking or flying speed by this.
const f32 PLAYER_SPRINT_FACTOR = 1.6f;
// A flying body's speed on each axis, world units per second.
const f32 PLAYER_FLY_SPEED = 80.0f;
// The highest ledge a walking body climbs without a jump, world units: one
// node, with room for feet that hover a little above the ground; never two.
const f32 PLAYER_STEP_HEIGHT = 12.0f;
// After a step-up the eyes catch up with the body over this time
// constant, seconds, instead of rising a node in one frame.
const f32 PLAYER_EYE_EASE_S = 0.06f;

// Water, world units per second: a body in it sinks at most this fast,
// holding jump swims up this fast, and its walking pace is cut by the
// factor. A fall into water is braked to the sinking speed at
// PLAYER_WATER_BRAKE (per second squared); a swimmer who lets go of jump
// slows at PLAYER_WATER_GRAVITY until it sinks.
const f32 PLAYER_SINK_SPEED = 10.0f;
const f32 PLAYER_SWIM_SPEED = 30.0f;
const f32 PLAYER_WATER_PACE_FACTOR = 0.5f;
const f32 PLAYER_WATER_BRAKE = 600.0f;
const f32 PLAYER_WATER_GRAVITY = 50.0f;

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
// Whether the bodies of players whose feet are at a and b share space;
// touching does not count.
bool player_boxes_overlap(v3f a, v3f b);

// The solid nodes round a player's node, kept over the sub-steps of one
// environment step: the map does not change during a step, and a player
// mostly stays in one node for all of them. Valid only while the map does
// not change; a fresh one for each step.
struct PlayerMoveNodes
{
	bool valid = false;
	v3s16 centre;                // the player's node they were read round
	bool solid[4][3][3];         // [y][z][x] from centre - (1, 1, 1); unloaded counts as solid
	bool water[4][3][3];         // the same places: water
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
	// axis where it runs into a node. Unloaded nodes count as solid. The
	// local body, walking from the ground into a ledge at most
	// PLAYER_STEP_HEIGHT high with room for it on top, steps up onto it
	// and keeps its horizontal speed.
	void move(f32 dtime, Map &map);
	// The same, with the nodes read round the player kept in `nodes` for
	// the next sub-step of the same environment step. Air and water give
	// way; in_water tells where the body ended. A swimmer rising against a
	// ledge climbs onto it as a walker steps up, which is how it leaves
	// water at a shore a node high.
	void move(f32 dtime, Map &map, PlayerMoveNodes &nodes);

	// How far the body has risen by step-ups since the last call, world
	// units; the camera eases its eyes up by that much.
	f32 takeStepUp();

	// Ages the vertical speed by dtime seconds of gravity (world units per
	// second squared), or in water of its pull toward the sinking speed; a
	// flying body keeps its own.
	void fall(f32 dtime, f32 gravity);

	v3f speed = v3f(0, 0, 0);    // world units per second
	bool touching_ground = false;
	bool in_water = false;       // the body shares space with water, as the last move left it
	bool flying = false;         // no gravity: the keys move it up and down
	u16 peer_id = 0;             // 0 until known

private:
	// stopped: whether the move was stopped along X, along Z.
	bool stepUp(v3f oldpos, v3f wanted, v3f wanted_speed, const bool stopped[2], Map &map);

	char m_name[PLAYERNAME_SIZE];
	bool m_is_local;
	v3f m_position = v3f(0, 0, 0);
	f32 m_stepped_up = 0;        // world units, since takeStepUp
};

// The eyes' height above the feet as the camera shows it, easing up after
// a step-up. Main thread, one per local player.
class EyeHeight
{
public:
	// Takes the player's step-ups and ages the easing by dtime seconds;
	// returns the height, world units, PLAYER_EYE_HEIGHT at rest.
	f32 update(Player &player, f32 dtime);

private:
	f32 m_lag = 0;               // world units below the resting height
};
