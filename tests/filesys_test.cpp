/*
 * Checks the fs helpers against real files: the tests set up files, links, pipes and directories
 * in a TempDir, call a helper, then compare both its answer and what is left on disk. Within a
 * test the steps build on each other, so a later check may depend on what an earlier one left
 * behind. Replacing a file runs through WriteTempFile, SyncPath, CommitTempFile and SyncPath on
 * the directory, with DiscardTempFile as the way out before a commit. Where errno is checked, it
 * is read straight after the failing call, before another call can change it.
 */
#include "filesys.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using testutil::TempDir;

namespace
{

// A file that cannot be opened reads as an empty string, so only a comparison with non-empty text
// also proves that the file exists.
std::string read_file(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	std::stringstream ss;
	ss << is.rdbuf();
	return ss.str();
}

// Empties a file that already exists; a failure goes unreported.
void touch(const std::string &path)
{
	std::ofstream os(path);
}

} // namespace

TEST(Filesys, CreateDirAndPathExists)
{
	TempDir tmp;
	EXPECT_TRUE(fs::CreateDir(tmp / "a"));
	EXPECT_TRUE(std::filesystem::is_directory(tmp / "a"));
	// The mask keeps only the write bit for others: 0755 leaves nothing, 0777 would leave 0002.
	EXPECT_EQ(std::filesystem::status(tmp / "a").permissions() & std::filesystem::perms::others_write,
			std::filesystem::perms::none);
	// A directory that already exists counts as success; a missing parent, below, is not created
	// along the way.
	EXPECT_TRUE(fs::CreateDir(tmp / "a"));
	EXPECT_FALSE(fs::CreateDir(tmp / "missing/b"));

	touch(tmp / "file");
	EXPECT_TRUE(fs::PathExists(tmp / "file"));
	EXPECT_TRUE(fs::PathExists(tmp / "a"));
	EXPECT_FALSE(fs::PathExists(tmp / "missing"));
	EXPECT_FALSE(fs::CreateDir(tmp / "file/b"));
}

TEST(Filesys, ListingHidesDotEntries)
{
	TempDir tmp;
	touch(tmp / "0005");
	touch(tmp / ".0006.tmp");
	touch(tmp / ".hidden");
	fs::CreateDir(tmp / "00010002");
	std::vector<fs::DirListNode> list = fs::GetDirListing(tmp.path());
	// Sorted so that the checks do not depend on the order of the listing; "00010002" comes before
	// "0005" because '1' < '5' at the fourth character.
	std::sort(list.begin(), list.end(),
			[](const fs::DirListNode &a, const fs::DirListNode &b) { return a.name < b.name; });
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].name, "00010002");
	EXPECT_TRUE(list[0].dir);
	EXPECT_EQ(list[1].name, "0005");
	EXPECT_FALSE(list[1].dir);
	// An empty list also stands for failure here; ListDir is the call that tells the two apart.
	EXPECT_TRUE(fs::GetDirListing(tmp / "missing").empty());
	EXPECT_TRUE(fs::GetDirListing(tmp / "0005").empty());
}

TEST(Filesys, TempFilesReplaceWholeOrNotAtAll)
{
	TempDir tmp;
	std::string path = tmp / "0005";
	std::string temp = tmp / ".0005.tmp";
	EXPECT_EQ(fs::TempPath(path), temp);
	EXPECT_EQ(fs::TempPath("name"), ".name.tmp");

	// The first round creates the file, the second replaces it, reusing the same temporary name.
	for (const char *data : {"first", "second"}) {
		ASSERT_TRUE(fs::WriteTempFile(path, data, strlen(data)));
		EXPECT_EQ(read_file(temp), data);
		// The contents are synced before the rename and the directory after it, so that the new
		// name never reaches the disk ahead of its data.
		ASSERT_TRUE(fs::SyncPath(fs::TempPath(path)));
		ASSERT_TRUE(fs::CommitTempFile(path));
		ASSERT_TRUE(fs::SyncPath(tmp.path()));
		EXPECT_EQ(read_file(path), data);
		EXPECT_FALSE(fs::PathExists(temp));
	}
	EXPECT_FALSE(fs::SyncPath(tmp / "missing"));

	// What is left at the temporary's name is replaced, never written
	// through: a link to a device, a named pipe.
	std::filesystem::create_symlink("/dev/full", temp);
	// Every write to /dev/full fails for lack of space, so success shows that the link was not
	// followed.
	EXPECT_TRUE(fs::WriteTempFile(path, "third", 5));
	EXPECT_FALSE(std::filesystem::is_symlink(temp));
	EXPECT_EQ(read_file(temp), "third");
	fs::DiscardTempFile(path);
	ASSERT_EQ(mkfifo(temp.c_str(), 0666), 0);
	EXPECT_TRUE(fs::WriteTempFile(path, "third", 5));
	EXPECT_TRUE(std::filesystem::is_regular_file(temp));
	fs::DiscardTempFile(path);
	// Neither discarded temporary touched the file committed by the loop.
	EXPECT_EQ(read_file(path), "second");

	// A directory at the temporary's name: nothing is written.
	std::filesystem::create_directory(temp);
	EXPECT_FALSE(fs::WriteTempFile(path, "third", 5));
	// Frees the name again, which the last write of this test needs.
	std::filesystem::remove(temp);

	// A directory where the file is: the rename fails, the temporary goes.
	std::filesystem::create_directory(tmp / "0006");
	ASSERT_TRUE(fs::WriteTempFile(tmp / "0006", "x", 1));
	EXPECT_FALSE(fs::CommitTempFile(tmp / "0006"));
	EXPECT_FALSE(fs::PathExists(tmp / ".0006.tmp"));
	EXPECT_TRUE(std::filesystem::is_directory(tmp / "0006"));

	EXPECT_FALSE(fs::WriteTempFile(tmp / "missing/0005", "x", 1));
	EXPECT_EQ(errno, ENOENT);
	ASSERT_TRUE(fs::WriteTempFile(path, "fourth", 6));
	fs::DiscardTempFile(path);
	EXPECT_FALSE(fs::PathExists(temp));
	EXPECT_EQ(read_file(path), "second");
}

TEST(Filesys, ReadsOnlyRegularFiles)
{
	TempDir tmp;
	std::vector<uint8_t> data;
	{
		std::ofstream os(tmp / "file", std::ios::binary);
		os << "abc";
	}
	ASSERT_EQ(fs::ReadRegularFile(tmp / "file", data, 3), fs::READ_OK);
	EXPECT_EQ(std::string(data.begin(), data.end()), "abc");
	std::filesystem::create_symlink(tmp / "file", tmp / "link");
	EXPECT_EQ(fs::ReadRegularFile(tmp / "link", data, 3), fs::READ_OK);
	EXPECT_EQ(fs::ReadRegularFile(tmp / "missing", data, 3), fs::READ_MISSING);
	// A path that runs through a regular file counts as missing, not as an error of its own.
	EXPECT_EQ(fs::ReadRegularFile(tmp / "file/x", data, 3), fs::READ_MISSING);
	// The buffer held "abc" from the reads before, so a failed read must have cleared it.
	EXPECT_TRUE(data.empty());
	fs::CreateDir(tmp / "dir");
	EXPECT_EQ(fs::ReadRegularFile(tmp / "dir", data, 3), fs::READ_NOT_FILE);
	// Nobody writes to the pipe: opening it for reading would wait forever.
	ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0666), 0);
	EXPECT_EQ(fs::ReadRegularFile(tmp / "pipe", data, 3), fs::READ_NOT_FILE);
	EXPECT_EQ(fs::ReadRegularFile("/dev/null", data, 3), fs::READ_NOT_FILE);
}

// A file longer than the reader allows is refused before any of it is
// read; a header read takes only the head, and tells the whole length.
TEST(Filesys, ReadsNoMoreThanAllowed)
{
	TempDir tmp;
	const std::string path = tmp / "file";
	{
		std::ofstream os(path, std::ios::binary);
		os << "abcdef";
	}
	std::vector<uint8_t> data;
	// The limit is inclusive: six bytes pass with 6 and are refused with 5.
	EXPECT_EQ(fs::ReadRegularFile(path, data, 6), fs::READ_OK);
	EXPECT_EQ(std::string(data.begin(), data.end()), "abcdef");
	EXPECT_EQ(fs::ReadRegularFile(path, data, 5), fs::READ_TOO_LONG);
	EXPECT_TRUE(data.empty());
	// Zero is a real limit, not a way to ask for no limit.
	EXPECT_EQ(fs::ReadRegularFile(path, data, 0), fs::READ_TOO_LONG);

	uint64_t size = 0;
	ASSERT_EQ(fs::ReadFileHead(path, data, 2, size), fs::READ_OK);
	EXPECT_EQ(std::string(data.begin(), data.end()), "ab");
	EXPECT_EQ(size, 6u);
	// A head longer than the file yields just the file's six bytes.
	ASSERT_EQ(fs::ReadFileHead(path, data, 10, size), fs::READ_OK);
	EXPECT_EQ(data.size(), 6u);
	EXPECT_EQ(fs::ReadFileHead(tmp / "missing", data, 2, size), fs::READ_MISSING);

	// Sparse, so it costs the disk nothing; read whole, it would cost the
	// reader a gigabyte.
	std::filesystem::resize_file(path, uint64_t(1) << 30);
	EXPECT_EQ(fs::ReadRegularFile(path, data, 1 << 20), fs::READ_TOO_LONG);
	// Growing the file kept its first bytes, so the head is still "abc".
	ASSERT_EQ(fs::ReadFileHead(path, data, 3, size), fs::READ_OK);
	EXPECT_EQ(std::string(data.begin(), data.end()), "abc");
	EXPECT_EQ(size, uint64_t(1) << 30);
}

TEST(Filesys, QuarantineKeepsEveryDamagedCopy)
{
	TempDir tmp;
	for (const char *contents : {"one", "two"}) {
		// The unnamed stream is closed at the end of this statement, so the contents are in the
		// file before it is moved.
		std::ofstream(tmp / "0005") << contents;
		std::string moved = fs::QuarantineFile(tmp / "0005");
		// "one" finds the plain suffix free; "two" finds it taken and gets the number 2.
		EXPECT_EQ(moved, tmp / (contents[0] == 'o' ? "0005.damaged" : "0005.damaged.2"));
		EXPECT_EQ(read_file(moved), contents);
	}
	EXPECT_FALSE(fs::PathExists(tmp / "0005"));
	EXPECT_EQ(fs::QuarantineFile(tmp / "0005"), "");
}

TEST(Filesys, CreateDirRefusesWhatIsNoDirectory)
{
	TempDir tmp;
	touch(tmp / "file");
	EXPECT_FALSE(fs::CreateDir(tmp / "file"));
	EXPECT_EQ(errno, ENOTDIR);
	// A link that leads nowhere: mkdir says it exists, but nothing can go in.
	std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
	EXPECT_FALSE(fs::CreateDir(tmp / "dangling"));
	std::filesystem::create_directory(tmp / "real");
	std::filesystem::create_symlink(tmp / "real", tmp / "good");
	// A link that leads to a directory is as good as the directory itself.
	EXPECT_TRUE(fs::CreateDir(tmp / "good"));
	std::vector<fs::DirListNode> listing;
	EXPECT_TRUE(fs::ListDir(tmp / "real", listing));
	EXPECT_FALSE(fs::ListDir(tmp / "file", listing));
}

TEST(Filesys, RemoveTempFilesTakesOnlyTemporaries)
{
	TempDir tmp;
	// Only the first two have the leading dot, the suffix and something between them; ".tmp" has
	// no middle, "x.tmp" no dot, ".keep" no suffix.
	for (const char *name : {".0005.tmp", ".heightmap.tmp", "0005", ".tmp", "x.tmp", ".keep"})
		touch(tmp / name);
	// The name matches, but a directory is neither removed nor counted.
	fs::CreateDir(tmp / ".dir.tmp");
	EXPECT_EQ(fs::RemoveTempFiles(tmp.path()), 2u);
	for (const char *name : {"0005", ".tmp", "x.tmp", ".keep", ".dir.tmp"})
		EXPECT_TRUE(fs::PathExists(tmp / name)) << name;
	EXPECT_FALSE(fs::PathExists(tmp / ".0005.tmp"));
	EXPECT_EQ(fs::RemoveTempFiles(tmp / "missing"), 0u);
}
