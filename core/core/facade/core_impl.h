// The sync core object: the top of the core's layers. It builds the
// services that the layers below ask for (the REST client, the reporter, the
// restore database and uploader, the activity logger, the remote
// configuration's reader), relays listings to its owner and runs the
// photostream jobs with the core's photo history.
#pragma once

#include "core/core/facade/photostream.h"
#include "core/photo/photo_history.h"
#include "core/core/push/push_side.h"

#include <array>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace velbox::core::detail {

class core_impl final : public push_side {
    friend struct core_test_access;
    friend struct photostream_test_access;

public:
    core_impl();
    ~core_impl() override;

    // The relays the facade hands to the layers below.
    using share_relay = share_callback;
    using listing_relay = boost::function<void(int result, const directory_contents* contents,
                                               const util::path& p)>;
    // The remote listing job; its identifier.
    int list_directory(const util::path& p, listing_relay relay, bool index_only);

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

    // What the push handler hands to the restore database.
    void on_restore_db_changed(const std::string& database_id, std::int32_t revision) override;
    void update_restore_db() override;

    // Task engine: whether the photostream folder takes uploads.
    bool photostream_folder_usable() override;

    // REST and data-sync. The cloud operations are the sharing layer's.
    std::shared_ptr<detail::cloud_operations>
    make_cloud_operations(const boost::shared_ptr<http_client>& client, const std::string& token,
                          boost::asio::io_service& io, std::ostream& log) override;

    // The remote configuration: its reader on the core's requests, and the
    // application of what it read.
    std::shared_ptr<tablecast::disk_config_manager>
    make_disk_config_manager(const std::string& token) override;
    void apply_remote_config(int code, const std::shared_ptr<velbox_config>& config,
                             const config_completion& completion,
                             const std::shared_ptr<tablecast::disk_config_manager>& reader) override;

public:
    // --- photostream jobs ---
    // The job id, or 0 when refused (no sync root, stopping) or a duplicate.
    int queue_photo_job(const photo_handler_ptr& handler, const std::string& root);
    // The top photo status and the sums over its entries; each may be null.
    void photo_progress(int* status, std::uint64_t* done, std::uint64_t* total);
    // The folder of the photo temporary copies (".sync/photostream").
    util::path photo_temp_folder();
    // The photo's upload URL.
    std::string photostream_url(const std::string& name);
    // --- end of photostream jobs ---

private:
    // --- photostream jobs ---
    photo_status_index photo_statuses_;
    photo_history& history();
    photo_upload_job* find_photo_job(int id);
    template <class T>
    std::shared_ptr<T> find_photo_task(const std::string& key) {
        return std::dynamic_pointer_cast<T>(find_task(key));
    }
    void photo_status_changed(bool changed);
    void set_photo_status(int id, int status, std::uint64_t total);
    void add_photo_status_total(int id, int status);
    void add_photo_status_done(int id, int status);
    void remove_photo_status(int id, int status);
    void remove_photo_job_status(int id);
    void run_photo_job(int id, const photo_handler_ptr& handler, const std::string& root);
    void on_photo_history_open(const boost::system::error_code& ec, int id);
    void list_photo_source(int id, const photo_handler_ptr& handler, const std::string& root);
    void on_photo_listing(int id, const photo_handler_ptr& handler, const std::string& root,
                          const std::shared_ptr<std::list<photo_listing_item>>& list);
    void start_photo_index(const std::string& key);
    struct photo_index_streams;
    void on_photo_indexed(boost::system::error_code ec, std::uint64_t bytes,
                          const std::string& key, const std::shared_ptr<photo_index_streams>& s);
    bool ensure_photostream_folder();
    void move_photo_copy(int id, const std::string& key, const std::string& name,
                         const std::string& temp, const util::path& local,
                         std::uint64_t bytes, const digest_ptr& d);
    void queue_photo_upload(int id, const std::string& key, const std::string& temp,
                            const util::path& local, const digest_ptr& d);
    void photo_task_done(int id, const std::string& key, int result);
    void drop_photo_task(int id, const std::string& key, int result);
    void finish_photo_task(int id, const std::string& key, int result);
    void finish_photo_task_and_clean(int id, const std::string& key, const util::path& p,
                                     int result);
    void remove_photo_temp_file(const util::path& p);
    bool complete_photo_job(int id, int result);
    void post_photo_completion(const photo_handler_ptr& handler, int result,
                               const std::shared_ptr<std::list<std::string>>& names,
                               std::uint64_t count);
    void release_photo_history_lock(int id);
    void end_photo_job(int id);
    // The transfer.
    using photo_request = std::shared_ptr<stream_request>;
    using photo_headers = std::shared_ptr<http::header_map>;
    using photo_body = std::shared_ptr<std::istream>;
    void start_photo_upload(const std::string& key);
    // The check at the top of every completion: the task, or null when it
    // is no longer running or its job finished (the connection released).
    std::shared_ptr<photo_upload_task> photo_completion_task(const std::string& key,
                                                             const photo_request& request);
    // The check and then the step's outcome: an error (or, for a response,
    // no status) is logged with the step's words and retried in 5 seconds.
    std::shared_ptr<photo_upload_task> photo_step_task(const boost::system::error_code& ec,
                                                       bool answered, const std::string& key,
                                                       const std::string& step,
                                                       const photo_request& request);
    // The same for a response head, which also sees the 401/402/503 rule
    // and retries an error or a missing status.
    std::shared_ptr<photo_upload_task>
    photo_response_task(const boost::system::error_code& ec, std::int64_t status,
                        const std::string& key, const std::string& method,
                        const http::header_map& headers, const std::string& url,
                        const photo_request& request);
    void retry_photo_task(const std::string& key, int seconds);
    void hand_photo_to_network(const std::string& key, const http::header_map& response,
                               const photo_request& request);
    void photo_upload_succeeded(const std::string& key);
    void on_photo_head_sent(const boost::system::error_code& ec, const std::string& key,
                            const photo_request& request);
    void on_photo_head_response(const boost::system::error_code& ec, std::int64_t status,
                                const std::string& key, const photo_headers& headers,
                                const photo_request& request);
    void start_photo_put(const std::string& key, const std::string& local, std::uint64_t offset,
                         const photo_request& request);
    void send_photo_put(const std::string& key, const std::string& url,
                        const photo_headers& headers, const photo_body& body,
                        const photo_request& request);
    void on_photo_put_sent(const boost::system::error_code& ec, const std::string& key,
                           const std::string& url, const photo_headers& headers,
                           const photo_body& body, const photo_request& request);
    void on_photo_put_continue(const boost::system::error_code& ec, std::int64_t status,
                               const std::string& key, const std::string& url,
                               const photo_headers& headers, const photo_body& body,
                               const photo_request& request, const photo_headers& response);
    void on_photo_put_written(const boost::system::error_code& ec, const std::string& key,
                              const std::string& url, const photo_body& body,
                              const photo_request& request);
    void on_photo_put_response(const boost::system::error_code& ec, std::int64_t status,
                               const std::string& key, const std::string& url,
                               const photo_headers& headers, const photo_request& request);
    void read_photo_response_body(const std::string& method, int status, const std::string& key,
                                  const photo_request& request, bool close);
    void on_photo_response_body(const boost::system::error_code& ec, const std::string& method,
                                int status, const std::string& key,
                                const std::shared_ptr<std::string>& body,
                                const photo_request& request, bool close);
    void on_photo_put_progress(std::uint64_t sent, std::uint64_t to_send, std::uint64_t offset,
                               const std::string& name, boost::posix_time::ptime start,
                               const std::string& key, int job);
    // The redirects of one PUT followed so far, and the origin that the
    // credentials belong to, by task key.
    struct photo_put_chain {
        int hops = 0;
        std::string origin;
        photo_headers first;
    };
    std::map<std::string, photo_put_chain> photo_put_chains_;
    // --- end of photostream jobs ---
};

} // namespace velbox::core::detail
