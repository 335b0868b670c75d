// Hash-while-copy of photos: each photo read once through the photo stream
// (from the local file its source names), hashed on the way by the digest
// filter (block digests, MD5, SHA-256) and written to its copy, as the
// photostream jobs do; against `cp` of the same files followed by
// `sha256sum` of them. 1 GiB of 4 MiB photos; VELBOX_BENCH_PHOTO_MIB sets
// another total.
#include "bench/goal_table.h"
#include "core/core/digest/digest_build.h"
#include "core/linux/file_writer.h"
#include "core/photo/photo_source.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace velbox;
using clock_type = std::chrono::steady_clock;
constexpr std::size_t photo_bytes = std::size_t(4) << 20;

// An unset or empty variable gives the default of 1024.
std::size_t total_mib() {
    const char* e = std::getenv("VELBOX_BENCH_PHOTO_MIB");
    return e && *e ? std::strtoull(e, nullptr, 10) : 1024;
}

// Photos that are files of a folder.
class folder_source : public core::detail::photo_source_thunk {
public:
    // Photos are known by their index in files_, written as decimal text. With two files, first
    // gives "0", next turns "0" into "1", and after "1" the bounds test 2 < 2 fails, which ends
    // the walk.
    explicit folder_source(std::vector<std::string> files) : files_(std::move(files)) {}
    std::string first(const std::string&) override { return files_.empty() ? "" : "0"; }
    std::string next(const std::string&, const std::string& e) override {
        const std::size_t n = std::stoul(e) + 1;
        return n < files_.size() ? std::to_string(n) : "";
    }
    // std::stoul throws on an id that is not a number, and at() throws on an index past the end,
    // so a wrong id cannot name another photo.
    std::string local_path(const std::string&, const std::string& e) override {
        return files_.at(std::stoul(e));
    }
    std::string name(const std::string&, const std::string& e) override { return e; }
    // One constant serves for each photo because scratch writes exactly photo_bytes into every
    // file; the two must change together.
    std::uint64_t size(const std::string&, const std::string&) override { return photo_bytes; }
    // This source hands out paths and serves no bytes itself.
    std::uint64_t read(const std::string&, const std::string&, char*, std::uint64_t,
                       std::uint64_t) override {
        return 0;
    }

private:
    std::vector<std::string> files_;
};

// Both times are in seconds. The benchmarks fill them in, and main turns them into rates after the
// run.
struct figures {
    double velbox = 0, tool = 0;
    std::uint64_t bytes = 0;
} result;

struct scratch {
    boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                  boost::filesystem::unique_path("photo-bench-%%%%%%");
    std::vector<std::string> photos;
    scratch() {
        boost::filesystem::create_directories(dir / "in");
        boost::filesystem::create_directories(dir / "out");
        boost::filesystem::create_directories(dir / "cp");
        // The fixed seed gives the same photo contents on every run.
        std::mt19937_64 gen(7);
        std::vector<char> bytes(photo_bytes);
        // The division rounds down: 1024 MiB makes 256 photos, 10 MiB makes 2.
        const std::size_t n = total_mib() * (std::size_t(1) << 20) / photo_bytes;
        for (std::size_t i = 0; i < n; ++i) {
            // Each draw fills 8 bytes. photo_bytes is a multiple of 8, so the loop covers the
            // whole buffer in 524,288 draws.
            for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                const std::uint64_t v = gen();
                std::memcpy(bytes.data() + k, &v, 8);
            }
            const std::string p = (dir / "in" / ("IMG_" + std::to_string(1000 + i) + ".JPG")).string();
            // The temporary stream is closed at the end of this statement, so the photo is handed
            // to the system before its path is listed.
            std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            photos.push_back(p);
        }
    }
    ~scratch() {
        boost::system::error_code ignored;
        // The overload with an error code is used because a destructor must not throw when the
        // clean-up fails.
        boost::filesystem::remove_all(dir, ignored);
    }
};

// The photos are made on the first call and shared by both benchmarks; the folder is removed when
// the static is destroyed at exit.
scratch& files() {
    static scratch s;
    return s;
}

void BM_photo_stream(benchmark::State& state) {
    auto& s = files();
    boost::asio::io_service event_io, pool_io;
    // The work objects keep run() from returning while a service has nothing queued, as between
    // two photos.
    auto event_work = std::make_unique<boost::asio::io_service::work>(event_io);
    auto pool_work = std::make_unique<boost::asio::io_service::work>(pool_io);
    std::thread event_thread([&] { event_io.run(); });
    std::vector<std::thread> pool;
    for (int i = 0; i < 2; ++i)
        pool.emplace_back([&] { pool_io.run(); });
    std::shared_ptr<core::detail::photo_source_thunk> source =
        std::make_shared<folder_source>(s.photos);
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < s.photos.size(); ++i) {
            // The digest is shared with the filter, so it can still be read once the stream chain
            // is gone.
            auto d = std::make_shared<core::digest>(core::digest::block_size_for(photo_bytes),
                                                    photo_bytes);
            boost::iostreams::filtering_istream in;
            // The source goes in last: pushing a device completes a Boost filtering chain, and
            // what is read from `in` then passes through the digest filter. The second arguments
            // are buffer sizes.
            in.push(core::digest_build_filter(d), 128);
            in.push(core::detail::make_photo_stream_source(
                        std::make_shared<core::detail::weak_photo_source>(source), "",
                        std::to_string(i), 0, photo_bytes, event_io),
                    4096);
            core::file_writer writer(pool_io, (s.dir / "out" / std::to_string(i)).string(), 16384);
            // The handler holds `done` by reference. The blocking get() below keeps the promise in
            // scope until the value is set, and makes the photos go one after another.
            std::promise<std::uint64_t> done;
            writer.async_write(in, photo_bytes, 0,
                               [&done](const boost::system::error_code& ec, std::uint64_t n) {
                                   // A failed write counts as 0 bytes, so it shows up in the total
                                   // checked after the loop.
                                   done.set_value(ec ? 0 : n);
                               });
            bytes += done.get_future().get();
            writer.close();
            in.reset();
            benchmark::DoNotOptimize(d->sha256);
        }
        result.velbox = std::chrono::duration<double>(clock_type::now() - t0).count();
        result.bytes = bytes;
    }
    // With 256 photos the total must be 1,073,741,824 bytes; one failed photo leaves it 4 MiB
    // short.
    if (result.bytes != s.photos.size() * photo_bytes)
        state.SkipWithError("short copy");
    // The work objects must go before the joins: run() returns once they are gone and the queued
    // handlers are done, while a join made earlier would wait forever.
    event_work.reset();
    pool_work.reset();
    event_thread.join();
    for (auto& t : pool)
        t.join();
}

void BM_cp_sha256sum(benchmark::State& state) {
    auto& s = files();
    const std::string in = (s.dir / "in").string(), out = (s.dir / "cp").string();
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        // The shell expands both patterns. `&&` starts sha256sum after cp has succeeded and passes
        // on a failure of either, and the sums are discarded so that printing them is not timed.
        const std::string cmd = "cp " + in + "/* " + out + "/ && sha256sum " + out +
                                "/* > /dev/null";
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("cp or sha256sum failed");
        result.tool = std::chrono::duration<double>(clock_type::now() - t0).count();
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Makes the photos now; otherwise the first benchmark to run would make them inside its own
    // run.
    files();
    benchmark::RegisterBenchmark("BM_photo_stream", BM_photo_stream)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_cp_sha256sum", BM_cp_sha256sum)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    goal_table table("Photos hashed while copied, cp and sha256sum of the same files");
    // Both rates divide the same byte count by seconds, so they compare directly.
    const double bytes = static_cast<double>(files().photos.size() * photo_bytes);
    table.add_rate("hash-while-copy, " + std::to_string(total_mib()) + " MiB of 4 MiB photos",
                   "cp, then sha256sum", bytes / result.velbox, bytes / result.tool, 0);
    table.print();
    benchmark::Shutdown();
    return 0;
}
