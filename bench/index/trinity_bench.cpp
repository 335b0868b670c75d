// The sync index with a realistic tree (default 1,000,000 items in 50,000
// folders) against the same records kept in SQLite, each SQLite step in one
// transaction. VELBOX_BENCH_ITEMS sets another item count.
#include "bench/goal_table.h"
#include "bench/sqlite_db.h"
#include "bench/synced_item.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/core/index/trinity.h"
#include "core/core/index/trinity_state.h"
#include "core/util/hashes.h"

namespace {

using namespace velbox;
using core::trinity;
using core::trinity_item;

// Builds an artificial folder tree in memory and times the same operations on it twice, once with
// the in-memory index and once with SQLite. The cases share one world object: it holds the
// records, the index that the first case builds, the file paths and the measured times. They
// depend on their order, since merging, the reduce pass and writing need what the build cases left
// behind, and the reading cases load what the writing cases saved. Times are stored in
// milliseconds under an operation name, and main looks up those names to print its two tables.
std::size_t item_count() {
    const char* e = std::getenv("VELBOX_BENCH_ITEMS");
    return e ? std::strtoull(e, nullptr, 10) : 1000000;
}

// The second field of statm is the resident size in pages, so 25,600 pages of 4096 bytes give
// 104,857,600. The result is 0 when the file cannot be opened or parsed.
long rss_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

// An item at the top level has an empty parent; otherwise parent is the folder's path without a
// leading slash, such as "dir0/sub3".
struct record {
    std::string parent;
    std::string name;
    std::uint64_t inode;
    bool dir;
};

struct world {
    std::vector<record> records;
    std::vector<std::string> folders; // every directory path, root first
    // A stream without a buffer discards what is written to it; the indexes are constructed with
    // it.
    std::ostream null{nullptr};
    // Filled by BM_build. The later index cases use it without a check, so they cannot run when a
    // filter leaves BM_build out.
    std::unique_ptr<trinity> index;
    // Keyed by operation name, with the same key in both maps for the two sides of a comparison. A
    // repeated run overwrites the earlier time.
    std::map<std::string, double> index_ms, sqlite_ms;
    double bytes_per_item = 0;
    std::string db_path = "/tmp/velbox-index-bench.sqlite";
    std::string state_path = "/tmp/velbox-index-bench.state";

    world() {
        const std::size_t n = item_count();
        // One item in 20 is a folder, and there is one top folder for every 200 folders. For
        // 1,000,000 items that gives 50,000 folders: 250 at the top with 199 subfolders each, and
        // 250 + 250 * 199 is 50,000 again. The lower limits keep top from being 0, which the
        // division below could not take; a count of 0 still yields dir0 and dir0/sub0.
        const std::size_t folders_total = std::max<std::size_t>(n / 20, 2);
        const std::size_t top = std::max<std::size_t>(folders_total / 200, 1);
        const std::size_t subs = (folders_total - top) / top;
        // Numbers start at 1 and go up by one per record, so no two records share an inode and
        // none has 0.
        std::uint64_t inode = 1;
        folders.push_back("");
        for (std::size_t t = 0; t < top; ++t) {
            std::string td = "dir" + std::to_string(t);
            // A folder's record is added before those of its children. BM_build relies on this, as
            // it looks up the parent's node while inserting.
            records.push_back({"", td, inode++, true});
            folders.push_back(td);
            for (std::size_t s = 0; s < subs; ++s) {
                std::string sd = "sub" + std::to_string(s);
                records.push_back({td, sd, inode++, true});
                folders.push_back(td + "/" + sd);
            }
        }
        std::size_t dirs = records.size();
        // The folders count towards n, so 1,000,000 items leave 950,000 files. The test avoids
        // unsigned wrap-around when n is smaller than the number of folders.
        std::size_t files = n > dirs ? n - dirs : 0;
        std::size_t leaf_dirs = folders.size() - 1 - top;
        // Files are dealt out in turn over a fixed stretch of folders. By default that is 49,750
        // entries starting at index 251, so each of them receives 19 or 20 files. The inner max
        // avoids a modulo by zero.
        for (std::size_t i = 0; i < files; ++i) {
            const std::string& parent =
                folders[1 + top + (i % std::max<std::size_t>(leaf_dirs, 1))];
            records.push_back({parent, "file" + std::to_string(i) + ".txt", inode++, false});
        }
    }

    static util::file_status status_of(const record& r) {
        return velbox::bench::synced_status(r.dir, r.inode);
    }

    static trinity_item item_of(const record& r) {
        return velbox::bench::synced_item(r.parent + "/" + r.name, r.dir, r.inode);
    }

    // Makes the listing of one folder from its records, keyed by bare name. kids is not const
    // because operator[] adds an empty entry for a folder without children, which then gives an
    // empty listing.
    std::shared_ptr<trinity::local_map>
    listing_of(const std::string& folder, std::map<std::string, std::vector<const record*>>& kids) {
        auto m = std::make_shared<trinity::local_map>();
        for (const record* r : kids[folder]) {
            core::local_item l{core::trinity_local_status(status_of(*r))};
            m->emplace(util::path(r->name), std::move(l));
        }
        return m;
    }
};

// The records are generated on the first call; later calls return the same object, so the cases
// see each other's results.
world& w() {
    static world instance;
    return instance;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- SQLite helpers ---------------------------------------------------------------

using db = velbox::bench::sqlite_db;

// Encodes an item with the index's own record writer, so the SQLite rows carry a record in the
// index's format rather than one made up for the comparison.
std::vector<char> record_bytes(const record& r, const trinity_item& it) {
    std::vector<char> out;
    util::byte_output_vector<std::vector<char>> o(out);
    core::write_item_record(o, util::path(r.parent.empty() ? r.name : r.parent + "/" + r.name), it,
                            core::trinity_format::current);
    return out;
}

void sqlite_insert_all(db& d) {
    d.exec("CREATE TABLE items(path TEXT PRIMARY KEY, parent TEXT, inode INT, mtime INT, size INT,"
           " state INT, record BLOB)");
    // Created before the rows go in, so the time of the inserts includes keeping this index up to
    // date.
    d.exec("CREATE INDEX items_parent ON items(parent)");
    // Without an explicit transaction, SQLite would commit after each single insert.
    d.exec("BEGIN");
    // The statement is prepared once and reused for all the rows. The literal 3 for state has bit
    // 0 set, the bit that the reduce pass clears and sets again.
    sqlite3_stmt* s = d.prepare("INSERT INTO items VALUES(?,?,?,?,?,3,?)");
    for (const record& r : w().records) {
        util::file_status st = world::status_of(r);
        std::string p = r.parent.empty() ? r.name : r.parent + "/" + r.name;
        std::vector<char> blob = record_bytes(r, world::item_of(r));
        // SQLITE_TRANSIENT makes SQLite take its own copy. p and blob end with each turn of the
        // loop, while a binding outlasts sqlite3_reset.
        sqlite3_bind_text(s, 1, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, r.parent.data(), static_cast<int>(r.parent.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(r.inode));
        sqlite3_bind_int64(s, 4, st.mtime);
        sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(st.size));
        sqlite3_bind_blob(s, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    d.exec("COMMIT");
}

// ---- benchmarks ---------------------------------------------------------------------

void BM_build(benchmark::State& state) {
    for (auto _ : state) {
        world& x = w();
        // The index of an earlier iteration is released before memory is read, so it does not
        // exist beside the new one.
        x.index.reset();
        long before = rss_bytes();
        // The clock starts after w() has returned, so generating the records on its first call is
        // not part of the build time.
        auto t0 = std::chrono::steady_clock::now();
        x.index = std::make_unique<trinity>(x.null);
        // Maps a folder's path to its node, with the root under the empty path, so that a parent
        // is found without searching the index.
        std::map<std::string, trinity::node*> dirs{{"", x.index->root()}};
        for (const record& r : x.records) {
            trinity::node* parent = dirs[r.parent];
            auto [n, ok] = x.index->insert(parent, util::path(r.name), world::item_of(r));
            // Files cannot be parents, so only folders enter the map.
            if (r.dir)
                dirs[r.parent.empty() ? r.name : r.parent + "/" + r.name] = n;
        }
        // The index may sort its orders when they are first read: the build
        // is done when they can be read.
        benchmark::DoNotOptimize(x.index->next_retry_item());
        x.index_ms["build"] = ms_since(t0);
        // The growth of the resident size spread over the records: 300,000,000 bytes more for
        // 1,000,000 records make 300 per item.
        x.bytes_per_item = double(rss_bytes() - before) / double(x.records.size());
        state.counters["rss_bytes_per_item"] = x.bytes_per_item;
    }
}

void BM_sqlite_build(benchmark::State& state) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Opening the database is timed too. The second argument is true in the two cases that
        // create their tables and false in those that open what an earlier case wrote.
        db d(w().db_path, true);
        sqlite_insert_all(d);
        w().sqlite_ms["build"] = ms_since(t0);
    }
}

void BM_listing_merge(benchmark::State& state) {
    world& x = w();
    std::map<std::string, std::vector<const record*>> kids;
    for (const record& r : x.records)
        kids[r.parent].push_back(&r);
    // The listings for all the folders are prepared before the clock starts, so the time covers
    // list_local alone.
    std::vector<std::pair<std::string, std::shared_ptr<trinity::local_map>>> listings;
    for (const std::string& f : x.folders)
        listings.emplace_back(f, x.listing_of(f, kids));
    trinity::event_handler h;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // x.folders begins with the root and names a folder before its subfolders, so the merge
        // goes from the top down.
        for (const auto& [dir, map] : listings)
            x.index->list_local(util::path(dir), "/nonexistent", map, h);
        x.index_ms["local listing merge"] = ms_since(t0);
    }
}

void BM_sqlite_listing_merge(benchmark::State& state) {
    world& x = w();
    std::map<std::string, std::vector<const record*>> kids;
    for (const record& r : x.records)
        kids[r.parent].push_back(&r);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        db d(x.db_path, false);
        d.exec("BEGIN");
        // The condition on parent is served by the items_parent index, so a folder's rows are
        // found without a scan of the table.
        sqlite3_stmt* s = d.prepare("SELECT path, inode, mtime, size FROM items WHERE parent=?");
        std::size_t differences = 0;
        for (const std::string& f : x.folders) {
            std::map<std::string, util::file_status> listed;
            for (const record* r : kids[f])
                listed.emplace(r->name, world::status_of(*r));
            sqlite3_bind_text(s, 1, f.data(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::string p(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
                // Cuts the path down to its last part: "dir0/sub3" becomes "sub3". Without a slash
                // rfind returns npos, and npos + 1 wraps to 0, which keeps the whole name.
                std::string name = p.substr(p.rfind('/') + 1);
                auto it = listed.find(name);
                if (it == listed.end() || it->second.mtime != sqlite3_column_int64(s, 2) ||
                    it->second.size != static_cast<std::uint64_t>(sqlite3_column_int64(s, 3)))
                    ++differences;
            }
            // A statement that has been stepped must be reset before the next folder can be bound
            // to it.
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        d.exec("COMMIT");
        benchmark::DoNotOptimize(differences);
        x.sqlite_ms["local listing merge"] = ms_since(t0);
    }
}

void BM_reduce_pass(benchmark::State& state) {
    world& x = w();
    trinity::event_handler h;
    for (auto _ : state) {
        // Clears bit 0 in the items so that the pass has it to set again; flags of 3 become 2. The
        // pause keeps this out of the library's own timing, and t0 is taken afterwards to keep it
        // out of index_ms.
        state.PauseTiming();
        for (auto* n = x.index->begin(); n != x.index->end(); n = n->next)
            n->value.flags &= ~1u;
        // The root is cleared separately from the walk over the items.
        x.index->root()->value.flags &= ~1u;
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        x.index->set_tree_state_flags(1, h);
        x.index_ms["reduce pass"] = ms_since(t0);
    }
}

void BM_sqlite_reduce_pass(benchmark::State& state) {
    world& x = w();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        db d(x.db_path, false);
        d.exec("BEGIN");
        // Clears and later sets the same bit as the index case: a state of 3 goes to 2 and back to
        // 3, so the table ends as it began. Both updates and the scan share one transaction.
        d.exec("UPDATE items SET state = state & ~1");
        sqlite3_stmt* s = d.prepare("SELECT path, record FROM items");
        std::size_t in_step = 0;
        while (sqlite3_step(s) == SQLITE_ROW)
            in_step += sqlite3_column_bytes(s, 1) > 0;
        sqlite3_finalize(s);
        d.exec("UPDATE items SET state = state | 1");
        d.exec("COMMIT");
        benchmark::DoNotOptimize(in_step);
        x.sqlite_ms["reduce pass"] = ms_since(t0);
    }
}

void BM_state_write(benchmark::State& state) {
    world& x = w();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // The whole image is built in memory and then written in one call, so for a moment it
        // takes up memory beside the index.
        std::vector<char> img = core::serialize_image(*x.index);
        // The temporary stream closes at the end of this statement, so its buffer has been passed
        // to the system before the time is taken. BM_state_read loads this file.
        std::ofstream(x.state_path, std::ios::binary)
            .write(img.data(), static_cast<std::streamsize>(img.size()));
        x.index_ms["state image write"] = ms_since(t0);
        state.counters["image_bytes"] = double(img.size());
    }
}

// One saved row of the SQLite state: the record and the keys of the index's
// secondary orders beside it, so that a start-up can rebuild those orders
// without decoding records.
struct state_row {
    std::string path;
    std::vector<char> record;
    // A copy of the index entry. The reading case fills in just the key fields, from the columns
    // saved for them.
    core::index_entry keys;
};

void BM_sqlite_state_write(benchmark::State& state) {
    world& x = w();
    std::vector<state_row> rows;
    // The rows are encoded before the clock starts, so the SQLite time covers storing them and not
    // serializing.
    x.index->item_index().for_each([&](const core::index_entry& e) {
        std::vector<char> out;
        util::byte_output_vector<std::vector<char>> o(out);
        std::string p = trinity::full_path(e.node);
        core::write_item_record(o, util::path(p), e.node->value, core::trinity_format::current);
        // p is moved only now, after write_item_record has used it; e is copied into the row.
        rows.push_back({std::move(p), std::move(out), e});
    });
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // A second database file, so the items table of the earlier cases stays as it is.
        db d(x.db_path + ".state", true);
        d.exec("CREATE TABLE state(path TEXT PRIMARY KEY, record BLOB, dev INT, ino INT, lh BLOB,"
               " rh BLOB, id BLOB, rm BLOB, e INT, t INT)");
        d.exec("BEGIN");
        sqlite3_stmt* s = d.prepare("INSERT INTO state VALUES(?,?,?,?,?,?,?,?,?,?)");
        for (const auto& [p, b, k] : rows) {
            // SQLITE_STATIC lets SQLite use the buffers without copying. That holds here because
            // rows is not changed and outlives the statement.
            sqlite3_bind_text(s, 1, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
            sqlite3_bind_blob(s, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(k.fid.device));
            sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(k.fid.inode));
            // The lengths are fixed, 32 bytes for a SHA-256 and 16 for an id.
            // BM_sqlite_state_read_with_orders copies back the same number of bytes, so both
            // places must change together.
            sqlite3_bind_blob(s, 5, k.local_sha256.data(), 32, SQLITE_STATIC);
            sqlite3_bind_blob(s, 6, k.remote_sha256.data(), 32, SQLITE_STATIC);
            sqlite3_bind_blob(s, 7, k.remote_id.data(), 16, SQLITE_STATIC);
            sqlite3_bind_blob(s, 8, k.moved_id.data(), 16, SQLITE_STATIC);
            sqlite3_bind_int64(s, 9, k.status_code);
            sqlite3_bind_int64(s, 10, k.sync_time);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        d.exec("COMMIT");
        x.sqlite_ms["state image write"] = ms_since(t0);
    }
}

void BM_state_read(benchmark::State& state) {
    world& x = w();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::ifstream in(x.state_path, std::ios::binary);
        auto index = std::make_shared<trinity>(x.null);
        core::trinity_sink sink(index, core::trinity_format::current);
        char buf[16384];
        // A short last read sets the fail state but still delivers bytes, which is why gcount is
        // tested too. A 40,000-byte file arrives as 16,384, 16,384 and 7,232 bytes; the read after
        // that gets 0 and ends the loop.
        while (in.read(buf, sizeof buf) || in.gcount() > 0)
            sink.write(buf, in.gcount());
        // As in BM_build, reading an order here keeps any postponed sorting inside the measured
        // time.
        benchmark::DoNotOptimize(index->next_retry_item());
        x.index_ms["state image read"] = ms_since(t0);
        // Reported so that the number of items loaded can be compared with the number built.
        state.counters["items_read"] = double(index->size());
    }
}

void BM_sqlite_state_read(benchmark::State& state) {
    world& x = w();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        db d(x.db_path + ".state", false);
        d.exec("BEGIN");
        sqlite3_stmt* s = d.prepare("SELECT path, record FROM state");
        std::size_t bytes = 0;
        std::vector<std::pair<std::string, std::vector<char>>> rows;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const char* b = static_cast<const char*>(sqlite3_column_blob(s, 1));
            int len = sqlite3_column_bytes(s, 1);
            // SQLite's column pointers are valid only until the next step, so the path and record
            // are copied into rows.
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                              std::vector<char>(b, b + len));
            bytes += static_cast<std::size_t>(len);
        }
        sqlite3_finalize(s);
        d.exec("COMMIT");
        benchmark::DoNotOptimize(bytes);
        x.sqlite_ms["state image read"] = ms_since(t0);
    }
}

// The fetch that also builds in memory the orders the index keeps beside its
// tree: by path (the tree's own order), by row (the index's by-node), and the
// seven ordered secondary orders, as ordered multimaps over the fetched rows.
void BM_sqlite_state_read_with_orders(benchmark::State& state) {
    world& x = w();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        db d(x.db_path + ".state", false);
        d.exec("BEGIN");
        // The columns are read by position below, from path at 0 to t at 9, so this list and those
        // numbers must stay in step.
        sqlite3_stmt* s =
            d.prepare("SELECT path, record, dev, ino, lh, rh, id, rm, e, t FROM state");
        std::vector<state_row> rows;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const char* b = static_cast<const char*>(sqlite3_column_blob(s, 1));
            int len = sqlite3_column_bytes(s, 1);
            state_row r{reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                        std::vector<char>(b, b + len),
                        {}};
            // SQLite integers are signed, so the unsigned numbers were cast when stored and are
            // cast back here. The bits survive the round trip: the largest 64-bit value is stored
            // as -1 and returns unchanged.
            r.keys.fid = util::file_id(static_cast<std::uint64_t>(sqlite3_column_int64(s, 2)),
                                       static_cast<std::uint64_t>(sqlite3_column_int64(s, 3)));
            std::memcpy(r.keys.local_sha256.data(), sqlite3_column_blob(s, 4), 32);
            std::memcpy(r.keys.remote_sha256.data(), sqlite3_column_blob(s, 5), 32);
            std::memcpy(r.keys.remote_id.data(), sqlite3_column_blob(s, 6), 16);
            std::memcpy(r.keys.moved_id.data(), sqlite3_column_blob(s, 7), 16);
            r.keys.status_code = static_cast<std::uint32_t>(sqlite3_column_int64(s, 8));
            r.keys.sync_time = sqlite3_column_int64(s, 9);
            rows.push_back(std::move(r));
        }
        sqlite3_finalize(s);
        d.exec("COMMIT");
        // The views point into the strings held by rows. The map is therefore filled only after
        // the last row is in, as a growing vector would move them.
        std::map<std::string_view, std::size_t> by_path;
        std::unordered_map<std::size_t, std::size_t> by_row;
        // Multimaps keep entries with equal keys; a plain map would drop items that share a hash
        // or a status.
        std::multimap<util::file_id, std::size_t> by_file_id;
        std::multimap<util::sha256, std::size_t> by_local_sha256, by_remote_sha256;
        std::multimap<std::uint32_t, std::size_t> by_status_rank;
        std::multimap<util::md5, std::size_t> by_remote_id, by_moved_id;
        // std::greater puts the highest sync_time first.
        std::multimap<std::int64_t, std::size_t, std::greater<std::int64_t>> by_sync_time;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const core::index_entry& k = rows[i].keys;
            by_path.emplace(rows[i].path, i);
            by_row.emplace(i, i);
            by_file_id.emplace(k.fid, i);
            by_local_sha256.emplace(k.local_sha256, i);
            // Ordered by the value rank() returns, not by the stored status_code itself.
            by_status_rank.emplace(k.rank(), i);
            by_remote_id.emplace(k.remote_id, i);
            by_remote_sha256.emplace(k.remote_sha256, i);
            by_moved_id.emplace(k.moved_id, i);
            by_sync_time.emplace(k.sync_time, i);
        }
        benchmark::DoNotOptimize(by_sync_time.size());
        x.sqlite_ms["state image read with orders"] = ms_since(t0);
    }
}

// One iteration per case, so the library does not repeat steps that take long and change the
// shared state. The registrations below stand in the order the cases must run: build, merge,
// reduce, write, read.
#define ONCE(f) BENCHMARK(f)->Iterations(1)->Unit(benchmark::kMillisecond)
ONCE(BM_build);
ONCE(BM_sqlite_build);
ONCE(BM_listing_merge);
ONCE(BM_sqlite_listing_merge);
ONCE(BM_reduce_pass);
ONCE(BM_sqlite_reduce_pass);
ONCE(BM_state_write);
ONCE(BM_sqlite_state_write);
ONCE(BM_state_read);
ONCE(BM_sqlite_state_read);
ONCE(BM_sqlite_state_read_with_orders);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    world& x = w();
    // The folder list includes the root as an empty path, which is not an item, so it is
    // subtracted.
    std::printf("\n%zu items in %zu folders\n", x.records.size(), x.folders.size() - 1);
    std::printf("%-22s %12s %12s %14s\n", "operation", "index ms", "sqlite ms", "sqlite/index");
    for (const char* op :
         {"build", "local listing merge", "reduce pass", "state image write", "state image read"}) {
        // count is asked first because operator[] would insert a missing name. An operation that
        // did not run prints as 0.
        double a = x.index_ms.count(op) ? x.index_ms[op] : 0;
        double b = x.sqlite_ms.count(op) ? x.sqlite_ms[op] : 0;
        // Above 1 the index is faster: 200 ms against 500 ms prints 2.50. The test avoids dividing
        // by zero.
        std::printf("%-22s %12.1f %12.1f %14.2f\n", op, a, b, a > 0 ? b / a : 0.0);
    }
    std::printf("memory per item (RSS): %.0f bytes\n", x.bytes_per_item);
    // The table takes seconds while the maps hold milliseconds. A missing time becomes 0, which
    // the table prints as a dash.
    auto secs = [](std::map<std::string, double>& m, const char* op) {
        return m.count(op) ? m[op] / 1000 : 0.0;
    };
    using velbox::bench::goal_table;
    goal_table t("Sync index, " + std::to_string(x.records.size()) + " items");
    t.add_time("index build", "SQLite rows, primary key + parent index", secs(x.index_ms, "build"),
               secs(x.sqlite_ms, "build"), 1.0);
    // The ratio is SQLite's time over the index's, so a goal of 0.25 allows the index up to four
    // times as long. With 2 s against 0.6 s the ratio is 0.30, which meets it.
    t.add_time("state image read (start-up)", "SQLite fetch of the same records",
               secs(x.index_ms, "state image read"), secs(x.sqlite_ms, "state image read"), 0.25);
    t.add_time("state image read (start-up)", "SQLite fetch + the same secondary orders",
               secs(x.index_ms, "state image read"),
               secs(x.sqlite_ms, "state image read with orders"), goal_table::no_goal);
    t.add_time("state image write", "SQLite rows, one transaction",
               secs(x.index_ms, "state image write"), secs(x.sqlite_ms, "state image write"),
               goal_table::no_goal);
    t.add_time("local listing merge", "SQLite parent query per folder",
               secs(x.index_ms, "local listing merge"), secs(x.sqlite_ms, "local listing merge"),
               goal_table::no_goal);
    t.add_time("reduce pass", "SQLite update + scan", secs(x.index_ms, "reduce pass"),
               secs(x.sqlite_ms, "reduce pass"), goal_table::no_goal);
    // The row is met for values above 0 and up to 400. A build that did not run leaves 0 and shows
    // as not met.
    t.add_bound("memory per index item (RSS)", x.bytes_per_item, "B", 400);
    t.print();
    // The files are needed until the last case has run, so they are deleted here. If a case did
    // not create its file, the failed removal is ignored.
    std::remove(x.db_path.c_str());
    std::remove((x.db_path + ".state").c_str());
    std::remove(x.state_path.c_str());
    benchmark::Shutdown();
    return 0;
}
