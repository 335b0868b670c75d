// A pass-through filter that counts the bytes of a transfer and reports the
// running count on an I/O service: 0 at the first byte, then at most once per
// interval while it changes, and a final count when the filter goes.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/operations.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace velbox::core::detail {

// Timer: boost::asio::deadline_timer, or a type with its expires_from_now,
// async_wait and cancel-on-destruction (tests use one on a clock they step).
template <class Timer>
class basic_progress_filter {
public:
    using char_type = char;
    struct category : boost::iostreams::dual_use,
                      boost::iostreams::filter_tag,
                      boost::iostreams::multichar_tag {};

    using callback_type = std::function<void(std::uint64_t)>;

    class implementation : public std::enable_shared_from_this<implementation> {
    public:
        implementation(callback_type cb, boost::posix_time::time_duration interval,
                       boost::asio::io_service& io, const std::shared_ptr<Timer>& timer)
            : callback_(std::move(cb)), interval_(interval), io_service_(io), timer_(timer) {}

        std::streamsize count(std::streamsize k) {
            if (k <= 0)
                return k;
            const std::uint64_t before = count_.fetch_add(static_cast<std::uint64_t>(k));
            if (before == 0) {
                auto cb = callback_;
                io_service_.post([cb] { cb(0); });
                if (auto t = timer_.lock())
                    arm(*t);
            }
            return k;
        }

        void on_timer(const boost::system::error_code&) {
            // Hold the timer before reading the count: if the filter goes
            // after the read, the wait armed below is cancelled and reports
            // the bytes counted since; if it is gone already, the count is final.
            const auto t = timer_.lock();
            const std::uint64_t now = count_.load();
            if (now != reported_) {
                reported_ = now;
                auto cb = callback_;
                io_service_.post([cb, now] { cb(now); });
            }
            if (t)
                arm(*t);
        }

    private:
        void arm(Timer& t) {
            t.expires_from_now(interval_);
            auto self = this->shared_from_this();
            t.async_wait([self](const boost::system::error_code& ec) { self->on_timer(ec); });
        }

        callback_type callback_;
        boost::posix_time::time_duration interval_;
        boost::asio::io_service& io_service_;
        std::weak_ptr<Timer> timer_;
        std::uint64_t reported_ = 0;
        std::atomic<std::uint64_t> count_{0};
    };

    basic_progress_filter(callback_type cb, boost::posix_time::time_duration interval,
                          boost::asio::io_service& io)
        : timer_(std::make_shared<Timer>(io)),
          implementation_(std::make_shared<implementation>(std::move(cb), interval, io, timer_)) {}

    template <typename Sink>
    std::streamsize write(Sink& next, const char* s, std::streamsize n) {
        return implementation_->count(boost::iostreams::write(next, s, n));
    }

    template <typename Source>
    std::streamsize read(Source& next, char* s, std::streamsize n) {
        return implementation_->count(boost::iostreams::read(next, s, n));
    }

private:
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<implementation> implementation_;
};

class progress_filter : public basic_progress_filter<boost::asio::deadline_timer> {
public:
    using basic_progress_filter::basic_progress_filter;
};

} // namespace velbox::core::detail
