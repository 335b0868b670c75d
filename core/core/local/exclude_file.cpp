// The exclude list's file: the load at start, merged into the entries added
// meanwhile, and the debounced write that replaces the file through a
// temporary file and one rename.
#include "core/core/base/core_texts.h"
#include "core/core/local/local_side.h"
#include "core/linux/file_reader.h"
#include "core/linux/file_system.h"
#include "core/linux/tmp_file.h"
#include "core/util/thread_pool.h"

#include <boost/asio/deadline_timer.hpp>

#include <cstdio>

namespace velbox::core::detail {

namespace {

// Loads and saves the exclude list asynchronously: completions come back through strand_ and take
// mutex_ before they touch the list. A change arms exclude_timer_; when it fires, the list is
// serialized and handed to exclude_writer_, and on_exclude_written sees the data through to the
// commit. exclude_rewrite_ notes a write asked for meanwhile, and exclude_waiters_ holds callbacks
// due once the list is on disk.
std::string error_suffix(const boost::system::error_code& ec) {
    return " error \a (\"" + std::to_string(ec.value()) + ", " + ec.message() + "\")";
}

const boost::system::error_code invalid_argument(EINVAL, boost::system::system_category());

} // namespace

std::string local_side::exclude_file_path() {
    return local_path(util::path(".sync/~exclude")).string();
}

// Touches just the list in memory: no write is armed and the index keeps its excluded marks.
void local_side::reset_exclude_list(bool clear) {
    if (clear)
        excludes_.clear();
    else
        excludes_ = excludes_by_url_only(excludes_);
}

// The returned handle owns the timer, so the caller must keep it while the call is wanted. delay_,
// when set, supplies both the wait and the handle instead.
std::shared_ptr<void> local_side::call_after(duration d, std::function<void()> h) {
    auto self = self_as<local_side>();
    auto posted = [self, h] { self->post_on_strand(h); };
    if (delay_)
        return delay_(d, posted);
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service(), d);
    // With a strong pointer the handler would keep its own timer alive. With a weak one, dropping
    // the last handle ends the wait, and lock() also stops a handler already queued without an
    // error.
    std::weak_ptr<boost::asio::deadline_timer> weak = timer;
    timer->async_wait([posted, weak](const boost::system::error_code& ec) {
        if (!ec && weak.lock())
            posted();
    });
    return timer;
}

// Covers the debounce alone; a write in progress does not count.
bool local_side::exclude_write_pending() {
    return exclude_timer_ != nullptr;
}

// Parses into a list of its own, so a damaged file leaves excludes_ as it was. The completion
// captures sink and target to keep them alive during the read.
void local_side::read_exclude(std::function<void()> done, int flags) {
    const bool legacy = flags != 0;
    auto target = std::make_shared<exclude_items>();
    auto sink = std::make_shared<exclude_sink>(target, legacy);
    auto reader = util::make_pool_io_object<file_reader, 1>(pool_, exclude_file_path(), 16384);
    auto self = self_as<local_side>();
    reader->async_read(*sink, file_reader::everything, 0,
                       strand_.wrap([self, target, sink, reader, done,
                                     legacy](const boost::system::error_code& ec, std::uint64_t) {
                           boost::system::error_code result = ec;
                           reader->close();
                           // Every read whose parse did not complete is a damaged
                           // or missing file: error 22, never an exception.
                           const boost::system::error_code closed = sink->close();
                           if (!sink->completed())
                               result = closed ? closed : invalid_argument;
                           self->on_exclude_read(result, target, done, legacy);
                       }));
    begin_async("read-exclude");
}

void local_side::on_exclude_read(const boost::system::error_code& ec,
                                 const std::shared_ptr<exclude_items>& loaded,
                                 std::function<void()> done, bool legacy) {
    boost::mutex::scoped_lock lock(mutex_);
    end_async("read-exclude");
    if (ec) {
        // A failed first try on an existing file is repeated once as legacy; done is passed on, so
        // it runs after the last try.
        if (!legacy && lin::file_exists(exclude_file_path())) {
            read_exclude(done, 1);
            return;
        }
        log_line("EXCLUDE list read" + error_suffix(ec));
    } else {
        // Entries added during the read are in excludes_ and must be merged, not overwritten.
        exclude_items merged = merge_loaded_excludes(std::move(*loaded), excludes_);
        excludes_.swap(merged);
        for (const auto& e : excludes_.get<exclude_path_tag>())
            log_line("EXCLUDE " + quote_text(e.path_.string()) + " / " + quote_text(e.url_) +
                     " / " + e.id_.to_hex().substr(0, 8));
    }
    // Runs with mutex_ held, after a failed read as well.
    if (done)
        done();
}

void local_side::write_exclude(bool now, std::function<void()> done) {
    if (!now) {
        // Later calls do not push an armed timer back: changes at 0 s and 10 s are both written at
        // 15 s.
        if (!exclude_timer_) {
            std::weak_ptr<void> weak;
            auto self = self_as<local_side>();
            // The callback must know its own timer, which exists only after call_after returns,
            // hence this cell. The cell also keeps a replaced timer alive: armed at 0 s, reset by
            // a direct write at 5 s and armed anew at 8 s, the first still fires at 15 s but does
            // not match, and the second writes at 23 s.
            auto handle = std::make_shared<std::shared_ptr<void>>();
            exclude_timer_ = call_after(boost::posix_time::seconds(15), [self, handle] {
                boost::mutex::scoped_lock lock(self->mutex_);
                // Only the timer still armed writes: one emptied meanwhile
                // was cancelled.
                if (self->exclude_timer_ && self->exclude_timer_ == *handle)
                    self->write_exclude(true, nullptr);
            });
            *handle = exclude_timer_;
        }
        if (done)
            exclude_waiters_.push_back(std::move(done));
        return;
    }
    exclude_timer_.reset();
    if (exclude_writer_) {
        // The running write already has its bytes and cannot carry newer changes, so another must
        // follow it.
        exclude_rewrite_ = true;
        if (done)
            exclude_waiters_.push_back(std::move(done));
        return;
    }
    if (excludes_.empty()) {
        std::remove(exclude_file_path().c_str());
        if (done)
            done();
        return;
    }
    if (done)
        exclude_waiters_.push_back(std::move(done));
    // The image is complete before the write starts, so later edits cannot mix into it.
    auto bytes = std::make_shared<std::vector<char>>();
    {
        util::byte_output_vector<std::vector<char>> out(*bytes);
        serialize_exclude_items(excludes_, out);
    }
    auto source = std::make_shared<exclude_source>(std::move(*bytes));
    auto writer = util::make_pool_io_object<tmp_writer, 1>(
        pool_, exclude_file_path(), local_path(util::path(".sync")).string(), 16384);
    // The handlers hold the writer weakly; this member says which write counts, and one it no
    // longer names ends as cancelled.
    exclude_writer_ = writer;
    std::weak_ptr<tmp_writer> weak = writer;
    auto self = self_as<local_side>();
    writer->async_write(
        *source, tmp_writer::everything, 0,
        strand_.wrap([self, source, weak](const boost::system::error_code& ec, std::uint64_t) {
            self->on_exclude_written(ec, true, weak);
        }));
    begin_async("write-exclude");
    exclude_rewrite_ = false;
}

// Runs with written true after the data, when success starts the commit and leaves the operation
// open, then with false for the commit's result. An error at either stage goes straight to the
// common end.
void local_side::on_exclude_written(const boost::system::error_code& ec, bool written,
                                    const std::weak_ptr<tmp_writer>& weak) {
    boost::mutex::scoped_lock lock(mutex_);
    auto writer = weak.lock();
    if (writer && written && !ec) {
        auto self = self_as<local_side>();
        writer->async_commit(strand_.wrap([self, weak](const boost::system::error_code& e) {
            self->on_exclude_written(e, false, weak);
        }));
        return;
    }
    end_async("write-exclude");
    if (!writer || writer != exclude_writer_) {
        log_line("EXCLUDE list write cancelled");
        return;
    }
    // Must be emptied before the write_exclude calls below, which would otherwise wait for a
    // writer that has finished.
    exclude_writer_.reset();
    if (ec) {
        log_line("EXCLUDE list write" + error_suffix(ec));
        // A write that keeps failing (the folder gone, the disk full) is
        // tried again after the debounce, never in a tight loop.
        write_exclude(false, nullptr);
        return;
    }
    log_line("EXCLUDE list written");
    if (!exclude_rewrite_) {
        // Moved out first, as a waiter may ask for another write and add to the list.
        auto waiters = std::move(exclude_waiters_);
        exclude_waiters_.clear();
        for (auto& w : waiters)
            w();
    } else {
        // The waiters stay queued: one may belong to a change this image lacked.
        write_exclude(true, nullptr);
    }
}

} // namespace velbox::core::detail
