#include "core/util/bytes.h"

#include <deque>
#include <vector>

#include <gtest/gtest.h>

namespace velbox::util {
namespace {

std::vector<unsigned char> encoded(std::uint64_t v) {
    std::vector<unsigned char> out;
    byte_output_vector<std::vector<unsigned char>> s(out);
    s << v;
    EXPECT_FALSE(s.failed);
    return out;
}

using bytes = std::vector<unsigned char>;

TEST(Varint, EncodingTable) {
    const std::pair<std::uint64_t, bytes> cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& [value, form] : cases) {
        EXPECT_EQ(encoded(value), form) << value;
        bytes direct;
        append_varint(direct, value);
        EXPECT_EQ(direct, form) << value;

        std::deque<char> in(form.begin(), form.end());
        std::uint64_t back = 12345;
        {
            byte_input_vector<std::deque<char>> s(in);
            s >> back;
            EXPECT_FALSE(s.failed);
            EXPECT_EQ(s.total, form.size());
        }
        EXPECT_EQ(back, value);
        EXPECT_TRUE(in.empty());
    }
    std::vector<char> out;
    byte_output_vector<std::vector<char>> s(out);
    s.write_varint32(UINT32_MAX);
    EXPECT_EQ(bytes(out.begin(), out.end()), (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(Varint, OverlongInputIsReadToItsLastByte) {
    // However long a varint is, the reader takes bytes up to the first one
    // below 0x80; groups past bit 63 are dropped. The record after it (here
    // the single byte 2A) must start right there.
    const std::pair<bytes, std::uint64_t> cases[] = {
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0}, // 11 bytes
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, INT64_MAX}, // past bit 63
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, UINT64_MAX},
        {{0x81, 0x80, 0x00}, 1}, // padded with zero groups
    };
    for (const auto& [form, expected] : cases) {
        std::deque<char> in(form.begin(), form.end());
        in.push_back(0x2A);
        std::uint64_t value = 7, next = 0;
        {
            byte_input_vector<std::deque<char>> s(in);
            s >> value;
            EXPECT_FALSE(s.failed);
            EXPECT_EQ(s.offset(), form.size());
            s >> next;
            EXPECT_FALSE(s.failed);
        }
        EXPECT_EQ(value, expected);
        EXPECT_EQ(next, 0x2Au);
        EXPECT_TRUE(in.empty());
    }

    // One that never ends is a record not yet complete: nothing is consumed.
    std::deque<char> in(11, static_cast<char>(0x80));
    std::uint64_t value = 7;
    {
        byte_input_vector<std::deque<char>> s(in);
        s >> value;
        EXPECT_TRUE(s.failed);
        EXPECT_EQ(s.offset(), 0u);
    }
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(in.size(), 11u);
}

TEST(ByteOutputArray, AShortWriteFailsAndRollsBackToTheStart) {
    char area[3] = {0, 0, 0};
    byte_output_array s(area, sizeof area);
    s << std::uint64_t(300); // 2 bytes
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(s.room(), 1u);
    s << std::uint64_t(300); // only 1 of 2 bytes fits
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.cursor(), area);
    EXPECT_EQ(s.room(), 3u);
    s << std::uint64_t(1); // skipped once failed
    EXPECT_EQ(s.cursor(), area);
    EXPECT_EQ(s.room(), 3u);
}

TEST(ByteInputVector, ACutRecordStaysAndReadsAgainWhenComplete) {
    // Three records of (varint, text, md5, sha256).
    const md5 m = compute_md5("abc");
    const sha256 h = compute_sha256("abc");
    std::vector<char> file;
    for (std::uint64_t i = 0; i < 3; ++i) {
        byte_output_vector<std::vector<char>> out(file);
        out << i * 1000 + 200 << std::string(300, char('a' + i)) << m << h;
        ASSERT_FALSE(out.failed);
    }
    const std::size_t record = file.size() / 3;
    ASSERT_EQ(record, 2 + 2 + 300 + 16 + 32);

    // Everything but the last 5 bytes has arrived.
    std::deque<char> in(file.begin(), file.end() - 5);
    auto read_record = [&](std::uint64_t& n, std::string& text, md5& mm, sha256& hh) {
        byte_input_vector<std::deque<char>> s(in);
        s >> n >> text >> mm >> hh;
        return !s.failed;
    };
    std::uint64_t n = 99;
    std::string text = "old";
    md5 mm;
    sha256 hh;
    ASSERT_TRUE(read_record(n, text, mm, hh));
    ASSERT_TRUE(read_record(n, text, mm, hh));
    EXPECT_EQ(n, 1200u);
    EXPECT_EQ(text, std::string(300, 'b'));
    EXPECT_EQ(in.size(), record - 5);

    n = 99;
    text = "old";
    EXPECT_FALSE(read_record(n, text, mm, hh));
    EXPECT_EQ(in.size(), record - 5); // nothing erased
    EXPECT_EQ(n, 2200u);              // the varint itself was complete
    EXPECT_EQ(text, std::string(300, 'c'));

    in.insert(in.end(), file.end() - 5, file.end());
    ASSERT_TRUE(read_record(n, text, mm, hh));
    EXPECT_EQ(n, 2200u);
    EXPECT_EQ(mm, m);
    EXPECT_EQ(hh, h);
    EXPECT_TRUE(in.empty());
}

TEST(ByteInputVector, AVarintCutShortLeavesTheValueAndTheOffset) {
    std::deque<char> in = {char(0x80)};
    std::uint64_t value = 42;
    {
        byte_input_vector<std::deque<char>> s(in);
        s >> value;
        EXPECT_TRUE(s.failed);
        EXPECT_EQ(s.offset(), 0u);
        std::uint64_t other = 5;
        s >> other; // a failed stream reads nothing more
        EXPECT_EQ(other, 5u);
    }
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(in.size(), 1u);
}

TEST(ByteStreams, TextForms) {
    std::vector<char> out;
    {
        byte_output_vector<std::vector<char>> s(out);
        s << std::string(300, 'x');
    }
    ASSERT_EQ(out.size(), 302u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xAC);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x02);
    EXPECT_EQ(out[2], 'x');

    out.clear();
    {
        byte_output_vector<std::vector<char>> s(out);
        s << std::string();
    }
    EXPECT_EQ(out, std::vector<char>{0});
}

TEST(ByteStreams, ACorruptTextLengthFailsWithoutHugeAllocation) {
    std::vector<unsigned char> form;
    append_varint(form, std::uint64_t(1) << 60);
    form.push_back('x');
    std::deque<char> in(form.begin(), form.end());
    std::string text = "kept";
    {
        byte_input_vector<std::deque<char>> s(in);
        s >> text;
        EXPECT_TRUE(s.failed);
    }
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(in.size(), form.size());
}

TEST(ByteOutputVector, AFailedRecordLeavesTheContainerAsItWas) {
    // A sink that accepts only part of a piece, to see the rollback through
    // the vector buffer's interface.
    struct partial_sink final : byte_output_buffer {
        std::vector<char> data;
        std::size_t limit;
        std::size_t write(const void* p, std::size_t n) override {
            std::size_t k = std::min(n, limit - data.size());
            data.insert(data.end(), static_cast<const char*>(p), static_cast<const char*>(p) + k);
            return k;
        }
        void rollback(std::uint64_t n) override { data.resize(data.size() - n); }
    };
    partial_sink sink;
    sink.data = {'h', 'd', 'r'};
    sink.limit = 10;
    byte_output s(&sink);
    s << std::uint64_t(1) << std::string("long text");
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(sink.data, (std::vector<char>{'h', 'd', 'r'}));
}

} // namespace
} // namespace velbox::util
