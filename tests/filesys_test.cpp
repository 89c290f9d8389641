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

std::string read_file(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	std::stringstream ss;
	ss << is.rdbuf();
	return ss.str();
}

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
	EXPECT_EQ(std::filesystem::status(tmp / "a").permissions() & std::filesystem::perms::others_write,
			std::filesystem::perms::none);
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
	std::sort(list.begin(), list.end(),
			[](const fs::DirListNode &a, const fs::DirListNode &b) { return a.name < b.name; });
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].name, "00010002");
	EXPECT_TRUE(list[0].dir);
	EXPECT_EQ(list[1].name, "0005");
	EXPECT_FALSE(list[1].dir);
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

	for (const char *data : {"first", "second"}) {
		ASSERT_TRUE(fs::WriteTempFile(path, data, strlen(data)));
		EXPECT_EQ(read_file(temp), data);
		ASSERT_TRUE(fs::SyncFileSystem(tmp.path()));
		ASSERT_TRUE(fs::CommitTempFile(path));
		EXPECT_EQ(read_file(path), data);
		EXPECT_FALSE(fs::PathExists(temp));
	}
	EXPECT_FALSE(fs::SyncFileSystem(tmp / "missing"));

	// A full disk: the temporary goes, the file stays.
	std::filesystem::create_symlink("/dev/full", temp);
	EXPECT_FALSE(fs::WriteTempFile(path, "third", 5));
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_FALSE(std::filesystem::is_symlink(temp));
	EXPECT_EQ(read_file(path), "second");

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

TEST(Filesys, RemoveTempFilesTakesOnlyTemporaries)
{
	TempDir tmp;
	for (const char *name : {".0005.tmp", ".heightmap.tmp", "0005", ".tmp", "x.tmp", ".keep"})
		touch(tmp / name);
	fs::CreateDir(tmp / ".dir.tmp");
	EXPECT_EQ(fs::RemoveTempFiles(tmp.path()), 2u);
	for (const char *name : {"0005", ".tmp", "x.tmp", ".keep", ".dir.tmp"})
		EXPECT_TRUE(fs::PathExists(tmp / name)) << name;
	EXPECT_FALSE(fs::PathExists(tmp / ".0005.tmp"));
	EXPECT_EQ(fs::RemoveTempFiles(tmp / "missing"), 0u);
}
