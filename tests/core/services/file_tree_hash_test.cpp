/*
 * Walks small directory trees on a real file system and compares the result with digests rebuilt
 * by hand from SHA-256. The hash has two halves: content covers names, modification times and
 * sizes, and access covers names and access times. Entries are combined by XOR, so a test can
 * build its expected value one entry at a time with the hasher's static functions. Walks run on
 * the base fixture's threads, and the test thread waits on a promise for the callback. The last
 * test needs no walk and checks how the 64 bytes are read and written in pieces.
 */
#include "tests/core/services/services_fixture.h"

#include "core/services/file_tree_hash.h"
#include "core/util/hashes.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace velbox::util {
namespace {

namespace fs = boost::filesystem;

// Writes the lowest byte first whatever the host's byte order: 3 gives the byte 03 and then seven
// zero bytes. The unsigned cast keeps sign bits out of the shift.
std::string le64(std::int64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
    return out;
}

std::string raw(const file_tree_hash::half_type& h) {
    return std::string(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
}

std::string sha(const std::string& s) {
    const sha256 d = compute_sha256(s);
    return std::string(reinterpret_cast<const char*>(d.data()), 32);
}

class FileTreeHasher : public test::services_fixture {
protected:
    // Makes the asynchronous walk blocking. The callback refers to the local promise, so this
    // function may not return before the callback has run.
    file_tree_hash hash(const std::string& root, const boost::regex* filter = nullptr) {
        std::promise<file_tree_hash> result;
        file_tree_hasher hasher(io);
        auto done = [&result](const boost::system::error_code& ec, const file_tree_hash& h) {
            EXPECT_FALSE(ec);
            result.set_value(h);
        };
        if (filter)
            hasher.hash_tree_filtered(path(root), *filter, done);
        else
            hasher.hash_tree(path(root), done);
        // The wait ends before the local hasher is destroyed, which matters because destroying it
        // cancels the walk.
        return result.get_future().get();
    }
    void set_times(const std::string& file, std::int64_t atime_ns, std::int64_t mtime_ns) {
        // Splits nanoseconds into seconds and a remainder, so 2000000000 becomes 2 s and 0 ns. The
        // system call wants the access time first. Times must not be negative, since a negative
        // remainder is not a valid nanosecond field.
        struct timespec ts[2] = {{static_cast<time_t>(atime_ns / 1000000000), atime_ns % 1000000000},
                                 {static_cast<time_t>(mtime_ns / 1000000000), mtime_ns % 1000000000}};
        // With the no-follow flag a link would get the times itself, not its target. A failed
        // ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    }
};

// The callback in hash also expects no error code, so a missing root counts as an empty tree and
// not as a failure.
TEST_F(FileTreeHasher, EmptyMissingAndFileRootsGiveZeros) {
    EXPECT_TRUE(hash(dir).empty());
    EXPECT_TRUE(hash(dir + "/missing").empty());
    write_file(dir + "/f", "abc");
    EXPECT_TRUE(hash(dir + "/f").empty());
}

TEST_F(FileTreeHasher, EntriesGiveTheirDigestsByRelativePath) {
    fs::create_directory(dir + "/t");
    fs::create_directory(dir + "/t/d");
    // With a single entry the XOR is that entry's digest. A directory adds its bare name to the
    // content half and nothing to the access half, so its times play no part.
    EXPECT_EQ(raw(hash(dir + "/t").content), sha("d"));
    EXPECT_EQ(raw(hash(dir + "/t").access), std::string(32, '\0'));

    fs::create_directory(dir + "/u");
    write_file(dir + "/u/f", "abc");
    // Set after the write, which would otherwise leave the current time. The two times differ so
    // that swapping them would show in the halves below.
    set_times(dir + "/u/f", 2000000000, 1000000000);
    const file_tree_hash one = hash(dir + "/u");
    EXPECT_EQ(raw(one.content), sha("f" + le64(1000000000) + le64(3)));
    EXPECT_EQ(raw(one.access), sha("f" + le64(2000000000)));

    // The same file one level down is another entry; the hasher's value of
    // the tree is the XOR of the digests the core keeps up to date.
    fs::create_directory(dir + "/u/a");
    write_file(dir + "/u/a/f", "abc");
    set_times(dir + "/u/a/f", 2000000000, 1000000000);
    // Starting from the one-file value works because XOR only adds the new entries, in whatever
    // order they come.
    file_tree_hash expected = one;
    file_tree_hasher::xor_name_digest(expected, "a");
    file_status st(std::uint64_t(3));
    st.mtime = 1000000000;
    st.atime = 2000000000;
    // Entries go in through one variant of each function and come out through the other below, so
    // the test passes only if both variants give equal digests.
    file_tree_hasher::xor_file_digest_2(expected, "a/f", st);
    EXPECT_EQ(hash(dir + "/u"), expected);
    EXPECT_NE(expected, one);
    // A second XOR takes the entries out again.
    file_tree_hasher::xor_file_digest(expected, "a/f", st);
    file_tree_hasher::xor_name_digest_2(expected, "a");
    EXPECT_EQ(expected, one);
}

TEST_F(FileTreeHasher, TheFilterSeesLowerCasedPathsWithASlashAfterDirectories) {
    fs::create_directories(dir + "/r/.sync/deep");
    write_file(dir + "/r/.sync/events", "x");
    write_file(dir + "/r/Keep.TXT", "k");
    write_file(dir + "/r/Drop.TMP", "d");
    // A match leaves the entry out. Drop.TMP matches only in lower case, and the directory .sync
    // matches only as ".sync/", where the final .* takes nothing.
    const boost::regex filter("[.]sync/.*|.*[.]tmp");
    fs::create_directory(dir + "/plain");
    write_file(dir + "/plain/Keep.TXT", "k");
    fs::last_write_time(dir + "/plain/Keep.TXT", fs::last_write_time(dir + "/r/Keep.TXT"));
    // Times are part of both halves, so the two copies of Keep.TXT need equal stamps before the
    // trees can compare equal.
    set_times(dir + "/plain/Keep.TXT", 5, 7);
    set_times(dir + "/r/Keep.TXT", 5, 7);
    EXPECT_EQ(hash(dir + "/r", &filter), hash(dir + "/plain"));

    // A file named ".sync" does not match "[.]sync/.*" and is hashed.
    fs::create_directory(dir + "/s");
    // Even a file of zero bytes gives a nonzero hash, because its name goes into the digest.
    write_file(dir + "/s/.sync", "");
    EXPECT_FALSE(hash(dir + "/s", &filter).empty());
}

TEST_F(FileTreeHasher, LinksAreFollowedWithoutDescendingAndOddEntriesAddNothing) {
    fs::create_directories(dir + "/target/inner");
    write_file(dir + "/target/inner/x", "x");
    write_file(dir + "/file", "12345");
    set_times(dir + "/file", 11, 22);
    fs::create_directory(dir + "/t");
    // Counts as a directory called "dl": only its name is added, and inner/x behind it stays out.
    fs::create_directory_symlink(dir + "/target", dir + "/t/dl");
    // Hashed under the link's own name "fl", but with the target's size of 5 and its times of 22
    // and 11.
    fs::create_symlink(dir + "/file", dir + "/t/fl");
    fs::create_symlink(dir + "/nowhere", dir + "/t/broken");
    ASSERT_EQ(::mkfifo((dir + "/t/fifo").c_str(), 0600), 0);

    file_tree_hash expected;
    file_tree_hasher::xor_name_digest(expected, "dl");
    file_status st(std::uint64_t(5));
    st.mtime = 22;
    st.atime = 11;
    file_tree_hasher::xor_file_digest(expected, "fl", st);
    EXPECT_EQ(hash(dir + "/t"), expected);
}

// Cancelling is not reported as an error: the callback still comes, with a clear error code.
TEST_F(FileTreeHasher, ACancelledWalkStillCompletesOnce) {
    for (int i = 0; i < 200; ++i)
        write_file(dir + "/f" + std::to_string(i), "x");
    std::promise<void> called;
    int calls = 0;
    {
        file_tree_hasher hasher(io);
        hasher.hash_tree(path(dir), [&](const boost::system::error_code& ec, const file_tree_hash&) {
            EXPECT_FALSE(ec);
            // The guard keeps a second call from setting the promise again, which would throw; the
            // count would then show it instead.
            if (++calls == 1)
                called.set_value();
        });
    } // the handle's end cancels the walk
    // The callback refers to locals of this test, so the test has to wait for it before they go
    // away.
    called.get_future().get();
    EXPECT_EQ(calls, 1);
}

TEST(FileTreeHashBytes, TheSinkFillsBothHalvesFromAnySplit) {
    file_tree_hash value;
    for (int i = 0; i < 32; ++i) {
        // The halves get separate ranges, 1 to 32 and 100 to 131, so swapped or shifted bytes
        // cannot compare equal.
        value.content.bytes[i] = static_cast<unsigned char>(i + 1);
        value.access.bytes[i] = static_cast<unsigned char>(100 + i);
    }
    std::string bytes(64, '\0');
    file_tree_hash::source source(value);
    EXPECT_EQ(source.read(bytes.data(), std::size_t(40)), 40u);
    // Of the 40 bytes asked for only 64 - 40 = 24 are left, and a read at the end returns 0.
    EXPECT_EQ(source.read(bytes.data() + 40, std::size_t(40)), 24u);
    EXPECT_EQ(source.read(bytes.data(), std::size_t(8)), 0u);
    EXPECT_EQ(bytes.substr(0, 32), raw(value.content));

    struct split {
        std::vector<std::size_t> pieces;
    };
    // The 40 and 24 split puts a piece across the border between the halves at byte 32; the last
    // one writes single bytes.
    for (const auto& s : {split{{64}}, split{{40, 24}}, split{std::vector<std::size_t>(64, 1)}}) {
        file_tree_hash got;
        file_tree_hash::sink sink(&got);
        std::size_t at = 0;
        for (std::size_t n : s.pieces) {
            EXPECT_EQ(sink.write(bytes.data() + at, n), n);
            at += n;
        }
        EXPECT_EQ(got, value);
    }
    // Beyond 64 bytes nothing more is placed; under 32 nothing at all.
    std::string longer = bytes + std::string(36, '\x7f');
    file_tree_hash got;
    file_tree_hash::sink sink(&got);
    sink.write(longer.data(), longer.size());
    EXPECT_EQ(got, value);
    file_tree_hash kept = value;
    file_tree_hash::sink short_sink(&kept);
    short_sink.write(std::string(20, '\0').data(), std::size_t(20));
    EXPECT_EQ(kept, value);
    file_tree_hash half;
    file_tree_hash::sink half_sink(&half);
    // 50 bytes are one whole half and 18 bytes of the next. The unfinished half is not placed, so
    // access keeps its zeros.
    half_sink.write(bytes.data(), std::size_t(50));
    EXPECT_EQ(half.content, value.content);
    EXPECT_EQ(raw(half.access), std::string(32, '\0'));
}

} // namespace
} // namespace velbox::util
