#pragma once
// Tests that draw for real and read the pixels back: a window with an
// OpenGL device on the suite's virtual display, each frame drawn into a
// texture of the window's size with a depth buffer of its own (a virtual
// display reads its windows back black).

#include "paths.h"
#include "testclient.h"
#include "virtualdisplay.h"

#include <irrlicht.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace testutil
{

class DrawnWindowTest : public VirtualDisplayTest
{
protected:
	explicit DrawnWindowTest(core::dimension2d<u32> size) : m_size(size) {}

	// Opens the window, as the game's executable in the source tree would
	// find its files; a fixture's own SetUp goes on unless IsSkipped() or
	// HasFatalFailure().
	void SetUp() override
	{
		VirtualDisplayTest::SetUp();
		if (IsSkipped())
			return;
		init_bin_dir_as(std::string(CUBEHOLM_SOURCE_DIR) + "/bin/cubeholm");
		openWindow(m_size);
	}
	void TearDown() override
	{
		if (m_frame != nullptr)
			m_frame->drop();
		if (m_device != nullptr)
			m_device->drop();
		m_gl_leaks.reset();
	}

	// Draws one frame, cleared to background, of what `contents` draws,
	// and reads it back into m_frame.
	void drawFrame(video::SColor background, const std::function<void()> &contents)
	{
		video::IVideoDriver *driver = m_device->getVideoDriver();
		ASSERT_TRUE(m_device->run());
		if (m_target == nullptr)
			m_target = driver->addRenderTargetTexture(driver->getScreenSize(), "frame",
					video::ECF_A8R8G8B8);
		ASSERT_NE(m_target, nullptr);
		driver->beginScene(true, true, background);
		driver->setRenderTarget(m_target, true, true, background);
		contents();
		driver->setRenderTarget(nullptr, false, false);
		driver->endScene();
		if (m_frame != nullptr)
			m_frame->drop();
		void *pixels = m_target->lock(video::ETLM_READ_ONLY);
		ASSERT_NE(pixels, nullptr);
		m_frame = driver->createImageFromData(m_target->getColorFormat(), m_target->getSize(),
				pixels, false, false);
		m_target->unlock();
		ASSERT_NE(m_frame, nullptr);
	}

	const core::dimension2d<u32> m_size;
	std::unique_ptr<GLLeaksIgnored> m_gl_leaks;
	IrrlichtDevice *m_device = nullptr;
	video::ITexture *m_target = nullptr; // the driver's
	video::IImage *m_frame = nullptr;    // the last frame drawn; dropped here

private:
	// Opens the window and waits until it is on the screen: pixels of a
	// window that is not are not drawn.
	void openWindow(core::dimension2d<u32> size)
	{
		setenv("DISPLAY", s_xvfb->display().c_str(), 1);
		m_gl_leaks = std::make_unique<GLLeaksIgnored>();
		WindowWatcher watcher(s_xvfb->display());
		ASSERT_TRUE(watcher.ok());
		SIrrlichtCreationParameters params;
		params.DriverType = video::EDT_OPENGL;
		params.WindowSize = size;
		params.LoggingLevel = ELL_NONE;
		m_device = createDeviceEx(params);
		ASSERT_NE(m_device, nullptr);
		ASSERT_TRUE(eventually([&] {
			m_device->run();
			return watcher.findMappedWindow(size.Width, size.Height) != 0;
		}));
	}
};

} // namespace testutil
