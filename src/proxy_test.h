// The client's two checks that need the service before a daemon runs: the
// proxy test, on a temporary core kept for the life of the process, and the
// query of the account's uid, on a core wrapper of its own.
#pragma once

#include "src/daemon_client.h"
#include "src/event_demux.h"
#include "src/options.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velbox {

// True when the service answered through the proxy (or "auto" found none).
bool test_proxy_connection(const std::string& scheme, const std::string& host, std::uint64_t port,
                           const std::string& login, const std::string& password);

namespace utils {

class proxy_test final : public basic_event_demux {
public:
    proxy_test();
    ~proxy_test();
    proxy_test(const proxy_test&) = delete;
    proxy_test& operator=(const proxy_test&) = delete;

    bool run(std::string scheme, std::string host, std::uint64_t port, std::string login,
             std::string password);

    void on_test_unauthorized(F*) override;
    void on_test_failed(F*) override;
    void on_test_succeeded(F*, const std::string&, const std::string&) override;

    core_facade& facade() { return core_; }

private:
    std::shared_ptr<quiet_promise<bool>> current();
    void use_service_settings();

    std::mutex mutex_;
    std::shared_ptr<quiet_promise<bool>> promise_;
    core_facade core_;
};

// The account's uid for the token that the options name; empty when the
// service gave none.
std::string get_uid_from_token(const options& opts);

} // namespace utils

} // namespace velbox
