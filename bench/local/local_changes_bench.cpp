// New files in a watched tree: the core's directory monitor, its event
// handlers and the pending-change pass against `inotifywait -m -r`, which a
// user would otherwise run to follow the same tree. Both watch a tree of
// 10^4 directories (VELBOX_BENCH_DIRS) and see 10^5 new files
// (VELBOX_BENCH_FILES), made in rounds that stay below the kernel's event
// queue; each round ends with a mark file that the tool must have handled
// before the next round starts, so that no event is lost to an overflow.
#include "bench/goal_table.h"
#include "bench/scratch.h"
#include "core/core/facade/core_impl.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velbox::core::detail {

// What the benchmark reads and calls of the core.
struct core_test_access {
    static void prepare(core_impl& c, const std::string& root, const std::string& log_dir) {
        c.set_log_location(log_dir, "");
        boost::mutex::scoped_lock lock(c.mutex_);
        c.root_ = root;
        c.token_ = "t";
        c.status_ = 2;
        c.index_ready_ = true;
        c.remote_index_ready_ = true;
    }
    static void watch(core_impl& c, const std::string& root) {
        boost::mutex::scoped_lock lock(c.mutex_);
        c.monitor_add(root, "");
    }
    // The local side of the index holds the path: its change was handled.
    static bool indexed(core_impl& c, const util::path& p) {
        boost::mutex::scoped_lock lock(c.mutex_);
        const trinity::node* n = c.trinity_.find(p);
        return n != c.trinity_.end() && !n->value.local.null();
    }
};

} // namespace velbox::core::detail

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

std::size_t env_count(const char* name, std::size_t fallback) {
    const char* e = std::getenv(name);
    return e ? std::strtoull(e, nullptr, 10) : fallback;
}

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double child_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15)
            stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct figures {
    double setup = 0, drain = 0, cpu = 0;
};

// A tree of `dirs` directories (100 per folder) with a "mark" folder.
class tree {
public:
    explicit tree(std::size_t dirs) {
        root_ = velbox::bench::new_scratch_folder("velbox-bench-local");
        const std::size_t top = (dirs + 99) / 100;
        for (std::size_t i = 0; i < top && dirs_.size() < dirs; ++i) {
            const std::string t = root_ + "/t" + std::to_string(i);
            fs::create_directory(t);
            dirs_.push_back(t);
            for (std::size_t j = 0; j < 99 && dirs_.size() < dirs; ++j) {
                dirs_.push_back(t + "/s" + std::to_string(j));
                fs::create_directory(dirs_.back());
            }
        }
        fs::create_directory(root_ + "/mark");
    }
    ~tree() { fs::remove_all(root_); }
    const std::string& root() const { return root_; }

    // Makes `files` new files in rounds; after each round makes a mark and
    // calls wait(mark number) until the tool has handled it.
    template <class Wait>
    void fill(std::size_t files, std::size_t round, Wait wait) {
        std::size_t made = 0, mark = 0;
        while (made < files) {
            const std::size_t end = std::min(files, made + round);
            for (; made < end; ++made) {
                const std::string p =
                    dirs_[made % dirs_.size()] + "/f" + std::to_string(made / dirs_.size());
                ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            }
            const std::string m = root_ + "/mark/m" + std::to_string(++mark);
            ::close(::open(m.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            wait(mark);
        }
    }

private:
    std::string root_;
    std::vector<std::string> dirs_;
};

figures g_velbox, g_tool;
std::size_t g_dirs = 0, g_files = 0;
// Half the kernel's queue per round.
constexpr std::size_t round_files = 8000;

void BM_velbox_monitor(benchmark::State& state) {
    using velbox::core::detail::core_impl;
    using velbox::core::detail::core_test_access;
    for (auto _ : state) {
        tree t(g_dirs);
        const std::string log_dir = velbox::bench::new_scratch_folder("velbox-bench-log");
        auto core = boost::make_shared<core_impl>();
        core->install_callbacks();
        core_test_access::prepare(*core, t.root(), log_dir);
        auto t0 = clock_type::now();
        core_test_access::watch(*core, t.root());
        g_velbox.setup = seconds_since(t0);

        const double cpu0 = velbox::bench::process_cpu_seconds(), own0 = thread_cpu();
        t0 = clock_type::now();
        t.fill(g_files, round_files, [&](std::size_t mark) {
            // Each round's mark file reaches the index once the pending-change
            // pass has handled it, after every change noted before it.
            const velbox::util::path p("mark/m" + std::to_string(mark));
            while (!core_test_access::indexed(*core, p))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        g_velbox.drain = seconds_since(t0);
        g_velbox.cpu = (velbox::bench::process_cpu_seconds() - cpu0) - (thread_cpu() - own0);
        core->shutdown();
        fs::remove_all(log_dir);
    }
}

void BM_inotifywait(benchmark::State& state) {
    for (auto _ : state) {
        tree t(g_dirs);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        auto t0 = clock_type::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execlp("inotifywait", "inotifywait", "-m", "-r", "-q", "-e", "modify", "-e", "attrib",
                     "-e", "move", "-e", "create", "-e", "delete", "-e", "delete_self", "-e",
                     "move_self", "--format", "%w%f %e", t.root().c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // "-q" keeps the tool quiet until its watches stand; one change in
        // the tree, seen on its output, shows that they do.
        std::atomic<int> marks{0};
        std::atomic<bool> ready{false};
        std::thread reader([&] {
            FILE* f = ::fdopen(out[0], "r");
            char line[4096];
            while (std::fgets(line, sizeof line, f)) {
                const std::string l(line);
                if (l.find("/mark/ready") != std::string::npos)
                    ready = true;
                else if (l.find("/mark/m") != std::string::npos &&
                         l.find(" CREATE") != std::string::npos)
                    ++marks;
            }
            std::fclose(f);
        });
        // A new probe file each time: one made before the watches stood
        // gives no event, and making it again would not either.
        for (int i = 0; !ready; ++i) {
            const std::string probe = t.root() + "/mark/ready" + std::to_string(i);
            ::close(::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_tool.setup = seconds_since(t0);
        const double cpu0 = child_cpu(pid);
        t0 = clock_type::now();
        t.fill(g_files, round_files, [&](std::size_t mark) {
            while (marks < static_cast<int>(mark))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        g_tool.drain = seconds_since(t0);
        g_tool.cpu = child_cpu(pid) - cpu0;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        reader.join();
        ::close(err[0]);
    }
}

} // namespace

BENCHMARK(BM_velbox_monitor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inotifywait)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g_dirs = env_count("VELBOX_BENCH_DIRS", 10000);
    g_files = env_count("VELBOX_BENCH_FILES", 100000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%zu new files in %zu watched directories\n", g_files, g_dirs);
    std::printf("%-10s %10s %10s %10s\n", "", "set-up s", "drain s", "CPU s");
    std::printf("%-10s %10.3f %10.3f %10.3f\n", "velbox", g_velbox.setup, g_velbox.drain,
                g_velbox.cpu);
    std::printf("%-10s %10.3f %10.3f %10.3f\n", "inotifywait", g_tool.setup, g_tool.drain,
                g_tool.cpu);
    using velbox::bench::goal_table;
    goal_table table("Local changes: " + std::to_string(g_files) + " new files in " +
                     std::to_string(g_dirs) + " watched directories");
    table.add_time("watch set-up", "inotifywait -m -r (until its watches stand)", g_velbox.setup,
                   g_tool.setup, 1.0);
    table.add_time("time to drain (events handled, pass done)", "inotifywait -m -r (printed)",
                   g_velbox.drain, g_tool.drain, 0.5);
    table.add_time("CPU while draining", "inotifywait -m -r", g_velbox.cpu, g_tool.cpu,
                   goal_table::no_goal);
    table.print();
    benchmark::Shutdown();
    return 0;
}
