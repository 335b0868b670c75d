#include "src/client_utils.h"

#include "src/user_paths.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace velbox {

namespace fs = boost::filesystem;

namespace {

std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    const char* r = ::realpath(path.c_str(), buffer);
    return r ? std::string(r) : std::string();
}

} // namespace

void run_polling_while(boost::asio::io_service& io, const std::function<bool()>& awake) {
    while (!io.stopped()) {
        if (io.poll() != 0)
            continue;
        if (awake() && yield_briefly())
            continue;
        if (io.run_one() == 0)
            return;
    }
}

std::int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool yield_briefly() {
    // Longer than a handler of the channel takes.
    constexpr std::int64_t crowded_ns = 20000;
    const std::int64_t before = steady_now();
    std::this_thread::yield();
    return steady_now() - before < crowded_ns;
}

bool within(std::int64_t since, std::chrono::microseconds window) {
    return steady_now() - since < std::chrono::nanoseconds(window).count();
}

bool write_whole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_text_file(const std::string& path, std::string& out) {
    out.clear();
    boost::system::error_code ec;
    if (!fs::exists(path, ec))
        return false;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        return false;
    if (std::getline(in, out))
        return true;
    out.clear();
    return false;
}

replace_result replace_file(const std::string& path, const std::string& contents, mode_t mode) {
    const fs::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    std::string temp = folder + "/." + target.filename().string() + ".XXXXXX";
    // mkstemp creates its file exclusively and takes the next name on a clash.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return replace_result::not_created;
    bool ok = ::fchmod(fd, mode) == 0 && write_whole(fd, contents) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return replace_result::not_written;
    }
    return replace_result::done;
}

void remove_replace_temporaries(const std::string& folder,
                                const std::vector<std::string>& targets) {
    auto ours = [&](const std::string& name) {
        for (const auto& t : targets) {
            const std::string head = "." + t + ".";
            if (name.size() != head.size() + 6 || name.compare(0, head.size(), head) != 0)
                continue;
            bool letters = true;
            for (std::size_t i = head.size(); i < name.size(); ++i)
                letters = letters && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
            if (letters)
                return true;
        }
        return false;
    };
    boost::system::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (ours(it->path().filename().string()))
            found.push_back(it->path());
    for (const auto& p : found) {
        boost::system::error_code status_ec, removed;
        if (fs::is_regular_file(fs::symlink_status(p, status_ec)))
            fs::remove(p, removed);
    }
}

bool write_text_file(const std::string& path, const std::string& contents, mode_t mode) {
    return replace_file(path, contents, mode) == replace_result::done;
}

std::shared_ptr<std::ofstream> open_output_file(const std::string& path) {
    return std::make_shared<std::ofstream>(path, std::ios::out | std::ios::trunc | std::ios::binary);
}

std::shared_ptr<std::ifstream> open_input_file(const std::string& path) {
    return std::make_shared<std::ifstream>(path, std::ios::in | std::ios::binary);
}

bool is_readable_writable(const std::string& path) {
    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        boost::system::error_code ignored;
        fs::create_directories(path, ignored);
    }
    return ::access(path.c_str(), R_OK | W_OK) == 0;
}

std::string owner_file_path(const std::string& folder) {
    return folder + "/.sync/~uid";
}

bool sync_folder_owner_matches(const std::string& folder, const std::string& uid) {
    if (uid.empty())
        return true;
    const std::string owner = owner_file_path(folder);
    boost::system::error_code ec;
    if (!fs::exists(owner, ec))
        return true;
    std::string line;
    if (read_text_file(owner, line))
        return line == uid;
    return true;
}

bool is_private_directory(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string parent_directory(const std::string& path) {
    return fs::path(path).parent_path().string();
}

std::string make_relative_path(const std::string& base_text, const std::string& target_text) {
    auto strip = [](std::string s) {
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        return s;
    };
    const fs::path base(strip(base_text));
    const fs::path target(strip(target_text));
    if (!target.has_root_directory())
        return target.string();
    auto b = base.begin();
    auto t = target.begin();
    while (b != base.end() && t != target.end() && *b == *t) {
        ++b;
        ++t;
    }
    std::vector<std::string> parts;
    for (; b != base.end(); ++b)
        parts.emplace_back("..");
    for (; t != target.end(); ++t)
        parts.push_back(t->string());
    return join_path_components(parts);
}

std::string expand_home(const std::string& path) {
    if (path == "~")
        return home_directory();
    if (path.rfind("~/", 0) == 0)
        return home_directory() + "/" + path.substr(2);
    return path;
}

std::string join_path_components(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

std::string resolve_existing_path(const std::string& path) {
    boost::system::error_code ec;
    if (!fs::exists(path, ec))
        return path;
    const std::string r = real_path(path);
    return r.empty() ? path : r;
}

bool resolve_path(const std::string& path, std::string& out) {
    boost::system::error_code ec;
    if (!fs::exists(path, ec))
        return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const std::string r = real_path(path);
        if (r.empty())
            return false;
        out = r;
        return true;
    }
    const std::string r = resolve_existing_path(path);
    if (r == path)
        return false;
    out = r;
    return true;
}

std::string executable_path() {
    std::string buffer(16384, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return {};
    buffer.resize(static_cast<std::size_t>(n));
    const std::string r = real_path(buffer);
    return r.empty() ? buffer : r;
}

bool run_shell_command(const std::string& command, std::string& out) {
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void set_terminal_echo(bool on) {
    termios t;
    if (::tcgetattr(0, &t) != 0)
        return;
    if (on)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &t);
}

bool stdin_is_not_terminal() {
    return ::isatty(0) == 0;
}

void print_to_stdout(const std::string& s) {
    std::cout << s << std::flush;
}

std::string fit_to_width(const std::string& s, std::size_t width) {
    if (s.size() > width)
        return s.substr(0, width);
    return s + std::string(width - s.size(), ' ');
}

} // namespace velbox
