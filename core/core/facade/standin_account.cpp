// Least forms of the account, WebDAV, push and client-service layers.
#include "core/core/facade/core_impl.h"

namespace velbox::core::detail {

void core_impl::stop_auth_and_wait() {}

void core_impl::stop_userinfo_and_wait() {}

void core_impl::stop_connection_tests_and_wait() {}

void core_impl::stop_distrib_requests_and_wait() {}

void core_impl::stop_distrib_requests_and_wait_2() {}

void core_impl::stop_purge_requests() {}

void core_impl::schedule_trash_poll(int) {}

void core_impl::start_push_channel() {}

void core_impl::stop_push_channel() {
    if (pusher_)
        pusher_->stop();
    pusher_.reset();
}

} // namespace velbox::core::detail
