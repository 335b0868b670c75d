#include "core/util/dir_walker.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_as.h"

namespace velbox::util {
namespace {

namespace fs = boost::filesystem;

using test::nobody;
using test::run_as_nobody;

void write_text_file(const fs::path& p, const std::string& text = "x") {
    std::ofstream(p.string()) << text;
}

class walker_test : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vb_walker_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ / "root";
        fs::create_directory(root_);
    }
    void TearDown() override {
        // Restore permissions a case took away, so that everything can go.
        boost::system::error_code ec;
        for (fs::recursive_directory_iterator it(base_, ec), end; !ec && it != end;
             it.increment(ec))
            if (!fs::is_symlink(it->symlink_status()))
                ::chmod(it->path().c_str(), 0700);
        fs::remove_all(base_, ec);
    }

    struct call {
        std::string path;
        boost::system::error_code error;
    };

    // Walks root on a fresh service and returns every call, the final one included.
    std::vector<call> walk(const fs::path& root,
                           std::function<bool(const std::string&)> answer = nullptr) {
        boost::asio::io_service io;
        directory_walker_impl walker(io);
        std::vector<call> calls;
        walker.start(root, [&](const fs::path& p, const boost::system::error_code& ec) {
            calls.push_back({p.string(), ec});
            return answer ? answer(p.string()) : true;
        });
        EXPECT_TRUE(calls.empty()) << "entries are handed over on the service only";
        io.run();
        return calls;
    }

    std::vector<call> list(const fs::path& dir) {
        boost::asio::io_service io;
        directory_walker_impl walker(io);
        std::vector<call> calls;
        walker.list(dir, [&](const fs::path& p, const boost::system::error_code& ec) {
            calls.push_back({p.string(), ec});
        });
        io.run();
        return calls;
    }

    fs::path base_;
    fs::path root_;
};

// Depth-first with directories first: each entry's directory was seen before it and
// is the previous entry or one of that entry's ancestors; nothing is seen twice.
void expect_depth_first(const std::vector<std::string>& seen) {
    std::set<std::string> before;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(before.insert(seen[i]).second) << seen[i] << " seen twice";
        const fs::path parent = fs::path(seen[i]).parent_path();
        if (parent.empty())
            continue;
        EXPECT_TRUE(before.count(parent.string())) << seen[i] << " before its directory";
        bool on_chain = false;
        for (fs::path p = i ? fs::path(seen[i - 1]) : fs::path(); !p.empty(); p = p.parent_path())
            on_chain = on_chain || p == parent;
        EXPECT_TRUE(on_chain) << seen[i] << " is apart from its directory";
    }
}

TEST_F(walker_test, recursive_walk_reports_tree_depth_first_and_ends_once) {
    fs::create_directories(root_ / "a" / "y");
    write_text_file(root_ / "a" / "x");
    write_text_file(root_ / "a" / "y" / "z");
    write_text_file(root_ / "b");
    fs::create_directory(root_ / "empty");
    fs::create_directory(base_ / "outside");
    write_text_file(base_ / "outside" / "secret");
    fs::create_directory_symlink("a", root_ / "link_in");
    fs::create_directory_symlink(base_ / "outside", root_ / "link_out");

    const auto calls = walk(root_);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().path, "");
    std::vector<std::string> seen;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_FALSE(calls[i].error);
        EXPECT_NE(calls[i].path, "") << "only the last call has the empty path";
        seen.push_back(calls[i].path);
    }
    const std::set<std::string> expected{"a", "a/x",   "a/y",     "a/y/z",
                                         "b", "empty", "link_in", "link_out"};
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    expect_depth_first(seen);
}

TEST_F(walker_test, answer_no_skips_contents) {
    fs::create_directory(root_ / "a");
    write_text_file(root_ / "a" / "x");
    write_text_file(root_ / "b");
    const auto calls = walk(root_, [](const std::string& p) { return p != "a"; });
    std::set<std::string> seen;
    for (const auto& c : calls)
        seen.insert(c.path);
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b", ""}));
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(walker_test, unlistable_roots_give_only_the_final_call) {
    write_text_file(base_ / "file");
    const struct { fs::path root; } cases[] = {{base_ / "missing"}, {base_ / "file"}, {root_}};
    for (const auto& c : cases) {
        const auto calls = walk(c.root);
        ASSERT_EQ(calls.size(), 1u) << c.root;
        EXPECT_EQ(calls[0].path, "");
        EXPECT_FALSE(calls[0].error) << "the recursive walk records nothing";
    }
}

TEST_F(walker_test, flat_listing_gives_names_and_records_open_failure) {
    fs::create_directory(root_ / "d");
    write_text_file(root_ / "d" / "inner");
    write_text_file(root_ / "f");
    fs::create_symlink("nowhere", root_ / "dangling");
    auto calls = list(root_);
    ASSERT_EQ(calls.back().path, "");
    std::set<std::string> names;
    for (const auto& c : calls) {
        EXPECT_FALSE(c.error);
        names.insert(c.path);
    }
    EXPECT_EQ(names, (std::set<std::string>{"d", "f", "dangling", ""}));
    EXPECT_EQ(calls.size(), 4u);

    calls = list(base_ / "missing");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "");
    EXPECT_EQ(calls[0].error.value(), ENOENT);
}

// Run under the unprivileged uid: as root no permission check fails.
TEST_F(walker_test, permission_errors_as_unprivileged_user) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to the unprivileged uid needs root";
    ASSERT_EQ(::chown(base_.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(root_.c_str(), nobody, nobody), 0);
    const fs::path root = root_;
    const int result = run_as_nobody([root]() -> int {
        boost::system::error_code ec;
        fs::create_directory(root / "locked", ec);
        write_text_file(root / "locked" / "in");
        write_text_file(root / "z");
        if (::chmod((root / "locked").c_str(), 0) != 0)
            return 1;

        // A directory below the root that cannot be opened is reported, not entered.
        {
            boost::asio::io_service io;
            directory_walker_impl walker(io);
            std::vector<std::string> seen;
            walker.start(root, [&](const fs::path& p, const boost::system::error_code&) {
                seen.push_back(p.string());
                return true;
            });
            io.run();
            std::set<std::string> got(seen.begin(), seen.end());
            if (got != std::set<std::string>{"locked", "z", ""} || seen.size() != 3)
                return 2;
        }
        // A root without search permission: only the final call, with error 13.
        if (::chmod(root.c_str(), 0600) != 0)
            return 3;
        boost::asio::io_service io;
        directory_walker_impl walker(io);
        std::vector<std::pair<std::string, boost::system::error_code>> calls;
        walker.list(root, [&](const fs::path& p, const boost::system::error_code& e) {
            calls.emplace_back(p.string(), e);
        });
        io.run();
        ::chmod(root.c_str(), 0700);
        if (calls.size() != 1 || !calls[0].first.empty())
            return 4;
        if (calls[0].second != boost::system::error_code(EACCES, boost::system::generic_category()))
            return 5;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(walker_test, cancel_restart_and_destruction_end_walk_with_final_call) {
    for (int i = 0; i < 20; ++i)
        write_text_file(root_ / ("f" + std::to_string(i)));
    enum class how { cancel, restart, destroy };
    for (how h : {how::cancel, how::restart, how::destroy}) {
        boost::asio::io_service io;
        auto walker = std::make_unique<directory_walker_impl>(io);
        std::vector<std::string> first, second;
        walker->start(root_, [&](const fs::path& p, const boost::system::error_code&) {
            first.push_back(p.string());
            if (first.size() == 1) {
                if (h == how::cancel)
                    walker->cancel();
                else if (h == how::destroy)
                    walker.reset();
                else
                    walker->list(root_, [&](const fs::path& q, const boost::system::error_code&) {
                        second.push_back(q.string());
                    });
            }
            return true;
        });
        io.run();
        ASSERT_EQ(first.size(), 2u) << "the entry in hand, then the final call";
        EXPECT_NE(first[0], "");
        EXPECT_EQ(first[1], "");
        if (h == how::restart) {
            EXPECT_EQ(second.size(), 21u);
            EXPECT_EQ(second.back(), "");
        }
    }
}

TEST_F(walker_test, large_directory_is_walked_completely) {
    for (int d = 0; d < 20; ++d) {
        const fs::path dir = root_ / ("d" + std::to_string(d));
        fs::create_directory(dir);
        for (int f = 0; f < 100; ++f)
            write_text_file(dir / ("f" + std::to_string(f)));
    }
    const auto calls = walk(root_);
    EXPECT_EQ(calls.size(), 20u + 2000u + 1u);
    std::vector<std::string> seen;
    for (const auto& c : calls)
        if (!c.path.empty())
            seen.push_back(c.path);
    expect_depth_first(seen);
}

} // namespace
} // namespace velbox::util
