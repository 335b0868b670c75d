// The pending-operation probe on the task clock: its stages while a mark
// stays, its end once the marks are gone, and the wait behind an accepted
// operation.
#include "tests/core/core/tasks/engine_fixture.h"

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;

class PendingProbe : public engine_fixture {
protected:
    PendingProbe() { core->set_log_location(logs.path(), ""); }

    trinity& index() { return core_test_access::index(*core); }
    // A pending task on "x", whose node holds the mark.
    std::string pending_on_x(const item_id& mark) {
        auto l = lock();
        indexes_ready();
        index().insert(util::path("x"), trinity_item());
        index().merge_state_flags("x", 3);
        index().add_alias_record(util::path("x"), mark, "");
        const std::string key = engine().queue_pending_task(util::path("x"), std::string(), mark);
        // As the marking of a pending path does: the listing gets 900 seconds
        // to show the change before the probe starts. Without it a scheduling
        // pass could start the probe at once, before the test's clock moves.
        engine().retry_task_after(key, seconds(900), false, 3);
        return key;
    }
    // A new pending task first waits 900 seconds for the listing to show it.
    void first_start() {
        pass();
        clock.advance(seconds(900));
        pass();
    }
    // Ends what the task waits for (the index request and the gate before
    // it); false when it waited for nothing.
    bool end_prerequisites(const std::string& key) {
        auto l = lock();
        std::vector<std::string> keys;
        for (const auto& t : engine().registry())
            if (engine().has_dependency_pair(key, t->key()))
                keys.push_back(t->key());
        for (const auto& k : keys)
            engine().end_task(k, 2, std::nullopt);
        return !keys.empty();
    }
    bool running(const std::string& key) {
        auto l = lock();
        return static_cast<bool>(find(key));
    }
    std::vector<std::string> log() { return velbox::test::log_lines(logs.path() + "/core.log"); }
    bool logged(const std::string& line) {
        return velbox::test::eventually([&] { return velbox::test::has_line(log(), line); });
    }
    bool has_pending_line() {
        for (const auto& l : log())
            if (l.rfind("PENDING", 0) == 0)
                return true;
        return false;
    }
    std::uint32_t flags_of_x() {
        auto l = lock();
        trinity::node* n = index().find(util::path("x"));
        return n == index().end() ? 0u : n->value.flags;
    }
    item_id mark(int kind) { return special_item_id(kind); }

    velbox::test::scratch_root logs;
};

TEST_F(PendingProbe, WithoutMarksItEndsAtOnce) {
    const std::string key = pending_on_x(mark(1));
    {
        auto l = lock();
        item_record::clear_aliases(index().find(util::path("x"))->value);
    }
    first_start();
    EXPECT_FALSE(running(key));
}

TEST_F(PendingProbe, WaitsThenAsksForTheIndexThenProbesThenGivesUp) {
    // Without a network the index request the probe waits for ends at once;
    // the PROPFIND waits for the network and is ended here.
    const std::string key = pending_on_x(mark(1));
    first_start();
    clock.advance(seconds(14));
    pass();
    EXPECT_FALSE(has_pending_line());
    EXPECT_TRUE(running(key));
    clock.advance(seconds(1));
    pass();
    ASSERT_TRUE(logged("PENDING \"x\" diff"));
    ASSERT_TRUE(logged("PENDING \"x\" probing"));
    EXPECT_TRUE(running(key));
    EXPECT_TRUE(end_prerequisites(key));
    pass();
    EXPECT_TRUE(velbox::test::eventually([&] { return !running(key); }));
    EXPECT_EQ(flags_of_x() & 3, 0u);
    // The given-up operation's marks are gone from the item.
    auto l = lock();
    trinity::node* n = index().find(util::path("x"));
    EXPECT_TRUE(n == index().end() || !n->value.has_aliases());
}

TEST_F(PendingProbe, AnAcceptedOperationWaitsForListingsAndNeverProbes) {
    const std::string key = pending_on_x(mark(2));
    first_start();
    for (int round = 0; round < 4; ++round) {
        {
            auto l = lock();
            auto t = find(key);
            ASSERT_TRUE(t) << round;
            EXPECT_EQ(t->deadline().first, clock.now() + seconds(900)) << round;
        }
        clock.advance(seconds(900));
        pass();
    }
    EXPECT_TRUE(running(key));
    EXPECT_FALSE(has_pending_line());
}

} // namespace
} // namespace velbox::core::detail::test
