#include <gtest/gtest.h>

#include "core/core/trinity_item.h"
#include "core/core/trinity_test_util.h"
#include "core/core/trinity_tree.h"

namespace velbox::core {
namespace {

using namespace testing;

stable_item stable_of(const local_item& l, const remote_item& r) {
    return stable_from_local_remote(l, r);
}

TEST(TrinityItem, LocalMarkerComparesStatusOnly) {
    local_item l = local_file(7, "abc");
    trinity_item it(stable_of(l, remote_file("r", "abc")), true);
    it.local.make_redundant();
    // Same status, other hashes: still no change while the side is the marker.
    local_item other = l;
    other.hashes.reset(new content_hashes{md5_of("x"), sha_of("x")});
    EXPECT_FALSE(it.set_local(other));
    EXPECT_TRUE(it.local.redundant());
    local_item changed = local_file(7, "abc", 2000);
    EXPECT_TRUE(it.set_local(changed));
    ASSERT_TRUE(it.local.record());
    EXPECT_EQ(it.local.record()->status.mtime, 2000);
}

TEST(TrinityItem, RemoteVersionOnlyTakenOverInPlace) {
    trinity_item it(remote_file("r", "abc", "v1"));
    EXPECT_FALSE(it.set_remote(remote_file("r", "abc", "v2")));
    EXPECT_EQ(it.remote.record()->identity.version, "v2");

    // The same through the marker: the stable identity takes the version.
    trinity_item red(stable_of(local_file(1, "abc"), remote_file("r", "abc", "v1")), true);
    EXPECT_FALSE(red.set_remote(remote_file("r", "abc", "v3")));
    EXPECT_TRUE(red.remote.redundant());
    EXPECT_EQ(red.stable.record()->identity.version, "v3");
    EXPECT_TRUE(red.set_remote(remote_file("r", "abcd", "v4")));
    EXPECT_FALSE(red.remote.redundant());
}

TEST(TrinityItem, SetStableMaterialisesOldStateForMarkers) {
    local_item old_local = local_file(1, "old");
    trinity_item it(stable_of(old_local, remote_file("r", "old")), true);
    it.local.make_redundant();
    stable_item fresh = stable_of(local_file(1, "new", 5000), remote_file("r", "new"));
    EXPECT_TRUE(it.set_stable(fresh));
    ASSERT_TRUE(it.local.record());
    EXPECT_EQ(it.local.record()->hashes->sha256_, sha_of("old"));
    ASSERT_TRUE(it.remote.record());
    EXPECT_EQ(it.remote.record()->hashes->sha256_, sha_of("old"));
    EXPECT_EQ(it.stable.record()->hashes->sha256_, sha_of("new"));
    EXPECT_FALSE(it.set_stable(fresh));
}

TEST(TrinityItem, CopyDropsAliasesKeepsCounts) {
    trinity_item it(remote_file("r", "x"));
    item_record::add_alias_entry(it, content_item_id(sha_of("x")), "v1");
    item_record::add_failed(it, 1);
    item_record::set_status_code(it, 7);
    trinity_item copy(it);
    ASSERT_TRUE(copy.record);
    EXPECT_TRUE(copy.record->aliases.empty());
    EXPECT_EQ(copy.record->failed, 1u);
    EXPECT_EQ(copy.record->status_code, 7u);
    EXPECT_EQ(copy.alias_map, nullptr);
    trinity_item plain;
    EXPECT_FALSE(plain.detach_stable());
}

TEST(TrinityItem, AliasEntriesPopThroughMatch) {
    trinity_item it;
    item_record::add_alias_entry(it, content_item_id(sha_of("a")), "1");
    item_record::add_alias_entry(it, content_item_id(sha_of("a")), "1"); // same id: one entry
    item_record::add_alias_entry(it, collection_item_id(), "2");
    item_record::add_alias_entry(it, removal_item_id(), "3");
    ASSERT_EQ(it.record->aliases.size(), 3u);
    EXPECT_TRUE(item_record::pop_alias_entries(it, collection_item_id()));
    ASSERT_EQ(it.record->aliases.size(), 1u);
    EXPECT_FALSE(item_record::pop_alias_entries(it, any_outcome_item_id()));
    EXPECT_FALSE(item_id_side_flag(it.record.get())); // zero id
    EXPECT_TRUE(item_record::pop_alias_entries(it, removal_item_id()));
    EXPECT_FALSE(it.record); // empty record is dropped
    item_record::add_incompleted(it, -1);
    EXPECT_FALSE(it.record); // counts never go below zero and create nothing
}

TEST(TrinityItem, ItemIdSideFlag) {
    trinity_item it;
    item_record::add_alias_entry(it, move_item_id(md5_of("x"), true), "1");
    EXPECT_TRUE(item_id_side_flag(it.record.get()));
    item_record::add_alias_entry(it, move_item_id(md5_of("x"), false), "1");
    EXPECT_FALSE(item_id_side_flag(it.record.get()));
}

struct tree_fixture : ::testing::Test {
    using tree = trinity_tree<int>;
    tree t;
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (auto* n = t.begin(); n != t.end(); n = n->next)
            out.push_back(tree::full_path(n));
        return out;
    }
};

TEST_F(tree_fixture, PreOrderAndCounts) {
    t.insert(t.root(), path("a"), 1);
    t.insert(t.root(), path("b"), 2);
    t.insert(t.root(), path("a/x"), 3);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "a/x", "b"}));
    t.insert(t.root(), path("a/w"), 4);
    t.insert(t.root(), path("a/y"), 5);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "a/w", "a/x", "a/y", "b"}));
    EXPECT_EQ(t.size(), 5u);
    auto [none, ok] = t.insert(t.root(), path("x/y"), 6);
    EXPECT_EQ(none, t.end());
    EXPECT_FALSE(ok);
    EXPECT_EQ(t.size(), 5u);
    // Siblings follow the path order: "A" before "a".
    t.insert(t.root(), path("A"), 7);
    EXPECT_EQ(order().front(), "A");
    // Going backwards visits the same nodes.
    std::size_t back = 0;
    for (auto* n = t.root()->prev; n != t.end(); n = n->prev)
        ++back;
    EXPECT_EQ(back, t.size());
}

TEST_F(tree_fixture, EraseReturnsSuccessorAndFreesChildren) {
    t.insert(t.root(), path("a"), 1);
    t.insert(t.root(), path("a/x"), 2);
    t.insert(t.root(), path("b"), 3);
    auto* a = t.find(path("a"));
    auto* x = t.find(path("a/x"));
    EXPECT_EQ(tree::full_path(t.erase(x)), "b");
    EXPECT_EQ(a->children_, nullptr);
    EXPECT_EQ(a->count, 1u);
    EXPECT_EQ(t.find(path("a/x")), t.end());
    EXPECT_EQ(t.erase_sibling(a), t.find(path("b")));
    EXPECT_EQ(t.erase(t.root()), t.end());
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find(path("b/")), t.end());
}

TEST_F(tree_fixture, MoveKeepsDescendants) {
    t.insert(t.root(), path("d"), 1);
    t.insert(t.root(), path("d/x"), 2);
    t.insert(t.root(), path("d/x/y"), 3);
    t.insert(t.root(), path("z"), 4);
    auto* x = t.find(path("d/x"));
    auto* y = t.find(path("d/x/y"));
    auto [moved, ok] = t.move(t.root(), path("e"), t, t.find(path("d")));
    ASSERT_TRUE(ok);
    EXPECT_EQ(t.find(path("e/x")), x);
    EXPECT_EQ(t.find(path("e/x/y")), y);
    EXPECT_EQ(x->parent, moved);
    EXPECT_EQ(moved->count, 3u);
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(order(), (std::vector<std::string>{"e", "e/x", "e/x/y", "z"}));
    // A taken name moves nothing.
    auto [other, ok2] = t.move(t.root(), path("z"), t, moved);
    EXPECT_FALSE(ok2);
    EXPECT_EQ(tree::full_path(other), "z");
    // Into another tree.
    tree u;
    auto [m2, ok3] = u.move(u.root(), path("q"), t, moved);
    ASSERT_TRUE(ok3);
    EXPECT_EQ(u.size(), 3u);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(u.find(path("q/x/y")), y);
    (void)m2;
}

} // namespace
} // namespace velbox::core
