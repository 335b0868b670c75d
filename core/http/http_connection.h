// How a TCP socket reaches the server of a request: the connection policy
// (direct, or one of the proxy kinds), its copies and its reuse tests.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace velbox::core::http {

using tcp = boost::asio::ip::tcp;
using connect_completion =
    boost::shared_ptr<boost::function<void(const boost::system::error_code&)>>;

// How a request is written on a connection of a kind: the origin form, or
// the absolute form with proxy credentials for an http target that a CONNECT
// proxy does not tunnel.
struct request_form {
    bool absolute = false;
    std::string proxy_authorization; // header value; empty for none
};

namespace http_connection_impl {

class connection_base {
public:
    virtual ~connection_base() = default;
    virtual std::unique_ptr<connection_base> clone() const = 0;
    virtual bool equals(const connection_base& other) const = 0;
    virtual bool is_connected_to(const std::string& host, std::uint16_t port,
                                 const std::string& scheme) const = 0;
    virtual void async_connect(tcp::socket& socket, const std::string& host, std::uint16_t port,
                               const std::string& scheme, connect_completion completion) = 0;
    virtual request_form form_for(const std::string& scheme) const {
        (void)scheme;
        return {};
    }
    virtual const void* kind() const = 0;
};

template <class T>
struct kind_tag {
    static const char id;
};
template <class T>
const char kind_tag<T>::id = 0;

template <class T>
class connection_type : public connection_base {
public:
    explicit connection_type(const T& t) : record_(t) {}
    std::unique_ptr<connection_base> clone() const override {
        return std::make_unique<connection_type>(record_);
    }
    bool equals(const connection_base& other) const override {
        return other.kind() == kind() &&
               record_.equals(static_cast<const connection_type&>(other).record_);
    }
    bool is_connected_to(const std::string& host, std::uint16_t port,
                         const std::string& scheme) const override {
        return record_.is_connected_to(host, port, scheme);
    }
    void async_connect(tcp::socket& socket, const std::string& host, std::uint16_t port,
                       const std::string& scheme, connect_completion completion) override {
        record_.async_connect(
            socket, host, port, scheme,
            [completion](const boost::system::error_code& ec) { (*completion)(ec); });
    }
    request_form form_for(const std::string& scheme) const override {
        return record_.form_for(scheme);
    }
    const void* kind() const override { return &kind_tag<T>::id; }
    T& record() { return record_; }
    const T& record() const { return record_; }

private:
    T record_;
};

} // namespace http_connection_impl

// Posts `call(ec)` of a completion object on an executor.
template <class Handler>
void post_call(const boost::shared_ptr<Handler>& h, const boost::system::error_code& ec) {
    boost::asio::post(h->executor, [h, ec] { h->call(ec); });
}

// The direct kind: resolves the host, tries its IPv4 endpoints first, then
// the others, until one connects.
class http_direct_impl {
public:
    struct socket_reference {
        tcp::socket* socket;
    };
    struct connection_handler {
        connection_handler(boost::asio::any_io_executor e, std::string h, std::uint16_t p)
            : executor(std::move(e)), host(std::move(h)), port(p) {}
        virtual ~connection_handler() = default;
        virtual void call(const boost::system::error_code& ec) = 0;
        boost::asio::any_io_executor executor;
        std::string host;
        std::uint16_t port;
    };
    template <class H>
    struct basic_connection_handler : connection_handler {
        basic_connection_handler(boost::asio::any_io_executor e, std::string h, std::uint16_t p,
                                 H c)
            : connection_handler(std::move(e), std::move(h), p), completion(std::move(c)) {}
        void call(const boost::system::error_code& ec) override { completion(ec); }
        H completion;
    };
    struct endpoint_compare {
        bool operator()(const tcp::endpoint& a, const tcp::endpoint& b) const {
            return a.address().is_v4() && !b.address().is_v4();
        }
    };
    using endpoint_set = std::multiset<tcp::endpoint, endpoint_compare>;

    http_direct_impl() = default;
    http_direct_impl(const http_direct_impl& o) : host_(o.host_), port_(o.port_) {}
    http_direct_impl& operator=(const http_direct_impl&) = delete;
    ~http_direct_impl();

    template <class H>
    void async_connect(tcp::socket& socket, const std::string& host, std::uint16_t port,
                       const std::string& scheme, H completion) {
        (void)scheme;
        start(socket, host, port,
              boost::shared_ptr<connection_handler>(new basic_connection_handler<H>(
                  socket.get_executor(), host, port, std::move(completion))));
    }

    bool equals(const http_direct_impl&) const { return true; }
    bool is_connected_to(const std::string& host, std::uint16_t port, const std::string&) const {
        return host == host_ && port == port_;
    }
    request_form form_for(const std::string&) const { return {}; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    void start(tcp::socket& socket, const std::string& host, std::uint16_t port,
               boost::shared_ptr<connection_handler> handler);
    void handle_resolve(const boost::system::error_code& ec,
                        const tcp::resolver::results_type& results,
                        boost::weak_ptr<tcp::resolver> resolver,
                        boost::weak_ptr<socket_reference> ref,
                        boost::shared_ptr<connection_handler> handler);
    void connect_first(const boost::shared_ptr<socket_reference>& ref,
                       const boost::shared_ptr<endpoint_set>& set,
                       const boost::shared_ptr<connection_handler>& handler);
    void handle_connect(const boost::system::error_code& ec, boost::shared_ptr<endpoint_set> set,
                        boost::weak_ptr<socket_reference> ref,
                        boost::shared_ptr<connection_handler> handler);

    static boost::mutex& kind_mutex();

    boost::shared_ptr<tcp::resolver> resolver_;
    boost::shared_ptr<socket_reference> socket_;
    std::string host_;
    std::uint16_t port_ = 0;
};

template <class Impl>
struct basic_http_connection : Impl {
    using Impl::Impl;
};

// The holder of one connection policy object.
class http_connection {
public:
    http_connection();
    template <class T>
    explicit http_connection(const T& t)
        : object_(std::make_unique<http_connection_impl::connection_type<T>>(t)) {}
    explicit http_connection(std::unique_ptr<http_connection_impl::connection_base> object)
        : object_(std::move(object)) {}
    http_connection(const http_connection& o) : object_(o.object_->clone()) {}
    http_connection& operator=(const http_connection& o) {
        if (this != &o)
            object_ = o.object_->clone();
        return *this;
    }

    http_connection_impl::connection_base& get() { return *object_; }
    const http_connection_impl::connection_base& get() const { return *object_; }

private:
    std::unique_ptr<http_connection_impl::connection_base> object_;
};

// The rule that turns a proxy setting into a policy: "connect"/"https" a
// CONNECT tunnel, "http" a forward proxy, "socks5"/"socks4" a SOCKS proxy,
// anything else a direct connection. Kind names compare without case.
http_connection make_proxy_connection(const std::string& kind, const std::string& host,
                                      std::uint16_t port, const std::string* user,
                                      const std::string* password);

} // namespace velbox::core::http
