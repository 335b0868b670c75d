// The second read of every downloaded file before it is placed: a whole
// file is indexed, a rebuilt one checked against the digest it came from.
// A file that fails counts against the path's retry limit; past it the
// problem is reported and the index asked for again.
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/transfer/download_files.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"

#include <unistd.h>

namespace velbox::core::detail {

namespace {

// The problem kinds' activity codes.
constexpr int problem_activity_base = 5060;

} // namespace

// A missing setting gives 0. The test in on_download_failed is then false from the start, and the
// very first bad file is reported instead of fetched again.
void transfer_side::apply_retry_policy(const velbox_config* config) {
    download_retry_limit_ = tablecast::config_uint32(config, "RetryPolicy").value_or(0);
}

// Reads the whole file through a sink that fills a new digest, and leaves the verdict to
// on_download_indexed. No reference digest is needed, as the hashes built are compared with those
// the task asked for.
void transfer_side::index_download(const std::string& key, const util::path& p,
                                   const std::string& file, std::uint64_t size) {
    auto d = std::make_shared<digest>(digest::block_size_for(size), size);
    auto chain = std::make_shared<download_chain>();
    chain->push(digest_build_sink(d, yield_to_cpu_limiter()), transfer_chain_buffer);
    auto weak = weak_self_as<transfer_side>();
    log_ << get_line(p) << " indexing..." << std::endl;
    // The completion captures the digest and the chain, so both live until the read has ended even
    // if the task is cancelled meanwhile. The strand keeps it from running alongside the side's
    // other strand handlers.
    read_into_chain(key, file, util::file_status(std::uint64_t{size}), chain,
                    strand_.wrap([weak, key, p, d, chain](const boost::system::error_code& ec) {
                        if (auto self = weak.lock())
                            self->on_download_indexed(ec, key, p, d, chain);
                    }));
}

// Uses an index that was built while the file was being received, which spares a second read. It
// leads to the same on_download_indexed as index_download does.
bool transfer_side::finish_trailing_index(const std::string& key, const util::path& p,
                                          const std::shared_ptr<trailing_index>& trail,
                                          std::uint64_t size) {
    auto weak = weak_self_as<transfer_side>();
    const digest_ptr d = trail->target();
    if (!trail->finish(size, strand_.wrap([weak, key, p, d](const boost::system::error_code& ec) {
            // There is no chain to close on this road, hence the null pointer.
            if (auto self = weak.lock())
                self->on_download_indexed(ec, key, p, d, nullptr);
        }))) {
        // On a refusal the index is stopped and false returned. No task was started in that case,
        // so the caller still has the file to check by another way.
        trail->cancel();
        return false;
    }
    log_ << get_line(p) << " indexing..." << std::endl;
    std::weak_ptr<trailing_index> weak_trail = trail;
    // The cancel handler holds the index weakly, so a task left in the queue does not keep it
    // alive; a cancel that comes after its end does nothing.
    start_task(key, [weak_trail] {
        if (auto t = weak_trail.lock())
            t->cancel();
    });
    return true;
}

// Decides on a rebuilt file from the patch that check_download filled by comparing it with the
// reference. A failed read, a broken stream and wrong content are kept apart: the first ends the
// task, the second may retry it, and only the third counts against the path's retry limit.
void transfer_side::on_download_integrity_check(boost::system::error_code ec,
                                                const std::string& key, const util::path& p,
                                                const digest_ptr& reference,
                                                const std::shared_ptr<digest_patch>& patch,
                                                const digest_ptr& rebuilt,
                                                std::shared_ptr<download_chain> chain) {
    bool stream_error = false;
    // The chain is closed before the lock is taken and before any result is looked at, because
    // stream_error is set by this call alone.
    close_download_chain(chain, ec, stream_error);
    boost::mutex::scoped_lock lock(mutex_);
    // Zero means that the task was cancelled during the read. This has to come before
    // find_download, whose result is used below without a test for null.
    if (dequeue_task(key) == 0) {
        log_ << get_line(p) << " integrity check cancelled" << std::endl;
        return;
    }
    auto t = find_download(key);
    if (ec) {
        log_ << get_line(p) << " integrity check" << error_suffix(ec) << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        clear_remote_listed(p);
        return;
    }
    if (stream_error) {
        log_ << get_line(p) << " integrity check stream error \a" << std::endl;
        // Progress is reset only when a retry was accepted, so that the next attempt counts from
        // the start. A refused retry ends the task and reports status 1.
        if (retry_task(key, transfer_retry_wait, true, 3)) {
            reset_task_progress(key);
        } else {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_status(p, 1, false);
        }
        return;
    }
    // A missing patch is treated as one without parts and goes through the same test against the
    // expected size.
    const digest_patch empty;
    const digest_patch& frames = patch ? *patch : empty;
    // A part that would still have to be asked for means that the file differs from the reference
    // there. The parts are logged with their lengths to show how much was wrong.
    if (digest_patch::needs_request(frames, t->size)) {
        log_ << get_line(p) << " integrity check failed" << std::endl;
        for (const auto& f : frames.parts)
            log_ << get_line(p) << " " << f.length << (f.remote ? " bytes missing" : " bytes OK")
                 << std::endl;
        on_download_failed(p, *t, reference, 3);
        return;
    }
    // The file matching the reference is not enough: the reference must itself carry both hashes
    // the task was queued with, or the file would be a faithful copy of other content.
    if (!reference || reference->sha256 != t->sha || reference->md5 != t->md5) {
        on_download_failed(p, *t, reference, 3);
        return;
    }
    (void)rebuilt;
    download_checked(key, p, reference);
    log_ << get_line(p) << " integrity check OK" << std::endl;
}

void transfer_side::on_download_indexed(boost::system::error_code ec, const std::string& key,
                                        const util::path& p, const digest_ptr& built,
                                        std::shared_ptr<download_chain> chain) {
    bool stream_error = false;
    close_download_chain(chain, ec, stream_error);
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << get_line(p) << " indexing cancelled " << std::endl;
        return;
    }
    auto t = find_download(key);
    if (ec) {
        log_ << get_line(p) << " indexing" << error_suffix(ec) << std::endl;
        // Unlike the integrity check, a failed read here ends the task with an error and reports
        // status 1 for the item.
        end_task(key, task_end_type::finished_with_error, std::nullopt);
        clear_remote_listed(p);
        report_item_status(p, 1, false);
        return;
    }
    if (stream_error) {
        log_ << get_line(p) << " indexing stream error \a" << std::endl;
        if (retry_task(key, transfer_retry_wait, true, 3)) {
            reset_task_progress(key);
        } else {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_status(p, 1, false);
        }
        return;
    }
    // Both hashes must agree. The failure is passed on as kind 2, whereas the integrity check uses
    // 3, so a report tells which of the two checks found it.
    if (built->sha256 != t->sha || built->md5 != t->md5) {
        on_download_failed(p, *t, built, 2);
        return;
    }
    download_checked(key, p, built);
    log_ << get_line(p) << " indexing completed" << std::endl;
}

// The common end of both checks. It expects mutex_ to be held and the task to exist; both callers
// have made sure of that.
void transfer_side::download_checked(const std::string& key, const util::path& p,
                                     const digest_ptr& d) {
    auto t = find_download(key);
    add_digest_to_bank(d);
    t->set_digest(d);
    // The read is over, so the handler that would have stopped it is replaced before the file is
    // handed on.
    replace_cancel_handler(key, task_noop_handler);
    auto weak = weak_self_as<transfer_side>();
    const util::sha256 sha = t->sha;
    const std::string temp = download_temp_path(*t);
    // Posted and not called, because the callers still hold mutex_. The hash and the temporary
    // path are copied, so the step does not depend on the task object.
    strand_.post([weak, key, p, sha, temp] {
        if (auto self = weak.lock())
            self->apply_verified_download(key, p, sha, temp);
    });
}

// Compares the failures counted so far before adding this one. With a limit of 2, the failures met
// at counts 0 and 1 drop the file and report status 6; the next one finds 2 > 2 false and goes on
// to the report.
void transfer_side::on_download_failed(const util::path& p, const download_task& t,
                                       const digest_ptr& d, int kind) {
    const std::uint32_t limit = download_retry_limit_;
    const std::size_t failures = download_failures_of(p.string());
    if (limit > failures) {
        // The file must go, as download_delta would otherwise take the bad temporary file as its
        // starting point on the next attempt.
        remove_download_file(download_temp_path(t));
        end_task(t.key(), task_end_type::finished_with_error, std::nullopt);
        report_item_status(p, 6, false);
        count_download_failure(p.string());
        return;
    }
    // The report reads the task, so it comes before end_task.
    report_download_problem(kind, p, t, d);
    end_task(t.key(), task_end_type::finished_with_error, std::nullopt);
    report_item_status(p, 1, false);
    clear_remote_listed(p);
    // The index is asked for again without delay, since the listed entry was just cleared and the
    // item needs a fresh one.
    schedule_index(true, boost::posix_time::seconds(0));
}

void transfer_side::report_download_problem(int kind, const util::path& p, const download_task& t,
                                            const digest_ptr& d) {
    auto r = reporter();
    // Each early return leaves the problem unreported but does not stop on_download_failed, which
    // ends the task either way.
    if (!r)
        return;
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end())
        return;
    const std::string url = trinity_.item_url(n);
    const remote_item* remote = n->value.remote.record();
    if (url.empty() || !remote || !remote->hashes)
        return;
    // Without a digest the two strings stay empty and the size unset, so a report can still be
    // made for content that was not indexed.
    std::string local_md5, local_sha256;
    std::optional<std::uint64_t> local_size;
    if (d) {
        local_md5 = d->md5.to_hex();
        local_sha256 = d->sha256.to_hex();
        local_size = d->size;
        // The server holds what was received: nothing to report.
        if (local_md5 == remote->hashes->md5_.to_hex() &&
            local_sha256 == remote->hashes->sha256_.to_hex())
            return;
    }
    r->report(kind, url, remote->identity.id.to_hex(), remote->identity.version,
              trinity_.version, local_md5, local_sha256, local_size, t.md5.to_hex(),
              t.sha.to_hex(), std::uint64_t(t.size));
    // The kind is added to the base, so kind 2 is written as 5062 and kind 3 as 5063. A kind
    // outside 0 to 3 is reported but gets no activity code.
    if (kind >= 0 && kind <= 3)
        write_activity_code(problem_activity_base + kind, false);
}

} // namespace velbox::core::detail
