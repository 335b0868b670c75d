#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace velbox::core {

// The core's events. Only the error numbering lives here for now; the event
// kinds and descriptors join it as the core object grows.
struct core_event {
    // The core's own error codes; 0 means no error.
    enum error_type : int {
        no_error = 0,
        disk_low = 7,
    };
};

// The category of the core's own errors, named "core_event::error_type".
class core_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The one process-wide instance, created on first use.
const boost::system::error_category& core_error_category_instance();

// An error code holding `value` in the core's category. Cannot fail.
boost::system::error_code make_error_code(core_event::error_type value);

} // namespace velbox::core
