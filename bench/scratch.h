// Folders of one benchmark run: made with mkdtemp inside VB_BENCH_DIR when it
// is set, else inside a given base, so that two runs at once never share one;
// the run's files put on disk before timing, and the run's own CPU time.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velbox::bench {

// The temporary folder: TMPDIR, else /tmp.
inline std::string temp_base() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// A new folder named `prefix` and six random characters.
inline std::string new_scratch_folder(const std::string& prefix,
                                      const std::string& base = temp_base()) {
    const char* env = std::getenv("VB_BENCH_DIR");
    const std::string parent = env && *env ? std::string(env) : base;
    std::filesystem::create_directories(parent);
    std::string templ = parent + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed in " + parent);
    return templ;
}

// Such a folder, removed with everything in it.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& prefix = "velbox-bench",
                         const std::string& base = temp_base())
        : path_(new_scratch_folder(prefix, base)) {}
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string at(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Puts a file the set-up wrote on disk, so that its write-back does not run
// beside the first cases timed. False when it cannot be opened or synced.
inline bool write_back(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return synced;
}

// User and system time of this whole process so far, in seconds.
inline double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace velbox::bench
