#include "core/util/dir_remover.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "support/run_as.h"

#include "core/util/thread_pool.h"

namespace velbox::util {
namespace {

namespace fs = boost::filesystem;
using boost::system::error_code;

using test::nobody;
using test::run_as_nobody;

void make_file(const fs::path& p) {
    std::ofstream(p.string()) << "x";
}

// What one removal reported, filled from the pool's threads.
struct record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, error_code>> offers;
    std::vector<error_code> completions;

    void offer(const error_code& ec, const fs::path& p) {
        std::lock_guard<std::mutex> lock(mutex);
        offers.emplace_back(p.string(), ec);
        changed.notify_all();
    }
    void complete(const error_code& ec) {
        std::lock_guard<std::mutex> lock(mutex);
        completions.push_back(ec);
        changed.notify_all();
    }
    bool wait(const std::function<bool()>& what) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), what);
    }
};

class remover_test : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = test::make_scratch_dir("vb_remover_");
        ASSERT_FALSE(base_.empty());
        root_ = base_ / "root";
        fs::create_directories(root_ / "a");
        make_file(root_ / "a" / "x");
        make_file(root_ / "b");
    }
    void TearDown() override { test::remove_scratch_dir(base_); }

    // Starts a removal on the pool; the callback answers with `answer`.
    void remove(directory_remover_impl& remover, record& r, const fs::path& root,
                std::function<bool(const error_code&, const fs::path&)> answer = nullptr) {
        remover.remove(
            root, [&r](const error_code& ec) { r.complete(ec); },
            [&r, answer](const error_code& ec, const fs::path& p) {
                r.offer(ec, p);
                return answer ? answer(ec, p) : !ec;
            });
    }

    // Waits for the completion and then lets the pool drain, so that a second
    // completion would have been seen.
    void finish(record& r) {
        ASSERT_TRUE(r.wait([&] { return !r.completions.empty(); }));
        for (int i = 0; i < 3; ++i) {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            pool_.get_io_service().post([&] {
                std::lock_guard<std::mutex> lock(m);
                done = true;
                cv.notify_all();
            });
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
        }
    }

    std::vector<std::string> offered(record& r) {
        std::vector<std::string> v;
        for (const auto& o : r.offers)
            v.push_back(o.first);
        return v;
    }

    thread_pool pool_;
    fs::path base_;
    fs::path root_;
};

TEST_F(remover_test, removes_children_before_parents_and_root_last) {
    fs::create_directory(base_ / "outside");
    make_file(base_ / "outside" / "keep");
    fs::create_directory_symlink(base_ / "outside", root_ / "a" / "link");
    auto remover = make_pool_io_object<directory_remover_impl, 1>(pool_);
    record r;
    remove(*remover, r, root_);
    finish(r);
    ASSERT_EQ(r.completions.size(), 1u);
    EXPECT_FALSE(r.completions[0]);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
    EXPECT_TRUE(fs::exists(base_ / "outside" / "keep")) << "a link is removed, not followed";

    const auto seen = offered(r);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"a/x", "a/link", "a", "b"}));
    EXPECT_EQ(seen.size(), 4u);
    for (const auto& o : r.offers)
        EXPECT_FALSE(o.second);
    // 'a' comes right after its last child, with 'b' before or after the whole of 'a'.
    auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s); };
    EXPECT_LT(pos("a/x"), pos("a"));
    EXPECT_LT(pos("a/link"), pos("a"));
    EXPECT_TRUE((pos("b") < pos("a/x") && pos("b") < pos("a/link")) || pos("b") > pos("a"));
}

TEST_F(remover_test, kept_entry_fails_its_directory_and_keeps_root) {
    auto remover = make_pool_io_object<directory_remover_impl, 1>(pool_);
    record r;
    remove(*remover, r, root_,
           [](const error_code& ec, const fs::path& p) { return !ec && p != "a/x"; });
    finish(r);
    ASSERT_EQ(r.completions.size(), 1u);
    EXPECT_EQ(r.completions[0], boost::system::errc::directory_not_empty);
    std::vector<std::pair<std::string, error_code>> a_offers;
    for (const auto& o : r.offers)
        if (o.first == "a")
            a_offers.push_back(o);
    ASSERT_EQ(a_offers.size(), 2u);
    EXPECT_FALSE(a_offers[0].second);
    EXPECT_EQ(a_offers[1].second, boost::system::errc::directory_not_empty);
    EXPECT_TRUE(fs::exists(root_ / "a" / "x"));
    EXPECT_FALSE(fs::exists(root_ / "b")) << "entries after the failure are still removed";
    EXPECT_TRUE(fs::exists(root_));
}

TEST_F(remover_test, roots_that_are_missing_files_or_links) {
    make_file(base_ / "file");
    fs::create_directory_symlink(root_, base_ / "link");
    const struct {
        fs::path root;
        size_t offers;
    } cases[] = {{base_ / "missing", 0}, {base_ / "file", 0}, {base_ / "link", 0}};
    for (const auto& c : cases) {
        auto remover = make_pool_io_object<directory_remover_impl, 1>(pool_);
        record r;
        remove(*remover, r, c.root);
        finish(r);
        ASSERT_EQ(r.completions.size(), 1u) << c.root;
        EXPECT_FALSE(r.completions[0]) << c.root;
        EXPECT_EQ(r.offers.size(), c.offers) << c.root;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.root))) << c.root;
    }
    EXPECT_TRUE(fs::exists(root_ / "a" / "x")) << "removing a link leaves its target alone";
}

TEST_F(remover_test, entry_deleted_by_someone_else_is_no_error) {
    for (int i = 0; i < 10; ++i)
        make_file(root_ / ("f" + std::to_string(i)));
    auto remover = make_pool_io_object<directory_remover_impl, 1>(pool_);
    record r;
    const fs::path root = root_;
    // At the first offer, everything else vanishes; the walk may still report it.
    remove(*remover, r, root_,
           [root, first = true](const error_code& ec, const fs::path& p) mutable {
               if (first) {
                   first = false;
                   for (int i = 0; i < 10; ++i)
                       if (p != "f" + std::to_string(i))
                           fs::remove(root / ("f" + std::to_string(i)));
                   fs::remove(root / "b");
               }
               return !ec;
           });
    finish(r);
    ASSERT_EQ(r.completions.size(), 1u);
    EXPECT_FALSE(r.completions[0]);
    for (const auto& o : r.offers)
        EXPECT_FALSE(o.second) << o.first;
    EXPECT_FALSE(fs::exists(root_));
}

// The callback blocks on its first offer until the test has dropped the task.
TEST_F(remover_test, dropping_the_task_completes_once_with_cancel) {
    fs::create_directory(base_ / "second");
    make_file(base_ / "second" / "f");
    enum class how { reset, second_remove, destroy };
    // Only a chain: its first offer comes with two more directories pending.
    const fs::path deep = base_ / "deep";
    for (how h : {how::reset, how::second_remove, how::destroy}) {
        fs::create_directories(deep / "a" / "b");
        make_file(deep / "a" / "b" / "c");
        auto remover = make_pool_io_object<directory_remover_impl, 1>(pool_);
        record r, r2;
        std::mutex gate_mutex;
        std::condition_variable gate_cv;
        bool in_callback = false, released = false;
        remove(*remover, r, deep, [&](const error_code&, const fs::path&) {
            std::unique_lock<std::mutex> lock(gate_mutex);
            in_callback = true;
            gate_cv.notify_all();
            gate_cv.wait(lock, [&] { return released; });
            return true;
        });
        {
            std::unique_lock<std::mutex> lock(gate_mutex);
            ASSERT_TRUE(
                gate_cv.wait_for(lock, std::chrono::seconds(60), [&] { return in_callback; }));
        }
        if (h == how::reset)
            remover->reset_task();
        else if (h == how::second_remove)
            remove(*remover, r2, base_ / "second");
        else
            remover.reset();
        {
            std::lock_guard<std::mutex> lock(gate_mutex);
            released = true;
            gate_cv.notify_all();
        }
        finish(r);
        ASSERT_EQ(r.completions.size(), 1u);
        EXPECT_EQ(r.completions[0], boost::asio::error::operation_aborted);
        EXPECT_EQ(r.completions[0].category(), boost::system::system_category());
        EXPECT_EQ(r.offers.size(), 1u) << "no entry is offered after the drop";
        EXPECT_TRUE(fs::exists(deep / "a" / "b"))
            << "pending directories of a cancelled removal stay";
        if (h == how::second_remove) {
            finish(r2);
            ASSERT_EQ(r2.completions.size(), 1u);
            EXPECT_FALSE(r2.completions[0]);
            EXPECT_FALSE(fs::exists(base_ / "second"));
        }
    }
}

// Run under the unprivileged uid: as root every removal succeeds.
TEST_F(remover_test, failed_removal_goes_to_callback_and_result) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to the unprivileged uid needs root";
    fs::path tree = base_ / "tree";
    ASSERT_EQ(::chown(base_.c_str(), nobody, nobody), 0);
    const int result = run_as_nobody([tree]() -> int {
        fs::create_directories(tree / "ro");
        make_file(tree / "ro" / "f");
        make_file(tree / "z");
        if (::chmod((tree / "ro").c_str(), 0500) != 0)
            return 1;
        boost::asio::io_service io;
        directory_remover_impl remover(io);
        std::vector<std::pair<std::string, error_code>> offers;
        std::vector<error_code> completions;
        remover.remove(
            tree, [&](const error_code& ec) { completions.push_back(ec); },
            [&](const error_code& ec, const fs::path& p) {
                offers.emplace_back(p.string(), ec);
                return !ec;
            });
        io.run();
        ::chmod((tree / "ro").c_str(), 0700);
        if (completions.size() != 1)
            return 2;
        if (completions[0] != boost::system::errc::permission_denied)
            return 3;
        int failures_seen = 0;
        for (const auto& o : offers)
            if (o.first == "ro/f" && o.second == boost::system::errc::permission_denied)
                ++failures_seen;
        if (failures_seen != 1)
            return 4;
        if (!fs::exists(tree) || !fs::exists(tree / "ro" / "f") || fs::exists(tree / "z"))
            return 5;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

} // namespace
} // namespace velbox::util
