#pragma once
// The node: one cell of the world, a material id and a light parameter.
// Plain values and tables, used on every thread.
//
// Wire form of one node (the add-node messages; blocks use the same layout):
//   version 0: byte 0 = material d                  (1 byte)
//   version 1: byte 0 = material d, byte 1 = param  (2 bytes)

#include "exceptions.h"
#include "types.h"

#include <array>
#include <cstddef>

// Serialization format versions; agreed per peer and written into map files.
#define SER_FMT_VER_HIGHEST 1

enum
{
	MATERIAL_STONE = 0,
	MATERIAL_GRASS = 1,
	MATERIAL_WATER = 2,
	MATERIAL_LIGHT = 3, // a glowing block
	// Ids a peer of the first four materials draws as untextured opaque
	// blocks.
	MATERIAL_DIRT = 4,
	MATERIAL_SAND = 5,
	MATERIAL_GRAVEL = 6,
	MATERIAL_WOOD = 7,
	MATERIAL_LEAVES = 8,
	MATERIAL_GLASS = 9,
	MATERIAL_BRICK = 10,
	MATERIAL_COBBLESTONE = 11,
	MATERIAL_AIR = 254,
	MATERIAL_NONE = 255, // never stored: "no node at this position"
};

// Brightest light a source gives; spreading light loses one level per node.
#define LIGHT_MAX 15
// Full sunlight: falls straight down without loss, drawn as bright as 15.
#define LIGHT_SUN 16

// Number of drawable material ids (0..253); air is never drawn.
#define MATERIALS_COUNT 254

// How a material's faces are drawn: not at all (air), as solid cubes, with
// holes where its texture is transparent (drawn among the solid faces), or
// half transparent after every solid face.
enum MaterialDraw : u8
{
	DRAW_NONE,
	DRAW_OPAQUE,
	DRAW_SEE_THROUGH,
	DRAW_TRANSLUCENT,
};

// What the world, the light engines, the mesher and the hotbar know of one
// material id.
struct MaterialDef
{
	const char *name;    // shown to players; null: not a material of this build
	const char *texture; // file path, null: drawn untextured
	MaterialDraw draw;
	bool light_passes;   // holds a light level in param
	u8 light_dims;       // levels lost entering it, beyond the one per node
	u8 light_source;     // light it gives off
	bool walkable;       // players collide with it
	bool placeable;      // a player may place it
	bool base;           // known to every peer, extension or not
};

namespace material_table
{

struct Row
{
	u8 id;
	MaterialDef def;
};

// Sunlight falls without loss only through materials that dim nothing: it
// stops at water, which is lit from the side and from above, two levels
// dimmer per node.
constexpr Row ROWS[] = {
	// id                  name           texture                     draw              passes dims source walk   place  base
	{MATERIAL_STONE,       {"Stone",         "../data/stone.png",       DRAW_OPAQUE,      false, 0, 0,         true,  true,  true}},
	{MATERIAL_GRASS,       {"Grass",         "../data/grass.png",       DRAW_OPAQUE,      false, 0, 0,         true,  true,  true}},
	{MATERIAL_WATER,       {"Water",         "../data/water.png",       DRAW_TRANSLUCENT, true,  1, 0,         false, true,  true}},
	{MATERIAL_LIGHT,       {"Glowing block", "../data/glow.png",        DRAW_OPAQUE,      true,  0, LIGHT_MAX, true,  true,  true}},
	{MATERIAL_DIRT,        {"Dirt",          "../data/dirt.png",        DRAW_OPAQUE,      false, 0, 0,         true,  true,  false}},
	{MATERIAL_SAND,        {"Sand",          "../data/sand.png",        DRAW_OPAQUE,      false, 0, 0,         true,  true,  false}},
	{MATERIAL_GRAVEL,      {"Gravel",        "../data/gravel.png",      DRAW_OPAQUE,      false, 0, 0,         true,  true,  false}},
	{MATERIAL_WOOD,        {"Wood",          "../data/wood.png",        DRAW_OPAQUE,      false, 0, 0,         true,  true,  false}},
	{MATERIAL_LEAVES,      {"Leaves",        "../data/leaves.png",      DRAW_SEE_THROUGH, true,  0, 0,         true,  true,  false}},
	{MATERIAL_GLASS,       {"Glass",         "../data/glass.png",       DRAW_SEE_THROUGH, true,  0, 0,         true,  true,  false}},
	{MATERIAL_BRICK,       {"Brick",         "../data/brick.png",       DRAW_OPAQUE,      false, 0, 0,         true,  true,  false}},
	{MATERIAL_COBBLESTONE, {"Cobblestone",   "../data/cobblestone.png", DRAW_OPAQUE,      false, 0, 0,         true,  true,  false}},
	{MATERIAL_AIR,         {"Air",           nullptr,                   DRAW_NONE,        true,  0, 0,         false, false, true}},
};

// Every other id comes only from damaged or hostile input, or from a peer
// of a later build: drawn without a texture, it stops light like stone.
constexpr MaterialDef UNKNOWN = {nullptr, nullptr, DRAW_OPAQUE, false, 0, 0, true, false, false};

constexpr std::array<MaterialDef, 256> build()
{
	std::array<MaterialDef, 256> table{};
	for (size_t i = 0; i < table.size(); i++)
		table[i] = UNKNOWN;
	for (const Row &row : ROWS)
		table[row.id] = row.def;
	return table;
}

} // namespace material_table

// The properties of every id 0..255, indexed by id.
inline constexpr std::array<MaterialDef, 256> MATERIALS = material_table::build();

// What the light engines ask of a material on every step, packed four bytes
// to an id so that the whole table stays in a few cache lines.
struct MaterialLight
{
	bool passes, sun_passes;
	u8 dims, source;
};

constexpr std::array<MaterialLight, 256> make_material_lights()
{
	std::array<MaterialLight, 256> lights{};
	for (size_t i = 0; i < lights.size(); i++) {
		const MaterialDef &m = MATERIALS[i];
		lights[i] = {m.light_passes, m.light_passes && m.light_dims == 0, m.light_dims,
				m.light_source};
	}
	return lights;
}
inline constexpr std::array<MaterialLight, 256> MATERIAL_LIGHTS = make_material_lights();

inline constexpr const MaterialDef &material_def(u8 d)
{
	return MATERIALS[d];
}

// Whether the id is a material of this build (one a player can place, or
// air).
inline bool material_known(u8 d)
{
	return MATERIALS[d].name != nullptr;
}

// Whether players collide with the material.
inline bool material_walkable(u8 d)
{
	return MATERIALS[d].walkable;
}

struct MapNode
{
	u8 d;      // material id
	s8 param;  // light 0..16 where light passes; carried along otherwise

	MapNode() : d(MATERIAL_AIR), param(0) {}
	explicit MapNode(u8 data, u8 a_param = 0) : d(data), param((s8)a_param) {}

	bool light_propagates() const { return MATERIAL_LIGHTS[d].passes; }
	// Whether sunlight falls through it without loss.
	bool sunlight_propagates() const { return MATERIAL_LIGHTS[d].sun_passes; }

	u8 light_source() const { return MATERIAL_LIGHTS[d].source; }

	u8 getLight() const
	{
		s8 light = 0;
		if (light_propagates())
			light = param;
		if ((s8)light_source() > light)
			return light_source();
		return (u8)light;
	}

	void setLight(u8 light)
	{
		if (light_propagates())
			param = (s8)light;
	}

	static unsigned int serializedLength(u8 version)
	{
		checkVersion(version);
		return version == 0 ? 1 : 2;
	}

	void serialize(u8 *dest, u8 version) const
	{
		checkVersion(version);
		dest[0] = d;
		if (version >= 1)
			dest[1] = (u8)param;
	}

	void deSerialize(const u8 *source, u8 version)
	{
		checkVersion(version);
		d = source[0];
		if (version >= 1)
			param = (s8)source[1];
	}

private:
	static void checkVersion(u8 version)
	{
		if (version > SER_FMT_VER_HIGHEST)
			throw VersionMismatchException("ERROR: MapNode format not supported");
	}
};

// One step of light spreading: 0 stays 0, LIGHT_MAX and sunlight give 14.
inline u8 diminish_light(u8 light)
{
	if (light == 0)
		return 0;
	if (light >= LIGHT_MAX)
		return LIGHT_MAX - 1;
	return light - 1;
}

// Brightness 0..255 for drawing a light level. Levels above LIGHT_SUN come
// only from damaged or hostile input and draw as full brightness.
u8 decode_light(u8 light);
