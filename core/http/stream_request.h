// Runs exchanges on one pooled http_request: head, body out from an input
// stream, head in, body in to an output stream, in passes of 16384 bytes.
#pragma once

#include "core/http/http_body.h"
#include "core/http/http_request.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <istream>
#include <ostream>

namespace velbox::core::detail {

class stream_request {
public:
    using completion = boost::function<void(const boost::system::error_code&)>;
    using response_completion =
        boost::function<void(const boost::system::error_code&, std::int64_t)>;
    using request_ptr = boost::shared_ptr<http::http_request>;

    struct implementation;

    stream_request(boost::asio::io_service& io, request_ptr request);

    void reset(request_ptr request);
    request_ptr get_request() const;
    void close();

    void async_request(const std::string& method, const std::string& url,
                       const http::header_map& headers, completion handler,
                       const http::http_connection& connection,
                       const http::tls_setup_function& tls_setup);
    void async_read_response(http::header_map* headers, response_completion handler);
    // --- uploads ---
    // The same, but an interim 100 reply comes back to the caller (a request
    // that asked "Expect: 100-continue" sends its body only after it).
    void async_read_first_response(http::header_map* headers, response_completion handler);
    // --- end of uploads ---
    // The caller's streams and map must live until the completion.
    void async_write(std::istream& body, completion handler);
    void async_read(std::ostream& body, completion handler);

    // Called after every receive of a body read and every send of a body
    // write: the transfer moves.
    void set_activity_handler(boost::function<void()> handler);
    // The framing of the last response head.
    http::body_length body() const;

    static constexpr std::uint64_t buffer_size = 16384;
    // Buffers a body read fills in one pass: over TLS each receive brings
    // one record of at most one buffer, and a pass over all of them spares
    // the set-up of a new pass for every record. A quarter mebibyte a pass:
    // each new pass is a trip through the I/O service (a poll of the reactor
    // and often a wake-up), and with 64 KiB those trips cost a download
    // about a tenth of its time; more than this gained nothing.
    static constexpr std::size_t read_buffers = 16;
    // The most one receive of a body read asks for. A plain socket's receive
    // fills what it is given, and receives larger than this made a plain GET
    // slower; over TLS a receive brings one record whatever it may take.
    static constexpr std::size_t largest_receive = 4 * buffer_size;
    // Passes of a body write (one buffer each) sent at once. Each send that
    // the socket cannot take whole waits for the reactor, whose completion
    // may wake another thread of the service: a quarter mebibyte a send
    // keeps those trips rare.
    static constexpr std::size_t write_buffers = 16;

private:
    boost::asio::io_service& io_;
    boost::shared_ptr<implementation> impl_;
};

} // namespace velbox::core::detail
