/*
 * Splits a multipart byte-range response into its parts and writes each to its own place in a
 * file. write() alternates between line mode, where on_line() looks for a Content-Range among the
 * part headers, and data mode, where bytes fill buffers that flush() hands to the file writer.
 * Closing writes what is left, waits for it and, if nothing failed, checks that the requested
 * ranges arrived. Copies of a sink share one task with the parser state and the first error.
 * mutex_ is locked before the task's mutex; issue() takes the latter itself, so its callers must
 * not hold it.
 */
#include "core/linux/range_sink.h"

#include "core/util/posted_call.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

namespace velbox::core {

namespace {

// Treating the separators alike makes the parser lenient: "0-99/1234" and "0 - 99 / 1234" split
// into the same three fields.
bool is_sep(char c) {
    return c == ' ' || c == '-' || c == '/';
}

bool parse_u64(const std::string& s, std::uint64_t& out) {
    if (s.empty())
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps: with v at 1844674407370955161 a final 5
        // still fits in 64 bits, a final 6 is refused. out is untouched on failure.
        if (v > (~std::uint64_t(0) - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

const boost::system::error_code rejected(EBADMSG, boost::system::generic_category());
// Part headers are short; a server that never ends a line must not make the
// sink collect it for ever.
constexpr std::size_t max_line = 65536;

} // namespace

range_sink::range_sink(const std::string& path, boost::asio::io_service& io, std::ostream* log,
                       std::vector<byte_range> allowed, std::uint64_t file_size)
    : mutex_(std::make_unique<boost::mutex>()), task_(std::make_shared<task_type>()), log_(log) {
    task_->writer = std::make_shared<file_writer>(io, path, buffer_size);
    task_->allowed = std::move(allowed);
    task_->file_size = file_size;
}

// Shares the task but gets a mutex of its own; bytes still buffered in the original stay with it
// and are not seen by the copy.
range_sink::range_sink(const range_sink& other)
    : mutex_(std::make_unique<boost::mutex>()), task_(other.task_), log_(other.log_) {}

boost::system::error_code range_sink::error() const {
    if (!task_)
        return {};
    boost::mutex::scoped_lock lock(task_->mutex);
    return task_->error;
}

// "bytes 0-99/1234" gives first 0, last 99, total 1234. All three fields must be present; an empty
// or non-numeric first or last yields nothing.
std::optional<content_range> parse_content_range(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && value[i] == ' ')
        ++i;
    if (i + 5 > value.size() || !boost::algorithm::iequals(value.substr(i, 5), "bytes"))
        return std::nullopt;
    i += 5;
    while (i < value.size() && value[i] == ' ')
        ++i;
    std::size_t j = i;
    while (j < value.size() && !is_sep(value[j]))
        ++j;
    if (j == value.size())
        return std::nullopt;
    const std::string first_text = value.substr(i, j - i);
    while (j < value.size() && is_sep(value[j]))
        ++j;
    std::size_t k = j;
    while (k < value.size() && !is_sep(value[k]))
        ++k;
    if (k == value.size())
        return std::nullopt;
    const std::string last_text = value.substr(j, k - j);
    while (k < value.size() && is_sep(value[k]))
        ++k;
    if (k == value.size())
        return std::nullopt;
    std::string total_text = value.substr(k);
    while (!total_text.empty() && (total_text.back() == ' ' || total_text.back() == '\r'))
        total_text.pop_back();
    content_range r;
    if (!parse_u64(first_text, r.first) || !parse_u64(last_text, r.last))
        return std::nullopt;
    // A total that is not a number, such as "*", leaves r.total unset and the range still counts.
    std::uint64_t total;
    if (parse_u64(total_text, total))
        r.total = total;
    return r;
}

bool range_sink::parse_range(const std::string& line) {
    static const char name[] = "content-range:";
    // Other headers, and a Content-Range that cannot be parsed, are passed over without an error;
    // false is kept for a range that must stop the transfer.
    if (line.size() < 14 || !boost::algorithm::iequals(line.substr(0, 14), name))
        return true;
    const auto parsed = parse_content_range(line.substr(14));
    if (!parsed)
        return true;
    const std::uint64_t first = parsed->first, last = parsed->last;

    // A part may only land where it was asked for: a reversed range, one
    // beyond the file or outside the requested ranges fails the download.
    auto& t = *task_;
    // The largest 64-bit value is refused as last because last - first + 1 would wrap to 0 for a
    // range starting at 0.
    bool ok = last >= first && last != ~std::uint64_t(0);
    if (ok && t.file_size != unknown_size)
        ok = last < t.file_size;
    if (ok && parsed->total)
        ok = last < *parsed->total;
    if (ok && !t.allowed.empty()) {
        ok = false;
        // The part must fit inside a single requested range. Subtracting avoids overflow in offset
        // + length: for offset 100 and length 50, last 149 passes (49 < 50) and 150 does not.
        for (auto& r : t.allowed)
            ok = ok || (r.length > 0 && first >= r.offset && last - r.offset < r.length);
    }
    if (!ok) {
        if (log_)
            *log_ << "RANGE " << first << " - " << last << " rejected" << std::endl;
        return false;
    }
    {
        boost::mutex::scoped_lock lock(t.mutex);
        t.offset = first;
    }
    t.remaining = last - first + 1;
    t.received.push_back({first, 0});
    if (log_)
        *log_ << "RANGE " << first << " - " << last << std::endl;
    return true;
}

bool range_sink::on_line() {
    auto& t = *task_;
    std::string line = std::move(*t.line);
    t.line->clear();
    if (!line.empty()) {
        if (line.compare(0, 2, "--") != 0)
            return parse_range(line);
        return true;
    }
    // With nothing remaining, a blank line is just the line break between a part's data and the
    // next boundary, so line mode goes on.
    if (t.remaining > 0)
        t.line.reset(); // data mode
    return true;
}

// Starts the write of b at the task's offset and moves the offset past it. The handler holds b, so
// the bytes outlive the write, but only a weak reference to the task. It sets b->error before
// signalling, so the error may be read once the wait returns.
void range_sink::issue(const std::shared_ptr<buffer_type>& b) {
    auto waiter = std::make_shared<posted_call>();
    b->waiter = waiter;
    b->issued = true;
    std::weak_ptr<task_type> weak = task_;
    boost::mutex::scoped_lock lock(task_->mutex);
    task_->writer->async_write(
        *b, b->filled, task_->offset,
        [b, waiter, weak](const boost::system::error_code& ec, std::uint64_t written) {
            b->error = ec;
            auto task = weak.lock();
            if (!task) {
                b->error = boost::asio::error::operation_aborted;
            } else if (b->error) {
                boost::mutex::scoped_lock lock(task->mutex);
                task->failed += written;
            }
            waiter->signal();
        });
    task_->offset += b->filled;
}

// Keeps at most one earlier write in flight: the front buffer is waited for before b is issued,
// and a fresh buffer is queued for filling. A failed write therefore surfaces at a later flush or
// at the close, and b is then not issued.
bool range_sink::flush(std::shared_ptr<buffer_type> b) {
    if (buffers_.size() > 1) {
        auto first = buffers_.front();
        if (first->waiter) {
            first->waiter->wait();
            first->waiter.reset();
        }
        if (first->error) {
            boost::mutex::scoped_lock lock(task_->mutex);
            if (!task_->error)
                task_->error = first->error;
            return false;
        }
        buffers_.pop_front();
    }
    issue(b);
    buffers_.push_back(std::make_shared<buffer_type>());
    return true;
}

std::streamsize range_sink::write(const char* s, std::streamsize n) {
    boost::mutex::scoped_lock lock(*mutex_);
    if (n == 0) {
        // A write of nothing is the close.
        close_locked();
        return 0;
    }
    // Once an error is recorded, further writes take nothing.
    if (!task_ || n < 0 || error())
        return 0;
    auto& t = *task_;
    std::streamsize taken = 0;
    std::streamsize line_start = 0; // where the current line began in this call
    while (taken < n) {
        if (t.line) {
            if (t.line->empty())
                line_start = taken;
            t.line->push_back(s[taken++]);
            const auto& l = *t.line;
            bool ok = true;
            if (l.size() >= 2 && l[l.size() - 2] == '\r' && l.back() == '\n') {
                t.line->resize(l.size() - 2);
                ok = on_line();
            } else if (l.size() > max_line) {
                ok = false;
            }
            if (!ok) {
                boost::mutex::scoped_lock task_lock(t.mutex);
                t.error = rejected;
                // For a line begun in an earlier call this is 0, as line_start moves only when a
                // line starts in this call.
                return line_start; // the rejected line is not taken
            }
            continue;
        }
        if (buffers_.empty())
            buffers_.push_back(std::make_shared<buffer_type>());
        auto b = buffers_.back();
        // Stops at the end of the input, of the buffer or of the part, whichever comes first, so a
        // buffer never mixes two parts.
        const std::uint64_t m = std::min<std::uint64_t>(
            {static_cast<std::uint64_t>(n - taken), buffer_size - b->filled, t.remaining});
        std::memcpy(b->data.data() + b->filled, s + taken, m);
        b->filled += m;
        t.remaining -= m;
        t.received.back().length += m;
        taken += static_cast<std::streamsize>(m);
        if (t.remaining == 0)
            t.line = std::string();
        // Neither full nor at the part's end means the input ran out. A part's last buffer is
        // flushed even when partly filled, because the next header moves the offset that issue()
        // writes at.
        if (t.remaining > 0 && b->filled < buffer_size)
            break;
        if (!flush(b))
            return taken - static_cast<std::streamsize>(m);
    }
    return taken;
}

void range_sink::close() {
    boost::mutex::scoped_lock lock(*mutex_);
    close_locked();
}

void range_sink::close_locked() {
    if (!task_)
        return;
    {
        boost::mutex::scoped_lock task_lock(task_->mutex);
        if (task_->failed == 0 && buffers_.empty())
            buffers_.push_back(std::make_shared<buffer_type>()); // opens (creates) the file once
    }
    // Buffers go oldest first; the last one, not yet full, is issued only here. A failure leaves
    // the rest unissued.
    while (!buffers_.empty()) {
        auto b = buffers_.front();
        if (!b->issued)
            issue(b);
        if (b->waiter) {
            b->waiter->wait();
            b->waiter.reset();
        }
        if (b->error) {
            boost::mutex::scoped_lock task_lock(task_->mutex);
            if (!task_->error)
                task_->error = b->error;
            break;
        }
        buffers_.pop_front();
    }
    // The writer is closed even after a failed write, but an error recorded earlier takes
    // precedence over the one from closing.
    auto ec = task_->writer->close();
    boost::mutex::scoped_lock task_lock(task_->mutex);
    if (!task_->error)
        task_->error = ec;
    if (!task_->error)
        task_->error = check_complete();
}

// Called with the task's mutex held. With no requested ranges listed, only a part cut short can
// fail.
boost::system::error_code range_sink::check_complete() {
    auto& t = *task_;
    // Parts that did not come whole were ignored as the server sent them; a
    // file that lacks asked bytes would keep its stale content silently.
    if (t.remaining > 0) {
        const auto& part = t.received.back();
        // The sum restores the announced last byte: for 100 - 199 with 40 bytes received, 100 + 40
        // + 60 - 1 = 199.
        if (log_)
            *log_ << "RANGE " << part.offset << " - " << part.offset + part.length + t.remaining - 1
                  << " cut short after " << part.length << " bytes" << std::endl;
        return rejected;
    }
    std::vector<byte_range> got = t.received;
    std::sort(got.begin(), got.end(),
              [](const byte_range& a, const byte_range& b) { return a.offset < b.offset; });
    for (const auto& want : t.allowed) {
        // Covered when the parts, taken in offset order, reach its end
        // without a gap from its start.
        std::uint64_t reach = want.offset;
        const std::uint64_t end = want.offset + want.length;
        // For a wanted 0 - 99, parts 0 - 59 and 50 - 99 move reach to 60, then 100. With 0 - 39
        // and 50 - 99 it stops at 40, and the range is missing.
        for (const auto& r : got) {
            if (r.offset > reach || reach >= end)
                break;
            reach = std::max(reach, r.offset + r.length);
        }
        if (want.length > 0 && reach < end) {
            if (log_)
                *log_ << "RANGE " << want.offset << " - " << end - 1 << " missing" << std::endl;
            return rejected;
        }
    }
    return {};
}

} // namespace velbox::core
