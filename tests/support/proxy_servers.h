// Real proxy servers from Debian packages, started by a test on 127.0.0.1
// with a generated configuration in a temporary folder: tinyproxy (Basic
// authentication), squid (Digest and Basic authentication) and danted
// (SOCKS4, SOCKS5 with or without a user name and password).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Starts proxy daemons for tests and ends them with the objects that own them. A server's
// constructor hands proxy_daemon::launch a callback that writes the configuration for a given
// port, plus the command line; launch picks the port, calls back, spawns the process and polls
// until a connection is accepted. The base class owns the folder, port and process, so its
// destructor does all the cleaning up. temporary_account stands apart and manages a system user
// whose login a SOCKS5 test can use.
extern char** environ;

namespace velbox::test {

// Takes the port in host byte order; 0 leaves the choice to the kernel at bind.
inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Whether nothing listens on the loopback port yet.
inline bool loopback_port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(port);
    // With SO_REUSEADDR, old connections in TIME_WAIT on this port do not make the bind fail,
    // while a listening socket still does.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// The port is released again before returning, so it can be lost to another process before the
// daemon binds it; launch retries for that case.
inline std::uint16_t proxy_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One daemon process in the foreground, stopped with its process group.
class proxy_daemon {
public:
    proxy_daemon() {
        char tmpl[] = "/tmp/vb-proxy-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("proxy_daemon: mkdtemp failed");
        dir_ = tmpl;
        // Daemons started by root drop to an unprivileged user that must
        // still reach their configuration and logs.
        ::chmod(dir_.c_str(), 0777);
    }
    // Also runs when a derived constructor throws, because the base is complete by then. A failed
    // launch therefore leaves no folder behind.
    ~proxy_daemon() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Two owners of one pid and folder would stop and delete them twice.
    proxy_daemon(const proxy_daemon&) = delete;
    proxy_daemon& operator=(const proxy_daemon&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_; }
    // `name` is relative to the daemon's folder; a missing file gives an empty string.
    std::string log(const std::string& name) const {
        std::ifstream f(dir_ + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

protected:
    // A daemon that must listen on one known port (0: any free one).
    std::uint16_t fixed_port_ = 0;

    void write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        // The unnamed stream closes at the end of this statement, so the text is written out
        // before the mode is set and before a daemon reads it. An existing file is replaced, which
        // the retries in launch depend on.
        std::ofstream(dir_ + "/" + name) << text;
        ::chmod((dir_ + "/" + name).c_str(), mode);
    }
    // Starts the command (a configuration writer runs first with the port)
    // and waits until the port accepts connections.
    template <class Configure>
    void launch(Configure configure, std::vector<std::string> args,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            // With a fixed port all three attempts use the same one; otherwise each attempt gets a
            // new one. The configuration has to be rewritten after this choice and before the
            // spawn.
            port_ = fixed_port_ ? fixed_port_ : proxy_free_port();
            configure(port_);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            // Group 0 makes the child leader of a new process group whose id is its own pid.
            // stop() can then signal -pid_ and reach children that remain in the group, without
            // hitting the test's own group.
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            const std::string out = dir_ + "/stdout.log";
            // O_APPEND keeps the output of earlier attempts for the error message. The dup2 below
            // must come after this open, as it sends stderr to the same file.
            posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
            posix_spawn_file_actions_adddup2(&files, 1, 2);
            pid_t pid = -1;
            // posix_spawnp looks the command up in PATH, so the servers pass bare names such as
            // "squid".
            const int r =
                ::posix_spawnp(&pid, args[0].c_str(), &files, &attr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&files);
            posix_spawnattr_destroy(&attr);
            if (r != 0)
                throw std::runtime_error("proxy_daemon: cannot start " + args[0]);
            pid_ = pid;
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < deadline) {
                if (accepts())
                    return;
                int status;
                // The child has exited and is reaped; with pid_ at -1 the stop() after the loop
                // does nothing and the next attempt begins. When the deadline passes instead,
                // stop() ends the process that is still running.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            stop();
        }
        // The output is copied into the message because the folder is removed while this exception
        // leaves the derived constructor.
        throw std::runtime_error("proxy_daemon: " + args[0] + " did not start:\n" +
                                 log("stdout.log"));
    }

private:
    // The daemon sees this probe as a connection that closes without sending anything.
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback_address(port_);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGTERM);
        // Waits up to 100 times 50 ms, about 5 seconds, before SIGKILL goes to the group. The wait
        // covers the spawned process alone; other members of the group are signalled but not
        // reaped here.
        for (int i = 0; i < 100; ++i) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string dir_;
    std::uint16_t port_ = 0;
    // Also the process group id; -1 when there is nothing to stop.
    pid_t pid_ = -1;
};

inline bool running_as_root() {
    return ::geteuid() == 0;
}

// tinyproxy with Basic authentication for CONNECT and forward requests; an
// empty user leaves it open to loopback clients.
class tinyproxy_server : public proxy_daemon {
public:
    tinyproxy_server(const std::string& user, const std::string& password,
                     std::uint16_t port = 0) {
        // launch reads this field, so it has to be set first.
        fixed_port_ = port;
        // The callback captures by reference, which works because launch calls it before this
        // constructor returns. Its own `port` hides the constructor's and is the port really
        // chosen, never 0 as a request for any. The -d option keeps tinyproxy in the foreground,
        // logging to the stdout.log that log_text() reads.
        launch(
            [&](std::uint16_t port) {
                std::ostringstream c;
                if (running_as_root())
                    c << "User nobody\nGroup nogroup\n";
                c << "Port " << port
                  << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Connect\n"
                  << "Allow 127.0.0.1\n";
                if (!user.empty())
                    c << "BasicAuth " << user << " " << password << "\n";
                write("tinyproxy.conf", c.str());
            },
            {"tinyproxy", "-d", "-c", dir() + "/tinyproxy.conf"});
    }
    // What tinyproxy logged so far (one line per connection and tunnel).
    std::string log_text() const { return log("stdout.log"); }
};

// squid offering Digest and Basic authentication.
class squid_server : public proxy_daemon {
public:
    squid_server(const std::string& user, const std::string& password) {
        // Both password files must exist before squid starts its helpers. The digest helper gets
        // the password itself, the basic helper an apr1 hash.
        write("digest.pw", user + ":" + password + "\n");
        write("basic.pw", user + ":" + apr1(password) + "\n");
        launch(
            [&](std::uint16_t port) {
                std::ostringstream c;
                // http_access rules apply in order, the first match deciding, so the allow for
                // logged-in users must precede the deny. A shutdown lifetime of zero lets SIGTERM
                // end squid without waiting for open clients, well within the time stop() grants.
                // Caching is denied, so a repeated request goes to the origin server again.
                c << "http_port 127.0.0.1:" << port << "\n"
                  << "pid_filename " << dir() << "/squid.pid\n"
                  << "cache_log " << dir() << "/cache.log\n"
                  << "access_log " << dir() << "/access.log squid\n"
                  << "coredump_dir " << dir() << "\n"
                  << "cache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
                  << (running_as_root() ? "cache_effective_user proxy\n" : "")
                  << "auth_param digest program /usr/lib/squid/digest_file_auth " << dir()
                  << "/digest.pw\n"
                  << "auth_param digest realm velbox\n"
                  << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << dir()
                  << "/basic.pw\n"
                  << "auth_param basic realm velbox\n"
                  << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny "
                     "all\n";
                write("squid.conf", c.str());
            },
            {"squid", "-N", "-f", dir() + "/squid.conf"});
    }

private:
    std::string apr1(const std::string& password) {
        // The password goes through a file of the test, never a command line.
        write("plain.pw", password + "\n", 0600);
        const std::string cmd = "openssl passwd -apr1 -in " + dir() + "/plain.pw";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[256] = {};
        // If openssl cannot be run or prints nothing, the result is an empty string and no error
        // is raised here.
        std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
        if (p)
            ::pclose(p);
        // pclose has waited for openssl by now, so the file is no longer being read.
        std::filesystem::remove(dir() + "/plain.pw");
        // The caller adds its own newline, so one left here would put an empty line into basic.pw.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
};

// danted for SOCKS4 and SOCKS5. With `system_user` set, SOCKS5 clients must
// give that user's name and password (dante checks the system's accounts).
class dante_server : public proxy_daemon {
public:
    explicit dante_server(bool username_method) {
        launch(
            [&](std::uint16_t port) {
                std::ostringstream c;
                // The log goes to danted.log, so read it with log("danted.log"); launch's error
                // message shows just stdout.log. Two rules are needed: "client pass" admits the
                // TCP connection, "socks pass" the request made over it. The external address
                // makes outgoing connections start from loopback, so targets should be on this
                // machine.
                c << "logoutput: " << dir() << "/danted.log\n"
                  << "internal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
                  << "clientmethod: none\n"
                  << "socksmethod: " << (username_method ? "username" : "none") << "\n"
                  << "user.privileged: root\nuser.unprivileged: nobody\n"
                  << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                  << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
                write("danted.conf", c.str());
            },
            {"danted", "-N", "1", "-f", dir() + "/danted.conf"});
    }
};

// A throw-away system account for SOCKS5 authentication; root only.
class temporary_account {
public:
    temporary_account(const std::string& name, const std::string& password) : name_(name) {
        // An existing account is reused, given the new password and deleted at the end, so `name`
        // must belong to the tests alone.
        if (::getpwnam(name.c_str()) == nullptr &&
            std::system(("useradd -M -N -s /usr/sbin/nologin " + name + " 2>/dev/null").c_str()) !=
                0)
            throw std::runtime_error("cannot add account " + name);
        FILE* p = ::popen("chpasswd", "w");
        if (!p)
            throw std::runtime_error("cannot run chpasswd");
        // chpasswd reads "name:password" from its input, which keeps the password off the command
        // line.
        std::fprintf(p, "%s:%s\n", name.c_str(), password.c_str());
        // pclose waits for chpasswd to finish, so the password is in force once the constructor
        // returns.
        if (::pclose(p) != 0)
            throw std::runtime_error("chpasswd failed");
    }
    ~temporary_account() {
        // The empty body uses up the result of system: a failed userdel is ignored, as a
        // destructor should not throw.
        if (std::system(("userdel " + name_ + " 2>/dev/null").c_str()) != 0) {
        }
    }
    // The first copy to go would delete the account while the other still needs it.
    temporary_account(const temporary_account&) = delete;
    temporary_account& operator=(const temporary_account&) = delete;

private:
    std::string name_;
};

} // namespace velbox::test
