// Throughput of the file layer on 1 GiB against cp and dd bs=16k on the same
// disk. Every file operation of one I/O service runs on its one file-service
// thread, so the "several files" cases show what that serialisation costs.
//
// The files live in a folder of the run's own inside VB_BENCH_DIR (default:
// the current directory, so that they share the build's disk). The page
// cache is not dropped: all cases read the same warm files. Each timed run
// starts without the last run's outputs and with nothing left to write back
// (see settle).
#include "core/linux/file_copier.h"
#include "core/linux/file_reader.h"
#include "core/linux/file_writer.h"

#include "bench/goal_table.h"
#include "bench/scratch.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using velbox::core::file_copier;
using velbox::core::file_reader;
using velbox::core::file_writer;

constexpr std::uint64_t one_gib = std::uint64_t(1) << 30;
constexpr std::size_t block = 16384;

// A folder of this run's own, made with mkdtemp inside VB_BENCH_DIR (default:
// the current directory, so that the files share the build's disk), so that
// two runs at once never meet; removed at exit.
struct run_dir {
    run_dir()
        : path(velbox::bench::new_scratch_folder("vb-file-bench", fs::current_path().string())) {
        fs::create_directories(path + "/tmp");
    }
    ~run_dir() {
        boost::system::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

std::string bench_dir() {
    static const run_dir dir;
    return dir.path;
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

// Before each timed run, untimed: the outputs of the last run are removed and
// whatever earlier cases wrote is flushed to the disk, so that every case
// starts from the same state and none pays for another's write-back (cp
// leaves its copy unsynced, the writers theirs unclosed) or for freeing an
// old destination (cp truncates it, the copier's rename drops it).
void settle(benchmark::State& state, const std::vector<std::string>& outputs = {}) {
    state.PauseTiming();
    boost::system::error_code ec;
    for (const auto& p : outputs)
        fs::remove(p, ec);
    if (const int fd = ::open(bench_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    state.ResumeTiming();
}

// The best time of each case, by name and file count, for the closing table.
std::map<std::pair<std::string, int>, double> best_seconds;

// Runs one timed iteration body and keeps its time when it is the best so far.
template <typename F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto key = std::make_pair(name, static_cast<int>(state.range(0)));
    auto it = best_seconds.find(key);
    if (it == best_seconds.end() || s < it->second)
        best_seconds[key] = s;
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

// One iteration of a file layer case: an I/O service shared by the
// operations on `files` files.
struct file_run {
    file_run(benchmark::State& state, int files) : state(state), files(files) {}

    benchmark::State& state;
    const int files;
    boost::asio::io_service io;
    std::atomic<int> finished{0};

    // The final result of one file's operation: a failure skips the case, and
    // the last one stops the service.
    void done(const boost::system::error_code& ec) {
        if (ec)
            state.SkipWithError(ec.message().c_str());
        if (++finished == files)
            io.stop();
    }
    // Runs the service the way a pool thread does: blocked in run() until the
    // last result stops it (no polling).
    void run() {
        boost::asio::io_service::work work(io);
        if (finished < files)
            io.run();
    }
};

// The paths out0, out1, ... (or copy0, ...) that a case with `files` files writes.
std::vector<std::string> outputs(const std::string& stem, int files) {
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
        paths.push_back(bench_dir() + "/" + stem + std::to_string(i));
    return paths;
}

// The source file `i` of a case with `files` files of one_gib / files bytes.
std::string case_source(int files, int i) {
    return source_file("src" + std::to_string(files) + "-" + std::to_string(i), one_gib / files);
}

// Runs the command for each file, all at once in the background, once an
// iteration; the command is made before the timing starts.
void shell_per_file(benchmark::State& state, const std::string& name,
                    const std::function<std::string(int)>& command,
                    const std::vector<std::string>& outputs = {}) {
    const int files = static_cast<int>(state.range(0));
    std::string cmd;
    for (int i = 0; i < files; ++i)
        cmd += command(i) + " & ";
    cmd += "wait";
    for (auto _ : state) {
        settle(state, outputs);
        timed(state, name, [&] {
            if (std::system(cmd.c_str()) != 0)
                state.SkipWithError(("command failed: " + cmd).c_str());
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

// Reading: file_reader against dd.

void BM_file_reader_read(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
        paths.push_back(case_source(files, i));
    for (auto _ : state) {
        settle(state);
        timed(state, "reader", [&] {
            file_run r(state, files);
            std::vector<std::unique_ptr<file_reader>> readers;
            std::vector<null_target> sinks(files);
            for (int i = 0; i < files; ++i) {
                readers.push_back(std::make_unique<file_reader>(r.io, paths[i], block));
                readers.back()->async_read(
                    sinks[i], file_reader::everything, 0,
                    [&r](const boost::system::error_code& ec, std::uint64_t) { r.done(ec); });
            }
            r.run();
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

void BM_dd_read(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    shell_per_file(state, "dd read", [&](int i) {
        return "dd if=" + case_source(files, i) + " of=/dev/null bs=16k status=none";
    });
}

// Writing: file_writer against dd.

void BM_file_writer_write(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::uint64_t each = one_gib / files;
    for (auto _ : state) {
        settle(state, outputs("out", files));
        timed(state, "writer", [&] {
            file_run r(state, files);
            std::vector<std::unique_ptr<file_writer>> writers;
            std::vector<pattern_source> sources(files);
            for (int i = 0; i < files; ++i) {
                const std::string p = bench_dir() + "/out" + std::to_string(i);
                fs::remove(p);
                writers.push_back(std::make_unique<file_writer>(r.io, p, block));
                writers.back()->async_write(
                    sources[i], each, 0,
                    [&r](const boost::system::error_code& ec, std::uint64_t) { r.done(ec); });
            }
            r.run();
            writers.clear(); // flush and close, as dd does before it exits
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

void BM_dd_write(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::uint64_t count = one_gib / files / block;
    shell_per_file(state, "dd write", [&](int i) {
        return "dd if=/dev/zero of=" + bench_dir() + "/out" + std::to_string(i) +
               " bs=16k count=" + std::to_string(count) + " status=none";
    }, outputs("out", files));
}

// Copying: file_copier (which fsyncs before its commit) against cp, cp with
// a sync of the copy, and dd.

void BM_file_copier_copy(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
        paths.push_back(case_source(files, i));
    for (auto _ : state) {
        settle(state, outputs("copy", files));
        timed(state, "copier", [&] {
            file_run r(state, files);
            std::vector<std::unique_ptr<file_copier>> copiers;
            for (int i = 0; i < files; ++i) {
                copiers.push_back(std::make_unique<file_copier>(r.io));
                copiers.back()->async_copy(
                    bench_dir() + "/copy" + std::to_string(i), paths[i], bench_dir() + "/tmp",
                    [&r](const boost::system::error_code& ec, std::uint64_t, std::uint64_t) {
                        if (ec.value() != EINPROGRESS) // a progress report is not a result
                            r.done(ec);
                    });
            }
            r.run();
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one_gib));
}

void copy_command(benchmark::State& state, const std::string& tool) {
    const int files = static_cast<int>(state.range(0));
    shell_per_file(state, tool + " copy", [&](int i) {
        const std::string src = case_source(files, i);
        const std::string dst = bench_dir() + "/copy" + std::to_string(i);
        if (tool == "cp")
            return "(cp " + src + " " + dst + ")";
        if (tool == "cp+sync")
            return "(cp " + src + " " + dst + " && sync " + dst + ")";
        return "dd if=" + src + " of=" + dst + " bs=16k status=none";
    }, outputs("copy", files));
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

void print_goals() {
    auto rate = [](const std::string& name, int files) {
        auto it = best_seconds.find({name, files});
        return it == best_seconds.end() ? 0.0 : double(one_gib) / it->second;
    };
    using velbox::bench::goal_table;
    goal_table t("File layer, 1 GiB (best of two runs)");
    t.add_rate("file reader, one file", "dd bs=16k", rate("reader", 1), rate("dd read", 1), 0.3);
    t.add_rate("file writer, one file", "dd bs=16k", rate("writer", 1), rate("dd write", 1), 0.6);
    t.add_rate("file copier, one file", "cp", rate("copier", 1), rate("cp copy", 1), 0.5);
    t.add_rate("file copier, one file", "cp + sync", rate("copier", 1), rate("cp+sync copy", 1),
               goal_table::no_goal);
    // What 16 KiB blocks alone allow: dd copies in such blocks with no thread
    // hand-off and no fsync, while cp hands the whole file to copy_file_range.
    // The velbox column holds dd here.
    t.add_rate("dd bs=16k copy (in the velbox column)", "cp", rate("dd copy", 1), rate("cp copy", 1),
               goal_table::no_goal);
    t.add_rate("file reader, four files", "4 x dd bs=16k", rate("reader", 4), rate("dd read", 4),
               goal_table::no_goal);
    t.add_rate("file writer, four files", "4 x dd bs=16k", rate("writer", 4), rate("dd write", 4),
               goal_table::no_goal);
    t.add_rate("file copier, four files", "4 x cp", rate("copier", 4), rate("cp copy", 4),
               goal_table::no_goal);
    t.print();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_goals();
    return 0;
}
