#include "core/core/base/core_base.h"

#include "core/util/uri.h"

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

void core_base::set_oauth_token(const std::string& token) {
    boost::mutex::scoped_lock lock(mutex_);
    token_ = token;
    drop_token_services(token);
}

void core_base::rebuild_user_agent() {}

std::string core_base::url_origin(const std::string& url) {
    return util::uri(url).scheme_authority();
}

void core_base::close_requests() {
    for (auto& [counter, weak] : running_requests_.requests)
        if (auto request = weak.lock())
            request->close();
    running_requests_.requests.clear();
    idle_requests_.clear();
}

} // namespace velbox::core::detail
