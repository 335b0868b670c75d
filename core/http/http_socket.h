// The byte layer of one HTTP connection over any stream: writes a request
// head, reads a response head into a bounded buffer, and serves body reads
// first from the bytes that arrived with the head.
#pragma once

#include "core/http/http_message.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <vector>

namespace velbox::core::http {

// The buffers of one body read, filled one after the other.
using read_parts = std::vector<boost::asio::mutable_buffer>;

template <class Stream>
class http_socket {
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
        boost::asio::async_write(
            stream_, boost::asio::buffer(message->text),
            [message, handler](const boost::system::error_code& ec, std::size_t) mutable {
                message.reset();
                handler->complete(ec);
            });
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
        boost::asio::async_read_until(
            stream_, *buffer, "\r\n\r\n",
            [buffer, handler](const boost::system::error_code& ec, std::size_t) {
                parse_response_head(ec, *buffer, *handler);
            });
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
        boost::asio::async_read(
            stream_, rest,
            [handler](const boost::system::error_code& ec, std::size_t n) -> std::size_t {
                return handler->condition(ec, n);
            },
            continuation_handler<read_completion<Condition, Completion>>{{handler}});
    }

    // Completion: void(error_code, uint64 written). Body writes chain, each
    // started from the previous one's completion: marked as a continuation,
    // a write that completes at once is finished on the same thread instead
    // of waking another one for every pass.
    template <class Completion>
    void async_write(const char* data, std::uint64_t size, Completion completion) {
        boost::mutex::scoped_lock lock(mutex_);
        boost::asio::async_write(stream_, boost::asio::buffer(data, size),
                                 continuation_handler<Completion>{std::move(completion)});
    }

    // Bytes that arrived after the head and were not yet taken.
    std::size_t buffered() {
        boost::mutex::scoped_lock lock(mutex_);
        return buffer_ ? buffer_->size() : 0;
    }

private:
    template <class Condition, class Completion>
    struct read_completion {
        boost::shared_ptr<http_socket_impl::basic_read_handler<Condition, Completion>> handler;
        void operator()(const boost::system::error_code& ec, std::size_t n) {
            handler->complete(ec, n);
        }
    };
    template <class Completion>
    struct continuation_handler {
        Completion completion;
        void operator()(const boost::system::error_code& ec, std::size_t n) { completion(ec, n); }
        friend bool asio_handler_is_continuation(continuation_handler*) { return true; }
    };

    Stream stream_;
    boost::mutex mutex_;
    boost::shared_ptr<boost::asio::streambuf> buffer_;
};

} // namespace velbox::core::http
