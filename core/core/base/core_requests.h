// The pooled connections and requests in flight of the core.
#pragma once

#include "core/http/http_request.h"
#include "core/http/stream_request.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace velbox::core::detail {

// Scheme, host and port of a pooled connection.
struct request_origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator<(const request_origin& o) const {
        return std::tie(scheme, host, port) < std::tie(o.scheme, o.host, o.port);
    }
};

struct idle_request {
    boost::shared_ptr<http::http_request> request;
    std::shared_ptr<boost::asio::deadline_timer> timer;
};

struct running_request_table {
    std::map<std::uint64_t, boost::weak_ptr<http::http_request>> requests;
    std::uint64_t count = 0;
};

} // namespace velbox::core::detail
