// What the client shows of a remote player, on Irrlicht's null device.

#include "playernode.h"

#include "paths.h"

#include <gtest/gtest.h>

#include <irrlicht.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

TEST(PlayerNode, IsAPictureWithANameThatLeavesTheSceneWhenRemoved)
{
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_NE(device, nullptr);
	scene::ISceneNode *root = device->getSceneManager()->getRootSceneNode();
	PlayerNode *shown = new PlayerNode(root, device, 3);
	EXPECT_EQ(shown->getChildren().size(), 2u);
	EXPECT_EQ(shown->getBoundingBox().MaxEdge, v3f(10, 10, 10));
	EXPECT_EQ(device->getSceneManager()->getSceneNodeFromId(3), shown);
	EXPECT_STREQ(shown->getName(), "<not set>");
	// Longer than a name field, and bytes the locale cannot read: cut, or
	// shown as nothing, without going past the field.
	shown->showName("abcdefghijklmnopqrstuvwxyz0123");
	shown->showName("\xff\xfe not in the locale");
	EXPECT_EQ(root->getChildren().size(), 1u);
	shown->remove();
	shown->drop();
	EXPECT_TRUE(root->getChildren().empty());
	device->drop();
}

// The load generator runs hundreds of clients, each with a device of its
// own, on a few threads: the first position message makes remote players
// on all of them at once, and each loads its picture from the game's file.
// Irrlicht's image loaders share state across devices; the first loads of
// a process are where it broke, so each round is a process of its own.
TEST(PlayerNode, PicturesAreMadeOnManyDevicesAtOnce)
{
	init_bin_dir_as(std::string(CUBEHOLM_SOURCE_DIR) + "/bin/cubeholm");
	ASSERT_TRUE(std::ifstream(bin_path("../data/tf.jpg")).good());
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
					scene::ISceneNode *picture = *remote->getChildren().begin();
					if (picture->getMaterial(0).getTexture(0) != nullptr)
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
				<< "round " << round << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "no picture");
	}
}
