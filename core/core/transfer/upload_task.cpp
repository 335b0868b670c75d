// The upload task up to its PUT: the start checks, the resume probe by HEAD
// when a resume marker says that an earlier PUT of this content sent body
// bytes, the decisions on the HEAD reply, and the progress of a running PUT.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"
#include "core/http/stream_request.h"
#include "core/util/unicode.h"

#include <sys/stat.h>

namespace velbox::core::detail {

namespace {

// upload_start looks for a task with this tag on the same path when another content is pending
// there.
constexpr std::uint64_t pending_tag = tag_of(task_type::pending_task);

// An unsigned decimal, nothing else.
std::optional<std::uint64_t> parse_count(const std::string& text) {
    // The largest 64-bit value has 20 digits, so longer text is refused outright, even if its
    // extra digits are leading zeros.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. For 18446744073709551615 the last step has v =
        // 1844674407370955161 and d = 5, the bound is the same number, and it passes. With a final
        // 6 the bound drops by one and the text is refused.
        if (v > (~std::uint64_t(0) - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

} // namespace

// Clears the lowest bit of the first byte, so a hash starting with a7 gives an id starting with
// a6. Compare ids with ids: half of all hashes differ from their own id.
item_id new_item_id(const util::sha256& sha) {
    item_id id = sha;
    id.data()[0] &= 0xfe;
    return id;
}

std::string transfer_side::upload_pair(const upload_task& t) {
    return quote_path_pair(t.path().native(), t.source);
}

// Null both for an unknown key and for a task of another type, since the cast fails quietly.
std::shared_ptr<upload_task> transfer_side::find_upload(const std::string& key) {
    return std::dynamic_pointer_cast<upload_task>(find_task(key));
}

// For callers that know the upload exists. The reference does not keep the task alive, so it must
// not be used after end_task or another call that drops the task.
upload_task& transfer_side::task_at(const std::string& key) {
    auto t = find_upload(key);
    if (!t)
        throw std::logic_error("no upload task under the key " + key);
    return *t;
}

// Compares kind, file id, modification time and size, not the content. On false, ec tells the two
// cases apart: set means that the status could not be read, clear means that the file differs.
// Callers choose their log text by it.
bool transfer_side::upload_source_unchanged(boost::system::error_code& ec, const upload_task& t) {
    const util::path local = t.source.empty() ? local_path(t.path()) : util::path(t.source);
    util::file_status st;
    ec.clear();
    if (!util::get_file_status_within(st, ec, local, util::path(normalized_root())) || ec) {
        // A failure without a code gets one here, or callers would log it as a changed file.
        if (!ec)
            ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
        return false;
    }
    return st.kind.same_kind(t.status.kind) && st.id == t.status.id && st.mtime == t.status.mtime &&
           st.size == t.status.size;
}

// Ends either kind of upload. A direct one uses status and message and ignores end_type; an item
// upload uses end_type and ignores the other two. Callers pass both sets and need not test which
// kind they hold.
void transfer_side::end_upload(const std::string& key, const util::path& p, int end_type,
                               int status, const std::string& message) {
    auto t = find_upload(key);
    if (t && !t->source.empty())
        end_upload_task(key, p, status, message);
    else
        end_task(key, end_type, std::nullopt);
}

// Returns true if the task was armed again. On false it has been ended, a direct upload with
// status 12 and an item upload with a report, so the caller must not touch it any more.
bool transfer_side::retry_upload_or_fail(const std::string& key, const util::path& p,
                                         boost::posix_time::time_duration d, bool count,
                                         std::uint64_t limit, bool recursive) {
    // Moves the exchange number on before the retry, so a late progress report of the old body no
    // longer matches and can't clear the attempt count.
    if (auto t = find_upload(key))
        ++t->put_exchange;
    if (retry_task(key, d, count, limit))
        return true;
    auto t = find_upload(key);
    if (t && !t->source.empty()) {
        end_upload_task(key, p, 12, std::string());
    } else {
        end_task(key, task_end_type::removed, std::nullopt);
        report_item_status(p, 6, recursive);
    }
    return false;
}

// Runs the checks in order and returns at the first that ends, parks or requeues the task. Past
// them it starts a PUT at offset 0, or a HEAD whose reply picks the offset. The shared pointer tp
// keeps t valid even where a branch ends the task.
void transfer_side::upload_start(const util::path& p, const std::string& key) {
    auto tp = find_upload(key);
    if (!tp)
        return;
    upload_task& t = *tp;
    const bool direct = !t.source.empty();
    const std::string pair = upload_pair(t);
    // Empty content gets a progress total of 0, passes the quota gate and is never probed, as it
    // has nothing to resume.
    const bool empty = t.md5 == empty_md5();
    const item_id id = new_item_id(t.sha);
    if (!t.progress_entry_)
        t.progress_entry_ =
            std::make_unique<progress_entry>(upload_progress_, 0, empty ? 0 : t.status.size);

    // 1. Conflicts and the network.
    if (resolve_task_conflicts(key) || queue_until_network(key))
        return;
    // 2. The index may have settled the item, or a remote operation comes first.
    if (!direct) {
        if (trinity_.confirm(p, trinity_handler_)) {
            end_task(key, task_end_type::removed, std::nullopt);
            return;
        }
        if (queue_remote_dependency_for(p, key, true))
            return;
    }
    // 3. Another content is pending on the path: wait for its check.
    trinity::node* n = trinity_.find(p);
    // Folds both forms of not found into null, so the checks below need a single test.
    if (n == trinity_.end())
        n = nullptr;
    if (n && n->value.has_aliases() && !trinity_has_alias(p, id)) {
        auto range = tasks_.get<task_index::by_path>().equal_range(p);
        for (auto it = range.first; it != range.second; ++it)
            if ((*it)->type_tag() == pending_tag) {
                // The task stays and depends on the pending one, instead of racing it for the
                // path.
                add_dependency(key, (*it)->key());
                return;
            }
    }
    // A direct upload does not replace what the server has on the path: equal content ends with
    // 13, other content with 6. If the task can't end that way, it goes back into the queue under
    // a numbered name.
    if (direct && n && n->value.has_remote()) {
        const content_hashes* h = n->value.remote_hashes();
        const int status = h && h->sha256_ == t.sha ? 13 : 6;
        if (!end_upload_task(key, p, status, std::string())) {
            requeue_upload_numbered(t);
            end_task(key, task_end_type::removed, std::nullopt);
        }
        return;
    }
    // 4. The index's precondition: the server holds the version we replace.
    if (!direct && n) {
        bool met;
        // With a base, the server's hash must equal the base's; without one, the server must have
        // nothing there. An upload that replaces version A is dropped here if the index already
        // shows version B on the server.
        if (t.base.present) {
            const content_hashes* h = n->value.remote_hashes();
            met = h && h->sha256_ == t.base.sha256;
        } else {
            met = !n->value.has_remote();
        }
        if (!met) {
            log_ << "PUT " << pair << " precondition is not met" << std::endl;
            end_task(key, task_end_type::removed, std::nullopt);
            return;
        }
    }
    // 5. A read-only parent.
    {
        trinity::node* parent =
            p.parent_path().empty() ? trinity_.root() : trinity_.find(p.parent_path());
        // With a server copy present, a resolve task is queued unless the record carries the flag
        // 0x800; without one, the item is reported. The remote record is preferred and the stable
        // one is the fallback.
        if (parent && parent != trinity_.end() && trinity_.is_read_only_path(parent)) {
            log_ << "PUT " << pair << " parent read-only" << std::endl;
            end_upload(key, p, task_end_type::removed, 4);
            if (direct)
                return;
            if (n && n->value.has_remote()) {
                const bool marked = n->value.remote.record()
                                        ? (n->value.remote.record()->kind_flags & 0x800) != 0
                                        : (n->value.stable_record() &&
                                           (n->value.stable_record()->status.word() & 0x800) != 0);
                if (!marked)
                    queue_resolve_task(p, true);
            } else {
                report_item_status(p, 5, false);
            }
            return;
        }
    }
    // 6. The file must still be what the index saw.
    boost::system::error_code ec;
    if (!upload_source_unchanged(ec, t)) {
        log_ << "PUT " << pair << (ec ? " status" + error_suffix(ec) : " status changed")
             << std::endl;
        end_upload(key, p, task_end_type::removed, 3);
        return;
    }
    // 7. The quota gate: nothing at least as large as a refused upload.
    if (!(ancestor_status_test(p) || empty || overquota_own_.empty() ||
          t.status.size < overquota_own_.by_size().begin()->first)) {
        // Reached when the file is at least as large as the smallest refused one. With refusals of
        // 10 and 50 MB on record, a 12 MB file is stopped without a request, while a 9 MB file
        // goes on to the server.
        overquota_own_.add(p, t.status.size);
        if (direct) {
            end_upload_task(key, p, 7, std::string());
            return;
        }
        end_task(key, task_end_type::removed, std::nullopt);
        report_item_status(p, 8, false);
        return;
    }
    // 8. The MIME type.
    if (upload_needs_mime_type(t)) {
        park_task_waiting(key);
        return;
    }
    // 9, 10. The URL and a connection.
    const std::string url = remote_path(p, true);
    // A path that gives no URL can't be sent at all, so the task ends instead of being retried.
    if (url.empty()) {
        end_upload(key, p, 3, 3);
        if (!direct)
            report_item_status(p, 4, false);
        return;
    }
    auto connection_request = make_request(url);
    if (!connection_request) {
        retry_task_after(key, boost::posix_time::seconds(5), false, 3);
        return;
    }
    auto request = util::make_pool_io_object<stream_request, 2>(pool_, connection_request);
    // 11. The resume probe only when an earlier PUT sent body bytes.
    struct stat marker {};
    // The marker is written by on_upload_progress once body bytes have gone. lstat does not follow
    // links, so a symbolic link under that name doesn't count as a marker.
    const bool resumable =
        !empty && ::lstat(upload_temp_path(t.sha).c_str(), &marker) == 0 && S_ISREG(marker.st_mode);
    if (!resumable) {
        start_task(key, task_noop_handler);
        start_upload_put(key, p, 0, request);
        return;
    }
    http::header_map headers;
    // When a delta from the base is at hand, ETag and Size describe the base and the extra header
    // carries the new content's MD5. Otherwise the headers describe the new content itself.
    if (!direct && t.base.present && find_delta(delta_key(t.base.sha256, t.sha))) {
        headers.emplace("ETag", t.base.md5.to_hex());
        headers.emplace("Size", std::to_string(t.base.size));
        headers.emplace("Orvenna-Diff", t.md5.to_hex());
    } else {
        headers.emplace("ETag", t.md5.to_hex());
        headers.emplace("Size", std::to_string(t.status.size));
        headers.emplace("Sha256", t.sha.to_hex());
    }
    add_request_headers(headers, false, url);
    auto self = self_as<transfer_side>();
    request->async_request(
        "HEAD", url, headers,
        strand_.wrap([self, key, p, request](const boost::system::error_code& e) {
            self->on_upload_head_sent(e, key, p, request);
        }),
        connection(), tls_setup());
    // If the HEAD has not completed in 30 seconds, the timeout closes the request.
    start_task_with_timeout(
        key, [request] { request->close(); }, boost::posix_time::seconds(30));
    log_ << "HEAD " << pair << std::endl;
    (void)id;
}

// Runs when the HEAD has gone out, and starts reading its reply. A send error is a counted retry.
void transfer_side::on_upload_head_sent(const boost::system::error_code& ec, const std::string& key,
                                        const util::path& p, const upload_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(request->get_request());
        log_ << "HEAD " << quote_text(p.native()) << " cancelled" << std::endl;
        return;
    }
    upload_task& t = task_at(key);
    if (ec) {
        release_request(request->get_request());
        log_ << "HEAD " << upload_pair(t) << " request" << error_suffix(ec) << std::endl;
        retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false);
        return;
    }
    auto headers = std::make_shared<http::header_map>();
    auto self = self_as<transfer_side>();
    request->async_read_response(
        headers.get(), strand_.wrap([self, key, p, headers,
                                     request](const boost::system::error_code& e, std::int64_t s) {
            self->on_upload_head_response(e, s, key, p, headers, request);
        }));
    // The reply handler takes the same mutex, so it can't run until the pending task has been
    // queued.
    queue_pending_task(p, key, new_item_id(t.sha));
    if (!t.source.empty())
        trinity_.merge_state_flags(p, 0x20);
}

// Goes from the probe to the PUT, starting at offset. A connection that the server is closing
// can't carry the PUT, so a fresh request is put into the same stream object first.
void transfer_side::continue_upload_put(const std::string& key, const util::path& p,
                                        std::uint64_t offset, const upload_request& request,
                                        bool close) {
    if (close) {
        release_request(request->get_request());
        auto fresh = make_request(remote_path(p, true));
        if (!fresh) {
            retry_task(key, boost::posix_time::seconds(5), false, 3);
            return;
        }
        request->reset(fresh);
    }
    start_upload_put(key, p, offset, request);
}

// Turns the probe's reply into a decision: resume at an offset, start from 0, or end or retry
// without a PUT. 409 and 507 take the same body reader as the PUT's replies.
void transfer_side::on_upload_head_response(const boost::system::error_code& ec,
                                            std::int64_t status, const std::string& key,
                                            const util::path& p, const header_ptr& headers,
                                            const upload_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    const std::string url = remote_path(p, true);
    process_response_status(ec, static_cast<unsigned>(status), *headers, url);
    const bool close = is_connection_close(*headers);
    if (dequeue_task(key) == 0) {
        // The task is cancelled but the connection may still be good: it is released after an
        // error, an empty reply or an announced close, and otherwise finished normally.
        if (ec || status == 0 || close)
            release_request(request->get_request());
        else
            finish_stream_request(request, false);
        log_ << "HEAD " << quote_text(p.native()) << " cancelled" << std::endl;
        return;
    }
    upload_task& t = task_at(key);
    const bool direct = !t.source.empty();
    const std::string pair = upload_pair(t);
    if (ec || status == 0) {
        release_request(request->get_request());
        log_ << "HEAD " << pair << (ec ? " response" + error_suffix(ec) : " no response")
             << std::endl;
        if (trinity_has_alias(p, new_item_id(t.sha)))
            retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false);
        else
            end_upload(key, p, 0, 0, direct ? util::utf8_or_empty(p.native()) : std::string());
        return;
    }
    boost::system::error_code source_error;
    if (!upload_source_unchanged(source_error, t)) {
        log_ << "HEAD " << pair
             << (source_error ? " status" + error_suffix(source_error) : " status changed")
             << std::endl;
        finish_stream_request(request, false);
        end_upload(key, p, 0, 3);
        return;
    }
    const std::string line = "HEAD " + pair + " ";
    switch (status) {
    case 200: {
        const auto n = parse_count(header_value(*headers, "Content-Length"));
        // The reply's Content-Length is how many bytes the server already holds. For a 1000-byte
        // file, 400 resumes at offset 400. 1000 or more leaves nothing to send though the server
        // has not stored the file, so the task asks again after five seconds.
        if (n && *n >= t.status.size) {
            log_ << line << status << " Uploader stuck" << std::endl;
            finish_stream_request(request, close);
            retry_task(key, boost::posix_time::seconds(5), false, 3);
            return;
        }
        if (n)
            log_ << line << status << " " << *n << " bytes found" << std::endl;
        // An absent or malformed length counts as nothing found, and the PUT sends the file from
        // the beginning.
        continue_upload_put(key, p, n ? *n : 0, request, close);
        return;
    }
    case 201:
        log_ << line << status << " Hardlink OK" << std::endl;
        note_stored_upload(t, p);
        finish_stream_request(request, close);
        if (t.progress_entry_)
            t.progress_entry_->assign(key, t.status.size, 0);
        end_upload(key, p, 0, 0, util::utf8_or_empty(p.native()));
        if (is_special_request_path(p))
            retry_next_owner_quota_upload();
        return;
    case 403:
        log_ << line << http_status_text(403) << std::endl;
        finish_stream_request(request, close);
        remove_pending_task(p);
        upload_forbidden(key, p, direct);
        return;
    case 404: {
        log_ << line << http_status_text(404) << std::endl;
        boost::system::error_code ignored;
        // The server knows nothing of the earlier attempt, so the marker is stale. Removed, it
        // won't cause another probe before new body bytes have gone.
        boost::filesystem::remove(upload_temp_path(t.sha), ignored);
        continue_upload_put(key, p, 0, request, close);
        return;
    }
    case 405:
        log_ << line << http_status_text(405) << std::endl;
        finish_stream_request(request, close);
        remove_pending_task(p);
        if (direct) {
            requeue_upload_numbered(t);
            end_task(key, 0, std::nullopt);
        } else {
            end_upload_task(key, p, 6, std::string());
        }
        return;
    case 409:
        read_upload_reply_body("HEAD", 409, key, p, request, false);
        return;
    case 413:
        log_ << line << http_status_text(413) << std::endl;
        finish_stream_request(request, close);
        remove_pending_task(p);
        end_upload(key, p, 3, 9);
        if (!direct)
            report_item_status(p, 2, false);
        return;
    case 507:
        read_upload_reply_body("HEAD", 507, key, p, request, true);
        return;
    default:
        log_ << line << http_status_text(static_cast<int>(status)) << std::endl;
        finish_stream_request(request, close);
        remove_pending_task(p);
        // An unexpected status uses up an attempt only when the task isn't set to wait for the
        // network.
        if (!queue_until_network(key))
            retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false);
        return;
    }
}

// Handles a 403. A direct upload ends with 4. For an item the server already holds, a resolve task
// takes over, and no report is made; a new item is ended and reported.
void transfer_side::upload_forbidden(const std::string& key, const util::path& p, bool direct) {
    trinity::node* n = trinity_.find(p);
    const bool remote = n && n != trinity_.end() && n->value.has_remote();
    if (direct) {
        end_upload_task(key, p, 4, std::string());
        return;
    }
    if (remote) {
        // The resolve task replaces the upload on the path.
        queue_resolve_task(p, true);
        return;
    }
    end_task(key, 3, std::nullopt);
    report_item_status(p, 5, false);
    report_fault(1);
}

// Called while a PUT body is going out. sent and total count this request's body alone, and offset
// is where the body begins in the file. The report may arrive after the task has gone, so a
// missing task is no error.
void transfer_side::on_upload_progress(std::uint64_t sent, std::uint64_t total,
                                       std::uint64_t offset, boost::posix_time::ptime start,
                                       std::uint64_t exchange, const std::string& key,
                                       const util::path& p) {
    // Read before the lock is taken, so that waiting for the mutex doesn't count as transfer time.
    const ptime now = task_now();
    // Subtracting a special time value gives no real duration, so the elapsed time is then zero.
    const duration elapsed =
        start.is_special() || now.is_special() ? duration(0, 0, 0) : now - start;
    boost::mutex::scoped_lock lock(mutex_);
    auto found = find_task(key);
    auto t = std::dynamic_pointer_cast<upload_task>(found);
    if (!t)
        return;
    const std::uint64_t position = offset + sent;
    // The test keeps the unsigned subtraction from wrapping if sent ever exceeds total.
    const std::uint64_t remaining = sent < total ? total - sent : 0;
    progress_entry* entry = t->progress_entry_.get();
    if (entry && entry->done() < position) {
        // Bytes found by the probe were not sent now and must not count as speed. With offset 400,
        // sent 100 and nothing done yet, the sample is 100, not the position 500. At sent 250 the
        // entry holds 500, the position is 650 and the sample is 150.
        const std::uint64_t fresh = entry->done() == 0 ? sent : position - entry->done();
        // The first body bytes leave the resume marker, so that an interrupted upload is probed by
        // HEAD at its next start.
        if (entry->done() == 0 && sent != 0)
            create_resume_marker(t->sha);
        upload_speed_.add_sample(fresh, elapsed);
    }
    if (entry)
        entry->set(key, position, remaining, elapsed);
    // Only the running exchange's progress earns a fresh retry count: the
    // body's last report can come after the reply re-armed the task, and a
    // server that fails every full body must reach the retry limit.
    if (t->put_exchange == exchange)
        t->reset_attempts();
    log_ << "PUT " << upload_pair(*t) << " " << sent << " / " << total << std::endl;
    // Each report pushes the timeout out by another 60 seconds, so it limits silence and not the
    // length of the upload. A task without a deadline doesn't get one here.
    if (t->running() && t->deadline().second)
        arm_task_timeout(key, boost::posix_time::seconds(60));
    // The whole body has gone, but the final reply is still to come. The hash is registered as
    // uploaded at this point; note_stored_upload registers it as stored only after the server's
    // success.
    if (sent == total) {
        t->flags |= 0x10;
        if (t->source.empty())
            register_uploaded_hash(p, t->sha);
    }
}

void transfer_side::note_stored_upload(const upload_task& t, const util::path& p) {
    // Only the item's own file: a direct upload's source is not the item.
    if (t.source.empty())
        register_stored_hash(p, t.sha);
}

} // namespace velbox::core::detail
