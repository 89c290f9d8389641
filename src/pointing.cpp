#include "pointing.h"

#include "exceptions.h"
#include "mapblock.h"

#include <algorithm>

// Nearer than any face in reach, world units.
static const f32 DISTANCE_NONE = 10010;

core::aabbox3d<f32> face_slab(v3f centre, v3f dir)
{
	v3f half(BS / 2, BS / 2, BS / 2);
	v3f lo = centre - half, hi = centre + half;
	v3f inner = centre + dir * (BS / 2), outer = centre + dir * (BS / 2 + 0.01f);
	if (dir.X != 0) {
		lo.X = std::min(inner.X, outer.X);
		hi.X = std::max(inner.X, outer.X);
	}
	if (dir.Y != 0) {
		lo.Y = std::min(inner.Y, outer.Y);
		hi.Y = std::max(inner.Y, outer.Y);
	}
	if (dir.Z != 0) {
		lo.Z = std::min(inner.Z, outer.Z);
		hi.Z = std::max(inner.Z, outer.Z);
	}
	return core::aabbox3d<f32>(lo, hi);
}

static bool in_node_range(int c)
{
	return c >= NODE_COORD_MIN && c <= NODE_COORD_MAX;
}

PointedFace find_pointed_face(const NodeReader &get_node, v3f camera_pos, v3f dir, v3f player_pos)
{
	core::line3d<f32> segment(camera_pos, camera_pos + dir * POINTING_REACH);
	v3s16 n = worldToNodePos(player_pos);
	// Kept inside the node range, so that the loops end at the world's edge.
	auto bound = [](int c) { return core::clamp(c, NODE_COORD_MIN, NODE_COORD_MAX); };
	// The eyes are 1.5 nodes above the feet, so Y reaches one node higher.
	int x0 = bound(n.X + (dir.X < 0 ? -4 : -1)), x1 = bound(n.X + (dir.X > 0 ? 4 : 1));
	int y0 = bound(n.Y + (dir.Y < 0 ? -4 : -1)), y1 = bound(n.Y + (dir.Y > 0 ? 5 : 2));
	int z0 = bound(n.Z + (dir.Z < 0 ? -4 : -1)), z1 = bound(n.Z + (dir.Z > 0 ? 4 : 1));

	PointedFace best;
	f32 best_distance = DISTANCE_NONE;
	for (int y = y0; y <= y1; y++)
	for (int z = z0; z <= z1; z++)
	for (int x = x0; x <= x1; x++) {
		v3s16 p((s16)x, (s16)y, (s16)z);
		std::optional<MapNode> node = get_node(p);
		if (!node || node->d == MATERIAL_AIR)
			continue;
		v3f centre((f32)x * BS, (f32)y * BS, (f32)z * BS);
		for (const v3s16 &d : g_face_dirs) {
			v3f df((f32)d.X, (f32)d.Y, (f32)d.Z);
			v3f face_centre = centre + df * (BS / 2);
			f32 distance = (face_centre - camera_pos).getLength();
			if (distance >= best_distance)
				continue;
			core::aabbox3d<f32> box = face_slab(centre, df);
			if (!box.intersectsWithLine(segment))
				continue;
			best.found = true;
			best.node = p;
			// Past the last node the sum would wrap round to the far side
			// of the world.
			best.placeable = in_node_range(x + d.X) && in_node_range(y + d.Y) &&
					in_node_range(z + d.Z);
			best.neighbour = best.placeable ? p + d : p;
			best.box = box;
			best_distance = distance;
		}
	}
	return best;
}
