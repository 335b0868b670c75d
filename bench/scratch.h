// Folders of one benchmark run: made with mkdtemp inside VB_BENCH_DIR when it
// is set, else inside a given base, so that two runs at once never share one.
#pragma once

#include <stdlib.h>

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

} // namespace velbox::bench
