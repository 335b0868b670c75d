#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "support/writer_thread.h"

#include "core/linux/log_stream.h"
#include "core/linux/posix_file.h"

namespace velbox::util {
namespace {

namespace fs = boost::filesystem;

using test::read_file;

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p.string(), std::ios::binary) << text;
}

// Decompresses a whole gzip file with zlib; fails the test when it is not valid.
std::string gunzip(const fs::path& p) {
    const std::string packed = read_file(p);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END) << p << " is not a complete gzip file";
    EXPECT_EQ(zs.avail_in, 0u) << p << " has bytes after the gzip data";
    inflateEnd(&zs);
    return out;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        names.insert(it->path().filename().string());
    return names;
}

using test::writer_thread;

class log_rotation_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::make_scratch_dir("vb_rotation_");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { test::remove_scratch_dir(dir_); }

    // One line that fills a log of max_size 100 with the next one: each line
    // after the first rotates a direct log.
    static void rotate_once(log_stream& log, int i) {
        log << "STATE line " << std::string(60, 'a' + i % 26) << std::endl;
    }

    fs::path dir_;
};

TEST(rotated_log_name_test, names_beside_the_live_file) {
    const struct {
        const char* path;
        bool temporary;
        const char* suffix;
        const char* expected;
    } cases[] = {
        {"/s/.sync/core-1.log", false, "", "/s/.sync/core-1.log.gz"},
        {"/s/.sync/core-1.log", true, "3", "/s/.sync/core-1.log.3.tmp"},
        {"push-2.log", false, "", "push-2.log.gz"},
        {"/s/co\xffre-1.log", false, "", "/s/co?re-1.log.gz"},
        {"/s/\xc3\xa9t\xc3\xa9-1.log", true, "12", "/s/\xc3\xa9t\xc3\xa9-1.log.12.tmp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rotated_log_name(c.path, c.temporary, c.suffix), c.expected) << c.path;
}

// The core log's own settings: 10 MiB files, 10 kept, blocks written on a service.
TEST_F(log_rotation_test, core_log_rotates_past_ten_mib_into_valid_gzip_archives) {
    const fs::path live = dir_ / "core.log";
    std::string expected_text;
    {
        writer_thread writer;
        log_stream log(writer.io(), 10485760, 10, false);
        log->open(live.string());
        const std::string filler(200, 'z');
        for (int i = 0; i < 120000; ++i) // about 26 MiB
            log << "MONITOR " << i << " " << filler << std::endl;
        log->close();
    } // the destructor waits for the last compression and its clean-up

    EXPECT_EQ(names_in(dir_),
              (std::set<std::string>{"core.log", "core-1.log.gz", "core-2.log.gz"}));
    const std::string older = gunzip(dir_ / "core-2.log.gz");
    const std::string newer = gunzip(dir_ / "core-1.log.gz");
    const std::string current = read_file(live);
    // The first file is cut exactly where the next line would pass 10 MiB. Lines
    // that end while the writer reopens go uncounted into the next file, so that
    // one may grow past the limit by what was logged meanwhile.
    EXPECT_LE(older.size(), 10485760u);
    EXPECT_GT(older.size(), 10485760u - 300);
    EXPECT_LE(newer.size(), 10485760u + log_streambuf::block_size);
    EXPECT_GT(newer.size(), 10485760u - 300);
    // Together they hold every line once, in order, each whole.
    std::istringstream all(older + newer + current);
    std::string line;
    int next = 0;
    const std::regex line_re(R"(^\d{5}-\d{6}\.\d{3} MONITOR (\d+) z{200}$)");
    while (std::getline(all, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 80);
        ASSERT_EQ(std::stoi(m[1]), next++);
    }
    EXPECT_EQ(next, 120000);

    // The gzip header: deflate, no name, no comment, time 0, best compression, OS 255.
    const std::string head = read_file(dir_ / "core-1.log.gz").substr(0, 10);
    const std::string expected_head("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
    EXPECT_EQ(head, expected_head);
}

TEST_F(log_rotation_test, keep_counts_hold_live_file_and_archives) {
    const struct {
        std::uint64_t keep;
        int rotations;
        std::set<std::string> expected;
    } cases[] = {
        {10,
         12,
         {"core.log", "core-1.log.gz", "core-2.log.gz", "core-3.log.gz", "core-4.log.gz",
          "core-5.log.gz", "core-6.log.gz", "core-7.log.gz", "core-8.log.gz", "core-9.log.gz"}},
        {3, 5, {"core.log", "core-1.log.gz", "core-2.log.gz"}},
        {1, 3, {"core.log"}},
        {0, 3, {"core.log"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        {
            log_stream log(100, 10);
            log->set_keep_count(c.keep);
            log->open((dir_ / "core.log").string());
            for (int i = 0; i <= c.rotations; ++i)
                rotate_once(log, i);
            log->close();
        }
        EXPECT_EQ(names_in(dir_), c.expected) << "keep " << c.keep;
        // The newest archive holds the line before the live one.
        if (c.keep > 1) {
            const std::string newest = gunzip(dir_ / "core-1.log.gz");
            EXPECT_NE(newest.find(std::string(60, 'a' + (c.rotations - 1) % 26)),
                      std::string::npos);
        }
        const std::string live = read_file(dir_ / "core.log");
        EXPECT_NE(live.find(std::string(60, 'a' + c.rotations % 26)), std::string::npos);
    }
}

// Archives and the files being compressed are the user's alone, and the
// rotation reads through no link: a link that took the live file's place is
// moved aside and dropped, and its target never ends up in an archive.
TEST_F(log_rotation_test, archives_are_private_and_no_link_is_read_into_one) {
    const fs::path live = dir_ / "core.log";
    const fs::path secret = dir_ / "secret";
    std::ofstream(secret.string()) << "not the log's text\n";
    {
        log_stream log(100, 3);
        log->open(live.string());
        for (int i = 0; i <= 2; ++i)
            rotate_once(log, i);
        fs::remove(live);
        fs::create_symlink(secret, live);
        rotate_once(log, 3);
        log->close();
    }
    // The link took the place of archive 1; archive 2 holds the text before it.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"core.log", "core-2.log.gz", "secret"}));
    EXPECT_NE(gunzip(dir_ / "core-2.log.gz").find(std::string(60, 'b')), std::string::npos);
    for (const char* name : {"core.log", "core-2.log.gz"})
        EXPECT_EQ(test::file_mode(dir_ / name), 0600) << name;
    EXPECT_FALSE(fs::is_symlink(live));
    EXPECT_NE(read_file(live).find(std::string(60, 'd')), std::string::npos);
    EXPECT_EQ(read_file(secret), "not the log's text\n");
}

// Existing archives are shifted in the form they have; a gap stops the shift.
TEST_F(log_rotation_test, shift_keeps_plain_archives_plain_and_fills_gaps) {
    const struct {
        std::vector<std::string> before;
        std::map<std::string, std::string> after; // name -> content it came from
    } cases[] = {
        {{"core-1.log.gz", "core-2.log.gz", "core-3.log"},
         {{"core-2.log.gz", "core-1.log.gz"},
          {"core-3.log.gz", "core-2.log.gz"},
          {"core-4.log", "core-3.log"}}},
        {{"core-1.log.gz", "core-3.log.gz", "core-4.log.gz"},
         {{"core-2.log.gz", "core-1.log.gz"},
          {"core-3.log.gz", "core-3.log.gz"},
          {"core-4.log.gz", "core-4.log.gz"}}},
        {{"core-9.log.gz", "core-1.log.gz"},
         {{"core-2.log.gz", "core-1.log.gz"}, {"core-9.log.gz", "core-9.log.gz"}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        for (const auto& name : c.before)
            write_file(dir_ / name, "content of " + name);
        {
            log_stream log(100, 10);
            log->open((dir_ / "core.log").string());
            rotate_once(log, 0);
            rotate_once(log, 1);
            log->close();
        }
        std::set<std::string> expected{"core.log", "core-1.log.gz"};
        for (const auto& [name, from] : c.after) {
            expected.insert(name);
            EXPECT_EQ(read_file(dir_ / name), "content of " + from) << name;
        }
        EXPECT_EQ(names_in(dir_), expected);
        EXPECT_NE(gunzip(dir_ / "core-1.log.gz").find(std::string(60, 'a')), std::string::npos);
    }
}

// A live file whose stem ends in "-" and digits counts as that archive.
TEST_F(log_rotation_test, numbered_live_file_is_shifted_without_compression) {
    const struct {
        const char* live;
        std::uint64_t keep;
        std::set<std::string> expected;
    } cases[] = {
        {"log-2.txt", 10, {"log-2.txt", "log-3.txt"}},
        {"log-2.txt", 3, {"log-2.txt"}},
        {"core-.log", 3, {"core-.log", "core--1.log.gz"}},
        {"core-99999999999999999999.log",
         3,
         {"core-99999999999999999999.log", "core-99999999999999999999-1.log.gz"}},
        {"noext", 3, {"noext", "noext-1.gz"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        {
            log_stream log(100, c.keep);
            log->open((dir_ / c.live).string());
            rotate_once(log, 0);
            rotate_once(log, 1);
            log->close();
        }
        EXPECT_EQ(names_in(dir_), c.expected) << c.live;
        EXPECT_NE(read_file(dir_ / c.live).find(std::string(60, 'b')), std::string::npos)
            << "the log has a new live file";
    }
}

// In buffered mode the rotations run on the writer's thread, the later ones
// after waiting for the compression before them (at least 100 ms), while the
// logging thread goes on: no text may be lost meanwhile, and every line stays
// whole. Each line is written in pieces over some milliseconds, so that the
// rotations start while lines are being written.
TEST_F(log_rotation_test, buffered_rotations_lose_no_text) {
    constexpr int count = 14;
    {
        writer_thread writer;
        log_stream log(writer.io(), 200, 10, false);
        log->open((dir_ / "core.log").string());
        for (int i = 0; i < count; ++i) {
            log << "MONITOR " << i << " ";
            for (int piece = 0; piece < 5; ++piece) {
                log << std::string(10, 'x');
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            log << std::endl;
        }
        log->close();
    }
    std::string all;
    for (int n = 9; n >= 1; --n) {
        const fs::path archive = dir_ / ("core-" + std::to_string(n) + ".log.gz");
        if (fs::exists(archive))
            all += gunzip(archive);
    }
    all += read_file(dir_ / "core.log");
    std::istringstream lines(all);
    std::string line;
    int next = 0;
    const std::regex line_re(R"(^\d{5}-\d{6}\.\d{3} MONITOR (\d+) x{50}$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        ASSERT_EQ(std::stoi(m[1]), next++);
    }
    EXPECT_EQ(next, count);
    EXPECT_TRUE(fs::exists(dir_ / "core-3.log.gz")) << "the log was rotated several times";
}

// The second rotation waits for the first one's compression and clean-up
// (which holds the semaphore at least 100 ms after the copy), then shifts it.
TEST_F(log_rotation_test, one_rotation_at_a_time) {
    auto log = std::make_unique<log_stream>(100, 10);
    (*log)->open((dir_ / "core.log").string());
    rotate_once(*log, 0);
    const auto start = std::chrono::steady_clock::now();
    rotate_once(*log, 1); // first rotation: its compression starts here
    rotate_once(*log, 2); // second rotation: waits for the first
    // By then the first compression and its clean-up have ended, and the
    // semaphore was held 100 ms beyond them.
    EXPECT_FALSE(fs::exists(dir_ / "core-1.log.1.tmp"));
    EXPECT_NE(gunzip(dir_ / "core-2.log.gz").find(std::string(60, 'a')), std::string::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    (*log)->close();
    log.reset(); // waits for the second compression
    EXPECT_EQ(names_in(dir_),
              (std::set<std::string>{"core.log", "core-1.log.gz", "core-2.log.gz"}));
    EXPECT_NE(gunzip(dir_ / "core-2.log.gz").find(std::string(60, 'a')), std::string::npos);
    EXPECT_NE(gunzip(dir_ / "core-1.log.gz").find(std::string(60, 'b')), std::string::npos);
}

// An archive takes its name only once it is whole: when its compression
// starts nothing is at the name yet, so a process killed during the
// compression leaves no empty or cut archive among the numbered ones.
TEST_F(log_rotation_test, an_archive_takes_its_name_only_once_it_is_whole) {
    std::mutex m;
    std::set<std::string> written_as;
    int named_before = 0;
    // Every write of the compressions, seen on the file service as it goes.
    core::pos::set_io_observer([&](char op, const std::string& path, std::uint64_t, std::size_t) {
        const std::string name = fs::path(path).filename().string();
        if (op != 'w' || name.find(".gz") == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(m);
        written_as.insert(name);
        named_before += fs::exists(dir_ / "core-1.log.gz");
    });
    {
        log_stream log(100, 10);
        log->open((dir_ / "core.log").string());
        for (int i = 0; i < 3; ++i)
            rotate_once(log, i);
        log->close();
    }
    core::pos::set_io_observer(nullptr);
    EXPECT_EQ(written_as, (std::set<std::string>{"core-1.log.gz.1.tmp", "core-1.log.gz.2.tmp"}));
    EXPECT_EQ(named_before, 0);
    EXPECT_EQ(names_in(dir_),
              (std::set<std::string>{"core.log", "core-1.log.gz", "core-2.log.gz"}));
    EXPECT_NE(gunzip(dir_ / "core-2.log.gz").find(std::string(60, 'a')), std::string::npos);
    EXPECT_NE(gunzip(dir_ / "core-1.log.gz").find(std::string(60, 'b')), std::string::npos);
}

// An archive that cannot be written leaves the temporary file, named with the
// log object's rotation number, and the log goes on in a new live file.
TEST_F(log_rotation_test, failed_compression_keeps_numbered_temporary_files) {
    fs::create_directories(dir_ / "core-1.log.gz" / "blocker");
    {
        log_stream log(100, 2);
        log->open((dir_ / "core.log").string());
        for (int i = 0; i < 3; ++i)
            rotate_once(log, i);
        log->close();
    }
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"core.log", "core-1.log.gz",
                                                     "core-1.log.1.tmp", "core-1.log.2.tmp"}));
    EXPECT_NE(read_file(dir_ / "core-1.log.1.tmp").find(std::string(60, 'a')), std::string::npos);
    EXPECT_NE(read_file(dir_ / "core-1.log.2.tmp").find(std::string(60, 'b')), std::string::npos);
    EXPECT_NE(read_file(dir_ / "core.log").find(std::string(60, 'c')), std::string::npos);
}

// A log compresses its rotated files by itself, whatever else the process
// holds: this program makes no core object and installs nothing.
TEST_F(log_rotation_test, a_log_compresses_its_rotations_by_itself) {
    {
        log_stream log(100, 2);
        log->open((dir_ / "core.log").string());
        for (int i = 0; i < 2; ++i)
            rotate_once(log, i);
        log->close();
    }
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"core.log", "core-1.log.gz"}));
    EXPECT_NE(gunzip(dir_ / "core-1.log.gz").find(std::string(60, 'a')), std::string::npos);
    EXPECT_NE(read_file(dir_ / "core.log").find(std::string(60, 'b')), std::string::npos);
}

// A live name found only in compressed form is still a live file: there is
// nothing to move aside, so no compression has anything to read, and the
// compressed file is left where it is.
TEST_F(log_rotation_test, a_live_name_found_compressed_is_not_shifted) {
    {
        log_stream log(100, 10);
        log->open((dir_ / "core.log").string());
        rotate_once(log, 0);
        fs::remove(dir_ / "core.log");
        write_file(dir_ / "core.log.gz", "kept as it is");
        rotate_once(log, 1);
        log->close();
    }
    const auto names = names_in(dir_);
    EXPECT_EQ(names.count("core.log.gz"), 1u);
    EXPECT_EQ(read_file(dir_ / "core.log.gz"), "kept as it is");
    EXPECT_EQ(names.count("core-2.log.gz"), 0u);
    EXPECT_NE(read_file(dir_ / "core.log").find(std::string(60, 'b')), std::string::npos);
}

// The archive's last write fails when its stream is closed (here against the
// file size limit; a small archive is written only then). The archive is then
// incomplete: it never takes the archive's name, and the temporary file with
// the log's text must stay.
TEST_F(log_rotation_test, failed_archive_close_keeps_the_temporary_file) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = dir_;
    auto body = [dir]() -> int {
        std::signal(SIGXFSZ, SIG_IGN);
        auto log = std::make_unique<log_stream>(100, 10);
        (*log)->open((dir / "core.log").string());
        rotate_once(*log, 0);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t old_limit = limit.rlim_cur;
        limit.rlim_cur = 20;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 1;
        rotate_once(*log, 1);
        (*log)->close();
        log.reset(); // waits for the compression to end
        limit.rlim_cur = old_limit;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const fs::path temporary = dir / "core-1.log.1.tmp";
        int result = 0;
        if (!fs::exists(temporary))
            result = 2;
        else if (read_file(temporary).find(std::string(60, 'a')) == std::string::npos)
            result = 3;
        else if (fs::exists(dir / "core-1.log.gz") || fs::exists(dir / "core-1.log.gz.1.tmp"))
            result = 4;
        boost::system::error_code ec;
        fs::remove_all(dir, ec); // the child's own directory
        return result;
    };
    EXPECT_EXIT(::_exit(body()), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velbox::util
