#include "mapblock_mesh.h"

#include "blockgrid.h"
#include "mapblock.h"
#include "mapnode.h"
#include "mesh_reference.h"
#include "timeofday.h"
#include "testmap.h"

#include <irrlicht.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <memory>
#include <tuple>
#include <vector>

namespace
{

// One quad of a built mesh, with what the tests look at.
struct Quad
{
	u32 buffer;
	video::S3DVertex v[4];

	// The side of the quad that looks away from the point inside, which
	// lies in the solid it covers. (Not from the winding: the quads toward
	// -Z are mirrored rather than turned, and culling is off anyway.)
	v3s16 facing(v3f inside) const
	{
		core::aabbox3df b = box();
		v3f extent = b.getExtent();
		v3f away = b.getCenter() - inside;
		auto sign = [](f32 c) { return (s16)(c > 0 ? 1 : -1); };
		if (extent.X == 0)
			return v3s16(sign(away.X), 0, 0);
		if (extent.Y == 0)
			return v3s16(0, sign(away.Y), 0);
		return v3s16(0, 0, sign(away.Z));
	}
	core::aabbox3df box() const
	{
		core::aabbox3df b(v[0].Pos);
		for (int i = 1; i < 4; i++)
			b.addInternalPoint(v[i].Pos);
		return b;
	}
	u8 grey() const { return v[0].Color.getRed(); }
	f32 repeat() const { return v[1].TCoords.X; }
};

std::vector<Quad> quadsOf(scene::SMesh *mesh)
{
	std::vector<Quad> quads;
	for (u32 b = 0; b < mesh->getMeshBufferCount(); b++) {
		scene::IMeshBuffer *buf = mesh->getMeshBuffer(b);
		const video::S3DVertex *v = static_cast<const video::S3DVertex *>(buf->getVertices());
		for (u32 i = 0; i + 3 < buf->getVertexCount(); i += 4) {
			Quad q;
			q.buffer = b;
			for (int j = 0; j < 4; j++)
				q.v[j] = v[i + j];
			quads.push_back(q);
		}
	}
	return quads;
}

std::vector<Quad> facingOnly(const std::vector<Quad> &quads, v3f inside, v3s16 dir)
{
	std::vector<Quad> out;
	for (const Quad &q : quads)
		if (q.facing(inside) == dir)
			out.push_back(q);
	return out;
}

const v3s16 UP(0, 1, 0), DOWN(0, -1, 0), EAST(1, 0, 0), WEST(-1, 0, 0), NORTH(0, 0, 1),
		SOUTH(0, 0, -1);
const v3s16 SIDES[6] = {DOWN, UP, WEST, EAST, SOUTH, NORTH};

// The block under test sits off the origin so that misplaced offsets show.
const v3s16 CENTRE(2, -1, 1);

// World units of a block corner or node centre.
v3f world(v3s16 node)
{
	return v3f(node.X, node.Y, node.Z) * BS;
}

// Engine materials that differ per id, as main gives them from textures.
class MeshTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_device = createDevice(video::EDT_NULL);
		ASSERT_NE(s_device, nullptr);
		video::IVideoDriver *driver = s_device->getVideoDriver();
		for (int m = 0; m <= MATERIAL_COBBLESTONE; m++)
			g_materials[m].setTexture(0, driver->addTexture(core::dimension2du(1, 1),
					material_def((u8)m).name));
	}
	static void TearDownTestSuite()
	{
		for (video::SMaterial &m : g_materials)
			m = video::SMaterial();
		s_device->drop();
		s_device = nullptr;
	}

	void TearDown() override
	{
		for (scene::SMesh *mesh : m_meshes)
			mesh->drop();
	}

	MapBlock &centre() { return *grid.find(CENTRE); }
	void set(v3s16 rel, MapNode n) { centre().setNode(rel, n); }
	// A new mesh of the block, held until the test ends.
	scene::SMesh *meshOf(MapBlock &block) { return hold(make_block_mesh(block)); }
	// Drops the mesh when the test ends.
	scene::SMesh *hold(scene::SMesh *mesh)
	{
		m_meshes.push_back(mesh);
		return mesh;
	}

	static IrrlichtDevice *s_device;
	BlockGrid grid;

private:
	std::vector<scene::SMesh *> m_meshes;
};

IrrlichtDevice *MeshTest::s_device = nullptr;

TEST_F(MeshTest, StoneBlockInAirGivesSixteenMergedQuadsPerSide)
{
	grid.addAround(CENTRE);
	grid.fill(MapNode(MATERIAL_AIR, 10));
	fillBlock(centre(), MapNode(MATERIAL_STONE));
	scene::SMesh *mesh = meshOf(centre());

	ASSERT_NE(mesh, nullptr);
	ASSERT_EQ(mesh->getMeshBufferCount(), 1u);
	scene::IMeshBuffer *buf = mesh->getMeshBuffer(0);
	EXPECT_EQ(buf->getMaterial(), g_materials[MATERIAL_STONE]);
	ASSERT_EQ(buf->getVertexCount(), 96u * 4);
	ASSERT_EQ(buf->getIndexCount(), 96u * 6);
	const u16 quad_indices[6] = {0, 1, 2, 2, 3, 0};
	for (u32 i = 0; i < buf->getIndexCount(); i++)
		ASSERT_EQ(buf->getIndices()[i], i / 6 * 4 + quad_indices[i % 6]) << i;

	core::aabbox3df block_box(world(CENTRE * 16) - v3f(5, 5, 5),
			world(CENTRE * 16 + v3s16(15, 15, 15)) + v3f(5, 5, 5));
	std::vector<Quad> quads = quadsOf(mesh);
	for (size_t i = 0; i < quads.size(); i++) {
		const Quad &q = quads[i];
		// Faces come bottom, top, -X, +X, -Z, +Z, sixteen of each.
		v3s16 dir = SIDES[i / 16];
		ASSERT_EQ(q.facing(block_box.getCenter()), dir) << i;
		EXPECT_EQ(q.repeat(), 16.0f);
		EXPECT_EQ(q.v[0].TCoords, v2f(0, 1));
		EXPECT_EQ(q.v[2].TCoords, v2f(16, 0));
		EXPECT_EQ(q.grey(), dir.Y != 0 ? decode_light(10) : decode_light(8)) << i;
		v3f extent = q.box().getExtent();
		EXPECT_FLOAT_EQ(extent.X + extent.Y + extent.Z, 170.0f) << i;
		// On the block's own surface.
		v3f outer = dir.X + dir.Y + dir.Z > 0 ? block_box.MaxEdge : block_box.MinEdge;
		v3f p = q.box().MinEdge;
		EXPECT_EQ(dir.X != 0 ? p.X : dir.Y != 0 ? p.Y : p.Z,
				dir.X != 0 ? outer.X : dir.Y != 0 ? outer.Y : outer.Z);
		EXPECT_TRUE(block_box.isPointInside(q.box().MaxEdge));
	}

	// The air block above draws the same border faces from its side.
	MapBlock &above = *grid.find(CENTRE + UP);
	std::vector<Quad> from_above = quadsOf(meshOf(above));
	ASSERT_EQ(from_above.size(), 16u);
	for (size_t i = 0; i < 16; i++)
		for (int j = 0; j < 4; j++)
			EXPECT_EQ(from_above[i].v[j].Pos, quads[16 + i].v[j].Pos);
}

TEST_F(MeshTest, NoFacesTowardUnloadedNeighbours)
{
	struct Case
	{
		std::vector<v3s16> loaded;
	};
	const Case cases[] = {
		{{}},
		{{UP}},
		{{WEST, NORTH}},
		{{DOWN, EAST, SOUTH}},
	};
	for (const Case &c : cases) {
		BlockGrid g;
		MapBlock &block = g.add(CENTRE);
		fillBlock(block, MapNode(MATERIAL_STONE));
		for (v3s16 dir : c.loaded)
			g.add(CENTRE + dir);
		scene::SMesh *mesh = meshOf(block);

		ASSERT_NE(mesh, nullptr);
		std::vector<Quad> quads = quadsOf(mesh);
		ASSERT_EQ(quads.size(), 16 * c.loaded.size());
		v3f inside = world(CENTRE * 16 + v3s16(8, 8, 8));
		for (v3s16 dir : c.loaded)
			EXPECT_EQ(facingOnly(quads, inside, dir).size(), 16u);
		if (c.loaded.empty()) {
			EXPECT_EQ(mesh->getMeshBufferCount(), 0u);
		}
	}
	BlockGrid g;
	MapBlock &alone = g.add(CENTRE);
	EXPECT_EQ(get_node_material(alone, v3s16(-1, 0, 0)), MATERIAL_NONE);
	EXPECT_EQ(get_node_material(alone, v3s16(0, 16, 0)), MATERIAL_NONE);
	EXPECT_EQ(get_node_material(alone, v3s16(15, 15, 15)), MATERIAL_AIR);
	// Air toward nothing is no face either.
	EXPECT_EQ(meshOf(alone)->getMeshBufferCount(), 0u);
}

TEST_F(MeshTest, SingleNodeGivesSixUnitFacesLitFromTheAirBesideThem)
{
	grid.addAround(CENTRE);
	grid.fill(MapNode(MATERIAL_AIR, LIGHT_SUN));
	const v3s16 p(5, 5, 5);
	set(p, MapNode(MATERIAL_STONE));
	set(p + DOWN, MapNode(MATERIAL_AIR, 7));

	std::vector<Quad> quads = quadsOf(meshOf(centre()));
	ASSERT_EQ(quads.size(), 6u);
	v3f node = world(CENTRE * 16 + p);
	// Bottom, top, -X, +X, -Z, +Z: the row order of the three passes.
	const u8 greys[6] = {13, 255, 121, 121, 121, 121};
	for (int i = 0; i < 6; i++) {
		const Quad &q = quads[i];
		EXPECT_EQ(q.facing(node), SIDES[i]) << i;
		EXPECT_EQ(q.grey(), greys[i]) << i;
		EXPECT_EQ(q.repeat(), 1.0f);
		v3f face_centre = node + v3f(SIDES[i].X, SIDES[i].Y, SIDES[i].Z) * 5.0f;
		EXPECT_EQ(q.box().getCenter(), face_centre) << i;
		v3f extent = q.box().getExtent();
		EXPECT_EQ(extent.X + extent.Y + extent.Z, 20.0f) << i;
	}
}

TEST_F(MeshTest, FaceLightTakesTheLightPassingSideAndShadesByDirection)
{
	grid.addAround(CENTRE);
	grid.fill(MapNode(MATERIAL_AIR, LIGHT_SUN));
	set(v3s16(5, 5, 5), MapNode(MATERIAL_STONE));
	set(v3s16(8, 8, 8), MapNode(MATERIAL_STONE));
	set(v3s16(8, 9, 8), MapNode(MATERIAL_LIGHT));
	set(v3s16(8, 8, 9), MapNode(MATERIAL_WATER));
	set(v3s16(1, 1, 1), MapNode(MATERIAL_AIR, 9));
	struct Case
	{
		v3s16 p, dir;
		u8 light;
	};
	const Case cases[] = {
		{v3s16(5, 5, 5), NORTH, 13},  // solid first: the air beyond, twice diminished
		{v3s16(5, 5, 5), UP, 16},     // tops unchanged
		{v3s16(5, 6, 5), DOWN, 13},   // downward twice
		{v3s16(6, 5, 5), WEST, 14},   // -X once
		{v3s16(5, 5, 6), SOUTH, 14},  // -Z once
		{v3s16(4, 5, 5), EAST, 13},   // +X twice
		{v3s16(1, 1, 1), UP, 9},      // air first: its own light
		{v3s16(1, 1, 1), EAST, 7},
		{v3s16(8, 8, 8), UP, LIGHT_MAX}, // a glowing neighbour gives its own light
		{v3s16(8, 8, 8), NORTH, 0},   // between two solids
	};
	for (const Case &c : cases)
		EXPECT_EQ(get_face_light(centre(), c.p, c.dir), c.light) << c.p.X << c.p.Y << c.p.Z;

	// The border of the loaded area: the air is sunlit, but there is no
	// node beyond it.
	MapBlock &edge = *grid.find(CENTRE + EAST);
	EXPECT_EQ(get_face_light(edge, v3s16(15, 0, 0), EAST), 0);
	EXPECT_EQ(get_face_light(edge, v3s16(15, 0, 0), WEST), 14);
	EXPECT_EQ(get_face_light(edge, v3s16(16, 0, 0), WEST), 0);
}

TEST_F(MeshTest, RunsSplitWhereMaterialOrLightChanges)
{
	grid.addAround(CENTRE);
	grid.fill(MapNode(MATERIAL_AIR, 9));
	// Along the row at y = 0, z = 0: stone under light 5, stone under
	// light 9, grass under light 9.
	for (s16 x = 0; x < 16; x++) {
		set(v3s16(x, 0, 0), MapNode(x < 8 ? MATERIAL_STONE : MATERIAL_GRASS));
		set(v3s16(x, 1, 0), MapNode(MATERIAL_AIR, x < 3 ? 5 : 9));
	}
	scene::SMesh *mesh = meshOf(centre());

	std::vector<Quad> tops;
	f32 top_y = world(CENTRE * 16).Y + 5;
	for (const Quad &q : quadsOf(mesh)) {
		if (q.box().MinEdge.Y == top_y && q.box().MaxEdge.Y == top_y)
			tops.push_back(q);
	}
	struct Run
	{
		s16 first, last;
		u8 light;
		u32 buffer;
	};
	const Run runs[3] = {{0, 2, 5, 0}, {3, 7, 9, 0}, {8, 15, 9, 1}};
	ASSERT_EQ(tops.size(), 3u);
	// Stone comes first in the mesh, grass has the second buffer.
	ASSERT_EQ(mesh->getMeshBufferCount(), 2u);
	EXPECT_EQ(mesh->getMeshBuffer(1)->getMaterial(), g_materials[MATERIAL_GRASS]);
	for (int i = 0; i < 3; i++) {
		const Run &r = runs[i];
		EXPECT_EQ(tops[i].buffer, r.buffer);
		EXPECT_EQ(tops[i].grey(), decode_light(r.light));
		EXPECT_EQ(tops[i].repeat(), (f32)(r.last - r.first + 1));
		EXPECT_EQ(tops[i].box().MinEdge.X, world(CENTRE * 16 + v3s16(r.first, 0, 0)).X - 5);
		EXPECT_EQ(tops[i].box().MaxEdge.X, world(CENTRE * 16 + v3s16(r.last, 0, 0)).X + 5);
		EXPECT_EQ(tops[i].box().MinEdge.Z, world(CENTRE * 16).Z - 5);
		EXPECT_EQ(tops[i].box().MaxEdge.Z, world(CENTRE * 16).Z + 5);
	}

	// Rows of any length; an empty row adds nothing.
	std::vector<FastFace> faces;
	update_fast_face_row(centre(), v3s16(0, 0, 0), 0, EAST, UP, faces);
	EXPECT_TRUE(faces.empty());
	update_fast_face_row(centre(), v3s16(8, 0, 0), 1, EAST, UP, faces);
	ASSERT_EQ(faces.size(), 1u);
	EXPECT_EQ(faces[0].material, MATERIAL_GRASS);
	EXPECT_EQ(faces[0].vertices[1].TCoords.X, 1.0f);
}

// Two nodes side by side along X in lit air: which of them draws the face
// between them, if any. Faces show where air or something see-through
// meets another material; the side that hides more draws it, looking into
// the other, lit by that other's light.
TEST_F(MeshTest, FacesBetweenMaterialsBelongToTheSideThatHidesMore)
{
	struct Case
	{
		u8 first, second;     // at x = 5 and x = 6
		// Quads of each; where both are the same they merge into six in
		// all, counted three and three.
		u32 faces_first, faces_second;
	};
	const Case cases[] = {
		{MATERIAL_STONE, MATERIAL_GRASS, 5, 5},
		{MATERIAL_WATER, MATERIAL_STONE, 5, 6},
		{MATERIAL_STONE, MATERIAL_WATER, 6, 5},
		{MATERIAL_WATER, MATERIAL_WATER, 3, 3},
		{MATERIAL_GLASS, MATERIAL_GLASS, 3, 3},
		{MATERIAL_LEAVES, MATERIAL_LEAVES, 3, 3},
		{MATERIAL_GLASS, MATERIAL_BRICK, 5, 6},
		{MATERIAL_WATER, MATERIAL_GLASS, 5, 6},
		{MATERIAL_GLASS, MATERIAL_LEAVES, 6, 5},   // equals: the first side's
		{MATERIAL_LEAVES, MATERIAL_LIGHT, 5, 6},
		{77, MATERIAL_GLASS, 6, 5},                // unknown ids are opaque
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << (int)c.first << " beside " << (int)c.second);
		BlockGrid g;
		g.addAround(CENTRE);
		g.fill(MapNode(MATERIAL_AIR, 12));
		MapBlock &b = *g.find(CENTRE);
		MapNode first(c.first, 7), second(c.second, 7);
		b.setNode(v3s16(5, 5, 5), first);
		b.setNode(v3s16(6, 5, 5), second);
		scene::SMesh *mesh = meshOf(b);
		std::map<const void *, u32> faces_of_material;
		v3f first_centre = world(CENTRE * 16 + v3s16(5, 5, 5));
		bool shared_seen = false;
		for (const Quad &q : quadsOf(mesh)) {
			faces_of_material[mesh->getMeshBuffer(q.buffer)]++;
			// The shared face lies at x = 5.5 nodes, lit by the light of the
			// side it looks into (7 where a light-passing node is there).
			if (q.box().MinEdge.X == first_centre.X + 5 && q.box().MaxEdge.X == first_centre.X + 5) {
				shared_seen = true;
				u8 looked_into = c.faces_first == 6 ? c.second : c.first;
				u8 light = material_def(looked_into).light_passes ? 7 : 0;
				u8 owner = c.faces_first == 6 ? c.first : c.second;
				light = std::max(light, material_def(owner).light_source);
				// Faces along X are shaded twice whichever way they look.
				EXPECT_EQ(q.grey(), decode_light(diminish_light(diminish_light(light))));
			}
			// Water is drawn half transparent, everything else opaque.
			u8 alpha = q.v[0].Color.getAlpha();
			EXPECT_TRUE(alpha == 255 || alpha == 160);
		}
		EXPECT_EQ(shared_seen, c.faces_first + c.faces_second == 11);
		u32 total = 0;
		for (auto &entry : faces_of_material)
			total += entry.second;
		EXPECT_EQ(total, c.faces_first + c.faces_second);
		if (c.first != c.second) {
			// One buffer per material, in the order their faces come.
			ASSERT_EQ(mesh->getMeshBufferCount(), 2u);
			u32 n0 = mesh->getMeshBuffer(0)->getVertexCount() / 4;
			u32 n1 = mesh->getMeshBuffer(1)->getVertexCount() / 4;
			EXPECT_EQ(n0 + n1, total);
			EXPECT_TRUE((n0 == c.faces_first && n1 == c.faces_second) ||
					(n0 == c.faces_second && n1 == c.faces_first));
		}
		for (u32 i = 0; i < mesh->getMeshBufferCount(); i++) {
			scene::IMeshBuffer *buf = mesh->getMeshBuffer(i);
			EXPECT_EQ(buf->getHardwareMappingHint_Vertex(), scene::EHM_STATIC);
			EXPECT_EQ(buf->getHardwareMappingHint_Index(), scene::EHM_STATIC);
			const video::S3DVertex *v = static_cast<const video::S3DVertex *>(buf->getVertices());
			bool water = buf->getMaterial() == g_materials[MATERIAL_WATER];
			EXPECT_EQ(v[0].Color.getAlpha(), water ? 160 : 255);
		}
	}
}

TEST_F(MeshTest, EachMeshIsNewAndHeldOnlyByItsCaller)
{
	grid.addAround(CENTRE);
	set(v3s16(3, 3, 3), MapNode(MATERIAL_STONE));
	scene::SMesh *first = meshOf(centre());
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->getReferenceCount(), 1);

	set(v3s16(3, 4, 3), MapNode(MATERIAL_STONE));
	scene::SMesh *second = meshOf(centre());
	ASSERT_NE(second, first);
	EXPECT_EQ(second->getReferenceCount(), 1);
	EXPECT_EQ(first->getReferenceCount(), 1);
	EXPECT_EQ(first->getMeshBuffer(0)->getVertexCount(), 6u * 4);
	EXPECT_EQ(second->getMeshBuffer(0)->getVertexCount(), 10u * 4);
}

// A checkerboard running on into loaded neighbours has a face at every
// position of the passes: the most a block's mesh can hold. Under a
// smaller limit nothing is built, and the count is still told.
TEST_F(MeshTest, TheCheckerboardIsTheLargestMeshAndALowerLimitRefusesIt)
{
	grid.addAround(CENTRE);
	for (s16 x = -1; x <= 1; x++)
	for (s16 y = -1; y <= 1; y++)
	for (s16 z = -1; z <= 1; z++)
		fillCheckerboard(*grid.find(CENTRE + v3s16(x, y, z)), MapNode(MATERIAL_STONE));
	u32 vertices = 0;
	scene::SMesh *mesh = make_block_mesh(centre(), MESH_VERTICES_PER_BLOCK_MAX, &vertices);
	ASSERT_NE(mesh, nullptr);
	hold(mesh);
	EXPECT_EQ(vertices, MESH_VERTICES_PER_BLOCK_MAX);
	ASSERT_EQ(mesh->getMeshBufferCount(), 1u);
	EXPECT_EQ(mesh->getMeshBuffer(0)->getVertexCount(), vertices);
	EXPECT_EQ(mesh->getMeshBuffer(0)->getIndexCount(), vertices / 4 * 6);

	u32 refused = 0;
	EXPECT_EQ(make_block_mesh(centre(), vertices - 1, &refused), nullptr);
	EXPECT_EQ(refused, vertices);
	// Without faces a mesh fits any limit.
	grid.fill(MapNode(MATERIAL_AIR));
	scene::SMesh *empty = make_block_mesh(centre(), 0, &refused);
	ASSERT_NE(empty, nullptr);
	hold(empty);
	EXPECT_EQ(refused, 0u);
	EXPECT_EQ(empty->getMeshBufferCount(), 0u);
}

TEST_F(MeshTest, RowsMatchTheNodeByNodeWalkOnMixedData)
{
	// Loaded: the block and some of its neighbours; the rest is missing.
	const v3s16 loaded[] = {v3s16(0, 0, 0), UP, WEST, NORTH, v3s16(1, 1, 0)};
	for (v3s16 d : loaded)
		grid.add(CENTRE + d);
	std::mt19937 rng(7);
	const u8 materials[] = {MATERIAL_STONE, MATERIAL_GRASS, MATERIAL_WATER, MATERIAL_LIGHT,
			MATERIAL_AIR, MATERIAL_AIR, MATERIAL_AIR, MATERIAL_AIR, 77, MATERIAL_NONE};
	for (v3s16 d : loaded) {
		MapBlock &b = *grid.find(CENTRE + d);
		for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
			v3s16 p(i % 16, i / 16 % 16, i / 256);
			// Long runs of one material, so that merging happens.
			u8 m = materials[(p.Y / 3 + (rng() % 8 == 0 ? rng() % 10 : 0)) % 10];
			MapNode n(m, rng() % 5 == 0 ? rng() % 256 : 9);
			b.setNode(p, n);
		}
	}
	struct Row
	{
		v3s16 start;
		u16 length;
		v3s16 step, dir;
	};
	std::vector<Row> rows;
	const v3s16 X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);
	for (s16 a = -1; a <= 15; a++)
		for (s16 c = 0; c <= 15; c++) {
			rows.push_back({v3s16(0, a, c), 16, X, Y});
			rows.push_back({v3s16(a, c, 0), 16, Z, X});
			rows.push_back({v3s16(0, c, a), 16, X, Z});
		}
	rows.push_back({v3s16(-3, 4, 4), 22, X, Y});   // runs through the border
	rows.push_back({v3s16(15, 0, 3), 16, Y, WEST}); // step along Y
	rows.push_back({v3s16(0, 2, 2), 8, v3s16(2, 0, 0), DOWN});
	rows.push_back({v3s16(16, 16, 16), 3, X, UP});   // wholly outside
	rows.push_back({v3s16(4, 4, 4), 1, X, SOUTH});

	size_t total = 0, merged = 0;
	for (const Row &r : rows) {
		std::vector<FastFace> got;
		std::vector<mesh_reference::Face> want;
		update_fast_face_row(centre(), r.start, r.length, r.step, r.dir, got);
		mesh_reference::row(centre(), r.start, r.length, r.step, r.dir, want);
		ASSERT_EQ(got.size(), want.size()) << r.start.X << " " << r.start.Y << " " << r.start.Z;
		for (size_t i = 0; i < got.size(); i++) {
			ASSERT_EQ(got[i].material, want[i].material);
			for (int v = 0; v < 4; v++) {
				ASSERT_EQ(got[i].vertices[v].Pos, want[i].vertices[v].Pos);
				ASSERT_EQ(got[i].vertices[v].Color, want[i].vertices[v].Color);
				ASSERT_EQ(got[i].vertices[v].TCoords, want[i].vertices[v].TCoords);
			}
		}
		total += got.size();
		for (const FastFace &f : got)
			merged += f.vertices[1].TCoords.X > 1;
	}
	// The data really has faces, merged ones among them, to compare.
	EXPECT_GT(total, 300u);
	EXPECT_GT(merged, 50u);
}

TEST(FastFace, TurnsTheQuadTowardTheDirectionThenScalesAndPlacesIt)
{
	struct Case
	{
		v3f dir;
		v3f corners[4];
	};
	const Case cases[] = {
		{v3f(1, 0, 0), {v3f(5, -5, -5), v3f(5, -5, 5), v3f(5, 5, 5), v3f(5, 5, -5)}},
		{v3f(-1, 0, 0), {v3f(-5, -5, 5), v3f(-5, -5, -5), v3f(-5, 5, -5), v3f(-5, 5, 5)}},
		{v3f(0, 1, 0), {v3f(5, 5, 5), v3f(-5, 5, 5), v3f(-5, 5, -5), v3f(5, 5, -5)}},
		{v3f(0, -1, 0), {v3f(5, -5, -5), v3f(-5, -5, -5), v3f(-5, -5, 5), v3f(5, -5, 5)}},
		{v3f(0, 0, 1), {v3f(5, -5, 5), v3f(-5, -5, 5), v3f(-5, 5, 5), v3f(5, 5, 5)}},
		{v3f(0, 0, -1), {v3f(-5, 5, -5), v3f(5, 5, -5), v3f(5, -5, -5), v3f(-5, -5, -5)}},
	};
	const v3f pos(1, 2, 3), origin(16, 0, -32);
	const v3f offset = (pos + origin) * BS;
	const v2f tcoords[4] = {v2f(0, 1), v2f(1, 1), v2f(1, 0), v2f(0, 0)};
	for (const Case &c : cases) {
		FastFace f = make_fast_face(MATERIAL_GRASS, 7, pos, c.dir, v3f(1, 1, 1), origin);
		EXPECT_EQ(f.material, MATERIAL_GRASS);
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(f.vertices[i].Pos, c.corners[i] + offset) << c.dir.X << c.dir.Y << c.dir.Z;
			EXPECT_EQ(f.vertices[i].Normal, v3f(0, 0, 0));
			EXPECT_EQ(f.vertices[i].Color, video::SColor(255, 13, 13, 13));
			EXPECT_EQ(f.vertices[i].TCoords, tcoords[i]);
		}
	}

	// The texture repeats along the first axis that is stretched.
	struct Stretch
	{
		v3f scale;
		f32 repeat;
	};
	const Stretch stretches[] = {
		{v3f(1, 1, 4), 4},
		{v3f(1.0005f, 3, 1), 3},
		{v3f(0.998f, 3, 1), 0.998f},
		{v3f(1, 1.001f, 0.999f), 1},
	};
	for (const Stretch &s : stretches) {
		FastFace f = make_fast_face(MATERIAL_STONE, LIGHT_SUN, pos, v3f(0, 1, 0), s.scale, origin);
		EXPECT_EQ(f.vertices[1].TCoords, v2f(s.repeat, 1));
		EXPECT_EQ(f.vertices[2].TCoords, v2f(s.repeat, 0));
		EXPECT_EQ(f.vertices[0].Color.getRed(), 255);
		EXPECT_EQ(f.vertices[0].Pos, v3f(5, 5, 5) * s.scale + offset);
	}

	// Directions off the axes take the engine's general rotation.
	FastFace tilted = make_fast_face(MATERIAL_STONE, 0, v3f(0, 0, 0), v3f(0, 0, 2), v3f(1, 1, 1),
			v3f(0, 0, 0));
	EXPECT_EQ(tilted.vertices[0].Pos, v3f(5, -5, 5));
}


// Worlds for holding the mesher to the frozen node-by-node mesher: the
// centre block of each is meshed by both and compared to the byte.
struct MeshWorld
{
	const char *name;
	// Node at an absolute position; MATERIAL_NONE leaves the block out.
	MapNode (*node)(v3s16 p, std::mt19937 &rng);
};

MapNode hillsNode(v3s16 p, std::mt19937 &)
{
	s16 h = 8 + (s16)std::lround(4 * std::sin(p.X * 0.6) + 2 * std::cos(p.Z * 0.45));
	if (p.Y < h - 3)
		return MapNode(MATERIAL_STONE);
	if (p.Y < h)
		return MapNode(p.X % 7 == 0 ? MATERIAL_WATER : MATERIAL_GRASS);
	// Shade under the hills' brows, sunlight above.
	return MapNode(MATERIAL_AIR, p.Y > h + 2 ? LIGHT_SUN : (u8)(9 + (p.X + p.Z) % 4));
}

MapNode mixedNode(v3s16, std::mt19937 &rng)
{
	// Every kind of byte a block can carry: undefined materials, the
	// never-stored 255, and light bytes above LIGHT_SUN or read as negative.
	static const u8 materials[] = {MATERIAL_STONE, MATERIAL_GRASS, MATERIAL_WATER, MATERIAL_LIGHT,
			MATERIAL_AIR, MATERIAL_AIR, MATERIAL_AIR, MATERIAL_AIR, 77, 253, MATERIAL_NONE,
			MATERIAL_GLASS, MATERIAL_LEAVES, MATERIAL_DIRT};
	u32 r = rng();
	u8 m = materials[r % 14];
	return MapNode(m, (r >> 8) % 3 == 0 ? (u8)(r >> 16) : (u8)((r >> 12) % 17));
}

// A lake with a glass wall and trees of wood and leaves on its shore: long
// runs of water beside water, glass beside glass and leaves beside leaves.
MapNode lakeNode(v3s16 p, std::mt19937 &rng)
{
	s16 ground = 4 + (s16)std::lround(3 * std::sin(p.X * 0.3));
	if (p.Y < ground)
		return MapNode(p.Y < ground - 2 ? MATERIAL_STONE : MATERIAL_SAND);
	if (p.Y < 6)
		return MapNode(MATERIAL_WATER, (u8)(rng() % 13));
	if ((p.Z + 32) % 16 == 5 && p.Y < 10)
		return MapNode(MATERIAL_GLASS, 14);
	bool trunk = (p.X + 32) % 9 == 0 && (p.Z + 32) % 9 == 0;
	if (trunk && p.Y < 11)
		return MapNode(MATERIAL_WOOD);
	if (p.Y >= 10 && p.Y < 13 && (p.X + 32) % 9 < 3 && (p.Z + 32) % 9 < 3)
		return MapNode(MATERIAL_LEAVES, 12);
	return MapNode(MATERIAL_AIR, p.Y > 12 ? LIGHT_SUN : 13);
}

MapNode checkerNode(v3s16 p, std::mt19937 &)
{
	return (p.X + p.Y + p.Z) % 2 == 0 ? MapNode(MATERIAL_STONE) : MapNode(MATERIAL_AIR, 10);
}

MapNode layersNode(v3s16 p, std::mt19937 &rng)
{
	// Long runs broken now and then by a light or material change.
	u32 r = rng();
	u8 m = (p.Y + 32) % 5 < 2 ? MATERIAL_AIR : (p.Z + 32) % 3 == 0 ? MATERIAL_GRASS : MATERIAL_STONE;
	if (r % 23 == 0)
		m = MATERIAL_LIGHT;
	return MapNode(m, r % 17 == 0 ? (u8)(r >> 8) % 17 : 12);
}

class MeshReferenceTest : public MeshTest
{
protected:
	// Meshes the block with both meshers and compares; the mesh, held
	// until the test ends.
	scene::SMesh *expectSameMesh(MapBlock &b, const std::string &what)
	{
		scene::SMesh *got = meshOf(b);
		scene::SMesh *want = mesh_reference::mesh(b);
		EXPECT_EQ(mesh_reference::difference(got, want), "") << what;
		want->drop();
		return got;
	}
};

TEST_F(MeshReferenceTest, MeshesAreTheNodeByNodeMeshesToTheByte)
{
	const MeshWorld worlds[] = {
		{"hills", hillsNode}, {"mixed", mixedNode}, {"checker", checkerNode},
		{"layers", layersNode}, {"lake", lakeNode},
	};
	// Block positions, also far out where world units are large.
	const v3s16 centres[] = {CENTRE, v3s16(0, 0, 0), v3s16(-3, 2, -7),
			v3s16(2000, -2000, 1500), v3s16(-2047, 2046, -2047)};
	std::mt19937 rng(5);
	size_t faces = 0;
	for (const MeshWorld &w : worlds)
	for (v3s16 c : centres)
	for (int loaded = 0; loaded < 3; loaded++) {
		// All 27 blocks, a random part of them, or the block alone.
		BlockGrid g;
		for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
		for (s16 z = -1; z <= 1; z++) {
			bool centre = x == 0 && y == 0 && z == 0;
			if (centre || loaded == 0 || (loaded == 1 && rng() % 2 == 0)) {
				MapBlock &b = g.add(c + v3s16(x, y, z));
				for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
					v3s16 rel(i % 16, i / 16 % 16, i / 256);
					MapNode n = w.node(b.getPosRelative() + rel, rng);
					b.setNode(rel, n);
				}
			}
		}
		MapBlock &b = *g.find(c);
		scene::SMesh *mesh = expectSameMesh(b, std::string(w.name) + " at " +
				std::to_string(c.X) + "," + std::to_string(c.Y) + "," + std::to_string(c.Z) +
				" loaded " + std::to_string(loaded));
		for (u32 i = 0; i < mesh->getMeshBufferCount(); i++)
			faces += mesh->getMeshBuffer(i)->getVertexCount() / 4;
	}
	EXPECT_GT(faces, 100000u);
}

TEST_F(MeshReferenceTest, SameMeshesThroughTheMapAndWithSharedEngineMaterials)
{
	// Grass drawn like stone: the two share one buffer, as the mesh's search
	// by engine material finds.
	video::SMaterial grass = g_materials[MATERIAL_GRASS];
	g_materials[MATERIAL_GRASS] = g_materials[MATERIAL_STONE];
	TestMap map;
	const v3s16 c(1, -2, 3);
	map.loadBlocks(c - v3s16(1, 1, 1), c + v3s16(1, 1, 1));
	std::mt19937 rng(9);
	for (s16 z = -16; z < 32; z++)
	for (s16 y = -16; y < 32; y++)
	for (s16 x = -16; x < 32; x++) {
		v3s16 p = c * MAP_BLOCKSIZE + v3s16(x, y, z);
		MapNode n = (x + y + z) % 3 == 0 ? mixedNode(p, rng) : hillsNode(p, rng);
		map.setNode(p, n);
	}
	expectSameMesh(*map.getBlockNoCreate(c), "through the map");
	// Through a parent that answers node by node only.
	class NodeByNode : public NodeContainer
	{
	public:
		explicit NodeByNode(Map &map) : m_map(map) {}
		bool isValidPosition(v3s16 p) override { return m_map.isValidPosition(p); }
		std::optional<MapNode> getNode(v3s16 p) override { return m_map.getNode(p); }
		bool setNode(v3s16 p, MapNode &n) override { return m_map.setNode(p, n); }

	private:
		Map &m_map;
	} parent(map);
	MapBlock copy(&parent, c);
	for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
		v3s16 rel(i % 16, i / 16 % 16, i / 256);
		MapNode n = map.getBlockNoCreate(c)->getNodeRef(rel);
		copy.setNode(rel, n);
	}
	expectSameMesh(copy, "node by node");
	g_materials[MATERIAL_GRASS] = grass;
}


// The client meshes on its updater thread and on its main thread at once;
// the mesher's reused buffers must not be shared between them.
TEST_F(MeshReferenceTest, TwoThreadsMeshingAtOnceGetTheirOwnMeshes)
{
	struct World
	{
		BlockGrid grid;
		std::vector<scene::SMesh *> want;
	} worlds[2];
	std::mt19937 rng(13);
	for (int w = 0; w < 2; w++) {
		for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
		for (s16 z = -1; z <= 1; z++) {
			MapBlock &b = worlds[w].grid.add(v3s16(x, y, z));
			for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
				v3s16 rel(i % 16, i / 16 % 16, i / 256);
				MapNode n = w == 0 ? hillsNode(b.getPosRelative() + rel, rng)
						   : mixedNode(b.getPosRelative() + rel, rng);
				b.setNode(rel, n);
			}
		}
		worlds[w].want.push_back(mesh_reference::mesh(*worlds[w].grid.find(v3s16(0, 0, 0))));
	}
	std::string failures[2];
	auto mesh_often = [&](int w) {
		MapBlock &b = *worlds[w].grid.find(v3s16(0, 0, 0));
		for (int i = 0; i < 200 && failures[w].empty(); i++) {
			scene::SMesh *mesh = make_block_mesh(b);
			failures[w] = mesh_reference::difference(mesh, worlds[w].want[0]);
			mesh->drop();
		}
	};
	std::thread other(mesh_often, 1);
	mesh_often(0);
	other.join();
	EXPECT_EQ(failures[0], "");
	EXPECT_EQ(failures[1], "");
	for (World &w : worlds)
		w.want[0]->drop();
}

} // namespace

namespace
{

// A sunlit stone floor at y = 0 of the block under test, air of full sun
// above it everywhere; a glowing node may stand in the block beside it.
class NightMeshTest : public MeshTest
{
protected:
	NightMeshTest()
	{
		grid.addAround(CENTRE);
		grid.fill(MapNode(MATERIAL_AIR, LIGHT_SUN));
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
			for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
				set(v3s16(x, 0, z), MapNode(MATERIAL_STONE));
	}

	scene::SMesh *meshWithLights(MeshLights &lights)
	{
		return hold(make_block_mesh(centre(), MESH_VERTICES_PER_BLOCK_MAX, nullptr, &lights));
	}

	// The lights of the top face over floor node (x, z), and its grey.
	static std::pair<MeshLights::Quad, u8> topFace(scene::SMesh *mesh, const MeshLights &lights,
			s16 x, s16 z)
	{
		v3f corner = world(CENTRE * MAP_BLOCKSIZE);
		v3f over = corner + v3f(x * BS, BS / 2, z * BS);
		for (u32 b = 0; b < mesh->getMeshBufferCount(); b++) {
			scene::IMeshBuffer *buf = mesh->getMeshBuffer(b);
			const video::S3DVertex *v = static_cast<const video::S3DVertex *>(buf->getVertices());
			for (u32 q = 0; q * 4 < buf->getVertexCount(); q++) {
				core::aabbox3df box(v[q * 4].Pos);
				for (int i = 1; i < 4; i++)
					box.addInternalPoint(v[q * 4 + i].Pos);
				if (box.getExtent().Y == 0 && box.MinEdge.Y == over.Y &&
						box.isPointInside(v3f(over.X, over.Y, over.Z)))
					return {lights.buffers[b][q], v[q * 4].Color.getRed()};
			}
		}
		ADD_FAILURE() << "no top face over (" << x << "," << z << ")";
		return {};
	}
};

} // namespace

// Without a glowing node near, asking for the lights changes nothing of
// the mesh, and every quad is dark by night.
TEST_F(NightMeshTest, WithoutGlowTheMeshIsTheDaysAndDarkByNight)
{
	MeshLights lights;
	std::vector<Quad> with = quadsOf(meshWithLights(lights));
	std::vector<Quad> without = quadsOf(meshOf(centre()));
	ASSERT_EQ(with.size(), without.size());
	for (size_t i = 0; i < with.size(); i++)
		for (int v = 0; v < 4; v++) {
			ASSERT_EQ(with[i].v[v].Pos, without[i].v[v].Pos);
			ASSERT_EQ(with[i].v[v].Color, without[i].v[v].Color);
			ASSERT_EQ(with[i].v[v].TCoords, without[i].v[v].TCoords);
		}
	size_t quads = 0;
	for (const std::vector<MeshLights::Quad> &buffer : lights.buffers)
		for (const MeshLights::Quad &q : buffer) {
			EXPECT_EQ(q.night, 0);
			quads++;
		}
	EXPECT_EQ(quads, with.size());
}

// A glowing node in the next block lights the floor across the border by
// night, a level less per node on the shortest way; far from it the floor
// takes the night's sky, and a day's shading gives back the built colours.
TEST_F(NightMeshTest, GlowFromTheNextBlockStaysLitAtNight)
{
	MapNode lamp(MATERIAL_LIGHT);
	grid.find(CENTRE + v3s16(1, 0, 0))->setNode(v3s16(2, 1, 8), lamp);
	MeshLights lights;
	scene::SMesh *mesh = meshWithLights(lights);
	const struct
	{
		s16 x, z;
		u8 night; // the lamp is at (18, 1, 8) from the block
	} rows[] = {
		{15, 8, 12},
		{14, 6, 9},
		{10, 8, 7},
		{3, 8, 0},
		{0, 0, 0},
	};
	std::vector<u8> day_greys;
	for (const auto &r : rows) {
		std::pair<MeshLights::Quad, u8> face = topFace(mesh, lights, r.x, r.z);
		EXPECT_EQ(face.first.day, LIGHT_SUN) << r.x << "," << r.z;
		EXPECT_EQ(face.first.night, r.night) << r.x << "," << r.z;
		day_greys.push_back(face.second);
	}
	shade_mesh(*mesh, lights, NIGHT_SKY_LIGHT);
	const u8 night_sky = (u8)(decode_light(LIGHT_SUN) * NIGHT_SKY_LIGHT + 0.5f);
	for (const auto &r : rows)
		EXPECT_EQ(topFace(mesh, lights, r.x, r.z).second,
				std::max(decode_light(r.night), night_sky)) << r.x << "," << r.z;
	shade_mesh(*mesh, lights, 1.0f);
	for (size_t i = 0; i < std::size(rows); i++)
		EXPECT_EQ(topFace(mesh, lights, rows[i].x, rows[i].z).second, day_greys[i]);
}

// Among more glowing nodes than the mesher weighs one by one, the block is
// taken as lit by their glow: by night every quad keeps its light by day.
TEST_F(NightMeshTest, AmongManyGlowingNodesTheNightIsTheDay)
{
	MapNode lamp(MATERIAL_LIGHT);
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			set(v3s16(x, 3, z), lamp);
	MeshLights lights;
	meshWithLights(lights);
	for (const std::vector<MeshLights::Quad> &buffer : lights.buffers)
		for (const MeshLights::Quad &q : buffer)
			ASSERT_EQ(q.night, q.day);
}
