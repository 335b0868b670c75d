// Directory monitors on inotify: an Asio-style I/O object whose wait completes
// once with a batch of changes, each relative to the watched root.
//
// One inotify descriptor per monitor and one watch per directory (the root
// alone, or the root and every directory below it). The two halves of a
// rename are paired by their cookie; a half that finds no partner within
// about a second is reported as a removal.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace velbox::core {

struct dir_monitor_event {
    enum kind_type : std::int32_t {
        added = 1,
        removed = 2,
        modified = 3,
        rename_to = 4,
        rename_from = 5,
        list_dir = 6,
        list_tree = 7,
        missed = 8,
    };

    std::int32_t kind = 0;
    // Relative to the monitor's root; empty for the root itself.
    boost::filesystem::path path;

    friend bool operator==(const dir_monitor_event& a, const dir_monitor_event& b) {
        return a.kind == b.kind && a.path == b.path;
    }
};

using dir_monitor_batch = std::deque<dir_monitor_event>;
using dir_monitor_handler =
    std::function<void(const boost::system::error_code&, const dir_monitor_batch&)>;

// The time source of the monitors: the whole seconds by which move halves
// age, and the timer that wakes a wait so that old halves expire. Tests put
// one on a clock they advance.
class dir_monitor_clock {
public:
    virtual ~dir_monitor_clock() = default;
    virtual std::int64_t now_seconds() = 0;
    // Runs `h` on `io` once `delay` has passed, unless the returned handle
    // is dropped before.
    virtual std::shared_ptr<void> call_after(boost::asio::io_service& io,
                                             std::chrono::microseconds delay,
                                             std::function<void()> h) = 0;
};

// Whole seconds of the system clock, and deadline timers.
std::shared_ptr<dir_monitor_clock> system_dir_monitor_clock();

} // namespace velbox::core

namespace velbox::core::lin {

// The inotify watch mask of every directory: modify, attrib, moved from/to,
// create, delete, delete self, move self.
constexpr std::uint32_t dir_monitor_watch_mask = 0xFC6;

class linux_dir_monitor_service {
public:
    class implementation : public std::enable_shared_from_this<implementation> {
    public:
        implementation(boost::asio::io_service& io, std::shared_ptr<dir_monitor_clock> clock,
                       std::size_t read_cap);
        ~implementation();
        implementation(const implementation&) = delete;
        implementation& operator=(const implementation&) = delete;

        void set_recursive(bool recursive);
        void async_monitor(const boost::filesystem::path& root, dir_monitor_handler handler);
        void close();

    private:
        using path_type = boost::filesystem::path;

        bool add_watch(const path_type& p, boost::system::error_code& ec);
        void remove_watch(std::int32_t wd);
        void remove_watch(const path_type& p);
        void remove_all_watches();
        void on_readable(boost::system::error_code ec);
        void walk_records(const char* data, std::size_t size, dir_monitor_batch& batch);
        void map_record(std::int32_t wd, std::uint32_t mask, std::uint32_t cookie,
                        const path_type& name, dir_monitor_batch& batch);
        void pair_move(const path_type& full, std::uint32_t cookie, dir_monitor_batch& batch);
        void expire_moves(dir_monitor_batch& batch);
        void arm_timer();
        void on_timer();
        void post_handler(const boost::system::error_code& ec, dir_monitor_batch batch);
        path_type rel(const path_type& full) const;

        boost::asio::io_service& io_;
        std::shared_ptr<dir_monitor_clock> clock_;
        std::size_t read_cap_;

        dir_monitor_handler handler_;
        std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor_;
        // Paths by their bytes with "/" lowest: a directory's subtree follows
        // it as one run, and a look-up costs no walk over components.
        struct watch_path_less {
            bool operator()(const path_type& a, const path_type& b) const noexcept;
        };
        std::map<std::int32_t, path_type> watch_map_;
        std::map<path_type, std::int32_t, watch_path_less> path_map_;
        path_type root_;
        std::int32_t root_watch_ = 0;
        bool recursive_ = true;
        std::map<std::uint32_t, path_type> pending_moves_;
        std::map<std::uint32_t, std::int64_t> move_times_;
        // The pending expiry wake-up; dropping it cancels it.
        std::shared_ptr<void> timer_;
        bool timer_armed_ = false;
        // Set while the monitor has cancelled its own readiness wait (for
        // records already queued, or for the expiry), so that the
        // cancellation is not taken for a failure.
        bool self_cancelled_ = false;
        bool waiting_ = false;
        // Recursive: the owner's handler runs with it held and may start the
        // next wait at once; a next wait started from another thread waits
        // until the read handler is done.
        std::recursive_mutex mutex_;
    };

    using implementation_type = std::shared_ptr<implementation>;

    explicit linux_dir_monitor_service(boost::asio::io_service& io);
    ~linux_dir_monitor_service();

    void shutdown();
    void create(implementation_type& impl);
    void destroy(implementation_type& impl);
    void async_monitor(implementation_type& impl, const boost::filesystem::path& root,
                       dir_monitor_handler handler);

    // For tests: the clock and the most bytes one read takes (0: all that
    // is ready), for monitors created from now on.
    void set_clock(std::shared_ptr<dir_monitor_clock> clock);
    void set_read_cap(std::size_t bytes);

private:
    boost::asio::io_service& io_;
    std::mutex mutex_;
    std::list<implementation_type> impls_;
    std::shared_ptr<dir_monitor_clock> clock_;
    std::size_t read_cap_ = 0;
};

} // namespace velbox::core::lin

namespace velbox::core::detail {

// The Asio service that monitors bind to: one per io_service.
template <class Impl>
class basic_dir_monitor_service : public boost::asio::io_service::service {
public:
    static boost::asio::io_service::id id;
    using implementation_type = typename Impl::implementation_type;

    explicit basic_dir_monitor_service(boost::asio::io_service& io)
        : boost::asio::io_service::service(io), service_(io) {}

    void create(implementation_type& impl) { service_.create(impl); }
    void destroy(implementation_type& impl) { service_.destroy(impl); }
    template <class Handler>
    void async_monitor(implementation_type& impl, const boost::filesystem::path& root,
                       Handler&& handler) {
        service_.async_monitor(impl, root, dir_monitor_handler(std::forward<Handler>(handler)));
    }
    Impl& platform() { return service_; }

private:
    void shutdown_service() override { service_.shutdown(); }

    Impl service_;
};

template <class Impl>
boost::asio::io_service::id basic_dir_monitor_service<Impl>::id;

template <class Service>
class basic_dir_monitor {
public:
    explicit basic_dir_monitor(boost::asio::io_service& io)
        : service_(boost::asio::use_service<Service>(io)) {
        service_.create(impl_);
    }
    ~basic_dir_monitor() { service_.destroy(impl_); }
    basic_dir_monitor(const basic_dir_monitor&) = delete;
    basic_dir_monitor& operator=(const basic_dir_monitor&) = delete;

    void set_recursive(bool recursive) { impl_->set_recursive(recursive); }
    template <class Handler>
    void async_monitor(const boost::filesystem::path& root, Handler&& handler) {
        service_.async_monitor(impl_, root, std::forward<Handler>(handler));
    }

private:
    Service& service_;
    typename Service::implementation_type impl_;
};

using dir_monitor_service = basic_dir_monitor_service<lin::linux_dir_monitor_service>;
using dir_monitor = basic_dir_monitor<dir_monitor_service>;

} // namespace velbox::core::detail
