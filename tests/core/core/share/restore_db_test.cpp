#include "rest_fixture.h"

#include "core/core/base/restore_db.h"
#include "support/file_size_limit.h"
#include "support/private_mounts.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velbox::core::detail::test {
namespace {

namespace bfs = boost::filesystem;

std::string read_text(const bfs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const char restore_pub_path[] = "/v1/data/app/databases/.pub.velbox@common";
const char restore_ext_path[] = "/v1/data/app/databases/.ext.velbox@common";

// .pub at revision 2 with one complete record, one without "size" and one of
// another collection; .ext at revision 7 with one record listed twice.
velbox::test::test_service_options restore_service() {
    auto o = rest_fixture::default_options();
    velbox::test::service_account user{"token-user1", "user1", "password-user1", "1001"};
    user.extra = parse_json(R"({"databases": {
        ".pub.velbox@common": {"revision": 2, "records": [
            {"collection_id": "restore_db", "record_id": "a",
             "fields": {"md5": "m-a", "sha256": "s-a", "size": 10}},
            {"collection_id": "restore_db", "record_id": "b", "fields": {"md5": "m-b", "sha256": "s-b"}},
            {"collection_id": "other", "record_id": "c",
             "fields": {"md5": "m-c", "sha256": "s-c", "size": 3}}]},
        ".ext.velbox@common": {"revision": 7, "records": [
            {"collection_id": "restore_db", "record_id": "x",
             "fields": {"md5": "m-x", "sha256": "s-x", "size": 5}},
            {"collection_id": "restore_db", "record_id": "x",
             "fields": {"md5": "m-x", "sha256": "s-x", "size": 5}}]}}})");
    o.accounts = {user};
    return o;
}

class RestoreDb : public rest_fixture {
protected:
    RestoreDb() : rest_fixture(restore_service()) {
        db = make_restore_db(stub(), pool.get_io_service(), log);
        db->connect([this](const std::shared_ptr<restore_db>&) { heard.put(1); });
        folder = bfs::temp_directory_path() / bfs::unique_path("vb-restore-%%%%-%%%%");
        bfs::create_directories(folder);
    }
    ~RestoreDb() override {
        db.reset();
        bfs::remove_all(folder);
    }

    // The paths (with queries) of the requests seen, and forgets them.
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const auto& r : service.take_requests()) {
            std::string p = r["path"].asString();
            if (!r["query"].asString().empty())
                p += "?" + r["query"].asString();
            out.push_back(p);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& f : db->files())
            out.push_back(f.md5 + "/" + f.sha256 + "/" + std::to_string(f.size));
        return out;
    }
    std::string cache() const { return (folder / "~db_common").string(); }

    shared_log log;
    inbox<int> heard;
    std::shared_ptr<restore_db> db;
    bfs::path folder;
};

TEST_F(RestoreDb, AFirstUpdateReadsSnapshotsThenDeltasAndTellsOnce) {
    db->update();
    db->update(); // dropped while the cycle runs
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(listed(), (std::vector<std::string>{"m-a/s-a/10", "m-x/s-x/5", "m-x/s-x/5"}));
    const auto paths = seen();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string(restore_pub_path) + "/snapshot/"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string(restore_ext_path) + "/snapshot/"), 1);
    EXPECT_EQ(paths.size(), 4u);
    EXPECT_EQ(log.count("REST_DB .pub request_snapshot"), 1u);
    EXPECT_EQ(log.count("REST_DB .pub snapshot updated, revision 2"), 1u);
    EXPECT_EQ(log.count("REST_DB .pub request_deltas, base_revision 2"), 1u);
    EXPECT_EQ(log.count("REST_DB .ext updated, revision 7"), 1u);
    EXPECT_EQ(db->cache_file_name(), "~db_common");
    EXPECT_EQ(heard.size(), 1u);

    // A later cycle asks for deltas only.
    db->update();
    ASSERT_TRUE(heard.wait_for(2));
    EXPECT_EQ(seen().size(), 2u);
}

TEST_F(RestoreDb, AnAnnouncementThatNeedsNoRequestEndsItsCycle) {
    db->update();
    ASSERT_TRUE(heard.wait_for(1));
    seen();
    db->on_database_changed(".ext.velbox@common", 7); // already mirrored
    db->on_database_changed("another", 99);
    EXPECT_TRUE(seen().empty());
    db->update(); // not dropped
    ASSERT_TRUE(heard.wait_for(2));
    EXPECT_EQ(seen().size(), 2u);
    db->on_database_changed(".ext.velbox@common", 8);
    ASSERT_TRUE(heard.wait_for(3));
    EXPECT_EQ(seen(), (std::vector<std::string>{std::string(restore_ext_path) + "/deltas/?base_revision=7"}));
}

TEST_F(RestoreDb, ASecond410AfterASnapshotEndsTheCycle) {
    Json::Value gone = parse_json(R"({"status": 410, "body": "{}"})");
    Json::Value s;
    s["method"] = "GET";
    s["path"] = std::string(restore_pub_path) + "/deltas/";
    s["replies"].append(gone);
    s["repeat"] = true;
    service.script(s);
    db->update();
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(log.count("REST_DB .pub request_snapshot"), 2u);
    EXPECT_EQ(log.count("REST_DB .pub on_deltas, ERROR: no deltas. 410 -> snapshot -> 410."), 1u);
    EXPECT_EQ(listed().size(), 3u); // the snapshot's records stay
}

TEST_F(RestoreDb, TheCacheIsWrittenWhenADatabaseMovedOnAndReadOnce) {
    EXPECT_FALSE(db->save(cache())); // nothing mirrored yet
    db->update();
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_TRUE(db->save(cache()));
    EXPECT_FALSE(db->save(cache())); // unchanged since
    seen();

    // A new mirror reads it and goes on with deltas from the cached revisions.
    auto again = make_restore_db(stub(), pool.get_io_service(), log);
    again->load(cache());
    auto files = again->files();
    EXPECT_EQ(files.size(), 3u);
    inbox<int> told;
    again->connect([&](const std::shared_ptr<restore_db>&) { told.put(1); });
    again->update();
    ASSERT_TRUE(told.wait_for(1));
    EXPECT_EQ(seen(), (std::vector<std::string>{std::string(restore_ext_path) + "/deltas/?base_revision=7",
                                                std::string(restore_pub_path) + "/deltas/?base_revision=2"}));
    // Once read (or written), a load changes nothing.
    std::ofstream(cache(), std::ios::trunc) << "garbage";
    EXPECT_NO_THROW(again->load(cache()));
}

TEST_F(RestoreDb, ADamagedCacheThrowsAndLeavesTheMirrorEmpty) {
    std::ofstream(cache(), std::ios::binary) << "not an archive";
    EXPECT_ANY_THROW(db->load(cache()));
    EXPECT_TRUE(db->files().empty());
}

TEST_F(RestoreDb, ASaveThatCannotWriteFailsAndTheNextOneTriesAgain) {
    db->update();
    ASSERT_TRUE(heard.wait_for(1));
    const std::string nowhere = (folder / "absent" / "~db_common").string();
    EXPECT_FALSE(db->save(nowhere));
    EXPECT_EQ(log.count("REST_DB save"), 0u); // the result says it; no line
    EXPECT_FALSE(bfs::exists(nowhere));
    EXPECT_TRUE(db->save(cache())); // the revisions were kept for this one
    EXPECT_TRUE(bfs::file_size(cache()) > 0);
}

// A file or a link already at the path is a clash, never written through
// nor removed; the revisions stay for the next save.
TEST_F(RestoreDb, ASaveOntoAnExistingNameLeavesItAlone) {
    db->update();
    ASSERT_TRUE(heard.wait_for(1));
    const bfs::path outside = folder / "outside";
    std::ofstream(outside.string(), std::ios::binary) << "mine";
    const bfs::path planted = folder / "planted";
    std::ofstream(planted.string(), std::ios::binary) << "planted";
    const bfs::path link = folder / "link";
    bfs::create_symlink(outside, link);
    for (const bfs::path& p : {planted, link}) {
        SCOPED_TRACE(p.string());
        EXPECT_FALSE(db->save(p.string()));
        EXPECT_EQ(log.count("REST_DB save"), 0u);
        EXPECT_TRUE(bfs::exists(p));
    }
    EXPECT_TRUE(bfs::is_symlink(link));
    EXPECT_EQ(read_text(planted), "planted");
    EXPECT_EQ(read_text(outside), "mine");
    EXPECT_TRUE(db->save(cache()));
}

TEST_F(RestoreDb, AShortWriteRemovesThePartialFile) {
    db->update();
    ASSERT_TRUE(heard.wait_for(1));
    {
        velbox::test::file_size_limit limit(16);
        EXPECT_FALSE(db->save(cache()));
    }
    EXPECT_FALSE(bfs::exists(cache()));
    EXPECT_EQ(log.count("REST_DB save"), 0u); // the result says it; no line
    EXPECT_TRUE(db->save(cache()));
    EXPECT_GT(bfs::file_size(cache()), 16u);
}

// A full file system: the new file is refused space, removed again, and the
// cache beside it stays as it was; the revisions wait for the next save.
TEST_F(RestoreDb, ASaveOntoAFullFileSystemLeavesTheOldCache) {
    velbox::test::private_mounts mounts;
    if (!mounts.usable())
        GTEST_SKIP() << "no mount namespace of our own";
    const bfs::path full = folder / "full";
    bfs::create_directories(full);
    if (const std::string e = mounts.tmpfs(full.string(), 64 * 1024); !e.empty())
        GTEST_SKIP() << e;
    // Only this thread sees the mount: every file step below runs on it.
    db->update();
    ASSERT_TRUE(heard.wait_for(1));

    const bfs::path old_cache = full / "~db_common";
    std::ofstream(old_cache.string(), std::ios::binary) << "the previous cache";
    const bfs::path filler = full / "filler";
    ASSERT_TRUE(velbox::test::fill_up(filler.string()));
    const bfs::path next = full / "~db_common-next";
    EXPECT_FALSE(db->save(next.string()));
    EXPECT_FALSE(bfs::exists(next));
    EXPECT_EQ(read_text(old_cache), "the previous cache");
    EXPECT_EQ(log.count("REST_DB save"), 0u); // the result says it; no line

    bfs::remove(filler);
    EXPECT_TRUE(db->save(next.string()));
    EXPECT_GT(bfs::file_size(next), 0u);
    EXPECT_EQ(read_text(old_cache), "the previous cache");
}

// A record whose "fields" is a text, then changed by a delta, would hold a
// text and fields at once, which JSON cannot carry: the delta is refused,
// the mirror reads a fresh snapshot (the service's own, once the scripted
// one is used), and the save writes a cache that is read back.
TEST_F(RestoreDb, ADeltaNoSaveCouldWriteIsRefusedAndTheSaveWrites) {
    Json::Value snapshot, deltas;
    snapshot["body"] =
        R"({"database_id": ".pub.velbox@common", "revision": 2, "records": {"items": [
        {"collection_id": "restore_db", "record_id": "a", "fields": "text"}]}})";
    deltas["body"] = R"({"base_revision": 2, "revision": 3, "items": [
        {"base_revision": 2, "revision": 3, "changes": [
            {"change_type": "update", "collection_id": "restore_db", "record_id": "a", "changes": [
                {"change_type": "set", "field_id": "md5",
                 "value": {"type": "string", "string": "m-a"}}]}]}]})";
    service.script("GET", std::string(restore_pub_path) + "/snapshot/", snapshot);
    service.script("GET", std::string(restore_pub_path) + "/deltas/", deltas);
    db->update();
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(log.count("REST_DB .pub on_deltas, \a ERROR - cannot apply delta"), 1u);
    EXPECT_EQ(log.count("REST_DB .pub updated, revision 3"), 0u);
    EXPECT_EQ(db->files().size(), 3u); // .pub's "a" from the fresh snapshot, .ext's two
    const auto files = listed();
    EXPECT_EQ(std::count(files.begin(), files.end(), "m-a/s-a/10"), 1);

    EXPECT_TRUE(db->save(cache()));
    EXPECT_EQ(log.count("REST_DB save"), 0u);
    auto other = make_restore_db(stub(), pool.get_io_service(), log);
    other->load(cache());
    EXPECT_EQ(other->files().size(), 3u);
}

} // namespace
} // namespace velbox::core::detail::test
