#include "core/core/transfer/download_files.h"

#include "core/core/transfer/transfer_side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velbox::core::detail {

namespace {
boost::system::error_code last_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}
} // namespace

bool is_download_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_download_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(path.c_str());
}

bool download_file_size(const std::string& path, std::uint64_t& size,
                        boost::system::error_code& ec) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ec = last_error();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ec.assign(EINVAL, boost::system::system_category());
        return false;
    }
    ec.clear();
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool prepare_download_file(const std::string& path, std::uint64_t offset,
                           boost::system::error_code& ec) {
    int fd;
    if (offset == 0) {
        remove_download_file(path);
        // The file becomes the user's file as it stands: its mode is the
        // user's umask applied, as for a file the user copied in.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } else {
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        ec = last_error();
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        ec.assign(EINVAL, boost::system::system_category());
    else if (offset > 0 && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
        ec = last_error();
        ok = false;
    }
    ::close(fd);
    if (ok)
        ec.clear();
    return ok;
}

std::string partial_range_value(const std::string& temp_path) {
    std::uint64_t size = 0;
    boost::system::error_code ec;
    if (temp_path.empty() || !download_file_size(temp_path, size, ec))
        return std::string();
    return "bytes=" + std::to_string(size) + "-";
}

void close_download_chain(const std::shared_ptr<boost::iostreams::filtering_ostream>& chain,
                          boost::system::error_code& ec, bool& stream_error) {
    if (!chain)
        return;
    try {
        chain->flush();
        stream_error = stream_error || (chain->bad() && !ec);
        chain->reset();
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    } catch (...) {
        stream_error = true;
    }
}

} // namespace velbox::core::detail
