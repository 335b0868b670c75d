#include "core/http/http_connection.h"

#include <boost/make_shared.hpp>

#include <locale>
#include <sstream>

namespace velbox::core::http {

namespace asio = boost::asio;
using boost::system::error_code;

http_connection::http_connection()
    : object_(std::make_unique<
              http_connection_impl::connection_type<basic_http_connection<http_direct_impl>>>(
          basic_http_connection<http_direct_impl>())) {}

boost::mutex& http_direct_impl::kind_mutex() {
    // Never destroyed: a connection may still go away on a pool thread while
    // the process exits.
    static boost::mutex* m = new boost::mutex;
    return *m;
}

http_direct_impl::~http_direct_impl() {
    boost::mutex::scoped_lock lock(kind_mutex());
    if (resolver_)
        resolver_->cancel();
    resolver_.reset();
    socket_.reset();
}

void http_direct_impl::start(tcp::socket& socket, const std::string& host, std::uint16_t port,
                             boost::shared_ptr<connection_handler> handler) {
    boost::mutex::scoped_lock lock(kind_mutex());
    resolver_ = boost::make_shared<tcp::resolver>(socket.get_executor());
    std::ostringstream service;
    service.imbue(std::locale::classic());
    service << port;
    socket_ = boost::make_shared<socket_reference>(socket_reference{&socket});
    boost::weak_ptr<tcp::resolver> wr = resolver_;
    boost::weak_ptr<socket_reference> ws = socket_;
    resolver_->async_resolve(
        host, service.str(), tcp::resolver::address_configured,
        [this, wr, ws, handler](const error_code& ec, tcp::resolver::results_type r) {
            handle_resolve(ec, r, wr, ws, handler);
        });
}

void http_direct_impl::handle_resolve(const error_code& ec,
                                      const tcp::resolver::results_type& results,
                                      boost::weak_ptr<tcp::resolver> wr,
                                      boost::weak_ptr<socket_reference> ws,
                                      boost::shared_ptr<connection_handler> handler) {
    boost::mutex::scoped_lock lock(kind_mutex());
    auto resolver = wr.lock();
    auto ref = ws.lock();
    if (!resolver || !ref) {
        post_call(handler, asio::error::operation_aborted);
        return;
    }
    resolver_.reset();
    auto set = boost::make_shared<endpoint_set>();
    for (const auto& entry : results)
        set->insert(entry.endpoint());
    if (set->empty()) {
        socket_.reset();
        post_call(handler, ec ? ec : error_code(asio::error::host_not_found));
        return;
    }
    connect_first(ref, set, handler);
}

void http_direct_impl::connect_first(const boost::shared_ptr<socket_reference>& ref,
                                     const boost::shared_ptr<endpoint_set>& set,
                                     const boost::shared_ptr<connection_handler>& handler) {
    try {
        tcp::socket& s = *ref->socket;
        error_code ignored;
        if (s.is_open())
            s.close(ignored);
        const tcp::endpoint ep = *set->begin();
        s.open(ep.protocol(), ignored);
        s.set_option(tcp::no_delay(true), ignored);
        boost::weak_ptr<socket_reference> ws = ref;
        s.async_connect(ep, [this, set, ws, handler](const error_code& ec) {
            handle_connect(ec, set, ws, handler);
        });
    } catch (const boost::system::system_error& e) {
        post_call(handler, e.code());
    }
}

void http_direct_impl::handle_connect(const error_code& ec, boost::shared_ptr<endpoint_set> set,
                                      boost::weak_ptr<socket_reference> ws,
                                      boost::shared_ptr<connection_handler> handler) {
    boost::mutex::scoped_lock lock(kind_mutex());
    auto ref = ws.lock();
    if (!ref) {
        post_call(handler, asio::error::operation_aborted);
        return;
    }
    if (ec) {
        set->erase(set->begin());
        if (!set->empty()) {
            connect_first(ref, set, handler);
            return;
        }
        socket_.reset();
        post_call(handler, ec);
        return;
    }
    socket_.reset();
    host_ = handler->host;
    port_ = handler->port;
    post_call(handler, error_code());
}

} // namespace velbox::core::http
