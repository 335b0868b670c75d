// One reusable HTTP connection slot: holds at most one socket (plain or TLS)
// and runs one exchange at a time on it, reusing the socket when it can
// carry the next request.
#pragma once

#include "core/http/http_connection.h"
#include "core/http/http_message.h"
#include "core/http/http_socket.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

#include <memory>

namespace velbox::core::http {

using tls_stream = boost::asio::ssl::stream<tcp::socket&>;
using tls_setup_function = boost::function<void(tls_stream*)>;
using request_completion = boost::function<void(const boost::system::error_code&)>;
using response_completion = boost::function<void(const boost::system::error_code&, std::int64_t)>;
using read_condition =
    boost::function<std::uint64_t(const boost::system::error_code&, std::uint64_t)>;
using transfer_completion = boost::function<void(const boost::system::error_code&, std::uint64_t)>;

class http_request_impl {
public:
    struct request_handler {
        request_completion completion;
        tls_setup_function tls_setup;
        std::string host; // checked against the server's certificate
    };
    struct response_handler {
        header_map* headers;
        response_completion completion;
    };
    struct read_handler {
        read_condition condition;
        transfer_completion completion;
    };
    struct write_handler {
        transfer_completion completion;
    };

    class socket {
    public:
        class connection {
        public:
            explicit connection(const void* t) : tag(t) {}
            virtual ~connection() = default;
            const void* const tag;
        };
        template <class C>
        class basic_connection : public connection {
        public:
            explicit basic_connection(const C& c)
                : connection(&http_connection_impl::kind_tag<C>::id), policy(c) {}
            C policy;
        };
        using self_ptr = boost::shared_ptr<socket>;

        virtual ~socket() = default;
        virtual void async_request(const boost::shared_ptr<http_message>& head,
                                   const boost::shared_ptr<request_handler>& handler,
                                   const self_ptr& self) = 0;
        virtual void async_read_response(const boost::shared_ptr<response_handler>& handler,
                                         const self_ptr& self) = 0;
        virtual void async_read(const read_parts& parts,
                                const boost::shared_ptr<read_handler>& handler,
                                const self_ptr& self) = 0;
        virtual void async_write(const char* data, std::uint64_t size,
                                 const boost::shared_ptr<write_handler>& handler,
                                 const self_ptr& self) = 0;
        // Holds partial segments back while on; off sends what is held.
        virtual void set_cork(bool on, const self_ptr& self) = 0;
        virtual bool is_open() const = 0;
        // Closes on the socket's strand; `self` keeps it until then.
        virtual void close(const self_ptr& self) = 0;
        // Connects the fresh socket through a copy of `policy` and sends the first head.
        virtual void connect_and_send(const http_connection& policy, const std::string& host,
                                      std::uint16_t port, const std::string& scheme,
                                      const boost::shared_ptr<http_message>& head,
                                      const boost::shared_ptr<request_handler>& handler,
                                      const self_ptr& self) = 0;
        // True when an idle connection shows bytes or an end: the peer has
        // closed it or broken the exchange, so it must not carry a request.
        bool peer_spoke();
        virtual int descriptor() const = 0;
        // Bytes received but not yet read: those after a head in the read
        // buffer and, on TLS, those decrypted and held by the TLS layer.
        virtual std::size_t unread_bytes() = 0;

        std::unique_ptr<connection> holder;
        std::string scheme;
        // The request's lifetime token; a base member, so it is released
        // only after the derived socket (and its TLS state) is gone.
        std::shared_ptr<void> lifetime;
    };
    class plain_socket;
    class ssl_socket;

    explicit http_request_impl(boost::asio::io_service& io) : io_(io) {}

    void async_request(const std::string& method, const std::string& url, const header_map& headers,
                       request_completion completion, const http_connection& connection,
                       const tls_setup_function& tls_setup);
    void async_write(const char* data, std::uint64_t size, transfer_completion completion);
    void async_read(read_parts parts, read_condition condition, transfer_completion completion);
    void async_read_response(header_map* headers, response_completion completion);
    // While on, the connection sends only full segments, so that a body
    // written in many small passes leaves in as few packets as it fills;
    // turning it off sends the rest at once. The bytes are the same.
    void set_cork(bool on);
    // True when the connection holds bytes that no read has taken: after a
    // complete body they belong to no reply, so the connection is unusable.
    bool has_unread_bytes();
    void close();
    // Held by this request and every socket it makes, so that whoever handed
    // it out learns (from its deleter) when the last of them is gone.
    void set_lifetime(std::shared_ptr<void> token);
    // The TLS context that new TLS sockets share; without one each TLS
    // socket builds its own.
    void set_tls_context(std::shared_ptr<boost::asio::ssl::context> context);

    boost::asio::io_service& get_io_service() { return io_; }

private:
    boost::asio::io_service& io_;
    boost::mutex mutex_;
    boost::shared_ptr<socket> socket_;
    std::shared_ptr<void> lifetime_;
    std::shared_ptr<boost::asio::ssl::context> tls_context_;
};

// The io_service service that makes and drops request implementations.
class http_request_service : public boost::asio::io_service::service {
public:
    using implementation_type = boost::shared_ptr<http_request_impl>;
    static boost::asio::io_service::id id;

    explicit http_request_service(boost::asio::io_service& io)
        : boost::asio::io_service::service(io) {}
    void construct(implementation_type& impl) {
        impl = boost::make_shared<http_request_impl>(get_io_context());
    }
    void destroy(implementation_type& impl) { impl.reset(); }

private:
    void shutdown() override {}
};

// The I/O object; its implementation lives as long as running operations.
class http_request {
public:
    explicit http_request(boost::asio::io_service& io)
        : service_(boost::asio::use_service<http_request_service>(io)) {
        service_.construct(impl_);
    }
    ~http_request() { service_.destroy(impl_); }
    http_request(const http_request&) = delete;
    http_request& operator=(const http_request&) = delete;

    void async_request(const std::string& method, const std::string& url, const header_map& headers,
                       request_completion completion, const http_connection& connection,
                       const tls_setup_function& tls_setup) {
        impl_->async_request(method, url, headers, std::move(completion), connection, tls_setup);
    }
    void async_write(const char* data, std::uint64_t size, transfer_completion completion) {
        impl_->async_write(data, size, std::move(completion));
    }
    void async_read(char* data, std::uint64_t size, read_condition condition,
                    transfer_completion completion) {
        impl_->async_read({boost::asio::buffer(data, size)}, std::move(condition),
                          std::move(completion));
    }
    // Fills the parts in order, as one destination of their summed size.
    void async_read(read_parts parts, read_condition condition, transfer_completion completion) {
        impl_->async_read(std::move(parts), std::move(condition), std::move(completion));
    }
    void async_read_response(header_map* headers, response_completion completion) {
        impl_->async_read_response(headers, std::move(completion));
    }
    void set_cork(bool on) { impl_->set_cork(on); }
    bool has_unread_bytes() { return impl_->has_unread_bytes(); }
    void close() { impl_->close(); }
    void set_lifetime(std::shared_ptr<void> token) { impl_->set_lifetime(std::move(token)); }
    void set_tls_context(std::shared_ptr<boost::asio::ssl::context> context) {
        impl_->set_tls_context(std::move(context));
    }
    boost::asio::io_service& get_io_service() { return impl_->get_io_service(); }

private:
    http_request_service& service_;
    http_request_service::implementation_type impl_;
};

// A client TLS context with the policy every connection keeps: peer
// verification against the system's authorities, TLS 1.2 or later, no
// compression. Building one loads the trust store, so owners of many
// connections build it once and share it (set_tls_context).
std::shared_ptr<boost::asio::ssl::context> make_tls_context();

// The peer a TLS stream must reach: a host name goes out as the server name
// (SNI) and must match the certificate, an IP address must match it as an
// address. An empty host or one OpenSSL does not take is an error.
boost::system::error_code set_tls_peer_name(SSL* stream, const std::string& host);

// Request target of a URL: path ("/" when empty) and query; the fragment is
// never sent. The absolute form puts scheme and authority first.
std::string request_target(const std::string& url, bool absolute);
// The Host header value of a URL: the host (an IPv6 literal in brackets) and
// the port when it is not the scheme's own.
std::string host_header(const std::string& url);

} // namespace velbox::core::http
