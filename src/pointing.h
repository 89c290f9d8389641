#pragma once
// Pointing: the node face the player's view points at, searched among the
// nodes around the player. The game loop calls it on the main thread; it
// reads nodes only through the reader it is given.

#include "mapnode.h"
#include "types.h"

#include <functional>
#include <optional>

// How far the player can point, world units.
const f32 POINTING_REACH = 50.0f;

// The node face the player points at. Positions are node positions.
struct PointedFace
{
	bool found = false;
	v3s16 node;
	v3s16 neighbour; // the position in front of the face, or node when not placeable
	// False for a face that looks out of the world: the position in front
	// of it does not exist, so nothing can be placed there.
	bool placeable = false;
	core::aabbox3d<f32> box; // world units, for highlighting
};

// Reads the node at a node position; nothing when it is not loaded.
using NodeReader = std::function<std::optional<MapNode>(v3s16)>;

// The box of a face of the node centred at `centre` (world units): the
// face's square, 0.01 thick, lying on the face toward the unit axis `dir`.
core::aabbox3d<f32> face_slab(v3f centre, v3f dir);

// Among the faces of the loaded non-air nodes that the segment from
// camera_pos along the unit vector dir, POINTING_REACH long, crosses, the
// one whose centre is nearest to camera_pos (the first in the search order
// on ties). The search covers a few nodes around the player's node (feet
// at player_pos), more of them on the side the view looks to, and stops at
// the world's edge. World units throughout.
PointedFace find_pointed_face(const NodeReader &get_node, v3f camera_pos, v3f dir, v3f player_pos);
