// Every kind of push message, sent by the local test service over one live
// subscription, and what it makes of the core: share events for the
// listeners, feed and log events, data-sync hand-overs, operation refreshes,
// the unviewed count, the index listing; pushes in their arrival order.
#include "tests/core/core/push/push_fixture.h"

#include "support/proxy_servers.h"

#include "core/util/file_status.h"
#include "core/util/hashes.h"

#include <fstream>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;

// The params string opens a brace that it leaves unclosed, so the committer can still be appended;
// the first brace of "}}" closes the parameters and the second the root. An empty committer drops
// the key altogether instead of sending an empty value, which is what the no_committer case relies
// on.
std::string diff(const std::string& items, const std::string& committer = "bob") {
    std::string params = R"({"new":"8","old":"7")";
    if (!committer.empty())
        params += R"(,"committer_username":")" + committer + "\"";
    return R"({"root":{"tag":"diff","parameters":)" + params + "}},\"values\":[" + items + "]}";
}

// Operations in one diff that share a fid are taken as the same item: a "new" of /disk/f1 and a
// "deleted" of /disk/f2, both with fid A, come out as one move event. A test that wants separate
// items has to give them different fids.
std::string op(const std::string& type, const std::string& key, const std::string& fid,
               const std::string& kind = "file") {
    return R"({"tag":"op","parameters":{"type":")" + type + R"(","key":")" + key +
           R"(","fid":")" + fid + R"(","resource_type":")" + kind + "\"}}";
}

// The "for" parameter says which side of the share the message addresses: the same invite_new
// gives an event for "actor" and none for "owner". The owner's name, Ann, and the folder's name,
// Team, are fixed here and reappear in the expected event lines.
std::string share(const std::string& type, const std::string& to, const std::string& rights,
                  const std::string& path = "/disk/f1") {
    return R"({"root":{"tag":"share","parameters":{"type":")" + type + R"(","for":")" + to +
           R"("}},"values":[{"tag":"owner","parameters":{"name":"Ann","uid":"11"}},)"
           R"({"tag":"folder","parameters":{"name":"Team","hash":"h","rights":")" +
           rights + R"(","gid":"g","path":")" + path + "\"}}]}";
}

// One message with everything it may cause. The defaults of the last two members let a row stop
// after its events; a row that leaves out reload also claims that no configuration request
// follows.
struct visit_case {
    const char* name;
    std::string service;
    std::string message;
    // Compared as a whole and in order, so an empty list claims that none of the event kinds the
    // fixture records was posted. Kinds that it doesn't record go unnoticed.
    std::vector<std::string> events;
    // Core log lines that must follow.
    std::vector<std::string> lines = {};
    // The core asks for its remote configuration again.
    bool reload = false;
};

class PushVisits : public push_fixture {
protected:
    PushVisits() {
        // Index entries f1 to f4, so that paths have their index spelling.
        install_items(5, "v1");
        locked([](core_impl& c) {
            sync_test_access::index(c).allow_incremental();
            // A configuration from the public database, reloaded at once
            // when a push says that it changed.
            auto config = std::make_shared<velbox_config>();
            // The same id as in the broadcast_config case, which announces revision 7 against the
            // 6 held here and must reload. The config case reloads too, although its tablecast
            // message names another id and the lower revision 5.
            config->database_id = ".pub.app__velbox_config_db_v1";
            config->revision = 6;
            config->prefix = "app_";
            // The core's timers run on the manual clock, which the table test never advances, so a
            // reload put off by a delay would not come due there.
            config->values["ConfigUpdateDelaySec"] = "0";
            push_test_access::held_config(c) = config;
            return 0;
        });
    }
    // The assertion sits in a void helper, so a failure leaves this function but not the calling
    // test, which goes on with its next statement. On success the message has been handled by the
    // time this returns, so callers can look at its effects directly.
    void send(const std::string& service_name, const std::string& message) {
        ASSERT_TRUE(push_and_wait(service_name, message));
    }
};

// All cases run over one connection and one core, so what a case leaves behind is still there for
// the next. Each case therefore starts from cleared events and a fresh count of configuration
// requests.
TEST_F(PushVisits, EachMessageTypeReachesTheCore) {
    // The remote index stays as installed: its listing fails (and is retried
    // on the core's clock, which stands still here).
    service.script(parse_json(R"({"method": "GET", "path": "/disk", "reply": {"status": 500},
                                  "repeat": true})"));
    service.push_greetings(parse_json(R"([[{"ping": 3600}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));

    // A share line reads: code, three texts, path (with a slash for a directory), text, second
    // path, second text. In "share 5 f1|f1|bob|f1|f1|f2|f2" bob is the committer, f1 the new place
    // and f2 the old one; the lone "new" with fid B adds no line. The feed case shows that scalar
    // parameters come out as strings: 5 becomes "5" and true becomes "true".
    const std::vector<visit_case> cases = {
        {"moved", "disk-json",
         diff(op("new", "/disk/f1", "A") + "," + op("deleted", "/disk/f2", "A") + "," +
              op("new", "/disk/f3", "B")),
         {"share 5 f1|f1|bob|f1|f1|f2|f2"}},
        {"new_folder", "disk-json", diff(op("new", "/disk/f3", "C", "dir")),
         {"share 3 f3|f3|bob|f3/|f3||"}},
        {"deleted", "disk-notifier", diff(op("deleted", "/disk/f4", "D")),
         {"share 6 f4|f4|bob|f4|f4||"}},
        {"changed_unknown_path", "disk-json", diff(op("changed", "/disk/nowhere", "E")),
         {"share 4 ||bob|nowhere|nowhere||"}},
        {"new_and_changed", "disk-json",
         diff(op("new", "/disk/f1", "F") + "," + op("changed", "/disk/f1", "F")), {}},
        {"no_committer", "disk-json", diff(op("new", "/disk/f1", "G"), ""), {}},
        {"disk_root_key", "disk-json",
         diff(op("new", "/disk/", "H") + "," + op("deleted", "/disk/", "I") + "," +
              op("changed", "/disk/", "J")),
         {}},
        {"published", "disk-json",
         diff(R"({"tag":"op","parameters":{"type":"published","key":"/disk/f1","fid":"K"}})"), {}},
        {"invite_for_actor_full", "disk-json", share("invite_new", "actor", "660"),
         {"share 0 Team|Team|Ann||||"}},
        {"invite_for_actor_read", "disk-json", share("invite_new", "actor", "600"),
         {"share 1 Team|Team|Ann||||"}},
        {"invite_for_owner", "disk-json", share("invite_new", "owner", "660"), {}},
        {"invite_removed", "disk-json", share("invite_removed", "actor", "660"), {}},
        {"invite_rejected", "disk-json", share("invite_rejected", "actor", "660"), {}},
        {"invite_approved", "disk-json", share("invite_approved", "actor", "660"), {}},
        {"user_has_left", "disk-json", share("user_has_left", "actor", "660"), {}},
        {"user_was_banned", "disk-json", share("user_was_banned", "actor", "660"),
         {"share 2 f1|f1|||||"}},
        {"rights_changed_full", "disk-json", share("rights_changed", "actor", "660"),
         {"share 7 Team|Team|Ann||||"}},
        {"rights_changed_read", "disk-json", share("rights_changed", "actor", "640"),
         {"share 8 Team|Team|Ann||||"}},
        {"folder_unshared_for_user", "disk-json",
         share("folder_unshared", "user", "660", "/disk/f2"), {"share 2 f2|f2|||||"}},
        {"folder_unshared_for_owner", "disk-json", share("folder_unshared", "owner", "660"), {}},
        {"feed", "disk-json",
         R"({"root":{"tag":"notification_web_desktop_v1","parameters":{"revision":5,"app":true}}})",
         {"feed {\"root\":{\"tag\":\"notification_web_desktop_v1\",\"parameters\":"
          "{\"revision\":\"5\",\"app\":\"true\"}}}"}},
        {"logs", "disk-json", diff(R"({"tag":"op","parameters":{"type":"log","key":"k"}})"),
         {"logs requested"}, {"Zirra logs requested"}},
        {"trash", "disk-json", diff(R"({"tag":"op","parameters":{"type":"clean","key":"k"}})"),
         {}, {"Zirra trash cleared"}},
        {"config", "tablecast", R"({"database_id":"_velbox_config_db_v1","context":"app","revision":5})",
         {}, {}, true},
        {"restore", "tablecast", R"({"database_id":".ext.velbox@common","context":"app","revision":6})",
         {}},
        {"broadcast_config", "tablecast-broadcast",
         R"({"database_id":".pub.app__velbox_config_db_v1","context":"app","revision":7})", {}, {},
         true},
        {"broadcast_common", "tablecast-broadcast",
         R"({"database_id":".pub.velbox@common","context":"app","revision":8})", {}},
        {"other_tablecast_database", "tablecast",
         R"({"database_id":"somewhere","context":"app","revision":9})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first waits for the event thread, so an event posted late by the previous case
        // can't be counted as this one's.
        clear_events();
        // Taken before the message is sent; taken afterwards, it could already include the reload
        // that the case waits for.
        const auto requests_before = config_requests();
        send(c.service, c.message);
        // The marker behind the message has been logged by now and events() drains the event
        // thread, so whatever the handling posted is in the list and no polling is needed.
        EXPECT_EQ(events(), c.events);
        for (const auto& l : c.lines)
            EXPECT_TRUE(wait_line(l)) << l;
        // A reload may be logged some time after the push was handled, so its request is waited
        // for, while the other cases compare the count at once.
        if (c.reload)
            EXPECT_TRUE(
                velbox::test::eventually([&] { return config_requests() > requests_before; }));
        else
            EXPECT_EQ(config_requests(), requests_before);
    }
    // Every raw message went to the push log in its order.
    const auto pushed = push_log();
    // Every case leaves at least two lines, its message and the marker sent after it: 28 cases
    // need 56 lines or more.
    ASSERT_GE(pushed.size(), cases.size() * 2);
    std::size_t at = 0;
    for (const auto& c : cases) {
        // The position carries over from case to case, so a message is looked for only from the
        // previous match onwards, and one logged out of order is not found. Markers are stepped
        // over. The messages must all differ, because a match doesn't move the position past its
        // line. After one miss the position is at the end, so the later cases fail as well.
        while (at < pushed.size() && pushed[at] != c.message)
            ++at;
        EXPECT_LT(at, pushed.size()) << c.name;
    }
}

// The connection itself already makes the core list the operations, so the test has to tell that
// listing from the one caused by the push. It waits until the first is answered, counts the
// requests and then expects one more.
TEST_F(PushVisits, AnOperationPushRefreshesTheServersOperations) {
    service.push_greetings(parse_json(R"([[{"ping": 3600}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    // The tracker's own first listing, answered: a refresh asked while a
    // listing is out is dropped (that listing brings the news). Under
    // ThreadSanitizer on a loaded machine each step has taken most of a minute.
    const auto patience = std::chrono::minutes(3);
    ASSERT_TRUE(velbox::test::eventually(
        [&] {
            return velbox::test::has_line(log(),
                                          "OPERATIONS on_request_operations http: 200, rest: 0");
        },
        patience));
    // Counted once the first listing is over; had it been counted earlier, that listing could pass
    // for the refresh.
    const auto before = requests_of("GET", "/v1/disk/operations").size();
    send("disk-json", R"({"root":{"tag":"operation","parameters":{"oid":"o1"}}})");
    EXPECT_TRUE(wait_request("GET", "/v1/disk/operations", before + 1, patience));
}

TEST_F(PushVisits, ADeepRestReplyIsAParseFailureOfItsRequest) {
    // 50,000 arrays inside one another (100 KB): deeper than a reader that
    // recurses per level can go on a thread's stack.
    Json::Value s;
    s["method"] = "GET";
    s["path"] = "/v1/disk/operations";
    s["origin"] = "rest";
    // The brackets balance, so the text is well-formed JSON and its depth is the one thing that
    // can make it fail. The request then ends with http 200 but rest 3, where an ordinary answer
    // gives rest 0.
    s["reply"]["body"] = std::string(50000, '[') + std::string(50000, ']');
    s["repeat"] = true;
    // Scripted before the channel starts, because connecting is what triggers the listing.
    service.script(s);
    service.push_greetings(parse_json(R"([[{"ping": 3600}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    // The connection's listing of the server's operations is answered so.
    EXPECT_TRUE(velbox::test::eventually(
        [&] {
            return velbox::test::has_line(log(),
                                          "OPERATIONS on_request_operations http: 200, rest: 3");
        },
        std::chrono::minutes(3)));
}

TEST_F(PushVisits, ANotificationsPushAsksForTheUnviewedCount) {
    Json::Value reply;
    reply["status"] = 200;
    // Another integer field with the value 1 stands before the count, so code that took the first
    // field would report 1 instead of 4.
    reply["body"] = R"({"revision": 12, "records": {"items": [{"collection_id": "meta",
        "record_id": "m", "revision": 12, "fields": [
        {"field_id": "other", "value": {"type": "integer", "integer": 1}},
        {"field_id": "unviewed_count", "value": {"type": "integer", "integer": 4}}]}]}})";
    service.script("GET", "/v1/data/app/databases/.ext.notifier@notifications_disk/snapshot",
                   reply);
    service.push_greetings(parse_json(R"([[{"ping": 3600}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    send("tablecast",
         R"({"database_id":".ext.notifier@notifications_disk","context":"app","revision":12})");
    ASSERT_TRUE(wait_line("NOTIFICATIONS unviewed count: 4, revision: 12"));
    const auto asked =
        requests_of("GET", "/v1/data/app/databases/.ext.notifier@notifications_disk/snapshot");
    // The service's record covers the whole test, so a single request also shows that connecting
    // asked for no count by itself.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["query"].asString(), "collection_id=meta");
    EXPECT_EQ(velbox::test::record_header(asked[0], "Authorization"),
              "OAuth " + service.account().token);
    EXPECT_EQ(events(), std::vector<std::string>{"unviewed 4"});
}

TEST_F(PushVisits, SharedAndFeedEffectsWaitForACoreThatCanWork) {
    service.push_greetings(parse_json(R"([[{"ping": 3600}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    clear_events();
    locked([](core_impl& c) {
        // Changed only after the connection is up and the events are cleared, so what follows
        // tests the handling of pushes alone and not the connecting.
        core_test_access::status(c) = 0;
        return 0;
    });
    send("disk-json", share("invite_new", "actor", "660"));
    send("disk-json", diff(op("deleted", "/disk/f4", "D")));
    send("disk-json", diff(R"({"tag":"op","parameters":{"type":"log","key":"k"}})"));
    send("tablecast", R"({"database_id":"_velbox_config_db_v1","context":"app","revision":5})");
    // With a working core the first three messages would give "share 0", "share 6" and "logs
    // requested". Here no event is posted, though the request for logs still gets its line in the
    // core log.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(wait_line("Zirra logs requested"));
    // Counted from the start of the core: the database message that reloads the configuration in
    // the table test asks for nothing here.
    EXPECT_EQ(config_requests(), 0u);
}

TEST_F(PushVisits, AFilePushListsTheRemoteIndexFiveSecondsLater) {
    service.push_greetings(parse_json(R"([[{"ping": 7200}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    // The listing that the connection asked for, whole (the service does not
    // know the installed version, so a full listing follows its GET), then
    // ten quiet minutes (an index listing follows the previous one no
    // sooner). A clock moved while a request is out would time it out.
    ASSERT_TRUE(velbox::test::eventually([&] {
        // A find from the end limited to position 0 is a starts-with test; the rest of the line is
        // searched freely because the text between the two parts varies.
        for (const auto& l : log())
            if (l.rfind("Ending ", 0) == 0 &&
                l.find("<index> : finished and removed") != std::string::npos)
                return true;
        return false;
    }));
    clock.advance(seconds(600));
    // Counted after the clock has moved and before the push, so listings made by connecting are
    // not taken for the one under test.
    const auto before = requests_of("GET", "/disk").size();
    send("disk-json", diff(op("changed", "/disk/f1", "A")));
    clock.advance(seconds(4));
    // Real time, not the manual clock: it gives the core's threads a chance to send a listing that
    // came too early. At 4 seconds none may be out; the next step makes it 5 and the listing is
    // due.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(requests_of("GET", "/disk").size(), before);
    clock.advance(seconds(1));
    EXPECT_TRUE(wait_request("GET", "/disk", before + 1));
}

// All 40 messages go out in one batch without markers between them, so nothing slows the sender
// down to the pace of the handling. Their order is then checked twice, at the listeners and in the
// push log.
TEST_F(PushVisits, PushesAreHandledInTheirArrivalOrder) {
    service.push_greetings(parse_json(R"([[{"ping": 3600}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    clear_events();
    Json::Value actions = Json::arrayValue;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        Json::Value a;
        a["service"] = "disk-json";
        // The number is sent as a string because feed events carry scalars as strings; a bare
        // number would come back quoted and not equal the text that was sent.
        a["message"] = R"({"root":{"tag":"notification_web_desktop_v1","parameters":{"n":")" +
                       std::to_string(i) + "\"}}}";
        actions.append(a);
        expected.push_back("feed " + a["message"].asString());
    }
    service.push_actions(actions);
    ASSERT_TRUE(velbox::test::eventually([&] { return events().size() >= expected.size(); }));
    EXPECT_EQ(events(), expected);
    std::vector<std::string> logged;
    for (const auto& l : push_log())
        if (l.find("notification_web_desktop_v1") != std::string::npos)
            logged.push_back("feed " + l);
    EXPECT_EQ(logged, expected);
}

// --- the unviewed count's rules --------------------------------------------------

class UnviewedCount : public push_fixture {
protected:
    // Leaves out the status, which the service then answers as 200. For example, answer(9, 4)
    // serves revision 9 with 4 unviewed.
    void answer(int revision, int count) {
        Json::Value reply;
        reply["body"] = "{\"revision\": " + std::to_string(revision) +
                        ", \"records\": {\"items\": [{\"fields\": [{\"field_id\": "
                        "\"unviewed_count\", \"value\": {\"type\": \"integer\", \"integer\": " +
                        std::to_string(count) + "}}]}]}}";
        script(reply);
    }
    void script(const Json::Value& reply) {
        service.script("GET", "/v1/data/app/databases/.ext.notifier@notifications_disk/snapshot",
                       reply);
    }
    // Counts every request since the test began, answered or not, so the expected numbers add up
    // over the steps of a test.
    std::size_t asked() {
        return requests_of("GET",
                           "/v1/data/app/databases/.ext.notifier@notifications_disk/snapshot")
            .size();
    }
    // Calls the core directly under its mutex, with no push channel started. Revision 0 asks
    // unconditionally; any other value asks only when it is newer than the revision held.
    void request(std::int32_t revision) {
        locked([revision](core_impl& c) {
            push_test_access::request_count(c, revision);
            return 0;
        });
    }
    // Matches by prefix, since the failure lines may go on after the status with text that the
    // tests don't fix.
    int lines_starting(const std::string& prefix) {
        int n = 0;
        for (const auto& l : log())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::int32_t stored() {
        return locked([](core_impl& c) { return push_test_access::notifications_revision(c); });
    }
};

TEST_F(UnviewedCount, NewerRevisionsAskAgainAndOldAnswersAreKeptOut) {
    answer(9, 4);
    request(0);
    ASSERT_TRUE(wait_line("NOTIFICATIONS unviewed count: 4, revision: 9"));
    EXPECT_EQ(stored(), 9);
    EXPECT_EQ(count_lines("NOTIFICATIONS GET unviewed count"), 1);

    // Not newer than what is known: not asked.
    request(7);
    // Revision 9 is held at this point, so neither 7 nor 9 is newer and the count of requests
    // stays at one.
    request(9);
    EXPECT_EQ(asked(), 1u);

    // A push-driven answer older than the count held is ignored...
    answer(5, 2);
    // 12 is newer than 9, so the core asks, but the answer carries revision 5. It is judged by its
    // own revision, not by the one announced: 5 is below 9, so the count of 2 is not taken and
    // posts no event.
    request(12);
    ASSERT_TRUE(wait_line("NOTIFICATIONS GET unviewed count - old revision:5, 9"));
    EXPECT_EQ(stored(), 9);
    // ...an unconditional one is taken.
    answer(5, 2);
    // The same answer as before is now accepted, and the stored revision goes down from 9 to 5. An
    // unconditional request can thus move the revision backwards.
    request(0);
    ASSERT_TRUE(wait_line("NOTIFICATIONS unviewed count: 2, revision: 5"));
    EXPECT_EQ(stored(), 5);
    EXPECT_EQ(events(), (std::vector<std::string>{"unviewed 4", "unviewed 2"}));

    // No token: nothing is asked.
    locked([](core_impl& c) {
        core_test_access::login(c) = "user1";
        core_test_access::token(c).clear();
        return 0;
    });
    request(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The three are the first unconditional request, the one for revision 12 and the second
    // unconditional one; the request without a token adds none.
    EXPECT_EQ(asked(), 3u);
}

TEST_F(UnviewedCount, FailedAnswersAreLoggedAndTheRevisionKept) {
    struct failure {
        std::string reply;
        std::string line;
    };
    // A failure is more than a bad status: 204 is a success without a body, and the four cases
    // with status 200 have a body that isn't JSON, no count, too deep a nesting, or the count as
    // the string "4" instead of an integer.
    const std::vector<failure> cases = {
        {R"({"status": 500})", "NOTIFICATIONS GET unviewed count http_status: 500"},
        {R"({"status": 204})", "NOTIFICATIONS GET unviewed count http_status: 204"},
        {R"({"body": "not json"})", "NOTIFICATIONS GET unviewed count http_status: 200"},
        {R"({"body": "{\"records\": {\"items\": []}}"})",
         "NOTIFICATIONS GET unviewed count http_status: 200"},
        // A count beside arrays nested 50,000 deep.
        {R"({"body": "{\"revision\": 3, \"records\": {\"items\": [{\"fields\": [{\"field_id\": \"unviewed_count\", \"value\": {\"type\": \"integer\", \"integer\": 4}}]}]}, \"deep\": )" +
             std::string(50000, '[') + std::string(50000, ']') + R"(}"})",
         "NOTIFICATIONS GET unviewed count http_status: 200"},
        {R"({"body": "{\"revision\": 3, \"records\": {\"items\": [{\"fields\": [{\"field_id\": \"unviewed_count\", \"value\": {\"type\": \"string\", \"string\": \"4\"}}]}]}}"})",
         "NOTIFICATIONS GET unviewed count http_status: 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        script(parse_json(c.reply));
        // Several cases expect the same "http_status: 200" line, so each waits for one more than
        // there were before; looking for the line alone would match that of an earlier case.
        const int before = lines_starting(c.line);
        request(0);
        EXPECT_TRUE(velbox::test::eventually([&] { return lines_starting(c.line) > before; }));
        EXPECT_EQ(stored(), 0);
        EXPECT_EQ(locked([](core_impl& c) { return push_test_access::requested_revision(c); }),
                  0);
    }
    EXPECT_TRUE(events().empty());

    // No answer at all.
    auto s = settings_for_test();
    // Only the base address for data sync is moved, to a free local port where no service answers,
    // so the request ends in a transport error without any http status.
    s.data_sync_base = "https://127.0.0.1:" + std::to_string(velbox::test::proxy_free_port());
    core->set_core_settings(s);
    request(0);
    EXPECT_TRUE(velbox::test::eventually(
        [&] { return lines_starting("NOTIFICATIONS GET unviewed count  error \a (\"") > 0; }));
}

// The service's restore list, one delta beyond the client's mirror: revision 2
// of ".ext.velbox@common" lists the content of a local file.
const char restore_content[] = "restore me, please";

class PushRestore : public push_fixture {
protected:
    // The service is a member of the base class and is built there, so its accounts must be ready
    // before this class exists; hence a static function makes them.
    PushRestore() : push_fixture(restore_options()) {}

    static velbox::test::test_service_options restore_options() {
        const std::string content = restore_content;
        // Hashes and size are computed from the same text that the test later writes to disk, so
        // the list and the local file match by construction. The size, 18 here, goes in as a bare
        // number, as its field is an integer.
        const std::string md5 = util::compute_md5(content).to_hex();
        const std::string sha256 = util::compute_sha256(content).to_hex();
        const std::string size = std::to_string(content.size());
        auto o = default_options();
        velbox::test::service_account user{"token-user1", "user1", "password-user1", "1001"};
        // The account holds the list at revision 2 together with the delta that leads there from
        // 1. A client that knows revision 1 can therefore ask for deltas and receive the single
        // insert.
        user.extra = parse_json(R"({"databases": {
            ".pub.velbox@common": {"revision": 1, "records": []},
            ".ext.velbox@common": {"revision": 2,
                "records": [{"collection_id": "restore_db", "record_id": "r",
                             "fields": {"md5": ")" + md5 + R"(", "sha256": ")" + sha256 +
                                R"(", "size": )" + size + R"(}}],
                "deltas": [{"base_revision": 1, "revision": 2, "changes": [
                    {"change_type": "insert", "collection_id": "restore_db", "record_id": "r",
                     "changes": [
                        {"change_type": "set", "field_id": "md5",
                         "value": {"type": "string", "string": ")" + md5 + R"("}},
                        {"change_type": "set", "field_id": "sha256",
                         "value": {"type": "string", "string": ")" + sha256 + R"("}},
                        {"change_type": "set", "field_id": "size",
                         "value": {"type": "integer", "integer": )" + size + R"(}}]}]}]}}})");
        o.accounts = {user};
        return o;
    }

    // A local file with its index item, as the index saw it.
    void add_local_file(const std::string& rel, const std::string& content) {
        // The stream is a temporary, closed and flushed at the end of this statement. The status
        // read below therefore sees the complete file; with a named stream still open it could
        // record a shorter one.
        std::ofstream(at(rel), std::ios::binary) << content;
        util::file_status st;
        util::get_file_status_nothrow(st, at(rel), true);
        locked([&](core_impl& c) {
            // The item carries the content's hashes, so the file can be matched with the restore
            // list.
            sync_test_access::index(c).insert(
                util::path(rel),
                trinity_item(local_item_from_status(st, util::compute_md5(content),
                                                    util::compute_sha256(content))));
            return 0;
        });
    }
    // Announces a revision of the restore list over the push channel; true
    // once the core has handled it.
    bool announce(int revision) {
        return push_and_wait("tablecast",
                             R"({"database_id":".ext.velbox@common","context":"app","revision":)" +
                                 std::to_string(revision) + "}");
    }
    std::vector<Json::Value> ext_deltas_requests() {
        return requests_of("GET", "/v1/data/app/databases/.ext.velbox@common/deltas/");
    }
};

// The service really holds revision 2, so scripted answers keep the first cycle at 1. They are not
// repeated: the next request for deltas reaches the account's own data and gets the insert.
TEST_F(PushRestore, ARestorePushFetchesTheDeltaAndUploadsTheMatchingLocalFile) {
    // The client's first cycle finds .ext at revision 1, with nothing listed.
    service.script(parse_json(R"({"method": "GET",
        "path": "/v1/data/app/databases/.ext.velbox@common/snapshot/",
        "reply": {"body": "{\"database_id\": \".ext.velbox@common\", \"revision\": 1, \"records\": {\"items\": []}}"}})"));
    service.script(parse_json(R"({"method": "GET",
        "path": "/v1/data/app/databases/.ext.velbox@common/deltas/",
        "reply": {"body": "{\"base_revision\": 1, \"revision\": 1, \"items\": []}"}})"));
    // Both files are in place before the channel starts, so the index knows them when the delta
    // arrives. Only kept.txt has the listed content; other.txt is there to show that a file that
    // doesn't match is left alone.
    add_local_file("kept.txt", restore_content);
    add_local_file("other.txt", "other content");
    service.push_greetings(parse_json(R"([[{"ping": 3600}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    ASSERT_TRUE(wait_line("REST_DB .ext updated, revision 1"));
    // Revision 1 lists nothing, so an upload at this point would have come from something other
    // than the restore list.
    EXPECT_TRUE(requests_of("PUT", "/v1/disk/restore/upload").empty());

    // An announcement that comes while the first cycle still runs is dropped:
    // it is repeated until the core asks for the deltas from revision 1.
    ASSERT_TRUE(velbox::test::eventually([&] {
        // The first request for deltas belongs to the first cycle, so it takes a second one to
        // show that an announcement got through. announce returns after the push was handled,
        // which spaces the repeats.
        return announce(2) && ext_deltas_requests().size() >= 2;
    }));
    ASSERT_TRUE(wait_line("REST_DB .ext updated, revision 2"));
    // The core asks from the revision it holds, 1, and not from the announced 2, for which there
    // would be no delta to fetch.
    EXPECT_EQ(ext_deltas_requests().back()["query"].asString(), "base_revision=1");

    ASSERT_TRUE(wait_request("PUT", "/v1/disk/restore/upload"));
    const auto uploads = requests_of("PUT", "/v1/disk/restore/upload");
    // Exactly one, although the announcement may have been sent several times and two local files
    // exist.
    ASSERT_EQ(uploads.size(), 1u);
    const std::string query = uploads[0]["query"].asString();
    const std::string content = restore_content;
    // Each parameter is looked for by itself, so the test doesn't depend on their order in the
    // query.
    EXPECT_NE(query.find("sha256=" + util::compute_sha256(content).to_hex()), std::string::npos)
        << query;
    EXPECT_NE(query.find("md5=" + util::compute_md5(content).to_hex()), std::string::npos)
        << query;
    EXPECT_NE(query.find("size=" + std::to_string(content.size())), std::string::npos) << query;
}

} // namespace
} // namespace velbox::core::detail::test
