#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <boost/filesystem.hpp>

#include "core/core/index/trinity_test_util.h"

namespace velbox::core {

using util::md5;
using util::path;
namespace {

using namespace testing;
using ev = trinity::event;
namespace pt = boost::posix_time;

trinity_item synced_file(std::uint64_t inode, const std::string& id, const std::string& content) {
    trinity_item it(stable_from_local_remote(local_file(inode, content), remote_file(id, content)),
                    true);
    it.local.make_redundant();
    return it;
}

TEST(TrinityIndex, MovedIdFollowsChangedIdentity) {
    index_fixture f;
    auto* same = f.index.insert(path("same"), synced_file(1, "s", "s")).first;
    EXPECT_TRUE(f.index.entry_of(same)->moved_id.empty());

    trinity_item moved_local = synced_file(2, "m", "m");
    moved_local.local.reset(new local_item(local_file(3, "m")));
    auto* ml = f.index.insert(path("moved-local"), moved_local).first;
    EXPECT_EQ(f.index.entry_of(ml)->moved_id, file_id_digest(util::file_id(1, 2)));
    EXPECT_EQ(f.index.items_by_moved_id(file_id_digest(util::file_id(1, 2))),
              std::vector<trinity::node*>{ml});

    trinity_item moved_remote = synced_file(4, "old-id", "r");
    moved_remote.remote.reset(new remote_item(remote_file("new-id", "r")));
    auto* mr = f.index.insert(path("moved-remote"), moved_remote).first;
    EXPECT_EQ(f.index.entry_of(mr)->moved_id, md5_of("old-id"));

    // A refresh after the local file id changed remembers the previous id.
    auto* n = f.index.insert(path("plain"), trinity_item(local_file(7, "p"))).first;
    n->value.stable.reset(new stable_item(stable_from_local(local_file(7, "p"))));
    n->value.local.reset(new local_item(local_file(8, "p")));
    f.index.refresh_index_entry(n);
    EXPECT_EQ(f.index.entry_of(n)->moved_id, file_id_digest(util::file_id(1, 7)));
    EXPECT_EQ(f.index.items_by_file_id(util::file_id(1, 8)), std::vector<trinity::node*>{n});
}

TEST(TrinityIndex, StatusRankOrder) {
    index_fixture f;
    auto* a = f.index.insert(path("a"), trinity_item(local_file(1, "a"))).first;
    auto* b = f.index.insert(path("b"), trinity_item(local_file(2, "b"))).first;
    auto* c = f.index.insert(path("c"), trinity_item(local_file(3, "c"))).first;
    f.index.prop_update_node(a, 21, f.h);
    f.index.prop_update_node(b, 9, f.h);
    const auto& idx = f.index.item_index().get<by_status_rank>();
    std::vector<trinity::node*> order;
    for (const auto& e : idx)
        order.push_back(e.node);
    EXPECT_EQ(order, (std::vector<trinity::node*>{b, a, c}));
    EXPECT_EQ(f.index.next_retry_item(), b);
    EXPECT_EQ(f.index.nodes_with_status(21), std::vector<trinity::node*>{a});
    f.index.prop_update_node(a, 0, f.h);
    f.index.prop_update_node(b, 0, f.h);
    EXPECT_EQ(f.index.next_retry_item(), f.index.end());
}

// The hash indexes compare word by word: their order must stay the unsigned
// byte order, also for bytes above 0x7f and differences late in the digest.
TEST(TrinityIndex, DigestIndexesKeepByteOrder) {
    index_fixture f;
    const int spots[] = {0, 7, 8, 15};
    const unsigned char values[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
    std::vector<md5> ids;
    for (int spot : spots)
        for (unsigned char v : values) {
            md5 m;
            m.data()[spot] = v;
            m.data()[15 - spot] ^= 0x40;
            ids.push_back(m);
        }
    int i = 0;
    for (const md5& m : ids) {
        remote_item r = remote_file("x", "c");
        r.identity.id = m;
        f.index.insert(path("n" + std::to_string(i++)), trinity_item(r));
    }
    std::vector<md5> order;
    for (const auto& e : f.index.item_index().get<by_remote_id>())
        order.push_back(e.remote_id);
    std::vector<md5> expected = ids;
    std::stable_sort(expected.begin(), expected.end());
    EXPECT_EQ(order, expected);
}

TEST(TrinityIndex, OtherKindWithId) {
    index_fixture f;
    auto* n = f.index.insert(path("n"), trinity_item(remote_file("x", "x"))).first;
    n->value.remote.record()->kind_flags = 0;
    EXPECT_EQ(f.index.other_kind_with_id(n), 0u);
    f.index.insert(path("dir"), trinity_item(remote_dir("x")));
    EXPECT_EQ(f.index.other_kind_with_id(n), 2u);
    auto* red = f.index.insert(path("red"), synced_file(5, "y", "y")).first;
    EXPECT_EQ(f.index.other_kind_with_id(red), 0u); // the marker is not a real record
}

TEST(TrinityIndex, UploadedHashesTable) {
    register_uploaded_hash(path("p"), sha_of("1"));
    register_uploaded_hash(path("p"), sha_of("2"));
    EXPECT_TRUE(trinity::uploaded_hash_known("p", sha_of("1")));
    trinity::forget_uploaded_hash("p", sha_of("1"));
    EXPECT_FALSE(trinity::uploaded_hash_known("p", sha_of("1")));
    EXPECT_TRUE(trinity::uploaded_hash_known("p", sha_of("2")));
    count_download_failure("p");
    count_download_failure("p");
    EXPECT_EQ(download_failures_of("p"), 2u);
    reset_trinity_statics();
    EXPECT_FALSE(trinity::uploaded_hash_known("p", sha_of("2")));
    EXPECT_EQ(download_failures_of("p"), 0u);
}

TEST(TrinityIndex, PropLinesShowOnlyNonZeroKeys) {
    index_fixture f;
    auto* n = f.index.insert(path("f"), trinity_item(remote_file("id", "c"))).first;
    EXPECT_NE(f.log_text().find("PROP \"f\" rh=" + sha_of("c").to_hex() +
                                ",id=" + md5_of("id").to_hex() + "\n"),
              std::string::npos)
        << f.log_text();
    f.log.str("");
    f.index.prop_update_node(n, 7, f.h);
    EXPECT_NE(f.log_text().find(",e=7\n"), std::string::npos) << f.log_text();
    f.log.str("");
    f.index.set_sync_time_at(n); // only the time changed: no line
    EXPECT_EQ(f.log_text().find("PROP"), std::string::npos);
    // Excluded items write none.
    f.log.str("");
    n->value.flags |= trinity::excluded_bit;
    f.index.prop_update_node(n, 0, f.h);
    EXPECT_EQ(f.log_text().find("PROP"), std::string::npos);
}

TEST(TrinityIndex, InsertPathAndStructure) {
    index_fixture f;
    f.index.insert(path("a"), trinity_item(remote_dir("a")));
    auto* c = f.index.insert_path(f.index.root(), path("a/b/c"), trinity_item(remote_dir("c")));
    ASSERT_NE(c, f.index.end());
    auto* b = f.node("a/b");
    ASSERT_NE(b, f.index.end());
    EXPECT_EQ(f.index.entry_of(b), nullptr); // only the last node is indexed
    EXPECT_NE(f.index.entry_of(c), nullptr);
    // An insert of a path that is there already indexes the node it finds.
    EXPECT_FALSE(f.index.insert(path("a/b"), trinity_item(remote_dir("other"))).second);
    EXPECT_NE(f.index.entry_of(b), nullptr);
    f.index.erase(path("no/such"));
    EXPECT_EQ(f.index.size(), 3u);
    auto [moved, ok] = f.index.rename(f.node("a"), path("z"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(f.node("z/b/c"), c);
    EXPECT_EQ(f.index.items_by_md5(md5_of("a")), std::vector<trinity::node*>{moved});
}

TEST(TrinityIndex, ApplyStateRecord) {
    index_fixture f;
    f.index.insert(path("d"), trinity_item(remote_dir("d")));
    f.index.insert(path("d/keep"), synced_file(2, "k", "k"));
    f.index.insert(path("d/local"), trinity_item(local_file(3, "l")));
    trinity_item rec(stable_from_local_remote(local_dir(1), remote_dir("d")));
    // A record without remote side drops the remote sides below and erases
    // what keeps no stable side.
    f.index.apply_state_record(path("d"), rec);
    EXPECT_FALSE(f.node("d")->value.has_remote());
    EXPECT_EQ(f.node("d/local"), f.index.end());
    ASSERT_NE(f.node("d/keep"), f.index.end());
    EXPECT_FALSE(f.node("d/keep")->value.has_remote());
    // A stable record with a redundant remote side turns a real remote into the marker.
    auto* x = f.index.insert(path("x"), trinity_item(remote_file("x", "x"))).first;
    trinity_item red(stable_from_local_remote(local_file(4, "x"), remote_file("x", "x")), true);
    f.index.apply_state_record(path("x"), red);
    EXPECT_TRUE(x->value.remote.redundant());
    EXPECT_TRUE(x->value.has_stable());
    // Neither side: the node goes.
    f.index.apply_state_record(path("x"), trinity_item());
    EXPECT_EQ(f.node("x"), f.index.end());
}

TEST(TrinityIndex, TransferStableAfterMove) {
    index_fixture f;
    trinity_item d(stable_from_local_remote(local_dir(1), remote_dir("d")), true);
    d.local.make_redundant();
    f.index.insert(path("x"), d);
    f.index.insert(path("x/a"), synced_file(2, "a", "a"));
    f.index.insert(path("x/n"), trinity_item(local_file(3, "n"))); // no stable side
    f.index.transfer_stable(path("x"), path("y"));
    EXPECT_FALSE(f.node("x")->value.has_stable());
    EXPECT_TRUE(f.node("x")->value.local.record()); // the marker became a record
    EXPECT_FALSE(f.node("x/a")->value.has_stable());
    ASSERT_NE(f.node("y/a"), f.index.end());
    EXPECT_TRUE(f.node("y")->value.has_stable());
    EXPECT_TRUE(f.node("y/a")->value.has_stable());
    EXPECT_EQ(f.node("y/n"), f.index.end());
}

// A folder the server moved, renamed here to its new name: the destination's
// nodes, known so far from the server alone, take the local files along with
// the stable sides, so that a decision before the next listing sees the file
// that moved and fetches the server's newer content instead of a conflict.
TEST(TrinityIndex, ALocalRenameOntoTheServersItemsTakesTheFilesAlong) {
    index_fixture f;
    trinity_item d(stable_from_local_remote(local_dir(1), remote_dir("d")));
    d.local.make_redundant(); // its remote side left with the server's move
    f.index.insert(path("d0"), d);
    trinity_item in(stable_from_local_remote(local_file(2, "old"), remote_file("in", "old")));
    in.local.make_redundant();
    f.index.insert(path("d0/in.txt"), in);
    f.index.insert(path("r2"), trinity_item(remote_dir("d")));
    f.index.insert(path("r2/in.txt"), trinity_item(remote_file("in2", "old, then more")));
    f.index.move_alias(path("d0"), path("r2"), true);
    EXPECT_EQ(f.node("d0"), f.index.end());
    const trinity_item& moved = f.node("r2/in.txt")->value;
    ASSERT_TRUE(moved.local.record());
    EXPECT_EQ(moved.local.record()->status.fid(), util::file_id(1, 2));
    EXPECT_TRUE(moved.has_stable());
    // Decided before a listing: granting the listing bits evaluates it.
    f.node("r2")->value.flags |= 3;
    f.index.reduce(path("r2/in.txt"), f.h);
    EXPECT_TRUE(f.rec.has("r2/in.txt", ev::download_file));
    EXPECT_FALSE(f.rec.has("r2/in.txt", ev::conflict));
}

TEST(TrinityIndex, ClearStateFlagsForgetsStableSides) {
    index_fixture f;
    auto* n = f.index.insert(path("n"), trinity_item(local_file(1, "n"))).first;
    n->value.flags = 3;
    f.index.insert(path("n/c"), synced_file(2, "c", "c"));
    f.index.clear_state_flags_at(n, 0); // no stable side: only n is visited
    EXPECT_TRUE(f.node("n/c")->value.has_stable());
    f.index.clear_state_flags_at(n, 1);
    EXPECT_FALSE(f.node("n/c")->value.has_stable());
    EXPECT_TRUE(f.node("n/c")->value.local.record());
    EXPECT_EQ(n->value.flags, 2u);
}

TEST(TrinityIndex, RecentItemsAndDump) {
    index_fixture f;
    char tmpl[] = "/tmp/trinity-recent-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    for (int i = 0; i < 12; ++i) {
        std::string name = "f" + std::to_string(i);
        std::ofstream(dir + "/" + name) << i;
        auto* n = f.index.insert(path(name), synced_file(10 + i, name, name)).first;
        f.index.store_sync_time(n, pt::ptime(boost::gregorian::date(2021, 1, 1), pt::seconds(i)));
    }
    f.index.insert(path("unset"), synced_file(50, "u", "u"));
    std::ofstream(dir + "/unset") << "u";
    auto* old = f.index.insert(path("old"), synced_file(51, "o", "o")).first;
    f.index.store_sync_time(old, pt::ptime(pt::neg_infin));
    f.index.find(path("f11"))->value.flags |= trinity::excluded_bit;
    recent_item_list list;
    f.index.collect_recent_items(list, 10, dir);
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front().relative_path().string(), "f10"); // latest first, the excluded one skipped
    EXPECT_EQ(list.front().digest(), sha_of("f10").to_hex());
    for (const auto& r : list)
        EXPECT_NE(r.relative_path().string(), "unset");
    boost::filesystem::remove_all(dir);

    std::ostringstream out;
    index_fixture empty;
    empty.index.dump(out);
    EXPECT_EQ(out.str(), "");
    // A synchronized link whose target kind the server did not know reads
    // on the stable side as on the remote side.
    remote_item unknown;
    unknown.identity.id = md5_of("u0");
    f.index.insert(path("u0"), trinity_item(stable_from_remote(unknown)));
    f.index.dump(out);
    EXPECT_NE(out.str().find("DUMP \"f0\"\nDUMP    local: redundant\nDUMP    remote: redundant\n"
                             "DUMP    stable: file / "),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("DUMP \"u0\"\nDUMP    stable: unknown / link\n"), std::string::npos)
        << out.str();
}

} // namespace
} // namespace velbox::core
