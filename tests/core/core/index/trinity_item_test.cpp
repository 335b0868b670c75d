/*
 * Checks how an item keeps its local, remote and stable sides consistent, and how its optional
 * record keeps counts and alias entries. A side equal to the stable state can be held as a
 * redundant marker instead of a record of its own, so the setters must compare through the stable
 * side and write a real record once the two differ. Their result tells whether something counted
 * as a change, not whether anything was stored. The later cases cover the alias queue and the
 * comparison of a file status with its stored local form.
 */
#include <gtest/gtest.h>

#include "core/core/index/trinity_item.h"
#include "core/core/index/trinity_test_util.h"

namespace velbox::core {
namespace {

using namespace testing;

stable_item stable_of(const local_item& l, const remote_item& r) {
    return stable_from_local_remote(l, r);
}

TEST(TrinityItem, LocalMarkerComparesStatusOnly) {
    local_item l = local_file(7, "abc");
    // The `true` makes the remote side the marker from the start; the local side has to be made
    // redundant separately.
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
    // The result is false although the stored version moves to v2: a new version with the same
    // content is no change.
    EXPECT_FALSE(it.set_remote(remote_file("r", "abc", "v2")));
    EXPECT_EQ(it.remote.record()->identity.version, "v2");

    // The same through the marker: the stable identity takes the version.
    trinity_item red(stable_of(local_file(1, "abc"), remote_file("r", "abc", "v1")), true);
    EXPECT_FALSE(red.set_remote(remote_file("r", "abc", "v3")));
    EXPECT_TRUE(red.remote.redundant());
    EXPECT_EQ(red.stable.record()->identity.version, "v3");
    // Different content cannot be expressed by the marker, so the remote side becomes a real
    // record again.
    EXPECT_TRUE(red.set_remote(remote_file("r", "abcd", "v4")));
    EXPECT_FALSE(red.remote.redundant());
}

TEST(TrinityItem, SetStableMaterialisesOldStateForMarkers) {
    local_item old_local = local_file(1, "old");
    trinity_item it(stable_of(old_local, remote_file("r", "old")), true);
    it.local.make_redundant();
    stable_item fresh = stable_of(local_file(1, "new", 5000), remote_file("r", "new"));
    // Both markers stand for the old stable state. It has to be written out as records before the
    // stable side is replaced, or both sides would silently start to mean "new".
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
    // The alias map is not carried into the copy either, in line with the dropped alias entries.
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
    // Popping removes entries from the oldest up to and including the match: content and
    // collection go, removal stays.
    EXPECT_TRUE(item_record::pop_alias_entries(it, collection_item_id()));
    ASSERT_EQ(it.record->aliases.size(), 1u);
    // Without a match nothing is popped, so the removal entry is still there for the pop below.
    EXPECT_FALSE(item_record::pop_alias_entries(it, any_outcome_item_id()));
    EXPECT_FALSE(item_id_side_flag(it.record.get())); // zero id
    EXPECT_TRUE(item_record::pop_alias_entries(it, removal_item_id()));
    EXPECT_FALSE(it.record); // empty record is dropped
    item_record::add_incompleted(it, -1);
    EXPECT_FALSE(it.record); // counts never go below zero and create nothing
}

TEST(TrinityItem, FileStatusEqualsLocalComparesThroughTheIdPointer) {
    util::file_status s(util::file_kind_regular, util::file_id(7, 8), 3, 99);
    s.atime = 5;
    trinity_local_status local(s);
    EXPECT_EQ(local.fid(), util::file_id(7, 8));
    EXPECT_EQ(local.atime, 5);
    EXPECT_EQ(local.mtime, 99);
    EXPECT_EQ(local.size, 3u);
    EXPECT_TRUE(s.equals_local(local));
    // Flag bits in the kind are ignored by the comparison, and so is the access time changed
    // below.
    local.kind.set_bit(7, true); // an index flag: same kind still
    EXPECT_TRUE(s.equals_local(local));
    local.atime = 6;
    EXPECT_TRUE(s.equals_local(local));
    // The id is held through a pointer, so the comparison must look at the inode behind it: 9
    // against 8.
    local.id->inode = 9;
    EXPECT_FALSE(s.equals_local(local));
    s.copy_to_local(local);
    EXPECT_EQ(local.fid(), util::file_id(7, 8));
    EXPECT_TRUE(s.equals_local(local));
    local.kind = util::file_kind_flags(util::file_kind_directory, 0);
    EXPECT_FALSE(s.equals_local(local));
}

TEST(TrinityItem, ItemIdSideFlag) {
    trinity_item it;
    item_record::add_alias_entry(it, move_item_id(md5_of("x"), true), "1");
    EXPECT_TRUE(item_id_side_flag(it.record.get()));
    // The newest entry decides the flag: adding a false one after a true one turns the answer to
    // false.
    item_record::add_alias_entry(it, move_item_id(md5_of("x"), false), "1");
    EXPECT_FALSE(item_id_side_flag(it.record.get()));
}

} // namespace
} // namespace velbox::core
