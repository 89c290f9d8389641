#include "playernode.h"

#include "gamelimits.h"
#include "paths.h"
#include "playerskin.h"

#include <irrlicht.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace
{

const char *const PLAYER_SKIN = "../data/player.png";
// The body's mesh in each device's mesh cache: every remote player of a
// client shares it, and a load generator runs hundreds of clients.
const char *const BODY_MESH_NAME = "cubeholm-player-body";
// The name's line, world units high (its letters fill some two thirds of
// it: 10 pixels high 10 nodes away in the game's view), the gap from the
// top of the head to it, and the top of the head over the feet.
const f32 NAME_HEIGHT = 4.0f;
const f32 NAME_GAP = 0.5f;
const f32 HEAD_TOP = 17.0f;
const v3f NAME_POSITION(0, HEAD_TOP + NAME_GAP + NAME_HEIGHT / 2, 0);
// Reported to the engine: the arms' reach round the body, and the name's
// height over the feet; world units.
const f32 BOX_HALF_WIDTH = 4;
const f32 BOX_HEIGHT = HEAD_TOP + NAME_GAP + NAME_HEIGHT;

// One face as seen from outside: its upper left corner, and its edges
// along the rows and down the columns of its picture; world units.
struct FaceFrame
{
	v3f corner, right, down, normal;
};

FaceFrame face_frame(const SkinBox &box, SkinFace face)
{
	const f32 x0 = box.min[0], y0 = box.min[1], z0 = box.min[2];
	const f32 x1 = box.max[0], y1 = box.max[1], z1 = box.max[2];
	switch (face) {
	case SKIN_TOP:
		return {v3f(x1, y1, z0), v3f(x0 - x1, 0, 0), v3f(0, 0, z1 - z0), v3f(0, 1, 0)};
	case SKIN_BOTTOM:
		return {v3f(x1, y0, z1), v3f(x0 - x1, 0, 0), v3f(0, 0, z0 - z1), v3f(0, -1, 0)};
	case SKIN_PLUS_X:
		return {v3f(x1, y1, z0), v3f(0, 0, z1 - z0), v3f(0, y0 - y1, 0), v3f(1, 0, 0)};
	case SKIN_FRONT:
		return {v3f(x1, y1, z1), v3f(x0 - x1, 0, 0), v3f(0, y0 - y1, 0), v3f(0, 0, 1)};
	case SKIN_MINUS_X:
		return {v3f(x0, y1, z1), v3f(0, 0, z0 - z1), v3f(0, y0 - y1, 0), v3f(-1, 0, 0)};
	default:
		return {v3f(x0, y1, z0), v3f(x1 - x0, 0, 0), v3f(0, y0 - y1, 0), v3f(0, 0, -1)};
	}
}

// The boxes of the body, each face textured from its place on the skin and
// wound clockwise as seen from outside, the engine's front.
scene::SMesh *make_body_mesh()
{
	scene::SMeshBuffer *buffer = new scene::SMeshBuffer();
	const video::SColor white(255, 255, 255, 255);
	for (const SkinBox &box : SKIN_BOXES) {
		for (int f = 0; f < SKIN_FACE_COUNT; f++) {
			FaceFrame frame = face_frame(box, (SkinFace)f);
			SkinRect rect = skin_face_rect(box, (SkinFace)f);
			f32 u0 = (f32)rect.x / SKIN_WIDTH, u1 = (f32)(rect.x + rect.width) / SKIN_WIDTH;
			f32 v0 = (f32)rect.y / SKIN_HEIGHT, v1 = (f32)(rect.y + rect.height) / SKIN_HEIGHT;
			u16 first = (u16)buffer->Vertices.size();
			const v3f &c = frame.corner, &r = frame.right, &d = frame.down, &n = frame.normal;
			buffer->Vertices.push_back(video::S3DVertex(c, n, white, core::vector2df(u0, v0)));
			buffer->Vertices.push_back(video::S3DVertex(c + r, n, white, core::vector2df(u1, v0)));
			buffer->Vertices.push_back(video::S3DVertex(c + r + d, n, white, core::vector2df(u1, v1)));
			buffer->Vertices.push_back(video::S3DVertex(c + d, n, white, core::vector2df(u0, v1)));
			for (u16 i : {0, 1, 2, 0, 2, 3})
				buffer->Indices.push_back((u16)(first + i));
		}
	}
	buffer->recalculateBoundingBox();
	scene::SMesh *mesh = new scene::SMesh();
	mesh->addMeshBuffer(buffer);
	buffer->drop();
	mesh->recalculateBoundingBox();
	return mesh;
}

// The device's body mesh, made the first time; the cache holds it.
scene::IMesh *body_mesh(scene::ISceneManager *smgr)
{
	scene::IMeshCache *cache = smgr->getMeshCache();
	if (scene::IAnimatedMesh *cached = cache->getMeshByName(BODY_MESH_NAME))
		return cached->getMesh(0);
	scene::SMesh *mesh = make_body_mesh();
	scene::SAnimatedMesh *animated = new scene::SAnimatedMesh(mesh);
	mesh->drop();
	cache->addMesh(BODY_MESH_NAME, animated);
	animated->drop();
	return animated->getMesh(0);
}

// An angle in degrees, in -180 .. 180.
f32 wrap_degrees(f32 a)
{
	a = std::fmod(a + 180.0f, 360.0f);
	if (a < 0)
		a += 360.0f;
	return a - 180.0f;
}

} // namespace

f32 TravelFacing::update(v3f speed, v3f moved, f32 dtime)
{
	core::vector2df travel(speed.X, speed.Z);
	if (travel.getLength() < FACING_SPEED_MIN) {
		travel.set(moved.X, moved.Z);
		if (travel.getLength() < FACING_MOVE_MIN)
			travel.set(0, 0);
	}
	if (travel.X != 0 || travel.Y != 0) {
		f32 heading = std::atan2(travel.X, travel.Y) * core::RADTODEG;
		if (std::isfinite(heading))
			m_heading = heading;
	}
	f32 most = FACING_TURN_DEG_PER_S * std::max(dtime, 0.0f);
	f32 turn = core::clamp(wrap_degrees(m_heading - m_facing), -most, most);
	m_facing = wrap_degrees(m_facing + turn);
	return m_facing;
}

PlayerNode::PlayerNode(scene::ISceneNode *parent, IrrlichtDevice *device, s32 id)
	: scene::ISceneNode(parent, device->getSceneManager(), id),
	  m_box(-BOX_HALF_WIDTH, 0, -BOX_HALF_WIDTH, BOX_HALF_WIDTH, BOX_HEIGHT, BOX_HALF_WIDTH)
{
	scene::ISceneManager *smgr = device->getSceneManager();
	m_body = smgr->addMeshSceneNode(body_mesh(smgr), this);
	m_body->setMaterialFlag(video::EMF_LIGHTING, false);
	m_body->setMaterialFlag(video::EMF_BILINEAR_FILTER, false);
	video::ITexture *texture;
	{
		// Irrlicht's image loaders keep state of their own, shared by every
		// device: a process with many (the load generator's bots) must load
		// one picture at a time.
		static std::mutex loading;
		std::lock_guard<std::mutex> lock(loading);
		texture = device->getVideoDriver()->getTexture(bin_path(PLAYER_SKIN).c_str());
	}
	m_body->setMaterialTexture(0, texture);

	// Drawn as a billboard in the scene, so that terrain in front of it
	// hides it, as it hides the body.
	video::SColor white(255, 255, 255, 255);
	m_font = device->getGUIEnvironment()->getBuiltInFont();
	m_name = smgr->addBillboardTextSceneNode(m_font, L"",
			this, core::dimension2d<f32>(NAME_HEIGHT, NAME_HEIGHT), NAME_POSITION, -1, white, white);
	// Crisp letters: blurred, thin strokes of the built-in font turn grey.
	m_name->setMaterialFlag(video::EMF_BILINEAR_FILTER, false);
	setVisible(false);
}

void PlayerNode::OnRegisterSceneNode()
{
	if (IsVisible)
		SceneManager->registerNodeForRendering(this, scene::ESNRP_AUTOMATIC);
	ISceneNode::OnRegisterSceneNode();
}

void PlayerNode::showName(const char *name)
{
	ISceneNode::setName(name);
	wchar_t wname[PLAYERNAME_SIZE];
	size_t n = mbstowcs(wname, name, PLAYERNAME_SIZE);
	if (n == (size_t)-1)
		n = 0; // not valid in the current locale
	wname[n < PLAYERNAME_SIZE ? n : PLAYERNAME_SIZE - 1] = 0;
	m_name->setText(wname);
	// As wide as the font writes it, at the tag's height.
	core::dimension2d<u32> written = m_font->getDimension(wname);
	if (written.Width > 0 && written.Height > 0) {
		f32 width = NAME_HEIGHT * written.Width / written.Height;
		m_name->setSize(core::dimension2d<f32>(width, NAME_HEIGHT));
	}
	m_name->setVisible(written.Width > 0);
	m_named = true;
	setVisible(m_last_feet.has_value());
}

void PlayerNode::follow(v3f feet, v3f speed, f32 dtime)
{
	v3f moved = m_last_feet ? feet - *m_last_feet : v3f(0, 0, 0);
	m_last_feet = feet;
	setPosition(feet);
	setVisible(m_named);
	m_body->setRotation(v3f(0, m_facing.update(speed, moved, dtime), 0));
}
