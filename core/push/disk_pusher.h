// The push subscription channel: one secure websocket subscription to the
// push service at a time, reported to the owner's subscription handler, and
// a new one after every loss, following randomised delays.
#pragma once

#include "core/push/subscription_handler.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velbox::websock {

class disk_pusher {
public:
    virtual ~disk_pusher() = default;
    // Ends the current connection and any pending reconnect; reports already
    // on their way to the handler may still arrive.
    virtual void stop() = 0;
    // A new largest reconnect delay in seconds; below the smallest it is ignored.
    virtual void set_max_reconnect_delay(std::int64_t seconds) = 0;
};

// An HTTP proxy that the websocket reaches the service through (CONNECT).
struct push_proxy_settings {
    std::string url; // "http://" host, then ":" port when there is one
    std::string user;
    std::string password;
    std::int64_t timeout = 0; // milliseconds; 0: the library's own
};

// The certificate check of every connection: (preverified, context) -> accept.
using push_verify_function = std::function<bool(bool, boost::asio::ssl::verify_context&)>;

// The clock of the channel's timers (watchdog, reconnect delay) and of the
// age of a connection: only differences of its readings count. `arm` runs
// `h` once on `io`, `after` from now, unless the returned handle was dropped
// first.
struct push_clock {
    using duration = boost::posix_time::time_duration;
    using arm_function = std::function<std::shared_ptr<void>(
        boost::asio::io_service& io, duration after, std::function<void()> h)>;
    std::function<duration()> now;
    arm_function arm;
};
// The steady clock and its timers: a change of the system time moves neither.
push_clock system_push_clock();

// An `arm` for a clock whose timers fire on one service of the owner's
// (`timers`, kept running while the channel lives), given as `arm_there`. A
// timer meant for another service (a connection's watchdog, on the client's
// own) has its expiry handed on to that service; once the handle is dropped
// nothing is handed on, so the service may go with the handle.
push_clock::arm_function
hand_on_expiry(boost::asio::io_service& timers,
               std::function<std::shared_ptr<void>(push_clock::duration, std::function<void()>)>
                   arm_there);

// Where and how the channel subscribes.
struct push_channel_settings {
    // The subscription endpoint: "https://" host [":" port] "/v1/subscribe".
    std::string endpoint;
    // The client's OAuth application id, inside the subscribed databases' names.
    std::string application_id;
    // The owner's trust for a connection's TLS stream (its authorities),
    // applied before the handshake; a boost::system::system_error fails the
    // attempt. Empty: the system's authorities.
    std::function<void(SSL*)> prepare_tls;
    push_clock clock = system_push_clock();
    // Seed of the reconnect delays; none: the generator's standard seed, so
    // that every process draws the same sequence.
    std::optional<std::uint32_t> seed;
};

// The subscription URL: the endpoint, then "?oauth_token=", "&client=",
// "&uid=", "&session=" and "&service=" (the subscribed services). It
// carries the token: it never goes into a log or an error text.
std::string subscription_url(const std::string& endpoint, const std::string& token,
                             const std::string& uid, const std::string& session,
                             const std::string& application_id);

// Starts connecting before it returns. The bounds are seconds, each at
// least 60, the largest at least the smallest.
std::shared_ptr<disk_pusher>
make_reconnectable_disk_pusher(boost::asio::io_service& io, const std::string& token,
                               std::weak_ptr<subscription_handler> handler, const std::string& uid,
                               const std::string& session, push_verify_function verify,
                               std::int64_t min_delay, std::int64_t max_delay,
                               std::optional<push_proxy_settings> proxy,
                               push_channel_settings settings);

} // namespace velbox::websock
