// Unsigned LEB128 varints: seven bits per byte, least significant group
// first, 0x80 set on every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velbox::util {

inline constexpr std::size_t max_varint_size = 10;
inline constexpr std::size_t max_varint32_size = 5;

// Encodes into `out` (room for max_varint_size bytes); returns the length.
inline std::size_t encode_varint(std::uint64_t value, unsigned char* out) noexcept {
    std::size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<unsigned char>(value);
    return n;
}

inline void append_varint(std::vector<unsigned char>& out, std::uint64_t value) {
    unsigned char buf[max_varint_size];
    std::size_t n = encode_varint(value, buf);
    out.insert(out.end(), buf, buf + n);
}

// Step-by-step decoder. It reads on to the first byte below 0x80 however
// many bytes come; groups that would land past bit 63 are dropped (no writer
// produces them, and shifting them in would be undefined).
class varint_decoder {
public:
    enum class state { more, done };

    state feed(unsigned char byte) noexcept {
        if (shift_ < 64) {
            value_ |= static_cast<std::uint64_t>(byte & 0x7f) << shift_;
            shift_ += 7;
        }
        return byte < 0x80 ? state::done : state::more;
    }
    std::uint64_t value() const noexcept { return value_; }

private:
    std::uint64_t value_ = 0;
    unsigned shift_ = 0;
};

} // namespace velbox::util
