// Large inputs are hashed on helper threads; the digest they give must be the
// one a single thread builds, however the bytes arrive and whenever the
// helpers are joined (close, a copy of the sink, an early destruction).
#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"

#include <gtest/gtest.h>

#include "core/core/digest/digest_test_data.h"

#include <boost/iostreams/filtering_stream.hpp>

#include <string>

using namespace velbox::core;
using velbox::core::digest_tests::random_bytes;

namespace {

constexpr std::uint64_t large = digest_build_sink::parallel_threshold;

// The digest of `data` built on this thread: announced as empty, so no
// helpers start, but with the block size of the data's real size.
digest_ptr build_serially(const std::string& data, std::uint32_t block_size) {
    auto d = std::make_shared<digest>(block_size, 0);
    digest_build_sink sink(d);
    sink.write(data.data(), static_cast<std::streamsize>(data.size()));
    sink.close();
    return d;
}

// The digest built through a sink that announces `announced` bytes and gets
// `data` in writes of `chunk` bytes.
digest_ptr build_in_chunks(const std::string& data, std::uint64_t announced, std::size_t chunk,
                           std::uint32_t block_size) {
    auto d = std::make_shared<digest>(block_size, announced);
    digest_build_sink sink(d);
    for (std::size_t i = 0; i < data.size(); i += chunk)
        sink.write(data.data() + i, static_cast<std::streamsize>(std::min(chunk, data.size() - i)));
    sink.close();
    return d;
}

TEST(DigestBuildParallel, GivesTheSingleThreadDigestForAnyChunking) {
    struct case_t {
        std::uint64_t size;
        std::size_t chunk;
    };
    const std::uint64_t slab = std::uint64_t(1) << 20;
    const case_t cases[] = {
        {large, 4096},                // the core's stream buffer
        {large + 12345, 16384},       // a short last block and a partly filled last slab
        {large + 3 * slab, 3 * slab}, // writes larger than a slab, ending on a slab boundary
        {large + 777, 7},             // odd writes across slab and block boundaries
    };
    for (const auto& c : cases) {
        const std::string data = random_bytes(static_cast<std::size_t>(c.size), 7);
        const std::uint32_t bs = digest::block_size_for(c.size);
        const auto expected = build_serially(data, bs);
        const auto got = build_in_chunks(data, c.size, c.chunk, bs);
        EXPECT_TRUE(*got == *expected) << c.size << " in writes of " << c.chunk;
        EXPECT_EQ(got->size, c.size);
        EXPECT_EQ(got->frames.size(), (c.size + bs - 1) / bs);
    }
}

TEST(DigestBuildParallel, InputLongerOrShorterThanAnnounced) {
    // The digest task announces the size it expects; the file may since
    // have grown or shrunk. Blocks follow the announced block size either way.
    const std::string data = random_bytes(static_cast<std::size_t>(large) * 2 + 5, 8);
    const std::uint32_t bs = digest::block_size_for(large);
    for (std::size_t n : {data.size(), static_cast<std::size_t>(large / 2), std::size_t(10)}) {
        const std::string part = data.substr(0, n);
        EXPECT_TRUE(*build_in_chunks(part, large, 65536, bs) == *build_serially(part, bs)) << n;
    }
}

TEST(DigestBuildParallel, CopyTakenMidwayContinuesTheSameDigest) {
    const std::string data = random_bytes(static_cast<std::size_t>(large) + 99999, 9);
    const std::uint32_t bs = digest::block_size_for(data.size());
    const auto expected = build_serially(data, bs);

    auto d = std::make_shared<digest>(bs, data.size());
    auto first = std::make_unique<digest_build_sink>(d);
    const std::size_t half = data.size() / 2 + 17;
    first->write(data.data(), static_cast<std::streamsize>(half));
    digest_build_sink second(*first); // joins the helpers of the first
    first.reset();
    second.write(data.data() + half, static_cast<std::streamsize>(data.size() - half));
    second.close();
    EXPECT_TRUE(*d == *expected);
}

TEST(DigestBuildParallel, SinkDroppedBeforeCloseLetsItsHelpersGo) {
    const std::string data = random_bytes(static_cast<std::size_t>(large), 10);
    auto d = std::make_shared<digest>(digest::block_size_for(data.size()), data.size());
    {
        digest_build_sink sink(d);
        sink.write(data.data(), static_cast<std::streamsize>(data.size()));
    } // must neither hang nor touch the digest after this point
    EXPECT_TRUE(d->md5.empty());
    EXPECT_TRUE(d->sha256.empty());
}

TEST(DigestBuildParallel, ThroughAStreamAsTheCoreDrivesIt) {
    const std::string data = random_bytes(static_cast<std::size_t>(large) + 4321, 11);
    const std::uint32_t bs = digest::block_size_for(data.size());
    auto d = std::make_shared<digest>(bs, data.size());
    {
        boost::iostreams::filtering_ostream out;
        out.push(digest_build_sink(d), 4096);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    EXPECT_TRUE(*d == *build_serially(data, bs));
}

} // namespace
