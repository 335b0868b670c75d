// Reads and changes the lower layer's members for the tests of this folder: the
// sync root, the index, the special folders, flags, pools, lists and the log.
#pragma once

#include "core/core/facade/core_impl.h"

namespace velbox::core::detail {

// Every helper takes the facade object and reaches the member through base(). Those that return a
// reference hand out the core's own object, so a test can set state as well as read it. Only the
// helpers about activity take a lock themselves. Around the others, the test holds the core mutex
// whenever handlers of a live core could touch the same member.
struct core_test_access {
    // The upcast is implicit, so this is the core itself and not a copy.
    static core_base& base(core_impl& c) { return c; }
    static util::path& root(core_impl& c) { return base(c).root_; }
    static std::string& token(core_impl& c) { return base(c).token_; }
    static trinity& index(core_impl& c) { return base(c).trinity_; }
    static std::string& disk_url(core_impl& c) { return base(c).disk_url_; }
    static local_special_table& special(core_impl& c) { return base(c).special_folders_; }
    static default_special_table& defaults(core_impl& c) {
        return base(c).default_special_folders_;
    }
    static bool& index_ready(core_impl& c) { return base(c).index_ready_; }
    static bool& network_enabled(core_impl& c) { return base(c).network_enabled_; }
    static int& status(core_impl& c) { return base(c).status_; }
    // The garbage tests take a null pointer here, together with no open "collect-garbage"
    // operation, as the sign that no pass is running.
    static std::shared_ptr<util::directory_remover_impl>& garbage_collector(core_impl& c) {
        return base(c).garbage_collector_;
    }
    // The logger is taken by value and moved in under the activity mutex, so a thread that reads
    // the pointer under the same mutex sees either the old logger or the new one.
    static void set_activity_logger(core_impl& c, std::shared_ptr<activity_logger_impl> l) {
        boost::recursive_mutex::scoped_lock lock(base(c).activity_mutex_);
        base(c).activity_logger_ = std::move(l);
    }
    // Returns a copy of the pointer: the caller's logger stays alive after the lock is released,
    // even if another one is set meanwhile.
    static std::shared_ptr<activity_logger_impl> activity_logger(core_impl& c) {
        boost::recursive_mutex::scoped_lock lock(base(c).activity_mutex_);
        return base(c).activity_logger_;
    }
    // Ownership stays with the core; moving out of this reference would leave the core without its
    // hash.
    static std::unique_ptr<file_tree_hash>& tree_hash(core_impl& c) { return base(c).tree_hash_; }
    static bool& tree_tag_read(core_impl& c) { return base(c).tree_tag_read_; }
    // Tells only that a timer object exists, not that its wait is still pending.
    static bool tree_tag_timer_armed(core_impl& c) { return base(c).tree_tag_timer_ != nullptr; }
    static core_timers& timers(core_impl& c) { return base(c).timers_; }
    static std::shared_ptr<restore_uploader>& uploader(core_impl& c) {
        return base(c).restore_uploader_;
    }
    // Puts a restore database in the core's place, heard by the core's own
    // listener.
    static void set_restore_db(core_impl& c, std::shared_ptr<restore_db> db) {
        // Store first, then listen: listen_to_restore_db() gets no argument and has to find the
        // new database in the member.
        base(c).restore_db_ = std::move(db);
        base(c).listen_to_restore_db();
    }
    static progress_table& upload_progress(core_impl& c) { return base(c).upload_progress_; }
    static progress_table& download_progress(core_impl& c) { return base(c).download_progress_; }
    static progress_table& queue_progress(core_impl& c) { return base(c).queue_progress_; }
    static recent_item_list& recent_items(core_impl& c) { return base(c).recent_items_; }
    static util::log_stream& log(core_impl& c) { return base(c).log_; }
    static std::string& login(core_impl& c) { return base(c).login_; }
    static std::string& password(core_impl& c) { return base(c).password_; }
    static std::string& version(core_impl& c) { return base(c).version_; }
    static std::string& session_id(core_impl& c) { return base(c).session_id_; }
    static std::string& user_agent(core_impl& c) { return base(c).user_agent_; }
    static bool& test_mode(core_impl& c) { return base(c).test_mode_; }
    static int& error_code(core_impl& c) { return base(c).error_code_; }
    static std::string& install_os(core_impl& c) { return base(c).install_os_; }
    // The counts are returned by value, so they are snapshots; take them under the core mutex when
    // requests may still finish.
    static std::size_t idle_count(core_impl& c) { return base(c).idle_requests_.size(); }
    static std::size_t running_count(core_impl& c) { return base(c).running_requests_.size(); }
    static std::size_t unauthorized_count(core_impl& c) {
        return base(c).unauthorized_times_.size();
    }
    static std::size_t registry_size(core_impl& c) { return base(c).task_registry_size(); }
    static std::vector<std::string> async_names(core_impl& c) {
        return base(c).async_operation_names();
    }
    static boost::asio::io_service& io(core_impl& c) { return base(c).pool_.get_io_service(); }
    static void open_logs(core_impl& c) { base(c).open_logs(); }
    // Closes the buffer only. The stream object stays, and its buffer can be opened again on a
    // file.
    static void close_log(core_impl& c) { base(c).log_.buffer().close(); }
    static int& push_connect_code(core_impl& c) { return base(c).push_connect_code_; }
    static void report_proxy_activity(core_impl& c) {
        // The mutex is recursive, so the report may lock it again on this thread.
        boost::recursive_mutex::scoped_lock lock(base(c).activity_mutex_);
        base(c).report_proxy_activity();
    }
    // Returns a copy, so changes to the result don't reach the core.
    static std::map<std::string, std::string> cookies(core_impl& c, const std::string& origin) {
        return base(c).cookies_[origin];
    }
    // Quota, trash state, install reports and the remote configuration.
    static std::array<std::uint64_t, 4>& quota(core_impl& c) { return base(c).quota_; }
    static bool& trash_known(core_impl& c) { return base(c).trash_known_; }
    // This and the next two helpers judge by whether a callback is stored, which makes an
    // operation visible without waiting for it.
    static bool quota_in_flight(core_impl& c) { return base(c).quota_callback_ != nullptr; }
    static bool trash_in_flight(core_impl& c) { return base(c).trash_state_callback_ != nullptr; }
    static bool install_busy(core_impl& c) { return base(c).install_continuation_ != nullptr; }
    static std::string& test_parameter(core_impl& c) { return base(c).test_parameter_; }
    // Assigning to this reference swaps the whole configuration object; whoever holds the old
    // pointer keeps the old object.
    static std::shared_ptr<velbox_config>& config(core_impl& c) {
        return base(c).config_state_.config;
    }
    static core_base::config_completion& config_applied(core_impl& c) {
        return base(c).config_state_.applied;
    }
    static std::shared_ptr<boost::asio::deadline_timer>& config_timer(core_impl& c) {
        return base(c).config_reload_timer_;
    }
    // May be null, so a test checks the pointer, or the result of its downcast, before using it.
    static std::shared_ptr<detail::cloud_operations>& cloud_operations(core_impl& c) {
        return base(c).cloud_operations_;
    }
};

} // namespace velbox::core::detail
