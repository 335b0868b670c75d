// The pooled connections and requests in flight of the core, and the helpers
// of its request headers and bodies.
#pragma once

#include "core/http/http_message.h"
#include "core/http/http_request.h"
#include "core/http/stream_request.h"
#include "core/util/hashes.h"
#include "core/util/uri.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velbox::core::detail {

// The key of a pooled connection: MD5 of scheme, host and port, compared as
// raw bytes; the origin text is only for the log.
struct request_pool_key {
    util::md5 digest;
    std::string origin; // scheme "://" host ":" port
    bool operator<(const request_pool_key& o) const { return digest.compare(o.digest) < 0; }
};

request_pool_key make_request_pool_key(const std::string& url);

struct idle_request {
    boost::shared_ptr<http::http_request> request;
    std::shared_ptr<boost::asio::deadline_timer> timer;
};

// Requests made for a task, by the identity of the connection.
using running_request_table = std::map<boost::weak_ptr<http::http_request>, request_pool_key,
                                       boost::owner_less<boost::weak_ptr<http::http_request>>>;

// Copies the body into bytes to write and adds "Content-Length" unless the
// headers hold one already (any letter case).
std::vector<char> make_request_body(const std::string& body, http::header_map& headers);
// A "Content-Encoding" value that is exactly "gzip" (any letter case).
bool has_gzip_content_encoding(const http::header_map& headers);
// A "Connection" value that is exactly "close" (any letter case).
bool is_connection_close(const http::header_map& headers);
// "<code> - <reason>" for the codes with a reason text, else the code alone.
std::string http_status_text(int status);

// Redirects: the same scheme, host and port (default ports filled in), and a
// Location made absolute against the URL that received it.
bool same_origin(const util::uri& a, const util::uri& b);
std::string resolve_location(const std::string& base, const std::string& location);

} // namespace velbox::core::detail
