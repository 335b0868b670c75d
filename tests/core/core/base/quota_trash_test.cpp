/*
 * Checks how the core asks the service for the disk quota and the state of the trash, and what it
 * tells listeners on success and on failure. Scripts replace the service's own answer for single
 * requests; received objects collect the events that arrive on another thread; the core's stored
 * values and in-flight flags are read under its lock. Each query ends in one event, whose kind is
 * 2 for a usable answer, 1 for a 401 or 403 and 0 for other failures. A newer query closes the
 * connection of one still running, so tests wait for the core to be idle before they start the
 * next case.
 */
#include "net_fixture.h"

#include <mutex>

namespace velbox::core::detail::test {
namespace {

using velbox::test::eventually;
using velbox::test::parse_json;

// What one listener received on the event thread.
template <class E>
struct received {
    // Guards both vectors, which the event thread fills while the test thread polls them.
    std::mutex mutex;
    std::vector<E> events;
    std::vector<int> order; // the global arrival number of each event
    // Shared between several receivers when their arrival order is to be compared; if null, each
    // event gets order 0.
    std::atomic<int>* counter = nullptr;

    std::shared_ptr<boost::function<void(const std::list<E>&)>> listener() {
        // The callback holds this, so the receiver has to stay alive until its last event has
        // arrived.
        return std::make_shared<boost::function<void(const std::list<E>&)>>(
            [this](const std::list<E>& list) {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& e : list) {
                    events.push_back(e);
                    order.push_back(counter ? ++*counter : 0);
                }
            });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    bool wait(std::size_t n = 1) {
        return eventually([&] { return count() >= n; });
    }
    E first() {
        std::lock_guard<std::mutex> lock(mutex);
        // Call after wait() has succeeded: at(0) throws if nothing has arrived.
        return events.at(0);
    }
};

class QuotaTrashTest : public net_fixture {
protected:
    QuotaTrashTest() {
        core->set_disk_url(service.url("storage"));
        // The five bytes are the 5 used bytes that the quota test expects from the service's own
        // answer.
        std::ofstream(service.account().folder + "/a.txt") << "12345";
    }

    void script_once(const std::string& method, const std::string& path, const Json::Value& r) {
        service.script(method, path, r);
    }

    // The record sees `n` requests and the core no query in flight.
    void wait_idle(bool quota) {
        // An event can reach its listener before the flag is cleared, so having the event isn't
        // enough. A timeout here leaves just this helper; the calling test goes on.
        ASSERT_TRUE(eventually([&] {
            auto l = lock();
            return quota ? !access::quota_in_flight(*core) : !access::trash_in_flight(*core);
        }));
    }
};

TEST_F(QuotaTrashTest, QuotaQueryEndsWithTheFiguresOrTheKindOfFailure) {
    // A well-formed answer in which the available figure alone is swapped, so a failing row fails
    // because of that figure.
    const std::string hostile =
        R"(<d:multistatus xmlns:d="DAV:"><d:response><d:propstat><d:prop>)"
        R"(<d:quota-available-bytes>%s</d:quota-available-bytes>)"
        R"(<d:quota-used-bytes>5</d:quota-used-bytes></d:prop></d:propstat></d:response>)"
        R"(</d:multistatus>)";
    auto with_available = [&](const std::string& v) {
        std::string body = hostile;
        body.replace(body.find("%s"), 2, v);
        Json::Value r;
        r["status"] = 207;
        r["body"] = body;
        return r;
    };
    // The first row has no script and shows the normal case. 99999999999999999999 is above the
    // largest 64-bit value, 18446744073709551615, and -1 must not wrap round to a huge figure.
    struct row {
        std::string name;
        Json::Value reply; // null: the service's own answer
        int kind;
    } rows[] = {
        {"served", Json::nullValue, 2},
        {"unauthorized", parse_json(R"({"status": 401})"), 1},
        {"forbidden", parse_json(R"({"status": 403})"), 1},
        {"server error", parse_json(R"({"status": 500})"), 0},
        {"not xml", parse_json(R"({"status": 207, "body": "{\"quota\": 1}"})"), 0},
        {"figure too large", with_available("99999999999999999999"), 0},
        {"figure not a number", with_available("-1"), 0},
        {"body cut", parse_json(R"({"pass": true, "cut_after": 40})"), 0},
        {"body too long", with_available(std::string(70000, '1')), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        {
            auto l = lock();
            // Values that no answer would give, so that after a failed query an unchanged array
            // shows that nothing was stored.
            access::quota(*core) = {1, 2, 3, 4};
        }
        if (!r.reply.isNull())
            script_once("PROPFIND", "/disk/", r.reply);
        received<core_quota_event> got;
        core->query_quota_and_wait(got.listener());
        ASSERT_TRUE(got.wait());
        // Without this the next row could start while this query is still in flight and close its
        // connection.
        wait_idle(true);
        const core_quota_event e = got.first();
        EXPECT_EQ(e.kind(), r.kind);
        auto l = lock();
        if (r.kind == 2) {
            const auto& q = e.as<core_quota_event::quota_descriptor>();
            // 10 GiB in bytes. The service reports what is left of it after the 5 used bytes, and
            // the whole of it as the largest file size.
            const std::uint64_t total = 10ull << 30;
            EXPECT_EQ(q.used, 5u);
            EXPECT_EQ(q.available, total - 5);
            EXPECT_EQ(q.max_file_size, total);
            EXPECT_EQ(q.trash_used, 0u);
            // The stored order is used, available, largest file size, trash used.
            EXPECT_EQ(access::quota(*core), (std::array<std::uint64_t, 4>{5, total - 5, total, 0}));
        } else {
            // Only kind 2 carries figures, so a listener has to look at the kind before it reads
            // the descriptor.
            EXPECT_EQ(e.descriptor(), nullptr);
            // A failed or hostile reply changes nothing the core knows.
            EXPECT_EQ(access::quota(*core), (std::array<std::uint64_t, 4>{1, 2, 3, 4}));
        }
    }
    const Json::Value seen = service.requests();
    // One request per row: failures aren't retried.
    ASSERT_EQ(seen.size(), std::size(rows));
    EXPECT_EQ(seen[0]["method"].asString(), "PROPFIND");
    EXPECT_EQ(seen[0]["path"].asString(), "/disk/");
    EXPECT_EQ(velbox::test::record_header(seen[0], "Depth"), "0");
    EXPECT_EQ(velbox::test::record_header(seen[0], "Authorization"),
              "OAuth " + service.account().token);
}

TEST_F(QuotaTrashTest, TrashQueryReadsTheStateOrTheKindOfFailure) {
    struct row {
        std::string name;
        bool trash_has_file;
        Json::Value reply;
        // State 1 is an empty trash and 0 one with files. In the failing rows the 0 is a filler
        // that isn't compared.
        int kind, state;
    } rows[] = {
        {"empty", false, Json::nullValue, 2, 1},
        {"not empty", true, Json::nullValue, 2, 0},
        {"unauthorized", false, parse_json(R"({"status": 401})"), 1, 0},
        {"server error", false, parse_json(R"({"status": 503})"), 0, 0},
        {"state out of range", false,
         parse_json(R"({"status": 207, "body": "<d:multistatus><o:empty>7</o:empty>"})"), 0, 0},
        {"no state", false, parse_json(R"({"status": 207, "body": "<d:multistatus/>"})"), 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Created or removed for each row, so no row depends on the one before. Removing a file
        // that isn't there is no error.
        const std::string file = service.account().trash + "/old.txt";
        if (r.trash_has_file)
            std::ofstream(file) << "xy";
        else
            std::filesystem::remove(file);
        if (!r.reply.isNull())
            script_once("PROPFIND", "/trash/", r.reply);
        {
            auto l = lock();
            // Cleared so that the check at the end of the loop shows whether this very query set
            // it; it must stay false unless the answer was usable.
            access::trash_known(*core) = false;
        }
        received<core_trash_state_event> got;
        core->query_trash_state_and_wait(got.listener());
        ASSERT_TRUE(got.wait());
        wait_idle(false);
        const core_trash_state_event e = got.first();
        EXPECT_EQ(e.kind(), r.kind);
        if (r.kind == 2)
            EXPECT_EQ(e.as<core_trash_state_event::trash_state_descriptor>().state, r.state);
        auto l = lock();
        EXPECT_EQ(access::trash_known(*core), r.kind == 2);
    }
    const Json::Value seen = service.requests();
    ASSERT_EQ(seen.size(), std::size(rows));
    EXPECT_EQ(seen[0]["path"].asString(), "/trash/");
    EXPECT_EQ(velbox::test::record_header(seen[0], "Depth"), "0");
}

// The owner's quota query takes a connection whatever the network state;
// the trash query, without one, answers kind 0 at once.
TEST_F(QuotaTrashTest, WithTheNetworkOffTheTrashListenerHearsKindZeroAtOnce) {
    {
        auto l = lock();
        access::network_enabled(*core) = false;
    }
    received<core_quota_event> quota;
    received<core_trash_state_event> trash;
    core->query_quota_and_wait(quota.listener());
    core->query_trash_state_and_wait(trash.listener());
    ASSERT_TRUE(quota.wait());
    ASSERT_TRUE(trash.wait());
    EXPECT_EQ(quota.first().kind(), 2);
    EXPECT_EQ(trash.first().kind(), 0);
    wait_idle(true);
    auto l = lock();
    EXPECT_FALSE(access::quota_in_flight(*core));
    EXPECT_FALSE(access::trash_in_flight(*core));
    const Json::Value seen = service.requests();
    // The single request is the quota query; the trash query was answered without reaching the
    // service.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"].asString(), "/disk/");
}

TEST_F(QuotaTrashTest, QueriesInARowEachGetOneEventInOrder) {
    for (bool quota : {true, false}) {
        SCOPED_TRACE(quota ? "quota" : "trash");
        // Drops the requests recorded in the first round, since the count below has to start from
        // none.
        service.reset();
        // The first query hangs until a later one closes its connection.
        script_once("PROPFIND", quota ? "/disk/" : "/trash/", parse_json(R"({"silence": true})"));
        // One counter for all receivers, so the numbers give the order across them and not within
        // each.
        std::atomic<int> arrivals{0};
        std::array<received<core_quota_event>, 3> q;
        std::array<received<core_trash_state_event>, 3> t;
        for (auto& r : q)
            r.counter = &arrivals;
        for (auto& r : t)
            r.counter = &arrivals;
        auto query = [&](int i) {
            if (quota)
                core->query_quota_and_wait(q[i].listener());
            else
                core->query_trash_state_and_wait(t[i].listener());
        };
        auto kind = [&](int i) { return quota ? q[i].first().kind() : t[i].first().kind(); };
        auto count = [&](int i) { return quota ? q[i].count() : t[i].count(); };
        query(0);
        // Sent, not answered: the wait returned before any reply.
        ASSERT_EQ(service.requests(1).size(), 1u);
        EXPECT_EQ(count(0), 0u);
        query(1);
        query(2);
        ASSERT_TRUE(eventually([&] { return count(2) == 1; }));
        wait_idle(quota);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(count(i), 1u) << i;
        // The closed query still gets its event, as a failure. The kind of the middle one isn't
        // checked, just its count and its place.
        EXPECT_EQ(kind(0), 0);
        EXPECT_EQ(kind(2), 2);
        auto order = [&](int i) { return quota ? q[i].order.at(0) : t[i].order.at(0); };
        EXPECT_LT(order(0), order(1));
        EXPECT_LT(order(1), order(2));
    }
}

TEST_F(QuotaTrashTest, SynchronousRequestWaitsForTheQueryInFlight) {
    // Nothing in flight: returns at once.
    core->request_quota_sync();
    core->request_trash_state_sync();

    script_once("PROPFIND", "/disk/", parse_json(R"({"silence": true})"));
    received<core_quota_event> got;
    core->query_quota_and_wait(got.listener());
    ASSERT_EQ(service.requests(1).size(), 1u);
    // Closes the silent query's connection and returns once it has ended.
    core->request_quota_sync();
    // The query has ended, but its event is delivered on another thread and may come a little
    // later.
    ASSERT_TRUE(got.wait());
    EXPECT_EQ(got.first().kind(), 0);
    auto l = lock();
    EXPECT_FALSE(access::quota_in_flight(*core));
}

} // namespace
} // namespace velbox::core::detail::test
