// The core's life: construction, test mode, run states and shutdown.
#include "core_test_util.h"
#include "support/http_script_server.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>

#include <sys/stat.h>

namespace velbox::test {
namespace {

// Sets HOME for one test and puts it back afterwards.
class home_guard {
public:
    // A null value removes HOME instead of setting it. The old value is copied into a string,
    // because the pointer from getenv may no longer be valid after setenv.
    explicit home_guard(const char* value) {
        if (const char* old = std::getenv("HOME"))
            old_ = old;
        if (value)
            ::setenv("HOME", value, 1);
        else
            ::unsetenv("HOME");
    }
    // Tells "was not set" from "was set to an empty string" and restores either one exactly.
    ~home_guard() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

// The marker's existence switches test mode on and its content becomes the parameter. An empty
// file gives the parameter "test"; other content is taken as it is, so "abc\n" keeps its line end.
TEST(CoreLife, TestModeFromTheMarkerFile) {
    scratch_root home;
    const struct {
        const char* content; // null: no marker file
        bool mode;
        const char* parameter;
    } cases[] = {
        {nullptr, false, ""},
        {"", true, "test"},
        {"abc\n", true, "abc\n"},
    };
    for (const auto& c : cases) {
        // Removes what the previous row left, so the row without a marker does not depend on its
        // place in the table. A failure is ignored, as there may be no file yet.
        const std::string marker = home.path() + "/Velbox.test_mode";
        ::unlink(marker.c_str());
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the core looks for it.
        if (c.content)
            std::ofstream(marker, std::ios::binary) << c.content;
        // Must come before the core is made, since the core finds the marker through HOME.
        home_guard guard(home.path().c_str());
        auto core = boost::make_shared<core_impl>();
        EXPECT_EQ(core->test_mode(), c.mode) << (c.content ? c.content : "none");
        EXPECT_EQ(core->test_parameter(), c.parameter);
        core->shutdown();
    }
}

TEST(CoreLife, NoHomeMeansNoTestMode) {
    home_guard guard(nullptr);
    auto core = boost::make_shared<core_impl>();
    EXPECT_FALSE(core->test_mode());
    EXPECT_EQ(core->test_parameter(), "");
    core->shutdown();
}

// A session id is 32 lower-case hexadecimal digits and differs between two cores of the same
// process.
TEST(CoreLife, IdentityOfANewCore) {
    auto a = boost::make_shared<core_impl>();
    auto b = boost::make_shared<core_impl>();
    EXPECT_EQ(core_test_access::os(*a), "cli");
    const std::string id = core_test_access::session_id(*a);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, core_test_access::session_id(*b));
    EXPECT_EQ(core_test_access::client_secret(*a), "a0f2514088fcb5ff2811329aa2c7cf12");
    a->shutdown();
    b->shutdown();
}

TEST(CoreLife, ShutdownTwiceAndWithoutCallbacks) {
    auto core = boost::make_shared<core_impl>(); // install_callbacks never called
    core->shutdown();
    core->shutdown();
}

// The first call fixes the answer, even when the root is still empty: setting a root afterwards
// does not change it. Code that needs the normalized root must therefore set the root before the
// first call.
TEST(CoreLife, NormalizedRootIsCachedOnFirstUse) {
    auto core = boost::make_shared<core_impl>();
    EXPECT_EQ(core->normalized_root(), "");
    core_test_access::root(*core) = "/a/./b/../c";
    EXPECT_EQ(core->normalized_root(), "");
    core->shutdown();
}

// Three leading slashes shrink to one, exactly two stay, and everything after them is kept,
// including "..", doubled slashes and a trailing "./". With a folder /r, "///r" is used as "/r"
// but "//r" as "//r".
TEST(CoreLife, StartDropsOnlyExtraLeadingSeparatorsOfTheRoot) {
    scratch_root dir;
    const std::string d = dir.path();
    // The folder has to exist, because two of the roots below lead through it.
    ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0700), 0);
    const struct {
        std::string given, used;
    } cases[] = {
        {"///" + d.substr(1), d},
        {"//" + d.substr(1), "//" + d.substr(1)}, // a root name of its own
        {d + "/sub/../sub", d + "/sub/../sub"},
        {d + "//sub/./", d + "//sub/./"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        core_facade facade;
        facade.start(c.given, boost::make_shared<recording_receiver>(), 0);
        EXPECT_EQ(core_test_access::root(*facade.core()).string(), c.used);
        facade.stop_core();
        facade.core()->shutdown();
    }
}

TEST(CoreLife, ShutdownJoinsThreadsAndReleasesThePool) {
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    core->shutdown();
    // Nothing runs the services any more: a post is never executed.
    bool ran = false;
    core_test_access::base(*core).post_core_event_list(
        std::make_shared<core::detail::event_sink_function>(
            [&](const core::core_event_list&) { ran = true; }),
        std::make_shared<core::core_event_list>());
    // The flag is checked after the core is gone, so a post that ran during the core's destruction
    // would be caught too.
    core.reset();
    EXPECT_FALSE(ran);
}

// Work still queued on the pool when the core goes never runs: the core's
// end stops the pool and waits for the handler that runs, and its threads end.
TEST(CoreLife, NoPoolWorkRunsAfterTheCoreIsGone) {
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    core->shutdown();
    // The copy shares its state with the core's pool. It keeps the service usable after the core
    // is gone and lets the test see the thread count drop to 0.
    util::thread_pool pool = core_test_access::pool(*core);
    // Without a thread the first handler would not start and the wait for it below would hang.
    ASSERT_GE(pool.thread_count(), 1u);
    // "entered" tells the test that a handler is running; "opened" is the gate that holds the
    // handlers back. The gate is a shared future because several handlers wait on it.
    std::promise<void> entered, opened;
    std::shared_future<void> open = opened.get_future().share();
    std::atomic<bool> late_ran{false};
    boost::asio::io_service& io = pool.get_io_service();
    io.post([&entered, open] {
        entered.set_value();
        open.wait();
    });
    // From here on one pool thread is known to be blocked.
    entered.get_future().wait();
    // Adds as many blockers as there are threads. With 4 threads, one is held already, three more
    // blockers take the rest and the fourth stays in the queue, so the handler posted next cannot
    // start while the gate is shut.
    for (std::size_t i = 0; i < pool.thread_count(); ++i)
        io.post([open] { open.wait(); });
    io.post([&late_ran] { late_ran = true; });
    // The core's end waits for the running handlers, and those wait for the gate. On the test's
    // own thread this would deadlock.
    std::thread owner([&core] { core.reset(); });
    // The gate may open only after the pool has stopped, or a freed thread could still fetch the
    // late handler. The result is kept in a variable instead of asserted, so that the gate is
    // opened and the thread joined even on failure.
    const bool stopped = eventually([&] { return io.stopped(); });
    opened.set_value();
    owner.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(late_ran);
    EXPECT_EQ(pool.thread_count(), 0u);
}

// The timer counts ticks until the shutdown, which disarms it for good: a later start is ignored.
TEST(CoreLife, ThePeriodicTimerTicksUntilShutdown) {
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    core::detail::core_timers timers;
    // A short period, set before the timer is started, so that three ticks take about 15 ms.
    timers.periodic = boost::posix_time::milliseconds(5);
    core->set_core_timers(timers);
    core->start_periodic_timer();
    core->start_periodic_timer(); // a second start keeps the one clock
    // Ticks are counted on another thread, so they are read under the core's mutex.
    auto ticks = [&] {
        boost::mutex::scoped_lock lock(core_test_access::mutex(*core));
        return core_test_access::periodic_ticks(*core);
    };
    EXPECT_TRUE(eventually([&] { return ticks() >= 3; }));
    core->shutdown();
    const auto at_shutdown = ticks();
    EXPECT_FALSE(core_test_access::periodic_timer_armed(*core));
    // Started after the shutdown, it stays off.
    core->start_periodic_timer();
    EXPECT_FALSE(core_test_access::periodic_timer_armed(*core));
    // Ten periods of 5 ms: a clock that was still running would show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ticks(), at_shutdown);
}

// A core that never had a sync folder has no teardown to end its requests:
// the shutdown ends them, so that none runs on past it.
TEST(CoreLife, ShutdownEndsTheRequestsOfACoreWithoutAFolder) {
    // The server reads the request and then holds the connection without an answer, so the request
    // cannot end by itself with a reply.
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.wait_closed(); // never answers
    });
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    std::mutex m;
    // Empty means the callback has not run yet, which a default error code could not express
    // because it stands for success. The mutex guards it, as the callback runs on another thread.
    std::optional<boost::system::error_code> ended;
    core->get_http_client()->request(
        core::detail::make_generic_request_info("GET", server.url("/held"), {}, ""),
        core::detail::generic_request_params(),
        [&](const boost::system::error_code& ec,
            boost::shared_ptr<core::detail::generic_response_info>) {
            std::lock_guard<std::mutex> l(m);
            ended = ec;
        });
    // The shutdown has to meet a request that is really under way, so the test waits until the
    // server has received some of it.
    ASSERT_TRUE(eventually([&] { return !server.received(0).empty(); }));
    core->shutdown();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(m);
        return ended.has_value();
    }));
    EXPECT_EQ(*ended, boost::system::errc::operation_canceled) << ended->message();
    EXPECT_TRUE(server.wait_finished(1)); // the connection was closed
}

// Gives each test a new folder, facade and receiver. Members are destroyed in reverse order, so
// the folder outlives the facade that writes its logs there.
class CoreRun : public ::testing::Test {
protected:
    void SetUp() override { receiver_ = boost::make_shared<recording_receiver>(); }
    // The test framework calls this even after a fatal assertion, so the core is shut down before
    // its facade is destroyed.
    void TearDown() override { facade_.core()->shutdown(); }

    std::string core_log() const { return root_.path() + "/.sync/core.log"; }

    scratch_root root_;
    core_facade facade_;
    boost::shared_ptr<recording_receiver> receiver_;
};

// Logs at their size limit are rotated by the run's first lines into
// compressed archives, and no rotated file stays under its temporary name.
TEST_F(CoreRun, RotatedLogsAreCompressed) {
    const std::string meta = root_.path() + "/.sync";
    ASSERT_EQ(::mkdir(meta.c_str(), 0700), 0);
    // 10485760 bytes are 10 times 1024 times 1024, enough for the first line of the run to trigger
    // the rotation.
    const std::string full(10485760, 'x');
    for (const char* name : {"core.log", "push.log"})
        std::ofstream(meta + "/" + name, std::ios::binary) << full;
    facade_.start(root_.path(), receiver_, 0);
    facade_.stop_core();
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(meta))
            out.insert(e.path().filename().string());
        return out;
    };
    // Compression may go on after stop_core has returned, so this is polled. It holds once both
    // archives exist and no ".tmp" name is left. The length check keeps the subtraction from
    // wrapping around on short names.
    auto settled = [&] {
        const auto n = names();
        for (const auto& name : n)
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
                return false;
        return n.count("core-1.log.gz") && n.count("push-1.log.gz");
    };
    // The listing is built only when the check fails, and then shows which files were there.
    EXPECT_TRUE(eventually(settled)) << [&] {
        std::string all;
        for (const auto& name : names())
            all += name + " ";
        return all;
    }();
    for (const char* name : {"core-1.log.gz", "push-1.log.gz"}) {
        std::ifstream in(meta + "/" + name, std::ios::binary);
        // These are the two bytes that open a gzip stream. They are unsigned, since 0x8b would be
        // negative in a signed char and would not compare equal, and start at zero, so a failed
        // read does not pass.
        unsigned char magic[2] = {};
        in.read(reinterpret_cast<char*>(magic), 2);
        EXPECT_EQ(magic[0], 0x1f) << name;
        EXPECT_EQ(magic[1], 0x8b) << name;
    }
}

// A damaged list of recent items is read at start without a word: the list
// stays empty and the marker that the next write cleans up stays behind.
TEST_F(CoreRun, ADamagedRecentListIsSkippedSilently) {
    const std::string meta = root_.path() + "/.sync";
    ASSERT_EQ(::mkdir(meta.c_str(), 0700), 0);
    std::ofstream(meta + "/~recent_file_list", std::ios::binary) << "not an archive";
    facade_.start(root_.path(), receiver_, 0);
    EXPECT_TRUE(std::filesystem::exists(meta + "/~recent_file_list.lock"));
    {
        boost::mutex::scoped_lock lock(core_test_access::mutex(*facade_.core()));
        EXPECT_TRUE(core_test_access::recent_items(*facade_.core()).empty());
    }
    facade_.stop_core();
    const auto lines = log_lines(core_log());
    // An empty log would let the loop below pass without having checked a line.
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines)
        EXPECT_EQ(l.find("RECENT"), std::string::npos) << l;
}

// A run killed while it replaced a file leaves the replacement's temporary
// in the metadata folder: the next start removes those, and only those. The
// writers' own temporary files stay as they were left.
TEST_F(CoreRun, StartRemovesTheTemporaryFilesOfAKilledRun) {
    const std::string meta = root_.path() + "/.sync";
    ASSERT_EQ(::mkdir(meta.c_str(), 0700), 0);
    // A name that is removed consists of the target file's name, a dot, a lower-case UUID and
    // ".tmp".
    const std::string ours[] = {
        "~recent_file_list.0f8fad5b-d9cb-469f-a165-70867728950e.tmp",
        "~exclude.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp",
    };
    // Near misses, which must stay: a UUID without the dot and ending, an upper-case UUID, another
    // ending, a further suffix after ".tmp", and names with a run of letters and digits where the
    // UUID should be.
    const std::string theirs[] = {
        "~0123456789abcdefghijklmnop.tmp",
        "~db_common0f8fad5b-d9cb-469f-a165-70867728950e",
        "~0123456789ABCDEFGHIJKLMNOP.tmp", // upper case: not a name the core makes
        "~0123456789abcdefghijklmnop.tmp.bak",
        "~0123456789abcdefghijklmno.tmp",
        "notes.0f8fad5b-d9cb-469f-a165-70867728950e.txt",
        "notes.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp",
        "~exclude",
        "~db_common.bak",
    };
    for (const auto& name : ours)
        std::ofstream(meta + "/" + name) << "left over";
    // The content is compared later, so a file that was removed and made anew would be noticed as
    // well.
    for (const auto& name : theirs)
        std::ofstream(meta + "/" + name) << "the user's";
    // A folder of such a name is nobody's temporary file.
    const std::string folder = meta + "/~abcdefghijklmnopqrstuv0123.tmp";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    facade_.start(root_.path(), receiver_, 0);
    for (const auto& name : ours)
        EXPECT_FALSE(std::filesystem::exists(meta + "/" + name)) << name;
    for (const auto& name : theirs)
        EXPECT_EQ(read_file(meta + "/" + name), "the user's") << name;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The log line may reach the file later than the removal itself, so the log is polled.
    EXPECT_TRUE(eventually([&] {
        return has_line(log_lines(core_log()),
                        "GARBAGE \"" + ours[0] + "\" left by an earlier run removed");
    }));
}

// The receiver is called on the event thread, so the test posts a marker behind the start's
// events. The order "started", "marker" proves that the start had already posted its event when it
// returned.
TEST_F(CoreRun, StartPostsKindZeroBeforeItReturns) {
    facade_.start(root_.path(), receiver_, 0);
    // Everything the start posted reaches the receiver before this marker.
    drain_events(*facade_.core(), [&] { receiver_->add("marker"); });
    const auto events = receiver_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "started " + root_.path());
    EXPECT_EQ(events[1], "marker");
    EXPECT_EQ(core_test_access::status(*facade_.core()), 0);
    struct stat st;
    EXPECT_EQ(::stat((root_.path() + "/.sync").c_str(), &st), 0);
    EXPECT_TRUE(core_test_access::network_enabled(*facade_.core()));
}

// With a version set before the start, the first log line carries it in brackets; without one it
// is plain "Starting", as the restart test expects.
TEST_F(CoreRun, StopTearsDownAndReportsStopped) {
    core_test_access::version(*facade_.core()) = "1.2.3";
    facade_.start(root_.path(), receiver_, 0);
    facade_.stop_core();
    // The event is delivered by another thread and may arrive after stop_core has returned.
    EXPECT_TRUE(receiver_->wait_for("stopped"));
    const auto lines = log_lines(core_log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Starting (1.2.3)");
    EXPECT_EQ(lines.back(), "Stopped");
    EXPECT_TRUE(core_test_access::token(*facade_.core()).empty());
}

// A start during a run stops that run completely first: "Stopped" is logged before the second
// "Starting", with the blank line between them.
TEST_F(CoreRun, RestartStopsTheFirstRunFirstAndSeparatesRunsByABlankLine) {
    facade_.start(root_.path(), receiver_, 0);
    facade_.start(root_.path(), receiver_, 0);
    facade_.stop_core();
    const std::string text = read_file(core_log());
    const auto lines = log_lines(core_log());
    std::vector<std::string> runs;
    for (const auto& l : lines)
        if (l == "Starting" || l == "Stopped" || l.empty())
            runs.push_back(l);
    EXPECT_EQ(runs, (std::vector<std::string>{"Starting", "Stopped", "", "Starting", "Stopped"}));
}

// When bits 1 and 2 are both set, the whole value becomes 0, other bits included: 7 is stored as
// 0, not as 4. 5 has just one of the two and is kept.
TEST_F(CoreRun, StartFlagsWithBothLowBitsAreStoredAsZero) {
    const int cases[][2] = {{0, 0}, {1, 1}, {5, 5}, {3, 0}, {7, 0}};
    for (const auto& c : cases) {
        // No stop is needed between the rows, since a start ends the run before it.
        facade_.start(root_.path(), receiver_, c[0]);
        EXPECT_EQ(core_test_access::start_flags(*facade_.core()), c[1]) << c[0];
    }
}

TEST_F(CoreRun, StopNeverStartedCompletes) {
    facade_.stop_core();
    EXPECT_TRUE(receiver_->events().empty());
}

// A teardown may not finish while begun operations are outstanding. The stop blocks until each has
// been ended under the name it was begun with.
TEST_F(CoreRun, TeardownWaitsForOutstandingOperations) {
    auto& core = *facade_.core();
    facade_.start(root_.path(), receiver_, 0);
    {
        boost::mutex::scoped_lock lock(core_test_access::mutex(core));
        // Beginning and ending an operation are done with the core's mutex held.
        core_test_access::begin_async(core, "release-request");
        core_test_access::begin_async(core, "collect-garbage");
    }
    // stop_core blocks until both operations have ended, so it needs a thread of its own.
    std::thread stopper([&] { facade_.stop_core(); });
    // Waits until state 2, the teardown, is in front. Ending the operations earlier would leave it
    // nothing to wait for.
    ASSERT_TRUE(eventually([&] {
        boost::mutex::scoped_lock lock(core_test_access::mutex(core));
        return core_test_access::front_active(core, 2);
    }));
    {
        boost::mutex::scoped_lock lock(core_test_access::mutex(core));
        core_test_access::end_async(core, "collect-garbage");
        // One of two operations has ended, and the teardown is still held by the other.
        EXPECT_TRUE(core_test_access::front_active(core, 2));
        core_test_access::end_async(core, "release-request");
    }
    stopper.join();
    EXPECT_TRUE(receiver_->wait_for("stopped"));
    const auto lines = log_lines(core_log());
    // The last three lines name what held the stop up, and the end reads "Stopped (background)"
    // instead of plain "Stopped".
    std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"Blocking \"collect-garbage\"",
                                        "Blocking \"release-request\"", "Stopped (background)"}));
}

// Ending an operation that was not begun is logged and otherwise harmless: the run still stops.
TEST_F(CoreRun, UnexpectedEndAsyncIsLogged) {
    auto& core = *facade_.core();
    facade_.start(root_.path(), receiver_, 0);
    {
        boost::mutex::scoped_lock lock(core_test_access::mutex(core));
        core_test_access::end_async(core, "never-begun");
    }
    facade_.stop_core();
    EXPECT_TRUE(has_line(log_lines(core_log()), "Unexpected end_async() for \"never-begun\""));
}

// A pause waits while the index is locked for a write. It is state 1, where a full stop is state
// 2.
TEST_F(CoreRun, PauseIsHeldByALockedStateWrite) {
    auto& core = *facade_.core();
    facade_.start(root_.path(), receiver_, 0);
    {
        boost::mutex::scoped_lock lock(core_test_access::mutex(core));
        core_test_access::index(core).lock_updates();
    }
    // stop_work_and_wait blocks until the index is unlocked and state 1 is left, so it runs on its
    // own thread.
    std::thread pauser([&] { core.stop_work_and_wait(); });
    ASSERT_TRUE(eventually([&] {
        boost::mutex::scoped_lock lock(core_test_access::mutex(core));
        return core_test_access::front_active(core, 1);
    }));
    {
        // The end of the streamed write unlocks the index and leaves state 1.
        boost::mutex::scoped_lock lock(core_test_access::mutex(core));
        core_test_access::index(core).unlock_updates();
        // Leaving a state that is not in front returns false and changes nothing, so the pause is
        // still there for the next call to end.
        EXPECT_FALSE(core_test_access::leave_run_state(core, 2));
        EXPECT_TRUE(core_test_access::leave_run_state(core, 1));
    }
    pauser.join();
    // A pause keeps the root and the sink: no "stopped" event.
    drain_events(core);
    EXPECT_EQ(receiver_->events(), (std::vector<std::string>{"started " + root_.path()}));
    EXPECT_EQ(core_test_access::root(core).string(), root_.path());
}

// The location applies to the core's log alone and is set before the start: "mine.log" goes to the
// given folder, no core.log appears in the sync folder, and push.log stays there.
TEST(CoreLogs, PlacesOfTheLogs) {
    scratch_root root, dir;
    core_facade facade;
    auto receiver = boost::make_shared<recording_receiver>();
    auto& core = *facade.core();
    core.set_log_location(dir.path(), "mine.log");
    facade.start(root.path(), receiver, 0);
    facade.stop_core();
    EXPECT_TRUE(has_line(log_lines(dir.path() + "/mine.log"), "Starting"));
    EXPECT_EQ(::access((root.path() + "/.sync/core.log").c_str(), F_OK), -1);
    EXPECT_EQ(::access((root.path() + "/.sync/push.log").c_str(), F_OK), 0);
    core.shutdown();
}

// Setting a location opens the log at once, without a run, and an empty name means "core.log". A
// new location while the log is open switches to the new file and leaves the old one in place.
TEST(CoreLogs, SameLocationWhileOpenChangesNothing) {
    scratch_root dir, other;
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    core->set_log_location(dir.path(), "");
    core->set_log_location(dir.path(), ""); // open already: returns at once
    core->set_log_location(other.path(), "moved.log");
    core_test_access::base(*core).close_logs();
    EXPECT_EQ(::access((dir.path() + "/core.log").c_str(), F_OK), 0);
    EXPECT_EQ(::access((other.path() + "/moved.log").c_str(), F_OK), 0);
    core->shutdown();
}

} // namespace
} // namespace velbox::test
