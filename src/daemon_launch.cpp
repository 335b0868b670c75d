#include "src/daemon_launch.h"

#include "src/client_utils.h"
#include "src/daemon_server.h"
#include "src/json_connection.h"
#include "src/messages.h"
#include "src/proxy_test.h"
#include "src/system_proxy.h"
#include "src/user_paths.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace velbox {

namespace fs = boost::filesystem;

const char* const secret_options_variable = "VELBOX_OPTIONS_FD";

namespace {

bool daemon_answers(const std::string& folder) {
    daemon_client c(folder);
    return c.connect() && c.ping();
}

bool daemon_answers(daemon_client& client) {
    return client.connect() && client.ping();
}

// A proxy text with a login and a password, read with the proxy parser's
// own field rule so that an empty login ("https,h,443,,pw") or an empty
// password ("https,h,443,user,") counts too. A longer text is malformed, but
// may hold a password all the same.
bool proxy_has_credentials(const std::string& text) {
    return proxy_setting_fields(text).size() >= 5;
}

} // namespace

void list_subdirectories(const std::string& folder, std::list<std::string>& out) {
    boost::system::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        boost::system::error_code cec;
        const fs::path canonical = fs::canonical(it->path(), cec);
        boost::system::error_code dec;
        if (!cec && fs::is_directory(canonical, dec))
            out.push_back(canonical.string());
    }
}

std::map<std::string, std::string> take_secret_options(std::map<std::string, std::string>& values) {
    std::map<std::string, std::string> secrets;
    for (auto it = values.begin(); it != values.end();) {
        if (it->first == "password" || (it->first == "proxy" && proxy_has_credentials(it->second))) {
            secrets.insert(*it);
            it = values.erase(it);
        } else {
            ++it;
        }
    }
    return secrets;
}

void read_secret_options(options& opts) {
    const char* marker = std::getenv(secret_options_variable);
    if (!marker)
        return;
    char* end = nullptr;
    const long fd = std::strtol(marker, &end, 10);
    ::unsetenv(secret_options_variable);
    if (*end != '\0' || fd < 3 || fd > 65535)
        return;
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(static_cast<int>(fd), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 65536)
            break;
    }
    ::close(static_cast<int>(fd));
    Json::Value values;
    if (!json_connection::parse_json(text, values) || values.type() != Json::objectValue)
        return;
    for (const char* name : {"password", "proxy"})
        if (values[name].isString())
            opts.set(name, values[name].asString(), true, false);
}

pid_t fork_and_exec(const std::string& program, const std::vector<char*>& argv,
                    const std::map<std::string, std::string>& secrets) {
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, only async-signal-safe calls may run.
    int secret_fd = -1;
    std::string marker;
    if (!secrets.empty()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        // Above the three standard descriptors, which the child replaces.
        secret_fd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
        ::close(fds[0]);
        Json::Value v(Json::objectValue);
        for (const auto& [name, value] : secrets)
            v[name] = value;
        const bool written = secret_fd >= 0 && write_whole(fds[1], json_connection::write_json(v));
        ::close(fds[1]);
        if (!written) {
            if (secret_fd >= 0)
                ::close(secret_fd);
            return -1;
        }
        marker = std::string(secret_options_variable) + "=" + std::to_string(secret_fd);
    }
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind(std::string(secret_options_variable) + "=", 0) != 0)
            envp.push_back(*e);
    if (!marker.empty())
        envp.push_back(marker.data());
    envp.push_back(nullptr);
    const char* path = program.c_str();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2)
                ::close(null);
        }
        if (secret_fd >= 0)
            ::fcntl(secret_fd, F_SETFD, 0);
        // A program named without a folder is looked up on the search path.
        ::execvpe(path, argv.data(), envp.data());
        ::_exit(127);
    }
    if (secret_fd >= 0)
        ::close(secret_fd);
    return pid;
}

bool spawn_detached(const std::string& program, const std::vector<char*>& argv,
                    const std::map<std::string, std::string>& secrets) {
    return fork_and_exec(program, argv, secrets) != -1;
}

bool launch_daemon(argument_list& arguments, options& opts, daemon_client& client) {
    if (daemon_answers(client)) {
        print_to_stdout(translate("Daemon is already running.\n"));
        return false;
    }
    const std::string folder = opts.require("dir");
    std::list<std::string> subdirectories;
    list_subdirectories(folder, subdirectories);

    std::string token_path = token_file_path();
    opts.get("auth", token_path);
    std::string token;
    if (!read_token_file(token_path, token))
        throw std::runtime_error(token_read_error(token_path));

    const std::string uid = utils::get_uid_from_token(opts);
    for (const auto& s : subdirectories) {
        if (!sync_folder_owner_matches(s, uid))
            throw std::runtime_error(
                format_text(context::error, "subdirectory path is being used by another user: {1}", s));
        if (daemon_answers(s)) {
            print_to_stdout(translate("Daemon is already running in sub directory: ") +
                            make_relative_path(folder, s) + "\n");
            return false;
        }
    }
    for (std::string p = parent_directory(folder); !p.empty(); p = parent_directory(p)) {
        if (!sync_folder_owner_matches(p, uid))
            throw std::runtime_error(format_text(
                context::error, "parent directory path is being used by another user: {1}", p));
        if (daemon_answers(p)) {
            print_to_stdout(translate("Daemon is already running in parent directory:") + p +
                            "\n");
            return false;
        }
    }

    std::string command;
    arguments.pop_front(command);
    argument_list daemon_arguments = arguments;
    options daemon_options = opts;
    daemon_options.set("no-daemon", "true", true, false);
    std::map<std::string, std::string> values = daemon_options.values();
    const auto secrets = take_secret_options(values);
    options_to_arguments(values, daemon_arguments.arguments());
    std::vector<char*> argv = daemon_arguments.to_argv();

    try {
        if (daemon_answers(client)) {
            print_to_stdout(translate("Daemon is already running.\n"));
            return false;
        }
        const auto began = boost::posix_time::second_clock::universal_time();
        print_to_stdout(translate("Starting daemon process..."));
        if (!spawn_detached(daemon_arguments.program(), argv, secrets))
            throw std::runtime_error(translate("failed to launch daemon process"));
        std::string reply;
        if (client.start_daemon_and_wait(reply)) {
            print_to_stdout(translate("Done\n"));
            if (!reply.empty())
                print_to_stdout(reply + "\n");
            return true;
        }
        print_to_stdout("\n");
        std::string stop_text;
        boost::posix_time::ptime stop_time;
        stop_info_message(folder, stop_text, stop_time);
        if (stop_time >= began && !stop_text.empty())
            print_to_stdout(stop_text + "\n");
        if (!reply.empty())
            print_to_stdout("\nError: " + reply + "\n");
        return false;
    } catch (...) {
        print_to_stdout("\n");
        throw;
    }
}

} // namespace velbox
