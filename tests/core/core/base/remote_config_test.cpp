#include "net_fixture.h"

#include <mutex>

namespace velbox::core::detail::test {
namespace {

using velbox::test::eventually;
using velbox::test::parse_json;
using velbox::test::record_header;

const char database[] = ".pub.test_velbox_config_db_v1";

velbox::test::test_service_options config_service() {
    velbox::test::test_service_options o;
    velbox::test::service_account user{"token-user1", "user1", "password-user1", "1001"};
    user.extra = parse_json(R"({"databases": {".pub.test_velbox_config_db_v1": {
        "revision": 3,
        "records": [{"collection_id": "settings", "record_id": "common",
                     "fields": {"StableBuild": "1", "ConfigUpdateDelaySec": 60}}]}}})");
    o.accounts = {user};
    return o;
}

class RemoteConfigTest : public net_fixture {
protected:
    RemoteConfigTest() : net_fixture(config_service()) {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.data_sync_base = service.url("rest");
        core->set_core_settings(s);
        auto l = lock();
        access::test_mode(*core) = true;
        access::test_parameter(*core) = "test";
        access::config_applied(*core) = [this](int code, const std::shared_ptr<void>& config) {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(code);
            configs.push_back(std::static_pointer_cast<velbox_config>(config));
        };
    }

    // Holds a configuration read before with `prefix`, and an armed reload.
    std::shared_ptr<boost::asio::deadline_timer> hold_config(const std::string& prefix) {
        auto l = lock();
        auto held = std::make_shared<velbox_config>();
        held->prefix = prefix;
        held->values["StableBuild"] = "0";
        access::config(*core) = held;
        auto timer = std::make_shared<boost::asio::deadline_timer>(access::io(*core));
        access::config_timer(*core) = timer;
        return timer;
    }
    void fire(const std::shared_ptr<boost::asio::deadline_timer>& timer,
              boost::system::error_code ec = {}) {
        core_base::on_config_reload_timer(ec, boost::weak_ptr<core_base>(core), timer);
    }
    std::size_t applied() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes.size();
    }
    std::shared_ptr<velbox_config> held() {
        auto l = lock();
        return access::config(*core);
    }

    std::mutex mutex;
    std::vector<int> codes;
    std::vector<std::shared_ptr<velbox_config>> configs;
};

TEST_F(RemoteConfigTest, AReloadAsksForTheTestPrefixAndHoldsTheNewConfiguration) {
    auto timer = hold_config("other");
    fire(timer);
    ASSERT_TRUE(eventually([&] { return applied() == 1; }));
    const Json::Value seen = service.requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"].asString(),
              std::string("/v1/data/app/databases/") + database + "/snapshot");
    EXPECT_EQ(record_header(seen[0], "Authorization"), "OAuth " + service.account().token);
    EXPECT_EQ(codes[0], 0);
    ASSERT_TRUE(configs[0]);
    EXPECT_EQ(configs[0]->values.at("StableBuild"), "1");
    EXPECT_EQ(configs[0]->values.at("ConfigUpdateDelaySec"), "60");
    EXPECT_EQ(configs[0]->database_id, database);
    EXPECT_EQ(configs[0]->revision, 3u);
    EXPECT_EQ(held(), configs[0]);
    {
        auto l = lock();
        // The request dropped the reload timer.
        EXPECT_FALSE(access::config_timer(*core));
    }
    EXPECT_NE(log_text().find("Requesting config for platform: \"cli\" and prefix: \"test\""),
              std::string::npos);
}

TEST_F(RemoteConfigTest, ATimerThatWasReplacedOrCancelledDoesNothing) {
    auto timer = hold_config("test");
    std::weak_ptr<boost::asio::deadline_timer> replaced = timer;
    {
        auto l = lock();
        access::config_timer(*core) =
            std::make_shared<boost::asio::deadline_timer>(access::io(*core));
    }
    timer.reset();
    core_base::on_config_reload_timer({}, boost::weak_ptr<core_base>(core), replaced);
    std::shared_ptr<boost::asio::deadline_timer> current;
    {
        auto l = lock();
        current = access::config_timer(*core);
    }
    fire(current, boost::asio::error::operation_aborted);
    drain();
    EXPECT_EQ(service.requests().size(), 0u);
    EXPECT_EQ(log_text().find("Requesting config"), std::string::npos);
}

TEST_F(RemoteConfigTest, WithoutAHeldConfigurationNothingIsSent) {
    auto timer = hold_config("test");
    {
        auto l = lock();
        access::config(*core).reset();
    }
    fire(timer);
    drain();
    EXPECT_EQ(service.requests().size(), 0u);
    EXPECT_EQ(log_text().find("Requesting config"), std::string::npos);
    EXPECT_EQ(applied(), 0u);
}

TEST_F(RemoteConfigTest, AHostileOrEmptyReplyKeepsTheHeldConfiguration) {
    struct row {
        std::string name;
        Json::Value reply;
        int code;
    } rows[] = {
        {"not found", parse_json(R"({"status": 404})"), 1},
        {"not JSON", parse_json(R"({"status": 200, "body": "{\"records\": "})"), 1},
        {"records of the wrong type", parse_json(R"({"status": 200, "body":
            "{\"database_id\": \"x\", \"revision\": 1, \"records\": []}"})"),
         1},
        {"revision too large", parse_json(R"({"status": 200, "body":
            "{\"database_id\": \"x\", \"revision\": 99999999999999, \"records\": {\"items\": []}}"})"),
         1},
        {"field value of the wrong type", parse_json(R"({"status": 200, "body":
            "{\"database_id\": \"x\", \"revision\": 1, \"records\": {\"items\": [{\"fields\": [{\"field_id\": \"StableBuild\", \"value\": {\"type\": \"string\", \"string\": 5}}]}]}}"})"),
         1},
        {"no StableBuild", parse_json(R"({"status": 200, "body":
            "{\"database_id\": \"x\", \"revision\": 1, \"records\": {\"items\": []}}"})"),
         5},
    };
    std::size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.script("GET", std::string("/v1/data/app/databases/") + database + "/snapshot",
                       r.reply);
        auto timer = hold_config("test");
        const auto before = held();
        fire(timer);
        ASSERT_TRUE(eventually([&] { return applied() == n + 1; }));
        EXPECT_EQ(codes[n], r.code);
        EXPECT_EQ(held(), before);
        ++n;
    }
    EXPECT_NE(log_text().find("Empty config error \a"), std::string::npos);
}

} // namespace
} // namespace velbox::core::detail::test
