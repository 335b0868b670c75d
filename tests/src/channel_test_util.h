// Raw ends of the local channel for the tests: an abstract socket name of
// the test's own, a plain client socket that writes and reads bytes, and a
// plain listener.
#pragma once

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace velbox::test {

inline std::string unique_abstract_name(const std::string& tag) {
    static std::atomic<int> counter{0};
    return std::string(1, '\0') + "/velbox-test-" + tag + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

inline sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return a;
}

// A plain client socket; -1 when the connect failed.
inline int raw_connect(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    const sockaddr_un a = abstract_address(name, length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int raw_listen(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    const sockaddr_un a = abstract_address(name, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void raw_send(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// What arrives within the time limit: until `want` bytes, or the peer's end
// (then `closed` is set).
inline std::string raw_read(int fd, std::size_t want, bool* closed = nullptr, int limit_ms = 10000) {
    std::string out;
    if (closed)
        *closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// True when the peer closes the connection within the limit.
inline bool raw_sees_close(int fd, int limit_ms = 10000) {
    bool closed = false;
    raw_read(fd, std::size_t(-1), &closed, limit_ms);
    return closed;
}

inline std::string frame(const std::string& text) {
    return std::to_string(text.size()) + " " + text;
}

} // namespace velbox::test
