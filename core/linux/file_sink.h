// Blocking Boost.Iostreams sink over the asynchronous file writer: bytes are
// cut into 16384-byte buffers, and one buffer is written while the next one
// fills. Write errors are thrown as boost::system::system_error.
#pragma once

#include "core/linux/done_event.h"
#include "core/linux/file_writer.h"

#include <boost/iostreams/categories.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace velbox::core {

class file_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};
    static constexpr std::size_t buffer_size = 16384;

    struct buffer_type : detail::filled_buffer<buffer_size> {
        boost::system::error_code error;
        std::shared_ptr<detail::done_event> done;
    };

    // Told the file offset below which every byte is in the file (a write
    // completes once its bytes are), each time it moves; called on the
    // thread of the write's completion, no lock held. Two completions may
    // tell out of order: the largest figure holds.
    using written_handler = std::function<void(std::uint64_t)>;

    struct task_type {
        boost::mutex mutex;
        std::uint64_t offset;
        std::uint64_t written = 0;
        std::shared_ptr<file_writer> writer;
        // The writes started and not yet all in, oldest first: their ends,
        // and whether each came back whole. `through` runs from the start
        // offset over the whole ones without a gap and stops at the first
        // that fell short.
        struct started {
            const buffer_type* buffer;
            std::uint64_t end;
            bool done = false;
            bool whole = false;
        };
        std::deque<started> unfinished;
        std::uint64_t through = 0;
        bool broken = false;
        written_handler on_written;

        void async_write(const std::shared_ptr<buffer_type>& buffer, std::uint64_t length,
                         file_writer::write_handler handler);
    };

    file_sink(const std::string& path, std::uint64_t offset, boost::asio::io_service& io,
              std::shared_ptr<util::space_monitor> monitor = {});
    // With `writes_in_flight` full buffers written at a time instead of one:
    // the stream waits less often for the file-service thread, and a write
    // error shows itself that many buffers later (or at close).
    file_sink(const std::string& path, std::uint64_t offset, boost::asio::io_service& io,
              std::shared_ptr<util::space_monitor> monitor, std::size_t writes_in_flight);
    // A copy shares the task (and so the file offset), not the buffers.
    file_sink(const file_sink& other);
    file_sink& operator=(const file_sink&) = delete;

    // A write of no bytes (n = 0) is the same call as close.
    std::streamsize write(const char* s, std::streamsize n);
    void close();
    // Shared by every copy; set it before the first write.
    void set_written_handler(written_handler handler);

private:
    std::streamsize write_locked(const char* s, std::streamsize n);
    void close_locked();
    void start(const std::shared_ptr<buffer_type>& buffer);
    static void on_write(const boost::system::error_code& ec, std::uint64_t bytes,
                         const buffer_type* buffer, std::uint64_t length,
                         const std::shared_ptr<detail::done_event>& done,
                         const std::weak_ptr<task_type>& task);

    // A fresh buffer: one whose write is done when there is one.
    std::shared_ptr<buffer_type> take_buffer();
    // Keeps a buffer whose write is done for the next fill.
    void give_back(std::shared_ptr<buffer_type> buffer);

    std::unique_ptr<boost::mutex> mutex_;
    std::list<std::shared_ptr<buffer_type>> buffers_;
    std::vector<std::shared_ptr<buffer_type>> spares_;
    std::shared_ptr<task_type> task_;
    std::size_t writes_in_flight_ = 1;
};

} // namespace velbox::core
