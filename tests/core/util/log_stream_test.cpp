/*
 * Checks log_stream by writing lines into a scratch directory, closing the log and reading the
 * file back. A log made from two numbers writes directly, while one given an io_service collects
 * lines in blocks that the service's thread writes. Closing waits for the last block, so the text
 * is complete when it is read. The tests cover the time stamp, opening, file permissions, the size
 * limit and lines from several threads. A stamp takes 17 characters, which is why the checks look
 * at the text from position 17 on.
 */
#include "core/linux/log_stream.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "support/writer_thread.h"


namespace velbox::util {
namespace {

namespace fs = boost::filesystem;

using test::read_file;

// Splits at line feeds and drops them, keeping empty lines: "a\n\n" gives "a" and "". Text after
// the last line feed is not returned but fails the test, because start then stops short of the
// end. An empty file passes with no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "the file ends with a line feed";
    return lines;
}

// Five digits, a dash, six digits, a dot, three digits and a space: 5 + 1 + 6 + 1 + 3 + 1 = 17
// characters.
const std::regex prefix_re(R"(^\d{5}-\d{6}\.\d{3} )");

using test::writer_thread;

class log_stream_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::make_scratch_dir("vb_log_");
        ASSERT_FALSE(dir_.empty());
        log_ = dir_ / "core.log";
    }
    void TearDown() override { test::remove_scratch_dir(dir_); }
    fs::path dir_;
    fs::path log_;
};

TEST(log_line_prefix_test, formats_local_time) {
    const char* old_tz = std::getenv("TZ");
    // The value is copied because setenv may invalidate what getenv returned. The old pointer is
    // compared with null later, so that a TZ that was unset is unset again rather than left empty.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The stamp starts with the last digit of the year, then month and day, so 2030 and 2020 both
    // begin with 0. Microseconds are cut to milliseconds, not rounded: 999 gives 000 and 999999
    // gives 999.
    const struct {
        time_t seconds;
        suseconds_t micros;
        const char* expected;
    } cases[] = {
        {1797242188, 123456, "61214-095628.123 "}, // 2026-12-14 09:56:28
        {1893456000, 999, "00101-000000.000 "},    // 2030-01-01 00:00:00
        {1609459199, 999999, "01231-235959.999 "}, // 2020-12-31 23:59:59
        {1609459199, 0, "01231-235959.000 "},
        // Microseconds beyond a second are printed as they come.
        {1609459199, 1234567, "01231-235959.1234 "},
        // Back to an earlier second: its own time, not the last one's.
        {1797242188, 654321, "61214-095628.654 "},
    };
    // The order of the cases matters: neighbours that share a second differ in their microseconds,
    // and the last case returns to the second of the first one.
    for (const auto& c : cases) {
        struct timeval tv {};
        tv.tv_sec = c.seconds;
        tv.tv_usec = c.micros;
        EXPECT_EQ(log_line_prefix(tv), c.expected);
    }
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // Without an argument the current time is used, so only the shape can be checked.
    EXPECT_TRUE(std::regex_search(log_line_prefix(), prefix_re));
}

TEST_F(log_stream_test, direct_mode_writes_stamped_lines_at_once) {
    // A maximum size of 0 turns rotation off, so the keep count has no effect here.
    log_stream log(0, 3);
    log << "dropped before open" << std::endl;
    EXPECT_FALSE(log->is_open());
    log->open(log_.string());
    EXPECT_TRUE(log->is_open());
    EXPECT_TRUE(log->empty());
    log << "MONITOR first" << std::endl;
    EXPECT_NE(read_file(log_).find("MONITOR first\n"), std::string::npos)
        << "a direct line is in the file when the call returns";
    log << "STATE crlf\r\n";
    log << std::endl;
    // Text without a line end is written neither by the flush nor by close, so it is missing from
    // the four lines expected below.
    log << "unfinished";
    log.flush();
    log->close();
    log << " after close" << std::endl;

    const auto lines = lines_of(read_file(log_));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_search(lines[0], prefix_re));
    EXPECT_EQ(lines[0].substr(17), "MONITOR first");
    EXPECT_EQ(lines[1].substr(17), "STATE crlf");
    EXPECT_EQ(lines[2], "") << "\\r ends the line and \\n then ends an empty one";
    EXPECT_EQ(lines[3], "") << "a bare newline has no time stamp";
    EXPECT_EQ(read_file(log_).find('\r'), std::string::npos);
    // Text dropped before open and after close must not set an error state, which would make the
    // stream ignore later output.
    EXPECT_TRUE(log.good());
}

TEST_F(log_stream_test, open_appends_and_counts_existing_size) {
    std::ofstream(log_.string()) << "old line\n";
    log_stream log(0, 3);
    log->open(log_.string());
    // The 9 bytes already in the file count, although this log object has written nothing yet.
    EXPECT_FALSE(log->empty());
    log << std::endl;
    log << "new" << std::endl;
    log->close();
    const auto lines = lines_of(read_file(log_));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2].substr(17), "new");
}

TEST_F(log_stream_test, failed_open_is_open_but_writes_nothing) {
    log_stream log(0, 3);
    log->open((dir_ / "missing" / "core.log").string());
    // is_open() tells that open was called and close was not, not that a file could be opened. The
    // reason for a failure is in open_error().
    EXPECT_TRUE(log->is_open());
    log << "lost" << std::endl;
    EXPECT_FALSE(log->empty()) << "lines are still counted";
    log->close();
    EXPECT_FALSE(log->is_open());
    log->open(log_.string());
    log << "kept" << std::endl;
    log->close();
    // The same object works again after a failed open, and the lost line does not turn up in the
    // next file.
    EXPECT_EQ(lines_of(read_file(log_)).size(), 1u);
}

// A symbolic link in the log's place (one planted to make the core append its
// file names to another file) is refused with its reason and never followed.
TEST_F(log_stream_test, a_link_in_the_logs_place_is_refused_never_followed) {
    const fs::path target = dir_ / "passwd";
    std::ofstream(target.string()) << "root:x:0:0\n";
    fs::create_symlink(target, log_);
    for (bool buffered : {false, true}) {
        // Declared before the log, so that the log is destroyed first, while the writer it uses
        // still exists.
        writer_thread writer;
        std::unique_ptr<log_stream> log =
            buffered ? std::make_unique<log_stream>(writer.io(), 0, 3, false)
                     : std::make_unique<log_stream>(0, 3);
        (*log)->open(log_.string());
        EXPECT_TRUE((*log)->is_open());
        EXPECT_EQ((*log)->open_error(), boost::system::errc::too_many_symbolic_link_levels)
            << (*log)->open_error().message();
        *log << "MONITOR a user's file name" << std::endl;
        (*log)->close();
        EXPECT_EQ(read_file(target), "root:x:0:0\n") << buffered;
        // The link is not replaced by a regular file either, so the refusal leaves both it and its
        // target as they were.
        EXPECT_TRUE(fs::is_symlink(log_)) << buffered;
    }
}

// Logs list the user's file names: a new log, and one that an older run left
// readable to others, are the user's alone.
TEST_F(log_stream_test, log_files_are_the_users_alone) {
    const fs::path old_log = dir_ / "push.log";
    std::ofstream(old_log.string()) << "old\n";
    ::chmod(old_log.c_str(), 0644);
    // The first path does not exist yet and tests the mode of a new file. The second exists with
    // mode 0644, so opening has to tighten it.
    for (const fs::path& p : {log_, old_log}) {
        log_stream log(0, 3);
        log->open(p.string());
        EXPECT_FALSE(log->open_error());
        log << "STATE x" << std::endl;
        log->close();
        EXPECT_EQ(test::file_mode(p), 0600) << p;
    }
    EXPECT_EQ(lines_of(read_file(old_log)).size(), 2u) << "the old text stays";
}

// With keep count 1 a rotation only replaces the live file, so the size
// boundary can be seen on its own.
TEST_F(log_stream_test, rotation_comes_when_a_line_would_pass_max_size) {
    for (bool buffered : {false, true}) {
        writer_thread writer;
        const std::uint64_t max = 100;
        std::unique_ptr<log_stream> log =
            buffered ? std::make_unique<log_stream>(writer.io(), max, 1, false)
                     : std::make_unique<log_stream>(max, 1);
        // The file left by the direct pass holds one line of 17 + 1 + 1 = 19 bytes. It would count
        // towards the limit, and 19 + 50 + 50 = 119 would rotate too early in the buffered pass.
        fs::remove(log_);
        (*log)->open(log_.string());
        // Two lines of 17 + 33 + 1 = 51 bytes would pass 100; 17 + 32 + 1 = 50 fits twice.
        const std::string text(32, 'a');
        *log << text << std::endl << text << std::endl;
        (*log)->close();
        EXPECT_EQ(fs::file_size(log_), 100u) << "a file can reach exactly max_size";
        (*log)->open(log_.string());
        *log << "b" << std::endl;
        (*log)->close();
        // Reopening counts the 100 bytes already there, so the 19 bytes of "b" would make 119 and
        // rotate first. With keep count 1 the old text is gone and "b" stands alone.
        const auto lines = lines_of(read_file(log_));
        ASSERT_EQ(lines.size(), 1u) << buffered;
        EXPECT_EQ(lines[0].substr(17), "b");
        EXPECT_EQ(fs::directory_iterator(dir_)->path(), log_) << "nothing else is kept";
    }
}

TEST_F(log_stream_test, max_size_zero_never_rotates) {
    // With keep count 1 any rotation would throw away earlier lines, so finding all 1000 proves
    // that none took place.
    log_stream log(0, 1);
    log->open(log_.string());
    for (int i = 0; i < 1000; ++i)
        log << "line " << i << std::endl;
    log->close();
    EXPECT_EQ(lines_of(read_file(log_)).size(), 1000u);
}

TEST_F(log_stream_test, buffered_lines_reach_the_file_on_hand_over_only) {
    boost::asio::io_service io; // not run yet: nothing can be written
    log_stream log(io, 0, 3, false);
    log->open(log_.string());
    log << "DIGEST one" << std::endl;
    log << "DIGEST two" << std::flush << std::endl;
    // The file exists although the service has not run, so open creates it on the calling thread
    // and only the text waits for the service.
    EXPECT_EQ(fs::file_size(log_), 0u) << "flushing the stream moves nothing";

    // Keeps run() from returning when it has nothing left to do, so that the runner is still there
    // for the third line.
    boost::asio::io_service::work work(io);
    std::thread runner([&] { io.run(); });
    // The flush timer hands the block over within about half a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::file_size(log_) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lines_of(read_file(log_)).size(), 2u);

    log << "DIGEST three" << std::endl;
    log->close();
    EXPECT_EQ(lines_of(read_file(log_)).size(), 3u) << "close waits for the last block";
    // Stopping comes after close, because the block that close waits for is written by the runner
    // thread.
    io.stop();
    runner.join();
}

TEST_F(log_stream_test, long_lines_and_many_blocks_arrive_whole) {
    writer_thread writer;
    log_stream log(writer.io(), 0, 3, false);
    log->open(log_.string());
    const std::string big(600000, 'x');
    log << "CLOUD_OPERATIONS " << big << std::endl;
    for (int i = 0; i < 20000; ++i)
        log << "EXCLUDE line " << i << std::endl;
    log->close();
    // One long line and 20000 short ones are expected. The long one comes first, so short line i
    // is found at index i + 1.
    const auto lines = lines_of(read_file(log_));
    ASSERT_EQ(lines.size(), 20001u);
    EXPECT_EQ(lines[0].substr(17), "CLOUD_OPERATIONS " + big);
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(lines[i + 1].substr(17), "EXCLUDE line " + std::to_string(i));
}

// A line longer than a block must not be cut by lines that other threads end
// meanwhile, nor by the hand-overs between its pieces.
TEST_F(log_stream_test, long_lines_stay_whole_while_other_threads_log) {
    writer_thread writer;
    log_stream log(writer.io(), 0, 3, false);
    log->open(log_.string());
    // Sized from block_size, so that the line cannot fit into three blocks even if that constant
    // changes.
    const std::string big(3 * log_streambuf::block_size + 1000, 'L');
    const std::string small = "STATE short";
    constexpr int long_count = 8;
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t)
        others.emplace_back([&] {
            // The threads log until the long lines are done. The cap bounds the size of the file
            // when the long lines take a while.
            for (int i = 0; i < 200000 && !stop; ++i)
                log << small << std::endl;
        });
    for (int i = 0; i < long_count; ++i)
        log << big << std::endl;
    stop = true;
    for (auto& t : others)
        t.join();
    log->close();

    int long_seen = 0;
    for (const auto& l : lines_of(read_file(log_))) {
        // What follows the stamp must equal one of the two texts exactly, so a cut or mixed line
        // fails here. The count at the end shows that no long line was lost.
        ASSERT_TRUE(std::regex_search(l.substr(0, 17), prefix_re)) << l.substr(0, 40);
        if (l.compare(17, std::string::npos, big) == 0)
            ++long_seen;
        else
            ASSERT_EQ(l.compare(17, std::string::npos, small), 0) << l.substr(0, 40);
    }
    EXPECT_EQ(long_seen, long_count);
}

TEST_F(log_stream_test, threads_write_whole_separate_lines) {
    writer_thread writer;
    log_stream log(writer.io(), 0, 3, false);
    log->open(log_.string());
    constexpr int threads = 4, per_thread = 3000;
    std::vector<std::thread> workers;
    // The thread number is captured by value because the loop goes on changing t. Each line is
    // built by several << calls, and pieces from different threads must still not mix.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&log, t] {
            for (int i = 0; i < per_thread; ++i)
                log << "Zirra thread " << t << " line " << i << std::endl;
        });
    for (auto& w : workers)
        w.join();
    log->close();
    const auto lines = lines_of(read_file(log_));
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
    // Holds the next line number expected from each thread. Lines of different threads may
    // alternate freely, but a lost, repeated or swapped line breaks the count of its own thread.
    std::vector<int> next(threads, 0);
    // The thread number is matched as a single digit, so this pattern works for at most ten
    // threads.
    const std::regex line_re(R"(^\d{5}-\d{6}\.\d{3} Zirra thread (\d) line (\d+)$)");
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "each thread's lines keep their order";
    }
}

} // namespace
} // namespace velbox::util
