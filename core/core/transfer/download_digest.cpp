// The block digest of a download's new content, from the digest bank or by
// a "?digest" GET; a received one must carry the expected md5 before it is
// banked and handed to the delta download.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/digest/digest_stream.h"
#include "core/core/transfer/download_files.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"
#include "core/http/stream_request.h"
#include "core/linux/progress_filter.h"

#include <boost/iostreams/filter/gzip.hpp>

namespace velbox::core::detail {

namespace {

// Gets the block digest that a delta download works from, by one of two ways that both end in
// download_delta. on_digest_read takes the result of a local read, while send_digest_get asks the
// server and shares the request and reply-head steps with the other GETs, which come back here
// through receive_digest once the status is 200. The body is parsed into a digest object while it
// streams, and on_digest_receive judges that object after the chain is closed. The completions
// take mutex_ and then ask dequeue_task whether the task still stands before they touch it.
const boost::posix_time::time_duration body_timeout = boost::posix_time::seconds(30);

} // namespace

std::string transfer_side::download_line(const util::path& p, download_exchange::road r) {
    switch (r) {
    case download_exchange::road::digest:
        return "GET digest " + quote_text(p.string());
    case download_exchange::road::delta:
        return "GET delta " + quote_text(p.string());
    case download_exchange::road::file:
        break;
    }
    return "GET " + quote_text(p.string());
}

void transfer_side::send_digest_get(const std::string& key, const util::path& p) {
    auto request = make_request(disk_url());
    if (!request) {
        retry_task_after(key, transfer_retry_wait, false, 3);
        return;
    }
    auto x = std::make_shared<download_exchange>();
    // The kind has to be set before the send: the shared completions choose the log line, the
    // accepted status and the receiving method by it. The range stays unset, so the digest is
    // asked for whole.
    x->kind = download_exchange::road::digest;
    x->stream = std::make_shared<stream_request>(pool_.get_io_service(), request);
    x->url = remote_path(p, false) + "?digest";
    send_download_get(key, p, x);
    log_ << download_line(p, download_exchange::road::digest) << std::endl;
}

void transfer_side::on_digest_read(const boost::system::error_code& ec, const digest_ptr& d,
                                   const std::string& key, const util::path& p) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << download_line(p, download_exchange::road::delta) << " digest read cancelled"
             << std::endl;
        return;
    }
    // A read that ends without an error but brings no digest counts as a failure too, and is
    // logged as a missing file.
    if (ec || !d) {
        log_ << download_line(p, download_exchange::road::delta) << " digest read"
             << error_suffix(ec ? ec
                                : boost::system::errc::make_error_code(
                                      boost::system::errc::no_such_file_or_directory))
             << std::endl;
        if (!retry_task(key, transfer_retry_wait, true, 3)) {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_status(p, 1, false);
        }
        return;
    }
    download_delta(key, p, d);
}

// Runs with mutex_ held by on_download_response. The digest starts with just the sha and size of
// the task; the sink at the end of the chain fills in the rest as the body arrives.
void transfer_side::receive_digest(const std::string& key, const util::path& p,
                                   const std::shared_ptr<download_exchange>& x) {
    auto t = find_download(key);
    auto d = std::make_shared<digest>(t->sha, t->size);
    auto weak = weak_self_as<transfer_side>();
    auto chain = std::make_shared<download_chain>();
    // Decompression goes first in the chain, so that the progress count and the digest parser both
    // see plain bytes.
    if (has_gzip_content_encoding(x->headers))
        chain->push(boost::iostreams::gzip_decompressor(15, 4096));
    // A body that stops coming for the request timeout is given up: each
    // report of bytes moves the limit ahead.
    chain->push(progress_filter(strand_.wrap([weak, key](std::uint64_t) {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    boost::mutex::scoped_lock lock(self->mutex_);
                    auto task = self->find_task(key);
                    // A report can arrive after the task has ended or moved on, so the task is
                    // looked up again by key and a deadline is renewed just where one is still
                    // running.
                    if (!task || !task->running() || !task->has_timer())
                        return;
                    self->arm_task_timeout(key, body_timeout);
                }),
                                transfer_progress_interval, pool_.get_io_service()),
                1); // unbuffered in effect: bytes count as they come
    chain->push(digest_stream_sink(d), transfer_chain_buffer);
    // The chain is passed by reference, so the completion holds the shared pointer to keep it, and
    // the digest its sink writes to, alive until the read ends.
    x->stream->async_read(
        *chain, strand_.wrap([weak, key, p, d, chain, x](const boost::system::error_code& e) {
            if (auto self = weak.lock())
                self->on_digest_receive(e, key, p, d, chain, x);
        }));
    // The first deadline covers a body of which no byte arrives, when no progress report would set
    // one.
    arm_task_timeout(key, body_timeout);
}

void transfer_side::on_digest_receive(boost::system::error_code ec, const std::string& key,
                                      const util::path& p, const digest_ptr& d,
                                      std::shared_ptr<download_chain> chain,
                                      const std::shared_ptr<download_exchange>& x) {
    bool stream_error = false;
    // Closing makes the sink finish the digest, so it has to come before any look at d->md5. It
    // can also turn a read that ended well into a failure, through ec or stream_error.
    close_download_chain(chain, ec, stream_error);
    chain.reset();
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        finish_stream_request(x->stream, ec || stream_error);
        log_ << download_line(p, download_exchange::road::digest) << " receive cancelled"
             << std::endl;
        return;
    }
    if (ec || stream_error) {
        release_request(x->stream->get_request());
        if (ec)
            log_ << download_line(p, download_exchange::road::digest) << " receive"
                 << error_suffix(ec) << std::endl;
        else
            log_ << download_line(p, download_exchange::road::digest) << " stream error \a"
                 << std::endl;
        retry_download(key, p);
        return;
    }
    // The body was read to its end, so the request is recycled even if the content is then
    // refused; the failed read above releases it instead.
    recycle_request(x->stream->get_request());
    auto t = find_download(key);
    // A digest with the wrong md5 ends the task without a retry, and ahead of add_digest_to_bank,
    // so that it cannot be found there by a later download.
    if (d->md5 != t->md5) {
        log_ << download_line(p, download_exchange::road::digest) << " MD5 mismatch" << std::endl;
        end_task(key, task_end_type::finished_with_error, std::nullopt);
        report_item_status(p, 6, false);
        return;
    }
    add_digest_to_bank(d);
    download_delta(key, p, d);
}

} // namespace velbox::core::detail
