// The command-line client's side of the local channel: one connection to
// the daemon of a sync folder, with its own I/O thread, and blocking
// requests that each send one request and wait for its reply, the loss of
// the connection or the client's time limit.
#pragma once

#include "src/json_connection.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace velbox {

// A promise whose set does nothing after the first (and swallows the
// promise's own errors); its future can be taken once.
template <class T>
class quiet_promise {
public:
    template <class... V>
    bool set(V&&... value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (satisfied_)
            return false;
        satisfied_ = true;
        try {
            promise_.set_value(std::forward<V>(value)...);
        } catch (const std::future_error&) {
        }
        return true;
    }
    bool set_exception(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (satisfied_)
            return false;
        satisfied_ = true;
        try {
            promise_.set_exception(std::move(e));
        } catch (const std::future_error&) {
        }
        return true;
    }
    std::future<T> get_future() { return promise_.get_future(); }

private:
    std::mutex mutex_;
    bool satisfied_ = false;
    std::promise<T> promise_;
};

class daemon_client : public json_connection_client_callback, boost::noncopyable {
public:
    explicit daemon_client(const std::string& sync_dir);
    ~daemon_client() override;

    // The daemon's abstract socket, if a daemon of this user listens there.
    bool connect();
    void disconnect();
    void release_waiter();
    // Closes and lets a blocked request return (also from a signal handler's thread).
    void abort_and_release();

    bool ping();
    bool request_stop();
    bool request_sync();
    bool request_status(std::string& out);
    void request_sync_options(bool& read_only, bool& overwrite);
    // The reply's text in `out`; true only when the daemon answered with ok.
    bool request_publish(const std::string& path, std::string& out);
    bool request_unpublish(const std::string& path, std::string& out);
    // Waits about ten seconds for a new daemon's socket, then for its "start" reply.
    bool start_daemon_and_wait(std::string& out);

    // json_connection_client_callback
    void on_disconnect() override;
    void on_invalid_message(const std::shared_ptr<Json::Value>&) override { on_disconnect(); }
    void on_work() override;
    void on_stop() override;
    void on_sync(bool done, const std::string& text) override;
    void on_status(const Json::Value& status, const std::string& text) override;
    void on_start(const std::string& text) override;
    void on_publish(const std::string& path, bool ok, const std::string& text) override;
    void on_unpublish(const std::string& path, bool ok, const std::string& text) override;
    void on_sync_options(bool read_only, bool overwrite) override;

private:
    // Waits for the current waiter, then makes the next one.
    void wait_reply();
    // The I/O thread starts with the first connection: a probe of a folder
    // without a daemon costs no thread.
    void start_thread();
    // The current connection (each connect makes a new one), under mutex_.
    std::shared_ptr<json_connection> connection();

    boost::asio::io_service io_service_;
    json_connection_client adapter_;
    std::shared_ptr<json_connection> connection_;
    std::string sync_dir_;
    std::shared_ptr<boost::asio::io_service::work> work_;
    boost::asio::steady_timer poll_timer_;
    std::shared_ptr<boost::thread> thread_;

    // The waiter and the reply fields: written by the I/O thread, read by
    // the command's thread after its wait.
    std::mutex mutex_;
    std::shared_ptr<quiet_promise<void>> waiter_;
    bool work_arrived_ = false;
    bool stop_arrived_ = false;
    bool sync_finished_ = false;
    bool status_arrived_ = false;
    std::string status_text_;
    bool start_arrived_ = false;
    std::string start_text_;
    std::string publish_text_;
    bool publish_ok_ = false;
    std::string unpublish_text_;
    bool unpublish_ok_ = false;
    bool read_only_ = false;
    bool overwrite_ = false;
    // When the caller last sent a request or was released (steady clock,
    // nanoseconds): for that long after, the I/O thread polls instead of
    // sleeping.
    std::atomic<std::int64_t> last_exchange_{0};
};

} // namespace velbox
