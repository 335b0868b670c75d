#include "core/http/http_request.h"

#include "core/util/uri.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace velbox::core::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using self_ptr = http_request_impl::socket::self_ptr;

boost::asio::io_service::id http_request_service::id;

bool http_request_impl::socket::peer_spoke() {
    const int fd = descriptor();
    if (fd < 0 || unread_bytes() > 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    return r != 0; // readable, hung up or failed: in every case not idle any more
}

namespace {

template <class Derived>
class socket_base : public http_request_impl::socket {
public:
    // Every operation starts on the socket's strand, where its steps and the
    // close run: a caller on another thread (the core's strand) would
    // otherwise start a read while a close from elsewhere tears the socket
    // down. On the strand already (a completion going on) it starts at once.
    void async_request(const boost::shared_ptr<http_message>& head,
                       const boost::shared_ptr<http_request_impl::request_handler>& handler,
                       const self_ptr& self) override {
        on_strand([this, head, handler, self] {
            derived().http().async_request(
                head->text, [handler, self](const error_code& ec) { handler->completion(ec); });
        });
    }
    void async_read_response(const boost::shared_ptr<http_request_impl::response_handler>& handler,
                             const self_ptr& self) override {
        on_strand([this, handler, self] {
            derived().http().async_read_response(
                handler->headers, [handler, self](const error_code& ec, std::int64_t s) {
                    handler->completion(ec, s);
                });
        });
    }
    void async_read(const read_parts& parts,
                    const boost::shared_ptr<http_request_impl::read_handler>& handler,
                    const self_ptr& self) override {
        on_strand([this, parts, handler, self] {
            derived().http().async_read(
                parts,
                [handler, self](const error_code& ec, std::uint64_t n) {
                    return handler->condition(ec, n);
                },
                [handler, self](const error_code& ec, std::uint64_t n) {
                    handler->completion(ec, n);
                });
        });
    }
    void async_write(const char* data, std::uint64_t size,
                     const boost::shared_ptr<http_request_impl::write_handler>& handler,
                     const self_ptr& self) override {
        on_strand([this, data, size, handler, self] {
            derived().http().async_write(data, size,
                                         [handler, self](const error_code& ec, std::uint64_t n) {
                                             handler->completion(ec, n);
                                         });
        });
    }
    void set_cork(bool on, const self_ptr& self) override {
        on_strand([this, on, self] {
            auto& s = derived().tcp_socket();
            if (closing_ || !s.is_open())
                return;
            const int v = on ? 1 : 0;
            // A failure only costs the merging of passes; the bytes are the same.
            ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
        });
    }
    bool is_open() const override { return !closing_ && derived().tcp_socket().is_open(); }
    int descriptor() const override {
        auto& s = const_cast<Derived&>(derived()).tcp_socket();
        return !closing_ && s.is_open() ? static_cast<int>(s.native_handle()) : -1;
    }
    void close(const self_ptr& self) override {
        // Any thread may close while the socket's own operations run on its
        // strand (a TLS read continues there between its steps): the close
        // runs on the strand too, and the socket counts as closed at once.
        closing_ = true;
        asio::dispatch(derived().tcp_socket().get_executor(), [this, self] {
            holder.reset();
            scheme.clear();
            error_code ignored; // closed either way; the next request replaces it
            derived().tcp_socket().close(ignored);
        });
    }
    void connect_and_send(const http_connection& policy, const std::string& host,
                          std::uint16_t port, const std::string& url_scheme,
                          const boost::shared_ptr<http_message>& head,
                          const boost::shared_ptr<http_request_impl::request_handler>& handler,
                          const self_ptr& self) override {
        auto* h = new basic_connection<http_connection>(policy);
        holder.reset(h);
        scheme = url_scheme;
        auto completion = boost::make_shared<boost::function<void(const error_code&)>>(
            [this, head, handler, self](const error_code& ec) {
                if constexpr (Derived::uses_tls)
                    derived().on_tls_connected(ec, head, handler, self);
                else
                    on_connected(ec, head, handler, self);
            });
        h->policy.get().async_connect(derived().tcp_socket(), host, port, scheme, completion);
    }

protected:
    // The connect completion; on TLS, that of the handshake. The head
    // follows once the connection is made.
    void on_connected(const error_code& ec, const boost::shared_ptr<http_message>& head,
                      const boost::shared_ptr<http_request_impl::request_handler>& handler,
                      const self_ptr& self) {
        if (ec) {
            handler->completion(ec);
            return;
        }
        async_request(head, handler, self);
    }

private:
    template <class F>
    void on_strand(F&& f) {
        asio::dispatch(derived().tcp_socket().get_executor(), std::forward<F>(f));
    }
    Derived& derived() { return static_cast<Derived&>(*this); }
    const Derived& derived() const { return static_cast<const Derived&>(*this); }

    std::atomic<bool> closing_{false};
};

} // namespace

class http_request_impl::plain_socket : public socket_base<plain_socket> {
public:
    static constexpr bool uses_tls = false;
    explicit plain_socket(asio::io_service& io) : tcp_(asio::make_strand(io)), http_(tcp_) {}
    tcp::socket& tcp_socket() { return tcp_; }
    const tcp::socket& tcp_socket() const { return tcp_; }
    http_socket<tcp::socket&>& http() { return http_; }
    std::size_t unread_bytes() override { return http_.buffered(); }

private:
    tcp::socket tcp_;
    http_socket<tcp::socket&> http_;
};

error_code set_tls_peer_name(SSL* s, const std::string& host) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok;
    if (!ec) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str());
    } else {
        ok = SSL_set_tlsext_host_name(s, host.c_str()) == 1 &&
             X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
    }
    if (host.empty() || !ok)
        return system_code(boost::system::errc::invalid_argument);
    return {};
}

std::shared_ptr<ssl::context> make_tls_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::sslv23_client);
    ctx->set_options(ssl::context::no_compression | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
        throw boost::system::system_error(
            error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
            "context");
    // Trust the system's authorities; the set-up function may add its own.
    error_code ignored;
    ctx->set_default_verify_paths(ignored);
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    return ctx;
}

class http_request_impl::ssl_socket : public socket_base<ssl_socket> {
public:
    static constexpr bool uses_tls = true;
    ssl_socket(asio::io_service& io, std::shared_ptr<ssl::context> shared)
        : tcp_(asio::make_strand(io)), context_(shared ? std::move(shared) : make_tls_context()),
          tls_(tcp_, *context_), http_(tls_) {}
    tcp::socket& tcp_socket() { return tcp_; }
    const tcp::socket& tcp_socket() const { return tcp_; }
    http_socket<tls_stream&>& http() { return http_; }
    std::size_t unread_bytes() override {
        if (descriptor() < 0)
            return 0;
        return http_.buffered() + std::size_t(std::max(0, SSL_pending(tls_.native_handle())));
    }

    void on_tls_connected(const error_code& ec, const boost::shared_ptr<http_message>& head,
                          const boost::shared_ptr<request_handler>& handler, const self_ptr& self) {
        if (ec) {
            handler->completion(ec);
            return;
        }
        error_code setup = prepare(handler);
        if (setup) {
            asio::post(tcp_.get_executor(), [handler, setup] { handler->completion(setup); });
            return;
        }
        tls_.async_handshake(ssl::stream_base::client,
                             [this, head, handler, self](const error_code& e) {
                                 on_connected(e, head, handler, self);
                             });
    }

private:
    // Server name, host-name check and peer verification on the stream,
    // before the caller's set-up function adds its own checks.
    error_code prepare(const boost::shared_ptr<request_handler>& handler) {
        SSL* s = tls_.native_handle();
        if (error_code ec = set_tls_peer_name(s, handler->host))
            return ec;
        tls_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        try {
            handler->tls_setup(&tls_);
        } catch (const boost::system::system_error& e) {
            // The set-up could not build its policy (a trust store that does
            // not load): the connection fails with its reason.
            return e.code();
        }
        // The set-up function may add checks; it may not switch verification off.
        if ((SSL_get_verify_mode(s) & SSL_VERIFY_PEER) == 0)
            return system_code(boost::system::errc::permission_denied);
        return {};
    }

    tcp::socket tcp_;
    // Often shared by the sockets of one owner; declared before the
    // stream, which must be gone before the context is.
    std::shared_ptr<ssl::context> context_;
    tls_stream tls_;
    http_socket<tls_stream&> http_;
};

namespace {
// The host as the Host header and the absolute form write it: an IPv6
// literal goes back into brackets.
std::string host_value(const util::uri& u) {
    return authority_host(u.host) + u.host_port().substr(u.host.size());
}
} // namespace

std::string host_header(const std::string& url) {
    return host_value(util::uri(url));
}

std::string request_target(const std::string& url, bool absolute) {
    util::uri u(url);
    std::string target;
    if (absolute)
        target = u.scheme + "://" + host_value(u);
    target += u.path.empty() ? "/" : u.path;
    target += u.query;
    return target;
}

void http_request_impl::async_request(const std::string& method, const std::string& url,
                                      const header_map& headers, request_completion completion,
                                      const http_connection& connection,
                                      const tls_setup_function& tls_setup) {
    util::uri u(url);
    auto fail = [this, &completion](boost::system::errc::errc_t e) {
        auto c = std::move(completion);
        asio::post(io_, [c, e] { c(system_code(e)); });
    };
    if (u.scheme != "http" && u.scheme != "https") {
        fail(boost::system::errc::invalid_argument);
        return;
    }
    if (u.scheme == "https" && !tls_setup) {
        // Without the caller's set-up there is no certificate policy: refuse
        // instead of connecting with less checking.
        fail(boost::system::errc::invalid_argument);
        return;
    }
    const request_form form = connection.get().form_for(u.scheme);
    const std::string target = request_target(url, form.absolute);
    const std::string host = host_value(u);
    const header_map* sent = &headers;
    header_map with_proxy;
    if (!form.proxy_authorization.empty()) {
        with_proxy = headers;
        with_proxy.erase("Proxy-Authorization");
        with_proxy.emplace("Proxy-Authorization", form.proxy_authorization);
        sent = &with_proxy;
    }
    if (u.host.empty() || check_request_head(method, target, host, *sent)) {
        fail(boost::system::errc::invalid_argument);
        return;
    }
    auto head = boost::make_shared<http_message>();
    make_request_head(head->text, method, target, host, *sent);
    auto handler = boost::make_shared<request_handler>(
        request_handler{std::move(completion), tls_setup, u.host});

    boost::mutex::scoped_lock lock(mutex_);
    if (socket_ && socket_->is_open() && socket_->scheme == u.scheme && socket_->holder &&
        socket_->holder->tag == &http_connection_impl::kind_tag<http_connection>::id) {
        auto& held =
            static_cast<socket::basic_connection<http_connection>&>(*socket_->holder).policy.get();
        if (held.equals(connection.get()) && held.is_connected_to(u.host, u.port, u.scheme) &&
            !socket_->peer_spoke()) {
            socket_->async_request(head, handler, socket_);
            return;
        }
    }
    boost::shared_ptr<socket> fresh;
    if (u.scheme == "https")
        fresh = boost::make_shared<ssl_socket>(io_, tls_context_);
    else
        fresh = boost::make_shared<plain_socket>(io_);
    fresh->lifetime = lifetime_;
    socket_ = fresh;
    fresh->connect_and_send(connection, u.host, u.port, u.scheme, head, handler, fresh);
}

void http_request_impl::async_write(const char* data, std::uint64_t size,
                                    transfer_completion completion) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!socket_) {
        asio::post(io_, [completion] { completion(asio::error::not_connected, 0); });
        return;
    }
    socket_->async_write(data, size,
                         boost::make_shared<write_handler>(write_handler{std::move(completion)}),
                         socket_);
}

void http_request_impl::async_read(read_parts parts, read_condition condition,
                                   transfer_completion completion) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!socket_) {
        asio::post(io_, [completion] { completion(asio::error::not_connected, 0); });
        return;
    }
    socket_->async_read(
        parts,
        boost::make_shared<read_handler>(read_handler{std::move(condition), std::move(completion)}),
        socket_);
}

void http_request_impl::async_read_response(header_map* headers, response_completion completion) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!socket_) {
        asio::post(io_, [completion] { completion(asio::error::not_connected, 0); });
        return;
    }
    socket_->async_read_response(
        boost::make_shared<response_handler>(response_handler{headers, std::move(completion)}),
        socket_);
}

void http_request_impl::set_lifetime(std::shared_ptr<void> token) {
    boost::mutex::scoped_lock lock(mutex_);
    lifetime_ = std::move(token);
}

void http_request_impl::set_tls_context(std::shared_ptr<ssl::context> context) {
    boost::mutex::scoped_lock lock(mutex_);
    tls_context_ = std::move(context);
}

void http_request_impl::set_cork(bool on) {
    boost::mutex::scoped_lock lock(mutex_);
    if (socket_)
        socket_->set_cork(on, socket_);
}

bool http_request_impl::has_unread_bytes() {
    boost::mutex::scoped_lock lock(mutex_);
    return socket_ && socket_->unread_bytes() > 0;
}

void http_request_impl::close() {
    boost::mutex::scoped_lock lock(mutex_);
    if (socket_)
        socket_->close(socket_);
}

} // namespace velbox::core::http
