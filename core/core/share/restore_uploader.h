// The restore uploader: uploads the file contents the restore database
// lists, one at a time. It asks the REST API for an upload link, sends the
// local file there, resumes a transfer that was cut off, parks uploads that
// failed for a transport reason for five minutes, and gives up on one after
// its 21st start. Its only outward signs are activity codes.
#pragma once

#include "core/core/base/core_services.h"
#include "core/core/share/rest_api.h"

#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velbox::core::detail {

struct restore_uploader_options {
    // The link requests' API (base URL) and the clock of the retry wait.
    rest_api_options rest;
    // Hosts that get the Authorization header on a transfer or probe: each
    // entry matches itself and its subdomains. An upload link may name any
    // host, and the token is not for every one of them.
    std::vector<std::string> authorization_domains = {"orvenna.com"};
    boost::posix_time::time_duration retry_wait = boost::posix_time::seconds(300);
};

class restore_uploader_impl : public restore_uploader,
                              public std::enable_shared_from_this<restore_uploader_impl> {
public:
    // An upload is started at most this many times.
    static constexpr std::uint64_t most_starts = 21;

    restore_uploader_impl(boost::asio::io_service& io, boost::shared_ptr<http_client> client,
                          std::string token, std::ostream& log, restore_uploader_options options);
    ~restore_uploader_impl() override;

    void drop_unlinked() override;
    void upload(const util::path& file, const std::string& md5, const std::string& sha256,
                std::uint64_t size) override;
    void resume() override;
    void pause() override;
    std::vector<int> take_activity_codes() override;

    struct restore_upload_context {
        util::path path;
        std::string md5;
        std::string sha256;
        std::uint64_t size = 0;
        std::string method;
        std::string href;
        std::uint64_t attempts = 0;
        std::uint64_t id = 0;
    };
    using context_ptr = std::shared_ptr<restore_upload_context>;

private:
    using response_ptr = boost::shared_ptr<generic_response_info>;

    void start_next();
    void request_upload_link(const context_ptr& ctx);
    void on_url_received(const context_ptr& ctx, const rest_api_result& result,
                         const boost::property_tree::ptree& reply);
    void upload_file(const context_ptr& ctx, std::uint64_t offset);
    void on_file_uploaded(const context_ptr& ctx, const boost::system::error_code& ec,
                          const response_ptr& response);
    void check_uploaded_part(const context_ptr& ctx);
    void on_unfinished_chunk_info(const context_ptr& ctx, const boost::system::error_code& ec,
                                  const response_ptr& response);
    void finish_upload(const context_ptr& ctx);
    void fail_upload(const context_ptr& ctx, bool retry);
    void on_retry_timer();
    // Sends a transfer or probe to the context's href.
    void send_to_href(const context_ptr& ctx, const std::string& method, bool transfer,
                      std::uint64_t offset,
                      void (restore_uploader_impl::*handler)(const context_ptr&,
                                                             const boost::system::error_code&,
                                                             const response_ptr&));
    bool may_authorize(const std::string& url) const;

    boost::recursive_mutex mutex_;
    bool paused_ = false;
    boost::asio::io_service& io_service_;
    std::shared_ptr<void> retry_timer_;
    std::map<std::string, context_ptr> queue_;
    std::map<std::string, context_ptr> retry_set_;
    std::string current_key_;
    boost::shared_ptr<http_client> client_;
    std::string token_;
    std::shared_ptr<rest_api_stub> stub_;
    std::map<std::uint64_t, boost::shared_ptr<request_canceller>> pending_;
    std::uint64_t last_id_ = 0;
    // Its requests' log name: the HTTP client writes their lines to the
    // core log; the uploader writes none of its own.
    const std::string topic_ = "REST_UPLOAD";
    std::vector<int> activity_codes_;
    const restore_uploader_options options_;
};

std::shared_ptr<restore_uploader>
make_restore_uploader(boost::asio::io_service& io, const boost::shared_ptr<http_client>& client,
                      const std::string& token, std::ostream& log,
                      const restore_uploader_options& options = {});

} // namespace velbox::core::detail
