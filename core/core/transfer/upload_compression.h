// The upload's compression test: how well a sample of the file or of the
// delta patch compresses with gzip, and for screenshots whether a marker
// stands anywhere in the file. Nothing compressed is kept; only counted.
#pragma once

#include "core/linux/stream_copier.h"
#include "core/util/thread_pool.h"

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/operations.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velbox::core {
struct digest_diff;
} // namespace velbox::core

namespace velbox::core::detail {

// Passes every byte on and calls the callback once when the pattern has
// gone through, even split across writes.
class search_filter {
public:
    using char_type = char;
    struct category : boost::iostreams::multichar_output_filter_tag,
                      boost::iostreams::flushable_tag {};

    search_filter(std::function<void()> callback, const std::string& pattern);

    template <typename Sink>
    std::streamsize write(Sink& sink, const char* s, std::streamsize n) {
        const std::streamsize w = boost::iostreams::write(sink, s, n);
        if (w > 0)
            inspect(s, static_cast<std::size_t>(w));
        return w;
    }
    template <typename Sink>
    bool flush(Sink& sink) {
        return boost::iostreams::flush(sink);
    }
    void inspect(const char* s, std::size_t n);
    bool found() const { return found_; }

private:
    std::function<void()> callback_;
    bool found_ = false;
    std::string pattern_;
    std::size_t matched_ = 0;
};

// (ok, found, ratio): ok when a sample of at least 1024 bytes compressed to
// at most 95 percent; ratio is compressed / read then, else 1.0.
using gzip_test_completion = std::function<void(bool ok, bool found, double ratio)>;

// Input size n -> sample offset and length: all of a small input, else one
// percent (1024 to 2048000 bytes) from its middle.
struct gzip_sample {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
gzip_sample gzip_sample_of(std::uint64_t n);

class upload_gzip_test {
public:
    explicit upload_gzip_test(boost::asio::io_service& io) : io_(io) {}

    // Counts what is written into a shared counter.
    struct counter_sink {
        using char_type = char;
        using category = boost::iostreams::sink_tag;
        std::shared_ptr<std::uint64_t> counter;
        std::streamsize write(const char*, std::streamsize n) {
            *counter += static_cast<std::uint64_t>(n);
            return n;
        }
    };

    // Starts the test and returns at once; the completion runs on a pool
    // thread unless the test is cancelled first.
    static void async_run(const std::shared_ptr<upload_gzip_test>& test, const std::string& file,
                          std::uint64_t offset, std::uint64_t length, const std::string& pattern,
                          std::shared_ptr<const digest_diff> patch,
                          gzip_test_completion completion);
    // Drops the copy: its completion is never delivered.
    void cancel();

    // A test on the pool, holding one pool thread while it lives.
    static std::shared_ptr<upload_gzip_test> create(util::thread_pool& pool) {
        return util::make_pool_io_object<upload_gzip_test, 1>(pool);
    }

private:
    struct run_state;
    static void on_copied(const std::shared_ptr<upload_gzip_test>& test,
                          const boost::system::error_code& ec, std::uint64_t read,
                          const std::shared_ptr<run_state>& state);

    boost::asio::io_service& io_;
    boost::mutex mutex_;
    std::unique_ptr<stream_copier> copier_;
    bool cancelled_ = false;
    bool found_ = false;
};

} // namespace velbox::core::detail
