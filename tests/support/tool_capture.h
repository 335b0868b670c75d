// Bytes made by real tools on loopback: a listener that keeps what a client sends
// first, a UDP exchange with a server, and child processes the test starts and stops.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace velbox::test {

// A child process (argv[0] is the program path), stopped when this object goes.
class child_process {
public:
    explicit child_process(const std::vector<std::string>& argv, bool quiet = true) {
        pid_ = fork();
        if (pid_ == 0) {
            if (quiet) {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~child_process() { stop(); }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    // Whether the child is still there (it is reaped once it has ended).
    bool running() {
        int status;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }
    // Waits for the child to end by itself (bounded); its exit status or -1.
    int wait_exit(int limit_ms) {
        for (int waited = 0; pid_ > 0 && waited < limit_ms; waited += 10) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            poll(nullptr, 0, 10);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline uint16_t free_port(int type = SOCK_STREAM) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Reads what is available until the peer stops sending for `quiet_ms`, at most `limit`.
inline std::vector<uint8_t> read_burst(int fd, int first_ms, int quiet_ms, size_t limit = 65536) {
    std::vector<uint8_t> out;
    int wait = first_ms;
    while (out.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0)
            break;
        uint8_t buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
        wait = quiet_ms;
    }
    return out;
}

// A TCP listener on 127.0.0.1 that keeps the first burst a client sends.
class first_bytes_listener {
public:
    first_bytes_listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~first_bytes_listener() { close(fd_); }
    uint16_t port() const { return port_; }
    std::vector<uint8_t> take(int limit_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, limit_ms) <= 0)
            return {};
        int c = accept(fd_, nullptr, nullptr);
        std::vector<uint8_t> out = read_burst(c, limit_ms, 200);
        close(c);
        return out;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Sends `query` to a UDP server on 127.0.0.1 and returns its answer, retrying while the
// server comes up (bounded generously: on a loaded machine a server started by the test
// can take seconds to answer).
inline std::vector<uint8_t> udp_exchange(uint16_t port, const std::vector<uint8_t>& query,
                                         int limit_ms = 30000) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port);
    std::vector<uint8_t> out;
    for (int waited = 0; waited < limit_ms && out.empty(); waited += 100) {
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        out = read_burst(fd, 100, 1);
    }
    close(fd);
    return out;
}

// Connects to 127.0.0.1:port (retrying while the server comes up), sends `data` and
// returns what comes back.
inline std::vector<uint8_t> tcp_exchange(uint16_t port, const std::vector<uint8_t>& data,
                                         int limit_ms = 5000) {
    for (int waited = 0; waited < limit_ms; waited += 50) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            std::vector<uint8_t> out = read_burst(fd, limit_ms, 300);
            close(fd);
            return out;
        }
        close(fd);
        poll(nullptr, 0, 50);
    }
    return {};
}

// What a shell command writes on its standard output.
inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            out.append(buffer, n);
        ::pclose(f);
    }
    return out;
}

} // namespace velbox::test
