#include "core/push/disk_pusher_impl.h"

#include "core/http/http_request.h"
#include "core/push/websocket_client.h"
#include "core/util/posted_call.h"
#include "core/util/uri.h"
#include "core/util/url_encoding.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace velbox::websock {

namespace {

using boost::posix_time::seconds;

// No frame for this long after the last one ends a connection.
constexpr std::int64_t watchdog_seconds = 120;
// A connection that lived this long counts as a good one: the next wait
// is short again.
constexpr std::int64_t long_lived_seconds = 1680;
constexpr std::int64_t smallest_reconnect_delay = 5;
constexpr std::int64_t least_delay_bound = 60;

std::string service_list(const std::string& application_id) {
    const std::string a = "app_.pub." + application_id;
    return "disk-json,disk-notifier:desktop,tablecast:app_.ext.notifier_notifications_disk,"
           "tablecast:app_.ext.velbox_common,tablecast:app__velbox_config_db_v1,"
           "tablecast-broadcast:" +
           a + "_test_velbox_config_db_v1+" + a + "__velbox_config_db_v1+" + a +
           "_staff_velbox_config_db_v1";
}

// A slot for one armed timer: the handle that keeps the wait, and the
// identity the expiry compares with the owner's current slot.
struct timer_slot {
    std::shared_ptr<void> handle;
};

std::shared_ptr<void> arm_slot(const push_clock& clock, boost::asio::io_service& io,
                               std::int64_t after_seconds,
                               std::function<void(const std::shared_ptr<void>&)> expired) {
    auto slot = std::make_shared<timer_slot>();
    std::weak_ptr<timer_slot> weak = slot;
    slot->handle = clock.arm(io, seconds(after_seconds), [weak, expired] {
        if (auto s = weak.lock())
            expired(s);
    });
    return slot;
}

} // namespace

push_clock system_push_clock() {
    push_clock c;
    c.now = [] {
        return boost::posix_time::microseconds(
            std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    c.arm = [](boost::asio::io_service& io, push_clock::duration after, std::function<void()> h) {
        auto timer = std::make_shared<boost::asio::steady_timer>(io);
        timer->expires_after(std::chrono::microseconds(after.total_microseconds()));
        // Destroying the timer ends the wait with an error: nothing runs then.
        timer->async_wait([h = std::move(h)](const boost::system::error_code& ec) {
            if (!ec)
                h();
        });
        return std::shared_ptr<void>(timer);
    };
    return c;
}

namespace {

// Where a handed-on expiry goes; cleared when the handle is dropped.
struct expiry_target {
    std::mutex mutex;
    boost::asio::io_service* io;
};

struct handed_on_timer {
    std::shared_ptr<expiry_target> target;
    std::shared_ptr<void> timer;
    ~handed_on_timer() {
        // Waits for an expiry being handed on right now: after this, nothing
        // reaches the target service.
        std::lock_guard<std::mutex> l(target->mutex);
        target->io = nullptr;
    }
};

} // namespace

push_clock::arm_function
hand_on_expiry(boost::asio::io_service& timers,
               std::function<std::shared_ptr<void>(push_clock::duration, std::function<void()>)>
                   arm_there) {
    return [&timers, arm_there = std::move(arm_there)](
               boost::asio::io_service& io, push_clock::duration after,
               std::function<void()> h) -> std::shared_ptr<void> {
        if (&io == &timers)
            return arm_there(after, std::move(h));
        auto handle = std::make_shared<handed_on_timer>();
        handle->target = std::make_shared<expiry_target>();
        handle->target->io = &io;
        handle->timer = arm_there(after, [target = handle->target, h = std::move(h)] {
            std::lock_guard<std::mutex> l(target->mutex);
            if (target->io)
                target->io->post(h);
        });
        return handle;
    };
}

std::string subscription_url(const std::string& endpoint, const std::string& token,
                             const std::string& uid, const std::string& session,
                             const std::string& application_id) {
    return endpoint + "?oauth_token=" + util::url_encode(token, "/") +
           "&client=disk_desktop_win&uid=" + util::url_encode(uid, "/") + "&session=" + util::url_encode(session, "/") +
           "&service=" + util::url_encode(service_list(application_id), "/");
}

// --- disk_pusher_impl ----------------------------------------------------------

disk_pusher_impl::disk_pusher_impl(std::string t, std::weak_ptr<subscription_handler> h,
                                   std::string u, std::string s, push_verify_function v,
                                   push_channel_settings cs)
    : token(std::move(t)), verify(std::move(v)), handler(std::move(h)),
      uid(std::move(u)), session(std::move(s)), settings(std::move(cs)) {}

disk_pusher_impl::~disk_pusher_impl() {
    stop();
    watchdog.reset();
    if (thread.joinable()) {
        // The last owner may let go on the client thread itself (a report
        // in progress): that thread cannot wait for itself, it ends alone.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void disk_pusher_impl::set_proxy(std::optional<push_proxy_settings> p) {
    lock_type l(lock);
    proxy = std::move(p);
}

void disk_pusher_impl::start() {
    auto started = std::make_shared<core::posted_call>();
    {
        lock_type l(lock);
        // One connection per object: it is never started again.
        if (client || thread.joinable() || stopping)
            return;
        last_close_code = 0;
        dispatcher = make_push_dispatcher(this);
        std::weak_ptr<disk_pusher_impl> weak = shared_from_this();
        auto with = [weak](auto f) {
            return [weak, f](auto&&... args) {
                if (auto self = weak.lock())
                    (self.get()->*f)(std::forward<decltype(args)>(args)...);
            };
        };
        detail::websocket_events events;
        events.tls_context = [] {
            auto context = core::http::make_tls_context();
            context->set_options(boost::asio::ssl::context::default_workarounds |
                                 boost::asio::ssl::context::single_dh_use);
            return context;
        };
        const std::string host = util::uri(settings.endpoint).host;
        events.tls_stream = [host, verify = verify,
                             prepare = settings.prepare_tls](detail::websocket_tls_stream& tls) {
            namespace ssl = boost::asio::ssl;
            if (auto ec = core::http::set_tls_peer_name(tls.native_handle(), host))
                throw boost::system::system_error(ec);
            tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
            if (prepare)
                prepare(tls.native_handle());
            if (verify) {
                tls.set_verify_callback(verify);
            } else {
                // Without the owner's check nothing is trusted.
                tls.set_verify_callback([](bool, ssl::verify_context& ctx) {
                    X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_CERT_UNTRUSTED);
                    return false;
                });
            }
        };
        events.message = with(&disk_pusher_impl::on_frame);
        events.fail = with(&disk_pusher_impl::on_fail);
        events.close = with(&disk_pusher_impl::on_close);
        client = std::make_shared<detail::websocket_client>(std::move(events));
        thread = std::thread(
            [weak, c = client, started] { run(weak, c, [started] { started->signal(); }); });
    }
    started->wait();
}

void disk_pusher_impl::run(const std::weak_ptr<disk_pusher_impl>& weak,
                           const std::shared_ptr<detail::websocket_client>& client,
                           const std::function<void()>& started) {
    bool connecting = false;
    if (auto self = weak.lock())
        connecting = self->connect_client(*client);
    started();
    const bool completed = connecting ? client->run() : true;
    if (auto self = weak.lock())
        self->on_thread_end(completed);
}

bool disk_pusher_impl::connect_client(detail::websocket_client& c) {
    lock_type l(lock);
    if (stopping)
        return false;
    std::optional<detail::websocket_proxy> via;
    if (proxy)
        via = detail::websocket_proxy{proxy->url, proxy->user, proxy->password, proxy->timeout};
    const bool started = c.connect(subscription_url(settings.endpoint, token, uid, session,
                                                    settings.application_id),
                                   via);
    if (started)
        awaiting_first_frame = true;
    return started;
}

void disk_pusher_impl::on_thread_end(bool run_completed) {
    lock_type l(lock);
    // The connection goes with the client's last owner, the ending thread.
    watchdog.reset();
    client.reset();
    // An end before the first frame (a URL or connection that could not be
    // made, a close, a stop), or a run that an error ended: the owner hears
    // of it, so that the next attempt follows.
    if (!done || !run_completed)
        report_loss(unknown_error, last_close_code);
}

void disk_pusher_impl::wait_for_thread() {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

void disk_pusher_impl::on_frame(const std::string& payload) {
    lock_type l(lock);
    if (stopping)
        return;
    if (awaiting_first_frame) {
        done = true;
        awaiting_first_frame = false;
        if (auto h = handler.lock())
            h->on_connected();
    }
    arm_watchdog(watchdog_seconds);
    // An error here ends the client's run; the thread's end reports it.
    dispatcher->on_message(payload);
}

void disk_pusher_impl::on_fail(int code) {
    lock_type l(lock);
    done = true;
    watchdog.reset();
    note_close_code(code);
    report_loss(network_problem, last_close_code);
}

void disk_pusher_impl::on_close(int code) {
    lock_type l(lock);
    watchdog.reset();
    note_close_code(code);
    report_loss(stopping ? client_unsubscribed : closed_by_server, last_close_code);
}

void disk_pusher_impl::note_close_code(int code) {
    if (code != 0)
        last_close_code = code;
}

void disk_pusher_impl::on_push(const std::shared_ptr<event::push>& p) {
    lock_type l(lock);
    if (auto h = handler.lock())
        h->on_push(p);
}

void disk_pusher_impl::on_message(const std::string& text) {
    lock_type l(lock);
    if (auto h = handler.lock())
        h->on_message(text);
}

void disk_pusher_impl::on_ping(std::int64_t interval) {
    lock_type l(lock);
    // A ping without a usable interval keeps the usual limit.
    if (interval < 0)
        arm_watchdog(watchdog_seconds);
    else
        arm_watchdog(std::min<std::int64_t>(interval, std::numeric_limits<std::int32_t>::max() / 2) *
                     2);
}

void disk_pusher_impl::arm_watchdog(std::int64_t after) {
    if (!client)
        return;
    std::weak_ptr<disk_pusher_impl> weak = shared_from_this();
    watchdog.reset();
    // On the client's own service: its expiry runs on the client thread, as
    // every other event of the connection does. The watchdog is dropped
    // before the client goes (stop, loss, thread end).
    watchdog = arm_slot(settings.clock, client->io_service(), after, [weak](const std::shared_ptr<void>& slot) {
        if (auto self = weak.lock())
            self->on_watchdog(slot);
    });
}

void disk_pusher_impl::on_watchdog(const std::shared_ptr<void>& slot) {
    lock_type l(lock);
    if (slot != watchdog || stopping)
        return;
    stop_locked();
    report_loss(not_connected_in_time, last_close_code);
}

void disk_pusher_impl::stop() {
    lock_type l(lock);
    stop_locked();
}

void disk_pusher_impl::stop_locked() {
    stopping = true;
    if (client) {
        watchdog.reset();
        client->stop();
    }
}

void disk_pusher_impl::report_loss(disconnect_reason reason, int code) {
    if (auto h = handler.lock())
        h->on_disconnected(reason, code);
}

std::shared_ptr<disk_pusher_impl>
make_disk_pusher_impl(const std::string& token, std::weak_ptr<subscription_handler> handler,
                      const std::string& uid, const std::string& session,
                      push_verify_function verify, const push_channel_settings& settings) {
    return std::make_shared<disk_pusher_impl>(token, std::move(handler), uid, session,
                                              std::move(verify), settings);
}

// --- reconnectable_disk_pusher_impl -----------------------------------------

reconnectable_disk_pusher_impl::reconnectable_disk_pusher_impl(
    boost::asio::io_service& io, std::string t, std::weak_ptr<subscription_handler> h,
    std::string u, std::string s, push_verify_function v, std::int64_t min, std::int64_t max,
    std::optional<push_proxy_settings> p, push_channel_settings cs)
    : io_service(io), token(std::move(t)), verify(std::move(v)), handler(std::move(h)),
      uid(std::move(u)), session(std::move(s)), min_delay(std::max(least_delay_bound, min)),
      max_delay(std::max(min_delay, max)), random(cs.seed ? *cs.seed : std::mt19937::default_seed),
      proxy(std::move(p)), settings(std::move(cs)) {}

reconnectable_disk_pusher_impl::~reconnectable_disk_pusher_impl() { stop(); }

void reconnectable_disk_pusher_impl::connect() {
    std::shared_ptr<disk_pusher_impl> next, previous;
    std::optional<push_proxy_settings> next_proxy;
    {
        lock_type l(lock);
        next = make_disk_pusher_impl(token, weak_from_this(), uid, session, verify, settings);
        next_proxy = proxy;
        previous = std::exchange(current, next);
    }
    // The connection's lock is taken outside this one: its thread holds its
    // own lock when it reports to this object (a first frame, a failure), so
    // taking them the other way round here could deadlock. A stop that comes
    // meanwhile has stopped `next`, whose start then does nothing.
    next->set_proxy(std::move(next_proxy));
    next->start();
    // Let go outside the lock: its thread may still need the lock to end.
    if (previous)
        previous->stop();
}

void reconnectable_disk_pusher_impl::stop() {
    std::shared_ptr<disk_pusher_impl> connection;
    std::shared_ptr<void> timer;
    {
        lock_type l(lock);
        timer = std::move(reconnect_timer);
        connection = std::move(current);
    }
    timer.reset();
    if (connection) {
        // Its thread's end is reported while it is still ours, outside the
        // lock (the report takes it).
        connection->stop();
        connection->wait_for_thread();
        connection.reset();
    }
}

void reconnectable_disk_pusher_impl::set_max_reconnect_delay(std::int64_t value) {
    lock_type l(lock);
    if (value >= min_delay)
        max_delay = value;
}

void reconnectable_disk_pusher_impl::on_connected() {
    lock_type l(lock);
    connected_at = settings.clock.now();
    long_mode = false;
    if (auto h = handler.lock())
        h->on_connected();
}

void reconnectable_disk_pusher_impl::on_disconnected(disconnect_reason reason, int code) {
    lock_type l(lock);
    if (reason != client_unsubscribed)
        schedule_reconnect();
    if (auto h = handler.lock())
        h->on_disconnected(reason, code);
}

void reconnectable_disk_pusher_impl::on_push(const std::shared_ptr<event::push>& p) {
    lock_type l(lock);
    if (auto h = handler.lock())
        h->on_push(p);
}

void reconnectable_disk_pusher_impl::on_message(const std::string& text) {
    lock_type l(lock);
    if (auto h = handler.lock())
        h->on_message(text);
}

void reconnectable_disk_pusher_impl::schedule_reconnect() {
    reconnect_timer.reset();
    std::int64_t bound;
    if (long_mode) {
        bound = max_delay;
    } else if (!connected_at ||
               (settings.clock.now() - *connected_at).total_seconds() >= long_lived_seconds) {
        long_mode = false;
        bound = min_delay;
    } else {
        long_mode = true;
        bound = max_delay;
    }
    const std::int64_t delay =
        std::uniform_int_distribution<std::int64_t>(smallest_reconnect_delay, bound)(random);
    last_wait_ = reconnect_wait{bound, delay};
    std::weak_ptr<reconnectable_disk_pusher_impl> weak = weak_from_this();
    reconnect_timer = arm_slot(settings.clock, io_service, delay,
                               [weak](const std::shared_ptr<void>& slot) {
                                   if (auto self = weak.lock())
                                       self->on_reconnect_timer(slot);
                               });
}

void reconnectable_disk_pusher_impl::on_reconnect_timer(const std::shared_ptr<void>& slot) {
    {
        lock_type l(lock);
        if (slot != reconnect_timer)
            return;
        reconnect_timer.reset();
    }
    connect();
}

std::int64_t reconnectable_disk_pusher_impl::min_reconnect_delay() {
    lock_type l(lock);
    return min_delay;
}

std::int64_t reconnectable_disk_pusher_impl::max_reconnect_delay() {
    lock_type l(lock);
    return max_delay;
}

std::optional<reconnectable_disk_pusher_impl::reconnect_wait>
reconnectable_disk_pusher_impl::last_wait() {
    lock_type l(lock);
    return last_wait_;
}

bool reconnectable_disk_pusher_impl::reconnect_pending() {
    lock_type l(lock);
    return reconnect_timer != nullptr;
}

std::shared_ptr<disk_pusher>
make_reconnectable_disk_pusher(boost::asio::io_service& io, const std::string& token,
                               std::weak_ptr<subscription_handler> handler, const std::string& uid,
                               const std::string& session, push_verify_function verify,
                               std::int64_t min_delay, std::int64_t max_delay,
                               std::optional<push_proxy_settings> proxy,
                               push_channel_settings settings) {
    auto channel = std::make_shared<reconnectable_disk_pusher_impl>(
        io, token, std::move(handler), uid, session, std::move(verify), min_delay, max_delay,
        std::move(proxy), std::move(settings));
    channel->connect();
    return channel;
}

} // namespace velbox::websock
