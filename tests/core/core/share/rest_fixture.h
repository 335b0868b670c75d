// The REST objects against the local test service: an HTTP client that
// trusts the test's CA, the objects' clock on a manual clock, a log that
// tests read while the objects write, and an inbox for handler results.
#pragma once

#include "core/core/share/rest_api.h"
#include "core/util/thread_pool.h"
#include "support/manual_clock.h"
#include "support/test_service.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace velbox::core::detail::test {

namespace pt = boost::posix_time;
using velbox::test::parse_json;
using velbox::test::record_header;

// Whole lines written by any thread; read by the test at any time. A line
// comes in several writes, so each thread's part of a line waits apart until
// its end: two threads logging at once never interleave within a line.
class shared_log : public std::ostream {
    struct buffer : std::streambuf {
        std::mutex mutex;
        std::string text;
        std::map<std::thread::id, std::string> partial;
        void take(const char* s, std::size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            std::string& line = partial[std::this_thread::get_id()];
            line.append(s, n);
            const auto end = line.rfind('\n');
            if (end != std::string::npos) {
                text.append(line, 0, end + 1);
                line.erase(0, end + 1);
            }
        }
        int overflow(int c) override {
            if (c != traits_type::eof()) {
                const char ch = static_cast<char>(c);
                take(&ch, 1);
            }
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            take(s, static_cast<std::size_t>(n));
            return n;
        }
    };

public:
    shared_log() : std::ostream(nullptr) { rdbuf(&buffer_); }
    std::string text() {
        std::lock_guard<std::mutex> lock(buffer_.mutex);
        return buffer_.text;
    }
    std::size_t count(const std::string& line) {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1))
            ++n;
        return n;
    }

private:
    buffer buffer_;
};

// Values that handlers put from any thread.
template <class T>
class inbox {
public:
    void put(T v) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(v));
        cv_.notify_all();
    }
    // Waits until there are n; false when that takes longer than a minute.
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return items_.size() >= n; });
    }
    std::vector<T> items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> items_;
};

// Waits until `done` holds; false after a minute.
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct rest_reply {
    rest_api_result result;
    boost::property_tree::ptree tree;
};

class rest_fixture : public ::testing::Test {
public:
    static velbox::test::test_service_options default_options() {
        velbox::test::test_service_options o;
        o.origins = {{"storage"}, {"rest"}, {"plain", {}, true}};
        return o;
    }

protected:
    explicit rest_fixture(velbox::test::test_service_options options = default_options())
        : service(std::move(options)) {
        pool.add_thread();
        pool.add_thread();
        pool.add_thread();
        client = make_http_client_impl(pool, trust(service.ca_file()));
    }
    // What the test made may still have handlers queued on the pool, whose
    // threads outlive the test: stop the client, then let every thread run
    // past what was queued, twice over.
    ~rest_fixture() override {
        client->stop();
        for (int round = 0; round < 3; ++round)
            drain_pool();
    }

    void drain_pool() {
        const std::size_t n = pool.thread_count();
        std::mutex m;
        std::condition_variable cv;
        std::size_t arrived = 0, left = 0;
        for (std::size_t i = 0; i < n; ++i)
            pool.get_io_service().post([&] {
                std::unique_lock<std::mutex> lock(m);
                ++arrived;
                cv.notify_all();
                cv.wait(lock, [&] { return arrived == n; });
                ++left;
                cv.notify_all();
            });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return left == n; });
    }

    static http::tls_setup_function trust(const std::string& ca_file) {
        return [ca_file](http::tls_stream* s) {
            SSL_CTX* ctx = SSL_get_SSL_CTX(s->native_handle());
            X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), ca_file.c_str());
        };
    }

    // The manual clock, and a record of every wait armed on it: how long
    // it was to last, and how many have ended.
    rest_clock manual() {
        return rest_clock{
            [this] { return clock.now(); },
            [this](boost::asio::io_service& io, pt::ptime at, std::function<void()> h) {
                const pt::time_duration length = at - clock.now();
                auto handle = clock.call_at(io, at, [this, h = std::move(h)] {
                    ++waits_ended;
                    h();
                });
                // Recorded once the clock holds it: a test that sees the wait
                // and moves the clock on must find it there.
                std::lock_guard<std::mutex> lock(waits_mutex);
                waits.push_back(length);
                return handle;
            }};
    }
    std::vector<pt::time_duration> armed_waits() {
        std::lock_guard<std::mutex> lock(waits_mutex);
        return waits;
    }
    // Waits until n waits have been armed in all.
    bool armed(std::size_t n) {
        return eventually([&] { return armed_waits().size() >= n; });
    }
    rest_api_options options() {
        rest_api_options o;
        o.base_url = service.url("rest");
        o.clock = manual();
        return o;
    }
    std::shared_ptr<rest_api_stub> stub(const std::string& token = "token-user1") {
        return make_rest_api_stub(client, token, pool.get_io_service(), options());
    }
    std::string token() const { return service.account().token; }

    // One scripted reply (or a chain) for GET on the REST origin.
    void script_get(const std::string& path, const Json::Value& replies, bool repeat = false) {
        Json::Value s;
        s["method"] = "GET";
        s["path"] = path;
        s["origin"] = "rest";
        if (replies.isArray())
            s["replies"] = replies;
        else
            s["reply"] = replies;
        s["repeat"] = repeat;
        service.script(s);
    }

    // Runs what the clock has made due and what the pool has queued since.
    void settle() { clock.settle(); }

    velbox::test::test_service service;
    velbox::test::manual_clock clock;
    shared_log log;
    std::mutex waits_mutex;
    std::vector<pt::time_duration> waits;
    std::atomic<int> waits_ended{0};
    // What handlers report; here, so that it outlives their last call.
    inbox<rest_reply> replies;
    inbox<bool> dones;
    util::thread_pool pool;
    boost::shared_ptr<http_client> client;
};

} // namespace velbox::core::detail::test
