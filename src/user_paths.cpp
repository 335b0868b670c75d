#include "src/user_paths.h"

#include "src/client_utils.h"
#include "src/install_id.h"
#include "src/messages.h"
#include "src/text_utils.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace velbox {

namespace fs = boost::filesystem;

std::string home_directory() {
    if (const char* home = std::getenv("HOME"))
        return home;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string user_config_dir() {
    return home_directory() + "/.config/velbox";
}

std::string config_file_path() {
    return user_config_dir() + "/config.cfg";
}

std::string token_file_path() {
    return user_config_dir() + "/passwd";
}

std::string user_iid_path() {
    return user_config_dir() + "/iid";
}

std::string crash_report_path() {
    return user_config_dir() + "/crash.txt";
}

std::string system_iid_path() {
    return "/etc/velbox/iid";
}

std::string default_sync_dir() {
    return home_directory() + "/Velbox";
}

namespace {

// The variable that gives the temporary root, or null for the default.
const char* temp_root_variable() {
    // An empty variable counts as unset: it would put the folder at "/".
    for (const char* name : {"TMPDIR", "TMP", "TEMP"})
        if (const char* v = std::getenv(name); v && *v)
            return name;
    return nullptr;
}

} // namespace

std::string temp_root() {
    const char* name = temp_root_variable();
    return name ? std::getenv(name) : "/tmp";
}

std::string daemon_temp_dir(const std::string& sync_dir) {
    return normalize_path(temp_root() + "/velbox-" + sha1_hex(sync_dir) + "s");
}

std::string daemon_params_path(const std::string& sync_dir) {
    return daemon_temp_dir(sync_dir) + "/params";
}

std::string daemon_socket_path(const std::string& sync_dir) {
    return daemon_temp_dir(sync_dir) + "/daemon";
}

std::string daemon_socket_name(const std::string& sync_dir) {
    return std::string(1, '\0') + daemon_socket_path(sync_dir);
}

std::string cli_stop_info_path(const std::string& sync_dir) {
    return sync_dir + "/.sync/cli_stop_info";
}

bool parse_config_line(const std::string& line, std::string& name, std::string& value) {
    if (!line.empty() && line[0] == '#')
        return false;
    const std::string text = boost::algorithm::trim_copy(line);
    const auto eq = text.find('=');
    if (text.empty() || eq == std::string::npos)
        return false;
    auto clean = [](std::string s) {
        boost::algorithm::trim(s);
        boost::algorithm::trim_if(s, [](char c) { return c == '\''; });
        boost::algorithm::trim_if(s, [](char c) { return c == '"'; });
        return s;
    };
    name = clean(text.substr(0, eq));
    value = clean(text.substr(eq + 1));
    return true;
}

std::string config_value_for(const option_spec& row, const std::string& value) {
    return row.is_path() ? normalize_path(value) : value;
}

void read_config_file(const std::string& path, const option_spec* table, options& opts) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        return;
    std::string line, name, value;
    while (std::getline(in, line)) {
        if (!parse_config_line(line, name, value))
            continue;
        if (const option_spec* row = find_option_by_name(table, name))
            opts.set(row->name, config_value_for(*row, value), false, true);
    }
}

void write_default_config(const std::string& path) {
    boost::system::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!ec && fs::exists(st))
        return;
    const fs::path parent = fs::path(path).parent_path();
    boost::system::error_code pec;
    if (!parent.empty() && !fs::exists(fs::status(parent, pec))) {
        boost::system::error_code ignored;
        fs::create_directories(parent, ignored);
    }
    // Created exclusively, so that an existing file (or a link planted at the
    // name) is never written; owner only, as the user may add a password.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text;
    auto line = [&](const std::string& l) { text += l + "\n"; };
    line(translate("# Path to authentication data file. File must be prepared using token command."));
    line("auth=" + token_file_path());
    line("");
    line(translate("# Velbox directory."));
    line("#dir=/path/to/sync/dir");
    line("");
    line(translate("# Do not synchronize specified directories."));
    line("#exclude-dirs=exclude/dir1,exclude/dir2,path/to/another/exclude/dir");
    line("");
    line(translate("# Proxy server settings. Examples:"));
    line("#proxy=https,127.0.0.1,443,login,password");
    line("#proxy=https,127.0.0.1,443");
    line("#proxy=socks4,proxy.example.com,1080,login,password");
    line("#proxy=socks5,socks.example.com,1081");
    line(translate("# Don't use proxy server:"));
    line("#proxy=no");
    line(translate("# Use system proxy settings (default):"));
    line("#proxy=auto");
    bool ok = write_whole(fd, text);
    ok = (::close(fd) == 0) && ok;
    // A half-written file would never be written again.
    if (!ok)
        ::unlink(path.c_str());
}

bool read_token_file(const std::string& path, std::string& token) {
    auto in = open_input_file(path);
    std::string line;
    if (!in->is_open() || !std::getline(*in, line))
        return false;
    try {
        token = decrypt_token(line);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::string token_read_error(const std::string& path) {
    return format_text(context::error, "failed to read OAuth token from file '{1}'", path);
}

bool write_token_file(const std::string& path, const std::string& token) {
    switch (replace_file(path, encrypt_token(token) + "\n", 0600)) {
    case replace_result::done:
        return true;
    case replace_result::not_created:
        return false;
    case replace_result::not_written:
        break;
    }
    throw std::runtime_error(translate(context::error, "failed to save token"));
}

bool config_has_custom_dir() {
    try {
        options opts;
        read_config_file(config_file_path(), option_table, opts);
        std::string dir;
        return opts.get("dir", dir) && dir != default_sync_dir();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace velbox
