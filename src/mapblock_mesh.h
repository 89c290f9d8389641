#pragma once
// Block meshes: the faces where air meets another material, merged into
// runs along rows, lit from the air beside them and grouped into one engine
// mesh buffer per material. Only the client meshes; a block does not keep
// its mesh, the client's map does (clientmap.h).
//
// Positions p are node positions relative to the block and may lie outside
// it, where the block's parent answers. Every function reads node data (the
// neighbours' too, through the parent, one lookup per neighbouring block)
// unlocked: the caller keeps the map from changing meanwhile. Any thread;
// each meshes with scratch of its own.

#include "mapblock.h"
#include "mapnode.h"
#include "types.h"

#include <S3DVertex.h>
#include <SMaterial.h>

#include <vector>

namespace irr
{
namespace scene
{
class SMesh;
}
} // namespace irr

// Engine material per material id, filled once at start-up by main (from
// material_def); what each face is drawn with.
extern video::SMaterial g_materials[MATERIALS_COUNT];
// Sets up m, the engine material of material id, as the game draws it,
// except for its texture: unlit, both sides, unfiltered, cut out where a
// see-through texture is clear, blended where the material is translucent
// (the renderer draws those last).
void set_engine_material(video::SMaterial &m, u8 id);

// One quad waiting to be put into a mesh buffer, in absolute world units.
struct FastFace
{
	u8 material; // drawn with g_materials[material]
	video::S3DVertex vertices[4];
};

// Material id at p, or MATERIAL_NONE where no node is loaded.
u8 get_node_material(MapBlock &block, v3s16 p);
// Light level of the face between p and p + face_dir; 0 where either node
// is not loaded. Faces toward +X, +Z and -Y are shaded darker.
u8 get_face_light(MapBlock &block, v3s16 p, v3s16 face_dir);
// The quad on the dir side of a node centred at pos (nodes), stretched by
// scale and placed relative to origin (nodes); light is a level 0..16.
FastFace make_fast_face(u8 material, u8 light, v3f pos, v3f dir, v3f scale, v3f origin);
// Appends to dest one quad per run of equal faces along the row of length
// nodes from start in steps of step, looking toward face_dir.
void update_fast_face_row(MapBlock &block, v3s16 start, u16 length, v3s16 step, v3s16 face_dir,
		std::vector<FastFace> &dest);
// The most faces a block's mesh can have: one per position of the three
// passes (3 * 17 * 16 * 16: each axis has 17 planes of 16 x 16 faces, the
// two toward the neighbours included), which a checkerboard of air and one
// material reaches. Each face is 4 vertices and 6 indices.
const u32 MESH_FACES_PER_BLOCK_MAX = 3 * (MAP_BLOCKSIZE + 1) * MAP_BLOCKSIZE * MAP_BLOCKSIZE;
const u32 MESH_VERTICES_PER_BLOCK_MAX = 4 * MESH_FACES_PER_BLOCK_MAX;

// The light of each quad of a mesh, so that the mesh can be shaded for the
// time of day without being built again: per mesh buffer, per quad in
// buffer order, its light level by day (what its colour was built with)
// and by night, when only the light of glowing nodes is left.
struct MeshLights
{
	struct Quad
	{
		u8 day, night;
	};
	std::vector<std::vector<Quad>> buffers;
};

// A new mesh of the block's faces, in absolute world units; the caller
// holds its one reference. Null, and nothing built, when the mesh would
// have more than vertices_max vertices. *vertices (when given) is set to
// the count the mesh has, or would have had. With lights, the quads are
// also split where their light by night differs, and *lights is filled;
// where no glowing node is near, the mesh is the same as without.
scene::SMesh *make_block_mesh(MapBlock &block, u32 vertices_max = MESH_VERTICES_PER_BLOCK_MAX,
		u32 *vertices = nullptr, MeshLights *lights = nullptr);

// Recolours a mesh built with lights for a sky that gives sky (0..1) of its
// light: a quad shows the brighter of its light by night and its light by
// day dimmed by sky, so that sky = 1 gives the colours it was built with.
// Marks the vertices changed for the driver. The caller owns the mesh and
// nothing else may touch it meanwhile.
void shade_mesh(scene::SMesh &mesh, const MeshLights &lights, f32 sky);
