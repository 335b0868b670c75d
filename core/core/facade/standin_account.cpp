// Least forms of the account, WebDAV, push and client-service layers.
#include "core/core/facade/core_impl.h"

namespace velbox::core::detail {

void core_impl::stop_auth_and_wait() {}

void core_impl::stop_userinfo_and_wait() {}

void core_impl::start_userinfo_get(const std::string& url, int timeout_ms, bool) {
    userinfo_gets_.push_back(userinfo_get{url, timeout_ms});
}

void core_impl::post_notifications_count_request(bool) {}

void core_impl::share_path(const util::path& p, std::shared_ptr<share_relay> relay) {
    if (relay)
        deliver_events(relay, core_share_event(0, typed_path{p, false}, -1));
}

void core_impl::unshare_path(const util::path& p, std::shared_ptr<share_relay> relay) {
    if (relay)
        deliver_events(relay, core_share_event(2, typed_path{p, false}, -1,
                                               core_share_event::unshare_result_tag{}));
}

void core_impl::request_oauth_token(const std::string&, const std::string&,
                                    std::shared_ptr<auth_relay> relay) {
    if (relay)
        deliver_events(relay, core_auth_event(1));
}

void core_impl::stop_distrib_requests_and_wait() {}

void core_impl::stop_distrib_requests_and_wait_2() {}

void core_impl::start_push_channel() {}

void core_impl::stop_push_channel() {
    if (pusher_)
        pusher_->stop();
    pusher_.reset();
}

} // namespace velbox::core::detail
