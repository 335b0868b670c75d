// A record of the file operations the file service runs, and a fixture for
// the reader and writer tests: an I/O service, a folder, and such a record.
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

// Records the positioned reads and writes of the file service while it
// lives: all of them, or those of one kind ('r' or 'w').
class io_recorder {
public:
    explicit io_recorder(char only = 0) {
        core::pos::set_io_observer(
            [this, only](char op, const std::string&, std::uint64_t off, std::size_t size) {
                if (only && op != only)
                    return;
                std::lock_guard<std::mutex> lock(mutex_);
                records_.push_back({op, off, size});
            });
    }
    ~io_recorder() { core::pos::set_io_observer({}); }
    io_recorder(const io_recorder&) = delete;
    io_recorder& operator=(const io_recorder&) = delete;

    std::vector<io_record> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<io_record> records_;
};

// What one completion reported, and how often it came.
struct outcome {
    std::optional<boost::system::error_code> ec;
    std::uint64_t n = 0;
    int calls = 0;
};

class file_io_test : public ::testing::Test {
protected:
    std::vector<io_record> records() { return recorder.records(); }
    void clear_records() { recorder.clear(); }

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

    io_recorder recorder;
    boost::asio::io_service io;
    temp_dir dir;
};

} // namespace velbox::test
