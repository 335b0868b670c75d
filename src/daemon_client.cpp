#include "src/daemon_client.h"

#include "src/client_utils.h"
#include "src/messages.h"
#include "src/status_report.h"
#include "src/user_paths.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace velbox {

namespace {

const std::string erase_line = "\r" + std::string(50, ' ') + "\r";

// Looks for the reply for a short while before the caller sleeps on it: a
// sleeping caller costs the I/O thread a wake-up and itself a reschedule.
void wait_awake_then(std::future<void>& f) {
    const std::int64_t since = steady_now();
    do {
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return;
    } while (yield_briefly() && within(since, channel_awake_window));
    f.wait();
}

} // namespace

daemon_client::daemon_client(const std::string& sync_dir)
    : adapter_(this), connection_(std::make_shared<json_connection>(io_service_, &adapter_)),
      sync_dir_(sync_dir), work_(std::make_shared<boost::asio::io_service::work>(io_service_)),
      poll_timer_(io_service_), waiter_(std::make_shared<quiet_promise<void>>()) {}

void daemon_client::start_thread() {
    if (!thread_)
        thread_ = std::make_shared<boost::thread>([this] {
            run_polling_while(io_service_,
                              [this] { return within(last_exchange_, channel_awake_window); });
        });
}

daemon_client::~daemon_client() {
    connection()->close();
    io_service_.post([this] {
        boost::system::error_code ignored;
        poll_timer_.cancel(ignored);
    });
    work_.reset();
    if (thread_ && thread_->get_id() != boost::this_thread::get_id()) {
        try {
            thread_->join();
        } catch (...) {
        }
    }
}

bool daemon_client::connect() {
    if (connection()->is_open())
        return true;
    // A closed connection is not opened again: the read it had under way
    // may still be on its way back, and would end the new one.
    auto fresh = std::make_shared<json_connection>(io_service_, &adapter_);
    // The abstract name first, then the socket's path; a socket of another
    // user is refused either way.
    if (!fresh->connect(daemon_socket_name(sync_dir_)) &&
        !fresh->connect(daemon_socket_path(sync_dir_)))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = std::move(fresh);
    }
    start_thread();
    return true;
}

std::shared_ptr<json_connection> daemon_client::connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
}

void daemon_client::disconnect() {
    connection()->close();
}

void daemon_client::release_waiter() {
    last_exchange_ = steady_now();
    std::shared_ptr<quiet_promise<void>> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w = waiter_;
    }
    w->set();
}

void daemon_client::abort_and_release() {
    disconnect();
    release_waiter();
}

void daemon_client::wait_reply() {
    // The request is on its way to the I/O thread.
    last_exchange_ = steady_now();
    std::shared_ptr<quiet_promise<void>> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w = waiter_;
    }
    // No time limit: a reply, or the loss of the connection, ends the wait.
    try {
        auto future = w->get_future();
        wait_awake_then(future);
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    waiter_ = std::make_shared<quiet_promise<void>>();
}

bool daemon_client::ping() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_arrived_ = false;
    }
    connection()->request_work();
    wait_reply();
    std::lock_guard<std::mutex> lock(mutex_);
    return work_arrived_;
}

bool daemon_client::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_arrived_ = false;
    }
    connection()->request_stop();
    wait_reply();
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_arrived_;
}

bool daemon_client::request_sync() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sync_finished_ = false;
    }
    connection()->request_sync();
    wait_reply();
    std::lock_guard<std::mutex> lock(mutex_);
    return sync_finished_;
}

bool daemon_client::request_status(std::string& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_arrived_ = false;
        status_text_.clear();
    }
    connection()->request_status();
    wait_reply();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!status_arrived_)
        return false;
    out = status_text_;
    return true;
}

void daemon_client::request_sync_options(bool& read_only, bool& overwrite) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        read_only_ = false;
        overwrite_ = false;
    }
    if (!connection()->is_open())
        throw std::runtime_error(translate(context::error, "unable to connect to daemon"));
    connection()->request_sync_options();
    wait_reply();
    std::lock_guard<std::mutex> lock(mutex_);
    read_only = read_only_;
    overwrite = overwrite_;
}

bool daemon_client::request_publish(const std::string& path, std::string& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        publish_text_.clear();
        publish_ok_ = false;
    }
    std::string text;
    bool ok = false;
    if (connection()->is_open()) {
        connection()->request_publish(path);
        wait_reply();
        std::lock_guard<std::mutex> lock(mutex_);
        text = publish_text_;
        ok = publish_ok_;
    } else {
        text = translate(context::error, "unable to connect to daemon");
    }
    if (text.empty())
        text = translate("unknown error");
    out = text;
    return ok;
}

bool daemon_client::request_unpublish(const std::string& path, std::string& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unpublish_text_ = translate("unknown error");
        unpublish_ok_ = false;
    }
    if (!connection()->is_open()) {
        out = translate(context::error, "unable to connect to daemon");
        return false;
    }
    connection()->request_unpublish(path);
    wait_reply();
    std::lock_guard<std::mutex> lock(mutex_);
    out = unpublish_text_;
    return unpublish_ok_;
}

bool daemon_client::start_daemon_and_wait(std::string& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_arrived_ = false;
    }
    out.clear();
    using clock = std::chrono::system_clock;
    auto whole_seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch())
            .count();
    };
    const auto began = whole_seconds();
    while (whole_seconds() - began <= 9) {
        if (connect())
            break;
        std::this_thread::sleep_until(clock::now() + std::chrono::milliseconds(300));
    }
    if (!connect())
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_text_ = translate("failed to start daemon(timeout)");
    }
    connection()->request_start();
    wait_reply();
    std::lock_guard<std::mutex> lock(mutex_);
    out = start_text_;
    return start_arrived_;
}

// --- replies, on the I/O thread ---

void daemon_client::on_disconnect() {
    disconnect();
    release_waiter();
}

void daemon_client::on_work() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_arrived_ = true;
    }
    release_waiter();
}

void daemon_client::on_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_arrived_ = true;
    }
    release_waiter();
}

void daemon_client::on_sync(bool done, const std::string& text) {
    const bool terminal = !stdin_is_not_terminal();
    if (done) {
        {
            // A final reply with a text: the sync ended without the folder in step.
            std::lock_guard<std::mutex> lock(mutex_);
            sync_finished_ = text.empty();
        }
        if (terminal)
            print_to_stdout(erase_line);
        release_waiter();
        return;
    }
    if (terminal) {
        print_to_stdout(erase_line);
        print_to_stdout(text);
    }
    // The next poll a second later; the waiter stays pending.
    poll_timer_.expires_after(std::chrono::seconds(1));
    auto connection = this->connection();
    poll_timer_.async_wait([connection](const boost::system::error_code& ec) {
        if (!ec && connection->is_open())
            connection->request_sync();
    });
}

void daemon_client::on_status(const Json::Value& status, const std::string& text) {
    std::string rendered;
    if (!format_status(status, rendered))
        rendered = text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_arrived_ = true;
        status_text_ = rendered;
    }
    release_waiter();
}

void daemon_client::on_start(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_arrived_ = true;
        start_text_ = text;
    }
    release_waiter();
}

void daemon_client::on_publish(const std::string&, bool ok, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        publish_text_ = text;
        publish_ok_ = ok;
    }
    release_waiter();
}

void daemon_client::on_unpublish(const std::string&, bool ok, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unpublish_text_ = text;
        unpublish_ok_ = ok;
    }
    release_waiter();
}

void daemon_client::on_sync_options(bool read_only, bool overwrite) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        read_only_ = read_only;
        overwrite_ = overwrite;
    }
    release_waiter();
}

} // namespace velbox
