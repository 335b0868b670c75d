// A core that its owner lets go while its work is still out: the requests that
// work started end with it, and nothing runs on the core once it is gone.
#include "core_test_util.h"
#include "support/test_service.h"

#include <boost/make_shared.hpp>

#include <future>
#include <memory>

namespace velbox::test {
namespace {

// An account whose user information names a data-sync prefix, so that its
// first reply starts the request of the remote configuration.
// The public configuration database of that prefix for this application.
std::string config_database() {
    return ".pub." + core::detail::core_settings().client_id + "@test_velbox_config_db_v1";
}

test_service_options prefixed_account() {
    test_service_options o;
    service_account user{"token-user1", "user1", "password-user1", "1001"};
    user.extra = parse_json(R"({"userinfo": {"tablecast_db_prefix": "test"}})");
    user.extra["databases"][config_database()] = parse_json(R"({
        "revision": 3,
        "records": [{"collection_id": "settings", "record_id": "common",
                     "fields": {"StableBuild": "1"}}]})");
    o.accounts = {user};
    return o;
}

class userinfo_waiter : public core_facade::listener {
public:
    void on_userinfo(core_facade&, int result, const core::core_userinfo_event::userinfo& info,
                     void*) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (!done_) {
            done_ = true;
            promise_.set_value(result == 0 ? info.uid : std::string());
        }
    }
    std::future<std::string> future() { return promise_.get_future(); }

private:
    std::mutex mutex_;
    bool done_ = false;
    std::promise<std::string> promise_;
};

// As the client's check of the sync folder's owner does it: a core made only
// to read the user id, released as soon as the answer is in, while the
// configuration request that the answer started is still out.
TEST(CoreRelease, ACoreReleasedWhileItsConfigurationIsAskedForEndsCleanly) {
    test_service service(prefixed_account());
    core::detail::core_settings s;
    s.ca_file = service.ca_file();
    s.pin_service_origin = service.url("storage");
    s.rest_api_base = service.url("rest");
    s.data_sync_base = service.url("rest");
    // The configuration's first answer comes once the core has been let go.
    const std::string info_path = "/v1/data/app/databases/" + config_database();
    service.script(parse_json(R"({"method": "GET", "path": ")" + info_path +
                              R"(", "reply": {"pass": true, "delay_ms": 300}, "repeat": true})"));
    auto asked = [&] {
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r["path"].asString() == info_path;
        return n;
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto waiter = boost::make_shared<userinfo_waiter>();
        auto answer = waiter->future();
        const std::size_t before = asked();
        {
            core_facade facade;
            facade.core()->set_core_settings(s);
            facade.core()->set_disk_url(service.url("storage"));
            facade.core()->set_oauth_token(service.account().token);
            facade.request_userinfo(service.url("storage", "/?userinfo"), waiter, 1);
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(answer.get(), "1001");
            // Every other round lets go only once the request is out; the
            // others at once, whether or not it has started.
            if (round % 2)
                EXPECT_TRUE(eventually([&] { return asked() > before; }));
            facade.core()->shutdown();
        }
    }
    // Every answer has come back to a core that is gone.
    auto answered = [&] {
        std::size_t open = 0;
        for (const auto& r : service.requests())
            if (r["path"].asString() == info_path)
                open += r["status"].isNull();
        return open == 0;
    };
    EXPECT_TRUE(eventually(answered));
}

} // namespace
} // namespace velbox::test
