#include "core/util/node_pool.h"

#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define VELBOX_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELBOX_POOL_BYPASS 1
#endif
#endif

namespace velbox::util {

namespace {

constexpr std::size_t pool_block_bytes = std::size_t(2) << 20;
// Below this a large buffer is an ordinary heap block.
constexpr std::size_t mapped_buffer_bytes = std::size_t(1) << 20;

// Maps `bytes` (a multiple of the page size) on a huge-page boundary and
// asks for huge pages; where the kernel has none the mapping works as is.
void* map_pool_aligned(std::size_t bytes) {
    const std::size_t len = bytes + pool_block_bytes;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + pool_block_bytes - 1) & ~(pool_block_bytes - 1);
    if (aligned > start)
        ::munmap(p, aligned - start);
    const std::uintptr_t tail = start + len - (aligned + bytes);
    if (tail)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

std::size_t pool_page_rounded(std::size_t bytes) {
    constexpr std::size_t page = 4096;
    return (bytes + page - 1) & ~(page - 1);
}

#ifndef VELBOX_POOL_BYPASS

constexpr std::size_t pool_grain = 8;
constexpr std::size_t pool_classes = pool_max_object / pool_grain + 1;

struct pool_free_object {
    pool_free_object* next;
};

// Held for a few instructions at a time; a waiter spins briefly, then yields.
class pool_spin_lock {
public:
    void lock() noexcept {
        for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire);) {
            while (held_.load(std::memory_order_relaxed))
                if (++spins > 64)
                    std::this_thread::yield();
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

// Once a process has taken this many blocks, a helper thread maps and
// touches the next few ahead, so that the zeroing of fresh pages (the larger
// part of building a large index on some machines) runs beside the work.
constexpr std::size_t pool_blocks_before_helper = 16;
constexpr std::size_t pool_blocks_ahead = 4;
// Room for blocks given back by threads that lost a race for a new one.
constexpr std::size_t pool_ready_room = 2 * pool_blocks_ahead;

struct node_pool_state {
    pool_spin_lock lock;
    pool_free_object* free[pool_classes] = {};
    char* next = nullptr; // the unused rest of the newest block
    char* end = nullptr;
    std::size_t blocks_taken = 0;
    char* ready[pool_ready_room] = {};
    std::size_t ready_count = 0;
    // The helper sleeps here until blocks are taken.
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool wanted = false;
    bool helper_started = false;
};

// Never destroyed: objects may be freed by other static destructors, and
// the helper may still be asleep at exit.
node_pool_state& pool_instance() {
    static node_pool_state* s = new node_pool_state;
    return *s;
}

void touch_pool_block(char* block) noexcept {
    for (std::size_t i = 0; i < pool_block_bytes; i += 4096)
        reinterpret_cast<volatile char*>(block)[i] = 0;
}

void pool_helper_loop(node_pool_state& s) {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(s.wake_mutex);
            s.wake.wait(hold, [&] { return s.wanted; });
            s.wanted = false;
        }
        for (;;) {
            {
                std::lock_guard<pool_spin_lock> hold(s.lock);
                if (s.ready_count >= pool_blocks_ahead)
                    break;
            }
            char* block;
            try {
                block = static_cast<char*>(map_pool_aligned(pool_block_bytes));
            } catch (const std::bad_alloc&) {
                break;
            }
            touch_pool_block(block);
            std::lock_guard<pool_spin_lock> hold(s.lock);
            if (s.ready_count == pool_ready_room) {
                ::munmap(block, pool_block_bytes);
                break;
            }
            s.ready[s.ready_count++] = block;
        }
    }
}

// Called with the pool lock held.
char* take_pool_block(node_pool_state& s, bool& wake) {
    ++s.blocks_taken;
    wake = s.blocks_taken >= pool_blocks_before_helper;
    if (s.ready_count)
        return s.ready[--s.ready_count];
    return nullptr;
}

// Called without the pool lock.
void wake_pool_helper(node_pool_state& s) noexcept {
    try {
        std::lock_guard<std::mutex> hold(s.wake_mutex);
        s.wanted = true;
        if (!s.helper_started) {
            std::thread(pool_helper_loop, std::ref(s)).detach();
            s.helper_started = true;
        }
    } catch (const std::system_error&) {
        return; // no thread to be had: blocks are mapped as they are needed
    }
    s.wake.notify_one();
}

// A fresh block: one the helper prepared, else one mapped now.
char* new_pool_block(node_pool_state& s, std::unique_lock<pool_spin_lock>& hold) {
    bool wake = false;
    char* block = take_pool_block(s, wake);
    if (!block) {
        hold.unlock();
        block = static_cast<char*>(map_pool_aligned(pool_block_bytes));
        if (wake)
            wake_pool_helper(s);
        hold.lock();
    } else if (wake) {
        hold.unlock();
        wake_pool_helper(s);
        hold.lock();
    }
    return block;
}

#endif

} // namespace

void* pool_allocate(std::size_t bytes) {
#ifdef VELBOX_POOL_BYPASS
    return ::operator new(bytes);
#else
    if (bytes > pool_max_object)
        return ::operator new(bytes);
    const std::size_t c = bytes ? (bytes + pool_grain - 1) / pool_grain : 1;
    const std::size_t size = c * pool_grain;
    node_pool_state& s = pool_instance();
    std::unique_lock<pool_spin_lock> hold(s.lock);
    if (pool_free_object* f = s.free[c]) {
        s.free[c] = f->next;
        return f;
    }
    if (static_cast<std::size_t>(s.end - s.next) < size) {
        char* block = new_pool_block(s, hold);
        if (static_cast<std::size_t>(s.end - s.next) >= size && s.ready_count < pool_ready_room) {
            // Another thread started a block meanwhile: this one waits.
            s.ready[s.ready_count++] = block;
        } else {
            // The rest of the older block (less than one large object)
            // stays unused.
            s.next = block;
            s.end = block + pool_block_bytes;
        }
    }
    void* p = s.next;
    s.next += size;
    return p;
#endif
}

void pool_free(void* p, std::size_t bytes) noexcept {
    if (!p)
        return;
#ifdef VELBOX_POOL_BYPASS
    (void)bytes;
    ::operator delete(p);
#else
    if (bytes > pool_max_object) {
        ::operator delete(p);
        return;
    }
    const std::size_t c = bytes ? (bytes + pool_grain - 1) / pool_grain : 1;
    node_pool_state& s = pool_instance();
    std::lock_guard<pool_spin_lock> hold(s.lock);
    auto* f = static_cast<pool_free_object*>(p);
    f->next = s.free[c];
    s.free[c] = f;
#endif
}

void* large_allocate(std::size_t bytes) {
#ifndef VELBOX_POOL_BYPASS
    if (bytes >= mapped_buffer_bytes && pool_page_rounded(bytes) == pool_block_bytes) {
        // One block's worth: the pool's prepared blocks serve it.
        node_pool_state& s = pool_instance();
        std::unique_lock<pool_spin_lock> hold(s.lock);
        return new_pool_block(s, hold);
    }
    if (bytes >= mapped_buffer_bytes)
        return map_pool_aligned(pool_page_rounded(bytes));
#endif
    return ::operator new(bytes);
}

void large_free(void* p, std::size_t bytes) noexcept {
    if (!p)
        return;
#ifndef VELBOX_POOL_BYPASS
    if (bytes >= mapped_buffer_bytes) {
        ::munmap(p, pool_page_rounded(bytes));
        return;
    }
#endif
    ::operator delete(p);
}

} // namespace velbox::util
