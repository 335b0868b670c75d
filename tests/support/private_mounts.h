// Puts system files that a test needs under its own control (/etc's release
// files, /proc/cpuinfo, /etc/velbox/iid, /etc/apt/apt.conf, a message
// catalogue) in a mount namespace of the test process's own: a file bound
// over another, or a folder made writable through an overlay whose changes
// live in a tmpfs and vanish with the namespace, never on the real system. Needs root (CI runs as root); a test skips when the
// namespace cannot be had. The namespace is the whole process's, so a test
// that uses it runs its mounts before it starts any thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velbox::test {

// True when this process now has a private mount namespace of its own.
inline bool enter_private_mount_namespace() {
    static const bool entered = [] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
            return false;
        }
        // Mounts made from here on stay in this process's namespace.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return entered;
}

// Writes `file` (new) until its file system has no room left; false when
// the file cannot be made.
inline bool fill_up(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return true;
}

// Bind mounts that are undone, latest first, when the object goes.
class private_mounts {
public:
    private_mounts() : usable_(enter_private_mount_namespace()) {}
    private_mounts(const private_mounts&) = delete;
    private_mounts& operator=(const private_mounts&) = delete;
    ~private_mounts() {
        for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
        }
        for (const auto& scratch : scratch_) {
            ::umount2(scratch.c_str(), MNT_DETACH);
            ::rmdir(scratch.c_str());
        }
    }

    bool usable() const { return usable_; }

    // Mounts `source` (a file or a folder) over `target`, which must exist
    // and be of the same kind. Returns the error text, empty on success.
    std::string bind(const std::string& source, const std::string& target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "bind " + source + " over " + target + ": " + std::strerror(errno);
        }
        targets_.push_back(target);
        return {};
    }

    // Shows `folder` in place of the existing folder `target`, so that only
    // the files the test puts into `folder` are there.
    std::string replace_folder(const std::string& folder, const std::string& target) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        return bind(folder, target);
    }

    // Mounts a file system of `bytes` bytes in memory over the folder
    // `target`, so that a test can fill it up.
    std::string tmpfs(const std::string& target, std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("none", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return "tmpfs on " + target + ": " + std::strerror(errno);
        }
        targets_.push_back(target);
        return {};
    }

    // Makes the folder `target` writable for this process alone: files made,
    // changed or removed there afterwards do not reach the real folder.
    std::string overlay(const std::string& target) {
        char scratch[] = "/tmp/vb-overlay-XXXXXX";
        if (!::mkdtemp(scratch)) {
            return std::string("mkdtemp: ") + std::strerror(errno);
        }
        scratch_.push_back(scratch);
        if (::mount("none", scratch, "tmpfs", 0, "mode=0755") != 0) {
            return std::string("tmpfs: ") + std::strerror(errno);
        }
        const std::string upper = std::string(scratch) + "/upper";
        const std::string work = std::string(scratch) + "/work";
        ::mkdir(upper.c_str(), 0755);
        ::mkdir(work.c_str(), 0755);
        const std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
        if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
            return "overlay on " + target + ": " + std::strerror(errno);
        }
        targets_.push_back(target);
        return {};
    }

private:
    bool usable_;
    std::vector<std::string> targets_;
    std::vector<std::string> scratch_;
};

} // namespace velbox::test
