// One secure websocket client connection on an I/O service of its own: the
// websocket library stays behind this header (it builds only as C++17), so
// the rest of the channel sees a connection, its events and its I/O service.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velbox::websock::detail {

using websocket_tls_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Called on the thread that runs the client, each at most as the library
// reports it. The close codes are those the server sent; 0 when it sent none.
struct websocket_events {
    // The TLS context of the connection; null fails it.
    std::function<std::shared_ptr<boost::asio::ssl::context>()> tls_context;
    // Prepares the TLS stream before its handshake; a boost::system::system_error
    // fails the connection.
    std::function<void(websocket_tls_stream&)> tls_stream;
    std::function<void()> open;
    std::function<void(const std::string& payload)> message;
    std::function<void(int remote_close_code)> fail;
    std::function<void(int remote_close_code)> close;
};

struct websocket_proxy {
    std::string url; // "http://host[:port]"
    std::string user, password;
    std::int64_t timeout_ms = 0; // 0: the library's own
};

class websocket_client {
public:
    explicit websocket_client(websocket_events events);
    ~websocket_client();
    websocket_client(const websocket_client&) = delete;
    websocket_client& operator=(const websocket_client&) = delete;

    // Creates the connection to the URL and starts it; false when the library
    // takes no such URL or cannot create the connection. A TLS
    // stream that cannot be prepared fails the connection (the fail event
    // follows on the client's thread).
    bool connect(const std::string& url, const std::optional<websocket_proxy>& proxy);
    // Runs the client's I/O service until it has no more work or is stopped;
    // false when an error escaped a handler and ended the run.
    bool run();
    // Stops the I/O service; safe from any thread.
    void stop();
    // The client's own I/O service, which run() runs: the connection's
    // timers live on it.
    boost::asio::io_service& io_service();

private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace velbox::websock::detail
