#include "core/util/thread_pool.h"

#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/crypto.h>

#include <cpuid.h>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <unistd.h>

namespace velbox::util {

namespace {

std::size_t read_online_processors() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::uint64_t current_thread_key() {
    return static_cast<std::uint64_t>(::pthread_self());
}

// Which pool each pool thread belongs to. Never destroyed, so that pool
// threads still running at process exit find it intact.
struct thread_registry {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<thread_pool::implementation>> pools;
};

thread_registry& registry() {
    static thread_registry* instance = new thread_registry;
    return *instance;
}

// Built before main, like the pool threads' users expect.
[[maybe_unused]] thread_registry& registry_at_start = registry();

// No OpenSSL clean-up at exit: pool threads can still end while the exit
// handlers run (those of a core kept in a static), and would find the
// clean-up of their OpenSSL thread states gone and leave those states
// behind. Set before main, ahead of any use that would register it.
[[maybe_unused]] const int openssl_without_exit_cleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

} // namespace

std::size_t online_processor_count() {
    static const std::size_t count = read_online_processors();
    return count;
}

bool cpu_has_hyperthreading() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (edx & (1u << 28)) != 0;
}

std::size_t physical_core_count() {
    return detail::physical_cores_for(read_online_processors(), cpu_has_hyperthreading());
}

namespace detail {

std::size_t physical_cores_for(std::size_t online, bool hyperthreading) {
    std::size_t cores = hyperthreading ? online / 2 : online;
    return cores < 1 ? 1 : cores;
}

bool grows_on_reserve(std::uint64_t n, std::uint64_t r, std::uint64_t b, std::uint64_t processors) {
    return n < r + b && (n < processors || n <= b);
}

bool grows_on_blocking(std::uint64_t n, std::uint64_t r, std::uint64_t b) {
    return n < b + (r > 0 ? 1 : 0);
}

} // namespace detail

class thread_pool::implementation : public std::enable_shared_from_this<implementation> {
public:
    implementation() : work_(std::make_unique<boost::asio::io_service::work>(io_)) {}

    // Reached only when no pool thread runs any more (each holds a reference).
    ~implementation() noexcept(false) {
        work_.reset();
        while (!threads_.empty()) {
            auto first = threads_.begin();
            std::shared_ptr<boost::thread> t = first->second;
            threads_.erase(first);
            // Joining the calling thread throws "boost thread: trying joining itself".
            t->join();
        }
    }

    boost::asio::io_service& io() { return io_; }

    void reserve_one() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reserved_;
        if (detail::grows_on_reserve(threads_.size(), reserved_, blocked_,
                                     online_processor_count()))
            add_thread_locked();
    }

    void release_one() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reserved_ > 0)
            --reserved_;
    }

    void enter_blocking() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++blocked_;
        if (detail::grows_on_blocking(threads_.size(), reserved_, blocked_))
            add_thread_locked();
    }

    void leave_blocking() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocked_ > 0)
            --blocked_;
    }

    void add_thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        add_thread_locked();
    }

    void join() {
        std::map<std::uint64_t, std::shared_ptr<boost::thread>> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            joined_ = true;
            work_.reset();
            io_.stop();
            threads.swap(threads_);
        }
        for (auto& entry : threads) {
            if (entry.second->get_id() == boost::this_thread::get_id())
                entry.second->detach();
            else
                entry.second->join();
        }
    }

    std::size_t thread_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }
    std::uint64_t reserved_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reserved_;
    }
    std::uint64_t blocked_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocked_;
    }

private:
    // Pool mutex held. The registry mutex is held until the new thread is in
    // the map, so the thread cannot register itself before that.
    void add_thread_locked() {
        if (joined_)
            return;
        thread_registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        std::shared_ptr<implementation> self = shared_from_this();
        auto t = std::make_shared<boost::thread>([self] { self->thread_main(self); });
        threads_.emplace(static_cast<std::uint64_t>(t->native_handle()), t);
    }

    void thread_main(std::shared_ptr<implementation> self) {
        thread_registry& reg = registry();
        {
            std::lock_guard<std::mutex> lock(reg.mutex);
            reg.pools.emplace(current_thread_key(), self);
        }
        std::srand(static_cast<unsigned>(std::clock()));
        boost::system::error_code ec;
        io_.run(ec);
        if (ec)
            throw boost::system::system_error(ec, "");
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.pools.erase(current_thread_key());
    }

    std::mutex mutex_;
    boost::asio::io_service io_;
    std::unique_ptr<boost::asio::io_service::work> work_;
    std::map<std::uint64_t, std::shared_ptr<boost::thread>> threads_;
    std::uint64_t reserved_ = 0;
    std::uint64_t blocked_ = 0;
    bool joined_ = false;
};

thread_pool::thread_pool() : impl_(std::make_shared<implementation>()) {}

thread_pool::~thread_pool() = default;

boost::asio::io_service& thread_pool::get_io_service() const {
    return impl_->io();
}

void thread_pool::add_thread() {
    impl_->add_thread();
}
void thread_pool::reserve_one() {
    impl_->reserve_one();
}
void thread_pool::release_one() {
    impl_->release_one();
}
void thread_pool::join() {
    impl_->join();
}

std::size_t thread_pool::thread_count() const {
    return impl_->thread_count();
}
std::uint64_t thread_pool::reserved_count() const {
    return impl_->reserved_count();
}
std::uint64_t thread_pool::blocked_count() const {
    return impl_->blocked_count();
}

std::shared_ptr<thread_pool::implementation> thread_pool::find_current() {
    thread_registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.pools.find(current_thread_key());
    return it == reg.pools.end() ? nullptr : it->second;
}

blocking_scope::blocking_scope() : pool_(thread_pool::find_current()) {
    // The registry mutex is released before the pool mutex is taken.
    if (pool_)
        pool_->enter_blocking();
}

blocking_scope::~blocking_scope() {
    if (pool_)
        pool_->leave_blocking();
}

} // namespace velbox::util
