// The websocket library's client, built as C++17 (the library's headers do
// not build as C++20 with GCC 12); nothing of it leaves this file.
#include "core/push/websocket_client.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace velbox::websock::detail {

namespace {

using client_type = websocketpp::client<websocketpp::config::asio_tls_client>;

} // namespace

struct websocket_client::state {
    websocket_events events;
    client_type client;
    // The reason the last connection's TLS stream could not be prepared.
    boost::system::error_code setup_error;

    // The close code the server sent on the handle's connection, 0 when it
    // sent none or the connection is gone. 1005 and 1006 stand for "no code"
    // and "no close frame": a peer never sends them.
    int sent_close_code(websocketpp::connection_hdl h) {
        websocketpp::lib::error_code ec;
        auto con = client.get_con_from_hdl(h, ec);
        if (ec || !con)
            return 0;
        const auto code = con->get_remote_close_code();
        if (code == websocketpp::close::status::no_status ||
            code == websocketpp::close::status::abnormal_close)
            return 0;
        return code;
    }
};

websocket_client::websocket_client(websocket_events events) : state_(std::make_unique<state>()) {
    state* s = state_.get();
    s->events = std::move(events);
    s->client.clear_access_channels(websocketpp::log::alevel::all);
    s->client.clear_error_channels(websocketpp::log::elevel::all);
    s->client.init_asio();
    s->client.set_tls_init_handler(
        [s](websocketpp::connection_hdl) -> std::shared_ptr<boost::asio::ssl::context> {
            try {
                return s->events.tls_context ? s->events.tls_context() : nullptr;
            } catch (const boost::system::system_error& e) {
                s->setup_error = e.code();
                return nullptr;
            }
        });
    s->client.set_socket_init_handler([s](websocketpp::connection_hdl, websocket_tls_stream& tls) {
        try {
            if (s->events.tls_stream)
                s->events.tls_stream(tls);
        } catch (const boost::system::system_error& e) {
            s->setup_error = e.code() ? e.code()
                                      : make_error_code(boost::system::errc::invalid_argument);
        }
    });
    s->client.set_open_handler([s](websocketpp::connection_hdl) {
        if (s->events.open)
            s->events.open();
    });
    s->client.set_message_handler([s](websocketpp::connection_hdl, client_type::message_ptr m) {
        if (s->events.message)
            s->events.message(m->get_payload());
    });
    s->client.set_fail_handler([s](websocketpp::connection_hdl h) {
        if (s->events.fail)
            s->events.fail(s->sent_close_code(h));
    });
    s->client.set_close_handler([s](websocketpp::connection_hdl h) {
        if (s->events.close)
            s->events.close(s->sent_close_code(h));
    });
}

websocket_client::~websocket_client() = default;

bool websocket_client::connect(const std::string& url, const std::optional<websocket_proxy>& proxy) {
    state* s = state_.get();
    s->setup_error.clear();
    websocketpp::lib::error_code ec;
    client_type::connection_ptr con = s->client.get_connection(url, ec);
    if (ec || !con)
        return false;
    if (proxy) {
        con->set_proxy(proxy->url, ec);
        if (!ec && !proxy->user.empty())
            con->set_proxy_basic_auth(proxy->user, proxy->password, ec);
        if (!ec && proxy->timeout_ms != 0)
            con->set_proxy_timeout(static_cast<long>(proxy->timeout_ms), ec);
        if (ec)
            return false;
    }
    if (s->setup_error) {
        // The stream would not carry the owner's checks: the attempt fails
        // as a failed connection does, on the client's thread.
        s->client.get_io_service().post([s] {
            if (s->events.fail)
                s->events.fail(0);
        });
        return true;
    }
    s->client.connect(con);
    return true;
}

bool websocket_client::run() {
    try {
        state_->client.run();
        return true;
    } catch (...) {
        return false;
    }
}

void websocket_client::stop() { state_->client.get_io_service().stop(); }

boost::asio::io_service& websocket_client::io_service() { return state_->client.get_io_service(); }

} // namespace velbox::websock::detail
