// Helpers of the photo tests: a temporary folder, a log that any thread may
// write and the test may read, and an I/O service that the test thread runs
// step by step, so that the order of completions is the test's own.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace velbox::test {

class photo_temp_dir {
public:
    photo_temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vb-photo-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~photo_temp_dir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string photo_read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void photo_write_file(const std::string& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Collects what is written into it, line by line.
class photo_test_log : public std::ostream {
public:
    photo_test_log() : std::ostream(nullptr) { rdbuf(&buf_); }

    std::string text() const {
        std::lock_guard<std::mutex> lock(buf_.mutex);
        return buf_.data;
    }
    bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }
    std::size_t count(const std::string& piece) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(piece); at != std::string::npos; at = t.find(piece, at + 1))
            ++n;
        return n;
    }
    // The position of a line's first appearance, npos when absent.
    std::size_t where(const std::string& piece) const { return text().find(piece); }

private:
    struct locked_buffer : std::streambuf {
        mutable std::mutex mutex;
        std::string data;
        int overflow(int ch) override {
            if (ch != traits_type::eof()) {
                std::lock_guard<std::mutex> lock(mutex);
                data.push_back(static_cast<char>(ch));
            }
            return ch;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(mutex);
            data.append(s, static_cast<std::size_t>(n));
            return n;
        }
    };
    locked_buffer buf_;
};

// Runs the service on the calling thread until the condition holds; false
// when it still does not after a long patience (loaded or sanitized runs
// are slow, never wrong).
inline bool photo_run_until(boost::asio::io_service& io, const std::function<bool()>& done,
                            std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto limit = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        io.restart();
        if (io.run_for(std::chrono::milliseconds(2)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace velbox::test
