// A fixture for the reader and writer tests: an I/O service, a folder, and a
// record of every file operation the file service runs.
#pragma once

#include "core/linux/posix_file.h"
#include "linux_test_util.h"

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace velbox::test {

// What one completion reported, and how often it came.
struct outcome {
    std::optional<boost::system::error_code> ec;
    std::uint64_t n = 0;
    int calls = 0;
};

class file_io_test : public ::testing::Test {
protected:
    file_io_test() {
        core::pos::set_io_observer(
            [this](char op, const std::string&, std::uint64_t off, std::size_t size) {
                std::lock_guard<std::mutex> lock(mutex);
                ios.push_back({op, off, size});
            });
    }
    ~file_io_test() override { core::pos::set_io_observer({}); }

    std::vector<io_record> records() {
        std::lock_guard<std::mutex> lock(mutex);
        return ios;
    }
    void clear_records() {
        std::lock_guard<std::mutex> lock(mutex);
        ios.clear();
    }

    auto on_done(outcome& o) {
        return [&o](const boost::system::error_code& ec, std::uint64_t n) {
            o.ec = ec;
            o.n = n;
            ++o.calls;
        };
    }
    // Runs the service until the completion came, then until it is idle, and
    // checks that the completion came exactly once.
    void wait(outcome& o) {
        run_until(io, [&] { return o.calls > 0; });
        drain(io);
        EXPECT_EQ(o.calls, 1);
    }

    boost::asio::io_service io;
    temp_dir dir;
    std::mutex mutex;
    std::vector<io_record> ios;
};

} // namespace velbox::test
