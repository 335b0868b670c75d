// Copies an input stream into an output stream in posted steps of at most
// 16384 bytes, so that a long copy never blocks its caller.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <memory>

namespace velbox::core {

// Holds at most one current copy, whose state lives in task_; posted steps reach it through a weak
// pointer, so resetting task_ is all that cancelling takes. The mutex guards the pointer task_,
// not the fields inside the task, which the steps of a copy change one after another.
class stream_copier {
public:
    static constexpr std::size_t step_size = 16384;
    // The largest 64-bit value, so limit minus total stays above step_size for any real stream.
    static constexpr std::uint64_t no_limit = ~std::uint64_t(0);

    struct task {
        boost::asio::io_service& io_service;
        std::uint64_t limit;
        std::uint64_t total = 0;
    };

    // What a step needs of the streams and the caller.
    class copy_handler {
    public:
        virtual ~copy_handler() = default;
        virtual std::int64_t read(char* data, std::size_t n) = 0;
        virtual std::int64_t write(const char* data, std::size_t n) = 0;
        virtual void complete(const boost::system::error_code& ec, std::uint64_t total) = 0;
    };

    // Hides the stream and handler types behind virtual calls so that copy_step need not be a
    // template. It stores addresses, not streams: both streams must stay alive until the handler
    // has run, also after cancel.
    template <typename In, typename Out, typename Handler>
    class basic_copy_handler : public copy_handler {
    public:
        basic_copy_handler(In& in, Out& out, Handler h) : in_(&in), out_(&out), h_(std::move(h)) {}
        std::int64_t read(char* data, std::size_t n) override {
            // Reading through the stream buffer leaves the stream's eofbit and failbit alone; the
            // end of input shows only as -1.
            std::streamsize k = in_->rdbuf()->sgetn(data, static_cast<std::streamsize>(n));
            return k > 0 ? k : -1;
        }
        std::int64_t write(const char* data, std::size_t n) override {
            return out_->rdbuf()->sputn(data, static_cast<std::streamsize>(n));
        }
        void complete(const boost::system::error_code& ec, std::uint64_t total) override {
            h_(ec, total);
        }

    private:
        In* in_;
        Out* out_;
        Handler h_;
    };

    explicit stream_copier(boost::asio::io_service& io);
    ~stream_copier();
    stream_copier(const stream_copier&) = delete;
    stream_copier& operator=(const stream_copier&) = delete;

    // Handler: void(const boost::system::error_code&, std::uint64_t total).
    template <typename Out, typename In, typename Handler>
    void async_copy(Out& out, In& in, Handler handler) {
        async_copy(out, in, no_limit, std::move(handler));
    }
    template <typename Out, typename In, typename Handler>
    void async_copy(Out& out, In& in, std::uint64_t limit, Handler handler) {
        start(limit,
              std::make_shared<basic_copy_handler<In, Out, Handler>>(in, out, std::move(handler)));
    }

    // Does not wait: a step already running finishes its block, and if that block was the last,
    // the handler sees a normal completion rather than an abort.
    void cancel();

    static void copy_step(stream_copier* copier, std::weak_ptr<task> weak,
                          std::shared_ptr<copy_handler> handler);

private:
    void start(std::uint64_t limit, std::shared_ptr<copy_handler> handler);

    boost::asio::io_service& io_service_;
    boost::mutex mutex_;
    std::shared_ptr<task> task_;
};

} // namespace velbox::core
