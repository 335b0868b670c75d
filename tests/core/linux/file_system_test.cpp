/*
 * Checks the path and link helpers of the Linux file layer. The functions that work on strings
 * alone are driven by tables of inputs and expected results. Those that look at the disk get real
 * files and links inside a temp_dir, whose destructor removes the whole folder when the test ends,
 * even after a failed check.
 */
#include "core/linux/file_system.h"

#include "linux_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace velbox::core::lin;
namespace test = velbox::test;

namespace {

TEST(FileSystem, FileExistsFollowsLinks) {
    test::temp_dir dir;
    ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
    // Existence is judged at the end of the link: the entry itself is there, but its target is
    // not, so the answer is false.
    EXPECT_FALSE(file_exists(dir / "dangling"));
    EXPECT_TRUE(file_exists(dir.path()));
    EXPECT_FALSE(file_exists(dir / "missing"));
}

TEST(FileSystem, FatAttributesOnOtherFileSystems) {
    test::temp_dir dir;
    test::write_file(dir / "f", "x");
    // An existing file with no FAT attributes to offer counts as success with 0, for reading and
    // setting alike, while a missing path gives -1.
    EXPECT_EQ(get_fat_attributes(dir / "f"), 0);
    EXPECT_EQ(get_fat_attributes(dir / "missing"), -1);
    EXPECT_EQ(set_fat_attributes(dir / "f", file_attribute_hidden, 0), 0);
    EXPECT_EQ(set_fat_attributes(dir / "missing", file_attribute_hidden, 0), -1);
}

TEST(FileSystem, RelativePathIn) {
    struct {
        const char *base, *target, *expected;
    } cases[] = {
        {"/home/u/Sync", "/home/u/Sync/a/b.txt", "a/b.txt"},
        {"/home/u/Sync/x", "/home/u/Sync/y/z", "../y/z"},
        {"/home/u/Sync", "/home/u/Sync", ""},
        {"/a/b", "x/y", "x/y"},
        {"/a/b", "/a/x", "../x"},
    };
    // An equal target gives an empty string, and a relative target comes back unchanged. From /a/b
    // to /a/x the path goes up one folder, giving ../x.
    for (auto& c : cases)
        EXPECT_EQ(relative_path_in(c.base, c.target), c.expected) << c.base << " " << c.target;
}

TEST(FileSystem, NormalizedPath) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"a/b/", "a/b/"},
        {"a/b//", "a/b/"},
        {"a/.", "a/"},
        {"a/..", ""},
        {"/..", "/.."},
        {"/a/..", "/"},
        {"//a", "/a"},
        {"../../a", "../../a"},
        {"a/../../b", "../b"},
        {"/a/b/../../..", "/.."},
        {".//a", "a"},
        {"a/.../b", "a/.../b"},
        {"a/./b", "a/b"},
        {"a/b/../d", "a/d"},
        {"a/b/..", "a/"},
        {"a/..//b", "b"},
        {".", ""},
        {"/", "/"},
        {"", ""},
        {"/../a", "/../a"},
    };
    // A ".." removes the name before it and stays when none is left: in a/../../b the first one
    // cancels a and the second remains, giving ../b. This holds at the root too, so /a/b/../../..
    // becomes /.. and not /.
    for (auto& c : cases)
        EXPECT_EQ(normalized_path(c.in), c.out) << c.in;
}

TEST(FileSystem, ResolveSymlinks) {
    test::temp_dir dir;
    boost::filesystem::create_directories(dir / "x");
    boost::filesystem::create_directories(dir / "y");
    ::symlink("../y", (dir / "x/l").c_str());
    std::string out;
    boost::system::error_code ec;
    // The stored target ../y counts from the folder that holds the link, so x/l leads to y beside
    // x.
    EXPECT_TRUE(resolve_symlinks(out, dir / "x/l", ec));
    EXPECT_EQ(out, dir / "y");

    // A link inside a linked folder.
    ::symlink((dir / "x").c_str(), (dir / "xl").c_str());
    EXPECT_TRUE(resolve_symlinks(out, dir / "xl/l", ec));
    EXPECT_EQ(out, dir / "y");

    ::symlink("self", (dir / "self").c_str());
    // Cleared so that the check after the call proves that a link loop returns false without
    // setting an error, unlike the missing path further down, which gives ENOENT.
    ec.clear();
    EXPECT_FALSE(resolve_symlinks(out, dir / "self", ec));
    EXPECT_FALSE(ec);

    EXPECT_FALSE(resolve_symlinks(out, dir / "missing/file", ec));
    EXPECT_EQ(ec, boost::system::error_code(ENOENT, boost::system::generic_category()));

    EXPECT_TRUE(resolve_symlinks(out, "", ec));
    EXPECT_EQ(out, "");

    resolved_path rp;
    // The path is normalized but keeps its link, while resolved has the link followed.
    EXPECT_TRUE(rp.assign(dir.path() + "//x/./l"));
    EXPECT_EQ(rp.path, dir / "x/l");
    EXPECT_EQ(rp.resolved, dir / "y");
}

TEST(FileSystem, ReadSymlinkTargetAsStored) {
    test::temp_dir dir;
    ::symlink("../some/where", (dir / "l").c_str());
    test::write_file(dir / "f", "");
    EXPECT_EQ(read_symlink_target(dir / "l"), "../some/where");
    // A regular file and a missing path both give an empty string, so the result does not tell
    // them apart.
    EXPECT_EQ(read_symlink_target(dir / "f"), "");
    EXPECT_EQ(read_symlink_target(dir / "missing"), "");
    EXPECT_TRUE(symlinks_supported());
    EXPECT_TRUE(filesystem_supports_symlinks(dir.path()));
}

} // namespace
