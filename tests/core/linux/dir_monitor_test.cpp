// The inotify directory monitor on real trees: what each change of the file
// system becomes, how move halves pair and expire on a clock the test moves,
// and what the kernel holds for the monitor (/proc/self/fdinfo).

#include "core/linux/dir_monitor.h"
#include "linux_test_util.h"
#include "support/manual_clock.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <optional>
#include <thread>

namespace velbox::core {
// Test failures print events through this, both from gtest's own printers and from the message in
// until(). It sits in the namespace of the event so that argument-dependent lookup finds it from
// inside gtest; in the anonymous namespace below, gtest's templates would not see it.
inline std::ostream& operator<<(std::ostream& os, const dir_monitor_event& e) {
    return os << "{" << e.kind << " " << e.path << "}";
}
} // namespace velbox::core

namespace {

namespace fs = boost::filesystem;
using boost::system::error_code;
using velbox::core::dir_monitor_batch;
using velbox::core::dir_monitor_event;
using velbox::core::detail::dir_monitor;
using velbox::core::detail::dir_monitor_service;
using ev = dir_monitor_event;

// The monitors' clock on the test's manual clock.
class test_clock final : public velbox::core::dir_monitor_clock {
public:
    explicit test_clock(velbox::test::manual_clock& c) : clock_(c) {}
    // Whole seconds since 1970, with the fraction cut off. The fixture starts its clock at 0.5 s
    // past a full second, so 0.5 s reads as second 0, and both 1.2 s and 1.5 s read as second 1.
    // The expiry tests rest on this: a half can count as one second old after only 0.7 s.
    std::int64_t now_seconds() override {
        return (clock_.now() - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
            .total_seconds();
    }
    // Turns the delay into an absolute time on the manual clock, so the handler becomes due when a
    // test advances that clock, however long the test really takes.
    std::shared_ptr<void> call_after(boost::asio::io_service& io, std::chrono::microseconds d,
                                     std::function<void()> h) override {
        return clock_.call_at(io, clock_.now() + boost::posix_time::microseconds(d.count()),
                              std::move(h));
    }

private:
    velbox::test::manual_clock& clock_;
};

// Opens with O_CREAT and writes nothing, so a new name gives a creation and no modification. On a
// name that already exists it would give no creation at all. The ASSERT leaves only this helper,
// not the test that called it.
void make_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
}

struct completion {
    error_code ec;
    dir_monitor_batch batch;
};

// The io_service runs on a thread of its own, while the test body changes the file system and
// takes completions from done_. Handlers fill done_ under mutex_, and next() empties it under the
// same lock.
class DirMonitor : public ::testing::Test {
protected:
    // The test clock is installed before the thread runs and before a monitor exists, so no wait
    // ever sees another clock.
    DirMonitor()
        : work_(io_), clock_(boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1),
                                                      boost::posix_time::millisec(500))) {
        fs::create_directories(root());
        fs::create_directories(outside());
        auto& svc = boost::asio::use_service<dir_monitor_service>(io_).platform();
        svc.set_clock(std::make_shared<test_clock>(clock_));
        thread_ = std::thread([this] { io_.run(); });
    }
    // The monitor goes first, which aborts a wait still outstanding. work_ keeps run() from
    // returning by itself, hence the stop() before the join. The join has to happen here in the
    // body: done_, cv_ and mutex_ are destroyed before thread_, and a handler still running would
    // touch them.
    ~DirMonitor() override {
        monitor_.reset();
        io_.stop();
        thread_.join();
    }

    fs::path root() const { return fs::path(dir_.path()) / "root"; }
    fs::path outside() const { return fs::path(dir_.path()) / "outside"; }

    // Sets the recursive flag before the first wait, since that wait is what lays the watches.
    void make_monitor(bool recursive = true) {
        monitor_ = std::make_unique<dir_monitor>(io_);
        monitor_->set_recursive(recursive);
    }

    // Starts one wait on the root.
    void arm(const fs::path& at = {}) {
        monitor_->async_monitor(at.empty() ? root() : at,
                                [this](const error_code& ec, const dir_monitor_batch& b) {
                                    // Runs on the io thread. The batch comes by reference and is
                                    // copied into done_, so the test can look at it after the
                                    // handler has returned.
                                    std::lock_guard<std::mutex> lock(mutex_);
                                    done_.push_back({ec, b});
                                    cv_.notify_all();
                                });
    }

    // The next completion (a generous limit only guards against a hang).
    completion next() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers a completion that arrived before this call, whose notify_all
        // found nobody waiting.
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !done_.empty(); })) {
            ADD_FAILURE() << "no completion";
            // Returned in place of a completion, so that callers that check the error code fail
            // and go on instead of reading from an empty queue.
            return {boost::asio::error::timed_out, {}};
        }
        auto c = std::move(done_.front());
        done_.pop_front();
        return c;
    }

    // Waits again and again until the events gathered contain `last`; every
    // completion must be a success.
    std::vector<dir_monitor_event> until(const dir_monitor_event& last) {
        // One change may need several completions before it shows, and some batches are empty, so
        // the events are gathered over rounds. Events that share a batch with `last` are returned
        // too, even those behind it.
        std::vector<dir_monitor_event> all;
        for (int round = 0; round < 1000; ++round) {
            arm();
            auto c = next();
            EXPECT_FALSE(c.ec) << c.ec.message();
            if (c.ec)
                return all;
            all.insert(all.end(), c.batch.begin(), c.batch.end());
            if (std::find(all.begin(), all.end(), last) != all.end())
                return all;
        }
        ADD_FAILURE() << "never saw " << last;
        return all;
    }

    // Changes made before this show up before its event.
    // Each call makes a file of a new name: "zz-sentinel", "zz-sentinel2", ...
    std::vector<dir_monitor_event> until_sentinel() {
        // The counter is raised in the condition, before to_string reads it: the first call gives
        // "zz-sentinel", the second "zz-sentinel2". A name used twice would create nothing the
        // second time, and until() would wait in vain.
        const std::string name =
            "zz-sentinel" + (++sentinels_ == 1 ? std::string() : std::to_string(sentinels_));
        // Made after the test's changes, so its record stands behind theirs in the kernel's queue.
        // Once it is seen, a change missing from the result was not reported, which is what lets
        // tests compare whole lists.
        make_file(root() / name);
        return until({ev::added, name});
    }

    // Starts the first wait and lets it see a first change, so that the
    // watches stand and no wait is outstanding.
    void settle_first_wait() {
        arm();
        make_file(root() / "zz-start");
        auto c = next();
        ASSERT_FALSE(c.ec);
        std::vector<dir_monitor_event> seen(c.batch.begin(), c.batch.end());
        // The event is delivered once. Calling until() after it was already in the first batch
        // would wait for something that does not come again.
        if (std::find(seen.begin(), seen.end(), ev{ev::added, "zz-start"}) == seen.end())
            until({ev::added, "zz-start"});
    }

    velbox::test::temp_dir dir_;
    boost::asio::io_service io_;
    // Keeps run() going while no wait is outstanding, as between settle_first_wait() and the next
    // arm().
    boost::asio::io_service::work work_;
    velbox::test::manual_clock clock_;
    std::thread thread_;
    std::unique_ptr<dir_monitor> monitor_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<completion> done_;
    int sentinels_ = 0;
};

using events = std::vector<dir_monitor_event>;

TEST_F(DirMonitor, CreatesEditsAndAttributeChanges) {
    fs::create_directories(root() / "d");
    make_monitor();
    settle_first_wait();
    make_file(root() / "d" / "new");
    { std::ofstream(root() / "d" / "new", std::ios::app) << "more"; }
    ::utimensat(AT_FDCWD, (root() / "zz-start").c_str(), nullptr, 0);
    // The exact list also shows what is left out: creating "d/new" brings no modification of its
    // own, and the one append brings a single one. Setting the times of "zz-start" counts as a
    // modification.
    EXPECT_EQ(until_sentinel(), (events{{ev::added, "d/new"},
                                        {ev::modified, "d/new"},
                                        {ev::modified, "zz-start"},
                                        {ev::added, "zz-sentinel"}}));
}

TEST_F(DirMonitor, RenamesMovesAndLinks) {
    fs::create_directories(root() / "a");
    fs::create_directories(root() / "b");
    make_file(root() / "a" / "f");
    make_file(root() / "a" / "g");
    make_file(outside() / "in");
    make_monitor();
    settle_first_wait();
    // Both names are in one directory, so this becomes a rename_from and rename_to pair. The next
    // move crosses directories and becomes a removal and an addition, and the one from outside has
    // no first half, so it is an addition alone.
    fs::rename(root() / "a" / "f", root() / "a" / "f2");
    fs::rename(root() / "a" / "g", root() / "b" / "g");
    fs::rename(outside() / "in", root() / "in");
    fs::create_symlink(outside(), root() / "link");
    // Missing from the expected list: a symbolic link is reported as an entry, but the directory
    // it points to is not watched.
    make_file(outside() / "behind-link");
    EXPECT_EQ(until_sentinel(), (events{{ev::rename_from, "a/f"},
                                        {ev::rename_to, "a/f2"},
                                        {ev::removed, "a/g"},
                                        {ev::added, "b/g"},
                                        {ev::added, "in"},
                                        {ev::added, "link"},
                                        {ev::added, "zz-sentinel"}}));
}

TEST_F(DirMonitor, DirectoriesMovedInOrCreatedWithContentAreWatchedAfresh) {
    fs::create_directories(outside() / "tree" / "sub" / "deeper");
    fs::create_directories(root() / "old");
    make_monitor();
    settle_first_wait();
    fs::rename(outside() / "tree", root() / "tree");
    // No wait is outstanding here, so the record for "made" is read after "inner" already exists.
    // The watch on "made" comes too late to see "inner" created, and "inner" has to be found by
    // looking into the directory.
    fs::create_directories(root() / "made" / "inner");
    fs::rename(root() / "old", root() / "renamed");
    auto seen = until_sentinel();
    EXPECT_EQ(seen, (events{{ev::added, "tree"},
                            {ev::added, "made"},
                            {ev::rename_from, "old"},
                            {ev::rename_to, "renamed"},
                            {ev::added, "zz-sentinel"}}))
        << "made/inner may be created before its parent's watch";
    // These three writes prove the watches themselves: two levels below a tree that was moved in,
    // inside a directory that had no event of its own, and in a renamed one, whose files must come
    // under the new path.
    make_file(root() / "tree" / "sub" / "deeper" / "x");
    make_file(root() / "made" / "inner" / "y");
    make_file(root() / "renamed" / "z");
    EXPECT_EQ(until_sentinel(), (events{{ev::added, "tree/sub/deeper/x"},
                                        {ev::added, "made/inner/y"},
                                        {ev::added, "renamed/z"},
                                        {ev::added, "zz-sentinel2"}}));
}

TEST_F(DirMonitor, MovesOutExpireOnTheClockAndTheirWatchesGo) {
    fs::create_directories(root() / "d" / "e");
    // Siblings whose names sort between "d" and "d/e" byte by byte: the
    // watches below "d" still go as one run, and theirs stay.
    fs::create_directories(root() / "d-x");
    // In bytes '-' is 0x2d, '.' is 0x2e and '/' is 0x2f, so sorted paths run "d", "d-x", "d.x",
    // "d/e". What lies below "d" therefore does not follow directly after "d".
    fs::create_directories(root() / "d.x");
    make_file(root() / "f");
    make_monitor();
    settle_first_wait();
    // The target is not watched, so the kernel gives the old name and no new one. Such a half
    // could still find a partner, and it becomes a removal only when it has grown a second old.
    fs::rename(root() / "f", outside() / "f");
    fs::rename(root() / "d", outside() / "d");
    // Both halves wait for a partner: nothing to report yet.
    auto seen = until_sentinel();
    EXPECT_EQ(seen, (events{{ev::added, "zz-sentinel"}}));
    arm();
    // The wait is started first so that the wake-up has something to complete. The halves were
    // read at 0.5 s (second 0); at 1.5 s the clock reads second 1, which makes them old enough.
    clock_.advance(boost::posix_time::seconds(1));
    auto c = next();
    EXPECT_FALSE(c.ec);
    EXPECT_EQ(events(c.batch.begin(), c.batch.end()),
              (events{{ev::removed, "f"}, {ev::removed, "d"}}))
        << "expired in the order of their cookies";
    // The moved-out directory no longer reports under its old path.
    make_file(outside() / "d" / "e" / "later");
    EXPECT_EQ(until_sentinel(), (events{{ev::added, "zz-sentinel2"}}));
    make_file(root() / "d-x" / "still");
    make_file(root() / "d.x" / "still");
    const auto kept = until_sentinel();
    EXPECT_NE(std::find(kept.begin(), kept.end(), ev{ev::added, "d-x/still"}), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), ev{ev::added, "d.x/still"}), kept.end());
}

// Ages are counted in whole seconds. "a" is read in second 0 and is one second old at 1.2 s. "b"
// is read at 1.2 s, in second 1, so at 1.5 s its age is still 0; at 2.5 s it is 1 and "b" is
// reported as removed.
TEST_F(DirMonitor, ExpiryWakeUpWithOnlyYoungHalvesCompletesWithSuccess) {
    make_file(root() / "a");
    make_file(root() / "b");
    make_monitor();
    settle_first_wait();
    fs::rename(root() / "a", outside() / "a"); // read at 0.5 s
    EXPECT_EQ(until_sentinel(), (events{{ev::added, "zz-sentinel"}}));
    clock_.advance(boost::posix_time::millisec(700)); // 1.2 s: no wake-up yet
    fs::rename(root() / "b", outside() / "b");
    // The first half is a second old by the time the second is read.
    EXPECT_EQ(until_sentinel(), (events{{ev::added, "zz-sentinel2"}, {ev::removed, "a"}}));
    arm();
    clock_.advance(boost::posix_time::millisec(300)); // 1.5 s: "b" is still young
    auto c = next();
    EXPECT_FALSE(c.ec) << "the monitor's own wake-up is no failure";
    // An empty batch without an error is a valid completion. A caller has to wait again and must
    // not take it for the end.
    EXPECT_TRUE(c.batch.empty());
    arm();
    clock_.advance(boost::posix_time::seconds(1));
    c = next();
    EXPECT_FALSE(c.ec);
    EXPECT_EQ(events(c.batch.begin(), c.batch.end()), (events{{ev::removed, "b"}}));
}

// With one record per read, the two halves of a rename arrive in different completions. File names
// here must stay within 15 characters: with the closing null they fill the 16-byte name field, and
// a longer one needs a bigger record, which inotify refuses to put into a buffer this small.
TEST_F(DirMonitor, SplitReadsStillPairMoveHalves) {
    // One short-named record (16 + 16 bytes) per read.
    boost::asio::use_service<dir_monitor_service>(io_).platform().set_read_cap(32);
    fs::create_directories(root() / "d1");
    fs::create_directories(root() / "d2");
    make_file(root() / "d1" / "a");
    make_file(root() / "d1" / "b");
    make_monitor();
    settle_first_wait();
    fs::rename(root() / "d1" / "a", root() / "d1" / "a2");
    arm();
    auto c = next(); // the old name alone
    EXPECT_FALSE(c.ec);
    EXPECT_TRUE(c.batch.empty());
    // A second passes between the two reads; the wake-up finds no wait.
    clock_.advance(boost::posix_time::seconds(1));
    fs::rename(root() / "d1" / "b", root() / "d2" / "b");
    // The half for "d1/a" is a full second old when "a2" is read, yet the two must still pair.
    // Expiring old halves before looking at the new record would tear the rename into a removal
    // and an addition.
    EXPECT_EQ(until_sentinel(), (events{{ev::rename_from, "d1/a"},
                                        {ev::rename_to, "d1/a2"},
                                        {ev::removed, "d1/b"},
                                        {ev::added, "d2/b"},
                                        {ev::added, "zz-sentinel"}}));
}

TEST_F(DirMonitor, OverflowReportsMissedForTheRoot) {
    int max_queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    // The value stays 0 if the file cannot be read. A very large limit is skipped as well, because
    // the test creates a file for each place in the queue.
    if (max_queued <= 0 || max_queued > 200000)
        GTEST_SKIP() << "max_queued_events " << max_queued;
    make_monitor();
    settle_first_wait();
    // No wait is outstanding: the kernel's queue fills and overflows.
    for (int i = 0; i <= max_queued; ++i)
        make_file(root() / ("f" + std::to_string(i)));
    // The loop made one file more than the queue holds: with a limit of 4, "f0" to "f4" are five
    // creations for four places. The empty path stands for the root.
    auto seen = until({ev::missed, ""});
    // The kernel kept what fits and the overflow record after it.
    EXPECT_LE(seen.size(), static_cast<std::size_t>(max_queued) + 1);
    EXPECT_EQ(seen.back(), (ev{ev::missed, ""}));
}

TEST_F(DirMonitor, LostRootIsReportedThenTheNextWaitFails) {
    for (bool rename_away : {false, true}) {
        SCOPED_TRACE(rename_away ? "renamed away" : "deleted");
        // Makes the root again too, which the first pass deleted.
        fs::create_directories(root() / "sub");
        make_monitor();
        settle_first_wait();
        if (rename_away)
            fs::rename(root(), outside() / "gone");
        else
            fs::remove_all(root());
        // Events for "sub" may come before this one; the loss of the root itself has the empty
        // path.
        auto seen = until({ev::removed, ""});
        EXPECT_EQ(seen.back(), (ev{ev::removed, ""}));
        arm();
        auto c = next();
        if (!rename_away) {
            EXPECT_EQ(c.ec, boost::system::errc::no_such_file_or_directory) << c.ec.message();
        } else {
            // The watches went with the report; the root is missing at the
            // next wait's look, so that is reported again.
            EXPECT_TRUE(c.ec || (c.batch.size() == 1 && c.batch[0] == ev{ev::removed, ""}));
        }
        // The next pass starts with no monitor and no completion left over. In the pass that
        // deletes the root there is no "gone", and remove_all then removes nothing.
        monitor_.reset();
        fs::remove_all(outside() / "gone");
        done_.clear();
    }
}

TEST_F(DirMonitor, RootThatCannotBeWatchedFailsTheWait) {
    make_monitor();
    // The failure comes through the completion like any other result; starting the wait does not
    // throw.
    arm(root() / "missing");
    auto c = next();
    EXPECT_EQ(c.ec, boost::system::errc::no_such_file_or_directory);
    EXPECT_TRUE(c.batch.empty());
}

TEST_F(DirMonitor, NonRecursiveMonitorWatchesOnlyTheRoot) {
    make_monitor(false);
    settle_first_wait();
    fs::create_directories(root() / "sub");
    make_file(root() / "sub" / "x");
    // "sub" is an entry of the root and is reported, while "sub/x" is absent because "sub" got no
    // watch.
    EXPECT_EQ(until_sentinel(), (events{{ev::added, "sub"}, {ev::added, "zz-sentinel"}}));
}

// What the kernel holds for the monitor's descriptor.
struct fd_info {
    unsigned long flags = 0;
    // One hexadecimal mask for each watch, so the size is also the number of watches.
    std::vector<std::string> masks;
};

// Takes the first inotify descriptor of the whole process, which is the right one as long as a
// single monitor exists. Gives nullopt if there is none.
std::optional<fd_info> inotify_fd_info() {
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        error_code ec;
        // The error-code form does not throw for an entry that cannot be read; it gives an empty
        // path, which fails the comparison.
        if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify")
            continue;
        fd_info info;
        std::ifstream in("/proc/self/fdinfo/" + e.path().filename().string());
        for (std::string line; std::getline(in, line);) {
            // The kernel prints the flags in octal, hence base 8.
            if (line.rfind("flags:", 0) == 0)
                info.flags = std::stoul(line.substr(6), nullptr, 8);
            // Cuts out the text between " mask:" (six characters) and the next space, so "inotify
            // wd:1 ino:2 sdev:3 mask:fc6 ignored_mask:0" gives "fc6". The leading space in the
            // search keeps "ignored_mask:" from matching.
            if (auto at = line.find(" mask:"); line.rfind("inotify wd:", 0) == 0)
                info.masks.push_back(line.substr(at + 6, line.find(' ', at + 6) - at - 6));
        }
        return info;
    }
    return std::nullopt;
}

TEST_F(DirMonitor, DescriptorIsCloseOnExecWithOneWatchPerDirectory) {
    fs::create_directories(root() / "a" / "b");
    fs::create_directories(root() / "c");
    fs::create_directories(outside() / "t");
    fs::create_symlink(outside(), root() / "link");
    make_file(root() / "file");
    make_monitor();
    arm();
    // Read straight after arm() without a completion in between: the watches must stand when
    // async_monitor returns.
    auto info = inotify_fd_info();
    ASSERT_TRUE(info);
    EXPECT_NE(info->flags & O_CLOEXEC, 0u);
    // Four watches: the root, "a", "a/b" and "c". The plain file, the link and the directories
    // behind the link get none.
    EXPECT_EQ(info->masks, (std::vector<std::string>(4, "fc6")));
    // A deleted subtree takes its watches along.
    fs::remove_all(root() / "a");
    until({ev::removed, "a"});
    // The root and "c" remain.
    EXPECT_EQ(inotify_fd_info()->masks.size(), 2u);
    monitor_.reset();
    EXPECT_FALSE(inotify_fd_info()) << "closing drops the descriptor";
}

TEST_F(DirMonitor, DestroyingTheMonitorCancelsItsWait) {
    make_monitor();
    arm();
    monitor_.reset();
    // The handler still runs after the monitor is gone. It captures the fixture and not the
    // monitor, so that is fine for it.
    auto c = next();
    EXPECT_EQ(c.ec, boost::asio::error::operation_aborted);
}

} // namespace
