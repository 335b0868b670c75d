// Digest building and diffing against the system's tools on the same files:
// md5sum plus sha256sum and `rdiff signature` for building, `rdiff delta`
// for diffing a file with scattered small edits, and the all-zero case.
//
// VB_DIGEST_BENCH_MB sets the file size (default 1024 MiB); the files live in
// a temporary folder that is removed at the end.
#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_diff.h"

#include "bench/goal_table.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

using namespace velbox::core;
namespace fs = boost::filesystem;

namespace {

// Size of each old file in MiB. An unset variable gives 1024, while a value that does not start
// with a number, the empty string included, parses as 0 and leads to empty files.
std::uint64_t file_mb() {
    const char* v = std::getenv("VB_DIGEST_BENCH_MB");
    return v ? std::strtoull(v, nullptr, 10) : 1024;
}

// Owns the temporary folder and the four inputs in it. The rdiff benchmarks put their .sig and
// .delta files beside these inputs, so the destructor's remove_all takes them away too. The
// registered benchmarks hold pointers to the path strings, so the one instance in main has to
// outlive the runs.
struct files {
    fs::path dir;
    std::string random_old, random_new, zero_old, zero_new;
    std::uint64_t size = 0;

    files() {
        dir = fs::temp_directory_path() / fs::unique_path("vb-digest-bench-%%%%%%");
        fs::create_directories(dir);
        // MiB to bytes: 1024 << 20 is 1073741824. The size is therefore a whole number of the 1
        // MiB chunks that both writers use, and neither needs a partial last chunk.
        size = file_mb() << 20;
        random_old = (dir / "random.old").string();
        random_new = (dir / "random.new").string();
        zero_old = (dir / "zero.old").string();
        zero_new = (dir / "zero.new").string();
        write_random();
        write_zero();
        // Write-back of the fresh files would otherwise stall the first runs.
        ::sync();
    }
    ~files() { fs::remove_all(dir); }

    // Fills the old and the new file in one pass from the same chunk, so they differ only where an
    // edit is made.
    void write_random() {
        std::ofstream old_file(random_old, std::ios::binary);
        std::ofstream new_file(random_new, std::ios::binary);
        // The fixed seed gives the same bytes on every run, which keeps delta sizes comparable
        // between runs. It must not be zero: the xorshift steps below map zero to zero for good.
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        std::vector<std::uint64_t> chunk(1 << 17); // 1 MiB
        std::uint64_t edits = 0;
        for (std::uint64_t done = 0; done < size; done += 8 * chunk.size()) {
            for (auto& w : chunk) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            const char* p = reinterpret_cast<const char*>(chunk.data());
            old_file.write(p, static_cast<std::streamsize>(8 * chunk.size()));
            // Every 8 MiB a small edit: 16 bytes changed, and every other time
            // 5 bytes inserted as well, so that later blocks shift.
            if ((done >> 20) % 8 == 3) {
                // Reached at MiB 3, 11, 19 and so on, so a 1024 MiB file gets 128 edits, and a
                // file of 3 MiB or less gets none. The edit is made on a copy, because the old
                // file must keep the original chunk.
                std::string changed(p, 8 * chunk.size());
                for (int i = 0; i < 16; ++i)
                    changed[1000 + i] ^= 0x5a;
                // The first, third, fifth edit inserts. Data after MiB 3 is shifted by 5 bytes,
                // data after MiB 19 by 10, and with 1024 MiB the new file ends up 64 * 5 = 320
                // bytes longer than the old one.
                if (++edits % 2)
                    changed.insert(500000, "12345");
                new_file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
            } else {
                new_file.write(p, static_cast<std::streamsize>(8 * chunk.size()));
            }
        }
    }

    // Both files are identical, and all their full blocks have the same content, so each block of
    // the new file matches every block of the old one.
    void write_zero() {
        std::vector<char> zeros(1 << 20, 0);
        std::ofstream old_file(zero_old, std::ios::binary);
        std::ofstream new_file(zero_new, std::ios::binary);
        for (std::uint64_t done = 0; done < size; done += zeros.size()) {
            old_file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            new_file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
    }
};

files* the_files = nullptr;

// Figures of one run. A delta of -1 marks a benchmark that only builds; readers test for delta >=
// 0, so a delta of zero bytes would still count as one.
struct result {
    double seconds = 0;
    double bytes = 0;
    double delta = -1;
};
// Best run by benchmark name. Filled by record() during the runs and read by the two print
// functions afterwards.
std::map<std::string, result> results;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t size_of(const std::string& path) {
    return fs::file_size(path);
}

// Feeds a file in pieces of up to 16 KiB to either sink, which only needs write() and close(). The
// close comes before the return because callers use the digest or the diff while the sink itself
// still exists.
template <class Device>
void stream_file(const std::string& path, Device& device) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<char> buf(16384);
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;)
        device.write(buf.data(), static_cast<std::streamsize>(n));
    std::fclose(f);
    device.close();
}

// The file's size is needed up front, as it decides the block size. The sink shares the digest
// with this function and fills it while the file streams through.
digest_ptr build_digest(const std::string& path) {
    auto d = std::make_shared<digest>(digest::block_size_for(size_of(path)), size_of(path));
    digest_build_sink sink(d);
    stream_file(path, sink);
    return d;
}

// Bytes that the upload would send for this diff: kind, length and either the
// literal bytes or the old offset, as varints.
std::uint64_t delta_bytes(const digest_diff& diff) {
    // Length of a varint with 7 bits per byte: 127 takes 1 byte, 128 and 300 take 2, 16384 takes
    // 3.
    auto vlen = [](std::uint64_t v) {
        std::uint64_t n = 1;
        while (v >= 0x80) {
            v >>= 7;
            ++n;
        }
        return n;
    };
    // A literal of 300 bytes counts 1 + 2 + 300 = 303; the same length copied from old offset
    // 16384 counts 1 + 2 + 3 = 6.
    std::uint64_t n = 0;
    for (const auto& r : diff.ranges)
        n += 1 + vlen(r.length) + (r.is_literal() ? r.length : vlen(r.offset));
    return n;
}

// Reads a file once untimed, so that every contender starts from the page cache.
void warm(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<char> buf(1 << 20);
    while (f && std::fread(buf.data(), 1, buf.size(), f) > 0) {
    }
    if (f)
        std::fclose(f);
}

// The commands use redirections and &&, so they need the shell; its start is part of the time
// measured around this call.
void run_tool(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
}

// Hands one run to the benchmark library and to the results table. SetBytesProcessed expects the
// total over all iterations, so passing one file's size is right only while main registers with
// Iterations(1).
void record(benchmark::State& state, const std::string& name, double seconds, double bytes,
            double delta = -1) {
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (delta >= 0)
        state.counters["delta_bytes"] = delta;
    // The table keeps the best run: the machine's disk and processors are shared.
    auto it = results.find(name);
    // Runs of 2.0, 1.5 and 1.8 s leave the 1.5 s entry, together with the bytes and delta of that
    // same run.
    if (it == results.end() || seconds < it->second.seconds)
        results[name] = result{seconds, bytes, delta};
}

void build_velbox(benchmark::State& state, const std::string* path, std::string name) {
    warm(*path);
    for (auto _ : state) {
        double t = now_s();
        auto d = build_digest(*path);
        // Keeps the compiler from treating the digest as unused. The digest is freed at the end of
        // the loop body, after record(), so freeing it is not timed.
        benchmark::DoNotOptimize(d->sha256);
        record(state, name, now_s() - t, static_cast<double>(size_of(*path)));
    }
}

void build_tools(benchmark::State& state, const std::string* path, std::string name) {
    warm(*path);
    for (auto _ : state) {
        double t = now_s();
        // The tools run one after the other, so the file is read twice and the two times add up.
        run_tool("md5sum " + *path + " > /dev/null && sha256sum " + *path + " > /dev/null");
        record(state, name, now_s() - t, static_cast<double>(size_of(*path)));
    }
}

// The whole-file md5 cannot be split over threads: its rate bounds digest
// building however the other hashes are spread.
void build_md5sum(benchmark::State& state, const std::string* path, std::string name) {
    warm(*path);
    for (auto _ : state) {
        double t = now_s();
        run_tool("md5sum " + *path + " > /dev/null");
        record(state, name, now_s() - t, static_cast<double>(size_of(*path)));
    }
}

void build_rdiff(benchmark::State& state, const std::string* path, std::string name) {
    warm(*path);
    for (auto _ : state) {
        double t = now_s();
        // With -f each repetition may overwrite the signature left by the one before.
        run_tool("rdiff -f signature " + *path + " " + *path + ".sig");
        record(state, name, now_s() - t, static_cast<double>(size_of(*path)));
    }
}

void diff_velbox(benchmark::State& state, const std::string* old_path, const std::string* new_path,
                 std::string name) {
    // Building the old digest happens before the timer starts; only the pass over the new file is
    // measured.
    auto old = build_digest(*old_path);
    warm(*new_path);
    for (auto _ : state) {
        auto diff = std::make_shared<digest_diff>();
        double t = now_s();
        digest_diff_sink sink(diff, nullptr, old);
        stream_file(*new_path, sink);
        record(state, name, now_s() - t, static_cast<double>(size_of(*new_path)),
               static_cast<double>(delta_bytes(*diff)));
    }
}

void diff_rdiff(benchmark::State& state, const std::string* old_path, const std::string* new_path,
                std::string name) {
    // Makes its own signature, untimed, so that this case also works when a filter leaves out the
    // signature benchmark.
    run_tool("rdiff -f signature " + *old_path + " " + *old_path + ".sig");
    warm(*new_path);
    for (auto _ : state) {
        double t = now_s();
        run_tool("rdiff -f delta " + *old_path + ".sig " + *new_path + " " + *new_path + ".delta");
        record(state, name, now_s() - t, static_cast<double>(size_of(*new_path)),
               static_cast<double>(size_of(*new_path + ".delta")));
    }
}

void print_table() {
    auto mbs = [](const result& r) { return r.bytes / r.seconds / 1e6; };
    auto row = [&](const char* what, const std::string& ours, const std::string& theirs) {
        // A filter may have left out either side. The check also keeps the operator[] below from
        // inserting empty results.
        if (!results.count(ours) || !results.count(theirs))
            return;
        const auto& a = results[ours];
        const auto& b = results[theirs];
        std::printf("%-34s %10.1f %10.1f %8.2f", what, mbs(a), mbs(b), mbs(a) / mbs(b));
        if (a.delta >= 0)
            std::printf(" %14.0f %14.0f", a.delta, b.delta);
        std::printf("\n");
    };
    std::printf("\nBest of three runs, %llu MiB files\n",
                static_cast<unsigned long long>(file_mb()));
    std::printf("%-34s %10s %10s %8s %14s %14s\n", "case (velbox vs tool)", "velbox", "tool",
                "ratio", "velbox delta", "tool delta");
    std::printf("%-34s %10s %10s %8s %14s %14s\n", "", "MB/s", "MB/s", "", "bytes", "bytes");
    row("build random vs md5sum+sha256sum", "build/velbox/random", "build/md5sum+sha256sum/random");
    row("build random vs rdiff signature", "build/velbox/random", "build/rdiff-signature/random");
    row("build zero vs md5sum+sha256sum", "build/velbox/zero", "build/md5sum+sha256sum/zero");
    row("build zero vs rdiff signature", "build/velbox/zero", "build/rdiff-signature/zero");
    row("diff scattered edits vs rdiff", "diff/velbox/scattered", "diff/rdiff-delta/scattered");
    row("diff all zero vs rdiff", "diff/velbox/zero", "diff/rdiff-delta/zero");
}

void print_goals() {
    // Bytes per second, or 0 for a benchmark that did not run; unlike in print_table, the row is
    // still added.
    auto rate = [](const std::string& name) {
        auto it = results.find(name);
        return it == results.end() ? 0.0 : it->second.bytes / it->second.seconds;
    };
    const std::string size = std::to_string(file_mb()) + " MiB";
    velbox::bench::goal_table t("Digests (best of three runs)");
    t.add_rate("digest building, one " + size + " file", "rdiff signature",
               rate("build/velbox/random"), rate("build/rdiff-signature/random"), 1.3);
    t.add_rate("digest building, same file", "md5sum + sha256sum", rate("build/velbox/random"),
               rate("build/md5sum+sha256sum/random"), velbox::bench::goal_table::no_goal);
    t.add_rate("md5sum alone (in the velbox column)", "rdiff signature",
               rate("build/md5sum/random"), rate("build/rdiff-signature/random"),
               velbox::bench::goal_table::no_goal);
    t.add_rate("digest building, all-zero file", "rdiff signature", rate("build/velbox/zero"),
               rate("build/rdiff-signature/zero"), velbox::bench::goal_table::no_goal);
    t.add_rate("digest diff, scattered edits", "rdiff delta", rate("diff/velbox/scattered"),
               rate("diff/rdiff-delta/scattered"), velbox::bench::goal_table::no_goal);
    t.print();
}

} // namespace

int main(int argc, char** argv) {
    files f;
    the_files = &f;
    // The name goes last, after the paths, to match the benchmark functions' parameters. Each
    // function is called three times with one iteration each, and UseManualTime makes the library
    // take the time that record() sets.
    auto reg = [](const std::string& name, auto fn, auto... args) {
        benchmark::RegisterBenchmark(name.c_str(), fn, args..., name)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    // These names are the keys that print_table and print_goals look up, so a renamed case has to
    // be changed there as well, or its row disappears or shows a rate of 0.
    reg("build/velbox/random", build_velbox, &f.random_old);
    reg("build/md5sum+sha256sum/random", build_tools, &f.random_old);
    reg("build/rdiff-signature/random", build_rdiff, &f.random_old);
    reg("build/md5sum/random", build_md5sum, &f.random_old);
    reg("diff/velbox/scattered", diff_velbox, &f.random_old, &f.random_new);
    reg("diff/rdiff-delta/scattered", diff_rdiff, &f.random_old, &f.random_new);
    reg("build/velbox/zero", build_velbox, &f.zero_old);
    reg("build/md5sum+sha256sum/zero", build_tools, &f.zero_old);
    reg("build/rdiff-signature/zero", build_rdiff, &f.zero_old);
    reg("diff/velbox/zero", diff_velbox, &f.zero_old, &f.zero_new);
    reg("diff/rdiff-delta/zero", diff_rdiff, &f.zero_old, &f.zero_new);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    print_goals();
    return 0;
}
