// Remote directory creation: the MKCOL start with its refusals, the request,
// the reply head by status and the body of a 409 or other refusal; and the
// pieces the MOVE and DELETE exchanges share with it.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/transfer/reply_text.h"
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

// The text in what is joined directly to the verb, so callers begin it with a space of its own, as
// in " OK"; an empty one logs the plain start of a request.
std::string mkcol_line(const util::path& p, const std::string& what) {
    return quote_text(p.native()) + " MKCOL" + what;
}

// For "a/b/c" this gives "a/b". A name without "/" gives an empty path, which mkcol_start takes to
// mean that the parent is the root node.
util::path parent_of(const util::path& p) {
    const auto slash = p.native().rfind('/');
    return slash == std::string::npos ? util::path() : util::path(p.native().substr(0, slash));
}

// A logged body is cut at the limit and quoted, so that it cannot forge lines.
std::string body_text(const std::string& body) {
    return quote_text(body.substr(0, webdav_body_limit));
}

} // namespace

// --- shared by the remote requests ------------------------------------------------

bool webdav_side::has_alias(const util::path& p, const item_id& id) {
    // False covers three cases: no node for the path, a node without a record, and a record none
    // of whose aliases carries this id. The MKCOL handlers ask it with the collection id after a
    // failed read, to choose between retrying and simply finishing the task.
    node* n = trinity_.find(p);
    if (n == trinity_.end() || !n->value.record)
        return false;
    // An alias may have no id yet, so the optional is tested before it is dereferenced.
    for (const auto& a : n->value.record->aliases)
        if (a.id && *a.id == id)
            return true;
    return false;
}

// Gives the path up after a server failure: the status is reported, then both the remote tasks and
// the pending entry for the path go. Leaving the pending entry would keep the path marked as
// waiting for a request that is no longer tried.
void webdav_side::server_failure_close(const util::path& p) {
    report_item_status(p, 6, true);
    remove_remote_tasks_on_path(p);
    remove_pending_task(p);
}

// The body is closed even when the read failed, and the read's own error wins over a closing
// error. A close that fails without giving a code is turned into io_error, so done sees a set code
// for every failure. No lock is taken here, because on_mkcol_body locks mutex_ itself and a
// boost::mutex cannot be locked twice by one thread.
void webdav_side::read_reply_body(const exchange_ptr& x, body_done done) {
    x->stream->async_read(x->receive_body(), bound([x, done](webdav_side& self, error_code ec) {
                              error_code closing;
                              if (!x->close_body(closing) && !ec)
                                  ec = closing ? closing
                                               : make_error_code(boost::system::errc::io_error);
                              done(self, ec);
                          }));
}

// --- MKCOL ---------------------------------------------------------------------------

void webdav_side::mkcol_start(const util::path& p, int special_hint, const std::string& key) {
    // These checks run before anything is sent. When one of them returns true the start stops
    // without ending the task, and the second is not even asked if the first has already said yes.
    if (resolve_task_conflicts(key) || queue_until_network(key))
        return;
    // A path that is confirmed here needs no request, so its task is removed at once.
    if (trinity_.confirm(p, trinity_handler_)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (queue_remote_dependency_for(p, key, true))
        return;
    node* n = trinity_.find(p);
    if (n != trinity_.end() && n->value.status_code() == 22) {
        log_ << quote_text(p.native()) << " won't be uploaded due to local access error"
             << std::endl;
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    // Either the caller's hint or the path itself makes the folder special, which changes the URL
    // and adds "?default". The flag is then carried through both callbacks, where it affects no
    // more than how a success is logged.
    const bool special = special_hint != 0 || is_special_folder_item(p);
    const std::string url = special ? remote_path(p, true) + "?default" : remote_path(p, false);
    const util::path parent = parent_of(p);
    // A parent that is not found does not count as read-only: the request still goes out and the
    // server decides.
    node* pn = parent.empty() ? trinity_.root() : trinity_.find(parent);
    if (pn != trinity_.end() && trinity_.is_read_only_path(pn)) {
        log_ << mkcol_line(p, " parent read-only") << std::endl;
        // The refusal is made locally with the same item status, 5, that a 403 reply leads to, so
        // both look alike to whoever reads the status.
        remove_remote_tasks_on_path(p);
        report_item_status(p, 5, true);
        return;
    }
    // The handlers capture x, which keeps the stream, the reply headers and the body alive between
    // the asynchronous steps. The header read in particular is given a plain pointer into x.
    auto x = make_exchange(url);
    if (!x)
        return;
    http::header_map headers;
    add_request_headers(headers, false, url);
    x->stream->async_request("MKCOL", url, headers,
                             bound([key, p, special, x](webdav_side& self, const error_code& ec) {
                                 self.on_mkcol_request(ec, key, p, special, x);
                             }),
                             connection(), tls_setup());
    // The timeout action holds the stream by its own pointer, so closing it stays valid even if
    // the exchange has been released by then.
    auto stream = x->stream;
    start_task_with_timeout(
        key, [stream] { stream->close(); }, seconds(30));
    log_ << mkcol_line(p, "") << std::endl;
}

void webdav_side::mkcol_retry(const std::string& key, const util::path& p) {
    if (!retry_task(key, seconds(5), true, 3))
        server_failure_close(p);
}

void webdav_side::on_mkcol_request(const error_code& ec, const std::string& key,
                                   const util::path& p, bool special, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    // This test comes before the one on ec: a zero means the task was cancelled meanwhile, and its
    // outcome, good or bad, must not lead to a retry or a report. The request is still released.
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << mkcol_line(p, " request cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << mkcol_line(p, " request") << error_suffix(ec) << std::endl;
        if (!retry_task(key, seconds(5), true, 3)) {
            remove_remote_tasks_on_path(p);
            report_item_status(p, 6, true);
        }
        return;
    }
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers,
        bound([key, p, special, x](webdav_side& self, const error_code& e, std::int64_t s) {
            self.on_mkcol_response(e, s, key, p, special, x);
        }));
    // From here on the server may create the directory even if its reply is lost, so the path is
    // made pending with the collection id. The read has already been started, but its handler
    // needs mutex_, which is held until this entry exists.
    queue_pending_task(p, key, collection_item_id());
}

void webdav_side::on_mkcol_response(const error_code& ec, std::int64_t status,
                                    const std::string& key, const util::path& p, bool special,
                                    const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    // The reply head is processed before the cancellation test, so a cancelled task's reply is
    // taken into account too.
    process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << mkcol_line(p, " response cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << mkcol_line(p, " response") << error_suffix(ec) << std::endl;
        // A lost reply is worth another attempt just while the path still has the collection id
        // among its aliases; otherwise the task ends without an error.
        if (!has_alias(p, collection_item_id()))
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
        else
            mkcol_retry(key, p);
        return;
    }
    if (status <= 0) {
        release_request(x->stream->get_request());
        log_ << mkcol_line(p, " no response") << std::endl;
        mkcol_retry(key, p);
        return;
    }
    // A 409 needs its body, which tells a missing parent from other conflicts. The return comes
    // before finish_stream_request because the stream is still being read.
    if (status == 409) {
        read_reply_body(x, [status, key, p, x](webdav_side& self, const error_code& e) {
            self.on_mkcol_body(e, status, key, p, x);
        });
        return;
    }
    finish_stream_request(x->stream, is_connection_close(x->headers));
    const std::string text = " " + http_status_text(int(status));
    switch (status) {
    case 200:
    case 201: {
        if (!special) {
            log_ << mkcol_line(p, " OK") << std::endl;
        } else {
            auto location = x->headers.find("Location");
            if (location == x->headers.end())
                log_ << mkcol_line(p, " OK / special") << std::endl;
            else
                log_ << mkcol_line(p, " OK / special ") << quote_text(location->second) << std::endl;
        }
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    case 403:
        log_ << mkcol_line(p, text) << std::endl;
        end_task(key, task_end_type::finished_with_error, std::nullopt);
        report_item_status(p, 5, true);
        remove_remote_tasks_on_path(p);
        remove_pending_task(p);
        return;
    // In WebDAV a 405 to MKCOL means that something already exists at the URL, so the task
    // finishes without an error. Dependents are put on the pending path first, while the task they
    // hang on still exists.
    case 405:
        log_ << mkcol_line(p, text) << std::endl;
        hold_dependents_on_pending(p, key);
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    // The path is locked on the server. The task is made to depend on the operations listing,
    // which marks the paths that server operations still hold, and is then retried after 30
    // seconds rather than the usual 5.
    case 423:
        log_ << mkcol_line(p, text) << std::endl;
        add_dependency(key, queue_operations_listing_task());
        if (!retry_task(key, seconds(30), true, 10)) {
            report_item_status(p, 16, true);
            remove_remote_tasks_on_path(p);
            remove_pending_task(p);
        }
        return;
    default:
        log_ << mkcol_line(p, text) << std::endl;
        // A task that is taken to wait for the network does not go through mkcol_retry, so it
        // cannot be closed as a server failure here.
        if (queue_until_network(key))
            return;
        mkcol_retry(key, p);
    }
}

void webdav_side::on_mkcol_body(const error_code& ec, std::int64_t status, const std::string& key,
                                const util::path& p, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << mkcol_line(p, " response body cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << mkcol_line(p, " response body") << error_suffix(ec) << std::endl;
        if (!has_alias(p, collection_item_id())) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            return;
        }
        if (retry_task(key, seconds(5), true, 3))
            return;
        report_item_status(p, 6, true);
        remove_remote_tasks_on_path(p);
        remove_pending_task(p);
        return;
    }
    finish_stream_request(x->stream, false);
    const std::string& body = *x->body;
    log_ << mkcol_line(p, " " + http_status_text(int(status)) + " response body: ") << body_text(body)
         << std::endl;
    // When the missing parent can be queued as a dependency, the task is neither ended nor
    // reported. If the body says something else, or no dependency can be queued, the 409 is final.
    if (status == 409 && reply_body_says(body, "parent not found") &&
        queue_remote_dependency(key, p))
        return;
    end_task(key, task_end_type::finished_with_error, std::nullopt);
    report_item_status(p, 6, true);
    if (status == 409)
        report_fault(4);
    remove_remote_tasks_on_path(p);
    remove_pending_task(p);
}

} // namespace velbox::core::detail
