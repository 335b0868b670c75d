// Bucket files of the digest bank: the byte layout, validation on open,
// batching of records, read-back of digests and failed writes.
#include "core/core/digest/digest_bucket.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_stream.h"

#include <gtest/gtest.h>

#include <boost/function/function_base.hpp>

#include "core/core/digest/digest_test_data.h"
#include "support/fuzz_corpus.h"

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace velbox::core;
using velbox::util::file_status;
using velbox::util::path;
using boost::system::error_code;
using velbox::core::digest_tests::build;
using velbox::core::digest_tests::einval;
using velbox::core::digest_tests::status_of;
using velbox::core::digest_tests::random_bytes;
using velbox::util::file_id;
using velbox::util::sha256_hasher;

namespace {

// Reads until the source returns 0 or a negative count, so a digest longer than the 4096-byte
// buffer is put together from several reads. The result is the expected content of the digest
// area, compared byte for byte with the file.
std::string form_of(const digest_ptr& d) {
    digest_stream_source src(d);
    std::string out;
    char buf[4096];
    for (std::streamsize n; (n = src.read(buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Low seven bits go first, and the high bit marks that another byte follows. 102400 gives 80 A0
// 06: its low seven bits are 0, then 800 leaves 0x20, then 6 ends it. Values below 128 take one
// byte, values below 16384 two.
std::string varint(std::uint64_t v) {
    std::string s;
    while (v >= 0x80) {
        s += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    return s + static_cast<char>(v);
}

std::string raw(const unsigned char* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Builds the trailer independently of the bucket code: a zero byte, the limit as a varint and a
// 32-byte SHA-256. The zero stands where the next record's offset would begin; since digests lie
// behind the records, no valid offset is 0 and the byte can end the list.
std::string trailer_for(const std::string& records, std::uint64_t limit) {
    std::string tail = std::string(1, '\0') + varint(limit);
    sha256_hasher h;
    h.reset();
    // The hash covers the version tag, the records and the tail, in that order. The tag is hashed
    // but not stored in the file, so a bucket with another tag would fail the checksum. The sum
    // itself is naturally left out.
    h.update(bucket_version_tag, bucket_version_tag_length);
    h.update(records.data(), records.size());
    h.update(tail.data(), tail.size());
    const auto& sum = h.finish();
    return tail + raw(sum.data(), 32);
}

// Binary mode matters here and in write_file: images contain arbitrary bytes and are compared by
// exact length and offset.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The bank's own service and thread, as the bucket expects them.
class BucketTest : public ::testing::Test {
protected:
    // The work object has to exist before the thread starts. Without it, run() would return as
    // soon as it found nothing queued, and later asynchronous steps would have no thread to
    // complete them.
    void SetUp() override {
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("vb-bucket-%%%%%%%%");
        boost::filesystem::create_directories(dir);
        work.emplace(io);
        thread = boost::thread([this] { io.run(); });
    }
    // The order matters. Buckets go first, while the service they refer to still exists and its
    // thread runs. Dropping the work object then lets run() return once the queue is empty; a join
    // before that would not end. The directory is removed last, when no bucket is left to use it.
    void TearDown() override {
        buckets.clear();
        work.reset();
        thread.join();
        boost::filesystem::remove_all(dir);
    }

    // Inside the fixture this name hides the path type brought in from velbox::util. The default
    // is the name format_bucket_number gives for bucket 0.
    std::string path(const std::string& name = "~digest-000") const {
        return (dir / name).string();
    }

    // The fixture owns the buckets through unique_ptr, so a returned reference stays valid when
    // the vector grows. Tests rely on this when they hold several buckets at once. A bucket lives
    // until TearDown, even after a second one has opened the same file.
    digest_bucket& fresh() {
        buckets.push_back(std::make_unique<digest_bucket>(io, nullptr));
        return *buckets.back();
    }

    // Writes the bytes as the bucket file and opens it in a fresh bucket.
    std::pair<error_code, digest_bucket*> open_bytes(const std::string& bytes) {
        write_file(path(), bytes);
        auto& b = fresh();
        return {wait([&](auto h) { b.async_open(path(), h); }), &b};
    }

    // Runs an asynchronous step and waits for its handler.
    template <class Start>
    error_code wait(Start start) {
        // The promise is shared because std::promise can't be copied while the handler is passed
        // by value, and because the handler runs on the service's thread. Handlers must run
        // exactly once: a second set_value would throw.
        auto p = std::make_shared<std::promise<error_code>>();
        auto f = p->get_future();
        start([p](const error_code& ec) { p->set_value(ec); });
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            ADD_FAILURE() << "no completion";
        return f.get();
    }

    // Separate from wait() because the read handler delivers a digest along with the error code.
    std::pair<error_code, digest_ptr> read(digest_bucket& b, const velbox::util::sha256& key) {
        auto p = std::make_shared<std::promise<std::pair<error_code, digest_ptr>>>();
        auto f = p->get_future();
        b.async_read(key, [p](const error_code& ec, digest_ptr d) { p->set_value({ec, d}); });
        f.wait_for(std::chrono::seconds(60));
        return f.get();
    }

    // Adds one record and blocks until it is answered. There is no commit() here, so the bucket
    // has to flush by itself after its delay.
    error_code add(digest_bucket& b, const file_status& s, const digest_ptr& d) {
        bool taken = false;
        // A refused add returns false, and the helper then answers in the bucket's place so that
        // wait() can finish. This depends on a refusing add() not calling the handler itself. The
        // capture by reference is fine because wait() runs the lambda before it returns.
        auto ec = wait([&](auto h) {
            taken = b.add(s, d, h);
            if (!taken)
                h(einval);
        });
        EXPECT_TRUE(taken);
        return ec;
    }

    boost::filesystem::path dir;
    boost::asio::io_service io;
    std::optional<boost::asio::io_service::work> work;
    boost::thread thread;
    std::vector<std::unique_ptr<digest_bucket>> buckets;
};

} // namespace

// Three digits are a minimum width, not a maximum: 1000 keeps its four. Recognition is looser than
// formatting, taking upper case and differing numbers of digits, but it needs at least one digit
// and nothing else around the name.
TEST(BucketNames, FormatAndRecognise) {
    EXPECT_EQ(format_bucket_number(0), "~digest-000");
    EXPECT_EQ(format_bucket_number(42), "~digest-042");
    EXPECT_EQ(format_bucket_number(1000), "~digest-1000");
    for (const char* yes : {"~DIGEST-7", "~digest-0042", "~Digest-000"})
        EXPECT_TRUE(is_bucket_name(yes)) << yes;
    for (const char* no : {"~digest-", "~digest-1a", "x~digest-1", "digest-1", ""})
        EXPECT_FALSE(is_bucket_name(no)) << no;
    // One zero byte, three varint bytes for 102400 and 32 bytes of checksum make 36. The tag
    // length must leave out the terminating null, since trailer_for hashes exactly that many
    // bytes.
    EXPECT_EQ(bucket_trailer_length(102400), 36u);
    EXPECT_EQ(std::string(bucket_version_tag).size(), bucket_version_tag_length);
}

TEST_F(BucketTest, NewBucketIsTheTrailerAlone) {
    auto& b = fresh();
    ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), 102400, h); }));
    std::string bytes = read_file(path());
    ASSERT_EQ(bytes.size(), 36u);
    // The explicit length 4 is needed because the literal starts with a null byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x80\xA0\x06", 4));
    EXPECT_EQ(bytes, trailer_for("", 102400));
    EXPECT_EQ(b.stats(), (bucket_stats{0, 0, 102400}));

    // A second create of the same name never writes through the existing file.
    auto& again = fresh();
    // The create must fail, and the size check after it shows that the first bucket's trailer is
    // still there.
    EXPECT_TRUE(wait([&](auto h) { again.async_create(path(), 102400, h); }));
    EXPECT_EQ(read_file(path()).size(), 36u);

    auto& reopened = fresh();
    ASSERT_FALSE(wait([&](auto h) { reopened.async_open(path(), h); }));
    EXPECT_EQ(reopened.stats(), (bucket_stats{0, 0, 102400}));
    // Its digest area starts behind the largest trailer: 102436.
    auto d = build("abc");
    EXPECT_FALSE(add(reopened, status_of(7, 0, 3), d));
    std::string after = read_file(path());
    // The 36-byte file grows to the digest's end in one add. The digest goes to the fixed offset
    // 102400 + 36 rather than behind the short record, which leaves the record area free to grow
    // up to its limit.
    EXPECT_EQ(after.substr(102436), form_of(d));
}

TEST_F(BucketTest, OneSmallDigestByteForByte) {
    auto& b = fresh();
    ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), 102400, h); }));
    auto d = build("abc");
    const auto s = status_of(1234567, 1700000000123456789, 3);
    ASSERT_FALSE(add(b, s, d));

    // Record layout: the digest's offset in the file, SHA-256, MD5, then four varints ending in
    // inode, modification time and size. The next check adds up the widths: 3 + 32 + 16 + 2 + 3 +
    // 9 + 1 = 66 bytes.
    std::string record = varint(102436) + raw(d->sha256.data(), 32) + raw(d->md5.data(), 16) +
                         varint(2049) + varint(1234567) + varint(1700000000123456789) + varint(3);
    EXPECT_EQ(record.size(), 3u + 32 + 16 + 2 + 3 + 9 + 1);
    std::string bytes = read_file(path());
    ASSERT_EQ(bytes.size(), 102436 + form_of(d).size());
    EXPECT_EQ(bytes.substr(0, record.size()), record);
    // The trailer follows the last record directly and its checksum covers that record, so adding
    // a record means replacing the old trailer with the record and a new trailer.
    EXPECT_EQ(bytes.substr(record.size(), 36), trailer_for(record, 102400));
    EXPECT_EQ(bytes.substr(102436), form_of(d));
    EXPECT_EQ(b.stats(), (bucket_stats{1, record.size(), 102400}));

    // Opened again, the record and the digest come back.
    auto& again = fresh();
    ASSERT_FALSE(wait([&](auto h) { again.async_open(path(), h); }));
    EXPECT_EQ(again.stats(), (bucket_stats{1, record.size(), 102400}));
    int seen = 0;
    // Walks the records loaded by the open. The counter is needed because the checks inside the
    // callback would pass unnoticed if it were not called at all.
    again.for_each_item([&](const file_status& st, const digest_bucket::hash_pair& p) {
        ++seen;
        EXPECT_TRUE(same_file_version(st, s));
        EXPECT_EQ(p.sha256, d->sha256);
        EXPECT_EQ(p.md5, d->md5);
    });
    EXPECT_EQ(seen, 1);
    auto [ec, back] = read(again, d->sha256);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(*back == *d);
    // A key the bucket doesn't hold gives the same einval as a digest that can't be read back.
    EXPECT_EQ(read(again, velbox::util::compute_sha256("other")).first, einval);
}

// Records are per file version while digests are per content, so files with equal content share
// one stored digest. The four adds here yield three records and two digests.
TEST_F(BucketTest, RecordsBatchAndShareDigests) {
    auto& b = fresh();
    ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), 102400, h); }));
    auto d = build(random_bytes(5000, 1));
    auto other = build(random_bytes(3000, 2));
    // Several adds within the flush delay; two files with the same content.
    std::vector<std::future<error_code>> done;
    auto add_async = [&](const file_status& s, const digest_ptr& dg) {
        auto p = std::make_shared<std::promise<error_code>>();
        done.push_back(p->get_future());
        EXPECT_TRUE(b.add(s, dg, [p](const error_code& ec) { p->set_value(ec); }));
    };
    add_async(status_of(1, 10, 5000), d);
    add_async(status_of(2, 20, 5000), d);
    add_async(status_of(3, 30, 3000), other);
    // The same version again is answered at once and writes nothing.
    add_async(status_of(1, 10, 5000), d);
    // Flushes at once instead of waiting for the delay. The second call checks that a repeated
    // commit does no harm: each handler must still be answered once, without error.
    b.commit();
    b.commit();
    for (auto& f : done) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_FALSE(f.get());
    }
    EXPECT_EQ(b.stats().items, 3u);
    std::string bytes = read_file(path());
    // The digest for inodes 1 and 2 is counted once. Storing it per record would make the file
    // longer by d->stream_size().
    EXPECT_EQ(bytes.size(), 102436 + d->stream_size() + other->stream_size());

    // add_item: content the bucket holds, with the md5 of the stored item.
    auto known = std::make_shared<std::promise<error_code>>();
    // add_item takes only the hash, so it can work only for content already stored; the unknown
    // hash below is refused by the return value. The MD5 isn't passed in and is checked after
    // reopening, on inode 4.
    EXPECT_TRUE(b.add_item(status_of(4, 40, 5000), d->sha256,
                           [known](const error_code& ec) { known->set_value(ec); }));
    EXPECT_FALSE(known->get_future().get());
    EXPECT_FALSE(b.add_item(status_of(5, 50, 1), velbox::util::compute_sha256("x"),
                            [](const error_code&) {}));

    auto& again = fresh();
    ASSERT_FALSE(wait([&](auto h) { again.async_open(path(), h); }));
    // Four records by now. Equal stats show that the item from add_item reached the file and not
    // just memory.
    EXPECT_EQ(again.stats(), b.stats());
    std::set<std::uint64_t> inodes;
    again.for_each_item([&](const file_status& st, const digest_bucket::hash_pair& p) {
        inodes.insert(st.id.inode);
        if (st.id.inode == 4) {
            EXPECT_EQ(p.md5, d->md5);
        }
    });
    EXPECT_EQ(inodes, (std::set<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(*read(again, other->sha256).second == *other);
    EXPECT_TRUE(*read(again, d->sha256).second == *d);
}

TEST_F(BucketTest, SizeLimitIsExact) {
    auto d = build("content");
    std::uint64_t record_length = 0;
    {
        // Measures a record instead of assuming its length: 3 + 32 + 16 + 2 + 1 + 1 + 1 = 56 bytes
        // with a three-byte offset.
        auto& probe = fresh();
        ASSERT_FALSE(wait([&](auto h) { probe.async_create(path("~digest-900"), 102400, h); }));
        ASSERT_FALSE(add(probe, status_of(1, 1, 7), d));
        record_length = probe.stats().used;
    }
    // Here the digest offset is below 16384: its varint takes 2 bytes, not 3.
    const std::uint64_t limit = 2 * (record_length - 1);
    auto& b = fresh();
    ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), limit, h); }));
    ASSERT_FALSE(add(b, status_of(1, 1, 7), d));
    ASSERT_FALSE(add(b, status_of(2, 1, 7), d));
    // Used may equal the limit, and the trailer isn't counted in it. The third add needs no new
    // digest, yet it is refused by its return value because its record no longer fits.
    EXPECT_EQ(b.stats().used, limit);
    EXPECT_FALSE(b.add(status_of(3, 1, 7), d, [](const error_code&) {}));
    EXPECT_EQ(b.stats().items, 2u);
}

TEST_F(BucketTest, DamagedFilesAreRefusedOnOpen) {
    auto& b = fresh();
    ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), 102400, h); }));
    // Enough records that they straddle the 4096-byte chunks.
    std::vector<digest_ptr> digests;
    std::vector<std::future<error_code>> done;
    // Each record takes about 65 bytes, so 150 of them come to roughly 9,700, past two chunks of
    // 4096. Seeds and sizes differ per round, which gives each record its own digest.
    for (unsigned i = 0; i < 150; ++i) {
        digests.push_back(build(random_bytes(100 + i, 100 + i)));
        auto p = std::make_shared<std::promise<error_code>>();
        done.push_back(p->get_future());
        ASSERT_TRUE(b.add(status_of(i + 1, 1700000000000000000 + i, 100 + i), digests.back(),
                          [p](const error_code& ec) { p->set_value(ec); }));
    }
    b.commit();
    for (auto& f : done)
        ASSERT_FALSE(f.get());
    const auto used = b.stats().used;
    ASSERT_GT(used, 2 * 4096u);
    const std::string good = read_file(path());
    {
        auto& again = fresh();
        ASSERT_FALSE(wait([&](auto h) { again.async_open(path(), h); }));
        EXPECT_EQ(again.stats(), (bucket_stats{150, used, 102400}));
    }
    // Each image is cut from or altered in the good file. In the limit case, used is the position
    // of the zero byte and used + 1 the first varint byte: 0x80 becomes 0x81, which reads as
    // 102401, a plausible limit that only the checksum can expose. The checksum doesn't cover the
    // digest area, so a file cut there still opens.
    struct {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"record byte", good.substr(0, 5000) + char(good[5000] ^ 1) + good.substr(5001), false},
        {"limit varint",
         good.substr(0, used + 1) + char(good[used + 1] ^ 1) + good.substr(used + 2), false},
        {"cut in the records", good.substr(0, 3000), false},
        {"cut in the trailer", good.substr(0, used + 20), false},
        {"cut at a chunk boundary", good.substr(0, 4096), false},
        {"empty file", "", false},
        // No writer makes a varint this long; the open must not wait for its end.
        {"endless varint", std::string(4 << 20, '\xff'), false},
        {"cut digest area", good.substr(0, good.size() - 10), true},
    };
    for (const auto& c : cases) {
        auto [ec, again] = open_bytes(c.bytes);
        if (c.valid) {
            // The last digest added lies at the end of the file, so losing 10 bytes damages that
            // one and leaves the first readable.
            EXPECT_FALSE(ec) << c.what;
            // Only the digest whose bytes were cut fails to read.
            EXPECT_EQ(read(*again, digests.back()->sha256).first, einval) << c.what;
            EXPECT_FALSE(read(*again, digests.front()->sha256).first) << c.what;
        } else {
            EXPECT_EQ(ec, einval) << c.what;
            // A refused open must not leave behind records it had parsed before it met the damage.
            EXPECT_EQ(again->stats(), bucket_stats{}) << c.what;
        }
    }
    // A file that cannot be opened reports the system's error, not EINVAL.
    auto& missing = fresh();
    EXPECT_EQ(wait([&](auto h) { missing.async_open(path("~digest-404"), h); }).value(), ENOENT);
}

// The checksums in these images are correct, so the refusals have to come from the range checks on
// offsets and limits.
TEST_F(BucketTest, OffsetsOutsideTheDigestAreaAreDamage) {
    auto d = build(random_bytes(3000, 21));
    {
        auto& b = fresh();
        ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), 102400, h); }));
        ASSERT_FALSE(add(b, status_of(1, 1, 3000), d));
    }
    const std::string good = read_file(path());
    const std::string digest_area = good.substr(102436);
    auto record = [&](std::uint64_t offset) {
        return varint(offset) + raw(d->sha256.data(), 32) + raw(d->md5.data(), 16) + varint(2049) +
               varint(1) + varint(1) + varint(3000);
    };
    // A bucket whose records and trailer carry a valid checksum.
    auto bucket = [&](const std::string& records, std::uint64_t limit) {
        // Pads with zeros up to 102436 and puts the original digest area there, whatever the limit
        // in the trailer says. The max keeps resize from cutting an image that is already longer.
        std::string bytes = records + trailer_for(records, limit);
        bytes.resize(std::max<std::size_t>(bytes.size(), 102436), '\0');
        return bytes + digest_area;
    };
    // The hand-built image must equal the written file first; otherwise a refusal below could come
    // from a mistake in the builder and not from the altered value.
    ASSERT_EQ(bucket(record(102436), 102400), good);
    const std::uint64_t max = ~std::uint64_t(0);
    // The wrap cases sit at the top of the 64-bit range. From max - 76, a digest longer than 76
    // bytes would have an end that wraps round to a small number and slips past a plain comparison
    // with the file size. A limit of max - 2 wraps once the trailer length is added. The record
    // takes 57 bytes, so a limit of 50 can't hold it.
    struct {
        const char* what;
        std::string bytes;
        bool valid;
        bool readable = false;
    } cases[] = {
        {"as written", bucket(record(102436), 102400), true, true},
        {"a digest inside the record area", bucket(record(40), 102400), false},
        {"a digest in the gap before the digest area", bucket(record(102435), 102400), false},
        // A digest area cut short: only the read of the missing digest fails.
        {"a digest past the end of the file", bucket(record(good.size()), 102400), true, false},
        {"a digest end that would wrap", bucket(record(max - 76), 102400), false},
        {"a limit that would wrap", trailer_for("", max - 2), false},
        {"a limit past every file offset", trailer_for("", std::uint64_t(1) << 63), false},
        {"a limit below the records", bucket(record(102436), 50), false},
    };
    for (const auto& c : cases) {
        auto [ec, again] = open_bytes(c.bytes);
        if (c.valid) {
            EXPECT_FALSE(ec) << c.what;
            // An offset past the end passes the open and fails at the read, like a file whose
            // digest area was cut.
            const auto got = read(*again, d->sha256).first;
            if (c.readable)
                EXPECT_FALSE(got) << c.what;
            else
                EXPECT_EQ(got, einval) << c.what;
            continue;
        }
        EXPECT_EQ(ec, einval) << c.what;
        EXPECT_EQ(again->stats(), bucket_stats{}) << c.what;
        // Nothing more is written into it.
        EXPECT_FALSE(again->add(status_of(9, 9, 5), build("other"), [](const error_code&) {}));
        // Compared inside EXPECT_TRUE so that a failure doesn't print two images of over 100 KB.
        EXPECT_TRUE(read_file(path()) == c.bytes) << c.what;
    }
}

TEST_F(BucketTest, AFailedDigestWriteLeavesNoRecord) {
    // A digest area beyond what the file system can hold makes the digest write fail.
    const std::uint64_t huge = std::uint64_t(1) << 62;
    auto& b = fresh();
    ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), huge, h); }));
    auto d = build("abc");
    auto p1 = std::make_shared<std::promise<error_code>>();
    auto p2 = std::make_shared<std::promise<error_code>>();
    ASSERT_TRUE(b.add(status_of(1, 1, 3), d, [p1](const error_code& ec) { p1->set_value(ec); }));
    // Queued behind the digest it points at.
    ASSERT_TRUE(b.add(status_of(2, 1, 3), d, [p2](const error_code& ec) { p2->set_value(ec); }));
    b.commit();
    EXPECT_TRUE(p1->get_future().get());
    // The second add has the same content and so no digest write of its own. It has to fail with
    // the first, or its record would point at bytes that were never written.
    EXPECT_TRUE(p2->get_future().get());
    // Both counters return to zero, so the failed adds hold no space in the record area, and the
    // digest isn't offered for reading.
    EXPECT_EQ(b.stats().items, 0u);
    EXPECT_EQ(b.stats().used, 0u);
    EXPECT_EQ(read(b, d->sha256).first, einval);

    auto& again = fresh();
    // The limit 2^62 is still a valid file offset, so the open accepts it, unlike the 2^63 refused
    // in the test above.
    ASSERT_FALSE(wait([&](auto h) { again.async_open(path(), h); }));
    EXPECT_EQ(again.stats().items, 0u);
}

TEST_F(BucketTest, AFailedDigestWriteLetsTheOpsBehindItGoOn) {
    const std::uint64_t huge = std::uint64_t(1) << 62;
    auto& b = fresh();
    ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), huge, h); }));
    // Two contents: the second digest waits behind the first, and nothing
    // is added or committed after them. The bucket's thread is held until
    // both are queued, so that the first write fails with the second behind it.
    std::promise<void> gate;
    // Blocks the only thread that runs the service. Both adds below must therefore return without
    // waiting for that thread, or the test would hang.
    io.post([held = gate.get_future().share()] { held.wait(); });
    std::vector<std::future<error_code>> answers;
    for (std::uint64_t i = 0; i < 2; ++i) {
        auto p = std::make_shared<std::promise<error_code>>();
        answers.push_back(p->get_future());
        EXPECT_TRUE(b.add(status_of(1 + i, 1, 3), build(i ? "def" : "abc"),
                          [p](const error_code& ec) { p->set_value(ec); }));
    }
    // Must come after both adds, since it starts the work. There is no commit() either: the
    // failure of the first write alone has to move the queue on to the second.
    gate.set_value();
    for (auto& f : answers) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    EXPECT_EQ(b.stats().items, 0u);
}

// The add may or may not have reached the file when close() comes, so success and ECANCELED are
// both accepted. What counts is that the handler is answered at all.
TEST_F(BucketTest, CloseAnswersWaitingHandlers) {
    auto& b = fresh();
    ASSERT_FALSE(wait([&](auto h) { b.async_create(path(), 102400, h); }));
    auto p = std::make_shared<std::promise<error_code>>();
    ASSERT_TRUE(
        b.add(status_of(1, 1, 3), build("abc"), [p](const error_code& ec) { p->set_value(ec); }));
    b.close();
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto ec = f.get();
    EXPECT_TRUE(!ec || ec.value() == ECANCELED) << ec.message(); // answered, one way or the other
    // After the close an add is refused by its return value, while a read is answered through its
    // handler. ECANCELED, not einval, tells a closed bucket from a missing digest.
    EXPECT_FALSE(b.add(status_of(2, 1, 3), build("abc"), [](const error_code&) {}));
    EXPECT_EQ(read(b, build("abc")->sha256).first.value(), ECANCELED);
    try {
        // The bucket may hold no record at this point, so the exception must not depend on there
        // being an item to call the function with.
        b.for_each_item({});
        ADD_FAILURE() << "an empty function was taken";
    } catch (const boost::bad_function_call& e) {
        EXPECT_STREQ(e.what(), "call to empty boost::function");
    }
}

// Inputs that once broke the bucket reader. The fuzzer that found them put a
// few bytes of its own before the bucket file, and sometimes only records
// without their trailer: each input is tried as a bucket behind a header of
// up to eight bytes, as it is and with a trailer of valid checksum appended.
// Whichever opens, two digests added to it land where they can be read back,
// and the bucket opens again afterwards.
TEST_F(BucketTest, FuzzInputsNeverLeadToWritesOverTheRecords) {
    // Two sizes give two different digests, so the second has to be placed behind the first and an
    // overlap would show when they are read back.
    const digest_ptr probes[] = {build(random_bytes(2500, 31)), build(random_bytes(4500, 32))};
    for (const auto& [name, bytes] : velbox::test::fuzz_corpus("digest_bucket")) {
        for (std::size_t header = 0; header <= 8 && header <= bytes.size(); ++header) {
            const std::string rest = bytes.substr(header);
            // The appended trailer is computed over the input itself, so its checksum matches and
            // the input gets past that check to the parsing of records and offsets.
            for (const std::string& image : {rest, rest + trailer_for(rest, 102400)}) {
                const std::string what = name + " after " + std::to_string(header) + " bytes" +
                                         (image.size() > rest.size() ? " with a trailer" : "");
                auto [refused, opened] = open_bytes(image);
                // Refusing an input is a good outcome; only images that open are tested further.
                if (refused)
                    continue;
                digest_bucket& b = *opened;
                std::vector<digest_ptr> stored;
                for (std::uint64_t i = 0; i < 2; ++i) {
                    auto p = std::make_shared<std::promise<error_code>>();
                    // The limit comes from the input and may leave no room, so a refused add isn't
                    // a failure. The same goes for a write that ends in an error: only digests
                    // answered without one are expected back.
                    if (!b.add(status_of(100 + i, 1, probes[i]->size), probes[i],
                               [p](const error_code& ec) { p->set_value(ec); }))
                        continue;
                    b.commit();
                    auto f = p->get_future();
                    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
                    if (!f.get())
                        stored.push_back(probes[i]);
                }
                // Closed before the file is opened again, so that the second bucket reads what the
                // first one left on disk.
                b.close();
                auto& again = fresh();
                // Must succeed even when no add was taken: a digest written over the records would
                // break their checksum and show up here.
                if (auto ec = wait([&](auto h) { again.async_open(path(), h); })) {
                    ADD_FAILURE() << what << ": damaged by the adds, " << ec.message();
                    continue;
                }
                for (const auto& d : stored) {
                    auto [ec, back] = read(again, d->sha256);
                    EXPECT_FALSE(ec) << what;
                    // Tests the pointer before comparing, because a failed read may bring no
                    // digest and the loop goes on after a failed EXPECT.
                    EXPECT_TRUE(back && *back == *d) << what;
                }
            }
        }
    }
}
