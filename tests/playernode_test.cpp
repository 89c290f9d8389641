// What the client shows of a remote player: its heading from how it
// travels, its scene nodes on Irrlicht's null device, and what it looks
// like drawn for real under Xvfb.

#include "playernode.h"

#include "paths.h"
#include "playerskin.h"
#include "testclient.h"

#include <gtest/gtest.h>

#include <irrlicht.h>

#include "drawnwindow.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string SKIN_PATH = CUBEHOLM_SOURCE_DIR "/data/player.png";

// Where the body's front points in the world, on the horizontal.
v3f body_front(PlayerNode *shown)
{
	shown->updateAbsolutePosition();
	scene::ISceneNode *body = shown->getBody();
	body->updateAbsolutePosition();
	v3f front(0, 0, 1);
	body->getAbsoluteTransformation().rotateVect(front);
	return front;
}

} // namespace

// Each row steps a body from facing +Z: its speed and its move since the
// last frame (world units), the frame's length, and where it faces after.
TEST(TravelFacing, TurnsTowardItsTravelAndKeepsItWhenItStops)
{
	struct Step
	{
		v3f speed, moved;
		f32 dtime;
		f32 facing;
	};
	const v3f still(0, 0, 0);
	struct Case
	{
		const char *what;
		std::vector<Step> steps;
	} cases[] = {
		{"walking along +X turns it a quarter, smoothly",
				{{v3f(40, 0, 0), still, 0.1f, 54}, {v3f(40, 0, 0), still, 0.1f, 90},
						{v3f(40, 0, 0), still, 0.1f, 90}}},
		{"stopping keeps the last heading",
				{{v3f(0, 0, -40), still, 1, -180}, {still, still, 1, -180},
						{v3f(0.5f, 0, 0.5f), still, 1, -180}}},
		{"falling is no heading", {{v3f(0, -200, 0), still, 1, 0}}},
		{"the short way round: from -135 to 135 through 180",
				{{v3f(-40, 0, -40), still, 1, -135}, {v3f(40, 0, -40), still, 0.01f, -140.4f},
						{v3f(40, 0, -40), still, 1, 135}}},
		{"moves tell the heading of a body that reports no speed",
				{{still, v3f(-8, 0, 8), 0, 0}, {still, still, 0.05f, -27}, {still, still, 1, -45}}},
		{"the speed wins over a move back from a correction",
				{{v3f(0, 0, 40), v3f(0, 0, -3), 1, 0}}},
		{"a jitter of a move is no heading", {{still, v3f(0.3f, 0, 0), 1, 0}}},
		{"no time, no turn", {{v3f(40, 0, 0), still, 0, 0}, {still, still, -1, 0}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TravelFacing facing;
		int i = 0;
		for (const Step &step : c.steps) {
			EXPECT_NEAR(facing.update(step.speed, step.moved, step.dtime), step.facing, 0.05f)
					<< "step " << i++;
		}
	}
}

TEST(PlayerNode, IsABodyAndANameTagHiddenUntilTheNameIsKnown)
{
	init_bin_dir_as(std::string(CUBEHOLM_SOURCE_DIR) + "/bin/cubeholm");
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_NE(device, nullptr);
	scene::ISceneNode *root = device->getSceneManager()->getRootSceneNode();
	PlayerNode *shown = new PlayerNode(root, device, 3);
	EXPECT_EQ(shown->getChildren().size(), 2u);
	EXPECT_EQ(device->getSceneManager()->getSceneNodeFromId(3), shown);
	EXPECT_FALSE(shown->isVisible());

	// Six boxes, textured with the skin; the mesh is the device's one.
	scene::IMesh *mesh = shown->getBody()->getMesh();
	ASSERT_EQ(mesh->getMeshBufferCount(), 1u);
	EXPECT_EQ(mesh->getMeshBuffer(0)->getVertexCount(), (u32)SKIN_BOX_COUNT * 6 * 4);
	EXPECT_NE(shown->getBody()->getMaterial(0).getTexture(0), nullptr);
	PlayerNode *other = new PlayerNode(root, device, 4);
	EXPECT_EQ(other->getBody()->getMesh(), mesh);
	core::aabbox3d<f32> body = mesh->getBoundingBox();
	EXPECT_FLOAT_EQ(body.MinEdge.Y, 0);
	EXPECT_FLOAT_EQ(body.MaxEdge.Y, 17);

	// The name sits right over the head, and is drawn in the scene with
	// the depth test, not over it.
	// Named, it waits for its place; placed, it is shown.
	shown->showName("carol");
	EXPECT_FALSE(shown->isVisible());
	other->follow(v3f(0, 0, 0), v3f(0, 0, 0), 0);
	EXPECT_FALSE(other->isVisible());
	shown->follow(v3f(50, 60, 70), v3f(0, 0, 0), 0);
	EXPECT_TRUE(shown->isVisible());
	EXPECT_EQ(shown->getPosition(), v3f(50, 60, 70));
	EXPECT_STREQ(shown->getName(), "carol");
	scene::IBillboardTextSceneNode *tag = shown->getNameTag();
	EXPECT_TRUE(tag->isVisible());
	f32 tag_bottom = tag->getPosition().Y - tag->getSize().Height / 2;
	EXPECT_GT(tag_bottom, 17);
	EXPECT_LT(tag_bottom, 18.5f);
	EXPECT_GT(tag->getSize().Width, tag->getSize().Height * 1.5f); // five letters
	EXPECT_NE(tag->getMaterial(0).ZBuffer, video::ECFN_NEVER);
	// Longer than a name field, and bytes the locale cannot read: cut, or
	// shown as nothing, without going past the field. An empty name has
	// no tag, but the player is shown.
	shown->showName("abcdefghijklmnopqrstuvwxyz0123");
	shown->showName("\xff\xfe not in the locale");
	EXPECT_FALSE(tag->isVisible());
	EXPECT_TRUE(shown->isVisible());

	// It faces the way it went.
	shown->follow(v3f(60, 60, 70), v3f(0, 0, 0), 1);
	EXPECT_NEAR(shown->getFacing(), 90, 0.01f);
	v3f front = body_front(shown);
	EXPECT_NEAR(front.X, 1, 1e-4);
	EXPECT_NEAR(front.Z, 0, 1e-4);

	EXPECT_EQ(root->getChildren().size(), 2u);
	for (PlayerNode *node : {shown, other}) {
		node->remove();
		node->drop();
	}
	EXPECT_TRUE(root->getChildren().empty());
	device->drop();
}

// The load generator runs hundreds of clients, each with a device of its
// own, on a few threads: the first position message makes remote players
// on all of them at once, and each loads its skin from the game's file.
// Irrlicht's image loaders share state across devices; the first loads of
// a process are where it broke, so each round is a process of its own.
TEST(PlayerNode, SkinsAreLoadedOnManyDevicesAtOnce)
{
	init_bin_dir_as(std::string(CUBEHOLM_SOURCE_DIR) + "/bin/cubeholm");
	ASSERT_TRUE(std::ifstream(bin_path("../data/player.png")).good());
	const int rounds = 40, threads = 16;
	for (int round = 0; round < rounds; round++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			SIrrlichtCreationParameters params;
			params.DriverType = video::EDT_NULL;
			params.LoggingLevel = ELL_NONE;
			std::vector<IrrlichtDevice *> devices;
			for (int t = 0; t < threads; t++)
				devices.push_back(createDeviceEx(params));
			std::atomic<int> ready{0}, textured{0};
			std::vector<std::thread> running;
			for (IrrlichtDevice *device : devices) {
				running.emplace_back([&, device] {
					ready++;
					while (ready < threads)
						std::this_thread::yield();
					scene::ISceneNode *root = device->getSceneManager()->getRootSceneNode();
					PlayerNode *remote = new PlayerNode(root, device, -1);
					if (remote->getBody()->getMaterial(0).getTexture(0) != nullptr)
						textured++;
					remote->remove();
					remote->drop();
				});
			}
			for (std::thread &t : running)
				t.join();
			for (IrrlichtDevice *device : devices)
				device->drop();
			_exit(textured == threads ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
				<< "round " << round << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "no skin");
	}
}

namespace
{

const video::SColor SKY(255, 90, 140, 200);

// A remote player drawn for real: a window on a virtual display, a camera
// 2.5 nodes in front of a player who stands at the origin, and the frame
// read back. Each region is checked against the skin's own colours.
class PlayerDrawn : public testutil::DrawnWindowTest
{
protected:
	PlayerDrawn() : DrawnWindowTest(core::dimension2d<u32>(320, 240)) {}
	void SetUp() override
	{
		DrawnWindowTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		m_smgr = m_device->getSceneManager();
		m_camera = m_smgr->addCameraSceneNode(nullptr, v3f(0, 12, -25), v3f(0, 12, 0));
		m_skin = m_device->getVideoDriver()->createImageFromFile(SKIN_PATH.c_str());
		ASSERT_NE(m_skin, nullptr);
	}
	void TearDown() override
	{
		if (m_skin != nullptr)
			m_skin->drop();
		DrawnWindowTest::TearDown();
	}

	// The player at the origin, named, turned toward the camera or away.
	PlayerNode *addPlayer(const char *name, bool facing_camera)
	{
		PlayerNode *shown = new PlayerNode(m_smgr->getRootSceneNode(), m_device, -1);
		shown->drop(); // the scene holds it
		if (name != nullptr)
			shown->showName(name);
		shown->follow(v3f(0, 0, 0), v3f(0, 0, facing_camera ? -40 : 40), 1);
		return shown;
	}
	// Stone across the camera's view of the name tag, in front of the
	// player, and nowhere near its body's middle.
	void addSlabOverTheName()
	{
		scene::ISceneNode *slab = m_smgr->addCubeSceneNode(1, nullptr, -1, v3f(0, 17.5f, -8),
				v3f(0, 0, 0), v3f(30, 4, 1));
		slab->setMaterialFlag(video::EMF_LIGHTING, false);
		slab->setMaterialTexture(0, m_device->getVideoDriver()->getTexture(
				CUBEHOLM_SOURCE_DIR "/data/stone.png"));
	}

	void draw()
	{
		drawFrame(SKY, [&] { m_smgr->drawAll(); });
	}
	core::position2d<s32> onScreen(v3f p)
	{
		return m_smgr->getSceneCollisionManager()->getScreenCoordinatesFrom3DPosition(p, m_camera);
	}
	video::SColor pixelAt(v3f p)
	{
		core::position2d<s32> at = onScreen(p);
		return m_frame->getPixel(at.X, at.Y);
	}
	// The colour at the middle of a face on the skin.
	video::SColor skinAt(SkinPart part, SkinFace face, f32 across = 0.5f, f32 down = 0.5f)
	{
		for (const SkinBox &box : SKIN_BOXES) {
			if (box.part != part)
				continue;
			SkinRect r = skin_face_rect(box, face);
			return m_skin->getPixel(r.x + (u32)(r.width * across), r.y + (u32)(r.height * down));
		}
		return video::SColor(0, 0, 0, 0);
	}
	// Pixels of the name tag's rectangle that are the text's white.
	int whiteInTheTag(PlayerNode *shown)
	{
		scene::IBillboardTextSceneNode *tag = shown->getNameTag();
		v3f centre = tag->getPosition();
		f32 w = tag->getSize().Width / 2, h = tag->getSize().Height / 2;
		core::position2d<s32> a = onScreen(centre + v3f(w, h, 0)), b = onScreen(centre - v3f(w, h, 0));
		int white = 0;
		for (s32 y = std::min(a.Y, b.Y); y <= std::max(a.Y, b.Y); y++)
			for (s32 x = std::min(a.X, b.X); x <= std::max(a.X, b.X); x++) {
				video::SColor c = m_frame->getPixel(x, y);
				white += c.getRed() > 220 && c.getGreen() > 220 && c.getBlue() > 220;
			}
		return white;
	}

	scene::ISceneManager *m_smgr = nullptr;
	scene::ICameraSceneNode *m_camera = nullptr;
	video::IImage *m_skin = nullptr;
};

::testing::AssertionResult near(video::SColor got, video::SColor want)
{
	int d = std::max({std::abs((int)got.getRed() - (int)want.getRed()),
			std::abs((int)got.getGreen() - (int)want.getGreen()),
			std::abs((int)got.getBlue() - (int)want.getBlue())});
	if (d <= 24)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "got (" << got.getRed() << "," << got.getGreen() << ","
			<< got.getBlue() << "), want (" << want.getRed() << "," << want.getGreen() << ","
			<< want.getBlue() << ")";
}

} // namespace

// Its face toward the camera, its hair away from it, and its shirt below:
// the body is drawn from the skin and turned the way it walks. Before its
// name is known nothing of it is drawn; from the first frame after, the
// name is.
TEST_F(PlayerDrawn, TheBodyFacesItsWayAndTheNameShowsFromTheFirstFrame)
{
	PlayerNode *unnamed = addPlayer(nullptr, true);
	draw();
	EXPECT_TRUE(near(pixelAt(v3f(0, 10, 0)), SKY));
	unnamed->remove();

	PlayerNode *shown = addPlayer("Bo", true);
	draw();
	EXPECT_TRUE(near(pixelAt(v3f(0, 15, -2)), skinAt(SKIN_HEAD, SKIN_FRONT)));
	EXPECT_TRUE(near(pixelAt(v3f(0, 9, -1.5f)), skinAt(SKIN_TORSO, SKIN_FRONT)));
	EXPECT_GT(whiteInTheTag(shown), 20);
	shown->remove();

	addPlayer("Bo", false);
	draw();
	EXPECT_TRUE(near(pixelAt(v3f(0, 15, -2)), skinAt(SKIN_HEAD, SKIN_BACK)));
	EXPECT_FALSE(near(skinAt(SKIN_HEAD, SKIN_BACK), skinAt(SKIN_HEAD, SKIN_FRONT)));
}

// Stone between the camera and the name hides it, as it would hide the
// body; the body below the stone is still drawn.
TEST_F(PlayerDrawn, TheNameIsHiddenBehindTerrain)
{
	PlayerNode *shown = addPlayer("Bo", true);
	draw();
	ASSERT_GT(whiteInTheTag(shown), 20);
	addSlabOverTheName();
	draw();
	EXPECT_EQ(whiteInTheTag(shown), 0);
	EXPECT_TRUE(near(pixelAt(v3f(0, 9, -1.5f)), skinAt(SKIN_TORSO, SKIN_FRONT)));
}
