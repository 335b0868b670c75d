// Exclude entries follow the index items they mean: bound by URL and by id
// once an index is there, turned into id-only entries when the remote side
// goes and bound again where it shows up, and dropped when the id is gone.
#include "tests/core/core/local/local_events_fixture.h"

namespace velbox::core::detail::test {
namespace {

using ExcludeBinding = exclude_fixture;

// The entry knows its URL alone and gets path and id from the index item. Both values of forced
// must bind, since nothing under "docs" is local; they differ in the entry's "f" and in the last
// field of the event, 2 with force and 0 without.
TEST_F(ExcludeBinding, UrlEntryBindsToAFolderWithoutLocalChanges) {
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced);
        {
            auto l = lock();
            index().clear();
            // The index was just cleared, so the root's flag bits are set again before each round,
            // as the index fixture does for a new index.
            index().root()->value.flags |= 0x3;
            excludes().clear();
            put("docs", with(nullptr, &static_cast<const remote_item&>(remote_dir("docs"))));
            // The arguments are path, URL, id seed and force; an empty string leaves that key out.
            add("", "docs", "", forced);
            core_test_access::remap_exclude_items(*core);
            EXPECT_EQ(entries(),
                      std::vector<std::string>{std::string("docs|docs|id|") + (forced ? "f" : "")});
            EXPECT_TRUE(excluded("docs"));
            EXPECT_TRUE(core_test_access::exclude_write_armed(*core));
        }
        // The event record runs on through both rounds, so the second round expects two events and
        // compares the last.
        const auto got = events(forced ? 2 : 1);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), std::string("20 docs docs ") + (forced ? "2" : "0"));
        EXPECT_TRUE(logged("EXCLUDE \"docs\" / map URL"));
    }
}

// "docs/new.txt" has a local side and no remote one, which counts as a local change below "docs".
// Without force the entry is then removed instead of bound, and the event ends in 1.
TEST_F(ExcludeBinding, LocalChangesKeepAnUnforcedUrlEntryOut) {
    {
        auto l = lock();
        const remote_item r = remote_dir("docs");
        const local_item d = local_dir(7);
        const local_item f = local_file(8, "new");
        put("docs", with(&d, &r));
        put("docs/new.txt", with(&f, nullptr));
        add("", "docs", "", false);
        core_test_access::remap_exclude_items(*core);
        EXPECT_TRUE(entries().empty());
        EXPECT_FALSE(excluded("docs"));
    }
    EXPECT_EQ(events(1), std::vector<std::string>{"20 docs docs 1"});
    EXPECT_TRUE(logged("EXCLUDE \"docs\" modified / map URL"));
}

// Follows one entry through a server move. Removing the item strips path and URL and leaves the
// id; an item created elsewhere with the same id gives it new ones.
TEST_F(ExcludeBinding, AFolderMovedOnTheServerIsFollowed) {
    trinity::node* docs = nullptr;
    {
        auto l = lock();
        const remote_item r = remote_dir("docs");
        docs = put("docs", with(nullptr, &r));
        add("docs", "docs", "docs", false);
        // Must run before the node is erased below, as it is handed the node itself.
        core_test_access::exclude_on_item_removed(*core, docs);
        EXPECT_EQ(entries(), std::vector<std::string>{"||id|"});
    }
    EXPECT_EQ(events(1), std::vector<std::string>{"21 docs docs"});
    {
        auto l = lock();
        index().erase(docs);
        put("archive", with(nullptr, &static_cast<const remote_item&>(remote_dir("archive"))));
        // The seed "docs" gives the same id as the removed item, and that is what ties the entry
        // to the new path; "archive" has another id and is no match.
        trinity::node* moved = put(
            "archive/docs", with(nullptr, &static_cast<const remote_item&>(remote_dir("docs"))));
        core_test_access::exclude_on_item_created(*core, moved);
        EXPECT_EQ(entries(), std::vector<std::string>{"archive/docs|archive/docs|id|"});
        EXPECT_TRUE(excluded("archive/docs"));
    }
    // The list still begins with the 21 from the removal, so the new event is the second. It ends
    // in 2 although the entry was added without force.
    const auto got = events(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "20 archive/docs archive/docs 2");
    EXPECT_TRUE(logged("EXCLUDE \"docs\" removed / item removed"));
    EXPECT_TRUE(logged("EXCLUDE \"archive/docs\" / item created"));
}

// The folder exists on disk while the index item has a remote side only. The log line therefore
// has to come from what is on disk, not from the item.
TEST_F(ExcludeBinding, RemovalOfAnItemThatStillHasALocalFolderListsItsParent) {
    make_dir("docs");
    auto l = lock();
    const remote_item r = remote_dir("docs");
    trinity::node* docs = put("docs", with(nullptr, &r));
    add("docs", "docs", "docs", false);
    core_test_access::exclude_on_item_removed(*core, docs);
    EXPECT_TRUE(logged("EXCLUDE \"docs\" previously excluded path contains something"));
}

// Two steps treat a lost id differently. The remap drops the bound entry "gone" with a log line
// and an event and binds the id-only "kept"; the later drop removes "vanished" without either.
TEST_F(ExcludeBinding, EntriesWhoseIdIsGoneAreDropped) {
    {
        auto l = lock();
        put("kept", with(nullptr, &static_cast<const remote_item&>(remote_dir("kept"))));
        add("gone", "gone", "gone", false); // bound: dropped with a line and event 21
        add("", "", "kept", false);         // id only: bound again by the id visit
        core_test_access::remap_exclude_items(*core);
        EXPECT_EQ(entries(), std::vector<std::string>{"kept|kept|id|"});
        add("", "", "vanished", false); // id only and gone: dropped silently
        add("", "", "kept", false);     // id only and still there: stays
        core_test_access::drop_unmatched_exclude_ids(*core);
        // Two entries with the id of "kept" stand side by side, so ids need not be unique in the
        // list. The id-only one comes first, as its path is empty.
        EXPECT_EQ(entries(), (std::vector<std::string>{"||id|", "kept|kept|id|"}));
    }
    EXPECT_TRUE(logged("EXCLUDE \"gone\" removed / map ID"));
    EXPECT_TRUE(logged("EXCLUDE \"kept\" / map ID"));
    // The binding of "kept" is reported before the removal of "gone", although "gone" was added
    // first. No third event appears for "vanished".
    EXPECT_EQ(events(2), (std::vector<std::string>{"20 kept kept 2", "21 gone gone"}));
}

// Path, URL and id already agree with the item, so the remap has nothing to correct. It must still
// set the excluded state in the index, or the entry would have no effect there.
TEST_F(ExcludeBinding, AnEntryThatMatchesItsItemLogsNothingButIsApplied) {
    auto l = lock();
    put("docs", with(nullptr, &static_cast<const remote_item&>(remote_dir("docs"))));
    add("docs", "docs", "docs", false);
    core_test_access::remap_exclude_items(*core);
    EXPECT_EQ(entries(), std::vector<std::string>{"docs|docs|id|"});
    EXPECT_TRUE(excluded("docs"));
    for (const auto& line : log())
        EXPECT_EQ(line.find("map ID"), std::string::npos) << line;
}

} // namespace
} // namespace velbox::core::detail::test
