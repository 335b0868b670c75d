/*
 * Checks MD5, SHA-1 and SHA-256 digest values, their text forms and the running hashers that
 * produce them. Fixed digests of short texts anchor the results, and the other tests compare
 * against the one-call compute functions. The hasher tests cover the order of calls: updates
 * accumulate until finish, and a reset starts the next run without touching a result already
 * handed out.
 */
#include "core/util/hashes.h"

#include <gtest/gtest.h>

namespace velbox::util {
namespace {

// A default digest is all zeros, which is what empty() tests, and it prints at full width. Base32
// holds 5 bits a digit, so 128 bits need 26 digits and 256 bits need 52.
TEST(Md5, EmptyValueIsAllZeros) {
    md5 m;
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.to_hex(), std::string(32, '0'));
    EXPECT_EQ(m.to_base32(), std::string(26, '0'));
    EXPECT_TRUE(sha256().empty());
    EXPECT_EQ(sha256().to_base32(), std::string(52, '0'));
}

TEST(Md5, KnownDigestsInBothTextForms) {
    md5 m = compute_md5("abc");
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.to_hex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(m.to_base32(), "gc005ci7iuj0bbriv9vgigvfi3");
    EXPECT_EQ(compute_md5("").to_hex(), "d41d8cd98f00b204e9800998ecf8427e");

    sha256 s = compute_sha256("abc");
    EXPECT_EQ(s.to_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(s.to_base32(), "q5uchvuh1ojlu0580inr5na431c7ggdkms5k7eimgov36p30l8b1");
    EXPECT_EQ(s.to_base32().size(), 52u);
}

// Digit 0 holds the lowest 5 bits of byte 0, so 0x20, bit 5, lands in digit 1. The digits run 0-9
// then a-v, making 0x1F, or 31, a "v". For MD5 the last digit has 3 bits left, the top ones of
// byte 15, so 0xE0 gives 7.
TEST(Md5, Base32ReadsBitsLittleEndian) {
    struct bit_case {
        std::size_t byte;
        unsigned char value;
        std::string text;
    };
    const bit_case cases[] = {
        {0, 0x01, "1" + std::string(25, '0')},
        {0, 0x20, "01" + std::string(24, '0')},
        {15, 0xE0, std::string(25, '0') + "7"},
        {0, 0x1F, "v" + std::string(25, '0')},
    };
    for (const auto& c : cases) {
        md5 m;
        m.data()[c.byte] = c.value;
        EXPECT_EQ(m.to_base32(), c.text);
    }
    sha256 s;
    s.data()[31] = 0x80; // the last digit carries only this bit
    EXPECT_EQ(s.to_base32(), std::string(51, '0') + "1");
}

TEST(Md5, FromHex) {
    const md5 abc = compute_md5("abc");
    auto [upper, ok1] = md5::from_hex("900150983CD24FB0D6963F7D28E17F72");
    EXPECT_TRUE(ok1);
    EXPECT_EQ(upper, abc);

    // Reading stops after the 32 digits an MD5 needs, so what follows is ignored.
    auto [longer, ok2] = md5::from_hex(abc.to_hex() + "trailing text");
    EXPECT_TRUE(ok2);
    EXPECT_EQ(longer, abc);

    // 31 digits fill 15 bytes and half of the last one. The parse fails, but the value keeps what
    // was read.
    auto [short_value, ok3] = md5::from_hex(abc.to_hex().substr(0, 31));
    EXPECT_FALSE(ok3);
    EXPECT_EQ(short_value.data()[14], abc.data()[14]);
    EXPECT_EQ(short_value.data()[15], 0x70); // the lone high nibble

    // Parsing stops at the "g", after the first byte; the remaining bytes stay zero.
    auto [bad, ok4] = md5::from_hex("90g150983cd24fb0d6963f7d28e17f72");
    EXPECT_FALSE(ok4);
    md5 expected;
    expected.data()[0] = 0x90;
    EXPECT_EQ(bad, expected);

    auto [s, ok5] = sha256::from_hex(compute_sha256("abc").to_hex());
    EXPECT_TRUE(ok5);
    EXPECT_EQ(s, compute_sha256("abc"));
}

TEST(Md5, ComparesBytesAsUnsigned) {
    md5 a, b;
    // As signed chars 0x80 would be -128 and sort before 0x7F, reversing these results.
    a.data()[0] = 0x7F;
    b.data()[0] = 0x80;
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(b.compare(a), 1);
    EXPECT_EQ(a.compare(a), 0);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    md5 c;
    c.assign(b);
    EXPECT_EQ(c, b);
}

TEST(Md5Hasher, ACopyContinuesFromTheSamePoint) {
    md5_hasher h;
    h.reset();
    h.update("abc", 3);
    md5_hasher copy(h);
    EXPECT_EQ(copy.finish(), compute_md5("abc"));
    h.update("def", 3);
    EXPECT_EQ(h.finish(), compute_md5("abcdef"));

    sha256_hasher s;
    s.reset();
    s.update("abc", 3);
    sha256_hasher scopy(s);
    // The original moves on before the copy is finished, so any shared state would spoil the
    // copy's digest.
    s.update("def", 3);
    EXPECT_EQ(scopy.finish(), compute_sha256("abc"));
    EXPECT_EQ(s.finish(), compute_sha256("abcdef"));
}

TEST(Md5Hasher, AFinishedDigestOutlivesTheNextReset) {
    // finish hands out a reference to the hasher's result; starting the next
    // run must not wipe the digest a caller still reads through it.
    md5_hasher h;
    h.reset();
    h.update("abc", 3);
    const md5& done = h.finish();
    h.reset();
    h.update("def", 3);
    // done is a reference, so this reads the earlier result after a reset and an update have
    // already run.
    EXPECT_EQ(done, compute_md5("abc"));
    EXPECT_EQ(h.finish(), compute_md5("def"));
}

TEST(Md5Hasher, HashIsOneCallAndCanBeRepeated) {
    md5_hasher h;
    EXPECT_EQ(h.hash("abc", 3), compute_md5("abc"));
    EXPECT_EQ(h.hash("abcdef", 6), compute_md5("abcdef"));
    // Large input fed in pieces gives the same digest as one call.
    std::string big(1 << 20, 'x');
    md5_hasher pieces;
    pieces.reset();
    // 4093 is not a multiple of the 64-byte MD5 block, so pieces straddle block borders. The last
    // piece is shorter: 256 full pieces leave 768 bytes.
    for (std::size_t i = 0; i < big.size(); i += 4093)
        pieces.update(big.data() + i, std::min<std::size_t>(4093, big.size() - i));
    EXPECT_EQ(pieces.finish(), compute_md5(big));
}

TEST(Md5, TwoPartsHashAsTheirJoinedBytes) {
    // Known digests stay right while the one-call forms share a context per
    // thread, whichever algorithm ran before.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "bc"}, {"abc", ""}, {"", "abc"}, {std::string(8, '\0'), "dir/file"},
        {std::string(64, 'y'), std::string(70, 'z')}};
    for (const auto& [a, b] : cases) {
        EXPECT_EQ(compute_md5(a.data(), a.size(), b.data(), b.size()), compute_md5(a + b))
            << a.size() << "+" << b.size();
        // Running SHA-1 between MD5 calls forces a change of algorithm in every round.
        EXPECT_EQ(compute_sha1("abc").to_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
        EXPECT_EQ(compute_md5("abc").to_hex(), "900150983cd24fb0d6963f7d28e17f72");
    }
    EXPECT_EQ(compute_md5("a", 1, "bc", 2).to_hex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Sha1, KnownDigestsAndRunningHash) {
    EXPECT_EQ(compute_sha1("").to_hex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(compute_sha1("abc").to_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Updated without a reset first: a new hasher is ready to use.
    sha1_hasher h;
    h.update("a", 1);
    h.update("bc", 2);
    EXPECT_EQ(h.finish(), compute_sha1("abc"));
}

} // namespace
} // namespace velbox::util
