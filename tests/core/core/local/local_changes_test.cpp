// The core's local side on real trees with real inotify: the monitor
// registry, the handling of monitor events, the pending-change pass and the
// index updates it makes, item status reports and the re-registration of a
// monitor whose root went away.
#include "core/core/facade/core_test_util.h"
#include "support/manual_clock.h"
#include "support/run_as.h"
#include "support/sanitizers.h"

#include <boost/asio/io_service.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

namespace velbox::test {
namespace {

namespace fs = std::filesystem;

void write_file(const std::string& p, const std::string& text = "x") {
    std::ofstream(p, std::ios::binary) << text;
}

// A working core on a scratch root, index flags set, events recorded, and
// the monitor back-off on a manual clock.
class LocalChanges : public ::testing::Test {
protected:
    LocalChanges() : core_(boost::make_shared<core_impl>()) {
        core_->install_callbacks();
        core_->set_log_location(log_dir_.path(), "");
        core_test_access::root(*core_) = root_.path();
        core_test_access::token(*core_) = "t";
        core_test_access::status(*core_) = 2;
        core_test_access::index_ready(*core_) = true;
        core_test_access::remote_index_ready(*core_) = true;
        core_test_access::set_sink(*core_, std::make_shared<core::detail::event_sink_function>(
                                               [this](const core::core_event_list& list) {
                                                   std::lock_guard<std::mutex> lock(events_mutex_);
                                                   for (const auto& e : list)
                                                       events_.push_back(e.kind());
                                               }));
        core_->set_local_delay_function(
            [this](core::detail::local_side::duration d, std::function<void()> h) {
                return clock_.call_at(timer_io_, clock_.now() + d, std::move(h));
            });
        timer_work_ = std::make_unique<boost::asio::io_service::work>(timer_io_);
        timer_thread_ = std::thread([this] { timer_io_.run(); });
    }
    ~LocalChanges() override {
        if (HasFailure()) {
            for (const auto& l : log())
                std::cerr << "log: " << l << "\n";
            for (const auto& c : calls())
                std::cerr << "call: " << c << "\n";
        }
        // The clock goes with the fixture: nothing may wait on it after.
        core_->set_local_delay_function(nullptr);
        core_->shutdown();
        timer_work_.reset();
        timer_io_.stop();
        timer_thread_.join();
    }

    std::string at(const std::string& rel) const { return root_.path() + "/" + rel; }
    // One "queue_listing" line for each listing task the core queued (its
    // "Queueing" log line).
    std::vector<std::string> calls() {
        std::vector<std::string> all;
        const std::string mark = "<local directory listing of ";
        for (const auto& l : log()) {
            const auto at = l.find(mark);
            if (l.rfind("Queueing ", 0) == 0 && at != std::string::npos && l.back() == '>')
                all.push_back("queue_listing " +
                              l.substr(at + mark.size(), l.size() - at - mark.size() - 1));
        }
        return all;
    }
    bool has_call(const std::string& c) {
        const auto all = calls();
        return std::find(all.begin(), all.end(), c) != all.end();
    }
    bool wait_call(const std::string& c) {
        return eventually([&] { return has_call(c); });
    }
    // The log so far (the core's log stream is flushed line by line).
    std::vector<std::string> log() { return log_lines(log_dir_.path() + "/core.log"); }
    bool wait_line(const std::string& l) {
        return eventually([&] { return has_line(log(), l); });
    }
    // Waits until the pending-change pass has taken everything noted.
    bool drained() {
        return eventually([&] { return !core_test_access::pending(*core_); });
    }
    bool has_local(const std::string& p) {
        return core_test_access::locked(*core_, [&](core::detail::local_side&) {
            auto& index = core_test_access::index(*core_);
            auto* n = index.find(util::path(p));
            return n != index.end() && n->value.has_local();
        });
    }
    std::uint32_t status_code(const std::string& p) {
        return core_test_access::locked(*core_, [&](core::detail::local_side&) {
            auto& index = core_test_access::index(*core_);
            auto* n = index.find(util::path(p));
            return n == index.end() ? 0u : n->value.status_code();
        });
    }
    int event_count(int kind) {
        std::lock_guard<std::mutex> lock(events_mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), kind));
    }
    void watch_root() {
        core_test_access::monitor_add(*core_, root_.path(), "");
        // The first wait is armed once the registration is logged.
        ASSERT_TRUE(wait_line("MONITOR listening for \"\" in " + q(root_.path()) + " recursively"));
    }
    static std::string q(const std::string& s) { return "\"" + s + "\""; }

    scratch_root root_, log_dir_;
    boost::shared_ptr<core_impl> core_;
    manual_clock clock_;
    boost::asio::io_service timer_io_;
    std::unique_ptr<boost::asio::io_service::work> timer_work_;
    std::thread timer_thread_;
    std::mutex events_mutex_;
    std::vector<int> events_;
};

TEST_F(LocalChanges, TheRootIsWatchedRecursivelyWithTheMonitorMask) {
    fs::create_directory(at("d"));
    watch_root();
    EXPECT_EQ(core_test_access::monitor_sync_paths(*core_, root_.path()),
              std::vector<util::path>{util::path("")});
    // Every watch of this process carries the monitor mask; the root and "d"
    // are watched.
    int watches = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("inotify wd:", 0) == 0) {
                ++watches;
                EXPECT_NE(line.find(" mask:fc6 "), std::string::npos) << line;
            }
    }
    EXPECT_GE(watches, 2);
}

TEST_F(LocalChanges, CreatedAndModifiedFilesAreNotedOnTheirParent) {
    fs::create_directory(at("d"));
    watch_root();
    write_file(at("d/a.txt"));
    ASSERT_TRUE(wait_line("MONITOR create " + q(root_.path()) + " / \"d/a.txt\""));
    ASSERT_TRUE(wait_call("queue_listing \"d\""));
    EXPECT_TRUE(core_test_access::take_local_change_seen(*core_));
    EXPECT_TRUE(has_local("d"));
}

TEST_F(LocalChanges, ARenameInOneDirectoryIsOneRenameOfTwoNotes) {
    fs::create_directory(at("d"));
    write_file(at("d/a"));
    watch_root();
    fs::rename(at("d/a"), at("d/b"));
    ASSERT_TRUE(wait_line("MONITOR rename " + q(root_.path()) + " / \"d/a\" / \"d/b\""));
    ASSERT_TRUE(wait_call("queue_listing \"d\""));
    EXPECT_TRUE(core_test_access::take_local_change_seen(*core_));
}

TEST_F(LocalChanges, RenameHalvesReadApartArePaired) {
    // One record per read: the two halves of the rename arrive apart.
    boost::asio::use_service<core::detail::dir_monitor_service>(core_test_access::pool_io(*core_))
        .platform()
        .set_read_cap(32);
    fs::create_directory(at("d"));
    write_file(at("d/a"));
    watch_root();
    fs::rename(at("d/a"), at("d/b"));
    write_file(at("d/mark"));
    ASSERT_TRUE(wait_line("MONITOR create " + q(root_.path()) + " / \"d/mark\""));
    const auto lines = log();
    EXPECT_TRUE(has_line(lines, "MONITOR rename " + q(root_.path()) + " / \"d/a\" / \"d/b\""));
    EXPECT_FALSE(has_line(lines, "MONITOR delete " + q(root_.path()) + " / \"d/a\""));
}

TEST_F(LocalChanges, AMoveBetweenDirectoriesIsADeleteAndACreate) {
    fs::create_directory(at("d1"));
    fs::create_directory(at("d2"));
    write_file(at("d1/f"));
    // The index knows the file locally, so that its delete is noted.
    core_test_access::note(*core_, "d1", true, false, false);
    core_test_access::note(*core_, "d1/f", true, false, false);
    ASSERT_TRUE(eventually([&] { return has_local("d1/f"); }));
    watch_root();
    fs::rename(at("d1/f"), at("d2/f"));
    ASSERT_TRUE(wait_line("MONITOR create " + q(root_.path()) + " / \"d2/f\""));
    ASSERT_TRUE(wait_call("queue_listing \"d2\""));
    ASSERT_TRUE(eventually([&] {
        return has_line(log(), "MONITOR delete " + q(root_.path()) + " / \"d1/f\"") ||
               has_line(log(), "MONITOR rename " + q(root_.path()) + " / \"d1/f\" / \"d2/f\"");
    }));
    ASSERT_TRUE(wait_call("queue_listing \"d1\""));
}

TEST_F(LocalChanges, ChangesInTheMetadataFolderAreNeitherLoggedNorNoted) {
    fs::create_directory(at(".sync"));
    watch_root();
    write_file(at(".sync/core.state"));
    write_file(at("mark")); // a change after it, to know the first was handled
    ASSERT_TRUE(wait_line("MONITOR create " + q(root_.path()) + " / \"mark\""));
    ASSERT_TRUE(drained());
    for (const auto& l : log())
        EXPECT_EQ(l.find(".sync/core.state"), std::string::npos) << l;
    for (const auto& c : calls())
        EXPECT_EQ(c.find(".sync"), std::string::npos) << c;
}

TEST_F(LocalChanges, IgnoredFilesAreLoggedButNotNoted) {
    core_test_access::set_ignore_regex(*core_, ".*\\.tmp$");
    fs::create_directory(at("d"));
    watch_root();
    write_file(at("d/x.tmp"));
    ASSERT_TRUE(wait_line("MONITOR create " + q(root_.path()) + " / \"d/x.tmp\""));
    ASSERT_TRUE(drained());
    EXPECT_FALSE(has_call("queue_listing \"d\""));
}

TEST_F(LocalChanges, ThePassUpdatesFilesDirectoriesLinksAndMissingPaths) {
    const std::string outside = log_dir_.path() + "/outside";
    fs::create_directory(outside);
    write_file(at("f"), "abc");
    fs::create_directory(at("d"));
    fs::create_directory_symlink(outside, at("out"));
    fs::create_symlink(at("nowhere"), at("broken"));
    for (const char* p : {"f", "d", "out", "broken", "gone"})
        core_test_access::note(*core_, p, false, false, false);
    ASSERT_TRUE(drained());
    ASSERT_TRUE(eventually([&] { return has_line(log(), "\"gone\" missing / update"); }));
    const auto lines = log();
    EXPECT_TRUE(has_line(lines, "\"f\" file / update"));
    EXPECT_TRUE(has_line(lines, "\"d\" directory / update"));
    EXPECT_TRUE(has_line(lines, "\"out\" directory / update"));
    EXPECT_TRUE(has_local("f"));
    EXPECT_TRUE(has_local("d"));
    EXPECT_TRUE(has_call("queue_listing \"d\""));
    EXPECT_TRUE(has_call("queue_listing \"out\""));
    // The broken link: status 19 on the item and as the core's error.
    EXPECT_EQ(core_test_access::error_code(*core_), 19);

    // An unchanged file asks for nothing; a changed flag asks for its digest.
    const auto before = calls().size();
    core_test_access::note(*core_, "f", false, false, false);
    ASSERT_TRUE(drained());
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (const auto& l : log())
            n += l == "\"f\" file / update";
        return n == 2;
    }));
    EXPECT_EQ(calls().size(), before);
    core_test_access::note(*core_, "f", true, false, false);
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : log())
            if (l.rfind("Queueing ", 0) == 0 &&
                l.find("<digest creation for \"f\">") != std::string::npos)
                return true;
        return false;
    }));

    // The file goes: its local side leaves the index.
    fs::remove(at("f"));
    core_test_access::note(*core_, "f", true, false, false);
    ASSERT_TRUE(eventually([&] { return !has_local("f"); }));
    EXPECT_TRUE(wait_line("\"f\" missing / update"));
}

TEST_F(LocalChanges, AQueuedChangeCoversAWeakerOneAndASubtreeOneReplacesIt) {
    fs::create_directory(at("d"));
    core_test_access::locked(*core_, [&](core::detail::local_side& s) {
        // Noted under one hold of the mutex: the pass sees only the result.
        core_test_access::note_held(s, "d", true, false);
        core_test_access::note_held(s, "d", false, false); // covered
        core_test_access::note_held(s, "d", false, true);  // replaces it
        return 0;
    });
    ASSERT_TRUE(wait_call("queue_listing \"d\""));
    ASSERT_TRUE(drained());
    int listings = 0;
    for (const auto& c : calls())
        listings += c.rfind("queue_listing \"d\"", 0) == 0;
    EXPECT_EQ(listings, 1);
}

TEST_F(LocalChanges, ChangesBeforeTheLocalIndexIsReadyWaitAndAreReplayed) {
    core_test_access::index_ready(*core_) = false;
    fs::create_directory(at("d"));
    core_test_access::note(*core_, "d/a", true, false, true);
    EXPECT_FALSE(has_call("queue_listing \"d\""));
    ASSERT_EQ(core_test_access::deferred_changes(*core_).size(), 1u);
    core_test_access::locked(*core_, [&](core::detail::local_side&) {
        core_test_access::index_ready(*core_) = true;
        return 0;
    });
    core_test_access::replay_deferred(*core_);
    ASSERT_TRUE(wait_call("queue_listing \"d\""));
    EXPECT_TRUE(core_test_access::deferred_changes(*core_).empty());
}

// The core runs in a fresh process of this test as an unprivileged user, so
// that the permission error is real even when the suite runs as root; the
// process is started anew (not only forked) because the core starts threads.
TEST(LocalChangesAsUser, AnUnreadableItemKeepsItsIndexEntry) {
    if (const char* child_tree = std::getenv("VELBOX_TEST_TREE")) {
        const std::string tree = child_tree;
        const std::string dir = tree + "/locked";
        auto core = boost::make_shared<core_impl>();
        core->install_callbacks();
        core->set_log_location(std::getenv("VELBOX_TEST_LOGS"), "child.log");
        core_test_access::root(*core) = tree;
        core_test_access::token(*core) = "t";
        core_test_access::status(*core) = 2;
        core_test_access::index_ready(*core) = true;
        core_test_access::remote_index_ready(*core) = true;
        core_test_access::note(*core, "locked", true, false, false);
        core_test_access::note(*core, "locked/f", true, false, false);
        auto indexed = [&] {
            return core_test_access::locked(*core, [&](core::detail::local_side&) {
                auto& index = core_test_access::index(*core);
                auto* n = index.find(util::path("locked/f"));
                return n != index.end() && n->value.has_local();
            });
        };
        ASSERT_TRUE(eventually(indexed));
        // The directory becomes unreadable by its owner's removal of the
        // search right: the file's status now fails with EACCES.
        ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
        core_test_access::note(*core, "locked/f", true, false, false);
        ASSERT_TRUE(eventually([&] { return !core_test_access::pending(*core); }));
        EXPECT_TRUE(eventually([&] { return core_test_access::error_code(*core) == 22; }));
        EXPECT_TRUE(indexed());
        core->shutdown();
        ::chmod(dir.c_str(), 0755);
        return;
    }
    scratch_root tree, log_dir;
    ::chmod(tree.path().c_str(), 0777);
    const std::string dir = tree.path() + "/locked";
    fs::create_directory(dir);
    write_file(dir + "/f");
    // The child's own directory: it takes the search right away itself.
    ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown((dir + "/f").c_str(), nobody, nobody), 0);
    ::chmod(log_dir.path().c_str(), 0777);
    const int result =
        rerun_as_nobody({"VELBOX_TEST_TREE=" + tree.path(), "VELBOX_TEST_LOGS=" + log_dir.path()});
    ::chmod(dir.c_str(), 0755);
    ASSERT_EQ(result, 0);
    const auto lines = log_lines(log_dir.path() + "/child.log");
    bool status_line = false;
    for (const auto& l : lines)
        status_line |= l.rfind("\"locked/f\" status error \a (\"13, ", 0) == 0 && l.size() > 9 &&
                       l.substr(l.size() - 9) == " / update";
    EXPECT_TRUE(status_line);
    EXPECT_FALSE(has_line(lines, "\"locked/f\" missing / update"));
}

TEST_F(LocalChanges, AMissingRootRemovesNothing) {
    write_file(at("a"));
    core_test_access::note(*core_, "a", true, false, false);
    ASSERT_TRUE(eventually([&] { return has_local("a"); }));
    const std::string away = root_.path() + ".away";
    fs::rename(root_.path(), away);
    core_test_access::note(*core_, "a", true, false, false);
    ASSERT_TRUE(drained());
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : log())
            if (l.rfind("\"a\" status error", 0) == 0)
                return true;
        return false;
    }));
    EXPECT_TRUE(has_local("a"));
    EXPECT_FALSE(has_line(log(), "\"a\" missing / update"));
    fs::rename(away, root_.path());
}

TEST_F(LocalChanges, ALostRootIsAnnouncedAndRetriedWithABoundedBackOff) {
    watch_root();
    const std::string away = root_.path() + ".away";
    fs::rename(root_.path(), away);
    ASSERT_TRUE(eventually([&] { return event_count(24) == 1; }));
    ASSERT_TRUE(wait_line("MONITOR failure " + q(root_.path())));
    ASSERT_TRUE(wait_line("MONITOR retry " + q(root_.path()) + " in 1 s"));
    // Nothing happens before the delay; then the root is registered again,
    // fails again while missing, and waits twice as long.
    clock_.advance(boost::posix_time::milliseconds(900));
    EXPECT_EQ(core_test_access::monitor_count(*core_), 0u);
    clock_.advance(boost::posix_time::milliseconds(100));
    for (int s : {2, 4, 8, 16, 32}) {
        ASSERT_TRUE(
            wait_line("MONITOR retry " + q(root_.path()) + " in " + std::to_string(s) + " s"));
        clock_.advance(boost::posix_time::seconds(s));
    }
    // The delay stops growing at a minute.
    ASSERT_TRUE(wait_line("MONITOR retry " + q(root_.path()) + " in 60 s"));
    clock_.advance(boost::posix_time::seconds(60));
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (const auto& l : log())
            n += l == "MONITOR retry " + q(root_.path()) + " in 60 s";
        return n == 2;
    }));
    // The root is replaced by another tree: the next registration watches
    // it and the whole tree is listed again.
    fs::create_directory(root_.path());
    write_file(at("new"));
    clock_.advance(boost::posix_time::seconds(60));
    ASSERT_TRUE(wait_call("queue_listing \"\""));
    EXPECT_EQ(core_test_access::monitor_count(*core_), 1u);
    // The new monitor works: a change in the new tree is seen.
    write_file(at("later"));
    ASSERT_TRUE(wait_line("MONITOR create " + q(root_.path()) + " / \"later\""));
    fs::remove_all(away);
}

TEST_F(LocalChanges, AnOverflowListsTheWholeTreeAgain) {
#if defined(VELBOX_TEST_UNDER_TSAN)
    // The kernel reports the overflow after the whole queue (16384 events
    // here), each a pass of its own; under ThreadSanitizer that takes minutes.
    GTEST_SKIP() << "the full inotify queue takes minutes to drain under ThreadSanitizer; "
                    "the release and ASan runs cover it";
#endif
    int max_queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    if (max_queued <= 0 || max_queued > 200000)
        GTEST_SKIP() << "max_queued_events " << max_queued;
    // One record per read: the first read takes the first record alone.
    boost::asio::use_service<core::detail::dir_monitor_service>(core_test_access::pool_io(*core_))
        .platform()
        .set_read_cap(32);
    watch_root();
    // The core strand is held, so that the monitor's completion cannot run
    // and start the next read while the kernel's queue fills up.
    std::promise<void> release;
    std::promise<void> held;
    core_test_access::base(*core_).core_strand().post([&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    write_file(at("first"));
    for (int i = 0; i <= max_queued; ++i)
        ::close(::open(at("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    release.set_value();
    // Draining the full queue event by event takes most of a minute under
    // AddressSanitizer: the waits allow for it.
    const std::chrono::minutes drain(5);
    ASSERT_TRUE(velbox::test::eventually([&] { return has_call("queue_listing \"\""); }, drain));
    EXPECT_TRUE(velbox::test::eventually(
        [&] { return has_line(log(), "MONITOR missed " + q(root_.path())); }, drain));
}

// A directory that arrives with content no watch saw (moved in from outside,
// or removed and made again at once, when the file system gives it the inode
// of the one that stood there and a file is written before the new directory
// is watched), while the index knows a directory of that inode at the path:
// the arrival lists the directory itself, so that its content is found.
TEST_F(LocalChanges, ADirectoryArrivingWithContentIsListedItself) {
    const std::string stage = log_dir_.path() + "/stage";
    fs::create_directory(stage);
    write_file(stage + "/in.txt", "unseen");
    util::file_status st;
    boost::system::error_code ec;
    util::get_file_status(st, ec, util::path(stage), false);
    ASSERT_FALSE(ec);
    core_test_access::locked(*core_, [&](core::detail::local_side&) {
        auto& index = core_test_access::index(*core_);
        index.set_listing_state(true, true);
        index.root()->value.flags |= 3;
        auto* n = index
                      .insert(util::path("d"),
                              core::trinity_item(core::trinity_item::local_item(
                                  core::trinity_local_status(st))))
                      .first;
        n->value.flags |= 3;
        index.reindex(n, false, false);
        return 0;
    });
    watch_root();
    fs::rename(stage, at("d"));
    ASSERT_TRUE(wait_line("MONITOR create " + q(root_.path()) + " / \"d\""));
    EXPECT_TRUE(wait_call("queue_listing \"d\""));
}

TEST_F(LocalChanges, TwoLinksToOneTargetShareAMonitorAndBothAreNoted) {
    const std::string target = log_dir_.path() + "/target";
    fs::create_directory(target);
    fs::create_directory_symlink(target, at("l1"));
    fs::create_directory_symlink(target, at("l2"));
    core_test_access::monitor_add(*core_, target, "l1");
    core_test_access::monitor_add(*core_, target, "l2");
    ASSERT_TRUE(wait_line("MONITOR listening for \"l2\" in " + q(target) + " recursively"));
    EXPECT_EQ(core_test_access::monitor_count(*core_), 1u);
    EXPECT_EQ(core_test_access::monitor_sync_paths(*core_, target).size(), 2u);
    fs::create_directory(target + "/sub");
    ASSERT_TRUE(wait_call("queue_listing \"l1\""));
    ASSERT_TRUE(wait_call("queue_listing \"l2\""));
}

TEST_F(LocalChanges, RemovingASubtreeReachesEveryEntryBelowItWhateverTheCaseOfItsNeighbours) {
    // Entries are ordered with case folded first: "a" stands between "A"
    // and "A/b", and must not end the walk below "A".
    for (const char* p : {"A", "a", "A/b"}) {
        fs::create_directory(at(p));
        core_test_access::monitor_add(*core_, at(p), p);
    }
    ASSERT_TRUE(wait_line("MONITOR listening for \"A/b\" in " + q(at("A/b")) + " recursively"));
    core_test_access::remove_monitor_subtree(*core_, "A");
    EXPECT_TRUE(core_test_access::monitor_sync_paths(*core_, at("A")).empty());
    EXPECT_TRUE(core_test_access::monitor_sync_paths(*core_, at("A/b")).empty());
    EXPECT_EQ(core_test_access::monitor_sync_paths(*core_, at("a")),
              std::vector<util::path>{util::path("a")});
}

TEST_F(LocalChanges, ALinkToAFileWatchesItsDirectoryAlone) {
    const std::string target_dir = log_dir_.path() + "/files";
    fs::create_directory(target_dir);
    write_file(target_dir + "/t.txt");
    fs::create_symlink(target_dir + "/t.txt", at("link"));
    core_test_access::monitor_add(*core_, target_dir + "/t.txt", "link");
    ASSERT_TRUE(wait_line("MONITOR listening for \"link\" in " + q(target_dir) + " "));
    write_file(target_dir + "/t.txt", "changed");
    // The modify reaches the link's own sync path.
    ASSERT_TRUE(wait_line("\"link\" file / update"));
    // A directory watched for a file gets a second, recursive monitor when
    // a link to the directory itself is registered.
    core_test_access::monitor_add(*core_, target_dir, "dirlink");
    EXPECT_EQ(core_test_access::monitor_count(*core_), 2u);
}

TEST_F(LocalChanges, ALinkToTheRootOrAFolderAboveItIsALoop) {
    fs::create_directory(at("d"));
    const struct {
        const char* name;
        std::string target;
        bool loop;
    } cases[] = {
        {"self", root_.path(), true},
        {"up", fs::path(root_.path()).parent_path().string(), true},
        {"in", at("d"), false}, // a folder inside the root holds no loop
    };
    for (const auto& c : cases) {
        core_test_access::error_code(*core_) = 0;
        core_test_access::error_path(*core_) = util::path();
        fs::create_directory_symlink(c.target, at(c.name));
        core_test_access::note(*core_, c.name, false, false, false);
        ASSERT_TRUE(drained());
        const bool reported = core_test_access::error_code(*core_) == 18 &&
                              core_test_access::error_path(*core_).string() == c.name;
        EXPECT_EQ(reported, c.loop) << c.name;
    }
}

TEST_F(LocalChanges, ItemStatusRanksAndRecursiveReports) {
    for (const char* p : {"d", "d/a", "d/a/b"}) {
        fs::create_directory(at(p));
        core_test_access::note(*core_, p, true, false, false);
    }
    ASSERT_TRUE(drained());
    ASSERT_TRUE(eventually([&] { return has_local("d/a/b"); }));
    const struct {
        const char* path;
        std::uint32_t code;
        bool recursive;
        int error;
    } cases[] = {
        {"x", 3, false, 3},   // rank 6
        {"y", 19, false, 3},  // rank 8 does not beat rank 6
        {"z", 21, false, 21}, // rank 1
        {"w", 9, false, 9},   // rank 0 beats anything but another rank 0
        {"v", 10, false, 9},
    };
    for (const auto& c : cases) {
        core_test_access::locked(*core_, [&](core::detail::local_side&) {
            core_test_access::report_item_status(*core_, c.path, c.code, c.recursive);
            return 0;
        });
        EXPECT_EQ(core_test_access::error_code(*core_), c.error) << c.path;
    }
    core_test_access::locked(*core_, [&](core::detail::local_side&) {
        core_test_access::report_item_status(*core_, "d/a", 3, true);
        core_test_access::report_item_status(*core_, "d", 16, false);
        return 0;
    });
    EXPECT_EQ(status_code("d"), 16u);
    EXPECT_EQ(status_code("d/a"), 3u);
    EXPECT_EQ(status_code("d/a/b"), 3u);
    drain_events(*core_);
    EXPECT_EQ(event_count(14), 7);
}

} // namespace
} // namespace velbox::test
