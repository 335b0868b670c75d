// The proxy kinds of the connection model: HTTP forward proxy, CONNECT
// tunnel with Basic or Digest proxy authentication, SOCKS4 and SOCKS5.
#pragma once

#include "core/http/http_connection.h"
#include "core/http/http_socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <list>
#include <map>
#include <set>
#include <string>

namespace velbox::core::http {

// One parsed proxy challenge.
class http_authenticate {
public:
    explicit http_authenticate(const std::string& header_value);
    bool valid() const { return valid_; }
    const std::string& scheme() const { return scheme_; }
    bool has_qop(const std::string& token) const { return quality_options_.count(token) != 0; }
    std::string realm() const { return parameter("realm"); }
    std::string nonce() const { return parameter("nonce"); }
    std::string opaque() const { return parameter("opaque"); }
    std::string algorithm() const { return parameter("algorithm"); }
    std::string parameter(const std::string& name) const {
        auto it = parameters_.find(name);
        return it == parameters_.end() ? std::string() : it->second;
    }
    // Digest or Basic, the schemes that may be answered; names compare without case.
    bool is_digest() const;
    bool is_basic() const;

private:
    bool parse();
    bool parse_qop(const std::string& list);
    char current() const { return position_ < text_.size() ? text_[position_] : '\0'; }
    bool token(std::string& out);
    bool quoted(std::string& out);
    bool lws();

    std::string text_;
    std::size_t position_ = 0;
    std::string scheme_;
    std::map<std::string, std::string> parameters_;
    std::set<std::string> quality_options_;
    bool valid_ = false;
};

// Credentials for one proxy conversation: Basic, or Digest (RFC 2617).
class http_authorization {
public:
    void set_challenge(boost::shared_ptr<http_authenticate> challenge);
    std::string value(const std::string& user, const std::string& password,
                      const std::string& method, const std::string& uri, const std::string& body);
    const std::string& client_nonce() const { return client_nonce_; }

private:
    boost::shared_ptr<http_authenticate> challenge_;
    std::string uri_, quality_, client_nonce_;
    std::uint32_t nonce_count_ = 0;
    std::string user_, password_, method_, body_;
};

// SOCKS handshakes on a socket connected to the SOCKS server.
class socks4_connection {
public:
    socks4_connection(tcp::socket& socket, std::uint16_t port, std::string address);
    void start(boost::function<void(const boost::system::error_code&)> completion,
               boost::shared_ptr<socks4_connection> self);

private:
    void send_request(boost::shared_ptr<socks4_connection> self);
    void read(boost::shared_ptr<socks4_connection> self);
    tcp::socket& socket_;
    std::string request_;
    char buffer_[16];
    std::string reply_;
    std::uint16_t port_;
    std::string address_;
    boost::function<void(const boost::system::error_code&)> completion_;
};

class socks5_connection {
public:
    socks5_connection(tcp::socket& socket, std::string host, std::uint16_t port,
                      std::string address, bool authenticate, std::string user,
                      std::string password);
    void start(boost::function<void(const boost::system::error_code&)> completion,
               boost::shared_ptr<socks5_connection> self);

private:
    enum step { method, authentication, connect };
    void send(step s, std::string message, boost::shared_ptr<socks5_connection> self);
    void read(step s, boost::shared_ptr<socks5_connection> self);
    void on_reply(step s, const std::string& reply, boost::shared_ptr<socks5_connection> self);
    void send_authentication(boost::shared_ptr<socks5_connection> self);
    void send_connect(boost::shared_ptr<socks5_connection> self);
    void handle_connect_reply(const std::string& reply, boost::shared_ptr<socks5_connection> self);
    void done(const boost::system::error_code& ec);

    tcp::socket& socket_;
    std::string request_;
    char buffer_[64];
    std::string replies_[3];
    std::string host_;
    std::uint16_t port_;
    std::string address_;
    bool authenticate_;
    std::string user_, password_;
    boost::function<void(const boost::system::error_code&)> completion_;
};

// The CONNECT tunnel kind.
class http_connect_proxy_impl {
public:
    struct connection {
        tcp::socket* socket;
        http_direct_impl direct;
    };
    struct target {
        boost::asio::any_io_executor executor;
        std::string host;
        std::uint16_t port;
        std::string scheme;
        boost::function<void(const boost::system::error_code&)> completion;
        void call(const boost::system::error_code& ec) { completion(ec); }
    };

    http_connect_proxy_impl() = default;
    http_connect_proxy_impl(const http_connect_proxy_impl& o)
        : proxy_host_(o.proxy_host_), proxy_port_(o.proxy_port_), user_(o.user_),
          password_(o.password_), authenticate_(o.authenticate_), tunnel_host_(o.tunnel_host_),
          tunnel_port_(o.tunnel_port_) {}
    http_connect_proxy_impl& operator=(const http_connect_proxy_impl&) = delete;
    ~http_connect_proxy_impl();

    void set(const std::string& host, std::uint16_t port, bool authenticate,
             const std::string& user, const std::string& password) {
        proxy_host_ = host;
        proxy_port_ = port;
        authenticate_ = authenticate;
        user_ = user;
        password_ = password;
    }
    bool equals(const http_connect_proxy_impl& o) const {
        return proxy_host_ == o.proxy_host_ && proxy_port_ == o.proxy_port_;
    }
    bool is_connected_to(const std::string& host, std::uint16_t port,
                         const std::string& scheme) const {
        return tunnel_host_ == host && tunnel_port_ == port && tunnel_scheme_ == scheme;
    }
    // An http target is not tunnelled: the proxy gets it in absolute form.
    request_form form_for(const std::string& scheme) const;
    template <class H>
    void async_connect(tcp::socket& socket, const std::string& host, std::uint16_t port,
                       const std::string& scheme, H completion) {
        start(socket, boost::shared_ptr<target>(
                          new target{socket.get_executor(), host, port, scheme, completion}));
    }
    const std::string& proxy_host() const { return proxy_host_; }
    std::uint16_t proxy_port() const { return proxy_port_; }

private:
    using attempt_ref = boost::weak_ptr<connection>;
    using http_link = boost::shared_ptr<http_socket<tcp::socket&>>;
    using header_list = std::list<std::pair<std::string, std::string>>;
    void start(tcp::socket& socket, boost::shared_ptr<target> t);
    void handle_connect(const boost::system::error_code& ec, attempt_ref a,
                        boost::shared_ptr<target> t, boost::shared_ptr<http_authorization> auth);
    void handle_write(const boost::system::error_code& ec, attempt_ref a,
                      boost::shared_ptr<target> t, http_link link,
                      boost::shared_ptr<http_authorization> auth);
    void handle_response(const boost::system::error_code& ec, std::int64_t status, attempt_ref a,
                         boost::shared_ptr<target> t, http_link link,
                         boost::shared_ptr<header_list> headers,
                         boost::shared_ptr<http_authorization> auth);
    void drop(const boost::shared_ptr<connection>& a);
    // Under the kind's mutex: the step's attempt when it may go on; otherwise
    // the outcome is posted (aborted when the attempt is gone) and null returned.
    boost::shared_ptr<connection> live_attempt(const boost::system::error_code& ec,
                                               const attempt_ref& wa,
                                               const boost::shared_ptr<target>& t);
    void store(const target& t);
    static boost::mutex& kind_mutex();

    boost::shared_ptr<connection> attempt_;
    std::string proxy_host_;
    std::uint16_t proxy_port_ = 0;
    std::string user_, password_;
    bool authenticate_ = false;
    std::string tunnel_host_;
    std::uint16_t tunnel_port_ = 0;
    std::string tunnel_scheme_;
};

// The HTTP forward proxy kind: every connection goes to the proxy host and
// port instead of the request's server. Nothing is exchanged with the proxy
// and the requests over the connection are written as over a direct one, so
// it holds no credentials and no knowledge of what it reached.
class http_proxy_impl {
public:
    struct connection {
        tcp::socket* socket;
        http_direct_impl direct;
    };
    struct connection_handler {
        boost::asio::any_io_executor executor;
        std::string host;
        std::uint16_t port;
        boost::function<void(const boost::system::error_code&)> completion;
        void call(const boost::system::error_code& ec) { completion(ec); }
    };

    http_proxy_impl() = default;
    http_proxy_impl(const http_proxy_impl& o) : host_(o.host_), port_(o.port_) {}
    http_proxy_impl& operator=(const http_proxy_impl&) = delete;
    ~http_proxy_impl();

    void set(const std::string& host, std::uint16_t port) {
        host_ = host;
        port_ = port;
    }
    bool equals(const http_proxy_impl& o) const { return host_ == o.host_ && port_ == o.port_; }
    bool is_connected_to(const std::string&, std::uint16_t, const std::string&) const {
        return true;
    }
    request_form form_for(const std::string&) const { return {}; }
    template <class H>
    void async_connect(tcp::socket& socket, const std::string&, std::uint16_t,
                       const std::string& scheme, H completion) {
        start(socket, scheme,
              boost::shared_ptr<connection_handler>(
                  new connection_handler{socket.get_executor(), host_, port_, completion}));
    }
    const std::string& proxy_host() const { return host_; }
    std::uint16_t proxy_port() const { return port_; }

private:
    void start(tcp::socket& socket, const std::string& scheme,
               boost::shared_ptr<connection_handler> handler);
    void handle_connect(const boost::system::error_code& ec, boost::weak_ptr<connection> attempt,
                        boost::shared_ptr<connection_handler> handler);
    static boost::mutex& kind_mutex();

    boost::shared_ptr<connection> attempt_;
    std::string host_;
    std::uint16_t port_ = 0;
};

template <class Impl>
using basic_http_proxy = basic_http_connection<Impl>;

// The SOCKS kind: resolves the target itself and asks the server for each
// of its addresses, IPv4 first, over a connection of its own.
class http_socks_proxy {
public:
    struct connection {
        tcp::socket* socket;
        http_direct_impl direct;
    };
    struct handler {
        boost::asio::any_io_executor executor;
        std::string host;
        std::uint16_t port;
        std::string scheme;
        std::string address;
        boost::function<void(const boost::system::error_code&)> completion;
        void call(const boost::system::error_code& ec) { completion(ec); }
    };
    using endpoint_set = http_direct_impl::endpoint_set;

    http_socks_proxy(std::uint32_t version = 5) : version_(version) {}
    http_socks_proxy(const http_socks_proxy& o)
        : server_host_(o.server_host_), server_port_(o.server_port_),
          authenticate_(o.authenticate_), user_(o.user_), password_(o.password_),
          target_host_(o.target_host_), target_port_(o.target_port_),
          target_scheme_(o.target_scheme_), version_(o.version_) {}
    http_socks_proxy& operator=(const http_socks_proxy&) = delete;
    ~http_socks_proxy();

    void set(const std::string& host, std::uint16_t port, bool authenticate,
             const std::string& user, const std::string& password) {
        server_host_ = host;
        server_port_ = port;
        authenticate_ = authenticate;
        user_ = user;
        password_ = password;
    }
    bool equals(const http_socks_proxy& o) const {
        return server_host_ == o.server_host_ && server_port_ == o.server_port_;
    }
    bool is_connected_to(const std::string& host, std::uint16_t port,
                         const std::string& scheme) const {
        return target_host_ == host && target_port_ == port && target_scheme_ == scheme;
    }
    request_form form_for(const std::string&) const { return {}; }
    template <class H>
    void async_connect(tcp::socket& socket, const std::string& host, std::uint16_t port,
                       const std::string& scheme, H completion) {
        start(socket, boost::shared_ptr<handler>(
                          new handler{socket.get_executor(), host, port, scheme, {}, completion}));
    }

private:
    using attempt_ref = boost::weak_ptr<connection>;
    void start(tcp::socket& socket, boost::shared_ptr<handler> h);
    void next_address(const boost::shared_ptr<connection>& a,
                      const boost::shared_ptr<endpoint_set>& set,
                      const boost::shared_ptr<handler>& h);
    void handle_step(const boost::system::error_code& ec, bool handshake_done,
                     boost::shared_ptr<endpoint_set> set, attempt_ref a,
                     boost::shared_ptr<handler> h);
    static boost::mutex& kind_mutex();

    boost::shared_ptr<connection> attempt_;
    boost::shared_ptr<tcp::resolver> resolver_;
    std::string server_host_;
    std::uint16_t server_port_ = 0;
    bool authenticate_ = false;
    std::string user_, password_;
    std::string target_host_;
    std::uint16_t target_port_ = 0;
    std::string target_scheme_;
    std::uint32_t version_;
};

} // namespace velbox::core::http
