/*
 * Checks how file_status records are read from disk, compared, hashed and stored as bytes. The
 * fixture builds a new scratch tree for each of its tests, with a root and a sibling folder beside
 * it, so link tests can tell targets within the root from targets beyond it. Expected ids and
 * times come from a direct lstat call, independent of the code under test. The plain tests after
 * the fixture ones work on hand-built values and need no files: they pin the packed kind-and-flags
 * word, the equality and hash rules, and the byte form that is written and read back.
 */
#include "core/util/file_status.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "support/run_as.h"

#include "core/util/bytes.h"

namespace velbox::util {
namespace {

namespace fs = boost::filesystem;
using boost::system::error_code;

using test::nobody;
using test::run_as_nobody;

std::uint32_t flag_bits(const file_status& s) {
    return s.kind.flags();
}
// The file_flag_ constants are bit positions, so masks are built by joining bit() results with |.
// The position must be below 32, as a wider shift of a 32-bit value is undefined.
constexpr std::uint32_t bit(unsigned n) {
    return 1u << n;
}

// Uses lstat, not stat, so a link yields its own inode and times. A failure is reported but does
// not stop the test, and the caller then gets a zeroed record.
struct stat lstat_of(const fs::path& p) {
    struct stat sb {};
    EXPECT_EQ(::lstat(p.c_str(), &sb), 0) << p;
    return sb;
}

// Seconds are widened to 64 bits before the multiplication. 2 s and 5 ns give 2000000005.
std::int64_t mtime_of(const struct stat& sb) {
    return static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
}

class file_status_test : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = test::make_scratch_dir("vb_status_");
        ASSERT_FALSE(base_.empty());
        root_ = base_ / "root";
        fs::create_directories(root_ / "dir");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it, so all 11 bytes are in the file before a test body runs.
        std::ofstream((root_ / "file").string()) << "hello world";
        // Lies beside root, not in it, and shares base_ as parent; the root rule test links to it
        // as a target to be followed.
        fs::create_directories(base_ / "outside");
    }
    void TearDown() override { test::remove_scratch_dir(base_); }

    static path p(const fs::path& f) { return path(f.string()); }

    fs::path base_;
    fs::path root_;
};

TEST_F(file_status_test, reads_files_directories_and_rejects_other_types) {
    file_status st;
    error_code ec;
    ASSERT_TRUE(get_file_status(st, ec, p(root_ / "file"), false));
    EXPECT_FALSE(ec);
    const struct stat sb = lstat_of(root_ / "file");
    EXPECT_EQ(st.kind.kind(), file_kind_regular);
    // The kind and the flags overlap here: reading a regular file also sets the flag of that kind.
    EXPECT_EQ(flag_bits(st), bit(file_flag_regular));
    EXPECT_EQ(st.size, 11u);
    EXPECT_EQ(st.mtime, mtime_of(sb));
    EXPECT_EQ(st.id, file_id(sb.st_dev, sb.st_ino));

    // Following is switched on, but no link is met, so the symlink flag stays clear below.
    ASSERT_TRUE(get_file_status(st, ec, p(root_ / "dir"), true));
    EXPECT_EQ(st.kind.kind(), file_kind_directory);
    EXPECT_EQ(flag_bits(st), bit(file_flag_directory));
    // Directories report size 0, whatever st_size the file system gives them.
    EXPECT_EQ(st.size, 0u);

    // A fifo stands for the types that are neither file, directory nor link. It exists and lstat
    // succeeds on it, so the refusal has its own code, EINVAL, distinct from the ENOENT of a
    // missing item.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(get_file_status(st, ec, p(root_ / "fifo"), true));
    EXPECT_EQ(ec, error_code(EINVAL, boost::system::generic_category()));

    EXPECT_FALSE(get_file_status(st, ec, p(root_ / "missing"), false));
    EXPECT_EQ(ec, error_code(ENOENT, boost::system::generic_category()));
    // st held the directory's record after the second call, so equality with a fresh value shows
    // that failure does not leave old data behind.
    EXPECT_EQ(st, file_status()) << "a failed lstat leaves the defaults";
}

TEST_F(file_status_test, directory_switch_status_equals_read_directory) {
    file_status read;
    get_file_status_nothrow(read, p(root_ / "dir"), false);
    ASSERT_EQ(read.kind.kind(), file_kind_directory);
    file_status built(true);
    // The constructor taking true sets the directory kind but stores no flag, whereas a status
    // read from disk carries the directory flag. The two still compare equal below because
    // comparison treats the flag as implied by the kind.
    EXPECT_EQ(built.kind.flags(), 0u);
    built.id = read.id;
    built.mtime = read.mtime;
    built.size = read.size;
    EXPECT_EQ(built, read);
    // Equal values must hash alike, so the hash has to apply the same implied flag as the
    // comparison.
    EXPECT_EQ(hash_value(built), hash_value(read));
}

// A link is described by its own lstat record, kind 3, and the kind of its target.
TEST_F(file_status_test, links_without_following) {
    // The target is relative, so it is resolved from the folder that holds the link, here root_.
    fs::create_directory_symlink("dir", root_ / "to_dir");
    fs::create_symlink("nowhere", root_ / "dangling");
    const struct {
        const char* name;
        bool follow;
        bool ok;
        std::uint32_t kind;
        std::uint32_t flags;
        int error;
    } cases[] = {
        {"to_dir", false, true, file_kind_symlink, bit(file_flag_directory), 0},
        {"dangling", false, true, file_kind_symlink, 0, 0},
        {"dangling", true, false, 0, 0, ENOENT},
        {"to_dir", true, true, file_kind_directory,
         bit(file_flag_symlink) | bit(file_flag_directory), 0},
    };
    for (const auto& c : cases) {
        file_status st;
        error_code ec;
        EXPECT_EQ(get_file_status(st, ec, p(root_ / c.name), c.follow), c.ok) << c.name;
        EXPECT_EQ(ec.value(), c.error) << c.name;
        // Rows that expect failure hold zeros for kind and flags as fillers, so those columns are
        // not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(st.kind.kind(), c.kind) << c.name;
        EXPECT_EQ(flag_bits(st), c.flags) << c.name;
        // Without following, the id must be the link's own. With following it belongs to the
        // target, so lstat on the link would give a different inode.
        if (!c.follow) {
            EXPECT_EQ(st.id.inode, lstat_of(root_ / c.name).st_ino) << c.name;
        }
    }
    file_status st;
    error_code ec;
    // The root variant has no target to place inside or outside the root, so a dangling link is an
    // error here, although get_file_status without following accepts the same link.
    EXPECT_FALSE(get_file_status_within(st, ec, p(root_ / "dangling"), p(root_)));
    EXPECT_EQ(ec, error_code(ENOENT, boost::system::generic_category()));
}

TEST_F(file_status_test, link_chains_stop_after_ten_levels) {
    // l1 -> file, l2 -> l1, ... l11 -> l10
    fs::path prev = "file";
    for (int i = 1; i <= 11; ++i) {
        fs::create_symlink(prev, root_ / ("l" + std::to_string(i)));
        prev = "l" + std::to_string(i);
    }
    const struct stat file_sb = lstat_of(root_ / "file");
    file_status st;
    error_code ec;
    // Two hops, l2 to l1 to file, are well within the limit, so the record is the file's own. The
    // symlink flag remains as the trace that a link was passed on the way.
    ASSERT_TRUE(get_file_status(st, ec, p(root_ / "l2"), true));
    EXPECT_EQ(st.kind.kind(), file_kind_regular);
    EXPECT_EQ(flag_bits(st), bit(file_flag_symlink) | bit(file_flag_regular));
    EXPECT_EQ(st.size, 11u);
    EXPECT_EQ(st.id, file_id(file_sb.st_dev, file_sb.st_ino));

    // Ten links are followed; the eleventh in the chain (l1) is reported itself.
    ASSERT_TRUE(get_file_status(st, ec, p(root_ / "l11"), true));
    const struct stat l1_sb = lstat_of(root_ / "l1");
    EXPECT_EQ(st.kind.kind(), file_kind_symlink);
    // The regular flag shows that the type at the end of the chain is still found, even though the
    // id and time describe l1.
    EXPECT_EQ(flag_bits(st), bit(file_flag_symlink) | bit(file_flag_regular));
    EXPECT_EQ(st.id, file_id(l1_sb.st_dev, l1_sb.st_ino));
    EXPECT_EQ(st.mtime, mtime_of(l1_sb));
    // Links report size 0, not the lstat size, which for l1 would be 4, the length of its target
    // text "file".
    EXPECT_EQ(st.size, 0u);
}

// Links into the root, to the root or to an ancestor are links; others are followed.
TEST_F(file_status_test, root_rule_decides_which_links_are_followed) {
    fs::create_symlink("file", root_ / "in_file");
    fs::create_directory_symlink(root_ / "dir", root_ / "in_dir_abs");
    fs::create_directory_symlink(base_ / "outside", root_ / "out_dir");
    fs::create_directory_symlink(".", root_ / "to_root");
    // Resolved from root_, ".." is base_, an ancestor of the root. Following it would lead back
    // down into the root.
    fs::create_directory_symlink("..", root_ / "to_parent");
    fs::create_directory_symlink("/", root_ / "to_slash");
    // "rootother" begins with the text "root" but is a sibling folder. It catches a prefix
    // comparison that does not stop at a path separator.
    fs::create_directory_symlink("../rootother", root_ / "sibling_prefix");
    // Created after the link that names it, which is allowed, but it must exist before the loop or
    // the link would be dangling and the read would fail.
    fs::create_directories(base_ / "rootother");
    // A link kept as a link has the symlink kind, and its flag tells the target's type. A followed
    // link has the target's kind and carries the symlink flag in addition.
    const struct {
        const char* name;
        std::uint32_t kind;
        std::uint32_t flags;
    } cases[] = {
        {"in_file", file_kind_symlink, bit(file_flag_regular)},
        {"in_dir_abs", file_kind_symlink, bit(file_flag_directory)},
        {"to_root", file_kind_symlink, bit(file_flag_directory)},
        {"to_parent", file_kind_symlink, bit(file_flag_directory)},
        {"to_slash", file_kind_symlink, bit(file_flag_directory)},
        {"out_dir", file_kind_directory, bit(file_flag_symlink) | bit(file_flag_directory)},
        {"sibling_prefix", file_kind_directory, bit(file_flag_symlink) | bit(file_flag_directory)},
    };
    for (const auto& c : cases) {
        file_status st;
        error_code ec;
        ASSERT_TRUE(get_file_status_within(st, ec, p(root_ / c.name), p(root_))) << c.name;
        EXPECT_FALSE(ec) << c.name;
        EXPECT_EQ(st.kind.kind(), c.kind) << c.name;
        EXPECT_EQ(flag_bits(st), c.flags) << c.name;
    }
    // A followed link describes its target.
    file_status st;
    get_file_status_within(st, p(root_ / "out_dir"), p(root_));
    EXPECT_EQ(st.id.inode, lstat_of(base_ / "outside").st_ino);
}

TEST_F(file_status_test, is_outside_directory) {
    const std::string root = (base_ / "home/u/Sync").string();
    fs::create_directories(root + "/docs");
    fs::create_directories(base_ / "home/u/Other");
    // Outside means neither within the root, nor the root itself, nor one of its ancestors. A
    // target that does not exist still counts as outside, and "SyncOther" does too, despite
    // sharing the text of the root.
    const struct {
        std::string target;
        bool outside;
    } cases[] = {
        {root + "/docs", false},
        {(base_ / "home/u").string(), false},
        {root, false},
        {base_.string(), false},
        {"/", false},
        {(base_ / "home/u/Other").string(), true},
        {(base_ / "home/u/Missing").string(), true},
        {root + "Other", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_outside_directory(root, c.target), c.outside) << c.target;
    // An ancestor found by identity rather than by text.
    fs::create_directory_symlink(base_ / "home", base_ / "alias");
    // alias/u is the same folder as home/u, the parent of the root, but its text is not a prefix
    // of the root's path.
    EXPECT_FALSE(is_outside_directory(root, (base_ / "alias/u").string()));
}

// Times before 1970 and beyond the 64-bit nanosecond range (any user can set
// them): the first keep their value, the second wrap to their 64-bit form.
TEST_F(file_status_test, modification_times_outside_the_usual_range) {
    // The nanoseconds count forward from the second, also before 1970: -86400 s and 5 ns give
    // -86400000000000 + 5 = -86399999999995. In the second row 10^19 exceeds the signed 64-bit
    // range, and taking away 2^64 leaves -8446744073709551616, to which the 7 is added.
    const struct {
        time_t seconds;
        long nanoseconds;
        std::int64_t expected;
    } cases[] = {
        {-86400, 5, -86399999999995},
        {10000000000, 7, -8446744073709551616 + 7}, // 10^19 + 7 modulo 2^64
    };
    const fs::path f = root_ / "file";
    for (const auto& c : cases) {
        // The first entry is the access time and the second the modification time. Both get the
        // same value so that one expected number serves for the two checks.
        const struct timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        file_status st;
        error_code ec;
        ASSERT_TRUE(get_file_status(st, ec, p(f), false));
        EXPECT_EQ(st.mtime, c.expected) << c.seconds;
        EXPECT_EQ(st.atime, c.expected) << c.seconds;
    }
}

// As root every lookup is allowed; an unreadable item must be an error, not "gone".
TEST_F(file_status_test, permission_denied_is_an_error_not_a_missing_item) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to the unprivileged uid needs root";
    // The unprivileged user has to create a folder inside base_, so it must own it first.
    ASSERT_EQ(::chown(base_.c_str(), nobody, nobody), 0);
    const fs::path base = base_;
    // Each step has its own return code: 1 means the read unexpectedly succeeded, 2 that it failed
    // with another error. The comparison after the call then shows which step went wrong.
    const int result = run_as_nobody([base]() -> int {
        const fs::path locked = base / "locked";
        fs::create_directory(locked);
        std::ofstream((locked / "f").string()) << "x";
        ::chmod(locked.c_str(), 0);
        file_status st;
        error_code ec;
        // With mode 0 the folder has no search permission, even for its owner, so looking up f
        // fails with EACCES, while the file does exist.
        if (get_file_status(st, ec, path((locked / "f").string()), false))
            return 1;
        if (ec != error_code(EACCES, boost::system::generic_category()))
            return 2;
        ::chmod(locked.c_str(), 0700);
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST(file_status_compare, access_time_and_index_flags) {
    file_status a(file_kind_regular, file_id(1, 2), 10, -5);
    file_status b = a;
    // The access time takes no part in equality or in the hash.
    b.atime = 12345;
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash_value(a), hash_value(b));
    // An index flag makes the values differ, yet same_kind() ignores it and looks at the type.
    b.kind.set_bit(5, true);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.kind.same_kind(b.kind));
    // b is restored from a before each change, so every inequality is caused by a single field.
    b = a;
    b.mtime += 1;
    EXPECT_NE(a, b);
    b = a;
    b.id.inode += 1;
    EXPECT_NE(a, b);
    b = a;
    b.kind = file_kind_flags(file_kind_directory, 0);
    EXPECT_FALSE(a.kind.same_kind(b.kind));
}

TEST(file_kind_flags_test, word_operations) {
    file_kind_flags k(0xF, 0xFFFFFFFF); // only the low 3 and 22 bits are taken
    EXPECT_EQ(k.kind(), 7u);
    EXPECT_EQ(k.flags(), file_kind_flags::all_flags);
    // 3 kind bits and 22 flag bits fill the low 25 bits; the mask covers the 7 bits above them,
    // which must stay clear.
    EXPECT_EQ(k.word() & 0xFE000000u, 0u);

    file_kind_flags f(file_kind_regular, 0);
    // set_bit() returns the previous state of the flag, hence false on the first call and true on
    // the second.
    EXPECT_FALSE(f.set_bit(4, true));
    EXPECT_TRUE(f.set_bit(4, true));
    // 36 modulo 32 is 4, so this clears the flag set above and returns its old state, true.
    EXPECT_TRUE(f.set_bit(36, false)) << "flag numbers are taken modulo 32";
    EXPECT_FALSE(f.test(4));
    const std::uint32_t before = f.word();
    // Numbers 22 to 31 lie past the last of the 22 flags. Setting one is ignored, and the word
    // stays as it was.
    EXPECT_FALSE(f.set_bit(22, true));
    EXPECT_FALSE(f.set_bit(31, true));
    EXPECT_EQ(f.word(), before);

    f.set_flags(0b1010);
    // The first mask is set, then the second is cleared, so a bit in both ends up clear: (1010 |
    // 0101) & ~0011 = 1100. The result is the set of bits that changed, 1010 ^ 1100 = 0110.
    EXPECT_EQ(f.modify(0b0101, 0b0011), 0b0110u);
    EXPECT_EQ(f.flags(), 0b1100u);
    EXPECT_EQ(f.kind(), file_kind_regular);

    // Normalisation: the kind implies its flag.
    EXPECT_EQ(file_kind_flags(file_kind_regular, 0),
              file_kind_flags(file_kind_regular, bit(file_flag_regular)));
    // The none kind implies no flag, so here a regular flag is a real difference.
    EXPECT_NE(file_kind_flags(file_kind_none, 0),
              file_kind_flags(file_kind_none, bit(file_flag_regular)));
    // Removing 010000 from 110000 leaves 100000, and the result also carries the flag implied by
    // the directory kind.
    const file_kind_flags w =
        file_kind_flags::without(file_kind_flags(file_kind_directory, 0b110000), 0b010000);
    EXPECT_EQ(w.flags(), 0b100000u | bit(file_flag_directory));
    // from_word() keeps bits above the 25 used ones, and same_kind() takes them into account: such
    // a word matches itself but not a default value.
    EXPECT_TRUE(
        file_kind_flags::from_word(1u << 30).same_kind(file_kind_flags::from_word(1u << 30)));
    EXPECT_FALSE(file_kind_flags::from_word(1u << 30).same_kind(file_kind_flags()));
}

TEST(file_status_compare, hashes_identity_and_devices) {
    const file_id id(3, 4);
    std::size_t seed = 0;
    // The device is mixed in first, then the inode, with the boost hash_combine formula written
    // out. Swapping the two or changing the mixing alters the result and fails this check.
    seed ^= 3 + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    seed ^= 4 + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    EXPECT_EQ(hash_value(id), seed);
    // Ordered by device first; the inode decides only between equal devices.
    EXPECT_TRUE(file_id(1, 9) < file_id(2, 0));
    EXPECT_TRUE(file_id(1, 1) < file_id(1, 2));

    // The text is device-inode-size for a file; a directory leaves the size out.
    EXPECT_EQ(file_status(file_kind_regular, id, 42, 0).identity_text(), "3-4-42");
    EXPECT_EQ(file_status(file_kind_directory, id, 0, 0).identity_text(), "3-4");
    EXPECT_TRUE(same_device(file_status(file_kind_regular, id, 1, 0),
                            file_status(file_kind_regular, file_id(3, 9), 1, 0)));
    // Two default values are equal to each other, yet they name no device, so they do not count as
    // sharing one.
    EXPECT_FALSE(same_device(file_status(), file_status()));

    // The explicit 64-bit type selects the constructor that takes a size and makes a regular file,
    // whereas a bool argument makes a directory.
    const file_status sized(std::uint64_t{17});
    EXPECT_EQ(sized.kind.kind(), file_kind_regular);
    EXPECT_EQ(sized.size, 17u);
}

TEST(file_status_record, round_trip_without_access_time) {
    const file_status cases[] = {
        file_status(),
        file_status(file_kind_regular, file_id(0xFFFFFFFFFFFFFFFFull, 1), 1ull << 40,
                    1765706188123456789),
        file_status(file_kind_directory, file_id(66306, 1234567), 0, -86400ll * 365 * 1000000000),
        file_status(file_kind_symlink, file_id(1, 2), 0, std::numeric_limits<std::int64_t>::min()),
    };
    std::vector<char> bytes;
    {
        byte_output_vector<std::vector<char>> out(bytes);
        for (file_status s : cases) {
            // Set to a value unlike any modification time in the table, so a stored access time
            // would show up after reading.
            s.atime = 777;
            s.kind.set_bit(9, true);
            out << s;
        }
        ASSERT_FALSE(out.failed);
    }
    std::deque<char> queue(bytes.begin(), bytes.end());
    byte_input_vector<std::deque<char>> in(queue);
    // The records lie back to back without separators, so each read must consume exactly its own
    // bytes for the next one to start correctly.
    for (const file_status& expected : cases) {
        file_status got;
        in >> got;
        ASSERT_FALSE(in.failed);
        file_status want = expected;
        want.kind.set_bit(9, true);
        EXPECT_EQ(got, want);
        // Equality fills in implied flags; comparing the raw words also shows that the stored
        // flags come back bit for bit.
        EXPECT_EQ(got.kind.word(), want.kind.word());
        EXPECT_EQ(got.atime, want.mtime) << "the access time reads as the modification time";
    }
}

TEST(file_status_record, known_bytes) {
    std::vector<char> bytes;
    byte_output_vector<std::vector<char>> out(bytes);
    // Fields follow in the order kind, device, inode, modification time, size, each in groups of 7
    // bits, lowest first, with the top bit set while more follow. 300 is 2 * 128 + 44, so it
    // becomes 0xAC, 0x02. As an unsigned 64-bit number -1 is all ones: nine full groups hold 63
    // bits and the tenth byte holds the last one.
    out << file_status(file_kind_regular, file_id(300, 1), 5, -1);
    const std::vector<unsigned char> expected{0x01,       // kind 1, no flags stored
                                              0xAC, 0x02, // device 300
                                              0x01,       // inode
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0x01, // -1
                                              0x05};
    // Plain char may be signed, which would turn 0xAC into -84, so the bytes are converted before
    // comparing.
    const std::vector<unsigned char> got(bytes.begin(), bytes.end());
    EXPECT_EQ(got, expected);
}

// A record is written whole or not at all, and read whole or not at all.
TEST(file_status_record, short_write_and_short_read_fail_whole) {
    // Device, size and time need several bytes each, so the loops below cut the record inside
    // fields as well as between them.
    const file_status s(file_kind_regular, file_id(1u << 20, 99), 1234, 1700000000000000000);
    std::vector<char> full;
    {
        byte_output_vector<std::vector<char>> out(full);
        out << s;
    }
    for (size_t room = 0; room < full.size(); ++room) {
        // The area is large enough for the record, but the writer is told of room bytes only.
        // After the failure its cursor and room must be back at their starting values.
        std::vector<char> area(full.size(), 0);
        byte_output_array out(area.data(), room);
        out << s;
        EXPECT_TRUE(out.failed) << room;
        EXPECT_EQ(out.cursor(), area.data()) << room;
        EXPECT_EQ(out.room(), room);
    }
    for (size_t have = 0; have < full.size(); ++have) {
        std::deque<char> queue(full.begin(), full.begin() + have);
        // The modification time of 42 would reveal an access time copied from it too early, as the
        // check below expects 0.
        file_status got(file_kind_directory, file_id(5, 5), 0, 42);
        {
            byte_input_vector<std::deque<char>> in(queue);
            in >> got;
            EXPECT_TRUE(in.failed) << have;
        }
        EXPECT_EQ(queue.size(), have) << "nothing is consumed by a record cut short";
        EXPECT_EQ(got.atime, 0) << "set only once the whole record has arrived";
        // Adding the rest completes the same record, which can be read from its first byte because
        // the failed attempt took nothing from the queue.
        queue.insert(queue.end(), full.begin() + have, full.end());
        byte_input_vector<std::deque<char>> again(queue);
        file_status whole;
        again >> whole;
        EXPECT_FALSE(again.failed);
        EXPECT_EQ(whole, s);
    }
}

} // namespace
} // namespace velbox::util
