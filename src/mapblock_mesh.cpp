#include "mapblock_mesh.h"

#include "neighbourhood.h"

#include <SMesh.h>
#include <SMeshBuffer.h>
#include <matrix4.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

video::SMaterial g_materials[MATERIALS_COUNT];

void set_engine_material(video::SMaterial &m, u8 id)
{
	m.Lighting = false;
	m.BackfaceCulling = false;
	for (u32 layer = 0; layer < video::MATERIAL_MAX_TEXTURES; layer++)
		m.TextureLayer[layer].BilinearFilter = false;
	// Leaves and glass are drawn among the solid faces, cut out where their
	// texture is clear; water blends over what lies behind it, by the
	// alpha its vertices carry.
	m.MaterialType = video::EMT_SOLID;
	if (MATERIALS[id].draw == DRAW_SEE_THROUGH)
		m.MaterialType = video::EMT_TRANSPARENT_ALPHA_CHANNEL_REF;
	else if (MATERIALS[id].draw == DRAW_TRANSLUCENT)
		m.MaterialType = video::EMT_TRANSPARENT_VERTEX_ALPHA;
}

namespace
{

static_assert(MESH_VERTICES_PER_BLOCK_MAX <= 65536, "mesh buffer vertices must fit 16-bit indices");

// A node side before it is turned: the quad in the plane z = +BS / 2.
const f32 HALF_NODE = BS / 2;
const v3f FACE_CORNERS_PLUS_Z[4] = {
	v3f(HALF_NODE, -HALF_NODE, HALF_NODE), v3f(-HALF_NODE, -HALF_NODE, HALF_NODE),
	v3f(-HALF_NODE, HALF_NODE, HALF_NODE), v3f(HALF_NODE, HALF_NODE, HALF_NODE),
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

// How much a material hides what lies behind it, by id: air nothing, then
// translucent, see-through and opaque ones. A face between two materials
// belongs to the one that hides more and looks into the other.
constexpr u8 draw_rank(MaterialDraw draw)
{
	return draw == DRAW_NONE ? 0 : draw == DRAW_TRANSLUCENT ? 1 : draw == DRAW_SEE_THROUGH ? 2 : 3;
}
const u8 RANK_OPAQUE = 3;

constexpr std::array<u8, 256> make_draw_ranks()
{
	std::array<u8, 256> ranks{};
	for (size_t i = 0; i < ranks.size(); i++)
		ranks[i] = draw_rank(MATERIALS[i].draw);
	return ranks;
}
constexpr std::array<u8, 256> DRAW_RANKS = make_draw_ranks();

// Whether the face between materials m0 and m1 belongs to m1 (and looks
// back toward m0); between equals it is m0's.
inline bool second_owns_face(u8 m0, u8 m1)
{
	return DRAW_RANKS[m1] > DRAW_RANKS[m0];
}

// Light of the face between a and b before shading: that of the side it
// looks into (between equals, of the first side where it lets light
// through, as between air and air), and a glowing material's own.
inline u8 unshaded_face_light(MapNode a, MapNode b)
{
	u8 ra = DRAW_RANKS[a.d], rb = DRAW_RANKS[b.d];
	if (rb > ra)
		return std::max(a.getLight(), b.light_source());
	if (ra > rb)
		return std::max(b.getLight(), a.light_source());
	return a.light_propagates() ? a.getLight() : b.getLight();
}

inline u8 face_light_of(MapNode a, MapNode b, v3s16 dir)
{
	return shade_face_light(unshaded_face_light(a, b), dir);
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
	std::optional<MapNode> n = block.getNodeParent(p);
	return n ? MaybeNode{*n, true} : MaybeNode{MapNode(), false};
}

// Reads the node at p without going through the parent when p is inside.
inline MaybeNode read_node(MapBlock &block, v3s16 p)
{
	if (MapBlock::isValidRelative(p))
		return MaybeNode{block.getNodeRef(p), true};
	return read_node_outside(block, p);
}

// What decides whether neighbouring faces of a row merge: get_node_material
// (p), get_node_material (p + dir) and get_face_light (p, dir), packed into
// one word. Positions without a face all get FACE_NONE: splitting or joining
// runs that draw nothing changes nothing, and a face never equals FACE_NONE,
// so the light, the dearest part, is only worked out where a face is.
struct FaceKey
{
	u32 bits;
	u8 m0() const { return bits & 0xff; }
	u8 m1() const { return (bits >> 8) & 0xff; }
	u8 light() const { return bits >> 16; }
	u8 night() const { return bits >> 24; } // 0 unless meshed with lights
	bool visible() const { return bits != FACE_NONE; }
	bool operator==(FaceKey o) const { return bits == o.bits; }
	static constexpr u32 FACE_NONE = 0xffffffff;
};

// A face exists between two loaded nodes of different materials unless
// both are opaque: where air or something see-through meets another
// material.
inline bool has_face(u8 m0, u8 m1)
{
	if (m0 == MATERIAL_NONE || m1 == MATERIAL_NONE || m0 == m1)
		return false;
	return DRAW_RANKS[m0] != RANK_OPAQUE || DRAW_RANKS[m1] != RANK_OPAQUE;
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

// The material a face with the key is drawn with.
inline u8 face_material(FaceKey key)
{
	return second_owns_face(key.m0(), key.m1()) ? key.m1() : key.m0();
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

} // namespace

u8 get_node_material(MapBlock &block, v3s16 p)
{
	MaybeNode n = read_node(block, p);
	return n.loaded ? n.n.d : (u8)MATERIAL_NONE;
}

u8 get_face_light(MapBlock &block, v3s16 p, v3s16 face_dir)
{
	MaybeNode a = read_node(block, p);
	if (!a.loaded)
		return 0;
	MaybeNode b = read_node(block, p + face_dir);
	if (!b.loaded)
		return 0;
	return face_light_of(a.n, b.n, face_dir);
}

namespace
{

// Alpha of the faces of translucent materials (water): enough to see the
// ground below through a few nodes of it.
const u8 TRANSLUCENT_ALPHA = 160;

// The colour of a face's vertices: a grey of the face's light level, and
// see-through where the material is translucent.
inline video::SColor face_colour(u8 light, u8 material)
{
	u8 grey = decode_light(light);
	u8 alpha = DRAW_RANKS[material] == draw_rank(DRAW_TRANSLUCENT) ? TRANSLUCENT_ALPHA : 255;
	return video::SColor(alpha, grey, grey, grey);
}

// make_fast_face with the corners already turned toward the face direction.
// n is the texture repeat count, texture_repeat (scale).
inline __attribute__((always_inline)) void place_fast_face(video::S3DVertex vertices[4], u8 material,
		u8 light, v3f pos, const v3f corners[4], v3f scale, f32 n, v3f origin)
{
	v3f offset = (pos + origin) * BS;

	video::SColor colour = face_colour(light, material);
	const v2f tcoords[4] = {v2f(0, 1), v2f(n, 1), v2f(n, 0), v2f(0, 0)};

	for (int i = 0; i < 4; i++) {
		v3f corner = corners[i] * scale + offset;
		new (&vertices[i]) video::S3DVertex(corner, v3f(0, 0, 0), colour, tcoords[i]);
	}
}

// The quad of a run of faces that all have key, run positions long and
// ending at last (relative to the block) along step, looking toward
// face_dir. The face belongs to the side that hides more and looks into
// the other.
// Returns the material it is drawn with.
inline u8 place_run(video::S3DVertex vertices[4], FaceKey key, v3s16 last, u16 run, v3s16 step,
		v3s16 face_dir, const v3f corners_forward[4], const v3f corners_back[4], v3f origin)
{
	v3f centre = to_v3f(last) - to_v3f(step) * (f32)(run - 1) / 2.0f;
	v3f scale(step.X != 0 ? run : 1, step.Y != 0 ? run : 1, step.Z != 0 ? run : 1);
	// The stretched axis is the step's, so texture_repeat (scale) is run.
	if (second_owns_face(key.m0(), key.m1())) {
		place_fast_face(vertices, key.m1(), key.light(), centre + to_v3f(face_dir), corners_back,
				scale, (f32)run, origin);
		return key.m1();
	}
	place_fast_face(vertices, key.m0(), key.light(), centre, corners_forward, scale, (f32)run,
			origin);
	return key.m0();
}

} // namespace

FastFace make_fast_face(u8 material, u8 light, v3f pos, v3f dir, v3f scale, v3f origin)
{
	v3f corners[4];
	get_face_corners(dir, corners);
	FastFace f;
	f.material = material;
	place_fast_face(f.vertices, material, light, pos, corners, scale, texture_repeat(scale), origin);
	return f;
}

void update_fast_face_row(MapBlock &block, v3s16 start, u16 length, v3s16 step, v3s16 face_dir,
		std::vector<FastFace> &dest)
{
	if (length == 0)
		return;
	v3f origin = to_v3f(block.getPosRelative());
	v3f face_dirf = to_v3f(face_dir);

	RowReader reader(block, start, length, step, face_dir);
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
		if (!have_corners) {
			get_face_corners(face_dirf, corners_forward);
			get_face_corners(-face_dirf, corners_back);
			have_corners = true;
		}
		// The run ends at the position before j.
		dest.emplace_back();
		FastFace &f = dest.back();
		f.material = place_run(f.vertices, current, reader.position(j - 1), j - first, step,
				face_dir, corners_forward, corners_back, origin);
	}
}


namespace
{

// One merged quad found by the scan, before its vertices are made.
struct MeshRun
{
	FaceKey key;
	u8 pass;    // index into MESH_PASSES
	u8 row_a;   // the pass's outer coordinate + 1 (0..16)
	u8 row_b;   // the pass's inner coordinate (0..15)
	u8 first, last; // positions along the row, 0..15
};

// The three passes of a mesh, in the order the faces are listed: rows
// along step at every position of the outer and inner coordinates, facing
// face_dir. The outer coordinate runs from -1 so that the faces toward the
// lower neighbours are found as well.
struct MeshPass
{
	v3s16 step, face_dir;
	v3s16 outer, inner; // unit vectors of the outer and inner coordinate
};
const MeshPass MESH_PASSES[3] = {
	{v3s16(1, 0, 0), v3s16(0, 1, 0), v3s16(0, 1, 0), v3s16(0, 0, 1)},
	{v3s16(0, 0, 1), v3s16(1, 0, 0), v3s16(1, 0, 0), v3s16(0, 1, 0)},
	{v3s16(1, 0, 0), v3s16(0, 0, 1), v3s16(0, 0, 1), v3s16(0, 1, 0)},
};

// Bits of one row along X of the gathered nodes, bit i for x = i - 1 (so
// x = -1..16): which hold air, which hold a loaded node that is not air,
// and which of those are translucent or see-through. Positions that were
// not gathered (edges of the neighbourhood) have none of the bits.
struct RowBits
{
	u32 air, solid, see;
};

// The ids drawn translucent or see-through, found from the table once.
constexpr size_t count_see_ids()
{
	size_t n = 0;
	for (size_t i = 0; i < MATERIALS.size(); i++)
		n += DRAW_RANKS[i] == 1 || DRAW_RANKS[i] == 2;
	return n;
}
constexpr size_t SEE_ID_COUNT = count_see_ids();
constexpr std::array<u8, SEE_ID_COUNT> make_see_ids()
{
	std::array<u8, SEE_ID_COUNT> ids{};
	size_t n = 0;
	for (size_t i = 0; i < MATERIALS.size(); i++)
		if (DRAW_RANKS[i] == 1 || DRAW_RANKS[i] == 2)
			ids[n++] = (u8)i;
	return ids;
}
constexpr std::array<u8, SEE_ID_COUNT> SEE_IDS = make_see_ids();

// Faces lie between two positions where one holds air and the other a
// loaded node that is not air, and where something see-through meets an
// opaque node or another see-through material. a_nodes and b_nodes are the
// nodes of bit 0 of each side, for telling see-through materials apart.
// With SEE false the neighbourhood holds nothing see-through, and only air
// beside a solid node counts.
template <bool SEE>
inline u32 face_bits(RowBits a, RowBits b, const MapNode *a_nodes, const MapNode *b_nodes)
{
	u32 faces = (a.air & b.solid) | (a.solid & b.air);
	if (!SEE || ((a.see | b.see) & (a.solid & b.solid)) == 0)
		return faces;
	u32 a_opaque = a.solid & ~a.see, b_opaque = b.solid & ~b.see;
	faces |= (a.see & b_opaque) | (a_opaque & b.see);
	// Water next to water, glass next to glass: no face.
	for (u32 both = a.see & b.see; both != 0; both &= both - 1) {
		int i = __builtin_ctz(both);
		faces |= (u32)(a_nodes[i].d != b_nodes[i].d) << i;
	}
	return faces;
}

inline void add_bit(RowBits &r, u8 d, int bit)
{
	r.air |= (u32)(d == MATERIAL_AIR) << bit;
	r.solid |= (u32)(d != MATERIAL_AIR && d != MATERIAL_NONE) << bit;
	u8 rank = DRAW_RANKS[d];
	r.see |= (u32)(d != MATERIAL_NONE && (rank == 1 || rank == 2)) << bit;
}

// The bits of x = 0..15 of the row starting at n (x = 0), shifted to 1..16.
inline RowBits middle_bits(const MapNode *n)
{
#ifdef __SSE2__
	static_assert(sizeof(MapNode) == 2, "nodes are read as pairs of bytes");
	const __m128i low = _mm_set1_epi16(0xff);
	__m128i v0 = _mm_loadu_si128((const __m128i *)n);
	__m128i v1 = _mm_loadu_si128((const __m128i *)(n + 8));
	__m128i d = _mm_packus_epi16(_mm_and_si128(v0, low), _mm_and_si128(v1, low));
	u32 air = (u32)_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_set1_epi8((char)MATERIAL_AIR)));
	u32 none = (u32)_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_set1_epi8((char)MATERIAL_NONE)));
	__m128i see = _mm_setzero_si128();
	for (u8 id : SEE_IDS)
		see = _mm_or_si128(see, _mm_cmpeq_epi8(d, _mm_set1_epi8((char)id)));
	return RowBits{air << 1, (~(air | none) & 0xffff) << 1, (u32)_mm_movemask_epi8(see) << 1};
#else
	RowBits r{0, 0, 0};
	for (int i = 0; i < MAP_BLOCKSIZE; i++)
		add_bit(r, n[i].d, i + 1);
	return r;
#endif
}

// The light of the face between a and b, shaded for the pass: face_light_of
// for the three face directions of the passes.
inline u8 pass_face_light(MapNode a, MapNode b, int pass)
{
	u8 light = unshaded_face_light(a, b);
	return pass == 0 ? light : diminish_light(diminish_light(light));
}

// The glowing nodes whose light may reach a block's faces, relative to the
// block. Past MESH_LAMPS_MAX of them the block is taken as lit by glow
// alone: a face's light by night is its light by day. That bounds the
// work of a block among thousands of glowing nodes, where it is near
// enough true.
const size_t MESH_LAMPS_MAX = 64;
struct NightLamps
{
	std::vector<v3s16> at;
	bool all_glow = false;
};

// What one thread needs for meshing, kept between blocks so that meshing
// allocates nothing but the mesh itself. The client meshes on its updater
// thread and on its main thread, so each thread has its own.
struct MeshScratch
{
	BlockNeighbourhood hood;
	// Rows along X by (z + 1, y + 1), over the block and its six faces.
	RowBits rows[BlockNeighbourhood::EDGE][BlockNeighbourhood::EDGE];
	// The faces between neighbours along X of the rows inside the block, by
	// (y, z), and which of their bits are set in any z, by y.
	u32 faces_x[MAP_BLOCKSIZE][MAP_BLOCKSIZE];
	u32 runs_x_any[MAP_BLOCKSIZE];
	std::vector<MeshRun> runs;
	std::vector<u8> buffer_of_run;
	// Buffer index per material id for the mesh being built, 0xff for none.
	u8 buffer_of_material[256];
	// The glowing nodes near the block, when the mesh keeps its light by
	// night; night points at them when there are any, and is null
	// otherwise.
	NightLamps lamps;
	const NightLamps *night = nullptr;
};

MeshScratch &mesh_scratch()
{
	static thread_local std::unique_ptr<MeshScratch> scratch;
	if (!scratch) {
		scratch.reset(new MeshScratch());
		std::memset(scratch->buffer_of_material, 0xff, sizeof(scratch->buffer_of_material));
	}
	return *scratch;
}

// Returns whether any gathered node is translucent or see-through.
bool scan_row_bits(MeshScratch &s)
{
	u32 see = 0;
	const MapNode *nodes = s.hood.nodes;
	for (int z = -1; z <= MAP_BLOCKSIZE; z++)
	for (int y = -1; y <= MAP_BLOCKSIZE; y++) {
		bool z_out = z < 0 || z >= MAP_BLOCKSIZE, y_out = y < 0 || y >= MAP_BLOCKSIZE;
		if (z_out && y_out)
			continue;
		const MapNode *row = &nodes[BlockNeighbourhood::index(0, y, z)];
		RowBits r = middle_bits(row);
		// The ends of a row inside the block lie in the -X and +X faces.
		if (!z_out && !y_out) {
			add_bit(r, row[-1].d, 0);
			add_bit(r, row[MAP_BLOCKSIZE].d, MAP_BLOCKSIZE + 1);
		}
		s.rows[z + 1][y + 1] = r;
		see |= r.see;
	}
	return see != 0;
}

// The light by night of the face between a at pa and b (one step along
// the pass's face direction), shaded as pass_face_light shades it: the
// light-passing side's light, but no more than the nearest glowing node
// gives there, losing a level per node on the shortest way. The light
// engine's light can be no brighter than that on any way round walls, so
// what is left is the glow's share, and the sky's is gone.
__attribute__((noinline)) u8 night_face_light(MapNode a, MapNode b, v3s16 pa, int pass,
		const NightLamps &lamps)
{
	const v3s16 pb = pa + MESH_PASSES[pass].face_dir;
	v3s16 p = a.light_propagates() ? pa : pb;
	u8 light = std::min<u8>(a.light_propagates() ? a.getLight() : b.getLight(), LIGHT_MAX);
	if (lamps.all_glow)
		return pass_face_light(a, b, pass);
	if (light == 0)
		return 0;
	s32 reach = 0;
	for (v3s16 g : lamps.at) {
		s32 d = std::abs(p.X - g.X) + std::abs(p.Y - g.Y) + std::abs(p.Z - g.Z);
		reach = std::max(reach, LIGHT_MAX - d);
	}
	u8 night = (u8)std::min<s32>(light, reach);
	return pass == 0 ? night : diminish_light(diminish_light(night));
}

// The key of position j of a row of the pass, from the gathered nodes;
// at_night, its light by night among the lamps too. A template, so that
// meshing by day alone pays nothing for the night.
template <bool at_night>
inline FaceKey key_at(const MapNode *nodes, int pass, int a, int b, int j,
		const NightLamps *lamps)
{
	int ia, ib;
	v3s16 pa;
	switch (pass) {
	case 0:
		ia = BlockNeighbourhood::index(j, a, b);
		ib = ia + BlockNeighbourhood::STRIDE_Y;
		pa = v3s16(j, a, b);
		break;
	case 1:
		ia = BlockNeighbourhood::index(a, b, j);
		ib = ia + 1;
		pa = v3s16(a, b, j);
		break;
	default:
		ia = BlockNeighbourhood::index(j, b, a);
		ib = ia + BlockNeighbourhood::STRIDE_Z;
		pa = v3s16(j, b, a);
		break;
	}
	MapNode na = nodes[ia], nb = nodes[ib];
	u32 light = pass_face_light(na, nb, pass);
	u32 bits = na.d | (u32)nb.d << 8 | light << 16;
	if (at_night)
		bits |= (u32)night_face_light(na, nb, pa, pass, *lamps) << 24;
	return FaceKey{bits};
}

// Adds the runs of one row of the pass (outer coordinate a, inner b) whose
// faces are at the bits of faces (bit j for position j).
template <bool at_night>
inline void add_row_runs(MeshScratch &s, int pass, int a, int b, u32 faces)
{
	const MapNode *nodes = s.hood.nodes;
	const NightLamps *lamps = s.night;
	while (faces != 0) {
		int j = __builtin_ctz(faces);
		FaceKey key = key_at<at_night>(nodes, pass, a, b, j, lamps);
		int first = j;
		while (j + 1 < MAP_BLOCKSIZE && (faces >> (j + 1) & 1) != 0 &&
				key_at<at_night>(nodes, pass, a, b, j + 1, lamps) == key)
			j++;
		s.runs.push_back(MeshRun{key, (u8)pass, (u8)(a + 1), (u8)b, (u8)first, (u8)j});
		faces &= ~((2u << j) - 1);
	}
}

// Finds the runs of every pass in face order.
template <bool SEE, bool at_night>
void scan_runs(MeshScratch &s)
{
	s.runs.clear();
	const u32 middle = 0xffff << 1;
	const MapNode *nodes = s.hood.nodes;
	// The node of bit 0 (x = -1) of the row at y, z.
	auto row_nodes = [nodes](int y, int z) {
		return &nodes[BlockNeighbourhood::index(-1, y, z)];
	};
	// Faces along Y: y outer, z inner, between the row and the one above.
	for (int y = -1; y < MAP_BLOCKSIZE; y++)
	for (int z = 0; z < MAP_BLOCKSIZE; z++) {
		u32 f = face_bits<SEE>(s.rows[z + 1][y + 1], s.rows[z + 1][y + 2], row_nodes(y, z),
				row_nodes(y + 1, z)) & middle;
		if (f != 0)
			add_row_runs<at_night>(s, 0, y, z, f >> 1);
	}
	// Faces along X: x outer, y inner, rows along Z. Within a row along X,
	// bit i of the faces between neighbours is the face between x = i - 1
	// and x = i; gathered per y, then read across z.
	for (int y = 0; y < MAP_BLOCKSIZE; y++) {
		u32 fx[MAP_BLOCKSIZE];
		u32 any = 0;
		for (int z = 0; z < MAP_BLOCKSIZE; z++) {
			RowBits r = s.rows[z + 1][y + 1];
			fx[z] = face_bits<SEE>(r, RowBits{r.air >> 1, r.solid >> 1, r.see >> 1}, row_nodes(y, z),
					row_nodes(y, z) + 1);
			any |= fx[z];
		}
		s.runs_x_any[y] = any;
		for (int z = 0; z < MAP_BLOCKSIZE; z++)
			s.faces_x[y][z] = fx[z];
	}
	for (int x = -1; x < MAP_BLOCKSIZE; x++)
	for (int y = 0; y < MAP_BLOCKSIZE; y++) {
		if ((s.runs_x_any[y] >> (x + 1) & 1) == 0)
			continue;
		u32 f = 0;
		for (int z = 0; z < MAP_BLOCKSIZE; z++)
			f |= (s.faces_x[y][z] >> (x + 1) & 1) << z;
		add_row_runs<at_night>(s, 1, x, y, f);
	}
	// Faces along Z: z outer, y inner, between the row and the one beyond.
	for (int z = -1; z < MAP_BLOCKSIZE; z++)
	for (int y = 0; y < MAP_BLOCKSIZE; y++) {
		u32 f = face_bits<SEE>(s.rows[z + 1][y + 1], s.rows[z + 2][y + 1], row_nodes(y, z),
				row_nodes(y, z + 1)) & middle;
		if (f != 0)
			add_row_runs<at_night>(s, 2, z, y, f >> 1);
	}
}

// Groups the runs into one buffer per engine material, in run order, the
// way the engine's own search by material and appending would; with
// lights, records each quad's lights.
scene::SMesh *build_mesh(MeshScratch &s, v3f origin, MeshLights *lights)
{
	scene::SMesh *mesh = new scene::SMesh();
	scene::SMeshBuffer *buffers[256];
	u32 faces_in_buffer[256];
	u32 buffer_count = 0;
	s.buffer_of_run.resize(s.runs.size());
	u8 previous_material = 0;
	u8 current = 0;
	for (size_t i = 0; i < s.runs.size(); i++) {
		FaceKey key = s.runs[i].key;
		u8 material = face_material(key);
		assert(material < MATERIALS_COUNT);
		if (i == 0 || material != previous_material) {
			u8 &known = s.buffer_of_material[material];
			if (known == 0xff) {
				// Equal engine materials share a buffer: the last one
				// with an equal material, as the mesh's search finds.
				const video::SMaterial &wanted = g_materials[material];
				known = (u8)buffer_count;
				for (u32 j = buffer_count; j-- > 0;) {
					if (buffers[j]->Material == wanted) {
						known = (u8)j;
						break;
					}
				}
				if (known == buffer_count) {
					scene::SMeshBuffer *buf = new scene::SMeshBuffer();
					buf->Material = wanted;
					buf->setHardwareMappingHint(scene::EHM_STATIC, scene::EBT_VERTEX_AND_INDEX);
					mesh->addMeshBuffer(buf);
					buf->drop();
					buffers[buffer_count] = buf;
					faces_in_buffer[buffer_count] = 0;
					buffer_count++;
				}
			}
			current = known;
			previous_material = material;
		}
		s.buffer_of_run[i] = current;
		faces_in_buffer[current]++;
	}
	for (size_t i = 0; i < s.runs.size(); i++) {
		FaceKey key = s.runs[i].key;
		s.buffer_of_material[face_material(key)] = 0xff;
	}

	// The engine's append resizes the arrays to the exact size on every
	// call, which copies the buffer once per face; size them once instead
	// and add what append would.
	for (u32 j = 0; j < buffer_count; j++) {
		buffers[j]->Vertices.reallocate(faces_in_buffer[j] * 4);
		buffers[j]->Vertices.set_used(faces_in_buffer[j] * 4);
		buffers[j]->Vertices.set_sorted(false);
		buffers[j]->Indices.reallocate(faces_in_buffer[j] * 6);
		buffers[j]->Indices.set_used(faces_in_buffer[j] * 6);
		buffers[j]->Indices.set_sorted(false);
		faces_in_buffer[j] = 0;
	}
	if (lights != nullptr) {
		lights->buffers.assign(buffer_count, {});
		for (u32 j = 0; j < buffer_count; j++)
			lights->buffers[j].resize(buffers[j]->Vertices.size() / 4);
	}

	// Grown in registers rather than through the buffers; a new buffer's box
	// starts as the engine's default.
	core::aabbox3df boxes[256];
	for (u32 j = 0; j < buffer_count; j++)
		boxes[j] = buffers[j]->BoundingBox;
	v3f corners[3][2][4];
	for (int pass = 0; pass < 3; pass++) {
		v3f dir = to_v3f(MESH_PASSES[pass].face_dir);
		get_face_corners(dir, corners[pass][0]);
		get_face_corners(-dir, corners[pass][1]);
	}
	static const u16 quad_indices[6] = {0, 1, 2, 2, 3, 0};
	for (size_t i = 0; i < s.runs.size(); i++) {
		const MeshRun &r = s.runs[i];
		const MeshPass &pass = MESH_PASSES[r.pass];
		u8 j = s.buffer_of_run[i];
		scene::SMeshBuffer *buf = buffers[j];
		u32 face_in_buffer = faces_in_buffer[j]++;
		u16 base = (u16)(face_in_buffer * 4);
		video::S3DVertex *vertices = buf->Vertices.pointer() + base;
		v3s16 last = pass.outer * (s16)(r.row_a - 1) + pass.inner * (s16)r.row_b +
				pass.step * (s16)r.last;
		place_run(vertices, r.key, last, r.last - r.first + 1, pass.step, pass.face_dir,
				corners[r.pass][0], corners[r.pass][1], origin);
		if (lights != nullptr)
			lights->buffers[j][face_in_buffer] = {r.key.light(), r.key.night()};
		// The quad's own box first, in registers; adding its two corners
		// gives the box that adding the four vertices would.
		v3f lo = vertices[0].Pos, hi = vertices[0].Pos;
		for (int v = 1; v < 4; v++) {
			const v3f &q = vertices[v].Pos;
			lo.set(std::min(lo.X, q.X), std::min(lo.Y, q.Y), std::min(lo.Z, q.Z));
			hi.set(std::max(hi.X, q.X), std::max(hi.Y, q.Y), std::max(hi.Z, q.Z));
		}
		boxes[j].addInternalPoint(lo);
		boxes[j].addInternalPoint(hi);
		u16 *indices = buf->Indices.pointer() + face_in_buffer * 6;
		for (u16 index : quad_indices)
			*indices++ = base + index;
	}
	for (u32 j = 0; j < buffer_count; j++)
		buffers[j]->BoundingBox = boxes[j];
	return mesh;
}

} // namespace

namespace
{

// Whether any of the nodes (a whole block's) is of the glowing material.
// Many at a time: meshing with lights looks through 27 blocks, more nodes
// than the mesher reads for everything else.
bool block_holds_lamp(const MapNode *nodes)
{
	static_assert(sizeof(MapNode) == 2, "the material byte of every other byte");
	const u8 *bytes = reinterpret_cast<const u8 *>(nodes);
	const u32 size = MAP_BLOCKSIZE_NODES * sizeof(MapNode);
#ifdef __SSE2__
	const __m128i lamp = _mm_set1_epi16(MATERIAL_LIGHT);
	const __m128i material_bytes = _mm_set1_epi16(0x00ff);
	__m128i any = _mm_setzero_si128();
	for (u32 i = 0; i < size; i += 16) {
		__m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
		any = _mm_or_si128(any, _mm_cmpeq_epi16(_mm_and_si128(w, material_bytes), lamp));
	}
	return _mm_movemask_epi8(any) != 0;
#else
	const u64 lamp_bytes = 0x0001000100010001ULL * MATERIAL_LIGHT;
	const u64 low = 0x0001000100010001ULL, high = 0x0080008000800080ULL;
	const u64 materials = 0x00ff00ff00ff00ffULL;
	u64 found = 0;
	for (u32 i = 0; i < size; i += 8) {
		u64 w;
		std::memcpy(&w, bytes + i, 8);
		// A material byte equal to the lamp's becomes 0 here; subtracting 1
		// from a zero byte borrows into its high bit. The byte above each
		// material byte is masked to 0, so no borrow crosses a lane.
		u64 x = (w & materials) ^ lamp_bytes;
		found |= (x - low) & ~x & high;
	}
	return found != 0;
#endif
}

// The glowing nodes whose light can reach the block's faces, from the
// block and the 26 round it.
void collect_lamps(MapBlock &block, NightLamps &lamps)
{
	lamps.at.clear();
	lamps.all_glow = false;
	NodeContainer *parent = block.getParent();
	const v3s16 pos = block.getPos();
	for (s16 dz = -1; dz <= 1; dz++)
	for (s16 dy = -1; dy <= 1; dy++)
	for (s16 dx = -1; dx <= 1; dx++) {
		const s32 at[3] = {pos.X + dx, pos.Y + dy, pos.Z + dz};
		bool in_range = true;
		for (s32 c : at)
			in_range = in_range && c * MAP_BLOCKSIZE >= NODE_COORD_MIN &&
					c * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1 <= NODE_COORD_MAX;
		MapBlock *other = nullptr;
		v3s16 offset(dx * MAP_BLOCKSIZE, dy * MAP_BLOCKSIZE, dz * MAP_BLOCKSIZE);
		if (dx == 0 && dy == 0 && dz == 0)
			other = &block;
		else if (!in_range || !parent->findNodeBlock(block.getPosRelative() + offset, other))
			continue;
		if (other == nullptr || !block_holds_lamp(&other->getNodeRefAt(0)))
			continue;
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
			v3s16 p(x, y, z);
			if (other->getNodeRef(p).light_source() == 0)
				continue;
			p += offset;
			// Beyond LIGHT_MAX nodes of the block and its border, it
			// lights nothing the mesh shows.
			s32 d = 0;
			for (s32 c : {(s32)p.X, (s32)p.Y, (s32)p.Z})
				d += c < -1 ? -1 - c : c > MAP_BLOCKSIZE ? c - MAP_BLOCKSIZE : 0;
			if (d >= LIGHT_MAX)
				continue;
			if (lamps.at.size() == MESH_LAMPS_MAX) {
				lamps.all_glow = true;
				return;
			}
			lamps.at.push_back(p);
		}
	}
}

} // namespace

void shade_mesh(scene::SMesh &mesh, const MeshLights &lights, f32 sky)
{
	sky = core::clamp(sky, 0.0f, 1.0f);
	u32 count = std::min<u32>(mesh.getMeshBufferCount(), (u32)lights.buffers.size());
	for (u32 j = 0; j < count; j++) {
		scene::IMeshBuffer *buf = mesh.getMeshBuffer(j);
		const std::vector<MeshLights::Quad> &quads = lights.buffers[j];
		if (buf->getVertexType() != video::EVT_STANDARD || buf->getVertexCount() < quads.size() * 4)
			continue;
		video::S3DVertex *v = static_cast<video::S3DVertex *>(buf->getVertices());
		for (size_t q = 0; q < quads.size(); q++) {
			u32 grey = std::max<u32>(decode_light(quads[q].night),
					(u32)(decode_light(quads[q].day) * sky + 0.5f));
			for (int i = 0; i < 4; i++) {
				video::SColor &c = v[q * 4 + i].Color;
				c.set(c.getAlpha(), grey, grey, grey);
			}
		}
		buf->setDirty(scene::EBT_VERTEX);
	}
}

scene::SMesh *make_block_mesh(MapBlock &block, u32 vertices_max, u32 *vertices, MeshLights *lights)
{
	MeshScratch &s = mesh_scratch();
	s.hood.gather(block, BlockNeighbourhood::BORDER_FACES);
	s.night = nullptr;
	if (lights != nullptr) {
		collect_lamps(block, s.lamps);
		if (!s.lamps.at.empty())
			s.night = &s.lamps;
	}
	const bool see = scan_row_bits(s);
	if (see)
		s.night != nullptr ? scan_runs<true, true>(s) : scan_runs<true, false>(s);
	else
		s.night != nullptr ? scan_runs<false, true>(s) : scan_runs<false, false>(s);
	assert(s.runs.size() <= MESH_FACES_PER_BLOCK_MAX);
	u32 count = (u32)s.runs.size() * 4;
	if (vertices != nullptr)
		*vertices = count;
	// Refused before a single vertex is made: what costs is the mesh.
	if (count > vertices_max)
		return nullptr;
	return build_mesh(s, to_v3f(block.getPosRelative()), lights);
}
