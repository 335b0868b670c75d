// A full remote index of 1,000,000 records (1,000 folders, the rest files
// with their own hashes), gzip-compressed and served by the local test
// service on 127.0.0.1 as its reply to "GET /disk?index&v=1": the core's
// index task receives, parses and applies it to an empty index, against
// `curl --compressed` fetching the same body from the same service.
// VELBOX_BENCH_RECORDS sets another record count.
#include "bench/goal_table.h"
#include "bench/sync/sync_bench.h"
#include "core/util/base64.h"
#include "core/util/hashes.h"
#include "support/test_service.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <malloc.h>

namespace {

using namespace velbox;
using bench::bench_core;
using access = bench_core::access;

const std::size_t records = bench::size_from_env("VELBOX_BENCH_RECORDS", 1000000);

// Shared by the whole program: index_body and service() store the body sizes, the two benchmarks
// their times and peaks, and main reads them once both have run. Times are in seconds, peaks in
// bytes.
struct figures {
    double total = 0, receive = 0, hold = 0, curl = 0;
    long velbox_peak = 0, curl_peak = 0;
    std::size_t body_bytes = 0, raw_bytes = 0, items = 0;
} f;

// The record stream of the service's index format: a varint kind, then the
// id, for files the md5, sha256 and size, and last the path.
void varint(std::string& out, std::uint64_t n) {
    // Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes AC 02. The
    // test comes last so that 0 still writes one byte.
    do {
        const auto b = static_cast<char>(n & 0x7f);
        n >>= 7;
        out.push_back(n ? static_cast<char>(b | 0x80) : b);
    } while (n);
}
void text(std::string& out, const std::string& s) {
    varint(out, s.size());
    out += s;
}

std::string index_body() {
    const std::size_t folders = std::max<std::size_t>(records / 1000, 1);
    std::vector<std::string> paths;
    for (std::size_t d = 0; d < folders; ++d)
        paths.push_back("dir" + std::to_string(d));
    // Counting from `folders` makes folders and files add up to `records`. With 1,000 folders, i =
    // 1000 gives "dir0/file1000.txt".
    for (std::size_t i = folders; i < records; ++i)
        paths.push_back("dir" + std::to_string(i % folders) + "/file" + std::to_string(i) + ".txt");
    // Byte order puts a folder directly before its own files, and since '/' sorts below '0', all
    // of "dir1/" comes before "dir10".
    std::sort(paths.begin(), paths.end());
    std::string raw;
    for (const auto& p : paths) {
        const bool dir = p.find('/') == std::string::npos;
        varint(raw, dir ? 2 : 1);
        text(raw, "id:" + p);
        if (!dir) {
            // Hashes of the path stand in for hashes of content. They differ from file to file and
            // hardly compress, so 999,000 files put about 48 MB into the body that gzip cannot
            // shrink much.
            const util::md5 m = util::compute_md5(p);
            const util::sha256 s = util::compute_sha256(p);
            raw.append(reinterpret_cast<const char*>(m.data()), m.size());
            raw.append(reinterpret_cast<const char*>(s.data()), s.size());
            // An invented size that varies with the path: the 17 characters of "dir0/file1000.txt"
            // give 1700, written as A4 0D.
            varint(raw, p.size() * 100);
        }
        text(raw, p);
    }
    f.raw_bytes = raw.size();
    // gzip framing, as the service compresses.
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH completes
    // the stream; the string is then cut to the bytes produced.
    std::string out(deflateBound(&z, raw.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

velbox::test::test_service& service() {
    static velbox::test::test_service instance;
    // The static's initialiser runs once, on the first call. Building the body is slow, so both
    // benchmarks call service() before they start a clock.
    static bool scripted = [] {
        std::string body = index_body();
        f.body_bytes = body.size();
        Json::Value reply;
        reply["status"] = 200;
        Json::Value headers(Json::arrayValue);
        for (const auto& [k, v] : {std::pair<std::string, std::string>{"ETag", "\"0000000001\""},
                                   {"Item-Count", std::to_string(records)},
                                   {"Content-Encoding", "gzip"}}) {
            Json::Value h(Json::arrayValue);
            h.append(k);
            h.append(v);
            headers.append(h);
        }
        reply["headers"] = headers;
        // The script is JSON, whose strings cannot carry raw gzip bytes, hence base64.
        reply["body_base64"] = util::base64_encode(body);
        Json::Value s;
        s["method"] = "GET";
        s["path"] = "/disk";
        s["query"] = "index&v=1";
        // The same reply is needed more than once: by curl and by the core's index task.
        s["repeat"] = true;
        s["reply"] = reply;
        instance.script(s);
        return true;
    }();
    (void)scripted;
    return instance;
}

// The longest time a thread waited for the core mutex, and when that wait
// began: the longest hold of the mutex while the index was applied.
class mutex_probe {
public:
    explicit mutex_probe(boost::mutex& m) : m_(m), thread_([this] { run(); }) {}
    ~mutex_probe() { stop(); }
    // May be called twice: the benchmark stops the probe to read it, and the destructor calls it
    // again, when the thread is no longer joinable.
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    double longest() const { return longest_; }
    // Like longest(), to be read only after stop(): the join is what makes the thread's plain
    // writes visible to the caller.
    std::chrono::steady_clock::time_point longest_from() const { return from_; }

private:
    void run() {
        while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            { boost::mutex::scoped_lock lock(m_); }
            const double waited = bench::seconds_since(t0);
            if (waited > longest_) {
                longest_ = waited;
                from_ = t0;
            }
            // The pause leaves the mutex to the core. A hold that begins during it is measured
            // from the next attempt, so the figure can fall short by about this much.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    boost::mutex& m_;
    std::atomic<bool> stop_{false};
    double longest_ = 0; // read once the thread is joined
    std::chrono::steady_clock::time_point from_;
    // Declared last, so that the mutex reference, the flag and both results are initialised before
    // run() starts using them.
    std::thread thread_;
};

void BM_index_download(benchmark::State& state) {
    auto& svc = service();
    for (auto _ : state) {
        bench_core core;
        core::detail::core_settings s;
        s.ca_file = svc.ca_file();
        s.pin_service_origin = svc.url("storage");
        s.rest_api_base = svc.url("rest");
        core.core->set_core_settings(s);
        core.locked([&](auto& c) {
            bench_core::base_access::token(c) = svc.account().token;
            bench_core::base_access::disk_url(c) = svc.url("storage");
            access::index(c).allow_incremental();
            return 0;
        });
        ::malloc_trim(0);
        // The baseline is taken after free heap has gone back to the system; pages left from
        // building the body would otherwise count in it and hide growth.
        const long before = bench::rss_bytes();
        // The body was built in this process, so the earlier peak could lie above anything the
        // index task reaches.
        bench::reset_peak_rss();
        const auto t0 = std::chrono::steady_clock::now();
        {
            // Started before the task is scheduled, so that no hold of the mutex by the task is
            // missed.
            mutex_probe probe(core.core->core_mutex());
            core.locked([](auto& c) {
                access::schedule_index(c, false);
                return 0;
            });
            if (!core.wait([](auto& c) { return access::remote_ready(c); }, 600,
                           std::chrono::milliseconds(5)))
                state.SkipWithError("the index never arrived");
            // Taken before the probe is stopped, because the join may have to wait out its pause.
            // The 5 ms polling limits how exact it is.
            f.total = bench::seconds_since(t0);
            probe.stop();
            f.hold = probe.longest();
            // Takes the longest wait to be the apply: if it began 1.2 s after t0, receiving counts
            // as 1.2 s.
            f.receive = std::chrono::duration<double>(probe.longest_from() - t0).count();
        }
        f.velbox_peak = bench::peak_rss_bytes() - before;
        f.items = core.locked([](auto& c) { return access::index(c).size(); });
        state.counters["items"] = double(f.items);
    }
}

// curl decompresses the body and discards it, so its time holds no parsing. Its peak is that of
// the whole process, while velbox's is growth over a baseline.
void BM_curl(benchmark::State& state) {
    auto& svc = service();
    for (auto _ : state) {
        const auto r = bench::run_tool({"curl", "-sS", "--compressed", "--cacert", svc.ca_file(),
                                        "-H", "Authorization: OAuth " + svc.account().token, "-o",
                                        "/dev/null", svc.url("storage", "/disk?index&v=1")});
        f.curl = r.seconds;
        f.curl_peak = r.max_rss_bytes;
    }
}

#define ONCE(f) BENCHMARK(f)->Iterations(1)->Unit(benchmark::kMillisecond)
// Registered first, so curl's run is the one that builds the body and scripts the service.
ONCE(BM_curl);
ONCE(BM_index_download);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    char title[160];
    // Formatted after the run, since the sizes and the item count are zero until then.
    std::snprintf(title, sizeof title,
                  "Full remote index, %zu records, %.1f MB gzip of %.1f MB (%zu index items)",
                  records, double(f.body_bytes) / 1e6, double(f.raw_bytes) / 1e6, f.items);
    goal_table table(title);
    // The goal of 0.5 lets the whole task, parsing and applying included, take up to twice curl's
    // time.
    table.add_time("receive, parse and apply (whole task)", "curl --compressed, same body", f.total,
                   f.curl, 0.5);
    table.add_time("receive (until the apply holds the mutex)", "curl --compressed, same body",
                   f.receive, f.curl, goal_table::no_goal);
    table.add_time("parse and apply under the core mutex", "curl --compressed, same body", f.hold,
                   f.curl, goal_table::no_goal);
    table.add_memory("peak RSS growth", "curl --compressed, peak RSS", double(f.velbox_peak),
                     double(f.curl_peak), goal_table::no_goal);
    // The core answers its users between slices of the apply, and the
    // records are not held twice.
    table.add_bound("longest hold of the core mutex", f.hold * 1000, "ms", 100);
    // Bytes to MiB: a growth of 157,286,400 bytes shows as 150, within the bound of 200.
    table.add_bound("peak RSS growth", double(f.velbox_peak) / 1048576, "MiB", 200, 1);
    table.print();
    benchmark::Shutdown();
    return 0;
}
