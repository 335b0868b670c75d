// The data-sync client's transport over the sync core's own request
// machinery, so that its requests share the core's connections, proxy and
// TLS policy. A template over the core type: the core instantiates it where
// its own type is complete.
#pragma once

#include "core/tablecast/tablecast_manager/tablecast_manager.h"

#include <boost/weak_ptr.hpp>

namespace velbox::tablecast {

// The core's request, built from the client's: method, origin, path, the
// query (absent and empty values kept apart), headers in order, body.
template <class CoreRequest>
std::shared_ptr<CoreRequest> to_core_request(const generic_request_info& r) {
    auto out = std::make_shared<CoreRequest>();
    out->method = r.method;
    out->origin = r.base_url;
    out->path = r.path;
    for (const auto& [name, value] : r.query)
        out->query.emplace(name, value);
    for (const auto& header : r.headers)
        out->headers.insert(out->headers.end(), header);
    out->body = r.body;
    out->bypass_proxy = false;
    return out;
}

template <class Core>
class tablecast_http_client_impl
    : public tablecast_http_client,
      public std::enable_shared_from_this<tablecast_http_client_impl<Core>> {
public:
    // The core is held weakly: a transport that outlives its core (a reader
    // whose next step runs while the core goes) sends nothing.
    explicit tablecast_http_client_impl(Core* core)
        : core_(boost::static_pointer_cast<Core>(core->shared_from_this())) {}

    void send(const std::shared_ptr<generic_request_info>& request, int option,
              completion done) override {
        auto core = core_.lock();
        if (!core)
            return;
        std::weak_ptr<tablecast_http_client_impl> weak = this->shared_from_this();
        typename Core::generic_request_params params;
        // The option asks for the reply's body; a followed redirect drops the
        // credentials.
        params.read_body = option != 0;
        params.redirects_left = 0;
        params.redirect_authorization = 1;
        core->send_generic_request(
            to_core_request<typename Core::generic_request_info>(*request), std::move(params),
            [weak, done = std::move(done)](
                const boost::system::error_code& ec,
                std::shared_ptr<typename Core::generic_response_info> response) {
                on_response(weak, ec, response, done);
            });
    }

    static void on_response(const std::weak_ptr<tablecast_http_client_impl>& weak,
                            const boost::system::error_code& ec,
                            const std::shared_ptr<typename Core::generic_response_info>& response,
                            const completion& done) {
        // A transport released meanwhile drops the completion.
        if (!weak.lock())
            return;
        done(ec, make_tablecast_response_info(response));
    }

private:
    const boost::weak_ptr<Core> core_;
};

template <class Core>
std::shared_ptr<tablecast_http_client> make_tablecast_http_client(Core* core) {
    return std::make_shared<tablecast_http_client_impl<Core>>(core);
}

} // namespace velbox::tablecast
