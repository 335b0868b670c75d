// The byte layer of one HTTP connection over any stream: writes a request
// head, reads a response head into a bounded buffer, and serves body reads
// first from the bytes that arrived with the head.
#pragma once

#include "core/http/http_message.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

namespace velbox::core::http {

// The buffers of one body read, filled one after the other.
using read_parts = std::vector<boost::asio::mutable_buffer>;

// A handler marked as a continuation of the one that starts it: when it is
// due at once it runs on that thread once its handler returns, instead of
// waking another pool thread for one step.
template <class Function>
struct continuation {
    Function function;
    template <class... Args>
    void operator()(Args&&... args) {
        function(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(continuation*) { return true; }
};

namespace http_socket_impl {

template <class T>
struct is_tls_stream : std::false_type {};
template <class T>
struct is_tls_stream<boost::asio::ssl::stream<T>> : std::true_type {};

// Asio's composed read with a completion condition, for a TLS stream. There
// a receive yields at most one record (16 KiB), and each went through the
// I/O service and the socket's strand on its own. After every piece this
// read first takes what the connection already holds, without waiting, and
// goes through the I/O service only when it holds nothing. The condition is
// asked as Asio's read asks it (before the first receive, then after each
// piece with the total), the same values end the read, and the completion
// gets the error and the total.
template <class Stream, class Handler>
class drain_read : public boost::enable_shared_from_this<drain_read<Stream, Handler>> {
public:
    // `writes` counts the stream's writes under way: a receive without
    // waiting may have to send (a key update), so it is made only while
    // there is none, never cutting into one.
    drain_read(Stream& stream, read_parts parts, boost::shared_ptr<Handler> handler,
               const std::atomic<int>& writes)
        : stream_(stream), handler_(std::move(handler)), writes_(writes) {
        // Empty parts take nothing; without them the parts are full exactly
        // when the last one is.
        for (const auto& part : parts)
            if (part.size() > 0)
                parts_.push_back(part);
    }

    void start() {
        const std::uint64_t max = handler_->condition({}, 0);
        receive(max);
    }

private:
    struct on_piece {
        boost::shared_ptr<drain_read> self;
        void operator()(const boost::system::error_code& ec, std::size_t n) { self->step(ec, n); }
    };

    void receive(std::uint64_t max) {
        stream_.async_read_some(next(max), continuation<on_piece>{{this->shared_from_this()}});
    }

    void step(boost::system::error_code ec, std::size_t n) {
        for (;;) {
            consume(n);
            if ((!ec && n == 0) || part_ == parts_.size())
                break;
            const std::uint64_t max = handler_->condition(ec, total_);
            if (max == 0)
                break;
            if (!ready_to_drain()) {
                receive(max);
                return;
            }
            ec = {};
            n = stream_.read_some(next(max), ec);
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                receive(max);
                return;
            }
        }
        handler_->complete(ec, total_);
    }

    bool ready_to_drain() {
        if (writes_.load() != 0)
            return false;
        auto& socket = stream_.lowest_layer();
        if (socket.non_blocking())
            return true;
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        return !ec;
    }

    // The room left in the current part, at most `max` bytes: a TLS read
    // fills one buffer at a time anyway.
    boost::asio::mutable_buffer next(std::uint64_t max) {
        if (part_ == parts_.size())
            return {};
        const auto rest = parts_[part_] + offset_;
        return boost::asio::buffer(rest, static_cast<std::size_t>(
                                             std::min<std::uint64_t>(max, rest.size())));
    }

    void consume(std::size_t n) {
        total_ += n;
        offset_ += n;
        while (part_ < parts_.size() && offset_ >= parts_[part_].size()) {
            offset_ -= parts_[part_].size();
            ++part_;
        }
    }

    Stream& stream_;
    read_parts parts_;
    std::size_t part_ = 0;
    std::size_t offset_ = 0;
    std::uint64_t total_ = 0;
    boost::shared_ptr<Handler> handler_;
    const std::atomic<int>& writes_;
};

} // namespace http_socket_impl

template <class Stream>
class http_socket {
    // Over TLS a body read takes the records already received at once (see
    // drain_read); the socket's owner keeps it alive until its completions
    // have run, which the count of writes relies on.
    static constexpr bool drains =
        http_socket_impl::is_tls_stream<std::remove_reference_t<Stream>>::value;

public:
    explicit http_socket(Stream stream) : stream_(stream) {}
    ~http_socket() {
        boost::mutex::scoped_lock lock(mutex_);
        buffer_.reset();
    }
    http_socket(const http_socket&) = delete;
    http_socket& operator=(const http_socket&) = delete;

    // Completion: void(error_code).
    template <class Completion>
    void async_request(const std::string& text, Completion completion) {
        boost::mutex::scoped_lock lock(mutex_);
        buffer_ = boost::make_shared<boost::asio::streambuf>(max_head_bytes);
        auto message = boost::make_shared<http_message>(http_message{text});
        auto handler = boost::make_shared<http_socket_impl::basic_request_handler<Completion>>(
            std::move(completion));
        const auto head = boost::asio::buffer(message->text);
        auto done = [message, handler](const boost::system::error_code& ec,
                                       std::size_t) mutable {
            message.reset();
            handler->complete(ec);
        };
        // Marked as a continuation, like the head read below: a head that
        // goes out at once completes on the calling thread once its handler
        // returns, instead of waking an idle pool thread for one step.
        if constexpr (drains) {
            ++writes_;
            boost::asio::async_write(
                stream_, head,
                continuation<counted_write<decltype(done)>>{{this, std::move(done)}});
        } else {
            boost::asio::async_write(stream_, head,
                                     continuation<decltype(done)>{std::move(done)});
        }
    }

    // Completion: void(error_code, int64 status); headers go to `target`.
    template <class Target, class Completion>
    void async_read_response(Target* target, Completion completion) {
        boost::mutex::scoped_lock lock(mutex_);
        auto handler =
            boost::make_shared<http_socket_impl::basic_response_handler<Target, Completion>>(
                target, std::move(completion));
        auto buffer = buffer_;
        if (!buffer) {
            boost::asio::post(stream_.get_executor(), [handler] {
                handler->complete(boost::asio::error::not_connected, 0);
            });
            return;
        }
        auto read = [buffer, handler](const boost::system::error_code& ec, std::size_t) {
            parse_response_head(ec, *buffer, *handler);
        };
        boost::asio::async_read_until(stream_, *buffer, "\r\n\r\n",
                                      continuation<decltype(read)>{std::move(read)});
    }

    // Condition: uint64(error_code, uint64 so far); completion: void(error_code, uint64).
    // The parts are filled in order, as one destination: a body read hands
    // several buffers at once, so that one receive call can fill them all.
    // Body reads chain like body writes, each pass started from the previous
    // one's completion, and are marked as continuations for the same reason.
    template <class Condition, class Completion>
    void async_read(const read_parts& parts, Condition condition, Completion completion) {
        boost::mutex::scoped_lock lock(mutex_);
        const std::uint64_t size = boost::asio::buffer_size(parts);
        std::uint64_t taken = 0;
        if (buffer_) {
            taken = boost::asio::buffer_copy(parts, buffer_->data());
            buffer_->consume(taken);
            if (buffer_->size() == 0)
                buffer_.reset();
        }
        if (taken == size) {
            boost::asio::post(stream_.get_executor(),
                              [completion, size]() mutable { completion({}, size); });
            return;
        }
        if (taken > 0 && condition(boost::system::error_code(), taken) == 0) {
            boost::asio::post(stream_.get_executor(),
                              [completion, taken]() mutable { completion({}, taken); });
            return;
        }
        // What the head's buffer did not fill.
        read_parts rest;
        std::uint64_t skip = taken;
        for (const auto& part : parts) {
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            rest.push_back(part + skip);
            skip = 0;
        }
        auto handler =
            boost::make_shared<http_socket_impl::basic_read_handler<Condition, Completion>>(
                std::move(condition), std::move(completion), taken);
        if constexpr (drains) {
            using read = http_socket_impl::drain_read<
                std::remove_reference_t<Stream>,
                http_socket_impl::basic_read_handler<Condition, Completion>>;
            boost::make_shared<read>(stream_, std::move(rest), handler, writes_)->start();
            return;
        }
        boost::asio::async_read(
            stream_, rest,
            [handler](const boost::system::error_code& ec, std::size_t n) -> std::size_t {
                return handler->condition(ec, n);
            },
            continuation<read_completion<Condition, Completion>>{{handler}});
    }

    // Completion: void(error_code, uint64 written). Body writes chain, each
    // started from the previous one's completion: marked as a continuation,
    // a write that completes at once is finished on the same thread instead
    // of waking another one for every pass.
    template <class Completion>
    void async_write(const char* data, std::uint64_t size, Completion completion) {
        boost::mutex::scoped_lock lock(mutex_);
        if constexpr (drains) {
            ++writes_;
            boost::asio::async_write(
                stream_, boost::asio::buffer(data, size),
                continuation<counted_write<Completion>>{{this, std::move(completion)}});
        } else {
            boost::asio::async_write(stream_, boost::asio::buffer(data, size),
                                     continuation<Completion>{std::move(completion)});
        }
    }

    // Bytes that arrived after the head and were not yet taken.
    std::size_t buffered() {
        boost::mutex::scoped_lock lock(mutex_);
        return buffer_ ? buffer_->size() : 0;
    }

private:
    template <class Completion>
    struct counted_write {
        http_socket* socket;
        Completion completion;
        void operator()(const boost::system::error_code& ec, std::size_t n) {
            --socket->writes_;
            completion(ec, n);
        }
    };
    template <class Condition, class Completion>
    struct read_completion {
        boost::shared_ptr<http_socket_impl::basic_read_handler<Condition, Completion>> handler;
        void operator()(const boost::system::error_code& ec, std::size_t n) {
            handler->complete(ec, n);
        }
    };

    Stream stream_;
    boost::mutex mutex_;
    boost::shared_ptr<boost::asio::streambuf> buffer_;
    // TLS writes under way (heads and bodies): while there is one, a read
    // waits for its pieces instead of taking them at once.
    std::atomic<int> writes_{0};
};

} // namespace velbox::core::http
