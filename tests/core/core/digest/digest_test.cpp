// Block digests: block sizes, the weak checksum, frame look-ups, building,
// and the byte form.
#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_stream.h"

#include <gtest/gtest.h>

#include "core/core/digest/digest_test_data.h"
#include "support/fuzz_corpus.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace velbox::core;
using velbox::core::digest_tests::random_bytes;
using velbox::util::compute_md5;
using velbox::util::compute_sha256;

namespace {

// A `chunk` of 0 means one write of everything. Empty data makes no write at all, so close alone
// must then give the digest of an empty file.
digest_ptr build_in_slices(const std::string& data, std::size_t chunk = 0) {
    auto d = std::make_shared<digest>(digest::block_size_for(data.size()), data.size());
    digest_build_sink sink(d);
    if (chunk == 0)
        chunk = data.size() ? data.size() : 1;
    for (std::size_t i = 0; i < data.size(); i += chunk)
        sink.write(data.data() + i, std::min(chunk, data.size() - i));
    sink.close();
    return d;
}

// Seven bytes are fewer than either hash in the form, so each md5 and sha256 is cut across several
// reads. A negative count ends the form; a count of zero just reads on.
std::string form_in_small_reads(const digest_ptr& d) {
    digest_stream_source src(d);
    std::string out;
    char buf[7];
    for (;;) {
        auto n = src.read(buf, sizeof buf);
        if (n < 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Feeds the form in slices of `slice` bytes; returns the error thrown, if any.
boost::system::error_code read_form(const digest_ptr& d, const std::string& bytes,
                                    std::size_t slice) {
    // The sink fills `d` as bytes arrive, so after an error `d` may hold part of a form. Empty
    // `bytes` go straight to close. Only system_error becomes a return value; another exception
    // would leave this function.
    digest_stream_sink sink(d);
    try {
        for (std::size_t i = 0; i < bytes.size(); i += slice)
            sink.write(bytes.data() + i, std::min(slice, bytes.size() - i));
        sink.close();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return {};
}

// Returns what the command prints, or an empty string if the pipe can't be opened, so that a
// comparison with a hash fails.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

} // namespace

// Up to 4000000 bytes a block is at most 2000 long: 4001 bytes need three, and 4001 / 3 rounded up
// is 1334. Above that the block size is the square root of the file size, rounded up: 2001 for
// 4000001, and 65536 for 2^32, which gives as many blocks as each has bytes.
TEST(DigestBlockSize, FollowsTheSizeRule) {
    struct {
        std::uint64_t n;
        std::uint32_t block;
        std::uint64_t blocks;
    } cases[] = {
        {0, 0, 1},
        {1, 1, 1},
        {2000, 2000, 1},
        {2001, 1001, 2},
        {4001, 1334, 3},
        {1000000, 2000, 500},
        {4000000, 2000, 2000},
        {4000001, 2001, 2000},
        {100000000, 10000, 10000},
        {4294967296ull, 65536, 65536},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest::block_size_for(c.n), c.block) << c.n;
        // Block size 0 belongs to the empty file, which still counts as one block; it must not
        // reach the division.
        std::uint64_t blocks = c.block ? (c.n + c.block - 1) / c.block : 1;
        EXPECT_EQ(blocks, c.blocks) << c.n;
    }
}

// The form is the block size as a varint, 20 bytes for each block (an md5 and a weak sum), then 16
// and 32 bytes for the hashes of the whole file. One byte of varint gives 1 + 20 + 48 = 69; 2000
// needs two, so 70; 2001 has two blocks, so 2 + 40 + 48 = 90.
TEST(DigestBlockSize, StreamSizes) {
    EXPECT_EQ(digest::stream_size_for(0), 69u);
    EXPECT_EQ(digest::stream_size_for(1), 69u);
    EXPECT_EQ(digest::stream_size_for(2000), 70u);
    EXPECT_EQ(digest::stream_size_for(2001), 90u);
    // Without entries a digest takes one byte, even when its size and sha256 are already known.
    EXPECT_EQ(digest(0, 0).stream_size(), 1u);
    EXPECT_EQ(digest(velbox::util::sha256(), 5).stream_size(), 1u);
    for (std::uint64_t n : {0ull, 1ull, 1999ull, 2001ull, 5000000ull}) {
        std::string data(n, 'x');
        EXPECT_EQ(build_in_slices(data)->stream_size(), digest::stream_size_for(n)) << n;
    }
}

// Each byte counts as its unsigned value plus 37, so "abc" gives 134, 135 and 136. Their sum, 405,
// is s1; s2 adds up the running sums, 134 + 269 + 405 = 808. The value holds s2 in its upper half
// and s1 in its lower. The 0xff block would come out smaller if bytes were taken as signed: 4 *
// 292 = 1168 = 0x490.
TEST(RollingChecksum, WorkedValues) {
    EXPECT_EQ(rolling_checksum("abc", 3).value.value, 0x03280195u);
    EXPECT_EQ(rolling_checksum("abc", 3).value.s1(), 405);
    EXPECT_EQ(rolling_checksum("abc", 3).value.s2(), 808);
    const unsigned char ff[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(rolling_checksum::of_block(ff, 4).value, 0x0B680490u);
    EXPECT_EQ(rolling_checksum::of_block("", 0).value, 0u);

    rolling_checksum one;
    for (char c : std::string("abc"))
        one.update(&c, 1);
    EXPECT_EQ(one.value, rolling_checksum("abc", 3).value);

    rolling_checksum r("abc", 3);
    const unsigned char a = 'a', d = 'd';
    // The byte coming in is the first argument, the one going out the second. Here s1 becomes 405
    // - 134 + 137 = 408, and s2 loses 3 * 134 and gains the new s1: 808 - 402 + 408 = 814, or
    // 0x032E.
    r.roll(&d, &a);
    EXPECT_EQ(r.value.value, 0x032E0198u);
    EXPECT_EQ(r.value, rolling_checksum("bcd", 3).value);
    EXPECT_EQ(r.length, 3u);
}

TEST(RollingChecksum, RollingMatchesFreshSumsOverLongRuns) {
    std::string data = random_bytes(10000, 1);
    // Over 777 random bytes s1 adds up to about 128000, more than its 16 bits hold, so wrap-around
    // is covered as well.
    const std::size_t window = 777; // not a multiple of the unrolled group
    rolling_checksum r(data.data(), window);
    for (std::size_t i = window; i < data.size(); ++i) {
        auto in = static_cast<unsigned char>(data[i]);
        auto out = static_cast<unsigned char>(data[i - window]);
        r.roll(&in, &out);
        // After the roll the window ends with byte i, so it starts at i - window + 1: byte 1 on
        // the first pass, when i is 777.
        ASSERT_EQ(r.value, rolling_checksum::of_block(data.data() + i - window + 1, window)) << i;
    }
}

// A null pointer means no byte on that side. Taking a byte out of an empty window must be ignored,
// or the unsigned length would wrap below zero and spoil the sums that follow.
TEST(RollingChecksum, RollOnEmptyWindow) {
    const unsigned char x = 'x';
    rolling_checksum r;
    r.roll(nullptr, &x); // nothing to take out
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.value.value, 0u);
    r.roll(&x, nullptr);
    EXPECT_EQ(r.value, rolling_checksum("x", 1).value);
}

// The hint 2000 is equally far from 0 and 4000, so the earlier wins; 2001 is 2001 away from one
// and 1999 from the other, so 4000 wins. Without a hint the earliest is returned. The key and the
// weak sum must both match: either one alone gives -1.
TEST(DigestFrames, FindFramePrefersTheNearestAndTheEarlier) {
    digest d(2000, 6000);
    auto key = compute_md5("same");
    d.frames.insert(key, {0, rolling_crc(7)});
    d.frames.insert(key, {4000, rolling_crc(7)});
    d.frames.insert(compute_md5("other"), {2000, rolling_crc(7)});
    std::uint64_t h = 2000;
    EXPECT_EQ(d.find_frame(key, rolling_crc(7), &h), 0);
    h = 2001;
    EXPECT_EQ(d.find_frame(key, rolling_crc(7), &h), 4000);
    EXPECT_EQ(d.find_frame(key, rolling_crc(7)), 0);
    EXPECT_EQ(d.find_frame(key, rolling_crc(8)), -1);
    EXPECT_EQ(d.find_frame(compute_md5("none"), rolling_crc(7)), -1);
    EXPECT_TRUE(d.has_frame(key, 4000));
    // There is a frame at 2000, but under another key.
    EXPECT_FALSE(d.has_frame(key, 2000));
    EXPECT_EQ(d.frames.count(key), 2u);
}

TEST(DigestFrames, EqualKeysKeepInsertionOrderAtScale) {
    // Many blocks of equal content: the look-up must see them in offset order.
    std::string block(2000, 'z');
    std::string data;
    for (int i = 0; i < 50; ++i)
        data += block;
    auto d = build_in_slices(data);
    ASSERT_EQ(d->block_size, 2000u);
    std::vector<std::uint64_t> seen;
    // Returning false makes any_of go on, so the callback sees every frame with this key and not
    // just the first.
    d->frames.any_of(compute_md5(block), [&](const digest::frame& f) {
        seen.push_back(f.offset);
        return false;
    });
    ASSERT_EQ(seen.size(), 50u);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i * 2000);
    // `crcs` keeps each weak sum once, while `frames` has an entry for each of the 50 blocks.
    EXPECT_EQ(d->crcs.size(), 1u);
}

// The empty file still gets one frame: the md5 of no bytes at offset 0, with weak sum 0. The 2001
// bytes split into 1001 and 1000, and the short last block is hashed over its real length, without
// padding.
TEST(DigestBuild, SmallFiles) {
    auto empty = build_in_slices("");
    ASSERT_EQ(empty->frames.size(), 1u);
    EXPECT_TRUE(empty->has_frame(compute_md5(""), 0));
    EXPECT_EQ(empty->crcs.size(), 1u);
    EXPECT_EQ(empty->crcs.count(rolling_crc(0)), 1u);
    EXPECT_EQ(empty->md5, compute_md5(""));
    EXPECT_EQ(empty->sha256, compute_sha256(""));
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->block_size, 0u);

    auto abc = build_in_slices("abc");
    ASSERT_EQ(abc->frames.size(), 1u);
    EXPECT_EQ(abc->frames.begin()->key, compute_md5("abc"));
    EXPECT_EQ(abc->frames.begin()->value.crc.value, 0x03280195u);
    EXPECT_EQ(abc->md5, compute_md5("abc"));
    EXPECT_EQ(abc->sha256, compute_sha256("abc"));
    EXPECT_EQ(abc->size, 3u);

    // Data that ends right on a block boundary must not leave an empty extra frame at close.
    auto exact = build_in_slices(std::string(2000, 'q'));
    EXPECT_EQ(exact->frames.size(), 1u);

    std::string data = random_bytes(2001, 3);
    auto two = build_in_slices(data);
    ASSERT_EQ(two->frames.size(), 2u);
    EXPECT_TRUE(two->has_frame(compute_md5(data.substr(0, 1001)), 0));
    EXPECT_TRUE(two->has_frame(compute_md5(data.substr(1001)), 1001));
    EXPECT_EQ(two->crcs.count(rolling_checksum::of_block(data.data() + 1001, 1000)), 1u);
}

TEST(DigestBuild, ChunkingDoesNotMatterAndCloseIsFinal) {
    std::string data = random_bytes(123457, 4);
    auto whole = build_in_slices(data);
    // Slices of 1 and 7 bytes end at odd places inside blocks; one of 65537 spans many blocks in a
    // single write.
    for (std::size_t chunk : {1ul, 7ul, 4096ul, 65537ul})
        EXPECT_TRUE(*build_in_slices(data, chunk) == *whole) << chunk;

    auto d = std::make_shared<digest>(digest::block_size_for(3), 3);
    int calls = 0;
    auto cb = std::make_shared<std::function<void()>>([&] { ++calls; });
    digest_build_sink sink(d, cb);
    EXPECT_EQ(sink.write("abc", 3), 3);
    EXPECT_EQ(calls, 1);
    sink.close();
    auto before = *d;
    // After close the sink takes nothing more: write reports 0 bytes, and neither it nor a second
    // close may change the digest.
    EXPECT_EQ(sink.write("more", 4), 0);
    sink.close();
    EXPECT_TRUE(*d == before);
}

TEST(DigestBuild, CopyTakenAnywhereContinuesTheSameDigest) {
    const std::string data = random_bytes(2001, 6);
    const auto whole = build_in_slices(data);
    // Inside the first block, on its end, inside the second.
    for (std::size_t cut : {10ul, 1001ul, 1500ul}) {
        auto d = std::make_shared<digest>(digest::block_size_for(data.size()), data.size());
        auto first = std::make_unique<digest_build_sink>(d);
        first->write(data.data(), static_cast<std::streamsize>(cut));
        digest_build_sink copy(*first);
        // Both sinks share the digest `d`. The first goes away unclosed, and that must neither
        // finish `d` nor take state that the copy still needs.
        first.reset();
        copy.write(data.data() + cut, static_cast<std::streamsize>(data.size() - cut));
        copy.close();
        EXPECT_TRUE(*d == *whole) << cut;
    }
}

TEST(DigestBuild, FilterPassesBytesAndHashes) {
    std::string data = random_bytes(5000, 5);
    auto d = std::make_shared<digest>(digest::block_size_for(data.size()), data.size());
    boost::iostreams::filtering_istream in;
    in.push(digest_build_filter(d));
    in.push(boost::iostreams::array_source(data.data(), data.size()));
    // The extra parentheses keep this from being parsed as a function declaration. Reading to the
    // end pulls all the bytes through the filter.
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Closes the chain, which lets the filter finish the digest; comparing `d` before this would
    // be too early.
    in.reset();
    EXPECT_EQ(out, data);
    EXPECT_TRUE(*d == *build_in_slices(data));
}

TEST(DigestBuild, WholeFileHashesMatchTheSystemTools) {
    char name[] = "/tmp/vb-digest-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string data = random_bytes(3 * 1024 * 1024 + 17, 6);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);

    std::ifstream file(name, std::ios::binary);
    auto d = std::make_shared<digest>(digest::block_size_for(data.size()), data.size());
    boost::iostreams::filtering_ostream out;
    out.push(digest_build_sink(d));
    out << file.rdbuf();
    // The whole-file hashes are set at close, so the chain must be closed before they are
    // compared.
    out.reset();

    // The tools print the hash before the file name, so only the first 32 or 64 characters count.
    // If a tool can't run, the output is empty and the check fails.
    EXPECT_EQ(run(std::string("md5sum ") + name).substr(0, 32), d->md5.to_hex());
    EXPECT_EQ(run(std::string("sha256sum ") + name).substr(0, 64), d->sha256.to_hex());
    EXPECT_EQ(d->size, data.size());
    unlink(name);
}

// The frames go in as 8192, 0, 4096, and writing must sort them: the form holds no offsets, so an
// entry's place is all that tells a reader which block it describes.
TEST(DigestForm, WritesEntriesInOffsetOrder) {
    auto d = std::make_shared<digest>(4096, 3 * 4096);
    auto k0 = compute_md5("0"), k1 = compute_md5("1"), k2 = compute_md5("2");
    d->frames.insert(k2, {8192, rolling_crc(0x04030201)});
    d->frames.insert(k0, {0, rolling_crc(0x14131211)});
    d->frames.insert(k1, {4096, rolling_crc(0x24232221)});
    for (auto c : {0x04030201u, 0x14131211u, 0x24232221u})
        d->crcs.insert(rolling_crc(c));
    d->md5 = compute_md5("file");
    d->sha256 = compute_sha256("file");

    std::string form = form_in_small_reads(d);
    // Two bytes of varint, three entries of 20, then 16 and 32 for the file's hashes. Entry i
    // starts at 2 + 20 * i, with its weak sum 16 bytes further on, least significant byte first.
    ASSERT_EQ(form.size(), 110u);
    // A varint puts the low seven bits first, and the high bit says that more follow: 0 + 32 * 128
    // = 4096.
    EXPECT_EQ(form.substr(0, 2), std::string("\x80\x20", 2));
    EXPECT_EQ(form.substr(2, 16), std::string(reinterpret_cast<const char*>(k0.data()), 16));
    EXPECT_EQ(form.substr(18, 4), "\x11\x12\x13\x14");
    EXPECT_EQ(form.substr(22, 16), std::string(reinterpret_cast<const char*>(k1.data()), 16));
    EXPECT_EQ(form.substr(42, 16), std::string(reinterpret_cast<const char*>(k2.data()), 16));
    EXPECT_EQ(form.substr(58, 4), "\x01\x02\x03\x04");
    EXPECT_EQ(form.substr(62, 16), std::string(reinterpret_cast<const char*>(d->md5.data()), 16));
    EXPECT_EQ(form.substr(78), std::string(reinterpret_cast<const char*>(d->sha256.data()), 32));

    // Read back, in either form, this one is refused: 4096 is not the block
    // size of a file of 12288 bytes.
    auto back = std::make_shared<digest>(0, 3 * 4096);
    EXPECT_TRUE(read_form(back, form, 5));
    auto expected = std::make_shared<digest>(compute_sha256("file"), 3 * 4096);
    // The first 78 bytes are the form without its sha256, which this digest already holds.
    EXPECT_TRUE(read_form(expected, form.substr(0, 78), 5));
}

TEST(DigestForm, FullFormInAnySlicing) {
    const std::string data = random_bytes(3 * 4096, 11);
    auto d = build_in_slices(data);
    const std::string form = form_in_small_reads(d);
    // Twenty is the length of an entry, but the varint in front pushes each entry across two
    // slices.
    for (std::size_t slice : {1ul, 3ul, 20ul, form.size()}) {
        auto back = std::make_shared<digest>(0, data.size());
        ASSERT_FALSE(read_form(back, form, slice)) << slice;
        EXPECT_TRUE(*back == *d) << slice;
    }
}

TEST(DigestForm, ShortFormFromTheServer) {
    std::string data = random_bytes(10007, 8);
    auto d = build_in_slices(data);
    std::string form = form_in_small_reads(d);
    auto expected = std::make_shared<digest>(d->sha256, data.size());
    // Leaving off the last 32 bytes gives the short form, in which the sha256 is not sent again;
    // the digest was made with it.
    ASSERT_FALSE(read_form(expected, form.substr(0, form.size() - 32), 5));
    EXPECT_TRUE(*expected == *d);
    // The full form read as the short form carries one entry too many.
    auto misread = std::make_shared<digest>(d->sha256, data.size());
    EXPECT_TRUE(read_form(misread, form, 5));
}

TEST(DigestForm, RoundTripOfBuiltDigests) {
    // From 4000001 bytes on the block size leaves 2000. That form has 2000 entries and 40050
    // bytes, so here even slices of 4096 cut it several times.
    for (std::size_t n : {0ul, 1ul, 2001ul, 4000001ul}) {
        std::string data = random_bytes(n, 7);
        auto d = build_in_slices(data);
        std::string form = form_in_small_reads(d);
        EXPECT_EQ(form.size(), d->stream_size());
        auto back = std::make_shared<digest>(0, n);
        ASSERT_FALSE(read_form(back, form, 4096)) << n;
        EXPECT_TRUE(*back == *d) << n;
    }
}

// A file of 3 bytes has block size 3 and one entry, so after the varint the short form needs 20 +
// 16 bytes and the full form 20 + 48. No bytes at all stand for an empty file and for no other.
// "matching reply" passes with hashes made of the letter 'a': the layout is checked against the
// file size, not the hashes against any content.
TEST(DigestForm, MalformedInputFails) {
    const auto einval = boost::system::error_code(EINVAL, boost::system::system_category());
    struct {
        const char* what;
        std::string bytes;
        std::uint64_t size;
        bool known_sha; // a digest that already holds its sha256 reads the short form
        bool ok;
    } cases[] = {
        {"varint alone", std::string("\0", 1), 0, false, false},
        {"nothing, empty file", "", 0, false, true},
        {"nothing, non-empty file", "", 10, false, false},
        {"varint too long", std::string("\x80\x80\x80\x80\x80", 5), 0, false, false},
        {"unfinished varint", std::string("\x80", 1), 0, false, false},
        {"cut trailer", std::string("\x03", 1) + std::string(40, 'a'), 3, false, false},
        // A reply whose block size is not the one of the expected size.
        {"wrong block size", std::string("\x02", 1) + std::string(36, 'a'), 3, true, false},
        // A reply with more entries than a file of that size has.
        {"extra entries", std::string("\x03", 1) + std::string(56, 'a'), 3, true, false},
        {"missing entry", std::string("\x03", 1) + std::string(16, 'a'), 3, true, false},
        {"matching reply", std::string("\x03", 1) + std::string(36, 'a'), 3, true, true},
    };
    for (const auto& c : cases) {
        auto d = c.known_sha ? std::make_shared<digest>(compute_sha256("x"), c.size)
                             : std::make_shared<digest>(0, c.size);
        auto ec = read_form(d, c.bytes, 1);
        if (c.ok)
            EXPECT_FALSE(ec) << c.what;
        else
            EXPECT_EQ(ec, einval) << c.what;
    }

    // A failed sink fails every later call.
    digest_stream_sink sink(std::make_shared<digest>(0, 0));
    // Five bytes that all say more follow. The error must stay with the sink: a caller that
    // swallowed it could otherwise close the sink and take a broken digest for a complete one.
    EXPECT_THROW(sink.write("\x80\x80\x80\x80\x80", 5), boost::system::system_error);
    EXPECT_THROW(sink.write("\x01", 1), boost::system::system_error);
    EXPECT_THROW(sink.close(), boost::system::system_error);
}

TEST(DigestForm, VarintEdges) {
    // Five bytes hold the block size of a file of 2^58 bytes.
    auto d = std::make_shared<digest>(0, std::uint64_t(1) << 58);
    ASSERT_EQ(digest::block_size_for(d->size), 1u << 29);
    digest_stream_sink sink(d);
    // The fifth byte starts at bit 28, so 2 << 28 is 2^29; the four bytes before it add only zero
    // bits.
    sink.write("\x80\x80\x80\x80\x02", 5);
    EXPECT_EQ(d->block_size, 1u << 29);
    // Bits past 32 are refused, never dropped; so is a block size that is not
    // the one of the digest's file size, in the full form as in the short.
    const auto einval = boost::system::error_code(EINVAL, boost::system::system_category());
    // Here the fifth byte gives 0x12 << 28 = 2^32 + 2^29. With the bit past 32 dropped, just the
    // right block size would be left, so only a check for the overflow itself refuses this form.
    EXPECT_EQ(read_form(std::make_shared<digest>(0, std::uint64_t(1) << 58),
                        std::string("\x80\x80\x80\x80\x12", 5), 1),
              einval);
    // This value fits in 32 bits, so it is refused for another reason: an empty file has block
    // size 0.
    EXPECT_EQ(read_form(std::make_shared<digest>(0, 0), std::string("\xff\xff\xff\xff\x0f", 5), 1),
              einval);
    // The 68 bytes are right for one entry and both hashes; only the block size, 2 instead of 3,
    // is wrong.
    EXPECT_EQ(
        read_form(std::make_shared<digest>(0, 3), std::string("\x02", 1) + std::string(68, 'a'), 1),
        einval);

    auto split = std::make_shared<digest>(0, 4096 * 4096);
    ASSERT_EQ(digest::block_size_for(split->size), 4096u);
    digest_stream_sink s2(split);
    // The two bytes of the varint come in separate writes, so the sink must keep the half-read
    // value. The block size is set as soon as the second is in, without waiting for close.
    s2.write("\x80", 1);
    s2.write("\x20", 1);
    EXPECT_EQ(split->block_size, 4096u);

    auto empty = std::make_shared<digest>(0, 0);
    // With no bytes read, close fills in the digest of an empty file itself. Its `crcs` stay
    // empty, whereas a digest built from empty data holds the weak sum 0.
    ASSERT_FALSE(read_form(empty, "", 1));
    EXPECT_EQ(empty->frames.size(), 1u);
    EXPECT_TRUE(empty->has_frame(compute_md5(""), 0));
    EXPECT_TRUE(empty->crcs.empty());
    EXPECT_EQ(empty->sha256, compute_sha256(""));
    // A digest that nothing has filled in is written as a single zero byte, which the reader
    // refuses, as in "varint alone" above.
    EXPECT_EQ(form_in_small_reads(std::make_shared<digest>(0, 0)), std::string("\0", 1));
}

// Inputs that once broke the full byte form: the file size as 8 bytes, least
// significant first, then the form. A form is refused, or read with the block
// size and entry count of that size, and written out again it gives back the
// bytes it was read from.
TEST(DigestForm, FuzzInputs) {
    for (const auto& [name, bytes] : velbox::test::fuzz_corpus("digest_form")) {
        ASSERT_GE(bytes.size(), 8u) << name;
        // Goes from the last of the 8 bytes to the first, so that the least significant one is
        // added last: 03 followed by seven zero bytes gives 3.
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = size << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
        const std::string form = bytes.substr(8);
        auto d = std::make_shared<digest>(0, size);
        if (read_form(d, form, 7))
            continue; // refused
        EXPECT_EQ(d->block_size, digest::block_size_for(size)) << name;
        // The same rounding up as in the block size test, with one entry for an empty file.
        const std::uint64_t blocks = d->block_size ? (size + d->block_size - 1) / d->block_size : 1;
        EXPECT_EQ(d->frames.size(), blocks) << name;
        const std::string again = form_in_small_reads(d);
        EXPECT_EQ(again, form.substr(0, again.size())) << name;
        // Fewer than 20 bytes may be left over, not enough for another entry. The difference is
        // unsigned, so if the second form were the longer one it would wrap to a huge number and
        // fail here too.
        EXPECT_LT(form.size() - again.size(), 20u) << name;
    }
}
