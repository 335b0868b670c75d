// A scripted HTTP server on 127.0.0.1 for replies that real servers do not
// send: each accepted connection runs the test's script on a thread of its
// own, plain or over TLS, and every byte received is kept for the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velbox::test {

class http_script_server {
public:
    class connection {
    public:
        connection(int fd, SSL* ssl, http_script_server& owner, std::size_t index)
            : fd_(fd), ssl_(ssl), owner_(owner), index_(index) {}

        // Reads until the end of a head; false when the peer closed first.
        bool read_head(std::string& head) {
            for (;;) {
                auto end = buffer_.find("\r\n\r\n");
                if (end != std::string::npos) {
                    head = buffer_.substr(0, end + 4);
                    buffer_.erase(0, end + 4);
                    return true;
                }
                if (!fill())
                    return false;
            }
        }
        bool read_bytes(std::size_t n, std::string& out) {
            while (buffer_.size() < n)
                if (!fill())
                    return false;
            out = buffer_.substr(0, n);
            buffer_.erase(0, n);
            return true;
        }
        // Waits for the peer to close; true when it did.
        bool wait_closed() {
            while (fill()) {
            }
            return closed_;
        }
        void write(const std::string& data) {
            std::size_t off = 0;
            while (off < data.size()) {
                int n = ssl_ ? SSL_write(ssl_, data.data() + off, int(data.size() - off))
                             : int(::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL));
                if (n <= 0)
                    return;
                off += std::size_t(n);
            }
        }
        std::size_t index() const { return index_; }
        // The connection's TLS state; null on plain connections.
        SSL* tls() const { return ssl_; }
        // Goes on over TLS on a plain connection, as the far end of a tunnel
        // does after its CONNECT reply; false when the handshake fails.
        bool accept_tls(SSL_CTX* ctx) {
            if (ssl_ || !buffer_.empty())
                return false;
            own_ssl_.reset(SSL_new(ctx));
            SSL_set_fd(own_ssl_.get(), fd_);
            if (SSL_accept(own_ssl_.get()) != 1)
                return false;
            ssl_ = own_ssl_.get();
            return true;
        }

    private:
        bool fill() {
            pollfd p{fd_, POLLIN, 0};
            if (!(ssl_ && SSL_pending(ssl_) > 0) && ::poll(&p, 1, 60000) <= 0)
                return false;
            char buf[16384];
            int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : int(::recv(fd_, buf, sizeof buf, 0));
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            buffer_.append(buf, std::size_t(n));
            owner_.record(index_, std::string(buf, std::size_t(n)));
            return true;
        }

        int fd_;
        SSL* ssl_;
        http_script_server& owner_;
        std::size_t index_;
        std::string buffer_;
        bool closed_ = false;
        struct tls_end {
            void operator()(SSL* ssl) const {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
        };
        std::unique_ptr<SSL, tls_end> own_ssl_; // the TLS that accept_tls started
    };
    using script = std::function<void(connection&)>;

    // Listens on 127.0.0.1, or on ::1 when `ipv6` is set.
    explicit http_script_server(script s, SSL_CTX* tls = nullptr, bool ipv6 = false)
        : script_(std::move(s)), tls_(tls), ipv6_(ipv6) {
        listen_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage storage{};
        socklen_t len;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto* address = reinterpret_cast<sockaddr*>(&storage);
        if (::bind(listen_, address, len) != 0 || ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, address, &len) != 0)
            throw std::runtime_error(ipv6 ? "cannot listen on ::1" : "cannot listen on 127.0.0.1");
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~http_script_server() {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_);
        for (auto& t : workers_)
            t.join();
    }
    http_script_server(const http_script_server&) = delete;
    http_script_server& operator=(const http_script_server&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return std::string(tls_ ? "https" : "http") + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") +
               std::to_string(port_) + path;
    }
    std::size_t connections() {
        std::lock_guard<std::mutex> l(mutex_);
        return received_.size();
    }
    // Every byte received on connection i so far.
    std::string received(std::size_t i) {
        std::lock_guard<std::mutex> l(mutex_);
        return i < received_.size() ? received_[i] : std::string();
    }
    // Waits until `n` scripts have ended.
    bool wait_finished(std::size_t n) {
        std::unique_lock<std::mutex> l(mutex_);
        return done_cv_.wait_for(l, std::chrono::seconds(60), [&] { return finished_ >= n; });
    }

    void record(std::size_t i, const std::string& bytes) {
        std::lock_guard<std::mutex> l(mutex_);
        received_[i] += bytes;
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0 || stopping_) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            std::size_t index;
            {
                std::lock_guard<std::mutex> l(mutex_);
                index = received_.size();
                received_.emplace_back();
            }
            workers_.emplace_back([this, fd, index] {
                SSL* ssl = nullptr;
                bool ok = true;
                if (tls_) {
                    ssl = SSL_new(tls_);
                    SSL_set_fd(ssl, fd);
                    ok = SSL_accept(ssl) == 1;
                }
                if (ok) {
                    connection c(fd, ssl, *this, index);
                    try {
                        script_(c);
                    } catch (...) {
                    }
                    if (ssl)
                        SSL_shutdown(ssl);
                }
                if (ssl)
                    SSL_free(ssl);
                ::close(fd);
                std::lock_guard<std::mutex> l(mutex_);
                ++finished_;
                done_cv_.notify_all();
            });
        }
    }

    script script_;
    SSL_CTX* tls_;
    bool ipv6_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::list<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    std::vector<std::string> received_;
    std::size_t finished_ = 0;
};

} // namespace velbox::test
