// The start checks of "velbox start" over a sync folder with 1000
// sub-folders: each sub-folder is probed for another account's owner file and
// for a daemon of its own. A daemon runs for the sub-folder listed last, so
// that every sub-folder is probed and nothing is spawned. Beside it, find(1)
// listing the same sub-folders and stat(1) of each of them, the tools a user
// would run to look at the same tree. The daemon runs against the local test
// service.
#include "src/app_settings.h"
#include "src/daemon_client.h"
#include "src/daemon_launch.h"
#include "src/proxy_test.h"
#include "src/user_paths.h"

#include "bench/goal_table.h"
#include "bench/src/spawn_util.h"
#include "support/test_service.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int sub_folders = 1000;
const std::string velbox_binary = std::string(VB_BINARY_DIR) + "/src/main/velbox";

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Runs `args` with its output on the null device and waits for it.
int run(const std::vector<std::string>& args) {
    return velbox::bench::wait_exit(velbox::bench::spawn(args));
}

// What launch_daemon prints goes to a file while it is measured.
class captured_stdout {
public:
    explicit captured_stdout(const std::string& file) : file_(file) {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~captured_stdout() { restore(); }
    captured_stdout(const captured_stdout&) = delete;
    captured_stdout& operator=(const captured_stdout&) = delete;

    std::string text() {
        restore();
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    std::string file_;
    int saved_ = -1;
};

velbox::test::test_service_options service_options() {
    velbox::test::test_service_options o;
    o.origins = {{"storage"}, {"rest"},         {"push"},
                 {"oauth"},   {"click"},        {"probe", {}, true},
                 {"outside", {"probe"}, true}};
    return o;
}

struct setup {
    setup() : service(service_options()) {
        char tmpl[] = "/tmp/vbl-XXXXXX";
        root = ::mkdtemp(tmpl);
        for (const char* d : {"/home", "/tmp"})
            fs::create_directories(root + d);
        for (int i = 0; i < sub_folders; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/d%04d", i);
            fs::create_directories(sync_dir() + name);
        }
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("VELBOX_STORAGE_URL", service.url("storage").c_str(), 1);
        ::setenv("VELBOX_PIN_SERVICE_URL", service.url("storage").c_str(), 1);
        ::setenv("VELBOX_REST_API_URL", service.url("rest").c_str(), 1);
        ::setenv("VELBOX_CA_FILE", service.ca_file().c_str(), 1);
        ::setenv("VELBOX_PUSH_URL", service.url("push", "/v1/subscribe").c_str(), 1);
        ::setenv("VELBOX_OAUTH_URL", service.url("oauth").c_str(), 1);
        ::setenv("VELBOX_CLICK_HOST",
                 ("127.0.0.1:" + std::to_string(service.port("click"))).c_str(), 1);
        ::setenv("VELBOX_SERVICE_PROBE_URL", service.url("probe", "/generate_204").c_str(), 1);
        ::setenv("VELBOX_OUTSIDE_PROBE_URL", service.url("outside", "/generate_204").c_str(), 1);
        velbox::set_settings(velbox::settings_from([](const char* name) -> const char* {
            return std::getenv((std::string("VELBOX_") + name).c_str());
        }));
        velbox::write_token_file(token_path(), service.account().token);
        opts.set("dir", sync_dir(), true, false);
        opts.set("auth", token_path(), true, false);
        opts.set("proxy", "no", true, false);

        // The daemon serves the sub-folder that the probes reach last.
        std::list<std::string> listed;
        velbox::list_subdirectories(sync_dir(), listed);
        for (const auto& s : listed)
            paths.push_back(s);
        last = listed.back();
        velbox::options sub = opts;
        sub.set("dir", last, true, false);
        velbox::argument_list args(velbox_binary, {"start"});
        velbox::daemon_client client(last);
        captured_stdout out(root + "/start.out");
        started = velbox::launch_daemon(args, sub, client);
    }
    ~setup() {
        velbox::bench::stop_daemon(last);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string sync_dir() const { return root + "/Velbox"; }
    std::string token_path() const { return root + "/home/token"; }

    velbox::test::test_service service;
    std::string root;
    velbox::options opts;
    std::vector<std::string> paths;
    std::string last;
    bool started = false;
};

std::unique_ptr<setup> g;
double g_launch = 0, g_account = 0, g_find = 0, g_stat = 0;

void BM_launch_daemon_checks(benchmark::State& state) {
    if (!g->started)
        state.SkipWithError("the sub-folder's daemon did not start");
    for (auto _ : state) {
        velbox::argument_list args(velbox_binary, {"start"});
        velbox::daemon_client client(g->sync_dir());
        const auto t0 = clock_type::now();
        captured_stdout out(g->root + "/checks.out");
        const bool spawned = velbox::launch_daemon(args, g->opts, client);
        g_launch += seconds_since(t0) / static_cast<double>(state.max_iterations);
        // The daemon of the last sub-folder refuses the start.
        const std::string expected = "Daemon is already running in sub directory: " +
                                     fs::path(g->last).filename().string() + "\n";
        if (spawned || out.text() != expected)
            state.SkipWithError("the start was not refused by the last sub-folder");
    }
}

// The one request to the service among the checks: the account's user id.
void BM_account_query(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (velbox::utils::get_uid_from_token(g->opts).empty())
            state.SkipWithError("no user id");
        g_account += seconds_since(t0) / static_cast<double>(state.max_iterations);
    }
}

void BM_find_sub_folders(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        if (run({"find", g->sync_dir(), "-mindepth", "1", "-maxdepth", "1", "-type", "d"}) != 0)
            state.SkipWithError("find failed");
        g_find += seconds_since(t0) / static_cast<double>(state.max_iterations);
    }
}

void BM_stat_each_sub_folder(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::string> args{"stat", "--format=%n %i"};
        args.insert(args.end(), g->paths.begin(), g->paths.end());
        const auto t0 = clock_type::now();
        if (run(args) != 0)
            state.SkipWithError("stat failed");
        g_stat += seconds_since(t0) / static_cast<double>(state.max_iterations);
    }
}

} // namespace

BENCHMARK(BM_launch_daemon_checks)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_account_query)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_sub_folders)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stat_each_sub_folder)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g = std::make_unique<setup>();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    goal_table table("velbox start's checks over 1000 sub-folders, beside find and stat");
    table.add_time("launch_daemon, refused by the last sub-folder", "find -maxdepth 1 -type d",
                   g_launch, g_find, goal_table::no_goal);
    table.add_time("launch_daemon, refused by the last sub-folder", "stat of each sub-folder",
                   g_launch, g_stat, goal_table::no_goal);
    // The probes alone: the checks without the account query.
    const double probes = g_launch - g_account;
    table.add_per_second("sub-folder probes (owner file, daemon)", "stat of each sub-folder",
                         probes > 0 ? sub_folders / probes : 0,
                         g_stat > 0 ? sub_folders / g_stat : 0, goal_table::no_goal);
    table.add_bound("the account query among the checks, milliseconds", g_account * 1e3, "ms",
                    1000);
    table.print();
    g.reset();
    benchmark::Shutdown();
    return 0;
}
