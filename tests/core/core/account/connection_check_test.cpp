// The connection test: the PROPFIND of the remote root against the local
// test service's storage, the events it reports, its retries, its time limit
// and what happens to a test that a newer one or a stop ends.
#include "account_fixture.h"

#include <boost/make_shared.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;
using velbox::test::record_header;
using test_events = collected<core_test_event>;

// The events of one delivered list ("none" when the list is not one event).
std::string describe_test(const std::list<core_test_event>& events) {
    if (events.size() != 1)
        return "none";
    const core_test_event& e = events.front();
    switch (e.kind()) {
    case 2: {
        const auto& d = e.as<core_test_event::quota_descriptor>();
        return "quota " + std::to_string(d.used) + " " + std::to_string(d.available);
    }
    case 3: {
        const auto& d = e.as<core_test_event::test_descriptor>();
        return "ok " + d.text1 + " [" + d.text2 + "]";
    }
    default:
        return std::to_string(e.kind());
    }
}

const std::string propfind_body =
    "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/><quota-available-bytes/>"
    "<quota-used-bytes/></prop></propfind>";

std::string root_reply(const std::string& props, bool collection = true,
                       const std::string& status = "HTTP/1.1 200 OK") {
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
           "<d:href>/disk/</d:href><d:propstat><d:status>" +
           status + "</d:status><d:prop>" +
           (collection ? "<d:resourcetype><d:collection/></d:resourcetype>" : "") + props +
           "</d:prop></d:propstat></d:response></d:multistatus>";
}

class ConnectionTest : public account_fixture {
protected:
    ConnectionTest() { write_stored_uid("1001\n"); }

    void write_stored_uid(const std::string& text) {
        std::filesystem::create_directories(root_.path() + "/.sync");
        std::ofstream(root_.path() + "/.sync/~uid") << text;
    }
    void start(test_events& events, std::int64_t retry_ms = 0,
               const std::string& sync_dir = "use root") {
        core->test_connection(events.make(), sync_dir == "use root" ? root_.path() : sync_dir,
                              std::nullopt, retry_ms);
    }
    // Every event of a test, until its last one (0, 1 or 3).
    std::vector<std::string> outcome(test_events& events) {
        std::vector<std::string> out;
        for (std::size_t n = 1; n < 10; ++n) {
            const auto list = events.wait(n);
            out.push_back(describe_test(list));
            if (list.size() != 1 || list.front().kind() != 2)
                break;
        }
        return out;
    }
    std::vector<std::string> run(std::int64_t retry_ms = 0) {
        test_events events;
        start(events, retry_ms);
        return outcome(events);
    }
    void reply(const Json::Value& r) { service.script("PROPFIND", "/disk", r); }
    static Json::Value xml_reply(const std::string& body, bool with_uid = true,
                                 int status = 207) {
        Json::Value r;
        r["status"] = status;
        r["body"] = body;
        if (with_uid)
            r["headers"]["Orvenna-Uid"] = "77";
        return r;
    }
    std::vector<Json::Value> propfinds() { return requests_to("PROPFIND", "/disk"); }
    std::array<std::uint64_t, 4> figures() {
        return locked([](core_impl& c) { return account_test_access::quota(c); });
    }
};

TEST_F(ConnectionTest, ThePropfindAsSentAndItsEvents) {
    EXPECT_EQ(run(), (std::vector<std::string>{"quota 0 10737418240", "ok 1001 [1001\n]"}));
    const auto sent = propfinds();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"].asString(), propfind_body);
    EXPECT_EQ(propfind_body.size(), 126u);
    EXPECT_EQ(record_header(sent[0], "Depth"), "0");
    EXPECT_EQ(record_header(sent[0], "Content-Length"), "126");
    EXPECT_EQ(record_header(sent[0], "Authorization"), "OAuth " + service.account().token);
    const auto q = figures();
    EXPECT_EQ(q[0], 0u);
    EXPECT_EQ(q[1], 10737418240u);
    // The test writes nothing to the core log.
    EXPECT_EQ(final_log_text().find("TEST PROPFIND"), std::string::npos);
}

TEST_F(ConnectionTest, AnEmptySyncFolderIsTheWorkingDirectory) {
    velbox::test::scratch_root cwd;
    std::filesystem::create_directories(cwd.path() + "/.sync");
    std::ofstream(cwd.path() + "/.sync/~uid") << "666";
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    test_events events;
    start(events, 0, "");
    const auto seen = outcome(events);
    std::filesystem::current_path(before);
    EXPECT_EQ(seen, (std::vector<std::string>{"quota 0 10737418240", "ok 1001 [666]"}));
}

TEST_F(ConnectionTest, AMissingOrOverlongStoredUidStillSucceeds) {
    std::filesystem::remove(root_.path() + "/.sync/~uid");
    EXPECT_EQ(run().back(), "ok 1001 []");
    // The file is read up to 4096 bytes; a longer one reads as unreadable.
    write_stored_uid(std::string(4096, '7'));
    EXPECT_EQ(run().back(), "ok 1001 [" + std::string(4096, '7') + "]");
    write_stored_uid(std::string(4097, '7'));
    EXPECT_EQ(run().back(), "ok 1001 []");
}

TEST_F(ConnectionTest, RepliesAndTheirEvents) {
    struct row {
        const char* what;
        Json::Value reply;
        std::vector<std::string> events;
    };
    const std::string figures_xml =
        "<d:quota-used-bytes>5</d:quota-used-bytes><d:quota-available-bytes>9"
        "</d:quota-available-bytes>";
    const row rows[] = {
        {"401", parse_json(R"({"status": 401})"), {"1"}},
        {"403", parse_json(R"({"status": 403, "body": "Forbidden"})"), {"1"}},
        {"500", parse_json(R"({"status": 500})"), {"0"}},
        {"not XML", xml_reply("<html>", true, 200), {"0"}},
        {"root is no collection", xml_reply(root_reply(figures_xml, false)), {"0"}},
        {"another href only",
         xml_reply("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/x/</d:href><d:propstat>"
                   "<d:status>HTTP/1.1 200 OK</d:status><d:prop><d:resourcetype><d:collection/>"
                   "</d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>"),
         {"0"}},
        {"figures", xml_reply(root_reply(figures_xml)), {"quota 5 9", "ok 77 [1001\n]"}},
        {"prefixes and case",
         xml_reply("<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\" xmlns:q=\"urn:q\">"
                   "<D:response><D:href>/disk/</D:href><D:propstat><D:status>HTTP/1.1 200 OK"
                   "</D:status><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
                   "<q:Quota-Used-Bytes>6</q:Quota-Used-Bytes><D:QUOTA-AVAILABLE-BYTES>8"
                   "</D:QUOTA-AVAILABLE-BYTES><D:quota-used-bytes>7</D:quota-used-bytes>"
                   "</D:prop></D:propstat></D:response></D:multistatus>"),
         {"quota 7 8", "ok 77 [1001\n]"}},
        // Figures that do not convert keep the stored ones (here 7 and 8).
        {"figures not numbers",
         xml_reply(root_reply("<d:quota-used-bytes>x</d:quota-used-bytes>"
                              "<d:quota-available-bytes>-1</d:quota-available-bytes>"
                              "<d:quota-available-bytes>1e3</d:quota-available-bytes>")),
         {"quota 7 8", "ok 77 [1001\n]"}},
        {"no uid header", xml_reply(root_reply(""), false), {"quota 7 8", "ok  [1001\n]"}},
        // The body is read up to 64 KiB; a longer one is a failed read.
        {"a body past 64 KiB",
         xml_reply(root_reply(figures_xml + std::string(64 * 1024, ' '))), {"0"}},
    };
    for (const auto& r : rows) {
        reply(r.reply);
        EXPECT_EQ(run(), r.events) << r.what;
    }
}

TEST_F(ConnectionTest, AMultistatusWithoutAnOkPropstatReportsNoFigures) {
    // The root is a collection (its first propstat), the figures come with 404.
    const std::string body =
        "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/disk/</d:href><d:propstat>"
        "<d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
        "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>"
        "</d:multistatus>";
    reply(xml_reply(body));
    EXPECT_EQ(run(), (std::vector<std::string>{"ok 77 [1001\n]"}));
}

TEST_F(ConnectionTest, FailuresAreRetriedOnANewConnectionUntilAnAnswer) {
    Json::Value s;
    s["method"] = "PROPFIND";
    s["path"] = "/disk";
    s["replies"].append(parse_json(R"({"status": 500, "close": true})"));
    s["replies"].append(parse_json(R"({"cut_after": 10, "body": "0123456789abcdef"})"));
    s["replies"].append(xml_reply("<html>", true, 200));
    service.script(s);
    EXPECT_EQ(run(1), (std::vector<std::string>{"quota 0 10737418240", "ok 1001 [1001\n]"}));
    EXPECT_EQ(propfinds().size(), 4u);
}

TEST_F(ConnectionTest, RefusalsAreNotRetried) {
    reply(parse_json(R"({"status": 401})"));
    EXPECT_EQ(run(1), (std::vector<std::string>{"1"}));
    EXPECT_EQ(propfinds().size(), 1u);
}

TEST_F(ConnectionTest, ASecondTestEndsTheOneWaitingForItsAnswer) {
    reply(parse_json(R"({"silence": true})"));
    test_events first, second;
    start(first);
    ASSERT_TRUE(velbox::test::eventually([&] { return propfinds().size() == 1; }));
    start(second);
    EXPECT_EQ(outcome(first), (std::vector<std::string>{"0"}));
    EXPECT_EQ(outcome(second), (std::vector<std::string>{"quota 0 10737418240", "ok 1001 [1001\n]"}));
    EXPECT_EQ(first.count(), 1u);
}

TEST_F(ConnectionTest, ASecondTestEndsTheOneWaitingToRetry) {
    reply(parse_json(R"({"status": 500})"));
    test_events first, second;
    start(first, 3600 * 1000);
    ASSERT_TRUE(velbox::test::eventually([&] { return propfinds().size() == 1; }));
    start(second);
    EXPECT_EQ(outcome(first), (std::vector<std::string>{"0"}));
    EXPECT_EQ(outcome(second).back(), "ok 1001 [1001\n]");
    EXPECT_EQ(propfinds().size(), 2u);
}

TEST_F(ConnectionTest, AStopWithNoTestReturnsAndReportsNothing) {
    core->stop_connection_tests_and_wait();
    test_events events;
    start(events);
    EXPECT_EQ(outcome(events).back(), "ok 1001 [1001\n]");
    core->stop_connection_tests_and_wait();
    EXPECT_EQ(events.count(), 2u);
}

TEST_F(ConnectionTest, AStopEndsTheRunningTestWithAFailure) {
    reply(parse_json(R"({"silence": true})"));
    test_events events;
    start(events, 1);
    ASSERT_TRUE(velbox::test::eventually([&] { return propfinds().size() == 1; }));
    core->stop_connection_tests_and_wait();
    EXPECT_EQ(outcome(events), (std::vector<std::string>{"0"}));
    EXPECT_EQ(propfinds().size(), 1u);
}

TEST_F(ConnectionTest, AServerThatNeverAnswersEndsAfterTheTimeLimit) {
    reply(parse_json(R"({"silence": true})"));
    test_events events;
    start(events);
    ASSERT_TRUE(velbox::test::eventually([&] { return propfinds().size() == 1; }));
    clock.advance(boost::posix_time::seconds(59));
    EXPECT_EQ(events.count(), 0u);
    clock.advance(boost::posix_time::seconds(1));
    EXPECT_EQ(outcome(events), (std::vector<std::string>{"0"}));
}

// --- the facade ---

class test_listener : public velbox::test::core_facade::listener {
public:
    std::promise<std::string> result;
    std::string quota;
    void on_test_quota(velbox::test::core_facade&, std::uint64_t used,
                       std::uint64_t available) override {
        quota = std::to_string(used) + "/" + std::to_string(available);
    }
    void on_test_texts(velbox::test::core_facade&, const std::string& uid,
                       const std::string& stored) override {
        result.set_value(quota + " " + uid + " [" + stored + "]");
    }
    void on_test_unauthorized(velbox::test::core_facade&) override {
        result.set_value("unauthorized");
    }
    void on_test_failed(velbox::test::core_facade&) override { result.set_value("failed"); }
};

TEST_F(ConnectionTest, TheFacadeTestsWithoutAUrlOrRetriesAndRelaysTheEvents) {
    velbox::test::core_facade facade;
    core_settings s;
    s.ca_file = service.ca_file();
    s.pin_service_origin = service.url("pins");
    s.tunnel_host.clear();
    facade.core()->set_core_settings(s);
    facade.core()->set_oauth_token(service.account().token);
    facade.core()->set_disk_url(service.url("storage"));
    auto listener = boost::make_shared<test_listener>();
    auto result = listener->result.get_future();
    facade.test_connection(root_.path(), listener);
    EXPECT_EQ(result.get(), "0/10737418240 1001 [1001\n]");
    facade.core()->shutdown();
}

} // namespace
} // namespace velbox::core::detail::test
