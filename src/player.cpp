#include "player.h"

#include "map.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

// The outer faces of the nodes at the ends of the 16-bit node range.
const f32 WORLD_EDGE = 32767 * BS + BS / 2;

// Whether two boxes share space; touching does not count.
bool shares_space(const core::aabbox3d<f32> &a, const core::aabbox3d<f32> &b)
{
	return a.MinEdge.X < b.MaxEdge.X && b.MinEdge.X < a.MaxEdge.X &&
			a.MinEdge.Y < b.MaxEdge.Y && b.MinEdge.Y < a.MaxEdge.Y &&
			a.MinEdge.Z < b.MaxEdge.Z && b.MinEdge.Z < a.MaxEdge.Z;
}

} // namespace

v3f bounded_player_speed(v3f speed)
{
	f32 length = speed.getLength();
	if (length > PLAYER_SPEED_MAX)
		speed *= PLAYER_SPEED_MAX / length;
	return speed;
}

v3f bounded_player_position(v3f position)
{
	return v3f(core::clamp(position.X, -WORLD_EDGE, WORLD_EDGE),
			core::clamp(position.Y, -WORLD_EDGE, WORLD_EDGE),
			core::clamp(position.Z, -WORLD_EDGE, WORLD_EDGE));
}

Player::Player(bool is_local) : m_is_local(is_local)
{
	updateName("<not set>");
}

void Player::updateName(const char *name)
{
	size_t len = strnlen(name, PLAYERNAME_SIZE - 1);
	std::memcpy(m_name, name, len);
	m_name[len] = 0;
}

core::aabbox3d<f32> player_box(v3f feet)
{
	return core::aabbox3d<f32>(feet.X - PLAYER_HALF_WIDTH, feet.Y, feet.Z - PLAYER_HALF_WIDTH,
			feet.X + PLAYER_HALF_WIDTH, feet.Y + PLAYER_HEIGHT, feet.Z + PLAYER_HALF_WIDTH);
}

core::aabbox3d<f32> node_box(v3s16 p)
{
	v3f centre((f32)p.X * BS, (f32)p.Y * BS, (f32)p.Z * BS);
	v3f half(BS / 2, BS / 2, BS / 2);
	return core::aabbox3d<f32>(centre - half, centre + half);
}

bool player_box_overlaps_node(v3f feet, v3s16 p)
{
	// The engine's own test counts touching boxes as overlapping; a node
	// right under the feet or beside the body only touches it.
	return shares_space(player_box(feet), node_box(p));
}

bool player_boxes_overlap(v3f a, v3f b)
{
	return shares_space(player_box(a), player_box(b));
}

namespace
{

// The nodes a move looks at round the player's node n: y from n.y - 1 to
// n.y + 2, z and x from n - 1 to n + 1.
const int MOVE_SPAN[3] = {3, 4, 3};

// One axis of a move, index 0 = X, 1 = Y, 2 = Z: the extents of the old
// and new boxes, and which node coordinates of the span can take part in
// the two tests of the move, the ground test and the overlap with the new
// box. Both tests are a conjunction of one condition per axis, so a node
// matters only where its coordinates pass on all three axes for one of
// them. The bounds are computed exactly as the tests compute them.
struct MoveAxis
{
	s32 first;             // node coordinate of the span's first node
	f32 old_min, old_max;  // old box
	f32 new_min, new_max;  // new box
	bool overlaps[4];
	// The ground test: on X and Z, overlap by more than the margin; on Y,
	// the node's top within the margin of the feet, as they stand before
	// and after a node cancelled the vertical movement.
	bool grounds[4];
	bool grounds_cancelled[4];
	int lo, hi;            // span indices that may matter, lo > hi for none

	f32 nodeMin(int i) const { return (first + i) * BS - BS / 2; }
	f32 nodeMax(int i) const { return (first + i) * BS + BS / 2; }
};

MoveAxis move_axis(int a, s32 first, f32 old_min, f32 old_max, f32 new_min, f32 new_max,
		f32 old_feet, f32 new_feet)
{
	const f32 d = PLAYER_COLLISION_TOLERANCE;
	MoveAxis m;
	m.first = first;
	m.old_min = old_min, m.old_max = old_max;
	m.new_min = new_min, m.new_max = new_max;
	m.lo = MOVE_SPAN[a], m.hi = -1;
	for (int i = 0; i < MOVE_SPAN[a]; i++) {
		f32 node_min = m.nodeMin(i), node_max = m.nodeMax(i);
		m.overlaps[i] = node_min <= new_max && node_max >= new_min;
		if (a == 1) {
			m.grounds[i] = fabs(node_max - new_feet) < d;
			m.grounds_cancelled[i] = fabs(node_max - old_feet) < d;
		} else {
			m.grounds[i] = m.grounds_cancelled[i] = node_max - d > new_min && node_min + d < new_max;
		}
		if (m.overlaps[i] || m.grounds[i] || m.grounds_cancelled[i]) {
			m.lo = std::min(m.lo, i);
			m.hi = i;
		}
	}
	return m;
}

// Reads which nodes round `centre` are solid. Most of them share a block:
// the nodes are read through one block lookup per block the span touches
// (at most eight, mostly one or two) instead of one map lookup each. A span
// that reaches past the ends of the 16-bit node range wraps round as a
// node read there does: it is asked node by node.
void read_move_nodes(Map &map, v3s16 centre, PlayerMoveNodes &nodes)
{
	nodes.valid = true;
	nodes.centre = centre;
	const s32 lo[3] = {centre.X - 1, centre.Y - 1, centre.Z - 1};
	const s32 hi[3] = {centre.X + 1, centre.Y + 2, centre.Z + 1};
	if (lo[0] < -32768 || lo[1] < -32768 || lo[2] < -32768 ||
			hi[0] > 32767 || hi[1] > 32767 || hi[2] > 32767) {
		for (s32 y = lo[1]; y <= hi[1]; y++)
		for (s32 z = lo[2]; z <= hi[2]; z++)
		for (s32 x = lo[0]; x <= hi[0]; x++) {
			std::optional<MapNode> n = map.getNode(v3s16(x, y, z));
			nodes.solid[y - lo[1]][z - lo[2]][x - lo[0]] = !n || material_walkable(n->d);
			nodes.water[y - lo[1]][z - lo[2]][x - lo[0]] = n && n->d == MATERIAL_WATER;
		}
		return;
	}
	v3s16 from = getNodeBlockPos(v3s16(lo[0], lo[1], lo[2]));
	v3s16 to = getNodeBlockPos(v3s16(hi[0], hi[1], hi[2]));
	for (s32 by = from.Y; by <= to.Y; by++)
	for (s32 bz = from.Z; bz <= to.Z; bz++)
	for (s32 bx = from.X; bx <= to.X; bx++) {
		v3s16 blockpos(bx, by, bz);
		MapBlock *block = map.getBlockNoCreate(blockpos);
		const s32 origin[3] = {bx * MAP_BLOCKSIZE, by * MAP_BLOCKSIZE, bz * MAP_BLOCKSIZE};
		s32 first[3], last[3];
		for (int a = 0; a < 3; a++) {
			first[a] = std::max(lo[a], origin[a]);
			last[a] = std::min(hi[a], origin[a] + MAP_BLOCKSIZE - 1);
		}
		for (s32 y = first[1]; y <= last[1]; y++)
		for (s32 z = first[2]; z <= last[2]; z++)
		for (s32 x = first[0]; x <= last[0]; x++) {
			v3s16 rel(x - origin[0], y - origin[1], z - origin[2]);
			u8 d = block == nullptr ? (u8)MATERIAL_NONE : block->getNodeRef(rel).d;
			nodes.solid[y - lo[1]][z - lo[2]][x - lo[0]] = block == nullptr || material_walkable(d);
			nodes.water[y - lo[1]][z - lo[2]][x - lo[0]] = d == MATERIAL_WATER;
		}
	}
}

bool is_water_at(Map &map, v3s16 p)
{
	std::optional<MapNode> node = map.getNode(p);
	return node && node->d == MATERIAL_WATER;
}

// Whether the body at feet shares space with water: from the nodes read
// round the move where they reach, else from the map.
bool body_in_water(v3f feet, Map &map, const PlayerMoveNodes &nodes)
{
	const core::aabbox3d<f32> body = player_box(feet);
	const v3s16 lo = worldToNodePos(body.MinEdge), hi = worldToNodePos(body.MaxEdge);
	for (s32 y = lo.Y; y <= hi.Y; y++)
	for (s32 z = lo.Z; z <= hi.Z; z++)
	for (s32 x = lo.X; x <= hi.X; x++) {
		v3s16 p((s16)x, (s16)y, (s16)z);
		if (!shares_space(body, node_box(p)))
			continue;
		const s32 i[3] = {x - nodes.centre.X + 1, y - nodes.centre.Y + 1, z - nodes.centre.Z + 1};
		bool cached = nodes.valid && i[0] >= 0 && i[0] < 3 && i[1] >= 0 && i[1] < 4 &&
				i[2] >= 0 && i[2] < 3;
		if (cached ? nodes.water[i[1]][i[2]][i[0]] : is_water_at(map, p))
			return true;
	}
	return false;
}

} // namespace

void Player::move(f32 dtime, Map &map)
{
	PlayerMoveNodes nodes;
	move(dtime, map, nodes);
}

void Player::move(f32 dtime, Map &map, PlayerMoveNodes &nodes)
{
	const f32 d = PLAYER_COLLISION_TOLERANCE;
	const bool was_on_ground = touching_ground;
	const v3f wanted_speed = speed;
	v3f oldpos = m_position;
	v3s16 oldpos_i = worldToNodePos(oldpos);
	v3f newpos = oldpos + speed * dtime;

	// The boxes are computed once from the old and new positions; the
	// corrections below do not move them.
	core::aabbox3d<f32> oldbox = player_box(oldpos);
	core::aabbox3d<f32> newbox = player_box(newpos);
	const MoveAxis axis[3] = {
		move_axis(0, oldpos_i.X - 1, oldbox.MinEdge.X, oldbox.MaxEdge.X, newbox.MinEdge.X,
				newbox.MaxEdge.X, oldpos.X, newpos.X),
		move_axis(1, oldpos_i.Y - 1, oldbox.MinEdge.Y, oldbox.MaxEdge.Y, newbox.MinEdge.Y,
				newbox.MaxEdge.Y, oldpos.Y, newpos.Y),
		move_axis(2, oldpos_i.Z - 1, oldbox.MinEdge.Z, oldbox.MaxEdge.Z, newbox.MinEdge.Z,
				newbox.MaxEdge.Z, oldpos.Z, newpos.Z),
	};
	f32 s[3] = {speed.X, speed.Y, speed.Z};
	f32 next[3] = {newpos.X, newpos.Y, newpos.Z};
	const f32 old[3] = {oldpos.X, oldpos.Y, oldpos.Z};

	touching_ground = false;
	// The ground test takes the feet as they stand during the scan: once a
	// node has cancelled the vertical movement, they are back at the old
	// height.
	bool y_cancelled = false;

	// Every client moves every player it knows several times a frame: most
	// of the 36 nodes can neither hold the player up nor stop it, and are
	// skipped. The rest go in the order of the whole scan, y outermost, x
	// innermost, since a node that stops the player changes the tests of
	// the nodes after it.
	// A node that is not loaded yet counts as solid, so nobody falls out
	// of the world.
	if (!nodes.valid || nodes.centre != oldpos_i)
		read_move_nodes(map, oldpos_i, nodes);

	int at[3];
	for (at[1] = axis[1].lo; at[1] <= axis[1].hi; at[1]++)
	for (at[2] = axis[2].lo; at[2] <= axis[2].hi; at[2]++)
	for (at[0] = axis[0].lo; at[0] <= axis[0].hi; at[0]++) {
		bool overlaps = axis[0].overlaps[at[0]] && axis[1].overlaps[at[1]] &&
				axis[2].overlaps[at[2]];
		bool grounds = axis[0].grounds[at[0]] && axis[2].grounds[at[2]] &&
				(y_cancelled ? axis[1].grounds_cancelled : axis[1].grounds)[at[1]];
		if (!overlaps && !grounds)
			continue;

		if (!nodes.solid[at[1]][at[2]][at[0]])
			continue;

		if (grounds)
			touching_ground = true;
		if (!overlaps)
			continue;

		for (int a : {2, 1, 0}) { // Z, Y, X
			const MoveAxis &m = axis[a];
			f32 node_min = m.nodeMin(at[a]), node_max = m.nodeMax(at[a]);
			bool from_negative = node_max > m.new_min && node_max <= m.old_min + d && s[a] < 0;
			bool from_positive = m.new_max > node_min && node_min >= m.old_max - d && s[a] > 0;
			if (!from_negative && !from_positive)
				continue;
			bool overlaps_others = true;
			for (int b = 0; b < 3; b++) {
				if (b == a)
					continue;
				const MoveAxis &o = axis[b];
				if (!(o.new_min < o.nodeMax(at[b]) - d && o.new_max > o.nodeMin(at[b]) + d))
					overlaps_others = false;
			}
			if (!overlaps_others)
				continue;
			s[a] = 0;
			next[a] = old[a];
			if (a == 1)
				y_cancelled = true;
		}
	}

	speed = v3f(s[0], s[1], s[2]);
	setPosition(v3f(next[0], next[1], next[2]));
	const bool was_in_water = in_water;
	in_water = body_in_water(m_position, map, nodes);

	// Remote bodies are not stepped up: their owners' position messages
	// bring them onto ledges, and the exact rule above stays theirs. A
	// swimmer only climbs while it swims up, so that one sinking beside a
	// ledge does not pop out of the water.
	const bool stopped[2] = {s[0] == 0 && wanted_speed.X != 0, s[2] == 0 && wanted_speed.Z != 0};
	const bool swims_up = was_in_water && wanted_speed.Y > 0;
	if (!m_is_local || !(was_on_ground || swims_up) || !(stopped[0] || stopped[1]))
		return;
	bool stepped = stepUp(oldpos, newpos, wanted_speed, stopped, map);
	if (!stepped && stopped[0] && stopped[1]) {
		// Stopped on both axes, by a ledge ahead and a wall beside that
		// the body presses on: up along one axis alone, the other held.
		const bool only_x[2] = {true, false}, only_z[2] = {false, true};
		stepped = stepUp(oldpos, v3f(oldpos.X, newpos.Y, newpos.Z),
						  v3f(0, speed.Y, wanted_speed.Z), only_z, map) ||
				stepUp(oldpos, v3f(newpos.X, newpos.Y, oldpos.Z), v3f(wanted_speed.X, speed.Y, 0),
						only_x, map);
	}
	if (stepped)
		in_water = body_in_water(m_position, map, nodes);
}

void Player::fall(f32 dtime, f32 gravity)
{
	if (flying)
		return;
	if (!in_water) {
		speed.Y -= dtime * gravity;
		return;
	}
	// Water brakes a fall to the sinking speed and lets a swimmer's rise
	// run out toward it, never overshooting it either way.
	if (speed.Y < -PLAYER_SINK_SPEED)
		speed.Y = std::min(speed.Y + dtime * PLAYER_WATER_BRAKE, -PLAYER_SINK_SPEED);
	else
		speed.Y = std::max(speed.Y - dtime * PLAYER_WATER_GRAVITY, -PLAYER_SINK_SPEED);
}

namespace
{

bool solid_at(Map &map, v3s16 p)
{
	std::optional<MapNode> node = map.getNode(p);
	return !node || material_walkable(node->d);
}

// Whether any node that shares space with the box is solid; touching it
// does not count. Unloaded nodes count as solid.
bool box_meets_solid(const core::aabbox3d<f32> &box, Map &map)
{
	const v3s16 lo = worldToNodePos(box.MinEdge), hi = worldToNodePos(box.MaxEdge);
	for (s32 y = lo.Y; y <= hi.Y; y++)
	for (s32 z = lo.Z; z <= hi.Z; z++)
	for (s32 x = lo.X; x <= hi.X; x++) {
		v3s16 p((s16)x, (s16)y, (s16)z);
		if (shares_space(box, node_box(p)) && solid_at(map, p))
			return true;
	}
	return false;
}

// The body at `feet`, narrowed by the collision margin on X and on Z
// unless `keep` keeps it whole there: a body sliding along a wall may sit
// up to the margin inside it.
core::aabbox3d<f32> narrowed_box(v3f feet, const bool keep[2])
{
	const f32 d = PLAYER_COLLISION_TOLERANCE;
	core::aabbox3d<f32> box = player_box(feet);
	if (!keep[0])
		box.MinEdge.X += d, box.MaxEdge.X -= d;
	if (!keep[1])
		box.MinEdge.Z += d, box.MaxEdge.Z -= d;
	return box;
}

} // namespace

// The ledge is the highest solid node top above the feet and at most a
// step above them, under the body at the wanted place: at its full width
// along the axes it was stopped on, where it reached into the ledge by
// less than the margin, and narrowed along the others, so a wall that it
// only slides along does not count. The body goes up there only if it fits
// there and, at the same height, where it stands, measured the same way:
// so it never climbs through a ceiling or into a gap lower than itself.
bool Player::stepUp(v3f oldpos, v3f wanted, v3f wanted_speed, const bool stopped[2], Map &map)
{
	core::aabbox3d<f32> reach = narrowed_box(wanted, stopped);
	reach.MinEdge.Y = oldpos.Y + PLAYER_COLLISION_TOLERANCE;
	reach.MaxEdge.Y = oldpos.Y + PLAYER_STEP_HEIGHT;
	const v3s16 lo = worldToNodePos(reach.MinEdge), hi = worldToNodePos(reach.MaxEdge);
	bool found = false;
	f32 top = 0;
	for (s32 y = hi.Y; y >= lo.Y && !found; y--)
	for (s32 z = lo.Z; z <= hi.Z; z++)
	for (s32 x = lo.X; x <= hi.X; x++) {
		v3s16 p((s16)x, (s16)y, (s16)z);
		core::aabbox3d<f32> n = node_box(p);
		if (n.MaxEdge.Y > reach.MinEdge.Y && n.MaxEdge.Y <= reach.MaxEdge.Y &&
				shares_space(reach, n) && solid_at(map, p)) {
			found = true;
			top = n.MaxEdge.Y;
		}
	}
	if (!found)
		return false;
	v3f up(wanted.X, top, wanted.Z);
	if (box_meets_solid(narrowed_box(up, stopped), map) ||
			box_meets_solid(narrowed_box(v3f(oldpos.X, top, oldpos.Z), stopped), map))
		return false;
	setPosition(up);
	speed = v3f(wanted_speed.X, std::max(speed.Y, 0.0f), wanted_speed.Z);
	touching_ground = true;
	m_stepped_up = std::min(m_stepped_up + (top - oldpos.Y), PLAYER_EYE_HEIGHT);
	return true;
}

f32 Player::takeStepUp()
{
	f32 risen = m_stepped_up;
	m_stepped_up = 0;
	return risen;
}

f32 EyeHeight::update(Player &player, f32 dtime)
{
	m_lag = std::min(m_lag + player.takeStepUp(), PLAYER_EYE_HEIGHT);
	m_lag *= std::exp(-dtime / PLAYER_EYE_EASE_S);
	// Below a hundredth of a unit the lag is invisible; ending it keeps
	// the eyes at exactly their height at rest.
	if (m_lag < 0.01f)
		m_lag = 0;
	return PLAYER_EYE_HEIGHT - m_lag;
}
