// Backups and exports of a world store, through a connection of their own.

#include "worldbackup.h"

#include "bytes.h"
#include "filesys.h"
#include "mapblock.h"
#include "progresslines.h"
#include "servermap.h"
#include "worldstore.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace
{

// Pages the backup copies in one step: 4 MB at SQLite's page size. A step
// holds no lock a writer waits for (the store is in WAL mode); the steps are
// there to show progress and to keep the copy's page cache small.
const int BACKUP_PAGES_PER_STEP = 1024;
// Work smaller than this is done without progress lines: pages of the
// backup (about 100 MB), rows of the export.
const int BACKUP_PROGRESS_MIN_PAGES = 25600;
const size_t EXPORT_PROGRESS_MIN_ROWS = 2000;
// The longest master heightmap row an export reads: about 230,000
// sectors' tiles. Its format has no length of its own short of the tile
// list, and the row's frame states its size before anything is allocated.
const size_t MASTER_ROW_MAX_BYTES = 256u << 20;

WorldCopyResult failure(const std::string &line)
{
	return WorldCopyResult{false, "ERROR: " + line};
}

std::string errno_text(int error)
{
	return strerror(error);
}

// The store of map_dir, only when there is one: a copy never creates one
// where a world in the file tree waits for its conversion. Null with why
// when there is none or it cannot be opened.
std::unique_ptr<WorldStore> open_existing_store(const std::string &map_dir, std::string &why)
{
	std::string path = map_dir + "/" + WORLD_STORE_FILE_NAME;
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		why = errno == ENOENT ? "there is no world store " + path +
				" (a world in the file tree is converted to one by the first server that opens it)"
				: path + ": " + errno_text(errno);
		return nullptr;
	}
	// An empty file would be taken for a new store and given tables.
	if (!S_ISREG(st.st_mode) || st.st_size == 0) {
		why = path + " holds no world store";
		return nullptr;
	}
	StoreStatus status;
	std::unique_ptr<WorldStore> store = WorldStore::open(map_dir, status);
	if (store == nullptr)
		why = status.message;
	return store;
}

bool same_file(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
			sa.st_ino == sb.st_ino;
}

// The files SQLite may keep beside a database file at path.
const char *const SIDE_FILE_SUFFIXES[] = {"-journal", "-wal", "-shm"};

void remove_database_file(const std::string &path)
{
	unlink(path.c_str());
	for (const char *suffix : SIDE_FILE_SUFFIXES)
		unlink((path + suffix).c_str());
}

std::string directory_of(const std::string &path)
{
	std::string dir = std::filesystem::path(path).parent_path().string();
	return dir.empty() ? "." : dir;
}

// Why file may not receive the store's backup, or "".
std::string unfit_target(const WorldStore &store, const std::string &file)
{
	if (same_file(file, store.path()))
		return file + " is the world store itself";
	for (const char *suffix : SIDE_FILE_SUFFIXES) {
		if (same_file(file, store.path() + suffix))
			return file + " is a file of the world store itself";
	}
	return "";
}

std::string megabytes(u64 bytes)
{
	char text[32];
	snprintf(text, sizeof(text), "%.1f MB", (double)bytes / 1e6);
	return text;
}

} // namespace

WorldCopyResult backup_world(const std::string &map_dir, const std::string &file,
		std::ostream &progress)
{
	const std::string failed = "Could not back up the world in " + map_dir + " to " + file + ": ";
	std::string why;
	std::unique_ptr<WorldStore> store = open_existing_store(map_dir, why);
	if (store == nullptr)
		return failure(failed + why);
	why = unfit_target(*store, file);
	if (!why.empty())
		return failure(failed + why);

	// A backup cut short before leaves its temporary, which is made afresh.
	const std::string temp = fs::TempPath(file);
	remove_database_file(temp);
	// Made here rather than by SQLite, which on a file system it may not
	// write falls back to opening for reading and reports that the file
	// is missing. An empty file is an empty database to it.
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0)
		return failure(failed + temp + ": cannot create: " + errno_text(errno));
	close(fd);
	std::unique_ptr<ProgressLines> lines;
	StoreStatus status = store->copyTo(temp, BACKUP_PAGES_PER_STEP, [&](int copied, int total) {
		if (lines == nullptr)
			lines.reset(new ProgressLines(progress, "Backup", "pages", (u64)total,
					BACKUP_PROGRESS_MIN_PAGES));
		lines->update((u64)copied);
	});
	store.reset();
	if (!status.ok()) {
		remove_database_file(temp);
		return failure(failed + status.message);
	}
	// The copy's own commit flushed it; this flush makes that certain
	// whatever SQLite was built with, before the name points at it.
	struct stat st;
	if (!fs::SyncPath(temp) || stat(temp.c_str(), &st) != 0) {
		int error = errno;
		remove_database_file(temp);
		return failure(failed + temp + ": cannot flush: " + errno_text(error));
	}
	if (!fs::CommitTempFile(file)) {
		int error = errno;
		remove_database_file(temp);
		return failure(failed + "cannot rename " + temp + " to " + file + ": " + errno_text(error));
	}
	// The rename is the backup's commit; it reaches the disk with the
	// directory.
	if (!fs::SyncPath(directory_of(file)))
		return failure(failed + directory_of(file) + ": cannot flush: " + errno_text(errno));
	return WorldCopyResult{true, "Backed up the world in " + map_dir + " to " + file + " (" +
			megabytes((u64)st.st_size) + ")"};
}

namespace
{

// The export of one snapshot of a store into a directory of the file tree.
class Export
{
public:
	Export(WorldStore &store, const std::string &dir, std::ostream &progress)
		: m_store(store), m_dir(dir), m_progress(progress)
	{
	}
	// Writes every row; "" when everything that could be read was written,
	// else why the export stopped.
	std::string run();
	u32 blocks() const { return m_blocks; }
	u32 heightmaps() const { return m_heightmaps; }
	bool masterWritten() const { return m_master; }
	bool seedWritten() const { return m_seed; }
	u32 leftOut() const { return m_left_out; }

private:
	// The row's bytes into path; false with m_error set when it cannot be
	// written. A row that does not read is named and counted instead.
	bool exportRow(const StoreRead &row, const std::string &dir, const std::string &name,
			bool &written);
	bool makeSectorDir(v2s16 p, std::string &path);
	bool writeFile(const std::string &path, const std::vector<u8> &bytes);
	bool flush();

	WorldStore &m_store;
	std::string m_dir;
	std::ostream &m_progress;
	std::string m_error;
	u32 m_blocks = 0;
	u32 m_heightmaps = 0;
	bool m_master = false;
	bool m_seed = false;
	u32 m_left_out = 0;
};

bool Export::writeFile(const std::string &path, const std::vector<u8> &bytes)
{
	if (fs::WriteTempFile(path, bytes.data(), bytes.size()) && fs::CommitTempFile(path))
		return true;
	m_error = path + ": cannot write: " + errno_text(errno);
	return false;
}

bool Export::makeSectorDir(v2s16 p, std::string &path)
{
	path = m_dir + "/sectors/" + ServerMap::getSectorSubDir(p);
	if (fs::CreateDir(m_dir + "/sectors") && fs::CreateDir(path))
		return true;
	m_error = path + ": cannot create the directory: " + errno_text(errno);
	return false;
}

bool Export::exportRow(const StoreRead &row, const std::string &dir, const std::string &name,
		bool &written)
{
	written = false;
	switch (row.status) {
	case StoreRead::MISSING:
		return true;
	case StoreRead::FAILED:
		m_error = row.error.message;
		return false;
	case StoreRead::DAMAGED:
		m_progress << "WARNING: Left out of the export: " << row.error.message << std::endl;
		m_left_out++;
		return true;
	case StoreRead::FOUND:
		break;
	}
	written = writeFile(dir + "/" + name, row.bytes);
	return written;
}

// Everything written so far reaches the disk: the file system's flush,
// since fsync of each of thousands of small files costs ten times as much.
bool Export::flush()
{
	int fd = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool ok = fd >= 0 && syncfs(fd) == 0;
	int error = errno;
	if (fd >= 0)
		close(fd);
	if (!ok)
		m_error = m_dir + ": cannot flush: " + errno_text(error);
	return ok;
}

std::string Export::run()
{
	std::vector<v3s16> blocks;
	std::vector<v2s16> sectors;
	StoreStatus status = m_store.listRows(blocks, sectors);
	if (!status.ok())
		return status.message;
	const size_t block_max = 1 + MapBlock::serializedLength(SER_FMT_VER_HIGHEST);
	const size_t heightmap_max =
			1 + FixedHeightmap::serializedLength(SER_FMT_VER_HIGHEST, SECTOR_HEIGHTMAP_SIZE);
	ProgressLines lines(m_progress, "Export", "rows", blocks.size() + sectors.size(),
			EXPORT_PROGRESS_MIN_ROWS);
	u64 done = 0;
	std::string path;
	bool written = false;
	for (v2s16 p : sectors) {
		StoreRead row = m_store.readSectorHeightmap(p, heightmap_max);
		if (row.status == StoreRead::FOUND && !makeSectorDir(p, path))
			return m_error;
		if (!exportRow(row, path, SECTOR_HEIGHTMAP_NAME, written))
			return m_error;
		m_heightmaps += written;
		lines.update(++done);
	}
	for (v3s16 p : blocks) {
		StoreRead row = m_store.readBlock(p, block_max);
		if (row.status == StoreRead::FOUND && !makeSectorDir(v2s16(p.X, p.Z), path))
			return m_error;
		if (!exportRow(row, path, ServerMap::getBlockFileName(p.Y), written))
			return m_error;
		m_blocks += written;
		lines.update(++done);
	}

	u64 seed = 0;
	StoreStatus seed_error;
	switch (m_store.readMeta(WorldMeta::SEED, seed, &seed_error)) {
	case StoreRead::FOUND: {
		std::vector<u8> file(SEED_FILE_SIZE);
		file[0] = SEED_FILE_VERSION;
		writeU64(&file[1], seed);
		if (!writeFile(m_dir + "/" + SEED_FILE_NAME, file))
			return m_error;
		m_seed = true;
		break;
	}
	case StoreRead::MISSING:
		break;
	case StoreRead::DAMAGED:
		m_progress << "WARNING: Left out of the export: " << seed_error.message << std::endl;
		m_left_out++;
		break;
	case StoreRead::FAILED:
		return seed_error.message;
	}

	// Last, and only once the rest is on the disk: a directory without it is
	// not taken for a world.
	if (!flush())
		return m_error;
	if (!exportRow(m_store.readMasterHeightmap(MASTER_ROW_MAX_BYTES), m_dir, MASTER_HEIGHTMAP_NAME,
			m_master))
		return m_error;
	if (!flush())
		return m_error;
	return "";
}

// Why dir cannot take an export, or "" once it is there and empty.
std::string prepare_export_dir(const std::string &dir)
{
	std::error_code ec;
	if (!std::filesystem::exists(dir, ec)) {
		if (!fs::CreateDir(dir))
			return dir + ": cannot create the directory: " + errno_text(errno);
		return "";
	}
	if (!std::filesystem::is_directory(dir, ec))
		return dir + " is not a directory";
	if (!std::filesystem::is_empty(dir, ec) || ec)
		return dir + " is not empty: an export goes into an empty or a new directory";
	return "";
}

} // namespace

WorldCopyResult export_world(const std::string &map_dir, const std::string &dir,
		std::ostream &progress)
{
	const std::string failed = "Could not export the world in " + map_dir + " to " + dir + ": ";
	std::string why;
	std::unique_ptr<WorldStore> store = open_existing_store(map_dir, why);
	if (store == nullptr)
		return failure(failed + why);
	why = prepare_export_dir(dir);
	if (!why.empty())
		return failure(failed + why);
	StoreStatus status = store->beginSnapshot();
	if (!status.ok())
		return failure(failed + status.message);
	Export e(*store, dir, progress);
	why = e.run();
	store->endSnapshot();
	if (!why.empty())
		return failure(failed + why + " (what was written so far stays in " + dir + ")");
	std::string what = std::to_string(e.blocks()) + " blocks, " + std::to_string(e.heightmaps()) +
			" sector heightmaps, " + (e.masterWritten() ? "the master heightmap" : "no master heightmap") +
			" and " + (e.seedWritten() ? "the seed" : "no seed");
	if (e.leftOut() != 0) {
		return failure("The export of the world in " + map_dir + " to " + dir + " left out " +
				std::to_string(e.leftOut()) + " damaged rows, named above; it holds " + what);
	}
	return WorldCopyResult{true, "Exported the world in " + map_dir + " to " + dir + ": " + what};
}
