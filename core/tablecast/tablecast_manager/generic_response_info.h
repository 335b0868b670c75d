// The data-sync client's description of an HTTP reply, and its conversion
// from the core's.
#pragma once

#include "core/http/http_client.h"
#include "core/http/http_message.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace velbox::tablecast {

struct generic_response_info {
    std::int64_t status = 0;
    core::http::header_map headers;
    std::string body;
};

inline boost::shared_ptr<generic_response_info> make_tablecast_response_info(
    const boost::shared_ptr<core::detail::generic_response_info>& response) {
    if (!response)
        return {};
    auto r = boost::make_shared<generic_response_info>();
    r->status = response->status;
    r->headers = response->headers;
    r->body = response->body;
    return r;
}

} // namespace velbox::tablecast
