/*
 * Keeps a tree of inotify watches and turns its records into batches of changed paths. A wait is
 * one-shot: async_monitor arms it, on_readable reads the queue, walk_records splits it, map_record
 * translates each record, and the handler gets the batch. watch_map_ and path_map_ mirror each
 * other and change together under the monitor's mutex. Move halves outlive a batch in
 * pending_moves_, and a one-second timer cancels the wait so that old ones expire. The service
 * lists its monitors and closes them outside its own mutex.
 */
#include "core/linux/dir_monitor.h"

#include "core/linux/file_system.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velbox::core {

namespace {

class system_clock_source final : public dir_monitor_clock {
public:
    std::int64_t now_seconds() override {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::shared_ptr<void> call_after(boost::asio::io_service& io, std::chrono::microseconds delay,
                                     std::function<void()> h) override {
        // Dropping the handle destroys the timer, which cancels the wait.
        auto timer = std::make_shared<boost::asio::deadline_timer>(io);
        timer->expires_from_now(boost::posix_time::microseconds(delay.count()));
        timer->async_wait([h = std::move(h)](const boost::system::error_code& ec) {
            // Cancellation arrives as operation_aborted, so h runs on a true expiry only.
            if (!ec)
                h();
        });
        return timer;
    }
};

} // namespace

std::shared_ptr<dir_monitor_clock> system_dir_monitor_clock() {
    static const auto clock = std::make_shared<system_clock_source>();
    return clock;
}

} // namespace velbox::core

namespace velbox::core::lin {

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace {

// Call it straight after the failing system call: a later one may overwrite errno.
error_code last_error() {
    return error_code(errno, boost::system::system_category());
}

// True when p lies strictly below q, component by component.
bool is_below(const fs::path& p, const fs::path& q) {
    // /r/a/b is below /r/a; /r/a itself is not, as both walks end together, nor is /r/ab, whose
    // component ab differs from a.
    auto pi = p.begin();
    for (auto qi = q.begin(); qi != q.end(); ++qi, ++pi)
        if (pi == p.end() || *pi != *qi)
            return false;
    return pi != p.end();
}

// Events are made relative to the root by components: a trailing "/" would
// read as one more.
fs::path without_trailing_separators(const fs::path& p) {
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

linux_dir_monitor_service::implementation::implementation(boost::asio::io_service& io,
                                                          std::shared_ptr<dir_monitor_clock> clock,
                                                          std::size_t read_cap)
    : io_(io), clock_(std::move(clock)), read_cap_(read_cap) {}

linux_dir_monitor_service::implementation::~implementation() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handler_ = nullptr;
    if (descriptor_ && descriptor_->is_open()) {
        remove_all_watches();
        error_code ignored;
        descriptor_->close(ignored);
    }
}

void linux_dir_monitor_service::implementation::set_recursive(bool recursive) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only later add_watch calls see the flag; watches already set stay as they are.
    recursive_ = recursive;
}

// The first call opens the descriptor and sets the watches; later ones keep both, so changes made
// between two waits stay queued in the kernel. Failures before the wait reach the handler through
// post_handler, except a failed assign, which throws.
void linux_dir_monitor_service::implementation::async_monitor(const fs::path& given,
                                                              dir_monitor_handler handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handler_ = std::move(handler);
    const fs::path root = without_trailing_separators(given);

    if (!descriptor_) {
        // Close-on-exec, so that no program the process starts inherits the watches.
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            post_handler(last_error(), {});
            return;
        }
        auto d = std::make_unique<boost::asio::posix::stream_descriptor>(io_);
        error_code ec;
        d->assign(fd, ec);
        if (ec) {
            ::close(fd);
            throw boost::system::system_error(ec, "assign");
        }
        descriptor_ = std::move(d);
    }

    // With watches in place the root must still exist. If it is gone, they are all dropped, and
    // the next call finds an empty map and sets them up anew.
    if (!watch_map_.empty()) {
        error_code ec;
        const auto st = fs::status(root, ec);
        if (ec || st.type() == fs::file_not_found || st.type() == fs::status_unknown) {
            remove_all_watches();
            post_handler(error_code(), {dir_monitor_event{dir_monitor_event::removed, {}}});
            return;
        }
    } else {
        root_ = root;
        error_code ec;
        if (!add_watch(root_, ec)) {
            post_handler(ec, {});
            return;
        }
    }

    error_code ignored;
    descriptor_->non_blocking(true, ignored);
    waiting_ = true;
    descriptor_->async_wait(
        boost::asio::posix::descriptor_base::wait_read,
        [self = shared_from_this()](const error_code& ec) { self->on_readable(ec); });
    // The reactor reports readiness by edges: records that came while no
    // wait was outstanding raised theirs already. Wake the wait for them.
    int ready = 0;
    if (::ioctl(descriptor_->native_handle(), FIONREAD, &ready) == 0 && ready > 0) {
        self_cancelled_ = true;
        descriptor_->cancel(ignored);
    }
}

// Dropping the timer breaks a cycle: the monitor holds the timer, whose handler holds the monitor.
// handler_ is kept, because an outstanding wait still completes and on_readable passes it
// operation_aborted.
void linux_dir_monitor_service::implementation::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    timer_.reset();
    timer_armed_ = false;
    move_times_.clear();
    if (descriptor_) {
        remove_all_watches();
        error_code ignored;
        descriptor_->cancel(ignored);
        descriptor_->close(ignored);
        descriptor_.reset();
    }
}

bool linux_dir_monitor_service::implementation::watch_path_less::operator()(
    const fs::path& a, const fs::path& b) const noexcept {
    const std::string& x = a.native();
    const std::string& y = b.native();
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] == y[i])
            continue;
        // In plain byte order - comes before /, so /r/a-b would part /r/a from /r/a/b. Ranking /
        // as 0 gives /r/a, /r/a/b, /r/a-b; the + 1 keeps a zero byte off that rank.
        const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
        return rank(x[i]) < rank(y[i]);
    }
    return x.size() < y.size();
}

// Only a failure at the root returns false and sets ec. The watch is set before the directory is
// read, so a subdirectory made meanwhile is listed, reported by IN_CREATE, or both; adding it
// twice merely yields the same descriptor.
bool linux_dir_monitor_service::implementation::add_watch(const fs::path& p, error_code& ec) {
    const int wd =
        ::inotify_add_watch(descriptor_->native_handle(), p.c_str(), dir_monitor_watch_mask);
    if (p.native() == root_.native()) {
        if (wd <= 0) {
            ec = last_error();
            return false;
        }
        root_watch_ = wd;
    }
    // A directory whose watch fails goes unwatched; one below it may still
    // be watched.
    if (wd > 0) {
        // The kernel hands out the same descriptor for the same directory,
        // as after a rename: the old path goes.
        if (auto it = watch_map_.find(wd); it != watch_map_.end())
            path_map_.erase(it->second);
        // The path may still belong to another descriptor, say after a delete and re-create;
        // without this, two descriptors would map to one path.
        if (auto it = path_map_.find(p); it != path_map_.end() && it->second != wd)
            watch_map_.erase(it->second);
        watch_map_[wd] = p;
        path_map_[p] = wd;
    }
    if (recursive_) {
        // The directory read gives each entry's type where the file system
        // records it; only the others take a status read.
        if (DIR* d = ::opendir(p.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                    continue;
                // A symbolic link counts as no directory, here and in the status read below, so
                // links cannot lead the recursion out of the tree or round in circles.
                bool directory = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat sb;
                    directory = ::fstatat(::dirfd(d), name, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(sb.st_mode);
                }
                if (directory) {
                    error_code sub;
                    add_watch(p / name, sub);
                }
            }
            ::closedir(d);
        }
    }
    return true;
}

void linux_dir_monitor_service::implementation::remove_watch(std::int32_t wd) {
    auto it = watch_map_.find(wd);
    if (it == watch_map_.end())
        return;
    // The path is copied because the other overload erases the map entry that holds it.
    remove_watch(fs::path(it->second));
}

// A deleted file has no entry and nothing below it, so nothing happens. A failing inotify_rm_watch
// is ignored: the kernel drops a deleted directory's watch itself. One that succeeds queues an
// IN_IGNORED record, which map_record skips as its descriptor has left watch_map_.
void linux_dir_monitor_service::implementation::remove_watch(const fs::path& q) {
    const int fd = descriptor_->native_handle();
    if (auto it = path_map_.find(q); it != path_map_.end()) {
        ::inotify_rm_watch(fd, it->second);
        watch_map_.erase(it->second);
        path_map_.erase(it);
    }
    // Everything below follows in the path order: the watches of a directory
    // that left the tree would report under paths it no longer has.
    for (auto it = path_map_.upper_bound(q); it != path_map_.end() && is_below(it->first, q);) {
        ::inotify_rm_watch(fd, it->second);
        watch_map_.erase(it->second);
        it = path_map_.erase(it);
    }
}

void linux_dir_monitor_service::implementation::remove_all_watches() {
    root_watch_ = 0;
    if (descriptor_)
        for (const auto& [wd, p] : watch_map_)
            ::inotify_rm_watch(descriptor_->native_handle(), wd);
    watch_map_.clear();
    path_map_.clear();
}

void linux_dir_monitor_service::implementation::on_readable(error_code ec) {
    // The handler runs without the monitor's lock: it may take its owner's
    // locks, which the owner holds while it calls into the monitor.
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    waiting_ = false;
    if (!descriptor_) {
        // Closed meanwhile: the wait was cancelled, whatever woke it.
        if (auto h = handler_) {
            lock.unlock();
            h(boost::asio::error::operation_aborted, {});
        }
        return;
    }
    // The monitor cancelled this wait itself (records ready, or old move
    // halves to expire): that is no failure.
    if (self_cancelled_ && ec == boost::asio::error::operation_aborted)
        ec = error_code();
    self_cancelled_ = false;

    dir_monitor_batch batch;
    if (ec) {
        expire_moves(batch);
    } else {
        const int fd = descriptor_->native_handle();
        int ready = 0;
        if (::ioctl(fd, FIONREAD, &ready) == 0 && ready > 0) {
            const std::size_t n = static_cast<std::size_t>(ready);
            // With 100 bytes ready and a cap of 48, up to 48 are read, in whole records; the rest
            // makes the next async_monitor wake its wait at once. A cap of 8 cannot hold a 16-byte
            // header, fails with EINVAL, and all 100 are asked for.
            std::size_t want = read_cap_ != 0 && read_cap_ < n ? read_cap_ : n;
            std::vector<char> buffer(n, 0);
            ssize_t got = ::read(fd, buffer.data(), want);
            // The cap is smaller than the next record: take everything.
            if (got < 0 && errno == EINVAL && want < n)
                got = ::read(fd, buffer.data(), n);
            if (got > 0)
                walk_records(buffer.data(), static_cast<std::size_t>(got), batch);
        }
        // Expiry follows the walk, so that an old half whose partner has just been read is paired
        // and not reported as removed.
        expire_moves(batch);
    }

    // The wake-up is set before the handler runs: its clock starts when the
    // halves were read, not when the handler returns.
    if (!pending_moves_.empty())
        arm_timer();
    // A copy, because once the lock is released another async_monitor call may replace handler_.
    if (auto h = handler_) {
        lock.unlock();
        // An error is passed on only when there are no changes to deliver. Success with an empty
        // batch also occurs, for example when only an IN_MOVED_FROM was read.
        h(batch.empty() ? ec : error_code(), batch);
    }
}

void linux_dir_monitor_service::implementation::walk_records(const char* data, std::size_t size,
                                                             dir_monitor_batch& batch) {
    constexpr std::size_t header = sizeof(inotify_event);
    for (std::size_t at = 0; at + header <= size;) {
        inotify_event ev;
        std::memcpy(&ev, data + at, header);
        const std::size_t len = std::min<std::size_t>(ev.len, size - at - header);
        const char* name = data + at + header;
        // Names are padded with zero bytes: a.txt takes 16 after the 16-byte header, so the next
        // record starts 32 further on. A record about the watched directory itself has len 0 and
        // gives an empty name.
        map_record(ev.wd, ev.mask, ev.cookie, fs::path(std::string(name, ::strnlen(name, len))),
                   batch);
        at += header + ev.len;
    }
}

void linux_dir_monitor_service::implementation::map_record(std::int32_t wd, std::uint32_t mask,
                                                           std::uint32_t cookie,
                                                           const fs::path& name,
                                                           dir_monitor_batch& batch) {
    // The kernel dropped records: everything below the root must be looked at again.
    if (mask & IN_Q_OVERFLOW) {
        batch.push_back({dir_monitor_event::missed, {}});
        return;
    }
    auto it = watch_map_.find(wd);
    if (it == watch_map_.end())
        return;
    const fs::path dir = it->second;
    const fs::path full = name.empty() ? dir : dir / name;
    const bool subdir = (mask & IN_ISDIR) && recursive_;
    error_code ignored;

    if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE))
        batch.push_back({dir_monitor_event::modified, rel(full)});
    if (mask & IN_CREATE) {
        batch.push_back({dir_monitor_event::added, rel(full)});
        if (subdir)
            add_watch(full, ignored);
    }
    if (mask & IN_DELETE) {
        remove_watch(full);
        batch.push_back({dir_monitor_event::removed, rel(full)});
    }
    if (mask & IN_DELETE_SELF) {
        // A directory below the root is reported by its parent's IN_DELETE; the root has no
        // watched parent, so its own record must do it.
        const bool root = wd == root_watch_;
        remove_watch(wd);
        if (root)
            batch.push_back({dir_monitor_event::removed, rel(dir)});
    }
    if (mask & IN_MOVED_FROM) {
        // No event yet: the partner may come in a later read, and watches under the old path stay
        // until pairing or expiry settles them.
        pending_moves_[cookie] = full;
        move_times_[cookie] = clock_->now_seconds();
    }
    // Below the root, the parent's records cover a move. A moved root loses every watch, so the
    // next async_monitor starts afresh.
    if ((mask & IN_MOVE_SELF) && wd == root_watch_) {
        remove_watch(dir);
        batch.push_back({dir_monitor_event::removed, rel(dir)});
    }
    if (mask & IN_MOVED_TO) {
        pair_move(full, cookie, batch);
        if (subdir)
            add_watch(full, ignored);
    }
}

// Without a first half, the entry came from outside the watched directories or its half has
// expired, so it counts as added. Otherwise a/x to a/y gives a rename, and a/x to b/x a removal
// and an addition.
void linux_dir_monitor_service::implementation::pair_move(const fs::path& full,
                                                          std::uint32_t cookie,
                                                          dir_monitor_batch& batch) {
    auto it = pending_moves_.find(cookie);
    if (it == pending_moves_.end()) {
        batch.push_back({dir_monitor_event::added, rel(full)});
        return;
    }
    const fs::path old = it->second;
    pending_moves_.erase(it);
    move_times_.erase(cookie);
    const fs::path from = rel(old), to = rel(full);
    // Within one parent the watches stay: for a directory, add_watch in map_record then gets the
    // same descriptors and files them under the new path.
    if (from.parent_path() == to.parent_path()) {
        batch.push_back({dir_monitor_event::rename_from, from});
        batch.push_back({dir_monitor_event::rename_to, to});
    } else {
        remove_watch(old);
        batch.push_back({dir_monitor_event::removed, from});
        batch.push_back({dir_monitor_event::added, to});
    }
}

void linux_dir_monitor_service::implementation::expire_moves(dir_monitor_batch& batch) {
    const std::int64_t now = clock_->now_seconds();
    for (auto it = pending_moves_.begin(); it != pending_moves_.end();) {
        auto t = move_times_.find(it->first);
        // A half read at second 100 stays while the clock says 100 and goes at 101, which can be
        // well under a second later. One without a time goes at once.
        if (t != move_times_.end() && now - t->second < 1) {
            ++it;
            continue;
        }
        // The pending entry is erased last, as remove_watch and rel still read the path from it.
        remove_watch(it->second);
        batch.push_back({dir_monitor_event::removed, rel(it->second)});
        if (t != move_times_.end())
            move_times_.erase(t);
        it = pending_moves_.erase(it);
    }
}

// One wake-up serves all pending halves. Its full second makes the whole-second count advance, so
// halves read before arming are old enough when it fires.
void linux_dir_monitor_service::implementation::arm_timer() {
    if (timer_armed_)
        return;
    timer_armed_ = true;
    timer_ = clock_->call_after(io_, std::chrono::microseconds(1000000),
                                [self = shared_from_this()] { self->on_timer(); });
}

void linux_dir_monitor_service::implementation::on_timer() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    timer_armed_ = false;
    // A timer completion already queued when close dropped the timer still gets here, and finds no
    // descriptor.
    if (descriptor_ && !pending_moves_.empty()) {
        // Without a wait outstanding the next wait's read runs the expiry.
        if (waiting_) {
            self_cancelled_ = true;
            error_code ignored;
            descriptor_->cancel(ignored);
        }
        // The halves expire only once a wait completes, so they are still pending here; a wake-up
        // that finds none left arms no other.
        arm_timer();
    }
}

// Posted, not called, so the handler never runs on async_monitor's stack while the caller may hold
// locks. The posted copy does not need the monitor to stay alive.
void linux_dir_monitor_service::implementation::post_handler(const error_code& ec,
                                                             dir_monitor_batch batch) {
    io_.post([h = handler_, ec, batch = std::move(batch)] {
        if (h)
            h(ec, batch);
    });
}

fs::path linux_dir_monitor_service::implementation::rel(const fs::path& full) const {
    return fs::path(relative_path_in(root_.string(), full.string()));
}

linux_dir_monitor_service::linux_dir_monitor_service(boost::asio::io_service& io)
    : io_(io), clock_(system_dir_monitor_clock()) {}

linux_dir_monitor_service::~linux_dir_monitor_service() {
    shutdown();
}

void linux_dir_monitor_service::shutdown() {
    std::list<implementation_type> impls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        impls.swap(impls_);
    }
    // Closed outside the service's mutex: a read handler holding a monitor's
    // mutex may be creating or dropping another monitor.
    for (auto& impl : impls)
        impl->close();
}

void linux_dir_monitor_service::create(implementation_type& impl) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl = std::make_shared<implementation>(io_, clock_, read_cap_);
    // The list shares ownership, so a monitor lives at least until destroy or shutdown takes it
    // off.
    impls_.push_back(impl);
}

void linux_dir_monitor_service::destroy(implementation_type& impl) {
    // shutdown may have taken the monitor off the list already and closes it itself; whoever
    // removes it closes it, outside the service's mutex in both cases.
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = impls_.begin(); it != impls_.end(); ++it)
            if (*it == impl) {
                impls_.erase(it);
                listed = true;
                break;
            }
    }
    if (listed)
        impl->close();
}

void linux_dir_monitor_service::async_monitor(implementation_type& impl, const fs::path& root,
                                              dir_monitor_handler handler) {
    impl->async_monitor(root, std::move(handler));
}

void linux_dir_monitor_service::set_clock(std::shared_ptr<dir_monitor_clock> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void linux_dir_monitor_service::set_read_cap(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_cap_ = bytes;
}

} // namespace velbox::core::lin
