#pragma once

// What the fuzz targets share: a property check that makes libFuzzer keep the
// input as a crash, a reader that takes the input apart front to back, and a
// folder for the files a target writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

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

// A new folder of the target's own for the files it writes, made once and
// removed at exit: in memory where /dev/shm is there, since the product
// syncs the files it replaces, and a sync to disk for each input would make
// a few inputs a second.
inline const std::string& scratch_folder(const char* name) {
    struct folder {
        std::string path;
        ~folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const folder made = [name] {
        struct stat st {};
        const char* tmp = std::getenv("TMPDIR");
        std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                           : tmp && *tmp                                       ? tmp
                                                                               : "/tmp";
        std::string pattern = base + "/" + name + ".XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        return folder{pattern};
    }();
    return made.path;
}

} // namespace velbox::fuzz
