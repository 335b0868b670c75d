// Test side of the driver's peer stand-in: starts the peer program (another process),
// sends it commands and parses its answers.
#pragma once

#include "winplat_test.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace flowtest {

inline std::string to_hex(const std::vector<uint8_t>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s.empty() ? "-" : s;
}

inline std::vector<uint8_t> from_hex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

struct ioctl_result {
    uint32_t status = 0;
    uint32_t info = 0;
    std::vector<uint8_t> out;
};

class peer_process {
public:
    peer_process() {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            throw std::runtime_error("pipe");
        const std::string ns = "WINPLAT_NAMESPACE=" + winplat::test::object_namespace();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            putenv(const_cast<char*>(ns.c_str()));
            char path[] = FLOWCALLOUT_PEER_PATH;
            char* argv[] = {path, nullptr};
            execv(path, argv);
            _exit(5);
        }
        close(to_child[0]);
        close(from_child[1]);
        out_ = to_child[1];
        in_ = from_child[0];
    }
    ~peer_process() {
        if (pid_ > 0) {
            send_line("quit");
            reap();
        }
        close(out_);
        close(in_);
    }
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    // One command, one answer line ("ok ..."); the words after "ok".
    std::string call(const std::string& line) {
        send_line(line);
        std::string answer = read_line();
        if (answer.compare(0, 2, "ok") != 0)
            throw std::runtime_error("peer: " + line + " -> " + answer);
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }

    // Opens the device, pends the wait request, allocates and maps the regions.
    ioctl_result attach(const std::string& map_options = "") {
        if (call("open") != "0")
            throw std::runtime_error("peer could not open the device");
        call("alloc");
        call("wait");
        return map(map_options);
    }
    ioctl_result map(const std::string& options = "") { return parse(call("map " + options)); }
    ioctl_result ioctl(uint32_t code, const std::vector<uint8_t>& in, uint32_t out_len = 0) {
        std::ostringstream s;
        s << "ioctl " << std::hex << code << std::dec << " " << to_hex(in) << " " << out_len;
        return parse(call(s.str()));
    }
    uint32_t wait_status() {
        return static_cast<uint32_t>(std::stoul(call("waitstatus"), nullptr, 16));
    }
    std::vector<std::vector<uint8_t>> read_messages() {
        std::istringstream s(call("read"));
        size_t n = 0;
        s >> n;
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < n; ++i) {
            std::string h;
            s >> h;
            out.push_back(from_hex(h));
        }
        return out;
    }
    // Consumes every message in the ring; their count.
    size_t drain() { return std::stoul(call("drain")); }
    void poke(int region, size_t offset, const std::vector<uint8_t>& bytes) {
        call("poke " + std::to_string(region) + " " + std::to_string(offset) + " " + to_hex(bytes));
    }
    std::vector<uint8_t> peek(int region, size_t offset, size_t n) {
        return from_hex(call("peek " + std::to_string(region) + " " + std::to_string(offset) + " " +
                             std::to_string(n)));
    }
    void die() {
        send_line("die");
        read_line();
        reap();
    }
    pid_t pid() const { return pid_; }

private:
    static ioctl_result parse(const std::string& words) {
        std::istringstream s(words);
        ioctl_result r;
        std::string status, hexout;
        s >> status >> r.info >> hexout;
        r.status = static_cast<uint32_t>(std::stoul(status, nullptr, 16));
        r.out = from_hex(hexout);
        return r;
    }
    void send_line(const std::string& line) {
        std::string l = line + "\n";
        if (write(out_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("peer gone");
    }
    std::string read_line() {
        std::string line;
        char c;
        while (read(in_, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        throw std::runtime_error("peer closed its output");
    }
    void reap() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

} // namespace flowtest
