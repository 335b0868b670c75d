// The photo history: 100,000 adds written out (one flush), then a load of
// the files they made by a fresh history; against SQLite holding the same
// records (name, size, SHA-256 with both lookup indexes), inserted in one
// transaction and read back whole. The history keeps ten files of about
// 256 KiB, so its load reads only the newest records it kept; the table
// says how many. VELBOX_BENCH_PHOTOS sets another count.
#include "bench/goal_table.h"
#include "bench/sqlite_db.h"
#include "core/photo/photo_history.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

using namespace velbox;
using clock_type = std::chrono::steady_clock;

std::size_t photo_count() {
    const char* e = std::getenv("VELBOX_BENCH_PHOTOS");
    return e && *e ? std::strtoull(e, nullptr, 10) : 100000;
}

// Byte k is byte k % 8 of the index, XORed with k * 37 and cut to 8 bits. For i = 1, byte 0 is 1
// and byte 8 is 1 ^ 296 = 297, cut to 41. The index bytes enter unchanged apart from a fixed mask,
// so different indexes give different digests.
util::sha256 photo_digest(std::size_t i) {
    util::sha256 d;
    for (std::size_t k = 0; k < d.size(); ++k)
        d.data()[k] = static_cast<unsigned char>((i >> (8 * (k % 8))) ^ (k * 37));
    return d;
}
// Starting at 100000 keeps the names equally long up to index 899,999: index 0 gives
// IMG_100000.JPG.
std::string photo_name(std::size_t i) {
    return "IMG_" + std::to_string(100000 + i) + ".JPG";
}

// Times are in seconds; `kept` is the number of photos still found after the load.
struct figures {
    double add = 0, load = 0, sqlite_add = 0, sqlite_load = 0;
    std::size_t kept = 0;
} result;

// Counts "HISTORY closed" and "items read" lines as they come.
class counting_log : public std::ostream {
public:
    // The base class is constructed before buf_, so it starts with no buffer. Attaching buf_ here
    // also clears the error state that a null buffer leaves on the stream.
    counting_log() : std::ostream(nullptr) {
        buf_.owner = this;
        rdbuf(&buf_);
    }
    // Atomic, because the lines may be written on the io thread while the benchmark thread polls
    // the counts.
    std::atomic<int> closed{0}, loaded{0};

private:
    struct line_buffer : std::streambuf {
        counting_log* owner = nullptr;
        std::string line;
        // No put area is set up, so each character arrives here. Text is gathered until a newline
        // and matched as a whole line; a line without its newline is not counted yet.
        int overflow(int ch) override {
            if (ch == '\n') {
                if (line.find("HISTORY closed") != std::string::npos)
                    ++owner->closed;
                // Either message ends a load, whether or not the folder held records.
                if (line.find("items read") != std::string::npos ||
                    line.find("HISTORY empty") != std::string::npos)
                    ++owner->loaded;
                line.clear();
            } else if (ch != traits_type::eof()) {
                line.push_back(static_cast<char>(ch));
            }
            return ch;
        }
    };
    line_buffer buf_;
};

// Polls without a time limit, so the texts matched in counting_log must stay in step with what the
// history logs, or the wait does not end.
void wait_for(const std::atomic<int>& counter, int value) {
    while (counter.load() < value)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_history(benchmark::State& state) {
    const std::size_t n = photo_count();
    const std::string dir = (boost::filesystem::temp_directory_path() /
                             boost::filesystem::unique_path("vb-photo-bench-%%%%%%"))
                                .string();
    boost::filesystem::create_directories(dir);
    boost::asio::io_service io;
    auto work = std::make_unique<boost::asio::io_service::work>(io);
    std::thread runner([&] { io.run(); });
    for (auto _ : state) {
        // Declared ahead of the history, which writes to it, so that it is destroyed after it.
        counting_log log;
        {
            core::detail::photo_history history(io, log);
            std::atomic<bool> opened{false};
            history.open(dir, [&](const boost::system::error_code&) { opened = true; });
            // The first open is waited for here, which keeps it out of the timed adds.
            while (!opened)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto t0 = clock_type::now();
            for (std::size_t i = 0; i < n; ++i)
                history.add(photo_name(i), 1000000 + i, photo_digest(i));
            history.flush();
            // The clock stops when the log reports a closed file, not when flush() returns, so
            // that the writing itself is timed.
            wait_for(log.closed, 1);
            result.add = std::chrono::duration<double>(clock_type::now() - t0).count();

            t0 = clock_type::now();
            history.open(dir, [&](const boost::system::error_code&) {});
            // The wait is for 2 because the open of the new, empty folder accounts for the first
            // line; this load gives the second.
            wait_for(log.loaded, 2);
            result.load = std::chrono::duration<double>(clock_type::now() - t0).count();
            // Ten files of about 256 KiB are kept: the oldest records rotate out.
            if (!history.contains_name_size(photo_name(n - 1), 1000000 + n - 1))
                state.SkipWithError("the last photo is missing after the load");
            // Asks for each photo added, outside the timed part. The sum is not set back between
            // passes, which relies on the single iteration registered in main.
            for (std::size_t i = 0; i < n; ++i)
                result.kept += history.contains_name_size(photo_name(i), 1000000 + i) ? 1 : 0;
            history.release();
        }
    }
    // Ends run() once its handlers are done. The folder is removed after the join, when no handler
    // can still be using its files.
    work.reset();
    runner.join();
    boost::filesystem::remove_all(dir);
}

void BM_sqlite(benchmark::State& state) {
    const std::size_t n = photo_count();
    const std::string file = (boost::filesystem::temp_directory_path() /
                              boost::filesystem::unique_path("vb-photo-bench-%%%%%%.db"))
                                 .string();
    for (auto _ : state) {
        {
            bench::sqlite_db db(file, true);
            db.exec("CREATE TABLE history(name TEXT, size INTEGER, sha256 BLOB)");
            db.exec("CREATE INDEX by_name ON history(name, size)");
            // Both indexes exist before the clock starts, but keeping them up to date on each
            // insert is part of the timed work.
            db.exec("CREATE INDEX by_sha ON history(sha256)");
            auto t0 = clock_type::now();
            // Without an open transaction SQLite would commit after every insert, and the time
            // would mostly measure commits.
            db.exec("BEGIN");
            sqlite3_stmt* ins = db.prepare("INSERT INTO history VALUES(?, ?, ?)");
            for (std::size_t i = 0; i < n; ++i) {
                const std::string name = photo_name(i);
                const util::sha256 d = photo_digest(i);
                // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend
                // on `name`, which ends with this pass of the loop. Parameters count from 1.
                sqlite3_bind_text(ins, 1, name.data(), static_cast<int>(name.size()),
                                  SQLITE_TRANSIENT);
                sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(1000000 + i));
                sqlite3_bind_blob(ins, 3, d.data(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
                sqlite3_step(ins);
                // A statement must be reset before it can be bound and stepped again.
                sqlite3_reset(ins);
            }
            sqlite3_finalize(ins);
            // The commit belongs to the timed part, since the transaction is completed there.
            db.exec("COMMIT");
            result.sqlite_add = std::chrono::duration<double>(clock_type::now() - t0).count();
        }
        // The writing connection's scope has ended, so the rows are read through a new one.
        bench::sqlite_db db(file, false);
        auto t0 = clock_type::now();
        sqlite3_stmt* sel = db.prepare("SELECT name, size, sha256 FROM history");
        std::size_t rows = 0, bytes = 0;
        while (sqlite3_step(sel) == SQLITE_ROW) {
            ++rows;
            // Result columns count from 0, unlike parameters. The sum gives the loop a result for
            // DoNotOptimize to hold on to.
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(sel, 0));
        }
        sqlite3_finalize(sel);
        result.sqlite_load = std::chrono::duration<double>(clock_type::now() - t0).count();
        benchmark::DoNotOptimize(bytes);
        // Results of the single inserts are not looked at, so a lost row shows up here as a count
        // below n.
        if (rows != n)
            state.SkipWithError("rows are missing");
    }
    std::remove(file.c_str());
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_history", BM_history)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_sqlite", BM_sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    // Built after the run, as is the `kept` label below, which needs the count from BM_history.
    const std::string photos = std::to_string(photo_count()) + " photos";
    goal_table table("Photo history, SQLite with the same records in one transaction");
    table.add_time("adds written out, " + photos, "SQLite insert of every row", result.add,
                   result.sqlite_add, goal_table::no_goal);
    table.add_time("load of the history files (" + std::to_string(result.kept) + " kept)", "SQLite fetch of every row", result.load,
                   result.sqlite_load, goal_table::no_goal);
    table.print();
    benchmark::Shutdown();
    return 0;
}
