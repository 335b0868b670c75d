// The owner's edits of the exclude list: keys only before the first remote
// index; afterwards applied to the index, reported and written to the file.
#include "tests/core/core/local/local_events_fixture.h"

#include <filesystem>

namespace velbox::core::detail::test {
namespace {

namespace fs = std::filesystem;

// Starts every test in the state where edits take full effect: ".sync" is on disk, so the list can
// be written, and the remote index counts as ready. Tests for the other cases undo one of the two.
// The edits are called on the core without holding the lock; the checks of list and index take it
// in their own scope.
class ExcludeEdits : public exclude_fixture {
protected:
    ExcludeEdits() {
        make_dir(".sync");
        auto l = lock();
        core_test_access::remote_index_ready(*core) = true;
    }
    std::string file() const { return at(".sync/~exclude"); }
    // docs as a folder on both sides with a new local file in it.
    void docs_with_new_file() {
        auto l = lock();
        // The items are static because with() is given their addresses; this way they outlive the
        // call whatever the index keeps of them.
        static const remote_item r = remote_dir("docs");
        static const local_item d = local_dir(7);
        static const local_item f = local_file(8, "new");
        put("docs", with(&d, &r));
        put("docs/new.txt", with(&f, nullptr));
    }
    bool has_local(const std::string& p) {
        // A path that is not in the index gives end(), which must be ruled out before the node is
        // read.
        trinity::node* n = index().find(util::path(p));
        return n != index().end() && n->value.has_local();
    }
};

// Until the index is ready an entry keeps the one key it was given and "-" for the id. Three adds
// of the same URL leave one entry, and the force from the second survives the third. The two
// removals change nothing in this state, while clear empties the list.
TEST_F(ExcludeEdits, BeforeTheFirstRemoteIndexOnlyKeysAreRecorded) {
    {
        auto l = lock();
        core_test_access::remote_index_ready(*core) = false;
    }
    core->exclude_add_url("docs", false);
    core->exclude_add_url("docs", true);
    core->exclude_add_url("docs", false);
    core->exclude_add_path(util::path("local/x"), false);
    core->exclude_add_path(util::path("local/x"), true);
    core->exclude_remove_path(util::path("local/x"));
    core->exclude_remove_url("docs");
    {
        auto l = lock();
        EXPECT_EQ(entries(), (std::vector<std::string>{"|docs|-|f", "local/x||-|f"}));
        EXPECT_FALSE(core_test_access::exclude_write_armed(*core));
    }
    core->exclude_clear();
    auto l = lock();
    EXPECT_TRUE(excludes().empty());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(events(0).empty());
}

// A refused edit leaves no trace except a log line and an event ending in 1: no entry, no excluded
// flag, no file, and the new local file stays in the index. The URL and the path edit are refused
// separately, hence two equal events.
TEST_F(ExcludeEdits, LocalChangesRefuseAnUnforcedExclusion) {
    docs_with_new_file();
    core->exclude_add_url("docs", false);
    core->exclude_add_path(util::path("docs"), false);
    EXPECT_EQ(events(2), (std::vector<std::string>{"20 docs docs 1", "20 docs docs 1"}));
    EXPECT_TRUE(logged("EXCLUDE \"docs\" modified / add URL"));
    EXPECT_TRUE(logged("EXCLUDE \"docs\" modified / add path"));
    auto l = lock();
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(has_local("docs/new.txt"));
    EXPECT_FALSE(excluded("docs"));
    EXPECT_FALSE(fs::exists(file()));
}

// Force overrides the local change that stops the test above. The entry is bound, the local sides
// of the folder and of its new file leave the index, and the entry for "docs/sub" goes, as its
// parent now covers it.
TEST_F(ExcludeEdits, AForcedUrlExclusionIsAppliedAndReportedOnceWritten) {
    docs_with_new_file();
    {
        auto l = lock();
        put("docs/sub", with(nullptr, &static_cast<const remote_item&>(remote_dir("sub"))));
        add("", "docs/sub", "", false); // covered by the new entry
    }
    core->exclude_add_url("docs", true);
    {
        auto l = lock();
        // The entry does not keep the force; the event reports it.
        EXPECT_EQ(entries(), std::vector<std::string>{"docs|docs|id|"});
        EXPECT_TRUE(excluded("docs"));
        EXPECT_FALSE(has_local("docs"));
        EXPECT_FALSE(has_local("docs/new.txt"));
    }
    EXPECT_EQ(events(1), std::vector<std::string>{"20 docs docs 2"});
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(logged("EXCLUDE \"docs\" / add URL"));

    // The same URL again: reported as there, nothing changes.
    core->exclude_add_url("docs", false);
    // The event ends in 2 again although this call was not forced, and the list keeps its single
    // entry.
    EXPECT_EQ(events(2).back(), "20 docs docs 2");
    EXPECT_TRUE(logged("EXCLUDE \"docs\" already exists / add URL"));
    auto l = lock();
    EXPECT_EQ(entries(), std::vector<std::string>{"docs|docs|id|"});
}

// The exclusion takes effect in the index and the log at once, but its event is held back until
// the list has been written. An owner told of an exclusion can thus rely on finding it in the
// file.
TEST_F(ExcludeEdits, TheEventWaitsForTheListOnDisk) {
    // The list cannot be written while ".sync" is missing.
    fs::remove(at(".sync"));
    // Puts the core's delays on the manual clock, so the retry runs when the test advances it and
    // not by real time.
    core->set_local_delay_function([this](local_side::duration d, std::function<void()> h) {
        return clock.call_at(core_test_access::pool_io(*core), clock.now() + d, std::move(h));
    });
    {
        auto l = lock();
        put("docs", with(nullptr, &static_cast<const remote_item&>(remote_dir("docs"))));
    }
    core->exclude_add_path(util::path("docs"), false);
    EXPECT_TRUE(logged("EXCLUDE list write error"));
    EXPECT_TRUE(logged("EXCLUDE \"docs\" / add path"));
    EXPECT_TRUE(events(0).empty());
    {
        auto l = lock();
        EXPECT_TRUE(excluded("docs"));
    }
    make_dir(".sync");
    // The retry is due after 15 seconds. It succeeds because ".sync" was made again just before,
    // and the held event follows.
    clock.advance(boost::posix_time::seconds(15));
    EXPECT_EQ(events(1), std::vector<std::string>{"20 docs docs 0"});
    EXPECT_TRUE(fs::exists(file()));
    // The delay function captures this and uses the fixture's clock, so it is taken out before the
    // fixture goes.
    core->set_local_delay_function(nullptr);
}

// With the index ready but no such item in it, the entry keeps its one key. The list is still
// written, but there is no event, because no item was excluded. The force given with the path does
// not show in the entry, unlike before the first index.
TEST_F(ExcludeEdits, AnUnknownItemIsRecordedUnboundAndWrittenSilently) {
    core->exclude_add_url("later", false);
    core->exclude_add_path(util::path("local/later"), true);
    // No event announces this write, so the test polls for the file.
    EXPECT_TRUE(velbox::test::eventually([&] { return fs::exists(file()); }));
    auto l = lock();
    EXPECT_EQ(entries(), (std::vector<std::string>{"|later|-|", "local/later||-|"}));
    EXPECT_TRUE(events(0).empty());
    EXPECT_FALSE(has_log_line("EXCLUDE \"local/later\" / add path"));
}

// Disk and index are set up apart: "top.txt" and "docs" exist on disk, while the index holds
// remote sides only. A local side seen after a removal must therefore have been read from disk.
TEST_F(ExcludeEdits, RemovingReleasesTheItemAndTheFoldersBelow) {
    write_file("top.txt", "top");
    make_dir("docs");
    {
        auto l = lock();
        put("docs", with(nullptr, &static_cast<const remote_item&>(remote_dir("docs"))));
        put("docs/a", with(nullptr, &static_cast<const remote_item&>(remote_dir("a"))));
        put("docs/a/b", with(nullptr, &static_cast<const remote_item&>(remote_dir("b"))));
        put("top.txt", with(nullptr, &static_cast<const remote_item&>(remote_file("t", "top"))));
    }
    core->exclude_add_url("docs", true);
    core->exclude_add_path(util::path("top.txt"), true);
    // Waits for both exclusions to be reported, so that the four events at the end come in a known
    // order.
    events(2);
    {
        auto l = lock();
        // The flag and the two entries below "docs" are set directly, without an edit. The removal
        // of "docs" alone has to clear them again.
        index().merge_state_flags(util::path("docs/a/b"), trinity::excluded_bit);
        add("docs/a/b", "docs/a/b", "b", false);
        add("docs/a", "docs/a", "a", false);
    }
    core->exclude_remove_url("docs");
    {
        auto l = lock();
        EXPECT_EQ(entries(), std::vector<std::string>{"top.txt|top.txt|id|f"});
        EXPECT_FALSE(excluded("docs"));
        EXPECT_FALSE(excluded("docs/a/b"));
        // Read from disk again.
        EXPECT_TRUE(has_local("docs"));
        EXPECT_TRUE(core_test_access::exclude_write_armed(*core));
    }
    core->exclude_remove_path(util::path("top.txt"));
    {
        auto l = lock();
        EXPECT_TRUE(entries().empty());
        EXPECT_TRUE(has_local("top.txt"));
    }
    // Two additions and two removals: the entries for "docs/a" and "docs/a/b" went with their
    // parent without events of their own.
    EXPECT_EQ(events(4), (std::vector<std::string>{"20 docs docs 2", "20 top.txt top.txt 2",
                                                   "21 docs docs", "21 top.txt top.txt"}));
    EXPECT_TRUE(logged("EXCLUDE \"docs\" removed / URL"));
    EXPECT_TRUE(logged("EXCLUDE \"top.txt\" removed / path"));
}

// Clearing releases the folder just as a removal does, down to reading it from disk again, but it
// sends no 21. The single event is the earlier addition.
TEST_F(ExcludeEdits, ClearingReadsEveryExcludedPathAgainWithoutEvents) {
    make_dir("docs");
    {
        auto l = lock();
        put("docs", with(nullptr, &static_cast<const remote_item&>(remote_dir("docs"))));
    }
    core->exclude_add_url("docs", true);
    events(1);
    {
        auto l = lock();
        // This entry has a path but no URL and no id, so clearing drops it without the log line
        // that the bound "docs" gets.
        add("local/only", "", "", false);
    }
    core->exclude_clear();
    {
        auto l = lock();
        EXPECT_TRUE(entries().empty());
        EXPECT_FALSE(excluded("docs"));
        EXPECT_TRUE(has_local("docs"));
        EXPECT_TRUE(core_test_access::exclude_write_armed(*core));
    }
    EXPECT_EQ(events(1).size(), 1u);
    EXPECT_TRUE(logged("EXCLUDE \"docs\" removed / clear"));
    EXPECT_FALSE(has_log_line("EXCLUDE \"local/only\" removed / clear"));
}

// A folder counts as changed when something below it is. Unknown paths and the empty path answer
// false, the latter even though "docs/new.txt" lies below the root.
TEST_F(ExcludeEdits, LocalChangesAtAPath) {
    docs_with_new_file();
    {
        auto l = lock();
        static const local_item f = local_file(9, "synced");
        static const stable_item s(f, remote_identity());
        trinity_item synced = with(nullptr, nullptr, &s);
        // The local side is marked as adding nothing to the stable item, which makes "kept.txt" a
        // synced file rather than a changed one.
        synced.local.make_redundant();
        put("kept.txt", synced);
    }
    EXPECT_TRUE(core->has_local_changes_at(util::path("docs")));
    EXPECT_TRUE(core->has_local_changes_at(util::path("docs/new.txt")));
    EXPECT_FALSE(core->has_local_changes_at(util::path("kept.txt")));
    EXPECT_FALSE(core->has_local_changes_at(util::path("nowhere")));
    EXPECT_FALSE(core->has_local_changes_at(util::path()));
}

} // namespace
} // namespace velbox::core::detail::test
