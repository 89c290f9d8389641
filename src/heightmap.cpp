/*
 * Generates, edits, saves and reloads square tiles of terrain heights. Asking UnlimitedHeightmap
 * to generate a tile it lacks makes a FixedHeightmap, puts it in the map and fills it by
 * diamond-square, each pass halving the step and scaling the random offset. A tile stores both its
 * low and its high edges, so neighbours hold copies of the points they share. The tile being made
 * reads and writes those through its master with generate off, so that no further tile is made on
 * the way. Heights to be kept must be handed over before generation, which uses them once.
 */
#include "heightmap.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace
{

// Heights cross the disk as value * 1000 in a signed 32-bit integer,
// truncated toward zero. A value read back from n is the float nearest to
// n / 1000, which times 1000 may land a hair below n; truncating that would
// lower the height by 0.001 at every save, so a product within float
// rounding of an integer is taken as that integer. Values beyond the range
// (or NaN) would make the conversion undefined, so they are clamped.
s32 to_scaled_s32(f32 value)
{
	double scaled = (double)value * 1000.0;
	// Only NaN differs from itself; it has to go first, since every range test below is false for
	// it.
	if (!(scaled == scaled))
		return 0;
	if (scaled >= 2147483647.0)
		return INT32_MAX;
	if (scaled <= -2147483648.0)
		return INT32_MIN;
	// For example 0.7 is held as about 0.69999999, giving 699.99999 here: within the tolerance of
	// 700, so 700 is written, not 699. The tolerance grows with the value and reaches 0.5 at a
	// height of 500, from where on this always rounds to nearest.
	double nearest = std::round(scaled);
	if (std::fabs(scaled - nearest) <= std::fabs(scaled) * 1e-6)
		return (s32)nearest;
	return (s32)scaled;
}

f32 from_scaled_s32(const u8 *src)
{
	// The cast to signed brings back heights below zero: 0xFFFFFA24 is -1500, so -1.5.
	return (f32)(s32)readU32(src) / 1000;
}

// An offset in [-randmax, randmax) from the next value of random.
f32 random_offset(f32 randmax, TerrainRandom &random)
{
	f32 r = (f32)random.next();
	// Dividing by 2^30 and taking 1 off centres the range: 0 gives -randmax, 2^30 gives 0, and 3 *
	// 2^29 gives half of randmax.
	return randmax * (r / 1073741824.0f - 1.0f);
}

void print_height(std::string &line, f32 h)
{
	if (!is_known(h)) {
		line += "  -   ";
		return;
	}
	char buf[64];
	// Five columns and a space, as wide as the mark for an unknown height, so columns line up
	// while heights stay within two digits before the point.
	snprintf(buf, sizeof(buf), "% -5.1f ", h);
	line += buf;
}

// avgAt adds the heights in the order of these tables; another order can change the last bits of a
// float sum, and so the terrain.
const v2s16 g_axis_offsets[4] = {v2s16(1, 0), v2s16(0, 1), v2s16(-1, 0), v2s16(0, -1)};
const v2s16 g_diag_offsets[4] = {v2s16(1, 1), v2s16(-1, -1), v2s16(-1, 1), v2s16(1, -1)};

} // namespace

// A fallback for subclasses that do not override it: it stops where asserts are on, and answers
// "unknown" where they are off.
f32 Heightmappish::getGroundHeight(v2s16, bool)
{
	std::cout << "Heightmappish::getGroundHeight() stub called" << std::endl;
	assert(0);
	return HEIGHT_UNKNOWN;
}

bool Heightmappish::setGroundHeight(v2s16, f32, bool)
{
	std::cout << "Heightmappish::setGroundHeight() stub called" << std::endl;
	assert(0);
	return false;
}

/*
	FixedHeightmap
*/

FixedHeightmap::FixedHeightmap(Heightmap *master, v2s16 pos_on_master, s16 blocksize)
	: m_master(master), m_pos_on_master(pos_on_master), m_blocksize(blocksize)
{
	if (!is_valid_tile_size(blocksize))
		throw InvalidTileSizeException();
	// One more point than the tile size, because the high edge is stored too: a tile of 16 holds
	// 17 x 17 heights, and its column 16 is the next tile's column 0.
	m_size_x = blocksize + 1;
	m_size_y = blocksize + 1;
	data.reset(new f32[m_size_x * m_size_y]);
	std::fill(data.get(), data.get() + m_size_x * m_size_y, HEIGHT_UNKNOWN);
}

// Averages the heights known at distance d from p. The tile's own data comes first; a point
// outside it, or not yet known in it, is asked of the master. With tiles of 16, tile (2, 0) has
// its origin at x = 32, so from (0, 8) with d = 8 the left neighbour (-8, 8) is read at (24, 8).
// Unknown heights are left out of both sum and count; at least one must be known.
f32 FixedHeightmap::avgAt(v2s16 p, s16 d, const v2s16 *offsets)
{
	v2s16 origin = m_pos_on_master * m_blocksize;
	f32 sum = 0;
	f32 count = 0;
	for (int i = 0; i < 4; i++) {
		v2s16 q = p + offsets[i] * d;
		f32 h = HEIGHT_UNKNOWN;
		if (isInside(q) && is_known(data[q.X + q.Y * m_size_x]))
			h = data[q.X + q.Y * m_size_x];
		else if (m_master != nullptr)
			h = m_master->getGroundHeight(origin + q, false);
		if (h >= HEIGHT_VALID_MIN) {
			sum += h;
			count += 1;
		}
	}
	assert(count > 0.001);
	return sum / count;
}

f32 FixedHeightmap::avgNeighbours(v2s16 p, s16 d)
{
	return avgAt(p, d, g_axis_offsets);
}

f32 FixedHeightmap::avgDiagNeighbours(v2s16 p, s16 d)
{
	return avgAt(p, d, g_diag_offsets);
}

void FixedHeightmap::writeToMaster(v2s16 p, f32 y)
{
	// With generate off, a border write reaches the tiles that exist and makes no new ones.
	if (m_master != nullptr)
		m_master->setGroundHeight(m_pos_on_master * m_blocksize + p, y, false);
}

bool FixedHeightmap::isKept(v2s16 p) const
{
	return !m_kept.empty() && isInside(p) && is_known(m_kept[p.X + p.Y * m_size_x]);
}

// Holds a height for the next generateContinued, which puts it in the tile and forgets it
// afterwards. The array, indexed like data, is made at the first call; until then its being empty
// means that nothing is kept.
bool FixedHeightmap::keepHeight(v2s16 p, f32 y)
{
	if (!isInside(p))
		return false;
	if (m_kept.empty())
		m_kept.assign(m_size_x * m_size_y, HEIGHT_UNKNOWN);
	m_kept[p.X + p.Y * m_size_x] = y;
	return true;
}

void FixedHeightmap::storeGenerated(v2s16 p, f32 h)
{
	// The caller has already drawn the random offset, so a kept point uses up its number too and
	// the later points get the same numbers as without it.
	if (isKept(p))
		return;
	// A height below HEIGHT_VALID_MIN would read as "none" and could leave
	// a later average with nothing to average; NaN goes to the low limit.
	if (!(h >= -HEIGHT_GENERATED_MAX))
		h = -HEIGHT_GENERATED_MAX;
	else if (h > HEIGHT_GENERATED_MAX)
		h = HEIGHT_GENERATED_MAX;
	// Only border points are shared with other tiles, so inner ones stay out of the master.
	bool border = p.X == 0 || p.X == m_size_x - 1 || p.Y == 0 || p.Y == m_size_y - 1;
	if (border || !isInside(p))
		writeToMaster(p, h);
	if (isInside(p))
		data[p.X + p.Y * m_size_x] = h;
}

// p is the centre of a cell of side a; its height comes from the cell's four corners.
void FixedHeightmap::makeDiamond(v2s16 p, s16 a, f32 randmax, TerrainRandom &random)
{
	f32 h = avgDiagNeighbours(p, a / 2);
	storeGenerated(p, h + random_offset(randmax, random));
}

// p is the middle of a cell's side; its height comes from the side's two ends and the cell centres
// on either hand. On the tile's border one of those centres lies outside, where avgAt asks the
// master.
void FixedHeightmap::makeSquare(v2s16 p, s16 a, f32 randmax, TerrainRandom &random)
{
	f32 h = avgNeighbours(p, a / 2);
	storeGenerated(p, h + random_offset(randmax, random));
}

// On 17 x 17 points with a = 8 the centres are at 4 and 12 both ways, four in all. The loop order
// fixes which random number each point gets, so changing it changes the terrain.
void FixedHeightmap::makeDiamonds(s16 a, f32 randmax, TerrainRandom &random)
{
	s16 d = a / 2;
	s32 n_x = (m_size_x - 1) / a;
	s32 n_y = (m_size_y - 1) / a;
	for (s32 i = 0; i < n_y; i++)
	for (s32 j = 0; j < n_x; j++)
		makeDiamond(v2s16(d + j * a, d + i * a), a, randmax, random);
}

// Must follow makeDiamonds for the same a, whose centres it averages. On 17 x 17 points with a =
// 8, row 0 sets (4, 0) and (12, 0), then (0, 4), (8, 4) and (16, 4), and so on down.
void FixedHeightmap::makeSquares(s16 a, f32 randmax, TerrainRandom &random)
{
	s16 d = a / 2;
	s32 n_x = (m_size_x - 1) / a;
	s32 rows = (m_size_y - 1) / a + 1;
	for (s32 i = 0; i < rows; i++) {
		for (s32 j = 0; j < n_x; j++)
			makeSquare(v2s16(d + j * a, i * a), a, randmax, random);
		// Below the last row there are no cells, so no upright sides either; going on would leave
		// the tile.
		if (i == rows - 1)
			break;
		for (s32 j = 0; j <= n_x; j++)
			makeSquare(v2s16(j * a, d + i * a), a, randmax, random);
	}
}

void FixedHeightmap::DiamondSquare(f32 randmax, f32 randfactor, TerrainRandom &random)
{
	s32 a = std::min(m_size_x, m_size_y) - 1;
	// Halving reaches every point only if the side is a power of two.
	if ((a & (a - 1)) != 0)
		throw InvalidTileSizeException();
	// With a side of 1 the corners are all there is.
	if (a <= 1)
		return;
	for (;;) {
		makeDiamonds(a, randmax, random);
		makeSquares(a, randmax, random);
		// At a = 2 the midpoints are the last points left. A tile of 16 takes four passes, a = 16,
		// 8, 4, 2; with randmax 10 and randfactor 0.5 their offsets are bounded by 10, 5, 2.5 and
		// 1.25.
		bool last = a <= 3;
		a /= 2;
		randmax *= randfactor;
		if (last)
			break;
	}
}

// Makes the tile anew, dropping its old heights. A kept height wins over one from the master, and
// corners fills in only where neither gave a corner.
void FixedHeightmap::generateContinued(f32 randmax, f32 randfactor, const f32 *corners,
		TerrainRandom &random)
{
	if (!is_valid_tile_size(m_blocksize))
		throw InvalidTileSizeException();

	const s16 b = m_blocksize;
	std::fill(data.get(), data.get() + m_size_x * m_size_y, HEIGHT_UNKNOWN);

	// The low edges read the row or column just outside the tile: a map
	// answers heights of a column only from the sector that owns it, and
	// the shared low edge belongs to the tile being made.
	struct Edge
	{
		v2s16 master_start; // relative to the tile's origin on the master
		v2s16 tile_start;
		v2s16 step;
	};
	// With tiles of 16, tile (1, 0) fills its column 0 from x = 15 and its column 16 from x = 32.
	// A corner lies on two edges, so where both give a height the later entry decides.
	const Edge edges[4] = {
		{v2s16(0, -1), v2s16(0, 0), v2s16(1, 0)},
		{v2s16(0, b), v2s16(0, b), v2s16(1, 0)},
		{v2s16(-1, 0), v2s16(0, 0), v2s16(0, 1)},
		{v2s16(b, 0), v2s16(b, 0), v2s16(0, 1)},
	};
	v2s16 origin = m_pos_on_master * m_blocksize;
	for (const Edge &edge : edges) {
		if (m_master == nullptr)
			break;
		v2s16 mp = origin + edge.master_start;
		v2s16 tp = edge.tile_start;
		for (s32 i = 0; i <= b; i++) {
			f32 h = m_master->getGroundHeight(mp, false);
			if (h >= HEIGHT_VALID_MIN)
				setGroundHeight(tp, h);
			mp += edge.step;
			tp += edge.step;
		}
	}
	// After the edges, so that kept heights replace what the master gave.
	for (size_t i = 0; i < m_kept.size(); i++) {
		if (is_known(m_kept[i]))
			data[i] = m_kept[i];
	}

	// This order, around the tile, is the one callers must use for corners.
	const v2s16 corner_points[4] = {v2s16(0, 0), v2s16(b, 0), v2s16(b, b), v2s16(0, b)};
	for (int i = 0; i < 4; i++) {
		if (!is_known(getHeight(corner_points[i])))
			setGroundHeight(corner_points[i], corners[i]);
	}

	// Starts from the corners; every other point gets a new height unless it is kept.
	DiamondSquare(randmax, randfactor, random);
	m_kept.clear();
}

u32 FixedHeightmap::serializedLength(u8 version, u16 blocksize)
{
	if (version != 1)
		throw VersionMismatchException("ERROR: serializedLength: FixedHeightmap format not supported");
	// Four bytes a point, both edges included: a tile of 16 takes 4 * 17 * 17 = 1156.
	return 4 * ((u32)blocksize + 1) * ((u32)blocksize + 1);
}

void FixedHeightmap::serialize(u8 *dest, u8 version) const
{
	if (version != 1)
		throw VersionMismatchException("ERROR: serialize: FixedHeightmap format not supported");
	s32 count = m_size_x * m_size_y;
	for (s32 i = 0; i < count; i++)
		writeU32(&dest[4 * i], (u32)to_scaled_s32(data[i]));
}

// source must hold serializedLength bytes for this tile's size; nothing here can check that.
void FixedHeightmap::deSerialize(const u8 *source, u8 version)
{
	if (version != 1)
		throw VersionMismatchException("ERROR: deSerialize: FixedHeightmap format not supported");
	s32 count = m_size_x * m_size_y;
	for (s32 i = 0; i < count; i++)
		data[i] = from_scaled_s32(&source[4 * i]);
}

void FixedHeightmap::print() const
{
	char head[80];
	snprintf(head, sizeof(head), "FixedHeightmap::print(): size is %ix%i", m_size_x, m_size_y);
	std::string out = std::string(head) + "\n";
	for (s32 y = 0; y < m_size_y; y++) {
		for (s32 x = 0; x < m_size_x; x++)
			print_height(out, data[x + y * m_size_x]);
		out += "\n";
	}
	std::cout << out << std::flush;
}

/*
	UnlimitedHeightmap
*/

UnlimitedHeightmap::UnlimitedHeightmap(s16 blocksize, f32 randmax, f32 randfactor, f32 basevalue,
		u64 world_seed)
	: m_blocksize(blocksize), m_randmax(randmax), m_randfactor(randfactor), m_basevalue(basevalue),
	  m_world_seed(world_seed)
{
	if (!is_valid_tile_size(blocksize))
		throw InvalidTileSizeException();
}

// The map holds plain pointers and owns the tiles.
UnlimitedHeightmap::~UnlimitedHeightmap()
{
	for (auto i = m_heightmaps.getIterator(); !i.atEnd(); i++)
		delete i.getNode()->getValue();
}

FixedHeightmap *UnlimitedHeightmap::getHeightmap(v2s16 p, bool generate)
{
	auto *n = m_heightmaps.find(p);
	if (n != nullptr)
		return n->getValue();
	if (!generate)
		return nullptr;
	FixedHeightmap *tile = new FixedHeightmap(this, p, m_blocksize);
	// Inserted before generating, so that the tile's own writes to this
	// heightmap reach it as well as its neighbours.
	m_heightmaps.insert(p, tile);
	// Used where no neighbour gives a corner, as for the first tile of a world.
	f32 corners[4] = {m_basevalue, m_basevalue, m_basevalue, m_basevalue};
	// Seeded by the world and the tile's position, so the random numbers do not depend on the
	// order in which tiles are made. The heights still can, as border points average in the
	// neighbours that exist by then.
	TerrainRandom random(m_world_seed, TerrainPurpose::MASTER_TILE, v3s16(p.X, 0, p.Y));
	tile->generateContinued(m_randmax, m_randfactor, corners, random);
	return tile;
}

f32 UnlimitedHeightmap::tileHeight(v2s16 tile, v2s16 local)
{
	auto *n = m_heightmaps.find(tile);
	if (n == nullptr)
		return HEIGHT_UNKNOWN;
	return n->getValue()->getHeight(local);
}

// A point on a low edge is also stored by the neighbours on that side, which answer when its own
// tile does not. With tiles of 16, (32, 5) is point (0, 5) of tile (2, 0), and failing that (16,
// 5) of tile (1, 0). Only the point's own tile is ever generated.
f32 UnlimitedHeightmap::getGroundHeight(v2s16 p, bool generate)
{
	const s16 b = m_blocksize;
	v2s16 t = tilePos(p);
	v2s16 l((s16)(p.X - t.X * b), (s16)(p.Y - t.Y * b));

	f32 h = generate ? getHeightmap(t, true)->getHeight(l) : tileHeight(t, l);
	if (is_known(h))
		return h;
	if (l.X == 0) {
		h = tileHeight(v2s16(t.X - 1, t.Y), v2s16(b, l.Y));
		if (is_known(h))
			return h;
	}
	if (l.Y == 0) {
		h = tileHeight(v2s16(t.X, t.Y - 1), v2s16(l.X, b));
		if (is_known(h))
			return h;
	}
	if (l.X == 0 && l.Y == 0) {
		h = tileHeight(v2s16(t.X - 1, t.Y - 1), v2s16(b, b));
		if (is_known(h))
			return h;
	}
	return HEIGHT_UNKNOWN;
}

void UnlimitedHeightmap::tileSet(v2s16 tile, v2s16 local, f32 y, bool generate)
{
	FixedHeightmap *hm;
	if (generate) {
		hm = getHeightmap(tile, true);
	} else {
		// Every tile being generated writes its edges here, mostly beside
		// tiles that do not exist.
		hm = getHeightmap(tile, false);
		if (hm == nullptr)
			return;
	}
	hm->setGroundHeight(local, y);
}

// Writes each copy of the point: one inside a tile, two on an edge, four at a corner. With tiles
// of 16, (16, 16) goes to tiles (1, 1), (0, 1), (1, 0) and (0, 0). Returns true even if no tile
// existed to take it.
bool UnlimitedHeightmap::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	const s16 b = m_blocksize;
	v2s16 t = tilePos(p);
	v2s16 l((s16)(p.X - t.X * b), (s16)(p.Y - t.Y * b));

	tileSet(t, l, y, generate);
	if (l.X == 0)
		tileSet(v2s16(t.X - 1, t.Y), v2s16(b, l.Y), y, generate);
	if (l.Y == 0)
		tileSet(v2s16(t.X, t.Y - 1), v2s16(l.X, b), y, generate);
	if (l.X == 0 && l.Y == 0)
		tileSet(v2s16(t.X - 1, t.Y - 1), v2s16(b, b), y, generate);
	return true;
}

// The world seed is not written, so whoever loads the data has to supply it.
SharedBuffer<u8> UnlimitedHeightmap::serialize(u8 version) const
{
	if (version != 1)
		throw VersionMismatchException("ERROR: serialize: UnlimitedHeightmap format not supported");
	u32 tile_length = FixedHeightmap::serializedLength(version, m_blocksize);
	u32 count = m_heightmaps.size();
	// 18 bytes of header, then for each tile 4 of position and its heights; one tile of 16 makes
	// 18 + 4 + 1156 = 1178.
	SharedBuffer<u8> buf(18 + count * (4 + tile_length));
	u8 *dest = *buf;
	writeU16(&dest[0], (u16)m_blocksize);
	writeU32(&dest[2], (u32)to_scaled_s32(m_randmax));
	writeU32(&dest[6], (u32)to_scaled_s32(m_randfactor));
	writeU32(&dest[10], (u32)to_scaled_s32(m_basevalue));
	writeU32(&dest[14], count);
	u32 offset = 18;
	for (auto i = m_heightmaps.getIterator(); !i.atEnd(); i++) {
		writeV2S16(&dest[offset], i.getNode()->getKey());
		i.getNode()->getValue()->serialize(&dest[offset + 4], version);
		offset += 4 + tile_length;
	}
	return buf;
}

namespace
{

// Reads exactly n bytes, growing buf as the bytes arrive, so that a length
// announced by a damaged file costs no memory the file does not back.
bool read_exact(std::istream &is, std::vector<u8> &buf, size_t n)
{
	const size_t chunk = 65536;
	buf.clear();
	while (buf.size() < n) {
		size_t old = buf.size();
		// For n = 100000 this reads 65536 bytes, then 34464.
		size_t want = std::min(chunk, n - old);
		buf.resize(old + want);
		is.read((char *)&buf[old], (std::streamsize)want);
		if ((size_t)is.gcount() != want)
			return false;
	}
	return true;
}

u16 read_tile_size(const u8 *header)
{
	// Checked before any length is worked out from it.
	u16 blocksize = readU16(&header[0]);
	if (!is_valid_tile_size(blocksize))
		throw SerializationError("UnlimitedHeightmap::deSerialize: invalid tile size");
	return blocksize;
}

} // namespace

// Needs the whole header in memory. The sum is 64-bit because a 32-bit count times the tile length
// can pass 32 bits.
u64 UnlimitedHeightmap::serializedLength(u8 version, const u8 *header)
{
	if (version != 1)
		throw VersionMismatchException("ERROR: deSerialize: UnlimitedHeightmap format not supported");
	u16 blocksize = read_tile_size(header);
	u64 count = readU32(&header[14]);
	return SERIALIZED_HEADER_LENGTH + count * (4 + (u64)FixedHeightmap::serializedLength(version, blocksize));
}

// The caller owns the result. Until the end a unique_ptr holds it, so an exception frees the tiles
// read so far.
UnlimitedHeightmap *UnlimitedHeightmap::deSerialize(std::istream &is, u8 version, u64 world_seed)
{
	if (version != 1)
		throw VersionMismatchException("ERROR: deSerialize: UnlimitedHeightmap format not supported");
	const char *short_input = "UnlimitedHeightmap::deSerialize: no enough input data";

	std::vector<u8> buf;
	if (!read_exact(is, buf, SERIALIZED_HEADER_LENGTH))
		throw SerializationError(short_input);
	u16 blocksize = read_tile_size(&buf[0]);
	f32 randmax = from_scaled_s32(&buf[2]);
	f32 randfactor = from_scaled_s32(&buf[6]);
	f32 basevalue = from_scaled_s32(&buf[10]);
	u32 count = readU32(&buf[14]);

	std::unique_ptr<UnlimitedHeightmap> hm(
			new UnlimitedHeightmap((s16)blocksize, randmax, randfactor, basevalue, world_seed));
	u32 tile_length = FixedHeightmap::serializedLength(version, blocksize);
	for (u32 i = 0; i < count; i++) {
		// The tile is read before its position is judged, so that skipping it leaves the stream at
		// the next one. A count beyond the data ends here with an exception.
		if (!read_exact(is, buf, 4 + (size_t)tile_length))
			throw SerializationError(short_input);
		v2s16 pos = readV2S16(&buf[0]);
		// No position reaches a tile whose origin does not fit a
		// coordinate; only a damaged file holds one.
		s32 x0 = pos.X * (s32)blocksize, y0 = pos.Y * (s32)blocksize;
		// With tiles of 16, position 2047 starts at 32752 and fits; 2048 would start at 32768 and
		// is skipped.
		if (x0 < -32768 || x0 > 32767 || y0 < -32768 || y0 > 32767)
			continue;
		// Of two tiles at one position the first stays.
		if (hm->m_heightmaps.find(pos) != nullptr)
			continue;
		std::unique_ptr<FixedHeightmap> tile(new FixedHeightmap(hm.get(), pos, (s16)blocksize));
		tile->deSerialize(&buf[4], version);
		hm->m_heightmaps.insert(pos, tile.release());
	}
	return hm.release();
}

void UnlimitedHeightmap::print()
{
	// The bounds below start from the first tile, so there has to be one.
	if (m_heightmaps.size() == 0) {
		std::cout << "UnlimitedHeightmap::print(): empty." << std::endl;
		return;
	}
	auto i = m_heightmaps.getIterator();
	v2s16 lo = i.getNode()->getKey();
	v2s16 hi = lo;
	for (; !i.atEnd(); i++) {
		v2s16 k = i.getNode()->getKey();
		lo.X = std::min(lo.X, k.X);
		lo.Y = std::min(lo.Y, k.Y);
		hi.X = std::max(hi.X, k.X);
		hi.Y = std::max(hi.Y, k.Y);
	}
	s32 x0 = lo.X * m_blocksize, y0 = lo.Y * m_blocksize;
	s32 x1 = (hi.X + 1) * m_blocksize, y1 = (hi.Y + 1) * m_blocksize;
	char head[120];
	snprintf(head, sizeof(head), "UnlimitedHeightmap::print(): from (%i,%i) to (%i,%i)",
			x0, y0, x1, y1);
	std::string out = std::string(head) + "\n";
	// Runs to the high edge of the last tile, inclusive. Gaps between tiles print as unknown, as
	// nothing is generated for them.
	for (s32 y = y0; y <= y1; y++) {
		for (s32 x = x0; x <= x1; x++)
			print_height(out, getGroundHeight(v2s16((s16)x, (s16)y), false));
		out += "\n";
	}
	std::cout << out << std::flush;
}
