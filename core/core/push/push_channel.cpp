// Starting and stopping the push channel with the core's settings, and what a
// connection change does to the core.
#include "core/core/push/push_handler.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <openssl/x509_vfy.h>

namespace velbox::core::detail {

namespace {
constexpr std::int64_t least_reconnect_delay = 60;
constexpr std::int64_t proxy_timeout_ms = 60000;
constexpr int push_connected_code = 5038;
constexpr int push_direct_lost_code = 5039;
constexpr int push_proxy_lost_code = 5040;
} // namespace

push_side::push_side() = default;

push_side::~push_side() {
    // The channel must not report into a core that is going.
    if (pusher_)
        pusher_->stop();
    pusher_.reset();
    push_handler_.reset();
}

bool push_side::index_loaded() const {
    // Installing a read or fetched index allows incremental state writes;
    // resetting the index ends that.
    return trinity_.is_incremental_allowed();
}

websock::push_channel_settings push_side::push_settings() {
    websock::push_channel_settings s;
    s.endpoint = settings_.push_subscribe_url;
    s.application_id = client_id_;
    boost::weak_ptr<push_side> weak = self_as<push_side>();
    s.prepare_tls = [weak](SSL* stream) {
        auto core = weak.lock();
        if (!core)
            throw boost::system::system_error(
                make_error_code(boost::system::errc::operation_canceled), "core gone");
        core->install_trust_store(stream);
    };
    // The core's task clock: tests step the channel's timers with it.
    s.clock.now = [weak] {
        const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        if (auto core = weak.lock())
            return core->task_now() - epoch;
        return boost::posix_time::microsec_clock::universal_time() - epoch;
    };
    // Task timers fire on the pool; a connection's watchdog is handed on to
    // the connection's own client thread.
    s.clock.arm = websock::hand_on_expiry(
        pool_.get_io_service(),
        [weak](websock::push_clock::duration after, std::function<void()> h) -> std::shared_ptr<void> {
            if (auto core = weak.lock())
                return core->arm_at(core->task_now() + after, std::move(h));
            return nullptr;
        });
    return s;
}

void push_side::start_push_channel() {
    if (!can_work() || !network_enabled_ || !index_loaded())
        return;
    // Until the channel connects, the server's changes come by polling.
    if (!index_poll_timer_)
        arm_index_poll();
    if (token_.empty()) {
        log_ << "Zirra cannot start because oauth_token is empty" << std::endl;
        return;
    }
    if (uid_.empty()) {
        log_ << "Zirra cannot start because uid is empty" << std::endl;
        return;
    }
    if (session_id_.empty()) {
        log_ << "Zirra cannot start because zirra_id is empty" << std::endl;
        return;
    }
    auto handler = make_push_notification_handler(this);
    // The old handler goes once its channel has stopped: a report in flight
    // on the channel's thread must not be the one that lets it go there.
    auto previous_handler = std::exchange(push_handler_, handler);
    if (pusher_)
        pusher_->stop();
    previous_handler.reset();

    std::optional<websock::push_proxy_settings> proxy;
    if (!proxy_host_.empty() &&
        (boost::iequals(proxy_kind_, "connect") || boost::iequals(proxy_kind_, "https") ||
         boost::iequals(proxy_kind_, "http"))) {
        std::string url = "http://" + proxy_host_;
        if (proxy_port_ != 0)
            url += ":" + std::to_string(proxy_port_);
        proxy = websock::push_proxy_settings{url, proxy_user_, proxy_password_, proxy_timeout_ms};
    }
    // The core's certificate policy and pins; a weak reference, so that the
    // channel never keeps the core alive (without it every peer is refused).
    boost::weak_ptr<push_side> weak = self_as<push_side>();
    websock::push_verify_function verify = [weak](bool preverified,
                                                  boost::asio::ssl::verify_context& ctx) {
        if (auto core = weak.lock())
            return core->verify_certificate(preverified, ctx);
        X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_CERT_UNTRUSTED);
        return false;
    };
    auto previous = std::move(pusher_);
    pusher_ = websock::make_reconnectable_disk_pusher(
        pool_.get_io_service(), token_, handler, uid_, session_id_, std::move(verify),
        least_reconnect_delay, push_max_reconnect_delay_, std::move(proxy), push_settings());
    // Its client thread never takes the core mutex: waiting for it here is safe.
    previous.reset();
    log_ << "Zirra connecting server" << std::endl;
}

void push_side::stop_push_channel() {
    if (pusher_)
        pusher_->stop();
    pusher_.reset();
    push_handler_.reset();
    // Nothing is polled while the core cannot work or has no network. The
    // re-check ends with a reported loss, not here.
    index_poll_timer_.reset();
}

void push_side::on_push_connection_changed(bool connected) {
    if (connected) {
        update_restore_db();
        if (auto info = disk_info()) {
            const auto enabled = info->unlimited_autoupload_enabled();
            if (enabled && *enabled) {
                report_unlimited_autoupload();
            } else {
                // The completion takes the core mutex, held here: it runs on
                // the pool even when the answer is there at once.
                boost::weak_ptr<push_side> weak = self_as<push_side>();
                info->update([weak, token = token_](const std::shared_ptr<detail::disk_info>& i) {
                    if (auto core = weak.lock())
                        core->pool_.get_io_service().post([weak, token, i] {
                            core_base::on_disk_info_loaded(weak, i, token);
                        });
                });
            }
        }
        arm_push_recheck();
        index_poll_timer_.reset();
    } else {
        push_recheck_timer_.reset();
        // The first remote index cannot wait for a channel that may never
        // connect: without it nothing syncs.
        if (!remote_index_ready_ && can_work()) {
            duration now = boost::posix_time::seconds(0);
            queue_index_request(std::string(), true, now);
        }
        if (!index_poll_timer_)
            arm_index_poll();
    }
    if (push_connect_code_ != push_connected_code)
        push_connect_code_ = connected             ? push_connected_code
                             : proxy_kind_.empty() ? push_direct_lost_code
                                                   : push_proxy_lost_code;
}

void push_side::arm_every(std::shared_ptr<void> push_side::*timer, duration interval,
                          void (push_side::*step)()) {
    // The slot is the timer's identity: a wait whose slot has been replaced
    // or dropped does nothing.
    auto slot = std::make_shared<std::shared_ptr<void>>();
    std::weak_ptr<std::shared_ptr<void>> weak_slot = slot;
    boost::weak_ptr<push_side> weak = self_as<push_side>();
    *slot = arm_at(task_now() + interval, [weak, weak_slot, timer, interval, step] {
        auto core = weak.lock();
        if (!core)
            return;
        boost::mutex::scoped_lock lock(core->mutex_);
        auto s = weak_slot.lock();
        if (!s || (*core).*timer != s)
            return;
        ((*core).*step)();
        core->arm_every(timer, interval, step);
    });
    this->*timer = slot;
}

void push_side::arm_push_recheck() {
    arm_every(&push_side::push_recheck_timer_, timers_.push_recheck, &push_side::reduce_paths);
}

void push_side::poll_index() {
    if (can_work()) {
        duration now = boost::posix_time::seconds(0);
        queue_index_request(std::string(), true, now);
    }
}

void push_side::arm_index_poll() {
    arm_every(&push_side::index_poll_timer_, timers_.index_poll, &push_side::poll_index);
}

} // namespace velbox::core::detail
