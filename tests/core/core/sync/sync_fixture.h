// A real core on a scratch sync root whose task timers and debounce timers
// run on one manual clock, and access to the core side of the index.
#pragma once

#include "core/core/facade/core_impl.h"
#include "tests/core/core/facade/core_test_util.h"
#include "tests/core/core/index/trinity_test_util.h"
#include "tests/support/manual_clock.h"

#include <boost/asio/io_service.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace velbox::core::detail {

// Reaches the core's members for tests through its sync_side base, mostly as plain references, so
// a test can both read and overwrite them. None of these functions takes a lock; a test whose core
// is already running goes through sync_fixture::locked().
struct sync_test_access {
    static sync_side& side(core_impl& c) { return c; }
    static trinity& index(core_impl& c) { return side(c).trinity_; }
    static bool& local_ready(core_impl& c) { return side(c).index_ready_; }
    static bool& remote_ready(core_impl& c) { return side(c).remote_index_ready_; }
    static bool& sync_task_started(core_impl& c) { return side(c).sync_task_started_; }
    static bool& full_write_due(core_impl& c) { return side(c).full_write_due_; }
    static bool& write_requested(core_impl& c) { return side(c).state_write_requested_; }
    static std::shared_ptr<void>& state_timer(core_impl& c) { return side(c).state_timer_; }
    static std::list<std::function<void()>>& unlock_waiters(core_impl& c) {
        return side(c).unlock_waiters_;
    }
    static boost::posix_time::ptime& last_full(core_impl& c) {
        return side(c).last_full_index_request_;
    }
    static boost::posix_time::ptime& last_incremental(core_impl& c) {
        return side(c).last_incremental_index_request_;
    }
    static std::string& known_version(core_impl& c) { return side(c).known_index_version_; }
    // The returned reference is writable, so a test can shorten or lengthen a slice before it
    // starts index work.
    static std::chrono::steady_clock::duration& index_slice_time(core_impl& c) {
        return side(c).index_slice_time_;
    }
    static bool applying_index(core_impl& c) { return side(c).remote_index_applying_; }
    static void remove_index_task(core_impl& c) {
        // find_index_task returns an empty key when no index task is queued, and then nothing is
        // ended, so a test may call this without knowing whether there is one.
        const std::string key = side(c).find_index_task();
        if (!key.empty())
            side(c).end_task(key, task_end_type::removed, std::nullopt);
    }
    static overquota_registry& overquota(core_impl& c, bool owner) {
        return owner ? side(c).overquota_owner_ : side(c).overquota_own_;
    }
    static std::array<std::uint64_t, 4>& quota(core_impl& c) { return side(c).quota_; }
    static std::string queue_reduce(core_impl& c, const std::string& p, std::uint32_t f) {
        return side(c).queue_reduce(util::path(p), f);
    }
    static std::string queue_listing(core_impl& c, const std::string& p, bool recursive,
                                     boost::posix_time::time_duration d) {
        return side(c).queue_listing_task(util::path(p), recursive, d, false);
    }
    // The delay is taken by non-const reference, so the caller must pass a named duration, not a
    // temporary.
    static std::string queue_index(core_impl& c, const std::string& v, bool incremental,
                                   boost::posix_time::time_duration& d) {
        return side(c).queue_index_request(v, incremental, d);
    }
    static void write_state(core_impl& c, bool now) { side(c).write_state(now); }
    static void schedule_index(core_impl& c, bool incremental) {
        side(c).schedule_index(incremental, boost::posix_time::seconds(0));
    }
    static void read_state(core_impl& c, int format) { side(c).read_state(format); }
    static void reset_writer(core_impl& c) { side(c).reset_state_writer(); }
    // What the 120 s error re-check runs.
    static void error_recheck(core_impl& c) {
        side(c).recompute_item_errors();
        side(c).recheck_local_errors();
    }
    static task_engine& engine(core_impl& c) { return c; }
    static bool index_installed(core_impl& c) { return side(c).trinity_installs_.load() != 0; }
    // A write may be asked for before any writer exists, so the request flag counts as writing
    // too. Checking the two writers alone would report idle in that gap.
    static bool state_writing(core_impl& c) {
        return side(c).full_state_writer_ || side(c).incremental_state_writer_ ||
               side(c).state_write_requested_;
    }
    // Starts a listing task without the scheduling pass (which starts
    // nothing while the index is locked).
    static void run_listing(core_impl& c, const std::string& key) { side(c).run_listing_task(key); }
};

namespace test {

namespace fs = std::filesystem;

// Owns a core, its scratch directories and a thread that serves the local delay timers. Members
// are built in declaration order, so the clock and the timer service exist before make_core hands
// them to the core, which is declared last.
class sync_fixture : public ::testing::Test {
protected:
    sync_fixture() : core(make_core()) { fs::create_directory(root_.path() + "/.sync"); }
    // Prints the log while the core is still up, then stops the core before the timer thread it
    // posts to. The thread has to be joined here: destroying a joinable std::thread terminates the
    // program.
    ~sync_fixture() override {
        if (HasFailure())
            for (const auto& l : log())
                std::cerr << "log: " << l << "\n";
        stop(core);
        // Dropping the work object lets run() return once idle, and stop() makes it return even if
        // handlers are still queued; either way the join below can finish.
        timer_work_.reset();
        timer_io_.stop();
        timer_thread_.join();
    }

    // An empty log_dir means logs_. A test that builds a second core shares root_, the clock and
    // the timer service with the first, and must call stop() on it itself, because the destructor
    // stops just the member core.
    boost::shared_ptr<core_impl> make_core(const std::string& log_dir = std::string()) {
        auto c = boost::make_shared<core_impl>();
        c->install_callbacks();
        c->set_log_location(log_dir.empty() ? logs_.path() : log_dir, "");
        core_test_access::root(*c) = root_.path();
        core_test_access::token(*c) = "t";
        core_test_access::status(*c) = 2;
        // The time source and the timer call come from the same manual clock. If one of them were
        // real time, deadlines computed from now() would not match the moments at which call_at
        // fires.
        c->set_task_clock(
            [this] { return clock.now(); },
            [this](boost::asio::io_service& io, boost::posix_time::ptime at,
                   std::function<void()> h) { return clock.call_at(io, at, std::move(h)); });
        // This callback gets a relative delay and no io service, so the delay is turned into an
        // absolute time and served by the fixture's own timer thread. A 5 s delay asked for at
        // time t fires when the clock reaches t + 5 s.
        c->set_local_delay_function([this](local_side::duration d, std::function<void()> h) {
            return clock.call_at(timer_io_, clock.now() + d, std::move(h));
        });
        return c;
    }
    void stop(const boost::shared_ptr<core_impl>& c) {
        // The delay function captures the fixture, so it is taken out before shutdown, while the
        // fixture is still whole.
        c->set_local_delay_function(nullptr);
        c->shutdown();
    }

    template <class F>
    auto locked(F f) {
        boost::mutex::scoped_lock lock(core_test_access::mutex(*core));
        return f(*core);
    }
    std::string at(const std::string& rel) const { return root_.path() + "/" + rel; }
    std::vector<std::string> log() { return velbox::test::log_lines(logs_.path() + "/core.log"); }
    // The log of a second core, kept apart.
    std::vector<std::string> other_log() {
        return velbox::test::log_lines(other_logs_.path() + "/core.log");
    }
    // Polls, because a line may reach the file some time after the call that caused it.
    // count_lines reads the log once and does not wait, so a test waits for a late line first.
    bool wait_line(const std::string& l) {
        return velbox::test::eventually([&] { return velbox::test::has_line(log(), l); });
    }
    int count_lines(const std::string& l) {
        int n = 0;
        for (const auto& x : log())
            n += x == l;
        return n;
    }
    // An installed index of n remote files "f0" ... under the version.
    void install_items(int n, const std::string& version) {
        locked([&](core_impl& c) {
            trinity fresh(std::cerr);
            fresh.version = version;
            // Path and id follow the number while the content is the same "x" throughout: n = 2
            // gives f0 with id0 and f1 with id1.
            for (int i = 0; i < n; ++i)
                fresh.insert(util::path("f" + std::to_string(i)),
                             trinity_item(testing::remote_file("id" + std::to_string(i), "x")));
            sync_test_access::index(c).adopt_state(fresh);
            return 0;
        });
    }
    // One recorded change, for the next frame.
    void change_item(const std::string& p, const std::string& content) {
        // The id is built from the path, so changing "f0" stores "id-f0" where install_items had
        // put "id0". The node is looked up after the insert, since mark_changed needs the node
        // that now holds the new item.
        locked([&](core_impl& c) {
            auto& index = sync_test_access::index(c);
            index.insert(util::path(p), trinity_item(testing::remote_file("id-" + p, content)));
            index.mark_changed(index.find(util::path(p)));
            return 0;
        });
    }

    // The logs have directories of their own, so writing them does not touch the synced tree under
    // root_.
    velbox::test::scratch_root root_, logs_, other_logs_;
    velbox::test::manual_clock clock;
    boost::asio::io_service timer_io_;
    // Must precede the thread: without outstanding work, run() would return at once and later
    // delays would find nobody serving them.
    std::unique_ptr<boost::asio::io_service::work> timer_work_ =
        std::make_unique<boost::asio::io_service::work>(timer_io_);
    std::thread timer_thread_{[this] { timer_io_.run(); }};
    boost::shared_ptr<core_impl> core;
};

} // namespace test
} // namespace velbox::core::detail
