// The map picture of a small hand-made world, from the store and from the
// tree of files, against a stored reference; its box and scale; reading
// beside a writer that holds the world; and the failures.

#include "mapimage.h"
#include "mapblock.h"
#include "servermap.h"
#include "teststore.h"
#include "testutil.h"
#include "worldbackup.h"
#include "worldstore.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace
{

const std::string REFERENCE = std::string(CUBEHOLM_SOURCE_DIR) + "/tests/data/mapimage_reference.png";

// The bytes of a stored block (format version byte first) whose columns
// each have one node at the height top(x, z) within the block, or none
// when it returns -1. Version 0 stores materials only.
std::vector<u8> block_bytes(u8 version, const std::function<int(int, int, u8 &)> &top)
{
	const size_t stride = version == 0 ? 1 : 2;
	std::vector<u8> bytes(1 + MapBlock::serializedLength(version), 0);
	bytes[0] = version;
	for (size_t i = 0; i < MAP_BLOCKSIZE_NODES; i++)
		bytes[2 + stride * i] = MATERIAL_AIR;
	for (int z = 0; z < MAP_BLOCKSIZE; z++) {
		for (int x = 0; x < MAP_BLOCKSIZE; x++) {
			u8 material = 0;
			int y = top(x, z, material);
			if (y < 0)
				continue;
			// Stone below the top, so the search must stop at the top.
			for (int below = 0; below <= y; below++)
				bytes[2 + stride * (size_t)(z * 256 + below * 16 + x)] =
						below == y ? material : (u8)MATERIAL_STONE;
		}
	}
	return bytes;
}

// The world: sectors (0,0), (1,0) and (0,1), (1,1) missing. Sector (0,0)
// has two blocks, the upper one holding tops only over its diagonal half,
// so the lower one shows elsewhere; its materials run through every id and
// an unknown one. Sector (1,0) is of version 0, a slope of sand; (0,1)
// has one block of water and glass.
struct HandWorld
{
	std::vector<std::pair<v3s16, std::vector<u8>>> blocks;
	HandWorld()
	{
		blocks.push_back({v3s16(0, 0, 0), block_bytes(1, [](int x, int z, u8 &m) {
			const u8 ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 200};
			m = ids[(x + z) % 13];
			return (x * 7 + z * 3) % 12;
		})});
		blocks.push_back({v3s16(0, 1, 0), block_bytes(1, [](int x, int z, u8 &m) {
			m = MATERIAL_BRICK;
			return x > z ? 4 : -1;
		})});
		blocks.push_back({v3s16(1, 0, 0), block_bytes(0, [](int x, int, u8 &m) {
			m = MATERIAL_SAND;
			return x;
		})});
		blocks.push_back({v3s16(0, 0, 1), block_bytes(1, [](int x, int z, u8 &m) {
			m = (x / 4 + z / 4) % 2 ? MATERIAL_WATER : MATERIAL_GLASS;
			return 8;
		})});
	}
	void intoStore(const std::string &dir) const
	{
		std::filesystem::create_directories(dir);
		std::unique_ptr<WorldStore> store = teststore::open(dir);
		WorldStore::Batch batch = store->begin();
		for (const auto &[p, bytes] : blocks)
			ASSERT_TRUE(batch.putBlock(p, bytes.data(), bytes.size()).ok());
		ASSERT_TRUE(batch.commit().ok());
	}
};

struct Decoded
{
	int width = 0, height = 0;
	std::vector<u8> rgba;
};

Decoded decode(const std::string &path)
{
	Decoded d;
	png_image image = {};
	image.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&image, path.c_str()))
		return d;
	image.format = PNG_FORMAT_RGBA;
	d.rgba.resize(PNG_IMAGE_SIZE(image));
	if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
		d.rgba.clear();
		return d;
	}
	d.width = (int)image.width;
	d.height = (int)image.height;
	return d;
}

MapImageResult render(const std::string &map, const std::string &png, MapImageOptions o = {})
{
	std::ostringstream progress;
	return render_map(map, png, o, progress);
}

std::vector<std::string> names_in(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace

TEST(MapImage, StoreAndFileTreeDrawTheReference)
{
	testutil::TempDir tmp;
	HandWorld world;
	world.intoStore(tmp / "store");
	std::ostringstream progress;
	ASSERT_TRUE(export_world(tmp / "store", tmp / "files", progress).ok);

	MapImageResult r = render(tmp / "store", tmp / "store.png");
	ASSERT_TRUE(r.ok) << r.line;
	EXPECT_EQ(r.line, "Drew the world in " + (tmp / "store") + " from 0,0 to 31,31 into " +
			(tmp / "store.png") + " (32x32 pixels, 3 sectors)");
	if (getenv("CUBEHOLM_UPDATE_REFERENCE") != nullptr)
		std::filesystem::copy_file(tmp / "store.png", REFERENCE,
				std::filesystem::copy_options::overwrite_existing);
	Decoded reference = decode(REFERENCE);
	ASSERT_EQ(reference.width, 32) << REFERENCE;
	Decoded store = decode(tmp / "store.png");
	EXPECT_EQ(store.rgba, reference.rgba);

	r = render(tmp / "files", tmp / "files.png");
	ASSERT_TRUE(r.ok) << r.line;
	EXPECT_EQ(decode(tmp / "files.png").rgba, reference.rgba);

	// What the reference shows, in a few pixels: row 0 is the largest Z.
	auto pixel = [&](int x, int z) {
		const u8 *p = &reference.rgba[((size_t)(31 - z) * 32 + (size_t)x) * 4];
		return std::vector<u8>(p, p + 4);
	};
	EXPECT_EQ(pixel(20, 20)[3], 0) << "sector (1,1) has no block";
	EXPECT_EQ(pixel(3, 3)[3], 255);
	// Above the diagonal the upper block's brick, below it the lower block.
	u8 brick[3], grey[3];
	material_colour(MATERIAL_BRICK, brick);
	material_colour(200, grey);
	EXPECT_GT(pixel(5, 2)[0], pixel(5, 2)[2]) << "brick is red";
	EXPECT_EQ(grey[0], grey[1]);
	EXPECT_EQ(grey[1], grey[2]);
	// The sand slope rises to the east: every pixel brighter than the last.
	for (int x = 17; x < 32; x++)
		EXPECT_GT(pixel(x, 5)[0], pixel(x - 1, 5)[0]) << x;
}

TEST(MapImage, BoxAndScale)
{
	testutil::TempDir tmp;
	HandWorld().intoStore(tmp / "map");
	ASSERT_TRUE(render(tmp / "map", tmp / "all.png").ok);
	Decoded all = decode(tmp / "all.png");

	MapImageOptions o;
	// Corners in either order; a box may reach past what is stored.
	o.box = ColumnBox{v2s16(20, 10), v2s16(-4, 2)};
	o.scale = 3;
	MapImageResult r = render(tmp / "map", tmp / "box.png", o);
	ASSERT_TRUE(r.ok) << r.line;
	Decoded box = decode(tmp / "box.png");
	ASSERT_EQ(box.width, 25 * 3);
	ASSERT_EQ(box.height, 9 * 3);
	for (int z = 2; z <= 10; z++) {
		for (int x = -4; x <= 20; x++) {
			const u8 *b = &box.rgba[((size_t)((10 - z) * 3 + 2) * 75 + (size_t)((x + 4) * 3 + 1)) * 4];
			std::vector<u8> got(b, b + 4), want(4, 0);
			if (x >= 0) {
				const u8 *a = &all.rgba[((size_t)(31 - z) * 32 + (size_t)x) * 4];
				want.assign(a, a + 4);
			}
			// The shading by relief looks west, which the box cuts at x=-4.
			if (x != 0) {
				EXPECT_EQ(got, want) << x << "," << z;
			}
		}
	}
}

TEST(MapImage, ReadsBesideAWriterWithoutTouchingTheWorld)
{
	testutil::TempDir tmp;
	const std::string map = tmp / "map";
	HandWorld world;
	world.intoStore(map);
	// A server holds the directory's lock and a write transaction open.
	int lock = open((map + "/.lock").c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
	std::unique_ptr<WorldStore> writer = teststore::open(map);
	WorldStore::Batch batch = writer->begin();
	std::vector<u8> glass = block_bytes(1, [](int, int, u8 &m) {
		m = MATERIAL_GLASS;
		return 15;
	});
	ASSERT_TRUE(batch.putBlock(v3s16(1, 0, 1), glass.data(), glass.size()).ok());
	const std::vector<std::string> before = names_in(map);

	MapImageResult r = render(map, tmp / "a.png");
	ASSERT_TRUE(r.ok) << r.line;
	EXPECT_NE(r.line.find("3 sectors"), std::string::npos) << "only the last commit: " << r.line;
	EXPECT_EQ(names_in(map), before);
	// The writer was not held up.
	EXPECT_TRUE(batch.commit().ok());
	r = render(map, tmp / "b.png");
	EXPECT_NE(r.line.find("4 sectors"), std::string::npos) << r.line;
	close(lock);
}

TEST(MapImage, Failures)
{
	testutil::TempDir tmp;
	HandWorld().intoStore(tmp / "map");
	std::filesystem::create_directories(tmp / "empty");
	std::filesystem::create_directories(tmp / "junk");
	std::ofstream(tmp / "junk/world.sqlite") << "not a database at all, not even close";
	MapImageOptions huge;
	huge.box = ColumnBox{v2s16(-20000, 0), v2s16(20000, 0)};
	MapImageOptions scaled;
	scaled.scale = 17;
	struct Case
	{
		std::string map;
		MapImageOptions options;
		const char *says;
	};
	const Case cases[] = {
		{tmp / "empty", {}, "there is no world in"},
		{tmp / "missing", {}, "there is no world in"},
		{tmp / "junk", {}, "world.sqlite"},
		{tmp / "map", huge, "larger than 16384 pixels a side"},
		{tmp / "map", scaled, "the scale must be 1 to 16"},
		{tmp / "map", {}, nullptr}, // the output's directory is missing
	};
	for (const Case &c : cases) {
		std::string out = c.says != nullptr ? tmp / "out.png" : tmp / "no/such/dir/out.png";
		MapImageResult r = render(c.map, out, c.options);
		EXPECT_FALSE(r.ok) << r.line;
		EXPECT_EQ(r.line.rfind("ERROR: ", 0), 0u) << r.line;
		if (c.says != nullptr) {
			EXPECT_NE(r.line.find(c.says), std::string::npos) << r.line;
		}
		EXPECT_FALSE(std::filesystem::exists(tmp / "out.png"));
	}

	// A damaged row is left out and named; the rest is drawn.
	teststore::exec(tmp / "map", "UPDATE blocks SET data = x'00' WHERE pos = " +
			std::to_string(teststore::block_key(v3s16(1, 0, 0))));
	std::ostringstream progress;
	MapImageResult r = render_map(tmp / "map", tmp / "out.png", {}, progress);
	EXPECT_FALSE(r.ok);
	EXPECT_NE(r.line.find("1 blocks could not be read"), std::string::npos) << r.line;
	EXPECT_NE(progress.str().find("WARNING: Left out of the picture: the block at (1,0,0)"),
			std::string::npos) << progress.str();
	EXPECT_TRUE(std::filesystem::exists(tmp / "out.png"));
}
