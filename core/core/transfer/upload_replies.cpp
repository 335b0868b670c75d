// The server's replies to an upload PUT: the first reply after the head
// (100 lets the body go), the final reply after the body, redirects, and the
// bodies of 409 and 507 judged for what they say.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/transfer/reply_text.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"
#include "core/util/unicode.h"

#include <boost/filesystem/operations.hpp>

#include <streambuf>

#include <unistd.h>

namespace velbox::core::detail {

// Judges whether an upload may follow a redirect. The target must be non-empty, name a host and
// use http or https, and an https upload may not drop to http. hops counts the redirects already
// taken, so 0 to 4 pass and a sixth redirect is refused.
bool upload_redirect_usable(const std::string& from, const std::string& to, int hops) {
    if (to.empty() || hops >= 5)
        return false;
    const util::uri a(from), b(to);
    if (b.scheme != "https" && b.scheme != "http")
        return false;
    return !(a.scheme == "https" && b.scheme == "http") && !b.host.empty();
}

// Takes the first reply to the PUT's head. 100 goes on to send_upload_body, 201 ends the task
// without a body, 302 and 303 start another PUT, 409 and 507 need their body read before they can
// be judged, and the rest end or retry the task. Since t refers into the task, no branch may use
// it once the task has ended; direct and pair are copies and stay usable.
void transfer_side::on_upload_put_status(const boost::system::error_code& ec, std::int64_t status,
                                         const std::string& key, const util::path& p,
                                         const upload_stream_params& params,
                                         const header_ptr& headers, const upload_request& request,
                                         const header_ptr& response) {
    boost::mutex::scoped_lock lock(mutex_);
    // A missing task yields an empty URL here. The status is processed ahead of the cancellation
    // check, so a cancelled upload's reply still counts.
    auto found = find_upload(key);
    process_response_status(ec, static_cast<unsigned>(status), *response,
                            found ? found->put_url : std::string());
    cancel_task_deadline(key);
    // Zero is taken as a cancelled task: the request is released and nothing else changes. This
    // return stays ahead of task_at, which throws when the key has no upload.
    if (dequeue_task(key) == 0) {
        log_ << "PUT " << quote_text(p.native()) << " response cancelled" << std::endl;
        release_request(request->get_request());
        return;
    }
    upload_task& t = task_at(key);
    const bool direct = !t.source.empty();
    const std::string pair = upload_pair(t);
    if (ec || status == 0) {
        log_ << "PUT " << pair << (ec ? " response" + error_suffix(ec) : " no response")
             << std::endl;
        release_request(request->get_request());
        // With no usable reply, a retry goes ahead while the index still holds this content as an
        // alias of the path. Otherwise the task ends with status 0.
        if (trinity_has_alias(p, new_item_id(t.sha)))
            retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false);
        else
            end_upload(key, p, 0, 0, util::utf8_or_empty(p.native()));
        return;
    }
    boost::system::error_code source_error;
    // Compared again before the 100 branch can start the body, so that a file changed since the
    // task was made ends with status 3 instead of sending other bytes than the hashes describe.
    if (!upload_source_unchanged(source_error, t)) {
        log_ << "PUT " << pair
             << (source_error ? " response status" + error_suffix(source_error)
                              : " response status changed")
             << std::endl;
        release_request(request->get_request());
        end_upload(key, p, 0, 3);
        return;
    }
    const bool close = is_connection_close(*response);
    // For the branches that are done with the exchange. It releases the request, so the branches
    // that read a reply body or finish the request themselves must not call it.
    auto status_line = [&] {
        log_ << "PUT " << pair << " " << http_status_text(static_cast<int>(status)) << std::endl;
        release_request(request->get_request());
        remove_pending_task(p);
    };
    switch (status) {
    case 100:
        send_upload_body(key, p, params, request);
        return;
    case 201:
        log_ << "PUT " << pair << " 201 Hardlink OK" << std::endl;
        note_stored_upload(t, p);
        finish_stream_request(request, close);
        // The server took the content without its body, so the progress advances by the whole file
        // size in one step.
        if (t.progress_entry_)
            t.progress_entry_->assign(key, t.progress_entry_->done() + t.status.size, 0);
        end_upload(key, p, 0, 0, util::utf8_or_empty(p.native()));
        if (is_special_request_path(p))
            retry_next_owner_quota_upload();
        return;
    case 302:
    case 303: {
        remove_pending_task(p);
        const std::string location = header_value(*response, "Location");
        // Location may be relative and is resolved against the URL of this PUT. A missing header
        // leaves the target empty, which upload_redirect_usable refuses.
        const std::string target =
            location.empty() ? std::string() : resolve_location(t.put_url, location);
        const util::uri to(target);
        if (upload_redirect_usable(t.put_url, target, t.redirects)) {
            finish_stream_request(request, false);
            // If the task has to wait for the network, the redirect is dropped here, before the
            // hop is counted or a header removed.
            if (queue_until_network(key))
                return;
            log_ << "PUT " << pair << " " << status << " Redirected to \"" << location << "\""
                 << std::endl;
            // Credentials stay with the origin they belong to.
            if (!same_origin(util::uri(t.put_origin), to)) {
                headers->erase("Authorization");
                headers->erase("Cookie");
            }
            // Counted on the task and not in this call, because each hop comes back through this
            // method with its own reply and the limit spans them.
            ++t.redirects;
            auto fresh = make_request(target);
            if (!fresh) {
                end_upload(key, p, 0, 12);
                return;
            }
            auto next = util::make_pool_io_object<stream_request, 2>(pool_, fresh);
            send_upload_put(target, key, p, params, headers, next);
            return;
        }
        log_ << "PUT " << pair << " " << status << " Invalid redirection" << std::endl;
        finish_stream_request(request, close);
        // An unusable target is treated like a failed attempt: five seconds' delay, counted
        // against a limit of 3.
        retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false);
        return;
    }
    case 409:
        // What 409 means depends on the reply's text, so the task stays alive until
        // on_upload_reply_body has read it.
        read_upload_reply_body("PUT", 409, key, p, request, false);
        return;
    case 507:
        read_upload_reply_body("PUT", 507, key, p, request, true);
        return;
    case 403:
        status_line();
        // A direct upload ends with its own status 4. For an item upload, upload_forbidden looks
        // in the index to choose between a resolve task and an item report.
        if (direct) {
            end_upload_task(key, p, 4, std::string());
            return;
        }
        end_task(key, 3, std::nullopt);
        upload_forbidden(key, p, false);
        return;
    case 404:
    case 412:
        status_line();
        // A patch in the parameters marks the body as a delta, which upload_not_found handles
        // before its other cases.
        upload_not_found(key, p, static_cast<int>(status), params.patch != nullptr);
        return;
    case 405:
        status_line();
        upload_not_allowed(key, p);
        return;
    case 413:
        status_line();
        end_upload(key, p, 3, 9);
        if (!direct)
            report_item_status(p, 2, false);
        return;
    case 423:
        status_line();
        // The task ends only when it neither waits for the network nor gets another attempt. No
        // body has gone yet, so unlike the 423 after the body there is no progress to reset.
        if (queue_until_network(key) || retry_task(key, boost::posix_time::seconds(15), true, 4))
            return;
        end_upload(key, p, task_end_type::removed, 12);
        if (!direct)
            report_item_status(p, 16, false);
        return;
    default:
        status_line();
        if (!queue_until_network(key))
            retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false);
        return;
    }
}

// Takes the final reply, after the body. It mirrors on_upload_put_status, but 200 counts as
// success beside 201, redirects fall to the default branch, and a task that is armed again also
// has its progress reset.
void transfer_side::on_upload_put_response(const boost::system::error_code& ec, std::int64_t status,
                                           const std::string& key, const util::path& p, int delta,
                                           const header_ptr& response,
                                           const upload_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    auto found = find_upload(key);
    process_response_status(ec, static_cast<unsigned>(status), *response,
                            found ? found->put_url : std::string());
    if (dequeue_task(key) == 0) {
        log_ << "PUT " << quote_text(p.native()) << " response cancelled" << std::endl;
        release_request(request->get_request());
        return;
    }
    upload_task& t = task_at(key);
    // The exchange is over: a progress report of its body still on its way
    // belongs to no request any more.
    ++t.put_exchange;
    const bool direct = !t.source.empty();
    const std::string pair = upload_pair(t);
    if (ec || status == 0) {
        log_ << "PUT " << pair << (ec ? " response" + error_suffix(ec) : " no response")
             << std::endl;
        release_request(request->get_request());
        if (trinity_has_alias(p, new_item_id(t.sha))) {
            // True means that the task was armed again, and its progress starts over. On false the
            // task has already been ended, so there is nothing to reset.
            if (retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false))
                reset_task_progress(key);
        } else {
            end_upload(key, p, 0, 0, util::utf8_or_empty(p.native()));
        }
        return;
    }
    const bool close = is_connection_close(*response);
    auto status_line = [&] {
        log_ << "PUT " << pair << " " << http_status_text(static_cast<int>(status)) << std::endl;
        release_request(request->get_request());
        remove_pending_task(p);
    };
    switch (status) {
    case 200:
    case 201:
        upload_succeeded(key, p, request, close);
        return;
    case 409:
        read_upload_reply_body("PUT", 409, key, p, request, false);
        return;
    case 507:
        read_upload_reply_body("PUT", 507, key, p, request, true);
        return;
    case 403:
        status_line();
        if (direct) {
            end_upload_task(key, p, 4, std::string());
            return;
        }
        end_task(key, 3, std::nullopt);
        upload_forbidden(key, p, false);
        return;
    case 404:
    case 412:
        status_line();
        upload_not_found(key, p, static_cast<int>(status), delta != 0);
        return;
    case 405:
        status_line();
        upload_not_allowed(key, p);
        return;
    case 413:
        status_line();
        end_upload(key, p, 3, 9);
        if (!direct)
            report_item_status(p, 2, false);
        return;
    case 423:
        status_line();
        // The wait is longer than for a 423 before the body: 30 seconds with a limit of 10,
        // against 15 seconds with a limit of 4.
        if (queue_until_network(key) || retry_task(key, boost::posix_time::seconds(30), true, 10)) {
            reset_task_progress(key);
            return;
        }
        end_upload(key, p, task_end_type::removed, 12);
        if (!direct)
            report_item_status(p, 16, false);
        return;
    default:
        status_line();
        // Either way of keeping the task alive leads to the reset; if both return false,
        // retry_upload_or_fail has ended the task.
        if (queue_until_network(key) ||
            retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false))
            reset_task_progress(key);
        return;
    }
}

// Closes a stored upload. Progress, log line and stored hash all read t, so they come before
// end_upload, which ends the task.
void transfer_side::upload_succeeded(const std::string& key, const util::path& p,
                                     const upload_request& request, bool close) {
    upload_task& t = task_at(key);
    finish_stream_request(request, close);
    if (t.progress_entry_)
        t.progress_entry_->assign(key, t.progress_entry_->done(), 0);
    boost::system::error_code ignored;
    // Removes the resume marker that upload_start looks for, so a later upload of the same content
    // starts without a HEAD probe. The marker may not exist, hence the ignored error.
    boost::filesystem::remove(upload_temp_path(t.sha), ignored);
    log_ << "PUT " << upload_pair(t) << " OK" << std::endl;
    note_stored_upload(t, p);
    end_upload(key, p, 0, 0, util::utf8_or_empty(p.native()));
    if (is_special_request_path(p))
        retry_next_owner_quota_upload();
}

// Handles a photostream name that the server already has. The local file is not touched here: a
// PROPFIND first refreshes the server's side, and remove_photostream_duplicate decides on its
// result.
void transfer_side::upload_photostream_duplicate(const std::string& method, const std::string& key,
                                                 const util::path& p) {
    upload_task& t = task_at(key);
    // Copied out because end_task below may free the task that t refers to, while the callback
    // needs both values later.
    const util::sha256 sha = t.sha;
    const util::file_status st = t.status;
    end_task(key, 0, std::nullopt);
    trinity::node* n = trinity_.find(p);
    if (n && n != trinity_.end() && n->value.local.redundant() && n->value.remote.redundant()) {
        log_ << method << " " << quote_text(p.native()) << " duplicate is redundant" << std::endl;
        return;
    }
    auto weak = weak_self_as<transfer_side>();
    // The callback holds a weak pointer, so a queued PROPFIND does not keep this object alive; if
    // it is gone by then, nothing is removed.
    queue_propfind(p, [weak, method, p, sha, st] {
        if (auto self = weak.lock())
            self->remove_photostream_duplicate(method, p, sha, st);
    });
}

void transfer_side::remove_photostream_duplicate(const std::string& method, const util::path& p,
                                                 const util::sha256& sha,
                                                 const util::file_status& st) {
    // Runs in the PROPFIND's completion, with the core mutex held.
    trinity::node* n = trinity_.find(p);
    const content_hashes* h = n && n != trinity_.end() ? n->value.remote_hashes() : nullptr;
    util::file_status now;
    boost::system::error_code ec;
    // The file goes only if the server lists the same SHA-256 and the local status still equals
    // the one taken with the upload. An edit made while the PROPFIND ran changes the status, and
    // the file is kept and reported.
    const bool unchanged = util::get_file_status(now, ec, local_path(p), false) && !ec && now == st;
    if (!h || h->sha256_ != sha || !unchanged) {
        log_ << method << " " << quote_text(p.native()) << " duplicate not confirmed" << std::endl;
        report_item_status(p, 6, true);
        report_fault(4);
        return;
    }
    log_ << method << " " << quote_text(p.native()) << " duplicate removed" << std::endl;
    // The index is changed only after the unlink succeeded; on failure the file is still there and
    // its records stay.
    if (::unlink(local_path(p).c_str()) == 0) {
        // The PROPFIND made both sides agree: with that agreement kept, the
        // missing local file would read as the user's deletion and take the
        // server's copy with it. Forgotten, the server's copy is the item.
        trinity_.clear_state_flags(p, 0);
        trinity_.remove_local(p, trinity_handler_);
    }
}

// Sorts out 404 and 412, and the order of the tests matters. A delta ends with 12 whatever the
// folder, a photostream path waits for its collection, and a direct upload ends with 12. Of the
// item uploads left, 412 ends without a report and 404 reports the item.
void transfer_side::upload_not_found(const std::string& key, const util::path& p, int status,
                                     bool delta) {
    auto t = find_upload(key);
    const bool direct = t && !t->source.empty();
    if (delta) {
        end_upload(key, p, 0, 12);
        return;
    }
    if (is_in_photostream_folder(p)) {
        // The upload, a direct job's too, waits for the photostream collection.
        end_task(key, 1, std::nullopt);
        queue_mkcol(p);
        return;
    }
    if (direct) {
        end_upload_task(key, p, 12, std::string());
        return;
    }
    if (status == 412) {
        end_task(key, 0, std::nullopt);
        return;
    }
    end_task(key, 3, std::nullopt);
    report_item_status(p, 6, false);
}

void transfer_side::upload_not_allowed(const std::string& key, const util::path& p) {
    auto t = find_upload(key);
    if (t && !t->source.empty()) {
        // False means that the direct task could not end under status 6. It is then queued again
        // under a numbered name, and the old task is ended after that, since requeueing reads it.
        if (!end_upload_task(key, p, 6, std::string())) {
            requeue_upload_numbered(*t);
            end_task(key, 0, std::nullopt);
        }
        return;
    }
    end_task(key, 0, std::nullopt);
    report_fault(3);
}

// Reads the body of a 409 or 507 and passes it on with the original status. The HEAD probe uses it
// too, which is why the method name travels along for the log.
void transfer_side::read_upload_reply_body(const std::string& method, int status,
                                           const std::string& key, const util::path& p,
                                           const upload_request& request, bool close) {
    // Shared with the completion, so the buffer outlives this call for as long as the read writes
    // into it.
    auto body = std::make_shared<capped_body>(judged_body_limit);
    auto self = self_as<transfer_side>();
    request->async_read(body->stream, strand_.wrap([self, method, status, key, p, body, request,
                                                    close](const boost::system::error_code& e) {
        // A body past the cap fails its read ("file too large").
        self->on_upload_reply_body(e, method, status, key, p,
                                   std::make_shared<std::string>(body->text), request, close);
    }));
}

void transfer_side::on_upload_reply_body(const boost::system::error_code& ec,
                                         const std::string& method, int status,
                                         const std::string& key, const util::path& p,
                                         const std::shared_ptr<std::string>& body,
                                         const upload_request& request, bool close) {
    boost::mutex::scoped_lock lock(mutex_);
    // The mutex was free while the body was being read, so the task may have been cancelled since
    // and is checked again.
    if (dequeue_task(key) == 0) {
        release_request(request->get_request());
        log_ << method << " " << quote_text(p.native()) << " response body cancelled" << std::endl;
        return;
    }
    upload_task& t = task_at(key);
    const bool direct = !t.source.empty();
    const std::string pair = upload_pair(t);
    // Without its text the reply can't be judged, so a failed read, an oversized body included,
    // becomes a counted retry.
    if (ec) {
        release_request(request->get_request());
        log_ << method << " " << pair << " response body" << error_suffix(ec) << std::endl;
        remove_pending_task(p);
        retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, true);
        return;
    }
    if (status == 507) {
        finish_stream_request(request, close);
        on_upload_insufficient_storage(key, p, t, method, *body);
        return;
    }
    finish_stream_request(request, close);
    log_ << method << " " << pair << " " << http_status_text(409) << " response body: \"" << *body
         << "\"" << std::endl;
    remove_pending_task(p);
    // A direct upload ends with status 5 whatever the text says; the phrases below are tested for
    // item uploads only.
    if (direct) {
        end_upload_task(key, p, 5, std::string());
        return;
    }
    if (is_in_photostream_folder(p) && reply_body_says(*body, "already exists")) {
        upload_photostream_duplicate(method, key, p);
        return;
    }
    // If the missing parent can be queued as a dependency, the upload stays and waits for it. If
    // not, control falls through to the failure below.
    if (reply_body_says(*body, "parent not found") && queue_remote_dependency(key, p))
        return;
    end_task(key, 3, std::nullopt);
    report_item_status(p, 6, true);
    report_fault(4);
}

// Splits 507 by the body's error code into the quota of a folder's owner and the user's own. A
// direct upload ends with 8 or 7 and leaves the quota lists alone.
void transfer_side::on_upload_insufficient_storage(const std::string& key, const util::path& p,
                                                   upload_task& t, const std::string& method,
                                                   const std::string& body) {
    const bool owner = reply_error_code(body);
    log_ << method << " " << upload_pair(t) << " " << http_status_text(507)
         << (owner ? " on owner" : "") << std::endl;
    remove_pending_task(p);
    if (!t.source.empty()) {
        end_upload_task(key, p, owner ? 8 : 7, std::string());
        return;
    }
    // Read before end_task, after which t may be gone. The size kept in overquota_own_ is what
    // upload_start's quota gate compares later uploads with.
    const std::uint64_t size = t.status.size;
    if (owner)
        wait_for_owner_quota(p, size);
    else
        overquota_own_.add(p, size);
    end_task(key, 3, std::nullopt);
    report_item_status(p, owner ? 9 : 8, false);
}

} // namespace velbox::core::detail
