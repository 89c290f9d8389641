/*
 * Turns a stored world into a PNG of its surface. render_map opens a block source (the store or
 * the file tree), settles the box of columns, and has each sector in it searched from its highest
 * block down for the top node of every column. The tops are gathered in one grid, which
 * draw_picture colours and shades and encode_png packs into bytes before anything is written.
 * Errors travel as strings, with "" for success, whereas a single unreadable block is only counted
 * and still lets the picture be made. Sector and column positions are v2s16 values whose Y member
 * holds the world's Z.
 */
#include "mapimage.h"

#include "filesys.h"
#include "mapblock.h"
#include "mapnode.h"
#include "progresslines.h"
#include "servermap.h"
#include "worldstore.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace
{

// Material id, red, green, blue: how each material looks from above.
struct MaterialColour
{
	u8 material;
	u8 r, g, b;
};
// Searched from the start by material id; a material with no row here is drawn in UNKNOWN_GREY.
const MaterialColour MATERIAL_COLOURS[] = {
	{MATERIAL_STONE, 128, 128, 128},
	{MATERIAL_GRASS, 86, 150, 52},
	{MATERIAL_WATER, 48, 92, 190},
	{MATERIAL_LIGHT, 250, 230, 120},
	{MATERIAL_DIRT, 120, 85, 55},
	{MATERIAL_SAND, 220, 205, 150},
	{MATERIAL_GRAVEL, 150, 140, 130},
	{MATERIAL_WOOD, 140, 100, 55},
	{MATERIAL_LEAVES, 40, 110, 30},
	{MATERIAL_GLASS, 200, 230, 240},
	{MATERIAL_BRICK, 160, 60, 45},
	{MATERIAL_COBBLESTONE, 105, 105, 100},
};
const u8 UNKNOWN_GREY = 170;

// Height shading: brightness 1 at height 0, HEIGHT_SHADE_PER_NODE more per
// node up, and RELIEF_PER_NODE more per node above the column to the west,
// so that slopes show; the factor stays within SHADE_MIN..SHADE_MAX.
const float HEIGHT_SHADE_PER_NODE = 0.006f;
const float RELIEF_PER_NODE = 0.05f;
const float SHADE_MIN = 0.45f, SHADE_MAX = 1.5f;

// A progress line once there are this many sectors to read.
const u64 PROGRESS_MIN_SECTORS = 2000;

const int SECTOR_COLUMNS = MAP_BLOCKSIZE * MAP_BLOCKSIZE;

// Where one world's blocks come from: the store or the tree of files.
class BlockSource
{
public:
	virtual ~BlockSource() = default;
	// Every stored sector; "" or why not.
	virtual std::string sectors(std::vector<v2s16> &out) = 0;
	// The heights of the sector's stored blocks, in any order.
	virtual std::string blockHeights(v2s16 sector, std::vector<s16> &out) = 0;
	// The block's stored bytes (format version byte and the block), or
	// false with why.
	virtual bool readBlock(v3s16 p, std::vector<u8> &bytes, std::string &why) = 0;
};

// The version byte, one more byte ahead of the nodes, and two bytes per node: the longest layout
// take_block_tops indexes. Both sources pass it as their read limit.
const size_t BLOCK_ROW_MAX = 1 + 1 + MAP_BLOCKSIZE_NODES * 2;

// Owns the store and the snapshot on it. begin() has to come before the reads; the destructor ends
// the snapshot, and also runs when begin() failed, because open_source then drops the source.
class StoreSource : public BlockSource
{
public:
	explicit StoreSource(std::unique_ptr<WorldStore> store) : m_store(std::move(store)) {}
	~StoreSource() override { m_store->endSnapshot(); }
	StoreStatus begin() { return m_store->beginSnapshot(); }

	std::string sectors(std::vector<v2s16> &out) override
	{
		// Only the message is passed on, and the caller takes "" for success, so a successful
		// status must carry an empty message.
		return m_store->listSectors(out).message;
	}
	std::string blockHeights(v2s16 sector, std::vector<s16> &out) override
	{
		return m_store->listSectorBlocks(sector, out).message;
	}
	bool readBlock(v3s16 p, std::vector<u8> &bytes, std::string &why) override
	{
		StoreRead row = m_store->readBlock(p, BLOCK_ROW_MAX);
		if (row.status != StoreRead::FOUND) {
			why = row.status == StoreRead::MISSING ? "missing" : row.error.message;
			return false;
		}
		bytes = std::move(row.bytes);
		return true;
	}

private:
	std::unique_ptr<WorldStore> m_store;
};

// Keeps only the path and goes to the disk on each call, so a block file listed by blockHeights
// may have changed by the time readBlock opens it.
class FileTreeSource : public BlockSource
{
public:
	explicit FileTreeSource(const std::string &dir) : m_sectors(dir + "/sectors") {}

	std::string sectors(std::vector<v2s16> &out) override
	{
		std::vector<fs::DirListNode> listing;
		if (!fs::ListDir(m_sectors, listing))
			return m_sectors + ": " + strerror(errno);
		for (const fs::DirListNode &entry : listing) {
			// The try sits inside the loop so that a directory whose name is not a sector's is
			// skipped and the rest are still listed.
			try {
				if (entry.dir)
					out.push_back(ServerMap::getSectorPos(entry.name));
			} catch (InvalidFilenameException &) {
			}
		}
		return "";
	}
	std::string blockHeights(v2s16 sector, std::vector<s16> &out) override
	{
		const std::string name = ServerMap::getSectorSubDir(sector);
		for (const fs::DirListNode &entry : fs::GetDirListing(m_sectors + "/" + name)) {
			// Files whose names are not block names are passed over in the same way.
			try {
				if (!entry.dir)
					out.push_back(ServerMap::getBlockPos(name, entry.name).Y);
			} catch (InvalidFilenameException &) {
			}
		}
		return "";
	}
	bool readBlock(v3s16 p, std::vector<u8> &bytes, std::string &why) override
	{
		const std::string path = m_sectors + "/" + ServerMap::getSectorSubDir(v2s16(p.X, p.Z)) +
				"/" + ServerMap::getBlockFileName(p.Y);
		switch (fs::ReadRegularFile(path, bytes, BLOCK_ROW_MAX)) {
		case fs::READ_OK:
			return true;
		case fs::READ_FAILED:
			why = path + ": " + strerror(errno);
			return false;
		default:
			why = path + ": not a block file";
			return false;
		}
	}

private:
	std::string m_sectors;
};

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// The world's source: its store once it has one, else its tree of files.
std::unique_ptr<BlockSource> open_source(const std::string &map_dir, std::string &why)
{
	// The store is tried first, and failing to open it is an error, not a reason to fall back: the
	// older tree beside it must not be drawn in its place.
	if (exists(map_dir + "/" + WORLD_STORE_FILE_NAME)) {
		StoreStatus status;
		std::unique_ptr<WorldStore> store = WorldStore::openReadOnly(map_dir, status);
		if (store == nullptr) {
			why = status.message;
			return nullptr;
		}
		auto source = std::make_unique<StoreSource>(std::move(store));
		status = source->begin();
		if (!status.ok()) {
			why = status.message;
			return nullptr;
		}
		return source;
	}
	if (exists(map_dir + "/sectors"))
		return std::make_unique<FileTreeSource>(map_dir);
	why = "there is no world in " + map_dir + " (neither " + WORLD_STORE_FILE_NAME +
			" nor sectors/)";
	return nullptr;
}

// Fills the columns of `tops` (SECTOR_COLUMNS, x + 16 z) that are still
// empty from the block's bytes at height y; false when the bytes are not a
// block this build reads.
bool take_block_tops(const std::vector<u8> &bytes, s16 y, ColumnTop *tops, int &left)
{
	// The empty test must come first, as the version is read from byte 0.
	if (bytes.empty() || bytes[0] > SER_FMT_VER_HIGHEST)
		return false;
	u8 version = bytes[0];
	// The exact length is what keeps the indexing below inside the buffer; the 1 is the version
	// byte, which serializedLength leaves out.
	if (bytes.size() != 1 + (size_t)MapBlock::serializedLength(version))
		return false;
	// Version 0 has one byte per node, later versions two, of which only the first, the material,
	// is used here.
	const size_t stride = version == 0 ? 1 : 2;
	const u8 *nodes = &bytes[2];
	// The highest layer goes first, so the first node found that is not air is the column's top.
	for (int ny = MAP_BLOCKSIZE - 1; ny >= 0 && left > 0; ny--) {
		for (int column = 0; column < SECTOR_COLUMNS; column++) {
			if (tops[column].material != MATERIAL_NONE)
				continue;
			int x = column % MAP_BLOCKSIZE, z = column / MAP_BLOCKSIZE;
			// Nodes are ordered by x, then y, then z. With blocks of 16, x 3, ny 2, z 1 is node
			// 256 + 32 + 3 = 291, at offset 582 when the stride is 2.
			u8 d = nodes[stride * (size_t)(z * MAP_BLOCKSIZE * MAP_BLOCKSIZE + ny * MAP_BLOCKSIZE + x)];
			if (d == MATERIAL_AIR)
				continue;
			tops[column].material = d;
			// With blocks of 16, block -1 and layer 15 give height -16 + 15 = -1.
			tops[column].height = (s16)(y * MAP_BLOCKSIZE + ny);
			left--;
		}
	}
	return true;
}

// The columns of one sector, read from its blocks from the top down until
// every column has its top. Blocks that cannot be read are counted.
std::string read_sector_tops(BlockSource &source, v2s16 sector, ColumnTop *tops, u32 &unreadable,
		std::ostream &progress)
{
	std::vector<s16> heights;
	std::string why = source.blockHeights(sector, heights);
	if (!why.empty())
		return why;
	// Highest block first: take_block_tops fills only empty columns, so in another order a buried
	// node could be kept as the top.
	std::sort(heights.begin(), heights.end(), std::greater<s16>());
	int left = SECTOR_COLUMNS;
	std::vector<u8> bytes;
	for (s16 y : heights) {
		if (left == 0)
			break;
		v3s16 p(sector.X, y, sector.Y);
		std::string block_why;
		bool read = source.readBlock(p, bytes, block_why);
		// A block that fails either step leaves its columns empty, and the next lower block may
		// fill them instead.
		if (read && take_block_tops(bytes, y, tops, left))
			continue;
		// The count runs on across all sectors, so at most ten warnings are printed for a picture,
		// while the total stays exact.
		if (unreadable++ < 10)
			progress << "WARNING: Left out of the picture: the block at (" << p.X << "," << p.Y
					<< "," << p.Z << "): " << (read ? "not a block of a known format" : block_why)
					<< std::endl;
	}
	return "";
}

s16 sector_of(s16 node)
{
	return getNodeBlockCoord(node);
}

// At height 20 with a western neighbour at 18 the factor is 1 + 0.12 + 0.10 = 1.22. Without a
// neighbour only the height counts. Height 100 would give 1.6 and is cut to 1.5.
float shade(const ColumnTop &top, const ColumnTop *west)
{
	float f = 1.0f + HEIGHT_SHADE_PER_NODE * top.height;
	if (west != nullptr && west->material != MATERIAL_NONE)
		f += RELIEF_PER_NODE * (float)(top.height - west->height);
	return std::clamp(f, SHADE_MIN, SHADE_MAX);
}

// Prints X,Z in the form that --from and --to accept.
std::string coordinates(v2s16 p)
{
	return std::to_string(p.X) + "," + std::to_string(p.Y);
}

} // namespace

void material_colour(u8 material, u8 rgb[3])
{
	for (const MaterialColour &c : MATERIAL_COLOURS) {
		if (c.material == material) {
			rgb[0] = c.r;
			rgb[1] = c.g;
			rgb[2] = c.b;
			return;
		}
	}
	rgb[0] = rgb[1] = rgb[2] = UNKNOWN_GREY;
}

Picture draw_picture(const std::vector<ColumnTop> &tops, int columns_x, int scale)
{
	Picture picture;
	// The row count follows from the grid's size; a width of 0 is caught first to avoid dividing
	// by it.
	int rows = columns_x == 0 ? 0 : (int)(tops.size() / (size_t)columns_x);
	picture.width = columns_x * scale;
	picture.height = rows * scale;
	// Zero bytes mean alpha 0, so the columns skipped below stay transparent.
	picture.rgba.assign((size_t)picture.width * (size_t)picture.height * 4, 0);
	for (int row = 0; row < rows; row++) {
		for (int cx = 0; cx < columns_x; cx++) {
			const ColumnTop &top = tops[(size_t)row * (size_t)columns_x + (size_t)cx];
			if (top.material == MATERIAL_NONE)
				continue;
			// The western neighbour is the element just before in the same row; at cx 0 that
			// element would belong to the row above.
			const ColumnTop *west = cx > 0 ? &top - 1 : nullptr;
			u8 rgb[3];
			material_colour(top.material, rgb);
			float f = shade(top, west);
			u8 pixel[4];
			// Adding 0.5 rounds to nearest, and the cap comes before the cast: 200 at factor 1.5
			// gives 300.5, which becomes 255.
			for (int i = 0; i < 3; i++)
				pixel[i] = (u8)std::min(255.0f, rgb[i] * f + 0.5f);
			pixel[3] = 255;
			for (int py = 0; py < scale; py++) {
				// With scale 2, width 10, row 1, py 1 and cx 3, the run starts at pixel 3 * 10 + 6
				// = 36, byte 144.
				u8 *out = &picture.rgba[(((size_t)(row * scale + py)) * (size_t)picture.width +
						(size_t)(cx * scale)) * 4];
				for (int px = 0; px < scale; px++)
					memcpy(out + 4 * px, pixel, 4);
			}
		}
	}
	return picture;
}

std::vector<u8> encode_png(const Picture &picture, std::string &why)
{
	std::vector<u8> out;
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
	if (png == nullptr || info == nullptr) {
		// Also covers the case where only the info struct could not be made, so the write struct
		// is still freed.
		png_destroy_write_struct(&png, nullptr);
		why = "libpng could not be set up";
		return {};
	}
	// libpng reports its errors by a long jump back here; nothing with a
	// destructor is made between here and the end.
	if (setjmp(png_jmpbuf(png))) {
		png_destroy_write_struct(&png, &info);
		why = "libpng could not encode the picture";
		return {};
	}
	// libpng delivers its output in pieces; each is appended to out, which the callback reaches
	// through the io pointer.
	png_set_write_fn(png, &out,
			[](png_structp p, png_bytep data, png_size_t length) {
				auto *bytes = static_cast<std::vector<u8> *>(png_get_io_ptr(p));
				bytes->insert(bytes->end(), data, data + length);
			},
			nullptr);
	// libpng rejects a width or height of 0, so an empty picture ends in the error branch above.
	png_set_IHDR(png, info, (png_uint_32)picture.width, (png_uint_32)picture.height, 8,
			PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
			PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	for (int row = 0; row < picture.height; row++)
		png_write_row(png, &picture.rgba[(size_t)row * (size_t)picture.width * 4]);
	png_write_end(png, nullptr);
	png_destroy_write_struct(&png, &info);
	return out;
}

MapImageResult render_map(const std::string &map_dir, const std::string &png_path,
		const MapImageOptions &options, std::ostream &progress)
{
	const std::string failed = "ERROR: Could not draw the world in " + map_dir + ": ";
	// Checked before the world is opened; the size arithmetic below relies on a scale of at least
	// 1.
	if (options.scale < 1 || options.scale > MAP_IMAGE_SCALE_MAX)
		return {false, failed + "the scale must be 1 to " + std::to_string(MAP_IMAGE_SCALE_MAX)};
	std::string why;
	std::unique_ptr<BlockSource> source = open_source(map_dir, why);
	if (source == nullptr)
		return {false, failed + why};
	std::vector<v2s16> sectors;
	why = source->sectors(sectors);
	if (!why.empty())
		return {false, failed + why};

	ColumnBox box;
	if (options.box) {
		// The corners may be given in any order: 5,-3 and -2,8 become -2,-3 to 5,8.
		box.from = v2s16(std::min(options.box->from.X, options.box->to.X),
				std::min(options.box->from.Y, options.box->to.Y));
		box.to = v2s16(std::max(options.box->from.X, options.box->to.X),
				std::max(options.box->from.Y, options.box->to.Y));
	} else if (!sectors.empty()) {
		v2s16 lo = sectors[0], hi = sectors[0];
		for (v2s16 s : sectors) {
			lo = v2s16(std::min(lo.X, s.X), std::min(lo.Y, s.Y));
			hi = v2s16(std::max(hi.X, s.X), std::max(hi.Y, s.Y));
		}
		// From sector to node coordinates, whole sectors included: with blocks of 16, sectors -2
		// to 1 cover nodes -32 to 31.
		box.from = v2s16((s16)(lo.X * MAP_BLOCKSIZE), (s16)(lo.Y * MAP_BLOCKSIZE));
		box.to = v2s16((s16)(hi.X * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1),
				(s16)(hi.Y * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1));
	} else {
		// Refused only when no box was given; with a box, a world without sectors gives a fully
		// transparent picture.
		return {false, failed + "it holds no sector"};
	}
	// Both corners count, so 0 to 15 is 16 columns.
	const int columns_x = box.to.X - box.from.X + 1, columns_z = box.to.Y - box.from.Y + 1;
	// Tested before the grid and the pixels are allocated; at the limit the pixels alone take
	// 16384 * 16384 * 4 bytes, 1 GiB.
	if ((s64)columns_x * options.scale > MAP_IMAGE_SIDE_MAX ||
			(s64)columns_z * options.scale > MAP_IMAGE_SIDE_MAX)
		return {false, failed + "a picture of " + std::to_string(columns_x) + " by " +
				std::to_string(columns_z) + " nodes at scale " + std::to_string(options.scale) +
				" is larger than " + std::to_string(MAP_IMAGE_SIDE_MAX) +
				" pixels a side: give a smaller box (--from, --to) or scale"};

	std::vector<v2s16> wanted;
	for (v2s16 s : sectors) {
		// Keeps sectors that the box merely touches; their columns outside it are dropped in the
		// loop below.
		if (s.X >= sector_of(box.from.X) && s.X <= sector_of(box.to.X) &&
				s.Y >= sector_of(box.from.Y) && s.Y <= sector_of(box.to.Y))
			wanted.push_back(s);
	}
	std::vector<ColumnTop> tops((size_t)columns_x * (size_t)columns_z);
	ProgressLines lines(progress, "Map picture", "sectors", wanted.size(), PROGRESS_MIN_SECTORS);
	u32 unreadable = 0;
	u64 done = 0;
	ColumnTop sector_tops[SECTOR_COLUMNS];
	for (v2s16 s : wanted) {
		// The array is reused, and filled columns are never overwritten, so without this reset the
		// previous sector's tops would show up again.
		std::fill(std::begin(sector_tops), std::end(sector_tops), ColumnTop());
		why = read_sector_tops(*source, s, sector_tops, unreadable, progress);
		if (!why.empty())
			return {false, failed + why};
		for (int column = 0; column < SECTOR_COLUMNS; column++) {
			int x = s.X * MAP_BLOCKSIZE + column % MAP_BLOCKSIZE;
			int z = s.Y * MAP_BLOCKSIZE + column / MAP_BLOCKSIZE;
			if (x < box.from.X || x > box.to.X || z < box.from.Y || z > box.to.Y)
				continue;
			// Turns Z over, so that the largest comes first: with box.to.Y at 31, z 31 lands in
			// row 0 and z 0 in row 31.
			int row = box.to.Y - z;
			tops[(size_t)row * (size_t)columns_x + (size_t)(x - box.from.X)] = sector_tops[column];
		}
		lines.update(++done);
	}
	// Nothing more is read, so the source, with any snapshot it holds, is released before the
	// drawing and encoding.
	source.reset();

	Picture picture = draw_picture(tops, columns_x, options.scale);
	std::vector<u8> png = encode_png(picture, why);
	if (png.empty())
		return {false, failed + why};
	if (!fs::WriteTempFile(png_path, png.data(), png.size()) || !fs::CommitTempFile(png_path)) {
		// Saved at once, because discarding the temporary may change errno.
		int error = errno;
		fs::DiscardTempFile(png_path);
		return {false, failed + png_path + ": cannot write: " + strerror(error)};
	}
	std::string line = "Drew the world in " + map_dir + " from " + coordinates(box.from) +
			" to " + coordinates(box.to) + " into " + png_path + " (" +
			std::to_string(picture.width) + "x" + std::to_string(picture.height) + " pixels, " +
			std::to_string(wanted.size()) + " sectors)";
	if (unreadable != 0)
		line += "; " + std::to_string(unreadable) + " blocks could not be read";
	// With unreadable blocks the picture has been written, yet ok is false, so main exits with 1.
	return {unreadable == 0, unreadable == 0 ? line : "ERROR: " + line};
}
