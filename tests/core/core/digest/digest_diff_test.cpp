// Diffs and patches against block digests, on fixed cases and as round trips
// over real files.
#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_diff.h"

#include <gtest/gtest.h>

#include "core/core/digest/digest_test_data.h"

#include <boost/iostreams/filtering_stream.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace velbox::core;
using velbox::core::digest_tests::build;
using velbox::core::digest_tests::random_bytes;
using range = digest_diff::range;
using part = digest_patch::part;

namespace {

// Stands in the offset place of a range whose bytes the old file can't supply: {3, lit} is three
// literal bytes, {3, 0} copies three bytes from old offset 0.
constexpr std::uint64_t lit = range::literal;

// Diffs `new_data` against the digest of `old_data`, not against the old bytes, so a match is a
// whole block of that digest. With the default null `new_digest` the sink makes the diff alone.
std::vector<range> diff_of(const std::string& old_data, const std::string& new_data,
                           digest_ptr new_digest = {}, std::size_t chunk = 4096) {
    auto diff = std::make_shared<digest_diff>();
    digest_diff_sink sink(diff, new_digest, build(old_data));
    for (std::size_t i = 0; i < new_data.size(); i += chunk)
        sink.write(new_data.data() + i,
                   static_cast<std::streamsize>(std::min(chunk, new_data.size() - i)));
    // The ranges are read only after close: a tail shorter than a block can't be told from the
    // start of a longer window until the input is known to end.
    sink.close();
    return diff->ranges;
}

// Works the other way round from diff_of: the digest is of the file wanted, the bytes written are
// of the file at hand. Parts are {length, offset, remote}; a remote offset is in the target, a
// local one in the source.
std::vector<part> patch_of(const std::string& target, const std::string& source) {
    auto patch = std::make_shared<digest_patch>();
    digest_patch_sink sink(patch, build(target));
    sink.write(source.data(), static_cast<std::streamsize>(source.size()));
    sink.close();
    return patch->parts;
}

// A temporary file that goes away with the object.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string& content) {
        // mkstemp writes the chosen letters over the X's, so the name must be a writable array,
        // and `path` takes it only after the call.
        char name[] = "/tmp/vb-diff-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            if (!content.empty() && write(fd, content.data(), content.size()) < 0)
                path.clear();
            close(fd);
        }
    }
    // The object owns its file. A copy would unlink the same path and take the file away from the
    // other object, so pass it by reference, as the helpers below do.
    ~temp_file() { unlink(path.c_str()); }
    std::string read_range(std::uint64_t offset, std::uint64_t length) const {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::string s(length, '\0');
        in.read(s.data(), static_cast<std::streamsize>(length));
        // Cut to what was really read. Otherwise a range that points past the end of the file
        // would come back padded with zero bytes and, in the "all zero" round trip, pass for real
        // content.
        s.resize(static_cast<std::size_t>(in.gcount()));
        return s;
    }
    // The chain works on a copy of the device, so results reach the caller only through the shared
    // digest, diff or patch that the device points to.
    template <class Device>
    void stream_into(Device device) const {
        std::ifstream in(path, std::ios::binary);
        boost::iostreams::filtering_ostream out;
        out.push(device, 4096);
        out << in.rdbuf();
        // Closes the chain, and with it the device, before the caller looks at the result. For an
        // empty file nothing was inserted above, so this close is all that the device gets to work
        // from.
        out.reset();
    }
};

// Rebuilds the new file from the old file and the diff's literal ranges.
std::string apply_diff(const temp_file& old_file, const temp_file& new_file,
                       const std::vector<range>& ranges) {
    std::string out;
    for (const auto& r : ranges) {
        // The output so far doubles as the position in the new file: a literal range has no offset
        // of its own, so its bytes are read at out.size(). A copy range names its place in the old
        // file.
        if (r.is_literal())
            out += new_file.read_range(out.size(), r.length);
        else
            out += old_file.read_range(r.offset, r.length);
    }
    return out;
}

// Rebuilds the target from the local source and the fetched (remote) parts.
std::string apply_patch(const temp_file& source, const temp_file& target,
                        const std::vector<part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.remote) {
            // Parts lie in target order without gaps, so a remote part must start just where the
            // output has got to: after 4000 local bytes, a changed block is {2000, 4000, 1}.
            EXPECT_EQ(p.offset, out.size());
            out += target.read_range(p.offset, p.length);
        } else {
            out += source.read_range(p.offset, p.length);
        }
    }
    return out;
}

// Checks the rules that hold for a diff whatever the data: no empty range, no two literals in a
// row, no copy that merely continues the one before, and lengths that add up to the new file.
// {4000, 0} then {2000, 4000} fails, as it should be one {6000, 0}; {4000, 0} then {2000, 6000}
// may stand.
void check_diff_shape(const std::vector<range>& ranges, std::uint64_t new_size) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        total += ranges[i].length;
        EXPECT_GT(ranges[i].length, 0u);
        if (i == 0)
            continue;
        const auto& a = ranges[i - 1];
        const auto& b = ranges[i];
        EXPECT_FALSE(a.is_literal() && b.is_literal()) << i;
        // Only for two copies: the offset of a literal is a marker, and adding a length to it
        // means nothing.
        if (!a.is_literal() && !b.is_literal()) {
            EXPECT_NE(a.offset + a.length, b.offset) << i;
        }
    }
    EXPECT_EQ(total, new_size);
}

} // namespace

// The results follow from the blocks: 8000 bytes make four of 2000, and 2001 make one of 1001 and
// one of 1000. The byte changed at 4500 therefore costs the whole block from 4000 to 6000. In the
// last case 5000 zeros hold two whole blocks; the 1000 left over match no old block, since 12000
// divides evenly by 2000, and stay literal.
TEST(DigestDiff, FixedCases) {
    std::string old1000 = random_bytes(1000, 1);
    std::string old2001 = random_bytes(2001, 2);
    std::string old2000 = random_bytes(2000, 13);
    std::string twice = old2000 + old2000; // two blocks of 2000 with equal content
    std::string old8000 = random_bytes(8000, 3);
    std::string changed = old8000;
    changed[4500] ^= 0x55;
    struct {
        const char* what;
        std::string old_data, new_data;
        std::vector<range> want;
    } cases[] = {
        {"equal, whole blocks", old8000, old8000, {{8000, 0}}},
        {"equal, short last block", old2001, old2001, {{2001, 0}}},
        {"one changed byte", old8000, changed, {{4000, 0}, {2000, lit}, {2000, 6000}}},
        {"inserted at start", old8000, "xyz" + old8000, {{3, lit}, {8000, 0}}},
        {"around", old1000, "0123456789" + old1000 + "abcde", {{10, lit}, {1000, 0}, {5, lit}}},
        {"only the short block", old2001, old2001.substr(1001), {{1000, 1001}}},
        {"old empty", "", "new bytes", {{9, lit}}},
        {"both empty", "", "", {}},
        {"new empty", old8000, "", {}},
        {"same block twice", twice, twice, {{4000, 0}}},
        // Equal blocks: each window takes the nearest, the earlier on a tie.
        {"shifted zeros",
         std::string(12000, '\0'),
         std::string(1000, 'x') + std::string(12000, '\0'),
         {{1000, lit}, {12000, 0}}},
        {"zeros from the middle",
         std::string(12000, '\0'),
         std::string(1000, 'x') + std::string(5000, '\0'),
         {{1000, lit}, {4000, 0}, {1000, lit}}},
    };
    for (const auto& c : cases) {
        auto got = diff_of(c.old_data, c.new_data);
        EXPECT_EQ(got, c.want) << c.what;
        check_diff_shape(got, c.new_data.size());
    }
    // "same block twice" relies on the two equal halves being blocks of their own. The second
    // window must then pick offset 2000 over 0, or the copies would not merge into {4000, 0}.
    EXPECT_EQ(build(twice)->block_size, 2000u);
}

// False without ranges, and for a single range, literal or copied from 0, that spans the size
// given. True once a copy covers less than that size or a literal stands beside a copy.
TEST(DigestDiff, IsDelta) {
    EXPECT_FALSE(digest_diff::is_delta({}, 0));
    EXPECT_FALSE(digest_diff::is_delta({{{8000, 0}}}, 8000));
    EXPECT_FALSE(digest_diff::is_delta({{{10, lit}}}, 10));
    EXPECT_TRUE(digest_diff::is_delta({{{4000, 0}}}, 8000));
    EXPECT_TRUE(digest_diff::is_delta({{{3, lit}, {8000, 0}}}, 8003));
}

// One pass gives both results: the sink feeds `fresh` the same bytes that it compares with the old
// digest.
TEST(DigestDiff, BuildsTheNewDigestOnTheWayAndRunsTheCallback) {
    std::string old_data = random_bytes(50000, 4);
    std::string new_data = random_bytes(100, 5) + old_data;
    auto fresh = std::make_shared<digest>(digest::block_size_for(new_data.size()), new_data.size());
    auto diff = std::make_shared<digest_diff>();
    int calls = 0;
    auto cb = std::make_shared<std::function<void()>>([&] { ++calls; });
    digest_diff_sink sink(diff, fresh, build(old_data), cb);
    sink.write(new_data.data(), 1000);
    EXPECT_EQ(calls, 2); // the inner build sink and the diff itself
    sink.write(new_data.data() + 1000, static_cast<std::streamsize>(new_data.size() - 1000));
    sink.close();
    EXPECT_TRUE(*fresh == *build(new_data));
    // Closing again must neither throw nor disturb the first range, the 100 bytes put in front of
    // the old content.
    sink.close();
    EXPECT_EQ(diff->ranges.front(), (range{100, lit}));
}

// In "source is the short block" the 1000 bytes at hand are the target's second block, so the
// first 1001 are fetched. In "first match wins" the source gives a copy of 2000 and then one of
// 8000, both starting at target 0; the later one is dropped whole, not trimmed, which leaves 6000
// to fetch. An empty target gives one local part of length 0, not an empty list.
TEST(DigestPatch, FixedCases) {
    std::string t8000 = random_bytes(8000, 6);
    std::string t2001 = random_bytes(2001, 7);
    std::string mid = t8000;
    mid[4500] ^= 1;
    struct {
        const char* what;
        std::string target, source;
        std::vector<part> want;
        bool request;
    } cases[] = {
        {"equal", t8000, t8000, {{8000, 0, 0}}, false},
        {"nothing in common", t8000, random_bytes(8000, 8), {{8000, 0, 1}}, true},
        {"empty target", "", t8000, {{0, 0, 0}}, false},
        {"middle block changed",
         mid,
         t8000,
         {{4000, 0, 0}, {2000, 4000, 1}, {2000, 6000, 0}},
         true},
        {"source is the short block",
         t2001,
         t2001.substr(1001),
         {{1001, 0, 1}, {1000, 0, 0}},
         true},
        // Two stretches of the source match the same target block: the first wins.
        {"first match wins",
         t8000,
         t8000.substr(0, 2000) + t8000,
         {{2000, 0, 0}, {6000, 2000, 1}},
         true},
    };
    for (const auto& c : cases) {
        auto got = patch_of(c.target, c.source);
        EXPECT_EQ(got, c.want) << c.what;
        auto patch = digest_patch{got};
        EXPECT_EQ(digest_patch::needs_request(patch, c.target.size()), c.request) << c.what;
    }
}

// Calls build directly, which turns ranges in source order into parts in target order. A range's
// place in the source is the sum of the lengths before it, literals included. In "remainder
// dropped" the second copy would, once trimmed, start at target 100; the third starts there too,
// from source 200, and is the one kept. "adjacent in the target only" stays in two parts because
// the source jumps from 100 to 107.
TEST(DigestPatch, OverlapsAreTrimmedAndContinuationsMerged) {
    struct {
        const char* what;
        std::vector<range> diff;
        std::uint64_t size;
        std::vector<part> want;
    } cases[] = {
        // target 0..100 from source 0, target 50..150 from source 200: the rest from 250.
        {"overlap", {{100, 0}, {100, lit}, {100, 50}}, 150, {{100, 0, 0}, {50, 250, 0}}},
        // The trimmed remainder starts where another copy starts: dropped.
        {"remainder dropped", {{100, 0}, {100, 50}, {100, 100}}, 200, {{100, 0, 0}, {100, 200, 0}}},
        {"contained", {{100, 0}, {20, 10}}, 100, {{100, 0, 0}}},
        {"adjacent in the target only",
         {{100, 0}, {7, lit}, {100, 100}},
         200,
         {{100, 0, 0}, {100, 107, 0}}},
        {"adjacent in both files", {{50, 0}, {50, 50}}, 100, {{100, 0, 0}}},
        {"gap at the end", {{50, 0}}, 80, {{50, 0, 0}, {30, 50, 1}}},
    };
    for (const auto& c : cases) {
        digest_patch out;
        digest_patch_sink::build(digest_diff{c.diff}, c.size, out);
        EXPECT_EQ(out.parts, c.want) << c.what;
    }
}

TEST(DigestRoundTrip, RealFiles) {
    const std::string base = random_bytes(300000, 9);
    std::string one_byte = base;
    one_byte[150000] ^= 0x80;
    std::string scattered = base;
    // The string grows by 4 with each insert while the step stays 37000, so nine edits land at
    // 1000, 38000 and so on up to 297000, and each shifts all that follows.
    for (std::size_t i = 1000; i < scattered.size(); i += 37000)
        scattered.insert(i, "edit");
    // With a period of 9 bytes many blocks have equal content, so a window finds several
    // candidates; the new file also starts 5 bytes into the period.
    std::string repetitive;
    while (repetitive.size() < 250000)
        repetitive += "abcabcabd";
    struct {
        const char* what;
        std::string old_data, new_data;
    } cases[] = {
        {"identical", base, base},
        {"random", base, random_bytes(200000, 10)},
        {"one changed byte", base, one_byte},
        {"inserted at start", base, random_bytes(777, 11) + base},
        {"inserted at end", base, base + random_bytes(555, 12)},
        {"truncated", base, base.substr(0, 123456)},
        {"scattered edits", base, scattered},
        {"all zero", std::string(200000, '\0'), std::string(250001, '\0')},
        {"repetitive", repetitive, repetitive.substr(5) + "abc"},
        {"to empty", base, ""},
        {"from empty", "", base.substr(0, 5000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_file old_file(c.old_data), new_file(c.new_data);

        auto diff = std::make_shared<digest_diff>();
        auto fresh =
            std::make_shared<digest>(digest::block_size_for(c.new_data.size()), c.new_data.size());
        new_file.stream_into(digest_diff_sink(diff, fresh, build(c.old_data)));
        check_diff_shape(diff->ranges, c.new_data.size());
        EXPECT_EQ(apply_diff(old_file, new_file, diff->ranges), c.new_data);
        EXPECT_TRUE(*fresh == *build(c.new_data));

        // The download direction: the old file is at hand, the new one is the target.
        auto patch = std::make_shared<digest_patch>();
        old_file.stream_into(digest_patch_sink(patch, build(c.new_data)));
        EXPECT_EQ(apply_patch(old_file, new_file, patch->parts), c.new_data);
        std::uint64_t remote = 0;
        for (const auto& p : patch->parts)
            remote += p.remote ? p.length : 0;
        if (c.old_data == c.new_data) {
            EXPECT_FALSE(digest_patch::needs_request(*patch, c.new_data.size()));
        }
        if (std::string(c.what) == "one changed byte") {
            // The changed byte spoils a single block. The bound leaves room for two, but catches a
            // patch that loses its place after the mismatch and fetches the rest.
            EXPECT_LE(remote, 2 * build(c.new_data)->block_size);
        }
    }
}
