#include "core/http/stream_request.h"

#include <boost/asio/post.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velbox::core::detail {

namespace asio = boost::asio;
namespace errc = boost::system::errc;
using boost::system::error_code;

namespace {

// A step posted by a handler that returns right after posting it.
template <class Function>
void post_continued(asio::io_service& io, Function function) {
    io.post(http::continuation<Function>{std::move(function)});
}

} // namespace

struct stream_request::implementation : boost::enable_shared_from_this<implementation> {
    explicit implementation(request_ptr r) : request(std::move(r)) {}

    request_ptr request;
    std::string method;
    http::body_length body;
    boost::function<void()> activity;

    // A body read fills several buffers in one pass: the pass is started
    // once for all of them, and one receive call takes as many of them as
    // the connection holds, instead of one start (and one trip through the
    // I/O service) for every buffer. A counted body gets no more buffers than it
    // fills, so that a short reply costs one buffer as before.
    struct read_state {
        explicit read_state(const http::body_length& body)
            : buffers(buffers_for(body), std::vector<char>(buffer_size)) {
            for (auto& b : buffers)
                parts.push_back(asio::buffer(b));
        }
        static std::size_t buffers_for(const http::body_length& body) {
            if (body.kind != http::body_length::counted)
                return read_buffers;
            return std::size_t(std::clamp<std::uint64_t>(
                (body.count + buffer_size - 1) / buffer_size, 1, read_buffers));
        }

        std::vector<std::vector<char>> buffers;
        http::read_parts parts;
        std::size_t consumed = 0; // over the buffers in order
        std::ostream* out = nullptr;
        error_code sink_error;
        std::unique_ptr<http::body_decoder> decoder;
        bool surplus = false; // bytes received after the end of the body

        std::size_t capacity() const { return buffers.size() * buffer_size; }
        void feed(std::size_t n) {
            while (consumed < n && !decoder->complete()) {
                const std::size_t index = consumed / buffer_size;
                const std::size_t at = consumed % buffer_size;
                const std::size_t took =
                    decoder->write(buffers[index].data() + at,
                                   std::min<std::size_t>(n - consumed, buffer_size - at));
                if (took == 0)
                    break;
                consumed += took;
            }
        }
        error_code error() const { return sink_error ? sink_error : decoder->error(); }
    };

    // A body write reads the caller's stream in passes of one buffer each,
    // into up to write_buffers buffers laid end to end, and sends them with
    // one write: one send call (and one trip through the I/O service) for
    // every write_buffers passes instead of one for each. Only the stream's
    // last read comes short, so the bytes read lie in one stretch. The buffers are added
    // only while passes come back full, so a short body costs one buffer.
    struct write_state {
        std::vector<char> buffer = std::vector<char>(buffer_size);
        std::size_t pending = 0;
        std::istream* in = nullptr;
        // A failure of the caller's stream, reported once the passes read
        // before it have gone out, as they would have one by one.
        error_code failure;
        bool corked = false;
    };

    // Reads heads until the final one: every interim 1xx reply is skipped,
    // since the final head follows on the same connection; 101 ends the
    // exchange as it is (the connection speaks another protocol after it).
    void read_final_head(http::header_map* headers, response_completion handler) {
        auto self = shared_from_this();
        request->async_read_response(
            headers, [self, headers, handler](const error_code& ec, std::int64_t status) {
                if (!ec && status >= 100 && status < 200 && status != 101) {
                    headers->clear();
                    self->read_final_head(headers, handler);
                    return;
                }
                self->body = ec ? http::body_length()
                                : http::response_body_length(*headers, status, self->method);
                handler(ec, status);
            });
    }

    // --- uploads ---
    void read_first_head(http::header_map* headers, response_completion handler) {
        auto self = shared_from_this();
        request->async_read_response(
            headers, [self, headers, handler](const error_code& ec, std::int64_t status) {
                if (!ec && status > 100 && status < 200 && status != 101) {
                    headers->clear();
                    self->read_first_head(headers, handler);
                    return;
                }
                self->body = ec || status == 100
                                 ? http::body_length()
                                 : http::response_body_length(*headers, status, self->method);
                handler(ec, status);
            });
    }
    // --- end of uploads ---

    void next_read(const boost::shared_ptr<read_state>& st, const completion& done) {
        auto self = shared_from_this();
        request->async_read(
            st->parts,
            [self, st](const error_code& ec, std::uint64_t n) -> std::uint64_t {
                if (ec || st->decoder->complete())
                    return 0;
                const std::size_t before = st->consumed;
                st->feed(static_cast<std::size_t>(n));
                // The bytes go on into the caller's stream as they come. A
                // pass ends once a buffer's worth is in, unless each receive
                // brings no more than a buffer (over TLS, one record each):
                // then it goes on while the room left takes another such
                // receive, so that its set-up is paid once for several
                // records. A plain socket, whose receives fill what they are
                // given (up to `largest_receive`), starts a new pass after a
                // receive of more than a buffer, as before. Each
                // buffer's worth that comes in still tells that the transfer
                // moves, as a pass of one buffer would; the end of the pass
                // tells it itself.
                const std::size_t last = st->consumed - before;
                const std::size_t room = st->capacity() - st->consumed;
                if (st->decoder->complete() ||
                    (st->consumed >= buffer_size && (last > buffer_size || room < last)))
                    return 0;
                if (self->activity && st->consumed / buffer_size != before / buffer_size)
                    self->activity();
                return std::min(room, largest_receive);
            },
            [self, st, done](const error_code& ec, std::uint64_t n) {
                self->on_body_read(ec, n, st, done);
            });
    }

    void on_body_read(error_code ec, std::uint64_t n, const boost::shared_ptr<read_state>& st,
                      const completion& done) {
        if (!ec) {
            st->feed(static_cast<std::size_t>(n));
            // Bytes after a complete body belong to no reply.
            if (st->decoder->complete() && st->consumed < n)
                st->surplus = true;
        }
        if (activity)
            activity();
        if (ec == asio::error::eof) {
            st->decoder->finish_at_end();
            ec = {};
        }
        if (!ec && !st->decoder->complete() && n == 0)
            ec = asio::error::eof; // the stream gave nothing and no error
        body.count = st->decoder->remaining();
        if (st->error()) {
            finish(st, done, st->error());
            return;
        }
        if (ec || st->decoder->complete()) {
            finish(st, done, ec);
            return;
        }
        st->consumed = 0;
        next_read(st, done);
    }

    void finish(const boost::shared_ptr<read_state>& st, const completion& done,
                const error_code& ec) {
        // The caller's stream is left as it is: the caller flushes or closes
        // it when the read has ended.
        // A body delimited by the end of the connection leaves nothing to
        // reuse; a server that sent more than its framing declared has broken
        // the exchange, and what it sent after the body must never be read
        // as the next reply.
        if (request && (body.kind == http::body_length::until_close || st->surplus ||
                        (st->decoder->complete() && request->has_unread_bytes())))
            request->close();
        body.kind = http::body_length::none;
        done(ec);
    }

    // Every end of a corked body write sends what the cork holds back.
    void end_body(const boost::shared_ptr<write_state>& st, const completion& done,
                  const error_code& ec) {
        if (st->corked)
            request->set_cork(false);
        done(ec);
    }

    void on_body_written(const error_code& ec, std::uint64_t written,
                         const boost::shared_ptr<write_state>& st, const completion& done) {
        if (ec) {
            end_body(st, done, ec);
            return;
        }
        if (written > 0 && activity)
            activity();
        if (st->failure) {
            end_body(st, done, st->failure);
            return;
        }
        const std::size_t w =
            static_cast<std::size_t>(std::min<std::uint64_t>(written, st->pending));
        std::memmove(st->buffer.data(), st->buffer.data() + w, st->pending - w);
        st->pending -= w;
        std::istream& in = *st->in;
        const auto mask = in.exceptions();
        try {
            in.exceptions(std::ios::badbit);
            // One pass per buffer, while the stream has more and a buffer
            // is free or can still be added.
            while (in.good()) {
                if (st->buffer.size() - st->pending < buffer_size) {
                    if (st->buffer.size() >= write_buffers * buffer_size)
                        break;
                    st->buffer.resize(st->buffer.size() + buffer_size);
                }
                in.read(st->buffer.data() + st->pending, static_cast<std::streamsize>(buffer_size));
                st->pending += static_cast<std::size_t>(in.gcount());
            }
            in.exceptions(mask);
        } catch (const boost::system::system_error& e) {
            in.exceptions(mask);
            st->failure = e.code();
        } catch (...) {
            in.clear();
            in.exceptions(mask);
            st->failure = asio::error::operation_aborted;
        }
        if (st->pending == 0) {
            end_body(st, done, st->failure);
            return;
        }
        // The passes are 16384 bytes; corked, the connection sends them in
        // full segments instead of one (partly filled) packet train per pass.
        // Set here, on its way to the socket's strand just ahead of the first
        // send, rather than from the caller's thread, where it would wake a
        // thread of its own. A body whose stream ended within this write goes
        // out in one send and needs no cork (nor the two calls that set and
        // clear it).
        if (!st->corked && in.good()) {
            request->set_cork(true);
            st->corked = true;
        }
        auto self = shared_from_this();
        request->async_write(st->buffer.data(), st->pending,
                             [self, st, done](const error_code& e, std::uint64_t n) {
                                 self->on_body_written(e, n, st, done);
                             });
    }
};

stream_request::stream_request(asio::io_service& io, request_ptr request)
    : io_(io), impl_(boost::make_shared<implementation>(std::move(request))) {}

void stream_request::reset(request_ptr request) {
    impl_ = boost::make_shared<implementation>(std::move(request));
}

stream_request::request_ptr stream_request::get_request() const {
    return impl_->request;
}

void stream_request::close() {
    if (impl_->request)
        impl_->request->close();
}

void stream_request::set_activity_handler(boost::function<void()> handler) {
    impl_->activity = std::move(handler);
}

http::body_length stream_request::body() const {
    return impl_->body;
}

void stream_request::async_request(const std::string& method, const std::string& url,
                                   const http::header_map& headers, completion handler,
                                   const http::http_connection& connection,
                                   const http::tls_setup_function& tls_setup) {
    if (!impl_->request) {
        asio::post(io_, [handler] { handler(http::system_code(errc::invalid_argument)); });
        return;
    }
    impl_->method = method;
    impl_->request->async_request(method, url, headers, std::move(handler), connection, tls_setup);
}

void stream_request::async_read_response(http::header_map* headers, response_completion handler) {
    if (!impl_->request) {
        asio::post(io_, [handler] { handler(http::system_code(errc::invalid_argument), 0); });
        return;
    }
    impl_->read_final_head(headers, std::move(handler));
}

// --- uploads ---
void stream_request::async_read_first_response(http::header_map* headers,
                                               response_completion handler) {
    if (!impl_->request) {
        asio::post(io_, [handler] { handler(http::system_code(errc::invalid_argument), 0); });
        return;
    }
    impl_->read_first_head(headers, std::move(handler));
}
// --- end of uploads ---

void stream_request::async_write(std::istream& body, completion handler) {
    if (!impl_->request) {
        asio::post(io_, [handler] { handler(http::system_code(errc::invalid_argument)); });
        return;
    }
    auto st = boost::make_shared<implementation::write_state>();
    st->in = &body;
    auto impl = impl_;
    post_continued(impl_->request->get_io_service(),
                   [impl, st, handler] { impl->on_body_written({}, 0, st, handler); });
}

void stream_request::async_read(std::ostream& body, completion handler) {
    if (!impl_->request) {
        asio::post(io_, [handler] { handler(http::system_code(errc::invalid_argument)); });
        return;
    }
    auto st = boost::make_shared<implementation::read_state>(impl_->body);
    st->out = &body;
    auto* state = st.get();
    st->decoder =
        std::make_unique<http::body_decoder>(impl_->body, [state](const char* d, std::size_t n) {
            try {
                state->out->write(d, static_cast<std::streamsize>(n));
                return !state->out->bad();
            } catch (const boost::system::system_error& e) {
                state->sink_error = e.code();
            } catch (...) {
                state->sink_error = boost::system::errc::make_error_code(errc::invalid_argument);
            }
            return false;
        });
    auto impl = impl_;
    if (st->decoder->complete()) {
        const error_code ec = st->error();
        impl->body.kind = http::body_length::none;
        if (impl->request->has_unread_bytes())
            impl->request->close();
        post_continued(impl_->request->get_io_service(), [handler, ec] { handler(ec); });
        return;
    }
    impl->next_read(st, handler);
}

} // namespace velbox::core::detail
