// The daemon's construction, run, accept loop, stops and destruction.
#include "src/daemon_server.h"

#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/install_id.h"
#include "src/messages.h"
#include "src/text_utils.h"
#include "src/user_paths.h"

#include "core/core/facade/core_impl.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <csignal>
#include <future>
#include <stdexcept>

namespace velbox {

namespace fs = boost::filesystem;

daemon_server::daemon_server(boost::shared_ptr<daemon_log> log)
    : log_(std::move(log)), acceptor_(io_service_), strand_(io_service_),
      signals_(io_service_), events_timer_(io_service_), userinfo_timer_(io_service_),
      idle_release_(strand_),
      clock_([] { return boost::posix_time::second_clock::universal_time(); }) {
    // SIGTERM stops the daemon from here on, also before the run listens:
    // a signal that comes early waits in the set until the run serves it.
    signals_.add(SIGTERM);
    arm_os_signal();
    core_.set_log(log_);
    pending_connection_ = std::make_shared<daemon_connection>(io_service_, this);
}

void daemon_server::arm_os_signal() {
    signals_.async_wait(strand_.wrap([this](const boost::system::error_code& e, int) {
        if (e)
            return;
        on_os_signal();
        // Each signal asks again; the stop's cancel ends the wait, so that
        // the run can run out of work.
        if (!stopped_)
            arm_os_signal();
    }));
}

daemon_server::~daemon_server() {
    // SIGTERM no longer stops anything: the daemon is going.
    // (Clearing the set gives SIGTERM its default action back; from here on
    // it is ignored instead.)
    boost::system::error_code ignored;
    signals_.clear(ignored);
    ::signal(SIGTERM, SIG_IGN);
    request_stop(std::string(), 0);
    // A run that ended by an exception may have left the core running: its
    // events must not reach this object while its members go.
    if (!stopped_) {
        core_.stop();
        core_.core()->shutdown();
    }
    remove_status_file();
}

void daemon_server::run(const core_settings& settings) {
    overwrite_ = settings.overwrite;
    read_only_ = settings.read_only;
    temporary_ = settings.temporary;
    sync_dir_ = settings.sync_dir;
    token_ = settings.token;
    if (read_only_)
        log(overwrite_ ? "Read-only mode (overwrite allowed)" : "Read-only mode");
    io_service_.reset();
    socket_name_ = daemon_socket_name(sync_dir_);

    // The temporary folder is ours alone: made 0700, and used only when it
    // is a real directory of this user that no one else may enter.
    const std::string temp = daemon_temp_dir(sync_dir_);
    boost::system::error_code ec;
    if (!fs::exists(fs::symlink_status(temp, ec)))
        ::mkdir(temp.c_str(), 0700);
    if (!is_private_directory(temp))
        throw std::runtime_error("the daemon's temporary folder " + temp +
                                 " is not a private folder of this user");

    // Throws ENAMETOOLONG before any socket is made.
    const boost::asio::local::stream_protocol::endpoint endpoint(socket_name_);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec)
        throw boost::system::system_error(ec, "open");
    acceptor_.bind(endpoint, ec);
    if (ec)
        throw boost::system::system_error(ec, "bind");
    acceptor_.listen(128, ec);
    if (ec)
        throw boost::system::system_error(ec, "listen");
    arm_accept();

    // The one daemon of this folder now: what an earlier one left half
    // written goes.
    remove_replace_temporaries(sync_dir_ + "/.sync",
                               {"status", "~uid", "events-time", "cli_stop_info"});

    launch_tags_ = settings.launch_tags;
    fill_exclude_dirs(settings);
    options_fingerprint(overwrite_, read_only_, sync_dir_, token_, options_fingerprint_);
    write_file(daemon_params_path(sync_dir_), options_fingerprint_);

    core_.set_error_callback([this](const std::string& text, int status) {
        post([this, text, status] { request_stop(text, status); });
    });
    core_.set_warning_callback([this](const std::string&) { post([] {}); });
    core_.set_success_callback([this] { post([] {}); });
    settings.apply_to_core(core_.core());
    core_.set_token(settings.token);
    request_userinfo();
    core_.start(sync_dir_, this, settings.conflict_mode());
    core_.facade().list_directory(util::path(), make_core_events_handler(&core_.facade(), this),
                                  false);
    core_.core()->start_activity_logger(util::path(sync_dir_ + "/.sync/events"),
                                        current_uid_text(),
                                        std::string("velbox ") + client_version,
                                        installation_id());
    report_activity(25);
    for (launch_tag t : launch_tags_)
        report_activity(t);
    arm_events_timer();
    arm_userinfo_timer();
    remove_stop_info(sync_dir_);

    // For a moment after each request the thread polls instead of sleeping:
    // a client's next request follows the reply at once.
    run_polling_while(io_service_,
                      [this] { return within(last_request_, channel_awake_window); });
}

void daemon_server::fill_exclude_dirs(const core_settings& settings) {
    std::set<std::string> entries;
    settings.collect_exclude_dirs(entries);
    for (const auto& e : entries) {
        std::string relative;
        if (!e.empty() && e.front() == '/') {
            if (!path_is_below(e, sync_dir_, relative) || relative.empty()) {
                log("Wrong exclude dir: " + e);
                continue;
            }
        } else {
            relative = normalize_path_cstr(e);
        }
        // An empty entry ("a,,b", or ".") would name the whole sync folder.
        if (relative.empty()) {
            log("Wrong exclude dir: " + e);
            continue;
        }
        exclude_dirs_.insert(relative);
    }
}

void daemon_server::arm_accept() {
    acceptor_.async_accept(pending_connection_->socket(),
                           strand_.wrap([this](const boost::system::error_code& ec) {
                               on_accept(ec);
                           }));
}

void daemon_server::on_accept(const boost::system::error_code& ec) {
    if (stopped_)
        return;
    if (!ec) {
        // Another user's client is closed unread.
        if (pending_connection_->peer_is_own_user()) {
            pending_connection_->start();
            connections_.insert(pending_connection_);
        } else {
            boost::system::error_code ignored;
            pending_connection_->socket().close(ignored);
        }
    }
    pending_connection_ = std::make_shared<daemon_connection>(io_service_, this);
    arm_accept();
}

void daemon_server::request_stop(const std::string&, int status) {
    if (stopped_)
        return;
    report_activity(26);
    post([this, status] { stop(status); });
}

void daemon_server::stop(int status) {
    if (stopped_)
        return;
    (void)write_stop_info(sync_dir_, status);
    boost::system::error_code ignored;
    events_timer_.cancel(ignored);
    userinfo_timer_.cancel(ignored);
    signals_.cancel(ignored);
    check_events_time();
    // The temporary folder goes while the socket is still ours: a daemon
    // started once it is closed takes the folder over, and its parameter
    // file must stay. Checked again: a folder replaced meanwhile is not
    // walked.
    const std::string temp = daemon_temp_dir(sync_dir_);
    if (is_private_directory(temp))
        fs::remove_all(temp, ignored);
    acceptor_.close(ignored);
    // Each close posts its removal from the set.
    const connection_set open = connections_;
    for (const auto& c : open)
        c->close();
    core_.stop_work();
    core_.stop();
    core_.core()->shutdown();
    stopped_ = true;
}

void daemon_server::on_os_signal() {
    log("Do stop by OS signal");
    request_stop(translate("Stopped by OS signal"), 0);
}

void daemon_server::on_client_stop() {
    post([this] { report_activity(2); });
    request_stop(translate("Daemon was stopped by client"), 0);
    log("Daemon stop by client");
}

void daemon_server::post_connection_closed(const connection_ptr& c) {
    post([this, c] { on_connection_closed(c); });
}

void daemon_server::on_connection_closed(const connection_ptr& c) {
    sync_waiters_.erase(c);
    if (connections_.erase(c) == 0)
        return;
    if (temporary_ && connections_.empty()) {
        log("No clients on temprary daemon, stop daemon");
        request_stop(translate("Stopped because there are no clients"), 0);
    }
}

void daemon_server::report_activity(int code) {
    core_.core()->write_activity(std::to_string(code), false);
}

void daemon_server::run_on_strand(const std::function<void()>& f) {
    std::promise<void> done;
    post([&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace velbox
