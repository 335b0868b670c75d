// The daemon's owner of the sync core: it keeps what a restart needs (sync
// folder, receiver, start flags, token, the folders to exclude), serialises
// starting, stopping and restarting under one mutex, restarts the core by
// itself when the power monitor reports a resume, and turns the account's
// user-information outcome into messages for the daemon's callbacks.
#pragma once

#include "src/daemon_log.h"
#include "src/event_demux.h"
#include "src/power_monitoring.h"

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <string>
#include <utility>

namespace velbox {

class core_wrapper final : public basic_event_demux {
public:
    using error_function = std::function<void(const std::string& text, int status)>;
    using warning_function = std::function<void(const std::string& text)>;
    using success_function = std::function<void()>;

    // The power monitor's clock and tick (tests give their own).
    explicit core_wrapper(
        power_monitoring::clock_function clock = power_monitoring::wall_clock,
        boost::posix_time::time_duration tick = boost::posix_time::seconds(2));
    ~core_wrapper();
    core_wrapper(const core_wrapper&) = delete;
    core_wrapper& operator=(const core_wrapper&) = delete;

    core_facade& facade() { return core_; }
    const boost::shared_ptr<core::detail::core_impl>& core() const { return core_.core(); }

    void set_log(boost::shared_ptr<daemon_log> log) { log_ = std::move(log); }
    void set_token(const std::string& token) { token_ = token; }
    void set_error_callback(error_function f) { error_callback_ = std::move(f); }
    void set_warning_callback(warning_function f) { warning_callback_ = std::move(f); }
    void set_success_callback(success_function f) { success_callback_ = std::move(f); }

    void start(const std::string& sync_dir, basic_event_demux* receiver, int flags);
    void add_exclude_dir(const std::string& path, bool flag);
    void restart_sync();
    void stop_work();
    void stop();
    bool is_restarting() const { return restarting_; }

    void check_client_status(const std::string& status);
    void on_login_error();
    void on_userinfo_error(int result);

    // The power monitor's callback.
    void on_power_resume();

private:
    void resume();
    bool restart_core();
    void replay_exclude_dirs();
    void write_note(const std::string& text);
    void reopen_log();
    void start_core_sync();
    void report_error(const std::string& text, int status, int empty_note);
    void report_warning(const std::string& text, int empty_note);

    int run_state_ = 1; // 0 started, 1 stopped, 2 sync restarted, 3 work stopped
    core_facade core_;
    // Filled on the daemon strand, replayed on the power monitor's thread.
    boost::mutex exclude_mutex_;
    std::list<std::pair<std::string, bool>> exclude_dirs_;
    basic_event_demux* receiver_ = nullptr;
    int start_flags_ = 0;
    boost::mutex mutex_;
    std::string sync_dir_;
    std::atomic<bool> restarting_{false};
    power_monitoring power_monitor_;
    boost::shared_ptr<daemon_log> log_;
    error_function error_callback_;
    warning_function warning_callback_;
    success_function success_callback_;
    std::string token_;
};

} // namespace velbox
