// The problem reporter: tells the cloud REST API about a remote file that
// the core failed to download correctly, after looking the file up so that
// the report carries the server's resource id and false alarms (the server
// now holds exactly what was downloaded) are dropped.
#pragma once

#include "core/core/base/core_services.h"
#include "core/core/base/rest_services.h"

#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace velbox::core::detail {

class reporter_impl : public reporter, public std::enable_shared_from_this<reporter_impl> {
public:
    reporter_impl(std::shared_ptr<rest_api_stub> stub, std::ostream& log);

    void report(int kind, const std::string& path, const std::string& resource_id,
                const std::string& file_revision, const std::string& disk_revision,
                const std::string& local_md5, const std::string& local_sha256,
                std::optional<std::uint64_t> local_size, const std::string& remote_md5,
                const std::string& remote_sha256,
                std::optional<std::uint64_t> remote_size) override;

    struct report_context {
        std::uint64_t id = 0;
        std::int32_t kind = 0;
        std::string path;
        std::string resource_id;
        std::string file_revision;
        std::string disk_revision;
        std::string local_md5;
        std::string local_sha256;
        std::optional<std::uint64_t> local_size;
        std::string remote_md5;
        std::string remote_sha256;
        std::optional<std::uint64_t> remote_size;
    };
    using context_ptr = std::shared_ptr<report_context>;
    using tree = boost::property_tree::ptree;

private:
    void request_file_info(const context_ptr& ctx);
    void on_file_info(const context_ptr& ctx, const rest_api_result& result, const tree& reply);
    void send_report(const context_ptr& ctx);
    void on_report(const context_ptr& ctx, const rest_api_result& result, const tree& reply);
    void log_failure(const char* label, const report_context& ctx, const rest_api_result& result);
    // Sends through the stub with `handler` bound weakly to this reporter.
    void send(const context_ptr& ctx, const std::string& path, const std::string& method,
              const util::query_parameters& query,
              void (reporter_impl::*handler)(const context_ptr&, const rest_api_result&,
                                             const tree&));

    boost::recursive_mutex mutex_;
    std::shared_ptr<rest_api_stub> stub_;
    std::map<std::uint64_t, boost::shared_ptr<request_canceller>> pending_;
    std::uint64_t last_id_ = 0;
    const std::string topic_ = "REPORTER";
    std::ostream* log_;
};

// The report path's last segment of a kind ("download_file_404",
// "download_digest_404", "hash_conflict", "hash_conflict_on_delta_update");
// empty for any other kind.
std::string report_kind_text(int kind);

std::shared_ptr<reporter> make_reporter(const std::shared_ptr<rest_api_stub>& stub,
                                        std::ostream& log);

} // namespace velbox::core::detail
