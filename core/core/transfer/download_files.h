// The download's own files in the temporary folder: used only as regular
// files of their own, never through a link planted at their names.
#pragma once

#include "core/core/digest/digest_build.h"
#include "core/util/thread_pool.h"

#include <boost/asio/io_service.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/operations.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velbox::core::detail {

// A regular file at the path itself (a link is not followed).
bool is_download_file(const std::string& path);
// Removes whatever is at the path but a directory (a link as a link).
void remove_download_file(const std::string& path);
// The size of the regular file at the path itself; a link or another kind
// fails with EINVAL.
bool download_file_size(const std::string& path, std::uint64_t& size,
                        boost::system::error_code& ec);
// Readies the file for a body written from the offset: at 0 a new file,
// created exclusively after anything at the name went; further on the
// existing regular file, opened without following a link and cut to the
// offset.
bool prepare_download_file(const std::string& path, std::uint64_t offset,
                           boost::system::error_code& ec);

// The bytes a reply body may still write: no more than the file it brings
// holds. Once a write would go past them the body is refused for good.
struct body_budget {
    explicit body_budget(std::uint64_t limit) : left(limit) {}
    std::uint64_t left;
    bool exceeded = false;
};

// Passes a body on while its budget holds it; the write that would exceed
// the budget fails (EFBIG) and writes nothing.
class budget_filter {
public:
    using char_type = char;
    struct category : boost::iostreams::output_filter_tag, boost::iostreams::multichar_tag {};

    explicit budget_filter(std::shared_ptr<body_budget> budget) : budget_(std::move(budget)) {}

    template <class Sink>
    std::streamsize write(Sink& sink, const char* s, std::streamsize n) {
        if (n <= 0)
            return 0;
        admit(n);
        return boost::iostreams::write(sink, s, n);
    }

    // Takes n > 0 bytes off the budget, or throws when they exceed it.
    void admit(std::streamsize n) {
        if (budget_->exceeded || static_cast<std::uint64_t>(n) > budget_->left) {
            budget_->exceeded = true;
            throw boost::system::system_error(
                boost::system::errc::make_error_code(boost::system::errc::file_too_large));
        }
        budget_->left -= static_cast<std::uint64_t>(n);
    }

private:
    std::shared_ptr<body_budget> budget_;
};

// A budget in front of another filter in one link of the chain: the same
// bytes pass and are refused as through two links, but each byte is copied
// into one link's buffer instead of two.
template <class Filter>
class budgeted {
public:
    using char_type = char;
    struct category : boost::iostreams::output_filter_tag, boost::iostreams::multichar_tag {};

    budgeted(budget_filter budget, Filter filter)
        : budget_(std::move(budget)), filter_(std::move(filter)) {}

    template <class Sink>
    std::streamsize write(Sink& sink, const char* s, std::streamsize n) {
        if (n <= 0)
            return 0;
        budget_.admit(n);
        return filter_.write(sink, s, n);
    }

private:
    budget_filter budget_;
    Filter filter_;
};

// A filter and the device behind it in one link of the chain, its last: the
// bytes pass the filter into the device as through two links, but are not
// copied into a second link's buffer on their way.
template <class Filter, class Device>
class filtered_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    filtered_sink(Filter filter, Device device)
        : filter_(std::move(filter)), device_(std::move(device)) {}

    std::streamsize write(const char* s, std::streamsize n) {
        return n > 0 ? filter_.write(device_, s, n) : 0;
    }
    void close() { device_.close(); }

private:
    Filter filter_;
    Device device_;
};

// The indexing read of a whole file's download, run behind the body's
// writes instead of after them: it reads back from the temporary file what
// the sink reports written and builds the file's digest from those bytes, so
// that when the body ends only the tail is left to read. The bytes hashed are
// still the file's, read once more; nothing is taken from the wire.
class trailing_index : public std::enable_shared_from_this<trailing_index> {
public:
    using completion = std::function<void(const boost::system::error_code&)>;

    // A digest for `size` bytes; `from` bytes at the start are in the file
    // already (a continued download).
    // Its reads run on the pool, which keeps one thread for them while the
    // index lives, as for any file read.
    trailing_index(util::thread_pool& pool, std::string path, std::uint64_t size,
                   std::uint64_t from, chunk_callback callback);
    ~trailing_index();

    // The body's writes are in below `end`.
    void written(std::uint64_t end);
    // The body is in and the file holds `size` bytes: reads the rest, closes
    // the digest and completes on the I/O service. False, and nothing
    // happens, when the file's size is not the one the digest was made for.
    bool finish(std::uint64_t size, completion done);
    // Stops reading; a finish under way completes with operation_aborted.
    void cancel();

    const digest_ptr& target() const { return digest_; }
    // How far the read has come.
    std::uint64_t read_through();

private:
    // Reads while there is something to read (on a thread of the service).
    void run();
    void start_locked();
    void post_done_locked(const boost::system::error_code& ec);

    util::thread_pool pool_;
    boost::asio::io_service& io_;
    const std::string path_;
    const digest_ptr digest_;
    digest_build_sink sink_;
    std::vector<char> buffer_;
    int fd_ = -1;

    std::mutex mutex_;
    std::uint64_t read_ = 0;  // where the next read starts
    std::uint64_t ready_ = 0; // every byte below is written
    bool finishing_ = false;
    bool running_ = false;
    bool cancelled_ = false;
    boost::system::error_code error_;
    completion done_;
};

// Flushes and closes every device of the chain, which finishes what they
// build, and empties it. A thrown error code lands in `ec`, anything else
// (or a stream gone bad) in `stream_error`.
void close_download_chain(const std::shared_ptr<boost::iostreams::filtering_ostream>& chain,
                          boost::system::error_code& ec, bool& stream_error);

} // namespace velbox::core::detail
