#pragma once
// The server's map: sectors loaded from the map directory or generated, and
// saved back, whole or in slices. Used on the server thread under the
// environment mutex; a slice may be written on another thread.

#include "debug.h"
#include "heightmap.h"
#include "map.h"
#include "mapsector.h"
#include "types.h"
#include "worldstore.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// What the last save of a server map achieved.
struct FinalSave
{
	bool saving_enabled = true;
	// Everything in memory is on disk.
	bool complete = true;
	u32 unsaved_blocks = 0;
};

// The file names of the layout below, and the tile size of the sector
// heightmaps: one point per node column edge of the sector.
const char MASTER_HEIGHTMAP_NAME[] = "master_heightmap";
const char SEED_FILE_NAME[] = "seed";
// The seed file's only version, and its whole length.
const u8 SEED_FILE_VERSION = 1;
const size_t SEED_FILE_SIZE = 1 + 8;
// The time of day the world was last saved at (timeofday.h), and its
// file's only version and whole length.
const char TIME_OF_DAY_FILE_NAME[] = "time_of_day";
const u8 TIME_OF_DAY_FILE_VERSION = 1;
const size_t TIME_OF_DAY_FILE_SIZE = 1 + 2;
const char SECTOR_HEIGHTMAP_NAME[] = "heightmap";
// The terrain version file's only version, and its whole length.
const char SECTOR_TERRAIN_NAME[] = "terrain";
const u8 SECTOR_TERRAIN_FILE_VERSION = 1;
const size_t SECTOR_TERRAIN_FILE_SIZE = 1 + 1;
const s16 SECTOR_HEIGHTMAP_SIZE = MAP_BLOCKSIZE;

// Where a map keeps its world: in the world store (one SQLite file in the
// map directory, worldstore.h), or in the tree of files that worlds were
// kept in before, which the tools and the benchmarks still use.
enum class MapStorage { STORE, FILE_TREE };

// The name of the directory inside the map directory that the files of a
// world converted into the store are moved to.
const char CONVERTED_FILES_DIR_NAME[] = "files-before-the-store";
// The file of room kept free in the map directory for the commits of a
// disk that runs full, and its largest size; it takes at most a quarter
// of the room free when it is made.
const char RESERVE_FILE_NAME[] = ".reserve";
const u64 RESERVE_BYTES_MAX = 8 << 20;
// Once used, the reserve is made again by a save that finds this much free.
const u64 RESERVE_REMADE_FREE_BYTES_MIN = 4 * RESERVE_BYTES_MAX;

// The server's authoritative world: missing sectors are loaded from the map
// directory or generated from the master heightmap, and what changed is
// saved back. No lock of its own: the server calls it under its environment
// mutex.
//
// Map directory D (names lower-case hexadecimal, coordinates as unsigned
// 16-bit values, so -1 is ffff):
//
//   D/master_heightmap         master heightmap file
//   D/seed                     the seed the world's terrain is generated from
//   D/time_of_day              the time of day at the last save
//   D/sectors/XXXXZZZZ/        one directory per sector at (X, Z)
//   D/sectors/XXXXZZZZ/heightmap  sector heightmap file
//   D/sectors/XXXXZZZZ/terrain    the terrain version its blocks are made in
//   D/sectors/XXXXZZZZ/YYYY    block file of the block at height Y
//
// Every file is byte 0 = format version (1 when written), then:
//
//   file             | offset | size | content
//   master_heightmap | 1      | rest | the UnlimitedHeightmap format
//   seed             | 1      | 8    | the world seed (u64, big-endian); version 1 only
//   time_of_day      | 1      | 2    | u16 big-endian, 0..23999; version 1 only
//   heightmap        | 1      | 1156 | the sector's FixedHeightmap, tile size 16
//   terrain          | 1      | 1    | TerrainVersion (mapsector.h); version 1 only
//   block file       | 1      | 8193 | the MapBlock format (4097 for version 0)
//
// A file of another length than its version (for the master heightmap, its
// header) gives is damaged; a longer one is never read into memory.
//
// Only sectors made in a later terrain than the first have a terrain file:
// a sector without one, or whose file does not read, was made before the
// layered terrain (by this program or another) and keeps its plain ground
// in the blocks it makes later. A save writes it before the heightmap, so
// that no heightmap is on disk without the terrain it was made for.
//
// Files are replaced whole through a temporary ".NAME.tmp" beside them, so
// a save cut short by a crash leaves each file either old or new; a save
// writes its temporaries, flushes them to the disk, then renames them, in
// slices of a few dozen files. A file that cannot be written keeps what it
// holds in memory flagged for the next save; the others go on. The seed
// is written first (when it is new), then the players' work, then the
// master heightmap (when it changed), then generated terrain, which can be
// made again.
//
// A world made before it had a seed file, or by another server, gets a
// seed when it is opened, and the file at once; its terrain on disk stays
// as it is, and what is generated from then on continues it.
//
// D/.lock is held locked (flock) while a map uses the directory, so that
// two servers never share a world. A file that cannot be read is renamed
// to NAME.damaged beside itself; what is not a regular file where a file
// belongs is left alone and never opened.
//
// In the store (D/world.sqlite) each file above is a row of the same bytes
// (the seed and the time of day meta rows, a terrain file a row of
// sector_terrain), and a save is one transaction: its slices are
// written into it and the last one commits it, so a save that fails or is
// cut short leaves the last committed one whole, and flags again all it
// took. A world is a store once the "format_version" row is committed: a
// new world commits it with its first save, a world of files with its
// conversion, which copies every file into the store in one transaction
// and then moves the files into D/files-before-the-store. A row that does
// not read is moved into the quarantine table by the next save and its
// block made afresh. D/.reserve keeps room on the disk, released when a
// commit finds it full.
class ServerMap : public Map
{
public:
	// Opens the world in savedir, creating the directory if needed, or
	// starts a new one there (with sector (0,0), which marks it valid) when
	// the directory holds nothing. A directory that does not yield a master
	// heightmap and sector (0,0) is left alone: the map then plays a fresh
	// world and never saves. MapDirectoryError when the directory cannot be
	// created, opened or locked (another server uses it). Map log lines go
	// to dout. A world without a seed takes seed, or a random one when none
	// is given; a world that has one keeps it, and a different seed given
	// is not applied (one WARNING line says so). In the store (storage), a
	// world of files found there is converted first; if the store cannot
	// take it (a full disk), the world is served from its files as before,
	// after one ERROR line. The file tree's storage never converts.
	explicit ServerMap(const std::string &savedir, std::ostream &dout = dout_server,
			std::optional<u64> seed = std::nullopt, MapStorage storage = MapStorage::STORE);
	// close(), then releases the directory.
	~ServerMap();

	// A loaded sector, else (with generate) one loaded from disk, else one
	// generated from the master heightmap (keeping any block files found
	// for it). Null without generate, or without a master heightmap;
	// FileNotGoodException when reading fails for want of resources.
	MapSector *getSector(v2s16 p, bool generate) override;
	// As Map::getBlock; a block generated here is recorded as terrain that
	// only needs saving, and its changed flag cleared: from then on the flag
	// stands for edits.
	MapBlock *getBlock(v3s16 p, bool generate) override;

	// Writes what changed (all without only_changed): the players' changed
	// blocks with their sectors' heightmaps, the master heightmap if it
	// changed, the other changed sector heightmaps and generated blocks;
	// then unloads the sectors with nothing left unsaved that have been idle
	// for over 600 s, or for over 30 s where they lie more than 8 sectors
	// (along X or Z) from every player's sector. Never throws for a file
	// that cannot be written: it logs one "ERROR: " line and keeps the flags
	// of what was not written. A save in slices that is running is
	// completed first.
	void save(bool only_changed) override;
	bool isSavingEnabled() const { return m_saving_enabled; }

	// The same save in slices, for a server that keeps serving meanwhile.
	// All but writeSaveSlice need the caller's lock of the map. A slice
	// holds at most this much, so that taking one under the lock is short.
	static constexpr size_t SAVE_SLICE_FILES_MAX = 64;
	static constexpr size_t SAVE_SLICE_BYTES_MAX = 1 << 20;
	struct SaveSlice;
	// Plans a save of what changed now; nothing when one is running.
	void beginSave(bool only_changed);
	// Fills slice with the bytes of the next few files and clears their
	// flags; false when the save is complete (it then logs and unloads).
	bool takeSaveSlice(SaveSlice &slice);
	// Writes the slice's files, and commits the save with its last slice.
	// Touches nothing but the slice, the directory and the store's writing
	// connection, so it may run on any thread without the map's lock, one
	// slice at a time.
	void writeSaveSlice(SaveSlice &slice) const;
	// Flags again what the slice could not write, and counts the rest.
	void endSaveSlice(const SaveSlice &slice);
	bool isSaving() const { return m_saving; }
	// The sectors the players are in, for the unloading at the end of a
	// save; none until set, so that every sector counts as far.
	void setPlayerSectors(std::vector<v2s16> sectors);

	// The last save, once: what the destructor does, for callers that need
	// the outcome. Logs "Server: saved map to D" or what failed. Later
	// calls return the same outcome and save nothing.
	FinalSave close();
	// Blocks in memory that differ from disk or were never saved.
	u32 countUnsavedBlocks();

	// One sector heightmap file, written whole or not at all;
	// FileNotGoodException when it cannot be written,
	// TargetInexistentException for a sector without heightmap.
	void saveSectorMeta(MapSector *sector);
	// FileNotGoodException when a file cannot be read whole;
	// SerializationError or VersionMismatchException for bad contents.
	void loadMasterHeightmap();
	// Loads a sector heightmap and every block file of the sector, unless
	// the sector is loaded already; false (and nothing loaded) when the
	// heightmap cannot be loaded. A block file that cannot be read is
	// quarantined and its block made afresh when it is asked for; when
	// reading fails for want of resources, nothing is loaded and the error
	// is thrown.
	bool loadSectorFull(v2s16 p);

	// Loading in two halves, for a server that reads sectors on another
	// thread: the files of a sector as read from disk, detached from the
	// map until installSector puts them in.
	struct SectorRead;
	// Reads the files (or rows) of sector p, with a connection of its own
	// when the world is in the store. Each reader is for one thread at a
	// time: read() touches nothing but what it fills and, reading only,
	// the disk, so it needs no lock of the map and may run while a save
	// writes the same sector. The map outlives its readers.
	class SectorReader
	{
	public:
		virtual ~SectorReader() = default;
		virtual void read(v2s16 p, SectorRead &read) = 0;
		// Only the sector's heightmap, into read's meta fields; true when
		// it read whole.
		virtual bool readHeightmap(v2s16 p, SectorRead &read) = 0;
	};
	std::unique_ptr<SectorReader> openSectorReader() const;
	// Reads sector p with the map's own reader, for the thread that holds
	// the map's lock.
	void readSector(v2s16 p, SectorRead &read) const;
	// Puts what was read into the map (caller's lock) and returns the
	// sector. A sector in memory already is newer than anything read: it is
	// returned as it is and the read is dropped. A sector whose heightmap
	// did not read is generated with generate, keeping the blocks read, and
	// is null without. Damaged files of the read are quarantined here.
	// FileNotGoodException when the read failed for want of resources:
	// nothing of it is then loaded.
	MapSector *installSector(SectorRead &read, bool generate);
	// False when nothing of sector p is on disk: it is neither among the
	// sectors found at opening nor saved since. Caller's lock.
	bool mayBeOnDisk(v2s16 p) const { return m_on_disk.count(p) != 0; }

	// The master heightmap (owned by the map); null before one is made.
	UnlimitedHeightmap *getMasterHeightmap() { return m_master_heightmap.get(); }
	// The seed every generated part of this world draws from.
	u64 getSeed() const { return m_seed; }
	MapStorage getStorage() const { return m_storage; }
	// The time of day (0..23999) the next save keeps; a save writes it
	// when it changed. Caller's lock.
	void setTimeOfDay(u16 time);
	// The time of day the world held when it was opened; nothing for a new
	// world, one saved without it, or one whose time does not read.
	std::optional<u16> getStoredTimeOfDay() const { return m_stored_time; }
	// Runs in the conversion of a world of files after every sector copied
	// into the store, with the count so far: a test stops it there.
	static void setConversionHook(std::function<void(u32 sectors)> hook);

	// Name helpers; the parsers throw InvalidFilenameException.
	static std::string getSectorSubDir(v2s16 pos);
	// The 4-character name of the file of the block at height y.
	static std::string getBlockFileName(s16 y);
	std::string getSectorDir(v2s16 pos) const;
	static v2s16 getSectorPos(const std::string &dirname);
	static v3s16 getBlockPos(const std::string &dirname, const std::string &filename);

	// One file of a save: what it is, then (once taken) its bytes, then
	// (once written) the outcome.
	struct SaveFile
	{
		// QUARANTINE moves a damaged row (of a block, or with y unused of a
		// sector heightmap when generated is set) aside in the store; its
		// name then says why the row is damaged.
		enum Kind { SEED, MASTER, SECTOR_META, SECTOR_TERRAIN, BLOCK, QUARANTINE, TIME_OF_DAY };
		Kind kind = BLOCK;
		v2s16 sector = v2s16(0, 0);
		s16 y = 0;               // of a block
		bool generated = false;  // a block as generated, never edited
		std::string dir;
		std::string name;
		std::vector<u8> data;
		int error = 0;           // errno of the failure; 0 once written
		const char *failed_step = "";
		std::string failure;     // the store's words for it, if any
		std::string path() const;
	};
	struct SaveSlice
	{
		std::vector<SaveFile> files;
		// The save ends with this slice: in the store, it commits.
		bool last = false;
		// A write found the disk full and the reserve was freed.
		bool reserve_released = false;
		// errno of a failed commit, and what failed; 0 once committed.
		int commit_error = 0;
		std::string commit_failure;
	};
	// What readSector found in a sector's directory.
	struct SectorRead
	{
		v2s16 pos = v2s16(0, 0);
		enum Meta { META_OK, META_MISSING, META_NOT_FILE, META_DAMAGED };
		Meta meta = META_MISSING;
		u8 meta_version = 0;
		std::vector<u8> meta_data; // the heightmap after its version byte
		// The terrain version stored for the sector; nothing when none
		// was, or it did not read.
		std::optional<TerrainVersion> terrain;
		struct Block
		{
			s16 y = 0;
			u8 version = 0;
			std::vector<u8> data;  // after the version byte; of known materials
		};
		std::vector<Block> blocks;
		std::vector<std::string> damaged;   // paths of block files that did not read
		std::vector<std::string> not_files; // paths of non-files named as block files
		std::vector<std::string> temps;     // names of temporaries a save left
		// Rows of the store that did not read: a block's height, or the
		// heightmap's when meta is META_DAMAGED; with why.
		struct DamagedRow
		{
			bool heightmap = false;
			s16 y = 0;
			std::string why;
		};
		std::vector<DamagedRow> damaged_rows;
		// Why reading failed for want of resources; empty when it did not.
		std::string transient;
	};

private:
	// What the directory's seed file held.
	enum class StoredSeed { FOUND, MISSING, DAMAGED, NOT_A_FILE };
	// Creates and locks the directory; true when it holds no world yet.
	bool openDirectory();
	// Loads the world of files in the directory (which holds one);
	// exceptions as the constructor describes.
	void loadFileTree(std::optional<u64> seed);
	// Loads the master heightmap and sector (0,0) of a world whose seed,
	// as stored, is read, and takes it up; seed is the one given.
	void loadWorld(StoredSeed stored, std::optional<u64> seed);

	// The store's side (servermap_store.cpp). Opens the store, converting a
	// world of files into it first; true when a world was loaded, false
	// when the store holds none yet (a new world is to be made).
	// Exceptions as loading a world of files throws, and MapDirectoryError
	// when the store cannot be opened.
	bool openStore(bool empty, std::optional<u64> seed);
	// Copies the world of files, whose master heightmap file holds master,
	// into the store in one transaction; throws
	// what reading it throws, and MapDirectoryError when it cannot commit.
	void convertFileTree(const std::vector<u8> &master);
	// Puts the files of sector p into batch, unless status already failed,
	// and logs those that do not read; the count of blocks put, and
	// status the first put's that failed.
	u32 carrySectorFiles(WorldStore::Batch &batch, v2s16 p, StoreStatus &status);
	// Moves what a conversion copied into CONVERTED_FILES_DIR_NAME.
	void moveConvertedFilesAside();
	// The sectors in the store, into m_on_disk.
	void listSectorsInStore();
	StoredSeed readStoredSeed(u64 &seed);
	// The master heightmap row; as loadMasterHeightmap.
	void loadMasterHeightmapRow();
	// The master heightmap file's bytes, as far as its format goes;
	// exceptions as loadMasterHeightmap.
	std::vector<u8> readMasterHeightmapFile();
	// Makes the master heightmap from the bytes of its file or row.
	void loadMasterHeightmapFrom(const std::vector<u8> &file, const char *error);
	void writeSliceToStore(SaveSlice &slice) const;
	// Makes RESERVE_FILE_NAME unless it is there, or the disk has less
	// than free_min bytes free; whether it is there now. releaseReserve
	// frees it when a write finds the disk full (writer's thread) and says
	// whether it did.
	bool makeReserve(u64 free_min = 0);
	bool releaseReserve() const;
	// Damaged rows of an installed read: logged, and queued to be moved
	// into the quarantine table by the next save.
	void quarantineRows(const SectorRead &read);
	// The file tree's reading of sector p, and a reader that does it.
	void readSectorFiles(v2s16 p, SectorRead &read) const;
	std::unique_ptr<SectorReader> openFileTreeReader() const;
	// Reads the seed file into seed when it is whole; touches nothing.
	// TransientReadError when it cannot be read for want of resources.
	StoredSeed readSeed(u64 &seed);
	// Once the world has loaded: says what became of the stored seed and of
	// the one given, moves a damaged file aside, and flags a seed that the
	// world did not have for writing.
	void adoptSeed(StoredSeed stored, std::optional<u64> given);
	// The sector heightmap file of p; FileNotGoodException when it cannot
	// be read whole.
	std::unique_ptr<FixedHeightmap> readSectorHeightmap(v2s16 p);
	// Makes sector p afresh from the master heightmap, which must exist,
	// with its blocks in terrain version, and inserts it.
	MapSector *generateSector(v2s16 p, TerrainVersion version);
	// The sectors in the directory's listing at opening.
	void listSectorsOnDisk();
	// Makes a new sector heightmap keep the points it shares with the
	// neighbours that exist, loaded or on disk, so that their terrain
	// goes on without a seam and their heights never change.
	void keepNeighbourEdges(FixedHeightmap &heightmap, v2s16 p);
	void quarantine(const std::string &path, const char *kind, const char *outcome);
	// Logs once that path is no regular file, and never writes there.
	void reportNotAFile(const std::string &path);

	bool isGenerated(v3s16 p) const;
	void forgetGenerated(v3s16 p);
	bool isUnsaved(MapBlock *block) const;
	bool anySectorMetaChanged();
	void unloadSector(v2s16 p);
	bool isNearPlayer(v2s16 p) const;
	u32 unloadIdleSectors();

	// Saving: a planned file is prepared (bytes taken, flags cleared) under
	// the lock, written, and restored (flags set again) if it failed.
	void planSave(bool only_changed);
	bool prepare(SaveFile &f);
	void prepareSeed(SaveFile &f);
	void prepareTimeOfDay(SaveFile &f);
	// The time of day of the world being loaded, from its row or file.
	std::optional<u16> readStoredTimeOfDay();
	void prepareMaster(SaveFile &f);
	void prepareSectorMeta(SaveFile &f, MapSector *sector);
	void prepareSectorTerrain(SaveFile &f, MapSector *sector);
	void prepareBlock(SaveFile &f, MapBlock *block);
	void restore(const SaveFile &f);
	void finishSave();
	// Writes one prepared file; FileNotGoodException(error) on failure.
	void saveOne(SaveFile &f, const char *error);

	// Per map: where the world is kept and, in the store, the connection
	// that saves write through (the writer's thread's while a slice is
	// written, see writeSaveSlice) with its open transaction.
	MapStorage m_storage;
	struct StoreWriter
	{
		std::unique_ptr<WorldStore> store;
		// Declared after the store, so that it ends first.
		std::optional<WorldStore::Batch> batch;
	};
	std::unique_ptr<StoreWriter> m_writer;
	// The reader of the thread that holds the map's lock.
	std::unique_ptr<SectorReader> m_reader;
	// Damaged rows to move into the quarantine table, with why: (false,
	// block position) or (true, (X, 0, Z)) for a sector heightmap.
	std::map<std::pair<bool, v3s16>, std::string> m_quarantine;
	// A save used the reserve, which is not there until made again.
	bool m_reserve_used = false;

	std::unique_ptr<UnlimitedHeightmap> m_master_heightmap;
	// The master heightmap differs from its file.
	bool m_master_changed = false;
	u64 m_seed = 0;
	// The seed is not in its file yet.
	bool m_seed_changed = false;
	u16 m_time_of_day = 0;
	// The time of day differs from what was last saved.
	bool m_time_changed = false;
	std::optional<u16> m_stored_time;
	std::string m_savedir;
	bool m_saving_enabled = false;
	// The directory did not load: nothing in it is renamed or written.
	bool m_left_alone = false;
	// The locked D/.lock, or -1.
	int m_lock_fd = -1;
	bool m_closed = false;
	FinalSave m_final_save;

	// Sector position -> Y of its blocks that are as generated and not yet
	// saved.
	std::map<v2s16, std::set<s16>> m_generated;
	// Paths of things that are not regular files where a map file belongs
	// (and of damaged files that could not be moved aside): never written.
	std::set<std::string> m_not_files;
	// Sectors that may have files on disk: those listed at opening and
	// every one a save has written to since (or tried to).
	std::set<v2s16> m_on_disk;
	// Where the players are, by sector (setPlayerSectors).
	std::vector<v2s16> m_player_sectors;

	// The save that is running, if m_saving.
	struct SaveProgress
	{
		bool only_changed = true;
		std::vector<SaveFile> plan;
		size_t next = 0;
		u32 slices = 0;
		u32 metas_written = 0;
		u32 blocks_written = 0;
		u32 files_failed = 0;
		u32 blocks_failed = 0;
		std::string first_failed;
		const char *first_step = "";
		int first_error = 0;
		// The store's words for the first failure; empty for a file.
		std::string first_message;
		// Written but not yet committed (the store's slices before the
		// last): flagged again when the commit fails.
		std::vector<SaveFile> pending;
		bool any_taken = false;
		bool last_taken = false;
		// A write of this save found the disk full and freed the reserve:
		// the save is made again at once.
		bool reserve_released = false;
	};
	bool m_saving = false;
	SaveProgress m_save;
};
