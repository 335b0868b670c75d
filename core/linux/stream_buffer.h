// Fixed-capacity ring of bytes between a file reader and a temporary-file
// writer. It has no lock: its owners never let a store and a take overlap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

} // namespace velbox::core
