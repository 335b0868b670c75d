/*
 * Checks that tmp_writer and the lower-level tmp_file put data into a temporary file first and
 * change the target only at a successful commit. The fixture owns the io_service, a scratch
 * directory and the helpers that start an operation, run the service until its handler is called
 * and hand back the outcome. Most of the checks then look at the target's content and at the names
 * left in the temporary folder. A commit uses up the temporary file, so writes and commits after
 * it are expected to end with operation_aborted. The failure tests also require that the old
 * target survives and that no temporary file remains.
 */
#include "core/linux/tmp_file.h"

#include "file_io_fixture.h"
#include "linux_test_util.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/run_as.h"

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace velbox;
using boost::system::error_code;
using core::tmp_file;
using core::tmp_writer;

namespace {

// An input whose bulk reads are counted; it may throw after some bytes.
class counting_in : public std::stringbuf {
public:
    explicit counting_in(const std::string& s, bool throws = false)
        : std::stringbuf(s), throws_(throws) {}
    int asks = 0;
    bool bare = false; // throws the code itself rather than a system_error

protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        // Counted before the throw, so a failing ask counts as well. A throwing input fails on its
        // first ask and hands out no bytes.
        ++asks;
        const error_code failure(EPROTO, boost::system::generic_category());
        if (throws_ && bare)
            throw failure;
        if (throws_)
            throw boost::system::system_error(failure);
        return std::stringbuf::xsgetn(s, n);
    }

private:
    bool throws_;
};

using test::file_size_limit;
using test::outcome;

// Shared state for the writer tests. Writers are locals of the tests, so they are destroyed before
// the io_service and the directory they use.
class TmpWriterTest : public ::testing::Test {
protected:
    // The temporary folder has to exist before a write: CreationFailureLeavesTheWriterUnusable
    // shows that a missing one fails the request.
    TmpWriterTest() { boost::filesystem::create_directories(tmp); }

    // Keeps a reference to the outcome, which must therefore outlive the request, even when the
    // writer itself is dropped early.
    auto on_write(outcome& o) {
        return [&o](const error_code& ec, std::uint64_t n) {
            o.ec = ec;
            o.n = n;
            ++o.calls;
        };
    }
    auto on_commit(outcome& o) {
        return [&o](const error_code& ec) {
            o.ec = ec;
            ++o.calls;
        };
    }
    // Draining after the first call gives a wrongly repeated completion the chance to run, so the
    // count of 1 rules out both a missing and a double call.
    void wait(outcome& o) {
        test::run_until(io, [&] { return o.calls > 0; });
        test::drain(io);
        EXPECT_EQ(o.calls, 1);
    }
    // Writes all of `data` and waits for the result.
    outcome write_all(tmp_writer& w, const std::string& data, int* asks = nullptr) {
        counting_in buf(data);
        std::istream in(&buf);
        outcome o;
        // The buffer, the stream and the outcome are locals; this is sound because wait() runs the
        // request to its end before they go out of scope.
        w.async_write(in, tmp_writer::everything, 0, on_write(o));
        EXPECT_EQ(o.calls, 0) << "posted, never inline";
        wait(o);
        if (asks)
            *asks = buf.asks;
        return o;
    }
    outcome commit(tmp_writer& w) {
        outcome o;
        w.async_commit(on_commit(o));
        EXPECT_EQ(o.calls, 0) << "posted, never inline";
        wait(o);
        return o;
    }
    std::vector<std::string> temp_files() { return test::names_in(tmp); }

    test::io_recorder writes{'w'};
    boost::asio::io_service io;
    // Declared ahead of tmp and target because their initialisers build paths from it, and members
    // are initialised in declaration order.
    test::temp_dir dir;
    std::string tmp = dir / "tmp";
    std::string target = dir / "target";
};

TEST(TmpFileName, FromTheJulianTickCount) {
    EXPECT_EQ(tmp_file::temp_name(212444640000000000LL), "~nnbrqepn8pn2pb6uubm44rmf22.tmp");
    const auto now = tmp_file::current_ticks();
    const auto unix_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // Shows the unit and the origin of the ticks: they are microseconds, and subtracting this
    // constant gives Unix time. The subtraction is done on integers before the conversion to
    // double, so no precision is lost to the large offset. The tolerance of 60e6 is one minute.
    EXPECT_NEAR(double(now - 210866803200000000LL), double(unix_us), 60e6);
}

// A request without data still creates the file. The name has 31 characters: the '~', 26
// characters made from the tick count and the four of ".tmp", which therefore starts at index 27.
TEST_F(TmpWriterTest, EmptyRequestCreatesAnEmptyTemporaryFile) {
    tmp_writer w(io, target, tmp, 16384);
    auto o = write_all(w, "");
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(o.n, 0u);
    auto names = temp_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), 31u);
    EXPECT_EQ(names[0].front(), '~');
    EXPECT_EQ(names[0].substr(27), ".tmp");
}

TEST_F(TmpWriterTest, BlocksAtConsecutiveOffsetsThenCommit) {
    const std::string data = test::pattern(40000);
    test::write_file(target, "old");
    tmp_writer w(io, target, tmp, 16384);
    int asks = 0;
    auto o = write_all(w, data, &asks);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(o.n, 40000u);
    EXPECT_EQ(asks, 3) << "a short block ends the request without asking again";
    // Each record holds the kind, the offset and the size. The 40000 bytes split into two blocks
    // of 16384 and a rest of 7232 at offset 32768, with no gap or overlap.
    EXPECT_EQ(writes.records(), (std::vector<test::io_record>{
                                    {'w', 0, 16384}, {'w', 16384, 16384}, {'w', 32768, 7232}}));
    EXPECT_EQ(test::read_file(target), "old") << "the target changes only at the commit";
    EXPECT_FALSE(*commit(w).ec);
    EXPECT_EQ(test::read_file(target), data);
    EXPECT_TRUE(temp_files().empty());

    // The file now belongs to the target.
    EXPECT_EQ(*commit(w).ec, boost::asio::error::operation_aborted);
    auto late = write_all(w, "more");
    EXPECT_EQ(*late.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(test::read_file(target), data);
}

// The single block is full, so it cannot show that the input has ended; the second ask, which
// returns nothing, does.
TEST_F(TmpWriterTest, ExactBufferIsAskedTwice) {
    tmp_writer w(io, target, tmp, 16384);
    int asks = 0;
    auto o = write_all(w, test::pattern(16384), &asks);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(o.n, 16384u);
    EXPECT_EQ(asks, 2);
}

TEST_F(TmpWriterTest, CommitOntoADirectoryFailsAndKeepsIt) {
    // The directory is not empty, so its content can prove that the commit did not clear the way
    // for the new file.
    boost::filesystem::create_directories(target + "/inside");
    test::write_file(target + "/inside/file", "precious");
    tmp_writer w(io, target, tmp, 16384);
    EXPECT_FALSE(*write_all(w, "data").ec);
    auto c = commit(w);
    EXPECT_EQ(*c.ec, error_code(EISDIR, boost::system::system_category()));
    EXPECT_EQ(test::read_file(target + "/inside/file"), "precious");
    // The writer is still alive here, so it is the failed commit, not the destructor, that removed
    // the temporary file.
    EXPECT_TRUE(temp_files().empty());
}

// Covers both sides of the destructor. Without a commit it deletes the temporary file and leaves
// the target alone; after a commit it must not delete the file that has become the target.
TEST_F(TmpWriterTest, DroppedWriterDeletesItsFile) {
    test::write_file(target, "old");
    {
        tmp_writer w(io, target, tmp, 16384);
        EXPECT_FALSE(*write_all(w, "new").ec);
        EXPECT_EQ(temp_files().size(), 1u);
    }
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(test::read_file(target), "old");
    {
        tmp_writer w(io, target, tmp, 16384);
        EXPECT_FALSE(*write_all(w, "new").ec);
        EXPECT_FALSE(*commit(w).ec);
    }
    EXPECT_EQ(test::read_file(target), "new");
}

TEST_F(TmpWriterTest, WriterGoneWhileCreatingCompletesOnceAndLeavesNothing) {
    // The stream and the outcome sit outside the inner scope because the request completes after
    // the writer is gone.
    std::istringstream in("data");
    outcome o;
    {
        tmp_writer w(io, target, tmp, 16384);
        w.async_write(in, tmp_writer::everything, 0, on_write(o));
    } // dropped while its temporary file is still being created
    wait(o);
    EXPECT_EQ(*o.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(o.n, 0u);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(boost::filesystem::exists(target));
}

// The input throws on the first ask, so nothing has been written and the count stays 0. Each pass
// takes a new writer, because a failed request may leave the old one unusable.
TEST_F(TmpWriterTest, ThrowingProducerCompletesOnce) {
    // As a system_error or as the code itself: the code is the request's result.
    for (const bool bare : {false, true}) {
        SCOPED_TRACE(bare);
        tmp_writer w(io, target, tmp, 16384);
        counting_in buf("abc", true);
        buf.bare = bare;
        std::istream in(&buf);
        outcome o;
        w.async_write(in, tmp_writer::everything, 0, on_write(o));
        wait(o);
        EXPECT_EQ(*o.ec, error_code(EPROTO, boost::system::generic_category()));
        EXPECT_EQ(o.n, 0u);
    }
}

// Only the first request reports why the creation failed. Later writes and commits get
// operation_aborted instead of a repeat of that error.
TEST_F(TmpWriterTest, CreationFailureLeavesTheWriterUnusable) {
    tmp_writer w(io, target, dir / "no/such/folder", 16384);
    auto o = write_all(w, "x");
    EXPECT_TRUE(*o.ec);
    EXPECT_EQ(*write_all(w, "x").ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(*commit(w).ec, boost::asio::error::operation_aborted);
}

TEST_F(TmpWriterTest, FailingWritesNeverTouchTheTarget) {
    const std::string old = test::pattern(5000, 9);
    test::write_file(target, old);
    {
        // Large blocks go straight to the file and fail at once.
        tmp_writer w(io, target, tmp, 16384);
        {
            // The limit of 20000 falls inside the second block, which covers bytes 16384 to 32767.
            // The inner scope ends the limit before the commit, so the commit's error must come
            // from the earlier failure that the writer has remembered.
            file_size_limit limit(20000);
            auto o = write_all(w, test::pattern(40000));
            EXPECT_EQ(*o.ec, error_code(EFBIG, boost::system::generic_category()));
            EXPECT_LT(o.n, 40000u);
        }
        // Even when the rest of the file would now fit, a file that lost
        // bytes never replaces the target.
        auto c = commit(w);
        EXPECT_EQ(*c.ec, error_code(EFBIG, boost::system::generic_category()));
    }
    EXPECT_TRUE(test::read_file(target) == old) << "the old target is intact";
    EXPECT_TRUE(temp_files().empty());
    {
        // A small block stays in the stream's buffer; the failure shows
        // only when the commit flushes it.
        tmp_writer w(io, target, tmp, 16384);
        // This limit has to last through the commit, since the 1000 bytes reach the file, and
        // exceed the 100 allowed, only when the commit flushes them.
        file_size_limit limit(100);
        auto o = write_all(w, test::pattern(1000));
        EXPECT_FALSE(*o.ec);
        auto c = commit(w);
        EXPECT_EQ(*c.ec, error_code(EFBIG, boost::system::generic_category()));
    }
    EXPECT_TRUE(test::read_file(target) == old) << "the old target is intact";
    EXPECT_TRUE(temp_files().empty());
}

// The first candidate name is already taken by a link whose target does not exist. A creation that
// followed the link would bring the victim file into being; the expected result is that the name
// counts as taken and the tick after it, t + 1, is used.
TEST_F(TmpWriterTest, NameClashTakesTheNextName) {
    const std::int64_t t = 212444640000000000LL;
    const std::string victim = dir / "victim";
    ::symlink(victim.c_str(), (tmp + "/" + tmp_file::temp_name(t)).c_str());
    tmp_file f(io);
    outcome o;
    std::string created;
    f.async_create(
        tmp,
        [&](const error_code& ec, const std::string& p) {
            o.ec = ec;
            created = p;
            ++o.calls;
        },
        t);
    // The start tick is passed explicitly to async_create, which makes both the clash and the next
    // name predictable.
    wait(o);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(created, tmp + "/" + tmp_file::temp_name(t + 1));
    EXPECT_FALSE(boost::filesystem::exists(victim)) << "never written through a planted link";
    f.remove();
    EXPECT_FALSE(boost::filesystem::exists(created));
}

// A tmp_file with its file created, as the copiers drive it: writes queued
// one after another, the commit right behind them.
class TmpFileTest : public TmpWriterTest {
protected:
    void create(tmp_file& f) {
        outcome o;
        f.async_create(tmp, [&o](const error_code& ec, const std::string&) {
            o.ec = ec;
            ++o.calls;
        });
        wait(o);
        // A fatal assertion in a helper leaves only the helper; the calling test goes on after a
        // failed creation.
        ASSERT_FALSE(*o.ec);
    }
};

TEST_F(TmpFileTest, CommitWaitsForTheWritesQueuedBeforeIt) {
    const std::string data = test::pattern(50000, 3);
    test::write_file(target, "old");
    tmp_file f(io);
    create(f);
    outcome w1, w2, c;
    // The three operations are started without running the service in between, so the commit is
    // requested while both writes are pending. The ranges 0 to 29999 and 30000 to 49999 join up to
    // the whole 50000 bytes.
    f.async_write(data.data(), 30000, 0, on_write(w1));
    f.async_write(data.data() + 30000, 20000, 30000, on_write(w2));
    f.commit(target, on_commit(c));
    // Only the commit is waited for. The call counts checked below then show that both writes have
    // completed as well.
    test::run_until(io, [&] { return c.calls > 0; });
    test::drain(io);
    EXPECT_EQ(w1.calls, 1);
    EXPECT_EQ(w2.calls, 1);
    EXPECT_FALSE(*w1.ec);
    EXPECT_FALSE(*w2.ec);
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(*c.ec);
    EXPECT_TRUE(test::read_file(target) == data) << "every queued byte reached the target";
    EXPECT_TRUE(temp_files().empty());
    // The file belongs to the target now.
    outcome late;
    f.async_write("x", 1, 0, on_write(late));
    wait(late);
    EXPECT_EQ(*late.ec, boost::asio::error::operation_aborted);
}

TEST_F(TmpFileTest, AFailedQueuedWriteFailsTheCommit) {
    const std::string old = test::pattern(3000, 4);
    test::write_file(target, old);
    tmp_file f(io);
    create(f);
    outcome w, c;
    {
        // The limit stays in force until the commit has finished, so both the write and the flush
        // run under it. The commit has to report the write's failure instead of replacing the
        // target with a truncated file.
        file_size_limit limit(10000);
        const std::string data = test::pattern(40000, 5);
        f.async_write(data.data(), data.size(), 0, on_write(w));
        f.commit(target, on_commit(c));
        test::run_until(io, [&] { return c.calls > 0; });
    }
    test::drain(io);
    EXPECT_EQ(w.calls, 1);
    EXPECT_TRUE(*w.ec);
    EXPECT_EQ(*c.ec, error_code(EFBIG, boost::system::generic_category()));
    EXPECT_TRUE(test::read_file(target) == old) << "the old target is intact";
    EXPECT_TRUE(temp_files().empty());
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. The
// zeroed struct makes a failed stat read as mode 0.
mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(TmpWriterTest, CommitKeepsThePermissionsOfTheFileItReplaces) {
    // A fixed umask makes the result for a new file predictable: 0666 without the 022 bits is
    // 0644. It belongs to the whole process, so the old value is put back after the loop.
    const mode_t old_mask = ::umask(022);
    struct {
        mode_t before; // 0: no target yet
        mode_t after;
    } cases[] = {
        {0600, 0600}, {0640, 0640}, {0755, 0755}, {0, 0644}, // a new file: as the umask leaves it
    };
    for (const auto& c : cases) {
        // Removed on every pass so that the mode left by the previous case cannot carry over.
        boost::filesystem::remove(target);
        if (c.before) {
            test::write_file(target, "secret");
            ::chmod(target.c_str(), c.before);
        }
        tmp_writer w(io, target, tmp, 16384);
        EXPECT_FALSE(*write_all(w, "new secret").ec);
        EXPECT_FALSE(*commit(w).ec);
        EXPECT_EQ(test::read_file(target), "new secret");
        EXPECT_EQ(mode_of(target), c.after) << std::oct << c.before;
    }
    ::umask(old_mask);

    // A private file stays private to other users after the commit.
    test::write_file(target, "secret");
    ::chmod(target.c_str(), 0600);
    ::chmod(dir.path().c_str(), 0755);
    tmp_writer w(io, target, tmp, 16384);
    EXPECT_FALSE(*write_all(w, "new secret").ec);
    EXPECT_FALSE(*commit(w).ec);
    const std::string path = target;
    // The directory was opened to 0755 so that another user can get as far as the file; the
    // refusal then comes from the file's own mode 0600. The lambda returns 0 only when the open
    // fails with EACCES.
    EXPECT_EQ(test::run_as_nobody([&] {
                  int fd = ::open(path.c_str(), O_RDONLY);
                  return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0);
}

} // namespace
