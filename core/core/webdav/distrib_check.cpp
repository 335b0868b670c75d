// The distribution update check: one PROPFIND of Depth 0 per URL, reading
// the distribution's "version" property and its entity tag; a check that
// fails in transport may wait for the connectivity test and go once more
// through the fallback proxy.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/webdav/distrib_registry.h"

namespace velbox::core::detail {

namespace {
using boost::system::error_code;

constexpr int version_failed = 3;
constexpr int version_denied = 4;
constexpr int version_found = 5;

// The part of an element name after its first colon.
std::string local_name(const std::string& name) {
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}
} // namespace

std::string distrib_error_suffix(const error_code& ec) {
    return " error \a (\"" + ec.message() + "\")";
}

bool read_distrib_version(const xml_tree& tree, std::string& version, std::string& etag) {
    multistatus_map responses;
    multistatus_responses(responses, tree);
    for (const auto& [href, response] : responses) {
        version.clear();
        etag.clear();
        const xml_tree* prop = multistatus_find_ok_prop(*response);
        if (!prop)
            continue;
        for (const auto& [name, child] : *prop) {
            const std::string local = lower_case_copy(local_name(name));
            if (local == "version")
                version = child.data();
            else if (local == "getetag")
                etag = child.data();
        }
        if (!version.empty() && !etag.empty())
            return true;
    }
    version.clear();
    etag.clear();
    return false;
}

void webdav_side::deliver_distrib_events(const distrib_handler& handler,
                                         const core_distrib_event& e,
                                         std::function<void()> on_done) {
    event_io_service_.post([handler, e, on_done = std::move(on_done)] {
        const std::list<core_distrib_event> events{e};
        (*handler)(events);
        on_done();
    });
}

std::shared_ptr<boost::asio::deadline_timer> webdav_side::arm_distrib_timer(
    distrib_request& entry, std::uint64_t ms,
    std::function<void(webdav_side&, const error_code&,
                       const std::weak_ptr<boost::asio::deadline_timer>&)>
        expired) {
    // The timer it replaces is destroyed, which ends that one's wait.
    entry.timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    error_code ec;
    entry.timer->expires_from_now(boost::posix_time::milliseconds(static_cast<std::int64_t>(ms)),
                                  ec);
    std::weak_ptr<boost::asio::deadline_timer> weak = entry.timer;
    auto core = weak_self_as<webdav_side>();
    entry.timer->async_wait(strand_.wrap([core, weak, expired](const error_code& e) {
        if (auto self = core.lock())
            expired(*self, e, weak);
    }));
    return entry.timer;
}

void webdav_side::check_distrib_version(distrib_handler handler, const std::string& url,
                                        std::uint64_t timeout_ms) {
    auto self = self_as<webdav_side>();
    distrib_blocking(distrib_version_requests_, url,
                     [self, handler, url, timeout_ms](std::function<void()> signal) {
                         self->stop_distrib_then(
                             self->distrib_version_requests_, url,
                             [self, handler, url, timeout_ms, signal] {
                                 self->start_distrib_version(url, handler, signal, timeout_ms);
                             });
                     });
}

void webdav_side::cancel_distrib_version(const std::string& url) {
    distrib_blocking(distrib_version_requests_, url, nullptr);
}

void webdav_side::stop_distrib_requests_and_wait_2() {
    distrib_stop_all(distrib_version_requests_);
}

void webdav_side::start_distrib_version(const std::string& url, const distrib_handler& handler,
                                        const std::function<void()>& signal,
                                        std::uint64_t timeout_ms) {
    if (distrib_version_requests_.count(url)) {
        auto self = self_as<webdav_side>();
        stop_distrib_then(distrib_version_requests_, url, [self, url, handler, signal, timeout_ms] {
            self->start_distrib_version(url, handler, signal, timeout_ms);
        });
        return;
    }
    auto context = std::make_shared<distrib_version_context>();
    context->url = url;
    context->handler = handler;
    context->timeout_ms = timeout_ms;
    auto x = std::make_shared<webdav_exchange>();
    x->url = url;
    x->stream = util::make_pool_io_object<stream_request, 1>(pool_, acquire_http_request(url));
    distrib_request& entry = distrib_version_requests_[url];
    entry.exchange = context;
    entry.request = x->stream;
    signal();
    send_distrib_version(context, x);
}

void webdav_side::send_distrib_version(const distrib_version_ptr& context,
                                       const exchange_ptr& x) {
    http::header_map headers;
    add_request_headers(headers, true, context->url);
    headers.emplace("Depth", "0");
    const auto bytes = make_request_body(webdav_body::distribution_version, headers);
    x->offer_body(std::string(bytes.begin(), bytes.end()));
    context->via_fallback_proxy = is_fallback_proxy_host();
    x->stream->async_request(
        "PROPFIND", context->url, headers,
        dispatch_request_handler([context, x](webdav_side& self, const error_code& ec) {
            self.on_distrib_version_request(ec, context, x);
        }),
        connection(), tls_setup());
    auto* entry = distrib_entry(distrib_version_requests_, context->url, context.get());
    if (entry && context->timeout_ms != 0) {
        const std::string url = context->url;
        arm_distrib_timer(*entry, context->timeout_ms,
                          [url](webdav_side& self, const error_code& ec,
                                const std::weak_ptr<boost::asio::deadline_timer>& timer) {
                              self.on_distrib_version_timeout(ec, url, timer);
                          });
    }
    log_ << "Distrib version PROPFIND to " << quote_text(context->url) << std::endl;
}

void webdav_side::on_distrib_version_request(const error_code& ec,
                                             const distrib_version_ptr& context,
                                             const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        fail_distrib_version(ec, context, x, true, true);
        log_ << "Distrib version PROPFIND request" << distrib_error_suffix(ec) << std::endl;
        return;
    }
    x->stream->async_write(
        *x->body_in, dispatch_request_handler([context, x](webdav_side& self, const error_code& e) {
            self.on_distrib_version_body_sent(e, context, x);
        }));
}

void webdav_side::on_distrib_version_body_sent(const error_code& ec,
                                               const distrib_version_ptr& context,
                                               const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        fail_distrib_version(ec, context, x, true, true);
        log_ << "Distrib version PROPFIND request body" << distrib_error_suffix(ec) << std::endl;
        return;
    }
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers, dispatch_request_handler([context, x](webdav_side& self, const error_code& e,
                                                           std::int64_t status) {
            self.on_distrib_version_response(e, status, context, x);
        }));
}

void webdav_side::on_distrib_version_response(const error_code& ec, std::int64_t status,
                                              const distrib_version_ptr& context,
                                              const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (status == 401 || status == 403) {
        finish_stream_request(x->stream, false);
        end_distrib(distrib_version_requests_, context->url, context.get(), context->handler,
                    core_distrib_event::with_url(version_denied, context->url));
        log_ << "Distrib version PROPFIND " << http_status_text(int(status)) << std::endl;
        return;
    }
    if (!ec && status == 207) {
        auto& out = x->receive_body(false, distrib_body_limit);
        x->stream->async_read(
            out, dispatch_request_handler([context, x](webdav_side& self, const error_code& e) {
                self.on_distrib_version_body(e, context, x);
            }));
        return;
    }
    fail_distrib_version(ec, context, x, true, true);
    if (status != 0)
        log_ << "Distrib version PROPFIND " << http_status_text(int(status)) << std::endl;
    else
        log_ << "Distrib version PROPFIND response" << distrib_error_suffix(ec) << std::endl;
}

void webdav_side::on_distrib_version_body(error_code ec, const distrib_version_ptr& context,
                                          const exchange_ptr& x) {
    const bool stream_failed = x->close_body_failed(ec);
    boost::mutex::scoped_lock lock(mutex_);
    if (ec || stream_failed) {
        fail_distrib_version(ec, context, x, true, true);
        if (ec)
            log_ << "Distrib version PROPFIND response" << distrib_error_suffix(ec) << std::endl;
        else
            log_ << "Distrib version stream error \a" << std::endl;
        return;
    }
    recycle_request(x->stream->get_request());
    xml_tree tree;
    read_xml_text(x->body ? *x->body : std::string(), tree);
    std::string version, etag;
    if (!read_distrib_version(tree, version, etag)) {
        fail_distrib_version(error_code(), context, x, false, false);
        log_ << "Distrib version PROPFIND invalid response" << std::endl;
        return;
    }
    if (!distrib_entry(distrib_version_requests_, context->url, context.get()))
        return;
    end_distrib(distrib_version_requests_, context->url, context.get(), context->handler,
                core_distrib_event::with_meta(version_found, context->url, version, etag));
    log_ << "Distrib version PROPFIND OK" << std::endl;
}

void webdav_side::fail_distrib_version(const error_code& ec, const distrib_version_ptr& context,
                                       const exchange_ptr& x, bool with_request, bool cancel) {
    if (ec && context->url.find(settings_.distrib_test_host_fragment) == std::string::npos) {
        if (!context->via_fallback_proxy && internet_test_due()) {
            // Parked: the entry stays, with its timer, until the test has
            // concluded; a cancel waits for that too.
            auto self = self_as<webdav_side>();
            add_internet_test_waiter(
                [self, context, x] {
                    boost::mutex::scoped_lock lock(self->mutex_);
                    self->send_distrib_version(context, x);
                },
                [self, ec, context, x] {
                    boost::mutex::scoped_lock lock(self->mutex_);
                    self->fail_distrib_version(ec, context, x, true, true);
                });
            return;
        }
        restart_internet_test();
    }
    if (with_request)
        finish_stream_request(x->stream, cancel);
    end_distrib(distrib_version_requests_, context->url, context.get(), context->handler,
                core_distrib_event::with_url(version_failed, context->url));
}

void webdav_side::on_distrib_version_timeout(
    const error_code& ec, const std::string& url,
    const std::weak_ptr<boost::asio::deadline_timer>& weak) {
    boost::mutex::scoped_lock lock(mutex_);
    if (expire_distrib(distrib_version_requests_, url, ec, weak))
        log_ << "Distrib version PROPFIND timeout" << std::endl;
}

} // namespace velbox::core::detail
