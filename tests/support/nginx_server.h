// Starts a real nginx on 127.0.0.1 for a test: a generated configuration in a
// temporary folder, a free port, the process's pid, log and temporary paths
// inside that folder. nginx runs as a single process of the current user
// (also when that user is root), and is stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

// Runs one nginx child for the lifetime of an object and gives tests a bare socket client for it.
// Construction repeats port choice, configuration, spawn and readiness check until an attempt is
// reachable, and throws when none is. Two fields tie the steps together: port_ is written into the
// configuration and used for connecting, and pid_ is positive exactly while there is a child left
// to stop and reap. Destruction ends the process first and removes its folder afterwards.
extern char** environ;

namespace velbox::test {

class nginx_server {
public:
    // Serves the files under `root`; `server_extra` is added inside the server
    // block (locations, headers, ...).
    explicit nginx_server(const std::string& root, const std::string& server_extra = "",
                          const std::string& binary = "/usr/sbin/nginx")
        : root_(root) {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/vb-nginx-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("nginx_server: mkdtemp failed");
        dir_ = tmpl;
        // Another process can take the port between free_port() and nginx's own bind, so a failed
        // attempt starts over with a new port and a rewritten configuration. A positive pid_ ends
        // the loop.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = free_port();
            write_config(server_extra);
            start(binary);
            if (!wait_ready()) {
                stop();
                pid_ = -1;
            }
        }
        // No destructor runs for an object whose constructor throws, so the folder stays and the
        // log named in the message can still be opened.
        if (pid_ <= 0)
            throw std::runtime_error("nginx_server: nginx did not start; see " + dir_ +
                                     "/error.log:\n" + read(dir_ + "/error.log"));
    }

    ~nginx_server() {
        stop();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A copy would signal the same pid and delete the same folder a second time.
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }
    const std::string& root() const { return root_; }

    // A plain HTTP/1.1 exchange with Connection: close; returns the raw
    // response (head and body).
    std::string request(const std::string& target, const std::vector<std::string>& headers = {},
                        const std::string& method = "GET") const {
        int fd = connect_once();
        if (fd < 0)
            throw std::runtime_error("nginx_server: cannot connect");
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // Entries are whole "Name: value" lines without a line ending, which is added here.
        for (auto& h : headers)
            req += h + "\r\n";
        // The receive loop below ends when the server closes, and this header makes it close after
        // one response instead of keeping the connection open.
        req += "Connection: close\r\n\r\n";
        for (std::size_t sent = 0; sent < req.size();) {
            // send may take just part of the data, hence the offset. MSG_NOSIGNAL turns a
            // connection closed by the server into an error return; otherwise SIGPIPE would end
            // the test process.
            ssize_t k = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (k <= 0)
                break;
            sent += static_cast<std::size_t>(k);
        }
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            // Zero is the server's close and a negative value an error; both return what has
            // arrived so far, possibly nothing.
            if (k <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(k));
        }
        ::close(fd);
        return out;
    }

    // Splits a raw response into its head (without the blank line) and body.
    static std::pair<std::string, std::string> split(const std::string& response) {
        // The first blank line counts, so later ones stay in the body. For "HTTP/1.1 200 OK\r\nA:
        // b\r\n\r\nhi" p is 21 and the body "hi" starts at 25. Without a blank line everything is
        // head.
        auto p = response.find("\r\n\r\n");
        if (p == std::string::npos)
            return {response, ""};
        return {response.substr(0, p), response.substr(p + 4)};
    }

private:
    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The
    // socket is closed before returning so that nginx can bind the port, which is therefore not
    // reserved.
    static std::uint16_t free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            throw std::runtime_error("nginx_server: no free port");
        }
        ::close(fd);
        return ntohs(a.sin_port);
    }

    // With daemon and master process off, the spawned pid is the serving process itself, which
    // kill and waitpid rely on. `server_extra` is inserted as it stands, so it must be complete
    // nginx directives.
    void write_config(const std::string& server_extra) {
        std::ofstream conf(dir_ + "/nginx.conf", std::ios::trunc);
        conf << "daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid "
             << dir_ << "/nginx.pid;\n"
             << "error_log " << dir_ << "/error.log info;\n"
             << "events { worker_connections 64; }\n"
                "http {\n"
                "  default_type application/octet-stream;\n"
                "  access_log "
             << dir_ << "/access.log;\n"
             << "  client_body_temp_path " << dir_ << "/client_body;\n"
             << "  proxy_temp_path " << dir_ << "/proxy;\n"
             << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
             << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
             << "  scgi_temp_path " << dir_ << "/scgi;\n"
             << "  server {\n"
                "    listen 127.0.0.1:"
             << port_ << ";\n"
             << "    root " << root_ << ";\n"
             << server_extra << "\n"
             << "  }\n"
                "}\n";
    }

    void start(const std::string& binary) {
        // -e covers messages logged before the configuration's error_log applies, so early
        // failures also reach the file quoted by the constructor.
        std::vector<std::string> args = {
            binary, "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"};
        std::vector<char*> argv;
        // argv points into the strings of args, which must stay unchanged until the spawn.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("nginx_server: cannot start " + binary);
        pid_ = pid;
    }

    int connect_once() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    bool wait_ready() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            // Checked before connecting, since another process holding the port could answer in
            // place of a dead child. waitpid has reaped the child here, so pid_ is cleared to keep
            // stop() from signalling a reused pid.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1; // exited: port taken or bad configuration
                return false;
            }
            int fd = connect_once();
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Time ran out with the child still running; the caller has to stop it.
        return false;
    }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Zero means still running. After 10 seconds SIGKILL follows, and the blocking waitpid
        // then collects the child.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    std::string root_;
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace velbox::test
