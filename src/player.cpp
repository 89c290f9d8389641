#include "player.h"

#include "map.h"
#include "paths.h"

#include <irrlicht.h>

#include <cstdlib>
#include <cstring>

namespace
{

const char *const PLAYER_TEXTURE = "../data/tf.jpg";

scene::ISceneManager *scene_manager_of(IrrlichtDevice *device)
{
	return device != nullptr ? device->getSceneManager() : nullptr;
}

// The outer faces of the nodes at the ends of the 16-bit node range.
const f32 WORLD_EDGE = 32767 * BS + BS / 2;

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

Player::Player(bool is_local, scene::ISceneNode *parent, IrrlichtDevice *device, s32 id)
	: scene::ISceneNode(parent, scene_manager_of(device), id),
	  speed(0, 0, 0),
	  m_is_local(is_local),
	  m_position(0, 0, 0),
	  m_box(-10, -10, -10, 10, 10, 10)
{
	m_name[0] = 0;
	if (!is_local && device != nullptr && parent != nullptr) {
		ISceneNode::setPosition(v3f(0, 0, 0));
		scene::ISceneManager *smgr = device->getSceneManager();
		video::SColor white(255, 255, 255, 255);
		m_node = smgr->addBillboardSceneNode(this, core::dimension2d<f32>(60, 60),
				v3f(0, 0, 0), -1, white, white);
		m_node->setMaterialFlag(video::EMF_LIGHTING, false);
		video::ITexture *texture = device->getVideoDriver()->getTexture(bin_path(PLAYER_TEXTURE).c_str());
		m_node->setMaterialTexture(0, texture);
		m_node->setSize(core::dimension2d<f32>(10, 10));
		m_node->setPosition(v3f(0, 13.333f, 0));

		m_text = smgr->addTextSceneNode(device->getGUIEnvironment()->getBuiltInFont(), L"",
				white, this, v3f(0, 0, 0), -1);
		m_text->setPosition(v3f(0, 21, 0));
	}
	updateName("<not set>");
}

Player::~Player()
{
	if (SceneManager != nullptr && Parent != nullptr)
		remove();
}

void Player::OnRegisterSceneNode()
{
	if (IsVisible)
		SceneManager->registerNodeForRendering(this, scene::ESNRP_AUTOMATIC);
	ISceneNode::OnRegisterSceneNode();
}

void Player::updateName(const char *name)
{
	size_t len = strnlen(name, PLAYERNAME_SIZE - 1);
	std::memcpy(m_name, name, len);
	m_name[len] = 0;
	if (m_text != nullptr) {
		wchar_t wname[PLAYERNAME_SIZE];
		size_t n = mbstowcs(wname, m_name, PLAYERNAME_SIZE);
		if (n == (size_t)-1)
			n = 0; // not valid in the current locale
		wname[n < PLAYERNAME_SIZE ? n : PLAYERNAME_SIZE - 1] = 0;
		m_text->setText(wname);
	}
}

void Player::setPosition(const v3f &position)
{
	m_position = position;
	ISceneNode::setPosition(position);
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
	core::aabbox3d<f32> body = player_box(feet), node = node_box(p);
	// The engine's own test counts touching boxes as overlapping; a node
	// right under the feet or beside the body only touches it.
	return body.MinEdge.X < node.MaxEdge.X && node.MinEdge.X < body.MaxEdge.X &&
			body.MinEdge.Y < node.MaxEdge.Y && node.MinEdge.Y < body.MaxEdge.Y &&
			body.MinEdge.Z < node.MaxEdge.Z && node.MinEdge.Z < body.MaxEdge.Z;
}

namespace
{

// The nodes a move looks at round the player's node n: y from n.y - 1 to
// n.y + 2, z and x from n - 1 to n + 1.
const int MOVE_SPAN_XZ = 3, MOVE_SPAN_Y = 4;

// Per axis, which node coordinates of the span can take part in a move's
// two tests: the ground test and the overlap with the new box. Both tests
// are a conjunction of one condition per axis, so a node matters only
// where its coordinates pass on all three axes for one of them; the others
// are not read at all. The bounds are computed exactly as the tests do.
struct MoveAxis
{
	bool overlaps[MOVE_SPAN_Y];
	bool grounds[MOVE_SPAN_Y];
};

// Horizontal axis: the node overlaps the new box's extent, and by more
// than the margin for the ground test.
MoveAxis horizontal_axis(s32 first, f32 new_min, f32 new_max, f32 d)
{
	MoveAxis a;
	for (int i = 0; i < MOVE_SPAN_XZ; i++) {
		s32 c = first + i;
		f32 node_min = c * BS - BS / 2, node_max = c * BS + BS / 2;
		a.overlaps[i] = node_min <= new_max && node_max >= new_min;
		a.grounds[i] = node_max - d > new_min && node_min + d < new_max;
	}
	return a;
}

// Vertical axis: the node overlaps the new box's extent; for the ground
// test its top is within the margin of the new feet.
MoveAxis vertical_axis(s32 first, f32 new_min, f32 new_max, f32 feet, f32 d)
{
	MoveAxis a;
	for (int i = 0; i < MOVE_SPAN_Y; i++) {
		s32 c = first + i;
		f32 node_min = c * BS - BS / 2, node_max = c * BS + BS / 2;
		a.overlaps[i] = node_min <= new_max && node_max >= new_min;
		a.grounds[i] = fabs(node_max - feet) < d;
	}
	return a;
}

} // namespace

void Player::move(f32 dtime, Map &map)
{
	const f32 d = PLAYER_COLLISION_TOLERANCE;
	v3f oldpos = m_position;
	v3s16 oldpos_i = worldToNodePos(oldpos);
	v3f newpos = oldpos + speed * dtime;

	core::aabbox3d<f32> oldbox = player_box(oldpos);
	core::aabbox3d<f32> newbox = player_box(newpos);

	touching_ground = false;

	// Component access by axis index, 0 = X, 1 = Y, 2 = Z.
	auto comp = [](v3f &v, int a) -> f32 & { return a == 0 ? v.X : a == 1 ? v.Y : v.Z; };
	auto ccomp = [](const v3f &v, int a) { return a == 0 ? v.X : a == 1 ? v.Y : v.Z; };

	// Every client moves every player it knows several times a frame: most
	// of the 36 nodes can neither hold the player up nor stop it, and are
	// skipped before the map is asked for them.
	const s32 x0 = oldpos_i.X - 1, y0 = oldpos_i.Y - 1, z0 = oldpos_i.Z - 1;
	const MoveAxis ax = horizontal_axis(x0, newbox.MinEdge.X, newbox.MaxEdge.X, d);
	const MoveAxis az = horizontal_axis(z0, newbox.MinEdge.Z, newbox.MaxEdge.Z, d);
	const MoveAxis ay = vertical_axis(y0, newbox.MinEdge.Y, newbox.MaxEdge.Y, newpos.Y, d);
	// The ground test takes the feet as they stand during the scan: once a
	// node has cancelled the vertical movement, they are back at the old
	// height (the boxes stay as they were).
	const MoveAxis ay_cancelled = vertical_axis(y0, newbox.MinEdge.Y, newbox.MaxEdge.Y, oldpos.Y, d);
	bool y_cancelled = false;

	for (s32 y = y0; y < y0 + MOVE_SPAN_Y; y++)
	for (s32 z = z0; z < z0 + MOVE_SPAN_XZ; z++)
	for (s32 x = x0; x < x0 + MOVE_SPAN_XZ; x++) {
		bool overlaps = ax.overlaps[x - x0] && ay.overlaps[y - y0] && az.overlaps[z - z0];
		bool grounds = ax.grounds[x - x0] && az.grounds[z - z0] &&
				(y_cancelled ? ay_cancelled : ay).grounds[y - y0];
		if (!overlaps && !grounds)
			continue;

		// A node that is not loaded yet counts as solid, so nobody falls
		// out of the world.
		MapNode n(MATERIAL_STONE);
		if (map.tryGetNode(v3s16(x, y, z), n) && n.d == MATERIAL_AIR)
			continue;

		core::aabbox3d<f32> nodebox(x * BS - BS / 2, y * BS - BS / 2, z * BS - BS / 2,
				x * BS + BS / 2, y * BS + BS / 2, z * BS + BS / 2);

		if (grounds)
			touching_ground = true;

		if (!overlaps)
			continue;

		const int axes[3] = {2, 1, 0}; // Z, Y, X
		for (int a : axes) {
			f32 node_min = ccomp(nodebox.MinEdge, a), node_max = ccomp(nodebox.MaxEdge, a);
			f32 &s = comp(speed, a);
			bool from_negative = node_max > ccomp(newbox.MinEdge, a) &&
					node_max <= ccomp(oldbox.MinEdge, a) + d && s < 0;
			bool from_positive = ccomp(newbox.MaxEdge, a) > node_min &&
					node_min >= ccomp(oldbox.MaxEdge, a) - d && s > 0;
			if (!from_negative && !from_positive)
				continue;
			bool overlaps_others = true;
			for (int b = 0; b < 3; b++) {
				if (b == a)
					continue;
				if (!(ccomp(newbox.MinEdge, b) < ccomp(nodebox.MaxEdge, b) - d &&
							ccomp(newbox.MaxEdge, b) > ccomp(nodebox.MinEdge, b) + d))
					overlaps_others = false;
			}
			if (!overlaps_others)
				continue;
			s = 0;
			comp(newpos, a) = ccomp(oldpos, a);
			if (a == 1)
				y_cancelled = true;
		}
	}

	setPosition(newpos);
}
