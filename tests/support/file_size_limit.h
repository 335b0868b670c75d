// A file size limit for a scope: writes past it fail with EFBIG instead of
// raising SIGXFSZ. The limit holds for the whole test process.
#pragma once

#include <csignal>

#include <sys/resource.h>

namespace velbox::test {

class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    struct rlimit old_;
    void (*old_handler_)(int);
};

} // namespace velbox::test
