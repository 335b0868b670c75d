/*
 * Reads byte ranges of one file asynchronously into sinks, opening the file at the first read. A
 * read is a chain of passes: async_read_some fills a buffer, on_read takes the result, deliver
 * hands the bytes to the sink and starts another pass while the sink wants more. Two
 * implementations share this chain: one passes on what the file gives, the other reads whole
 * blocks and checks them against a guard before the sink sees a byte. One mutex guards the file
 * pointer and the checked stretches, and results go to the caller's handler by a post to the
 * io_service.
 */
#include "core/linux/file_reader.h"
#include "core/linux/stream_errors.h"

#include "core/util/hashes.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>

namespace velbox::core {

namespace {

const boost::system::error_code invalid(EINVAL, boost::system::system_category());

// Rounds n up to a multiple of b: 5100 with b 4096 gives 8192. A zero b leaves n as it is, which
// lets a reader without a guard be constructed; its reads are then refused.
std::uint64_t round_up(std::uint64_t n, std::uint64_t b) {
    return b ? (n + b - 1) / b * b : n;
}

} // namespace

// implementation_base

file_reader::implementation_base::implementation_base(boost::asio::io_service& io, std::string path,
                                                      std::uint64_t buffer_size)
    : io_service_(io), path_(std::move(path)), buffer_size_(buffer_size) {}

file_reader::implementation_base::~implementation_base() = default;

// Several reads can be in flight, so each takes a buffer of its own. The range is emptied because
// deliver trusts offset and length: with length 0 a reused buffer matches no position, and its old
// bytes can't reach a sink.
std::shared_ptr<file_reader::buffer_type> file_reader::implementation_base::new_buffer() {
    auto b = buffers_.get(
        [this] { return std::make_unique<buffer_type>(static_cast<std::size_t>(buffer_size_)); });
    b->offset = 0;
    b->length = 0;
    return b;
}

// Callers hold mutex_, and a handler may well start the next read or close the reader. Posting
// runs it after the lock is gone; called inline it would deadlock on the mutex.
void file_reader::implementation_base::post(const read_handler& handler,
                                            const boost::system::error_code& ec, std::uint64_t n) {
    io_service_.post([handler, ec, n] { handler(ec, n); });
}

void file_reader::implementation_base::post_continuation(const read_handler& handler,
                                                         const boost::system::error_code& ec,
                                                         std::uint64_t n) {
    // Unlike a plain post, defer tells asio that the job continues the running handler, so it need
    // not wake another thread for it.
    boost::asio::defer(io_service_, [handler, ec, n] { handler(ec, n); });
}

void file_reader::implementation_base::async_open(detail::file_type& file, const std::string& path,
                                                  pos::open_handler handler) {
    file.async_open(path, true, std::move(handler));
}

void file_reader::implementation_base::async_read(std::shared_ptr<sink_type> sink,
                                                  read_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    // With the file at hand the new buffer is still empty, so deliver goes straight on to a pass,
    // or ends at once when nothing is wanted.
    if (file_) {
        deliver(file_, new_buffer(), std::move(sink), std::move(handler));
        return;
    }
    // Set before the open has finished, so a read that arrives meanwhile uses this file object
    // instead of opening a second one.
    file_ = std::make_shared<detail::file_type>(io_service_);
    if (continuation_reads_)
        file_->file()->set_continuation_reads();
    auto self = shared_from_this();
    file_ptr file = file_;
    async_open(*file_, path_, [self, file, sink, handler](const boost::system::error_code& ec) {
        self->on_open(ec, file, sink, handler);
    });
}

void file_reader::implementation_base::on_open(const boost::system::error_code& ec,
                                               const file_ptr& file,
                                               std::shared_ptr<sink_type> sink,
                                               read_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    // The reader may have been closed while the open ran. The result then belongs to a file no
    // longer in use, and must not touch whatever file_ holds now.
    if (!current(file))
        return post(handler, stream_aborted, sink->delivered);
    if (ec) {
        // Forgetting the file lets the next async_read try the open again.
        file_.reset();
        return post(handler, ec, sink->delivered);
    }
    async_read_some(file, new_buffer(), std::move(sink), std::move(handler));
}

boost::system::error_code file_reader::implementation_base::close() {
    boost::mutex::scoped_lock lock(mutex_);
    boost::system::error_code ec;
    if (file_) {
        // Close now rather than when the last queued operation lets go, so
        // that what was written is in the file once close returns.
        ec = file_->close();
        // Reads still in flight keep their own pointer to the file; when they complete they find
        // it is no longer current and end with stream_aborted. A second close finds nothing open
        // and returns success.
        file_.reset();
    }
    return ec;
}

// Looked at only when async_read creates a file object, so it has to be called before the first
// read; a file already open is not changed.
void file_reader::implementation_base::set_continuation_reads() {
    boost::mutex::scoped_lock lock(mutex_);
    continuation_reads_ = true;
}

file_reader::side_post file_reader::implementation_base::file_service_post() {
    auto& service = boost::asio::use_service<pos::basic_posix_file_service>(io_service_);
    // Held, so that a job posted after the service's thread has ended is
    // dropped with its service rather than posted to a freed one.
    auto io = service.private_service_ptr();
    auto posts = service.posts();
    return [io, posts](std::function<void()> job) {
        // The count is raised after the post, with release order: a thread that sees the new count
        // through an acquire load also finds the job queued.
        io->post(std::move(job));
        posts->fetch_add(1, std::memory_order_release);
    };
}

// Returns true when the read is over and its handler has been posted. Currency is checked first,
// so that a late error from an old file can't reset a newer one. End of file is not a failure
// here: the callers judge it by the bytes that came.
bool file_reader::implementation_base::read_failed(const boost::system::error_code& ec,
                                                   const file_ptr& file, const sink_type& sink,
                                                   const read_handler& handler) {
    if (!current(file)) {
        post(handler, stream_aborted, sink.delivered);
        return true;
    }
    if (ec && ec != boost::asio::error::eof) {
        file_.reset();
        post(handler, ec, sink.delivered);
        return true;
    }
    return false;
}

// Reaching the end early counts as success with a smaller count, so a caller that needs every byte
// must compare the count with what it asked for, as file_copier does. What a sink throws becomes
// the result's error code.
void file_reader::implementation_base::end_of_file(sink_type& sink, const read_handler& handler) {
    try {
        sink.flush();
    } catch (const boost::system::system_error& e) {
        return post(handler, e.code(), sink.delivered);
    } catch (const boost::system::error_code& code) {
        return post(handler, code, sink.delivered);
    } catch (...) {
        return post(handler, invalid, sink.delivered);
    }
    post(handler, {}, sink.delivered);
}

// Runs with mutex_ held, and so do the sink's write and flush: a sink must not call back into the
// reader.
void file_reader::implementation_base::deliver(const file_ptr& file,
                                               std::shared_ptr<buffer_type> buffer,
                                               std::shared_ptr<sink_type> sink,
                                               read_handler handler) {
    sink_type& s = *sink;
    while (s.wanted > 0 && buffer->offset <= s.position &&
           s.position < buffer->offset + buffer->length) {
        // For a buffer holding 4096 to 8191 and a sink at 5000 wanting 100, i is 904 and n is 100.
        // If the sink takes only 60, the next round starts at i 964 with 40 wanted.
        const std::uint64_t i = s.position - buffer->offset;
        const std::uint64_t n = std::min(buffer->length - i, s.wanted);
        std::int64_t r;
        try {
            r = s.write(buffer->data.data() + i, static_cast<std::size_t>(n));
        } catch (const boost::system::system_error& e) {
            return post(handler, e.code(), s.delivered);
        } catch (const boost::system::error_code& code) {
            return post(handler, code, s.delivered);
        } catch (...) {
            return post(handler, invalid, s.delivered);
        }
        // A sink that takes nothing would keep this loop going for ever, so it ends the read.
        if (r <= 0)
            return post(handler, invalid, s.delivered);
        // Capped at n, so that a sink reporting more than it was offered can't wrap wanted below
        // zero.
        const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(r), n);
        s.wanted -= k;
        s.position += k;
        s.delivered += k;
    }
    if (s.wanted == 0)
        return post(handler, {}, s.delivered);
    async_read_some(file, std::move(buffer), std::move(sink), std::move(handler));
}

// implementation: plain passes

void file_reader::implementation::async_read_some(const file_ptr& file,
                                                  std::shared_ptr<buffer_type> buffer,
                                                  std::shared_ptr<sink_type> sink,
                                                  read_handler handler) {
    const std::uint64_t n = std::min<std::uint64_t>(buffer->data.size(), sink->wanted);
    const std::uint64_t at = sink->position;
    auto self = std::static_pointer_cast<implementation>(shared_from_this());
    // The operation writes through a raw pointer; the captured buffer, file and reader stay alive
    // until it completes, even if the file_reader is destroyed first.
    file->async_read(buffer->data.data(), static_cast<std::size_t>(n), at,
                     [self, file, buffer, sink, handler](const boost::system::error_code& ec,
                                                         std::size_t bytes) {
                         self->on_read(ec, bytes, file, buffer, sink, handler);
                     });
}

void file_reader::implementation::on_read(const boost::system::error_code& ec, std::size_t bytes,
                                          const file_ptr& file, std::shared_ptr<buffer_type> buffer,
                                          std::shared_ptr<sink_type> sink, read_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (read_failed(ec, file, *sink, handler))
        return;
    if (bytes == 0)
        return end_of_file(*sink, handler);
    buffer->length = bytes;
    buffer->offset = sink->position;
    deliver(file, std::move(buffer), std::move(sink), std::move(handler));
}

// safe_implementation: block-aligned, checked passes

file_reader::safe_implementation::safe_implementation(boost::asio::io_service& io, std::string path,
                                                      std::shared_ptr<const block_guard> d,
                                                      std::uint64_t buffer_size)
    : implementation_base(io, std::move(path),
                          round_up(buffer_size, d ? d->guard_block_size() : 0)),
      digest_(std::move(d)) {}

// Called with mutex_ held. Widens the wanted range to whole guard blocks, then takes it from a
// kept stretch, waits for one being read, or reads it itself.
void file_reader::safe_implementation::async_read_some(const file_ptr& file,
                                                       std::shared_ptr<buffer_type> buffer,
                                                       std::shared_ptr<sink_type> sink,
                                                       read_handler handler) {
    // Without a usable block grid nothing can be checked: refuse rather than
    // hand out unchecked bytes.
    if (!digest_ || digest_->guard_block_size() == 0)
        return post(handler, invalid, sink->delivered);
    const std::uint64_t b = digest_->guard_block_size();
    const std::uint64_t p = sink->position, w = sink->wanted;
    const std::uint64_t start = p / b * b;
    std::uint64_t end = start + buffer->data.size();
    // With blocks of 4096, a 16384-byte buffer, position 5000 and 100 wanted, start is 4096 and
    // end shrinks from 20480 to 8192. Comparing w with end - p first keeps p + w from overflowing
    // for a huge w.
    if (w < end - p)
        end = round_up(p + w, b);
    for (const auto& s : stretches_) {
        // The file is part of the match, so bytes read before a close are not served to reads of a
        // file opened later.
        if (s->file != file || s->start != start || s->end != end)
            continue;
        if (s->ready)
            return serve(*s, file, std::move(buffer), std::move(sink), std::move(handler));
        s->waiters.push_back({std::move(buffer), std::move(sink), std::move(handler)});
        return;
    }
    auto stretch = std::make_shared<checked_stretch>();
    stretch->start = start;
    stretch->end = end;
    stretch->file = file;
    // Drops the oldest entry. If it is still being read, its completion holds the stretch and
    // still answers its waiters; new reads just no longer find it.
    if (stretches_.size() >= kept_stretches)
        stretches_.erase(stretches_.begin());
    stretches_.push_back(stretch);
    auto self = std::static_pointer_cast<safe_implementation>(shared_from_this());
    file->async_read(buffer->data.data(), static_cast<std::size_t>(end - start), start,
                     [self, stretch, file, buffer, sink,
                      handler](const boost::system::error_code& ec, std::size_t bytes) {
                         // Hashed before the lock, so that the reads in flight are
                         // checked side by side.
                         const bool matches =
                             !ec && bytes > 0 &&
                             self->digest_->matching_bytes(buffer->data.data(), bytes,
                                                           stretch->start) == bytes;
                         self->on_read(ec, bytes, matches, stretch, file, buffer, sink, handler);
                     });
}

void file_reader::safe_implementation::on_read(const boost::system::error_code& ec,
                                               std::size_t bytes, bool matches,
                                               const stretch_ptr& stretch, const file_ptr& file,
                                               std::shared_ptr<buffer_type> buffer,
                                               std::shared_ptr<sink_type> sink,
                                               read_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    const std::uint64_t start = stretch->start;
    auto waiters = std::move(stretch->waiters);
    stretch->waiters.clear();
    const bool usable = !ec && matches && current(file);
    if (usable) {
        // Copied, because this read's buffer goes on to its next pass and is overwritten there.
        stretch->data.assign(buffer->data.data(), buffer->data.data() + bytes);
        stretch->ready = true;
    } else {
        // Must come before the waiters retry: they would find this stretch again and wait on it
        // for ever. The first retry enters a new stretch, which the others can join.
        std::erase(stretches_, stretch);
    }
    // The reads that waited for this stretch: served from it, or, when it
    // brought nothing usable, each read on its own as if it had never waited.
    for (auto& w : waiters) {
        if (usable)
            serve(*stretch, file, std::move(w.buffer), std::move(w.sink), std::move(w.handler));
        else
            async_read_some(file, std::move(w.buffer), std::move(w.sink), std::move(w.handler));
    }
    if (read_failed(ec, file, *sink, handler))
        return;
    // Tested before matches, since an empty read counts as not matching. In a 5000-byte file, a
    // read at 6000 gets the 904 bytes from 4096 on, which end before its position: end of file,
    // not a mismatch.
    if (!(start <= sink->position && sink->position < start + bytes))
        return end_of_file(*sink, handler);
    // Nothing of a mismatching stretch reaches the sink; delivered counts bytes from earlier
    // passes only. The file stays open.
    if (!matches)
        return post(handler, boost::system::error_code(EILSEQ, boost::system::generic_category()),
                    sink->delivered);
    buffer->length = bytes;
    buffer->offset = start;
    deliver(file, std::move(buffer), std::move(sink), std::move(handler));
}

void file_reader::safe_implementation::serve(const checked_stretch& stretch, const file_ptr& file,
                                             std::shared_ptr<buffer_type> buffer,
                                             std::shared_ptr<sink_type> sink,
                                             read_handler handler) {
    const std::uint64_t bytes = stretch.data.size();
    if (!(stretch.start <= sink->position && sink->position < stretch.start + bytes))
        return end_of_file(*sink, handler);
    // Fits, as a stretch is never longer than one buffer. The copy also frees deliver from the
    // stretch, which a following pass may drop from the list.
    std::memcpy(buffer->data.data(), stretch.data.data(), static_cast<std::size_t>(bytes));
    buffer->length = bytes;
    buffer->offset = stretch.start;
    deliver(file, std::move(buffer), std::move(sink), std::move(handler));
}

// file_reader

file_reader::file_reader(boost::asio::io_service& io, const std::string& path,
                         std::uint64_t buffer_size)
    : impl_(std::make_shared<implementation>(io, path, buffer_size)) {}

file_reader::file_reader(boost::asio::io_service& io, const std::string& path,
                         std::shared_ptr<const block_guard> d, std::uint64_t buffer_size)
    : impl_(std::make_shared<safe_implementation>(io, path, std::move(d), buffer_size)) {}

// Doesn't wait for reads in flight: they hold the implementation themselves and still post their
// results.
file_reader::~file_reader() {
    if (impl_)
        impl_->close();
}

boost::system::error_code file_reader::close() {
    return impl_->close();
}

void file_reader::set_continuation_reads() {
    impl_->set_continuation_reads();
}

} // namespace velbox::core
