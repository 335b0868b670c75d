// A core under test: a facade over a real core_impl on a scratch sync root,
// a receiver that records the core's events, and access to the core's state.
#pragma once

#include "core/core/facade/basic_core.h"
#include "core/util/posted_call.h"
#include "support/eventually.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace velbox::core::detail {

// Reads and changes the core's members for the tests.
struct core_test_access {
    // The members are reached through the class that declares them, so most helpers below start
    // with this conversion.
    static core_base& base(core_impl& c) { return c; }
    static task_engine& engine(core_impl& c) { return c; }
    // Guards the state that the helpers below read and change. It is not recursive, so a helper
    // that locks it must not be called by a thread that already holds it. The accessors that
    // return a reference take no lock; a test that uses them while other threads work on the core
    // has to hold this mutex itself.
    static boost::mutex& mutex(core_impl& c) { return base(c).mutex_; }
    // Writing here changes the number and nothing else: no log line is written and a pending
    // recheck timer stays. set_engine_state makes the change with those effects.
    static int& status(core_impl& c) { return base(c).status_; }
    static int& photo_status(core_impl& c) { return base(c).photo_status_; }
    static int& error_code(core_impl& c) { return base(c).error_code_; }
    static util::path& error_path(core_impl& c) { return base(c).error_path_; }
    // An error that has been noted but not yet shown. refresh_state copies it, with its path, to
    // the error fields when it enters state 5.
    static int& pending_error_code(core_impl& c) { return base(c).pending_error_code_; }
    static util::path& pending_error_path(core_impl& c) { return base(c).pending_error_path_; }
    static util::path& root(core_impl& c) { return base(c).root_; }
    static auto& recent_items(core_impl& c) { return base(c).recent_items_; }
    // Together with login_, this decides whether the core can work; one of the two is enough.
    // Written here, it does not drop the services built for the old token, as set_oauth_token
    // does.
    static std::string& token(core_impl& c) { return base(c).token_; }
    static std::string& login(core_impl& c) { return base(c).login_; }
    static std::string& uid(core_impl& c) { return base(c).uid_; }
    static std::string& version(core_impl& c) { return base(c).version_; }
    static std::string& disk_url(core_impl& c) { return base(c).disk_url_; }
    static std::string& installation_id(core_impl& c) { return base(c).installation_id_; }
    static std::string& install_device_id(core_impl& c) { return base(c).install_device_id_; }
    static std::string& install_os(core_impl& c) { return base(c).install_os_; }
    static std::string& os(core_impl& c) { return base(c).os_; }
    static std::string& session_id(core_impl& c) { return base(c).session_id_; }
    static std::string& client_id(core_impl& c) { return base(c).client_id_; }
    static std::string& client_secret(core_impl& c) { return base(c).client_secret_; }
    static int& start_flags(core_impl& c) { return base(c).start_flags_; }
    // A refresh leaves the status alone until this flag and remote_index_ready_ are both true, so
    // tests of refresh_state set the two first.
    static bool& index_ready(core_impl& c) { return base(c).index_ready_; }
    static bool& remote_index_ready(core_impl& c) { return base(c).remote_index_ready_; }
    // A single request: the next effective refresh clears it and keeps the core in the index state
    // instead of going idle.
    static bool& rescan_needed(core_impl& c) { return base(c).rescan_needed_; }
    static bool& quota_known(core_impl& c) { return base(c).quota_known_; }
    static bool& network_enabled(core_impl& c) { return base(c).network_enabled_; }
    static std::list<steady_time>& unavailable_times(core_impl& c) {
        return base(c).unavailable_times_;
    }
    static std::array<std::uint64_t, 4>& quota(core_impl& c) { return base(c).quota_; }
    static core_base::concurrency_limits_type& concurrency_limits(core_impl& c) {
        return base(c).concurrency_limits_;
    }
    static bool error_recheck_armed(core_impl& c) {
        // A timer counts as armed while its object exists. This looks only at the pointer and says
        // nothing about how much time is left.
        return base(c).error_recheck_timer_ != nullptr;
    }
    static bool periodic_timer_armed(core_impl& c) { return base(c).periodic_timer_ != nullptr; }
    static std::uint64_t periodic_ticks(core_impl& c) { return base(c).periodic_ticks_; }
    static trinity& index(core_impl& c) { return base(c).trinity_; }
    static bool front_active(core_impl& c, int state) {
        auto& s = base(c).run_states_;
        // Looks at the first run state alone. The test for an empty list has to come first, since
        // front() of an empty container is undefined; no run state at all gives false.
        return !s.empty() && s.front().state == state && s.front().active;
    }
    static bool leave_run_state(core_impl& c, int state) { return base(c).leave_run_state(state); }
    static void begin_async(core_impl& c, const std::string& k) { base(c).begin_async(k); }
    static void end_async(core_impl& c, const std::string& k) { base(c).end_async(k); }
    // Returns the member itself, so a test can put in an object of its own and later check that
    // the core still holds that same one.
    static std::shared_ptr<cloud_operations>& cloud_ops(core_impl& c) {
        return base(c).cloud_operations_;
    }
    static std::shared_ptr<restore_db>& restore_db_member(core_impl& c) {
        // Also the member itself: left null, it makes save_restore_db write nothing.
        return base(c).restore_db_;
    }
    static void set_activity_logger(core_impl& c, std::shared_ptr<activity_logger_impl> l) {
        // The logger has its own mutex, apart from the core's, and this one is recursive. Holding
        // it keeps the pointer from being exchanged while another thread that takes it is using
        // the logger.
        boost::recursive_mutex::scoped_lock lock(base(c).activity_mutex_);
        base(c).activity_logger_ = std::move(l);
    }
    static void set_sink(core_impl& c, std::shared_ptr<event_sink_function> sink) {
        boost::mutex::scoped_lock lock(base(c).mutex_);
        base(c).event_sink_ = std::move(sink);
    }
    static void refresh_state(core_impl& c, bool recheck) {
        // This and the next few helpers take the core mutex for the length of one call, because
        // the functions they wrap run with it held. A test that needs two such steps with nothing
        // in between cannot chain the helpers and uses one hold instead, as
        // note_change_and_refresh does.
        boost::mutex::scoped_lock lock(base(c).mutex_);
        base(c).refresh_state(recheck);
    }
    static void arm_error_recheck(core_impl& c) {
        boost::mutex::scoped_lock lock(base(c).mutex_);
        base(c).arm_error_recheck_timer();
    }
    static void set_engine_state(core_impl& c, int s) {
        boost::mutex::scoped_lock lock(base(c).mutex_);
        base(c).set_engine_state(s);
    }
    static void enter_error_state(core_impl& c, int code) {
        boost::mutex::scoped_lock lock(base(c).mutex_);
        base(c).enter_error_state(code);
    }
    static bool can_work(core_impl& c) {
        boost::mutex::scoped_lock lock(base(c).mutex_);
        return base(c).can_work();
    }
    static void note_change(core_impl& c, const std::string& p) {
        boost::mutex::scoped_lock lock(base(c).mutex_);
        // Noted as changed, without its subtree and without falling back on the parent.
        base(c).note_local_change(util::path(p), true, false, false, false);
    }
    static std::string task_description(core_impl& c, const std::string& key) {
        boost::mutex::scoped_lock lock(base(c).mutex_);
        return base(c).task_description(key);
    }
    static void queue_task(core_impl& c, std::shared_ptr<core_base::task> t) {
        // The task comes in by value and is moved on, so the queue gets the caller's reference
        // without another count.
        boost::mutex::scoped_lock lock(base(c).mutex_);
        base(c).queue_task(std::move(t));
    }

    // Task engine.
    static task_engine::task_registry& registry(core_impl& c) { return engine(c).tasks_; }

    // --- the local side ---------------------------------------------------------
    static local_side& local(core_impl& c) { return c; }
    // Runs f with the core mutex held.
    template <class F>
    static auto locked(core_impl& c, F f) {
        // The lock lasts until the result of f has been built. The plain `auto` return type drops
        // references, so what leaves here is a copy and never a view of guarded state. Inside f,
        // the helpers that lock by themselves must not be used.
        boost::mutex::scoped_lock lock(base(c).mutex_);
        return f(local(c));
    }
    static boost::asio::io_service& pool_io(core_impl& c) { return base(c).pool_.get_io_service(); }
    static util::thread_pool& pool(core_impl& c) { return base(c).pool_; }
    // The changes noted before the index was read, waiting for it.
    static std::list<local_side::deferred_change> deferred_changes(core_impl& c) {
        // The whole list is copied under the mutex, so a test can walk it while the core goes on
        // noting changes.
        return locked(c, [](local_side& s) { return s.deferred_changes_; });
    }
    static void monitor_add(core_impl& c, const std::string& l, const std::string& sync_path) {
        locked(c, [&](local_side& s) { s.monitor_add(l, sync_path); });
    }
    static std::vector<util::path> monitor_sync_paths(core_impl& c, const std::string& key) {
        return locked(c, [&](local_side& s) { return s.monitor_sync_paths(key); });
    }
    static void remove_monitor_subtree(core_impl& c, const std::string& sync_path) {
        locked(c, [&](local_side& s) { s.remove_monitor_subtree(util::path(sync_path)); });
    }
    static std::size_t monitor_count(core_impl& c) {
        return locked(c, [&](local_side& s) {
            // Entries may share a monitor, so distinct addresses are counted and not entries:
            // three entries over two monitors give 2. The addresses stay valid for the count
            // because the mutex keeps the entries in place.
            std::set<const void*> monitors;
            for (const auto& e : s.monitor_entries_)
                monitors.insert(e.second.monitor.get());
            return monitors.size();
        });
    }
    static void note(core_impl& c, const std::string& p, bool changed, bool subtree,
                     bool use_parent) {
        locked(c,
               [&](local_side& s) { s.note_local_change(p, changed, subtree, false, use_parent); });
    }
    // The caller holds the core mutex.
    static void note_held(local_side& s, const std::string& p, bool changed, bool subtree) {
        // For use inside locked, where several changes can be noted under one hold and no other
        // thread can take the first before the last is in. The helper above would block there,
        // since it locks for itself.
        s.note_local_change(p, changed, subtree, false, false);
    }
    static bool pending(core_impl& c) {
        return locked(c, [&](local_side& s) { return s.pending_local_changes(); });
    }
    static bool take_local_change_seen(core_impl& c) {
        // Reads and clears the flag in one step under the mutex, so a change noted by another
        // thread in between cannot be lost. A second call gives false unless something new was
        // noted.
        return locked(c, [&](local_side& s) { return std::exchange(s.local_change_seen_, false); });
    }
    static void replay_deferred(core_impl& c) {
        locked(c, [&](local_side& s) { s.replay_deferred_changes(); });
    }
    static void set_ignore_regex(core_impl& c, const std::string& pattern) {
        boost::mutex::scoped_lock lock(base(c).mutex_);
        // boost::regex throws on a pattern it cannot parse. The new object is built before the
        // assignment, so in that case the earlier expression stays in force.
        base(c).ignore_regex_ = std::make_unique<boost::regex>(pattern);
    }
    // The engine's own way to report an item status (its hook, as the task
    // code calls it); the caller holds the core mutex.
    static void engine_report_item_status(core_impl& c, const std::string& p, int code) {
        // The cast makes the name be looked up in task_engine, while the helper below looks up the
        // same name in local_side.
        static_cast<task_engine&>(c).report_item_status(util::path(p), code, true);
    }
    // The caller holds the core mutex.
    static void report_item_status(core_impl& c, const std::string& p, int code, bool recursive) {
        local(c).report_item_status(p, code, recursive);
    }
    // The exclude list and its file; the caller holds the core mutex.
    static exclude_items& excludes(core_impl& c) { return local(c).excludes_; }
    static void read_exclude(core_impl& c, std::function<void()> done) {
        local(c).read_exclude(std::move(done), 0);
    }
    static void write_exclude(core_impl& c, bool now, std::function<void()> done) {
        local(c).write_exclude(now, std::move(done));
    }
    // --- the sync side's index actions ---------------------------------------------
    static sync_side& sync(core_impl& c) { return c; }
    // A deferred state write is due (its timer runs).
    static bool state_write_armed(core_impl& c) { return sync(c).state_timer_ != nullptr; }
    static const trinity::event_handler& index_handler(core_impl& c) {
        // Returned as const, so a test can call the handler the core installed but cannot put
        // another in its place.
        return base(c).trinity_handler_;
    }
    static digest_bank& digests(core_impl& c) { return base(c).digest_bank_; }
    static void set_remote_index_ready(core_impl& c, bool ready) {
        base(c).remote_index_ready_ = ready;
    }
    // --- end of the sync side's index actions ---------------------------------------
    // --- exclude bindings and special folders (the caller holds the core mutex) ---
    static local_special_table& special_folders(core_impl& c) { return base(c).special_folders_; }
    static default_special_table& default_folders(core_impl& c) {
        return base(c).default_special_folders_;
    }
    static bool special_write_armed(core_impl& c) {
        return local(c).special_write_timer_ != nullptr;
    }
    static void write_special(core_impl& c, bool now) {
        // Works on the root the core has at this moment, so a test must have set the root before.
        // The same goes for reading and verifying.
        local(c).write_special(base(c).root_, now);
    }
    static void read_special(core_impl& c, std::function<void()> done) {
        local(c).read_special(base(c).root_, std::move(done));
    }
    static bool check_special_folder(core_impl& c, const std::string& p,
                                     const util::file_status& s) {
        return local(c).check_special_folder(util::path(p), s);
    }
    static void drop_unbound_specials(core_impl& c) { local(c).drop_unbound_specials(); }
    static void set_default_folders(core_impl& c, const std::vector<default_folder_element>& x) {
        local(c).set_default_folders(x);
    }
    static bool verify_special_folders(core_impl& c, local_special_table& t) {
        // Checks the table passed in and not the core's own special_folders_, but against the
        // core's root. The table is taken by a reference that is not const, so the caller should
        // expect that it may have changed afterwards.
        return local(c).verify_special_folders(base(c).root_, t);
    }
    static void remap_exclude_items(core_impl& c) { local(c).remap_exclude_items(); }
    static void exclude_on_item_created(core_impl& c, trinity::node* n) {
        local(c).exclude_on_item_created(n);
    }
    static void exclude_on_item_removed(core_impl& c, trinity::node* n) {
        local(c).exclude_on_item_removed(n);
    }
    static void drop_unmatched_exclude_ids(core_impl& c) { local(c).drop_unmatched_exclude_ids(); }
    static bool exclude_write_armed(core_impl& c) { return local(c).exclude_timer_ != nullptr; }
    // --- end of exclude bindings and special folders ------------------------------

    static void note_change_and_refresh(core_impl& c, const std::string& p) {
        // Calls the core's functions directly, since note_change and refresh_state each take the
        // mutex and would block inside this hold. One hold for both steps means that the refresh
        // is sure to find the change still pending.
        locked(c, [&](local_side& s) {
            s.note_local_change(util::path(p), true, false, false, false);
            base(c).refresh_state(false);
        });
    }

    // --- remote configuration (takes the core mutex itself) ---------------------
    static void apply_remote_config(core_impl& c, int code,
                                    const std::shared_ptr<velbox_config>& config,
                                    const core_base::config_completion& completion) {
        // To be called without the core mutex, unlike the exclude and special folder helpers
        // above; a caller that held it would block itself.
        c.apply_remote_config(code, config, completion, nullptr);
    }
    static std::shared_ptr<velbox_config>& loaded_config(core_impl& c) {
        // The configuration the core currently holds, returned as the member itself and without a
        // lock.
        return base(c).config_state_.config;
    }
    static boost::posix_time::time_duration& forced_diff_delay(core_impl& c) {
        return base(c).forced_diff_delay_;
    }
    static std::uint32_t delta_range_limit(core_impl& c) { return c.delta_range_limit(); }
};

} // namespace velbox::core::detail

namespace velbox::test {

using core_facade = core::basic_core<core::detail::core_impl>;
using core::detail::core_base;
using core::detail::core_impl;
using core::detail::core_test_access;
using core::detail::local_side;

// A scratch directory, removed afterwards.
class scratch_root {
public:
    scratch_root() {
        // A writable array and not a pointer to the literal, because mkdtemp replaces the six X in
        // place. Each object thus gets a new folder with a name of its own, open to this user
        // only.
        char templ[] = "/tmp/velbox-core-XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    // Removes the folder with whatever the core or the test left in it. Anything that still writes
    // there has to be stopped first, so a fixture declares its scratch folders before its core.
    // The quotes keep the path one word for the shell.
    ~scratch_root() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A missing file gives an empty string, the same as an empty file, so a test that has to tell the
// two apart must look at the folder itself. Binary mode keeps the bytes as they are.
inline std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The log's lines without their time prefix.
inline std::vector<std::string> log_lines(const std::string& file) {
    std::vector<std::string> lines;
    // If the log was never written, the text is empty, the loop does not run and the result has no
    // lines.
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
        // A prefix is the date and time followed by one blank.
        const auto at = line.find(' ');
        // Cuts at the first blank only, so blanks in the message stay: "x Core IDLE" becomes "Core
        // IDLE". A line without a blank is kept whole rather than dropped.
        lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return lines;
}

// Compares whole lines: "Core" does not match "Core IDLE".
inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l == text)
            return true;
    return false;
}

// Waits until `done` holds, checking after each short pause; fails the test
// when it never does.

// Records every core event it receives as a line of text.
class recording_receiver : public core_facade::listener {
public:
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy made under the lock, since events may be added from another thread while the
        // caller looks at the list.
        return events_;
    }
    bool wait_for(const std::string& e) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Searches everything recorded so far, so an event that came before the call counts at
        // once. Nothing is taken out: waiting twice for "stopped" succeeds after a single event,
        // and a test that needs a second one has to count in events(). After 60 seconds without a
        // match the result is false, which the caller must check.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(events_.begin(), events_.end(), e) != events_.end();
        });
    }
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        // Wakes every waiter, as each may be looking for a different text, and does so after the
        // event is in the list.
        changed_.notify_all();
    }

    void on_started(core_facade&, std::string root) override { add("started " + root); }
    void on_stopped(core_facade&) override { add("stopped"); }
    // The text is the word, one blank and the number, so status 2 is waited for as "status 2".
    void on_status(core_facade&, int s) override { add("status " + std::to_string(s)); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Runs `f` on the core's event thread after everything posted before it.
inline void drain_events(core_impl& core, const std::function<void()>& f = {}) {
    core::posted_call call;
    // Posts a sink made for this one call, together with an empty event list. The list only gives
    // the event thread something to deliver; the work is done in the sink, which ignores its
    // argument. Since it queues behind earlier posts, their events have been delivered by the time
    // it runs.
    core_test_access::base(core).post_core_event_list(
        std::make_shared<core::detail::event_sink_function>([&](const core::core_event_list&) {
            // Without f the call is a plain wait for the queue; calling an empty std::function
            // would throw std::bad_function_call.
            if (f)
                f();
            // Signalled after f has run, so whatever f did is complete when drain_events returns.
            call.signal(1);
        }),
        std::make_shared<core::core_event_list>());
    // The sink refers to `call` and `f` in this frame, so the function must not return before the
    // sink is done. It must not be called on the event thread, which would then wait for work that
    // only it can run, nor with a mutex held that an earlier event needs.
    call.wait();
}

} // namespace velbox::test
