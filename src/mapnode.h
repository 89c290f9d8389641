#pragma once
// The node: one cell of the world, a material id and a light parameter.
// Plain values and tables, used on every thread.
//
// Wire form of one node (the add-node messages; blocks use the same layout):
//   version 0: byte 0 = material d                  (1 byte)
//   version 1: byte 0 = material d, byte 1 = param  (2 bytes)

#include "exceptions.h"
#include "types.h"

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

// Whether the id is a material of this build (one the terrain or a player
// can make, or air). Other ids come only from damaged or hostile input; they are drawn
// without a texture and stop light like stone.
inline bool material_known(u8 d)
{
	return d <= MATERIAL_COBBLESTONE || d == MATERIAL_AIR;
}

// Number of drawable material ids (0..253); air is never drawn.
#define MATERIALS_COUNT 254

// Brightest light a source gives; spreading light loses one level per node.
#define LIGHT_MAX 15
// Full sunlight: falls straight down without loss, drawn as bright as 15.
#define LIGHT_SUN 16

// Texture path per material id, null where a material has none. The engine
// material of each is the mesher's (g_materials, mapblock_mesh.h).
extern const char *g_material_filenames[MATERIALS_COUNT];

struct MapNode
{
	u8 d;      // material id
	s8 param;  // light 0..16 where light passes; carried along otherwise

	MapNode() : d(MATERIAL_AIR), param(0) {}
	explicit MapNode(u8 data, u8 a_param = 0) : d(data), param((s8)a_param) {}

	bool light_propagates() const { return d == MATERIAL_LIGHT || d == MATERIAL_AIR; }

	u8 light_source() const { return d == MATERIAL_LIGHT ? LIGHT_MAX : 0; }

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
