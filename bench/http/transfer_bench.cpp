// GET and PUT of 1 GiB and 10,000 small GETs on one kept-alive connection,
// through stream_request and through curl, against nginx on 127.0.0.1.
#include "core/http/stream_request.h"
#include "support/nginx_server.h"

#include "bench/goal_table.h"
#include "bench/scratch.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/device/null.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace velbox::core;
using boost::system::error_code;
namespace io = boost::iostreams;

namespace {

// Times large GETs and PUTs and a run of small GETs through stream_request and through the curl
// program, all against one local nginx. A shared fixture holds the server, the served files and
// the I/O threads, and main creates it before any case runs. Each case passes its work to timed,
// which keeps the best time under a name; main then turns those times into the closing table. The
// names given to timed must therefore match the ones main looks up. This size is both the length
// of the served file and the byte count behind the throughput figures.
constexpr std::uint64_t big = 1ull << 30;

struct fixture {
    fixture() {
        // A folder of this run's own, inside VB_BENCH_DIR when it is set.
        dir = velbox::bench::new_scratch_folder("velbox-bench", "/tmp");
        std::filesystem::create_directories(dir + "/www");
        {
            // The inner block closes the stream before write_back runs, so nothing is left in the
            // stream's own buffer by then.
            std::ofstream f(dir + "/www/big.bin", std::ios::binary);
            std::vector<char> block(1 << 20);
            // The cast keeps the low byte, so the pattern repeats every 256 bytes: i = 9 gives
            // 279, stored as 23.
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = char(i * 31);
            // 1 GiB in blocks of 1 MiB makes 1024 writes. The division is exact, so the file is
            // exactly big bytes long.
            for (std::uint64_t i = 0; i < big / block.size(); ++i)
                f.write(block.data(), std::streamsize(block.size()));
        }
        // On disk before any timing starts: otherwise the write-back of the
        // 1 GiB runs beside the cases measured first, which are velbox's.
        if (!velbox::bench::write_back(dir + "/www/big.bin")) {
            std::perror("fsync big.bin");
            std::exit(1);
        }
        std::ofstream(dir + "/www/small.txt") << "small body for the request rate test";
        // The small GETs send 10,000 requests over one connection, and nginx closes a connection
        // once keepalive_requests is reached, so the limit is set far above that. A
        // client_max_body_size of 0 turns off the size check that would refuse a 1 GiB PUT. The
        // /upload location answers without storing the body.
        nginx = std::make_unique<velbox::test::nginx_server>(
            dir + "/www", "    keepalive_requests 1000000;\n    client_max_body_size 0;\n"
                          "    location = /upload { return 200; }\n");
        // The guard must exist before the threads start: run() returns as soon as it has no work,
        // and the threads would end before the first request.
        work.emplace(boost::asio::make_work_guard(ioc));
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { ioc.run(); });
    }
    // The threads are joined while the io_service still exists, as they run inside it. nginx stops
    // before its folder is removed, because it serves files from there.
    ~fixture() {
        work.reset();
        ioc.stop();
        for (auto& t : threads)
            t.join();
        nginx.reset();
        std::filesystem::remove_all(dir);
    }
    std::string url(const std::string& p) const { return nginx->base_url() + p; }

    std::string dir;
    std::unique_ptr<velbox::test::nginx_server> nginx;
    boost::asio::io_service ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_service::executor_type>> work;
    std::vector<std::thread> threads;
};

// Created on the first call and destroyed at program exit, which is when nginx is stopped and the
// scratch folder deleted.
fixture& fx() {
    static fixture f;
    return f;
}

// Turns an asynchronous call into a blocking one: start receives a completion callback, and the
// caller sleeps until that has stored its error code. The callback refers to locals of this
// function, so it must run exactly once. An operation that never completes blocks here for good.
error_code wait(const std::function<void(std::function<void(const error_code&)>)>& start) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<error_code> r;
    start([&](const error_code& ec) {
        // Notifying under the lock keeps the waiter from returning, and so from destroying cv,
        // while notify_all is still running.
        std::lock_guard<std::mutex> l(m);
        r = ec;
        cv.notify_all();
    });
    // The lock is taken only after start has returned, so a completion that runs inside start can
    // take it. The predicate then finds r already set and does not sleep.
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return r.has_value(); });
    return *r;
}

// One exchange; the request body comes from `upload` when given.
bool exchange(detail::stream_request& sr, const std::string& method, const std::string& url,
              const std::string& upload, http::http_connection& policy) {
    http::header_map headers;
    // The length is announced only when there is a file to send; for big.bin it is 1073741824.
    if (!upload.empty())
        headers.emplace("Content-Length", std::to_string(std::filesystem::file_size(upload)));
    // An error_code tests true when it holds an error, so the first failing step ends the exchange
    // with false. The steps run in the order of the protocol: request, request body, response
    // headers, response body.
    if (wait([&](auto done) { sr.async_request(method, url, headers, done, policy, {}); }))
        return false;
    io::filtering_istream in;
    // The file is read in 64 KiB, as curl -T reads it: with the stream's
    // default buffer, every 16 KiB pass took two reads of 8 KiB from the file
    // and a copy through the file buffer, work that curl does not do.
    if (!upload.empty())
        in.push(io::file_source(upload, std::ios::binary), 65536);
    else
        in.push(io::null_source());
    // Runs for a GET as well; its null source ends at once, so there is no body to send.
    if (wait([&](auto done) { sr.async_write(in, done); }))
        return false;
    http::header_map response;
    // async_read_response reports a second value that wait has no place for, so a small adapter
    // passes on the error alone.
    if (wait([&](auto done) {
            sr.async_read_response(&response,
                                   [done](const error_code& e, std::int64_t) { done(e); });
        }))
        return false;
    io::filtering_ostream out(io::null_sink{});
    return !wait([&](auto done) { sr.async_read(out, done); });
}

// The best time of each case, for the closing table.
std::map<std::string, double> best_seconds;

// Runs one timed iteration body and keeps its time when it is the best so far.
template <typename F>
void timed(const std::string& name, F&& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Looked up with find because operator[] would create a missing entry as 0, which no real time
    // could beat. Times of 1.20, 1.05 and 1.10 s leave 1.05.
    auto it = best_seconds.find(name);
    if (it == best_seconds.end() || s < it->second)
        best_seconds[name] = s;
}

// std::system waits for curl to exit, so the measured time includes starting the shell and the
// process.
void run_curl(const std::string& args) {
    if (std::system(("curl -s -o /dev/null " + args).c_str()) != 0)
        std::fprintf(stderr, "curl failed: %s\n", args.c_str());
}

void BM_StreamRequestGet1GiB(benchmark::State& state) {
    http::http_connection policy;
    for (auto _ : state)
        timed("get", [&] {
            // Made anew inside the timed body, as curl also starts from nothing on each run.
            detail::stream_request sr(fx().ioc, boost::make_shared<http::http_request>(fx().ioc));
            if (!exchange(sr, "GET", fx().url("/big.bin"), "", policy))
                state.SkipWithError("GET failed");
        });
    state.SetBytesProcessed(std::int64_t(state.iterations() * big));
}

void BM_CurlGet1GiB(benchmark::State& state) {
    for (auto _ : state)
        timed("curl get", [&] { run_curl("'" + fx().url("/big.bin") + "'"); });
    state.SetBytesProcessed(std::int64_t(state.iterations() * big));
}

void BM_StreamRequestPut1GiB(benchmark::State& state) {
    http::http_connection policy;
    for (auto _ : state)
        timed("put", [&] {
            detail::stream_request sr(fx().ioc, boost::make_shared<http::http_request>(fx().ioc));
            // Sends the same big.bin that the GET cases fetch, so the upload needs no second file.
            if (!exchange(sr, "PUT", fx().url("/upload"), fx().dir + "/www/big.bin", policy))
                state.SkipWithError("PUT failed");
        });
    state.SetBytesProcessed(std::int64_t(state.iterations() * big));
}

void BM_CurlPut1GiB(benchmark::State& state) {
    for (auto _ : state)
        timed("curl put",
              [&] { run_curl("-T '" + fx().dir + "/www/big.bin' '" + fx().url("/upload") + "'"); });
    state.SetBytesProcessed(std::int64_t(state.iterations() * big));
}

// Used for the loop, the curl config and the item rate. The row label in main spells the number
// out, and keepalive_requests in the fixture has to stay above it.
constexpr int small_count = 10000;

// The exchanges chain on the I/O threads, as the core's tasks drive them:
// each completion starts the next step, and only the end is waited for.
struct small_loop : std::enable_shared_from_this<small_loop> {
    // One stream_request carries the whole chain, which is what allows the exchanges to share a
    // connection.
    detail::stream_request sr{fx().ioc, boost::make_shared<http::http_request>(fx().ioc)};
    http::http_connection policy;
    http::header_map none;
    // A member rather than a local of next(), because the read fills it after next() has returned.
    http::header_map response;
    io::filtering_istream in;
    io::filtering_ostream out;
    std::string url = fx().url("/small.txt");
    int left = small_count;
    // Must be set before next() is first called; it gets the first error, or an empty code after
    // the last exchange.
    std::function<void(const error_code&)> done;

    small_loop() {
        in.push(io::null_source());
        out.push(io::null_sink());
    }
    // Starts one exchange and returns; the completion of its last step calls next() again. With
    // left at 10,000, the 10,001st call finds 0 and reports success. Just one step is pending at a
    // time, so the members need no lock although two threads run the io_service.
    void next() {
        if (left-- == 0) {
            done({});
            return;
        }
        // Each handler holds self, which keeps the object alive while an operation is pending.
        auto self = shared_from_this();
        sr.async_request("GET", url, none,
                         [self](const error_code& ec) {
                             if (ec)
                                 return self->done(ec);
                             // The map is reused, so it is emptied to keep headers of the previous
                             // response out of this one.
                             self->response.clear();
                             self->sr.async_read_response(
                                 &self->response, [self](const error_code& e, std::int64_t) {
                                     if (e)
                                         return self->done(e);
                                     // The body is read to its end before the next request, since
                                     // the following response comes after it on the same
                                     // connection.
                                     self->sr.async_read(self->out, [self](const error_code& r) {
                                         if (r)
                                             return self->done(r);
                                         self->next();
                                     });
                                 });
                         },
                         policy, {});
    }
};

void BM_StreamRequestSmallGetsKeepAlive(benchmark::State& state) {
    for (auto _ : state)
        timed("small gets", [&] {
            auto loop = std::make_shared<small_loop>();
            const error_code ec = wait([&](auto done) {
                // Set before next(), because the chain may finish or fail on another thread before
                // next() returns here.
                loop->done = done;
                loop->next();
            });
            if (ec)
                state.SkipWithError("GET failed");
            loop->done = nullptr;
        });
    state.SetItemsProcessed(state.iterations() * small_count);
}

void BM_CurlSmallGetsKeepAlive(benchmark::State& state) {
    // Written once, ahead of the timed runs. Listing all the URLs in one config lets a single curl
    // process fetch them and reuse its connection.
    const std::string config = fx().dir + "/curl.cfg";
    {
        std::ofstream c(config);
        for (int i = 0; i < small_count; ++i)
            c << "url = \"" << fx().url("/small.txt") << "\"\noutput = \"/dev/null\"\n";
    }
    for (auto _ : state)
        timed("curl small gets", [&] { run_curl("-K '" + config + "'"); });
    state.SetItemsProcessed(state.iterations() * small_count);
}

} // namespace

// Each case of velbox runs beside its tool in rounds, one timed run of each a
// round, so that the changing load of the machine falls on both alike; the
// table takes the best run of each.
constexpr int rounds = 5;

// Registers the two cases alternately, and registration order is the order in which they run by
// default. One iteration per round gives one timed run. Real time is used because the work happens
// on other threads or in another process, where the CPU time of the calling thread says little.
void register_rounds(const char* name, void (*velbox_case)(benchmark::State&),
                     const char* tool_name, void (*tool_case)(benchmark::State&)) {
    for (int r = 1; r <= rounds; ++r) {
        const std::string round = "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark((name + round).c_str(), velbox_case)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
        benchmark::RegisterBenchmark((tool_name + round).c_str(), tool_case)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
}

int main(int argc, char** argv) {
    register_rounds("BM_StreamRequestGet1GiB", BM_StreamRequestGet1GiB, "BM_CurlGet1GiB",
                    BM_CurlGet1GiB);
    register_rounds("BM_StreamRequestPut1GiB", BM_StreamRequestPut1GiB, "BM_CurlPut1GiB",
                    BM_CurlPut1GiB);
    register_rounds("BM_StreamRequestSmallGetsKeepAlive", BM_StreamRequestSmallGetsKeepAlive,
                    "BM_CurlSmallGetsKeepAlive", BM_CurlSmallGetsKeepAlive);
    benchmark::Initialize(&argc, argv);
    fx(); // the 1 GiB file and nginx are made before any timing starts
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Bytes per second from the best time: 0.5 s for 1 GiB prints as 2147 MB/s. A case left out by
    // a benchmark filter has no entry and gives 0, which the table shows as a dash.
    auto rate = [](const std::string& name) {
        auto it = best_seconds.find(name);
        return it == best_seconds.end() ? 0.0 : double(big) / it->second;
    };
    auto time = [](const std::string& name) {
        auto it = best_seconds.find(name);
        return it == best_seconds.end() ? 0.0 : it->second;
    };
    using velbox::bench::goal_table;
    goal_table t("HTTP over loopback against nginx (best of five rounds)");
    // At a goal of 0.9, 1900 MB/s against 2000 MB/s gives 0.95 and is met.
    t.add_rate("PUT of 1 GiB", "curl -T", rate("put"), rate("curl put"), 0.9);
    t.add_rate("GET of 1 GiB", "curl", rate("get"), rate("curl get"), 1.0);
    t.add_time("10,000 small GETs, one connection", "curl -K", time("small gets"),
               time("curl small gets"), goal_table::no_goal);
    t.print();
    return 0;
}
