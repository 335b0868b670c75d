#pragma once

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace velbox::util {

// Online processors as the system reports them; computed once per process.
std::size_t online_processor_count();
// Online processors (read afresh), halved when the processor reports
// hyper-threading; at least 1.
std::size_t physical_core_count();
// Whether CPUID leaf 1 reports the hyper-threading flag.
bool cpu_has_hyperthreading();

namespace detail {
// The core count estimate for `online` processors and the hyper-threading flag.
std::size_t physical_cores_for(std::size_t online, bool hyperthreading);
// Growth rules of the pool, with the counts after the increment: n threads,
// r reservations, b blocking scopes.
bool grows_on_reserve(std::uint64_t n, std::uint64_t r, std::uint64_t b, std::uint64_t processors);
bool grows_on_blocking(std::uint64_t n, std::uint64_t r, std::uint64_t b);
} // namespace detail

// An elastic set of threads that run one shared I/O service. It starts with
// no thread, grows when long-lived I/O objects reserve threads and when a pool
// thread is about to block, and never shrinks: once started, its threads stay
// until its owner joins it or the process exits.
class thread_pool {
public:
    class implementation;

    thread_pool();
    thread_pool(const thread_pool&) = default;
    thread_pool& operator=(const thread_pool&) = default;
    ~thread_pool();

    boost::asio::io_service& get_io_service() const;

    // Starts one more thread at once, leaving the counts alone.
    void add_thread();
    void reserve_one();
    // A release without a matching reservation does nothing.
    void release_one();
    // Ends the pool for its owner: stops its I/O service and joins its threads
    // (a pool thread calling it is left to return on its own). Handlers not yet
    // run never run; they go with the service. No thread starts afterwards.
    void join();

    std::size_t thread_count() const;
    std::uint64_t reserved_count() const;
    std::uint64_t blocked_count() const;

    // The pool the calling thread belongs to, or an empty pointer.
    static std::shared_ptr<implementation> find_current();

private:
    std::shared_ptr<implementation> impl_;
};

// Put around a wait that may hold a pool thread: while it lives, the calling
// thread's pool counts one more blocked thread and may start another one.
// On a thread of no pool it does nothing.
class blocking_scope {
public:
    blocking_scope();
    ~blocking_scope();
    blocking_scope(const blocking_scope&) = delete;
    blocking_scope& operator=(const blocking_scope&) = delete;

private:
    std::shared_ptr<thread_pool::implementation> pool_;
};

// Holds a long-lived I/O object of type T, built on the pool's I/O service,
// and keeps N threads of the pool reserved while it lives. The holder keeps
// its own handle of the pool, so it may outlive the handle it was made from.
template <class T, int N>
class pool_io_object {
    static_assert(N == 1 || N == 2, "an I/O object reserves one or two threads");

public:
    template <class... Args>
    explicit pool_io_object(thread_pool& pool, Args&&... args)
        : reservation_(pool), object_(pool.get_io_service(), std::forward<Args>(args)...) {}

    pool_io_object(const pool_io_object&) = delete;
    pool_io_object& operator=(const pool_io_object&) = delete;

    T& get() { return object_; }
    const T& get() const { return object_; }

    // A shared pointer to the held object whose deleter destroys the holder.
    template <class... Args>
    static std::shared_ptr<T> create(thread_pool& pool, Args&&... args) {
        auto* holder = new pool_io_object(pool, std::forward<Args>(args)...);
        return std::shared_ptr<T>(&holder->object_, [holder](T*) { delete holder; });
    }

private:
    // Declared before the object: reserved before it is built, released after
    // it is gone, and given back when its constructor throws.
    struct reservation {
        explicit reservation(const thread_pool& p) : pool(p) {
            for (std::int32_t i = 0; i < count; ++i)
                pool.reserve_one();
        }
        ~reservation() {
            for (std::int32_t i = 0; i < count; ++i)
                pool.release_one();
        }
        reservation(const reservation&) = delete;
        reservation& operator=(const reservation&) = delete;

        thread_pool pool;
        std::int32_t count = N;
    };

    reservation reservation_;
    T object_;
};

template <class T, int N, class... Args>
std::shared_ptr<T> make_pool_io_object(thread_pool& pool, Args&&... args) {
    return pool_io_object<T, N>::create(pool, std::forward<Args>(args)...);
}

} // namespace velbox::util
