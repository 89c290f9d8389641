// The data files written by tools/makedata, loaded the way the game loads
// them, on the engine's null device.

#include "playerskin.h"

#include <gtest/gtest.h>
#include <irrlicht.h>

#include <string>

using namespace irr;

namespace {

const std::string data_dir = CUBEHOLM_SOURCE_DIR "/data/";

class DataFiles : public ::testing::Test
{
protected:
	void SetUp() override
	{
		SIrrlichtCreationParameters params;
		params.DriverType = video::EDT_NULL;
		params.LoggingLevel = ELL_NONE;
		device = createDeviceEx(params);
		ASSERT_NE(device, nullptr);
		driver = device->getVideoDriver();
		guienv = device->getGUIEnvironment();
	}
	void TearDown() override
	{
		if (device != nullptr)
			device->drop();
	}

	IrrlichtDevice *device = nullptr;
	video::IVideoDriver *driver = nullptr;
	gui::IGUIEnvironment *guienv = nullptr;
};

TEST_F(DataFiles, ImagesLoadWithTheirSizes)
{
	struct Case { const char *name; u32 width, height; };
	const Case cases[] = {
		{"stone.png", 16, 16},
		{"grass.png", 16, 16},
		{"water.png", 16, 16},
		{"glow.png", 16, 16},
		{"dirt.png", 16, 16},
		{"sand.png", 16, 16},
		{"gravel.png", 16, 16},
		{"wood.png", 16, 16},
		{"leaves.png", 16, 16},
		{"glass.png", 16, 16},
		{"brick.png", 16, 16},
		{"cobblestone.png", 16, 16},
		{"player.png", SKIN_WIDTH, SKIN_HEIGHT},
		{"fontlucida.png", 256, 128},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		video::IImage *img = driver->createImageFromFile((data_dir + c.name).c_str());
		ASSERT_NE(img, nullptr);
		EXPECT_EQ(img->getDimension(), core::dimension2d<u32>(c.width, c.height));
		img->drop();
	}
}

// A node texture that is one flat colour would not show which node it is.
// Leaves and glass have clear holes (glass mostly), the others none.
TEST_F(DataFiles, NodeTexturesAreNotFlatAndClearOnlyWhereSeeThrough)
{
	struct Case
	{
		const char *name;
		f32 clear_min, clear_max; // share of fully clear pixels
	};
	const Case cases[] = {
		{"stone.png", 0, 0}, {"grass.png", 0, 0}, {"water.png", 0, 0}, {"glow.png", 0, 0},
		{"dirt.png", 0, 0}, {"sand.png", 0, 0}, {"gravel.png", 0, 0}, {"wood.png", 0, 0},
		{"brick.png", 0, 0}, {"cobblestone.png", 0, 0},
		{"leaves.png", 0.1f, 0.5f}, {"glass.png", 0.6f, 0.95f},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		video::IImage *img = driver->createImageFromFile((data_dir + c.name).c_str());
		ASSERT_NE(img, nullptr);
		core::dimension2d<u32> size = img->getDimension();
		video::SColor first = img->getPixel(0, 0);
		bool varied = false;
		u32 clear = 0;
		for (u32 y = 0; y < size.Height; y++)
			for (u32 x = 0; x < size.Width; x++) {
				video::SColor px = img->getPixel(x, y);
				EXPECT_TRUE(px.getAlpha() == 0 || px.getAlpha() == 255);
				clear += px.getAlpha() == 0;
				varied = varied || px.color != first.color;
			}
		EXPECT_TRUE(varied);
		f32 share = (f32)clear / (size.Width * size.Height);
		EXPECT_GE(share, c.clear_min);
		EXPECT_LE(share, c.clear_max);
		img->drop();
	}
}

TEST_F(DataFiles, FontLoadsWithEveryPrintableCharacter)
{
	gui::IGUIFont *font = guienv->getFont((data_dir + "fontlucida.png").c_str());
	ASSERT_NE(font, nullptr);
	EXPECT_NE(font, guienv->getBuiltInFont());
	ASSERT_EQ(font->getType(), gui::EGFT_BITMAP);

	// One glyph per character 32..126: a marker out of place would change
	// the count or pair the corners of different glyphs.
	gui::IGUISpriteBank *bank = static_cast<gui::IGUIFontBitmap *>(font)->getSpriteBank();
	ASSERT_NE(bank, nullptr);
	ASSERT_EQ(bank->getPositions().size(), 95u);
	for (u32 i = 0; i < bank->getPositions().size(); i++) {
		const core::rect<s32> &r = bank->getPositions()[i];
		SCOPED_TRACE(i);
		EXPECT_EQ(r.getHeight(), 20);
		EXPECT_GE(r.getWidth(), 4);
		EXPECT_LE(r.getWidth(), 12);
	}

	core::dimension2d<u32> d = font->getDimension(L"Loading and connecting...");
	EXPECT_GT(d.Height, 5u);
	EXPECT_GT(d.Width, d.Height);
	// The loading screen shows it in a box 300 pixels wide.
	EXPECT_LE(d.Width, 300u);

	// Proportional: narrow letters take less room than wide ones.
	EXPECT_LT(font->getDimension(L"i").Width, font->getDimension(L"W").Width);
	EXPECT_GT(font->getDimension(L" ").Width, 0u);
}

} // namespace
