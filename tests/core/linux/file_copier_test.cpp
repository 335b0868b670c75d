/*
 * Runs file copies on an io_service that the test pumps itself, and checks the handler's reports,
 * the destination and the temporary directory. A report carries an error code, the bytes written
 * and the total size; EINPROGRESS marks one in between, and any other code, success included, ends
 * the copy. Tests pass record() as the handler, which appends to a vector, and then call wait(),
 * which runs the io_service until that vector ends with a final report. Copies that fail or are
 * aborted must leave the destination as it was and no temporary file behind.
 */
#include "core/linux/file_copier.h"

#include "file_io_fixture.h"
#include "linux_test_util.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/thread/mutex.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <optional>
#include <sys/resource.h>

using namespace velbox;
using boost::system::error_code;
using core::file_copier;

namespace {

struct report {
    error_code ec;
    std::uint64_t written, size;
};

class FileCopierTest : public ::testing::Test {
protected:
    FileCopierTest() { boost::filesystem::create_directories(tmp); }

    // The handler keeps a reference to the vector, so the vector has to live until the copy has
    // made its last report.
    file_copier::handler_type record(std::vector<report>& out) {
        return [&out](const error_code& ec, std::uint64_t w, std::uint64_t s) {
            out.push_back({ec, w, s});
        };
    }
    // Compares the value and not the category, so EINPROGRESS counts as progress in either
    // category. An empty vector is not final.
    static bool final(const std::vector<report>& r) {
        return !r.empty() && r.back().ec.value() != EINPROGRESS;
    }
    void wait(std::vector<report>& r) {
        test::run_until(io, [&] { return final(r); });
        // Runs what is still queued after the final report. A second final report would land in
        // the vector now and break the tests' size checks.
        test::drain(io);
    }
    std::vector<std::string> temp_files() { return test::names_in(tmp); }

    test::io_recorder ios;
    boost::asio::io_service io;
    test::temp_dir dir;
    // Built from dir, so it must be declared after it.
    std::string tmp = dir / "tmp";
};

TEST_F(FileCopierTest, CopiesInBlocksAndCommits) {
    const std::string data = test::pattern(40000);
    test::write_file(dir / "src", data);
    test::write_file(dir / "dst", "old");
    file_copier copier(io);
    std::vector<report> r;
    copier.async_copy(dir / "dst", dir / "src", tmp, record(r));
    // Nothing has run the io_service yet, so a report here could only come from inside async_copy.
    EXPECT_TRUE(r.empty()) << "posted, never inline";
    wait(r);
    ASSERT_EQ(r.size(), 1u) << "no progress reports with a zero interval";
    EXPECT_FALSE(r[0].ec);
    EXPECT_EQ(r[0].written, 40000u);
    EXPECT_EQ(r[0].size, 40000u);
    EXPECT_EQ(test::read_file(dir / "dst"), data);
    EXPECT_TRUE(temp_files().empty());
    std::vector<test::io_record> reads, writes;
    for (auto& i : ios.records())
        (i.op == 'r' ? reads : writes).push_back(i);
    // 40000 bytes are two full blocks of 16384 and a rest of 7232, which starts at 32768. The list
    // fixes the order among the reads and among the writes, not how the two interleave.
    const std::vector<test::io_record> cadence = {
        {'r', 0, 16384}, {'r', 16384, 16384}, {'r', 32768, 7232}};
    EXPECT_EQ(reads, cadence);
    // Relabelled so that the same list checks offsets and lengths of the writes.
    for (auto& w : writes)
        w.op = 'r';
    EXPECT_EQ(writes, cadence);
}

TEST_F(FileCopierTest, EmptySourceGivesEmptyDestination) {
    test::write_file(dir / "src", "");
    file_copier copier(io);
    std::vector<report> r;
    copier.async_copy(dir / "dst", dir / "src", tmp, record(r));
    wait(r);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].ec);
    EXPECT_EQ(r[0].size, 0u);
    // Checked apart from the content, so that a missing file cannot pass for an empty one.
    EXPECT_TRUE(boost::filesystem::exists(dir / "dst"));
    EXPECT_EQ(test::read_file(dir / "dst"), "");
}

TEST_F(FileCopierTest, ProgressBetweenBlocksOnly) {
    const std::string data = test::pattern(100000);
    test::write_file(dir / "src", data);
    file_copier copier(io);
    std::vector<report> r;
    // With an interval of one microsecond a report is due after practically any block. How many
    // come depends on timing, so the checks below give bounds and no exact count.
    copier.async_copy(dir / "dst", dir / "src", tmp, record(r), boost::posix_time::microseconds(1));
    wait(r);
    ASSERT_GE(r.size(), 2u);
    std::uint64_t last = 0;
    // Covers the reports before the last one. They must grow and stay on block borders: 100000 is
    // six blocks (98304) and 1696 bytes, so 98304 is the highest value possible here. The final
    // block shows up in the final report instead.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        EXPECT_EQ(r[i].ec, error_code(EINPROGRESS, boost::system::system_category()));
        EXPECT_GT(r[i].written, last);
        EXPECT_LT(r[i].written, 100000u);
        EXPECT_EQ(r[i].written % 16384, 0u);
        last = r[i].written;
    }
    EXPECT_FALSE(r.back().ec);
    EXPECT_EQ(test::read_file(dir / "dst"), data);
}

TEST_F(FileCopierTest, NewCopyAbortsTheRunningOne) {
    test::write_file(dir / "big", test::pattern(200000, 1));
    test::write_file(dir / "small", test::pattern(1000, 2));
    file_copier copier(io);
    std::vector<report> first, second;
    copier.async_copy(dir / "dst1", dir / "big", tmp, record(first));
    // Lets the first copy get under way, so that the second call meets a running one.
    io.run_one();
    copier.async_copy(dir / "dst2", dir / "small", tmp, record(second));
    wait(first);
    wait(second);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].ec, boost::asio::error::operation_aborted);
    // An aborted copy reports zero for both counts, even if some blocks were already done.
    EXPECT_EQ(first[0].written, 0u);
    EXPECT_EQ(first[0].size, 0u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].ec);
    EXPECT_FALSE(boost::filesystem::exists(dir / "dst1"));
    EXPECT_EQ(test::read_file(dir / "dst2"), test::pattern(1000, 2));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(FileCopierTest, CancelAndDestructionAbortOnce) {
    test::write_file(dir / "src", test::pattern(100000));
    test::write_file(dir / "dst", "old");
    std::vector<report> cancelled, destroyed;
    file_copier copier(io);
    copier.async_copy(dir / "dst", dir / "src", tmp, record(cancelled));
    io.run_one();
    copier.cancel();
    {
        // This copier is destroyed before the io_service runs anything for it. Its handler must
        // still be called, once and with operation_aborted.
        file_copier gone(io);
        gone.async_copy(dir / "dst", dir / "src", tmp, record(destroyed));
    }
    wait(cancelled);
    wait(destroyed);
    for (auto* r : {&cancelled, &destroyed}) {
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].ec, boost::asio::error::operation_aborted);
    }
    EXPECT_EQ(test::read_file(dir / "dst"), "old");
    EXPECT_TRUE(temp_files().empty());
}

// A file size limit fails a write part-way through the copy, with blocks
// after it in flight. The caller holds a lock of its own around every call
// into the copier, and its final handler starts the next copy: the copier
// must call it without holding a lock of its own.
TEST_F(FileCopierTest, WriteFailingMidwayEndsOnceAndTheHandlerMayStartTheNext) {
    // Falls inside the third block, which covers 32768 to 49152: two blocks fit and the third
    // cannot be written whole.
    constexpr std::uint64_t limit = 40000;
    test::write_file(dir / "big", test::pattern(64 * 16384, 1));
    test::write_file(dir / "small", test::pattern(1000, 2));
    test::write_file(dir / "dst", "old");
    file_copier copier(io);
    std::mutex caller;
    std::vector<report> first, second;
    // Takes the caller's lock and starts the next copy from inside the final handler of the first.
    // A copier that called it inline from async_copy, or with its own lock held, would deadlock
    // here.
    auto on_first = [&](const error_code& ec, std::uint64_t w, std::uint64_t s) {
        std::lock_guard<std::mutex> lock(caller);
        first.push_back({ec, w, s});
        copier.async_copy(dir / "dst2", dir / "small", tmp, record(second));
    };
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which is
    // the error under test.
    const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered; a process may raise that again up to the hard limit without
    // privileges.
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        std::lock_guard<std::mutex> lock(caller);
        copier.async_copy(dir / "dst", dir / "big", tmp, on_first);
    }
    // Waiting for the second copy is enough, as it is started by the first one's final handler.
    // The size limit is still in force, but 1000 bytes stay below it.
    test::run_until(io, [&] { return final(second); });
    test::drain(io);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_signal);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].ec, error_code(EFBIG, boost::system::generic_category()));
    // At least the two whole blocks (32768). Up to 40000 is allowed, since the third write may put
    // down 7232 bytes before it meets the limit.
    EXPECT_GE(first[0].written, 2u * 16384);
    EXPECT_LE(first[0].written, limit);
    EXPECT_EQ(first[0].size, 64u * 16384);
    EXPECT_EQ(test::read_file(dir / "dst"), "old");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].ec);
    EXPECT_EQ(test::read_file(dir / "dst2"), test::pattern(1000, 2));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(FileCopierTest, MissingSourceLeavesRunningCopyAlone) {
    test::write_file(dir / "src", test::pattern(50000));
    file_copier copier(io);
    std::vector<report> running, missing;
    copier.async_copy(dir / "dst", dir / "src", tmp, record(running));
    // Unlike a new copy with a readable source, this one must not abort the copy already running,
    // although both use the same copier and destination.
    copier.async_copy(dir / "dst", dir / "missing", tmp, record(missing));
    EXPECT_TRUE(missing.empty()) << "posted, never inline";
    wait(missing);
    wait(running);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].ec, error_code(ENOENT, boost::system::system_category()));
    EXPECT_EQ(missing[0].written, 0u);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_FALSE(running[0].ec);
    EXPECT_EQ(test::read_file(dir / "dst"), test::pattern(50000));
}

// The caller that downloads by copying calls async_copy on its strand with
// its (non-recursive) lock held, and its handler is wrapped by that strand
// and takes the same lock. Called inline, a failed size query would re-enter
// the lock from inside the call and hang the caller.
TEST_F(FileCopierTest, ASizeFailureReachesTheHandlerOutsideTheCallersLock) {
    boost::asio::io_service::strand strand(io);
    boost::mutex lock;
    file_copier copier(io);
    std::vector<report> missing;
    // Empty until the handler has run, which keeps "never called" apart from "called with the lock
    // held".
    std::optional<bool> lock_was_free;
    strand.post([&] {
        boost::mutex::scoped_lock held(lock);
        copier.async_copy(dir / "dst", dir / "missing", tmp,
                          strand.wrap([&](const error_code& ec, std::uint64_t w, std::uint64_t s) {
                              // try_lock turns an inline call into a failed check; a plain lock
                              // would hang the test.
                              lock_was_free = lock.try_lock();
                              if (*lock_was_free)
                                  lock.unlock();
                              missing.push_back({ec, w, s});
                          }));
    });
    wait(missing);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].ec, boost::system::errc::no_such_file_or_directory);
    EXPECT_EQ(lock_was_free, std::optional<bool>(true));
}

TEST_F(FileCopierTest, DirectoryAtTheDestinationIsKept) {
    test::write_file(dir / "src", "abc");
    // The directory has content, and "sub" must still be there after the failed copy.
    boost::filesystem::create_directories(dir / "dst/sub");
    file_copier copier(io);
    std::vector<report> r;
    copier.async_copy(dir / "dst", dir / "src", tmp, record(r));
    wait(r);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ec, error_code(EISDIR, boost::system::system_category()));
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "dst/sub"));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(FileCopierTest, ShrinkingSourceEndsWithAnError) {
    test::write_file(dir / "src", test::pattern(100000));
    file_copier copier(io);
    std::vector<report> r;
    copier.async_copy(dir / "dst", dir / "src", tmp, record(r));
    // The size was taken; now the file gets shorter before it is read.
    boost::filesystem::resize_file(dir / "src", 20000);
    wait(r);
    ASSERT_EQ(r.size(), 1u);
    // Of the 20000 bytes left, the first block is read whole and the second brings 3616 bytes
    // where 16384 were due. The copy ends with eof and counts the first block alone, while the
    // size remains the one taken at the start.
    EXPECT_EQ(r[0].ec, boost::asio::error::eof);
    EXPECT_EQ(r[0].written, 16384u);
    EXPECT_EQ(r[0].size, 100000u);
    EXPECT_FALSE(boost::filesystem::exists(dir / "dst"));
    EXPECT_TRUE(temp_files().empty());
}

} // namespace
