#include "core/push/subscription_handler.h"

namespace velbox::websock {

std::string disconnect_reason_name(int reason) {
    switch (reason) {
    case subscription_handler::client_unsubscribed:
        return "client unsubscribed";
    case subscription_handler::network_problem:
        return "network problem";
    case subscription_handler::closed_by_server:
        return "closed by server";
    case subscription_handler::not_connected_in_time:
        return "not connected in time";
    default:
        return "unknown error";
    }
}

} // namespace velbox::websock
