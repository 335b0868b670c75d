/*
 * Checks how file_reader delivers a file's bytes to a target and how it ends: whole, bounded,
 * failing, aborted and digest-checked reads. A test starts async_read with a target and an
 * outcome, then calls wait, which runs the fixture's io_service until the completion has filled
 * that outcome. The target logs what it was offered and took, while records() lists the file
 * operations behind it, so delivery and disk access are checked separately. The handler and the
 * reader refer to the outcome and the target, so both have to outlive the wait.
 */
#include "core/linux/file_reader.h"

#include "core/core/digest/digest.h"
#include "core/util/hashes.h"
#include "file_io_fixture.h"
#include "linux_test_util.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/eventually.h"

#include <mutex>
#include <optional>
#include <thread>

using namespace velbox;
using boost::system::error_code;
using core::file_reader;

namespace {

// Records every write offered to it; accepts at most `cap` bytes per call and
// refuses (returns 0) once `refuse_after` bytes were taken.
struct recording_target {
    // All bits set is the largest size_t, so by default neither limit takes effect.
    std::size_t cap = ~std::size_t(0);
    std::size_t refuse_after = ~std::size_t(0);
    bool throw_instead = false;
    bool throw_bare_code = false; // the code itself rather than a system_error
    std::string data;
    std::vector<std::size_t> offered;
    int flushes = 0;

    std::int64_t write(const char* p, std::size_t n) {
        // Logged before any refusal, so offered also counts calls that took nothing or threw.
        offered.push_back(n);
        if (data.size() >= refuse_after) {
            const error_code full(ENOSPC, boost::system::generic_category());
            if (throw_instead && throw_bare_code)
                throw full;
            if (throw_instead)
                throw boost::system::system_error(full);
            return 0;
        }
        // The subtraction cannot wrap, because the check above has already left once data reached
        // refuse_after. With refuse_after 500, an offer of 2000 bytes takes 500 and the next call
        // is refused.
        n = std::min({n, cap, refuse_after - data.size()});
        data.append(p, n);
        return static_cast<std::int64_t>(n);
    }
    void flush() { ++flushes; }
};

using test::outcome;

using FileReaderTest = test::file_io_test;

TEST_F(FileReaderTest, WholeFileInBufferSizedPasses) {
    const std::string data = test::pattern(40000);
    test::write_file(dir / "f", data);
    file_reader reader(io, dir / "f", 16384);
    recording_target t;
    outcome o;
    reader.async_read(t, file_reader::everything, 0, on_done(o));
    wait(o);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(o.n, 40000u);
    EXPECT_EQ(t.data, data);
    // The last pass holds what two full buffers leave: 40000 - 32768 = 7232.
    EXPECT_EQ(t.offered, (std::vector<std::size_t>{16384, 16384, 7232}));
    EXPECT_EQ(t.flushes, 1);
    // The third read asks for a full buffer and gets 7232 bytes. That short read does not end the
    // transfer; a fourth one at 40000, which finds nothing, does.
    EXPECT_EQ(records(),
              (std::vector<test::io_record>{
                  {'r', 0, 16384}, {'r', 16384, 16384}, {'r', 32768, 16384}, {'r', 40000, 16384}}));
}

// A target that can do work of its own beside its reads is given the
// file-service thread: its jobs run there, never on the thread that feeds it.
TEST_F(FileReaderTest, ATargetThatAsksIsGivenTheFileServiceThreadForItsJobs) {
    const std::string data = test::pattern(40000);
    test::write_file(dir / "f", data);
    struct side_target : recording_target {
        file_reader::side_post post;
        std::thread::id writer;
        std::mutex mutex;
        std::vector<std::thread::id> ran_on;
        void use_side_thread(file_reader::side_post p) { post = std::move(p); }
        std::int64_t write(const char* p, std::size_t n) {
            writer = std::this_thread::get_id();
            // One job per write, so the number of jobs run must come to equal the number of
            // offers.
            post([this] {
                std::lock_guard<std::mutex> hold(mutex);
                ran_on.push_back(std::this_thread::get_id());
            });
            return recording_target::write(p, n);
        }
        std::vector<std::thread::id> jobs() {
            std::lock_guard<std::mutex> hold(mutex);
            return ran_on;
        }
    };
    file_reader reader(io, dir / "f", 16384);
    side_target t;
    outcome o;
    reader.async_read(t, file_reader::everything, 0, on_done(o));
    // Checked before wait runs the service: the poster is handed over within async_read itself,
    // ahead of the first write, which calls it.
    ASSERT_TRUE(t.post);
    wait(o);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(t.data, data);
    // The read may complete while posted jobs are still queued on the other thread, so their count
    // is polled. It also keeps the target alive until the last job, which uses it, has run.
    ASSERT_TRUE(test::eventually([&] { return t.jobs().size() == t.offered.size(); }));
    for (const auto& id : t.jobs()) {
        EXPECT_NE(id, t.writer);
        EXPECT_EQ(id, t.jobs().front());
    }
}

TEST_F(FileReaderTest, ZeroWanted) {
    test::write_file(dir / "f", "abc");
    file_reader reader(io, dir / "f", 16384);
    recording_target t;
    outcome first;
    reader.async_read(t, 0, 0, on_done(first)); // opens, asks for 0 bytes: end of file
    wait(first);
    EXPECT_FALSE(*first.ec);
    EXPECT_EQ(t.flushes, 1);

    clear_records();
    outcome second;
    reader.async_read(t, 0, 0, on_done(second)); // open now: completes without a read
    EXPECT_EQ(second.calls, 0) << "posted, never inline";
    wait(second);
    EXPECT_FALSE(*second.ec);
    EXPECT_EQ(second.n, 0u);
    // Still the one flush of the first read: a request for nothing on an open file does not reach
    // the target.
    EXPECT_EQ(t.flushes, 1);
    EXPECT_TRUE(records().empty());
}

TEST_F(FileReaderTest, BoundedReadAndPartialAcceptance) {
    const std::string data = test::pattern(40000);
    test::write_file(dir / "f", data);
    file_reader reader(io, dir / "f", 16384);
    recording_target t;
    outcome o;
    // Bytes 16380 to 16479 straddle a multiple of the buffer size, yet one read of exactly 100
    // bytes fetches them: plain reads are not aligned.
    reader.async_read(t, 100, 16380, on_done(o));
    wait(o);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(t.data, data.substr(16380, 100));
    // The wanted count was met before the end of the file was seen, and only the latter brings a
    // flush.
    EXPECT_EQ(t.flushes, 0);
    EXPECT_EQ(records(), (std::vector<test::io_record>{{'r', 16380, 100}}));

    recording_target small;
    // A target may take less than it is offered; the rest must be offered again, here at least
    // 4000 times for 40000 bytes.
    small.cap = 10;
    outcome o2;
    reader.async_read(small, file_reader::everything, 0, on_done(o2));
    wait(o2);
    EXPECT_FALSE(*o2.ec);
    EXPECT_EQ(small.data, data);
}

TEST_F(FileReaderTest, RefusingOrThrowingSink) {
    test::write_file(dir / "f", test::pattern(2000));
    file_reader reader(io, dir / "f", 16384);
    recording_target refusing;
    refusing.refuse_after = 500;
    outcome o;
    reader.async_read(refusing, file_reader::everything, 0, on_done(o));
    wait(o);
    // Taking 0 bytes counts as an error, not as a wait for room. The comparison covers the
    // category too, so a generic EINVAL would not match.
    EXPECT_EQ(*o.ec, error_code(EINVAL, boost::system::system_category()));
    EXPECT_EQ(o.n, 500u);

    // A sink's thrown error, as a system_error or as the code itself, is the result.
    for (const bool bare : {false, true}) {
        recording_target throwing;
        // Zero makes the very first write throw, before any byte is taken.
        throwing.refuse_after = 0;
        throwing.throw_instead = true;
        throwing.throw_bare_code = bare;
        outcome o2;
        reader.async_read(throwing, file_reader::everything, 0, on_done(o2));
        wait(o2);
        EXPECT_EQ(*o2.ec, error_code(ENOSPC, boost::system::generic_category())) << bare;
    }
}

TEST_F(FileReaderTest, MissingFileThenOpenedOnRetry) {
    // The constructor accepts a path that does not exist; the open, and its error, belong to the
    // read.
    file_reader reader(io, dir / "later", 16384);
    recording_target t;
    outcome o;
    reader.async_read(t, file_reader::everything, 0, on_done(o));
    wait(o);
    EXPECT_EQ(*o.ec, error_code(ENOENT, boost::system::generic_category()));
    EXPECT_EQ(o.n, 0u);

    test::write_file(dir / "later", "now here");
    outcome o2;
    // The same reader again: a failed open must not stick.
    reader.async_read(t, file_reader::everything, 0, on_done(o2));
    wait(o2);
    EXPECT_FALSE(*o2.ec);
    EXPECT_EQ(t.data, "now here");
}

TEST_F(FileReaderTest, ReadErrorIsReported) {
    file_reader reader(io, dir.path(), 16384); // a folder opens but cannot be read
    recording_target t;
    outcome o;
    reader.async_read(t, file_reader::everything, 0, on_done(o));
    wait(o);
    EXPECT_EQ(*o.ec, error_code(EISDIR, boost::system::generic_category()));
    EXPECT_EQ(t.flushes, 0);
}

TEST_F(FileReaderTest, CloseOrDestroyWhilePendingAbortsOnce) {
    test::write_file(dir / "f", test::pattern(1000));
    recording_target t;
    outcome closed, destroyed;
    file_reader reader(io, dir / "f", 16384);
    reader.async_read(t, file_reader::everything, 0, on_done(closed));
    // The service has not run yet, so the completion is still outstanding here and must arrive as
    // aborted, once, rather than be dropped.
    reader.close();
    wait(closed);
    EXPECT_EQ(*closed.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(closed.ec->category(), boost::system::system_category());
    {
        file_reader gone(io, dir / "f", 16384);
        // The reader dies at the end of this scope with its read pending. Its target and outcome
        // are declared outside because the completion is delivered afterwards.
        gone.async_read(t, file_reader::everything, 0, on_done(destroyed));
    }
    wait(destroyed);
    EXPECT_EQ(*destroyed.ec, boost::asio::error::operation_aborted);
}

// Digest of a file with fixed-size blocks.
std::shared_ptr<core::digest> digest_of(const std::string& data, std::uint32_t block) {
    auto d = std::make_shared<core::digest>(block, data.size());
    for (std::size_t off = 0; off < data.size(); off += block) {
        // The last block may be short: 40000 bytes in blocks of 3000 make 13 full ones and one of
        // 1000.
        auto n = std::min<std::size_t>(block, data.size() - off);
        d->frames.insert(util::compute_md5(data.data() + off, n), core::digest::frame{off, {}});
    }
    return d;
}

TEST_F(FileReaderTest, GuardedReadsWholeBlocks) {
    const std::string data = test::pattern(40000);
    test::write_file(dir / "f", data);
    auto d = digest_of(data, 3000);
    file_reader reader(io, dir / "f", d, 16384); // rounded up to 18000
    recording_target t;
    outcome o;
    reader.async_read(t, 100, 7000, on_done(o));
    wait(o);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(t.data, data.substr(7000, 100));
    // A block can only be checked as a whole, so 100 bytes at 7000 cost a read of the block from
    // 6000 to 8999, of which the target sees just its part.
    EXPECT_EQ(records(), (std::vector<test::io_record>{{'r', 6000, 3000}}));

    clear_records();
    recording_target all;
    outcome o2;
    reader.async_read(all, file_reader::everything, 0, on_done(o2));
    wait(o2);
    EXPECT_FALSE(*o2.ec);
    EXPECT_EQ(all.data, data);
    EXPECT_EQ(records().front(), (test::io_record{'r', 0, 18000}));
}

TEST_F(FileReaderTest, GuardedReadFailsOnChangedBlock) {
    std::string data = test::pattern(40000);
    // The digest has to be taken before the byte is flipped, or it would match the changed file.
    auto d = digest_of(data, 3000);
    data[3500] ^= 0x55; // the second block changed since the digest was made
    test::write_file(dir / "f", data);
    file_reader reader(io, dir / "f", d, 16384);
    recording_target t;
    outcome o;
    reader.async_read(t, file_reader::everything, 0, on_done(o));
    wait(o);
    EXPECT_EQ(*o.ec, error_code(EILSEQ, boost::system::generic_category()));
    // The first pass covers 18000 bytes, six blocks, so the intact block at 0 is held back along
    // with the changed one at 3000.
    EXPECT_EQ(o.n, 0u);
    EXPECT_TRUE(t.data.empty()) << "no byte of a failing pass is delivered";

    // Bytes of blocks before the change are delivered by an earlier pass.
    recording_target late;
    outcome o2;
    // Asking for 3000 bytes keeps the pass to the first block, and the reader works again after
    // its failed check.
    reader.async_read(late, 3000, 0, on_done(o2));
    wait(o2);
    EXPECT_FALSE(*o2.ec);
    EXPECT_EQ(late.data, data.substr(0, 3000));
}

} // namespace
