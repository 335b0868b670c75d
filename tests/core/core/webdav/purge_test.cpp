// The trash purge and the remote delete against the local test service:
// each reply row's event, one request at a time, the stop, the repeat of a
// failing server on the task clock and the default targets.
#include "tests/core/core/webdav/webdav_fixture.h"

#include <condition_variable>
#include <mutex>

namespace velbox::core::detail::test {
namespace {

// Drives purges of the trash and of the disk against the local service and reduces each outcome to
// one event number that a test can compare. The callback stores its events in a shared record and
// wakes the test, which waits for them in real time, while the repeats of a failing server follow
// the task clock. A scripted reply must be in place before the purge starts; a request without one
// gets the service's own answer.
class Purge : public webdav_fixture {
protected:
    // The events one callback got.
    struct events {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> kinds;
        // The condition is checked under the lock before sleeping, so an event that came before
        // this call counts too. False after 30 real seconds, whatever the task clock shows.
        bool wait_for(std::size_t n) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return kinds.size() >= n; });
        }
        std::vector<int> got() {
            std::lock_guard lock(mutex);
            return kinds;
        }
    };
    // The function holds the record by shared pointer: a callback that comes after the waiting
    // helper gave up still writes to live memory.
    purge_callback callback_into(const std::shared_ptr<events>& e) {
        return std::make_shared<std::function<void(const std::list<core_purge_event>&)>>(
            [e](const std::list<core_purge_event>& list) {
                std::lock_guard lock(e->mutex);
                // One event per call is the rule; a longer list is still stored whole, so got()
                // shows what came.
                EXPECT_EQ(list.size(), 1u);
                for (const auto& ev : list)
                    e->kinds.push_back(ev.kind());
                e->changed.notify_all();
            });
    }
    // The single event of one purge.
    int trash(const std::optional<std::string>& url = std::nullopt) {
        auto e = std::make_shared<events>();
        EXPECT_EQ(dav().purge_trash(callback_into(e), url), 0);
        EXPECT_TRUE(e->wait_for(1));
        // The failed wait above does not stop the helper, so an empty record must not be indexed;
        // -1 matches no expected event.
        return e->got().empty() ? -1 : e->got()[0];
    }
    int disk(const std::optional<std::string>& url) {
        auto e = std::make_shared<events>();
        dav().purge_disk(callback_into(e), url);
        EXPECT_TRUE(e->wait_for(1));
        return e->got().empty() ? -1 : e->got()[0];
    }
    std::string storage(const std::string& path) { return service.url("storage", path); }
};

TEST_F(Purge, TheDefaultTrashCleanEmptiesTheTrash) {
    EXPECT_EQ(trash(), 2);
    const auto posts = requests_of("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["path"].asString(), "/trash/");
    EXPECT_EQ(posts[0]["query"].asString(), "clean");
    EXPECT_TRUE(wait_line("Purge trash POST OK"));
}

TEST_F(Purge, EachReplyGivesItsEvent) {
    struct row {
        bool trash;
        int status;
        int event;
    };
    // 404 counts as done on both sides: the trash gives 2, as a successful clean does, and the
    // disk gives 5, as 200 does.
    const std::vector<row> rows = {
        {true, 404, 2},  {true, 401, 1},  {true, 302, 0},  {false, 200, 5},
        {false, 404, 5}, {false, 403, 4}, {false, 409, 3},
    };
    service.put_file("Docs/a", "a");
    for (const auto& r : rows) {
        const std::string path = r.trash ? "/trash/" : "/disk/Docs";
        reply(r.trash ? "POST" : "DELETE", path, R"({"status": )" + std::to_string(r.status) + "}");
        const int got = r.trash ? trash() : disk(storage("/disk/Docs"));
        EXPECT_EQ(got, r.event) << r.status << (r.trash ? " trash" : " disk");
    }
    EXPECT_TRUE(wait_line("Purge trash POST " + http_status_text(302)));
    EXPECT_TRUE(wait_line("Purge disk DELETE " + http_status_text(403)));
}

// Without a URL the disk delete names the remote root, as the remote path
// of the empty path gives it (joined paths: no "/" added at the end).
TEST_F(Purge, TheDefaultDiskDeleteNamesTheRemoteRoot) {
    reply("DELETE", "/disk", R"({"status": 200})");
    EXPECT_EQ(disk(std::nullopt), 5);
    const auto deletes = requests_of("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["target"].asString(), "/disk");
}

TEST_F(Purge, AFailingServerIsAskedAgainLaterAndLater) {
    // Only three failures are scripted, so the fourth request gets the service's own answer and
    // the purge ends with event 2.
    service.script(velbox::test::parse_json(
        R"({"method": "POST", "path": "/trash/", "replies": [{"status": 503}, {"status": 503},
            {"status": 503, "headers": {"Connection": "close"}}]})"));
    auto e = std::make_shared<events>();
    ASSERT_EQ(dav().purge_trash(callback_into(e), std::nullopt), 0);
    // The wait doubles after each failure. In the first round nothing is sent after 4 seconds and
    // the repeat goes out at 5.
    for (const long wait : {5L, 10L, 20L}) {
        // The clock moves only once the repeat waits on it.
        ASSERT_TRUE(velbox::test::eventually(
            [&] { return locked([&](core_impl&) { return dav().purge_waiting(); }); }));
        const std::size_t sent = requests_of("POST").size();
        clock.advance(seconds(wait - 1));
        EXPECT_EQ(requests_of("POST").size(), sent) << wait;
        clock.advance(seconds(1));
        ASSERT_TRUE(eventually_requests("POST", sent + 1)) << wait;
    }
    ASSERT_TRUE(e->wait_for(1));
    EXPECT_EQ(e->got(), std::vector<int>{2});
    const auto posts = requests_of("POST");
    // The first request and one repeat for each of the three waits.
    ASSERT_EQ(posts.size(), 4u);
    // After "Connection: close" the last attempt came on a new connection.
    EXPECT_NE(posts[3]["connection"], posts[2]["connection"]);
    EXPECT_EQ(posts[1]["connection"], posts[0]["connection"]);
}

TEST_F(Purge, StopEndsTheRunningPurgeFirst) {
    dav().stop_purge_requests(); // nothing runs: returns at once
    // The unanswered request keeps the purge running until the stop.
    reply("POST", "/trash/", R"({"silence": true})");
    auto e = std::make_shared<events>();
    ASSERT_EQ(dav().purge_trash(callback_into(e), std::nullopt), 0);
    ASSERT_TRUE(eventually_requests("POST", 1));
    dav().stop_purge_requests();
    // A stopped purge still calls back, with the same 0 as an unexpected reply, so its caller is
    // not left waiting.
    ASSERT_TRUE(e->wait_for(1));
    EXPECT_EQ(e->got(), std::vector<int>{0});
}

TEST_F(Purge, ASecondStartClosesTheFirstAndThenRuns) {
    // The silence is used up by the first purge's request; the second purge gets a normal answer
    // and ends with 2.
    reply("POST", "/trash/", R"({"silence": true})");
    auto first = std::make_shared<events>(), second = std::make_shared<events>();
    ASSERT_EQ(dav().purge_trash(callback_into(first), std::nullopt), 0);
    ASSERT_TRUE(eventually_requests("POST", 1));
    ASSERT_EQ(dav().purge_trash(callback_into(second), std::nullopt), 0);
    ASSERT_TRUE(first->wait_for(1));
    EXPECT_EQ(first->got(), std::vector<int>{0});
    ASSERT_TRUE(second->wait_for(1));
    EXPECT_EQ(second->got(), std::vector<int>{2});
}

} // namespace
} // namespace velbox::core::detail::test
