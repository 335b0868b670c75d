// The velbox program as a user runs it: "velbox status" from process start
// to exit beside socat sending the same "status" frame to the same daemon
// and reading its reply, and "velbox start" until the daemon answers. The
// daemon runs against the local test service.
#include "src/app_settings.h"
#include "src/daemon_client.h"
#include "src/user_paths.h"

#include "bench/goal_table.h"
#include "bench/src/spawn_util.h"
#include "support/test_service.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velbox::bench::spawn;
using velbox::bench::wait_exit;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

const std::string velbox_binary = std::string(VB_BINARY_DIR) + "/src/main/velbox";

struct setup {
    setup() {
        char tmpl[] = "/tmp/vbc-XXXXXX";
        root = ::mkdtemp(tmpl);
        for (const char* d : {"/home", "/tmp", "/Velbox"})
            fs::create_directories(root + d);
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        ::setenv("VELBOX_STORAGE_URL", service.url("storage").c_str(), 1);
        ::setenv("VELBOX_PIN_SERVICE_URL", service.url("storage").c_str(), 1);
        ::setenv("VELBOX_REST_API_URL", service.url("rest").c_str(), 1);
        ::setenv("VELBOX_CA_FILE", service.ca_file().c_str(), 1);
        velbox::set_settings(velbox::settings_from([](const char* name) -> const char* {
            return std::getenv((std::string("VELBOX_") + name).c_str());
        }));
        velbox::write_token_file(root + "/home/token", service.account().token);
    }
    ~setup() {
        velbox::bench::stop_daemon(sync_dir());
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string sync_dir() const { return root + "/Velbox"; }
    std::vector<std::string> command(const std::string& name) const {
        return {velbox_binary, name, "--dir=" + sync_dir(), "--auth=" + root + "/home/token",
                "--proxy=no"};
    }
    bool answers() const {
        velbox::daemon_client c(sync_dir());
        return c.connect() && c.ping();
    }

    velbox::test::test_service service;
    std::string root;
};

std::unique_ptr<setup> g;
double g_start = 0, g_status = 0, g_socat = 0;
constexpr int runs = 40;

void BM_velbox_start(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        wait_exit(spawn(g->command("start")));
        while (!g->answers())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_start = seconds_since(t0);
    }
}

void BM_velbox_status(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < runs; ++i)
            if (wait_exit(spawn(g->command("status"))) != 0)
                state.SkipWithError("velbox status failed");
        g_status = seconds_since(t0) / runs;
    }
}

// socat connects, sends the frame, and ends once the daemon's reply is read
// and its input has ended.
void BM_socat_status(benchmark::State& state) {
    const std::string name = velbox::daemon_socket_name(g->sync_dir()).substr(1);
    const std::string body = R"({"method":"status","params":null})";
    const std::string frame = std::to_string(body.size()) + " " + body;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < runs; ++i) {
            int in[2], out[2];
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
                state.SkipWithError("pipe");
            const pid_t pid = spawn({"socat", "-t", "0", "-", "ABSTRACT-CONNECT:" + name}, in[0], out[1]);
            ::close(in[0]);
            ::close(out[1]);
            (void)!::write(in[1], frame.data(), frame.size());
            // The reply: "<length> " and that many bytes.
            std::string reply;
            char buffer[65536];
            std::size_t want = 0;
            while (true) {
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                reply.append(buffer, static_cast<std::size_t>(n));
                const auto blank = reply.find(' ');
                if (!want && blank != std::string::npos)
                    want = blank + 1 + std::stoul(reply.substr(0, blank));
                if (want && reply.size() >= want)
                    break;
            }
            ::close(in[1]);
            wait_exit(pid);
            ::close(out[0]);
            if (!want || reply.size() < want)
                state.SkipWithError("socat got no reply");
        }
        g_socat = seconds_since(t0) / runs;
    }
}

} // namespace

BENCHMARK(BM_velbox_start)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_velbox_status)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_socat_status)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g = std::make_unique<setup>();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    goal_table table("velbox commands: the program against socat on the same daemon");
    table.add_time("\"velbox status\", process start to exit", "socat, the same frame and reply",
                   g_status, g_socat, goal_table::no_goal);
    table.add_bound("\"velbox start\" until the daemon answers, milliseconds", g_start * 1e3, "ms",
                    10000);
    table.print();
    g.reset();
    benchmark::Shutdown();
    return 0;
}
