// Throughput of the file layer on 1 GiB against cp and dd bs=16k on the same
// disk. Every file operation of one I/O service runs on its one file-service
// thread, so the "several files" cases show what that serialisation costs.
//
// The files live in VB_BENCH_DIR (default: a folder under the current
// directory, so that they share the build's disk). The page cache is not
// dropped: all cases read the same warm files.
#include "core/linux/file_copier.h"
#include "core/linux/file_reader.h"
#include "core/linux/file_writer.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using velbox::core::file_copier;
using velbox::core::file_reader;
using velbox::core::file_writer;

constexpr std::uint64_t one_gib = std::uint64_t(1) << 30;
constexpr std::size_t block = 16384;

std::string bench_dir() {
    static const std::string dir = [] {
        const char* env = std::getenv("VB_BENCH_DIR");
        std::string d = env && *env ? env : (fs::current_path() / "vb-file-bench").string();
        fs::create_directories(d);
        fs::create_directories(d + "/tmp");
        return d;
    }();
    return dir;
}

// A file of `size` bytes of a fixed pattern, made once.
std::string source_file(const std::string& name, std::uint64_t size) {
    const std::string p = bench_dir() + "/" + name;
    boost::system::error_code ec;
    if (fs::file_size(p, ec) == size && !ec)
        return p;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(1 << 20);
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t left = size; left > 0;) {
        auto n = std::min<std::uint64_t>(left, buf.size());
        out.write(buf.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return p;
}

struct null_target {
    std::uint64_t bytes = 0;
    std::int64_t write(const char*, std::size_t n) {
        bytes += n;
        return static_cast<std::int64_t>(n);
    }
};

struct pattern_source {
    std::vector<char> data = std::vector<char>(block, 'x');
    std::int64_t read(char* p, std::size_t n) {
        n = std::min(n, data.size());
        std::memcpy(p, data.data(), n);
        return static_cast<std::int64_t>(n);
    }
};

// Runs the owner's I/O service the way a pool thread does: blocked in run()
// until the last completion stops it (no polling).
void run(boost::asio::io_service& io, std::atomic<int>& finished, int files) {
    boost::asio::io_service::work work(io);
    if (finished < files)
        io.run();
}

void finish(boost::asio::io_service& io, std::atomic<int>& finished, int files) {
    if (++finished == files)
        io.stop();
}

void shell(benchmark::State& state, const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0)
        state.SkipWithError(("command failed: " + cmd).c_str());
}

// Reading: file_reader against dd.

void BM_file_reader_read(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::uint64_t each = one_gib / files;
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
        paths.push_back(source_file("src" + std::to_string(files) + "-" + std::to_string(i), each));
    for (auto _ : state) {
        boost::asio::io_service io;
        std::vector<std::unique_ptr<file_reader>> readers;
        std::vector<null_target> sinks(files);
        std::atomic<int> finished{0};
        for (int i = 0; i < files; ++i) {
            readers.push_back(std::make_unique<file_reader>(io, paths[i], block));
            readers.back()->async_read(sinks[i], file_reader::everything, 0,
                                       [&](const boost::system::error_code& ec, std::uint64_t) {
                                           if (ec)
                                               state.SkipWithError(ec.message().c_str());
                                           finish(io, finished, files);
                                       });
        }
        run(io, finished, files);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

void BM_dd_read(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::uint64_t each = one_gib / files;
    std::string cmd;
    for (int i = 0; i < files; ++i)
        cmd +=
            "dd if=" + source_file("src" + std::to_string(files) + "-" + std::to_string(i), each) +
            " of=/dev/null bs=16k status=none & ";
    cmd += "wait";
    for (auto _ : state)
        shell(state, cmd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

// Writing: file_writer against dd.

void BM_file_writer_write(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::uint64_t each = one_gib / files;
    for (auto _ : state) {
        boost::asio::io_service io;
        std::vector<std::unique_ptr<file_writer>> writers;
        std::vector<pattern_source> sources(files);
        std::atomic<int> finished{0};
        for (int i = 0; i < files; ++i) {
            const std::string p = bench_dir() + "/out" + std::to_string(i);
            fs::remove(p);
            writers.push_back(std::make_unique<file_writer>(io, p, block));
            writers.back()->async_write(sources[i], each, 0,
                                        [&](const boost::system::error_code& ec, std::uint64_t) {
                                            if (ec)
                                                state.SkipWithError(ec.message().c_str());
                                            finish(io, finished, files);
                                        });
        }
        run(io, finished, files);
        writers.clear(); // flush and close, as dd does before it exits
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

void BM_dd_write(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::uint64_t count = one_gib / files / block;
    std::string cmd;
    for (int i = 0; i < files; ++i)
        cmd += "dd if=/dev/zero of=" + bench_dir() + "/out" + std::to_string(i) +
               " bs=16k count=" + std::to_string(count) + " status=none & ";
    cmd += "wait";
    for (auto _ : state)
        shell(state, cmd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

// Copying: file_copier (which fsyncs before its commit) against cp, cp with
// a sync of the copy, and dd.

void BM_file_copier_copy(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::uint64_t each = one_gib / files;
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
        paths.push_back(source_file("src" + std::to_string(files) + "-" + std::to_string(i), each));
    for (auto _ : state) {
        boost::asio::io_service io;
        std::vector<std::unique_ptr<file_copier>> copiers;
        std::atomic<int> finished{0};
        for (int i = 0; i < files; ++i) {
            copiers.push_back(std::make_unique<file_copier>(io));
            copiers.back()->async_copy(
                bench_dir() + "/copy" + std::to_string(i), paths[i], bench_dir() + "/tmp",
                [&](const boost::system::error_code& ec, std::uint64_t, std::uint64_t) {
                    if (ec.value() == EINPROGRESS)
                        return;
                    if (ec)
                        state.SkipWithError(ec.message().c_str());
                    finish(io, finished, files);
                });
        }
        run(io, finished, files);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

void copy_command(benchmark::State& state, const std::string& tool) {
    const int files = static_cast<int>(state.range(0));
    const std::uint64_t each = one_gib / files;
    std::string cmd;
    for (int i = 0; i < files; ++i) {
        const std::string src =
            source_file("src" + std::to_string(files) + "-" + std::to_string(i), each);
        const std::string dst = bench_dir() + "/copy" + std::to_string(i);
        if (tool == "cp")
            cmd += "(cp " + src + " " + dst + ") & ";
        else if (tool == "cp+sync")
            cmd += "(cp " + src + " " + dst + " && sync " + dst + ") & ";
        else
            cmd += "dd if=" + src + " of=" + dst + " bs=16k status=none & ";
    }
    cmd += "wait";
    for (auto _ : state)
        shell(state, cmd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

void BM_cp_copy(benchmark::State& state) {
    copy_command(state, "cp");
}
void BM_cp_sync_copy(benchmark::State& state) {
    copy_command(state, "cp+sync");
}
void BM_dd_copy(benchmark::State& state) {
    copy_command(state, "dd");
}

#define VB_FILE_BENCH(fn)                                                                          \
    BENCHMARK(fn)->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime()

VB_FILE_BENCH(BM_file_reader_read);
VB_FILE_BENCH(BM_dd_read);
VB_FILE_BENCH(BM_file_writer_write);
VB_FILE_BENCH(BM_dd_write);
VB_FILE_BENCH(BM_file_copier_copy);
VB_FILE_BENCH(BM_cp_copy);
VB_FILE_BENCH(BM_cp_sync_copy);
VB_FILE_BENCH(BM_dd_copy);

} // namespace

BENCHMARK_MAIN();
