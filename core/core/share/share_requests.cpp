// The WebDAV exchanges of the share tasks on the item's `public_url`: the
// sharing PROPPATCH sets it, the unsharing PROPPATCH removes it, the share
// PROPFIND reads it. Each runs in four steps on one pooled connection, is
// retried after 5 s (three counted attempts) and ends in share events.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/share/share_side.h"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/make_shared.hpp>

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;
using kind_t = share_request_kind;

// Each text starts with a space because share_line puts it straight after the quoted path.
const char* word_of(kind_t k) {
    switch (k) {
    case kind_t::sharing:
        return " sharing PROPPATCH";
    case kind_t::unsharing:
        return " unsharing PROPPATCH";
    default:
        return " share PROPFIND";
    }
}

std::string share_line(const util::path& p, kind_t k, const std::string& what) {
    return quote_text(p.native()) + word_of(k) + what;
}

// The text of the first `public_url` of the property set, and whether there was one.
bool find_public_url(const xml_tree& prop, std::string& link) {
    // Returns true for an empty element as well, so callers that need a usable link must also test
    // the text. Without a match `link` keeps its old value.
    for (const auto& [key, child] : prop)
        if (xml_name_matches(key, "public_url")) {
            link = child.data();
            return true;
        }
    return false;
}

} // namespace

bool share_side::wait_for_path_tasks(const std::string& waiter, const util::path& p) {
    // A share request must not overtake a task that uploads, digests or creates the same path. The
    // first such task found becomes the dependency, and true tells the caller to send nothing now.
    // Only tasks on exactly this path count, not those on its parent or children.
    static const tag_set kinds{tag_of(task_type::upload_task), tag_of(task_type::digest_task),
                               tag_of(task_type::mkcol_task)};
    auto range = tasks_.get<task_index::by_path>().equal_range(p);
    for (auto it = range.first; it != range.second; ++it)
        if (kinds.count((*it)->type_tag()))
            return add_dependency(waiter, (*it)->key()) != 0;
    return false;
}

void share_side::deliver_share_failure(kind_t kind, const share_callback_list_ptr& callbacks,
                                       const util::path& p) {
    // The failure code depends on the kind, and 0 is not the same in all of them: for sharing it
    // is the failure, as success goes through report_share_link, while for unsharing and the query
    // 0 is the success.
    switch (kind) {
    case kind_t::sharing:
        report_share_result(callbacks, p, 0);
        break;
    case kind_t::unsharing:
        report_unshare_result(callbacks, p, 2);
        break;
    default:
        report_share_query_result(callbacks, p, 4, std::string());
        break;
    }
}

// --- starts ---------------------------------------------------------------------------

void share_side::send_sharing_proppatch(const std::string& key, const util::path& p,
                                        const share_callback_list_ptr& callbacks,
                                        const std::string& url) {
    // The order matters, as wait_for_path_tasks registers a dependency: it is reached only when
    // the network check has not already held the task back.
    if (queue_until_network(key) || wait_for_path_tasks(key, p))
        return;
    auto x = make_exchange(url.empty() ? remote_root() : url);
    if (!x)
        return;
    // The exchange was made for the root in this case. Nothing has been sent on it, so its request
    // is recycled before the task ends with a failure.
    if (url.empty()) {
        recycle_request(x->stream->get_request());
        log_ << share_line(p, kind_t::sharing, " invalid UNICODE code point") << std::endl;
        report_share_result(callbacks, p, 0);
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    start_share_request(std::make_shared<share_exchange>(
        share_exchange{kind_t::sharing, key, p, callbacks, std::move(x)}));
}

void share_side::unsharing_proppatch_start(const std::string& key, const util::path& p) {
    start_share_task(kind_t::unsharing, key, p);
}

void share_side::share_propfind_start(const std::string& key, const util::path& p) {
    start_share_task(kind_t::query, key, p);
}

void share_side::start_share_task(kind_t kind, const std::string& key, const util::path& p) {
    const auto callbacks = share_callbacks_of(find_task(key));
    // A task without share callbacks has nobody to report to, so no request is made for it.
    if (!callbacks || queue_until_network(key) || wait_for_path_tasks(key, p))
        return;
    const std::string url = remote_path(p, false);
    // An empty address means the path could not be turned into a URL. No exchange exists yet, so
    // unlike in send_sharing_proppatch there is no request to give back.
    if (url.empty()) {
        log_ << share_line(p, kind, " invalid UNICODE code point") << std::endl;
        deliver_share_failure(kind, callbacks, p);
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    auto x = make_exchange(url);
    if (!x)
        return;
    start_share_request(
        std::make_shared<share_exchange>(share_exchange{kind, key, p, callbacks, std::move(x)}));
}

void share_side::start_share_request(const share_exchange_ptr& s) {
    const auto& x = s->x;
    http::header_map headers;
    add_request_headers(headers, false, x->url);
    const char* body = webdav_body::share_query;
    const char* method = "PROPFIND";
    // Depth 0 limits the PROPFIND to the item itself; without it a WebDAV server may answer for
    // everything below a folder too. PROPPATCH has no use for the header.
    if (s->kind == kind_t::query) {
        headers.emplace("Depth", "0");
    } else {
        method = "PROPPATCH";
        body = s->kind == kind_t::sharing ? webdav_body::share_set : webdav_body::share_remove;
    }
    // Made before the request starts, because make_request_body is given the same header map that
    // async_request then sends.
    const auto bytes = make_request_body(body, headers);
    x->offer_body(std::string(bytes.begin(), bytes.end()));
    x->stream->async_request(method, x->url, headers,
                             bound([s](webdav_side& self, const error_code& ec) {
                                 static_cast<share_side&>(self).share_request_sent(ec, s);
                             }),
                             connection(), tls_setup());
    // The timeout action captures the stream alone, so it does not hold on to the whole exchange,
    // and after 30 s it closes the connection under whichever step is running.
    auto stream = x->stream;
    start_task_with_timeout(
        s->key, [stream] { stream->close(); }, seconds(30));
    log_ << share_line(s->path, s->kind, "") << std::endl;
}

// --- the steps ------------------------------------------------------------------------

bool share_side::share_step_cancelled(const share_exchange_ptr& s, const std::string& text) {
    // Each step asks this first, before it looks at its own error. A 0 from dequeue_task is taken
    // as the cancellation; were the error checked first, a cancelled task would go to
    // share_step_failed and be set up for a retry. The callbacks still get a failure, but end_task
    // is not called.
    if (dequeue_task(s->key) != 0)
        return false;
    release_request(s->x->stream->get_request());
    log_ << share_line(s->path, s->kind, text) << std::endl;
    deliver_share_failure(s->kind, s->callbacks, s->path);
    return true;
}

void share_side::share_step_failed(const share_exchange_ptr& s, const std::string& text) {
    release_request(s->x->stream->get_request());
    log_ << share_line(s->path, s->kind, text) << std::endl;
    // While a retry is granted the callbacks hear nothing, so they get one failure after the last
    // attempt and not one for each. The retry needs a new exchange, which is why the request is
    // released before this.
    if (retry_task(s->key, seconds(5), true, 3))
        return;
    deliver_share_failure(s->kind, s->callbacks, s->path);
    end_task(s->key, task_end_type::removed, std::nullopt);
}

void share_side::share_request_sent(const error_code& ec, const share_exchange_ptr& s) {
    boost::mutex::scoped_lock lock(mutex_);
    if (share_step_cancelled(s, " request cancelled "))
        return;
    if (ec) {
        // The query's line names the message alone.
        share_step_failed(s, s->kind == kind_t::query
                                 ? " request error \a (\"" + ec.message() + "\")"
                                 : " request" + error_suffix(ec));
        return;
    }
    // The body goes out only after the request head was sent without error. The write reads from a
    // stream the exchange owns, so the handler's copy of `s` must last until it ends.
    s->x->stream->async_write(*s->x->body_in, bound([s](webdav_side& self, const error_code& e) {
        static_cast<share_side&>(self).share_body_sent(e, s);
    }));
}

void share_side::share_body_sent(const error_code& ec, const share_exchange_ptr& s) {
    boost::mutex::scoped_lock lock(mutex_);
    if (share_step_cancelled(s, " request body cancelled "))
        return;
    if (ec) {
        share_step_failed(s, " request body" + error_suffix(ec));
        return;
    }
    // Cleared so that only this response's headers are in the map, which the read fills through a
    // plain pointer into the exchange.
    s->x->headers.clear();
    s->x->stream->async_read_response(
        &s->x->headers,
        dispatch_request_handler([s](webdav_side& self, const error_code& e, std::int64_t status) {
            static_cast<share_side&>(self).share_response(e, status, s);
        }));
}

void share_side::share_response(const error_code& ec, std::int64_t status,
                                const share_exchange_ptr& s) {
    boost::mutex::scoped_lock lock(mutex_);
    const auto& x = s->x;
    // Comes before the cancellation check, so the status and headers are processed even when the
    // share task itself is gone.
    process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    if (share_step_cancelled(s, " response cancelled"))
        return;
    // Status 0 without an error means that no response came; it is retried like a transport error.
    if (ec || status == 0) {
        share_step_failed(s, ec ? " response" + error_suffix(ec) : std::string(" no response"));
        return;
    }
    // Only 207 Multi-Status carries the property reply, so no other body is read. Any other status
    // is a final answer and is not retried: a 500 goes to the callbacks at once as a failure.
    if (status != 207) {
        finish_stream_request(x->stream, is_connection_close(x->headers));
        log_ << share_line(s->path, s->kind, " " + http_status_text(int(status))) << std::endl;
        deliver_share_status(s, status);
        end_task(s->key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    x->body = boost::make_shared<std::string>();
    x->body_out = std::make_unique<boost::iostreams::filtering_ostream>();
    // A filtering stream needs its filters before the final sink. With the sink behind the
    // decompressor, the limit it is given applies to the unpacked text and not to the bytes
    // received.
    if (has_gzip_content_encoding(x->headers))
        x->body_out->push(boost::iostreams::gzip_decompressor(15, 4096));
    x->body_out->push(string_sink(x->body, webdav_body_limit), 4096);
    x->stream->async_read(*x->body_out, bound([s](webdav_side& self, const error_code& e) {
        static_cast<share_side&>(self).share_received(e, s);
    }));
}

void share_side::share_received(error_code ec, const share_exchange_ptr& s) {
    error_code closing;
    // The chain must be closed before the body is used, since the decompressor may still hold data
    // or find the gzip stream damaged at its end. A read error takes precedence, and a closing
    // error counts only when the read went well.
    const bool closed = s->x->close_body(closing);
    if (!ec && closing)
        ec = closing;
    boost::mutex::scoped_lock lock(mutex_);
    if (share_step_cancelled(s, " response body cancelled"))
        return;
    if (ec) {
        share_step_failed(s, " response body" + error_suffix(ec));
        return;
    }
    // The close can fail without an error code, so its result is checked separately; otherwise a
    // cut-off body would be parsed as a complete one.
    if (!closed) {
        share_step_failed(s, " response body stream error \a");
        return;
    }
    finish_stream_request(s->x->stream, false);
    deliver_share_body(s, *s->x->body);
    end_task(s->key, task_end_type::finished_and_removed, std::nullopt);
}

// --- outcomes -------------------------------------------------------------------------

void share_side::deliver_share_status(const share_exchange_ptr& s, std::int64_t status) {
    // A denied request has its own code in each kind. A 403 gives 1 for sharing, 1 for unsharing
    // and 3 for the query; a 404 gives 0, 2 and 2; a 500 gives 0, 2 and 4. Only the query tells a
    // missing item from other failures.
    const bool denied = status == 401 || status == 403;
    switch (s->kind) {
    case kind_t::sharing:
        report_share_result(s->callbacks, s->path, denied ? 1 : 0);
        break;
    case kind_t::unsharing:
        report_unshare_result(s->callbacks, s->path, denied ? 1 : 2);
        break;
    default:
        report_share_query_result(s->callbacks, s->path, denied ? 3 : status == 404 ? 2 : 4,
                                  std::string());
        break;
    }
}

void share_side::deliver_share_body(const share_exchange_ptr& s, const std::string& body) {
    xml_tree tree;
    // The outcome rests on the lookups below: a body without a response for this path counts as
    // invalid, whatever else it contains.
    read_xml_text(body, tree);
    const xml_tree* response = multistatus_find(s->path, tree);
    // `prop` is the property set the server marked as successful, so a `public_url` listed under a
    // failed status is not taken for a link.
    const xml_tree* prop = response ? multistatus_find_ok_prop(*response) : nullptr;
    // An empty `public_url` (a plain WebDAV server keeps the property as
    // it was set) is no link.
    std::string link;
    const bool has_link = prop && find_public_url(*prop, link) && !link.empty();
    const util::path& p = s->path;
    switch (s->kind) {
    case kind_t::sharing:
        // A 207 alone does not prove that the item is shared. Without a link there is nothing to
        // hand out, so the result is a failure.
        if (has_link) {
            log_ << quote_text(p.native()) << " shared through " << quote_text(link) << std::endl;
            report_share_link(s->callbacks, p, link);
        } else {
            log_ << share_line(p, s->kind, " invalid response body") << std::endl;
            report_share_result(s->callbacks, p, 0);
        }
        break;
    case kind_t::unsharing:
        // Unsharing needs only a successful property set; the value of `public_url` in it plays no
        // part.
        if (prop) {
            log_ << quote_text(p.native()) << " unshared" << std::endl;
            report_unshare_result(s->callbacks, p, 0);
        } else {
            log_ << share_line(p, s->kind, " invalid response body") << std::endl;
            report_unshare_result(s->callbacks, p, 2);
        }
        break;
    default:
        if (has_link) {
            log_ << share_line(p, s->kind, " OK " + quote_text(link)) << std::endl;
            // The query's codes from here are 0 for a link, 1 for a private item and 4 for an
            // unusable reply; 2 and 3 come from deliver_share_status.
            report_share_query_result(s->callbacks, p, 0, link);
        } else if (response) {
            // A response for the path without a link means the item exists but is not shared.
            // `prop` may be null here, as when the server lists `public_url` as not found, so the
            // test is on `response`.
            log_ << share_line(p, s->kind, " OK / private") << std::endl;
            report_share_query_result(s->callbacks, p, 1, std::string());
        } else {
            log_ << share_line(p, s->kind, " invalid response") << std::endl;
            report_share_query_result(s->callbacks, p, 4, std::string());
        }
        break;
    }
}

} // namespace velbox::core::detail
