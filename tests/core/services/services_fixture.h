// A thread pool of two threads on one I/O service and a scratch folder, for
// the client services' tests.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velbox::test {

class services_fixture : public ::testing::Test {
protected:
    // The work object keeps run() from returning while nothing is queued, so it must exist before
    // the threads start.
    services_fixture() : work_(std::make_unique<boost::asio::io_service::work>(io)) {
        // mkdtemp writes the final name into this buffer, so it must be a writable array.
        char templ[] = "/tmp/vb-services-XXXXXX";
        dir = ::mkdtemp(templ);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io.run(); });
    }
    ~services_fixture() override {
        // Handlers still queued are dropped by the stop. Joining comes before the removal so that
        // no handler is using the folder when it goes.
        work_.reset();
        io.stop();
        for (auto& t : threads_)
            t.join();
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    static void write_file(const std::string& file, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is in the file on
        // return.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Declared before work_, which is built from it and must be destroyed first.
    boost::asio::io_service io;
    std::string dir;

private:
    std::unique_ptr<boost::asio::io_service::work> work_;
    std::vector<std::thread> threads_;
};

} // namespace velbox::test
