// The client map with a block source of the test's own and Irrlicht's null
// device: the updater's scan, the renderer's selection and its cache, and
// what becomes of replaced meshes.

#include "clientmap.h"

#include "blockgrid.h"
#include "debug.h"
#include "exceptions.h"
#include "mapblock_mesh.h"
#include "servermap.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <irrlicht.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

using testutil::LockedLog;

namespace
{

// A block source of the test's own: records what the map asks for.
class RecordingSource : public MapBlockSource
{
public:
	RecordingSource() = default;
	void fetchBlock(v3s16 blockpos) override { asked.push_back(blockpos); }
	JMutex &getEnvMutex() override { return m_mutex; }

	std::vector<v3s16> asked;

private:
	JMutex m_mutex;
};

} // namespace

TEST(ClientMapTest, MissingBlockIsAskedOfTheSourceHandedIn)
{
	RecordingSource source;
	ViewRange range;
	ClientMap map(&source, range, nullptr, nullptr, 0);
	EXPECT_THROW(map.getBlock(v3s16(2, -1, 3), true), AsyncQueuedException);
	ASSERT_EQ(source.asked.size(), 1u);
	EXPECT_TRUE(source.asked[0] == v3s16(2, -1, 3));
	// Only asking, never making: the block is still missing.
	EXPECT_EQ(map.getBlockNoCreate(v3s16(2, -1, 3)), nullptr);
}

TEST(ClientMapTest, WithoutSourceNothingCanBeFetched)
{
	ViewRange range;
	ClientMap map(nullptr, range, nullptr, nullptr, 0);
	EXPECT_THROW(map.getBlock(v3s16(0, 0, 0), true), ClientNotReadyException);
}

TEST(ClientMapTest, UpdaterAsksTheSourceForTheCameraBlock)
{
	RecordingSource source;
	ViewRange range;
	range.set({0, 0, false});
	ClientMap map(&source, range, nullptr, nullptr, 0);
	map.updateCamera(v3f(5, 5, 5), v3f(0, 0, 1));
	EXPECT_FALSE(map.updateChangedVisibleArea());
	ASSERT_EQ(source.asked.size(), 1u);
	EXPECT_TRUE(source.asked[0] == v3s16(0, 0, 0));
}

// Maps of two clients in one process, as the load tool runs hundreds: each
// fetches as far as its own range says, whatever the other's is.
TEST(ClientMapTest, EachMapFetchesWithinItsOwnRange)
{
	RecordingSource near_source, far_source;
	ViewRange near_range, far_range;
	near_range.set({0, 0, false});
	far_range.set({16, 16, false});
	ClientMap near_map(&near_source, near_range, nullptr, nullptr, 0);
	ClientMap far_map(&far_source, far_range, nullptr, nullptr, 0);
	auto pass = [](ClientMap &map, RecordingSource &source) {
		source.asked.clear();
		map.updateCamera(v3f(5, 5, 5), v3f(0, 0, 1));
		map.updateChangedVisibleArea();
		return source.asked.size();
	};
	EXPECT_EQ(pass(near_map, near_source), 1u);
	// One shell further: the camera block was asked for already, and the
	// pass stops after one request more than its limit of five.
	EXPECT_EQ(pass(far_map, far_source), 6u);
	for (v3s16 p : far_source.asked)
		EXPECT_LE(std::max({abs(p.X), abs(p.Y), abs(p.Z)}), 1);

	// Widening one leaves the other as it was.
	near_range.set({32, 32, false});
	EXPECT_EQ(pass(far_map, far_source), 6u);
	for (v3s16 p : far_source.asked)
		EXPECT_LE(std::max({abs(p.X), abs(p.Y), abs(p.Z)}), 1);
	far_range.set({0, 0, false});
	EXPECT_GT(pass(near_map, near_source), 1u);
}

/*
	The client map on its own
*/

TEST(ClientMapTest, FacePositionsCoverEachShellOnce)
{
	core::list<v3s16> zero;
	getFacePositions(zero, 0);
	ASSERT_EQ(zero.size(), 1u);
	EXPECT_EQ(*zero.begin(), v3s16(0, 0, 0));

	core::list<v3s16> one;
	getFacePositions(one, 1);
	std::vector<v3s16> v;
	for (v3s16 p : one)
		v.push_back(p);
	ASSERT_EQ(v.size(), 26u);
	EXPECT_EQ(v[0], v3s16(0, 1, 0));
	EXPECT_EQ(v[1], v3s16(0, -1, 0));
	EXPECT_EQ(v[2], v3s16(-1, -1, 1));
	EXPECT_EQ(v[3], v3s16(-1, -1, -1));
	EXPECT_EQ(v[24], v3s16(1, 1, 0));
	EXPECT_EQ(v[25], v3s16(-1, 1, 0));

	for (u16 d = 1; d <= 4; d++) {
		core::list<v3s16> shell;
		getFacePositions(shell, d);
		std::set<std::tuple<s16, s16, s16>> seen;
		for (v3s16 p : shell) {
			EXPECT_EQ(std::max({abs(p.X), abs(p.Y), abs(p.Z)}), d);
			seen.insert({p.X, p.Y, p.Z});
		}
		EXPECT_EQ(shell.size(), 24u * d * d + 2) << d;
		EXPECT_EQ(seen.size(), shell.size()) << d;
	}
}

TEST(ClientMapTest, BlocksAreDrawnByDistanceAndDirection)
{
	// Block (0, 0, 0) has its centre at (80, 80, 80); the camera looks
	// along -Z from the given distance in front of or behind it.
	const v3f centre(80, 80, 80);
	struct Case
	{
		f32 ahead; // centre distance along the view direction
		f32 limit;
		bool range_all;
		bool drawn;
	} cases[] = {
		{-200, 320, false, true}, // close enough to reach round the camera
		{-300, 320, false, false},
		{300, 320, false, true},
		{330, 320, false, false}, // beyond the range
		{5000, 320, true, true},
		{-5000, 320, true, false},
	};
	v3f dir(0, 0, -1);
	for (const Case &k : cases) {
		v3f cam = centre - dir * k.ahead;
		EXPECT_EQ(blockInView(v3s16(0, 0, 0), cam, dir, k.limit, k.range_all), k.drawn) << k.ahead;
	}
	// Off to the side beyond the close distance: outside the cone.
	EXPECT_FALSE(blockInView(v3s16(0, 0, 0), centre + v3f(300, 0, 0), dir, 1000, false));
	// 55 degrees off the view, far away: outside the default field of view,
	// inside a wide one.
	const f32 off = 55 * core::DEGTORAD;
	v3f far_cam = centre - dir * 3000 * std::cos(off) + v3f(3000 * std::sin(off), 0, 0);
	EXPECT_FALSE(blockInView(v3s16(0, 0, 0), far_cam, dir, 4000, false));
	EXPECT_FALSE(blockInView(v3s16(0, 0, 0), far_cam, dir, 4000, false, view_cone_cos(CAMERA_FOV)));
	EXPECT_TRUE(blockInView(v3s16(0, 0, 0), far_cam, dir, 4000, false,
			view_cone_cos(110 * core::DEGTORAD)));
}

namespace
{

// References to the buffers of meshes, to see afterwards who else still
// holds them.
class BufferWatch
{
public:
	~BufferWatch()
	{
		for (scene::IMeshBuffer *buf : m_buffers)
			buf->drop();
	}
	void watch(const std::vector<scene::IMeshBuffer *> &buffers)
	{
		for (scene::IMeshBuffer *buf : buffers) {
			buf->grab();
			m_buffers.push_back(buf);
		}
	}
	void watch(ClientMap &map, MapBlock *block)
	{
		scene::SMesh *mesh = map.getMesh(block->getPos());
		ASSERT_NE(mesh, nullptr);
		ASSERT_GT(mesh->getMeshBufferCount(), 0u);
		for (u32 b = 0; b < mesh->getMeshBufferCount(); b++) {
			scene::IMeshBuffer *buf = mesh->getMeshBuffer(b);
			buf->grab();
			m_buffers.push_back(buf);
		}
	}
	// Watched buffers that something besides this watch keeps alive.
	size_t held() const
	{
		size_t n = 0;
		for (scene::IMeshBuffer *buf : m_buffers)
			n += buf->getReferenceCount() > 1;
		return n;
	}
	size_t size() const { return m_buffers.size(); }
	const std::vector<scene::IMeshBuffer *> &buffers() const { return m_buffers; }

private:
	std::vector<scene::IMeshBuffer *> m_buffers;
};

} // namespace

class ClientMapFixture : public testing::Test
{
protected:
	void SetUp() override
	{
		m_range.set({32, 0, false});
		m_saved = dout_client_ptr;
		m_stream.reset(new std::ostream(&m_log));
		dout_client_ptr = m_stream.get();
		m_device = createDevice(video::EDT_NULL);
		m_map = new ClientMap(nullptr, m_range,
				m_device->getSceneManager()->getRootSceneNode(), m_device->getSceneManager(), 666);
	}
	void TearDown() override
	{
		m_map->drop();
		m_device->drop();
		dout_client_ptr = m_saved;
	}

	MapBlock *stoneBlock(v3s16 bp)
	{
		MapBlock *block = m_map->getSector(v2s16(bp.X, bp.Z), true)->createBlankBlock(bp.Y);
		MapNode stone(MATERIAL_STONE);
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
			block->setNode(v3s16(x, y, z), stone);
		return block;
	}
	// A block of air with its lower `height` layers of grass, meshed.
	MapBlock *meshedBlock(v3s16 bp, s16 height)
	{
		MapBlock *block = m_map->getSector(v2s16(bp.X, bp.Z), true)->getBlockNoCreate(bp.Y);
		if (block == nullptr)
			block = m_map->getSector(v2s16(bp.X, bp.Z), true)->createBlankBlock(bp.Y);
		MapNode grass(MATERIAL_GRASS), air(MATERIAL_AIR);
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
			block->setNode(v3s16(x, y, z), y < height ? grass : air);
		m_map->updateMesh(*block);
		return block;
	}

	// One frame on the null device; what renderMap returned.
	u32 frame()
	{
		video::IVideoDriver *driver = m_device->getVideoDriver();
		driver->beginScene(true, true, video::SColor(0, 0, 0, 0));
		u32 drawn = m_map->renderMap(driver);
		driver->endScene();
		return drawn;
	}

	LockedLog m_log;
	std::unique_ptr<std::ostream> m_stream;
	std::ostream *m_saved = nullptr;
	IrrlichtDevice *m_device = nullptr;
	ViewRange m_range; // outlives the map
	ClientMap *m_map = nullptr;
};

TEST_F(ClientMapFixture, OnePassUpdatesAtMostTenBlocksNearestFirst)
{
	// Stone does not take light, so relighting leaves the flags alone.
	std::vector<v3s16> order = {v3s16(0, 0, 0)};
	core::list<v3s16> shell;
	getFacePositions(shell, 1);
	for (v3s16 p : shell) {
		if (order.size() == 12)
			break;
		order.push_back(p);
	}
	for (v3s16 p : order)
		stoneBlock(p);

	EXPECT_TRUE(m_map->updateChangedVisibleArea());
	EXPECT_TRUE(m_log.contains("Map::updateChangedVisibleArea(): Updating 10 blocks"));
	for (size_t i = 0; i < order.size(); i++) {
		MapBlock *block = m_map->getBlockNoCreate(order[i]);
		EXPECT_EQ(block->getChangedFlag(), i >= 10) << i;
		EXPECT_EQ(m_map->getMesh(order[i]) != nullptr, i < 10) << i;
	}
	EXPECT_TRUE(m_map->updateChangedVisibleArea());
	EXPECT_FALSE(m_map->updateChangedVisibleArea());
	// Without a client a missing block cannot be fetched.
	EXPECT_THROW(m_map->getBlock(v3s16(9, 9, 9), true), ClientNotReadyException);
	EXPECT_EQ(m_map->getBlock(v3s16(9, 9, 9), false), nullptr);
}

TEST_F(ClientMapFixture, RendersOnlyBlocksInView)
{
	MapBlock *block = stoneBlock(v3s16(0, 0, 0));
	m_map->updateMesh(*block);
	auto drawn = [&](v3f cam, v3f dir) {
		m_map->updateCamera(cam, dir);
		return frame();
	};
	EXPECT_EQ(drawn(v3f(80, 80, -200), v3f(0, 0, 1)), 1u);
	// Behind the camera, and out of range.
	EXPECT_EQ(drawn(v3f(80, 80, 400), v3f(0, 0, 1)), 0u);
	EXPECT_EQ(drawn(v3f(80, 80, -1000), v3f(0, 0, 1)), 0u);
	// A block without a mesh is passed over.
	stoneBlock(v3s16(0, 0, 1));
	EXPECT_EQ(drawn(v3f(80, 80, -200), v3f(0, 0, 1)), 1u);
	// The scene manager reaches the map as a scene node.
	video::IVideoDriver *driver = m_device->getVideoDriver();
	driver->beginScene(true, true, video::SColor(0, 0, 0, 0));
	m_device->getSceneManager()->drawAll();
	driver->endScene();
}

// Water blends over what lies behind it: its buffers come after every solid
// one, the farthest block's first, and turning round turns their order.
TEST_F(ClientMapFixture, TranslucentBuffersAreDrawnLastFarthestFirst)
{
	video::SMaterial saved[3];
	for (u8 m = 0; m < 3; m++) {
		saved[m] = g_materials[m];
		set_engine_material(g_materials[m], m);
		// Distinct engine materials, one buffer each.
		g_materials[m].setTexture(0, m_device->getVideoDriver()->addTexture(
				core::dimension2du(1, 1), material_def(m).name));
	}
	// A row of ponds along Z: stone, water over it, air above.
	const s16 PONDS = 4;
	for (s16 z = 0; z < PONDS; z++) {
		MapBlock *block = m_map->getSector(v2s16(0, z), true)->createBlankBlock(0);
		for (s16 i = 0; i < MAP_BLOCKSIZE_NODES; i++) {
			v3s16 p(i % 16, i / 16 % 16, i / 256);
			MapNode n(p.Y < 4 ? MATERIAL_STONE : p.Y < 8 ? MATERIAL_WATER : MATERIAL_AIR, 12);
			block->setNode(p, n);
		}
	}
	for (s16 z = 0; z < PONDS; z++)
		m_map->updateMesh(*m_map->getBlockNoCreate(v3s16(0, 0, z)));
	// The block a drawn buffer belongs to, and whether it blends.
	auto block_of = [&](scene::IMeshBuffer *buf) {
		for (s16 z = 0; z < PONDS; z++) {
			scene::SMesh *mesh = m_map->getMesh(v3s16(0, 0, z));
			for (u32 i = 0; i < mesh->getMeshBufferCount(); i++)
				if (mesh->getMeshBuffer(i) == buf)
					return z;
		}
		return (s16)-1;
	};
	struct Case
	{
		v3f cam, dir;
		s16 farthest;
	};
	m_range.set({200, 0, false});
	const Case cases[] = {
		{v3f(80, 120, -100), v3f(0, 0, 1), PONDS - 1},
		{v3f(80, 120, PONDS * 160 + 100), v3f(0, 0, -1), 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.farthest);
		m_map->updateCamera(c.cam, c.dir);
		EXPECT_EQ(frame(), (u32)PONDS);
		const std::vector<scene::IMeshBuffer *> &drawn = m_map->getDrawnBuffers();
		std::vector<s16> translucent;
		bool blending = false;
		u32 solid = 0;
		for (scene::IMeshBuffer *buf : drawn) {
			bool blends = buf->getMaterial().isTransparent();
			EXPECT_TRUE(blends || !blending) << "a solid buffer after a translucent one";
			blending = blending || blends;
			if (blends) {
				EXPECT_EQ(buf->getMaterial(), g_materials[MATERIAL_WATER]);
				translucent.push_back(block_of(buf));
			} else {
				solid++;
			}
		}
		EXPECT_EQ(solid, (u32)PONDS);
		ASSERT_EQ(translucent.size(), (size_t)PONDS);
		for (s16 i = 0; i < PONDS; i++)
			EXPECT_EQ(translucent[i], c.farthest == 0 ? i : PONDS - 1 - i);
	}
	for (u8 m = 0; m < 3; m++)
		g_materials[m] = saved[m];
}

TEST_F(ClientMapFixture, ReplacedMeshesAreFreedByTheNextFrame)
{
	// Stone below, air above: a block with faces inside it.
	MapBlock *block = m_map->getSector(v2s16(0, 0), true)->createBlankBlock(0);
	MapNode stone(MATERIAL_STONE), grass(MATERIAL_GRASS);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
	for (s16 y = 0; y < 8; y++)
		block->setNode(v3s16(x, y, z), (x + z) % 2 ? stone : grass);
	m_map->updateMesh(*block);

	BufferWatch replaced;
	for (int i = 0; i < 100; i++) {
		replaced.watch(*m_map, block);
		m_map->updateMesh(*block);
		if (i % 10 == 0)
			frame();
	}
	frame();
	EXPECT_EQ(m_map->getRetiredMeshCount(), 0u);
	EXPECT_GE(replaced.size(), 100u);
	EXPECT_EQ(replaced.held(), 0u);

	// The mesh of a dropped sector's block goes the same way, and a block
	// that comes again at its place has no mesh until it is meshed.
	BufferWatch current;
	current.watch(*m_map, block);
	EXPECT_EQ(m_map->dropFarSectors(v2s16(5, 0), 4).size(), 1u);
	EXPECT_EQ(m_map->getSectorCount(), 0u);
	EXPECT_EQ(m_map->getRetiredMeshCount(), 1u);
	EXPECT_EQ(m_map->getMesh(v3s16(0, 0, 0)), nullptr);
	frame();
	EXPECT_EQ(current.held(), 0u);
	stoneBlock(v3s16(0, 0, 0));
	m_map->updateCamera(v3f(80, 80, -200), v3f(0, 0, 1));
	EXPECT_EQ(m_map->getMesh(v3s16(0, 0, 0)), nullptr);
	EXPECT_EQ(frame(), 0u);
}

TEST_F(ClientMapFixture, AMeshIsReplacedWholeAndTheOldOneGoesWithTheNextFrame)
{
	MapBlock *block = m_map->getSector(v2s16(0, 0), true)->createBlankBlock(0);
	// A block arrives without a mesh.
	EXPECT_EQ(m_map->getMesh(v3s16(0, 0, 0)), nullptr);
	MapNode stone(MATERIAL_STONE);
	block->setNode(v3s16(3, 3, 3), stone);
	m_map->updateMesh(*block);
	scene::SMesh *first = m_map->getMesh(v3s16(0, 0, 0));
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->getReferenceCount(), 1);
	first->grab();

	block->setNode(v3s16(3, 4, 3), stone);
	m_map->updateMesh(*block);
	scene::SMesh *second = m_map->getMesh(v3s16(0, 0, 0));
	ASSERT_NE(second, first);
	EXPECT_EQ(second->getReferenceCount(), 1);
	EXPECT_EQ(m_map->getRetiredMeshCount(), 1u);
	frame();
	EXPECT_EQ(m_map->getRetiredMeshCount(), 0u);
	EXPECT_EQ(first->getReferenceCount(), 1);
	EXPECT_EQ(first->getMeshBuffer(0)->getVertexCount(), 6u * 4);
	EXPECT_EQ(second->getMeshBuffer(0)->getVertexCount(), 10u * 4);
	first->drop();
}

// The checkerboard, the most faces a block can have, of material 178, which
// no build defines: it is drawn untextured. Radius 2 round the camera block
// is 125 such blocks, three times the budget.
TEST_F(ClientMapFixture, CheckerboardMeshesStayWithinTheBudgetNearestFirst)
{
	m_range.set({48, 0, false});
	const u8 UNDEFINED = 178;
	std::vector<v3s16> loaded;
	auto load_shells = [&](u16 from, u16 to) {
		for (u16 d = from; d <= to; d++) {
			core::list<v3s16> shell;
			getFacePositions(shell, d);
			for (v3s16 p : shell) {
				MapSector *sector = m_map->getSector(v2s16(p.X, p.Z), true);
				fillCheckerboard(*sector->createBlankBlock(p.Y), MapNode(UNDEFINED));
				loaded.push_back(p);
			}
		}
	};
	// Passes and frames until a pass finds nothing to do, the budget holding
	// throughout; the frames release what the passes retired.
	auto settle = [&] {
		for (int i = 0; i < 2000; i++) {
			bool busy = m_map->updateChangedVisibleArea();
			EXPECT_LE(m_map->getMeshVertexCount(), MESH_VERTICES_BUDGET);
			frame();
			if (!busy)
				return true;
		}
		return false;
	};
	// The budget is used, and by the blocks nearest the camera.
	auto expect_nearest_meshed = [&](const char *when) {
		v3f cam, dir;
		m_map->getCamera(cam, dir);
		f32 farthest_meshed = 0, nearest_unmeshed = 1e9f;
		for (v3s16 p : loaded) {
			f32 d = (v3f(p.X * 160 + 80, p.Y * 160 + 80, p.Z * 160 + 80) - cam).getLength();
			if (m_map->getMesh(p) != nullptr)
				farthest_meshed = std::max(farthest_meshed, d);
			else
				nearest_unmeshed = std::min(nearest_unmeshed, d);
		}
		EXPECT_LE(farthest_meshed, nearest_unmeshed) << when;
		EXPECT_GT(m_map->getMeshVertexCount() + MESH_VERTICES_PER_BLOCK_MAX, MESH_VERTICES_BUDGET)
				<< when;
	};

	// The far shell comes first and fills the budget; the nearer blocks
	// then take its place.
	m_map->updateCamera(v3f(80, 80, 80), v3f(0, 0, 1));
	load_shells(2, 2);
	// Without a client the scan ends at a missing camera block.
	load_shells(0, 0);
	ASSERT_TRUE(settle());
	expect_nearest_meshed("far shell alone");
	load_shells(1, 1);
	ASSERT_TRUE(settle());
	expect_nearest_meshed("all of it");
	EXPECT_GT(m_map->getMeshesWithheld(), 0u);
	// Drawn, untextured.
	EXPECT_GT(frame(), 0u);
	scene::SMesh *centre = m_map->getMesh(v3s16(0, 0, 0));
	ASSERT_NE(centre, nullptr);
	const std::vector<scene::IMeshBuffer *> &drawn = m_map->getDrawnBuffers();
	EXPECT_NE(std::find(drawn.begin(), drawn.end(), centre->getMeshBuffer(0)), drawn.end());
	EXPECT_EQ(centre->getMeshBuffer(0)->getMaterial(), g_materials[UNDEFINED]);

	// A block next to the camera that changes, with the budget full, is
	// meshed again; so are the blocks the camera comes near.
	MapNode air(MATERIAL_AIR);
	m_map->getBlockNoCreate(v3s16(0, 0, 1))->setNode(v3s16(0, 0, 0), air);
	ASSERT_TRUE(settle());
	expect_nearest_meshed("after a change");
	EXPECT_NE(m_map->getMesh(v3s16(0, 0, 1)), nullptr);
	m_map->updateCamera(v3f(240, 80, 80), v3f(0, 0, 1));
	ASSERT_TRUE(settle());
	expect_nearest_meshed("camera moved");
	EXPECT_NE(m_map->getMesh(v3s16(2, 0, 0)), nullptr);
	EXPECT_EQ(m_map->getMesh(v3s16(-2, 0, 0)), nullptr);
}

// The most faceted of the honest places measured for the budget: at the
// widest viewing range every block in the scan is meshed, and the meshes
// would fit three times over (a player who walks keeps about that much).
TEST_F(ClientMapFixture, AnHonestWorldAtTheWidestRangeIsNotClipped)
{
	m_range.set({VIEWING_RANGE_WIDEST_NODES, 0, true});
	testutil::TempDir dir;
	ServerMap terrain(dir / "map", dummyout, 3);
	const v2s16 column(300, -200);
	terrain.getSector(getNodeSectorPos(column), true);
	v3s16 eye(column.X, (s16)terrain.getGroundHeight(column, true) + 2, column.Y);
	v3s16 cam_block = getNodeBlockPos(eye);
	const s16 scan = VIEWING_RANGE_WIDEST_NODES / MAP_BLOCKSIZE;
	// One block more on every side, so that the scan's outer faces are
	// there too.
	const s16 loaded = scan + 1;
	std::vector<u8> bytes(MapBlock::serializedLength(SER_FMT_VER_HIGHEST));
	for (s16 z = -loaded; z <= loaded; z++)
	for (s16 x = -loaded; x <= loaded; x++) {
		MapSector *sector = m_map->getSector(v2s16(cam_block.X + x, cam_block.Z + z), true);
		for (s16 y = -loaded; y <= loaded; y++) {
			MapBlock *from = terrain.getBlock(cam_block + v3s16(x, y, z), true);
			ASSERT_NE(from, nullptr);
			from->serialize(bytes.data(), SER_FMT_VER_HIGHEST);
			sector->createBlankBlock(from->getPos().Y)->deSerialize(bytes.data(), SER_FMT_VER_HIGHEST);
		}
	}
	m_map->updateCamera(v3f(eye.X * BS, eye.Y * BS, eye.Z * BS), v3f(1, 0, 0));
	// Ten blocks a pass, and a few thousand blocks.
	int passes = 0;
	while (m_map->updateChangedVisibleArea() && passes < 10000)
		passes++;
	ASSERT_LT(passes, 10000);

	EXPECT_EQ(m_map->getMeshesWithheld(), 0u);
	for (s16 z = -scan; z <= scan; z++)
	for (s16 y = -scan; y <= scan; y++)
	for (s16 x = -scan; x <= scan; x++)
		ASSERT_NE(m_map->getMesh(cam_block + v3s16(x, y, z)), nullptr) << x << "," << y << "," << z;
	u32 vertices = m_map->getMeshVertexCount();
	EXPECT_GT(vertices, 100000u);
	EXPECT_LE(vertices * 3, MESH_VERTICES_BUDGET);
}

TEST_F(ClientMapFixture, OnlyFarSectorsAreDropped)
{
	const v2s16 sectors[] = {{0, 0}, {3, -3}, {-3, 3}, {4, 0}, {0, -4}, {10, 10}};
	for (v2s16 p : sectors)
		stoneBlock(v3s16(p.X, 0, p.Y));
	core::list<v2s16> dropped = m_map->dropFarSectors(v2s16(0, 0), 3);
	std::set<std::pair<s16, s16>> gone;
	for (v2s16 p : dropped)
		gone.insert({p.X, p.Y});
	EXPECT_EQ(gone, (std::set<std::pair<s16, s16>>{{4, 0}, {0, -4}, {10, 10}}));
	EXPECT_EQ(m_map->getSectorCount(), 3u);
	EXPECT_EQ(m_map->getBlockNoCreate(v3s16(4, 0, 0)), nullptr);
	EXPECT_NE(m_map->getBlockNoCreate(v3s16(3, 0, -3)), nullptr);
}

namespace
{

// What a frame draws, told apart by what can be seen of it: blocks, and
// the vertices of their buffers.
struct FrameSummary
{
	u32 blocks;
	u32 vertices;
	bool operator==(const FrameSummary &o) const { return blocks == o.blocks && vertices == o.vertices; }
};

} // namespace

TEST_F(ClientMapFixture, EveryChangeShowsUpInTheNextFrame)
{
	m_range.set({48, 0, false});
	m_map->updateCamera(v3f(80, 120, -200), v3f(0, 0, 1));
	const v3s16 loaded_from(-2, -2, -2), loaded_to(2, 2, 2);

	// The uncached selection over every loaded block: the buffers of the
	// meshes in view, and every buffer of every mesh.
	auto expected = [&](std::multiset<scene::IMeshBuffer *> &in_view,
			std::set<scene::IMeshBuffer *> &all) {
		v3f cam_pos, cam_dir;
		m_map->getCamera(cam_pos, cam_dir);
		ViewRange::Settings range = m_range.get();
		f32 limit = range.viewing_nodes * 10.0f;
		bool range_all = range.all;
		u32 blocks = 0;
		for (s16 z = loaded_from.Z; z <= loaded_to.Z; z++)
		for (s16 y = loaded_from.Y; y <= loaded_to.Y; y++)
		for (s16 x = loaded_from.X; x <= loaded_to.X; x++) {
			MapBlock *block = m_map->getBlockNoCreate(v3s16(x, y, z));
			if (block == nullptr)
				continue;
			scene::SMesh *mesh = m_map->getMesh(block->getPos());
			if (mesh == nullptr)
				continue;
			bool shown = blockInView(block->getPos(), cam_pos, cam_dir, limit, range_all);
			blocks += shown;
			for (u32 b = 0; b < mesh->getMeshBufferCount(); b++) {
				all.insert(mesh->getMeshBuffer(b));
				if (shown)
					in_view.insert(mesh->getMeshBuffer(b));
			}
		}
		return blocks;
	};

	struct Step
	{
		const char *what;
		std::function<void()> change;
	} steps[] = {
		{"a block's first mesh", [&] { meshedBlock(v3s16(0, 0, 0), 8); }},
		{"a mesh swapped",
			[&] {
				MapBlock *block = m_map->getBlockNoCreate(v3s16(0, 0, 0));
				MapNode grass(MATERIAL_GRASS);
				block->setNode(v3s16(5, 8, 5), grass);
				m_map->updateMesh(*block);
			}},
		{"a block in a loaded sector", [&] { meshedBlock(v3s16(0, 1, 0), 3); }},
		{"a block in a new sector", [&] { meshedBlock(v3s16(1, 0, 0), 5); }},
		{"the camera turned away", [&] { m_map->updateCamera(v3f(80, 120, -200), v3f(0, 0, -1)); }},
		{"the camera moved close", [&] { m_map->updateCamera(v3f(80, 120, -100), v3f(0, 0, -1)); }},
		{"the range shrank", [&] { m_range.set({20, 0, false}); }},
		{"the whole range", [&] { m_range.toggleAll(); }},
		{"a sector dropped", [&] { ASSERT_EQ(m_map->dropFarSectors(v2s16(0, 0), 0).size(), 1u); }},
	};
	FrameSummary before = {frame(), 0};
	EXPECT_EQ(before.blocks, 0u);
	for (const Step &step : steps) {
		SCOPED_TRACE(step.what);
		BufferWatch previous;
		previous.watch(m_map->getDrawnBuffers());
		step.change();
		u32 drawn = frame();

		std::multiset<scene::IMeshBuffer *> in_view;
		std::set<scene::IMeshBuffer *> all;
		EXPECT_EQ(drawn, expected(in_view, all));
		const std::vector<scene::IMeshBuffer *> &buffers = m_map->getDrawnBuffers();
		EXPECT_EQ(std::multiset<scene::IMeshBuffer *>(buffers.begin(), buffers.end()), in_view);
		FrameSummary now = {drawn, 0};
		for (scene::IMeshBuffer *buf : buffers)
			now.vertices += buf->getVertexCount();
		EXPECT_FALSE(now == before);
		before = now;
		// A buffer drawn before whose mesh is gone is held by nothing
		// but the watch.
		for (scene::IMeshBuffer *buf : previous.buffers()) {
			if (all.count(buf) == 0) {
				EXPECT_EQ(buf->getReferenceCount(), 1);
			}
		}
	}
}

TEST_F(ClientMapFixture, FramesWhileAnotherThreadSwapsMeshes)
{
	m_map->updateCamera(v3f(80, 120, -200), v3f(0, 0, 1));
	MapBlock *near = meshedBlock(v3s16(0, 0, 0), 8);
	MapBlock *above = meshedBlock(v3s16(0, 1, 0), 4);
	// As the updater does, off the main thread; nothing else writes the
	// nodes meanwhile.
	std::thread mesher([&] {
		for (int i = 0; i < 300; i++)
			m_map->updateMesh(i % 2 ? *near : *above);
	});
	for (int i = 0; i < 300; i++)
		EXPECT_EQ(frame(), 2u);
	mesher.join();

	BufferWatch drawn;
	frame();
	drawn.watch(m_map->getDrawnBuffers());
	BufferWatch current;
	current.watch(*m_map, near);
	current.watch(*m_map, above);
	std::vector<scene::IMeshBuffer *> a = drawn.buffers(), b = current.buffers();
	std::sort(a.begin(), a.end());
	std::sort(b.begin(), b.end());
	EXPECT_EQ(a, b);
	EXPECT_EQ(m_map->getRetiredMeshCount(), 0u);
}

// The meshes drawn are shaded for the sky's light once it is asked for:
// by the step it falls in, and back to their day's colours by day. A map
// whose meshes are not built for it keeps them as they are.
TEST_F(ClientMapFixture, TheSkysLightDimsTheDrawnMeshesWhenTheyAreBuiltForIt)
{
	MapBlock *block = m_map->getSector(v2s16(0, 0), true)->createBlankBlock(0);
	MapNode grass(MATERIAL_GRASS), sunlit(MATERIAL_AIR, LIGHT_SUN);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		block->setNode(v3s16(x, y, z), y < 4 ? grass : sunlit);
	m_map->updateCamera(v3f(80, 200, -200), v3f(0, -0.5f, 0.866f));
	// The grey of the first top face of the block's mesh.
	auto top_grey = [&] {
		scene::IMeshBuffer *buf = m_map->getMesh(v3s16(0, 0, 0))->getMeshBuffer(0);
		const video::S3DVertex *v = static_cast<const video::S3DVertex *>(buf->getVertices());
		for (u32 i = 0; i + 3 < buf->getVertexCount(); i += 4)
			if (v[i].Pos.Y == v[i + 2].Pos.Y && v[i].Pos.Y == 35)
				return (int)v[i].Color.getRed();
		return -1;
	};
	const f32 dusk = 5.0f / SKY_LIGHT_STEPS;
	const int dimmed = (int)(decode_light(LIGHT_SUN) * dusk + 0.5f);
	auto frame_at = [&](f32 sky) {
		m_map->setSkyLight(sky);
		EXPECT_EQ(frame(), 1u);
		return top_grey();
	};
	m_map->updateMesh(*block);
	EXPECT_EQ(frame_at(dusk), 255) << "a mesh built by day only";
	m_map->setShadeByTime(true);
	m_map->updateMesh(*block);
	EXPECT_EQ(frame_at(dusk), dimmed);
	EXPECT_EQ(frame_at(dusk + 0.01f), dimmed) << "within the same step";
	EXPECT_EQ(frame_at(1.0f), 255);
}
