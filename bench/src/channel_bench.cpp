// The local channel of the daemon: "work" and "status" round trips per
// second and the latency of a connect plus one request, through a daemon
// running against the local test service, beside a bare abstract-socket
// echo of the same frames; and the probes of a daemon start over a sync
// folder with 1000 sub-folders, per probe.
#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/core_settings.h"
#include "src/daemon_client.h"
#include "src/daemon_launch.h"
#include "src/daemon_server.h"
#include "src/user_paths.h"

#include "bench/goal_table.h"
#include "support/test_service.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

const std::string work_request = R"({"method":"work","params":null})";
const std::string work_reply = R"({"method":"work","result":null})";

std::string framed(const std::string& text) {
    return std::to_string(text.size()) + " " + text;
}

sockaddr_un address_of(const std::string& name, socklen_t& length) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return a;
}

bool read_exactly(int fd, std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
        if (r <= 0)
            return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// A bare echo of the channel's frames: each request frame read is answered
// with the reply frame of "work".
class frame_echo {
public:
    explicit frame_echo(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length;
        const sockaddr_un a = address_of(name_, length);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), length);
        ::listen(fd_, 128);
        thread_ = std::thread([this] { serve(); });
    }
    ~frame_echo() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    const std::string& name() const { return name_; }

private:
    // One client at a time, as the benchmark connects them.
    void serve() {
        const std::string reply = framed(work_reply);
        const std::size_t size = framed(work_request).size();
        while (true) {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0)
                return;
            std::string in;
            while (read_exactly(peer, size, in))
                ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(peer);
        }
    }
    std::string name_;
    int fd_;
    std::thread thread_;
};

int raw_connect(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    const sockaddr_un a = address_of(name, length);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&a), length);
    return fd;
}

bool raw_round_trip(int fd) {
    static const std::string request = framed(work_request);
    static const std::size_t reply_size = framed(work_reply).size();
    std::string in;
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size()) &&
           read_exactly(fd, reply_size, in);
}

// The daemon against the test service, in this process.
struct daemon_setup {
    daemon_setup() {
        char tmpl[] = "/tmp/vbb-XXXXXX";
        root = ::mkdtemp(tmpl);
        fs::create_directories(root + "/home");
        fs::create_directories(root + "/tmp");
        fs::create_directories(root + "/Velbox");
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        velbox::app_settings s;
        s.storage_url = service.url("storage");
        s.pin_service_url = service.url("storage");
        s.rest_api_url = service.url("rest");
        s.ca_file = service.ca_file();
        velbox::set_settings(s);
        velbox::write_token_file(root + "/home/token", service.account().token);
        opts.set("dir", root + "/Velbox", true, false);
        opts.set("auth", root + "/home/token", true, false);
        opts.set("proxy", "no", true, false);
        settings = std::make_unique<velbox::core_settings>(opts);
        velbox::daemon_log_path = root + "/Velbox/.sync/cli.log";
        server = std::make_unique<velbox::daemon_server>(velbox::daemon_log::instance());
        run = std::async(std::launch::async, [this] { server->run(*settings); });
        for (int i = 0; i < 2000; ++i) {
            velbox::daemon_client c(sync_dir());
            if (c.connect() && c.ping())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~daemon_setup() {
        server->request_stop("", 0);
        run.wait();
        server.reset();
        fs::remove_all(root);
    }
    std::string sync_dir() const { return root + "/Velbox"; }

    velbox::test::test_service service;
    std::string root;
    velbox::options opts;
    std::unique_ptr<velbox::core_settings> settings;
    std::unique_ptr<velbox::daemon_server> server;
    std::future<void> run;
};

std::unique_ptr<daemon_setup> g_daemon;
std::unique_ptr<frame_echo> g_echo;
double g_work = 0, g_status = 0, g_echo_rate = 0, g_echo_rate_before = 0, g_connect = 0,
       g_echo_connect = 0, g_probe = 0;
constexpr int round_trips = 5000;
constexpr int connects = 500;
constexpr int sub_folders = 1000;

void BM_work_round_trips(benchmark::State& state) {
    for (auto _ : state) {
        velbox::daemon_client c(g_daemon->sync_dir());
        c.connect();
        const auto t0 = clock_type::now();
        for (int i = 0; i < round_trips; ++i)
            c.ping();
        g_work = round_trips / seconds_since(t0);
    }
}

void BM_status_round_trips(benchmark::State& state) {
    for (auto _ : state) {
        velbox::daemon_client c(g_daemon->sync_dir());
        c.connect();
        std::string text;
        const auto t0 = clock_type::now();
        for (int i = 0; i < round_trips / 5; ++i)
            c.request_status(text);
        g_status = (round_trips / 5) / seconds_since(t0);
    }
}

double echo_rate() {
    const int fd = raw_connect(g_echo->name());
    const auto t0 = clock_type::now();
    for (int i = 0; i < round_trips; ++i)
        raw_round_trip(fd);
    const double rate = round_trips / seconds_since(t0);
    ::close(fd);
    return rate;
}

// The echo runs before the daemon's rows and after them: a loaded machine
// only ever slows it, so the faster of the two is the one compared with.
void BM_echo_round_trips_before(benchmark::State& state) {
    for (auto _ : state)
        g_echo_rate_before = echo_rate();
}

void BM_echo_round_trips(benchmark::State& state) {
    for (auto _ : state)
        g_echo_rate = std::max(echo_rate(), g_echo_rate_before);
}

void BM_connect_and_request(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < connects; ++i) {
            velbox::daemon_client c(g_daemon->sync_dir());
            c.connect();
            c.ping();
        }
        g_connect = seconds_since(t0) / connects;
    }
}

void BM_echo_connect_and_request(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < connects; ++i) {
            const int fd = raw_connect(g_echo->name());
            raw_round_trip(fd);
            ::close(fd);
        }
        g_echo_connect = seconds_since(t0) / connects;
    }
}

void BM_start_probes(benchmark::State& state) {
    const std::string folder = g_daemon->root + "/many";
    for (int i = 0; i < sub_folders; ++i)
        fs::create_directories(folder + "/sub" + std::to_string(i));
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        // What a start probes before it spawns: each sub-folder's owner file
        // and daemon.
        std::list<std::string> subs;
        velbox::list_subdirectories(folder, subs);
        for (const auto& s : subs) {
            velbox::sync_folder_owner_matches(s, "1001");
            velbox::daemon_client c(s);
            if (c.connect())
                c.ping();
        }
        g_probe = seconds_since(t0) / static_cast<double>(subs.size());
    }
}

} // namespace

BENCHMARK(BM_echo_round_trips_before)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_work_round_trips)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_round_trips)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_echo_round_trips)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_connect_and_request)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_echo_connect_and_request)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_start_probes)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g_daemon = std::make_unique<daemon_setup>();
    g_echo = std::make_unique<frame_echo>(std::string(1, '\0') + "/velbox-bench-echo-" +
                                          std::to_string(::getpid()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    goal_table table("Local channel: daemon against a bare abstract-socket echo of its frames");
    table.add_per_second("\"work\" round trips", "bare echo of the same frames", g_work,
                         g_echo_rate, 0.2);
    table.add_per_second("\"status\" round trips (object and text built)",
                         "bare echo of \"work\" frames", g_status, g_echo_rate, 0.5);
    table.add_time("connect plus one request", "bare connect, frame, reply", g_connect,
                   g_echo_connect, goal_table::no_goal);
    table.add_bound("connect plus one request, microseconds", g_connect * 1e6, "us", 5000);
    table.add_bound("start probe per sub-folder (1000), microseconds", g_probe * 1e6, "us", 2000);
    table.print();
    g_echo.reset();
    g_daemon.reset();
    benchmark::Shutdown();
    return 0;
}
