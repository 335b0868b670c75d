// The channel's two objects: one connection attempt with the life of its
// connection (disk_pusher_impl), and the object that owners hold, which
// makes one attempt after the other (reconnectable_disk_pusher_impl).
//
// Lock order: a disk_pusher_impl's lock before the reconnectable one's.
// Reports to the owner's handler are made with both held, so the handler
// only hands them on.
#pragma once

#include "core/push/disk_pusher.h"
#include "core/push/push_dispatcher.h"

#include <boost/thread/recursive_mutex.hpp>

#include <random>
#include <thread>

namespace velbox::websock {

namespace detail {
class websocket_client;
}

class disk_pusher_impl : public disk_pusher,
                         public subscription_handler,
                         public std::enable_shared_from_this<disk_pusher_impl> {
public:
    disk_pusher_impl(std::string token,
                     std::weak_ptr<subscription_handler> handler, std::string uid,
                     std::string session, push_verify_function verify,
                     push_channel_settings settings);
    // Stops, then waits for the client thread (unless it is that thread).
    ~disk_pusher_impl() override;

    void set_proxy(std::optional<push_proxy_settings> p);
    // Creates the client and its thread; returns once the thread has started
    // connecting (or has given up).
    void start();
    void stop() override;
    // Waits for the client thread to end (not on that thread itself); its
    // end is reported while the caller keeps this object.
    void wait_for_thread();
    void set_max_reconnect_delay(std::int64_t) override {}

    void on_connected() override {}
    void on_disconnected(disconnect_reason, int) override {}
    void on_push(const std::shared_ptr<event::push>& p) override;
    void on_message(const std::string& text) override;
    void on_ping(std::int64_t interval) override;

private:
    using lock_type = boost::recursive_mutex::scoped_lock;
    static void run(const std::weak_ptr<disk_pusher_impl>& weak,
                    const std::shared_ptr<detail::websocket_client>& client,
                    const std::function<void()>& started);
    bool connect_client(detail::websocket_client& client);
    void on_frame(const std::string& payload);
    void on_fail(int code);
    void on_close(int code);
    void on_thread_end(bool run_completed);
    void on_watchdog(const std::shared_ptr<void>& timer);
    // The rest want the lock held.
    void arm_watchdog(std::int64_t seconds);
    void stop_locked();
    void report_loss(disconnect_reason reason, int code);
    void note_close_code(int code);

    boost::recursive_mutex lock;
    const std::string token;
    const push_verify_function verify;
    std::thread thread;
    std::shared_ptr<push_dispatcher> dispatcher;
    const std::weak_ptr<subscription_handler> handler;
    const std::string uid;
    const std::string session;
    std::shared_ptr<detail::websocket_client> client;
    std::shared_ptr<void> watchdog;
    // The first frame arrived, or a failure was reported: the end of the
    // thread then adds no report of its own.
    bool done = false;
    bool awaiting_first_frame = false;
    bool stopping = false;
    int last_close_code = 0;
    std::optional<push_proxy_settings> proxy;
    const push_channel_settings settings;
};

std::shared_ptr<disk_pusher_impl>
make_disk_pusher_impl(const std::string& token,
                      std::weak_ptr<subscription_handler> handler, const std::string& uid,
                      const std::string& session, push_verify_function verify,
                      const push_channel_settings& settings);

class reconnectable_disk_pusher_impl
    : public disk_pusher,
      public subscription_handler,
      public std::enable_shared_from_this<reconnectable_disk_pusher_impl> {
public:
    // The wait chosen after a loss: the upper bound and the delay drawn.
    struct reconnect_wait {
        std::int64_t bound = 0;
        std::int64_t delay = 0;
    };

    reconnectable_disk_pusher_impl(boost::asio::io_service& io, std::string token,
                                   std::weak_ptr<subscription_handler> handler, std::string uid,
                                   std::string session, push_verify_function verify,
                                   std::int64_t min_delay, std::int64_t max_delay,
                                   std::optional<push_proxy_settings> proxy,
                                   push_channel_settings settings);
    ~reconnectable_disk_pusher_impl() override;

    // A new attempt in place of the current one.
    void connect();
    void stop() override;
    void set_max_reconnect_delay(std::int64_t seconds) override;

    void on_connected() override;
    void on_disconnected(disconnect_reason reason, int code) override;
    void on_push(const std::shared_ptr<event::push>& p) override;
    void on_message(const std::string& text) override;
    void on_ping(std::int64_t) override {}

    std::int64_t min_reconnect_delay();
    std::int64_t max_reconnect_delay();
    // The wait after the last loss; none before the first.
    std::optional<reconnect_wait> last_wait();
    bool reconnect_pending();

private:
    using lock_type = boost::recursive_mutex::scoped_lock;
    void schedule_reconnect(); // lock held
    void on_reconnect_timer(const std::shared_ptr<void>& timer);

    boost::recursive_mutex lock;
    boost::asio::io_service& io_service;
    const std::string token;
    const push_verify_function verify;
    const std::weak_ptr<subscription_handler> handler;
    const std::string uid;
    const std::string session;
    std::shared_ptr<disk_pusher_impl> current;
    std::shared_ptr<void> reconnect_timer;
    // On the channel's clock; none until the first connection.
    std::optional<push_clock::duration> connected_at;
    std::int64_t min_delay;
    std::int64_t max_delay;
    bool long_mode = false;
    std::mt19937 random;
    const std::optional<push_proxy_settings> proxy;
    const push_channel_settings settings;
    std::optional<reconnect_wait> last_wait_;
};

} // namespace velbox::websock
