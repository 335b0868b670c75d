#include "core/util/file_replace.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace velbox::util {

namespace {

boost::system::error_code last_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}

} // namespace

boost::system::error_code write_new_file(const std::string& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return last_error();
    boost::system::error_code ec;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ec = n < 0 ? last_error() : make_error_code(boost::system::errc::io_error);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!ec && ::fsync(fd) != 0)
        ec = last_error();
    if (::close(fd) != 0 && !ec)
        ec = last_error();
    if (ec)
        ::unlink(file.c_str());
    return ec;
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool is_replace_temporary(const std::string& name) {
    // "<target>." (at least one character of target), the UUID, ".tmp".
    constexpr std::size_t uuid = 36, tail = 4;
    if (name.size() < 2 + uuid + tail || name.compare(name.size() - tail, tail, ".tmp") != 0)
        return false;
    const std::size_t at = name.size() - tail - uuid;
    return name[at - 1] == '.' && is_uuid_text(std::string_view(name).substr(at, uuid));
}

boost::system::error_code replace_file(const std::string& target, const std::string& bytes) {
    const std::string temporary =
        target + "." + boost::uuids::to_string(boost::uuids::random_generator()()) + ".tmp";
    if (auto ec = write_new_file(temporary, bytes))
        return ec;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(temporary.c_str());
        return ec;
    }
    return {};
}

} // namespace velbox::util
