// The local listing task on real trees: a recursive root listing walks the
// whole tree with one task, leaves ignored directories out and makes the
// local index ready once; a vanished directory leaves the index.
#include "tests/core/core/sync/sync_fixture.h"

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;
using access = sync_test_access;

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
    int queued = 0;
    for (const auto& l : log())
        queued += l.find("<local directory listing of") != std::string::npos;
    EXPECT_EQ(queued, 1);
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

} // namespace
} // namespace velbox::core::detail::test
