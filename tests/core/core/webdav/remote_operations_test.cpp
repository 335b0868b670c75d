// MKCOL, MOVE and DELETE against the local test service: each reply row's
// log line, end or retry on the task clock and item state; the requests as
// the service saw them; the waits of a DELETE and the verification of a
// marked path.
#include "tests/core/core/webdav/webdav_fixture.h"

namespace velbox::core::detail::test {
namespace {

// Builds index items with chosen local, remote and stable sides, queues the MKCOL, MOVE or DELETE
// that such a state calls for, and compares what follows: the request at the service, the log
// line, the item state, and the task's end or its wait for a retry. Index and engine are used
// inside locked(), while waiting for log lines, requests and ended tasks happens outside it.
// Retries and grace times follow the task clock, so a test moves the clock to make them due. The
// derived fixtures use the same helpers with the service's own disk and with marked paths.
class RemoteOperations : public webdav_fixture {
protected:
    // The folder "d" exists on both sides from the start, so an operation on a path such as "d/m0"
    // finds its parent in the index.
    RemoteOperations() {
        locked([&](core_impl&) {
            const remote_item dir = remote_dir("d", "");
            const local_item ldir = local_dir(10);
            put("d", with(&ldir, &dir));
            return 0;
        });
    }
    // A local directory the server lacks, and its MKCOL.
    std::string mkcol(const std::string& p) {
        return locked([&](core_impl&) {
            // The number depends on the length of the path alone: "d/p" gets 23, and two paths of
            // equal length such as "d/late" and "d/file" both get 26.
            const local_item l = local_dir(20 + p.size());
            put(p, with(&l, nullptr));
            // The start function is stored in the queued task. A strong pointer there would keep
            // the core alive as long as the task; with the weak one a late start does nothing.
            boost::weak_ptr<core_impl> weak = core;
            return std::string(engine().queue_task(std::make_shared<mkcol_task>(
                [weak, p](const std::string& key) {
                    if (auto c = weak.lock())
                        static_cast<webdav_side&>(*c).mkcol_start(util::path(p), 0, key);
                },
                make_task_key(tag_of(task_type::mkcol_task), p), util::path(p))));
        });
    }
    // A file moved locally from s to d, and its MOVE.
    std::string move(const std::string& d, const std::string& s) {
        // The destination comes first here, as in remote_move_start, while the task key joins the
        // source and then the destination.
        return locked([&](core_impl&) {
            const remote_item r = remote_file("moved", "content", "");
            const local_item l = local_file(30, "content");
            // The stable side joins the server's record with the local file that now stands at d.
            // The source keeps its remote and stable sides without a local one, and d has only the
            // local side: the picture of a synced file renamed here.
            const stable_item st = stable_from_local_remote(l, r);
            trinity_item source = with(nullptr, &r, &st);
            put(s, source);
            put(d, with(&l, nullptr));
            // The mark is made from the id of the moved file's remote record, so a later step can
            // tell this file from another one at the same path.
            const item_id mark = move_item_id(r.identity.id, true);
            boost::weak_ptr<core_impl> weak = core;
            return std::string(engine().queue_task(std::make_shared<remote_move_task>(
                [weak, d, s](const std::string& key) {
                    if (auto c = weak.lock())
                        static_cast<webdav_side&>(*c).remote_move_start(util::path(d),
                                                                        util::path(s), key);
                },
                make_task_key(tag_of(task_type::remote_move_task), s + "\n" + d), util::path(d),
                util::path(s), mark, 0)));
        });
    }
    // A file deleted locally that the server still has, and its DELETE
    // (started when its grace second has passed).
    std::string remove(const std::string& p) {
        const std::string key = locked([&](core_impl&) {
            const remote_item r = remote_file("gone-" + p, "x", "");
            const local_item l = local_file(40 + p.size(), "x");
            const stable_item st = stable_from_local_remote(l, r);
            trinity_item it = with(nullptr, nullptr, &st);
            // This tells the index that the server still has the file as the stable side describes
            // it. With the stable side alone the item would count as gone on both sides, as
            // "d/old" does in a test below.
            it.remote.make_redundant();
            put(p, it);
            return engine().queue_remote_delete(util::path(p), false);
        });
        // The DELETE is due once this returns, so its reply has to be scripted before the call. A
        // test that needs the task still waiting queues it by hand.
        clock.advance(seconds(1));
        return key;
    }
    std::string line_of(const std::string& p, const std::string& what) {
        return "\"" + p + "\"" + what;
    }
};

TEST_F(RemoteOperations, MkcolReplyRows) {
    struct row {
        const char* name;
        std::string reply;
        std::string line; // after the quoted path
        long retry;       // seconds until the retry; 0: the task ended
        int reported;     // item state, 0 for none
    };
    // 405 means the folder exists already, so it ends the task like 201 and leaves no item state.
    // 403 and a plain 409 end it with a state on the item; 423 and the 5xx replies keep the task
    // for a retry, after 30 and 5 seconds.
    const row rows[] = {
        {"created", R"({"status": 201})", " MKCOL OK", 0, 0},
        {"already there", R"({"status": 405})", " MKCOL 405 - Not allowed", 0, 0},
        {"refused", R"({"status": 403})", " MKCOL 403 - Forbidden", 0, 5},
        {"conflict", R"({"status": 409, "body": "item busy"})",
         " MKCOL 409 - Conflict response body: \"item busy\"", 0, 6},
        {"locked", R"({"status": 423})", " MKCOL 423 - Locked", 30, 0},
        {"server error", R"({"status": 500})", " MKCOL 500", 5, 0},
        {"unavailable", R"({"status": 503})", " MKCOL 503 - Service temporary unavailable", 5, 0},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A path of its own for each row keeps the item state and the retries of one row out of
        // the next.
        const std::string p = "d/m" + std::to_string(i++);
        reply("MKCOL", "/disk/" + p, r.reply);
        const std::string key = mkcol(p);
        // The log line shows that the reply has been handled; the checks of the task and the item
        // below rest on that.
        ASSERT_TRUE(wait_line(line_of(p, r.line)));
        if (r.retry == 0)
            EXPECT_TRUE(eventually_gone(key));
        else
            EXPECT_TRUE(eventually_parked(key, r.retry));
        if (r.reported)
            EXPECT_TRUE(reported(p, r.reported));
        // A parked task would send its MKCOL again once the clock moved, and the count after the
        // loop expects one request per row.
        locked([&](core_impl&) { return engine().end_task(key, 2, std::nullopt); });
    }
    EXPECT_TRUE(has_line_containing("\"d/m0\" MKCOL"));
    const auto sent = requests_of("MKCOL");
    ASSERT_EQ(sent.size(), std::size(rows));
    EXPECT_EQ(sent[0]["body_length"].asInt(), 0);
    EXPECT_EQ(velbox::test::record_header(sent[0], "Authorization"), "OAuth token-user1");
    // The locked MKCOL waits behind a listing of the server's operations.
    EXPECT_TRUE(has_line_containing("PROPFIND /operations"));
}

TEST_F(RemoteOperations, AMkcolWhoseParentIsMissingWaitsForTheParentsMkcol) {
    const std::string parent = mkcol("d/p");
    // Without an answer the parent's MKCOL stays in the engine, so the child has a task to wait
    // for.
    reply("MKCOL", "/disk/d/p", R"({"silence": true})");
    // The body decides what a 409 means. "item busy" above is a final conflict with state 6,
    // whereas a missing parent is found both in this JSON description and in the plain text of the
    // next test, despite the different spelling.
    reply("MKCOL", "/disk/d/p/c",
          R"({"status": 409, "body": "{\"description\": \"Parent Not-Found.\"}"})");
    ASSERT_TRUE(wait_line("\"d/p\" MKCOL"));
    const std::string child = mkcol("d/p/c");
    ASSERT_TRUE(wait_line("\"d/p/c\" MKCOL 409 - Conflict response body: "
                          "\"{\"description\": \"Parent Not-Found.\"}\""));
    ASSERT_TRUE(velbox::test::eventually([&] {
        return locked([&](core_impl&) {
            auto t = task_of(child);
            // The child is kept, not running, and tied to the parent's task; it waits for the end
            // of that task and not for a time.
            return t && !t->running() && engine().has_dependency_pair(child, parent);
        });
    }));
    // A missing parent is no failure of the child, so the item carries no state, unlike the 409
    // row with state 6.
    EXPECT_EQ(status_code("d/p/c"), 0u);
}

TEST_F(RemoteOperations, AMkcolWhoseParentNobodyCreatesListsTheParentAgain) {
    // The parent stands in the index without a MKCOL of its own, so the child has no task to wait
    // for. It ends, and a listing of the parent has to find out what the server holds.
    locked([&](core_impl&) {
        const local_item l = local_dir(50);
        put("d/q", with(&l, nullptr));
        return 0;
    });
    reply("MKCOL", "/disk/d/q/c", R"({"status": 409, "body": "parent not found"})");
    // The silence keeps the PROPFIND in the engine long enough for the check below to find it.
    reply("PROPFIND", "/disk/d/q", R"({"silence": true})");
    const std::string child = mkcol("d/q/c");
    ASSERT_TRUE(eventually_gone(child));
    EXPECT_TRUE(velbox::test::eventually([&] {
        return locked([&](core_impl&) {
            return static_cast<bool>(task_on(task_type::propfind_task, "d/q"));
        });
    }));
}

TEST_F(RemoteOperations, AReplyBodyPastItsLimitIsAFailureAndNeverLogged) {
    // 70 * 1024 is 71680 bytes, more than the 65536 that the log lines are measured against below.
    // A line holding the whole body would fail that check.
    const std::string big(70 * 1024, 'b');
    reply("MKCOL", "/disk/d/huge", R"({"status": 409, "body": ")" + big + "\"}");
    // An answer for a repeat, should the task send one before the test ends it.
    reply("MKCOL", "/disk/d/huge", R"({"status": 201})");
    const std::string key = mkcol("d/huge");
    ASSERT_TRUE(velbox::test::eventually(
        [&] { return has_line_containing("\"d/huge\" MKCOL response body error"); }));
    for (const auto& l : log())
        EXPECT_LT(l.size(), 64u * 1024) << l.substr(0, 80);
    // The 409 itself is not acted on: with its body unread the task cannot tell a conflict from a
    // missing parent, and the item gets no state.
    EXPECT_EQ(status_code("d/huge"), 0u);
    locked([&](core_impl&) { return engine().end_task(key, 2, std::nullopt); });
}

TEST_F(RemoteOperations, AMoveSendsItsDestinationAndNeverOverwrites) {
    reply("MOVE", "/disk/d/a", R"({"status": 201})");
    const std::string key = move("d/b", "d/a");
    ASSERT_TRUE(wait_line("\"d/a\" MOVE to \"d/b\" OK"));
    EXPECT_TRUE(eventually_gone(key));
    const auto sent = requests_of("MOVE");
    ASSERT_EQ(sent.size(), 1u);
    // The header carries the full URL of the destination on the storage service, not just its
    // path.
    EXPECT_EQ(velbox::test::record_header(sent[0], "Destination"),
              service.url("storage", "/disk/d/b"));
    // With "F" a WebDAV server must answer 412 when the destination exists. That keeps a file
    // someone else put there, and the 412 row below covers the reply.
    EXPECT_EQ(velbox::test::record_header(sent[0], "Overwrite"), "F");
    EXPECT_EQ(velbox::test::record_header(sent[0], "Depth"), "");
}

TEST_F(RemoteOperations, MoveReplyRows) {
    struct row {
        const char* name;
        std::string reply;
        std::string line; // after S MOVE to D
        long retry;
        int reported;
    };
    // The states belong to the destination, where the local file now is. A 507 waits 60 seconds
    // here but 300 for a DELETE; the code 234 in its body changes the log text and leaves the
    // first wait the same.
    const row rows[] = {
        {"accepted", R"({"status": 202})", " 202 - Accepted", 0, 0},
        {"source gone", R"({"status": 404})", " 404 - Not found", 0, 0},
        {"precondition", R"({"status": 412})", " 412 - Precondition failed", 0, 16},
        {"conflict", R"({"status": 409, "body": "no"})", " 409 - Conflict response body: \"no\"", 0,
         6},
        {"quota", R"({"status": 507, "body": "{}"})", " 507 - Quota exceeded", 60, 0},
        {"owner's quota", R"({"status": 507, "body": "{\"code\": 234}"})",
         " 507 - Quota exceeded on owner", 60, 0},
        {"server error", R"({"status": 500})", " 500", 5, 0},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The declarators are evaluated from left to right, so both names get the same number
        // before it grows: "d/s0" goes to "d/t0", then "d/s1" to "d/t1".
        const std::string s = "d/s" + std::to_string(i), d = "d/t" + std::to_string(i++);
        reply("MOVE", "/disk/" + s, r.reply);
        const std::string key = move(d, s);
        ASSERT_TRUE(wait_line("\"" + s + "\" MOVE to \"" + d + "\"" + r.line));
        if (r.retry == 0)
            EXPECT_TRUE(eventually_gone(key));
        else
            EXPECT_TRUE(eventually_parked(key, r.retry));
        if (r.reported)
            EXPECT_TRUE(reported(d, r.reported));
        locked([&](core_impl&) { return engine().end_task(key, 2, std::nullopt); });
    }
}

TEST_F(RemoteOperations, AnOwnersQuotaRefusalReportsNoSpaceInTheSharedFolderAtTheLimit) {
    // One refusal for each attempt: the first at 0 seconds, the next at 60 and the last at 120.
    // The first two park the task, the third reaches the limit and ends it with state 9 on the
    // destination.
    for (int n = 0; n < 3; ++n)
        reply("MOVE", "/disk/d/o", R"({"status": 507, "body": "{\"code\": 234}"})");
    const std::string key = move("d/o2", "d/o");
    for (int n = 0; n < 2; ++n) {
        ASSERT_TRUE(eventually_parked(key, 60)) << n;
        clock.advance(seconds(60));
    }
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_TRUE(reported("d/o2", 9));
}

TEST_F(RemoteOperations, DeleteReplyRows) {
    struct row {
        const char* name;
        std::string reply;
        std::string line;
        long retry;
    };
    // 200 and 404 both settle the DELETE. 204 is taken for a failure and tried again after 5
    // seconds like a 500, although the reply is a 2xx.
    const row rows[] = {
        {"deleted", R"({"status": 200})", " DELETE OK", 0},
        {"already gone", R"({"status": 404})", " DELETE 404 - Not found", 0},
        {"refused", R"({"status": 403})", " DELETE 403 - Forbidden", 0},
        {"no content is no success", R"({"status": 204})", " DELETE 204", 5},
        {"quota", R"({"status": 507})", " DELETE 507 - Quota exceeded", 300},
        {"server error", R"({"status": 500})", " DELETE 500", 5},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string p = "d/x" + std::to_string(i++);
        reply("DELETE", "/disk/" + p, r.reply);
        const std::string key = remove(p);
        ASSERT_TRUE(wait_line(line_of(p, r.line)));
        if (r.retry == 0)
            EXPECT_TRUE(eventually_gone(key));
        else
            EXPECT_TRUE(eventually_parked(key, r.retry));
        locked([&](core_impl&) { return engine().end_task(key, 2, std::nullopt); });
    }
    // "d/x1" is the row answered with 404: the server no longer has the file, so the index must
    // not keep a remote side for it.
    locked([&](core_impl&) {
        trinity::node* n = index().find(util::path("d/x1"));
        EXPECT_TRUE(n == index().end() || !n->value.has_remote());
        return 0;
    });
    // "d/x3" is the 204 row, which is retried and so leaves no state on the item.
    EXPECT_EQ(status_code("d/x3"), 0u);
}

// Items the remote index delivered carry its version. A 404 for a DELETE,
// for the source of a MOVE or for a PROPFIND says the item is gone already:
// the index drops its remote side, and nothing asks the server again.
TEST_F(RemoteOperations, ANotFoundReplySettlesAnItemOfTheRemoteIndex) {
    const std::string v = "\"0000000007\"";
    locked([&](core_impl&) {
        // The index and the records below share this version, which makes them items delivered by
        // the remote index. The other tests here pass an empty version.
        index().version = v;
        const remote_item dir = remote_dir("s", v);
        const local_item ldir = local_dir(11);
        put("s", with(&ldir, &dir));
        return 0;
    });
    struct row {
        const char* name;
        std::string method;
        // For the MOVE this is the source, since that is the item a 404 speaks of; the destination
        // "s/to" keeps its local side.
        std::string path; // of the item that goes
        // Puts the row's items into the index, queues the task and returns its key. The functions
        // refer to locals of this test and are called within it.
        std::function<std::string()> start;
    };
    const row rows[] = {
        {"deleted locally", "DELETE", "s/gone",
         [&] {
             const std::string key = locked([&](core_impl&) {
                 const remote_item r = remote_file("gone", "x", v);
                 const local_item l = local_file(41, "x");
                 const stable_item st = stable_from_local_remote(l, r);
                 trinity_item it = with(nullptr, nullptr, &st);
                 it.remote.make_redundant();
                 put("s/gone", it);
                 return engine().queue_remote_delete(util::path("s/gone"), false);
             });
             // A DELETE becomes due only after its grace second, while the MOVE and the PROPFIND
             // of the other rows need no step of the clock.
             clock.advance(seconds(1));
             return key;
         }},
        {"moved locally", "MOVE", "s/from",
         [&] {
             return locked([&](core_impl&) {
                 const remote_item r = remote_file("from", "m", v);
                 const local_item l = local_file(42, "m");
                 const stable_item st = stable_from_local_remote(l, r);
                 put("s/from", with(nullptr, &r, &st));
                 put("s/to", with(&l, nullptr));
                 boost::weak_ptr<core_impl> weak = core;
                 return std::string(engine().queue_task(std::make_shared<remote_move_task>(
                     [weak](const std::string& key) {
                         if (auto c = weak.lock())
                             static_cast<webdav_side&>(*c).remote_move_start(
                                 util::path("s/to"), util::path("s/from"), key);
                     },
                     make_task_key(tag_of(task_type::remote_move_task), "s/from\ns/to"),
                     util::path("s/to"), util::path("s/from"), move_item_id(r.identity.id, true),
                     0)));
             });
         }},
        {"asked for", "PROPFIND", "s/asked",
         [&] {
             return locked([&](core_impl&) {
                 const remote_item r = remote_file("asked", "a", v);
                 put("s/asked", with(nullptr, &r));
                 return dav().queue_propfind(util::path("s/asked"), [] {});
             });
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Json::Value s;
        s["method"] = r.method;
        s["path"] = "/disk/" + r.path;
        s["reply"]["status"] = 404;
        // A second request would get the same 404 and be counted below; without the repeat it
        // would be answered by the service's own disk.
        s["repeat"] = true;
        service.script(s);
        const std::string key = r.start();
        ASSERT_TRUE(eventually_requests(r.method, 1));
        ASSERT_TRUE(eventually_gone(key));
        // The index is polled because the request and the end of the task do not show by
        // themselves that the remote side is gone already.
        EXPECT_TRUE(velbox::test::eventually([&] {
            return locked([&](core_impl&) {
                trinity::node* n = index().find(util::path(r.path));
                return n == index().end() || !n->value.has_remote();
            });
        }));
        // Long past every retry and grace time: the request went once.
        for (int i = 0; i < 20; ++i) {
            // Twenty single seconds pass the 5-second retry several times. The short real pause
            // after each lets a task that became due send its request before the count is taken.
            clock.advance(seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(requests_of(r.method).size(), 1u);
        EXPECT_FALSE(has_line_containing("\"" + r.path + "\" remove ignored"));
        service.reset();
    }
}

// Both sides renamed a synced folder: the index knows the server's removal
// of the old name, and the folder stands here under a new name with the old
// one's file id. The MOVE of the old name finds nothing (404): the old name,
// gone on both sides, leaves the index, and the MOVE is not sent again.
TEST_F(RemoteOperations, AMoveWhoseSourceIsGoneOnBothSidesIsSentOnce) {
    Json::Value s;
    s["method"] = "MOVE";
    s["path"] = "/disk/d/old";
    s["reply"]["status"] = 404;
    s["repeat"] = true;
    service.script(s);
    // The folder is made on the real disk so that its status gives the local item a true file id,
    // which then ties the old name to the new one.
    std::filesystem::create_directories(at("d/new"));
    util::file_status fs_status;
    boost::system::error_code ec;
    util::get_file_status(fs_status, ec, util::path(at("d/new")), false);
    ASSERT_FALSE(ec);
    locked([&](core_impl& c) {
        const remote_item r = remote_dir("old", "");
        const local_item l = local_item_from_status_unhashed(fs_status);
        const stable_item st = stable_from_local_remote(l, r);
        // Without make_redundant() the stable side stands alone, which says that the name is gone
        // here and on the server as well.
        put("d/old", with(nullptr, nullptr, &st));
        put("d/new", with(&l, nullptr), 0);
        // No task is queued by hand here: reducing "d/new" makes the core find the rename and
        // queue the MOVE itself. "d/old" must be in the index by then, as its stable side is what
        // the new folder is matched with.
        index().reduce(util::path("d/new"), core_test_access::index_handler(c));
        return 0;
    });
    clock.advance(seconds(1));
    ASSERT_TRUE(wait_line("\"d/old\" MOVE to \"d/new\" 404 - Not found"));
    // The folder is made on the server instead, a second at a time.
    EXPECT_TRUE(velbox::test::eventually([&] {
        // The clock moves inside the polled condition, one second per try, until the MKCOL shows
        // up; the test need not know how long the core waits.
        clock.advance(seconds(1));
        return !requests_of("MKCOL").empty();
    }));
    // Counted after the MKCOL was seen, so the seconds that passed until then gave a repeated MOVE
    // the chance to appear.
    EXPECT_EQ(requests_of("MOVE").size(), 1u);
    EXPECT_TRUE(
        locked([&](core_impl&) { return index().find(util::path("d/old")) == index().end(); }));
}

// Nothing is left on the server to delete: the task ends without a request.
TEST_F(RemoteOperations, ADeleteOfAnItemWithoutARemoteSideSendsNothing) {
    // The item has a local side only, so the queued DELETE finds nothing to remove once its grace
    // second is over.
    const std::string key = locked([&](core_impl&) {
        const local_item l = local_file(77, "x");
        put("d/only-here", with(&l, nullptr));
        return engine().queue_remote_delete(util::path("d/only-here"), false);
    });
    clock.advance(seconds(1));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_TRUE(requests_of("DELETE").empty());
}

TEST_F(RemoteOperations, ADeleteWaitsForQueuedLocalListings) {
    // The listing is queued with 3600 seconds, far beyond the single second that remove() moves
    // the clock, so it is still waiting when the DELETE becomes due. Its path has nothing to do
    // with "d/w": the wait is not limited to listings of the same folder.
    const std::string listing = locked([&](core_impl& c) {
        return sync_test_access::queue_listing(c, "elsewhere", false, seconds(3600));
    });
    const std::string key = remove("d/w");
    ASSERT_TRUE(velbox::test::eventually([&] {
        return locked([&](core_impl&) { return engine().has_dependency_pair(key, listing); });
    }));
    EXPECT_TRUE(requests_of("DELETE").empty());
}

TEST_F(RemoteOperations, ADeleteWaitsForASiblingDueWithinFiveSeconds) {
    std::string sibling, own;
    locked([&](core_impl&) {
        for (const char* p : {"d/s1", "d/s2"}) {
            const remote_item r = remote_file(p, "x", "");
            const local_item l = local_file(60, "x");
            const stable_item st = stable_from_local_remote(l, r);
            trinity_item it = with(nullptr, nullptr, &st);
            it.remote.make_redundant();
            put(p, it);
        }
        // Both are queued in one go with the clock standing still; remove() would move it by a
        // second for each and shift the times worked out below.
        sibling = engine().queue_remote_delete(util::path("d/s1"), false);
        own = engine().queue_remote_delete(util::path("d/s2"), false);
        // The sibling wakes up 3 s from now, before the own creation + 5 s.
        engine().retry_task_at(sibling, clock.now() + seconds(3), false, 3);
        return 0;
    });
    clock.advance(seconds(1));
    // One second has passed, so the sibling is due in 3 - 1 = 2 seconds. The own DELETE waits
    // until that same moment and sends nothing before it.
    EXPECT_TRUE(eventually_parked(own, 2));
    EXPECT_TRUE(requests_of("DELETE").empty());
}

TEST_F(RemoteOperations, TheSubtreeTimeoutCountsItemsWithARemoteSide) {
    locked([&](core_impl&) {
        const remote_item r = remote_dir("big", "");
        put("d/big", with(nullptr, &r));
        for (int n = 0; n < 6; ++n) {
            const remote_item f = remote_file("f" + std::to_string(n), "x", "");
            put("d/big/f" + std::to_string(n), with(nullptr, &f));
        }
        // Neither remote side nor marks: skipped with what lies below.
        put("d/big/empty", trinity_item());
        const remote_item hidden = remote_file("hidden", "x", "");
        put("d/big/empty/hidden", with(nullptr, &hidden));
        // The folder and its six files have a remote side and raise the timeout to 62 seconds.
        // "hidden" has one too, but lies below an item that is skipped.
        EXPECT_EQ(dav().subtree_request_timeout(util::path("d/big")), seconds(62));
        EXPECT_EQ(dav().subtree_request_timeout(util::path("d/big/f0")), seconds(60));
        // A path the index does not know gets the same 60 seconds as a single file; the lookup
        // must cope with a missing node.
        EXPECT_EQ(dav().subtree_request_timeout(util::path("d/none")), seconds(60));
        return 0;
    });
}

TEST_F(RemoteOperations, ARunningMkcolSeenOnTheServerGetsFiveMoreSeconds) {
    reply("MKCOL", "/disk/d/slow", R"({"silence": true})");
    const std::string key = mkcol("d/slow");
    ASSERT_TRUE(wait_line("\"d/slow\" MKCOL"));
    locked([&](core_impl&) {
        auto t = task_of(key);
        EXPECT_TRUE(t && t->running());
        const remote_item r = remote_dir("slow", "");
        // Stands for a listing that already shows the new folder while the reply to its MKCOL is
        // still missing.
        index().find(util::path("d/slow"))->value.remote.reset(new remote_item(r));
        dav().pending_verification(index().find(util::path("d/slow")));
        // The running task is not ended, as its reply may still come; its deadline is set to 5
        // seconds from now. The equality is exact because the clock does not move in this test.
        EXPECT_TRUE(t->deadline().second && t->deadline().first == clock.now() + seconds(5));
        return 0;
    });
    EXPECT_TRUE(wait_line("PENDING \"d/slow\" MKCOL slow response"));
}

TEST_F(RemoteOperations, AFailedMkcolIsEndedWhenTheServerShowsTheCollection) {
    reply("MKCOL", "/disk/d/late", R"({"status": 500})");
    reply("MKCOL", "/disk/d/file", R"({"status": 500})");
    const std::string late = mkcol("d/late"), file = mkcol("d/file");
    ASSERT_TRUE(eventually_parked(late, 5));
    ASSERT_TRUE(eventually_parked(file, 5));
    locked([&](core_impl&) {
        // A folder at the path is what the MKCOL wanted, so its retry is no longer needed and the
        // task is gone when the call returns.
        const remote_item dir = remote_dir("late", "");
        index().find(util::path("d/late"))->value.remote.reset(new remote_item(dir));
        dav().pending_verification(index().find(util::path("d/late")));
        EXPECT_FALSE(task_of(late));
        // A file under that name does not prove that the folder was made, so this task stays
        // parked.
        const remote_item f = remote_file("file", "x", "");
        index().find(util::path("d/file"))->value.remote.reset(new remote_item(f));
        dav().pending_verification(index().find(util::path("d/file")));
        EXPECT_TRUE(task_of(file));
        return 0;
    });
    EXPECT_TRUE(wait_line("PENDING \"d/late\" failed MKCOL verified"));
}

TEST_F(RemoteOperations, AWaitingDeleteIsEndedByTheDeleteCheck) {
    reply("DELETE", "/disk/d/v", R"({"status": 500})");
    const std::string key = remove("d/v");
    ASSERT_TRUE(eventually_parked(key, 5));
    locked([&](core_impl&) {
        // The parked DELETE ends within the call, before the clock reaches its retry, so no second
        // request is needed for it.
        dav().pending_delete_verification(index().find(util::path("d/v")));
        EXPECT_FALSE(task_of(key));
        return 0;
    });
    EXPECT_TRUE(wait_line("PENDING \"d/v\" failed DELETE verified"));
}

} // namespace
} // namespace velbox::core::detail::test

namespace velbox::core::detail::test {
namespace {

// The same operations answered by the service's own disk.
class RealDisk : public RemoteOperations {
protected:
    // The base constructor has put "d" into the index; this makes the same folder on the service's
    // disk. Without it the requests below "d" would fail for a missing parent, as the one for
    // "d/none/c" does.
    RealDisk() { fs::create_directories(disk("d")); }
    std::string disk(const std::string& rel) { return service.account().folder + "/" + rel; }
    void write_disk(const std::string& rel, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on the disk
        // before a request can ask for it.
        std::ofstream(disk(rel), std::ios::binary) << text;
    }
};

TEST_F(RealDisk, MkcolCreatesTheFolderOnceAndAMissingParentIsListedAgain) {
    const std::string first = mkcol("d/new");
    ASSERT_TRUE(wait_line("\"d/new\" MKCOL OK"));
    EXPECT_TRUE(eventually_gone(first));
    EXPECT_TRUE(fs::is_directory(disk("d/new")));
    locked([&](core_impl&) {
        // Only the index forgets the folder, the service's disk keeps it. The second MKCOL
        // therefore starts from a new local folder and meets the existing one with a 405.
        index().erase(util::path("d/new"));
        return 0;
    });
    const std::string again = mkcol("d/new");
    ASSERT_TRUE(wait_line("\"d/new\" MKCOL 405 - Not allowed"));
    EXPECT_TRUE(eventually_gone(again));

    // "d/none" is neither in the index nor on the disk. The service's own 409 must lead to a
    // listing of the parent and must not make the parent on the way.
    const std::string orphan = mkcol("d/none/c");
    ASSERT_TRUE(velbox::test::eventually(
        [&] { return has_line_containing("\"d/none/c\" MKCOL 409 - Conflict response body: "); }));
    EXPECT_TRUE(eventually_gone(orphan));
    EXPECT_TRUE(wait_line("\"d/none\" PROPFIND"));
    EXPECT_FALSE(fs::exists(disk("d/none")));
}

TEST_F(RealDisk, ThePropfindOfAFileReadsTheServersAnswer) {
    write_disk("d/real.txt", "hello");
    const std::string key = locked([&](core_impl&) {
        // The index starts with a record of other content, so the hash checked at the end can only
        // come from the server's answer.
        const remote_item old = remote_file("old", "old", "");
        put("d/real.txt", with(nullptr, &old));
        return dav().queue_propfind(util::path("d/real.txt"), [] {});
    });
    const std::string sha = util::compute_sha256(std::string("hello")).to_hex();
    // The log names the size, 5 bytes for "hello", and the first 8 digits of the SHA-256.
    ASSERT_TRUE(wait_line("\"d/real.txt\" PROPFIND file 5, " + sha.substr(0, 8)));
    EXPECT_TRUE(eventually_gone(key));
    locked([&](core_impl&) {
        const remote_item* r = index().find(util::path("d/real.txt"))->value.remote.record();
        EXPECT_TRUE(r && r->hashes && r->hashes->md5_ == util::compute_md5(std::string("hello")));
        return 0;
    });
}

TEST_F(RealDisk, AMoveMovesTheFileAndNeverReplacesOne) {
    // move() changes only the index, so the file the server is to rename has to be on its disk
    // beforehand.
    write_disk("d/a.txt", "content");
    const std::string key = move("d/b.txt", "d/a.txt");
    ASSERT_TRUE(wait_line("\"d/a.txt\" MOVE to \"d/b.txt\" OK"));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_FALSE(fs::exists(disk("d/a.txt")));
    EXPECT_EQ(velbox::test::read_file(disk("d/b.txt")), "content");

    // Both names exist on the server. The refused MOVE must leave both files with their own text
    // and put state 16 on the destination.
    write_disk("d/c.txt", "mine");
    write_disk("d/taken.txt", "theirs");
    const std::string refused = move("d/taken.txt", "d/c.txt");
    ASSERT_TRUE(wait_line("\"d/c.txt\" MOVE to \"d/taken.txt\" 412 - Precondition failed"));
    EXPECT_TRUE(eventually_gone(refused));
    EXPECT_TRUE(reported("d/taken.txt", 16));
    EXPECT_EQ(velbox::test::read_file(disk("d/taken.txt")), "theirs");
    EXPECT_EQ(velbox::test::read_file(disk("d/c.txt")), "mine");
}

TEST_F(RealDisk, ADeleteTakesTheFileOffTheDisk) {
    write_disk("d/gone.txt", "x");
    const std::string key = remove("d/gone.txt");
    ASSERT_TRUE(wait_line("\"d/gone.txt\" DELETE OK"));
    EXPECT_TRUE(eventually_gone(key));
    // The log line alone would only prove the reply; this shows that the service really removed
    // the file.
    EXPECT_FALSE(fs::exists(disk("d/gone.txt")));
}

} // namespace
} // namespace velbox::core::detail::test

namespace velbox::core::detail::test {
namespace {

// Adds no helpers of its own. It groups the tests in which an operation is matched with the change
// it caused, or with another operation on the same file that is still pending.
class MarkedPaths : public RemoteOperations {};

TEST_F(MarkedPaths, AWaitingMoveIsEndedWhenItsItemIsListedAtTheDestination) {
    reply("MOVE", "/disk/d/ms", R"({"status": 500})");
    const std::string key = move("d/md", "d/ms");
    ASSERT_TRUE(eventually_parked(key, 5));
    locked([&](core_impl&) {
        trinity::node* d = index().find(util::path("d/md"));
        // The same id and content that move() gave the source. Finding them at the destination
        // proves that the MOVE went through although its reply was a 500.
        const remote_item listed = remote_file("moved", "content", "");
        d->value.remote.reset(new remote_item(listed));
        dav().pending_verification(d);
        EXPECT_FALSE(task_of(key));
        // The index node went from the source to the destination.
        EXPECT_EQ(index().find(util::path("d/ms")), index().end());
        EXPECT_NE(index().find(util::path("d/md")), index().end());
        return 0;
    });
    EXPECT_TRUE(wait_line("PENDING \"d/ms\" to \"d/md\" failed MOVE verified"));
}

// The start functions are empty, so no PUT is sent; the tasks exist only to be judged against what
// a listing shows.
TEST_F(MarkedPaths, AWaitingUploadIsEndedOnlyWhenTheListedFileHasItsContent) {
    std::string same, other;
    locked([&](core_impl&) {
        for (const char* p : {"d/u1", "d/u2"}) {
            const local_item l = local_file(70, "up");
            put(p, with(&l, nullptr));
        }
        auto upload = [&](const char* p) {
            return std::string(engine().queue_task(std::make_shared<upload_task>(
                [](const std::string&) {}, make_task_key(tag_of(task_type::upload_task), p),
                util::path(p), util::file_status(std::uint64_t{2}),
                util::compute_md5(std::string("up")), util::compute_sha256(std::string("up")))));
        };
        same = upload("d/u1");
        other = upload("d/u2");
        // Both tasks are put into a 5-second wait by hand, the position of an upload whose request
        // has failed.
        engine().retry_task(same, seconds(5), true, 3);
        engine().retry_task(other, seconds(5), true, 3);
        // "d/u1" is listed with the uploaded content "up", so its upload is done. "d/u2" is listed
        // with other content: ending that task would leave the local file unsent.
        const remote_item up = remote_file("u1", "up", "");
        const remote_item changed = remote_file("u2", "changed", "");
        index().find(util::path("d/u1"))->value.remote.reset(new remote_item(up));
        index().find(util::path("d/u2"))->value.remote.reset(new remote_item(changed));
        dav().pending_verification(index().find(util::path("d/u1")));
        dav().pending_verification(index().find(util::path("d/u2")));
        EXPECT_FALSE(task_of(same));
        EXPECT_TRUE(task_of(other));
        return 0;
    });
    EXPECT_TRUE(wait_line("PENDING \"d/u1\" failed PUT verified"));
}

TEST_F(MarkedPaths, AnAcceptedMoveLeavesPendingTasksOnBothPaths) {
    // 202 only accepts the MOVE; the server may carry it out later. The MOVE task ends, and a
    // pending task on each path keeps watching for the change.
    reply("MOVE", "/disk/d/as", R"({"status": 202})");
    const std::string key = move("d/ad", "d/as");
    ASSERT_TRUE(eventually_gone(key));
    locked([&](core_impl&) {
        EXPECT_TRUE(task_on(task_type::pending_task, "d/ad"));
        EXPECT_TRUE(task_on(task_type::pending_task, "d/as"));
        return 0;
    });
}

TEST_F(MarkedPaths, AMoveIntoAReadOnlyFolderIsRefusedWithoutARequest) {
    locked([&](core_impl&) {
        remote_item ro = remote_dir("ro", "");
        // With this bit on the destination's folder the MOVE is refused before anything is sent,
        // and the destination gets state 5, the one a 403 gives a MKCOL.
        ro.kind_flags |= 0x400;
        put("ro", with(nullptr, &ro));
        return 0;
    });
    const std::string key = move("ro/in", "d/out");
    ASSERT_TRUE(wait_line("\"d/out\" MOVE to \"ro/in\" shared folder read-only"));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_TRUE(reported("ro/in", 5));
    EXPECT_TRUE(requests_of("MOVE").empty());
}

TEST_F(MarkedPaths, ADeleteWaitsForAMoveOfTheSameFileNotYetSeen) {
    std::string pending;
    locked([&](core_impl&) {
        const local_item moved = local_file(90, "m");
        put("d/new", with(&moved, nullptr));
        // The alias record and the pending task carry the same mark, made from the id "m-id": the
        // move of that file to "d/new" is not yet confirmed.
        index().add_alias_record(util::path("d/new"), move_item_id(md5_of("m-id"), true), "");
        pending = engine().queue_pending_task(util::path("d/new"), std::string(),
                                              move_item_id(md5_of("m-id"), true));
        return 0;
    });
    // The deleted file's stable side has the moved file's identity.
    const std::string key = locked([&](core_impl&) {
        // The same id "m-id" leads from this deleted item to the mark on "d/new". A DELETE sent
        // now could reach the file before the server has moved it.
        const remote_item r = remote_file("m-id", "m", "");
        const local_item l = local_file(90, "m");
        const stable_item st = stable_from_local_remote(l, r);
        trinity_item it = with(nullptr, nullptr, &st);
        it.remote.make_redundant();
        put("d/old", it);
        return engine().queue_remote_delete(util::path("d/old"), false);
    });
    clock.advance(seconds(1));
    ASSERT_TRUE(wait_line("\"d/old\" move to \"d/new\" expected"));
    locked([&](core_impl&) {
        // The DELETE waits for the pending task and not for a time, and its target path is set to
        // the destination of the expected move.
        EXPECT_TRUE(engine().has_dependency_pair(key, pending));
        EXPECT_EQ(task_of(key)->target_path(), util::path("d/new"));
        return 0;
    });
    EXPECT_TRUE(requests_of("DELETE").empty());
}

// The delete that waited for a move held the move target's mark after the
// target's own tasks were gone; its end releases that mark as well.
TEST_F(MarkedPaths, ADeleteThatWaitedForAMoveReleasesTheTargetsMarkWhenItEnds) {
    std::string pending;
    locked([&](core_impl&) {
        const local_item moved = local_file(91, "t");
        put("d/there", with(&moved, nullptr));
        // The hold stands on the destination beside the alias record; it is the bit whose release
        // this test follows.
        index().merge_state_flags(util::path("d/there"), trinity::hold_remote_bit);
        index().add_alias_record(util::path("d/there"), move_item_id(md5_of("t-id"), true), "");
        pending = engine().queue_pending_task(util::path("d/there"), std::string(),
                                              move_item_id(md5_of("t-id"), true));
        return 0;
    });
    const std::string key = locked([&](core_impl&) {
        const remote_item r = remote_file("t-id", "t", "");
        const local_item l = local_file(91, "t");
        const stable_item st = stable_from_local_remote(l, r);
        trinity_item it = with(nullptr, nullptr, &st);
        it.remote.make_redundant();
        put("d/here", it);
        return engine().queue_remote_delete(util::path("d/here"), false);
    });
    clock.advance(seconds(1));
    ASSERT_TRUE(wait_line("\"d/here\" move to \"d/there\" expected"));
    // Reads the bit under the lock. The node of "d/there" has to exist here, since the result of
    // find() is used directly.
    auto held = [&] {
        return locked([&](core_impl&) {
            return (index().find(util::path("d/there"))->value.flags &
                    trinity::hold_remote_bit) != 0;
        });
    };
    // The target's own task goes first: the waiting delete still holds it.
    locked([&](core_impl&) { return engine().end_task(pending, task_end_type::removed, std::nullopt); });
    EXPECT_TRUE(held());
    // With the pending task ended the DELETE has nothing left to wait for and can finish. Its end
    // is the last one that holds the destination, so the bit must be clear afterwards.
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_FALSE(held());
}

} // namespace
} // namespace velbox::core::detail::test

namespace velbox::core::detail::test {
namespace {

TEST_F(RealDisk, ASpecialFolderIsCreatedThroughItsDefaultUrl) {
    // The entry has to be in the list before the MKCOL is queued, since the start function may
    // look for it as soon as the task runs.
    locked([&](core_impl& c) {
        local_special_url downloads;
        downloads.type_ = special_downloads;
        downloads.url_ = "Downloads";
        core_test_access::special_folders(c).push_back(downloads);
        return 0;
    });
    const std::string key = mkcol("Downloads");
    // The line ends inside an opened quote because the text after it comes from the service and is
    // not fixed by this test.
    ASSERT_TRUE(velbox::test::eventually(
        [&] { return has_line_containing("\"Downloads\" MKCOL OK / special \""); }));
    EXPECT_TRUE(eventually_gone(key));
    const auto sent = requests_of("MKCOL");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["query"].asString(), "default");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The request goes to the special folder's own URL and not to "/disk/Downloads".
    EXPECT_EQ(sent[0]["path"].asString().rfind("/downloads", 0), 0u);
}

} // namespace
} // namespace velbox::core::detail::test
