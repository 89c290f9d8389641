// A frame with 64 remote players in view, drawn for real on a virtual
// display: as bodies of boxes with their names in the scene, against the
// flat picture on a billboard with its name drawn over the scene that
// remote players were before. BM_FrameWithBodies / BM_FrameWithPictures is
// the ratio to watch; BM_FrameWithNoPlayers is the floor under both.
#include "paths.h"
#include "playernode.h"

#include <irrlicht.h>

#include <benchmark/benchmark.h>

// After the benchmark's header: X11 defines None.
#include "xwindow.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace
{

const int PLAYERS_SIDE = 8;
const f32 PLAYERS_SPACING = 30; // world units

testutil::Xvfb &display()
{
	static testutil::Xvfb xvfb;
	return xvfb;
}

// The way remote players were shown: the picture on a billboard facing the
// viewer, with the name as text drawn over the finished scene.
void add_picture_player(IrrlichtDevice *device, v3f feet, const wchar_t *name)
{
	scene::ISceneManager *smgr = device->getSceneManager();
	scene::ISceneNode *node = smgr->addEmptySceneNode(nullptr, -1);
	node->setPosition(feet);
	video::SColor white(255, 255, 255, 255);
	scene::IBillboardSceneNode *picture = smgr->addBillboardSceneNode(node,
			core::dimension2d<f32>(BS, BS), v3f(0, 13.333f, 0), -1, white, white);
	picture->setMaterialFlag(video::EMF_LIGHTING, false);
	picture->setMaterialTexture(0, device->getVideoDriver()->getTexture(
			bin_path("../data/player.png").c_str()));
	smgr->addTextSceneNode(device->getGUIEnvironment()->getBuiltInFont(), name, white, node,
			v3f(0, 21, 0), -1);
}

void add_body_player(IrrlichtDevice *device, v3f feet, const wchar_t *)
{
	PlayerNode *node = new PlayerNode(device->getSceneManager()->getRootSceneNode(), device, -1);
	node->showName("player");
	node->follow(feet, v3f(10, 0, -10), 1);
	node->drop();
}

void frame(benchmark::State &state,
		const std::function<void(IrrlichtDevice *, v3f, const wchar_t *)> &add)
{
	if (display().display().empty()) {
		state.SkipWithError("Xvfb could not be started");
		return;
	}
	init_bin_dir_as(std::string(CUBEHOLM_SOURCE_DIR) + "/bin/cubeholm");
	setenv("DISPLAY", display().display().c_str(), 1);
	SIrrlichtCreationParameters params;
	params.DriverType = video::EDT_OPENGL;
	params.WindowSize = core::dimension2d<u32>(800, 600);
	params.LoggingLevel = ELL_NONE;
	IrrlichtDevice *device = createDeviceEx(params);
	if (device == nullptr) {
		state.SkipWithError("no OpenGL device");
		return;
	}
	scene::ISceneManager *smgr = device->getSceneManager();
	smgr->addCameraSceneNode(nullptr, v3f(0, 40, -60), v3f(0, 0, 100));
	if (add) {
		for (int z = 0; z < PLAYERS_SIDE; z++)
			for (int x = 0; x < PLAYERS_SIDE; x++)
				add(device, v3f((x - PLAYERS_SIDE / 2) * PLAYERS_SPACING, 0, z * PLAYERS_SPACING),
						L"player");
	}
	video::IVideoDriver *driver = device->getVideoDriver();
	for (auto _ : state) {
		device->run();
		driver->beginScene(true, true, video::SColor(255, 90, 140, 200));
		smgr->drawAll();
		driver->endScene();
	}
	state.counters["players"] = add ? PLAYERS_SIDE * PLAYERS_SIDE : 0;
	device->drop();
}

void BM_FrameWithNoPlayers(benchmark::State &state)
{
	frame(state, nullptr);
}
BENCHMARK(BM_FrameWithNoPlayers)->Unit(benchmark::kMillisecond);

void BM_FrameWithPictures(benchmark::State &state)
{
	frame(state, add_picture_player);
}
BENCHMARK(BM_FrameWithPictures)->Unit(benchmark::kMillisecond);

void BM_FrameWithBodies(benchmark::State &state)
{
	frame(state, add_body_player);
}
BENCHMARK(BM_FrameWithBodies)->Unit(benchmark::kMillisecond);

} // namespace
