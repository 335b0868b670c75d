/*
 * Encodes the ranges of a diff into a byte stream as it is read. Both constructors run
 * initial_fill(), which finds the record at the start offset and prepares the first buffer; after
 * that read() empties the front buffer and has fill() append another while ranges remain, so file
 * bytes for the second load while the first is consumed. The place in the diff lives in the shared
 * task, and read() waits for the file reads that request() starts.
 */
#include "core/linux/patch_source.h"

#include "core/linux/delta_plan.h"
#include "core/util/posted_call.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace velbox::core {

namespace {

// As a range's offset, marks data taken from the local file instead of a copy, so no real offset
// may have this value.
constexpr std::uint64_t literal = ~std::uint64_t(0);

std::uint64_t varint_size(std::uint64_t v) {
    std::uint64_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

} // namespace

// Low seven bits first, with the top bit set on every byte but the last: 300 becomes 0xac 0x02,
// and 0 is a single zero byte.
void patch_source::append_varint(std::vector<unsigned char>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<unsigned char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<unsigned char>(value));
}

// Must count just as header() encodes. A copy of 300 bytes from offset 5 takes 1 + 2 + 1 = 4
// bytes, a data range of 300 bytes 1 + 2 + 300 = 303.
std::uint64_t patch_source::encoded_ranges_size(const digest_diff& diff) {
    std::uint64_t total = 0;
    for (auto& r : diff.ranges) {
        total += 1 + varint_size(r.length);
        total += r.offset == literal ? r.length : varint_size(r.offset);
    }
    return total;
}

std::vector<unsigned char> patch_source::header(std::uint64_t length, std::uint64_t offset) {
    std::vector<unsigned char> h;
    append_varint(h, offset == literal ? 1 : 0);
    append_varint(h, length);
    if (offset != literal)
        append_varint(h, offset);
    return h;
}

patch_source::patch_source(const std::string& path, std::shared_ptr<const digest_diff> diff,
                           std::shared_ptr<const block_guard> file_digest, std::uint64_t start,
                           boost::asio::io_service& io)
    : mutex_(std::make_unique<boost::mutex>()), task_(std::make_shared<task_type>()) {
    task_->diff = std::move(diff);
    task_->reader = std::make_shared<file_reader>(io, path, std::move(file_digest), buffer_size);
    boost::mutex::scoped_lock lock(*mutex_);
    initial_fill(start);
}

patch_source::patch_source(const std::string& path, std::shared_ptr<const digest_diff> diff,
                           std::uint64_t start, boost::asio::io_service& io)
    : mutex_(std::make_unique<boost::mutex>()), task_(std::make_shared<task_type>()) {
    task_->diff = std::move(diff);
    task_->reader = std::make_shared<file_reader>(io, path, buffer_size);
    boost::mutex::scoped_lock lock(*mutex_);
    initial_fill(start);
}

// Boost.Iostreams copies the devices it is given, so a copy carries on with the same buffers and
// progress; only the mutex, which cannot be copied, is new.
patch_source::patch_source(const patch_source& other)
    : mutex_(std::make_unique<boost::mutex>()), buffers_(other.buffers_), task_(other.task_) {}

void patch_source::request(const std::shared_ptr<buffer_type>& buffer, std::uint64_t r) {
    auto waiter = std::make_shared<posted_call>();
    buffer->waiter = waiter;
    // Held weakly so that a pending read does not keep the task, and its hold on the reader,
    // alive.
    std::weak_ptr<task_type> weak = task_;
    boost::mutex::scoped_lock lock(task_->mutex);
    task_->reader->async_read(
        *buffer, r, task_->position + task_->sent,
        [buffer, waiter, r, weak](const boost::system::error_code& ec, std::uint64_t delivered) {
            if (!weak.lock())
                buffer->error = boost::asio::error::operation_aborted;
            else if (ec)
                buffer->error = ec;
            else if (delivered < r)
                // The file is shorter than the plan: the body would be short,
                // so the stream fails instead of ending.
                buffer->error = boost::asio::error::eof;
            waiter->signal();
        });
    // Counts bytes asked for, not delivered; a short or failed read shows up as the buffer's error
    // instead.
    task_->sent += r;
}

void patch_source::initial_fill(std::uint64_t s) {
    auto& t = *task_;
    const auto& ranges = t.diff->ranges;
    // The stream offset of the current record, with e as its end; records that end at or before s
    // are skipped whole. A start at or past the end of the stream leaves no buffer, and read()
    // then reports the end at once.
    std::uint64_t a = 0;
    while (t.index < ranges.size()) {
        const auto& range = ranges[t.index];
        const bool data = range.offset == literal;
        const auto h = header(range.length, range.offset);
        const std::uint64_t e = a + h.size() + (data ? range.length : 0);
        if (e <= s) {
            ++t.index;
            t.position += range.length;
            a = e;
            continue;
        }
        if (buffers_.empty())
            buffers_.push_back(std::make_shared<buffer_type>());
        auto b = buffers_.back();
        if (b->count > 0 && (data ? b->room() <= h.size() : b->room() < h.size()))
            return;
        if (s < a + h.size()) {
            // Keeps only the header's tail when the start falls inside it: for a 3-byte header at
            // 10 and a start of 11, k is 2.
            const std::uint64_t k = std::min<std::uint64_t>(h.size(), a + h.size() - s);
            b->store(reinterpret_cast<const char*>(h.data()) + (h.size() - k), k);
        }
        const std::uint64_t d = a + h.size();
        if (!data) {
            ++t.index;
            t.position += range.length;
            a = e;
            continue;
        }
        // With the data at 13 and a start of 20, the first 7 bytes count as sent.
        if (s > d)
            t.sent = s - d;
        const std::uint64_t r = std::min(range.length - t.sent, b->room());
        if (r > 0)
            request(b, r);
        return;
    }
}

void patch_source::fill() {
    auto& t = *task_;
    const auto& ranges = t.diff->ranges;
    auto b = std::make_shared<buffer_type>();
    buffers_.push_back(b);
    while (t.index < ranges.size()) {
        const auto& range = ranges[t.index];
        const auto h = header(range.length, range.offset);
        if (range.offset != literal) {
            if (b->room() < h.size())
                return; // the record goes into the next buffer
            b->store(reinterpret_cast<const char*>(h.data()), h.size());
            ++t.index;
            t.position += range.length;
            continue;
        }
        if (t.sent == 0) {
            // An exact fit is refused too: with no room for data, sent would stay 0 and the next
            // call would store the header again.
            if (b->room() <= h.size())
                return;
            b->store(reinterpret_cast<const char*>(h.data()), h.size());
        }
        const std::uint64_t r = std::min(range.length - t.sent, b->room());
        if (r > 0) {
            request(b, r);
            return;
        }
        // A read that completes a range returns above, so the next call moves past that range
        // here. After the last range the new buffer stays empty and read() drops it.
        if (t.sent == range.length) {
            t.sent = 0;
            ++t.index;
            t.position += range.length;
        }
    }
}

std::streamsize patch_source::read(char* s, std::streamsize n) {
    boost::mutex::scoped_lock lock(*mutex_);
    if (!task_)
        return -1;
    if (n <= 0)
        return 0;
    std::streamsize result = 0, left = n;
    for (;;) {
        bool take = false;
        if (!buffers_.empty()) {
            auto& f = buffers_.front();
            // Bytes gathered before a failure are returned first. The failed buffer stays at the
            // front, so later reads throw too.
            if (!f->waiter && f->error && f->count == 0) {
                if (result > 0)
                    return result; // the error comes with the next read
                throw boost::system::system_error(f->error);
            }
            take = buffers_.size() == 2 || (!f->waiter && f->error);
        }
        if (!take) {
            if (task_->index < task_->diff->ranges.size())
                fill();
            if (buffers_.empty())
                break; // the stream has ended
        }
        auto f = buffers_.front();
        if (f->waiter) {
            f->waiter->wait();
            f->waiter.reset();
        }
        const std::int64_t m = f->take(s, static_cast<std::uint64_t>(left));
        if (m > 0) {
            result += m;
            left -= m;
            s += m;
        }
        if (f->count == 0) {
            if (f->error) {
                if (result > 0)
                    return result;
                throw boost::system::system_error(f->error);
            }
            buffers_.pop_front();
        }
        if (left == 0)
            break;
    }
    // Boost.Iostreams takes -1 as the end of the stream.
    return result > 0 ? result : -1;
}

} // namespace velbox::core
