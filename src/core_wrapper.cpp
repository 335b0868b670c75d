#include "src/core_wrapper.h"

#include "src/app_settings.h"
#include "src/messages.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace velbox {

namespace fs = boost::filesystem;

namespace {

std::string blocked_account_text() {
    return translate("Your account has been blocked. Details at: ") +
           settings().blocked_account_page;
}

} // namespace

core_wrapper::core_wrapper(power_monitoring::clock_function clock,
                           boost::posix_time::time_duration tick)
    : power_monitor_(std::move(clock), tick) {
    apply_service_settings(*core_.core());
}

core_wrapper::~core_wrapper() {
    power_monitor_.set_callback({});
    core_.stop_core();
    core_.core()->shutdown();
}

void core_wrapper::start(const std::string& sync_dir, basic_event_demux* receiver, int flags) {
    boost::mutex::scoped_lock lock(mutex_);
    power_monitor_.set_callback([this] { on_power_resume(); });
    run_state_ = 0;
    {
        boost::mutex::scoped_lock excludes(exclude_mutex_);
        exclude_dirs_.clear();
    }
    receiver_ = receiver;
    start_flags_ = flags;
    sync_dir_ = sync_dir;
    core_.core()->set_oauth_token(token_);
    auto handler = make_core_events_handler(&core_, receiver_);
    core_.start(util::path(sync_dir_), handler, start_flags_);
    // The account's connection test; its outcome reaches the receiver.
    core_.test_connection(std::string(), handler);
}

void core_wrapper::add_exclude_dir(const std::string& path, bool flag) {
    boost::mutex::scoped_lock lock(exclude_mutex_);
    exclude_dirs_.emplace_back(path, flag);
    core_.exclude_add_url(path, flag);
}

void core_wrapper::restart_sync() {
    boost::mutex::scoped_lock lock(mutex_);
    run_state_ = 2;
    start_core_sync();
}

void core_wrapper::stop_work() {
    boost::mutex::scoped_lock lock(mutex_);
    run_state_ = 3;
    core_.core()->stop_work_and_wait();
}

void core_wrapper::stop() {
    boost::mutex::scoped_lock lock(mutex_);
    run_state_ = 1;
    core_.stop_core();
}

void core_wrapper::start_core_sync() {
    // A core that is working compares the whole sync folder again from its
    // index state; one that a start left paused begins its work (account,
    // restore database, digests, quota, index) only now.
    const auto& c = core_.core();
    bool working = false;
    {
        boost::mutex::scoped_lock lock(c->core_mutex());
        working = c->can_work();
    }
    if (working)
        c->restart_sync();
    else
        c->begin_work();
}

void core_wrapper::report_error(const std::string& text, int status, int empty_note) {
    if (error_callback_)
        error_callback_(text, status);
    else
        write_note("ERROR: error_callback_ is empty (" + std::to_string(empty_note) + ")");
}

void core_wrapper::report_warning(const std::string& text, int empty_note) {
    if (warning_callback_)
        warning_callback_(text);
    else
        write_note("ERROR: warning_callback_ is empty (" + std::to_string(empty_note) + ")");
}

void core_wrapper::check_client_status(const std::string& status) {
    if (status == "deprecated") {
        report_warning(translate("The client version is outdated, please update."), 3);
    } else if (status == "disabled") {
        report_error(translate("The current version of Velbox is not supported. Please update."),
                     2, 1);
    } else if (status == "banned") {
        report_error(blocked_account_text(), 3, 2);
    } else if (status.empty()) {
        if (success_callback_)
            success_callback_();
        else
            write_note("ERROR: success_callback_ is empty (1)");
    } else {
        report_error(translate("Connection error"), 4, 3);
    }
}

void core_wrapper::on_userinfo_error(int result) {
    if (result == 5)
        report_error(translate("Connection error"), 4, 4);
    else if (result == 4)
        report_error(blocked_account_text(), 3, 5);
}

void core_wrapper::on_login_error() {
    report_error(translate(context::error, "Login error"), 1, 7);
}

void core_wrapper::on_power_resume() {
    write_note("Power monitoring resume");
    if (!restarting_)
        resume();
}

void core_wrapper::resume() {
    restarting_ = true;
    boost::mutex::scoped_lock lock(mutex_);
    switch (run_state_) {
    case 1:
        break;
    case 2:
        if (restart_core())
            start_core_sync();
        break;
    default:
        restart_core();
        break;
    }
    restarting_ = false;
}

bool core_wrapper::restart_core() {
    core_.stop_core();
    boost::system::error_code ec;
    if (!fs::exists(fs::status(sync_dir_, ec))) {
        const bool made = ::mkdir(sync_dir_.c_str(), 0777) == 0;
        boost::system::error_code again;
        if (!made || !fs::exists(fs::status(sync_dir_, again))) {
            report_warning(format_text(context::error, "cannot create sync directory at {1}", sync_dir_),
                           1);
            write_note("Fail create sync dir");
            return false;
        }
        if (::access(sync_dir_.c_str(), R_OK | W_OK) != 0) {
            report_warning(format_text(context::error, "no permission to access dir at {1}", sync_dir_),
                           2);
            write_note("Access to sync dir denied");
            return false;
        }
    }
    core_.core()->set_oauth_token(token_);
    core_.start(util::path(sync_dir_), make_core_events_handler(&core_, receiver_), start_flags_);
    replay_exclude_dirs();
    reopen_log();
    return true;
}

void core_wrapper::replay_exclude_dirs() {
    boost::mutex::scoped_lock lock(exclude_mutex_);
    for (const auto& [path, flag] : exclude_dirs_)
        core_.exclude_add_url(path, flag);
}

void core_wrapper::write_note(const std::string& text) {
    if (log_)
        log_->write_line(text);
}

void core_wrapper::reopen_log() {
    if (log_)
        log_->reopen();
}

} // namespace velbox
