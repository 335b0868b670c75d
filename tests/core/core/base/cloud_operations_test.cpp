/*
 * Runs the cloud-operation task of a real core against a scripted local service and checks how it
 * ends, retries or gives up. Tests queue a task, let the core send its request for the operations
 * list, and then watch the task registry, the requests seen by the service and the log. Delays and
 * time limits follow a manual clock, so nothing comes due until a test advances it. Because the
 * core works on other threads, a test waits for the expected state before it advances the clock or
 * reads the log.
 */
#include "net_fixture.h"

#include "core/core/share/rest_access.h"

#include "support/manual_clock.h"

namespace velbox::core::detail::test {
namespace {

using velbox::test::eventually;
using velbox::test::parse_json;
using velbox::test::record_header;
namespace pt = boost::posix_time;

// Picks these tasks out of the registry and is also the first ingredient of their keys.
constexpr std::uint64_t cloud_tag = tag_of(task_type::cloud_operation_task);

class CloudOperationsTest : public net_fixture {
protected:
    // Points the core at the local service and replaces its task clock before a test queues
    // anything. The callbacks capture this fixture, so the core must be shut down before the
    // fixture's members go.
    CloudOperationsTest() {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.rest_api_base = service.url("rest");
        core->set_core_settings(s);
        // The current time and the timers come from the same clock. If only one were replaced, a
        // deadline computed from one time would be waited for in another.
        core->set_task_clock(
            [this] { return task_clock.now(); },
            [this](boost::asio::io_service& io, pt::ptime at, std::function<void()> h) {
                return task_clock.call_at(io, at, std::move(h));
            });
    }

    // Takes the core mutex itself. That mutex is not recursive, so a test that already holds it
    // has to call the core's method directly.
    std::string queue(pt::time_duration delay, std::uint64_t attempt = 0) {
        auto l = lock();
        return core->queue_cloud_operation_task(delay, attempt);
    }

    // The cloud-operation tasks of the registry: key and whether each is
    // parked behind its delay (not running, timer armed).
    std::vector<std::pair<std::string, bool>> cloud_tasks() {
        auto l = lock();
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& t : core->registry())
            if (t->type_tag() == cloud_tag)
                out.emplace_back(t->key(), !t->running() && t->has_timer());
        return out;
    }
    // Asks for exactly one task: the failed attempt must be gone from the registry and its
    // successor parked. The size is tested first, so an empty list is not indexed.
    bool one_parked_retry() {
        auto tasks = cloud_tasks();
        return tasks.size() == 1 && tasks[0].second;
    }
    // An absent operations object makes the cast yield null, which counts as no list in flight.
    bool list_in_flight() {
        auto ops =
            std::dynamic_pointer_cast<cloud_operations_impl>(access::cloud_operations(*core));
        return ops && rest_test_access::list_in_flight(*ops);
    }
    // A task that is queued but not yet started does not count.
    bool running_update() {
        auto l = lock();
        for (const auto& t : core->registry())
            if (t->type_tag() == cloud_tag && t->running())
                return true;
        return false;
    }
    // Counts substrings, not whole lines, so a text that begins a longer message is counted in
    // that one too.
    static std::size_t count_of(const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }
    // With repeat set, the same reply serves each attempt; without it, only the first request gets
    // it and later ones see the service's normal answer.
    void script_operations(const Json::Value& reply, bool repeat) {
        Json::Value s;
        s["method"] = "GET";
        s["path"] = "/v1/disk/operations";
        s["reply"] = reply;
        s["repeat"] = repeat;
        service.script(s);
    }

    velbox::test::manual_clock task_clock;
};

// A key is built from the tag and the key that was found taken. The first task uses the empty
// string, the second finds k1 taken and uses k1, the third goes on to k2.
TEST_F(CloudOperationsTest, KeysTakeTheTagOnceMoreWhileTheKeyIsTaken) {
    // An infinite delay still gives the task a timer, but one that does not come due. The five
    // seconds of the next task don't pass either, as the clock stands still, so all three keys
    // stay taken.
    const std::string k1 = queue(pt::pos_infin);
    const std::string k2 = queue(pt::seconds(5));
    const std::string k3 = queue(pt::pos_infin);
    EXPECT_EQ(k1, make_task_key(cloud_tag, ""));
    EXPECT_EQ(k2, make_task_key(cloud_tag, k1));
    EXPECT_EQ(k3, make_task_key(cloud_tag, k2));
    auto l = lock();
    for (const auto& k : {k1, k2, k3}) {
        auto t = core->find_task(k);
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->has_timer());
        EXPECT_EQ(t->effective_schedule_key(), schedule_key_waiting_key());
        EXPECT_EQ(t->own_key().task_class, 10u);
    }
    // A zero delay queues the task ready, without a timer.
    const std::string ready = core->queue_cloud_operation_task(pt::seconds(0), 0);
    auto t = core->find_task(ready);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->has_timer());
    EXPECT_FALSE(t->override_key());
}

// Success is silent: one authorized request, no task left in the registry and no CLOUD_OPERATIONS
// line in the log.
TEST_F(CloudOperationsTest, AnUpdateThatSucceedsEndsItsTask) {
    queue(pt::seconds(0));
    const Json::Value seen = service.requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"].asString(), "/v1/disk/operations");
    EXPECT_EQ(record_header(seen[0], "Authorization"), "OAuth " + service.account().token);
    ASSERT_TRUE(eventually([&] { return cloud_tasks().empty(); }));
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "CLOUD_OPERATIONS"), 0u) << log;
    auto l = lock();
    // The asynchronous operation is named after the task's key. The registry held no such task
    // before, so that is the key made from the empty string.
    EXPECT_FALSE(core->async_pending(make_task_key(cloud_tag, "")));
}

// Each kind of bad reply takes the same path: attempts one and two each queue a retry, and the
// third gives up. The dependent task hangs on the first attempt's key, yet it must stay blocked
// through both retries and be released only at the end.
TEST_F(CloudOperationsTest, ThreeFailuresRetryTwiceThenReleaseTheWaitingTask) {
    struct row {
        std::string name;
        Json::Value reply;
    } rows[] = {
        {"server error", parse_json(R"({"status": 500})")},
        {"not JSON", parse_json(R"({"status": 200, "body": "[1, 2"})")},
        // Items of any shape make a list; only a reply without them is none.
        {"no items", parse_json(R"({"status": 200, "body": "{\"total\": 0}"})")},
    };
    const std::string retried = "CLOUD_OPERATIONS task failed: retry after delay";
    const std::string given_up = "CLOUD_OPERATIONS task failed max count times";
    std::size_t row_number = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ++row_number;
        service.reset();
        script_operations(r.reply, true);
        const std::string dependent = "index-" + r.name;
        {
            // One lock covers all three calls, so the dependency is in place before the first
            // attempt can end.
            auto l = lock();
            const std::string first = core->queue_cloud_operation_task(pt::seconds(0), 0);
            core->queue_task(std::make_shared<parked_task>(dependent));
            core->add_dependency(dependent, first);
        }
        for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
            ASSERT_EQ(service.requests(attempt).size(), attempt);
            if (attempt == 3)
                break;
            ASSERT_TRUE(eventually([&] { return one_parked_retry(); }));
            {
                auto l = lock();
                EXPECT_TRUE(core->has_prerequisites(dependent));
            }
            // Five seconds is the delay of a retry, so this makes the parked task due.
            task_clock.advance(pt::seconds(5));
        }
        ASSERT_TRUE(eventually([&] { return cloud_tasks().empty(); }));
        {
            auto l = lock();
            EXPECT_FALSE(core->has_prerequisites(dependent));
            // A parked task does not end by itself; it is removed here so that it doesn't stay
            // behind in the next row.
            core->end_task(dependent, 2, std::nullopt);
        }
        const std::string log = log_text();
        // The log is not cleared between rows. After the third row it holds 2 * 3 = 6 retry lines
        // and 3 give-up lines, while the requests start from zero with each reset.
        EXPECT_EQ(count_of(log, retried), 2 * row_number);
        EXPECT_EQ(count_of(log, given_up), row_number);
        EXPECT_EQ(service.requests().size(), 3u);
    }
}

// A start that fails counts as an attempt just like a failed reply: one first try and two retries,
// without a request reaching the service.
TEST_F(CloudOperationsTest, AnUpdateThatCannotStartIsRetriedTwice) {
    {
        auto l = lock();
        auto operations = core->cloud_operations();
        ASSERT_TRUE(operations);
        operations->stop(); // a stopped object starts no update
    }
    queue(pt::seconds(0));
    for (int retry = 0; retry < 2; ++retry) {
        ASSERT_TRUE(eventually([&] { return one_parked_retry(); }));
        task_clock.advance(pt::seconds(5));
    }
    ASSERT_TRUE(eventually([&] { return cloud_tasks().empty(); }));
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "CLOUD_OPERATIONS can't queue update: retry after delay"), 2u);
    // The newline is part of the pattern. Without it, the two retry messages, which begin with the
    // same words, would be counted as well.
    EXPECT_EQ(count_of(log, "CLOUD_OPERATIONS can't queue update\n"), 1u);
    EXPECT_EQ(service.requests().size(), 0u);
}

// A missing token is not treated as a passing failure: the task goes away without a retry, and the
// clock need not move.
TEST_F(CloudOperationsTest, WithoutATokenTheTaskIsRemovedAtOnce) {
    {
        auto l = lock();
        access::token(*core).clear();
    }
    queue(pt::seconds(0));
    ASSERT_TRUE(eventually([&] { return cloud_tasks().empty(); }));
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "CLOUD_OPERATIONS cloud_operations is empty"), 1u);
    EXPECT_EQ(count_of(log, "retry"), 0u);
    EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(CloudOperationsTest, TheTimeLimitCancelsTheUpdateAndARetryFollows) {
    // Only the first request is met with silence; the retry gets a normal answer and can succeed.
    script_operations(parse_json(R"({"silence": true})"), false);
    queue(pt::seconds(0));
    ASSERT_EQ(service.requests(1).size(), 1u);
    // The request's arrival does not prove that the task is marked as running. Waiting for that
    // keeps the clock from moving too early.
    ASSERT_TRUE(eventually([&] { return running_update(); }));
    task_clock.advance(pt::seconds(120));
    ASSERT_TRUE(eventually([&] { return one_parked_retry(); }));
    // The cancelled list has come back: the retry may send the next one. (The
    // log is read only once things are still: reading it closes it, and a
    // line written meanwhile from outside the core's lock would be lost.)
    ASSERT_TRUE(eventually([&] { return !list_in_flight(); }));
    EXPECT_EQ(count_of(log_text(), "OPERATIONS on_request_operations rest: 1"), 1u);
    task_clock.advance(pt::seconds(5));
    ASSERT_EQ(service.requests(2).size(), 2u);
    ASSERT_TRUE(eventually([&] { return cloud_tasks().empty(); }));
    const std::string log = log_text();
    // The cancelled update is then handled as an ordinary failure, hence one cancel line and one
    // retry line.
    EXPECT_EQ(count_of(log, "CLOUD_OPERATIONS cancel"), 1u);
    EXPECT_EQ(count_of(log, "CLOUD_OPERATIONS task failed: retry after delay"), 1u);
}

// Calls the completion handler with a key that has an open asynchronous operation but no task in
// the registry. The operation must be closed in both rows; the unknown task is logged only while
// the core can work.
TEST_F(CloudOperationsTest, ACompletionWithoutItsTaskOnlyClosesTheOperation) {
    struct row {
        std::string name;
        int status;
        bool logged;
    } rows[] = {{"working core", 1, true}, {"core that cannot work", 0, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The status makes the keys differ, "gone-1" and "gone-0", so the first row's log line is
        // not counted for the second.
        const std::string key = "gone-" + std::to_string(r.status);
        {
            auto l = lock();
            access::status(*core) = r.status;
            core->begin_async(key);
        }
        core_base::on_cloud_operation_task_finished(true, key, 0, boost::weak_ptr<core_base>(core));
        auto l = lock();
        EXPECT_FALSE(core->async_pending(key));
        l.unlock();
        const std::string log = log_text();
        EXPECT_EQ(count_of(log, "CLOUD_OPERATIONS unknown task finished: " + key),
                  r.logged ? 1u : 0u);
        // This line would tell of an operation ended without being open, so its absence shows that
        // the handler closed it just once.
        EXPECT_EQ(count_of(log, "Unexpected end_async()"), 0u);
    }
}

} // namespace
} // namespace velbox::core::detail::test
