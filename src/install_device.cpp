#include "src/install_device.h"

#include "core/util/hashes.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velbox {

namespace {

constexpr std::size_t cpuinfo_read_size = 16384;

} // namespace

void install_device_info(std::string& device_id, std::string& os_text) {
    const int fd = ::open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // One read: the identifier is defined over what that read delivers.
        std::vector<char> buffer(cpuinfo_read_size, 0);
        ssize_t n;
        do {
            n = ::read(fd, buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            util::md5_hasher hasher;
            hasher.update(buffer.data(), static_cast<std::size_t>(n));
            device_id = hasher.finish().to_hex();
        }
        ::close(fd);
    }

    struct utsname names {};
    if (::uname(&names) == 0) {
        os_text = std::string("lin ") + names.sysname + " " + names.release + " " + names.machine +
                  " " + names.version;
    } else {
        os_text = "lin ";
    }
}

} // namespace velbox
