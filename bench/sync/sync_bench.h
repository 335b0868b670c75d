// What the sync benchmarks share: a real core on a scratch sync root under
// /tmp (removed at the end), access to its sync side, waits that poll under
// the core mutex, and the run of a command-line tool with its time and peak
// memory.
#pragma once

#include "bench/scratch.h"
#include "core/core/facade/core_impl.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velbox::core::detail {

// The members the benchmarks set up or watch (the core names these friends).
struct core_test_access {
    static core_base& base(core_impl& c) { return c; }
    static util::path& root(core_impl& c) { return base(c).root_; }
    static std::string& token(core_impl& c) { return base(c).token_; }
    static int& status(core_impl& c) { return base(c).status_; }
    static std::string& disk_url(core_impl& c) { return base(c).disk_url_; }
    static digest_bank& digests(core_impl& c) { return base(c).digest_bank_; }
};

struct sync_test_access {
    static sync_side& side(core_impl& c) { return c; }
    static task_engine& engine(core_impl& c) { return c; }
    static trinity& index(core_impl& c) { return side(c).trinity_; }
    static bool& local_ready(core_impl& c) { return side(c).index_ready_; }
    static bool& remote_ready(core_impl& c) { return side(c).remote_index_ready_; }
    static std::uint32_t& sync_mode(core_impl& c) { return side(c).sync_mode_; }
    static std::string& known_version(core_impl& c) { return side(c).known_index_version_; }
    static bool writing(core_impl& c) {
        return side(c).full_state_writer_ || side(c).incremental_state_writer_;
    }
    static void read_state(core_impl& c, int format) { side(c).read_state(format); }
    static void write_state(core_impl& c, bool now) { side(c).write_state(now); }
    static void schedule_index(core_impl& c, bool incremental) {
        side(c).schedule_index(incremental, boost::posix_time::seconds(0));
    }
    static std::string state_file(core_impl& c) { return side(c).state_file_name(1); }
    // Read without the core mutex.
    static std::uint64_t installs(core_impl& c) {
        return side(c).trinity_installs_.load(std::memory_order_acquire);
    }
};

} // namespace velbox::core::detail

namespace velbox::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A size of the benchmark: the default, or a smaller one from the
// environment for a quick run.
inline std::size_t size_from_env(const char* name, std::size_t fallback) {
    const char* e = std::getenv(name);
    return e && *e ? std::strtoull(e, nullptr, 10) : fallback;
}

// A real core whose sync root and log folder are scratch folders.
class bench_core {
public:
    using access = core::detail::sync_test_access;
    using base_access = core::detail::core_test_access;

    bench_core() : core(boost::make_shared<core::detail::core_impl>()) {
        std::filesystem::create_directory(root.at(".sync"));
        core->install_callbacks();
        core->set_log_location(logs.path(), "");
        base_access::root(*core) = util::path(root.path());
        base_access::token(*core) = "t";
        base_access::status(*core) = 2;
    }
    ~bench_core() { core->shutdown(); }
    bench_core(const bench_core&) = delete;
    bench_core& operator=(const bench_core&) = delete;

    template <class F>
    auto locked(F f) {
        boost::mutex::scoped_lock lock(core->core_mutex());
        return f(*core);
    }
    // Polls the condition under the core mutex; false after the timeout.
    template <class F>
    bool wait(F done, double timeout_s = 600,
              std::chrono::microseconds step = std::chrono::microseconds(200)) {
        const auto t0 = std::chrono::steady_clock::now();
        while (!locked(done)) {
            if (seconds_since(t0) > timeout_s)
                return false;
            std::this_thread::sleep_for(step);
        }
        return true;
    }
    std::string log_text() const {
        std::FILE* f = std::fopen((logs.path() + "/core.log").c_str(), "r");
        std::string out;
        if (!f)
            return out;
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }
    // Waits until the core's log (written on a thread of its own) has the text.
    bool wait_log(const std::string& text, double timeout_s = 600) {
        const auto t0 = std::chrono::steady_clock::now();
        while (log_text().find(text) == std::string::npos) {
            if (seconds_since(t0) > timeout_s)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    scratch_dir root, logs;
    boost::shared_ptr<core::detail::core_impl> core;
};

// One run of a tool, its standard output to a file (or /dev/null).
struct tool_run {
    double seconds = 0;
    long max_rss_bytes = 0;
    int status = -1;
};

inline tool_run run_tool(const std::vector<std::string>& argv,
                         const std::string& out = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    tool_run r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
            ::dup2(fd, 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (pid > 0 && ::wait4(pid, &status, 0, &ru) == pid) {
        r.seconds = seconds_since(t0);
        r.max_rss_bytes = ru.ru_maxrss * 1024;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r.status != 0)
        std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), r.status);
    return r;
}

// Resident and peak resident bytes of this process; the peak can be reset.
inline long status_kb(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    long kb = 0;
    if (!f)
        return 0;
    char line[256];
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0)
            kb = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return kb;
}
inline long rss_bytes() {
    return status_kb("VmRSS:") * 1024;
}
inline long peak_rss_bytes() {
    return status_kb("VmHWM:") * 1024;
}
inline void reset_peak_rss() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

} // namespace velbox::bench
