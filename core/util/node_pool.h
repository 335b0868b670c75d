// Memory for the many small, long-lived objects of large in-memory trees
// (the index's nodes and side records, the nodes of its ordered sets), and
// for the large buffers that build them.
//
// A million-item index makes millions of allocations of a handful of sizes.
// The pool carves them from 2 MiB blocks that the kernel may back with huge
// pages, keeps one free list per size and puts no header before an object:
// fewer page faults, less memory, and objects made together lie together.
// Freed objects are kept for later objects of the same size; the blocks are
// never handed back. Under AddressSanitizer every object is a heap block of
// its own again, so that misuse is still caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace velbox::util {

// Largest object the pool serves; larger requests go to the heap.
inline constexpr std::size_t pool_max_object = 4096;

// Any size; alignment 8. Thread-safe.
void* pool_allocate(std::size_t bytes);
void pool_free(void* p, std::size_t bytes) noexcept;

// A buffer of its own mapping, with huge pages asked for when it is large;
// alignment 16. Freed at once.
void* large_allocate(std::size_t bytes);
void large_free(void* p, std::size_t bytes) noexcept;

// Class-wide operators for types whose objects the pool should hold.
#define VELBOX_POOLED_OBJECT(T)                                                                    \
    static void* operator new(std::size_t n) {                                                     \
        static_assert(alignof(T) <= 8, "the pool aligns to 8 bytes");                              \
        return ::velbox::util::pool_allocate(n);                                                   \
    }                                                                                              \
    static void operator delete(void* p, std::size_t n) noexcept {                                 \
        ::velbox::util::pool_free(p, n);                                                           \
    }

// Standard allocators over the two.
template <class T>
struct pool_allocator {
    using value_type = T;
    pool_allocator() noexcept = default;
    template <class U>
    pool_allocator(const pool_allocator<U>&) noexcept {} // NOLINT: rebinding
    T* allocate(std::size_t n) {
        if constexpr (alignof(T) > 8)
            return std::allocator<T>().allocate(n);
        else
            return static_cast<T*>(pool_allocate(bytes(n)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if constexpr (alignof(T) > 8)
            std::allocator<T>().deallocate(p, n);
        else
            pool_free(p, n * sizeof(T));
    }
    friend bool operator==(const pool_allocator&, const pool_allocator&) noexcept { return true; }
    friend bool operator!=(const pool_allocator&, const pool_allocator&) noexcept { return false; }

private:
    static std::size_t bytes(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return n * sizeof(T);
    }
};

template <class T>
struct large_allocator {
    using value_type = T;
    large_allocator() noexcept = default;
    template <class U>
    large_allocator(const large_allocator<U>&) noexcept {} // NOLINT: rebinding
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= 16, "large buffers align to 16 bytes");
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(large_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { large_free(p, n * sizeof(T)); }
    friend bool operator==(const large_allocator&, const large_allocator&) noexcept { return true; }
    friend bool operator!=(const large_allocator&, const large_allocator&) noexcept {
        return false;
    }
};

} // namespace velbox::util
