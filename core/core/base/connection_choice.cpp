/*
 * Applies a choice of proxy to the proxy object, the HTTP client and the push channel, and turns
 * the connection in use into activity codes. A recorded tunnel switch makes the code ignore an
 * empty proxy kind for a time. choose_connection expects mutex_ to be held, as
 * configure_connection does for it.
 */
#include "core/core/base/core_base.h"

#include <boost/algorithm/string/predicate.hpp>

namespace velbox::core::detail {

void core_base::configure_connection(const std::string& kind, const std::string& host,
                                     std::uint16_t port, const std::optional<std::string>& user,
                                     const std::optional<std::string>& password) {
    boost::mutex::scoped_lock lock(mutex_);
    choose_connection(kind, host, port, user, password);
}

void core_base::note_tunnel_switch() {
    internet_test_time_ = boost::posix_time::microsec_clock::universal_time();
    tunnel_switch_time_ = steady_now();
}

void core_base::choose_connection(const std::string& kind, const std::string& host,
                                  std::uint16_t port, const std::optional<std::string>& user,
                                  const std::optional<std::string>& password) {
    // An empty kind within the hold-down after a tunnel switch is ignored entirely; a named kind
    // goes through at any time. With a hold of 60 seconds, an empty kind is dropped at 59 and
    // accepted at 60.
    if (kind.empty() && tunnel_switch_time_) {
        const auto hold = std::chrono::microseconds(timers_.proxy_hold_down.total_microseconds());
        if (steady_now() - *tunnel_switch_time_ < hold)
            return;
    }
    internet_test_time_ = internet_test_last_ = boost::posix_time::ptime();
    tunnel_switch_time_.reset();
    proxy_kind_ = kind;
    proxy_host_ = host;
    proxy_port_ = port;
    proxy_user_ = user.value_or(std::string());
    proxy_password_ = password.value_or(std::string());
    // Null keeps an absent credential apart from an empty one, which the stored strings cannot do.
    const std::string* u = user ? &*user : nullptr;
    const std::string* p = password ? &*password : nullptr;
    // The plain forward proxy's own object carries no credentials; the HTTP
    // client's setting below does.
    if (boost::iequals(kind, "http"))
        u = p = nullptr;
    connection_ = http::make_proxy_connection(kind, host, port, u, p);
    if (http_client_)
        http_client_->set_proxy(proxy_kind_, proxy_host_, proxy_port_, &proxy_user_,
                                &proxy_password_);
    start_push_channel();
}

void core_base::report_proxy_activity() {
    if (!activity_logger_)
        return;
    auto report = [this](int code) { activity_logger_->add_activity(std::to_string(code), true); };
    if (push_connect_code_ != 0)
        report(push_connect_code_);
    if (proxy_kind_.empty())
        return;
    // Adds a further code to the kind's own: "https" through the tunnel host with push code 5040
    // gives 5040, 5042, 5054 and 5046.
    const bool reconnecting = push_connect_code_ == 5040;
    if (boost::iequals(proxy_kind_, "connect") || boost::iequals(proxy_kind_, "https")) {
        report(5042);
        if (boost::iequals(proxy_host_, settings_.tunnel_host))
            report(5054);
        if (reconnecting)
            report(5046);
    } else if (boost::iequals(proxy_kind_, "http")) {
        report(5041);
        if (reconnecting)
            report(5045);
    } else if (boost::iequals(proxy_kind_, "socks5")) {
        report(5044);
        if (reconnecting)
            report(5048);
    } else if (boost::iequals(proxy_kind_, "socks4")) {
        report(5043);
        if (reconnecting)
            report(5047);
    }
}

} // namespace velbox::core::detail
