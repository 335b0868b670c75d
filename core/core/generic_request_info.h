#pragma once

#include <map>
#include <optional>
#include <string>

namespace velbox::core {

// Query parameters of a request: ordered by name; equal names keep their
// insertion order; a parameter without a value is written as its bare name.
using query_parameters = std::multimap<std::string, std::optional<std::string>>;

// The core's description of a free-form request, held by shared pointer.
struct generic_request_info {
    std::string method;     // "GET", "POST", ...
    std::string origin;     // scheme and authority of the URL
    std::string path;       // unescaped, beginning with "/"
    query_parameters query; // see query_parameters
};

} // namespace velbox::core
