// The core's digest tasks over real files of a sync root (default 10,000
// files of 4 KiB, then 4 files of 256 MiB): each file's block digest, md5 and
// sha256 in one read, stored in the digest bank and the hashes in the index,
// against `md5sum` plus `sha256sum` of the same files.
// VELBOX_BENCH_SMALL_FILES and VELBOX_BENCH_LARGE_MIB set other sizes.
#include "bench/goal_table.h"
#include "bench/sync/sync_bench.h"

#include <benchmark/benchmark.h>

#include <future>
#include <random>

namespace {

using namespace velbox;
using bench::bench_core;
using access = bench_core::access;

// run_set fills the first four members by position, so a member added before `bytes` shifts its
// initialiser. The times are in seconds.
struct set_figures {
    std::string name;
    double goal = velbox::bench::goal_table::no_goal;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    double velbox = 0, tools = 0;
    std::size_t hashed = 0;
};
std::vector<set_figures> results;

// Files of pseudo-random content below one folder of the root.
std::vector<std::string> make_files(const std::string& root, const std::string& folder,
                                    std::size_t count, std::size_t size) {
    std::filesystem::create_directory(root + "/" + folder);
    // The seed depends only on count and size, so the same sizes give the same bytes on every run.
    // One generator runs on through all the files, so their contents differ.
    std::mt19937_64 random(count * 1000003 + size);
    // The extra word covers a size that is no multiple of 8. A chunk n never exceeds size, so its
    // n / 8 + 1 words fit: 4096 bytes draw 513 words and write 512 of them.
    std::vector<std::uint64_t> words(size / 8 + 1);
    std::vector<std::string> rels;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string rel = folder + "/f" + std::to_string(i);
        std::FILE* out = std::fopen((root + "/" + rel).c_str(), "wb");
        for (std::size_t done = 0; done < size;) {
            const std::size_t n = std::min(size - done, std::size_t{1} << 20);
            for (std::size_t w = 0; w < n / 8 + 1; ++w)
                words[w] = random();
            std::fwrite(words.data(), 1, n, out);
            done += n;
        }
        std::fclose(out);
        rels.push_back(rel);
    }
    return rels;
}

// Opens the bank, makes the files and fills the index before the clock starts, then times the
// digest tasks and after them the two tools over the same files. Each call has its own core and
// root and appends one entry to `results`.
void run_set(const std::string& name, std::size_t count, std::size_t size, double goal) {
    set_figures r{name, goal, count, std::uint64_t(count) * size};
    bench_core core;
    {
        // The bank opens asynchronously. Blocking on the future keeps `opened`, which the handler
        // holds by reference, alive until the result is in, and no digest task is queued before
        // that.
        std::promise<boost::system::error_code> opened;
        bench_core::base_access::digests(*core.core)
            .async_initialize(
                core.root.at(".sync"),
                [&opened](const boost::system::error_code& ec) { opened.set_value(ec); });
        if (opened.get_future().get())
            std::fprintf(stderr, "the digest bank did not open\n");
    }
    core.locked([](auto& c) {
        // Digests wait for the account's file size limit; nothing is uploaded.
        c.set_quota(0, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0, 0, false, false);
        access::sync_mode(c) = 3;
        return 0;
    });
    const std::vector<std::string> rels = make_files(core.root.path(), "set", count, size);
    // Kept in step with `rels`: statuses[i] goes into the index record and later into the digest
    // task, so both describe the same state of the file.
    std::vector<util::file_status> statuses;
    for (const auto& rel : rels) {
        util::file_status st;
        boost::system::error_code ec;
        util::get_file_status(st, ec, util::path(core.root.at(rel)), true);
        statuses.push_back(st);
    }
    core.locked([&](auto& c) {
        auto& index = access::index(c);
        util::file_status dir;
        boost::system::error_code ec;
        util::get_file_status(dir, ec, util::path(core.root.at("set")), true);
        index.insert(util::path("set"),
                     core::trinity_item(core::local_item_from_status_unhashed(dir)));
        // The records go in without hashes, so a hash found later can only come from a digest
        // task.
        for (std::size_t i = 0; i < rels.size(); ++i)
            index.insert(util::path(rels[i]),
                         core::trinity_item(core::local_item_from_status_unhashed(statuses[i])));
        return 0;
    });

    const auto t0 = std::chrono::steady_clock::now();
    core.locked([&](auto& c) {
        for (std::size_t i = 0; i < rels.size(); ++i) {
            boost::posix_time::time_duration now = boost::posix_time::seconds(0);
            access::side(c).queue_digest_task(util::path(rels[i]), statuses[i], now);
        }
        return 0;
    });
    // Adds 1 for each file whose index item has a local record with hashes; a missing item or
    // record counts 0. The table's label shows the sum, so a file left unhashed is visible there.
    const auto hashed = [&](auto& c) {
        auto& index = access::index(c);
        std::size_t n = 0;
        for (const auto& rel : rels) {
            auto* x = index.find(util::path(rel));
            n += x != index.end() && x->value.local.record() && x->value.local.record()->hashes;
        }
        return n;
    };
    const auto tasks_left = [](auto& c) {
        return access::engine(c).registry().template get<core::detail::task_index::by_type>().count(
            core::detail::tag_of(core::detail::task_type::digest_task));
    };
    // A poll takes the core mutex that the tasks need too, so 10,000 files are polled every 5 ms,
    // while 4 large ones get the finer 1 ms.
    core.wait([&](auto& c) { return tasks_left(c) == 0; }, 3600,
              std::chrono::milliseconds(count > 100 ? 5 : 1));
    // Read before the hashes are counted, so that the walk over the index is not part of the time.
    r.velbox = bench::seconds_since(t0);
    r.hashed = core.locked(hashed);

    std::vector<std::string> md5{"md5sum"}, sha{"sha256sum"};
    for (const auto& rel : rels) {
        md5.push_back(core.root.at(rel));
        sha.push_back(core.root.at(rel));
    }
    // Each tool gets all paths in one process, so its start-up counts once; the two times are
    // added as if run in sequence.
    r.tools = bench::run_tool(md5).seconds + bench::run_tool(sha).seconds;
    results.push_back(r);
}

// A goal of 1.0 asks velbox to take no longer than both tools together; 0.5 would allow twice
// their time.
void BM_small_files(benchmark::State& state) {
    const std::size_t n = bench::size_from_env("VELBOX_BENCH_SMALL_FILES", 10000);
    for (auto _ : state)
        run_set(std::to_string(n) + " files of 4 KiB", n, 4096, 1.0);
}
void BM_large_files(benchmark::State& state) {
    const std::size_t mib = bench::size_from_env("VELBOX_BENCH_LARGE_MIB", 256);
    for (auto _ : state)
        run_set("4 files of " + std::to_string(mib) + " MiB", 4, mib << 20,
                bench::goal_table::no_goal);
}

// One iteration, since each one builds a whole new set and adds its own table rows. The time the
// framework prints includes that setup; the table uses the times taken inside run_set.
#define ONCE(f) BENCHMARK(f)->Iterations(1)->Unit(benchmark::kMillisecond)
ONCE(BM_small_files);
ONCE(BM_large_files);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    goal_table table("Digest tasks (block digest + md5 + sha256, into the bank and the index)");
    for (const auto& r : results) {
        table.add_time("digest tasks, " + r.name + " (" + std::to_string(r.hashed) + " hashed)",
                       "md5sum, then sha256sum", r.velbox, r.tools, r.goal);
        // Bytes over seconds: 10,000 files of 4096 bytes are 40,960,000 bytes, so 0.5 s would give
        // 81.92 MB/s.
        table.add_rate("  as a rate, " + r.name, "md5sum, then sha256sum",
                       double(r.bytes) / r.velbox, double(r.bytes) / r.tools, goal_table::no_goal);
    }
    table.print();
    benchmark::Shutdown();
    return 0;
}
