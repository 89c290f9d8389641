#include "mapblock.h"

#include <SMesh.h>
#include <SMeshBuffer.h>
#include <matrix4.h>

#include <cassert>
#include <iostream>
#include <memory>
#include <new>

const v3s16 g_face_dirs[6] = {
	v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
	v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};

bool NodeContainer::isValidPosition(v3s16)
{
	std::cout << "WARNING: NodeContainer::isValidPosition virtual stub called" << std::endl;
	throw InvalidPositionException();
}

MapNode NodeContainer::getNode(v3s16)
{
	std::cout << "WARNING: NodeContainer::getNode virtual stub called" << std::endl;
	throw InvalidPositionException();
}

void NodeContainer::setNode(v3s16, MapNode &)
{
	std::cout << "WARNING: NodeContainer::setNode virtual stub called" << std::endl;
	throw InvalidPositionException();
}

bool NodeContainer::tryGetNode(v3s16 p, MapNode &n)
{
	try {
		n = getNode(p);
		return true;
	} catch (InvalidPositionException &) {
		return false;
	}
}

MapBlock::MapBlock(NodeContainer *parent, v3s16 pos) : m_parent(parent), m_pos(pos)
{
	mesh_mutex.Init();
}

MapBlock::~MapBlock()
{
	JMutexAutoLock lock(mesh_mutex);
	if (mesh != nullptr) {
		mesh->drop();
		mesh = nullptr;
	}
}

MapNode MapBlock::getNode(v3s16 p)
{
	if (!isValidRelative(p))
		throw InvalidPositionException();
	return data[index(p)];
}

void MapBlock::setNode(v3s16 p, MapNode &n)
{
	if (!isValidRelative(p))
		throw InvalidPositionException();
	data[index(p)] = n;
	changed = true;
}

bool MapBlock::isValidPositionParent(v3s16 p)
{
	if (isValidRelative(p))
		return true;
	return m_parent->isValidPosition(getPosRelative() + p);
}

MapNode MapBlock::getNodeParent(v3s16 p)
{
	if (isValidRelative(p))
		return data[index(p)];
	return m_parent->getNode(getPosRelative() + p);
}

void MapBlock::setNodeParent(v3s16 p, MapNode &n)
{
	if (isValidRelative(p)) {
		data[index(p)] = n;
		changed = true;
		return;
	}
	m_parent->setNode(getPosRelative() + p, n);
}

bool MapBlock::propagateSunlight(ModifiedBlocks &blocks_to_update)
{
	if (blocks_to_update.find(m_pos) != nullptr)
		return true;
	blocks_to_update.insert(m_pos, this);

	bool block_below_is_valid = true;
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
		// With no block above, only the underground flag says whether the
		// sun reaches the column.
		bool sunlit_from_above = !is_underground;
		MapNode above;
		if (tryGetNodeParent(v3s16(x, MAP_BLOCKSIZE, z), above))
			sunlit_from_above = above.getLight() == LIGHT_SUN;
		if (!sunlit_from_above)
			continue;

		s16 y = MAP_BLOCKSIZE - 1;
		for (; y >= 0; y--) {
			MapNode &n = data[index(v3s16(x, y, z))];
			if (!n.light_propagates())
				break;
			n.setLight(LIGHT_SUN);
		}

		if (!block_below_is_valid)
			continue;
		MapNode below;
		if (!tryGetNodeParent(v3s16(x, -1, z), below) || !below.light_propagates())
			continue;
		bool below_sunlit = below.getLight() == LIGHT_SUN;
		bool reached_bottom = y == -1;
		if (reached_bottom != below_sunlit)
			block_below_is_valid = false;
	}
	return block_below_is_valid;
}

u32 MapBlock::serializedLength(u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: serializedLength: MapBlock format not supported");
	return 1 + MAP_BLOCKSIZE_NODES * (version == 0 ? 1 : 2);
}

void MapBlock::serialize(u8 *dest, u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: serialize: MapBlock format not supported");
	dest[0] = is_underground ? 1 : 0;
	if (version == 0) {
		for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++)
			dest[1 + i] = data[i].d;
	} else {
		for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
			dest[1 + 2 * i] = data[i].d;
			dest[2 + 2 * i] = (u8)data[i].param;
		}
	}
}

void MapBlock::deSerialize(const u8 *source, u8 version)
{
	if (version > SER_FMT_VER_HIGHEST)
		throw VersionMismatchException("ERROR: deSerialize: MapBlock format not supported");
	is_underground = source[0] != 0;
	if (version == 0) {
		for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++)
			data[i].d = source[1 + i];
	} else {
		for (u32 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
			data[i].d = source[1 + 2 * i];
			data[i].param = (s8)source[2 + 2 * i];
		}
	}
}

// ---- Meshes ----

namespace
{

const f32 WORLD_UNITS_PER_NODE = 10.0f;
// The largest face count of a block: one per position of the three passes
// (3 * 17 * 16 * 16), reached by a checkerboard of air and one material.
const u32 MESH_FACES_MAX = 3 * (MAP_BLOCKSIZE + 1) * MAP_BLOCKSIZE * MAP_BLOCKSIZE;
static_assert(MESH_FACES_MAX * 4 <= 65536, "mesh buffer vertices must fit 16-bit indices");

// A node side before it is turned: the quad in the plane z = +5.
const v3f FACE_CORNERS_PLUS_Z[4] = {
	v3f(5, -5, 5), v3f(-5, -5, 5), v3f(-5, 5, 5), v3f(5, 5, 5),
};

// For the -Z direction the engine's rotation degenerates to a point mirror,
// so those quads wind the other way round from the other five; the game
// draws with back-face culling off, so nothing depends on the winding.
void rotate_face_corners(v3f dir, v3f corners[4])
{
	core::matrix4 m;
	m.buildRotateFromTo(v3f(0, 0, 1), dir);
	for (int i = 0; i < 4; i++)
		m.rotateVect(corners[i], FACE_CORNERS_PLUS_Z[i]);
}

// Meshing asks only for the six axis directions; turning the corners for
// them once saves building a rotation per face. The engine computes the
// table, so the corners are exactly those of the general path.
struct AxisFaceCorners
{
	v3f dirs[6];
	v3f corners[6][4];
	AxisFaceCorners()
	{
		const v3f axes[6] = {
			v3f(0, 0, 1), v3f(0, 1, 0), v3f(1, 0, 0),
			v3f(0, 0, -1), v3f(0, -1, 0), v3f(-1, 0, 0),
		};
		for (int i = 0; i < 6; i++) {
			dirs[i] = axes[i];
			rotate_face_corners(axes[i], corners[i]);
		}
	}
};

void get_face_corners(v3f dir, v3f corners[4])
{
	static const AxisFaceCorners axis;
	for (int i = 0; i < 6; i++) {
		if (axis.dirs[i].X == dir.X && axis.dirs[i].Y == dir.Y && axis.dirs[i].Z == dir.Z) {
			for (int j = 0; j < 4; j++)
				corners[j] = axis.corners[i][j];
			return;
		}
	}
	rotate_face_corners(dir, corners);
}

// Texture repeat count: the first stretched axis of the quad.
f32 texture_repeat(v3f scale)
{
	const f32 *s[3] = {&scale.X, &scale.Y, &scale.Z};
	for (const f32 *v : s) {
		if (*v < 0.999f || *v > 1.001f)
			return *v;
	}
	return 1;
}

// Sides toward +X, +Z and the underside are darkest, -X and -Z in between,
// so that the shape of the terrain reads without any other shading.
inline u8 shade_face_light(u8 light, v3s16 dir)
{
	if (dir.X == 1 || dir.Z == 1 || dir.Y == -1)
		return diminish_light(diminish_light(light));
	if (dir.X == -1 || dir.Z == -1)
		return diminish_light(light);
	return light;
}

// Light of the face between a and b: that of the light-passing side.
inline u8 face_light_of(MapNode a, MapNode b, v3s16 dir)
{
	u8 light = a.light_propagates() ? a.getLight() : b.getLight();
	return shade_face_light(light, dir);
}

// A node read that may find nothing loaded; small enough to stay in a
// register, which keeps the hot loop off the stack.
struct MaybeNode
{
	MapNode n;
	bool loaded;
};

// Asks the parent; kept out of line so that the inside path stays small.
__attribute__((noinline)) MaybeNode read_node_outside(MapBlock &block, v3s16 p)
{
	MaybeNode result{MapNode(), false};
	result.loaded = block.tryGetNodeParent(p, result.n);
	return result;
}

// Reads the node at p without going through the parent when p is inside.
inline MaybeNode read_node(MapBlock &block, v3s16 p)
{
	if (MapBlock::isValidRelative(p))
		return MaybeNode{block.getNodeRef(p), true};
	return read_node_outside(block, p);
}

// What decides whether neighbouring faces of a row merge: getNodeMaterial
// (p), getNodeMaterial (p + dir) and getFaceLight (p, dir), packed into one
// word. Positions without a face all get FACE_NONE: splitting or joining
// runs that draw nothing changes nothing, and a face never equals FACE_NONE,
// so the light, the dearest part, is only worked out where a face is.
struct FaceKey
{
	u32 bits;
	u8 m0() const { return bits & 0xff; }
	u8 m1() const { return (bits >> 8) & 0xff; }
	u8 light() const { return bits >> 16; }
	bool visible() const { return bits != FACE_NONE; }
	bool operator==(FaceKey o) const { return bits == o.bits; }
	static constexpr u32 FACE_NONE = 0xffffffff;
};

// A face exists only where air meets a loaded node of another material.
inline bool has_face(u8 m0, u8 m1)
{
	if (m0 == MATERIAL_AIR)
		return m1 != MATERIAL_AIR && m1 != MATERIAL_NONE;
	if (m1 == MATERIAL_AIR)
		return m0 != MATERIAL_NONE;
	return false;
}

inline FaceKey make_face_key(MaybeNode a, MaybeNode b, v3s16 dir)
{
	u8 m0 = a.loaded ? a.n.d : (u8)MATERIAL_NONE;
	u8 m1 = b.loaded ? b.n.d : (u8)MATERIAL_NONE;
	if (!has_face(m0, m1))
		return FaceKey{FaceKey::FACE_NONE};
	u32 light = face_light_of(a.n, b.n, dir);
	return FaceKey{m0 | (u32)m1 << 8 | light << 16};
}

bool row_inside(v3s16 start, u16 length, v3s16 step)
{
	s32 last = length - 1;
	s32 ends[2][3] = {
		{start.X, start.Y, start.Z},
		{start.X + step.X * last, start.Y + step.Y * last, start.Z + step.Z * last},
	};
	for (const s32 *e : ends)
		for (int i = 0; i < 3; i++)
			if (e[i] < 0 || e[i] >= MAP_BLOCKSIZE)
				return false;
	return true;
}

s32 linear_index(v3s16 p)
{
	return (s32)p.Z * MAP_BLOCKSIZE * MAP_BLOCKSIZE + (s32)p.Y * MAP_BLOCKSIZE + p.X;
}

// Reads the face keys along one row. A side of the row that lies wholly
// inside the block (the block is a box, so both ends decide) is read
// straight from the node array; the other side goes through the parent.
class RowReader
{
public:
	RowReader(MapBlock &block, v3s16 start, u16 length, v3s16 step, v3s16 face_dir) :
		m_block(block), m_start(start), m_step(step), m_face_dir(face_dir),
		m_a_inside(row_inside(start, length, step)),
		m_b_inside(row_inside(start + face_dir, length, step)),
		m_step_offset(linear_index(step))
	{
		// Only dereferenced for a side that is inside.
		const MapNode *nodes = &block.getNodeRef(v3s16(0, 0, 0));
		if (m_a_inside)
			m_a_row = nodes + linear_index(start);
		if (m_b_inside)
			m_b_row = nodes + linear_index(start + face_dir);
	}
	// Position j of the row, the way repeated steps from the start reach it.
	v3s16 position(u16 j) const { return m_start + m_step * (s16)j; }
	// The keys of positions 0 .. length - 1.
	void read(FaceKey *keys, u16 length) const
	{
		if (m_a_inside && m_b_inside) {
			for (u16 j = 0; j < length; j++) {
				s32 i = m_step_offset * j;
				keys[j] = make_face_key(MaybeNode{m_a_row[i], true},
						MaybeNode{m_b_row[i], true}, m_face_dir);
			}
			return;
		}
		for (u16 j = 0; j < length; j++) {
			s32 i = m_step_offset * j;
			v3s16 p = position(j);
			MaybeNode a = m_a_inside ? MaybeNode{m_a_row[i], true} : read_node(m_block, p);
			MaybeNode b = m_b_inside ? MaybeNode{m_b_row[i], true}
						 : read_node(m_block, p + m_face_dir);
			keys[j] = make_face_key(a, b, m_face_dir);
		}
	}

private:
	MapBlock &m_block;
	v3s16 m_start, m_step, m_face_dir;
	bool m_a_inside, m_b_inside;
	s32 m_step_offset;
	const MapNode *m_a_row = nullptr;
	const MapNode *m_b_row = nullptr;
};

v3f to_v3f(v3s16 p)
{
	return v3f(p.X, p.Y, p.Z);
}

struct DropReference
{
	void operator()(IReferenceCounted *p) const { p->drop(); }
};

// Groups the faces into one buffer per engine material, in face order.
scene::SMesh *build_mesh(const std::vector<FastFace> &faces)
{
	std::unique_ptr<scene::SMesh, DropReference> mesh(new scene::SMesh());
	std::vector<scene::SMeshBuffer *> buffers;
	std::vector<u32> faces_in_buffer;
	std::vector<u16> buffer_of_face(faces.size());

	size_t current = 0;
	for (size_t i = 0; i < faces.size(); i++) {
		u8 material = faces[i].material;
		assert(material < MATERIALS_COUNT);
		if (i == 0 || material != faces[i - 1].material) {
			// Same search as the mesh's own: the last buffer with an
			// equal material, so equal engine materials share one.
			const video::SMaterial &wanted = g_materials[material];
			current = buffers.size();
			for (size_t j = buffers.size(); j-- > 0;) {
				if (buffers[j]->Material == wanted) {
					current = j;
					break;
				}
			}
			if (current == buffers.size()) {
				scene::SMeshBuffer *buf = new scene::SMeshBuffer();
				buf->Material = wanted;
				buf->setHardwareMappingHint(scene::EHM_STATIC, scene::EBT_VERTEX_AND_INDEX);
				mesh->addMeshBuffer(buf);
				buf->drop();
				buffers.push_back(buf);
				faces_in_buffer.push_back(0);
			}
		}
		buffer_of_face[i] = (u16)current;
		faces_in_buffer[current]++;
	}

	// The engine's append resizes the arrays to the exact size on every
	// call, which copies the buffer once per face; size them once instead
	// and add what append would.
	for (size_t j = 0; j < buffers.size(); j++) {
		buffers[j]->Vertices.reallocate(faces_in_buffer[j] * 4);
		buffers[j]->Vertices.set_used(faces_in_buffer[j] * 4);
		buffers[j]->Vertices.set_sorted(false);
		buffers[j]->Indices.reallocate(faces_in_buffer[j] * 6);
		buffers[j]->Indices.set_used(faces_in_buffer[j] * 6);
		buffers[j]->Indices.set_sorted(false);
		faces_in_buffer[j] = 0;
	}
	static const u16 quad_indices[6] = {0, 1, 2, 2, 3, 0};
	for (size_t i = 0; i < faces.size(); i++) {
		u16 j = buffer_of_face[i];
		scene::SMeshBuffer *buf = buffers[j];
		u32 face_in_buffer = faces_in_buffer[j]++;
		u16 base = (u16)(face_in_buffer * 4);
		video::S3DVertex *vertices = buf->Vertices.pointer() + base;
		for (const video::S3DVertex &v : faces[i].vertices) {
			new (vertices++) video::S3DVertex(v);
			buf->BoundingBox.addInternalPoint(v.Pos);
		}
		u16 *indices = buf->Indices.pointer() + face_in_buffer * 6;
		for (u16 index : quad_indices)
			*indices++ = base + index;
	}
	return mesh.release();
}

} // namespace

u8 MapBlock::getNodeMaterial(v3s16 p)
{
	MaybeNode n = read_node(*this, p);
	return n.loaded ? n.n.d : (u8)MATERIAL_NONE;
}

u8 MapBlock::getFaceLight(v3s16 p, v3s16 face_dir)
{
	MaybeNode a = read_node(*this, p);
	if (!a.loaded)
		return 0;
	MaybeNode b = read_node(*this, p + face_dir);
	if (!b.loaded)
		return 0;
	return face_light_of(a.n, b.n, face_dir);
}

namespace
{

// makeFastFace with the corners already turned toward the face direction.
void place_fast_face(FastFace &f, u8 material, u8 light, v3f pos, const v3f corners[4],
		v3f scale, v3f origin)
{
	v3f offset = (pos + origin) * WORLD_UNITS_PER_NODE;

	f32 n = texture_repeat(scale);
	u8 grey = decode_light(light);
	video::SColor colour(255, grey, grey, grey);
	const v2f tcoords[4] = {v2f(0, 1), v2f(n, 1), v2f(n, 0), v2f(0, 0)};

	f.material = material;
	for (int i = 0; i < 4; i++) {
		v3f corner = corners[i] * scale + offset;
		f.vertices[i] = video::S3DVertex(corner, v3f(0, 0, 0), colour, tcoords[i]);
	}
}

} // namespace

FastFace MapBlock::makeFastFace(u8 material, u8 light, v3f pos, v3f dir, v3f scale, v3f origin)
{
	v3f corners[4];
	get_face_corners(dir, corners);
	FastFace f;
	place_fast_face(f, material, light, pos, corners, scale, origin);
	return f;
}

void MapBlock::updateFastFaceRow(v3s16 start, u16 length, v3s16 step, v3s16 face_dir,
		std::vector<FastFace> &dest)
{
	if (length == 0)
		return;
	v3f origin = to_v3f(getPosRelative());
	v3f stepf = to_v3f(step);
	v3f face_dirf = to_v3f(face_dir);

	RowReader reader(*this, start, length, step, face_dir);
	FaceKey keys_in_block[MAP_BLOCKSIZE];
	std::vector<FaceKey> keys_longer;
	FaceKey *keys = keys_in_block;
	if (length > MAP_BLOCKSIZE) {
		keys_longer.resize(length);
		keys = keys_longer.data();
	}
	reader.read(keys, length);

	// Turned once per row, and only for rows that have faces.
	v3f corners_forward[4], corners_back[4];
	bool have_corners = false;

	u16 j = 0;
	while (j < length) {
		FaceKey current = keys[j];
		u16 first = j;
		while (++j < length && keys[j] == current) {
		}
		if (!current.visible())
			continue;
		// The run ends at the position before j.
		u16 run = j - first;
		v3f centre = to_v3f(reader.position(j - 1)) - stepf * (f32)(run - 1) / 2.0f;
		v3f scale(step.X != 0 ? run : 1, step.Y != 0 ? run : 1, step.Z != 0 ? run : 1);
		if (!have_corners) {
			get_face_corners(face_dirf, corners_forward);
			get_face_corners(-face_dirf, corners_back);
			have_corners = true;
		}
		// The face belongs to the solid side and looks into the air.
		dest.emplace_back();
		if (current.m0() == MATERIAL_AIR)
			place_fast_face(dest.back(), current.m1(), current.light(), centre + face_dirf,
					corners_back, scale, origin);
		else
			place_fast_face(dest.back(), current.m0(), current.light(), centre, corners_forward,
					scale, origin);
	}
}

void MapBlock::updateMesh()
{
	std::vector<FastFace> faces;
	faces.reserve(256);
	const s16 last = MAP_BLOCKSIZE - 1;
	// Rows from -1 cover the border with the lower neighbours, rows at 15
	// the border with the upper ones.
	for (s16 y = -1; y <= last; y++)
	for (s16 z = 0; z <= last; z++)
		updateFastFaceRow(v3s16(0, y, z), MAP_BLOCKSIZE, v3s16(1, 0, 0), v3s16(0, 1, 0), faces);
	for (s16 x = -1; x <= last; x++)
	for (s16 y = 0; y <= last; y++)
		updateFastFaceRow(v3s16(x, y, 0), MAP_BLOCKSIZE, v3s16(0, 0, 1), v3s16(1, 0, 0), faces);
	for (s16 z = -1; z <= last; z++)
	for (s16 y = 0; y <= last; y++)
		updateFastFaceRow(v3s16(0, y, z), MAP_BLOCKSIZE, v3s16(1, 0, 0), v3s16(0, 0, 1), faces);
	assert(faces.size() <= MESH_FACES_MAX);

	scene::SMesh *mesh_new = build_mesh(faces);

	JMutexAutoLock lock(mesh_mutex);
	scene::SMesh *mesh_old = mesh;
	mesh = mesh_new;
	if (mesh_old != nullptr)
		mesh_old->drop();
}
