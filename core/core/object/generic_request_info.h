// The core's free-form requests: the request, its options and the response
// (the core names them core_impl::generic_request_info and so on).
#pragma once

#include "core/http/http_message.h"
#include "core/util/path.h"
#include "core/util/uri.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velbox::core {

struct generic_request_info {
    std::string method;           // "GET", "POST", ...
    std::string origin;           // scheme and authority; the pool key of the connection
    std::string path;             // decoded, beginning with "/"
    util::query_parameters query; // decoded names and values, written in key order
    http::header_map headers;
    std::string body;
    // With a proxy configured, go over the core's direct connection.
    bool bypass_proxy = false;

    // A request from one whole URL, percent-decoded before it is split.
    static std::shared_ptr<generic_request_info> from_url(const std::string& method,
                                                          const std::string& url);
    // A request from a server's Location: split first, then each component
    // decoded once, so that an escaped "/", "?" or "%" in the name it gives
    // stays data.
    static std::shared_ptr<generic_request_info> from_location(const std::string& method,
                                                               const std::string& url);
    // The URL that is sent: origin, the path and the query, encoded.
    std::string url() const;
};

// Lets the sender close its free-form exchange from another thread; the
// completion then runs with the failure. A cancel before the exchange starts
// fails it at once.
class generic_request_cancel {
public:
    void cancel();
    // Called when the exchange takes a connection: false when it was
    // cancelled already.
    bool attach(std::function<void()> close);

private:
    std::mutex lock_;
    bool cancelled_ = false;
    std::function<void()> close_;
};

struct generic_request_params {
    bool read_body = true;
    // Not empty: the body goes into this file instead of memory.
    util::path body_file;
    // Redirects (301, 302, 303, 307) that may still be followed; 0 none.
    std::int32_t redirects_left = 0;
    // 1: a followed redirect drops every "Authorization" header (it is
    // dropped anyway when the redirect leaves the origin).
    std::int32_t redirect_authorization = 1;
    // Not empty: closes the exchange on demand.
    std::shared_ptr<generic_request_cancel> cancel = {};
};

struct generic_response_info {
    std::int64_t status = 0; // 0 when none was received
    http::header_map headers;
    std::string body; // when read into memory
};

// Called once, without the core mutex; the response is empty when the
// exchange failed before a response head arrived.
using generic_request_completion =
    std::function<void(const boost::system::error_code&, std::shared_ptr<generic_response_info>)>;

} // namespace velbox::core
