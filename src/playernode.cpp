#include "playernode.h"

#include "gamelimits.h"
#include "paths.h"

#include <irrlicht.h>

#include <cstdlib>
#include <mutex>

namespace
{

const char *const PLAYER_TEXTURE = "../data/tf.jpg";
// The picture, one node square, its centre 1.33 nodes above the feet, and
// the name 2.1 nodes above them; world units.
const f32 PICTURE_SIZE = BS;
const v3f PICTURE_POSITION(0, 13.333f, 0);
const v3f NAME_POSITION(0, 21, 0);
// Reported to the engine, world units.
const f32 BOX_EXTENT = 10;

} // namespace

PlayerNode::PlayerNode(scene::ISceneNode *parent, IrrlichtDevice *device, s32 id)
	: scene::ISceneNode(parent, device->getSceneManager(), id),
	  m_box(-BOX_EXTENT, -BOX_EXTENT, -BOX_EXTENT, BOX_EXTENT, BOX_EXTENT, BOX_EXTENT)
{
	scene::ISceneManager *smgr = device->getSceneManager();
	video::SColor white(255, 255, 255, 255);
	m_picture = smgr->addBillboardSceneNode(this, core::dimension2d<f32>(60, 60), v3f(0, 0, 0),
			-1, white, white);
	m_picture->setMaterialFlag(video::EMF_LIGHTING, false);
	video::ITexture *texture;
	{
		// Irrlicht's image loaders keep state of their own, shared by every
		// device: a process with many (the load generator's bots) must load
		// one picture at a time.
		static std::mutex loading;
		std::lock_guard<std::mutex> lock(loading);
		texture = device->getVideoDriver()->getTexture(bin_path(PLAYER_TEXTURE).c_str());
	}
	m_picture->setMaterialTexture(0, texture);
	m_picture->setSize(core::dimension2d<f32>(PICTURE_SIZE, PICTURE_SIZE));
	m_picture->setPosition(PICTURE_POSITION);

	m_text = smgr->addTextSceneNode(device->getGUIEnvironment()->getBuiltInFont(), L"", white,
			this, v3f(0, 0, 0), -1);
	m_text->setPosition(NAME_POSITION);
	showName("<not set>");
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
	m_text->setText(wname);
}
