// The callbacks of the push subscription: connection changes, decoded
// pushes, raw notification texts and the server's ping interval.
#pragma once

#include "core/push/push_events.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velbox::websock {

class subscription_handler {
public:
    enum disconnect_reason {
        client_unsubscribed = 0,
        network_problem = 1,
        closed_by_server = 2,
        not_connected_in_time = 3,
        unknown_error = 4,
    };

    virtual ~subscription_handler() = default;
    // The first frame has arrived.
    virtual void on_connected() = 0;
    // The connection ended or failed; the code is the server's close code, 0 when none.
    virtual void on_disconnected(disconnect_reason reason, int remote_close_code) = 0;
    virtual void on_push(const std::shared_ptr<event::push>& p) = 0;
    virtual void on_message(const std::string& text) = 0;
    // The interval of a ping frame in seconds, -1 when it gives none.
    virtual void on_ping(std::int64_t interval) = 0;
};

// "client unsubscribed", "network problem", "closed by server", "not
// connected in time"; "unknown error" for any other value.
std::string disconnect_reason_name(int reason);

} // namespace velbox::websock
