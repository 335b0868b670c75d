#pragma once

#include "core/util/uri.h"

#include <string>

namespace velbox::core {

// The core's description of a free-form request, held by shared pointer.
struct generic_request_info {
    std::string method;           // "GET", "POST", ...
    std::string origin;           // scheme and authority of the URL
    std::string path;             // unescaped, beginning with "/"
    util::query_parameters query; // see query_parameters
};

} // namespace velbox::core
