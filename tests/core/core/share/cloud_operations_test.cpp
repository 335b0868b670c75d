#include "rest_fixture.h"
#include "rest_access.h"

#include "core/core/index/trinity.h"

namespace velbox::core::detail::test {
namespace {

using rest_access = rest_test_access;

velbox::test::test_service_options operations_options() {
    auto o = rest_fixture::default_options();
    velbox::test::service_account user{"token-user1", "user1", "password-user1", "1001"};
    user.extra = parse_json(R"({"operations": [
        {"id": "mv", "type": "move", "from": "src-dir", "path": "dst", "status": "in-progress"},
        {"id": "mv2", "type": "move", "from": "missing", "path": "dst-file", "status": "in-progress"},
        {"id": "del", "type": "delete", "path": "nothing", "status": "in-progress"},
        {"id": "up", "type": "upload", "path": "up.bin", "status": "in-progress"},
        {"id": "cp", "type": "copy", "from": "f.txt", "path": "f2.txt", "status": "in-progress"},
        {"id": "tr", "type": "trash", "path": "t", "status": "in-progress"},
        {"id": "s-progress", "type": "move", "from": "p", "path": "q", "status": "in-progress",
         "listed": false},
        {"id": "s-success", "type": "move", "from": "p", "path": "q", "status": "success",
         "listed": false},
        {"id": "s-failed", "type": "delete", "path": "p", "status": "failed", "listed": false}]})");
    o.accounts = {user};
    return o;
}

class CloudOperationsImplTest : public rest_fixture {
protected:
    CloudOperationsImplTest() : rest_fixture(operations_options()) {
        service.put_file("src-dir/in.txt", "x");
        service.put_file("dst-file", "y");
        service.put_file("f.txt", "z");
    }

    std::shared_ptr<cloud_operations_impl> make() {
        cloud_operations_options o;
        o.rest = options();
        return std::static_pointer_cast<cloud_operations_impl>(
            make_cloud_operations(client, token(), pool.get_io_service(), log, o));
    }
    std::string update(cloud_operations_impl& ops) {
        return ops.request_update([this](bool ok) { dones.put(ok); });
    }
    std::string link(const std::string& id) {
        return service.url("rest", "/v1/disk/operations/" + id);
    }
    static operation_info op(int kind, const std::string& src, const std::string& dst,
                             const std::string& id, const std::string& type = "dir") {
        operation_info o;
        o.kind = kind;
        o.src = src;
        o.dst = dst;
        o.id = id;
        o.type = type;
        o.method = "GET";
        return o;
    }
    // Tracks the operations without typing them through the service.
    void track(cloud_operations_impl& ops, std::vector<operation_info> list) {
        for (auto& o : list)
            ops.add(o);
    }
    static Json::Value item(const std::string& type, const std::string& from,
                            const std::string& path, const std::string& href,
                            const std::string& method = "GET") {
        Json::Value i;
        i["type"] = type;
        if (!from.empty())
            i["data"]["from"] = "disk:/" + from;
        if (!path.empty())
            i["data"]["path"] = "disk:/" + path;
        i["link"]["href"] = href;
        i["link"]["method"] = method;
        return i;
    }
    static Json::Value list_of(const std::vector<Json::Value>& items) {
        Json::Value a(Json::arrayValue);
        for (const auto& i : items)
            a.append(i);
        return a;
    }
    // The next list the service answers.
    void script_list(const Json::Value& items) {
        Json::Value body;
        body["items"] = items;
        Json::Value reply;
        reply["body"] = velbox::test::write_json(body);
        script_get("/v1/disk/operations", reply);
    }
    // The requests of one path received so far.
    Json::Value requests_of(const std::string& path) {
        Json::Value out(Json::arrayValue);
        for (const auto& r : service.requests())
            if (r["path"].asString() == path)
                out.append(r);
        return out;
    }
    std::map<std::string, operation_info> table(cloud_operations_impl& ops) {
        return rest_access::operations(ops);
    }
};

TEST_F(CloudOperationsImplTest, NewOperationsAreTypedByTheirResources) {
    auto ops = make();
    ASSERT_FALSE(update(*ops).empty());
    ASSERT_TRUE(dones.wait_for(1));
    EXPECT_TRUE(dones.items()[0]);
    // Five are tracked in the end: the trash operation never is.
    ASSERT_TRUE(eventually([&] { return table(*ops).size() == 5; }));
    const std::map<std::string, std::string> types = {
        {"mv", "dir"}, {"mv2", "file"}, {"del", "dir"}, {"up", "file"}, {"cp", "file"}};
    for (const auto& [id, type] : types) {
        SCOPED_TRACE(id);
        const auto t = table(*ops);
        auto it = t.find(link(id));
        ASSERT_NE(it, t.end());
        EXPECT_EQ(it->second.type, type);
        EXPECT_EQ(it->second.status, -2);
    }
    const auto t = table(*ops);
    EXPECT_EQ(t.at(link("mv")).src, "src-dir");
    EXPECT_EQ(t.at(link("mv")).dst, "dst");
    EXPECT_EQ(t.at(link("del")).src, "nothing");
    EXPECT_EQ(t.at(link("del")).dst, "");
    EXPECT_EQ(t.at(link("up")).src, "");
    EXPECT_EQ(t.at(link("up")).kind, 3);
    // The questions: the source first, the destination when it is gone; an
    // upload is a file without one.
    std::vector<std::string> queries;
    for (const auto& r : requests_of("/v1/disk/resources"))
        queries.push_back(r["query"].asString());
    std::sort(queries.begin(), queries.end());
    EXPECT_EQ(queries, (std::vector<std::string>{
                           "limit=0&path=disk%3A/dst-file", "limit=0&path=disk%3A/f.txt",
                           "limit=0&path=disk%3A/missing", "limit=0&path=disk%3A/nothing",
                           "limit=0&path=disk%3A/src-dir"}));
    for (const auto& r : requests_of("/v1/disk/resources"))
        EXPECT_EQ(record_header(r, "Authorization"), "OAuth " + token());
    EXPECT_EQ(log.count("OPERATIONS add: "), 5u);
    EXPECT_EQ(log.count("OPERATIONS add: op_move, unknown_status, method=GET, src=\"src-dir\", "
                        "dst=\"dst\", id=\"" +
                        link("mv") + "\"\n"),
              1u);
    EXPECT_EQ(log.count("OPERATIONS GET\n"), 1u);
    EXPECT_EQ(log.count("OPERATIONS on_request_operations http: 200, rest: 0\n"), 1u);
}

TEST_F(CloudOperationsImplTest, AResourceReplyWithoutATypeTracksTheOperationAsUndefined) {
    Json::Value reply;
    reply["body"] = R"({"name": "src-dir", "path": "disk:/src-dir"})";
    script_get("/v1/disk/resources", reply);
    auto ops = make();
    track(*ops, {op(1, "src-dir", "dst", link("mv"), "")});
    ASSERT_TRUE(eventually([&] { return table(*ops).count(link("mv")) == 1; }));
    EXPECT_EQ(table(*ops).at(link("mv")).type, "undefined");
    EXPECT_EQ(requests_of("/v1/disk/resources").size(), 1u);
}

TEST_F(CloudOperationsImplTest, OnlyAReplyWithoutItemsIsNoList) {
    const Json::Value unusable = parse_json(R"([
        {"type": "move", "data": {"from": "disk:/a", "path": "disk:/b"},
         "link": {"href": "https://h/1"}},
        {"type": "delete", "data": {"path": "disk:/a"}, "link": {"href": "", "method": "GET"}},
        {"data": {"path": "disk:/a"}, "link": {"href": "https://h/2", "method": "GET"}},
        {"type": "trash", "data": {"path": "disk:/a"}, "link": {"href": "https://h/3", "method": "GET"}}])");
    Json::Value body;
    body["items"] = unusable;
    struct row {
        const char* name;
        std::string reply;
        bool done;
        std::size_t asked; // status requests of the tracked operation
    } rows[] = {
        // Lists that are no lists first, while the operation is still open.
        {"no items", R"({"body": "{\"total\": 0}"})", false, 0},
        {"not JSON", R"({"body": "{\"items\": ["})", false, 0},
        {"server error", R"({"status": 500, "body": "{\"items\": []}"})", false, 0},
        // Items of another shape name no operation: the tracked one, still
        // in progress, has left the list, and its status is asked each time.
        {"items not an array", R"({"body": "{\"items\": 7}"})", true, 1},
        {"items an object", R"({"body": "{\"items\": {\"a\": {\"type\": \"move\"}}}"})", true, 1},
        {"unusable items",
         R"({"body": )" + Json::valueToQuotedString(velbox::test::write_json(body).c_str()) + "}",
         true, 1},
    };
    auto ops = make();
    // One operation that has left every list: a list that is no list must
    // not ask for its status.
    track(*ops, {op(1, "a", "b", link("s-progress"))});
    std::size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.reset();
        script_get("/v1/disk/operations", parse_json(r.reply));
        clock.advance(pt::seconds(5));
        ASSERT_FALSE(update(*ops).empty());
        ASSERT_TRUE(dones.wait_for(++n));
        EXPECT_EQ(dones.items().back(), r.done);
        if (r.asked) {
            EXPECT_TRUE(eventually(
                [&] { return requests_of("/v1/disk/operations/s-progress").size() == r.asked; }));
            EXPECT_TRUE(eventually([&] { return table(*ops).at(link("s-progress")).status == 0; }));
        } else {
            EXPECT_EQ(requests_of("/v1/disk/operations/s-progress").size(), 0u);
        }
        EXPECT_EQ(table(*ops).size(), 1u);
        EXPECT_EQ(requests_of("/v1/disk/resources").size(), 0u);
        EXPECT_FALSE(rest_access::list_in_flight(*ops));
    }
    EXPECT_EQ(table(*ops).size(), 1u);
}

TEST_F(CloudOperationsImplTest, OperationsThatLeftTheListAreAskedForTheirStatus) {
    auto ops = make();
    script_get("/v1/disk/operations/s-error", parse_json(R"({"status": 500})"), true);
    track(*ops, {op(1, "a", "b", link("s-progress")), op(1, "a", "b", link("s-success")),
                 op(0, "c", "", link("s-failed")), op(1, "d", "e", link("s-unknown")),
                 op(2, "f", "g", link("s-error")), op(1, "h", "i", link("still"))});
    script_list(list_of({item("move", "h", "i", link("still"))}));
    ASSERT_FALSE(update(*ops).empty());
    ASSERT_TRUE(dones.wait_for(1));
    EXPECT_TRUE(dones.items()[0]); // once every status has answered
    const auto t = table(*ops);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.at(link("s-progress")).status, 0);
    EXPECT_EQ(t.at(link("s-error")).status, -1);
    EXPECT_EQ(t.at(link("still")).status, -2);
    for (const auto& [id, o] : t)
        EXPECT_FALSE(o.updating) << id;
    EXPECT_EQ(requests_of("/v1/disk/operations/still").size(), 0u);
    for (const char* id : {"s-progress", "s-success", "s-failed", "s-unknown", "s-error"}) {
        const Json::Value seen = requests_of(std::string("/v1/disk/operations/") + id);
        ASSERT_EQ(seen.size(), 1u) << id;
        EXPECT_EQ(seen[0]["method"].asString(), "GET");
        EXPECT_EQ(record_header(seen[0], "Authorization"), "OAuth " + token());
        EXPECT_EQ(record_header(seen[0], "Accept-Encoding"), "gzip");
    }
    EXPECT_EQ(log.count("OPERATIONS GET status: op_move, unknown_status, method=GET, src=\"a\", "
                        "dst=\"b\", id=\"" +
                        link("s-progress") + "\", updating\n"),
              1u);
    for (const std::string status :
         {"op_move, in-progress, method=GET, src=\"a\"", "op_move, success, method=GET, src=\"a\"",
          "op_delete, failed, method=GET, src=\"c\"", "op_move, 404, method=GET, src=\"d\"",
          "op_copy, request_failed, method=GET, src=\"f\""})
        EXPECT_EQ(log.count("OPERATIONS on_operation_status: " + status), 1u) << status;
    EXPECT_EQ(log.count("OPERATIONS list: op_move, unknown_status, method=GET, src=\"h\""), 1u);

    // A status request still out when the next list comes is not repeated;
    // the failed one is asked again.
    script_get("/v1/disk/operations/s-progress", parse_json(R"({"silence": true})"));
    script_list(list_of({item("move", "h", "i", link("still"))}));
    clock.advance(pt::seconds(5));
    ASSERT_FALSE(update(*ops).empty());
    ASSERT_TRUE(
        eventually([&] { return requests_of("/v1/disk/operations/s-progress").size() == 2; }));
    ASSERT_TRUE(eventually([&] {
        return requests_of("/v1/disk/operations/s-error").size() == 2 &&
               !table(*ops).at(link("s-error")).updating;
    }));
    script_list(list_of({item("move", "h", "i", link("still"))}));
    clock.advance(pt::seconds(5));
    ASSERT_FALSE(update(*ops).empty());
    ASSERT_TRUE(eventually([&] { return log.count("OPERATIONS on_request_operations") == 3; }));
    ASSERT_TRUE(eventually([&] { return requests_of("/v1/disk/operations/s-error").size() == 3; }));
    EXPECT_EQ(requests_of("/v1/disk/operations/s-progress").size(), 2u);
    EXPECT_EQ(log.count("OPERATIONS list: op_move, in-progress, method=GET, src=\"a\", "
                        "dst=\"b\", id=\"" +
                        link("s-progress") + "\", updating\n"),
              1u);
}

TEST_F(CloudOperationsImplTest, ListsAreFiveSecondsApartAndComeEveryFiveMinutes) {
    auto ops = make();
    script_get("/v1/disk/operations",
               parse_json(R"({"delay_ms": 200, "body": "{\"items\": []}"})"));
    ASSERT_FALSE(update(*ops).empty());
    EXPECT_TRUE(update(*ops).empty()); // the list is still out
    ASSERT_TRUE(dones.wait_for(1));
    EXPECT_TRUE(armed_waits().empty());

    clock.advance(pt::seconds(2));
    ASSERT_FALSE(update(*ops).empty());
    ASSERT_EQ(armed_waits().size(), 1u);
    EXPECT_EQ(armed_waits()[0], pt::seconds(3));
    // A wait that ends soon enough serves the next caller too: no key.
    EXPECT_TRUE(update(*ops).empty());
    clock.advance(pt::milliseconds(2999));
    EXPECT_EQ(requests_of("/v1/disk/operations").size(), 1u);
    clock.advance(pt::milliseconds(1));
    ASSERT_TRUE(dones.wait_for(2));
    EXPECT_EQ(requests_of("/v1/disk/operations").size(), 2u);

    // An operation entering the empty table arms the five-minute list,
    // which comes again while anything is tracked.
    track(*ops, {op(1, "a", "b", link("s-progress"))});
    ASSERT_EQ(armed_waits().size(), 2u);
    EXPECT_EQ(armed_waits()[1], pt::seconds(300));
    script_list(list_of({item("move", "a", "b", link("s-progress"))}));
    clock.advance(pt::seconds(300));
    ASSERT_TRUE(eventually([&] { return log.count("OPERATIONS on_request_operations") == 3; }));
    EXPECT_EQ(requests_of("/v1/disk/operations").size(), 3u);
    ASSERT_EQ(armed_waits().size(), 3u);
    EXPECT_EQ(armed_waits()[2], pt::seconds(300));
    EXPECT_EQ(dones.size(), 2u); // the periodic lists have nobody to tell
}

TEST_F(CloudOperationsImplTest, CancellingAnUpdateAnswersItAtOnceAndOnce) {
    auto ops = make();
    // Status requests in flight.
    track(*ops, {op(1, "a", "b", link("s-progress"))});
    script_get("/v1/disk/operations/s-progress", parse_json(R"({"silence": true})"));
    script_list(list_of({}));
    const std::string key = update(*ops);
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(service.requests(2).size(), 2u);
    ASSERT_TRUE(eventually([&] { return table(*ops).at(link("s-progress")).updating; }));
    ops->cancel_update(key);
    ASSERT_TRUE(dones.wait_for(1));
    EXPECT_FALSE(dones.items()[0]);
    ASSERT_TRUE(eventually([&] { return !table(*ops).at(link("s-progress")).updating; }));
    EXPECT_EQ(table(*ops).at(link("s-progress")).status, -1);
    EXPECT_EQ(rest_access::update_count(*ops), 0u);

    // Waiting for the spacing: answered now, the list still goes.
    clock.advance(pt::seconds(2));
    script_list(list_of({item("move", "a", "b", link("s-progress"))}));
    const std::string waiting = update(*ops);
    ASSERT_FALSE(waiting.empty());
    ops->cancel_update(waiting);
    ASSERT_TRUE(dones.wait_for(2));
    EXPECT_FALSE(dones.items()[1]);
    clock.advance(pt::seconds(3));
    ASSERT_TRUE(eventually([&] { return log.count("OPERATIONS on_request_operations") == 2; }));
    ops->cancel_update("no such key");
    settle();
    EXPECT_EQ(dones.size(), 2u);
}

TEST_F(CloudOperationsImplTest, PathsMatchTheirOperationsAndEveryAncestorsOnes) {
    auto ops = make();
    operation_info ended = op(1, "a/b", "z", "https://h/4");
    ended.status = 1;
    track(*ops, {op(1, "a/b", "c", "https://h/1"), op(2, "a", "a2", "https://h/2"),
                 op(0, "a/bx", "", "https://h/3"), ended, op(3, "", "up/f", "https://h/5")});
    auto ids = [&](const std::string& p) {
        std::vector<std::string> out;
        for (const auto& o : ops->operations_on(p))
            out.push_back(o.id);
        EXPECT_EQ(ops->has_operations_on(p), !out.empty()) << p;
        return out;
    };
    using v = std::vector<std::string>;
    EXPECT_EQ(ids("a/b/x"), (v{"https://h/1", "https://h/2"}));
    EXPECT_EQ(ids("/a/b/x"), (v{"https://h/1", "https://h/2"}));
    EXPECT_EQ(ids("disk:/a/b/x"), (v{"https://h/1", "https://h/2"}));
    EXPECT_EQ(ids("a/bx"), (v{"https://h/2", "https://h/3"}));
    EXPECT_EQ(ids("a"), (v{"https://h/2"}));
    EXPECT_EQ(ids("a2/q"), (v{"https://h/2"}));
    EXPECT_EQ(ids("c"), (v{"https://h/1"}));
    EXPECT_EQ(ids("up/f"), (v{"https://h/5"}));
    EXPECT_EQ(ids("up"), v{});
    EXPECT_EQ(ids("b"), v{});
    EXPECT_EQ(ids(""), v{});
    // Ended from outside: published and gone.
    inbox<operation_info> seen;
    ops->connect([&](const operation_info& o) { seen.put(o); });
    ops->on_operation_status(boost::system::errc::make_error_code(boost::system::errc::io_error),
                             "https://h/1");
    ops->on_operation_status({}, "https://h/5");
    EXPECT_EQ(ids("a/b/x"), (v{"https://h/2"}));
    EXPECT_EQ(ids("up/f"), v{});
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(seen.items()[0].status, 2);
    EXPECT_EQ(seen.items()[1].status, 1);
    ops->republish();
    ASSERT_TRUE(seen.wait_for(5));
    EXPECT_EQ(seen.items()[2].id, "https://h/2");
}

TEST_F(CloudOperationsImplTest, TheTokenGoesOnlyToTheApiOrigin) {
    auto ops = make();
    const std::string foreign = service.url("storage", "/op/1");
    const std::string plain = service.url("plain", "/op/2");
    const std::string redirected = service.url("rest", "/op/3");
    const std::string other_host = service.url("rest", "/op/4", "localhost");
    for (const auto& [origin, path] : std::vector<std::pair<std::string, std::string>>{
             {"storage", "/op/1"}, {"plain", "/op/2"}, {"storage", "/op/5"}, {"rest", "/op/4"}}) {
        Json::Value s;
        s["path"] = path;
        s["origin"] = origin;
        s["reply"]["body"] = R"({"status": "success"})";
        service.script(s);
    }
    Json::Value hop;
    hop["path"] = "/op/3";
    hop["origin"] = "rest";
    hop["reply"]["status"] = 302;
    hop["reply"]["headers"]["Location"] = service.url("storage", "/op/5");
    service.script(hop);
    track(*ops, {op(1, "a", "b", foreign), op(1, "a", "b", plain), op(1, "a", "b", redirected),
                 op(1, "a", "b", other_host), op(1, "a", "b", link("s-success"))});
    script_list(list_of({}));
    ASSERT_FALSE(update(*ops).empty());
    ASSERT_TRUE(dones.wait_for(1));
    auto authorization = [&](const std::string& origin, const std::string& path) {
        for (const auto& r : service.requests())
            if (r["origin"].asString() == origin && r["path"].asString() == path)
                return record_header(r, "Authorization") + "|";
        return std::string("(not sent)");
    };
    EXPECT_EQ(authorization("storage", "/op/1"), "|");
    EXPECT_EQ(authorization("plain", "/op/2"), "|");
    EXPECT_EQ(authorization("rest", "/op/3"), "OAuth " + token() + "|");
    EXPECT_EQ(authorization("storage", "/op/5"), "|"); // dropped on the way
    EXPECT_EQ(authorization("rest", "/op/4"), "|");    // another host name
    EXPECT_EQ(authorization("rest", "/v1/disk/operations/s-success"), "OAuth " + token() + "|");
    EXPECT_TRUE(table(*ops).empty());
}

TEST_F(CloudOperationsImplTest, AStoppedTrackerStartsNothingAndEndsWhatWasOut) {
    auto ops = make();
    script_get("/v1/disk/operations",
               parse_json(R"({"delay_ms": 200, "body": "{\"items\": []}"})"));
    ASSERT_FALSE(update(*ops).empty());
    ops->stop();
    EXPECT_TRUE(update(*ops).empty());
    ASSERT_TRUE(dones.wait_for(1));
    EXPECT_FALSE(dones.items()[0]);

    // An update waiting for the spacing ends when stopped.
    auto other = make();
    script_list(list_of({}));
    ASSERT_FALSE(update(*other).empty());
    ASSERT_TRUE(dones.wait_for(2));
    clock.advance(pt::seconds(1));
    ASSERT_FALSE(update(*other).empty());
    other->stop();
    ASSERT_TRUE(dones.wait_for(3));
    EXPECT_FALSE(dones.items()[2]);
    clock.advance(pt::seconds(10));
    EXPECT_EQ(requests_of("/v1/disk/operations").size(), 2u);
    // Tracking without a token or a client is refused.
    EXPECT_FALSE(make_cloud_operations(client, "", pool.get_io_service(), log));
    EXPECT_FALSE(make_cloud_operations(nullptr, "t", pool.get_io_service(), log));
}

TEST_F(CloudOperationsImplTest, TheIndexHoldsBackItemsUnderAnUnfinishedMove) {
    auto ops = make();
    script_list(list_of({item("move", "src-dir", "dst", link("mv"))}));
    ASSERT_FALSE(update(*ops).empty());
    ASSERT_TRUE(eventually([&] { return table(*ops).size() == 1; }));

    std::ostringstream index_log;
    trinity index(index_log);
    index.set_cloud_operations(ops);
    auto [dir, made] = index.insert(index.root(), util::path("src-dir"), trinity_item());
    auto [file, made_file] = index.insert(dir, util::path("in.txt"), trinity_item());
    auto [free, made_free] = index.insert(index.root(), util::path("src-dirx"), trinity_item());
    ASSERT_TRUE(made && made_file && made_free);
    trinity::event_handler h;
    EXPECT_TRUE(index.reduce_pending(file, h));
    EXPECT_NE(index_log.str().find("REDUCE \"src-dir/in.txt\" pending: active move operation on "
                                   "src-dir/in.txt"),
              std::string::npos)
        << index_log.str();
    EXPECT_FALSE(index.reduce_pending(free, h));
    // Once the move has ended the item goes on.
    ops->on_operation_status({}, link("mv"));
    EXPECT_FALSE(index.reduce_pending(file, h));
    index.reset_cloud_operations();
}

} // namespace
} // namespace velbox::core::detail::test
