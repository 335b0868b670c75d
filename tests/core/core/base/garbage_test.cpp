/*
 * Runs the core's garbage pass over a temporary sync root and checks what it deletes from the
 * ".sync" folder, what it leaves and what it logs. Each test builds a small tree, starts a pass
 * under the core mutex and waits with the mutex free, because the pass needs it too. Then it looks
 * at the disk and at the GARBAGE lines. The fixture sets the root, the status and the token first,
 * since the core does no such work without them.
 */
#include "tests/core/core/base/base_access.h"
#include "tests/core/core/base/core_fixture.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace velbox::core::detail::test {
namespace {

namespace fs = boost::filesystem;

// Compares whole lines, so a path that merely begins or ends like the expected one does not match.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class GarbageCollection : public core_fixture {
protected:
    // The log file lies beside ".sync" and not in it, so it neither becomes garbage nor keeps that
    // folder from being empty. mkdtemp() writes the final name into the template, which is why
    // that is an array.
    GarbageCollection() {
        char templ[] = "/tmp/velbox-gc-XXXXXX";
        dir = ::mkdtemp(templ);
        meta = dir + "/.sync";
        fs::create_directories(meta);
        core_test_access::root(*core) = dir;
        core_test_access::status(*core) = 1;
        core_test_access::token(*core) = "token";
        log_file = dir + "/core-test.log";
        core_test_access::log(*core).buffer().open(log_file);
    }
    ~GarbageCollection() override {
        boost::system::error_code ec;
        // The error code form is used because a destructor must not throw; a failed removal is
        // ignored.
        fs::remove_all(dir, ec);
    }
    void TearDown() override {
        // The root is cleared first, so that the core shuts down without a sync root.
        core_test_access::root(*core) = util::path();
        core_fixture::TearDown();
    }

    void make_file(const std::string& rel) {
        fs::create_directories(fs::path(meta + "/" + rel).parent_path());
        std::ofstream(meta + "/" + rel) << "x";
    }
    // Takes a full path. symlink_status() does not follow links, so a link counts as present even
    // when its target is gone.
    bool exists(const std::string& rel) {
        boost::system::error_code ec;
        return fs::exists(fs::symlink_status(fs::path(rel), ec));
    }
    // A pass shows either as a remover object or as an open asynchronous operation, so both must
    // be gone. Takes the core mutex; don't call it with the mutex held.
    bool pass_running() {
        auto l = lock();
        return core_test_access::garbage_collector(*core) != nullptr ||
               core->async_pending("collect-garbage");
    }
    // Runs one pass to its end.
    void collect() {
        {
            auto l = lock();
            // The lock ends with this block; held any longer, it would stop both the pass and the
            // polling below.
            core->collect_garbage();
        }
        // Up to 60000 sleeps of a millisecond, so a stuck pass fails the test after a minute or
        // somewhat more.
        for (int i = 0; i < 60000 && pass_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A failure here returns from this helper only; the test itself goes on with its own
        // checks.
        ASSERT_FALSE(pass_running());
    }
    // The GARBAGE lines written so far, without their time prefix.
    std::vector<std::string> garbage_lines() {
        {
            auto l = lock();
            // Flushing and closing bring the buffered lines to the disk. The file is read only
            // after it has been opened again, so opening must keep what is already there.
            core_test_access::log(*core).flush();
            core_test_access::log(*core).buffer().close();
            core_test_access::log(*core).buffer().open(log_file);
        }
        std::ifstream in(log_file);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find("GARBAGE");
            if (at != std::string::npos)
                out.push_back(line.substr(at));
        }
        return out;
    }

    std::string dir, meta, log_file;
};

// "TMP" matches in capitals too. The five lines are the heading, the two files, "TMP/sub" and
// "TMP" itself, and each directory comes after its content because only an empty one can be
// removed.
TEST_F(GarbageCollection, ATmpTreeGoesWholeChildrenFirst) {
    make_file("TMP/a");
    make_file("TMP/sub/b");
    make_file("~state2");
    make_file("other/tmp");
    collect();
    EXPECT_FALSE(exists(meta + "/TMP"));
    EXPECT_TRUE(exists(meta + "/~state2"));
    EXPECT_TRUE(exists(meta + "/other/tmp")); // only the first element counts
    const auto lines = garbage_lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "GARBAGE looking for obsolete files");
    EXPECT_EQ(lines.back(), "GARBAGE \"TMP\" tmp garbage to be removed");
    const auto at = [&](const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) - lines.begin();
    };
    EXPECT_LT(at("GARBAGE \"TMP/sub/b\" tmp garbage to be removed"),
              at("GARBAGE \"TMP/sub\" tmp garbage to be removed"));
    // The order of siblings is not fixed, so "TMP/a" need only come before the last line. A
    // missing line would give index 5 and fail.
    EXPECT_LT(at("GARBAGE \"TMP/a\" tmp garbage to be removed"), 4);
}

// A temporary name is a tilde and 26 more characters, in either case: ten digits and the letters a
// to p make 26 here. A suffix, a lost character, a final "w" or another first character each keep
// the file.
TEST_F(GarbageCollection, TemporaryNamesMatchExactly) {
    const std::string name = "~0123456789abcdefghijklmnop";
    ASSERT_EQ(name.size(), 27u);
    struct row {
        std::string name;
        bool removed;
    };
    const row rows[] = {
        {name, true},
        {"~0123456789ABCDEFGHIJKLMNOP", true},
        {name + ".tmp", false},
        {name.substr(0, 26), false},
        {"~0123456789abcdefghijklmnow", false},
        {"x" + name.substr(1), false},
    };
    for (const auto& r : rows)
        make_file(r.name);
    make_file("dir/" + name); // only top-level names count
    collect();
    for (const auto& r : rows)
        EXPECT_EQ(exists(meta + "/" + r.name), !r.removed) << r.name;
    EXPECT_TRUE(exists(meta + "/dir/" + name));
    const auto lines = garbage_lines();
    EXPECT_TRUE(has_line(lines, "GARBAGE \"" + name + "\" match by regex"));
    // The heading and one line for each of the two matching names.
    EXPECT_EQ(lines.size(), 3u);
}

// A matching name is not enough to delete a directory together with its content, unlike the tmp
// tree.
TEST_F(GarbageCollection, AMatchingDirectoryWithContentStays) {
    const std::string name = "~0123456789abcdefghijklmnop";
    make_file(name + "/kept");
    collect();
    EXPECT_TRUE(exists(meta + "/" + name + "/kept"));
    EXPECT_TRUE(exists(meta));
}

TEST_F(GarbageCollection, ATmpLinkGoesButItsTargetStays) {
    const std::string outside = dir + "/outside";
    fs::create_directories(outside + "/deep");
    std::ofstream(outside + "/deep/precious") << "keep me";
    fs::create_symlink(outside, meta + "/tmp");
    // Something must remain in ".sync"; otherwise the folder itself would go, as the next test
    // shows.
    make_file("~state2");
    collect();
    EXPECT_FALSE(exists(meta + "/tmp"));
    EXPECT_TRUE(exists(outside + "/deep/precious"));
    EXPECT_TRUE(has_line(garbage_lines(), "GARBAGE \"tmp\" tmp garbage to be removed"));
}

TEST_F(GarbageCollection, AFolderOfOnlyGarbageGoesItself) {
    make_file("tmp/x");
    collect();
    EXPECT_FALSE(exists(meta));
}

// Both calls are made under one lock, so the first pass can't finish before the second call, which
// must then do nothing. The single heading line proves it.
TEST_F(GarbageCollection, OnePassAtATime) {
    make_file("tmp/x");
    {
        // The pass's filter waits for the mutex held here.
        auto l = lock();
        core->collect_garbage();
        core->collect_garbage();
    }
    for (int i = 0; i < 60000 && pass_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto lines = garbage_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GARBAGE looking for obsolete files"), 1);
    EXPECT_FALSE(exists(meta + "/tmp"));
}

// Without a token not even the heading is logged, so the pass does not begin.
TEST_F(GarbageCollection, NothingWhileTheCoreCannotWork) {
    make_file("tmp/x");
    core_test_access::token(*core).clear();
    collect();
    EXPECT_TRUE(exists(meta + "/tmp/x"));
    EXPECT_TRUE(garbage_lines().empty());
}

} // namespace
} // namespace velbox::core::detail::test
