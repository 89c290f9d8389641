// The ban file: what its text holds, a list written and read back, and a
// file that cannot be read, which is never overwritten.

#include "bans.h"

#include "filesys.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

TEST(Bans, TextIsReadAsNames)
{
	struct Case
	{
		const char *text;
		std::set<std::string> names;
	} cases[] = {
		{"", {}},
		{"bob\n", {"bob"}},
		{"bob", {"bob"}},                              // no line end at the end
		{"bob\r\nann\r\n", {"ann", "bob"}},            // written elsewhere
		{"\n\nbob\n\n", {"bob"}},                      // empty lines
		{"bob\nbob\n", {"bob"}},                       // twice
		{"two words\n", {"two words"}},                // a name may hold a space
		{"Bob\nbob\n", {"Bob", "bob"}},                // exactly as written
		{"0123456789012345678\n", {"0123456789012345678"}}, // 19 bytes
		{"01234567890123456789\nann\n", {"ann"}},      // 20: no player's name
		{"a\tb\nann\x7f\nann\n", {"ann"}},             // control characters
		{"\xc3\xa9mile\n", {"\xc3\xa9mile"}},          // UTF-8 as it is
	};
	for (const Case &c : cases)
		EXPECT_EQ(parseBanList(c.text), c.names) << c.text;
}

TEST(Bans, AddedAndRemovedNamesAreReadBack)
{
	testutil::TempDir dir;
	const std::string path = dir / BAN_FILE_NAME;
	{
		BanList bans(path);
		EXPECT_TRUE(bans.names().empty());
		EXPECT_FALSE(bans.loadError());
		EXPECT_TRUE(bans.add("bob").changed);
		EXPECT_TRUE(bans.add("ann").changed);
		BanList::Change again = bans.add("bob");
		EXPECT_FALSE(again.changed);
		EXPECT_FALSE(again.error);
		EXPECT_FALSE(bans.remove("eve").changed);
	}
	EXPECT_EQ(read_file(path), "ann\nbob\n");
	EXPECT_FALSE(fs::PathExists(fs::TempPath(path)));
	{
		BanList bans(path);
		EXPECT_TRUE(bans.contains("bob"));
		EXPECT_FALSE(bans.contains("Bob"));
		EXPECT_TRUE(bans.remove("bob").changed);
	}
	EXPECT_EQ(BanList(path).names(), std::set<std::string>{"ann"});
}

TEST(Bans, FileThatCannotBeReadIsNeverReplaced)
{
	testutil::TempDir dir;
	// A directory where the file should be, and a file too long to be one.
	const std::string in_the_way = dir / "dir";
	std::filesystem::create_directory(in_the_way);
	const std::string too_long = dir / "long";
	std::string text(BAN_FILE_SIZE_MAX + 1, 'a');
	std::ofstream(too_long, std::ios::binary) << text;
	for (const std::string &path : {in_the_way, too_long}) {
		BanList bans(path);
		ASSERT_TRUE(bans.loadError()) << path;
		BanList::Change change = bans.add("bob");
		EXPECT_FALSE(change.changed);
		ASSERT_TRUE(change.error);
		EXPECT_FALSE(bans.contains("bob"));
	}
	EXPECT_TRUE(std::filesystem::is_directory(in_the_way));
	EXPECT_EQ(std::filesystem::file_size(too_long), BAN_FILE_SIZE_MAX + 1);
}

TEST(Bans, FailedWriteKeepsTheListAsItWas)
{
	testutil::TempDir dir;
	// The directory of the file is gone: no temporary can be made.
	BanList bans(dir / "gone/bans.txt");
	BanList::Change change = bans.add("bob");
	EXPECT_FALSE(change.changed);
	ASSERT_TRUE(change.error);
	EXPECT_NE(change.error->find("No such file"), std::string::npos) << *change.error;
	EXPECT_FALSE(bans.contains("bob"));
}
