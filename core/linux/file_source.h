// Blocking Boost.Iostreams source over the asynchronous file reader: it
// reads 16384-byte buffers, several ahead of the one it hands out, a run of
// them with each read of the reader. A file that ends within one run of the
// start offset is read at once instead, on the calling thread. Read errors
// are thrown as boost::system::system_error.
#pragma once

#include "core/linux/done_event.h"
#include "core/linux/file_reader.h"

#include <boost/iostreams/categories.hpp>
#include <boost/thread/mutex.hpp>

#include <list>
#include <memory>

namespace velbox::core {

class file_source {
public:
    using char_type = char;
    using category = boost::iostreams::source_tag;
    static constexpr std::size_t buffer_size = 16384;
    // Buffers read ahead of the one handed out. Each read of the reader
    // crosses threads a few times (the file-service thread, a pool thread
    // for the check and the hand-over) and waits for each wake-up, so what
    // the source can hand out in a given time is what it has in flight: a
    // mebibyte keeps a socket that drains at hundreds of MB/s fed.
    static constexpr std::size_t read_ahead = 64;
    // Buffers filled by one read of the reader, in order: the stream's
    // thread starts a read (and the reader's completion comes back) once
    // for the run instead of once for each buffer.
    static constexpr std::size_t run_length = 4;
    // The most bytes from the start offset on (from the start of its block
    // when guarded) that the first read takes at once: the calling thread
    // waits for the file either way, and a small file read on the spot
    // costs a few system calls instead of a trip through the file-service
    // thread, and back, for the open and for every buffer.
    static constexpr std::uint64_t at_once_limit = run_length * buffer_size;

    struct buffer_type {
        std::uint64_t filled = 0;
        std::vector<char> data = std::vector<char>(buffer_size);
        std::uint64_t consumed = 0;
        boost::system::error_code error;
        std::shared_ptr<detail::done_event> done = std::make_shared<detail::done_event>();

        // The reader's push: appends what fits.
        std::int64_t write(const char* in, std::size_t n) {
            const std::uint64_t m = std::min<std::uint64_t>(n, buffer_size - filled);
            std::memcpy(data.data() + filled, in, m);
            filled += m;
            return static_cast<std::int64_t>(m);
        }
    };

    // The buffers of one read, filled one after the other by the reader's push.
    struct run_type {
        std::vector<std::shared_ptr<buffer_type>> buffers;
        std::size_t next = 0;
        std::int64_t write(const char* in, std::size_t n);
    };

    struct task_type {
        boost::mutex mutex;
        std::uint64_t offset;
        std::shared_ptr<file_reader> reader;
        std::string path;
        bool guarded = false;
        std::shared_ptr<const block_guard> guard;
        bool at_once_tried = false;

        void async_read(const std::shared_ptr<run_type>& run, std::uint64_t length,
                        file_reader::read_handler handler);
    };

    file_source(const std::string& path, std::uint64_t offset, boost::asio::io_service& io);
    // Guarded: fails with EILSEQ once a block no longer matches the digest.
    file_source(const std::string& path, std::shared_ptr<const block_guard> d, std::uint64_t offset,
                boost::asio::io_service& io);
    file_source(const file_source& other);
    file_source& operator=(const file_source&) = delete;

    std::streamsize read(char* s, std::streamsize n);

private:
    // Appends a run of new buffers and starts their read.
    void start_run();
    // The first read of a small file: fills the buffers with all of it, up
    // to the end, with the end (or the error) on the last. False, with
    // nothing changed, for a larger or an irregular file.
    bool read_at_once();
    static void on_read(const boost::system::error_code& ec, const run_type& run,
                        const std::vector<std::shared_ptr<detail::done_event>>& done,
                        const std::weak_ptr<task_type>& task);

    std::unique_ptr<boost::mutex> mutex_;
    std::list<std::shared_ptr<buffer_type>> buffers_;
    std::shared_ptr<task_type> task_;
};

} // namespace velbox::core
