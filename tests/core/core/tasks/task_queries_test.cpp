#include "tests/core/core/tasks/engine_fixture.h"

namespace velbox::core::detail::test {
namespace {

TEST(TaskSpread, RandomBetweenStaysInItsRange) {
    EXPECT_EQ(random_up_to(0), 0u);
    for (int i = 0; i < 1000; ++i) {
        const auto v = random_between(5000000, 10000000);
        EXPECT_GE(v, 5000000u);
        EXPECT_LE(v, 10000000u);
    }
    // Values from 2^63 up convert without overflow.
    EXPECT_GE(random_between(std::numeric_limits<std::int64_t>::max(),
                             std::numeric_limits<std::int64_t>::max()),
              std::uint64_t(1) << 62);
}

class TaskQueries : public engine_fixture {};

TEST_F(TaskQueries, IndexTestsWithoutItems) {
    auto l = lock();
    auto& index = core_test_access::index(*core);
    index.add_alias_record("a/f", item_id(), "");
    EXPECT_FALSE(engine().ancestor_status_test("top"));
    EXPECT_FALSE(engine().ancestor_has_share_flags("a/f"));
    EXPECT_FALSE(engine().subtree_has_remote_item("a"));
    EXPECT_FALSE(engine().subtree_has_remote_item("missing"));
    int out = 7;
    EXPECT_FALSE(engine().subtree_local_items_empty("missing", out));
    EXPECT_EQ(out, 7);
    // An item without the listed bit never counts as unchanged.
    EXPECT_FALSE(engine().local_file_unchanged("a/f"));
}

TEST_F(TaskQueries, ShortcutsQueueTheirTaskOnce) {
    auto l = lock();
    const auto del = engine().queue_local_delete_task("x", 1);
    EXPECT_EQ(del, make_task_key(tag_of(task_type::local_delete_task), "x"));
    EXPECT_EQ(engine().queue_local_delete_task("x", 1), del);
    EXPECT_EQ(task_as<local_delete_task>(find(del))->flags, 1u);
    const auto propfind = engine().queue_noop_propfind("y");
    EXPECT_EQ(find(propfind)->type_tag(), tag_of(task_type::propfind_task));
    EXPECT_EQ(engine().task_registry_size(), 2u);
    // Started, the delete would read the folder's tag on a pool thread while
    // the core shuts down; the test is over, so both leave the queue.
    engine().abort_queued_tasks(true);
}

// The error status line names the error's text, and the path when there is one.
TEST_F(TaskQueries, StatusLinesOfTheErrorState) {
    velbox::test::scratch_root logs;
    core->set_log_location(logs.path(), "");
    core_test_access::error_code(*core) = 6;
    core_test_access::set_engine_state(*core, 5);
    core_test_access::set_engine_state(*core, 1);
    core_test_access::error_code(*core) = 6;
    core_test_access::error_path(*core) = util::path("docs/a.txt");
    core_test_access::set_engine_state(*core, 5);
    core_test_access::set_engine_state(*core, 4);
    EXPECT_TRUE(velbox::test::eventually([&] {
        const auto lines = velbox::test::log_lines(logs.path() + "/core.log");
        return velbox::test::has_line(lines, "Core ERROR \a (\"Server failure\")") &&
               velbox::test::has_line(lines,
                                      "Core ERROR \a (\"Server failure\") at \"docs/a.txt\"") &&
               velbox::test::has_line(lines, "Core PAUSED");
    })) << velbox::test::read_file(logs.path() + "/core.log");
}

} // namespace
} // namespace velbox::core::detail::test
