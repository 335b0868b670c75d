#include "core/core/base/core_base.h"

#include "core/core/base/form_escape.h"
#include "core/linux/file_sink.h"
#include "core/util/url_encoding.h"

#include <boost/iostreams/filtering_stream.hpp>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

error_code aborted() {
    return error_code(ECANCELED, boost::system::system_category());
}

int effective_port(const util::uri& u) {
    return u.port ? u.port : util::uri::default_port(u.scheme);
}

void push_string_source(boost::iostreams::filtering_istream& chain,
                        const std::vector<char>& bytes) {
    chain.push(string_source(std::string(bytes.begin(), bytes.end())), 4096);
}

} // namespace

bool same_origin(const util::uri& a, const util::uri& b) {
    return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

// A Location relative to the URL that received it, made absolute.
std::string resolve_location(const std::string& base, const std::string& location) {
    const util::uri l(location);
    if (!l.scheme.empty())
        return location;
    const util::uri b(base);
    if (location.rfind("//", 0) == 0)
        return b.scheme + ":" + location;
    const std::string origin = b.scheme_authority();
    const std::string path = b.path.empty() ? "/" : b.path;
    if (location.empty())
        return base;
    if (location[0] == '/')
        return origin + location;
    if (location[0] == '?')
        return origin + path + location;
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

struct core_base::generic_exchange {
    std::shared_ptr<generic_request_info> request;
    generic_request_params params;
    generic_request_completion completion;
    http::header_map headers; // the request's headers without Content-Length
    std::string url;
    std::shared_ptr<stream_request> stream;
    boost::iostreams::filtering_istream in;
    boost::iostreams::filtering_ostream out;
    http::header_map response_headers;
    std::shared_ptr<generic_response_info> response;
    boost::shared_ptr<std::string> body;
};

struct core_base::form_exchange {
    std::string method, origin, path, body;
    form_request_completion completion;
    std::string url;
    std::shared_ptr<stream_request> stream;
    boost::iostreams::filtering_istream in;
    http::header_map response_headers;
};

void core_base::send_generic_request(std::shared_ptr<generic_request_info> request,
                                     generic_request_params params,
                                     generic_request_completion completion) {
    auto x = std::make_shared<generic_exchange>();
    x->request = std::move(request);
    x->params = std::move(params);
    x->completion = std::move(completion);
    // Reached through a transport that outlived its owner's last reference,
    // a core that is going sends nothing.
    boost::shared_ptr<core_base> self = weak_from_this().lock();
    if (!self)
        return;
    pool_.get_io_service().post([self, x] { self->start_generic_request(x); });
}

void core_base::track_generic_request(const boost::shared_ptr<http::http_request>& request) {
    generic_requests_.remove_if([](const auto& weak) { return weak.expired(); });
    generic_requests_.push_back(request);
}

void core_base::close_generic_requests() {
    for (const auto& weak : std::exchange(generic_requests_, {}))
        if (auto request = weak.lock())
            request->close();
}

void core_base::finish_generic_request(const std::shared_ptr<generic_exchange>& x,
                                       const error_code& ec, bool with_response) {
    auto completion = std::move(x->completion);
    std::shared_ptr<generic_response_info> response = with_response ? x->response : nullptr;
    pool_.get_io_service().post([completion, ec, response] { completion(ec, response); });
}

void core_base::start_generic_request(const std::shared_ptr<generic_exchange>& x) {
    boost::mutex::scoped_lock lock(mutex_);
    // A shut-down core starts no exchange: nothing would end it.
    if (shut_down_) {
        finish_generic_request(x, aborted(), false);
        return;
    }
    generic_request_info& r = *x->request;
    x->stream = util::make_pool_io_object<stream_request, 2>(pool_, acquire_http_request(r.origin));
    if (!x->stream->get_request()) {
        finish_generic_request(x, aborted(), false);
        return;
    }
    track_generic_request(x->stream->get_request());
    if (x->params.cancel) {
        std::weak_ptr<stream_request> weak = x->stream;
        if (!x->params.cancel->attach([weak] {
                if (auto s = weak.lock())
                    s->close();
            })) {
            release_request(x->stream->get_request());
            finish_generic_request(x, aborted(), false);
            return;
        }
    }
    x->headers = r.headers;
    push_string_source(x->in, make_request_body(r.body, r.headers));
    const http::http_connection* connection = &connection_;
    if (r.bypass_proxy) {
        if (!proxy_host_.empty() && !direct_connection_)
            direct_connection_ = std::make_unique<http::http_connection>();
        if (direct_connection_)
            connection = direct_connection_.get();
    }
    x->url = r.url();
    send_exchange(x, r.method, r.headers, *connection);
}

template <class X>
void core_base::send_exchange(const std::shared_ptr<X>& x, const std::string& method,
                              const http::header_map& headers,
                              const http::http_connection& connection) {
    auto self = self_as<core_base>();
    auto failed = [self, x](const error_code& ec) {
        if (!ec)
            return false;
        self->release_request(x->stream->get_request());
        self->fail_exchange(x, ec);
        return true;
    };
    auto on_written = [self, x, failed](const error_code& ec) {
        boost::mutex::scoped_lock lock(self->mutex_);
        if (failed(ec))
            return;
        x->stream->async_read_response(
            &x->response_headers,
            self->strand_.wrap([self, x](const error_code& e, std::int64_t status) {
                self->on_response_head(e, status, x);
            }));
    };
    auto on_sent = [self, x, failed, on_written](const error_code& ec) {
        boost::mutex::scoped_lock lock(self->mutex_);
        if (failed(ec))
            return;
        x->stream->async_write(x->in, self->strand_.wrap(on_written));
    };
    x->stream->async_request(method, x->url, headers, strand_.wrap(on_sent), connection,
                             ssl_context_setup_);
}

void core_base::fail_exchange(const std::shared_ptr<generic_exchange>& x, const error_code& ec) {
    finish_generic_request(x, ec, false);
}

void core_base::fail_exchange(const std::shared_ptr<form_exchange>& x, const error_code& ec) {
    finish_form_request(x, ec, 0);
}

void core_base::on_response_head(const error_code& ec, std::int64_t status,
                                 const std::shared_ptr<generic_exchange>& x) {
    boost::mutex::scoped_lock lock(mutex_);
    x->response = std::make_shared<generic_response_info>();
    x->response->status = status;
    x->response->headers = x->response_headers;
    if (ec || status == 0) {
        release_request(x->stream->get_request());
        finish_generic_request(x, ec, true);
        return;
    }
    if ((status == 301 || status == 302 || status == 303 || status == 307) &&
        x->params.redirects_left != 0) {
        release_request(x->stream->get_request());
        follow_generic_redirect(x);
        return;
    }
    if (!x->params.read_body) {
        finish_stream_request(x->stream, true);
        finish_generic_request(x, ec, true);
        return;
    }
    x->body = boost::make_shared<std::string>();
    try {
        if (!x->params.body_file.empty())
            x->out.push(
                file_sink(x->params.body_file.string(), 0, pool_.get_io_service(), space_monitor_),
                4096);
        else
            x->out.push(string_sink(x->body), 4096);
    } catch (const boost::system::system_error& e) {
        release_request(x->stream->get_request());
        finish_generic_request(x, e.code(), true);
        return;
    }
    auto self = self_as<core_base>();
    x->stream->async_read(
        x->out, strand_.wrap([self, x](const error_code& e) { self->on_generic_body_read(e, x); }));
}

void core_base::on_generic_body_read(error_code ec, const std::shared_ptr<generic_exchange>& x) {
    // Closing writes out what is buffered and may wait on the file: outside
    // the lock. A device that fails here fails the exchange.
    try {
        x->out.reset();
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    } catch (...) {
    }
    boost::mutex::scoped_lock lock(mutex_);
    x->response->body = *x->body;
    release_request(x->stream->get_request());
    finish_generic_request(x, ec, true);
}

void core_base::follow_generic_redirect(const std::shared_ptr<generic_exchange>& x) {
    const std::int64_t status = x->response->status;
    auto found = x->response->headers.find("Location");
    if (found == x->response->headers.end()) {
        finish_generic_request(x, error_code(0, boost::system::system_category()), true);
        return;
    }
    // The Location is split before its components are decoded (once each).
    // A relative one is passed on as it is: it names no origin.
    const std::string& target = found->second;
    const util::uri from(x->url), to(target);
    if (from.scheme == "https" && !to.scheme.empty() && to.scheme != "https") {
        finish_generic_request(x, error_code(EPERM, boost::system::system_category()), true);
        return;
    }
    const generic_request_info& old = *x->request;
    auto next = generic_request_info::from_location(status == 303 ? std::string("GET") : old.method,
                                                    target);
    next->body = status == 303 ? std::string() : old.body;
    next->headers = x->headers;
    if (next->headers.count("Host")) {
        next->headers.erase("Host");
        next->headers.emplace("Host", to.host_port());
    }
    if (x->params.redirect_authorization == 1)
        next->headers.erase("Authorization");
    // Credentials belong to their origin: never carried to another one.
    if (!same_origin(from, to)) {
        next->headers.erase("Authorization");
        next->headers.erase("Cookie");
        next->headers.erase("Proxy-Authorization");
    }
    generic_request_params params = x->params;
    --params.redirects_left;
    send_generic_request(std::move(next), std::move(params), std::move(x->completion));
}

void core_base::send_form_request(const std::string& method, const std::string& origin,
                                  const std::string& path, const std::string& body,
                                  form_request_completion completion) {
    auto x = std::make_shared<form_exchange>();
    x->method = method;
    x->origin = origin;
    x->path = path;
    x->body = body;
    x->completion = std::move(completion);
    boost::shared_ptr<core_base> self = weak_from_this().lock();
    if (!self)
        return;
    pool_.get_io_service().post([self, x] { self->start_form_request(x); });
}

void core_base::finish_form_request(const std::shared_ptr<form_exchange>& x, const error_code& ec,
                                    std::int64_t status) {
    auto completion = std::move(x->completion);
    pool_.get_io_service().post([completion, ec, status] { completion(ec, status); });
}

void core_base::start_form_request(const std::shared_ptr<form_exchange>& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (shut_down_) {
        finish_form_request(x, aborted(), 0);
        return;
    }
    x->url = x->origin + form_escape(x->path);
    x->stream =
        util::make_pool_io_object<stream_request, 2>(pool_, acquire_http_request(x->origin));
    if (!x->stream->get_request()) {
        finish_form_request(x, aborted(), 0);
        return;
    }
    track_generic_request(x->stream->get_request());
    http::header_map headers;
    headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    headers.emplace("Expect", "100-continue");
    headers.emplace("Accept-Encoding", "gzip");
    push_string_source(x->in, make_request_body(x->body, headers));
    send_exchange(x, x->method, headers, connection_);
}

void core_base::on_response_head(const error_code& ec, std::int64_t status,
                                 const std::shared_ptr<form_exchange>& x) {
    boost::mutex::scoped_lock lock(mutex_);
    process_response_status(ec, unsigned(status), x->response_headers, x->url);
    if (ec || status == 0) {
        release_request(x->stream->get_request());
        finish_form_request(x, ec, status);
        return;
    }
    finish_stream_request(x->stream, true);
    finish_form_request(x, error_code(), status);
}

} // namespace velbox::core::detail
