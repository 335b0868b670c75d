#pragma once

#include <boost/asio/io_service.hpp>

#include <memory>
#include <thread>

namespace velbox::test {

// Runs an I/O service on its own thread for as long as it lives, as the core's
// I/O service A does for buffered logs.
class writer_thread {
public:
    writer_thread() : work_(new boost::asio::io_service::work(io_)) {
        thread_ = std::thread([this] { io_.run(); });
    }
    ~writer_thread() {
        work_.reset();
        thread_.join();
    }
    boost::asio::io_service& io() { return io_; }

private:
    boost::asio::io_service io_;
    std::unique_ptr<boost::asio::io_service::work> work_;
    std::thread thread_;
};

} // namespace velbox::test
