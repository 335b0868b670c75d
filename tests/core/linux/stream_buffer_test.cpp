/*
 * Checks a ring buffer of fixed capacity, in which head and count give the place and number of the
 * stored bytes. The tests set both fields directly to reach the wrap at the end.
 */
#include "core/linux/stream_buffer.h"

#include <gtest/gtest.h>

#include <string>

using velbox::core::stream_buffer;

namespace {

TEST(StreamBuffer, StoreWrapsAtTheEnd) {
    stream_buffer b(16384);
    b.head = 16000;
    b.count = 300;
    // Writing starts at 16000 + 300 = 16300; 84 bytes fit before the end and 116 go on at 0, up to
    // index 115.
    std::string in(200, 'x');
    EXPECT_EQ(b.store(in.data(), in.size()), 200);
    EXPECT_EQ(b.count, 500u);
    EXPECT_EQ(b.data[16300], 'x');
    EXPECT_EQ(b.data[16383], 'x');
    EXPECT_EQ(b.data[115], 'x');
    EXPECT_EQ(b.data[116], '\0');

    std::string out(1000, '\0');
    for (int i = 0; i < 300; ++i)
        b.data[16000 + i] = 'o';
    EXPECT_EQ(b.take(out.data(), out.size()), 500);
    EXPECT_EQ(out.substr(0, 500), std::string(300, 'o') + std::string(200, 'x'));
    // (16000 + 500) mod 16384.
    EXPECT_EQ(b.head, 116u);
    EXPECT_EQ(b.count, 0u);
}

TEST(StreamBuffer, WritePositionAtCapacityContinuesAtZero) {
    stream_buffer b(16384);
    b.head = 16000;
    // Head plus count equals the capacity here, an index past the end unless it wraps to 0.
    b.count = 384;
    EXPECT_EQ(b.store("0123456789", 10), 10);
    EXPECT_EQ(std::string(b.data.data(), 10), "0123456789");
    EXPECT_EQ(b.count, 394u);
}

TEST(StreamBuffer, FullEmptyAndZeroCapacity) {
    stream_buffer b(4);
    EXPECT_EQ(b.store("abcdef", 6), 4);
    EXPECT_EQ(b.store("x", 1), 0);
    char out[8];
    EXPECT_EQ(b.take(out, 0), 0);
    EXPECT_EQ(b.take(out, 8), 4);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // An empty buffer answers -1, but a request for 0 bytes gets 0 even then.
    EXPECT_EQ(b.take(out, 1), -1);
    EXPECT_EQ(b.take(out, 0), 0);

    // Full and empty at once, so neither call may compute an index.
    stream_buffer none(0);
    EXPECT_EQ(none.store("a", 1), 0);
    EXPECT_EQ(none.take(out, 1), -1);
}

} // namespace
