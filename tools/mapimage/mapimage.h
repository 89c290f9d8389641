#pragma once
// The map picture: a top-down image of a saved world, one pixel (or a
// square of scale x scale pixels) per node column, coloured by the material
// on top of the column and shaded by its height. It reads the world from
// the store (world.sqlite) or from the older tree of files, for reading
// only: it takes neither the map directory's lock nor any lock a running
// server's writer waits for, and writes nothing beside the world.
//
// Picture layout: X grows to the right, Z grows upwards (row 0 is the
// largest Z of the box). Columns with no stored block are transparent.

#include "types.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// A box of node columns, corners included, in node coordinates.
struct ColumnBox
{
	v2s16 from;
	v2s16 to;
};

struct MapImageOptions
{
	// The columns to draw; none: every stored sector.
	std::optional<ColumnBox> box;
	// Pixels per node along each side, 1 to MAP_IMAGE_SCALE_MAX.
	int scale = 1;
};

const int MAP_IMAGE_SCALE_MAX = 16;
// The largest picture drawn, pixels along a side.
const int MAP_IMAGE_SIDE_MAX = 16384;

// The top node of one column: its material and its height (node Y).
struct ColumnTop
{
	u8 material = 255; // MATERIAL_NONE: no stored block holds a node here
	s16 height = 0;
};

// RGBA pixels, 4 bytes each, rows from the top.
struct Picture
{
	int width = 0;
	int height = 0;
	std::vector<u8> rgba;
};

// The colour (R, G, B) of a material as the picture shows it; unknown
// materials are grey.
void material_colour(u8 material, u8 rgb[3]);

// The picture of tops, a grid of columns `columns_x` wide, row 0 at the
// largest Z, each column drawn as scale x scale pixels.
Picture draw_picture(const std::vector<ColumnTop> &tops, int columns_x, int scale);

// The picture as a PNG file's bytes; empty with why set when libpng fails.
std::vector<u8> encode_png(const Picture &picture, std::string &why);

// What a map picture did, as the one line the operator is shown.
struct MapImageResult
{
	bool ok = false;
	std::string line;
};

// Reads the world in map_dir and writes its picture to png_path (through a
// temporary beside it, renamed when whole). Lines of progress on a large
// world, and warnings about blocks that cannot be read, go to progress.
MapImageResult render_map(const std::string &map_dir, const std::string &png_path,
		const MapImageOptions &options, std::ostream &progress);
