// The daemon: it owns the core wrapper, runs its I/O service on the main
// thread with every handler on one strand, accepts the clients of its sync
// folder on the local socket, answers their requests, receives the core's
// events, keeps the ".sync" folder's status, owner, events-time and stop
// files, and stops in order.
#pragma once

#include "src/core_settings.h"
#include "src/core_wrapper.h"
#include "src/daemon_connection.h"
#include "src/daemon_log.h"
#include "src/idle_release.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/core/noncopyable.hpp>

#include <json/value.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velbox {

namespace default_settings {
// Why the daemon last stopped, as its stop record keeps it.
enum stop_info_status : int {
    none = 0,
    login_error = 1,
    version_not_supported = 2,
    account_blocked = 3,
    connection_error = 4,
    access_denied = 5,
};
} // namespace default_settings

// --- stop record ---
struct stop_info {
    int version = 0;
    int status = 0;
    boost::posix_time::ptime time;
};
std::string stop_info_to_json(const stop_info& info);
stop_info parse_stop_info(const std::string& text);
stop_info read_stop_info(const std::string& sync_dir);
// False when the record could not be written; the old one then stays.
bool write_stop_info(const std::string& sync_dir, int status);
// The last stop's text and time (the epoch when there is none).
void stop_info_message(const std::string& sync_dir, std::string& message,
                       boost::posix_time::ptime& time);
void remove_stop_info(const std::string& sync_dir);
std::int64_t json_integer_or_zero(const Json::Value& value);
// --- end of stop record ---

// The whole percent of `done` in `total` (not 0) as text, as the progress line
// and the status show it.
std::string progress_percent(std::uint64_t done, std::uint64_t total);

// Time spent in one core status.
struct state_clock {
    boost::mutex mutex;
    bool running = false;
    std::uint64_t seconds = 0;
    boost::posix_time::ptime start, last;
};

class daemon_server final : boost::noncopyable, public basic_event_demux {
public:
    using connection_ptr = std::shared_ptr<daemon_connection>;
    using clock_function = std::function<boost::posix_time::ptime()>;

    explicit daemon_server(boost::shared_ptr<daemon_log> log);
    ~daemon_server();

    // Serves the sync folder of `settings` until the daemon stops.
    void run(const core_settings& settings);
    // Starts an orderly stop; any thread.
    void request_stop(const std::string& reason, int status);
    void report_activity(int code);

    // --- requests of the connections ---
    void on_client_stop();
    void post_connection_closed(const connection_ptr& c);
    void post_work_request(const connection_ptr& c);
    void post_stop_request(const connection_ptr& c);
    void post_sync_request(const connection_ptr& c);
    void post_status_request(const connection_ptr& c);
    void post_start_request(const connection_ptr& c);
    void post_sync_options_request(const connection_ptr& c);
    void post_publish_request(const connection_ptr& c, const std::string& path);
    void post_unpublish_request(const connection_ptr& c, const std::string& path);
    // --- end of requests ---

    // --- core events (basic_event_demux) ---
    void on_stopped(F*) override;
    void on_core_status(F*, int status) override;
    void on_path_event_8(F*, typed_path p) override;
    void on_path_event_15(F*, typed_path) override {}
    void on_item_incompleted(F*, typed_path, const std::string&) override {}
    void on_path_event_17(F*, typed_path, const util::path&) override {}
    void on_item_completed(F*, typed_path p, const std::string&) override;
    void on_item_failed(F*, typed_path, const std::string&) override {}
    void on_path_event_9(F*, typed_path) override {}
    void on_userinfo(F*, int result, userinfo_record r, int flag) override;
    void on_test_unauthorized(F*) override;
    void on_share_result(F*, typed_path p, int result) override;
    void on_share_link(F*, typed_path p, const std::string& link) override;
    void on_unshare_result(F*, typed_path p, int result) override;
    void on_quota_figures(F*, std::uint64_t used, std::uint64_t available, std::uint64_t max,
                          std::uint64_t trash, std::uint64_t fifth, std::uint64_t) override;
    void on_exclude_item(F*, const std::string&, std::string, int) override {}
    void on_exclude_removed(F*, const std::string&, std::string) override {}
    void on_directory_contents(F*, const util::path& p, int result,
                               const std::vector<std::string>& entries) override;
    // --- end of core events ---

    // --- status and files ---
    void build_status(Json::Value& value, std::string& text);
    void write_status_file(std::string& out_path, const std::string& sync_dir, int status);
    void write_owner_file(const std::string& uid);
    void remove_status_file();
    void check_events_time();
    void start_busy_clock() { start_clock(busy_clock_); }
    void stop_busy_clock() { stop_clock(busy_clock_); }
    bool take_busy_overrun() { return take_overrun(busy_clock_); }
    void start_error_clock() { start_clock(error_clock_); }
    void stop_error_clock() { stop_clock(error_clock_); }
    bool take_error_overrun() { return take_overrun(error_clock_); }
    // --- end of status and files ---

    // --- for tests ---
    // The UTC clock of the stop record, the events-time file and the state clocks.
    void set_clock(clock_function clock) {
        boost::mutex::scoped_lock lock(clock_mutex_);
        clock_ = std::move(clock);
    }
    core_wrapper& wrapper() { return core_; }
    boost::asio::io_service& io_service() { return io_service_; }
    // Runs `f` on the daemon strand and waits for it (not from the strand).
    void run_on_strand(const std::function<void()>& f);
    bool stopped() const { return stopped_; }
    std::vector<std::pair<std::string, bool>> completed_items();
    // How many clients wait for a sync to end (on the strand).
    std::size_t sync_waiter_count() const { return sync_waiters_.size(); }
    // How many paths have a client waiting for their publish (on the strand).
    std::size_t publish_waiter_count() const { return publish_waiters_.size(); }
    // --- end of for tests ---

private:
    // Strand handlers.
    void on_accept(const boost::system::error_code& ec);
    void arm_accept();
    void stop(int status);
    void on_os_signal();
    void arm_os_signal();
    void on_connection_closed(const connection_ptr& c);
    void handle_work(const connection_ptr& c);
    void handle_stop(const connection_ptr& c);
    void handle_sync(const connection_ptr& c);
    // Why a sync ended without the folder in step (paused, or the core's error).
    std::string sync_stop_reason();
    void handle_start(const connection_ptr& c);
    void handle_sync_options(const connection_ptr& c);
    void handle_publish(const connection_ptr& c, const std::string& path, bool publish);
    void reply_status(const connection_ptr& c);
    void progress_line(std::string& out);
    void set_core_ready(bool ready);
    void finish_publish(const std::string& path, bool ok, const std::string& text, bool publish);
    void apply_directory_listing(const util::path& p, int result,
                                 const std::vector<std::string>& entries);
    void update_network_state(bool enabled);
    void request_userinfo();
    void arm_userinfo_timer();
    void on_userinfo_timer();
    void arm_events_timer();
    void store_quota_figures(std::uint64_t used, std::uint64_t available, std::uint64_t max,
                             std::uint64_t trash, std::uint64_t fifth);
    void report_last_items(std::string& out, Json::Value& value,
                           const std::list<std::pair<std::string, bool>>& items,
                           const std::string& indent);
    void fill_exclude_dirs(const core_settings& settings);
    void start_clock(state_clock& c);
    void stop_clock(state_clock& c);
    bool take_overrun(state_clock& c);
    boost::posix_time::ptime now() {
        clock_function clock;
        {
            boost::mutex::scoped_lock lock(clock_mutex_);
            clock = clock_;
        }
        return clock();
    }
    void log(const std::string& line) { log_->write_line(line); }
    // Every file the daemon keeps is replaced whole or not at all, and is
    // the user's alone; a failed write keeps the old file.
    void write_file(const std::string& path, const std::string& text, mode_t mode = 0600);
    template <class F>
    void post(F f) {
        strand_.post(std::move(f));
    }
    // A client's request: posted like any handler, and the thread stays
    // awake for a moment after it.
    template <class F>
    void post_request(F f) {
        note_request();
        post(std::move(f));
    }
    void note_request();

    using waiter_map = std::map<std::string, std::pair<connection_ptr, std::string>>;
    using connection_set = std::set<connection_ptr, std::owner_less<connection_ptr>>;

    std::string socket_name_;
    boost::shared_ptr<daemon_log> log_;
    core_wrapper core_;
    boost::asio::io_service io_service_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    boost::asio::io_service::strand strand_;
    boost::asio::signal_set signals_;
    connection_ptr pending_connection_;
    std::string sync_dir_;
    connection_set connections_;
    waiter_map publish_waiters_;
    waiter_map unpublish_waiters_;
    std::vector<std::string> queued_publish_;
    std::vector<std::string> queued_unpublish_;
    boost::asio::deadline_timer events_timer_;
    boost::asio::deadline_timer userinfo_timer_;
    idle_release idle_release_;
    connection_set sync_waiters_;
    bool core_ready_ = false;
    bool synced_ = false;
    // The last public status, and the remote check of the newest sync waiter.
    int last_status_ = 0;
    std::uint64_t sync_check_ = 0;
    std::atomic<bool> stopped_{false};
    std::set<std::string> exclude_dirs_;
    std::set<launch_tag> launch_tags_;
    bool overwrite_ = false;
    bool read_only_ = false;
    bool temporary_ = false;
    bool network_enabled_ = true;
    std::string token_;
    std::string options_fingerprint_;
    bool quota_received_ = false;
    std::uint64_t quota_used_ = 0, quota_available_ = 0, quota_max_file_size_ = 0,
                  quota_trash_ = 0, quota_extra_ = 0;
    // Written from the core's event thread, removed by the destructor.
    boost::mutex status_mutex_;
    std::string status_file_;
    state_clock error_clock_;
    state_clock busy_clock_;
    bool userinfo_timer_armed_ = false;
    // The last ten completed items (path, is a folder), oldest first.
    std::list<std::pair<std::string, bool>> completed_;
    boost::mutex clock_mutex_;
    clock_function clock_;
    // When the last request of a client came (steady clock, nanoseconds):
    // for that long after, the daemon's thread polls instead of sleeping.
    std::atomic<std::int64_t> last_request_{0};
};

} // namespace velbox
