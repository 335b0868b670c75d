// Writes bytes pulled from a source into a local file at given offsets,
// asynchronously, without truncating it. A missing file is created. Every
// write first asks the free-space monitor (when one is given) and reports
// what it wrote to it.
#pragma once

#include "core/linux/file_reader.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>

namespace velbox::util {
class space_monitor;
}

namespace velbox::core {

namespace detail {

// A buffer of Size bytes that is filled first and then handed to a write,
// which pulls what was filled and not yet taken.
template <std::size_t Size>
struct filled_buffer {
    std::uint64_t filled = 0;
    std::uint64_t taken = 0;
    std::vector<char> data = std::vector<char>(Size);

    std::int64_t read(char* out, std::size_t n) {
        const std::uint64_t m = std::min<std::uint64_t>(filled - taken, n);
        if (m == 0)
            return n > 0 ? -1 : 0;
        std::memcpy(out, data.data() + taken, m);
        taken += m;
        return static_cast<std::int64_t>(m);
    }
    // The same bytes in place (see file_writer::source_type::lend).
    const char* lend(std::size_t n, std::size_t& got) {
        got = static_cast<std::size_t>(std::min<std::uint64_t>(filled - taken, n));
        const char* at = data.data() + taken;
        taken += got;
        return at;
    }
};

template <typename T, typename = void>
struct lends_bytes : std::false_type {};
template <typename T>
struct lends_bytes<
    T, std::void_t<decltype(std::declval<T&>().lend(std::size_t{}, std::declval<std::size_t&>()))>>
    : std::true_type {};

} // namespace detail

class file_writer : public file_reader {
public:
    using write_handler = read_handler;
    using truncate_handler = std::function<void(const boost::system::error_code&)>;

    // The provider of one write.
    class source_type {
    public:
        source_type(std::uint64_t wanted, std::uint64_t position)
            : wanted(wanted), position(position) {}
        virtual ~source_type() = default;
        // Places up to n bytes; 0 or -1 ends the write. May throw a
        // boost::system::system_error, whose code fails the write.
        virtual std::int64_t read(char* data, std::size_t n) = 0;
        // Up to n bytes (their count in `got`, 0 ending the write) that stay
        // where they are until the write completes, so that they go to the
        // file without a copy; null when the source has none to lend and
        // its bytes are read instead.
        virtual const char* lend(std::size_t n, std::size_t& got) {
            (void)n;
            got = 0;
            return nullptr;
        }

        std::uint64_t wanted;
        std::uint64_t position;
        std::uint64_t written = 0;
    };

    // Adapter over the caller's source, which must outlive the write: an
    // input stream (through its stream buffer) or any type with its own
    // read(char*, size_t).
    template <typename T>
    class basic_source : public source_type {
    public:
        basic_source(T& source, std::uint64_t wanted, std::uint64_t position)
            : source_type(wanted, position), source_(&source) {}
        std::int64_t read(char* data, std::size_t n) override {
            return detail::pull_bytes(*source_, data, n);
        }
        const char* lend(std::size_t n, std::size_t& got) override {
            if constexpr (detail::lends_bytes<T>::value)
                return source_->lend(n, got);
            else
                return source_type::lend(n, got);
        }

    private:
        T* source_;
    };

    class implementation : public file_reader::implementation {
    public:
        implementation(boost::asio::io_service& io, std::string path, std::uint64_t buffer_size,
                       std::shared_ptr<util::space_monitor> monitor);

        void async_write(std::shared_ptr<source_type> source, write_handler handler);
        void set_write_through();
        void flush();
        void async_truncate(std::uint64_t length, truncate_handler handler);

    protected:
        void async_open(detail::file_type& file, const std::string& path,
                        pos::open_handler handler) override;

    private:
        struct waiting_write {
            file_ptr file;
            std::shared_ptr<source_type> source;
            write_handler handler;
        };
        // One write in progress. Its blocks go out in file order, several at
        // once, so that the file-service thread finds the next one queued
        // instead of waiting a hand-off per block; the source's position and
        // wanted move as blocks are taken, its written as they complete.
        struct block {
            std::uint64_t position;
            std::uint64_t length;
            std::uint64_t bytes = 0;
            bool done = false;
            bool whole = false; // all of it went to the file
        };
        struct job {
            job(file_ptr f, std::shared_ptr<source_type> s, write_handler h)
                : file(std::move(f)), source(std::move(s)), handler(std::move(h)) {}
            file_ptr file;
            std::shared_ptr<source_type> source;
            write_handler handler;
            std::deque<block> in_flight; // oldest first
            boost::system::error_code failure;
            bool ended = false;  // no more blocks to take from the source
            bool broken = false; // a block before fell short: written stops there
        };
        using job_ptr = std::shared_ptr<job>;

        void on_open_write(const boost::system::error_code& ec, const file_ptr& file, bool created);
        void start(job_ptr j);
        // The mutex is held by the functions below.
        void fill(const job_ptr& j, std::shared_ptr<buffer_type> buffer);
        bool write_block(const job_ptr& j, std::shared_ptr<buffer_type> buffer);
        void on_write(const boost::system::error_code& ec, std::size_t bytes, const job_ptr& j,
                      std::shared_ptr<buffer_type> buffer, std::uint64_t position);
        // `from_completion`: called at the end of a block's completion.
        void finish_if_idle(const job_ptr& j, bool from_completion = false);

        std::shared_ptr<util::space_monitor> space_monitor_;
        bool write_through_ = false;
        // Writes that arrived while the file's open (or its fallback
        // create) was still pending; they start once it has completed.
        file_ptr opening_;
        std::vector<waiting_write> waiting_;
    };

    file_writer(boost::asio::io_service& io, const std::string& path, std::uint64_t buffer_size,
                std::shared_ptr<util::space_monitor> monitor = {});

    // Handler: void(error_code, uint64 written), called once, posted.
    template <typename T, typename Handler>
    void async_write(T& source, std::uint64_t wanted, std::uint64_t position, Handler handler) {
        writer().async_write(std::make_shared<basic_source<T>>(source, wanted, position),
                             write_handler(std::move(handler)));
    }
    template <typename T, typename Handler>
    void async_write(T& source, std::uint64_t position, Handler handler) {
        async_write(source, everything, position, std::move(handler));
    }

    // Before the first write: a write completes once its bytes are in the
    // file (posix_file::set_write_through).
    void set_write_through();
    void flush();
    void async_truncate(std::uint64_t length, truncate_handler handler);

private:
    implementation& writer() { return static_cast<implementation&>(*impl_); }
};

} // namespace velbox::core
