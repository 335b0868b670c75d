/*
 * Fills an index with hand-built items and compares the answers of its queries with fixed
 * expectations. Items enter through insert with chosen local, remote and stable sides, and some
 * tests then write flags, aliases or status codes straight into a node's value. The status and
 * digest tests call reindex after that setup and before they query. Not all calls are pure reads:
 * collecting subdirectories clears a bit, and the flag, alias and lock calls change state, so the
 * order of assertions matters inside those tests.
 */
#include <gtest/gtest.h>

#include "core/core/index/trinity_test_util.h"

namespace velbox::core {
namespace {

using namespace testing;

// Whether an item is settled, by the shape of its sides.
TEST(TrinityQueries, SettledItems) {
    // The item is made by a function rather than stored, so each case builds its own when the loop
    // reaches it. The alias member defaults to false, which lets most rows leave it out.
    struct settled_case {
        const char* name;
        std::function<trinity_item()> make;
        bool settled;
        bool alias = false;
    };
    // A null pointer leaves that side unset, which differs from a redundant side. A given side is
    // copied to the heap, so the shared samples below can serve several cases.
    auto item = [](const local_item* l, const remote_item* r) {
        trinity_item it;
        if (l)
            it.local.reset(new local_item(*l));
        if (r)
            it.remote.reset(new remote_item(*r));
        return it;
    };
    // The local and remote samples named file and rfile share the content "same", so their hashes
    // agree. The sample other differs in content, and unhashed has no hashes to compare, which is
    // enough to make it unsettled.
    const local_item file = local_file(1, "same"), other = local_file(2, "other");
    const local_item unhashed = local_unhashed(3, 4), dir = local_dir(4);
    const remote_item rfile = remote_file("r", "same"), rdir = remote_dir("d");
    const settled_case cases[] = {
        {"both redundant",
         [] {
             trinity_item it;
             it.local.make_redundant();
             it.remote.make_redundant();
             return it;
         },
         true},
        {"same content", [&] { return item(&file, &rfile); }, true},
        {"same content waiting for an alias", [&] { return item(&file, &rfile); }, false, true},
        {"other content", [&] { return item(&other, &rfile); }, false},
        {"no local hashes", [&] { return item(&unhashed, &rfile); }, false},
        {"directory and collection", [&] { return item(&dir, &rdir); }, true},
        {"directory and file", [&] { return item(&dir, &rfile); }, false},
        {"local only", [&] { return item(&file, nullptr); }, false},
        {"no side", [&] { return item(nullptr, nullptr); }, true},
        {"no side with an alias", [&] { return item(nullptr, nullptr); }, false, true},
    };
    index_fixture f;
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The running number gives each case a path of its own, item0, item1 and so on, so that no
        // insert meets a node left by an earlier case.
        const std::string p = "item" + std::to_string(i++);
        trinity::node* n = f.index.insert(util::path(p), c.make()).first;
        // Alias entries are never copied with an item: added in place.
        if (c.alias)
            item_record::add_alias_entry(n->value, collection_item_id(), "v");
        EXPECT_EQ(f.index.is_settled(n), c.settled);
        // The lookup by path must agree with the one by node.
        EXPECT_EQ(f.index.is_settled_at(util::path(p)), c.settled);
    }
    // A missing path is not settled, although an item that is present with no side at all is.
    EXPECT_FALSE(f.index.is_settled_at(util::path("unknown")));
}

TEST(TrinityQueries, TheTopStatusItemRanksFirstThenComesFirstInPathOrder) {
    index_fixture f;
    EXPECT_EQ(f.index.top_status_item(), f.index.end());
    // The code is written directly into the node's value, so the index has to be told by reindex
    // before the ranking is asked for.
    auto put = [&](const std::string& p, std::uint32_t code) {
        trinity::node* n = f.index.insert(util::path(p), trinity_item(local_dir(9))).first;
        item_record::set_status_code(n->value, code);
        f.index.reindex(n, false, false);
        return n;
    };
    put("a", 0);
    // Code 0 means there is nothing to report: the item is in the index and still is not a
    // candidate.
    EXPECT_EQ(f.index.top_status_item(), f.index.end());
    put("z", 21);
    EXPECT_EQ(trinity::full_path(f.index.top_status_item()), "z");
    put("y", 9); // rank 0 comes before rank 1
    EXPECT_EQ(trinity::full_path(f.index.top_status_item()), "y");
    put("b", 9);
    // Now "y", "b" and "b/c" share code 9, so path order decides. A parent sorts before its child,
    // which leaves "b" ahead of "b/c".
    put("b/c", 9);
    EXPECT_EQ(trinity::full_path(f.index.top_status_item()), "b");
}

TEST(TrinityQueries, SubdirectoriesOfANodeAreItsRemoteFolders) {
    index_fixture f;
    f.index.insert(util::path("top"), trinity_item(remote_dir("t", "v1", "Top")));
    trinity::node* sub =
        f.index.insert(util::path("top/sub"), trinity_item(remote_dir("s", "v1", "Sub"))).first;
    // The bit is set by hand to show two things at once: an excluded folder and its children are
    // still collected, and the bit is gone afterwards.
    sub->value.flags |= trinity::excluded_bit;
    f.index.insert(util::path("top/file"), trinity_item(remote_file("f", "x")));
    f.index.insert(util::path("top/local"), trinity_item(local_dir(3)));
    f.index.insert(util::path("top/sub/deep"), trinity_item(remote_dir("d")));
    const auto dirs = f.index.subdirectories_of(f.index.find(util::path("top")));
    // Paths are built from remote names, so "top/sub" appears as "Top/Sub", while "deep" was given
    // no remote name and keeps its key. The starting folder, the remote file and the folder that
    // exists only locally are left out.
    EXPECT_EQ(dirs, (std::set<std::string>{"Top/Sub", "Top/Sub/deep"}));
    // The query has a side effect: it clears the excluded bit on the folders it visits, as seen
    // here on "top/sub".
    EXPECT_FALSE(sub->value.flags & trinity::excluded_bit);
}

TEST(TrinityQueries, StateWordHelpers) {
    struct mask_case {
        std::uint32_t bits, marks, allowed;
    };
    // Marks 0x20 and 0x200 take away bit 0x1, marks 0x100 and 0x400 take away bit 0x2, and 0x80
    // takes nothing. The mark 0x620 is 0x400, 0x200 and 0x20 together, so both bits go and 0x3
    // becomes 0.
    const mask_case masks[] = {
        {0x3, 0, 0x3},     {0x3, 0x20, 0x2},  {0x3, 0x200, 0x2}, {0x3, 0x100, 0x1},
        {0x3, 0x400, 0x1}, {0x3, 0x620, 0x0}, {0x7, 0x80, 0x7},
    };
    for (const auto& c : masks)
        EXPECT_EQ(listing_bits_masked(c.bits, c.marks), c.allowed) << c.marks;
    // Tries twelve single bits against the base 0x3. Only 0x8, 0x20, 0x40 and 0x80, whose sum is
    // 0xe8, count as a difference. Bit 5 gives 0x20 and differs, bit 8 gives 0x100 and does not.
    for (std::uint32_t bit = 0; bit < 12; ++bit) {
        const std::uint32_t b = 1u << bit;
        EXPECT_EQ(state_flags_differ(0x3, 0x3 | b), (b & 0xe8u) != 0) << b;
    }
    // Both words hold the whole of 0xe8, so the extra low bits 0x7 make no difference.
    EXPECT_FALSE(state_flags_differ(0xe8, 0xe8 | 0x7));

    trinity_item it;
    it.flags = 0x5;
    // The return value holds only the bits that really changed. Adding 0x6 to 0x5 yields 0x7, of
    // which just 0x2 is new. Removing 0x18 from 0x7 returns 0 because neither bit was set.
    EXPECT_EQ(it.add_state_flags(0x6), 0x2u);
    EXPECT_EQ(it.flags, 0x7u);
    EXPECT_EQ(it.remove_state_flags(0x18), 0u);
    EXPECT_EQ(it.remove_state_flags(0x3), 0x3u);
    EXPECT_EQ(it.flags, 0x4u);
}

TEST(TrinityQueries, MergedListingBitsFollowTheParentAndTheRootItsOwn) {
    index_fixture f;
    f.index.root()->value.flags = 0x2;
    trinity::node* a = f.index.insert(util::path("a"), trinity_item(local_dir(1))).first;
    trinity::node* b = f.index.insert(util::path("a/b"), trinity_item(local_dir(2))).first;
    // The root holds only the remote bit: the local one cannot rise there.
    EXPECT_EQ(f.index.merge_state_flags_at(f.index.root(), 0x21), 0x20u);
    // The parent is the root, which holds 0x2 and not 0x1, so of the requested 0x3 only 0x2 is
    // granted.
    EXPECT_EQ(f.index.merge_state_flags_at(a, 0x3), 0x2u);
    // Bit 0x1 is refused because "a" lacks it, but the mark 0x400 is no listing bit and needs no
    // leave from the parent. Asking for the same mark again returns 0, as nothing is new.
    EXPECT_EQ(f.index.merge_state_flags(util::path("a/b"), 0x401), 0x400u);
    EXPECT_EQ(b->value.flags, 0x400u);
    EXPECT_EQ(f.index.merge_state_flags(util::path("a/b"), 0x400), 0u);
    EXPECT_EQ(f.index.merge_state_flags(util::path("unknown"), 0x20), 0u);

    // A clear of a listing bit answers for the subtree too.
    a->value.flags |= 0x2;
    b->value.flags |= 0x2;
    EXPECT_EQ(f.index.test_and_clear_state_flags(util::path("a"), 0x2), 0x2u);
    EXPECT_FALSE(b->value.flags & 0x2);
    // An item without the bit is passed over with its subtree: nothing below
    // it can hold a bit that it lacks.
    trinity::node* c = f.index.insert(util::path("a/b/c"), trinity_item(local_dir(3))).first;
    // Set by hand below a node that lacks the bit, a state the merge calls would not grant. It
    // proves that the clearing walk stops at "a" and does not search the whole subtree.
    c->value.flags |= 0x2;
    EXPECT_EQ(f.index.test_and_clear_state_flags(util::path("a"), 0x2), 0u);
    EXPECT_TRUE(c->value.flags & 0x2);
    EXPECT_EQ(f.index.test_and_clear_state_flags(util::path("unknown"), 0x3), 0u);

    // The root's own bit goes alone: the tree below keeps its bits.
    f.index.root()->value.flags = 0x3;
    a->value.flags |= 0x3;
    EXPECT_EQ(f.index.test_and_clear_state_flags_at(f.index.root(), 0x1), 0x1u);
    EXPECT_EQ(f.index.root()->value.flags & 0x3, 0x2u);
    EXPECT_EQ(a->value.flags & 0x3, 0x3u);
}

TEST(TrinityQueries, DroppingTheNewestAliasLeavesTheOlderOnesOfTheSameId) {
    index_fixture f;
    trinity::node* n = f.index.insert(util::path("a"), trinity_item(local_dir(1))).first;
    // The first id is used twice, for v1 and v3, with another id between them. Dropping by id
    // instead of by position would take v1 as well.
    const item_id first = content_item_id(sha_of("one")), second = collection_item_id();
    item_record::add_alias_entry(n->value, first, "v1");
    item_record::add_alias_entry(n->value, second, "v2");
    item_record::add_alias_entry(n->value, first, "v3");
    EXPECT_TRUE(f.index.drop_newest_alias_at(util::path("a")));
    ASSERT_TRUE(n->value.record);
    ASSERT_EQ(n->value.record->aliases.size(), 2u);
    EXPECT_EQ(n->value.record->aliases.front().version, "v1");
    EXPECT_EQ(n->value.newest_alias_id(), second);
    // The result tells whether an alias remains, not whether one was dropped. Here v2 goes and v1
    // is left, so it is true; the next call removes v1 and returns false, and the record goes with
    // it.
    EXPECT_TRUE(n->value.drop_newest_alias());
    EXPECT_FALSE(n->value.drop_newest_alias());
    EXPECT_FALSE(n->value.record); // nothing left to keep
    EXPECT_FALSE(n->value.drop_newest_alias());
    // A record that still counts stays when its last entry goes.
    item_record::add_alias_entry(n->value, first, "v4");
    item_record::set_status_code(n->value, 7);
    EXPECT_FALSE(n->value.drop_newest_alias());
    ASSERT_TRUE(n->value.record);
    EXPECT_EQ(n->value.status_code(), 7u);
    EXPECT_FALSE(f.index.drop_newest_alias_at(util::path("unknown")));
}

TEST(TrinityQueries, ChildrenAreFoundByNameWithOrWithoutCase) {
    index_fixture f;
    trinity::node* dir = f.index.insert(util::path("d"), trinity_item(local_dir(1))).first;
    trinity::node* readme =
        f.index.insert(util::path("d/Readme.txt"), trinity_item(remote_file("r", "x"))).first;
    f.index.insert(util::path("d/other"), trinity_item(local_dir(2)));
    // The two escaped bytes are the UTF-8 form of the dotless i. The second escape ends at "x"
    // only because x is no hex digit; a letter from a to f there would be read as part of the
    // escape.
    trinity::node* dotless =
        f.index.insert(util::path("d/\xc4\xb1x"), trinity_item(local_dir(3))).first; // "ıx"
    EXPECT_EQ(f.index.find_child(dir, util::path("Readme.txt")), readme);
    EXPECT_EQ(f.index.find_child(dir, util::path("README.TXT")), f.index.end());
    // The md5 names the one child to be ignored. The id of the file itself hides it, while another
    // id or a default md5 lets it be found.
    EXPECT_EQ(f.index.find_other_child(dir, util::path("Readme.txt"), md5_of("r")), f.index.end());
    EXPECT_EQ(f.index.find_other_child(dir, util::path("Readme.txt"), md5_of("s")), readme);
    EXPECT_EQ(f.index.find_other_child(dir, util::path("Readme.txt"), util::md5()), readme);
    struct folded_case {
        const char* name;
        trinity::node* found;
    };
    // Folding compares whole names: "readme" without its extension finds nothing. In the dotless
    // row only the final X is folded.
    const folded_case cases[] = {
        {"README.TXT", readme}, {"readme.TXT", readme}, {"Readme.txt", readme},
        {"readme", f.index.end()}, {"missing", f.index.end()},
        // The dotless i keeps its case: it never folds onto "I".
        {"\xc4\xb1X", dotless}, {"IX", f.index.end()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.index.find_child_case_folded(dir, c.name), c.found) << c.name;
    trinity::node* leaf = f.index.find(util::path("d/other"));
    EXPECT_EQ(f.index.find_child_case_folded(leaf, "x"), f.index.end());
}

TEST(TrinityQueries, ContentDigestsOfTheIndex) {
    index_fixture f;
    const local_item l = local_file(1, "local");
    f.index.insert(util::path("l"), trinity_item(l));
    f.index.insert(util::path("u"), trinity_item(local_unhashed(2, 3)));
    // With both sides redundant the item has no hashes of its own on either side, so the digest
    // for "s" has to come from the stable record.
    trinity_item redundant(stable_from_local_remote(l, remote_file("s", "local")));
    redundant.local.make_redundant();
    redundant.remote.make_redundant(); // the stable content counts as remote
    f.index.insert(util::path("s"), redundant);
    for (const char* p : {"r1", "r2"})
        f.index.insert(util::path(p), trinity_item(remote_file(p, "same")));
    f.index.insert(util::path("r3"), trinity_item(remote_file("r3", "other")));
    f.index.insert(util::path("dir"), trinity_item(remote_dir("dir")));
    for (trinity::node* n = f.index.begin(); n != f.index.end(); n = n->next)
        f.index.reindex(n, false, false);

    EXPECT_EQ(f.index.local_sha256_hex(util::path("l")), sha_of("local").to_hex());
    EXPECT_EQ(f.index.local_sha256_hex(util::path("s")), sha_of("local").to_hex());
    // The empty string stands for missing hashes, a missing local side and an unknown path alike,
    // so a caller cannot tell these apart.
    EXPECT_EQ(f.index.local_sha256_hex(util::path("u")), "");
    EXPECT_EQ(f.index.local_sha256_hex(util::path("r1")), "");
    EXPECT_EQ(f.index.local_sha256_hex(util::path("unknown")), "");
    // Four files feed this set and three digests come out, since r1 and r2 hold the same content.
    // The digest of "local" is there through "s"; the item "l" has only a local side and adds
    // nothing.
    EXPECT_EQ(f.index.remote_sha256_set(),
              (std::set<util::sha256>{sha_of("same"), sha_of("other"), sha_of("local")}));
}

TEST(TrinityQueries, ReadOnlyItemsAndLiveRemoteSides) {
    index_fixture f;
    remote_item shared = remote_dir("shared");
    shared.kind_flags |= 0x400;
    f.index.insert(util::path("shared"), trinity_item(shared));
    f.index.insert(util::path("shared/in"), trinity_item(remote_dir("in")));
    f.index.insert(util::path("top"), trinity_item(remote_dir("top")));
    remote_item file = remote_file("ro", "x");
    file.kind_flags |= 0x400;
    f.index.insert(util::path("top/ro"), trinity_item(file));
    f.index.insert(util::path("local"), trinity_item(local_file(1, "x")));
    trinity_item redundant(stable_from_remote(remote_file("s", "x")));
    redundant.remote.make_redundant();
    f.index.insert(util::path("synced"), redundant);

    EXPECT_TRUE(f.index.is_read_only_path(util::path("shared")));
    // Not in the index, below a read-only folder that is.
    EXPECT_TRUE(f.index.is_read_only_path(util::path("shared/in/new/deeper")));
    EXPECT_FALSE(f.index.is_read_only_path(util::path("top/new")));
    // Only the real ancestors count: a last component that happens to be called "shared" does not
    // make the path read-only.
    EXPECT_FALSE(f.index.is_read_only_path(util::path("missing/shared")));
    EXPECT_TRUE(f.index.subtree_has_read_only(util::path("top")));
    // The folder's own flag is not counted here, only what lies below it, and "shared/in" carries
    // no flag itself.
    EXPECT_FALSE(f.index.subtree_has_read_only(util::path("shared")));
    EXPECT_FALSE(f.index.subtree_has_read_only(util::path("unknown")));

    EXPECT_TRUE(f.index.has_live_remote(util::path("top")));
    EXPECT_TRUE(f.index.has_live_remote(util::path("local"))); // nothing on the server to keep
    // A redundant remote side has no record of its own, so it does not count as live.
    EXPECT_FALSE(f.index.has_live_remote(util::path("synced")));
    EXPECT_FALSE(f.index.has_live_remote(util::path("unknown")));
}

TEST(TrinityQueries, ARemoteLinkIsReadyOnlyAsARecordWithNothingInIt) {
    index_fixture f;
    remote_item empty_file = remote_file("e", "");
    empty_file.kind_flags = 0x10;
    remote_item full_file = remote_file("f", "bytes");
    full_file.kind_flags = 0x10;
    remote_item folder = remote_dir("d");
    folder.kind_flags = 0x20;
    f.index.insert(util::path("empty"), trinity_item(empty_file));
    f.index.insert(util::path("full"), trinity_item(full_file));
    f.index.insert(util::path("folder"), trinity_item(folder));
    // The same record as "folder", but the child inserted next makes it a folder with something in
    // it, which is enough to refuse it.
    f.index.insert(util::path("busy"), trinity_item(folder));
    f.index.insert(util::path("busy/child"), trinity_item(remote_file("c", "x")));
    f.index.insert(util::path("local"), trinity_item(local_file(1, "x")));
    // The stable side describes the same empty link, yet the remote side is redundant, so there is
    // no remote record to be ready.
    trinity_item redundant(stable_from_remote(empty_file));
    redundant.remote.make_redundant();
    f.index.insert(util::path("synced"), redundant);
    const std::pair<const char*, bool> cases[] = {
        {"empty", true},  {"full", false},  {"folder", true},
        {"busy", false},  {"local", false}, {"synced", false},
    };
    for (const auto& [p, ready] : cases)
        EXPECT_EQ(f.index.is_remote_link_ready(f.index.find(util::path(p))), ready) << p;
    EXPECT_FALSE(f.index.is_remote_link_ready(f.index.root()));
}

TEST(TrinityQueries, ServerPathsTakeTheRemoteThenTheStableThenTheLocalName) {
    index_fixture f;
    f.index.insert(util::path("a"), trinity_item(remote_dir("a", "v1", "Top")));
    // A listed record without a name of its own: the stable side names it.
    trinity_item b(stable_from_remote(remote_dir("b", "v1", "Kept")));
    // Replaces the unset remote side with a record that has an id and no name, so the lookup has
    // to go on to the stable name "Kept".
    b.remote.reset(new remote_item(remote_dir("b")));
    f.index.insert(util::path("a/b"), b);
    f.index.insert(util::path("a/b/\xff"), trinity_item(local_dir(1)));
    f.index.insert(util::path("a/b/\xff/leaf"), trinity_item(local_dir(2)));
    EXPECT_EQ(f.index.item_url(f.index.find(util::path("a/b"))), "Top/Kept");
    // A local name that is not UTF-8 is an empty component.
    EXPECT_EQ(f.index.item_url(f.index.find(util::path("a/b/\xff/leaf"))), "Top/Kept//leaf");
    EXPECT_EQ(f.index.item_url(f.index.root()), "");
}

TEST(TrinityQueries, AnUpdateHoldEndsWithTheLastUnlock) {
    index_fixture f;
    f.index.lock_updates();
    f.index.lock_updates();
    EXPECT_TRUE(f.index.update_locked());
    // Locks are counted: after two calls the first unlock returns false and the hold stays. True
    // comes only from the unlock that brings the count to zero.
    EXPECT_FALSE(f.index.unlock_updates());
    EXPECT_TRUE(f.index.update_locked());
    EXPECT_TRUE(f.index.unlock_updates());
    EXPECT_FALSE(f.index.update_locked());
}

} // namespace
} // namespace velbox::core
