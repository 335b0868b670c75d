/*
 * Checks when the core asks for its remote configuration and what it holds afterwards. The fixture
 * points the core at the test service and puts a recorder in the place of the hook that receives
 * each result. A test starts a request through the reload timer's handler or a user-information
 * exchange and waits until the count of recorded results grows. It then compares the recorded
 * codes and configurations, the configuration the core holds and the requests the service saw. The
 * recorder has a mutex of its own, apart from the core's lock.
 */
#include "net_fixture.h"

#include <mutex>

namespace velbox::core::detail::test {
namespace {

using velbox::test::eventually;
using velbox::test::parse_json;
using velbox::test::record_header;

// The public database of the test prefix, named with the core's
// application id as the request step passes it.
const std::string database =
    ".pub." + core_settings().client_id + "@test_velbox_config_db_v1";

// One account that has both the prefix ("test", in its user information) and the public database
// it leads to. The tests expect revision 3 and both field values back, so a change here must be
// made there too.
velbox::test::test_service_options config_service() {
    velbox::test::test_service_options o;
    velbox::test::service_account user{"token-user1", "user1", "password-user1", "1001"};
    user.extra = parse_json(R"({"userinfo": {"tablecast_db_prefix": "test"},
        "databases": {")" + database + R"(": {
        "revision": 3,
        "records": [{"collection_id": "settings", "record_id": "common",
                     "fields": {"StableBuild": "1", "ConfigUpdateDelaySec": "60"}}]}}})");
    o.accounts = {user};
    return o;
}

// A scripted snapshot reply: the keys every snapshot carries, then `rest`
// (JSON-escaped, it closes the object).
Json::Value snapshot_reply(const std::string& rest) {
    // The literal stops inside the body's string, after the size. `rest` therefore starts with a
    // comma, escapes its quotes and closes the inner object; the last two characters added close
    // the string and the outer object. With `, \"records\": []}` the body ends in `"size": 1,
    // "records": []}`.
    return parse_json(R"({"status": 200, "body": "{\"records_count\": 0, \"created\": \"c\", )"
                      R"(\"modified\": \"m\", \"database_id\": \"x\", \"revision\": 1, \"size\": 1)" +
                      rest + "\"}");
}

class RemoteConfigTest : public net_fixture {
protected:
    RemoteConfigTest() : net_fixture(config_service()) {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.data_sync_base = service.url("rest");
        // A user-information reply names a new user, which starts the push
        // channel: it stays on this machine.
        s.push_subscribe_url = service.url("rest", "/v1/subscribe");
        core->set_core_settings(s);
        auto l = lock();
        // In test mode the prefix comes from this parameter; the first test holds a configuration
        // with the prefix "other" to show that the parameter wins.
        access::test_mode(*core) = true;
        access::test_parameter(*core) = "test";
        // Both vectors grow under one lock, so codes[i] and configs[i] belong to the same result.
        access::config_applied(*core) = [this](int code,
                                               const std::shared_ptr<velbox_config>& config) {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(code);
            configs.push_back(config);
        };
    }

    // Holds a configuration read before with `prefix`, and an armed reload.
    std::shared_ptr<boost::asio::deadline_timer> hold_config(const std::string& prefix) {
        // The held StableBuild is "0" and the service's is "1", so the two configurations can be
        // told apart. The timer is shared with the core but is never started: a test passes it to
        // fire() instead of waiting for it.
        auto l = lock();
        auto held = std::make_shared<velbox_config>();
        held->prefix = prefix;
        held->values["StableBuild"] = "0";
        access::config(*core) = held;
        auto timer = std::make_shared<boost::asio::deadline_timer>(access::io(*core));
        access::config_timer(*core) = timer;
        return timer;
    }
    // Calls the handler as the timer's wait would. The default error code is success, which means
    // that the timer expired; a test passes operation_aborted for a cancelled wait.
    void fire(const std::shared_ptr<boost::asio::deadline_timer>& timer,
              boost::system::error_code ec = {}) {
        core_base::on_config_reload_timer(ec, boost::weak_ptr<core_base>(core), timer);
    }
    std::size_t applied() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes.size();
    }
    // One user-information exchange, ended before this returns.
    void userinfo() {
        // The callback refers to this local, so the wait below is also what keeps it alive until
        // the callback has signalled.
        posted_call done;
        auto context = std::make_shared<core_impl::userinfo_request_context>();
        context->url = service.url("storage", "/?userinfo");
        context->callback = std::make_shared<core_impl::userinfo_callback>(
            [&done](const std::list<core_userinfo_event>&) { done.signal(); });
        core->request_userinfo(context);
        done.wait();
    }
    std::size_t data_requests() {
        // rfind() with position 0 matches only at the start of the path, and each match adds 1:
        // "/v1/data/app/databases/x" counts, "/?userinfo" does not.
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r["path"].asString().rfind("/v1/data/", 0) == 0;
        return n;
    }
    // Returns the shared pointer itself, so that a comparison tells whether the core still holds
    // the same object, not merely equal values.
    std::shared_ptr<velbox_config> held() {
        auto l = lock();
        return access::config(*core);
    }

    // Guards the two vectors below, which the hook fills while a test polls applied().
    std::mutex mutex;
    std::vector<int> codes;
    std::vector<std::shared_ptr<velbox_config>> configs;
};

TEST_F(RemoteConfigTest, AReloadAsksForTheTestPrefixAndHoldsTheNewConfiguration) {
    auto timer = hold_config("other");
    fire(timer);
    ASSERT_TRUE(eventually([&] { return applied() == 1; }));
    // The public database's information and snapshot, then the
    // application's own database, which this account does not have.
    const Json::Value seen = service.requests(3);
    // An assertion that ends the test here, as the lines below index the three entries.
    ASSERT_EQ(seen.size(), 3u);
    const std::string base = std::string("/v1/data/app/databases/");
    EXPECT_EQ(seen[0]["path"].asString(), base + database);
    EXPECT_EQ(seen[1]["path"].asString(), base + database + "/snapshot");
    EXPECT_EQ(seen[2]["path"].asString(), base + "_velbox_config_db_v1");
    for (const auto& r : seen)
        EXPECT_EQ(record_header(r, "Authorization"), "OAuth " + service.account().token);
    EXPECT_EQ(codes[0], 0);
    ASSERT_TRUE(configs[0]);
    EXPECT_EQ(configs[0]->values.at("StableBuild"), "1");
    EXPECT_EQ(configs[0]->values.at("ConfigUpdateDelaySec"), "60");
    EXPECT_EQ(configs[0]->database_id, database);
    EXPECT_EQ(configs[0]->revision, 3);
    // Pointer equality: what the core holds is the very object that the hook was given.
    EXPECT_EQ(held(), configs[0]);
    {
        auto l = lock();
        // The request dropped the reload timer.
        EXPECT_FALSE(access::config_timer(*core));
    }
    EXPECT_NE(log_text().find("Requesting config for platform: \"cli\" and prefix: \"test\""),
              std::string::npos);
}

// Covers two reasons to ignore the handler: its timer is gone and another one is armed, or its own
// timer is current but the wait was cancelled.
TEST_F(RemoteConfigTest, ATimerThatWasReplacedOrCancelledDoesNothing) {
    auto timer = hold_config("test");
    std::weak_ptr<boost::asio::deadline_timer> replaced = timer;
    {
        auto l = lock();
        access::config_timer(*core) =
            std::make_shared<boost::asio::deadline_timer>(access::io(*core));
    }
    // The core's reference was replaced above and this was the other one, so the weak pointer
    // passed next has expired.
    timer.reset();
    core_base::on_config_reload_timer({}, boost::weak_ptr<core_base>(core), replaced);
    std::shared_ptr<boost::asio::deadline_timer> current;
    {
        auto l = lock();
        current = access::config_timer(*core);
    }
    fire(current, boost::asio::error::operation_aborted);
    // Queued work gets its turn before the checks, since a request that merely has not started yet
    // would also leave no trace.
    drain();
    EXPECT_EQ(service.requests().size(), 0u);
    EXPECT_EQ(log_text().find("Requesting config"), std::string::npos);
}

TEST_F(RemoteConfigTest, WithoutAHeldConfigurationOnlyARunsFirstUserinfoReplyAsks) {
    auto timer = hold_config("test");
    {
        auto l = lock();
        // hold_config() set both a configuration and a timer; only the timer stays, so the timer
        // passed to fire() is the current one and the missing configuration alone stops the
        // reload.
        access::config(*core).reset();
        // The prefix comes from the reply, not from the test mode.
        access::test_mode(*core) = false;
    }
    // The reload only renews a held configuration.
    fire(timer);
    drain();
    EXPECT_EQ(data_requests(), 0u);
    EXPECT_EQ(log_text().find("Requesting config"), std::string::npos);
    EXPECT_EQ(applied(), 0u);

    userinfo();
    ASSERT_TRUE(eventually([&] { return applied() == 1; }));
    // The three requests of one round: the public database's information, its snapshot and the
    // application's own database.
    EXPECT_EQ(data_requests(), 3u);
    EXPECT_EQ(codes[0], 0);
    ASSERT_TRUE(configs[0]);
    // The value of tablecast_db_prefix in the account's user information.
    EXPECT_EQ(configs[0]->prefix, "test");
    EXPECT_EQ(configs[0]->database_id, database);
    EXPECT_EQ(held(), configs[0]);

    // Later replies of the run ask for nothing, held configuration or not.
    userinfo();
    {
        auto l = lock();
        // Dropping the held configuration here shows that its absence alone does not make a later
        // reply ask again.
        access::config(*core).reset();
    }
    userinfo();
    drain();
    EXPECT_EQ(data_requests(), 3u);
    EXPECT_EQ(applied(), 1u);

    // The next run's first reply asks again, as nothing is held.
    {
        posted_call torn_down;
        // The reset runs on the core's strand and under its lock. The signal comes after the
        // lock's scope has ended, and the test waits for it, so the next exchange starts with the
        // new run and the captured locals stay alive.
        core->core_strand().post([&] {
            {
                auto l = lock();
                core->reset_after_teardown(nullptr, false);
            }
            torn_down.signal();
        });
        torn_down.wait();
    }
    userinfo();
    ASSERT_TRUE(eventually([&] { return applied() == 2; }));
    // Three requests of the first run and three of this one.
    EXPECT_EQ(data_requests(), 6u);
}

// Each row spoils the snapshot in another way and names the code the hook must receive. Whatever
// the code, the core must go on holding the object it held before the request.
TEST_F(RemoteConfigTest, AHostileOrEmptyReplyKeepsTheHeldConfiguration) {
    struct row {
        std::string name;
        Json::Value reply;
        int code;
    } rows[] = {
        {"snapshot refused", parse_json(R"({"status": 404})"), 6},
        {"not JSON", parse_json(R"({"status": 200, "body": "{\"records\": "})"), 5},
        {"records of the wrong type", snapshot_reply(R"(, \"records\": []})"), 5},
        {"revision too large",
         parse_json(R"({"status": 200, "body": "{\"records_count\": 0, \"created\": \"c\", \"modified\": \"m\", \"database_id\": \"x\", \"size\": 1, \"revision\": 99999999999999, \"records\": {\"items\": []}}"})"),
         5},
        {"field value of the wrong type",
         snapshot_reply(R"(, \"records\": {\"items\": [{\"record_id\": \"common\", \"collection_id\": \"c\", \"revision\": 1, \"fields\": [{\"field_id\": \"StableBuild\", \"value\": {\"type\": \"integer\", \"integer\": 5}}]}]}})"),
         7},
        {"no StableBuild", snapshot_reply(R"(, \"records\": {\"items\": []}})"), 5},
    };
    std::size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Only the snapshot is scripted, so the information request that precedes it is answered
        // as in the other tests.
        service.script("GET", std::string("/v1/data/app/databases/") + database + "/snapshot",
                       r.reply);
        // Each row holds a new object and a new timer, because a reload request drops the timer it
        // was started by.
        auto timer = hold_config("test");
        const auto before = held();
        fire(timer);
        // The recorder keeps the results of earlier rows: row n waits for n + 1 results and then
        // reads codes[n].
        ASSERT_TRUE(eventually([&] { return applied() == n + 1; }));
        EXPECT_EQ(codes[n], r.code);
        EXPECT_EQ(held(), before);
        ++n;
    }
    // Looked for once, after the rows, so it is enough that one of them wrote it. The text ends in
    // a real bell character, not in a backslash and a letter.
    EXPECT_NE(log_text().find("Empty config error \a"), std::string::npos);
}

} // namespace
} // namespace velbox::core::detail::test
