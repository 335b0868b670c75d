// Shared pieces of the HTTP tests: an I/O service on its own threads and a
// waitable one-shot result.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velbox::test {

class io_runner {
public:
    explicit io_runner(int threads = 2) : work_(boost::asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { io.run(); });
    }
    ~io_runner() {
        work_.reset();
        io.stop();
        for (auto& t : threads_)
            t.join();
    }
    boost::asio::io_service io;

private:
    boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work_;
    std::vector<std::thread> threads_;
};

template <class T>
class result {
public:
    void set(T v) {
        std::lock_guard<std::mutex> l(m_);
        ++calls_;
        if (!value_)
            value_ = std::move(v);
        cv_.notify_all();
    }
    // Waits generously; an empty result means the completion never came.
    std::optional<T> get(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, limit, [&] { return value_.has_value(); });
        return value_;
    }
    int calls() {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<T> value_;
    int calls_ = 0;
};

} // namespace velbox::test
