/*
 * Checks how a sink turns the server's record stream into queued events, first alone and then
 * together with the index that applies them. A small builder writes the records byte for byte, a
 * helper compresses them where a gzip body is wanted, and the sink parses whatever pieces it is
 * given. Results are read from an event queue that the sink shares with the fixture, along with a
 * flag saying whether the announced number of records arrived. Full mode groups records into one
 * listing per folder, while incremental mode queues single items and removals. The last cases
 * cover size limits, unreadable records and a saved index read back after a restart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include "core/core/index/trinity_remote_sink.h"
#include "core/core/index/trinity_state.h"
#include "core/core/index/trinity_test_util.h"
#include "core/util/bytes.h"
#include "support/fuzz_corpus.h"

namespace velbox::core {
namespace {

using namespace testing;

// Writes records in the sink's wire form. The low bits of the head number give the kind: 0
// removal, 1 file, 2 collection. Calls chain because each returns the builder, and the records
// keep the order of the calls.
struct body_builder {
    std::vector<char> bytes;
    // Writes through to bytes, so bytes has to be declared, and thereby constructed, before it.
    util::byte_output_vector<std::vector<char>> out{bytes};

    body_builder& file(const std::string& p, const std::string& content,
                       std::uint64_t head_flags = 0) {
        out.write_varint(1 | head_flags);
        out << std::string("id:" + p) << md5_of(content) << sha_of(content);
        // Only the length and the two hashes of the content go into the record, never the content
        // itself.
        out.write_varint(content.size());
        out << p;
        return *this;
    }
    body_builder& collection(const std::string& p, std::uint64_t head_flags = 0) {
        out.write_varint(2 | head_flags);
        out << std::string("id:" + p) << p;
        return *this;
    }
    // A removal has neither id nor hashes: the path follows the head directly.
    body_builder& removal(const std::string& p) {
        out.write_varint(0);
        out << p;
        return *this;
    }
    // Kind 3 is none of the kinds written above; the sink ends its parsing at such a record.
    body_builder& stop() {
        out.write_varint(3);
        return *this;
    }
    std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};

// Compresses in one call. The zeroed z_stream leaves the allocator fields null, which makes zlib
// use its own allocator.
std::string gzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of the zlib
    // ones.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    // The buffer has to hold the whole result, since deflate is called just once with Z_FINISH and
    // nothing would drain a full buffer.
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // avail_out now holds the unused rest, so subtracting it leaves the exact compressed length.
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// Keeps its own share of the queue, so events can be read while the sink is still being fed as
// well as after it is closed.
struct sink_fixture {
    std::shared_ptr<trinity_remote_events> events = std::make_shared<trinity_remote_events>();
    trinity_remote_sink make(bool full, std::uint64_t count) {
        return trinity_remote_sink(events, "etag-5", full, count);
    }
    // Empties the queue as it copies path and kind, so size or front() must be checked before
    // calling it. The kinds seen here are 0 for a removal, 1 for a single item and 2 for a folder
    // listing.
    std::vector<std::pair<std::string, int>> drain() {
        std::vector<std::pair<std::string, int>> out;
        while (!events->empty()) {
            out.emplace_back(events->front().path, events->front().kind);
            events->pop_front();
        }
        return out;
    }
};

TEST(TrinityRemoteSink, FullModeBuildsListings) {
    sink_fixture f;
    // The count is 7 because every record counts, including the removal and the second
    // "a/b/c.txt", although neither shows up in a listing.
    auto sink = f.make(true, 7);
    // A folder's records need not come together nor in name order, and a
    // path need not be clean.
    std::string body = body_builder()
                           .file("a/b/c.txt", "c")
                           .collection("a/b")
                           .file("a/b/e.txt", "e")
                           .file("x/y.txt", "y")
                           .file("/a//b/d.txt", "d")
                           .file("a/b/c.txt", "second copy")
                           .removal("a/gone")
                           .str();
    sink.write(body.data(), static_cast<std::streamsize>(body.size()));
    sink.close();
    EXPECT_TRUE(f.events->complete);
    auto& first = f.events->front();
    // No record names "a" itself; its listing exists because "a/b" is a child of it. The same
    // holds for "x" below, and a parent is queued before its subfolder.
    EXPECT_EQ(first.path, "a");
    ASSERT_EQ(first.kind, 2);
    EXPECT_EQ(first.version, "etag-5");
    EXPECT_EQ(first.children->count("b"), 1u);
    // The reference taken from front() ends with this pop, so the next event gets a reference of
    // its own.
    f.events->pop_front();
    auto& second = f.events->front();
    EXPECT_EQ(second.path, "a/b");
    std::vector<std::string> names;
    for (const auto& [name, item] : *second.children)
        names.push_back(name);
    EXPECT_THAT(names, ::testing::ElementsAre("c.txt", "d.txt", "e.txt"));
    // The first record for a name wins.
    EXPECT_EQ(second.children->at("c.txt").hashes->sha256_, sha_of("c"));
    // The builder wrote only kind 1 in the head; the 0x10 bit is set on top of it for an item that
    // came with hashes.
    EXPECT_EQ(second.children->at("c.txt").kind_flags, 1u | 0x10);
    EXPECT_EQ(second.children->at("d.txt").hashes->sha256_, sha_of("d"));
    EXPECT_EQ(second.version, "etag-5");
    f.events->pop_front();
    ASSERT_FALSE(f.events->empty());
    EXPECT_EQ(f.events->front().path, "x");
    EXPECT_EQ(f.events->front().children->count("y.txt"), 1u);
    f.events->pop_front();
    EXPECT_TRUE(f.events->empty()); // the removal is counted but not queued
}

TEST(TrinityRemoteSink, IncrementalEventsSplitWritesAndPaths) {
    sink_fixture f;
    auto sink = f.make(false, 3);
    // "/x//y/" must come out as "x/y". It is also written before "d" but queued after it, as the
    // drain below shows.
    std::string body = body_builder().file("/x//y/", "y").collection("d", 0x100).removal("z").str();
    // Byte by byte: every record is parsed exactly once, when its last byte comes.
    for (std::size_t i = 0; i < body.size(); ++i) {
        sink.write(body.data() + i, 1);
        // The third record ends with the last byte, so completeness may appear only there, and it
        // does so without close().
        if (i + 1 < body.size()) {
            EXPECT_FALSE(f.events->complete);
        }
    }
    EXPECT_TRUE(f.events->complete);
    ASSERT_EQ(f.events->size(), 3u);
    EXPECT_EQ(f.events->front().path, "d");
    EXPECT_EQ(f.events->front().item->kind(), 0u); // 0x100 turns a collection into kind 0
    EXPECT_EQ(f.drain(),
              (std::vector<std::pair<std::string, int>>{{"d", 1}, {"x/y", 1}, {"z", 0}}));
}

TEST(TrinityRemoteSink, CountsDecideCompleteness) {
    struct {
        const char* name;
        std::uint64_t count;
        int records;
        bool stop;
        bool complete;
    } rows[] = {
        {"all three", 3, 3, false, true},
        {"two of three", 3, 2, false, false},
        {"stop record", 3, 2, true, false},
        {"zero", 0, 0, false, true},
        {"zero, and records after all", 0, 3, false, true},
    };
    for (const auto& r : rows) {
        sink_fixture f;
        auto sink = f.make(false, r.count);
        body_builder b;
        for (int i = 0; i < r.records; ++i) {
            // Puts the unreadable record between the first and the second file: f0 is queued, f1
            // is never reached, and one of three records leaves the body incomplete.
            if (i == 1 && r.stop)
                b.stop();
            b.file("f" + std::to_string(i), "x");
        }
        std::string body = b.str();
        sink.write(body.data(), static_cast<std::streamsize>(body.size()));
        sink.close();
        EXPECT_EQ(f.events->complete, r.complete) << r.name;
        if (r.stop) {
            EXPECT_EQ(f.events->size(), 1u);
            EXPECT_EQ(sink.unparsed(), 0u); // nothing kept after the stop record
        } else {
            EXPECT_EQ(f.events->size(), static_cast<std::size_t>(r.records)) << r.name;
        }
    }
}

TEST(TrinityRemoteSink, GzipBodies) {
    std::string body = body_builder().collection("d").file("d/f", "f").str();
    std::string gz = gzip(body);
    struct {
        const char* name;
        std::string data;
        bool clean;
    } rows[] = {
        {"complete", gz, true},
        {"truncated", gz.substr(0, gz.size() - 6), false},
        {"trailing garbage", gz + "garbage", false},
        {"not gzip", "plain text", false},
    };
    for (const auto& r : rows) {
        sink_fixture f;
        auto sink = f.make(true, 2);
        EXPECT_EQ(feed_gzip_body(sink, r.data), r.clean) << r.name;
        EXPECT_EQ(f.events->complete, r.clean) << r.name;
    }
}

TEST(TrinityRemoteSink, FullBodyAppliedToIndex) {
    index_fixture fx;
    sink_fixture f;
    auto sink = f.make(true, 4);
    std::string body = body_builder()
                           .collection("docs")
                           .file("docs/a.txt", "a")
                           .collection("docs/empty")
                           .file(".sync", "not ours")
                           .str();
    ASSERT_TRUE(feed_gzip_body(sink, gzip(body)));
    ASSERT_TRUE(f.events->complete);
    // Nothing reaches the index before this call; the sink only fills the queue.
    f.events->apply(fx.index, fx.h);
    EXPECT_NE(fx.node("docs/a.txt"), fx.index.end());
    EXPECT_NE(fx.node("docs/empty"), fx.index.end());
    EXPECT_TRUE(fx.rec.has("docs/a.txt", trinity::event::download_file));
    EXPECT_TRUE(fx.rec.has("docs/empty", trinity::event::create_directory));
    // The top-level ".sync" of the server never lands on the state folder.
    EXPECT_EQ(fx.node(".sync"), fx.index.end());
    auto* renamed = fx.node(".sync (2)");
    ASSERT_NE(renamed, fx.index.end());
    EXPECT_EQ(renamed->value.stored_remote_name(), ".sync");
    // The lookup goes by server name, so ".sync" finds the node although its local name is ".sync
    // (2)".
    EXPECT_EQ(fx.index.find_remote(".sync"), renamed);
}

TEST(TrinityRemoteSink, AnOverlongStringIsSkippedWhole) {
    // An id far over the cap: the record's path is read after the whole id,
    // not from its middle.
    sink_fixture f;
    auto sink = f.make(false, 2);
    body_builder b;
    // Written by hand because collection() derives the id from the path, and here a huge id has to
    // stand before the short path "d".
    b.out.write_varint(2);
    b.out << std::string(max_state_string + 40000, 'i') << std::string("d");
    b.file("d/f", "f");
    const std::string body = b.str();
    // The id is longer than one piece, so the skipping has to carry on from one write to the next.
    for (std::size_t i = 0; i < body.size(); i += 16384)
        sink.write(body.data() + i,
                   static_cast<std::streamsize>(std::min<std::size_t>(16384, body.size() - i)));
    sink.close();
    EXPECT_TRUE(f.events->complete);
    EXPECT_EQ(f.drain(), (std::vector<std::pair<std::string, int>>{{"d", 1}, {"d/f", 1}}));

    // A length no record comes near: the body is damaged, and what came
    // after the length is not kept while waiting for the string's end.
    sink_fixture g;
    auto huge = g.make(false, 1);
    body_builder h;
    // The head of a removal, then a path length of 2^40 with no path behind it yet.
    h.out.write_varint(0);
    h.out.write_varint(std::uint64_t(1) << 40);
    const std::string chunk(16384, 'p');
    std::string head = h.str();
    huge.write(head.data(), static_cast<std::streamsize>(head.size()));
    int writes = 0;
    // The bound of 256 writes makes the test fail rather than run forever if the sink keeps
    // accepting. The counter lives outside the loop so that it can be read after the throw.
    EXPECT_THROW(
        for (; writes < 256; ++writes) huge.write(chunk.data(),
                                                  static_cast<std::streamsize>(chunk.size())),
        boost::system::system_error);
    // 64 chunks of 16384 bytes are exactly 1048576, and the head bytes sent before them push the
    // 64th write over the limit. The counter rises only after a write returns, so it stops at 63.
    EXPECT_EQ(writes, 63); // the write that takes it past 1 MiB is refused
    EXPECT_EQ(huge.unparsed(), 0u);
    EXPECT_EQ(huge.refused(), "holds a record longer than 1048576 bytes");
    // Closing after a refusal does not throw, and it must not turn the damaged body into a
    // complete one.
    huge.close();
    EXPECT_FALSE(g.events->complete);
    EXPECT_TRUE(g.events->empty());
}

// Records past the announced count are parsed and queued like the others;
// the count only decides completeness.
TEST(TrinityRemoteSink, RecordsPastTheAnnouncedCountAreQueued) {
    struct row {
        const char* name;
        std::uint64_t count;
        int records;
        bool gzipped;
    };
    const row rows[] = {
        {"one more", 2, 3, false}, {"none announced", 0, 1, false}, {"compressed", 2, 40, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        sink_fixture f;
        auto sink = f.make(false, r.count);
        body_builder b;
        for (int i = 0; i < r.records; ++i)
            b.file("f" + std::to_string(i), "x");
        const std::string body = r.gzipped ? gzip(b.str()) : b.str();
        if (r.gzipped) {
            // The gzip path reports failure through its return value, the plain path through an
            // exception, so each branch checks its own.
            EXPECT_TRUE(feed_gzip_body(sink, body));
        } else {
            EXPECT_NO_THROW(sink.write(body.data(), static_cast<std::streamsize>(body.size())));
            sink.close();
        }
        // Extra records alone are no reason for a refusal: 40 records against an announced 2 pass
        // as well.
        EXPECT_TRUE(sink.refused().empty());
        EXPECT_EQ(f.events->size(), static_cast<std::size_t>(r.records));
        EXPECT_TRUE(f.events->complete);
    }
}

TEST(TrinityRemoteSink, AnUnreadableRecordEndsTheRecords) {
    // Bytes without end behind a record that is not read.
    {
        sink_fixture g;
        // Two records are announced but only "a" comes before the unreadable one, so the bytes
        // after it are not a trailer of a finished body.
        auto stopped = g.make(false, 2);
        body_builder h;
        h.file("a", "x").stop();
        const std::string head = h.str();
        stopped.write(head.data(), static_cast<std::streamsize>(head.size()));
        const std::string chunk(16384, 'z');
        int writes = 0;
        EXPECT_THROW(for (; writes < 256; ++writes) stopped.write(
                         chunk.data(), static_cast<std::streamsize>(chunk.size())),
                     boost::system::system_error);
        // The 64th write brings the bytes behind the unreadable record to 1048576 and is refused.
        EXPECT_EQ(writes, 63);
        EXPECT_EQ(stopped.refused(), "goes on past an unreadable record");
    }
    // A record that is not read after all the announced ones is a trailer.
    sink_fixture f;
    auto sink = f.make(false, 2);
    body_builder b;
    b.file("a", "x").file("b", "y").stop();
    // Here both announced records precede the unreadable one, so the 100 bytes after it neither
    // raise an error nor undo completeness.
    const std::string body = b.str() + std::string(100, 't');
    sink.write(body.data(), static_cast<std::streamsize>(body.size()));
    sink.close();
    EXPECT_TRUE(f.events->complete);
    EXPECT_EQ(f.events->size(), 2u);
}

// Inputs that once broke the remote index stream. Byte 0: full mode when bit 0
// is set; byte 1: the "Item-Count"; then the version up to a NUL byte; then
// the body as it comes out of the gzip layer. Whatever the body names, the
// index saved and read back at a restart holds the same names, and the same
// body applied again after the restart changes what it changes without one.
TEST(TrinityRemoteSink, FuzzInputsSurviveARestart) {
    for (const auto& [name, bytes] : test::fuzz_corpus("remote_index")) {
        ASSERT_GE(bytes.size(), 2u) << name;
        const bool full = bytes[0] & 1;
        // The cast keeps a byte such as 0xff at 255; a signed char would widen to a huge count.
        const std::uint64_t count = static_cast<unsigned char>(bytes[1]);
        const std::size_t nul = bytes.find('\0', 2);
        // With the NUL at index 4, the version is the two bytes at 2 and 3 and the body starts at
        // 5. Without a NUL both are empty.
        const std::string version = bytes.substr(2, nul == std::string::npos ? 0 : nul - 2);
        const std::string body = nul == std::string::npos ? "" : bytes.substr(nul + 1);
        // A refused body is not applied.
        auto apply = [&](index_fixture& fx) {
            auto events = std::make_shared<trinity_remote_events>();
            try {
                trinity_remote_sink sink(events, version, full, count);
                sink.write(body.data(), static_cast<std::streamsize>(body.size()));
                sink.close();
            } catch (const boost::system::system_error&) {
                // Events queued before the refusal are dropped with the queue, so the index stays
                // as it was.
                return;
            }
            events->apply(fx.index, fx.h);
        };
        index_fixture before;
        apply(before);
        const std::vector<char> image = serialize_image(before.index);

        std::ostringstream log;
        auto read = std::make_shared<trinity>(log);
        trinity_sink sink(read, trinity_format::current);
        sink.write(image.data(), static_cast<std::streamsize>(image.size()));
        // Saving what was read back must give the same bytes, which covers every name the image
        // holds.
        EXPECT_EQ(serialize_image(*read), image) << name << ": a restart changed names";

        // The yardstick: the body applied twice to an index that never restarted. Clearing the
        // recorder in between leaves only the events of the second round.
        index_fixture again;
        apply(again);
        again.rec.clear();
        apply(again);
        index_fixture after;
        // The restarted index takes over the state read from the image, then gets the body once,
        // which matches the second round above.
        after.index.adopt_state(*read);
        after.rec.clear();
        apply(after);
        for (const auto e : {trinity::event::remote_removed, trinity::event::remote_added})
            EXPECT_EQ(after.rec.count(e), again.rec.count(e)) << name;
    }
}

} // namespace
} // namespace velbox::core
