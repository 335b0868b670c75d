// An errno value as an error code of the system category.
#pragma once

#include <boost/system/error_code.hpp>

namespace velbox::util {

inline boost::system::error_code system_error_code(int e) {
    return {e, boost::system::system_category()};
}

} // namespace velbox::util
