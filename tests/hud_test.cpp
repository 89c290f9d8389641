/*
 * Checks what the overlay shows: the hotbar's selection and its timed name, the debug text and the
 * frame jitter. Time enters only as the seconds given to step and add, so no test waits on a
 * clock. The debug text is compared to the character, so a change of wording or rounding in
 * debug_text has to be made here too.
 */
#include "hud.h"

#include "mapnode.h"

#include <gtest/gtest.h>

namespace
{

TEST(HotbarTest, TheNameShowsAtTheStartAndForAMomentAfterEachChange)
{
	Hotbar hotbar;
	EXPECT_TRUE(hotbar.nameShowing());
	// Stops 0.01 s short of the limit; the next 0.02 s carries the total past it.
	hotbar.step(HOTBAR_NAME_SHOW_S - 0.01f);
	EXPECT_TRUE(hotbar.nameShowing());
	hotbar.step(0.02f);
	EXPECT_FALSE(hotbar.nameShowing());
	// Choosing the slot already chosen is no change, and shows nothing.
	EXPECT_FALSE(hotbar.select(0));
	// A full turn wraps round to the slot it began at, so it counts as no change.
	EXPECT_FALSE(hotbar.scroll((s32)HOTBAR_SLOT_COUNT));
	EXPECT_FALSE(hotbar.nameShowing());
	// One step back from slot 0 wraps to the last slot and starts the name's time again.
	EXPECT_TRUE(hotbar.scroll(-1));
	EXPECT_EQ(hotbar.selected(), HOTBAR_SLOT_COUNT - 1);
	EXPECT_TRUE(hotbar.nameShowing());
	hotbar.step(HOTBAR_NAME_SHOW_S);
	EXPECT_FALSE(hotbar.nameShowing());
}

TEST(HotbarTest, EverySlotPlacesAKnownMaterialWithAName)
{
	for (u32 i = 0; i < HOTBAR_SLOT_COUNT; i++) {
		const HotbarSlot &slot = HOTBAR_SLOTS[i];
		EXPECT_TRUE(material_known(slot.material) && slot.material != MATERIAL_AIR) << i;
		ASSERT_NE(slot.name, nullptr);
		// Both sides are pointers, so this compares addresses: the slot must use the very string
		// that material_name returns, not an equal copy.
		EXPECT_EQ(material_name(slot.material), slot.name);
	}
	EXPECT_EQ(material_name(MATERIAL_AIR), nullptr);
	EXPECT_EQ(material_name(200), nullptr);
}

TEST(DebugTextTest, FiguresInTheirUnits)
{
	DebugFigures measured;
	measured.fps = 61;
	// Seconds become milliseconds with one decimal: 0.01639 s reads 16.4 ms.
	measured.frametime_s = 0.01639f;
	measured.jitter_min_s = -0.0012f;
	measured.jitter_max_s = 0.0305f;
	measured.position_nodes = v3f(12.34f, -0.05f, 7.0f);
	measured.pointed = v3s16(12, -1, 7);
	measured.pointed_material = MATERIAL_GRASS;
	measured.viewing_range_nodes = 56;
	measured.rtt_s = 0.0234f;
	measured.player_count = 2;

	// Copied only after every figure is set, so each variant differs from measured just in the
	// lines changed below.
	DebugFigures unmeasured = measured;
	unmeasured.pointed.reset();
	unmeasured.rtt_s.reset();
	unmeasured.range_all = true;
	DebugFigures strange = measured;
	strange.pointed_material = 200;

	struct
	{
		const char *name;
		// A reference, so the figures must outlive the table.
		const DebugFigures &figures;
		const wchar_t *text;
	} cases[] = {
		{"everything measured", measured,
				L"FPS 61, 16.4 ms a frame (jitter -1.2 to +30.5 ms)\n"
				L"Position 12.3, -0.1, 7.0\n"
				L"Pointing at 12, -1, 7: Grass\n"
				L"Viewing range 56 nodes, automatic\n"
				L"Round trip 23 ms\n"
				L"Players 2\n"},
		{"nothing pointed at, no round trip yet, the full range", unmeasured,
				L"FPS 61, 16.4 ms a frame (jitter -1.2 to +30.5 ms)\n"
				L"Position 12.3, -0.1, 7.0\n"
				L"Pointing at nothing\n"
				L"Viewing range: all that is loaded (R)\n"
				L"Round trip not measured yet\n"
				L"Players 2\n"},
		{"a material without a name shows its id", strange, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::wstring text = debug_text(c.figures);
		// Without a full text, only the line about the pointed node is checked.
		if (c.text != nullptr)
			EXPECT_EQ(text, c.text);
		else
			EXPECT_NE(text.find(L"Pointing at 12, -1, 7: material 200\n"), std::wstring::npos);
	}
}

TEST(FrameJitterTest, ShowsTheSpreadOfTheLastWindow)
{
	FrameJitter jitter;
	// The average starts from the first frame, whose window shows at once.
	jitter.add(0.02f);
	EXPECT_FLOAT_EQ(jitter.average(), 0.02f);
	EXPECT_FLOAT_EQ(jitter.high(), 0);
	for (int i = 0; i < 1000; i++)
		jitter.add(0.02f);
	EXPECT_LT(jitter.high() - jitter.low(), 0.001f);
	// A 100 ms hitch shows once its window closes, and leaves with the next.
	jitter.add(0.1f);
	// These 150 frames last 3 s, which must close the window holding the hitch but not the one
	// after it. The hitch stands 0.1 - 0.02 = 0.08 s above the average, and the tolerance absorbs
	// the little it moves that average.
	for (int i = 0; i < 150; i++)
		jitter.add(0.02f);
	EXPECT_NEAR(jitter.high(), 0.08f, 0.001f);
	for (int i = 0; i < 150; i++)
		jitter.add(0.02f);
	EXPECT_LT(jitter.high(), 0.001f);
}

} // namespace
