// The plain GET of a download: the whole file or the rest of an unfinished
// temporary file, redirects, the reply statuses, the body through gzip and
// the progress count into the temporary file, and the size check before the
// file is read once more.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/sync/registry_walks.h"
#include "core/core/transfer/download_files.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"
#include "core/http/stream_request.h"
#include "core/linux/file_sink.h"
#include "core/linux/progress_filter.h"
#include "core/linux/range_sink.h"
#include "core/util/core_error.h"

#include <boost/iostreams/filter/gzip.hpp>

#include <utility>

namespace velbox::core::detail {

namespace {

// Drives a GET from the request to a temporary file ready for its content check, as a chain of
// completions run on the strand. The request head, the reply head and the redirects are shared by
// the file, digest and delta roads, with the exchange object carrying the url, headers, range and
// stream from step to step. A file body then flows through decompression, budget and progress
// count into the sink, while a trailing read hashes what has been written. on_download_receive is
// where the body, a file found complete and a repeated size check come together; it retries, ends
// the task or hands the file to the check.
const boost::posix_time::time_duration request_timeout = boost::posix_time::seconds(30);
// This is 0.3 seconds; with the three rechecks on_download_receive allows, a file of the wrong
// size is given about 0.9 seconds to settle.
const boost::posix_time::time_duration recheck_wait = boost::posix_time::microseconds(300000);
// Redirects followed for one GET before the next one is refused.
constexpr int redirect_limit = 5;

// Cancels a trailing read at the end of the scope unless it was taken.
class unused_trail {
public:
    explicit unused_trail(std::shared_ptr<trailing_index> t) : trail_(std::move(t)) {}
    // Copying is ruled out because a copy would not know that the trail was taken, and its
    // destructor would cancel a read still in use.
    unused_trail(const unused_trail&) = delete;
    unused_trail& operator=(const unused_trail&) = delete;
    ~unused_trail() {
        if (trail_ && !taken_)
            trail_->cancel();
    }
    // With no trail this returns false, which sends the caller to a full indexing read.
    bool take() {
        taken_ = trail_ != nullptr;
        return taken_;
    }
    const std::shared_ptr<trailing_index>& get() const { return trail_; }

private:
    std::shared_ptr<trailing_index> trail_;
    bool taken_ = false;
};

} // namespace

// The common end of a failed attempt: another try while retry_task grants one, otherwise the task
// is removed and the item reported with status 6.
void transfer_side::retry_download(const std::string& key, const util::path& p) {
    if (!retry_task(key, transfer_retry_wait, true, 3)) {
        end_task(key, task_end_type::removed, std::nullopt);
        report_item_status(p, 6, false);
    }
}

// Decides between continuing, starting over and not asking at all, by the size of the temporary
// file. For a file of 1000 bytes, 400 on disk ask for "bytes=400-", 1000 go straight to the check,
// and 1200 are removed and the whole file is fetched.
void transfer_side::download_get(const std::string& key, const util::path& p,
                                 std::shared_ptr<download_exchange> x) {
    auto t = find_download(key);
    const std::string temp = download_temp_path(*t);
    x->url = remote_path(p, false);
    x->range.clear();
    x->range_offset = 0;
    std::uint64_t size = 0;
    boost::system::error_code ec;
    if (t->continuing && download_file_size(temp, size, ec)) {
        if (size == t->size) {
            // Complete already: straight to the check, without a request.
            release_request(x->stream->get_request());
            auto weak = weak_self_as<transfer_side>();
            // Posted rather than called, because on_download_receive locks mutex_ itself. The null
            // chain and exchange tell it that there is no body to close and no request to finish.
            strand_.post([weak, key, p] {
                if (auto self = weak.lock())
                    self->on_download_receive(boost::system::error_code(), key, p, nullptr, nullptr,
                                              nullptr, 0);
            });
            return;
        }
        if (size > t->size) {
            // The range is still empty here, so the request that follows asks for the whole file.
            remove_download_file(temp);
        } else {
            x->range = partial_range_value(temp);
            x->range_offset = size;
        }
    }
    send_download_get(key, p, x);
    log_ << get_line(p) << std::endl;
}

// Sends the head for any road and for each redirect hop; x->url is compared with the disk's origin
// on every send, so a hop to another origin changes what add_request_headers is told.
void transfer_side::send_download_get(const std::string& key, const util::path& p,
                                      const std::shared_ptr<download_exchange>& x) {
    http::header_map headers;
    // Credentials go only to the origin of the disk.
    add_request_headers(headers, !same_origin(util::uri(disk_url()), util::uri(x->url)), x->url);
    headers.emplace("Accept-Encoding", "gzip");
    if (!x->range.empty())
        headers.emplace("Range", x->range);
    auto weak = weak_self_as<transfer_side>();
    // Every road's request head ends in the same completion, which reads
    // the reply head for the road.
    x->stream->async_request("GET", x->url, headers,
                             strand_.wrap([weak, key, p, x](const boost::system::error_code& ec) {
                                 if (auto self = weak.lock())
                                     self->on_download_request_sent(ec, key, p, x);
                             }),
                             connection(), tls_setup());
    // The cancel action holds this very stream and not x, since a redirect puts a new stream into
    // x->stream.
    auto stream = x->stream;
    start_task_with_timeout(
        key, [stream] { stream->close(); }, request_timeout);
}

void transfer_side::on_download_request_sent(const boost::system::error_code& ec,
                                             const std::string& key, const util::path& p,
                                             const std::shared_ptr<download_exchange>& x) {
    boost::mutex::scoped_lock lock(mutex_);
    const std::string line = download_line(p, x->kind);
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << line << " request cancelled" << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << line << " request" << error_suffix(ec) << std::endl;
        retry_download(key, p);
        return;
    }
    auto weak = weak_self_as<transfer_side>();
    x->headers.clear();
    // The headers are written into x while the reply is read; the completion's copy of x keeps
    // them alive until then.
    x->stream->async_read_response(
        &x->headers,
        strand_.wrap([weak, key, p, x](const boost::system::error_code& e, std::int64_t status) {
            if (auto self = weak.lock())
                self->on_download_response(e, status, key, p, x);
        }));
}

void transfer_side::on_download_response(const boost::system::error_code& ec, std::int64_t status,
                                         const std::string& key, const util::path& p,
                                         const std::shared_ptr<download_exchange>& x) {
    using road = download_exchange::road;
    boost::mutex::scoped_lock lock(mutex_);
    // A negative status is passed as 0, since the cast to unsigned would turn -1 into a huge
    // status number.
    process_response_status(ec, static_cast<unsigned>(status < 0 ? 0 : status), x->headers, x->url);
    // Worked out before the cancel check, because a cancelled task must still finish its request,
    // and a failed or unanswered one is finished as a connection to close.
    const bool close = ec || status <= 0 || is_connection_close(x->headers);
    const std::string line = download_line(p, x->kind);
    if (dequeue_task(key) == 0) {
        finish_stream_request(x->stream, close);
        log_ << line << (x->kind == road::delta ? " response cancelled " : " response cancelled")
             << std::endl;
        return;
    }
    if (!ec && (status == 302 || status == 303)) {
        follow_download_redirect(status, key, p, x);
        return;
    }
    if (!ec) {
        // Each road takes only its own success: the file 200 or 206, the
        // digest 200, the delta 206 (a whole 200 there is a failure).
        if (x->kind == road::file && (status == 200 || status == 206)) {
            receive_download(key, p, x, status);
            return;
        }
        if (x->kind == road::digest && status == 200) {
            receive_digest(key, p, x);
            return;
        }
        // A 200 on the delta road falls through to the failure handling below, as does a 206 on
        // the digest road.
        if (x->kind == road::delta && status == 206) {
            receive_delta(key, p, x);
            return;
        }
    }
    finish_stream_request(x->stream, close);
    if (!ec && status == 404) {
        if (retry_task(key, transfer_retry_wait, true, 3)) {
            log_ << line << " " << http_status_text(404) << std::endl;
        } else {
            // For a file the 404 is logged just while retries are granted; the other roads log it
            // on the last try as well.
            if (x->kind != road::file)
                log_ << line << " " << http_status_text(404) << std::endl;
            // The report reads the task, so it has to come before end_task.
            if (auto t = find_download(key))
                report_download_problem(x->kind == road::digest ? 1 : 0, p, *t, nullptr);
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
        }
        return;
    }
    // The delta road goes straight to a retry. The file and digest roads first offer the task to
    // queue_until_network and count a retry when it declines.
    if (x->kind == road::delta) {
        if (status < 1)
            log_ << line << " response" << error_suffix(ec) << std::endl;
        else
            log_ << line << " " << http_status_text(static_cast<int>(status)) << std::endl;
        retry_download(key, p);
        return;
    }
    if (ec)
        log_ << line << " response" << error_suffix(ec) << std::endl;
    else if (status >= 1)
        log_ << line << " " << http_status_text(static_cast<int>(status)) << std::endl;
    else
        log_ << line << " no response" << std::endl;
    if (!queue_until_network(key))
        retry_download(key, p);
}

void transfer_side::follow_download_redirect(std::int64_t status, const std::string& key,
                                             const util::path& p,
                                             const std::shared_ptr<download_exchange>& x) {
    const std::string location = header_value(x->headers, "Location");
    const std::string line = download_line(p, x->kind);
    // The old request is finished before the target is judged, so that each way out below leaves
    // nothing open. The Location was copied out of the headers first.
    finish_stream_request(x->stream, is_connection_close(x->headers));
    // A relative Location is resolved against the address of the current hop, so this must come
    // before x->url is replaced.
    const std::string target =
        location.empty() ? std::string() : resolve_location(x->url, location);
    const util::uri from(x->url), to(target);
    // A redirect without a target, one that leaves https, or one past the
    // limit is not followed. It fails like any other reply that brings no
    // file: once the retries are spent the item keeps a server failure, so
    // that it is tried again later and the folder does not count as in step.
    if (target.empty() || to.scheme.empty() || x->redirects >= redirect_limit ||
        (from.scheme == "https" && to.scheme != "https")) {
        log_ << line << " " << status << " Invalid redirection" << std::endl;
        retry_download(key, p);
        return;
    }
    if (queue_until_network(key))
        return;
    auto request = make_request(target);
    if (!request) {
        retry_task(key, transfer_retry_wait, false, 3);
        return;
    }
    // Just the stream, the url and the count change: the kind and the range stay in x, so a
    // continuation is still one at the new address. With a limit of 5, the sixth redirect in a row
    // is refused.
    x->stream = std::make_shared<stream_request>(pool_.get_io_service(), request);
    x->url = target;
    ++x->redirects;
    send_download_get(key, p, x);
    log_ << line << " " << status << " Redirected to " << quote_text(target) << std::endl;
}

void transfer_side::receive_download(const std::string& key, const util::path& p,
                                     const std::shared_ptr<download_exchange>& x,
                                     std::int64_t status) {
    auto t = find_download(key);
    const std::string temp = download_temp_path(*t);
    // A continuation (206) goes on where it was asked to; the size and
    // content checks judge what it brings. A whole reply (200) is written
    // from the start.
    std::uint64_t offset = 0;
    std::uint64_t expected = t->size;
    if (status == 206) {
        offset = x->range_offset;
        // With 1000 bytes listed and an offset of 400, the body may bring 600. An offset at or
        // past the size gives 0 instead of wrapping round to a huge budget.
        expected = t->size > offset ? t->size - offset : 0;
    }
    boost::system::error_code ec;
    // The file must be made or cut to the offset before the sink and the trailing index are set
    // up: the index opens an existing file, and one opened earlier would be the file that a fresh
    // start removes.
    if (!ensure_download_folder() || !prepare_download_file(temp, offset, ec)) {
        finish_stream_request(x->stream, true);
        // An empty error code here means that the folder check failed and the file was not tried,
        // so an error is supplied for the log line.
        if (!ec)
            ec.assign(ENOTDIR, boost::system::system_category());
        log_ << get_line(p) << " -> " << quote_text(temp) << " open" << error_suffix(ec)
             << std::endl;
        if (!retry_task(key, transfer_retry_wait, true, 3)) {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_error(p);
        }
        return;
    }
    auto weak = weak_self_as<transfer_side>();
    // Never more than the rest of the file the listing gave and the reply
    // announced, whatever the body goes on sending.
    x->budget = std::make_shared<body_budget>(expected);
    file_sink sink(temp, offset, pool_.get_io_service(), space_monitor_, download_writes_in_flight);
    // The indexing read follows the writes, so that the end of the body
    // leaves only the tail to read and hash.
    x->trail =
        std::make_shared<trailing_index>(pool_, temp, t->size, offset, yield_to_cpu_limiter());
    // The sink's handler holds the index weakly, so that late writes do not keep its descriptor
    // and its reserved thread in use after the exchange has let it go.
    std::weak_ptr<trailing_index> trail = x->trail;
    // Set before receive_chain copies the sink into the chain, so that the copy which does the
    // writing carries the handler.
    sink.set_written_handler([trail](std::uint64_t end) {
        if (auto tr = trail.lock())
            tr->written(end);
    });
    auto chain = receive_chain(has_gzip_content_encoding(x->headers),
                               t->size > offset ? t->size - offset : 0, offset, p, x->budget, &sink);
    x->stream->async_read(
        *chain, strand_.wrap([weak, key, p, chain, x](const boost::system::error_code& e) {
            if (auto self = weak.lock())
                self->on_download_receive(e, key, p, nullptr, chain, x, 0);
        }));
}

// Builds the road of the body up to the disk. With a null sink the chain ends at the progress
// count, and the caller has to push a device before any byte can pass.
std::shared_ptr<transfer_side::download_chain>
transfer_side::receive_chain(bool gzip, std::uint64_t expected, std::uint64_t offset,
                             const util::path& p, const std::shared_ptr<body_budget>& budget,
                             const file_sink* sink) {
    const boost::posix_time::ptime started = task_now();
    auto weak = weak_self_as<transfer_side>();
    auto chain = std::make_shared<download_chain>();
    // Decompression stands in front of the budget, so the limit and the progress both count bytes
    // of the file and not of the compressed body.
    if (gzip)
        chain->push(boost::iostreams::gzip_decompressor(15, 4096));
    // Bytes past the budget are neither counted nor written.
    budgeted<progress_filter> counted(
        budget_filter(budget),
        progress_filter(
            [weak, expected, offset, started, p, gzip](std::uint64_t done) {
                if (auto self = weak.lock())
                    self->on_download_progress(done, expected, offset, started, p, gzip);
            },
            transfer_progress_interval, pool_.get_io_service()));
    if (sink)
        chain->push(filtered_sink<budgeted<progress_filter>, file_sink>(std::move(counted), *sink),
                    transfer_body_buffer);
    else
        chain->push(std::move(counted), transfer_body_buffer);
    return chain;
}

// Brings the progress up to date for each download task on the path. `done` counts this body
// alone, while the position also includes the bytes that were there before it.
void transfer_side::on_download_progress(std::uint64_t done, std::uint64_t total,
                                         std::uint64_t offset, boost::posix_time::ptime started,
                                         const util::path& p, bool gzip) {
    const boost::posix_time::ptime now = task_now();
    const auto elapsed = now - started;
    boost::mutex::scoped_lock lock(mutex_);
    const std::uint64_t position = done + offset;
    for (const auto& o : tasks_on_path(tasks_, p)) {
        // Other kinds of task can share the path, so the tag is checked before the cast to
        // download_task.
        if (o->type_tag() != download_tag)
            continue;
        auto* d = task_as<download_task>(o);
        // A report that brings nothing new is passed over, so it neither adds a speed sample nor
        // moves the deadline ahead.
        if (d->recorded_position >= position)
            continue;
        // Bytes from an earlier attempt must not count as speed. Continuing at 400, a first report
        // of 100 gives position 500 and a gain of 100; the next of 250 gives position 650 and a
        // gain of 150.
        const std::uint64_t gained = d->recorded_position ? position - d->recorded_position : done;
        download_speed_.add_sample(gained,
                                   now - (d->last_report.is_special() ? started : d->last_report));
        if (!d->progress_entry_)
            d->progress_entry_ = std::make_unique<progress_entry>(download_progress_, 0, d->size);
        d->progress_entry_->set(p.string(), position, done >= total ? 0 : total - done, elapsed);
        d->recorded_position = position;
        d->last_report = now;
        if (o->running() && o->has_timer())
            arm_task_timeout(o->key(), request_timeout);
        // Headway gives the task its attempts back, so the retry limit is meant for failures with
        // no progress between them.
        reset_task_attempts(o->key());
    }
    log_ << get_line(p) << " " << done << " / " << total << (gzip && done == 0 ? " (gzip)" : "")
         << std::endl;
}

void transfer_side::on_download_receive(boost::system::error_code ec, const std::string& key,
                                        const util::path& p, const digest_ptr& d,
                                        std::shared_ptr<download_chain> chain,
                                        std::shared_ptr<download_exchange> x, std::size_t attempt,
                                        bool stream_error) {
    // Closing writes out what the sink still holds.
    close_download_chain(chain, ec, stream_error);
    // A trailing read not taken up below stops.
    unused_trail trail{x ? std::exchange(x->trail, nullptr) : nullptr};
    boost::mutex::scoped_lock lock(mutex_);
    if (x && x->stream)
        finish_stream_request(x->stream, ec || stream_error);
    const std::string line = download_line(p, x ? x->kind : download_exchange::road::file);
    if (dequeue_task(key) == 0) {
        log_ << line << " receive cancelled" << std::endl;
        return;
    }
    auto t = find_download(key);
    const std::string temp = download_temp_path(*t);
    // Asked before ec, because the refused write can also show up as a stream error, and the
    // branch below would then retry the download.
    if (x && x->budget && x->budget->exceeded) {
        // A body longer than the file is not the file the listing gave: it
        // fails like content that does not match, and nothing of it stays.
        remove_download_file(temp);
        log_ << line << " receive"
             << error_suffix(
                    boost::system::errc::make_error_code(boost::system::errc::file_too_large))
             << std::endl;
        on_download_failed(p, *t, nullptr, 2);
        return;
    }
    if (ec || stream_error) {
        if (ec)
            log_ << line << " receive" << error_suffix(ec) << std::endl;
        else
            log_ << line << " stream error \a" << std::endl;
        // Progress was recorded but the temporary file is gone or is no longer a regular file, so
        // there is nothing to continue: the task ends without a retry and the item loses its
        // remote_listed flag.
        if (t->recorded_position != 0 && !is_download_file(temp)) {
            end_task(key, task_end_type::finished_with_error, std::nullopt);
            report_item_status(p, 1, false);
            clear_remote_listed(p);
            return;
        }
        // The system's full disk is the disk-low error too: the free-space
        // monitor has no threshold that would have said so first.
        if (is_disk_full_error(ec)) {
            end_task(key, task_end_type::finished_with_error, std::nullopt);
            report_item_status(p, 7, false);
            return;
        }
        if (retry_task(key, transfer_retry_wait, true, 3)) {
            reset_task_progress(key);
        } else {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_status(p, 6, false);
        }
        return;
    }
    std::uint64_t size = 0;
    boost::system::error_code sec;
    if (!download_file_size(temp, size, sec)) {
        log_ << get_line(p) << " -> " << quote_text(temp) << " file size read" << error_suffix(sec)
             << std::endl;
        end_task(key, task_end_type::finished_with_error, std::nullopt);
        report_item_status(p, 1, false);
        clear_remote_listed(p);
        return;
    }
    // Attempts 0, 1 and 2 each wait and look again; attempt 3 goes on with the wrong size and
    // leaves the verdict to the check. Leaving here cancels the trailing read, and the recheck
    // comes without an exchange, so the file is then indexed from the start.
    if (size != t->size && attempt <= 2) {
        log_ << get_line(p) << " file size mismatch " << size << " / " << t->size << std::endl;
        auto weak = weak_self_as<transfer_side>();
        download_recheck_timers_[key] =
            arm_at(task_now() + recheck_wait, [weak, key, p, d, attempt] {
                if (auto self = weak.lock())
                    self->on_download_size_recheck(boost::system::error_code(), key, p, d, attempt);
            });
        // The wait is entered as a task of its own, so that dequeue_task finds the key when the
        // recheck comes round; its action drops the timer.
        start_task(key, [weak, key] {
            if (auto self = weak.lock())
                self->download_recheck_timers_.erase(key);
        });
        return;
    }
    cancel_task_deadline(key);
    // The digest and delta roads check the file against the digest it was
    // rebuilt from; a whole file is indexed.
    if (d) {
        check_download(key, p, d, temp, size);
        log_ << get_line(p) << " integrity check..." << std::endl;
    } else if (!trail.take() || !finish_trailing_index(key, p, trail.get(), size)) {
        index_download(key, p, temp, size);
    }
}

void transfer_side::on_download_size_recheck(const boost::system::error_code&,
                                             const std::string& key, const util::path& p,
                                             const digest_ptr& d, std::size_t attempt) {
    {
        // The lock ends with this block because dispatch may run the handler at once on this
        // thread, and on_download_receive locks the same mutex, which is not recursive.
        boost::mutex::scoped_lock lock(mutex_);
        download_recheck_timers_.erase(key);
    }
    auto weak = weak_self_as<transfer_side>();
    strand_.dispatch([weak, key, p, d, attempt] {
        if (auto self = weak.lock())
            self->on_download_receive(boost::system::error_code(), key, p, d, nullptr, nullptr,
                                      attempt + 1);
    });
}

// Called with mutex_ held. A path that is no longer in the tree is left alone.
void transfer_side::clear_remote_listed(const util::path& p) {
    trinity::node* n = trinity_.find(p);
    if (n != trinity_.end())
        trinity_.test_and_clear_state_flags_at(n, trinity::remote_listed_bit);
}

} // namespace velbox::core::detail
