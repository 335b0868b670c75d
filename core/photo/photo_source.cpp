#include "core/photo/photo_source.h"

#include "core/core/base/core_paths.h"
#include "core/linux/file_reader.h"
#include "core/util/thread_pool.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>

namespace velbox::core::detail {

namespace {

boost::system::error_code photo_source_gone() {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
}

// Appends what a file read delivers to one fetched piece.
struct photo_chunk_sink {
    std::shared_ptr<std::vector<char>> chunk;
    std::int64_t write(const char* data, std::size_t n) {
        chunk->insert(chunk->end(), data, data + n);
        return static_cast<std::int64_t>(n);
    }
};

} // namespace

// --- weak_photo_source ---

std::shared_ptr<photo_source_thunk> weak_photo_source::lock() const {
    auto s = source_.lock();
    if (!s)
        throw boost::system::system_error(photo_source_gone());
    return s;
}
std::string weak_photo_source::first(const std::string& root) const {
    return lock()->first(root);
}
std::string weak_photo_source::next(const std::string& root, const std::string& entry) const {
    return lock()->next(root, entry);
}
std::string weak_photo_source::local_path(const std::string& root,
                                          const std::string& entry) const {
    return lock()->local_path(root, entry);
}
std::string weak_photo_source::name(const std::string& root, const std::string& entry) const {
    return lock()->name(root, entry);
}
std::uint64_t weak_photo_source::size(const std::string& root, const std::string& entry) const {
    return lock()->size(root, entry);
}
std::uint64_t weak_photo_source::read(const std::string& root, const std::string& entry,
                                      char* buffer, std::uint64_t length,
                                      std::uint64_t offset) const {
    return lock()->read(root, entry, buffer, length, offset);
}

// --- photo_stream_source ---

photo_stream_source::source_type::source_type(std::shared_ptr<weak_photo_source> source,
                                              std::string root, std::string entry,
                                              std::uint64_t offset, std::uint64_t total,
                                              boost::asio::io_service& io)
    : source_(std::move(source)), root_(std::move(root)), entry_(std::move(entry)),
      offset_(offset), total_(total), io_(io) {}

photo_stream_source::source_type::~source_type() = default;

std::streamsize photo_stream_source::source_type::read(char* buffer, std::streamsize n) {
    std::streamsize count = 0;
    for (;;) {
        if (!wait_ && !end_ && chunks_.size() <= 1) {
            auto chunk = std::make_shared<std::vector<char>>();
            chunks_.push_back(chunk);
            wait_ = std::make_shared<photo_read_wait>();
            auto self = shared_from_this();
            auto wait = wait_;
            io_.post([self, chunk, wait] { self->fill(chunk, wait); });
        }
        if (n == 0)
            return count;
        if (wait_ && chunks_.size() <= 1) {
            auto wait = std::move(wait_);
            wait_.reset();
            {
                util::blocking_scope scope;
                std::unique_lock<std::mutex> lock(wait->mutex);
                wait->signal.wait(lock, [&] { return wait->done; });
            }
            if (wait->result)
                throw boost::system::system_error(wait->result);
        }
        if (chunks_.empty())
            return count > 0 ? count : -1;
        auto& first = *chunks_.front();
        // Pieces are taken from the front; a vector erase is cheap next to
        // the piece's fetch.
        const std::size_t m = std::min<std::size_t>(static_cast<std::size_t>(n), first.size());
        if (m > 0) // an empty piece has no data to copy from
            std::memcpy(buffer, first.data(), m);
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(m));
        // The front piece is never one that a fetch still fills: that one is
        // waited for above before it is read.
        if (first.empty())
            chunks_.pop_front();
        buffer += m;
        n -= static_cast<std::streamsize>(m);
        count += static_cast<std::streamsize>(m);
    }
}

void photo_stream_source::source_type::store(const std::shared_ptr<photo_read_wait>& wait,
                                             const boost::system::error_code& ec) {
    {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->result = ec;
        wait->done = true;
    }
    wait->signal.notify_all();
}

void photo_stream_source::source_type::fill(const chunk_ptr& chunk,
                                            const std::shared_ptr<photo_read_wait>& wait) {
    if (not_opened_) {
        not_opened_ = false;
        try {
            local_path_ = source_->local_path(root_, entry_);
            if (!local_path_.empty())
                reader_ = std::make_shared<core::file_reader>(io_, local_path_, 16384);
            else
                known_size_ = source_->size(root_, entry_);
        } catch (...) {
            store(wait, photo_source_gone());
            return;
        }
    }
    if (reader_) {
        auto sink = std::make_shared<photo_chunk_sink>(photo_chunk_sink{chunk});
        auto self = shared_from_this();
        reader_->async_read(*sink, piece_size, offset_,
                            [self, sink, wait](const boost::system::error_code& ec,
                                               std::uint64_t count) {
                                self->on_file_read(ec, count, wait);
                            });
        return;
    }
    if (known_size_ <= offset_) {
        end_ = true;
        store(wait, {});
        return;
    }
    const std::uint64_t length = std::min(piece_size, known_size_ - offset_);
    try {
        chunk->resize(static_cast<std::size_t>(length));
        std::uint64_t got = source_->read(root_, entry_, chunk->data(), length, offset_);
        got = std::min(got, length);
        chunk->resize(static_cast<std::size_t>(got));
        offset_ += got;
        if (got == 0 && offset_ < total_)
            end_ = true; // the source ends early: so does the stream
        if (offset_ >= total_)
            end_ = true;
    } catch (...) {
        chunk->clear();
        end_ = true;
    }
    store(wait, {});
}

void photo_stream_source::source_type::on_file_read(const boost::system::error_code& ec,
                                                    std::uint64_t count,
                                                    const std::shared_ptr<photo_read_wait>& wait) {
    offset_ += count;
    // A file shorter than the photo ends the stream instead of asking for
    // its end again and again.
    if (offset_ >= total_ || (count == 0 && !ec))
        end_ = true;
    store(wait, ec);
}

photo_stream_source make_photo_stream_source(std::shared_ptr<weak_photo_source> source,
                                             const std::string& root, const std::string& entry,
                                             std::uint64_t offset, std::uint64_t total,
                                             boost::asio::io_service& io) {
    return photo_stream_source(std::make_shared<photo_stream_source::source_type>(
        std::move(source), root, entry, offset, total, io));
}

std::string photostream_url(const std::string& disk_url, const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    static const std::string special = " \"#%&'*+,:;<>?[]^`{|}";
    std::string encoded;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x80 || special.find(static_cast<char>(c)) != std::string::npos) {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        } else {
            encoded += static_cast<char>(c);
        }
    }
    return join_paths(join_paths(disk_url, "photostream"), encoded);
}

} // namespace velbox::core::detail
