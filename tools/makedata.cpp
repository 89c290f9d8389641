// Draws the game's data files into the directory given as the only argument:
// the node textures (stone, grass, water, the glowing block's glow, dirt,
// sand, gravel, wood, leaves, glass, brick and cobblestone, each a .png),
// the remote player's skin player.png and the GUI font fontlucida.png.
//
// Everything is computed from fixed seeds with a generator of our own, so
// every build writes the same bytes. Only the engine's null device is used:
// it creates and writes images without a display.

#include "playerskin.h"

#include <irrlicht.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace irr;

static const u32 NODE_TEXTURE_SIZE = 16;
static const float TAU = 6.2831853f;

// xorshift32: small, fast and the same on every platform.
struct Random
{
	u32 state;

	explicit Random(u32 seed) : state(seed != 0 ? seed : 1) {}
	u32 next()
	{
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		return state;
	}
	// Uniform in [0, 1).
	float unit() { return (next() >> 8) * (1.0f / 16777216.0f); }
	// Uniform in [-1, 1).
	float signedUnit() { return unit() * 2.0f - 1.0f; }
	int below(int n) { return (int)(next() % (u32)n); }
};

// A colour being worked on, channels in 0..255 but not yet clamped.
struct Rgb
{
	float r, g, b;

	Rgb operator+(const Rgb &o) const { return {r + o.r, g + o.g, b + o.b}; }
	Rgb operator*(float f) const { return {r * f, g * f, b * f}; }
};

static Rgb mix(const Rgb &a, const Rgb &b, float t)
{
	return a * (1.0f - t) + b * t;
}

static u32 clampChannel(float v)
{
	if (v < 0.0f)
		return 0;
	if (v > 255.0f)
		return 255;
	return (u32)(v + 0.5f);
}

static video::SColor toColor(const Rgb &c)
{
	return video::SColor(255, clampChannel(c.r), clampChannel(c.g), clampChannel(c.b));
}

// A picture in floating point, turned into an engine image only at the end.
struct Canvas
{
	u32 width, height;
	std::vector<Rgb> pixels;
	// Opacity per pixel, 0..255; only leaves and glass have holes.
	std::vector<u8> alpha;

	Canvas(u32 w, u32 h, Rgb fill) : width(w), height(h), pixels(w * h, fill), alpha(w * h, 255) {}
	Rgb &at(int x, int y) { return pixels[y * width + x]; }
	// Wraps around both edges, which keeps textures tileable.
	Rgb &wrapped(int x, int y)
	{
		int w = (int)width, h = (int)height;
		return at(((x % w) + w) % w, ((y % h) + h) % h);
	}
};

static bool writeCanvas(video::IVideoDriver *driver, const Canvas &canvas,
		const std::string &path, u32 param = 0)
{
	video::IImage *img = driver->createImage(video::ECF_A8R8G8B8,
			core::dimension2d<u32>(canvas.width, canvas.height));
	if (img == nullptr)
		return false;
	for (u32 y = 0; y < canvas.height; y++)
		for (u32 x = 0; x < canvas.width; x++)
		{
			video::SColor c = toColor(canvas.pixels[y * canvas.width + x]);
			c.setAlpha(canvas.alpha[y * canvas.width + x]);
			img->setPixel(x, y, c);
		}
	bool ok = driver->writeImageToFile(img, path.c_str(), param);
	img->drop();
	if (!ok)
		fprintf(stderr, "makedata: cannot write %s\n", path.c_str());
	return ok;
}

// Shortest signed distance from a to b on a ring of the given length.
static float ringDelta(float a, float b, float length)
{
	float d = b - a;
	if (d > length / 2)
		d -= length;
	if (d < -length / 2)
		d += length;
	return d;
}

struct Cobble { float x, y, shade; };

// grid x grid cells, each centre at margin + spread * (0..1) of its cell,
// on a torus.
static std::vector<Cobble> scatterCobbles(Random &rnd, int grid, float margin, float spread)
{
	const float size = (float)NODE_TEXTURE_SIZE;
	std::vector<Cobble> cobbles;
	for (int gy = 0; gy < grid; gy++)
		for (int gx = 0; gx < grid; gx++)
			cobbles.push_back({(gx + margin + spread * rnd.unit()) * size / grid,
					(gy + margin + spread * rnd.unit()) * size / grid,
					rnd.signedUnit()});
	return cobbles;
}

// Where a pixel centre lies among the cobbles: the nearest one, its offset
// from it, and the distances to the nearest two (close where cells meet).
struct CobbleHit
{
	const Cobble *nearest = nullptr;
	float d1 = 1e9f, d2 = 1e9f, ox = 0, oy = 0;
};

static CobbleHit hitCobble(const std::vector<Cobble> &cobbles, float px, float py)
{
	const float size = (float)NODE_TEXTURE_SIZE;
	CobbleHit h;
	for (const Cobble &k : cobbles) {
		float dx = ringDelta(k.x, px, size), dy = ringDelta(k.y, py, size);
		float d = std::sqrt(dx * dx + dy * dy);
		if (d < h.d1) {
			h.d2 = h.d1;
			h.d1 = d;
			h.nearest = &k;
			h.ox = dx;
			h.oy = dy;
		} else if (d < h.d2) {
			h.d2 = d;
		}
	}
	return h;
}

// Cobbles: cells around scattered centres on a torus (so the texture tiles),
// dark mortar where two cells meet, each stone lit from the upper left, and
// speckles over everything.
static Canvas drawStone()
{
	Random rnd(0x5703e1u);
	std::vector<Cobble> cobbles = scatterCobbles(rnd, 3, 0.2f, 0.6f);

	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, {0, 0, 0});
	for (u32 y = 0; y < c.height; y++)
	for (u32 x = 0; x < c.width; x++) {
		CobbleHit h = hitCobble(cobbles, x + 0.5f, y + 0.5f);
		float speckle = rnd.signedUnit() * 9.0f;
		if (rnd.below(9) == 0)
			speckle += rnd.below(2) ? 22.0f : -22.0f;
		Rgb col;
		if (h.d2 - h.d1 < 1.1f) {
			col = Rgb{72, 72, 74} + Rgb{1, 1, 1} * (speckle * 0.5f);
		} else {
			float grey = 128.0f + h.nearest->shade * 14.0f;
			// Lit from the upper left: brighter towards it, darker away.
			grey -= (h.ox + h.oy) * 3.2f;
			// Rounder look: the rim next to the mortar is a little darker.
			if (h.d2 - h.d1 < 2.2f)
				grey -= 14.0f;
			col = Rgb{grey, grey, grey + 3.0f} + Rgb{1, 1, 1} * speckle;
		}
		c.at(x, y) = col;
	}
	return c;
}

// Grass: a mottled green ground with thin upright blades of lighter and
// darker green, each drawn with wrap-around so the tiles join.
static Canvas drawGrass()
{
	Random rnd(0x62a55u);
	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, {0, 0, 0});
	for (Rgb &p : c.pixels) {
		float v = rnd.signedUnit();
		p = Rgb{66 + v * 8, 138 + v * 16, 40 + v * 6};
	}
	const Rgb light{112, 188, 62}, dark{38, 98, 28}, tip{150, 210, 84};
	int blades = (int)(NODE_TEXTURE_SIZE * NODE_TEXTURE_SIZE / 7);
	for (int i = 0; i < blades; i++) {
		int x = rnd.below(NODE_TEXTURE_SIZE);
		int y = rnd.below(NODE_TEXTURE_SIZE);
		int length = 2 + rnd.below(4);
		bool isLight = rnd.below(3) != 0;
		int lean = rnd.below(3) - 1;
		for (int k = 0; k < length; k++) {
			// Blades bend a little to one side near their tips.
			int bx = x + (k >= length - 1 ? lean : 0);
			Rgb &p = c.wrapped(bx, y - k);
			Rgb col = isLight ? light : dark;
			if (isLight && k == length - 1)
				col = tip;
			p = mix(p, col, 0.85f);
		}
	}
	return c;
}

// Water: wavy crest lines running across the tile, bent by waves whose
// frequencies are whole multiples of the tile so the edges meet, shaded from
// deep blue in the troughs to pale highlights on the crests.
static Canvas drawWater()
{
	const float size = (float)NODE_TEXTURE_SIZE;
	Random rnd(0x3a7e5u);
	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, {0, 0, 0});
	const Rgb deep{26, 62, 164}, shallow{62, 120, 214}, crest{176, 214, 248};
	for (u32 y = 0; y < c.height; y++)
	for (u32 x = 0; x < c.width; x++) {
		float u = x / size, v = y / size;
		float phase = v * 3.0f + 0.22f * std::sin(TAU * (u * 2.0f + v))
				+ 0.08f * std::sin(TAU * (u * 3.0f - v * 2.0f));
		float w = std::sin(TAU * phase) + rnd.signedUnit() * 0.12f;
		Rgb col = mix(deep, shallow, 0.5f + 0.5f * w);
		if (w > 0.86f)
			col = crest;
		c.at(x, y) = col;
	}
	return c;
}

// Grain: every pixel of base shifted by up to spread, the same over the
// three channels so that the hue stays.
static Canvas grainy(u32 seed, Rgb base, float spread)
{
	Random rnd(seed);
	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, base);
	for (Rgb &p : c.pixels)
		p = p + Rgb{1, 1, 1} * (rnd.signedUnit() * spread);
	return c;
}

// Dirt: brown earth with darker clods and a few pale pebbles.
static Canvas drawDirt()
{
	Random rnd(0xd1a7u);
	Canvas c = grainy(0xd1a8u, Rgb{120, 84, 52}, 10.0f);
	for (int i = 0; i < 14; i++) {
		int x = rnd.below(NODE_TEXTURE_SIZE), y = rnd.below(NODE_TEXTURE_SIZE);
		bool pebble = rnd.below(4) == 0;
		Rgb col = pebble ? Rgb{150, 128, 100} : Rgb{84, 56, 34};
		c.wrapped(x, y) = col;
		if (!pebble)
			c.wrapped(x + 1, y) = mix(c.wrapped(x + 1, y), col, 0.6f);
	}
	return c;
}

// Sand: pale yellow with fine grain and faint ripples across it.
static Canvas drawSand()
{
	const float size = (float)NODE_TEXTURE_SIZE;
	Canvas c = grainy(0x5a4du, Rgb{222, 204, 148}, 9.0f);
	for (u32 y = 0; y < c.height; y++)
	for (u32 x = 0; x < c.width; x++) {
		float ripple = std::sin(TAU * (y / size * 3.0f + 0.15f * std::sin(TAU * x / size)));
		c.at(x, y) = c.at(x, y) + Rgb{1, 1, 0.8f} * (ripple * 6.0f);
	}
	return c;
}

// Gravel: small stones of mixed greys packed together.
static Canvas drawGravel()
{
	Random rnd(0x62a7e1u);
	Canvas c = grainy(0x62a7e2u, Rgb{96, 92, 88}, 6.0f);
	for (int i = 0; i < 40; i++) {
		int x = rnd.below(NODE_TEXTURE_SIZE), y = rnd.below(NODE_TEXTURE_SIZE);
		float grey = 90.0f + rnd.unit() * 80.0f;
		Rgb col{grey, grey * 0.97f, grey * 0.93f};
		c.wrapped(x, y) = col;
		c.wrapped(x + 1, y) = col * 0.92f;
		c.wrapped(x, y + 1) = col * 0.85f;
	}
	return c;
}

// Wood: a trunk's bark, dark vertical furrows between lighter ridges.
static Canvas drawWood()
{
	Random rnd(0x300du);
	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, {0, 0, 0});
	float ridge[NODE_TEXTURE_SIZE];
	for (float &r : ridge)
		r = rnd.signedUnit();
	for (u32 y = 0; y < c.height; y++)
	for (u32 x = 0; x < c.width; x++) {
		float v = ridge[x] + 0.3f * std::sin(TAU * (y / (float)NODE_TEXTURE_SIZE) * 2.0f + x);
		Rgb col = mix(Rgb{70, 48, 28}, Rgb{128, 92, 56}, 0.5f + 0.5f * v);
		if (x % 4 == 0)
			col = col * 0.7f;
		c.at(x, y) = col + Rgb{1, 1, 1} * (rnd.signedUnit() * 5.0f);
	}
	return c;
}

// Leaves: clusters of green leaves with clear gaps between them, through
// which what lies behind shows.
static Canvas drawLeaves()
{
	Random rnd(0x1eafu);
	Canvas c = grainy(0x1eb0u, Rgb{52, 118, 40}, 14.0f);
	for (size_t i = 0; i < c.pixels.size(); i++) {
		u32 r = rnd.below(10);
		if (r < 3)
			c.alpha[i] = 0;
		else if (r < 5)
			c.pixels[i] = Rgb{86, 156, 58};
		else if (r == 5)
			c.pixels[i] = Rgb{30, 80, 26};
	}
	return c;
}

// Glass: a pale frame round a clear pane with a glint across one corner.
static Canvas drawGlass()
{
	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, {200, 226, 236});
	int last = (int)NODE_TEXTURE_SIZE - 1;
	for (u32 y = 0; y < c.height; y++)
	for (u32 x = 0; x < c.width; x++) {
		bool frame = x == 0 || y == 0 || (int)x == last || (int)y == last;
		bool glint = (int)(x + y) == 4 || (int)(x + y) == 6;
		if (frame)
			c.at(x, y) = (x + y) % 2 == 0 ? Rgb{220, 238, 244} : Rgb{170, 196, 210};
		else if (glint && x > 1 && y > 1)
			c.at(x, y) = Rgb{240, 250, 255};
		else
			c.alpha[y * c.width + x] = 0;
	}
	return c;
}

// Brick: red bricks in courses of four pixels, every other course offset by
// half a brick, with light mortar between them.
static Canvas drawBrick()
{
	Random rnd(0xb21cu);
	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, {0, 0, 0});
	float shade[4][2];
	for (auto &course : shade)
		for (float &b : course)
			b = rnd.signedUnit();
	for (u32 y = 0; y < c.height; y++)
	for (u32 x = 0; x < c.width; x++) {
		u32 course = y / 4;
		u32 bx = (x + (course % 2) * 4) % NODE_TEXTURE_SIZE;
		bool mortar = y % 4 == 3 || bx % 8 == 7;
		if (mortar) {
			c.at(x, y) = Rgb{186, 178, 164} + Rgb{1, 1, 1} * (rnd.signedUnit() * 6.0f);
			continue;
		}
		float b = shade[course % 4][bx / 8];
		c.at(x, y) = Rgb{156 + b * 18, 62 + b * 8, 46 + b * 6} + Rgb{1, 0.6f, 0.5f} *
				(rnd.signedUnit() * 10.0f);
	}
	return c;
}

// Cobblestone: a few large rounded stones, set in dark mortar, warmer and
// coarser than the natural stone.
static Canvas drawCobblestone()
{
	Random rnd(0xc0bb1eu);
	std::vector<Cobble> cobbles = scatterCobbles(rnd, 2, 0.3f, 0.4f);
	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, {0, 0, 0});
	for (u32 y = 0; y < c.height; y++)
	for (u32 x = 0; x < c.width; x++) {
		CobbleHit h = hitCobble(cobbles, x + 0.5f, y + 0.5f);
		float speckle = rnd.signedUnit() * 7.0f;
		if (h.d2 - h.d1 < 1.4f) {
			c.at(x, y) = Rgb{48, 46, 44} + Rgb{1, 1, 1} * speckle;
			continue;
		}
		float grey = 122.0f + h.nearest->shade * 16.0f - (h.ox + h.oy) * 4.0f;
		c.at(x, y) = Rgb{grey + 6, grey, grey - 8} + Rgb{1, 1, 1} * speckle;
	}
	return c;
}

// The glowing block: a warm bright core fading to an amber rim, with a
// lattice of lighter lines, so that it reads as a lamp even in full light.
static Canvas drawGlow()
{
	const float half = NODE_TEXTURE_SIZE / 2.0f;
	Random rnd(0x610cu);
	Canvas c(NODE_TEXTURE_SIZE, NODE_TEXTURE_SIZE, {0, 0, 0});
	for (u32 y = 0; y < c.height; y++)
	for (u32 x = 0; x < c.width; x++) {
		float dx = (x + 0.5f - half) / half, dy = (y + 0.5f - half) / half;
		float r = std::min(1.0f, std::sqrt(dx * dx + dy * dy));
		Rgb col = mix(Rgb{255, 246, 196}, Rgb{232, 150, 40}, r * r);
		if (x % 5 == 0 || y % 5 == 0)
			col = mix(col, Rgb{255, 255, 236}, 0.5f);
		c.at(x, y) = col + Rgb{1, 1, 1} * (rnd.signedUnit() * 4.0f);
	}
	return c;
}

// The remote player's skin: the faces of the body's boxes laid out as
// playerskin.h says, each a flat colour with a little grain and a darker
// rim, so that the boxes stand apart from one another at a distance. The
// head has a face in front and hair over its top, back and upper sides.
struct Skin
{
	Canvas canvas{SKIN_WIDTH, SKIN_HEIGHT, {128, 128, 128}};
	Random rnd{0x5c1a7u};

	// Paints rows [r0, r1) and columns [c0, c1) of a face, counted from its
	// upper left corner as seen from outside (negative: from the far end).
	void paint(const SkinRect &face, int r0, int r1, int c0, int c1, Rgb color)
	{
		auto from = [](int v, int size) { return v < 0 ? size + v : v; };
		r0 = from(r0, face.height), r1 = from(r1, face.height);
		c0 = from(c0, face.width), c1 = from(c1, face.width);
		for (int y = std::max(r0, 0); y < std::min(r1, face.height); y++)
			for (int x = std::max(c0, 0); x < std::min(c1, face.width); x++)
				canvas.at(face.x + x, face.y + y) = color;
	}
	void paintAll(const SkinRect &face, Rgb color) { paint(face, 0, face.height, 0, face.width, color); }
	// Grain over every pixel of the face and a darker rim round it.
	void finish(const SkinRect &face)
	{
		for (int y = 0; y < face.height; y++)
			for (int x = 0; x < face.width; x++) {
				Rgb &p = canvas.at(face.x + x, face.y + y);
				p = p * (1.0f + rnd.signedUnit() * 0.04f);
				if (x == 0 || y == 0 || x == face.width - 1 || y == face.height - 1)
					p = p * 0.82f;
			}
	}
};

static Canvas drawSkin()
{
	const Rgb skin{236, 190, 150}, hair{96, 58, 30}, shirt{200, 46, 42}, belt{70, 44, 26};
	const Rgb trousers{44, 66, 140}, shoes{62, 40, 26}, eyeWhite{245, 245, 240}, eye{30, 26, 30};
	const Rgb mouth{150, 60, 60};
	Skin s;
	// Each part once: the arms and the legs share theirs.
	bool drawn[4] = {false, false, false, false};
	for (const SkinBox &box : SKIN_BOXES) {
		if (drawn[box.part])
			continue;
		drawn[box.part] = true;
		SkinRect face[SKIN_FACE_COUNT];
		for (int f = 0; f < SKIN_FACE_COUNT; f++)
			face[f] = skin_face_rect(box, (SkinFace)f);
		const SkinRect *sides[] = {&face[SKIN_PLUS_X], &face[SKIN_FRONT], &face[SKIN_MINUS_X],
				&face[SKIN_BACK]};
		switch (box.part) {
		case SKIN_HEAD:
			for (const SkinRect *f : sides)
				s.paintAll(*f, skin);
			s.paintAll(face[SKIN_BOTTOM], skin);
			s.paintAll(face[SKIN_TOP], hair);
			s.paintAll(face[SKIN_BACK], hair);
			// The +X side's back edge is its left one, the -X side's its right.
			s.paint(face[SKIN_PLUS_X], 0, 5, 0, 16, hair);
			s.paint(face[SKIN_PLUS_X], 0, 12, 0, 6, hair);
			s.paint(face[SKIN_MINUS_X], 0, 5, 0, 16, hair);
			s.paint(face[SKIN_MINUS_X], 0, 12, -6, 16, hair);
			s.paint(face[SKIN_FRONT], 0, 3, 0, 16, hair);
			for (int c : {3, 10}) {
				s.paint(face[SKIN_FRONT], 6, 9, c, c + 3, eyeWhite);
				s.paint(face[SKIN_FRONT], 7, 9, c + 1, c + 2, eye);
			}
			s.paint(face[SKIN_FRONT], 11, 13, 5, 11, mouth);
			break;
		case SKIN_TORSO:
			for (const SkinRect *f : sides) {
				s.paintAll(*f, shirt);
				s.paint(*f, -4, -2, 0, f->width, belt);
				s.paint(*f, -2, f->height, 0, f->width, trousers);
			}
			s.paintAll(face[SKIN_TOP], shirt);
			s.paintAll(face[SKIN_BOTTOM], trousers);
			// An open collar.
			s.paint(face[SKIN_FRONT], 0, 2, 6, 14, skin);
			s.paint(face[SKIN_FRONT], 2, 4, 8, 12, skin);
			break;
		case SKIN_ARM:
			for (const SkinRect *f : sides) {
				s.paintAll(*f, shirt);
				s.paint(*f, 14, f->height, 0, f->width, skin);
			}
			s.paintAll(face[SKIN_TOP], shirt);
			s.paintAll(face[SKIN_BOTTOM], skin);
			break;
		case SKIN_LEG:
			for (const SkinRect *f : sides) {
				s.paintAll(*f, trousers);
				s.paint(*f, -6, f->height, 0, f->width, shoes);
			}
			s.paintAll(face[SKIN_TOP], trousers);
			s.paintAll(face[SKIN_BOTTOM], shoes);
			break;
		}
		for (const SkinRect &f : face)
			s.finish(f);
	}
	return s.canvas;
}

// The GUI font: one glyph per printable ASCII character, 32 to 126 in order,
// designed on a 5 x 9 grid: rows 0..6 from cap height to the baseline, rows 7
// and 8 for descenders. '#' marks ink; missing rows and columns are blank.
static const int GLYPH_COLS = 5;
static const int GLYPH_ROWS = 9;
static const int SPACE_COLS = 3;

struct Glyph
{
	char ch;
	const char *rows[GLYPH_ROWS];
};

static const Glyph glyphs[] = {
	{' ', {}},
	{'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
	{'"', {".#.#.", ".#.#.", ".#.#."}},
	{'#', {".#.#.", ".#.#.", "#####", ".#.#.", "#####", ".#.#.", ".#.#."}},
	{'$', {"..#..", ".####", "#.#..", ".###.", "..#.#", "####.", "..#.."}},
	{'%', {"##...", "##..#", "...#.", "..#..", ".#...", "#..##", "...##"}},
	{'&', {".##..", "#..#.", "#.#..", ".#...", "#.#.#", "#..#.", ".##.#"}},
	{'\'', {"..#..", "..#..", "..#.."}},
	{'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#."}},
	{')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#..."}},
	{'*', {".....", "..#..", "#.#.#", ".###.", "#.#.#", "..#.."}},
	{'+', {".....", "..#..", "..#..", "#####", "..#..", "..#.."}},
	{',', {".....", ".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
	{'-', {".....", ".....", ".....", "####."}},
	{'.', {".....", ".....", ".....", ".....", ".....", ".....", "..#.."}},
	{'/', {"....#", "....#", "...#.", "..#..", ".#...", "#....", "#...."}},
	{'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
	{'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
	{'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
	{'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
	{'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
	{'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
	{'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
	{'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
	{'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
	{'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
	{':', {".....", ".....", "..#..", ".....", ".....", "..#.."}},
	{';', {".....", ".....", "..#..", ".....", ".....", "..#..", "..#..", ".#..."}},
	{'<', {"...#.", "..#..", ".#...", "#....", ".#...", "..#..", "...#."}},
	{'=', {".....", ".....", "#####", ".....", "#####"}},
	{'>', {".#...", "..#..", "...#.", "....#", "...#.", "..#..", ".#..."}},
	{'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
	{'@', {".###.", "#...#", "#.###", "#.#.#", "#.###", "#....", ".####"}},
	{'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
	{'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
	{'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
	{'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
	{'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
	{'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
	{'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
	{'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
	{'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
	{'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
	{'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
	{'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
	{'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
	{'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
	{'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
	{'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
	{'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
	{'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
	{'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
	{'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
	{'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
	{'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
	{'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
	{'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
	{'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
	{'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
	{'[', {".###.", ".#...", ".#...", ".#...", ".#...", ".#...", ".###."}},
	{'\\', {"#....", "#....", ".#...", "..#..", "...#.", "....#", "....#"}},
	{']', {".###.", "...#.", "...#.", "...#.", "...#.", "...#.", ".###."}},
	{'^', {"..#..", ".#.#.", "#...#"}},
	{'_', {".....", ".....", ".....", ".....", ".....", ".....", ".....", "#####"}},
	{'`', {".#...", "..#.."}},
	{'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
	{'b', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####."}},
	{'c', {".....", ".....", ".###.", "#....", "#....", "#...#", ".###."}},
	{'d', {"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####"}},
	{'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
	{'f', {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#..."}},
	{'g', {".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
	{'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
	{'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."}},
	{'j', {"...#.", ".....", "..##.", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
	{'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#."}},
	{'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
	{'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#.#.#", "#.#.#"}},
	{'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
	{'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
	{'p', {".....", ".....", "####.", "#...#", "#...#", "#...#", "####.", "#....", "#...."}},
	{'q', {".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", "....#"}},
	{'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
	{'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####."}},
	{'t', {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##."}},
	{'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"}},
	{'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
	{'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."}},
	{'x', {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"}},
	{'y', {".....", ".....", "#...#", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
	{'z', {".....", ".....", "#####", "...#.", "..#..", ".#...", "#####"}},
	{'{', {"...##", "..#..", "..#..", ".#...", "..#..", "..#..", "...##"}},
	{'|', {"..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
	{'}', {"##...", "..#..", "..#..", "...#.", "..#..", "..#..", "##..."}},
	{'~', {".....", ".....", ".#...", "#.#.#", "...#."}},
};

static const int GLYPH_COUNT = (int)(sizeof(glyphs) / sizeof(glyphs[0]));

// Each design pixel becomes FONT_SCALE x FONT_SCALE pixels in the font.
static const int FONT_SCALE = 2;
static const u32 FONT_IMAGE_WIDTH = 256;
static const u32 FONT_IMAGE_HEIGHT = 128;
// One empty pixel row above the ink keeps the upper-left marker, which sits
// on the glyph's first pixel, off every stroke.
static const int FONT_GLYPH_HEIGHT = 1 + GLYPH_ROWS * FONT_SCALE + 1;

// The engine's loader reads the marker colours from the first three pixels,
// turns markers and background transparent and keeps the rest as drawn.
static const video::SColor FONT_UPPER_LEFT(255, 255, 255, 0);
static const video::SColor FONT_LOWER_RIGHT(255, 255, 0, 0);
static const video::SColor FONT_BACKGROUND(255, 0, 0, 0);
static const video::SColor FONT_INK(255, 255, 255, 255);

static bool inked(const Glyph &g, int col, int row)
{
	if (col < 0 || col >= GLYPH_COLS || row < 0 || row >= GLYPH_ROWS)
		return false;
	const char *r = g.rows[row];
	if (r == nullptr)
		return false;
	for (int i = 0; i <= col; i++)
		if (r[i] == '\0')
			return false;
	return r[col] == '#';
}

// The glyph enlarged by FONT_SCALE with the scale2x rule: a corner of a
// pixel takes the colour of the two neighbours it touches when they agree,
// which rounds diagonal strokes instead of doubling their steps.
static bool scaledInk(const Glyph &g, int x, int y)
{
	int col = x / FONT_SCALE, row = y / FONT_SCALE;
	bool p = inked(g, col, row);
	if (FONT_SCALE != 2)
		return p;
	bool up = inked(g, col, row - 1), down = inked(g, col, row + 1);
	bool left = inked(g, col - 1, row), right = inked(g, col + 1, row);
	bool rightHalf = x % 2 == 1, lowerHalf = y % 2 == 1;
	bool vertical = lowerHalf ? down : up;
	bool horizontal = rightHalf ? right : left;
	bool otherVertical = lowerHalf ? up : down;
	bool otherHorizontal = rightHalf ? left : right;
	if (vertical == horizontal && vertical != otherVertical && horizontal != otherHorizontal)
		return vertical;
	return p;
}

// First and last inked design column; a blank glyph is SPACE_COLS wide.
static void glyphColumns(const Glyph &g, int &first, int &last)
{
	first = GLYPH_COLS;
	last = -1;
	for (int row = 0; row < GLYPH_ROWS; row++)
		for (int col = 0; col < GLYPH_COLS; col++)
			if (inked(g, col, row)) {
				first = std::min(first, col);
				last = std::max(last, col);
			}
	if (last < 0) {
		first = 0;
		last = SPACE_COLS - 2;
	}
}

// Lays the glyphs out in rows. Each glyph rectangle is its inked columns plus
// one blank column of spacing; its upper-left marker is its own first pixel,
// its lower-right marker the pixel just past its bottom-right corner. A blank
// pixel row between glyph rows keeps the lower-right markers of one row apart
// from the next.
static bool drawFont(video::IVideoDriver *driver, const std::string &path)
{
	video::IImage *img = driver->createImage(video::ECF_A8R8G8B8,
			core::dimension2d<u32>(FONT_IMAGE_WIDTH, FONT_IMAGE_HEIGHT));
	if (img == nullptr)
		return false;
	img->fill(FONT_BACKGROUND);
	int x0 = 0, y0 = 0;
	bool ok = true;
	for (int k = 0; k < GLYPH_COUNT && ok; k++) {
		const Glyph &g = glyphs[k];
		if (g.ch != (char)(32 + k)) {
			fprintf(stderr, "makedata: glyph table out of order at '%c'\n", g.ch);
			ok = false;
			break;
		}
		int first, last;
		glyphColumns(g, first, last);
		int width = (last - first + 2) * FONT_SCALE;
		if (x0 + width >= (int)FONT_IMAGE_WIDTH) {
			x0 = 0;
			y0 += FONT_GLYPH_HEIGHT + 1;
		}
		if (y0 + FONT_GLYPH_HEIGHT >= (int)FONT_IMAGE_HEIGHT) {
			fprintf(stderr, "makedata: the font does not fit its image\n");
			ok = false;
			break;
		}
		for (int y = 0; y < GLYPH_ROWS * FONT_SCALE; y++)
			for (int x = 0; x < (last - first + 1) * FONT_SCALE; x++)
				if (scaledInk(g, x + first * FONT_SCALE, y))
					img->setPixel(x0 + x, y0 + 1 + y, FONT_INK);
		img->setPixel(x0, y0, FONT_UPPER_LEFT);
		img->setPixel(x0 + width, y0 + FONT_GLYPH_HEIGHT, FONT_LOWER_RIGHT);
		x0 += width;
	}
	// The loader takes the marker colours from here; the first glyph is the
	// blank space, whose top row these pixels lie in.
	img->setPixel(1, 0, FONT_LOWER_RIGHT);
	img->setPixel(2, 0, FONT_BACKGROUND);
	if (ok)
		ok = driver->writeImageToFile(img, path.c_str());
	img->drop();
	if (!ok)
		fprintf(stderr, "makedata: cannot write %s\n", path.c_str());
	return ok;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: makedata <directory>\n");
		return 2;
	}
	std::string dir = argv[1];
	SIrrlichtCreationParameters params;
	params.DriverType = video::EDT_NULL;
	params.LoggingLevel = ELL_WARNING;
	IrrlichtDevice *device = createDeviceEx(params);
	if (device == nullptr) {
		fprintf(stderr, "makedata: cannot create the null device\n");
		return 1;
	}
	video::IVideoDriver *driver = device->getVideoDriver();
	bool ok = writeCanvas(driver, drawStone(), dir + "/stone.png") &&
			writeCanvas(driver, drawGrass(), dir + "/grass.png") &&
			writeCanvas(driver, drawWater(), dir + "/water.png") &&
			writeCanvas(driver, drawGlow(), dir + "/glow.png") &&
			writeCanvas(driver, drawDirt(), dir + "/dirt.png") &&
			writeCanvas(driver, drawSand(), dir + "/sand.png") &&
			writeCanvas(driver, drawGravel(), dir + "/gravel.png") &&
			writeCanvas(driver, drawWood(), dir + "/wood.png") &&
			writeCanvas(driver, drawLeaves(), dir + "/leaves.png") &&
			writeCanvas(driver, drawGlass(), dir + "/glass.png") &&
			writeCanvas(driver, drawBrick(), dir + "/brick.png") &&
			writeCanvas(driver, drawCobblestone(), dir + "/cobblestone.png") &&
			writeCanvas(driver, drawSkin(), dir + "/player.png") &&
			drawFont(driver, dir + "/fontlucida.png");
	device->drop();
	return ok ? 0 : 1;
}
