#include "core/core/base/core_base.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace velbox::core::detail {

std::string core_base::new_session_id() {
    static const char digits[] = "0123456789abcdef";
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    std::string text;
    for (unsigned char byte : id) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

void core_base::close_requests() {
    for (auto& [counter, weak] : running_requests_.requests)
        if (auto request = weak.lock())
            request->close();
    running_requests_.requests.clear();
    idle_requests_.clear();
}

} // namespace velbox::core::detail
