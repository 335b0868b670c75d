// Helpers shared by the tests of the file layer.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velbox::test {

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : boost::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class temp_dir {
public:
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vb-linux-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~temp_dir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    std::vector<std::string> list() const { return names_in(path_); }

private:
    std::string path_;
};

inline std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Runs the I/O service on the calling thread until pred holds (or a generous
// time-out passes, which fails the test).
inline bool run_until(boost::asio::io_service& io, const std::function<bool()>& pred,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "condition not reached in time";
            return false;
        }
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Runs whatever is queued and whatever it leads to, until nothing has been
// ready for a while (so that a second, wrong completion would show up).
inline void drain(boost::asio::io_service& io,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    for (;;) {
        io.restart();
        if (io.run_one_for(quiet) == 0)
            return;
    }
}

// Records the positioned reads and writes of the file service on one path.
struct io_record {
    char op;
    std::uint64_t offset;
    std::size_t size;
    bool operator==(const io_record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const io_record& r) {
    return os << r.op << "@" << r.offset << "+" << r.size;
}

} // namespace velbox::test
