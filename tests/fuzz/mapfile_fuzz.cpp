// Feeds arbitrary bytes to the parsers of the world's files: the master
// heightmap (a stream of tiles), a sector heightmap and a block, each in
// whatever version the first byte names, as the loaders read them. Nothing
// may crash, read out of bounds or leak; refusals are the loaders'
// exceptions.
//
// Input: [version u8][what u8][bytes...]
//   what % 3 == 0: master heightmap, 1: sector heightmap, 2: block

#include "../blockgrid.h"
#include "exceptions.h"
#include "heightmap.h"
#include "mapblock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	u8 version = data[0];
	u8 what = data[1] % 3;
	const u8 *bytes = data + 2;
	size_t length = size - 2;
	try {
		if (what == 0) {
			std::istringstream is(std::string((const char *)bytes, length));
			std::unique_ptr<UnlimitedHeightmap> hm(UnlimitedHeightmap::deSerialize(is, version, 1));
			// Reading back what was loaded touches every tile.
			hm->getGroundHeight(v2s16(0, 0), false);
			hm->serialize(version);
		} else if (what == 1) {
			u32 needed = FixedHeightmap::serializedLength(version, MAP_BLOCKSIZE);
			if (length < needed)
				return 0; // the loader refuses short files before parsing
			FixedHeightmap hm(nullptr, v2s16(0, 0), MAP_BLOCKSIZE);
			hm.deSerialize(bytes, version);
			hm.getGroundHeight(v2s16(16, 16), false);
		} else {
			u32 needed = MapBlock::serializedLength(version);
			if (length < needed)
				return 0;
			BlockGrid none;
			MapBlock block(&none, v3s16(0, 0, 0));
			block.deSerialize(bytes, version);
			ModifiedBlocks modified;
			block.propagateSunlight(modified);
		}
	} catch (SerializationError &) {
	} catch (VersionMismatchException &) {
	} catch (InvalidTileSizeException &) {
	}
	return 0;
}
