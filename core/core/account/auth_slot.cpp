// The authorisation slot: at most one authorisation exchange (the token
// POST, then maybe its captcha GET) runs at a time. A newcomer closes the
// connection of the exchange in flight and waits until that exchange has
// reported its end.
#include "core/core/account/account_side.h"

namespace velbox::core::detail {

void account_side::run_after_auth_request(action_ptr action) {
    std::shared_ptr<void> dropped;
    {
        boost::mutex::scoped_lock lock(device_code_mutex_);
        dropped = std::move(device_code_login_);
        device_code_login_.reset();
    }
    // The login goes after its mutex is released: its teardown may want it.
    dropped.reset();
    if (!auth_end_notification_) {
        (*action)();
        return;
    }
    // Waiters run in the order they came.
    auto earlier = std::move(auth_end_notification_);
    auth_end_notification_ = std::make_shared<std::function<void()>>([earlier, action] {
        if (earlier && *earlier)
            (*earlier)();
        (*action)();
    });
    auto request = current_auth_request_.lock();
    current_auth_request_.reset();
    if (request)
        request->close();
}

void account_side::notify_auth_request_end() {
    auto waiting = std::move(auth_end_notification_);
    auth_end_notification_.reset();
    if (waiting)
        (*waiting)();
}

account_side::stream_ptr account_side::claim_auth_slot(const std::string& url) {
    auth_end_notification_ = std::make_shared<std::function<void()>>([] {});
    auto request = util::make_pool_io_object<stream_request, 1>(pool_, acquire_http_request(url));
    current_auth_request_ = request;
    return request;
}

void account_side::stop_auth_and_wait() {
    auto call = std::make_shared<posted_call>();
    {
        boost::mutex::scoped_lock lock(mutex_);
        run_after_auth_request(std::make_shared<std::function<void()>>([call] { call->signal(1); }));
    }
    call->wait();
}

} // namespace velbox::core::detail
