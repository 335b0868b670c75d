// Boost.Iostreams sink for the body of a multi-range response: it reads the
// "Content-Range" header of each part and writes the part's bytes into the
// local file at the announced offset. Boundary lines are dropped unread.
#pragma once

#include "core/linux/file_writer.h"

#include <boost/iostreams/categories.hpp>
#include <boost/thread/mutex.hpp>

#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace velbox::core {

class posted_call;

// The value of a "Content-Range" header, "bytes first-last/total"; the total
// is absent when it is "*" or not a number.
struct content_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};
std::optional<content_range> parse_content_range(const std::string& value);

class range_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};
    static constexpr std::size_t buffer_size = 16384;
    static constexpr std::uint64_t unknown_size = ~std::uint64_t(0);

    struct byte_range {
        std::uint64_t offset;
        std::uint64_t length;
    };

    struct buffer_type : detail::filled_buffer<buffer_size> {
        boost::system::error_code error;
        bool issued = false;
        std::shared_ptr<posted_call> waiter; // until its write has been awaited
    };

    struct task_type {
        boost::mutex mutex;
        std::uint64_t offset = 0;
        std::uint64_t remaining = 0;
        std::uint64_t failed = 0;
        std::shared_ptr<file_writer> writer;
        std::optional<std::string> line = std::string();
        // Where parts may go: the ranges that were asked for, and the size
        // of the file they belong to.
        std::vector<byte_range> allowed;
        std::uint64_t file_size = unknown_size;
        // Set once the sink stopped: a rejected part or a failed write; at
        // the close also an asked range that did not arrive whole, or a body
        // that ended inside a part.
        boost::system::error_code error;
        // The parts taken: where each began and how many of its bytes came.
        std::vector<byte_range> received;
    };

    // `allowed` empty: any range inside the file size is accepted.
    range_sink(const std::string& path, boost::asio::io_service& io, std::ostream* log,
               std::vector<byte_range> allowed = {}, std::uint64_t file_size = unknown_size);
    range_sink(const range_sink& other);
    range_sink& operator=(const range_sink&) = delete;

    // A write of no bytes (n = 0) is the same call as close.
    std::streamsize write(const char* s, std::streamsize n);
    void close();

    // Why the sink stopped taking bytes, if it did.
    boost::system::error_code error() const;

private:
    void close_locked();
    // Returns false when the line announced a part that must not be written.
    bool on_line();
    bool parse_range(const std::string& line);
    bool flush(std::shared_ptr<buffer_type> b);
    void issue(const std::shared_ptr<buffer_type>& b);
    // The first reason why the parts taken do not make a whole download.
    boost::system::error_code check_complete();

    std::unique_ptr<boost::mutex> mutex_;
    std::list<std::shared_ptr<buffer_type>> buffers_;
    std::shared_ptr<task_type> task_;
    std::ostream* log_;
};

} // namespace velbox::core
