#include "core/core/base/rest_services.h"

namespace velbox::core::detail {

std::string rest_api_result::error_name(int code) {
    switch (code) {
    case success:
        return "success";
    case network_problem:
        return "network problem";
    case non_2xx_status:
        return "non 2xx status";
    case failed_to_parse_json:
        return "failed to parse json";
    default:
        return "(bad error code)";
    }
}

} // namespace velbox::core::detail
