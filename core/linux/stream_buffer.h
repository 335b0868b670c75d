// Fixed-capacity ring of bytes between a file reader and a temporary-file
// writer. It has no lock: its owners never let a store and a take overlap.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <ios>
#include <vector>

namespace velbox::core {

class stream_buffer {
public:
    explicit stream_buffer(std::size_t capacity) : data(capacity) {}

    std::uint64_t capacity() const { return data.size(); }
    std::uint64_t room() const { return capacity() - count; }

    // Stores up to n bytes; returns how many (0 when full).
    std::int64_t store(const char* bytes, std::uint64_t n) {
        const std::uint64_t k = capacity();
        const std::uint64_t m = std::min(n, k - count);
        if (m == 0)
            return 0;
        std::uint64_t p = head + count;
        if (p > k)
            p -= k;
        if (p == k)
            p = 0;
        const std::uint64_t first = std::min(m, k - p);
        std::memcpy(data.data() + p, bytes, first);
        std::memcpy(data.data(), bytes + first, m - first);
        count += m;
        return static_cast<std::int64_t>(m);
    }

    // Takes up to n bytes; -1 when empty and n > 0.
    std::int64_t take(char* out, std::uint64_t n) {
        const std::uint64_t k = capacity();
        const std::uint64_t m = std::min(n, count);
        if (m == 0)
            return n > 0 ? -1 : 0;
        const std::uint64_t first = std::min(m, k - head);
        std::memcpy(out, data.data() + head, first);
        std::memcpy(out + first, data.data(), m - first);
        head += m;
        if (head >= k)
            head -= k;
        count -= m;
        return static_cast<std::int64_t>(m);
    }

    std::vector<char> data;
    std::uint64_t head = 0;
    std::uint64_t count = 0;
};

namespace detail {

// Pulls up to n bytes from a writer's producer: a ring buffer, an input
// stream (through its stream buffer; -1 once it has nothing) or any type
// with its own read(char*, size_t).
template <typename T>
std::int64_t pull_bytes(T& producer, char* data, std::size_t n) {
    if constexpr (std::derived_from<T, stream_buffer>) {
        return producer.take(data, n);
    } else if constexpr (requires(T & p) { p.rdbuf()->sgetn(data, 1); }) {
        std::streamsize k = producer.rdbuf()->sgetn(data, static_cast<std::streamsize>(n));
        return k > 0 ? k : -1;
    } else {
        return static_cast<std::int64_t>(producer.read(data, n));
    }
}

} // namespace detail

} // namespace velbox::core
