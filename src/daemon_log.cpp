#include "src/daemon_log.h"

#include "src/app_settings.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/weak_ptr.hpp>

#include <unistd.h>

namespace velbox {

namespace fs = boost::filesystem;

std::string daemon_log_path;

namespace {

boost::mutex instance_mutex;
boost::weak_ptr<daemon_log> current_log;

std::shared_ptr<std::ofstream> open_for_append(const std::string& path) {
    auto file =
        std::make_shared<std::ofstream>(path, std::ios::out | std::ios::app | std::ios::binary);
    // Process ids without digit grouping, whatever the user's language.
    file->imbue(std::locale::classic());
    return file;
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
        boost::system::error_code ignored;
        fs::create_directories(parent, ignored);
    }
    boost::system::error_code size_ec;
    if (fs::is_regular_file(path_, size_ec) && fs::file_size(path_, size_ec) > rotate_size &&
        !size_ec) {
        boost::system::error_code ignored;
        fs::remove(path_ + ".old", ignored);
        fs::rename(path_, path_ + ".old", ignored);
    }
    file_ = open_for_append(path_);
    write_line(std::string("Start log (") + client_version + ")");
}

daemon_log::~daemon_log() {
    write_line("Stop log\n");
    if (file_)
        file_->close();
}

void daemon_log::write_line(const std::string& line) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!file_ || !file_->is_open())
        return;
    const auto now = boost::posix_time::second_clock::local_time();
    *file_ << "[" << pid_ << "] " << boost::posix_time::to_simple_string(now) << " - " << line
           << std::flush;
    *file_ << "\n" << std::flush;
}

void daemon_log::reopen() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        if (file_)
            file_->close();
        file_ = open_for_append(path_);
    }
    write_line("Restart log");
}

} // namespace velbox
