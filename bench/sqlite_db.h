// A SQLite database as the benchmarks use it for a yardstick: no fsync and
// the journal in memory, so that SQLite is measured at its fastest.
#pragma once

#include <cstdio>
#include <string>

#include <sqlite3.h>

namespace velbox::bench {

struct sqlite_db {
    sqlite3* h = nullptr;
    explicit sqlite_db(const std::string& p, bool fresh) {
        if (fresh)
            std::remove(p.c_str());
        sqlite3_open(p.c_str(), &h);
        exec("PRAGMA synchronous=OFF");
        exec("PRAGMA journal_mode=MEMORY");
    }
    ~sqlite_db() { sqlite3_close(h); }
    sqlite_db(const sqlite_db&) = delete;
    sqlite_db& operator=(const sqlite_db&) = delete;
    void exec(const char* sql) { sqlite3_exec(h, sql, nullptr, nullptr, nullptr); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h, sql, -1, &s, nullptr);
        return s;
    }
};

} // namespace velbox::bench
