// The sync core object: the top of the core's layers. Until the layers of
// local changes, the sync index's core side, transfers, WebDAV, sharing and
// the account exist, it holds the least forms of what the layers below ask
// of them.
#pragma once

#include "core/core/webdav/webdav_side.h"

#include <array>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace velbox::core::detail {

class core_impl final : public webdav_side {
    friend struct core_test_access;

public:
    core_impl();
    ~core_impl() override;

    // A recorded local change (least form of the local-changes layer).
    struct local_change {
        util::path path;
        bool modified, second, third, normalise;
    };
    std::list<local_change> deferred_local_changes() {
        boost::mutex::scoped_lock lock(mutex_);
        std::list<local_change> out;
        for (const auto& c : deferred_changes_)
            out.push_back(
                local_change{util::path(c.path), c.changed, c.subtree, false, c.use_parent});
        return out;
    }
    // The calls of the index's core side asked for so far, one text each
    // (least form of the index layer).
    std::vector<std::string> index_calls() {
        boost::mutex::scoped_lock lock(mutex_);
        return index_calls_;
    }

    // Operations of the layers not built yet, in their least forms: the
    // share and token requests report failure.
    using share_relay = boost::function<void(const std::list<core_share_event>&)>;
    using auth_relay = boost::function<void(const std::list<core_auth_event>&)>;
    using listing_relay = boost::function<void(int result, const directory_contents* contents,
                                               const util::path& p)>;
    void share_path(const util::path& p, std::shared_ptr<share_relay> relay);
    void unshare_path(const util::path& p, std::shared_ptr<share_relay> relay);
    void request_oauth_token(const std::string& login, const std::string& password,
                             std::shared_ptr<auth_relay> relay);
    // The remote listing job; its identifier.
    int list_directory(const util::path& p, listing_relay relay, bool index_only);
    void exclude_add_url(const std::string& url, bool flag);

    // The user-information requests asked for (least form of the account layer).
    struct userinfo_get {
        std::string url;
        int timeout_ms;
    };
    std::list<userinfo_get> userinfo_gets() {
        boost::mutex::scoped_lock lock(mutex_);
        return userinfo_gets_;
    }

protected:
    // Services of the layers above.
    std::shared_ptr<detail::rest_api_stub>
    make_rest_api_stub(const boost::shared_ptr<http_client>& client,
                       const std::string& token) override;
    std::shared_ptr<detail::reporter>
    make_reporter_impl(const std::shared_ptr<detail::rest_api_stub>& stub,
                       std::ostream& log) override;
    std::shared_ptr<detail::disk_info>
    make_disk_info(const std::shared_ptr<detail::rest_api_stub>& stub,
                   boost::asio::io_service& io) override;
    std::shared_ptr<detail::restore_db>
    make_restore_db(const std::shared_ptr<detail::rest_api_stub>& stub, boost::asio::io_service& io,
                    std::ostream& log) override;
    std::shared_ptr<detail::restore_uploader>
    make_restore_uploader(boost::asio::io_service& io, const boost::shared_ptr<http_client>& client,
                          const std::string& token, std::ostream& log) override;
    std::shared_ptr<activity_logger_impl>
    make_activity_logger(boost::asio::io_service& io, const util::path& storage,
                         const std::string& uid, const std::string& version,
                         const std::string& installation_id,
                         const activity_connection_settings& connection,
                         const http::tls_setup_function& tls_setup) override;
    std::shared_ptr<file_tree_hasher> make_file_tree_hasher(boost::asio::io_service& io) override;

    // Local changes, index, transfers.
    bool make_local_directories(const util::path& p) override;
    void clear_idle_tables() override;
    void retry_error_items() override;
    void save_recent_files() override;
    void load_recent_files() override;
    void clear_run_tables() override;

    // --- least forms of what the index actions ask of the layers above ---
    // Each records one line in the stand-in calls.
    std::string queue_link_propfind_task(const util::path& p) override;
    std::string queue_link_proppatch_task(const util::path& p, const std::string& target,
                                          const util::sha256& local_sha) override;
    std::string symlink_aliased_path(const util::path& p) override;
    std::string absolute_local_path(const std::string& target) override;
    std::string make_symlink_alias(const std::string& area, const std::string& target) override;
    void boost_upload_task_priority(const util::path& p, const std::string& share_key) override;
    void boost_digest_task_priority(const util::path& p, const std::string& share_key) override;
    void retry_uploads_fitting(std::uint64_t available) override;
    // --- end of the index actions' least forms ---

    // Account, WebDAV, push, client services.
    void stop_auth_and_wait() override;
    void start_userinfo_get(const std::string& url, int timeout_ms, bool flag) override;
    void post_notifications_count_request(bool flag) override;
    void stop_userinfo_and_wait() override;
    void stop_distrib_requests_and_wait() override;
    void stop_distrib_requests_and_wait_2() override;
    void schedule_trash_poll(int reason) override;
    void start_push_channel() override;
    void stop_push_channel() override;

    // Task engine: least forms of the later layers' work that the engine
    // asks for; each call is recorded as one line for the tests.
    item_id special_item_id(int kind) override;
    void clear_listing_marks(const util::path& p, bool subtree) override;
    void report_share_result(const util::path& p, const std::shared_ptr<task>& t,
                             int status) override;
    void report_unshare_result(const util::path& p, const std::shared_ptr<task>& t,
                               int status) override;
    void report_share_query_result(const util::path& p, const std::shared_ptr<task>& t, int status,
                                   const std::string& link) override;
    bool photostream_folder_usable() override;

    // REST, WebDAV and data-sync: least forms. The cloud operations fetch
    // "/v1/disk/operations" once per update; the quota and trash PROPFINDs
    // read the few figures they report; the configuration is the public
    // database's snapshot, taken whole.
    std::shared_ptr<detail::cloud_operations>
    make_cloud_operations(const boost::shared_ptr<http_client>& client, const std::string& token,
                          boost::asio::io_service& io, std::ostream& log) override;
    void trash_query_request() override;
    std::shared_ptr<detail::disk_config_manager>
    make_disk_config_manager(const std::string& token) override;
    void apply_remote_config(int code, const std::shared_ptr<velbox_config>& config,
                             const config_completion& completion) override;

private:
    // One Depth-0 PROPFIND whose multistatus (at most 64 KiB) is read whole;
    // `done` runs with the core mutex held, with the status (0 when the
    // exchange failed), the body and whether the connection must close.
    using propfind_done = std::function<void(int status, const std::string& body, bool close)>;
    void standin_propfind(const std::shared_ptr<stream_request>& stream, const std::string& url,
                          propfind_done done);
    void send_quota_propfind();

public:
    // The engine's calls into the least forms above, one line each; read
    // with the core mutex held.
    const std::vector<std::string>& standin_calls() const { return standin_calls_; }
    // What photostream_folder_usable answers.
    void set_photostream_usable(bool usable) { photostream_usable_ = usable; }

private:
    // --- d16: the problem reporter's POST (until the restore layer exists) ---
    friend class download_problem_poster;
    void post_download_problem(const download_problem& problem);
    // --- end of d16 ---

private:
    std::vector<std::string> standin_calls_;
    bool photostream_usable_ = false;

private:
    std::list<userinfo_get> userinfo_gets_;
    // Held for the layers not built yet, which take them over with their
    // own element types.
    std::vector<std::string> index_calls_;
    // Special folders and the trees of the local side.
    std::map<std::string, util::path> special_folder_files_;
    std::shared_ptr<void> special_writer_;
    struct {
        std::string text;
        void* pointer = nullptr;
    } special_state_;
    bool index_flag_ = false;
    bool monitor_flag_ = true;
    std::map<std::uint64_t, util::path> uploads_waiting_for_space_;
    std::map<std::string, util::path> monitor_roots_;
    util::path monitor_path_, monitor_second_path_;
    std::list<std::function<void()>> deferred_actions_;
    std::shared_ptr<void> deltas_;
    // Account, connection test, distribution and purge requests.
    std::shared_ptr<void> auth_request_, auth_state_;
    boost::mutex auth_mutex_;
    std::map<std::uint64_t, std::function<void()>> device_code_waiters_;
    struct {
        void* first = nullptr;
        void* second = nullptr;
        std::uint64_t a = 0, b = 0;
    } device_code_state_;
    std::map<std::uint64_t, std::function<void()>> userinfo_waiters_;
    std::shared_ptr<void> userinfo_request_;
    std::array<std::pair<std::shared_ptr<void>, std::weak_ptr<void>>, 3> connection_test_;
    std::map<std::uint64_t, std::shared_ptr<void>> distrib_requests_;
    std::map<std::uint64_t, std::function<void()>> distrib_waiters_;
    // Photos and push.
    std::map<std::string, util::path> photo_candidates_;
    std::shared_ptr<void> push_handler_;
    std::shared_ptr<void> notifications_request_;
};

} // namespace velbox::core::detail
