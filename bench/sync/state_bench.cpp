// The core's state file at 100,000 and 1,000,000 synced items: the full
// write (through the pool, with the index update-locked while its image is
// built), how long the lock is held, the start-up read by a second core (up
// to its index installed; its first listing apart), and
// one incremental frame of 1,000 changes; against SQLite holding the same
// records, each step in one transaction. VELBOX_BENCH_SIZES ("100000,1000000")
// and VELBOX_BENCH_CHANGES set other sizes.
#include "bench/goal_table.h"
#include "bench/sqlite_db.h"
#include "bench/sync/sync_bench.h"
#include "tests/core/core/index/trinity_test_util.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

namespace {

using namespace velbox;
using bench::bench_core;
using access = bench_core::access;

std::vector<std::size_t> sizes() {
    std::vector<std::size_t> out;
    const char* e = std::getenv("VELBOX_BENCH_SIZES");
    std::istringstream in(e && *e ? e : "100000,1000000");
    for (std::string s; std::getline(in, s, ',');)
        out.push_back(std::strtoull(s.c_str(), nullptr, 10));
    return out;
}
const std::size_t changes = bench::size_from_env("VELBOX_BENCH_CHANGES", 1000);

struct figures {
    double write = 0, lock = 0, read = 0, parse = 0, frame = 0, first_listing = -1;
    bool read_ok = false;
    double sqlite_write = 0, sqlite_read = 0, sqlite_frame = 0;
    std::uint64_t file_bytes = 0;
    bool frame_appended = false;
};
std::map<std::size_t, figures> results;

// A synced item: local, remote and stable sides agreeing, as after a sync.
core::trinity_item synced(std::uint64_t inode, bool dir, const std::string& seed) {
    using namespace core::testing;
    core::local_item l = dir ? local_dir(inode) : local_file(inode, seed);
    core::remote_item r = dir ? remote_dir("id" + seed) : remote_file("id" + seed, seed);
    core::trinity_item it(core::stable_from_local_remote(l, r), true);
    it.local.make_redundant();
    it.flags = 3;
    it.sync_time = boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1));
    return it;
}

// An index of n items: n / 50 folders at the top, the files spread over them.
void fill(core::trinity& index, std::size_t n) {
    const std::size_t folders = std::max<std::size_t>(n / 50, 1);
    std::vector<core::trinity::node*> dirs;
    for (std::size_t d = 0; d < folders; ++d)
        dirs.push_back(index
                           .insert(index.root(), util::path("dir" + std::to_string(d)),
                                   synced(d + 2, true, "d" + std::to_string(d)))
                           .first);
    for (std::size_t i = folders; i < n; ++i)
        index.insert(dirs[i % folders], util::path("file" + std::to_string(i) + ".txt"),
                     synced(i + 2, false, std::to_string(i)));
}

std::string version_of(std::size_t n) {
    return "\"" + std::to_string(n) + "\"";
}

// The same records as rows of SQLite: path and the item's serialised record.
struct rows {
    std::vector<std::pair<std::string, std::vector<char>>> all;
    void take(const core::trinity& index) {
        all.clear();
        index.item_index().for_each([&](const core::index_entry& e) {
            std::vector<char> out;
            util::byte_output_vector<std::vector<char>> o(out);
            std::string p = core::trinity::full_path(e.node);
            core::write_item_record(o, util::path(p), e.node->value, core::trinity_format::current);
            all.emplace_back(std::move(p), std::move(out));
        });
    }
};

void run_velbox(std::size_t n, figures& f) {
    bench_core writer;
    const std::string version = version_of(n);
    writer.locked([&](auto& c) {
        core::trinity fresh(std::cerr);
        fresh.version = version;
        fill(fresh, n);
        access::index(c).adopt_state(fresh);
        access::index(c).allow_incremental();
        return 0;
    });

    // The full write: the lock is taken at once and released when the image
    // is built; the write ends when the file has replaced "~state2".
    auto t0 = std::chrono::steady_clock::now();
    writer.locked([](auto& c) {
        access::write_state(c, true);
        return 0;
    });
    writer.wait([](auto& c) { return !access::index(c).update_locked(); });
    f.lock = bench::seconds_since(t0);
    writer.wait([](auto& c) { return !access::writing(c); });
    f.write = bench::seconds_since(t0);
    const std::string file = writer.locked([](auto& c) { return access::state_file(c); });
    f.file_bytes = std::filesystem::file_size(file);

    // One frame of changed items.
    writer.locked([&](auto& c) {
        auto& index = access::index(c);
        std::size_t changed = 0;
        for (auto* x = index.begin(); x != index.end() && changed < changes; x = x->next)
            if (!x->children_) {
                x->value.sync_time += boost::posix_time::seconds(1);
                index.mark_changed(x);
                ++changed;
            }
        return 0;
    });
    t0 = std::chrono::steady_clock::now();
    writer.locked([](auto& c) {
        access::write_state(c, true);
        return 0;
    });
    writer.wait([](auto& c) { return !access::writing(c); });
    f.frame = bench::seconds_since(t0);
    f.frame_appended = writer.wait_log("STATE version " + version + " written incrementally", 10);

    // The start-up read of the file by a second core: from the start of the
    // read until the index read is installed in the core. The install is
    // watched without the core mutex: the first listing that it queues holds
    // that mutex while it compares every item with the sync folder, and is
    // timed on its own, up to the local index being ready.
    bench_core reader;
    std::filesystem::copy_file(file, reader.root.at(".sync/~state2"));
    t0 = std::chrono::steady_clock::now();
    reader.locked([](auto& c) {
        access::read_state(c, 1);
        return 0;
    });
    while (access::installs(*reader.core) == 0 && bench::seconds_since(t0) < 600)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    f.read = bench::seconds_since(t0);
    const auto installed = std::chrono::steady_clock::now();
    f.read_ok = reader.locked([&](auto& c) { return access::known_version(c) == version; });
    if (reader.wait([](auto& c) { return access::local_ready(c); }, 60))
        f.first_listing = bench::seconds_since(installed);

    // Of it: the file parsed into an index alone, without the core.
    std::ostream quiet(nullptr);
    auto parsed = std::make_shared<core::trinity>(quiet);
    t0 = std::chrono::steady_clock::now();
    {
        core::trinity_sink sink(parsed, core::trinity_format::current);
        std::ifstream in(file, std::ios::binary);
        char buf[16384];
        while (in.read(buf, sizeof buf) || in.gcount() > 0)
            sink.write(buf, in.gcount());
    }
    f.parse = bench::seconds_since(t0);
}

void run_sqlite(std::size_t n, figures& f) {
    rows r;
    {
        core::trinity index(std::cerr);
        fill(index, n);
        r.take(index);
    }
    bench::scratch_dir dir;
    const std::string path = dir.at("state.sqlite");
    auto t0 = std::chrono::steady_clock::now();
    {
        bench::sqlite_db d(path, true);
        d.exec("CREATE TABLE state(path TEXT PRIMARY KEY, record BLOB)");
        d.exec("BEGIN");
        sqlite3_stmt* s = d.prepare("INSERT INTO state VALUES(?,?)");
        for (const auto& [p, b] : r.all) {
            sqlite3_bind_text(s, 1, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
            sqlite3_bind_blob(s, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        d.exec("COMMIT");
    }
    f.sqlite_write = bench::seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    {
        bench::sqlite_db d(path, false);
        d.exec("BEGIN");
        sqlite3_stmt* s = d.prepare("UPDATE state SET record=? WHERE path=?");
        std::size_t changed = 0;
        for (const auto& [p, b] : r.all) {
            if (changed == changes)
                break;
            if (p.find('/') == std::string::npos)
                continue; // the folders
            sqlite3_bind_blob(s, 1, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
            sqlite3_bind_text(s, 2, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
            sqlite3_step(s);
            sqlite3_reset(s);
            ++changed;
        }
        sqlite3_finalize(s);
        d.exec("COMMIT");
    }
    f.sqlite_frame = bench::seconds_since(t0);

    r.all.clear();
    r.all.shrink_to_fit();
    t0 = std::chrono::steady_clock::now();
    {
        bench::sqlite_db d(path, false);
        d.exec("BEGIN");
        sqlite3_stmt* s = d.prepare("SELECT path, record FROM state");
        while (sqlite3_step(s) == SQLITE_ROW) {
            const char* b = static_cast<const char*>(sqlite3_column_blob(s, 1));
            const int len = sqlite3_column_bytes(s, 1);
            r.all.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                               std::vector<char>(b, b + len));
        }
        sqlite3_finalize(s);
        d.exec("COMMIT");
    }
    f.sqlite_read = bench::seconds_since(t0);
    benchmark::DoNotOptimize(r.all.size());
}

void BM_state_file(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        run_velbox(n, results[n]);
}
void BM_sqlite(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        run_sqlite(n, results[n]);
}

void register_all() {
    for (std::size_t n : sizes()) {
        benchmark::RegisterBenchmark("BM_state_file", BM_state_file)
            ->Arg(static_cast<std::int64_t>(n))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_sqlite", BM_sqlite)
            ->Arg(static_cast<std::int64_t>(n))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    goal_table table("State file, SQLite with the same records in one transaction");
    for (const auto& [n, f] : results) {
        const std::string items = std::to_string(n) + " items";
        table.add_time("full state write, " + items, "SQLite insert of every row", f.write,
                       f.sqlite_write, goal_table::no_goal);
        table.add_time("index lock held for it, " + items, "SQLite insert of every row", f.lock,
                       f.sqlite_write, goal_table::no_goal);
        // What a user waits for at start-up with 100,000 synced items.
        table.add_time(std::string(f.read_ok ? "start-up read" : "start-up read (wrong version!)") +
                           ", " + items,
                       "SQLite fetch of every row", f.read, f.sqlite_read,
                       n == 100000 ? 0.5 : goal_table::no_goal);
        table.add_time("  of it: the file parsed into an index alone", "SQLite fetch of every row",
                       f.parse, f.sqlite_read, goal_table::no_goal);
        if (f.first_listing >= 0)
            table.add_time("  after it: the first listing, to index ready",
                           "SQLite fetch of every row", f.first_listing, f.sqlite_read,
                           goal_table::no_goal);
        table.add_time(std::string(f.frame_appended ? "frame" : "write (not a frame!)") + " of " +
                           std::to_string(changes) + " changes, " + items,
                       "SQLite update of the rows", f.frame, f.sqlite_frame, goal_table::no_goal);
        table.add_bound("state file bytes per item, " + items,
                        double(f.file_bytes) / double(std::max<std::size_t>(n, 1)), "B", 500);
    }
    table.print();
    benchmark::Shutdown();
    return 0;
}
