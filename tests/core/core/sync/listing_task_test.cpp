// The local listing task on real trees: a recursive root listing walks the
// whole tree with one task, leaves ignored directories out and makes the
// local index ready once; a vanished directory leaves the index.
#include "tests/core/core/sync/sync_fixture.h"

#include "support/run_as.h"

#include <sys/stat.h>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;
using access = sync_test_access;
using velbox::test::eventually;
using velbox::test::has_line;
using velbox::test::read_file;

class ListingTask : public sync_fixture {
protected:
    bool has_local(const std::string& p) {
        return locked([&](core_impl& c) {
            auto& index = access::index(c);
            auto* n = index.find(util::path(p));
            return n != index.end() && n->value.has_local();
        });
    }
    void start_from_empty_state() {
        locked([](core_impl& c) {
            access::read_state(c, 1);
            return 0;
        });
    }
    bool ready() {
        return locked([](core_impl& c) { return access::local_ready(c); });
    }
};

TEST_F(ListingTask, TheFirstRootListingWalksTheTreeAndMakesTheIndexReady) {
    for (const char* d : {"alpha", "alpha/beta", "gamma", "skip", "skip/inner"})
        fs::create_directory(at(d));
    std::ofstream(at("alpha/beta/f")) << "x";
    std::ofstream(at("top")) << "y";
    core->set_ignore_pattern("skip/");
    start_from_empty_state();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    for (const char* p : {"alpha", "alpha/beta", "alpha/beta/f", "gamma", "top"})
        EXPECT_TRUE(has_local(p)) << p;
    EXPECT_FALSE(has_local("skip"));
    EXPECT_FALSE(has_local("skip/inner"));
    // One task listed the whole tree and is gone.
    EXPECT_TRUE(eventually([&] {
        return locked([](core_impl& c) {
            auto& r = access::engine(c).registry().get<task_index::by_type>();
            return r.count(tag_of(task_type::trinity_listing_task)) == 0;
        });
    }));
}

// A listed file whose size differs from its entry among the uploads refused
// for lack of space: the entry takes the listed size. A shrink among the
// user's own refusals retries what fits into the available bytes, one among
// the owner's re-examines those, each once per listing; a path found among the
// user's refusals is not looked up among the owner's.
TEST_F(ListingTask, ListedSizesUpdateTheUploadsWaitingForSpace) {
    std::ofstream(at("shrunk")) << "abc";
    std::ofstream(at("grown")) << "abcdef";
    std::ofstream(at("same")) << "ab";
    std::ofstream(at("theirs")) << "a";
    std::ofstream(at("other")) << "abcd";
    locked([](core_impl& c) {
        auto& own = access::overquota(c, false);
        auto& owner = access::overquota(c, true);
        own.add(util::path("shrunk"), 100);
        own.add(util::path("shrunk2"), 100);
        own.add(util::path("grown"), 2);
        own.add(util::path("same"), 2);
        owner.add(util::path("same"), 50);
        owner.add(util::path("theirs"), 9);
        access::quota(c)[1] = 5;
        return 0;
    });
    start_from_empty_state();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    locked([](core_impl& c) {
        auto& own = access::overquota(c, false);
        auto& owner = access::overquota(c, true);
        // The shrink retried what fits into the 5 bytes available, the
        // shrunk file at its listed size among them.
        EXPECT_FALSE(own.size_of(util::path("shrunk")));
        EXPECT_FALSE(own.size_of(util::path("same")));
        EXPECT_EQ(own.size_of(util::path("shrunk2")), 100u);
        EXPECT_EQ(own.size_of(util::path("grown")), 6u);
        EXPECT_FALSE(own.size_of(util::path("other")));
        EXPECT_EQ(owner.size_of(util::path("same")), 50u);
        // The owner's refusals were re-examined once: the smallest, which
        // shrank, is tried again and leaves the registry.
        EXPECT_FALSE(owner.size_of(util::path("theirs")));
        EXPECT_EQ(static_cast<webdav_side&>(c).special_request_path(), util::path("theirs"));
        return 0;
    });
}

// A listing that starts takes over the other listing tasks of its path, a
// non-recursive one only those that are not recursive either; whatever
// waited for a task taken over waits for the one that took it.
TEST_F(ListingTask, AStartingListingTakesOverTheOthersOfItsPath) {
    struct row {
        bool starter_recursive, other_recursive, taken_over;
    } rows[] = {
        {true, false, true},
        {true, true, true},
        {false, false, true},
        {false, true, false},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(i);
        const std::string dir = "d" + std::to_string(i++);
        fs::create_directory(at(dir));
        locked([&](core_impl& c) {
            auto& e = access::engine(c);
            const std::string other = access::queue_listing(c, dir, r.other_recursive, seconds(30));
            const std::string dep = make_task_key(tag_of(task_type::trinity_reduce_task), dir);
            e.queue_task(std::make_shared<trinity_reduce_task>([](const std::string&) {}, dep,
                                                               util::path(dir), 1u));
            e.add_dependency(dep, other);
            const std::string starter =
                make_task_key(tag_of(task_type::trinity_listing_task), "starter " + dir);
            e.queue_task(std::make_shared<trinity_listing_task>(
                [](const std::string&) {}, starter, util::path(dir), r.starter_recursive, false));
            access::run_listing(c, starter);
            EXPECT_EQ(e.find_task(other) == nullptr, r.taken_over);
            EXPECT_EQ(e.has_dependency_pair(dep, starter), r.taken_over);
            EXPECT_EQ(e.has_dependency_pair(dep, other), !r.taken_over);
            return 0;
        });
    }
}

TEST_F(ListingTask, AVanishedDirectoryLeavesTheIndex) {
    fs::create_directory(at("d"));
    start_from_empty_state();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    ASSERT_TRUE(has_local("d"));
    fs::remove(at("d"));
    locked([](core_impl& c) {
        access::queue_listing(c, "d", false, seconds(0));
        return 0;
    });
    EXPECT_TRUE(eventually([&] { return !has_local("d"); }));
}

// "ext" links to a directory outside the root (a drive) and is synced as that directory.
// When the drive goes away, a listing below the link finds nothing: the link is marked as
// a broken link and nothing leaves the index, so nothing is removed on the server.
TEST_F(ListingTask, AListingBelowALinkWhoseTargetIsGoneRemovesNothing) {
    velbox::test::scratch_root drive;
    const std::string target = drive.path() + "/mount";
    fs::create_directories(target + "/sub");
    std::ofstream(target + "/sub/f") << "x";
    fs::create_directory_symlink(target, at("ext"));
    start_from_empty_state();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    ASSERT_TRUE(has_local("ext/sub/f"));
    fs::remove_all(target);
    for (const char* d : {"ext/sub", "ext"}) {
        locked([d](core_impl& c) {
            access::queue_listing(c, d, false, seconds(0));
            return 0;
        });
        ASSERT_TRUE(eventually([&] {
            return locked([](core_impl& c) {
                auto& r = access::engine(c).registry().get<task_index::by_type>();
                return r.count(tag_of(task_type::trinity_listing_task)) == 0;
            });
        }));
        for (const char* p : {"ext", "ext/sub", "ext/sub/f"})
            EXPECT_TRUE(has_local(p)) << d << " " << p;
        EXPECT_EQ(locked([](core_impl& c) {
                      auto& index = access::index(c);
                      return index.find(util::path("ext"))->value.status_code();
                  }),
                  19u)
            << d;
    }
    EXPECT_TRUE(wait_line("\"ext\" broken link"));
}

TEST_F(ListingTask, AListingOfAnExcludedOrIgnoredPathNeverReachesTheIndex) {
    fs::create_directory(at("d"));
    start_from_empty_state();
    ASSERT_TRUE(eventually([&] { return ready(); }));
    fs::create_directory(at("d/new.tmp"));
    core->set_ignore_pattern(".*\\.tmp/");
    locked([](core_impl& c) {
        access::queue_listing(c, "d", true, seconds(0));
        return 0;
    });
    ASSERT_TRUE(eventually([&] {
        return locked([](core_impl& c) {
            auto& r = access::engine(c).registry().get<task_index::by_type>();
            return r.count(tag_of(task_type::trinity_listing_task)) == 0;
        });
    }));
    EXPECT_FALSE(has_local("d/new.tmp"));
}

// The listing runs in a fresh process of this test as an unprivileged user,
// so that the permission error is real even when the suite runs as root.
TEST_F(ListingTask, AnUnreadableDirectoryIsAnItemErrorAndStays) {
    if (const char* tree = std::getenv("VELBOX_LISTING_TREE")) {
        core_test_access::root(*core) = tree;
        start_from_empty_state();
        ASSERT_TRUE(eventually([&] { return ready(); }));
        EXPECT_TRUE(has_local("open/f"));
        EXPECT_TRUE(has_local("zlocked"));
        EXPECT_TRUE(eventually([&] {
            return locked([](core_impl& c) { return core_test_access::error_code(c); }) == 22;
        }));
        return;
    }
    ::chmod(root_.path().c_str(), 0777);
    fs::create_directory(at("open"));
    std::ofstream(at("open/f")) << "x";
    fs::create_directory(at("zlocked"));
    for (const char* p : {"", "/.sync", "/open", "/open/f", "/zlocked"})
        ASSERT_EQ(::chown((root_.path() + p).c_str(), velbox::test::nobody, velbox::test::nobody),
                  0);
    ::chmod(at("zlocked").c_str(), 0);
    ::chmod(logs_.path().c_str(), 0777);
    const int result = velbox::test::rerun_as_nobody({"VELBOX_LISTING_TREE=" + root_.path()});
    ::chmod(at("zlocked").c_str(), 0755);
    EXPECT_EQ(result, 0);
}

} // namespace
} // namespace velbox::core::detail::test
