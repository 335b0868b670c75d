#include "core/http/http_proxy.h"

#include "core/util/base64.h"
#include "core/util/hashes.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <locale>

namespace velbox::core::http {

namespace asio = boost::asio;
namespace errc = boost::system::errc;
using boost::system::error_code;

namespace {
std::string md5_hex(const std::string& s) {
    return util::compute_md5(s).to_hex();
}
std::string upper(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        c = headers_less::fold(c);
    return r;
}
template <class H>
void post_outcome(const boost::shared_ptr<H>& h, const error_code& ec) {
    asio::post(h->executor, [h, ec] { h->call(ec); });
}
// An http target is written to the proxy itself in absolute form, with Basic
// credentials when set; other schemes go as to the origin.
request_form proxy_form(const std::string& scheme, bool authenticate, const std::string& user,
                        const std::string& password) {
    request_form f;
    if (scheme != "http")
        return f;
    f.absolute = true;
    if (authenticate)
        f.proxy_authorization = "Basic " + util::base64_encode(user + ":" + password);
    return f;
}
} // namespace

// ---------------------------------------------------------------- challenges

http_authenticate::http_authenticate(const std::string& value) : text_(value) {
    valid_ = parse();
}

bool http_authenticate::is_digest() const {
    return header_name_equals(scheme_, "Digest");
}
bool http_authenticate::is_basic() const {
    return header_name_equals(scheme_, "Basic");
}

bool http_authenticate::token(std::string& out) {
    out.clear();
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(current());
        if (c < 33 || c > 126 || c == '"' || c == '(' || c == ')' || c == ',' || c == '/' ||
            (c >= 58 && c <= 64) || (c >= 91 && c <= 93) || c == '{' || c == '}')
            break;
        out += char(c);
        ++position_;
    }
    return !out.empty();
}

bool http_authenticate::quoted(std::string& out) {
    out.clear();
    if (current() != '"')
        return false;
    ++position_;
    while (position_ < text_.size()) {
        char c = text_[position_++];
        if (c == '"')
            return true;
        if (c == '\\') {
            if (position_ >= text_.size())
                return false;
            c = text_[position_++];
        }
        out += c;
    }
    return false;
}

bool http_authenticate::lws() {
    while (current() == ' ' || current() == '\t' || current() == '\r') {
        if (current() == '\r') {
            if (position_ + 1 >= text_.size() || text_[position_ + 1] != '\n')
                return false;
            position_ += 2;
        }
        while (current() == ' ' || current() == '\t')
            ++position_;
    }
    return true;
}

bool http_authenticate::parse() {
    if (!token(scheme_))
        return false;
    while (current() == ' ')
        ++position_;
    for (bool first = true;; first = false) {
        if (!first) {
            if (!lws() || current() != ',')
                return false;
            ++position_;
        }
        std::string name, value;
        if (!lws() || !token(name) || current() != '=')
            return false;
        ++position_;
        if (current() == '"' ? !quoted(value) : !token(value))
            return false;
        parameters_[name] = value;
        if (position_ >= text_.size())
            break;
    }
    if (scheme_ == "Digest" && !parameter("qop").empty())
        return parse_qop(parameter("qop"));
    return true;
}

bool http_authenticate::parse_qop(const std::string& list) {
    text_ = list;
    position_ = 0;
    std::string t;
    if (!lws() || !token(t))
        return false;
    quality_options_.insert(t);
    while (position_ < text_.size()) {
        if (!lws() || current() != ',')
            return false;
        ++position_;
        if (!lws() || !token(t))
            return false;
        quality_options_.insert(t);
    }
    return true;
}

void http_authorization::set_challenge(boost::shared_ptr<http_authenticate> challenge) {
    const std::string old_nonce = challenge_ ? challenge_->nonce() : std::string();
    if (old_nonce != challenge->nonce())
        nonce_count_ = 0;
    challenge_ = std::move(challenge);
    quality_ = challenge_->has_qop("auth")       ? "auth"
               : challenge_->has_qop("auth-int") ? "auth-int"
                                                 : "";
    if (!quality_.empty()) {
        // Unpredictable enough for a client nonce and unique per challenge.
        unsigned char random[16];
        std::string seed =
            boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
        if (FILE* f = std::fopen("/dev/urandom", "rb")) {
            if (std::fread(random, 1, sizeof random, f) == sizeof random)
                seed.append(reinterpret_cast<char*>(random), sizeof random);
            std::fclose(f);
        }
        client_nonce_ = md5_hex(seed);
    }
}

std::string http_authorization::value(const std::string& user, const std::string& password,
                                      const std::string& method, const std::string& uri,
                                      const std::string& body) {
    user_ = user;
    password_ = password;
    method_ = method;
    uri_ = uri;
    body_ = body;
    ++nonce_count_;
    if (!challenge_ || !challenge_->is_digest())
        return "Basic " + util::base64_encode(user + ":" + password);
    const auto& c = *challenge_;
    std::string a1;
    if (c.algorithm().empty() || c.algorithm() == "MD5")
        a1 = user + ":" + c.realm() + ":" + password;
    else if (c.algorithm() == "MD5-sess")
        a1 = md5_hex(user + ":" + c.realm() + ":" + password) + ":" + c.nonce() + ":" +
             client_nonce_;
    const std::string a2 =
        quality_ == "auth-int" ? method + ":" + uri + ":" + md5_hex(body) : method + ":" + uri;
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", nonce_count_);
    const std::string response = quality_.empty()
                                     ? md5_hex(md5_hex(a1) + ":" + c.nonce() + ":" + md5_hex(a2))
                                     : md5_hex(md5_hex(a1) + ":" + c.nonce() + ":" + nc + ":" +
                                               client_nonce_ + ":" + quality_ + ":" + md5_hex(a2));
    auto q = [](const std::string& v) {
        std::string r = "\"";
        for (char ch : v) {
            if (ch == '"')
                r += '\\';
            r += ch;
        }
        return r + "\"";
    };
    std::string out = "Digest username=" + q(user) + ", realm=" + q(c.realm()) +
                      ", nonce=" + q(c.nonce()) + ", uri=" + q(uri) + ", response=" + q(response);
    if (!c.algorithm().empty())
        out += ", algorithm=" + q(c.algorithm());
    if (!quality_.empty())
        out += ", cnonce=" + q(client_nonce_);
    if (!c.opaque().empty())
        out += ", opaque=" + q(c.opaque());
    if (!quality_.empty())
        out += ", qop=" + q(quality_) + ", nc=" + nc;
    return out;
}

// ---------------------------------------------------------------- SOCKS handshakes

socks4_connection::socks4_connection(tcp::socket& socket, std::uint16_t port, std::string address)
    : socket_(socket), port_(port), address_(std::move(address)) {}

void socks4_connection::start(boost::function<void(const error_code&)> completion,
                              boost::shared_ptr<socks4_connection> self) {
    completion_ = std::move(completion);
    if (address_.size() != 4) {
        auto c = completion_;
        asio::post(socket_.get_executor(), [c] { c(system_code(errc::host_unreachable)); });
        return;
    }
    send_request(self);
}

void socks4_connection::send_request(boost::shared_ptr<socks4_connection> self) {
    request_ = std::string("\x04\x01", 2) + char(port_ >> 8) + char(port_ & 0xFF) + address_ +
               std::string(1, '\0');
    asio::async_write(socket_, asio::buffer(request_), [self](const error_code&, std::size_t) {});
    read(self);
}

void socks4_connection::read(boost::shared_ptr<socks4_connection> self) {
    socket_.async_read_some(asio::buffer(buffer_), [self](const error_code& ec, std::size_t n) {
        if (ec) {
            auto c = self->completion_;
            asio::post(self->socket_.get_executor(), [c, ec] { c(ec); });
            return;
        }
        self->reply_.append(self->buffer_, n);
        if (self->reply_.size() < 8) {
            self->read(self);
            return;
        }
        const error_code result = static_cast<unsigned char>(self->reply_[1]) == 0x5A
                                      ? error_code()
                                      : system_code(errc::interrupted);
        auto c = self->completion_;
        asio::post(self->socket_.get_executor(), [c, result] { c(result); });
    });
}

socks5_connection::socks5_connection(tcp::socket& socket, std::string host, std::uint16_t port,
                                     std::string address, bool authenticate, std::string user,
                                     std::string password)
    : socket_(socket), host_(std::move(host)), port_(port), address_(std::move(address)),
      authenticate_(authenticate), user_(std::move(user)), password_(std::move(password)) {}

void socks5_connection::start(boost::function<void(const error_code&)> completion,
                              boost::shared_ptr<socks5_connection> self) {
    completion_ = std::move(completion);
    // Fields with one-byte lengths cannot carry longer texts.
    if (user_.size() > 255 || password_.size() > 255 ||
        (address_.empty() && (host_.empty() || host_.size() > 255))) {
        done(system_code(errc::invalid_argument));
        return;
    }
    send(method,
         authenticate_ ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3), self);
}

void socks5_connection::done(const error_code& ec) {
    auto c = completion_;
    asio::post(socket_.get_executor(), [c, ec] { c(ec); });
}

void socks5_connection::send(step s, std::string message,
                             boost::shared_ptr<socks5_connection> self) {
    request_ = std::move(message);
    asio::async_write(socket_, asio::buffer(request_), [self](const error_code&, std::size_t) {});
    read(s, self);
}

void socks5_connection::read(step s, boost::shared_ptr<socks5_connection> self) {
    socket_.async_read_some(asio::buffer(buffer_), [self, s](const error_code& ec, std::size_t n) {
        if (ec) {
            self->done(ec);
            return;
        }
        self->replies_[s].append(self->buffer_, n);
        self->on_reply(s, self->replies_[s], self);
    });
}

void socks5_connection::on_reply(step s, const std::string& r,
                                 boost::shared_ptr<socks5_connection> self) {
    if (s == connect) {
        handle_connect_reply(r, self);
        return;
    }
    if (r.size() < 2) {
        read(s, self);
        return;
    }
    const unsigned char code = static_cast<unsigned char>(r[1]);
    if (s == method) {
        // A server that asks for username/password gets it even when the
        // greeting did not offer it: it carries what we hold, empty or not.
        if (code == 0x02)
            send_authentication(self);
        else if (code == 0x00)
            send_connect(self);
        else
            done(system_code(errc::not_connected));
        return;
    }
    if (code != 0x00) {
        done(system_code(errc::not_connected));
        return;
    }
    send_connect(self);
}

void socks5_connection::send_authentication(boost::shared_ptr<socks5_connection> self) {
    send(authentication,
         std::string(1, '\x01') + char(user_.size()) + user_ + char(password_.size()) + password_,
         self);
}

void socks5_connection::send_connect(boost::shared_ptr<socks5_connection> self) {
    std::string req("\x05\x01\x00", 3);
    if (address_.size() == 4)
        req += '\x01' + address_;
    else if (address_.size() == 16)
        req += '\x04' + address_;
    else
        req += std::string(1, '\x03') + char(host_.size()) + host_;
    req += char(port_ >> 8);
    req += char(port_ & 0xFF);
    send(connect, req, self);
}

void socks5_connection::handle_connect_reply(const std::string& r,
                                             boost::shared_ptr<socks5_connection> self) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(r[i]); };
    if (r.size() < 10) {
        read(connect, self);
        return;
    }
    unsigned code = byte(1);
    if (byte(3) == 0x04 && r.size() < 22) {
        read(connect, self);
        return;
    }
    if (byte(3) == 0x03 && r.size() < std::size_t(byte(4)) + 7) {
        read(connect, self);
        return;
    }
    if (byte(3) != 0x01 && byte(3) != 0x03 && byte(3) != 0x04)
        code = 0xFF;
    done(code == 0 ? error_code() : system_code(errc::connection_aborted));
}

// ---------------------------------------------------------------- CONNECT tunnel

boost::mutex& http_connect_proxy_impl::kind_mutex() {
    // Never destroyed: a proxy held by an object that goes at process exit
    // (a core kept in a function-local static) still locks it.
    static boost::mutex* const m = new boost::mutex;
    return *m;
}

http_connect_proxy_impl::~http_connect_proxy_impl() {
    boost::shared_ptr<connection> gone;
    boost::mutex::scoped_lock lock(kind_mutex());
    gone.swap(attempt_);
    gone.reset();
}

void http_connect_proxy_impl::start(tcp::socket& socket, boost::shared_ptr<target> t) {
    boost::mutex::scoped_lock lock(kind_mutex());
    attempt_ = boost::make_shared<connection>(connection{&socket, {}});
    attempt_ref a = attempt_;
    attempt_->direct.async_connect(
        socket, proxy_host_, proxy_port_, t->scheme,
        [this, a, t](const error_code& ec) { handle_connect(ec, a, t, {}); });
}

void http_connect_proxy_impl::drop(const boost::shared_ptr<connection>& a) {
    if (attempt_ == a)
        attempt_.reset();
}

boost::shared_ptr<http_connect_proxy_impl::connection>
http_connect_proxy_impl::live_attempt(const error_code& ec, const attempt_ref& wa,
                                      const boost::shared_ptr<target>& t) {
    auto a = wa.lock();
    if (!a) {
        post_outcome(t, system_code(errc::operation_canceled));
        return {};
    }
    if (ec) {
        drop(a);
        post_outcome(t, ec);
        return {};
    }
    return a;
}

void http_connect_proxy_impl::store(const target& t) {
    tunnel_host_ = t.host;
    tunnel_port_ = t.port;
    tunnel_scheme_ = t.scheme;
}

void http_connect_proxy_impl::handle_connect(const error_code& ec, attempt_ref wa,
                                             boost::shared_ptr<target> t,
                                             boost::shared_ptr<http_authorization> auth) {
    boost::mutex::scoped_lock lock(kind_mutex());
    auto a = live_attempt(ec, wa, t);
    if (!a)
        return;
    if (t->scheme == "http") {
        store(*t);
        post_outcome(t, {});
        return;
    }
    const std::string target_text = authority_host(t->host) + ":" + std::to_string(t->port);
    std::map<std::string, std::string> headers;
    if (auth)
        headers["Proxy-Authorization"] = auth->value(user_, password_, "CONNECT", target_text, "");
    if (check_header_fields(headers) || has_line_break(target_text) ||
        target_text.find_first_of(" \t") != std::string::npos) {
        drop(a);
        post_outcome(t, system_code(errc::invalid_argument));
        return;
    }
    std::string head;
    make_request_head(head, "CONNECT", target_text, target_text, headers);
    auto link = boost::make_shared<http_socket<tcp::socket&>>(*a->socket);
    link->async_request(head, [this, wa, t, link, auth](const error_code& e) {
        handle_write(e, wa, t, link, auth);
    });
}

void http_connect_proxy_impl::handle_write(const error_code& ec, attempt_ref wa,
                                           boost::shared_ptr<target> t, http_link link,
                                           boost::shared_ptr<http_authorization> auth) {
    boost::mutex::scoped_lock lock(kind_mutex());
    auto a = live_attempt(ec, wa, t);
    if (!a)
        return;
    auto headers = boost::make_shared<header_list>();
    link->async_read_response(
        headers.get(), [this, wa, t, link, headers, auth](const error_code& e, std::int64_t s) {
            handle_response(e, s, wa, t, link, headers, auth);
        });
}

void http_connect_proxy_impl::handle_response(const error_code& ec, std::int64_t status,
                                              attempt_ref wa, boost::shared_ptr<target> t,
                                              http_link /*link*/,
                                              boost::shared_ptr<header_list> headers,
                                              boost::shared_ptr<http_authorization> auth) {
    boost::mutex::scoped_lock lock(kind_mutex());
    auto a = live_attempt(ec, wa, t);
    if (!a)
        return;
    if (status == 200) {
        // Bytes after the head stay in the link's buffer and go with it.
        store(*t);
        drop(a);
        post_outcome(t, {});
        return;
    }
    if (status == 407 && authenticate_ && !auth) {
        // Answer the strongest challenge we can: Digest before Basic, and
        // never send credentials to a scheme we do not speak.
        boost::shared_ptr<http_authenticate> chosen;
        for (auto& [name, value] : *headers) {
            if (!header_name_equals(name, "Proxy-Authenticate"))
                continue;
            auto c = boost::make_shared<http_authenticate>(value);
            if (!c->valid() || !(c->is_digest() || c->is_basic()))
                continue;
            if (!chosen || (c->is_digest() && !chosen->is_digest()))
                chosen = c;
        }
        if (!chosen || attempt_ != a) {
            drop(a);
            post_outcome(t, system_code(errc::not_connected));
            return;
        }
        auto next = boost::make_shared<http_authorization>();
        next->set_challenge(chosen);
        error_code ignored;
        a->socket->close(ignored);
        a->direct.async_connect(
            *a->socket, proxy_host_, proxy_port_, t->scheme,
            [this, wa, t, next](const error_code& e) { handle_connect(e, wa, t, next); });
        return;
    }
    drop(a);
    post_outcome(t, system_code(errc::not_connected));
}

request_form http_connect_proxy_impl::form_for(const std::string& scheme) const {
    return proxy_form(scheme, authenticate_, user_, password_);
}

// ---------------------------------------------------------------- forward proxy

boost::mutex& http_proxy_impl::kind_mutex() {
    // Never destroyed: a proxy held by an object that goes at process exit
    // (a core kept in a function-local static) still locks it.
    static boost::mutex* const m = new boost::mutex;
    return *m;
}

http_proxy_impl::~http_proxy_impl() {
    boost::shared_ptr<connection> gone;
    boost::mutex::scoped_lock lock(kind_mutex());
    gone.swap(attempt_);
    gone.reset();
}

void http_proxy_impl::start(tcp::socket& socket, const std::string& scheme,
                            boost::shared_ptr<connection_handler> handler) {
    boost::mutex::scoped_lock lock(kind_mutex());
    attempt_ = boost::make_shared<connection>(connection{&socket, {}});
    boost::weak_ptr<connection> a = attempt_;
    attempt_->direct.async_connect(
        socket, host_, port_, scheme,
        [this, a, handler](const error_code& ec) { handle_connect(ec, a, handler); });
}

void http_proxy_impl::handle_connect(const error_code& ec, boost::weak_ptr<connection> wa,
                                     boost::shared_ptr<connection_handler> handler) {
    boost::mutex::scoped_lock lock(kind_mutex());
    auto a = wa.lock();
    if (!a) {
        post_outcome(handler, asio::error::operation_aborted);
        return;
    }
    if (attempt_ == a)
        attempt_.reset();
    post_outcome(handler, ec);
}

// ---------------------------------------------------------------- SOCKS

boost::mutex& http_socks_proxy::kind_mutex() {
    // Never destroyed: a proxy held by an object that goes at process exit
    // (a core kept in a function-local static) still locks it.
    static boost::mutex* const m = new boost::mutex;
    return *m;
}

http_socks_proxy::~http_socks_proxy() {
    boost::shared_ptr<connection> gone;
    boost::mutex::scoped_lock lock(kind_mutex());
    gone.swap(attempt_);
    if (resolver_)
        resolver_->cancel();
    gone.reset();
}

void http_socks_proxy::start(tcp::socket& socket, boost::shared_ptr<handler> h) {
    target_host_ = h->host;
    target_port_ = h->port;
    target_scheme_ = h->scheme;
    boost::mutex::scoped_lock lock(kind_mutex());
    attempt_ = boost::make_shared<connection>(connection{&socket, {}});
    resolver_ = boost::make_shared<tcp::resolver>(socket.get_executor());
    attempt_ref wa = attempt_;
    boost::weak_ptr<tcp::resolver> wr = resolver_;
    resolver_->async_resolve(
        h->host, std::to_string(h->port), tcp::resolver::address_configured,
        [this, wa, wr, h](const error_code& ec, tcp::resolver::results_type results) {
            boost::mutex::scoped_lock l(kind_mutex());
            auto a = wa.lock();
            auto r = wr.lock();
            if (!a || !r) {
                post_outcome(h, asio::error::operation_aborted);
                return;
            }
            resolver_.reset();
            auto set = boost::make_shared<endpoint_set>();
            for (const auto& e : results)
                set->insert(e.endpoint());
            if (set->empty()) {
                if (attempt_ == a)
                    attempt_.reset();
                post_outcome(h, ec ? ec : error_code(asio::error::host_not_found));
                return;
            }
            next_address(a, set, h);
        });
}

void http_socks_proxy::next_address(const boost::shared_ptr<connection>& a,
                                    const boost::shared_ptr<endpoint_set>& set,
                                    const boost::shared_ptr<handler>& h) {
    const tcp::endpoint ep = *set->begin();
    set->erase(set->begin());
    const auto address = ep.address();
    if (address.is_v4()) {
        auto b = address.to_v4().to_bytes();
        h->address.assign(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        auto b = address.to_v6().to_bytes();
        h->address.assign(reinterpret_cast<const char*>(b.data()), b.size());
    }
    h->host = address.to_string();
    attempt_ref wa = a;
    a->direct.async_connect(
        *a->socket, server_host_, server_port_, h->scheme,
        [this, set, wa, h](const error_code& ec) { handle_step(ec, false, set, wa, h); });
}

void http_socks_proxy::handle_step(const error_code& ec, bool handshake_done,
                                   boost::shared_ptr<endpoint_set> set, attempt_ref wa,
                                   boost::shared_ptr<handler> h) {
    boost::mutex::scoped_lock lock(kind_mutex());
    auto a = wa.lock();
    if (!a) {
        post_outcome(h, asio::error::operation_aborted);
        return;
    }
    if (ec) {
        if (!set->empty()) {
            next_address(a, set, h);
            return;
        }
        if (attempt_ == a)
            attempt_.reset();
        post_outcome(h, ec);
        return;
    }
    if (handshake_done) {
        post_outcome(h, {});
        return;
    }
    auto next = [this, set, wa, h](const error_code& e) { handle_step(e, true, set, wa, h); };
    if (version_ == 5) {
        auto c = boost::make_shared<socks5_connection>(*a->socket, h->host, h->port, h->address,
                                                       authenticate_, user_, password_);
        c->start(next, c);
    } else {
        auto c = boost::make_shared<socks4_connection>(*a->socket, h->port, h->address);
        c->start(next, c);
    }
}

// ---------------------------------------------------------------- policy rule

http_connection make_proxy_connection(const std::string& kind, const std::string& host,
                                      std::uint16_t port, const std::string* user,
                                      const std::string* password) {
    const bool authenticate = user && password;
    const std::string u = user ? *user : std::string();
    const std::string p = password ? *password : std::string();
    const std::string k = upper(kind);
    if (k == "CONNECT" || k == "HTTPS") {
        basic_http_proxy<http_connect_proxy_impl> r;
        r.set(host, port, authenticate, u, p);
        return http_connection(r);
    }
    if (k == "HTTP") {
        // Only where the connection goes: no credentials for this kind.
        basic_http_proxy<http_proxy_impl> r;
        r.set(host, port);
        return http_connection(r);
    }
    if (k == "SOCKS5" || k == "SOCKS4") {
        http_socks_proxy r(k == "SOCKS5" ? 5 : 4);
        r.set(host, port, authenticate, u, p);
        return http_connection(r);
    }
    return http_connection();
}

} // namespace velbox::core::http
