// What the tests of the client's installation id, device texts, autostart,
// proxy discovery and system detection share: a scratch home folder set as
// HOME for the test, file helpers, and the output of a tool used as oracle.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velbox::test {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The standard output of a shell command line of the test's own, without
// its last line break.
inline std::string tool_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(p);
    }
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets an environment variable for the life of the object, then restores it.
class scoped_env {
public:
    scoped_env(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;
    ~scoped_env() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder under /tmp, set as HOME (XDG_CONFIG_HOME unset) while the
// test runs, removed afterwards.
class scratch_home : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/vb-home-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
        home_env_.emplace("HOME", home_);
        xdg_env_.emplace("XDG_CONFIG_HOME", std::nullopt);
    }
    void TearDown() override {
        xdg_env_.reset();
        home_env_.reset();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    const std::string& home() const { return home_; }

private:
    std::string home_;
    std::optional<scoped_env> home_env_;
    std::optional<scoped_env> xdg_env_;
};

} // namespace velbox::test
