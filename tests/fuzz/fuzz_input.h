#pragma once

// What the fuzz targets share: a property check that makes libFuzzer keep the
// input as a crash, and a reader that takes the input apart front to back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::velbox::fuzz::fail(#cond, __FILE__, __LINE__))

namespace velbox::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: %s does not hold\n", file, line, what);
    std::abort();
}

// Bytes past the end read as 0; `rest` is whatever has not been taken.
class input {
public:
    input(const std::uint8_t* data, std::size_t size)
        : data_(reinterpret_cast<const char*>(data)), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? static_cast<std::uint8_t>(data_[at_++]) : 0; }
    std::string bytes(std::size_t n) {
        n = std::min(n, size_ - at_);
        std::string s(data_ + at_, n);
        at_ += n;
        return s;
    }
    std::string rest() { return bytes(size_ - at_); }
    bool empty() const { return at_ == size_; }

private:
    const char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace velbox::fuzz
