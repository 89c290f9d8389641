#pragma once
// What the client shows of a remote player: its picture with its name
// floating above, a scene node that the client keeps at the player's body.
// Main thread only, as every scene node.

#include "types.h"

#include <ISceneNode.h>

namespace irr
{
class IrrlichtDevice;
namespace scene
{
class IBillboardSceneNode;
class ITextSceneNode;
} // namespace scene
} // namespace irr

class PlayerNode : public scene::ISceneNode
{
public:
	// A child of parent (not null) in device's scene, showing "<not set>"
	// until showName. The engine's reference counting applies: the parent
	// holds one reference, the creator the other, and whoever wants it gone
	// calls remove() and drops its own.
	PlayerNode(scene::ISceneNode *parent, IrrlichtDevice *device, s32 id);

	void OnRegisterSceneNode() override;
	void render() override {}
	const core::aabbox3d<f32> &getBoundingBox() const override { return m_box; }

	// Makes name the scene node's name and shows it as the current locale
	// reads it, nothing where it cannot; at most PLAYERNAME_SIZE - 1
	// characters are shown.
	void showName(const char *name);

private:
	scene::IBillboardSceneNode *m_picture; // child; dropped with the children
	scene::ITextSceneNode *m_text;         // child; dropped with the children
	core::aabbox3d<f32> m_box;
};
