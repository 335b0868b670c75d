// The tracker of the server's background operations: the list from
// "/v1/disk/operations", the resource type of each new operation, the
// status link of each operation that has left the list, and the answer to
// the index whether an unfinished operation touches a path.
#pragma once

#include "core/core/base/rest_services.h"
#include "core/core/share/rest_api.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velbox::core::detail {

// "op_move, in-progress, method=GET, src="a", dst="b", id="…"": the form of
// every log line about an operation.
std::string operation_text(const operation_info& op);

struct cloud_operations_options {
    rest_api_options rest;
    // Lists are fetched at least this far apart (whole seconds count) ...
    boost::posix_time::time_duration spacing = boost::posix_time::seconds(5);
    // ... and this often while anything is tracked.
    boost::posix_time::time_duration period = boost::posix_time::seconds(300);
};

class cloud_operations_impl : public cloud_operations,
                              public std::enable_shared_from_this<cloud_operations_impl> {
    friend struct rest_test_access;

public:
    cloud_operations_impl(boost::shared_ptr<http_client> client, std::string token,
                          boost::asio::io_service& io, std::ostream& log,
                          cloud_operations_options options);
    ~cloud_operations_impl() override;

    void add(operation_info& op) override;
    std::vector<operation_info> operations_on(const std::string& path) override;
    bool has_operations_on(const std::string& path) override;
    std::string request_update(update_handler done) override;
    void cancel_update(const std::string& key) override;
    void on_operation_status(const boost::system::error_code& ec, const std::string& id) override;
    void republish() override;
    void stop() override;

    struct update_context {
        update_handler done;
        std::string key; // empty for the periodic updates
        // In flight: the list under "", each status request under its id.
        std::map<std::string, boost::shared_ptr<request_canceller>> pending;
    };
    using context_ptr = std::shared_ptr<update_context>;

private:
    bool request_operations(const context_ptr& ctx);
    bool schedule_update(boost::posix_time::time_duration wait, const context_ptr& ctx);
    void arm_timer(boost::posix_time::time_duration wait, const context_ptr& ctx);
    void on_update_timer(std::uint64_t generation, const context_ptr& ctx);
    // Ends an update that waited on the timer whose wait was dropped.
    void abort_wait();
    void on_request_operations(const rest_api_result& r, const boost::property_tree::ptree& reply,
                               const context_ptr& ctx);
    bool request_operation_status(operation_info& op, const context_ptr& ctx);
    void on_operation_status(const boost::system::error_code& ec,
                             const boost::shared_ptr<generic_response_info>& response,
                             const std::string& id, const context_ptr& ctx);
    void request_resource_type(const operation_info& op, bool use_source);
    void on_resource_type(const rest_api_result& r, const boost::property_tree::ptree& reply,
                          operation_info op, bool use_source);
    // The update is over: its key leaves the table and `done` is posted.
    void finish_update(const context_ptr& ctx, bool success);
    void post_done(const context_ptr& ctx, bool success);
    // Whether the status link may carry the token: https on the API's host
    // and port.
    bool is_api_origin(const std::string& url) const;
    void store(const operation_info& op);
    void erase(const std::string& id);
    template <class F>
    void visit_operations_on(const std::string& path, F f);
    void log_line(const std::string& text);

    boost::recursive_mutex mutex_;
    boost::shared_ptr<http_client> client_;
    std::shared_ptr<rest_api_stub> rest_;
    std::string token_;
    // The one timer: its wait, when to, the update waiting on it, and a
    // number that tells a stale wakeup from the current one.
    struct timer_state {
        std::shared_ptr<void> wait;
        boost::posix_time::ptime expiry;
        context_ptr context;
        std::uint64_t generation = 0;
    };
    std::unique_ptr<timer_state> timer_;
    boost::posix_time::ptime last_list_request_;
    std::map<std::string, operation_info> operations_;
    // The table's operations by their source and destination, each in the
    // "disk:/" form less that prefix, so that a question about a path costs
    // its depth, not the table's size.
    struct path_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view p) const {
            return std::hash<std::string_view>()(p);
        }
    };
    std::unordered_map<std::string, std::vector<const operation_info*>, path_hash, std::equal_to<>>
        by_path_;
    bool list_in_flight_ = false;
    bool stopped_ = false;
    std::ostream& log_;
    std::map<std::string, context_ptr> updates_;
    boost::asio::io_service& io_service_;
    const std::string tag_ = "OPERATIONS";
    const cloud_operations_options options_;
};

// Empty without a client or a token.
std::shared_ptr<cloud_operations>
make_cloud_operations(const boost::shared_ptr<http_client>& client, const std::string& token,
                      boost::asio::io_service& io, std::ostream& log,
                      const cloud_operations_options& options = {});

} // namespace velbox::core::detail
