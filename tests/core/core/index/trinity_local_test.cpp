#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/filesystem.hpp>

#include "core/core/index/trinity_test_util.h"

namespace velbox::core {

using util::path;
namespace {

using namespace testing;
using ev = trinity::event;

std::shared_ptr<trinity::local_map>
listing(std::initializer_list<std::pair<const char*, local_item>> entries) {
    auto m = std::make_shared<trinity::local_map>();
    for (const auto& [name, item] : entries)
        m->emplace(path(name), item);
    return m;
}

// An index where "f" (a file) and "d" (a directory) are in step on both sides.
struct synced : index_fixture {
    synced() {
        trinity_item f(stable_from_local_remote(local_file(10, "f"), remote_file("f", "f")), true);
        f.local.make_redundant();
        f.flags = 3;
        index.insert(path("f"), f);
        trinity_item d(stable_from_local_remote(local_dir(11), remote_dir("d")), true);
        d.local.make_redundant();
        d.flags = 3;
        index.insert(path("d"), d);
        rec.clear();
        log.str("");
    }
};

TEST(TrinityLocal, NewFileIsAddedAndUploaded) {
    index_fixture f;
    f.index.set_local(path("new.txt"), local_file(20, "content"), f.h);
    EXPECT_TRUE(f.rec.has("new.txt", ev::local_added));
    EXPECT_TRUE(f.rec.has("new.txt", ev::upload_file));
    EXPECT_NE(f.log_text().find("LOCAL \"new.txt\"" + short_hex(sha_of("content")) + " 7 new file"),
              std::string::npos)
        << f.log_text();
    f.index.set_local(path("missing/child"), local_file(21, "x"), f.h);
    EXPECT_NE(f.log_text().find("LOCAL \"missing/child\" parent not found"), std::string::npos);
    f.index.remove_local(path("nothing"), f.h);
    EXPECT_NE(f.log_text().find("LOCAL \"nothing\" remove path not found"), std::string::npos);
}

TEST(TrinityLocal, KnownHashesAreKeptForEqualStatus) {
    synced f;
    // An unindexed report whose status equals the stable one keeps the known hashes.
    f.index.set_local(path("f"), local_unhashed(10, 1), f.h);
    EXPECT_FALSE(f.rec.has("f", ev::index_local));
    EXPECT_NE(f.log_text().find("LOCAL \"f\" " + short_hex(sha_of("f")) + " 1 file"),
              std::string::npos)
        << f.log_text();
    // Without merging the item is stored and evaluated: equal status means assumed unchanged.
    f.index.set_local_quiet(path("f"), local_unhashed(10, 1), f.h);
    EXPECT_FALSE(f.rec.has("f", ev::index_local));
    EXPECT_TRUE(f.node("f")->value.local.redundant());
    f.index.set_local_quiet(path("f"), local_unhashed(10, 1, 4242), f.h);
    EXPECT_TRUE(f.rec.has("f", ev::index_local));
}

TEST(TrinityLocal, ReplacedFileReportsRemovalThenAddition) {
    synced f;
    f.index.set_local(path("f"), local_file(99, "f changed"), f.h);
    ASSERT_GE(f.rec.events.size(), 2u);
    EXPECT_EQ(f.rec.events[0], std::make_pair(std::string("f"), ev::local_removed));
    EXPECT_EQ(f.rec.events[1], std::make_pair(std::string("f"), ev::local_added));
    // The node can be found by the file id its stable side remembers.
    const index_entry* e = f.index.entry_of(f.node("f"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->moved_id, file_id_digest(util::file_id(1, 10)));
}

TEST(TrinityLocal, DirectoryTimeChangeRefreshesQuietly) {
    synced f;
    local_item d = local_dir(11);
    d.status.mtime = 123456;
    f.index.list_local(path(""), "/nonexistent", listing({{"d", d}, {"f", local_file(10, "f")}}),
                       f.h);
    EXPECT_TRUE(f.rec.events.empty());
    EXPECT_EQ(f.log_text().find("LOCAL \"d\""), std::string::npos) << f.log_text();
    EXPECT_EQ(f.node("d")->value.stable.record()->status.mtime, 123456);
    // A folder with another file id is a change, told by its events alone.
    f.index.list_local(path(""), "/nonexistent",
                       listing({{"d", local_dir(12)}, {"f", local_file(10, "f")}}), f.h);
    EXPECT_TRUE(f.rec.has("d", ev::local_added));
    EXPECT_EQ(f.log_text().find("LOCAL \"d\" list"), std::string::npos) << f.log_text();
}

TEST(TrinityLocal, ListingNewChangedAndMissing) {
    synced f;
    f.index.list_local(path(""), "/nonexistent",
                       listing({{"d", local_dir(11)}, {"g", local_file(30, "g")}}), f.h);
    // "f" is gone from the disk: the remote copy is to be removed.
    EXPECT_TRUE(f.rec.has("f", ev::local_removed));
    EXPECT_TRUE(f.rec.has("f", ev::remove_remote));
    EXPECT_TRUE(f.rec.has("g", ev::local_added));
    EXPECT_TRUE(f.rec.has("g", ev::upload_file));
    EXPECT_NE(f.log_text().find("LOCAL \"f\" list missing"), std::string::npos);
    EXPECT_NE(f.log_text().find("LOCAL \"g\" " + short_hex(sha_of("g")) + " 1 list new file"),
              std::string::npos)
        << f.log_text();
    // A listing of an unknown or excluded directory does nothing.
    f.rec.clear();
    f.index.list_local(path("zzz"), "", listing({{"x", local_file(1, "x")}}), f.h);
    EXPECT_NE(f.log_text().find("LOCAL \"zzz\" list parent not found"), std::string::npos);
    f.node("d")->value.flags |= trinity::excluded_bit;
    f.index.list_local(path("d"), "", listing({{"x", local_file(1, "x")}}), f.h);
    EXPECT_NE(f.log_text().find("LOCAL \"d\" list parent excluded"), std::string::npos);
    EXPECT_EQ(f.node("d/x"), f.index.end());
    EXPECT_TRUE(f.rec.events.empty());
}

TEST(TrinityLocal, UnreadableEntryKeepsLocalSideAndNeverRemovesRemote) {
    synced f;
    // The listing saw "f" but could not read its status.
    f.index.list_local(path(""), "", listing({{"d", local_dir(11)}, {"f", local_item()}}), f.h);
    EXPECT_FALSE(f.rec.has("f", ev::remove_remote));
    EXPECT_FALSE(f.rec.has("f", ev::local_removed));
    auto* n = f.node("f");
    ASSERT_NE(n, f.index.end());
    EXPECT_TRUE(n->value.has_local());
    EXPECT_EQ(n->value.status_code(), 22u);
    // A later listing that reads it clears the error.
    f.index.list_local(path(""), "", listing({{"d", local_dir(11)}, {"f", local_file(10, "f")}}),
                       f.h);
    EXPECT_EQ(n->value.status_code(), 0u);
    EXPECT_FALSE(f.rec.has("f", ev::remove_remote));
}

TEST(TrinityLocal, FirstEmptyRootListingCompletes) {
    index_fixture f;
    f.index.root()->value.flags = 0x2; // remote side already listed
    f.index.list_local(path(""), "", listing({}), f.h);
    ASSERT_EQ(f.rec.events.size(), 1u);
    EXPECT_EQ(f.rec.events[0], std::make_pair(std::string(""), ev::completed));
    index_fixture g;
    g.index.root()->value.flags = 0;
    g.index.list_local(path(""), "", listing({}), g.h);
    EXPECT_TRUE(g.rec.events.empty());
}

TEST(TrinityLocal, RemovingDirectoryDropsChildrenLocalSides) {
    index_fixture f;
    f.index.set_local(path("d"), local_dir(2), f.h);
    f.index.set_local(path("d/x"), local_file(3, "x"), f.h);
    ASSERT_NE(f.node("d/x"), f.index.end());
    f.index.remove_local(path("d"), f.h);
    // Neither had a remote or stable side: both leave the index.
    EXPECT_EQ(f.node("d/x"), f.index.end());
    EXPECT_EQ(f.node("d"), f.index.end());
    EXPECT_TRUE(f.rec.has("d", ev::removed));
}

// "ext" is a synced link to a directory outside the sync root, indexed as that directory.
// Its target goes away (a drive unmounted): the listing leaves the entry out, and the item
// is marked as a broken link with its local side and its children kept, so nothing is
// removed on the server. Once the link itself is gone, the item is a removal as usual.
TEST(TrinityLocal, AFollowedLinkWhoseTargetIsGoneIsABrokenLinkNotARemoval) {
    namespace fs = boost::filesystem;
    char root_name[] = "/tmp/trinity-local-root-XXXXXX";
    char outside_name[] = "/tmp/trinity-local-outside-XXXXXX";
    const fs::path root = ::mkdtemp(root_name), outside = ::mkdtemp(outside_name);
    fs::create_directory_symlink(outside / "target", root / "ext");
    synced f;
    trinity_item ext(stable_from_local_remote(local_dir(40), remote_dir("ext")), true);
    ext.local.make_redundant();
    ext.flags = 3;
    f.index.insert(path("ext"), ext);
    trinity_item x(stable_from_local_remote(local_file(41, "x"), remote_file("x", "x")), true);
    x.local.make_redundant();
    x.flags = 3;
    f.index.insert(path("ext/x"), x);
    f.rec.clear();

    f.index.list_local(path(""), root.string(),
                       listing({{"d", local_dir(11)}, {"f", local_file(10, "f")}}), f.h);
    EXPECT_NE(f.log_text().find("LOCAL \"ext\" list broken link"), std::string::npos)
        << f.log_text();
    EXPECT_FALSE(f.rec.has("ext", ev::local_removed));
    EXPECT_FALSE(f.rec.has("ext", ev::remove_remote));
    EXPECT_FALSE(f.rec.has("ext/x", ev::remove_remote));
    EXPECT_EQ(f.node("ext")->value.status_code(), 19u);
    EXPECT_TRUE(f.node("ext")->value.has_local());
    EXPECT_TRUE(f.node("ext/x")->value.has_local());

    fs::remove(root / "ext");
    f.rec.clear();
    f.index.list_local(path(""), root.string(),
                       listing({{"d", local_dir(11)}, {"f", local_file(10, "f")}}), f.h);
    EXPECT_EQ(f.node("ext")->value.status_code(), 0u);
    EXPECT_TRUE(f.rec.has("ext", ev::local_removed));
    EXPECT_TRUE(f.rec.has("ext", ev::remove_remote));
    fs::remove_all(root);
    fs::remove_all(outside);
}

} // namespace
} // namespace velbox::core
