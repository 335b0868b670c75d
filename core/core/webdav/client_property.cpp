// Client properties: one dead property of one item in the client meta
// namespace, set or removed by a Depth-0 PROPPATCH that runs as the start of
// the task carrying it; the task engine gives it its retries and time limit.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

// The text in what is appended with no separator, so callers start it with a space.
std::string line(const webdav_side::proppatch_value& v, const std::string& what) {
    return quote_text(v.path.native()) + " " + v.name + what;
}

} // namespace

// Runs the callback if one is set. shared_from_this() needs the value to be owned by a shared_ptr
// already. The status is 0 on success, 4 when the path gives no URL and 6 when retries have run
// out. The reply handlers call this with mutex_ held, and boost::mutex is not recursive, so a
// callback must not lock it again on the same thread.
void webdav_side::proppatch_value::complete(bool success, int status) {
    if (completion)
        completion(shared_from_this(), success, status);
}

// Holds the core only weakly until the task starts. If the core is gone by then, the call does
// nothing and the callback does not run.
void webdav_side::client_property_request(const boost::weak_ptr<webdav_side>& core,
                                          const std::string& key, const proppatch_ptr& value) {
    if (auto self = core.lock())
        self->client_property_start(key, value);
}

// Sends the request line and headers; the body and the reply follow in the chain request_sent,
// body_sent, response, received. Each of those steps takes mutex_, checks for cancellation, then
// either goes on or hands over to client_property_retry.
void webdav_side::client_property_start(const std::string& key, const proppatch_ptr& value) {
    if (queue_until_network(key))
        return;
    const std::string url = remote_path(value->path, false);
    // An empty url means the path could not be turned into one. The exchange is then made for
    // disk_url(), so that x exists for the clean-up below.
    auto x = make_exchange(url.empty() ? disk_url() : url);
    if (!x)
        return;
    const std::string body = client_property_body(value->name, value->value);
    // A bad path would fail the same way each time, so the task ends here without a retry. Nothing
    // has been sent, so the request can be recycled.
    if (url.empty()) {
        recycle_request(x->stream->get_request());
        log_ << line(*value, " PROPPATCH invalid UNICODE code point") << std::endl;
        end_task(key, task_end_type::removed, std::nullopt);
        value->complete(false, 4);
        return;
    }
    http::header_map headers;
    add_request_headers(headers, false, url);
    headers.emplace("Depth", "0");
    const auto bytes = make_request_body(body, headers);
    x->offer_body(std::string(bytes.begin(), bytes.end()));
    x->stream->async_request(
        "PROPPATCH", url, headers,
        bound([key, value, x](webdav_side& self, const error_code& ec) {
            self.client_property_request_sent(ec, key, value, x);
        }),
        connection(), tls_setup());
    // The timeout handler captures the stream alone, not the whole exchange.
    auto stream = x->stream;
    start_task_with_timeout(
        key, [stream] { stream->close(); }, seconds(30));
    // An empty value stands for removal, so a property cannot be set to an empty text through this
    // path.
    if (value->value.empty())
        log_ << line(*value, " PROPPATCH remove") << std::endl;
    else
        log_ << line(*value, " PROPPATCH \"" + value->value + "\"") << std::endl;
}

// Ends the task and reports failure only once retry_task declines another attempt. While it
// accepts, the callback stays pending. The callers hold mutex_.
void webdav_side::client_property_retry(const std::string& key, const proppatch_ptr& value) {
    if (retry_task(key, seconds(5), true, 3))
        return;
    end_task(key, task_end_type::removed, std::nullopt);
    value->complete(false, 6);
}

void webdav_side::client_property_request_sent(const error_code& ec, const std::string& key,
                                               const proppatch_ptr& value, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    // Zero means the task was cancelled. This is tested before ec, so that a cancelled task whose
    // operation also failed is not retried.
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << line(*value, " PROPPATCH request cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << line(*value, " PROPPATCH request") << error_suffix(ec) << std::endl;
        client_property_retry(key, value);
        return;
    }
    // The handler's copy of x keeps the stream and the body text alive until the write has
    // finished.
    x->stream->async_write(*x->body_in,
                           bound([key, value, x](webdav_side& self, const error_code& e) {
                               self.client_property_body_sent(e, key, value, x);
                           }));
}

void webdav_side::client_property_body_sent(const error_code& ec, const std::string& key,
                                            const proppatch_ptr& value, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << line(*value, " PROPPATCH body send cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << line(*value, " PROPPATCH body send") << error_suffix(ec) << std::endl;
        client_property_retry(key, value);
        return;
    }
    // x->headers is filled by the read below, so it must start empty.
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers,
        dispatch_request_handler([key, value, x](webdav_side& self, const error_code& e,
                                                 std::int64_t status) {
            self.client_property_response(e, status, key, value, x);
        }));
}

void webdav_side::client_property_response(const error_code& ec, std::int64_t status,
                                           const std::string& key, const proppatch_ptr& value,
                                           const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    // Done before the cancellation test, so the status and headers of a reply count even when its
    // task is gone.
    process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    if (dequeue_task(key) == 0) {
        // The second argument is true when the read failed, no status came or the server asked to
        // close the connection.
        finish_stream_request(x->stream, ec || status == 0 || is_connection_close(x->headers));
        log_ << line(*value, " PROPPATCH response cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << line(*value, " PROPPATCH response") << error_suffix(ec) << std::endl;
        client_property_retry(key, value);
        return;
    }
    // Only the last step lets the core go: a reply that arrives after the
    // core has gone finds nothing to do.
    boost::weak_ptr<webdav_side> weak = self_as<webdav_side>();
    x->stream->async_read(x->receive_body(),
                          strand_.wrap([weak, status, key, value, x](const error_code& e) {
                              if (auto self = weak.lock())
                                  self->client_property_received(e, status, key, value, x);
                          }));
}

void webdav_side::client_property_received(error_code ec, std::int64_t status,
                                           const std::string& key, const proppatch_ptr& value,
                                           const exchange_ptr& x) {
    // Closes the body before the cancellation test, so this happens on each path out.
    const bool stream_error = x->close_body_failed(ec);
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        finish_stream_request(x->stream, ec || stream_error);
        log_ << line(*value, " PROPPATCH receive cancelled") << std::endl;
        return;
    }
    if (ec || stream_error) {
        release_request(x->stream->get_request());
        if (ec)
            log_ << line(*value, " PROPPATCH receive") << error_suffix(ec) << std::endl;
        else
            log_ << line(*value, " PROPPATCH stream error \a") << std::endl;
        client_property_retry(key, value);
        return;
    }
    // The reply has been read to its end without error, so the request is recycled here, whatever
    // the status; the failure paths above release it instead.
    recycle_request(x->stream->get_request());
    // A success status alone is not enough: the body must list the property as accepted for this
    // path. With a 207 that has no entry for the path, response and prop are null, confirmed stays
    // false and the task is retried.
    if (status == 207 || status == 200) {
        xml_tree tree;
        read_xml_text(*x->body, tree);
        const xml_tree* response = multistatus_find(value->path, tree);
        const xml_tree* prop = response ? multistatus_find_ok_prop(*response) : nullptr;
        bool confirmed = false;
        if (prop)
            for (const auto& [name, child] : *prop)
                confirmed = confirmed || xml_name_matches(name, value->name);
        if (!confirmed) {
            log_ << line(*value, " PROPPATCH invalid response") << std::endl;
            client_property_retry(key, value);
            return;
        }
        log_ << line(*value, " PROPPATCH OK") << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        value->complete(true, 0);
        return;
    }
    if (status == 404) {
        log_ << line(*value, " PROPPATCH " + http_status_text(404)) << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    if (status <= 0) {
        log_ << line(*value, " PROPPATCH no response") << std::endl;
        client_property_retry(key, value);
        return;
    }
    log_ << line(*value, " PROPPATCH " + http_status_text(int(status))) << std::endl;
    // For other statuses, such as 503, the task first tries to wait for the network; a retry is
    // asked for only if it was not queued.
    if (!queue_until_network(key))
        client_property_retry(key, value);
}

} // namespace velbox::core::detail
