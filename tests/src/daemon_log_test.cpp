/*
 * Checks the daemon's log file through the text it leaves on disk. Each test sets the global path,
 * takes the shared instance, writes, and lets the last reference go, which adds the closing line;
 * only then is the file complete and its lines can be counted. Rotation, a folder that cannot be
 * made and several writers at once are covered the same way.
 */
#include "src/daemon_log.h"

#include "src/app_settings.h"

#include "leaf_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// A blank last line counts as an entry, but the newline that ends the text adds none: "a\n\n"
// gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class DaemonLog : public test::scratch_home {
protected:
    void SetUp() override {
        scratch_home::SetUp();
        path_ = home() + "/sync/.sync/cli.log";
        daemon_log_path = path_;
    }
    std::string path_;
};

TEST_F(DaemonLog, LinesCarryThePidTheTimeAndTheText) {
    {
        auto log = daemon_log::instance();
        // While one reference lives, a second call returns the same object, so no second start
        // line is written.
        EXPECT_EQ(daemon_log::instance().get(), log.get());
        log->write_line("Core set status: idle");
        log->reopen();
    }
    const auto lines = lines_of(slurp(path_));
    // Start, the text, restart, stop, and the empty line that closes a cycle.
    ASSERT_EQ(lines.size(), 5u);
    const std::string head = "\\[" + std::to_string(::getpid()) +
                             "\\] \\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - ";
    // The dots of the version are escaped, or each would match any character.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "Start log \\(" +
                                                      std::regex_replace(client_version,
                                                                         std::regex("\\."), "\\.") +
                                                      "\\)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "Core set status: idle")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + "Restart log")));
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(head + "Stop log")));
    EXPECT_EQ(lines[4], "");
    // A later instance starts a new cycle in the same file.
    daemon_log::instance()->write_line("again");
    const auto after = lines_of(slurp(path_));
    // The five lines from before plus start, "again", stop and the empty line make nine.
    ASSERT_EQ(after.size(), 9u);
    EXPECT_NE(after[5].find(" - Start log ("), std::string::npos);
    EXPECT_NE(after[6].find(" - again"), std::string::npos);
}

TEST_F(DaemonLog, RotatesOnlyAboveOneMebibyte) {
    // A file of exactly the limit is not rotated. This first instance adds its own lines to it and
    // so takes it above the limit, which makes the second instance below rotate it.
    spit(path_, std::string(daemon_log::rotate_size, 'a'));
    daemon_log::instance();
    EXPECT_FALSE(fs::exists(path_ + ".old"));
    EXPECT_GT(fs::file_size(path_), daemon_log::rotate_size);
    spit(path_ + ".old", "older");
    daemon_log::instance();
    // The earlier ".old" file held five bytes; its size now shows that the rotated log replaced
    // it.
    EXPECT_GT(fs::file_size(path_ + ".old"), daemon_log::rotate_size);
    EXPECT_EQ(lines_of(slurp(path_)).size(), 3u); // start, stop, empty line
}

TEST_F(DaemonLog, AnUnwritableFolderMakesItSilent) {
    // With a plain file in the folder's place, the log's folder cannot be created. The calls below
    // must then do nothing, since an exception from any of them would fail the test.
    spit(home() + "/sync", "a file where the folder should be");
    auto log = daemon_log::instance();
    log->write_line("dropped");
    log->reopen();
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(DaemonLog, ThreadsNeverInterleaveWithinALine) {
    {
        auto log = daemon_log::instance();
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i)
                    log->write_line("writer " + std::to_string(t) + " line " + std::to_string(i));
            });
        for (auto& w : writers)
            w.join();
    }
    const auto lines = lines_of(slurp(path_));
    // Four writers with 200 lines each make 800, and start, stop and the empty line bring it to
    // 803.
    ASSERT_EQ(lines.size(), 803u);
    // Runs from 1 to 800, leaving out the start line in front and the stop and empty lines at the
    // end.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i)
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(" - writer \\d line \\d+$"))) << lines[i];
}

} // namespace
} // namespace velbox
