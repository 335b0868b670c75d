// The restore database applying one deltas reply of 10,000 changes (a third
// replace a record, a third add one, a third delete one) over a mirror of
// 100,000 records; against SQLite applying the same upserts and deletes to
// the same rows, keyed by collection and record, in one transaction. The
// replies come from memory, so that both sides do only the apply.
// VELBOX_BENCH_RESTORE_RECORDS and VELBOX_BENCH_RESTORE_CHANGES set other
// counts.
#include "bench/goal_table.h"
#include "bench/sqlite_db.h"
#include "core/core/base/restore_db.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_service.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

using namespace velbox;
using tree = boost::property_tree::ptree;
using clock_type = std::chrono::steady_clock;

// An unset or empty variable gives the fallback. Text that doesn't start with a number is read as
// 0.
std::size_t count_of(const char* name, std::size_t fallback) {
    const char* e = std::getenv(name);
    return e && *e ? std::strtoull(e, nullptr, 10) : fallback;
}
const std::size_t records = count_of("VELBOX_BENCH_RESTORE_RECORDS", 100000);
const std::size_t changes = count_of("VELBOX_BENCH_RESTORE_CHANGES", 10000);

// Used both as the database id in the replies and as the text by which memory_stub::send()
// recognises a path of this database.
const char pub_id[] = ".pub.velbox@common";
const char collection[] = "restore_db";

// Change k: 0 replaces, 1 adds, 2 deletes; the replaced and deleted records
// are distinct ones spread over the mirror.
int kind_of(std::size_t k) {
    // Of 10,000 changes, 3,334 replace, 3,333 add and 3,333 delete, so the mirror ends with as
    // many records as it began with.
    return int(k % 3);
}
std::string record_of(std::size_t k) {
    // With the default counts the step is 100,000 / 10,000 = 10: change 3 replaces r30, change 5
    // deletes r50 and change 4 adds n4. The records are distinct only while there are at least as
    // many records as changes. The "n" prefix keeps added ids apart from those of the snapshot.
    return kind_of(k) == 1 ? "n" + std::to_string(k)
                           : "r" + std::to_string((k * (records / changes)) % records);
}
// The snapshot uses generation 0 and the changes use 1, so a replaced record really gets a new
// value: md5-r30-0 becomes md5-r30-1.
std::string md5_of(const std::string& id, int generation) {
    return "md5-" + id + "-" + std::to_string(generation);
}
// Takes no generation, so a replacement writes the same sha256 again.
std::string sha_of(const std::string& id) {
    return "sha256-" + id + std::string(40, 'f');
}

// The type is stored as a tag and also names the key that holds the value: an integer 5003 becomes
// value.type = "integer" and value.integer = "5003".
tree field(const char* id, const std::string& type, const std::string& value) {
    tree f;
    f.put("field_id", id);
    f.put("value.type", type);
    f.put("value." + type, value);
    return f;
}
void push(tree& list, const tree& item) {
    // A child with an empty key is how a property tree represents an array element.
    list.push_back({std::string(), item});
}
// A record's three fields, or the changes that set them.
tree fields_of(const std::string& id, int generation, std::size_t size, bool as_changes) {
    tree fields;
    // Each field is taken by value, so that the change type can be added to the copy.
    for (tree f : {field("md5", "string", md5_of(id, generation)),
                   field("sha256", "string", sha_of(id)),
                   field("size", "integer", std::to_string(size))}) {
        if (as_changes)
            f.put("change_type", "set");
        push(fields, f);
    }
    return fields;
}

// Builds records r0 to r(n-1) at revision 1, the revision that deltas() starts from. BM_sqlite
// fills its table with the same ids, hashes and sizes.
tree snapshot(std::size_t n) {
    tree t;
    t.put("database_id", pub_id);
    t.put("revision", 1);
    tree items;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id = "r" + std::to_string(i);
        tree record;
        record.put("collection_id", collection);
        record.put("record_id", id);
        record.put_child("fields", fields_of(id, 0, 1000 + i, false));
        push(items, record);
    }
    t.put_child("records.items", items);
    return t;
}

// One delta per change, each one revision on.
tree deltas() {
    tree t;
    t.put("database_id", pub_id);
    t.put("base_revision", 1);
    // Equals the revision of the last delta: with 10,000 changes, k = 9,999 leads from 10,000 to
    // 10,001.
    t.put("revision", 1 + changes);
    tree items;
    for (std::size_t k = 0; k < changes; ++k) {
        const std::string id = record_of(k);
        tree delta, list, change;
        delta.put("base_revision", 1 + k);
        delta.put("revision", 2 + k);
        change.put("collection_id", collection);
        change.put("record_id", id);
        tree fields;
        // A delete names only the record; its list of field changes is still present but empty.
        if (kind_of(k) == 2) {
            change.put("change_type", "delete");
        } else {
            change.put("change_type", "set");
            fields = fields_of(id, 1, 5000 + k, true);
        }
        change.put_child("changes", fields);
        push(list, change);
        delta.put_child("changes", list);
        push(items, delta);
    }
    t.put_child("items", items);
    return t;
}

// The service side from memory: the .pub snapshot, then the prepared deltas
// once asked from revision 1 after the announcement; the .ext database empty.
class memory_stub : public core::detail::rest_api_stub {
public:
    // The trees are moved in, and building them stays outside the timed part.
    memory_stub(boost::asio::io_service& io, tree pub_snapshot, tree pub_deltas)
        : io_(io), snapshot_(std::move(pub_snapshot)), deltas_(std::move(pub_deltas)) {}

    boost::shared_ptr<core::detail::request_canceller>
    send(const std::string& path, const std::string&, const util::query_parameters& query,
         const handler_type& handler, const std::string&, const std::string&, bool) override {
        // Any path without the .pub id is treated as one of the other database.
        const bool pub = path.find(pub_id) != std::string::npos;
        // The length is tested first, because size() - 10 is unsigned and would wrap on a shorter
        // path.
        const bool snapshot = path.size() >= 10 && path.compare(path.size() - 10, 10, "/snapshot/") == 0;
        const auto base = query.find("base_revision");
        // The default covers every request for changes other than the released one, so a mirror
        // that asks too early, or from another revision, gets no changes.
        const tree* reply = &unchanged_;
        if (pub && snapshot)
            reply = &snapshot_;
        else if (!pub && snapshot)
            reply = &empty_;
        else if (pub && released_ && base != query.end() && base->second == std::string("1"))
            reply = &deltas_;
        // The handler is posted, so it never runs inside send(). Only a pointer to the reply is
        // captured, so the stub has to outlive the posted call.
        io_.post([handler, reply] {
            core::detail::rest_api_result ok;
            ok.http_status = 200;
            handler(ok, *reply);
        });
        return {};
    }
    const std::string& token() const override { return text_; }
    const boost::shared_ptr<core::detail::http_client>& client() const override { return client_; }
    const std::string& base_url() const override { return text_; }

    // The unchanged reply answers a mirror at revision 1 with nothing new.
    void release_deltas() { released_ = true; }

private:
    // Not owned; it must outlive the stub.
    boost::asio::io_service& io_;
    const tree snapshot_, deltas_;
    const tree unchanged_ = [] {
        tree t;
        t.put("base_revision", 1);
        t.put("revision", 1);
        t.put_child("items", tree());
        return t;
    }();
    const tree empty_ = [] {
        tree t;
        t.put("revision", 1);
        return t;
    }();
    // Atomic because the benchmark thread sets it while send() may read it on the io thread.
    std::atomic<bool> released_{false};
    std::string text_;
    boost::shared_ptr<core::detail::http_client> client_;
};

// Each benchmark fills its own half, and main() compares the two after both have run.
struct figures {
    double velbox = 0, sqlite = 0;
    std::size_t velbox_rows = 0, sqlite_rows = 0;
} result;

// Polls with no time limit; a timed wait can overshoot the event by about one sleep.
void wait_for(const std::atomic<int>& counter, int value) {
    while (counter.load() < value)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_restore_db(benchmark::State& state) {
    boost::asio::io_service io;
    // Keeps io.run() from returning while nothing is queued, such as before the first request.
    auto work = std::make_unique<boost::asio::io_service::work>(io);
    std::thread runner([&] { io.run(); });
    for (auto _ : state) {
        state.PauseTiming();
        auto stub = std::make_shared<memory_stub>(io, snapshot(records), deltas());
        std::ostringstream log;
        auto db = core::detail::make_restore_db(stub, io, log);
        // Counts the calls of the connect handler: the first marks the snapshot as loaded, the
        // second the changes as applied.
        std::atomic<int> cycles{0};
        db->connect([&](const std::shared_ptr<core::detail::restore_db>&) { ++cycles; });
        db->update();
        // The snapshot must be in place before the deltas are released, which also keeps its
        // loading out of the measured time.
        wait_for(cycles, 1);
        stub->release_deltas();
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        // Announces the revision at which the prepared deltas end. They have to be released by
        // now, or the request that follows would be answered with nothing new.
        db->on_database_changed(pub_id, std::int32_t(1 + changes));
        wait_for(cycles, 2);
        result.velbox = std::chrono::duration<double>(clock_type::now() - t0).count();
        result.velbox_rows = db->files().size();
        // The handler count alone doesn't prove an apply, so the log must also name the final
        // revision, 10001 with the default counts.
        if (log.str().find("updated, revision " + std::to_string(1 + changes)) ==
            std::string::npos)
            state.SkipWithError("the deltas were not applied");
    }
    // The work object has to go first; otherwise run() would not return and join() would wait
    // forever.
    work.reset();
    runner.join();
}

void BM_sqlite(benchmark::State& state) {
    // The process id keeps runs at the same time from sharing a file.
    const std::string file = "/tmp/vb-restore-bench-" + std::to_string(::getpid()) + ".db";
    for (auto _ : state) {
        state.PauseTiming();
        bench::sqlite_db db(file, true);
        db.exec("CREATE TABLE restore(collection_id TEXT, record_id TEXT, md5 TEXT, "
                "sha256 TEXT, size INTEGER, PRIMARY KEY(collection_id, record_id))");
        // One statement covers both replaced and added records: the primary key decides whether a
        // row is updated or inserted.
        sqlite3_stmt* upsert = db.prepare(
            "INSERT INTO restore VALUES(?, ?, ?, ?, ?) ON CONFLICT(collection_id, record_id) "
            "DO UPDATE SET md5 = excluded.md5, sha256 = excluded.sha256, size = excluded.size");
        sqlite3_stmt* remove =
            db.prepare("DELETE FROM restore WHERE collection_id = ? AND record_id = ?");
        const auto put = [&](const std::string& id, const std::string& md5, std::int64_t size) {
            const std::string sha = sha_of(id);
            // The collection name has static storage, so SQLite may keep the pointer. The other
            // strings are locals, and SQLITE_TRANSIENT makes it copy them.
            sqlite3_bind_text(upsert, 1, collection, -1, SQLITE_STATIC);
            sqlite3_bind_text(upsert, 2, id.data(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(upsert, 3, md5.data(), int(md5.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(upsert, 4, sha.data(), int(sha.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(upsert, 5, size);
            sqlite3_step(upsert);
            // A statement must be reset after a step before it can be bound and run again.
            sqlite3_reset(upsert);
        };
        // The fill is one transaction too, since otherwise each insert would commit on its own. It
        // is not timed.
        db.exec("BEGIN");
        for (std::size_t i = 0; i < records; ++i) {
            const std::string id = "r" + std::to_string(i);
            put(id, md5_of(id, 0), std::int64_t(1000 + i));
        }
        db.exec("COMMIT");
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        // The measured time runs from BEGIN through COMMIT, so it includes the cost of committing.
        db.exec("BEGIN");
        for (std::size_t k = 0; k < changes; ++k) {
            // The same k gives the same record, kind and values as in deltas(), so both sides do
            // equal work.
            const std::string id = record_of(k);
            if (kind_of(k) == 2) {
                sqlite3_bind_text(remove, 1, collection, -1, SQLITE_STATIC);
                sqlite3_bind_text(remove, 2, id.data(), int(id.size()), SQLITE_TRANSIENT);
                sqlite3_step(remove);
                sqlite3_reset(remove);
            } else {
                put(id, md5_of(id, 1), std::int64_t(5000 + k));
            }
        }
        db.exec("COMMIT");
        result.sqlite = std::chrono::duration<double>(clock_type::now() - t0).count();
        // Statements are finalized before the database object goes out of scope at the end of the
        // iteration.
        sqlite3_finalize(upsert);
        sqlite3_finalize(remove);
        sqlite3_stmt* count = db.prepare("SELECT count(*) FROM restore");
        if (sqlite3_step(count) == SQLITE_ROW)
            result.sqlite_rows = std::size_t(sqlite3_column_int64(count, 0));
        sqlite3_finalize(count);
    }
    // Runs after the loop, when the database object that used the file is gone.
    std::remove(file.c_str());
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // One iteration each, because the figures are overwritten and not reduced to a best run.
    benchmark::RegisterBenchmark("BM_restore_db", BM_restore_db)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_sqlite", BM_sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    // A mismatch is only reported: the table is still printed and the exit code stays 0. It also
    // shows up when a filter runs just one side, since the other count is then 0.
    if (result.velbox_rows != result.sqlite_rows)
        std::fprintf(stderr, "the two sides hold %zu and %zu records\n", result.velbox_rows,
                     result.sqlite_rows);
    using velbox::bench::goal_table;
    goal_table table("Restore database, SQLite with the same rows and changes in one transaction");
    table.add_time(std::to_string(changes) + " changes over " + std::to_string(records) +
                       " records",
                   "SQLite upserts and deletes", result.velbox, result.sqlite, goal_table::no_goal);
    table.print();
    benchmark::Shutdown();
    return 0;
}
