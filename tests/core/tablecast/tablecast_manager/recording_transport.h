// A transport for the data-sync client's tests: it keeps every request and
// its completion, and the test answers them in its own time, as the core's
// request machinery would from another thread.
#pragma once

#include "core/tablecast/tablecast_manager/tablecast_manager.h"

#include <boost/asio/error.hpp>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velbox::tablecast::test {

class recording_transport : public tablecast_http_client {
public:
    struct sent {
        std::shared_ptr<generic_request_info> request;
        int option = 0;
        completion done;
    };

    void send(const std::shared_ptr<generic_request_info>& request, int option,
              completion done) override {
        pending.push_back({request, option, std::move(done)});
        all.push_back(request);
    }

    // Answers the oldest waiting request.
    void answer(std::int64_t status, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto s = take();
        auto r = std::make_shared<generic_response_info>();
        r->status = status;
        for (auto& [name, value] : headers)
            r->headers.emplace(name, value);
        r->body = body;
        s.done(boost::system::error_code(), r);
    }
    void fail(boost::system::error_code ec = boost::asio::error::connection_refused) {
        take().done(ec, nullptr);
    }
    void no_reply() { take().done(boost::system::error_code(), nullptr); }

    std::deque<sent> pending;
    std::vector<std::shared_ptr<generic_request_info>> all;

private:
    sent take() {
        sent s = std::move(pending.front());
        pending.pop_front();
        return s;
    }
};

// Header values of one name, in order.
inline std::vector<std::string> header_values(const generic_request_info& r,
                                              const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.headers)
        if (n == name)
            out.push_back(v);
    return out;
}

} // namespace velbox::tablecast::test
