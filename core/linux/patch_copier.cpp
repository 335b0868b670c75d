/*
 * Rebuilds a file by a chain of asynchronous steps: step() finds the next supplied bytes and
 * starts a read, on_read() passes the filled buffer to flush(), and on_write() records the
 * progress and calls step() again. One buffer serves the whole chain, so a single read or write is
 * under way at a time. When no parts are left, an empty write leads to the commit. index_,
 * position_ and done_ keep the place between callbacks.
 */
#include "core/linux/patch_copier.h"

#include "core/linux/delta_plan.h"

#include <boost/asio/error.hpp>
#include <boost/filesystem/path.hpp>

namespace velbox::core {

namespace {
const boost::system::error_code canceled = boost::asio::error::operation_aborted;
constexpr std::size_t patch_block_size = 16384;
} // namespace

patch_copier::implementation::implementation(boost::asio::io_service& io,
                                             const std::string& destination,
                                             const std::string& old_copy,
                                             std::shared_ptr<const digest_patch> patch,
                                             handler_type handler)
    : reader_(std::make_unique<file_reader>(io, old_copy, patch_block_size)),
      writer_(std::make_unique<tmp_writer>(
          io, destination, boost::filesystem::path(destination).parent_path().string(),
          patch_block_size)),
      patch_(std::move(patch)), handler_(std::move(handler)) {}

// Separate from the constructor because step() calls shared_from_this(), which needs a shared_ptr
// that already owns the object.
void patch_copier::implementation::start() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    buffer_ = std::make_shared<stream_buffer>(patch_block_size);
    step();
}

// A read or write still under way finds writer_ empty in its callback and ends the copy with
// operation_aborted.
void patch_copier::implementation::close() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    reader_.reset();
    writer_.reset(); // deletes an uncommitted temporary file
}

// The handler runs once and is let go: it may hold the copier that holds
// this implementation, which would otherwise never be freed.
void patch_copier::implementation::finish(const boost::system::error_code& ec) {
    handler_type handler = std::move(handler_);
    // A moved-from std::function has no specified content; emptied here, it makes a second
    // finish() call nothing.
    handler_ = nullptr;
    if (handler)
        handler(ec);
}

void patch_copier::implementation::step() {
    const auto& parts = patch_->parts;
    // position_ is where part index_ starts in the new file. After a 100-byte remote part, a
    // supplied part of 40000 bytes goes out as 16384, 16384 and 7232 bytes, written at 100, 16484
    // and 32868.
    for (; index_ < parts.size(); ++index_) {
        const auto& e = parts[index_];
        if (e.remote == 0) {
            const std::uint64_t b = std::min(e.length - done_, buffer_->room());
            if (b > 0) {
                // The callback owns the object and the buffer, so both outlive a new async_copy()
                // during the read.
                auto self = shared_from_this();
                auto buffer = buffer_;
                reader_->async_read(*buffer, b, e.offset + done_,
                                    [self, buffer, b](const boost::system::error_code& ec,
                                                      std::uint64_t delivered) {
                                        self->on_read(ec, delivered, b);
                                    });
                return;
            }
            // Without this reset the next supplied part would skip its first bytes.
            done_ = 0;
        }
        position_ += e.length;
    }
    flush();
}

void patch_copier::implementation::flush() {
    auto self = shared_from_this();
    auto buffer = buffer_;
    const std::uint64_t expected = buffer->count;
    writer_->async_write(
        *buffer, expected, position_ + done_,
        [self, buffer, expected](const boost::system::error_code& ec, std::uint64_t written) {
            self->on_write(ec, written, expected);
        });
}

void patch_copier::implementation::on_read(const boost::system::error_code& ec,
                                           std::uint64_t delivered, std::uint64_t asked) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Tested before ec, so that a closed copy reports operation_aborted whatever the read itself
    // returned.
    if (!writer_)
        return finish(canceled);
    if (ec)
        return finish(ec);
    if (delivered < asked)
        // The old copy is shorter than the plan says: committing now would
        // leave a file without the rest of its parts.
        return finish(boost::asio::error::eof);
    flush();
}

void patch_copier::implementation::on_write(const boost::system::error_code& ec,
                                            std::uint64_t written, std::uint64_t expected) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (!writer_)
        return finish(canceled);
    if (ec)
        return finish(ec);
    if (written < expected)
        return finish(boost::system::error_code(EIO, boost::system::generic_category()));
    // Zero can only mean that nothing was expected, since a shorter write has already failed
    // above.
    if (written > 0) {
        done_ += written;
        step();
        return;
    }
    // The empty write after the last part: every supplied byte is in place.
    reader_.reset(); // the old copy may be the destination itself
    auto self = shared_from_this();
    writer_->async_commit([self](const boost::system::error_code& e) { self->finish(e); });
}

patch_copier::patch_copier(boost::asio::io_service& io) : io_service_(io) {}

// Pending callbacks keep the implementation alive, so without this a running copy could go on and
// commit after its copier is gone.
patch_copier::~patch_copier() {
    close();
}

void patch_copier::async_copy(const std::string& destination, const std::string& old_copy,
                              std::shared_ptr<const digest_patch> patch, handler_type handler) {
    // A copy still running would write the same destination: end it first.
    close();
    implementation_ = std::make_shared<implementation>(io_service_, destination, old_copy,
                                                       std::move(patch), std::move(handler));
    implementation_->start();
}

void patch_copier::close() {
    if (implementation_)
        implementation_->close();
}

} // namespace velbox::core
