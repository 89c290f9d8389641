#pragma once
// The remote player's body as boxes, and where the faces of each lie on its
// skin, the one texture "../data/player.png" that tools/makedata draws and
// the player node maps. Plain constants, for both: no engine header.
//
// Each box is unwrapped onto the skin at its corner (x, y), in pixels, as
//   row 0, D high:  [D blank][top  W][bottom W]
//   row D, H high:  [+X side D][front W][-X side D][back W]
// where W, H and D are the box's width (X), height (Y) and depth (Z) times
// SKIN_PIXELS_PER_UNIT. The front faces +Z; each face is drawn as seen from
// outside, upright, and the top's lower edge meets the front's upper edge.

// The skin's size, and how many of its pixels one world unit of a face
// takes.
const int SKIN_WIDTH = 128;
const int SKIN_HEIGHT = 128;
const int SKIN_PIXELS_PER_UNIT = 4;

enum SkinPart
{
	SKIN_HEAD,
	SKIN_TORSO,
	SKIN_ARM,
	SKIN_LEG,
};

struct SkinBox
{
	SkinPart part;
	float min[3], max[3]; // world units from the feet, the body facing +Z
	int skin_x, skin_y;   // the corner of its faces on the skin, pixels
};

// The body, 17 units high like the body that collides (player.h): the arms
// and the legs share their part's faces.
const SkinBox SKIN_BOXES[] = {
	{SKIN_HEAD, {-2.0f, 13.0f, -2.0f}, {2.0f, 17.0f, 2.0f}, 0, 0},
	{SKIN_TORSO, {-2.5f, 7.0f, -1.5f}, {2.5f, 13.0f, 1.5f}, 64, 0},
	{SKIN_ARM, {2.5f, 7.0f, -1.0f}, {4.0f, 13.0f, 1.0f}, 0, 40},
	{SKIN_ARM, {-4.0f, 7.0f, -1.0f}, {-2.5f, 13.0f, 1.0f}, 0, 40},
	{SKIN_LEG, {0.0f, 0.0f, -1.25f}, {2.5f, 7.0f, 1.25f}, 32, 40},
	{SKIN_LEG, {-2.5f, 0.0f, -1.25f}, {0.0f, 7.0f, 1.25f}, 32, 40},
};
const int SKIN_BOX_COUNT = sizeof(SKIN_BOXES) / sizeof(SKIN_BOXES[0]);

// The faces of a box in the order of the unwrap, and where each lies on
// the skin: its corner and size in pixels for a box of w x h x d pixels.
enum SkinFace
{
	SKIN_TOP,
	SKIN_BOTTOM,
	SKIN_PLUS_X,
	SKIN_FRONT,
	SKIN_MINUS_X,
	SKIN_BACK,
	SKIN_FACE_COUNT,
};

struct SkinRect
{
	int x, y, width, height;
};

inline SkinRect skin_face_rect(const SkinBox &box, SkinFace face)
{
	const int w = (int)((box.max[0] - box.min[0]) * SKIN_PIXELS_PER_UNIT + 0.5f);
	const int h = (int)((box.max[1] - box.min[1]) * SKIN_PIXELS_PER_UNIT + 0.5f);
	const int d = (int)((box.max[2] - box.min[2]) * SKIN_PIXELS_PER_UNIT + 0.5f);
	const int x = box.skin_x, y = box.skin_y;
	switch (face) {
	case SKIN_TOP:
		return {x + d, y, w, d};
	case SKIN_BOTTOM:
		return {x + d + w, y, w, d};
	case SKIN_PLUS_X:
		return {x, y + d, d, h};
	case SKIN_FRONT:
		return {x + d, y + d, w, h};
	case SKIN_MINUS_X:
		return {x + d + w, y + d, d, h};
	default:
		return {x + 2 * d + w, y + d, w, h};
	}
}
