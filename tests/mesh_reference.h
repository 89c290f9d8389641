#pragma once
// The block mesher as it was before it scanned gathered neighbourhoods,
// with the faces of see-through materials: a test-only copy that reads
// every node through the block (and its parent) one at a time. The tests hold make_block_mesh to its output
// byte for byte: buffers, materials, vertices, indices and boxes.

#include "mapblock.h"
#include "mapblock_mesh.h"
#include "mapnode.h"

#include <SMesh.h>
#include <SMeshBuffer.h>
#include <matrix4.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace mesh_reference
{

struct Face
{
	u8 material;
	video::S3DVertex vertices[4];
};

inline void rotateCorners(v3f dir, v3f corners[4])
{
	// The face on the +Z side of a node 10 units wide and centred on the origin. Rotating it,
	// rather than listing six faces, keeps the corner order in step with the texture coordinates.
	static const v3f plus_z[4] = {
		v3f(5, -5, 5), v3f(-5, -5, 5), v3f(-5, 5, 5), v3f(5, 5, 5),
	};
	core::matrix4 m;
	m.buildRotateFromTo(v3f(0, 0, 1), dir);
	for (int i = 0; i < 4; i++)
		m.rotateVect(corners[i], plus_z[i]);
}

inline Face makeFace(u8 material, u8 light, v3f pos, v3f dir, v3f scale, v3f origin)
{
	v3f corners[4];
	rotateCorners(dir, corners);
	v3f offset = (pos + origin) * 10.0f;
	f32 n = 1;
	const f32 *s[3] = {&scale.X, &scale.Y, &scale.Z};
	for (const f32 *v : s) {
		if (*v < 0.999f || *v > 1.001f) {
			n = *v;
			break;
		}
	}
	u8 grey = decode_light(light);
	video::SColor colour(material_def(material).draw == DRAW_TRANSLUCENT ? 160 : 255, grey, grey,
			grey);
	const v2f tcoords[4] = {v2f(0, 1), v2f(n, 1), v2f(n, 0), v2f(0, 0)};
	Face f;
	f.material = material;
	for (int i = 0; i < 4; i++)
		f.vertices[i] = video::S3DVertex(corners[i] * scale + offset, v3f(0, 0, 0), colour,
				tcoords[i]);
	return f;
}

inline u8 material(MapBlock &b, v3s16 p)
{
	std::optional<MapNode> n = b.getNodeParent(p);
	return n ? n->d : (u8)MATERIAL_NONE;
}

// How much a material hides: air, translucent, see-through, opaque.
inline int rank(u8 m)
{
	switch (material_def(m).draw) {
	case DRAW_NONE: return 0;
	case DRAW_TRANSLUCENT: return 1;
	case DRAW_SEE_THROUGH: return 2;
	default: return 3;
	}
}

inline u8 faceLight(MapBlock &b, v3s16 p, v3s16 dir)
{
	std::optional<MapNode> a = b.getNodeParent(p), c = b.getNodeParent(p + dir);
	if (!a || !c)
		return 0;
	// The light of the side the face looks into, at least a glowing
	// owner's own; between equals, the first side's where light passes.
	u8 light;
	if (rank(c->d) > rank(a->d))
		light = std::max(a->getLight(), c->light_source());
	else if (rank(a->d) > rank(c->d))
		light = std::max(c->getLight(), a->light_source());
	else
		light = a->light_propagates() ? a->getLight() : c->getLight();
	if (dir.X == 1 || dir.Z == 1 || dir.Y == -1)
		return diminish_light(diminish_light(light));
	if (dir.X == -1 || dir.Z == -1)
		return diminish_light(light);
	return light;
}

// The row walk one node position at a time.
inline void row(MapBlock &b, v3s16 start, u16 length, v3s16 step, v3s16 dir,
		std::vector<Face> &dest)
{
	struct Values
	{
		u8 m0, m1, light;
		bool operator==(const Values &o) const
		{
			return m0 == o.m0 && m1 == o.m1 && light == o.light;
		}
	};
	auto values = [&](v3s16 p) {
		return Values{material(b, p), material(b, p + dir), faceLight(b, p, dir)};
	};
	if (length == 0)
		return;
	v3s16 p = start;
	Values cur = values(p);
	u16 k = 1;
	for (u16 j = 0; j < length; j++) {
		Values next = cur;
		if (j + 1 < length) {
			next = values(p + step);
			if (next == cur) {
				k++;
				p += step;
				continue;
			}
		}
		if (cur.m0 != MATERIAL_NONE && cur.m1 != MATERIAL_NONE && cur.m0 != cur.m1 &&
				(rank(cur.m0) != 3 || rank(cur.m1) != 3)) {
			v3f c = v3f(p.X, p.Y, p.Z) - v3f(step.X, step.Y, step.Z) * (f32)(k - 1) / 2.0f;
			v3f scale(step.X ? k : 1, step.Y ? k : 1, step.Z ? k : 1);
			v3f d(dir.X, dir.Y, dir.Z);
			v3s16 o = b.getPosRelative();
			v3f origin(o.X, o.Y, o.Z);
			if (rank(cur.m1) > rank(cur.m0))
				dest.push_back(makeFace(cur.m1, cur.light, c + d, -d, scale, origin));
			else
				dest.push_back(makeFace(cur.m0, cur.light, c, d, scale, origin));
		}
		cur = next;
		k = 1;
		p += step;
	}
}

inline std::vector<Face> faces(MapBlock &b)
{
	std::vector<Face> faces;
	// Starts at -1 so that the 17 planes include both borders: -1 pairs the neighbour's node with
	// node 0, and 15 pairs node 15 with the neighbour beyond.
	for (s16 y = -1; y <= 15; y++)
	for (s16 z = 0; z <= 15; z++)
		row(b, v3s16(0, y, z), 16, v3s16(1, 0, 0), v3s16(0, 1, 0), faces);
	for (s16 x = -1; x <= 15; x++)
	for (s16 y = 0; y <= 15; y++)
		row(b, v3s16(x, y, 0), 16, v3s16(0, 0, 1), v3s16(1, 0, 0), faces);
	for (s16 z = -1; z <= 15; z++)
	for (s16 y = 0; y <= 15; y++)
		row(b, v3s16(0, y, z), 16, v3s16(1, 0, 0), v3s16(0, 0, 1), faces);
	return faces;
}

// The mesh as the engine's own calls build it: one buffer per engine
// material, found by the mesh's search, faces appended in order. (What the
// engine's append adds, without its resizing to the exact size per call,
// which would make the large meshes of the tests take seconds.)
inline scene::SMesh *mesh(MapBlock &b)
{
	std::vector<Face> list = faces(b);
	// The caller holds the only reference and has to drop it. A block without faces gives a mesh
	// with no buffers, never null.
	scene::SMesh *mesh = new scene::SMesh();
	std::vector<scene::SMeshBuffer *> buffer_of(list.size());
	scene::SMeshBuffer *buf = nullptr;
	for (size_t i = 0; i < list.size(); i++) {
		const Face &f = list[i];
		if (i == 0 || f.material != list[i - 1].material) {
			buf = static_cast<scene::SMeshBuffer *>(mesh->getMeshBuffer(g_materials[f.material]));
			if (buf == nullptr) {
				buf = new scene::SMeshBuffer();
				buf->Material = g_materials[f.material];
				buf->setHardwareMappingHint(scene::EHM_STATIC, scene::EBT_VERTEX_AND_INDEX);
				mesh->addMeshBuffer(buf);
				// addMeshBuffer took its own reference, so the mesh alone keeps the buffer alive
				// from here.
				buf->drop();
			}
		}
		buffer_of[i] = buf;
	}
	// Counts each buffer's faces first, so both arrays are sized once before filling.
	for (u32 j = 0; j < mesh->getMeshBufferCount(); j++) {
		auto *mb = static_cast<scene::SMeshBuffer *>(mesh->getMeshBuffer(j));
		u32 n = 0;
		for (scene::SMeshBuffer *of : buffer_of)
			n += of == mb;
		mb->Vertices.reallocate(n * 4);
		mb->Indices.reallocate(n * 6);
	}
	static const u16 indices[6] = {0, 1, 2, 2, 3, 0};
	for (size_t i = 0; i < list.size(); i++) {
		scene::SMeshBuffer *mb = buffer_of[i];
		u16 base = (u16)mb->Vertices.size();
		for (const video::S3DVertex &v : list[i].vertices) {
			mb->Vertices.push_back(v);
			mb->BoundingBox.addInternalPoint(v.Pos);
		}
		for (u16 index : indices)
			mb->Indices.push_back(base + index);
	}
	return mesh;
}

// Empty when the two meshes are the same to the byte, else what differs.
inline std::string difference(scene::SMesh *got, scene::SMesh *want)
{
	if ((got == nullptr) != (want == nullptr))
		return "one mesh is missing";
	if (got == nullptr)
		return "";
	if (got->getMeshBufferCount() != want->getMeshBufferCount())
		return "buffer count " + std::to_string(got->getMeshBufferCount()) + " != " +
				std::to_string(want->getMeshBufferCount());
	// Compares bytes, not values, so 0.0 and -0.0 count as different.
	if (std::memcmp(&got->getBoundingBox(), &want->getBoundingBox(), sizeof(core::aabbox3df)))
		return "mesh box";
	for (u32 b = 0; b < got->getMeshBufferCount(); b++) {
		scene::IMeshBuffer *g = got->getMeshBuffer(b), *w = want->getMeshBuffer(b);
		std::string at = "buffer " + std::to_string(b) + ": ";
		if (!(g->getMaterial() == w->getMaterial()))
			return at + "material";
		if (g->getVertexType() != w->getVertexType() || g->getIndexType() != w->getIndexType())
			return at + "types";
		if (g->getHardwareMappingHint_Vertex() != w->getHardwareMappingHint_Vertex() ||
				g->getHardwareMappingHint_Index() != w->getHardwareMappingHint_Index())
			return at + "mapping hints";
		// Equal counts must be settled before the loops below, which index both meshes by the
		// count of one.
		if (g->getVertexCount() != w->getVertexCount())
			return at + "vertex count " + std::to_string(g->getVertexCount()) + " != " +
					std::to_string(w->getVertexCount());
		if (g->getIndexCount() != w->getIndexCount())
			return at + "index count";
		for (u32 v = 0; v < g->getVertexCount(); v++)
			if (std::memcmp((const video::S3DVertex *)g->getVertices() + v,
						(const video::S3DVertex *)w->getVertices() + v, sizeof(video::S3DVertex)))
				return at + "vertex " + std::to_string(v);
		if (std::memcmp(g->getIndices(), w->getIndices(), g->getIndexCount() * sizeof(u16)))
			return at + "indices";
		if (std::memcmp(&g->getBoundingBox(), &w->getBoundingBox(), sizeof(core::aabbox3df)))
			return at + "box";
	}
	return "";
}

} // namespace mesh_reference
