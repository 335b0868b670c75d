// The distribution download: one GET per local path, resumed from the bytes
// the file holds, with an inactivity limit, then one read of the file that
// reports its size and MD5.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_services.h"
#include "core/core/transfer/download_files.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/webdav/distrib_registry.h"
#include "core/linux/file_sink.h"
#include "core/linux/progress_filter.h"
#include "core/linux/range_sink.h"

#include <boost/iostreams/filter/gzip.hpp>

#include <sys/stat.h>

namespace velbox::core::detail {

namespace {
using boost::system::error_code;

constexpr int get_failed = 0;
constexpr int get_denied = 1;
constexpr int get_done = 2;
constexpr std::size_t filter_buffer = 128;
constexpr std::size_t sink_buffer = 4096;
const boost::posix_time::time_duration progress_interval =
    boost::posix_time::microseconds(300000);

bool file_size_of(const util::path& p, std::uint64_t& size) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

} // namespace

void webdav_side::get_distrib(distrib_handler handler, const util::path& path,
                              const std::string& url, std::uint64_t timeout_ms) {
    auto self = self_as<webdav_side>();
    distrib_blocking(distrib_get_requests_, path,
                     [self, handler, path, url, timeout_ms](std::function<void()> signal) {
                         self->stop_distrib_then(
                             self->distrib_get_requests_, path,
                             [self, handler, path, url, timeout_ms, signal] {
                                 self->start_get_distrib(path, url, handler, signal, timeout_ms);
                             });
                     });
}

void webdav_side::cancel_get_distrib(const util::path& path) {
    distrib_blocking(distrib_get_requests_, path, nullptr);
}

void webdav_side::stop_distrib_requests_and_wait() {
    distrib_stop_all(distrib_get_requests_);
}

void webdav_side::start_get_distrib(const util::path& path, const std::string& url,
                                    const distrib_handler& handler,
                                    const std::function<void()>& signal,
                                    std::uint64_t timeout_ms) {
    if (distrib_get_requests_.count(path)) {
        auto self = self_as<webdav_side>();
        stop_distrib_then(distrib_get_requests_, path,
                          [self, path, url, handler, signal, timeout_ms] {
                              self->start_get_distrib(path, url, handler, signal, timeout_ms);
                          });
        return;
    }
    auto x = std::make_shared<distrib_get_exchange>();
    x->path = path;
    x->url = url;
    x->handler = handler;
    x->stream = util::make_pool_io_object<stream_request, 2>(pool_, acquire_http_request(url));
    distrib_request& entry = distrib_get_requests_[path];
    entry.exchange = x;
    entry.request = x->stream;
    signal();
    std::uint64_t size = 0;
    x->offset = file_size_of(path, size) ? size : 0;
    send_distrib_get(x);
    entry.timeout_ms = timeout_ms ? timeout_ms : distrib_default_timeout_ms;
    const util::path key = path;
    arm_distrib_timer(entry, entry.timeout_ms,
                      [key](webdav_side& self, const error_code& ec,
                            const std::weak_ptr<boost::asio::deadline_timer>& timer) {
                          self.on_distrib_get_timeout(ec, key, timer);
                      });
    log_ << "Distrib GET " << quote_text(url) << std::endl;
}

void webdav_side::send_distrib_get(const distrib_get_ptr& x) {
    http::header_map headers;
    // No credentials: the cookies of the address's own origin and the
    // User-Agent only.
    add_request_headers(headers, true, x->url);
    if (x->offset != 0)
        headers.emplace("Range", "bytes=" + std::to_string(x->offset) + "-");
    headers.emplace("Accept-Encoding", "gzip");
    // Asked of the storage proxy on the first GET only, never of a redirect.
    if (x->redirects == 0 &&
        x->url.find(settings_.storage_proxy_host_fragment) != std::string::npos)
        headers.emplace("Client-Capabilities", "get_no_redirect");
    x->stream->async_request("GET", x->url, headers,
                             dispatch_request_handler([x](webdav_side& self, const error_code& ec) {
                                 self.on_distrib_get_request(ec, x);
                             }),
                             connection(), tls_setup());
}

void webdav_side::on_distrib_get_request(const error_code& ec, const distrib_get_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        fail_get_distrib(x, true, true);
        log_ << "Distrib GET request" << distrib_error_suffix(ec) << std::endl;
        return;
    }
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers,
        dispatch_request_handler([x](webdav_side& self, const error_code& e, std::int64_t status) {
            self.on_distrib_get_response(e, status, x);
        }));
}

void webdav_side::on_distrib_get_response(const error_code& ec, std::int64_t status,
                                          const distrib_get_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    // A hop's cookies go with later requests to that hop's origin only: the
    // 401/402/503 rule of the core's own requests does not apply here.
    if (!ec && status != 0)
        keep_response_cookies(x->headers, x->url);
    if (!ec && (status == 200 || status == 206)) {
        receive_distrib_body(x, status);
        return;
    }
    if (!ec && (status == 302 || status == 303)) {
        follow_distrib_redirect(x);
        return;
    }
    if (!ec && (status == 401 || status == 403)) {
        finish_stream_request(x->stream, false);
        end_distrib(distrib_get_requests_, x->path, x.get(), x->handler,
                    core_distrib_event::with_path(get_denied, x->path.string()));
        log_ << "Distrib GET " << http_status_text(int(status)) << std::endl;
        return;
    }
    if (!ec && status == 416) {
        // Nothing is left to fetch: the pass reads what the file holds.
        finish_stream_request(x->stream, false);
        start_distrib_integrity(x, x->offset);
        log_ << "Distrib integrity check" << std::endl;
        return;
    }
    fail_get_distrib(x, true, true);
    if (status != 0)
        log_ << "Distrib GET " << http_status_text(int(status)) << std::endl;
    else
        log_ << "Distrib GET response" << distrib_error_suffix(ec) << std::endl;
}

void webdav_side::follow_distrib_redirect(const distrib_get_ptr& x) {
    const auto found = x->headers.find("Location");
    // A redirect from https to plain http is never followed, and a chain
    // ends after a few hops.
    const bool downgrade = found != x->headers.end() && util::uri(x->url).scheme == "https" &&
                           util::uri(found->second).scheme == "http";
    if (found == x->headers.end() || downgrade || x->redirects >= distrib_redirect_limit) {
        fail_get_distrib(x, true, false);
        log_ << "Distrib GET invalid redirection" << std::endl;
        return;
    }
    const std::string target = found->second;
    recycle_request(x->stream->get_request());
    x->stream->reset(acquire_http_request(target));
    x->url = target;
    ++x->redirects;
    send_distrib_get(x);
    log_ << "Distrib GET redirected to " << quote_text(target) << std::endl;
}

void webdav_side::receive_distrib_body(const distrib_get_ptr& x, std::int64_t status) {
    if (status == 206) {
        // Bytes of another range written at the offset would spoil the
        // file: it stays as it is.
        const std::string value = header_value(x->headers, "Content-Range");
        const auto range = parse_content_range(value);
        if (!range || range->first != x->offset || range->last < range->first ||
            (range->total && range->last >= *range->total)) {
            fail_get_distrib(x, true, true);
            log_ << "Distrib GET unusable partial reply " << quote_text(value.substr(0, 256))
                 << std::endl;
            return;
        }
    }
    const std::uint64_t offset = status == 206 ? x->offset : 0;
    x->chain = std::make_shared<boost::iostreams::filtering_ostream>();
    if (has_gzip_content_encoding(x->headers))
        x->chain->push(boost::iostreams::gzip_decompressor(), filter_buffer);
    auto core = weak_self_as<webdav_side>();
    const util::path path = x->path;
    std::weak_ptr<void> exchange = x;
    x->chain->push(progress_filter(strand_.wrap([core, path, exchange](std::uint64_t) {
                                       if (auto self = core.lock())
                                           self->on_distrib_get_progress(path, exchange);
                                   }),
                                   progress_interval, pool_.get_io_service()),
                   filter_buffer);
    x->chain->push(file_sink(x->path.string(), offset, pool_.get_io_service()), sink_buffer);
    x->stream->async_read(*x->chain,
                          dispatch_request_handler([x](webdav_side& self, const error_code& ec) {
                              self.on_distrib_get_body(ec, x);
                          }));
}

void webdav_side::on_distrib_get_progress(const util::path& path,
                                          const std::weak_ptr<void>& exchange) {
    boost::mutex::scoped_lock lock(mutex_);
    auto x = exchange.lock();
    distrib_request* entry = x ? distrib_entry(distrib_get_requests_, path, x.get()) : nullptr;
    if (!entry)
        return;
    arm_distrib_timer(*entry, entry->timeout_ms,
                      [path](webdav_side& self, const error_code& ec,
                             const std::weak_ptr<boost::asio::deadline_timer>& timer) {
                          self.on_distrib_get_timeout(ec, path, timer);
                      });
}

void webdav_side::on_distrib_get_timeout(const error_code& ec, const util::path& path,
                                         const std::weak_ptr<boost::asio::deadline_timer>& weak) {
    boost::mutex::scoped_lock lock(mutex_);
    if (expire_distrib(distrib_get_requests_, path, ec, weak))
        log_ << "Distrib GET timeout" << std::endl;
}

void webdav_side::on_distrib_get_body(error_code ec, const distrib_get_ptr& x) {
    bool stream_error = false;
    close_download_chain(x->chain, ec, stream_error);
    boost::mutex::scoped_lock lock(mutex_);
    x->chain.reset();
    std::uint64_t size = 0;
    const bool size_error = !ec && !stream_error && !file_size_of(x->path, size);
    if (!ec && !stream_error && !size_error) {
        recycle_request(x->stream->get_request());
        start_distrib_integrity(x, size);
        log_ << "Distrib integrity check" << std::endl;
        return;
    }
    fail_get_distrib(x, true, true);
    if (ec)
        log_ << "Distrib receive" << distrib_error_suffix(ec) << std::endl;
    else if (size_error)
        log_ << "Distrib failed to get downloaded file size" << std::endl;
    else
        log_ << "Distrib GET stream error \a" << std::endl;
}

void webdav_side::start_distrib_integrity(const distrib_get_ptr& x, std::uint64_t n) {
    // The exchange is over; the inactivity limit runs on.
    x->stream.reset();
    x->digest = std::make_shared<digest>(digest::block_size_for(n), n);
    x->chain = std::make_shared<boost::iostreams::filtering_ostream>();
    x->chain->push(digest_build_sink(x->digest, yield_to_cpu_limiter()), sink_buffer);
    x->reader = util::make_pool_io_object<file_reader, 1>(pool_, x->path.string(), 16384);
    x->reader->async_read(*x->chain, n, 0,
                          dispatch_request_handler(
                              [x](webdav_side& self, const error_code& ec, std::uint64_t) {
                                  self.on_distrib_integrity_done(ec, x);
                              }));
}

void webdav_side::on_distrib_integrity_done(error_code ec, const distrib_get_ptr& x) {
    x->reader->close();
    bool stream_error = false;
    close_download_chain(x->chain, ec, stream_error);
    boost::mutex::scoped_lock lock(mutex_);
    x->chain.reset();
    x->reader.reset();
    if (ec || stream_error) {
        fail_get_distrib(x, false, false);
        if (ec)
            log_ << "Distrib integrity check" << distrib_error_suffix(ec) << std::endl;
        else
            log_ << "Distrib integrity check stream error \a" << std::endl;
        return;
    }
    if (!distrib_entry(distrib_get_requests_, x->path, x.get()))
        return;
    end_distrib(distrib_get_requests_, x->path, x.get(), x->handler,
                core_distrib_event::with_get(get_done, x->path.string(), x->digest->size,
                                             x->digest->md5.to_hex()));
    log_ << "Distrib integrity OK" << std::endl;
}

void webdav_side::fail_get_distrib(const distrib_get_ptr& x, bool with_request, bool cancel) {
    if (with_request)
        finish_stream_request(x->stream, cancel);
    end_distrib(distrib_get_requests_, x->path, x.get(), x->handler,
                core_distrib_event::with_path(get_failed, x->path.string()));
}

} // namespace velbox::core::detail
