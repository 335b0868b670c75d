#include "src/daemon_log.h"

#include "src/app_settings.h"
#include "src/client_utils.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/weak_ptr.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velbox {

namespace fs = boost::filesystem;

std::string daemon_log_path;

namespace {

boost::mutex instance_mutex;
boost::weak_ptr<daemon_log> current_log;

int open_for_append(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A log written by an earlier version for every local user to read.
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        (void)::fchmod(fd, st.st_mode & 0700);
    return fd;
}

void close_file(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

boost::shared_ptr<daemon_log> daemon_log::instance() {
    if (auto log = current_log.lock())
        return log;
    boost::mutex::scoped_lock lock(instance_mutex);
    if (auto log = current_log.lock())
        return log;
    boost::shared_ptr<daemon_log> log(new daemon_log);
    current_log = log;
    return log;
}

daemon_log::daemon_log() : path_(daemon_log_path), pid_(static_cast<unsigned long>(::getpid())) {
    boost::system::error_code ec;
    const fs::path parent = fs::path(path_).parent_path();
    if (!parent.empty() && !fs::exists(fs::status(parent, ec))) {
        // The missing ancestors as any folder; the log's own folder private.
        boost::system::error_code ignored;
        if (parent.has_parent_path())
            fs::create_directories(parent.parent_path(), ignored);
        ::mkdir(parent.c_str(), 0700);
    }
    boost::system::error_code size_ec;
    if (fs::is_regular_file(path_, size_ec) && fs::file_size(path_, size_ec) > rotate_size &&
        !size_ec) {
        boost::system::error_code ignored;
        fs::remove(path_ + ".old", ignored);
        fs::rename(path_, path_ + ".old", ignored);
    }
    fd_ = open_for_append(path_);
    write_line(std::string("Start log (") + client_version + ")");
}

daemon_log::~daemon_log() {
    write_line("Stop log\n");
    close_file(fd_);
}

void daemon_log::write_line(const std::string& line) {
    boost::mutex::scoped_lock lock(mutex_);
    if (fd_ < 0)
        return;
    const auto now = boost::posix_time::second_clock::local_time();
    // Process ids without digit grouping (to_string ignores the locale).
    std::string text =
        "[" + std::to_string(pid_) + "] " + boost::posix_time::to_simple_string(now) + " - " + line;
    write_whole(fd_, text);
    write_whole(fd_, "\n");
}

void daemon_log::reopen() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        close_file(fd_);
        fd_ = open_for_append(path_);
    }
    write_line("Restart log");
}

} // namespace velbox
