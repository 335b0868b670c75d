// The exclude list's file as the core reads and writes it: the load at
// start and its merge, a missing or damaged file, the debounced write
// through a temporary file, its waiters, and an empty list removing the file.
#include "core/core/facade/core_test_util.h"
#include "support/manual_clock.h"

#include <boost/asio/io_service.hpp>

#include <filesystem>
#include <future>

namespace velbox::test {
namespace {

namespace fs = std::filesystem;
using core::detail::exclude_item;
using core::detail::local_side;

// Runs a real core on a scratch folder, with its delays on a manual clock whose handlers run on a
// thread of the fixture. Time moves only when a test advances the clock, but file work and log
// lines may finish on other threads, so tests wait on a promise or poll the log. The core's list
// is touched only inside locked().
class ExcludeFile : public ::testing::Test {
protected:
    ExcludeFile() : core_(boost::make_shared<core_impl>()) {
        core_->install_callbacks();
        core_->set_log_location(log_dir_.path(), "");
        core_test_access::root(*core_) = root_.path();
        fs::create_directory(root_.path() + "/.sync");
        core_->set_local_delay_function([this](local_side::duration d, std::function<void()> h) {
            return clock_.call_at(timer_io_, clock_.now() + d, std::move(h));
        });
        // Keeps run() from returning while no handler is queued. It must exist before the thread
        // starts, or the thread could end at once.
        work_ = std::make_unique<boost::asio::io_service::work>(timer_io_);
        thread_ = std::thread([this] { timer_io_.run(); });
    }
    ~ExcludeFile() override {
        // The clock goes with the fixture: nothing may wait on it after.
        core_->set_local_delay_function(nullptr);
        // The core shuts down while the timer thread still runs; then the work object goes, the
        // service stops and the thread is joined. Joining is required, as destroying a joinable
        // std::thread ends the process.
        core_->shutdown();
        work_.reset();
        timer_io_.stop();
        thread_.join();
    }

    std::string file() const { return root_.path() + "/.sync/~exclude"; }
    std::vector<std::string> log() { return log_lines(log_dir_.path() + "/core.log"); }
    bool wait_line(const std::string& l) {
        return eventually([&] { return has_line(log(), l); });
    }
    int count_line(const std::string& l) {
        int n = 0;
        for (const auto& x : log())
            n += x == l;
        return n;
    }
    // Inserts straight into the list, past the core's edit calls, so a write happens only when the
    // test asks for it. The id is left at its default.
    void add(const std::string& path, const std::string& url, bool forced = false) {
        core_test_access::locked(*core_, [&](local_side&) {
            core_test_access::excludes(*core_).insert(
                exclude_item(util::path(path), url, util::md5(), forced));
            return 0;
        });
    }
    // Reads the file into the core's list and waits for the callback.
    void load() {
        // The promise lives on this stack frame and the callback refers to it, so the wait must
        // not be skipped. It comes after locked() has returned, so a callback that needs the lock
        // cannot be blocked by this thread.
        std::promise<void> done;
        core_test_access::locked(*core_, [&](local_side&) {
            core_test_access::read_exclude(*core_, [&] { done.set_value(); });
            return 0;
        });
        done.get_future().wait();
    }
    // With now set the write starts at once; otherwise it waits for the debounce. The callback, if
    // given, runs when the write is done.
    void write(bool now, std::function<void()> cb = {}) {
        core_test_access::locked(*core_, [&](local_side&) {
            core_test_access::write_exclude(*core_, now, std::move(cb));
            return 0;
        });
    }

    scratch_root root_, log_dir_;
    boost::shared_ptr<core_impl> core_;
    // Members are destroyed in reverse order, so the clock goes before the core. That is why the
    // destructor takes the delay function out first.
    manual_clock clock_;
    boost::asio::io_service timer_io_;
    std::unique_ptr<boost::asio::io_service::work> work_;
    std::thread thread_;
};

TEST_F(ExcludeFile, AWriteReplacesTheFileWithTheListsBytesAndCallsItsWaiters) {
    add("docs", "docs");
    std::promise<void> written;
    write(true, [&] { written.set_value(); });
    written.get_future().wait();
    const std::string bytes = read_file(file());
    // "docs" twice with a length byte each is 10 bytes, the empty id 1, the end marker 2 and the
    // MD5 trailer 16, together 29.
    ASSERT_EQ(bytes.size(), 29u);
    EXPECT_EQ(bytes.substr(0, 13), std::string("\x04"
                                               "docs\x04"
                                               "docs\0\0\0",
                                               13));
    EXPECT_TRUE(wait_line("EXCLUDE list written"));
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& e : fs::directory_iterator(root_.path() + "/.sync"))
        files += e.path().filename().string().rfind("~exclude", 0) != 0 &&
                 e.path().filename() != "core.log";
    EXPECT_EQ(files, 0);
}

// Three requests at the same clock time share one timer: nothing is on disk after 14 seconds, and
// one write follows at 15.
TEST_F(ExcludeFile, ChangesWithinTheDebounceMakeOneWrite) {
    add("a", "a");
    write(false);
    write(false);
    write(false);
    clock_.advance(boost::posix_time::seconds(14));
    EXPECT_FALSE(fs::exists(file()));
    clock_.advance(boost::posix_time::seconds(1));
    ASSERT_TRUE(wait_line("EXCLUDE list written"));
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(count_line("EXCLUDE list written"), 1);
    // A write asked for at once cancels a pending debounce.
    write(false);
    std::promise<void> now;
    write(true, [&] { now.set_value(); });
    now.get_future().wait();
    // Goes well past the 15 seconds, so that a debounce left alive by the immediate write would
    // fire and show up as a third line.
    clock_.advance(boost::posix_time::seconds(20));
    ASSERT_TRUE(eventually([&] { return count_line("EXCLUDE list written") == 2; }));
    // The count was 2 a moment ago; letting the core's events run out first gives a late extra
    // write the chance to be counted.
    drain_events(*core_);
    EXPECT_EQ(count_line("EXCLUDE list written"), 2);
}

// The file holds "docs" and "old", the memory after the restart only a forced "docs". The load
// keeps what both have, so "old" goes, and takes the force from memory, as the file does not store
// it.
TEST_F(ExcludeFile, TheLoadKeepsWhatWasAddedAgainWithTheInMemoryForcedFlag) {
    add("docs", "docs");
    add("old", "old");
    std::promise<void> written;
    write(true, [&] { written.set_value(); });
    written.get_future().wait();
    // A new run: only "docs" is added again, now forced.
    core_test_access::locked(*core_, [&](local_side&) {
        core_test_access::excludes(*core_).clear();
        return 0;
    });
    add("docs", "docs", true);
    load();
    // Copies the entries out under the lock, so the checks below need not hold it.
    const auto items = core_test_access::locked(*core_, [&](local_side&) {
        return std::vector<exclude_item>(core_test_access::excludes(*core_).begin(),
                                         core_test_access::excludes(*core_).end());
    });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path_.string(), "docs");
    EXPECT_TRUE(items[0].forced_);
    EXPECT_TRUE(wait_line("EXCLUDE \"docs\" / \"docs\" / 00000000"));
}

// Both failures give the same log line and leave "keep" alone. Read as legacy path and URL pairs,
// the damaged bytes give "docs" and "docs", then two empty fields, then an empty path and a URL
// length of 120 ('x') with 15 bytes left, so that reading fails too.
TEST_F(ExcludeFile, AMissingOrDamagedFileLeavesTheListAndIsLogged) {
    add("keep", "keep");
    load(); // no file
    ASSERT_TRUE(wait_line("EXCLUDE list read error \a (\"22, Invalid argument\")"));
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // load opens the file.
    std::ofstream(file(), std::ios::binary) << std::string("\x04"
                                                           "docs\x04"
                                                           "docs\0\0\0",
                                                           13)
                                            << std::string(16, 'x'); // a wrong checksum
    load(); // damaged, and not a legacy file either
    ASSERT_TRUE(eventually(
        [&] { return count_line("EXCLUDE list read error \a (\"22, Invalid argument\")") == 2; }));
    const auto size = core_test_access::locked(
        *core_, [&](local_side&) { return core_test_access::excludes(*core_).size(); });
    EXPECT_EQ(size, 1u);
}

TEST_F(ExcludeFile, AnEmptyListRemovesTheFile) {
    add("a", "a");
    std::promise<void> first;
    write(true, [&] { first.set_value(); });
    first.get_future().wait();
    ASSERT_TRUE(fs::exists(file()));
    core_test_access::locked(*core_, [&](local_side&) {
        core_test_access::excludes(*core_).clear();
        return 0;
    });
    // A plain flag is enough here: with nothing to write, the file is removed and the callback has
    // run by the time write() returns, so the checks follow without waiting.
    bool called = false;
    write(true, [&] { called = true; });
    EXPECT_TRUE(called);
    EXPECT_FALSE(fs::exists(file()));
}

} // namespace
} // namespace velbox::test
