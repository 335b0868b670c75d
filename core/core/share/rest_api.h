// The client of the cloud REST API: requests with the client's
// authorisation, JSON replies read into property trees and sorted into
// results, re-sends after 429 replies, and the "disk:/" names of the API.
#pragma once

#include "core/core/base/rest_services.h"
#include "core/http/http_client.h"
#include "core/util/uri.h"

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velbox::core::detail {

// The UTC clock of the REST objects and the waits that run on it; tests
// put a manual clock here.
struct rest_clock {
    using ptime = boost::posix_time::ptime;
    // Runs `h` once on `io` at `at`, unless the returned handle went first.
    using arm_function = std::function<std::shared_ptr<void>(boost::asio::io_service& io, ptime at,
                                                             std::function<void()> h)>;
    std::function<ptime()> now_function;
    arm_function arm_function_;

    ptime now() const;
    std::shared_ptr<void> arm(boost::asio::io_service& io, ptime at, std::function<void()> h) const;
};

struct rest_api_options {
    // Scheme and host of the API, without a path or a trailing "/".
    std::string base_url = "https://cloud-api.orvenna.com";
    rest_clock clock;
};

class rest_api_stub_impl : public rest_api_stub,
                           public std::enable_shared_from_this<rest_api_stub_impl> {
public:
    // How many replies with 429 one call takes before the last one is its
    // answer; each of the others is sent again at once.
    static constexpr std::uint64_t most_sends = 100;

    rest_api_stub_impl(boost::shared_ptr<http_client> client, std::string token,
                       boost::asio::io_service& io, rest_api_options options);

    boost::shared_ptr<request_canceller> send(const std::string& path, const std::string& method,
                                              const util::query_parameters& query,
                                              const handler_type& handler,
                                              const std::string& log_tag, const std::string& body,
                                              bool retry_on_too_many_requests) override;
    const std::string& token() const override { return token_; }
    const boost::shared_ptr<http_client>& client() const override { return client_; }
    const std::string& base_url() const override { return options_.base_url; }

    struct rest_api_context {
        std::string path;
        std::string method;
        util::query_parameters query;
        handler_type handler;
        std::uint64_t retry_count = 0;
        boost::shared_ptr<request_canceller> canceller;
        std::string body;
        bool retry_on_too_many_requests = false;
        std::string log_tag;

        // Guards `canceller` while it is set and the flag below; the
        // canceller's action takes it too.
        std::recursive_mutex mutex;
        bool delivered = false;
    };

private:
    void do_send(const std::shared_ptr<rest_api_context>& ctx);
    static void on_reply(const std::weak_ptr<rest_api_stub_impl>& weak,
                         const boost::system::error_code& ec,
                         const boost::shared_ptr<generic_response_info>& response,
                         const std::shared_ptr<rest_api_context>& ctx);
    static void deliver(const std::shared_ptr<rest_api_context>& ctx, const rest_api_result& r,
                        const boost::property_tree::ptree& tree);

    const boost::shared_ptr<http_client> client_;
    const std::string token_;
    boost::asio::io_service& io_service_;
    const rest_api_options options_;
};

// A new stub over the client and the token; neither is checked.
std::shared_ptr<rest_api_stub> make_rest_api_stub(const boost::shared_ptr<http_client>& client,
                                                  const std::string& token,
                                                  boost::asio::io_service& io,
                                                  const rest_api_options& options = {});

// Reads a JSON text into the tree; false, and an empty tree, when it is not
// JSON or nests deeper than any reply of the API.
bool read_json_text(const std::string& text, boost::property_tree::ptree& tree);

// The API's name of an account path: "disk:/a" for "a", "/a" and "disk:/a".
std::string to_disk_path(const std::string& path);
// The account path of an API name: "a/b" for "disk:/a/b"; other texts
// unchanged.
std::string from_disk_path(const std::string& path);

} // namespace velbox::core::detail
