#include "net_fixture.h"

#include <mutex>

namespace velbox::core::detail::test {
namespace {

using velbox::test::eventually;
using velbox::test::parse_json;
using velbox::test::record_header;

struct install_outcomes {
    std::mutex mutex;
    std::vector<int> kinds;

    std::shared_ptr<core_base::install_listener> listener() {
        return std::make_shared<core_base::install_listener>(
            [this](const std::list<core_install_event>& list) {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& e : list)
                    kinds.push_back(e.kind());
            });
    }
    std::vector<int> wait(std::size_t n = 1) {
        eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return kinds.size() >= n;
        });
        std::lock_guard<std::mutex> lock(mutex);
        return kinds;
    }
};

class InstallEventsTest : public net_fixture {
protected:
    InstallEventsTest() { core->set_disk_url(service.url("storage")); }

    bool idle() {
        auto l = lock();
        return !access::install_busy(*core);
    }
};

TEST_F(InstallEventsTest, TheReplyDecidesTheKind) {
    struct row {
        std::string name;
        bool desktop;
        Json::Value reply;
        int kind;
    } rows[] = {
        {"accepted", true, Json::nullValue, 2},
        {"accepted, connection closed", false,
         parse_json(R"({"pass": true, "headers": {"Connection": "close"}})"), 2},
        {"unauthorized", true, parse_json(R"({"status": 401})"), 1},
        {"forbidden", true, parse_json(R"({"status": 403})"), 1},
        {"server error", true, parse_json(R"({"status": 500})"), 0},
        {"redirect", true, parse_json(R"({"status": 302, "headers": {"Location": "/"}})"), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.reset();
        if (!r.reply.isNull())
            service.script("GET", "/", r.reply);
        install_outcomes got;
        EXPECT_EQ(core->report_install(got.listener(), r.desktop), 0);
        EXPECT_EQ(got.wait(), std::vector<int>{r.kind});
        ASSERT_TRUE(eventually([&] { return idle(); }));
        const Json::Value seen = service.requests(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["target"].asString(),
                  std::string("/?install&desktop=") + (r.desktop ? "1" : "0"));
        EXPECT_EQ(record_header(seen[0], "Authorization"), "OAuth " + service.account().token);
    }
}

TEST_F(InstallEventsTest, FlushWithNothingInFlightReturnsAtOnce) {
    core->flush_install_events();
    EXPECT_TRUE(idle());
    EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(InstallEventsTest, FlushAbortsTheReportInFlight) {
    service.script("GET", "/", parse_json(R"({"silence": true})"));
    install_outcomes got;
    core->report_install(got.listener(), true);
    ASSERT_EQ(service.requests(1).size(), 1u);
    core->flush_install_events();
    // The flush returned once the closed report's completion resumed the chain.
    EXPECT_TRUE(idle());
    EXPECT_EQ(got.wait(), std::vector<int>{0});
}

TEST_F(InstallEventsTest, ANewerReportSupersedesTheOneInFlight) {
    service.script("GET", "/", parse_json(R"({"silence": true})"));
    install_outcomes first, second;
    core->report_install(first.listener(), true);
    ASSERT_EQ(service.requests(1).size(), 1u);
    // Returns once its own report started, after the first one ended.
    core->report_install(second.listener(), false);
    EXPECT_EQ(first.wait(), std::vector<int>{0});
    EXPECT_EQ(second.wait(), std::vector<int>{2});
    const Json::Value seen = service.requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["target"].asString(), "/?install&desktop=0");
    EXPECT_TRUE(eventually([&] { return idle(); }));
}

} // namespace
} // namespace velbox::core::detail::test
