// A real folder synced both ways through the core, its task engine and its
// index against the local test service, with the task clock driven by hand.
#include "tests/core/core/facade/end_to_end_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace velbox::core::detail::test {
namespace {

using velbox::test::read_file;

class SyncEndToEnd : public end_to_end_fixture {};

TEST_F(SyncEndToEnd, AFolderSyncsBothWays) {
    fs::create_directories(at("mine/deep"));
    std::ofstream(at("up.txt")) << "local content";
    std::ofstream(at("mine/deep/a.txt")) << "deep local";
    const std::string big = sample(600000, 1);
    write_local("big.bin", big);
    service.put_file("down.txt", "remote content");
    fs::create_directories(disk("mine"));
    start_from_empty_state();
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    EXPECT_FALSE(requests_of("MKCOL", "/disk/mine/deep").empty());
    EXPECT_FALSE(requests_of("GET", "/disk/down.txt").empty());
}

TEST_F(SyncEndToEnd, LocalMovesDeletesNewFoldersAndEditsReachTheServer) {
    fs::create_directories(at("mine/deep"));
    std::ofstream(at("up.txt")) << "local content";
    std::ofstream(at("mine/deep/a.txt")) << "deep local";
    const std::string big = sample(600000, 1);
    write_local("big.bin", big);
    start_from_empty_state();
    ASSERT_TRUE(settle());

    // Local changes: a renamed folder, a deleted file, a new folder with a
    // file, a few bytes edited in a large file; and a new file on the server.
    service.clear_requests();
    fs::rename(at("mine"), at("ours"));
    fs::remove(at("up.txt"));
    fs::create_directories(at("fresh"));
    std::ofstream(at("fresh/n.txt")) << "new here";
    std::string edited = big;
    edited.replace(1000, 5, "EDIT1");
    edited.replace(400000, 5, "EDIT2");
    write_local("big.bin", edited);
    service.put_file("more.txt", "more remote");
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    EXPECT_EQ(service.disk_file("big.bin"), edited);

    const auto moves = requests_of("MOVE", "/disk/mine");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(velbox::test::record_header(moves[0], "Overwrite"), "F");
    EXPECT_NE(velbox::test::record_header(moves[0], "Destination").find("/disk/ours"),
              std::string::npos);
    EXPECT_EQ(requests_of("DELETE", "/disk/up.txt").size(), 1u);
    EXPECT_EQ(requests_of("MKCOL", "/disk/fresh").size(), 1u);
    EXPECT_FALSE(requests_of("GET", "/disk/more.txt").empty());
    // The edit went up as a delta against the server's version: far fewer
    // bytes than the file.
    const auto puts = requests_of("PUT", "/disk/big.bin");
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(velbox::test::record_header(puts.back(), "If-Match"),
              util::compute_md5(big).to_hex());
    EXPECT_EQ(velbox::test::record_header(puts.back(), "Orvenna-Diff"),
              util::compute_md5(edited).to_hex());
    EXPECT_LT(puts.back()["body_length"].asUInt64(), edited.size() / 4);
}

// A download cut by the server leaves its bytes in the core's folder; a new
// core on the same folder continues them with a Range request.
TEST_F(SyncEndToEnd, ACutDownloadResumesWithRangeAcrossARestart) {
    const std::string content = sample(500000, 2);
    service.put_file("cut.bin", content);
    service.script("GET", "/disk/cut.bin",
                   velbox::test::parse_json(R"({"pass": true, "cut_after": 200000})"));
    start_from_empty_state();
    ASSERT_TRUE(velbox::test::eventually([&] {
        for (const auto& r : requests_of("GET", "/disk/cut.bin"))
            if (r["status"].isNull() || r["status"].asInt() == 200)
                return true;
        return false;
    }));
    ASSERT_TRUE(wait_line_starting("GET \"cut.bin\" "));
    restart();
    ASSERT_TRUE(settle());
    EXPECT_EQ(read_file(at("cut.bin")), content);
    const auto gets = requests_of("GET", "/disk/cut.bin");
    ASSERT_GE(gets.size(), 2u);
    const std::string range = velbox::test::record_header(gets.back(), "Range");
    EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
    EXPECT_NE(range, "bytes=0-");
    EXPECT_EQ(gets.back()["status"].asInt(), 206);
}

// An upload whose body the server cut is resumed: a HEAD learns how much the
// server holds, the next PUT sends the rest with Content-Range.
TEST_F(SyncEndToEnd, ACutUploadResumesAfterAHead) {
    const std::string content = sample(500000, 3);
    write_local("up.bin", content);
    service.script("PUT", "/disk/up.bin",
                   velbox::test::parse_json(R"({"pass": true, "cut_body_after": 200000})"));
    start_from_empty_state();
    ASSERT_TRUE(settle());
    EXPECT_EQ(service.disk_file("up.bin"), content);
    bool resumed_head = false;
    for (const auto& r : requests_of("HEAD", "/disk/up.bin"))
        resumed_head |= r["status"].asInt() == 200;
    EXPECT_TRUE(resumed_head);
    const auto puts = requests_of("PUT", "/disk/up.bin");
    ASSERT_GE(puts.size(), 2u);
    EXPECT_EQ(velbox::test::record_header(puts.back(), "Content-Range").rfind("bytes ", 0), 0u);
    EXPECT_NE(velbox::test::record_header(puts.back(), "Content-Range").rfind("bytes 0-", 0), 0u);
}

// Delta downloads fetch only the changed blocks of a file the folder holds.
TEST_F(SyncEndToEnd, ADeltaDownloadFetchesTheChangedBlocks) {
    const std::string big = sample(600000, 4);
    write_local("big.bin", big);
    start_from_empty_state();
    ASSERT_TRUE(settle());

    // A few bytes edited on the server's disk.
    service.clear_requests();
    std::string edited = big;
    edited.replace(2000, 5, "EDIT1");
    edited.replace(450000, 5, "EDIT2");
    service.put_file("big.bin", edited);
    ASSERT_TRUE(settle());
    EXPECT_EQ(read_file(at("big.bin")), edited);

    // The block digest first, then only the changed blocks by Range.
    bool digest = false;
    std::vector<std::string> ranges;
    for (const auto& r : requests_of("GET", "/disk/big.bin")) {
        if (r["query"].asString() == "digest")
            digest |= r["status"].asInt() == 200;
        else
            ranges.push_back(velbox::test::record_header(r, "Range"));
    }
    EXPECT_TRUE(digest);
    ASSERT_FALSE(ranges.empty());
    for (const auto& range : ranges) {
        EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
        EXPECT_NE(range.find(','), std::string::npos) << range;
        EXPECT_EQ(range.find("bytes=0-,"), std::string::npos) << range;
    }
}

// The server's structure changes reach the folder: new folders, moves and
// deletes made on the server.
TEST_F(SyncEndToEnd, TheServersFoldersMovesAndDeletesReachTheFolder) {
    service.put_file("mine/deep/a.txt", "deep remote");
    service.put_file("gone.txt", "to be deleted");
    service.put_file("stay.txt", "stays");
    start_from_empty_state();
    ASSERT_TRUE(settle());

    // On the server: a folder renamed, a file deleted, a new folder tree.
    fs::rename(disk("mine"), disk("ours"));
    fs::remove(disk("gone.txt"));
    service.put_file("made/sub/n.txt", "new there");
    fs::create_directories(disk("made/empty"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    EXPECT_TRUE(wait_line("\"mine\" moved to \"ours\""));
    EXPECT_TRUE(wait_line("\"gone.txt\" deleted"));
    EXPECT_TRUE(wait_line("\"made/empty\" directory created"));
}

// A synced folder and a new one swap names here: the server ends with the
// synced folder's content under the new name and the new folder under the
// old one, moved once, not moved back and forth.
TEST_F(SyncEndToEnd, TwoFoldersThatSwapNamesHereReachTheServerSwapped) {
    service.put_file("a/kept.txt", "synced in a");
    start_from_empty_state();
    ASSERT_TRUE(settle());

    service.clear_requests();
    fs::create_directories(at("b"));
    write_local("b/new.txt", "new in b");
    fs::rename(at("a"), at("a.swap"));
    fs::rename(at("b"), at("a"));
    fs::rename(at("a.swap"), at("b"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    EXPECT_EQ(service.disk_file("b/kept.txt"), "synced in a");
    EXPECT_EQ(service.disk_file("a/new.txt"), "new in b");
    std::size_t moves = 0;
    for (const auto& r : service.requests())
        moves += r["method"].asString() == "MOVE";
    EXPECT_LE(moves, 1u);
}

// Two synced folders swap names here, one of them with a file just moved
// in; once that has reached the server, the other moves on. The server's
// MOVE is of the folder at the name that moved, not of the one that held
// its inode before the swap.
TEST_F(SyncEndToEnd, AFolderMovedOnAfterTwoSyncedFoldersSwappedIsTheOneMoved) {
    fs::create_directories(disk("a"));
    service.put_file("b/in_b.txt", "in b");
    service.put_file("x.txt", "x");
    start_from_empty_state();
    ASSERT_TRUE(settle());
    fs::rename(at("x.txt"), at("a/x.txt"));
    fs::rename(at("a"), at("a.swap"));
    fs::rename(at("b"), at("a"));
    fs::rename(at("a.swap"), at("b"));
    ASSERT_TRUE(settle());

    service.clear_requests();
    fs::rename(at("a"), at("c"));
    ASSERT_TRUE(settle());
    const std::map<std::string, std::string> made{
        {"b", "/"}, {"b/x.txt", "x"}, {"c", "/"}, {"c/in_b.txt", "in b"}};
    EXPECT_EQ(tree_of(root_.path()), made);
    EXPECT_EQ(tree_of(service.account().folder), made);
    EXPECT_EQ(requests_of("MOVE", "/disk/a").size(), 1u);
    EXPECT_TRUE(requests_of("MOVE", "/disk/b").empty());
}

// A file is made in a synced folder, which then swaps names with another
// before the core has listed either: the folder's listing sees the swapped
// content first, its parent's listing sees the new inode after. The work
// the first listing queued below the folder is ended as stale, and decided
// again: every file reaches the server where it now lies.
TEST_F(SyncEndToEnd, AFolderSwappedRightAfterAChangeInItSyncsWhatItHoldsNow) {
    service.put_file("a/kept.txt", "kept in a");
    fs::create_directories(disk("b"));
    start_from_empty_state();
    ASSERT_TRUE(settle());

    auto seen = [&](const std::string& text) {
        return velbox::test::eventually([&] {
            for (const auto& l : log())
                if (l.find(text) != std::string::npos)
                    return true;
            return false;
        });
    };
    write_local("b/new.txt", "new in b");
    ASSERT_TRUE(seen("/ \"b/new.txt\""));
    fs::rename(at("a"), at("a.swap"));
    fs::rename(at("b"), at("a"));
    fs::rename(at("a.swap"), at("b"));
    ASSERT_TRUE(seen("/ \"a.swap\" / \"b\""));
    ASSERT_TRUE(settle());
    const std::map<std::string, std::string> made{
        {"a", "/"}, {"a/new.txt", "new in b"}, {"b", "/"}, {"b/kept.txt", "kept in a"}};
    EXPECT_EQ(tree_of(root_.path()), made);
    EXPECT_EQ(tree_of(service.account().folder), made);
}

// While the core is stopped, a folder trades places with a folder inside
// another, and then with that other one: each folder's inode now lies at
// another name, one of them below its own old name. After the start both
// sides hold the folders where they were put, and nothing comes back at a
// name it left.
TEST_F(SyncEndToEnd, FoldersSwappedIntoEachOtherWhileStoppedEndWhereTheyWerePut) {
    service.put_file("d4/in.txt", "in d4");
    service.put_file("r3/r2/m3.txt", "in r3/r2");
    start_from_empty_state();
    ASSERT_TRUE(settle());
    stop(core);

    auto swap = [&](const std::string& a, const std::string& b) {
        fs::rename(at(a), at(a + ".swap"));
        fs::rename(at(b), at(a));
        fs::rename(at(a + ".swap"), at(b));
    };
    swap("d4", "r3/r2");
    swap("d4", "r3");
    const std::map<std::string, std::string> made{{"d4", "/"},
                                                  {"d4/r2", "/"},
                                                  {"d4/r2/in.txt", "in d4"},
                                                  {"r3", "/"},
                                                  {"r3/m3.txt", "in r3/r2"}};
    ASSERT_EQ(tree_of(root_.path()), made);
    core = make_core();
    configure(*core);
    start_from_empty_state();
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), made);
    EXPECT_EQ(tree_of(service.account().folder), made);
}

// A folder that has synced once keeps its local state in the item's stable
// record; the server's new files, edits and deletes in it still arrive.
TEST_F(SyncEndToEnd, TheServersChangesInASyncedFolderReachIt) {
    service.put_file("docs/edit.txt", "first");
    service.put_file("docs/gone.txt", "to be deleted");
    service.put_file("docs/deep/keep.txt", "kept");
    start_from_empty_state();
    ASSERT_TRUE(settle());

    service.clear_requests();
    service.put_file("docs/new.txt", "new there");
    service.put_file("docs/edit.txt", "second");
    service.put_file("docs/deep/more.txt", "deeper");
    fs::remove(disk("docs/gone.txt"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    EXPECT_EQ(read_file(at("docs/edit.txt")), "second");
    EXPECT_FALSE(requests_of("GET", "/disk/docs/new.txt").empty());
    EXPECT_FALSE(requests_of("GET", "/disk/docs/deep/more.txt").empty());
}

// Two synced files swap names on the server, once in place and once in a
// folder the server also moves: each name here ends with the other file.
TEST_F(SyncEndToEnd, TwoFilesThatSwapNamesThereArriveSwapped) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved);
        const std::string d = moved ? "m" : "s";
        service.put_file(d + "/x y.txt", "the first file's text");
        service.put_file(d + "/z.txt", "the second file, a little longer");
        if (!moved)
            start_from_empty_state();
        ASSERT_TRUE(settle());
        fs::rename(disk(d + "/x y.txt"), disk(d + "/tmp.txt"));
        fs::rename(disk(d + "/z.txt"), disk(d + "/x y.txt"));
        fs::rename(disk(d + "/tmp.txt"), disk(d + "/z.txt"));
        std::string now = d;
        if (moved) {
            fs::rename(disk(d), disk("m2"));
            now = "m2";
        }
        ASSERT_TRUE(settle());
        EXPECT_EQ(read_file(at(now + "/x y.txt")), "the second file, a little longer");
        EXPECT_EQ(read_file(at(now + "/z.txt")), "the first file's text");
        EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    }
}

// A folder deleted here while the server got a new file in it: the delete
// of the folder would take the server's file, which this side never saw.
// The file stays and comes here; what was synced in the folder goes on the
// server, as it went here. Nothing is decided before the server's first
// index of the run is in, however late it comes (the parameter: its delay).
class AFolderDeletedHere : public end_to_end_fixture, public ::testing::WithParamInterface<int> {};

TEST_P(AFolderDeletedHere, KeepsTheServersNewFileInIt) {
    service.put_file("sub/old.txt", "synced before");
    service.put_file("sub/deep/old.txt", "synced before too");
    start_from_empty_state();
    ASSERT_TRUE(settle());
    stop(core);
    fs::remove_all(at("sub"));
    service.put_file("sub/new.txt", "new there");
    service.clear_requests();
    if (GetParam()) {
        Json::Value late;
        late["method"] = "GET";
        late["path"] = "/disk";
        late["reply"]["pass"] = true;
        late["reply"]["delay_ms"] = GetParam();
        service.script(late);
    }
    core = make_core();
    configure(*core);
    start_from_saved_state();
    const auto logged = [&](const std::string& start, const std::string& name) {
        for (const auto& l : log())
            if (l.find(name) != std::string::npos && l.rfind(start, 0) == 0)
                return true;
        return false;
    };
    if (GetParam()) {
        // The local side knows the folder is gone; the task clock runs on
        // while the server's index is still on its way.
        ASSERT_TRUE(velbox::test::eventually([&] { return logged("LOCAL ", "\"sub\""); }));
        for (int i = 0; i < 10; ++i) {
            clock.advance(seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(logged("REMOTE ", "\"sub/new.txt\"")) << "the index came too soon";
    }
    ASSERT_TRUE(velbox::test::eventually([&] { return logged("REMOTE ", "\"sub/new.txt\""); }));
    ASSERT_TRUE(settle());
    const std::map<std::string, std::string> want{{"sub", "/"}, {"sub/new.txt", "new there"}};
    EXPECT_EQ(tree_of(service.account().folder), want);
    EXPECT_EQ(tree_of(root_.path()), want);
    EXPECT_TRUE(requests_of("DELETE", "/disk/sub").empty());
}

INSTANTIATE_TEST_SUITE_P(IndexDelayMs, AFolderDeletedHere, ::testing::Values(0, 4000));

// The same while a new folder is made here, to which the file system gives
// the deleted folder's inode number (ext4 hands a freed number out again at
// once). The new folder is no move of the old one: the server's file stays
// where it was put, and the new folder goes up empty.
TEST_F(SyncEndToEnd, ANewFolderOnADeletedFoldersInodeIsNoMove) {
    service.put_file("old/synced.txt", "synced before");
    start_from_empty_state();
    ASSERT_TRUE(settle());
    stop(core);
    const auto inode_of = [&](const std::string& p) -> ino_t {
        struct stat st {};
        return ::lstat(at(p).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t was = inode_of("old");
    fs::remove_all(at("old"));
    // The folder's number may come after the file's: folders that got
    // another number are set aside and removed again.
    std::vector<std::string> aside;
    for (int i = 0; i < 16; ++i) {
        fs::create_directory(at("new"));
        if (inode_of("new") == was)
            break;
        aside.push_back("aside" + std::to_string(i));
        fs::rename(at("new"), at(aside.back()));
    }
    for (const auto& a : aside)
        fs::remove(at(a));
    if (inode_of("new") != was)
        GTEST_SKIP() << "the file system gave the folder's number to no new folder";
    service.put_file("old/new there.txt", "new there");
    service.clear_requests();
    core = make_core();
    configure(*core);
    start_from_saved_state();
    ASSERT_TRUE(settle());
    const std::map<std::string, std::string> want{
        {"new", "/"}, {"old", "/"}, {"old/new there.txt", "new there"}};
    EXPECT_EQ(tree_of(service.account().folder), want);
    EXPECT_EQ(tree_of(root_.path()), want);
    EXPECT_TRUE(requests_of("MOVE", "/disk/old").empty());
}

// A folder unpacked here with its old times (a modification time before its
// birth) is still one MOVE when it is renamed while the core is stopped.
TEST_F(SyncEndToEnd, AnUnpackedFolderWithItsOldTimeIsStillMoved) {
    fs::create_directories(at("unpacked"));
    std::ofstream(at("unpacked/a.txt")) << "from the archive";
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("unpacked").c_str(), old_times, 0), 0);
    start_from_empty_state();
    ASSERT_TRUE(settle());
    stop(core);
    fs::rename(at("unpacked"), at("renamed"));
    service.clear_requests();
    core = make_core();
    configure(*core);
    start_from_saved_state();
    ASSERT_TRUE(settle());
    const std::map<std::string, std::string> want{{"renamed", "/"},
                                                  {"renamed/a.txt", "from the archive"}};
    EXPECT_EQ(tree_of(service.account().folder), want);
    EXPECT_EQ(tree_of(root_.path()), want);
    EXPECT_EQ(requests_of("MOVE", "/disk/unpacked").size(), 1u);
}

// The same the other way round: the server deleted a folder in which new
// files were made here. They go up in the folders made again there; what
// was synced in them is deleted here, as it was there.
TEST_F(SyncEndToEnd, AFolderDeletedThereKeepsTheNewFilesMadeHereInIt) {
    service.put_file("box/old.txt", "synced before");
    service.put_file("box/deep/old.txt", "synced before too");
    service.put_file("box/gone/old.txt", "synced and left alone");
    start_from_empty_state();
    ASSERT_TRUE(settle());
    stop(core);
    fs::remove_all(disk("box"));
    write_local("box/new.txt", "new here");
    write_local("box/deep/new.txt", "new deeper");
    core = make_core();
    configure(*core);
    start_from_saved_state();
    ASSERT_TRUE(settle());
    const std::map<std::string, std::string> want{{"box", "/"},
                                                  {"box/new.txt", "new here"},
                                                  {"box/deep", "/"},
                                                  {"box/deep/new.txt", "new deeper"}};
    EXPECT_EQ(tree_of(root_.path()), want);
    EXPECT_EQ(tree_of(service.account().folder), want);
}

// Both sides renamed the same folder while the core was stopped, each to
// a name of its own. The MOVE of the old name finds nothing (404): it is
// not sent again, and each side's folder ends on both sides.
TEST_F(SyncEndToEnd, AFolderRenamedOnBothSidesIsMovedOnceAtMost) {
    service.put_file("deep/in.txt", "in deep");
    service.put_file("deep/sub/more.txt", "more");
    start_from_empty_state();
    ASSERT_TRUE(settle());
    stop(core);
    fs::rename(at("deep"), at("d2"));
    fs::rename(disk("deep"), disk("d1"));
    service.clear_requests();
    // The local listing first, and the server's removal of the old name
    // known before the task clock lets the MOVE go.
    Json::Value late;
    late["method"] = "GET";
    late["path"] = "/disk";
    late["query"] = "index&v=1";
    late["reply"]["pass"] = true;
    late["reply"]["delay_ms"] = 500;
    service.script(late);
    core = make_core();
    configure(*core);
    start_from_saved_state();
    ASSERT_TRUE(wait_line("REMOTE \"deep\" URL remove"));
    ASSERT_TRUE(settle());
    const auto local = tree_of(root_.path());
    EXPECT_EQ(local, tree_of(service.account().folder));
    for (const char* p : {"d1/in.txt", "d2/in.txt", "d1/sub/more.txt", "d2/sub/more.txt"})
        EXPECT_EQ(local.count(p), 1u) << p;
    EXPECT_EQ(local.count("deep"), 0u);
    EXPECT_LE(requests_of("MOVE", "/disk/deep").size(), 1u);
}

// A restarted service counts its index versions from the start again: the
// version a restarted core names is unknown (404), and the full index that
// follows is numbered below the one the core knew. It is the disk as it is
// now all the same: what was moved or deleted there meanwhile goes locally
// too, and nothing the server lacks is asked for again and again.
TEST_F(SyncEndToEnd, AFullIndexNumberedBelowTheKnownVersionStillHolds) {
    // A few versions first, so that the items below are stamped above the
    // versions a restarted service issues first.
    service.put_file("keep.txt", "keep");
    start_from_empty_state();
    ASSERT_TRUE(settle());
    for (int i = 0; i < 3; ++i) {
        service.put_file("keep.txt", "keep " + std::to_string(i));
        ASSERT_TRUE(settle());
    }
    service.put_file("mv/a/b0/c1/f.txt", "f");
    service.put_file("mv/a/b0/c2/g.txt", "g");
    service.put_file("gone.txt", "gone");
    ASSERT_TRUE(settle());
    const std::string known =
        locked([](core_impl& c) { return std::string(access::index(c).version); });
    ASSERT_GT(known, "\"0000000003\"");
    stop(core);
    fs::rename(disk("mv/a/b0"), disk("mv/a/b0-renamed"));
    fs::remove(disk("gone.txt"));
    service.forget_index_versions();
    // The new core asks for the changes since the version its state holds.
    core = make_core();
    configure(*core);
    start_from_saved_state();
    ASSERT_TRUE(wait_line("Index version " + known + " not found"));
    service.clear_requests();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(fs::exists(at("mv/a/b0")));
    EXPECT_FALSE(fs::exists(at("gone.txt")));
    EXPECT_EQ(read_file(at("mv/a/b0-renamed/c1/f.txt")), "f");
    EXPECT_LE(requests_of("DELETE", "/disk/mv/a/b0").size(), 1u);
}

// A core that stops without having saved its last work (a kill) starts
// from an older state: what it did since then is on both sides already.
// Each change, made on either side and carried out before the stop, stays
// as it is: edits are no conflicts, moves and deletes are not undone, new
// files are not copied.
TEST_F(SyncEndToEnd, ARestartFromAnOlderStateUndoesNothing) {
    for (const char* p :
         {"edit-there.txt", "edit-here.txt", "gone-there.txt", "gone-here.txt", "moved-there.txt",
          "moved-here.txt", "d-there/in.txt", "d-here/in.txt", "box/keep.txt"})
        service.put_file(p, std::string("first ") + p);
    start_from_empty_state();
    ASSERT_TRUE(settle());
    // The state as a core killed now would leave it.
    const auto writes = [&] {
        int n = 0;
        for (const auto& l : log())
            n += l.rfind("STATE version ", 0) == 0 && l.find(" written") != std::string::npos;
        return n;
    };
    const int written = writes();
    const std::string version = locked([](core_impl& c) {
        access::write_state(c, true);
        return std::string(access::index(c).version);
    });
    ASSERT_TRUE(velbox::test::eventually([&] { return writes() > written; }));
    const std::string state = at(".sync/~state2");
    const std::string older = velbox::test::read_file(state);
    ASSERT_FALSE(older.empty());

    service.put_file("edit-there.txt", "second there");
    write_local("edit-here.txt", "second here");
    fs::remove(disk("gone-there.txt"));
    fs::remove(at("gone-here.txt"));
    fs::rename(disk("moved-there.txt"), disk("box/moved-there.txt"));
    fs::rename(at("moved-here.txt"), at("box/moved-here.txt"));
    fs::rename(disk("d-there"), disk("d-there-renamed"));
    fs::rename(at("d-here"), at("d-here-renamed"));
    service.put_file("new-there.txt", "new there");
    write_local("new-here.txt", "new here");
    ASSERT_TRUE(settle());
    const auto synced = tree_of(root_.path());

    stop(core);
    {
        std::ofstream out(state, std::ios::binary | std::ios::trunc);
        out << older;
    }
    service.clear_requests();
    // The local listing first: the server's index comes later.
    Json::Value late;
    late["method"] = "GET";
    late["path"] = "/disk";
    late["query"] = "index&v=1";
    late["reply"]["pass"] = true;
    late["reply"]["delay_ms"] = 3000;
    service.script(late);
    core = make_core();
    configure(*core);
    start_from_saved_state();
    ASSERT_TRUE(wait_line_starting("STATE version " + version + " read"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), synced);
    for (const auto& r : service.requests()) {
        const std::string m = r["method"].asString();
        EXPECT_TRUE(m == "GET" || m == "HEAD" || m == "PROPFIND" || m == "DELETE" || m == "MOVE")
            << m << " " << r["path"].asString();
    }
}

// Every change that reaches the index is saved: once the folder is in step
// and the writer's delay has passed, the index holds no change that no write
// took. A change that asked for no write would be lost by the next kill.
TEST_F(SyncEndToEnd, EveryChangeOfTheIndexIsSaved) {
    service.put_file("docs/edit-there.txt", "first");
    service.put_file("docs/gone-there.txt", "first");
    service.put_file("docs/moved-there.txt", "first");
    service.put_file("there/in.txt", "first");
    std::ofstream(at("edit-here.txt")) << "first";
    std::ofstream(at("gone-here.txt")) << "first";
    std::ofstream(at("moved-here.txt")) << "first";
    fs::create_directories(at("here"));
    std::ofstream(at("here/in.txt")) << "first";
    start_from_empty_state();
    const auto saved = [&] {
        for (int i = 0; i < 40; ++i) {
            clock.advance(seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return velbox::test::eventually([&] {
            return locked([](core_impl& c) {
                return !access::index(c).is_changed() && !access::state_writing(c);
            });
        });
    };
    ASSERT_TRUE(settle());
    ASSERT_TRUE(saved());
    struct row {
        const char* name;
        std::function<void()> change;
    };
    const row rows[] = {
        {"edited here", [&] { write_local("edit-here.txt", "second"); }},
        {"edited there", [&] { service.put_file("docs/edit-there.txt", "second"); }},
        {"new here", [&] { write_local("new-here.txt", "new"); }},
        {"new there", [&] { service.put_file("docs/new-there.txt", "new"); }},
        {"folder made here", [&] { fs::create_directories(at("made-here")); }},
        {"folder made there", [&] { fs::create_directories(disk("made-there")); }},
        {"deleted here", [&] { fs::remove(at("gone-here.txt")); }},
        {"deleted there", [&] { fs::remove(disk("docs/gone-there.txt")); }},
        {"renamed here", [&] { fs::rename(at("moved-here.txt"), at("renamed-here.txt")); }},
        {"renamed there",
         [&] { fs::rename(disk("docs/moved-there.txt"), disk("docs/renamed-there.txt")); }},
        {"folder renamed here", [&] { fs::rename(at("here"), at("here-renamed")); }},
        {"folder renamed there", [&] { fs::rename(disk("there"), disk("there-renamed")); }},
    };
    // A changed index has a write coming, at the latest once the handlers
    // posted by the change have run: a state seen three times in a row, 20 ms
    // apart, is no passing one.
    std::atomic<bool> watching{true};
    std::set<std::string> unsaved;
    std::thread watch([&] {
        int seen = 0;
        while (watching) {
            const bool lost = locked([](core_impl& c) {
                return access::index(c).is_changed() && !access::state_timer(c) &&
                       !access::state_writing(c) && !access::write_requested(c) &&
                       !access::full_write_due(c) && access::index(c).is_incremental_allowed();
            });
            seen = lost ? seen + 1 : 0;
            if (seen == 3 && unsaved.size() < 20) {
                const auto lines = log();
                std::string last;
                for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
                    last += "\n  " + lines[i];
                unsaved.insert(last);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.change();
        EXPECT_TRUE(settle());
        EXPECT_TRUE(saved());
    }
    watching = false;
    watch.join();
    for (const auto& u : unsaved)
        ADD_FAILURE() << "changed without a write after: " << u;
}

// A link whose target is missing fails the item with code 19 when the link
// itself is examined; the error's re-check (on its own timer) notes it as a
// local change again, so that once the target is back its content is read.
TEST_F(SyncEndToEnd, ABrokenLinkIsTriedAgainByTheErrorRecheck) {
    core_timers timers;
    // Long enough for the target to be back before the re-check runs.
    timers.error_recheck = boost::posix_time::seconds(3);
    core->set_core_timers(timers);
    start_from_empty_state();
    ASSERT_TRUE(settle());
    auto code = [&] {
        return locked([](core_impl& c) {
            trinity::node* n = access::index(c).find(util::path("l"));
            return n == access::index(c).end() ? 0u : n->value.status_code();
        });
    };
    // A link out of the folder is synced as the file it names.
    velbox::test::scratch_root outside;
    const std::string folder = outside.path() + "/d";
    fs::create_directories(folder);
    std::ofstream(folder + "/target.txt") << "first content";
    fs::create_symlink(folder + "/target.txt", at("l"));
    ASSERT_TRUE(settle());
    ASSERT_EQ(service.disk_file("l"), "first content");
    // Its target's folder goes, and with it the watch on it, which is set
    // again only on the task clock.
    fs::remove_all(folder);
    core_test_access::note(*core, "l", true, false, false);
    ASSERT_TRUE(velbox::test::eventually([&] { return code() == 19; }));
    // Once the periodic work of the task clock is done, the core takes the
    // error state, which arms the re-check; from then on the clock stands
    // still, and with it the watch's own retry.
    auto in_error = [&] { return locked([](core_impl& c) { return c.current_status() == 4; }); };
    // The clock moves a second at a time, slowly enough that a loaded
    // machine keeps up with the work each second brings (the watch's
    // retries back off, the index is polled), for up to two minutes.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!in_error() && std::chrono::steady_clock::now() < limit) {
        clock.advance(seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(in_error());
    // The target comes back where nothing watches it: only the error's
    // re-check examines the link again, and reads its new content.
    auto updates = [&] {
        const auto lines = log();
        return std::count(lines.begin(), lines.end(), "\"l\" file / update");
    };
    const auto updated = updates();
    fs::create_directories(folder);
    std::ofstream(folder + "/target.txt") << "linked content";
    const std::string read =
        "LOCAL \"l\" " + util::compute_sha256("linked content").to_hex().substr(0, 8) + " 14 file";
    EXPECT_TRUE(velbox::test::eventually(
        [&] { return updates() > updated && velbox::test::has_line(log(), read) && code() == 0; }));
}

// A download redirected to another origin that refuses it with 401 fails
// that download only: the account's token stays and the sync goes on.
TEST_F(SyncEndToEnd, AForeignOriginsRefusalIsNotTheAccounts) {
    // The service's second origin stands for a host of nobody's account.
    core_settings s;
    s.ca_file = service.ca_file();
    s.pin_service_origin = service.url("storage");
    s.rest_api_base = "https://rest.invalid";
    core->set_core_settings(s);
    service.put_file("f.txt", "remote content");
    Json::Value redirect;
    redirect["method"] = "GET";
    redirect["path"] = "/disk/f.txt";
    redirect["origin"] = "storage";
    redirect["reply"]["status"] = 302;
    redirect["reply"]["headers"]["Location"] = service.url("rest", "/elsewhere/f.txt");
    redirect["repeat"] = true;
    service.script(redirect);
    Json::Value refusal;
    refusal["method"] = "GET";
    refusal["path"] = "/elsewhere/f.txt";
    refusal["reply"]["status"] = 401;
    refusal["repeat"] = true;
    service.script(refusal);
    start_from_empty_state();
    for (int i = 0; i < 600 && requests_of("GET", "/elsewhere/f.txt").size() < 4; ++i) {
        clock.advance(seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(requests_of("GET", "/elsewhere/f.txt").size(), 4u);
    EXPECT_EQ(
        velbox::test::record_header(requests_of("GET", "/elsewhere/f.txt")[0], "Authorization"),
        "");
    // The download's own failure may show; the account's (10, the token
    // refused) never does.
    EXPECT_TRUE(core_test_access::can_work(*core));
    for (const auto& l : log())
        EXPECT_EQ(l.rfind("Core ERROR 10 ", 0), std::string::npos) << l;
    // Once the server serves the file itself, it arrives.
    service.reset();
    ASSERT_TRUE(settle());
    EXPECT_EQ(read_file(at("f.txt")), "remote content");
}

} // namespace
} // namespace velbox::core::detail::test
