#pragma once
// What the client shows of a remote player: a body of textured boxes that
// turns the way it travels, with its name right over its head, a scene
// node that the client keeps at the player's feet. Main thread only, as
// every scene node.

#include "types.h"

#include <ISceneNode.h>

#include <optional>

namespace irr
{
class IrrlichtDevice;
namespace gui
{
class IGUIFont;
} // namespace gui
namespace scene
{
class IBillboardTextSceneNode;
class IMeshSceneNode;
} // namespace scene
} // namespace irr

// How fast a body turns to its new heading, degrees per second: half a
// turn in a third of a second.
const f32 FACING_TURN_DEG_PER_S = 540.0f;
// Slower than this, world units per second, a body's speed says nothing
// of its heading; and a move shorter than this, world units, neither.
const f32 FACING_SPEED_MIN = 2.0f;
const f32 FACING_MOVE_MIN = 0.5f;

// Which way a body faces, from how it travels: the wire carries no yaw.
// Degrees about the vertical as the engine turns a scene node, -180 to
// 180: 0 faces +Z, 90 faces +X.
class TravelFacing
{
public:
	// Heads for the direction of horizontal travel, from speed (world
	// units per second) while it is fast enough, else from moved (world
	// units since the last call: a body whose reports carry no speed), and
	// keeps the last heading while the body stands. Then turns toward it
	// by at most FACING_TURN_DEG_PER_S * dtime (seconds), the short way.
	f32 update(v3f speed, v3f moved, f32 dtime);
	f32 get() const { return m_facing; }

private:
	f32 m_facing = 0;
	f32 m_heading = 0;
};

class PlayerNode : public scene::ISceneNode
{
public:
	// A child of parent (not null) in device's scene, hidden until it has
	// both its name (showName) and its place (follow): a player is not
	// shown before its name is known, nor where it is not. The
	// engine's reference counting applies: the parent holds one reference,
	// the creator the other, and whoever wants it gone calls remove() and
	// drops its own.
	PlayerNode(scene::ISceneNode *parent, IrrlichtDevice *device, s32 id);

	void OnRegisterSceneNode() override;
	void render() override {}
	const core::aabbox3d<f32> &getBoundingBox() const override { return m_box; }

	// Makes name the scene node's name and shows it as the current locale
	// reads it (nothing where it cannot; at most PLAYERNAME_SIZE - 1
	// characters).
	void showName(const char *name);

	// Puts the node at the body's feet (world units) and turns the body
	// the way it travels at speed (world units per second), dtime seconds
	// after the last call; 0 for a position that has just arrived.
	void follow(v3f feet, v3f speed, f32 dtime);
	// Degrees, as TravelFacing.
	f32 getFacing() const { return m_facing.get(); }

	// The body's and the name's nodes, children of this one.
	scene::IMeshSceneNode *getBody() { return m_body; }
	scene::IBillboardTextSceneNode *getNameTag() { return m_name; }

private:
	scene::IMeshSceneNode *m_body;          // child; dropped with the children
	scene::IBillboardTextSceneNode *m_name; // child; dropped with the children
	gui::IGUIFont *m_font;                  // the device's; not owned
	core::aabbox3d<f32> m_box;
	TravelFacing m_facing;
	std::optional<v3f> m_last_feet;         // of the last follow
	bool m_named = false;                   // showName was called
};
