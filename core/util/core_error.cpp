#include "core/util/core_error.h"

#include <boost/lexical_cast.hpp>

namespace velbox::core {

const char* core_error_category::name() const noexcept {
    return "core_event::error_type";
}

std::string core_error_category::message(int value) const {
    // lexical_cast writes the number as the global locale groups digits.
    return "core_event::error_type error #" + boost::lexical_cast<std::string>(value);
}

const boost::system::error_category& core_error_category_instance() {
    static const core_error_category instance;
    return instance;
}

boost::system::error_code make_error_code(core_event::error_type value) {
    return boost::system::error_code(static_cast<int>(value), core_error_category_instance());
}

} // namespace velbox::core
