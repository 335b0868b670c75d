#include "core/core/object/generic_request_info.h"
#include "core/core/object/internet_test.h"

#include "core/util/url_encoding.h"

namespace velbox::core {

std::shared_ptr<generic_request_info> generic_request_info::from_url(const std::string& method,
                                                                     const std::string& url) {
    auto r = std::make_shared<generic_request_info>();
    r->method = method;
    // Decoded whole before it is split: an escaped "?" or "/" splits the URL
    // as a plain one would.
    const util::uri u(util::url_decode(url));
    r->origin = u.scheme_authority();
    r->path = u.path.empty() ? "/" : u.path;
    r->query = util::parse_query(u);
    return r;
}

std::shared_ptr<generic_request_info> generic_request_info::from_location(const std::string& method,
                                                                          const std::string& url) {
    auto r = std::make_shared<generic_request_info>();
    r->method = method;
    const util::uri u(url);
    r->origin = u.scheme_authority();
    r->path = u.path.empty() ? "/" : util::url_decode(u.path);
    // Names are sent as they are written (the URL builder does not encode
    // them), so only the values are decoded.
    for (auto& [name, value] : util::parse_query(u)) {
        std::optional<std::string> v;
        if (value)
            v = util::url_decode(*value);
        r->query.emplace(name, std::move(v));
    }
    return r;
}

std::shared_ptr<generic_request_info>
make_generic_request_info(const std::string& method, const std::string& url,
                          const http::header_map& headers, const std::string& body, bool direct) {
    auto r = generic_request_info::from_url(method, url);
    r->headers = headers;
    r->body = body;
    r->bypass_proxy = direct;
    return r;
}

std::shared_ptr<internet_test_context> make_internet_test_context(std::int32_t outstanding,
                                                                  bool direct) {
    auto c = std::make_shared<internet_test_context>();
    c->outstanding = outstanding;
    c->direct = direct;
    return c;
}

void generic_request_cancel::cancel() {
    std::function<void()> close;
    {
        std::lock_guard<std::mutex> l(lock_);
        cancelled_ = true;
        close.swap(close_);
    }
    if (close)
        close();
}

bool generic_request_cancel::attach(std::function<void()> close) {
    std::lock_guard<std::mutex> l(lock_);
    if (cancelled_)
        return false;
    close_ = std::move(close);
    return true;
}

std::string generic_request_info::url() const {
    return util::url_with_query(origin, path, query);
}

} // namespace velbox::core
