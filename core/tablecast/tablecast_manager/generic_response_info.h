// The data-sync client's description of an HTTP reply, and its conversion
// from a reply of the core's request machinery.
#pragma once

#include "core/http/http_message.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velbox::tablecast {

struct generic_response_info {
    std::int64_t status = 0; // 0 is treated like a missing reply
    core::http::header_map headers;
    std::string body;
};

// Status, every header pair in order, and the body of a reply of the core
// (any pointer to a type with those three members); empty for none.
template <class Pointer>
std::shared_ptr<generic_response_info> make_tablecast_response_info(const Pointer& response) {
    if (!response)
        return {};
    auto r = std::make_shared<generic_response_info>();
    r->status = response->status;
    for (const auto& header : response->headers)
        r->headers.insert(r->headers.end(), header);
    r->body = response->body;
    return r;
}

} // namespace velbox::tablecast
