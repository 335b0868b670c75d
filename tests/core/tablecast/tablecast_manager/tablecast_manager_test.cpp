#include "core/tablecast/tablecast_manager/tablecast_manager.h"

#include "tests/core/tablecast/tablecast_manager/recording_transport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

using namespace velbox::tablecast;
using velbox::tablecast::test::header_values;
using velbox::tablecast::test::recording_transport;

namespace {

const char info_body[] =
    R"({"records_count": 2, "created": "2026-01-01T00:00:00.000Z", "modified": "m",)"
    R"( "database_id": "db1", "title": "T", "revision": 7, "size": 120})";

std::string snapshot_body(const std::string& items) {
    return R"({"records_count": 1, "created": "c", "modified": "m", "database_id": "db1",)"
           R"( "revision": 9, "size": 10, "records": {"items": )" +
           items + "}}";
}

struct outcome {
    std::optional<tablecast_op_result> result;
    std::int64_t status = -5;
    int revision = -5;
    bool payload = false;
};

struct manager_fixture : ::testing::Test {
    std::shared_ptr<recording_transport> transport = std::make_shared<recording_transport>();
    std::shared_ptr<tablecast_manager> manager =
        make_tablecast_manager(transport, "tok", "https://data.test");
    outcome out;

    info_handler on_info() {
        return [this](tablecast_op_result r, std::int64_t s, const std::shared_ptr<database_info>& i) {
            out = {r, s, -5, bool(i)};
        };
    }
    snapshot_handler on_snapshot(std::shared_ptr<database_snapshot>* keep = nullptr) {
        return [this, keep](tablecast_op_result r, std::int64_t s,
                            const std::shared_ptr<database_snapshot>& snap) {
            out = {r, s, -5, bool(snap)};
            if (keep)
                *keep = snap;
        };
    }
    delta_handler on_delta() {
        return [this](tablecast_op_result r, std::int64_t s, int rev) { out = {r, s, rev, false}; };
    }
    delete_handler on_delete() {
        return [this](tablecast_op_result r, std::int64_t s) { out = {r, s, -5, false}; };
    }
};

using TablecastManager = manager_fixture;

} // namespace

TEST_F(TablecastManager, BuildsEachRequestWithItsMethodPathAndHeaders) {
    manager->create_database("db1", app_context, on_info());
    manager->get_database_info("db1", user_context, on_info());
    manager->get_database_snapshot("db1", database_context(5), on_snapshot());
    manager->apply_delta("db1", app_context, database_delta{"d", {}}, 17, on_delta());
    manager->delete_database("db1", user_context, on_delete());
    struct expect {
        const char* method;
        const char* path;
    } table[] = {{"PUT", "/v1/data/app/databases/db1"},
                 {"GET", "/v1/data/user/databases/db1"},
                 {"GET", "/v1/data/app/databases/db1/snapshot"},
                 {"POST", "/v1/data/app/databases/db1/deltas"},
                 {"DELETE", "/v1/data/user/databases/db1"}};
    ASSERT_EQ(transport->pending.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& s = transport->pending[i];
        SCOPED_TRACE(table[i].method);
        EXPECT_EQ(s.option, 1);
        EXPECT_EQ(s.request->method, table[i].method);
        EXPECT_EQ(s.request->base_url, "https://data.test");
        EXPECT_EQ(s.request->path, table[i].path);
        EXPECT_TRUE(s.request->query.empty());
        EXPECT_EQ(header_values(*s.request, "Host"), std::vector<std::string>{"data.test"});
        EXPECT_EQ(header_values(*s.request, "Content-Type"),
                  std::vector<std::string>{"application/json"});
        EXPECT_EQ(header_values(*s.request, "Authorization"), std::vector<std::string>{"OAuth tok"});
        EXPECT_EQ(header_values(*s.request, "If-Match").size(), i == 3 ? 1u : 0u);
        EXPECT_EQ(s.request->body.empty(), i != 3);
    }
    EXPECT_EQ(header_values(*transport->pending[3].request, "If-Match")[0], "17");

    manager->set_token("");
    manager->get_database_info("db1", app_context, on_info());
    EXPECT_TRUE(header_values(*transport->pending.back().request, "Authorization").empty());
}

TEST_F(TablecastManager, RefusesDatabaseIdsThatCannotGoIntoAPath) {
    const std::vector<std::string> refused = {"",    "a/b",          "a?b",          "a#b",
                                              "a%2F", "a b",          std::string("a\x01"),
                                              std::string("a\x7f"), std::string("a\tb")};
    for (const std::string& id : refused) {
        SCOPED_TRACE(id);
        out = {};
        manager->get_database_info(id, app_context, on_info());
        EXPECT_EQ(out.result, op_failure);
        EXPECT_EQ(out.status, 0);
        out = {};
        manager->apply_delta(id, app_context, database_delta{}, 1, on_delta());
        EXPECT_EQ(out.result, op_failure);
        EXPECT_EQ(out.revision, -1);
    }
    EXPECT_TRUE(transport->all.empty());
    manager->get_database_info(".pub.x@common_velbox_config_db_v1", app_context, on_info());
    EXPECT_EQ(transport->all.size(), 1u);
}

TEST_F(TablecastManager, JudgesRepliesByOperationAndStatus) {
    using H = std::vector<std::pair<std::string, std::string>>;
    struct row {
        const char* name;
        int op; // 0 create, 1 info, 2 snapshot, 3 delta, 4 delete
        std::int64_t status;
        std::string body;
        H headers;
        tablecast_op_result result;
        std::int64_t reported;
        int revision;
        bool payload;
    } rows[] = {
        {"create 201", 0, 201, info_body, {}, op_success, 201, -5, true},
        {"create 200", 0, 200, info_body, {}, op_success, 200, -5, true},
        {"create 201 empty body", 0, 201, "", {}, op_failure, 0, -5, false},
        {"create 409", 0, 409, info_body, {}, op_http_error, 409, -5, false},
        {"info 200", 1, 200, info_body, {}, op_success, 200, -5, true},
        {"info 201 unread", 1, 201, info_body, {}, op_http_error, 201, -5, false},
        {"info 200 without size", 1, 200,
         R"({"records_count": 2, "created": "c", "modified": "m", "database_id": "d", "revision": 1})",
         {}, op_failure, 0, -5, false},
        {"info 200 revision overflow", 1, 200,
         R"({"records_count": 2, "created": "c", "modified": "m", "database_id": "d",)"
         R"( "revision": 2147483648, "size": 1})",
         {}, op_failure, 0, -5, false},
        {"info status 0", 1, 0, info_body, {}, op_failure, 0, -5, false},
        {"snapshot 200 empty items", 2, 200, snapshot_body("[]"), {}, op_success, 200, -5, true},
        {"snapshot 200 without records", 2, 200,
         R"({"records_count": 1, "created": "c", "modified": "m", "database_id": "d", "revision": 9, "size": 1})",
         {}, op_failure, 0, -5, false},
        {"snapshot 200 integer overflow", 2, 200,
         snapshot_body(R"([{"record_id": "r", "collection_id": "c", "revision": 1, "fields":)"
                       R"( [{"field_id": "f", "value": {"type": "integer", "integer": "4294967296"}}]}])"),
         {}, op_failure, 0, -5, false},
        {"snapshot 404", 2, 404, "", {}, op_http_error, 404, -5, false},
        {"delta 201 ETag", 3, 201, "", H{{"ETag", "42"}}, op_success, 201, 42, false},
        {"delta 409 etag lower case", 3, 409, "", H{{"etag", "40"}}, op_http_error, 409, 40, false},
        {"delta 410 negative", 3, 410, "", H{{"ETag", "-3"}}, op_http_error, 410, -3, false},
        {"delta 201 quoted ETag", 3, 201, "", H{{"ETag", "\"42\""}}, op_failure, 0, -1, false},
        {"delta 201 no ETag", 3, 201, "", {}, op_failure, 0, -1, false},
        {"delta 201 fraction", 3, 201, "", H{{"ETag", "4.5"}}, op_failure, 0, -1, false},
        {"delta 500", 3, 500, "", H{{"ETag", "9"}}, op_http_error, 500, -1, false},
        {"delete 204", 4, 204, "", {}, op_success, 204, -5, false},
        {"delete 404", 4, 404, "", {}, op_http_error, 404, -5, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        out = {};
        switch (r.op) {
        case 0: manager->create_database("db1", app_context, on_info()); break;
        case 1: manager->get_database_info("db1", app_context, on_info()); break;
        case 2: manager->get_database_snapshot("db1", app_context, on_snapshot()); break;
        case 3: manager->apply_delta("db1", app_context, database_delta{}, 3, on_delta()); break;
        default: manager->delete_database("db1", app_context, on_delete()); break;
        }
        EXPECT_FALSE(out.result); // only from the transport's completion
        transport->answer(r.status, r.body, r.headers);
        EXPECT_EQ(out.result, r.result);
        EXPECT_EQ(out.status, r.reported);
        EXPECT_EQ(out.revision, r.revision);
        EXPECT_EQ(out.payload, r.payload);
    }
}

TEST_F(TablecastManager, TransportErrorsAndMissingRepliesAreFailures) {
    manager->delete_database("db1", app_context, on_delete());
    transport->fail();
    EXPECT_EQ(out.result, op_failure);
    EXPECT_EQ(out.status, 0);
    manager->apply_delta("db1", app_context, database_delta{}, 3, on_delta());
    transport->no_reply();
    EXPECT_EQ(out.result, op_failure);
    EXPECT_EQ(out.revision, -1);
}

TEST_F(TablecastManager, ReadsInformationAndSnapshotValues) {
    std::shared_ptr<database_info> info;
    manager->get_database_info("db1", app_context,
                               [&](tablecast_op_result, std::int64_t,
                                   const std::shared_ptr<database_info>& i) { info = i; });
    transport->answer(200,
                      R"({"records_count": 2, "created": "2026-01-01T00:00:00.000Z", "modified": "m",)"
                      R"( "database_id": "db1", "revision": -4, "size": 120})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->created, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(info->title, "");
    EXPECT_EQ(info->revision, -4);
    EXPECT_EQ(info->size, 120);

    std::shared_ptr<database_snapshot> snap;
    manager->get_database_snapshot("db1", app_context, on_snapshot(&snap));
    transport->answer(
        200, snapshot_body(R"([{"record_id": "common", "collection_id": "c", "revision": 3, "fields": [)"
                           R"({"field_id": "s", "value": {"type": "string", "string": "x"}},)"
                           R"({"field_id": "d", "value": {"type": "double", "double": 0.5}},)"
                           R"({"field_id": "i", "value": {"type": "integer", "integer": -7}},)"
                           R"({"field_id": "b", "value": {"type": "boolean", "boolean": true}},)"
                           R"({"field_id": "b0", "value": {"type": "boolean", "boolean": 0}},)"
                           R"({"field_id": "t", "value": {"type": "datetime", "datetime": "x"}},)"
                           R"({"field_id": "S", "value": {"type": "String", "String": "x"}}]}])"));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->revision, 9);
    ASSERT_EQ(snap->records->size(), 1u);
    const auto& rec = snap->records->front();
    EXPECT_EQ(rec.record_id, "common");
    EXPECT_EQ(rec.revision, 3);
    std::vector<database_record_field> f(rec.fields->begin(), rec.fields->end());
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(boost::get<std::string>(f[0].value.value), "x");
    EXPECT_EQ(boost::get<double>(f[1].value.value), 0.5);
    EXPECT_EQ(boost::get<std::int32_t>(f[2].value.value), -7);
    EXPECT_EQ(boost::get<bool>(f[3].value.value), true);
    EXPECT_EQ(boost::get<bool>(f[4].value.value), false);
    for (int i : {5, 6}) {
        EXPECT_EQ(f[i].value.kind, not_yet_supported_type);
        EXPECT_EQ(boost::get<std::int32_t>(f[i].value.value), 0);
    }
}

// The property tree gives an object or array the text it holds, none: a text
// member so written reads as empty, while an int or a value of a known kind
// has no number or word to read and fails.
TEST_F(TablecastManager, AnObjectWhereATextBelongsReadsAsEmptyText) {
    std::shared_ptr<database_info> info;
    manager->get_database_info("db1", app_context,
                               [&](tablecast_op_result, std::int64_t,
                                   const std::shared_ptr<database_info>& i) { info = i; });
    transport->answer(200, R"({"records_count": 2, "created": {"at": "x"}, "modified": ["m"],)"
                           R"( "database_id": "db1", "title": {"t": 1}, "revision": 4, "size": 1})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->created, "");
    EXPECT_EQ(info->modified, "");
    EXPECT_EQ(info->title, "");
    EXPECT_EQ(info->database_id, "db1");

    const auto field = [](const std::string& value) {
        return snapshot_body(R"([{"record_id": {"r": 1}, "collection_id": ["c"], "revision": 1,)"
                             R"( "fields": [{"field_id": {"f": 1}, "value": )" + value + "}]}]");
    };
    struct row {
        const char* name;
        std::string body;
        bool read;
        field_value_type kind;
    } rows[] = {
        {"string member an object", field(R"({"type": "string", "string": {"s": 1}})"), true, string_type},
        {"type an object", field(R"({"type": {"k": "string"}, "string": "x"})"), true,
         not_yet_supported_type},
        {"integer member an object", field(R"({"type": "integer", "integer": {"i": 1}})"), false,
         not_yet_supported_type},
        {"boolean member an array", field(R"({"type": "boolean", "boolean": [true]})"), false,
         not_yet_supported_type},
        {"records_count an object",
         R"({"records_count": {"n": 1}, "created": "c", "modified": "m", "database_id": "d",)"
         R"( "revision": 9, "size": 1, "records": {"items": []}})",
         false, not_yet_supported_type},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::shared_ptr<database_snapshot> snap;
        out = {};
        manager->get_database_snapshot("db1", app_context, on_snapshot(&snap));
        transport->answer(200, r.body);
        EXPECT_EQ(out.result, r.read ? op_success : op_failure);
        ASSERT_EQ(bool(snap), r.read);
        if (!r.read)
            continue;
        const auto& rec = snap->records->front();
        EXPECT_EQ(rec.record_id, "");
        EXPECT_EQ(rec.collection_id, "");
        ASSERT_EQ(rec.fields->size(), 1u);
        EXPECT_EQ(rec.fields->front().field_id, "");
        EXPECT_EQ(rec.fields->front().value.kind, r.kind);
        if (r.kind == string_type)
            EXPECT_EQ(boost::get<std::string>(rec.fields->front().value.value), "");
    }
}

TEST_F(TablecastManager, WritesTheDeltaAsCompactJsonWithEmptyArrays) {
    database_delta d;
    d.delta_id = "Modification by tablecast_manager";
    record_change a;
    a.collection_id = "c1";
    a.record_id = "r1";
    a.changes->push_back({field_set, "n", {integer_type, std::int32_t(42)}});
    a.changes->push_back({field_set, "pi", {double_type, 3.14159265}});
    a.changes->push_back({field_set, "big", {double_type, 1234567.0}});
    a.changes->push_back({field_set, "ok", {boolean_type, true}});
    a.changes->push_back({field_delete, "gone", {string_type, std::string()}});
    d.changes->push_back(a);
    record_change b;
    b.kind = record_delete;
    b.collection_id = "c1";
    b.record_id = "r2";
    d.changes->push_back(b);
    EXPECT_EQ(d.to_json(),
              R"({"delta_id":"Modification by tablecast_manager","changes":[)"
              R"({"change_type":"insert","collection_id":"c1","record_id":"r1","changes":[)"
              R"({"change_type":"set","field_id":"n","value":{"type":"integer","integer":"42"}},)"
              R"({"change_type":"set","field_id":"pi","value":{"type":"double","double":"3.14159"}},)"
              R"({"change_type":"set","field_id":"big","value":{"type":"double","double":"1.23457e+06"}},)"
              R"({"change_type":"set","field_id":"ok","value":{"type":"boolean","boolean":"true"}},)"
              R"({"change_type":"delete","field_id":"gone","value":{"type":"string","string":""}}]},)"
              R"({"change_type":"delete","collection_id":"c1","record_id":"r2","changes": []}]})");
    const database_delta empty{"x", {}};
    EXPECT_EQ(empty.to_json(), R"({"delta_id":"x","changes": []})");
}

namespace {
struct entries : tablecast_logger {
    void log(const std::string& e) override { seen.push_back(e); }
    std::vector<std::string> seen;
};
} // namespace

TEST_F(TablecastManager, LogsThreeEntriesPerRequestWithoutTheCredential) {
    manager->get_database_info("db1", app_context, on_info());
    transport->answer(200, info_body);
    auto logger = std::make_shared<entries>();
    manager->set_logger(logger);
    database_delta d{"d", {}};
    manager->apply_delta("db1", app_context, d, 5, on_delta());
    transport->answer(201, "not json", {{"ETag", "6"}});
    ASSERT_EQ(logger->seen.size(), 3u);
    EXPECT_EQ(logger->seen[0], "[Tablecast Manager] Applying delta --- id: db1, revision: 5\n");
    EXPECT_EQ(logger->seen[1].rfind("[Tablecast Manager]  Applying delta --- sending HTTP request: \n" +
                                        std::string(115, '=') + "\nPOST https://data.test/v1/data/app/databases/db1/deltas\n",
                                    0),
              0u);
    EXPECT_EQ(logger->seen[1].find("OAuth"), std::string::npos);
    EXPECT_NE(logger->seen[1].find("If-Match: 5\n"), std::string::npos);
    EXPECT_NE(logger->seen[1].find("\"delta_id\": \"d\""), std::string::npos); // re-indented
    EXPECT_EQ(logger->seen[2].rfind("[Tablecast Manager] Applying delta --- received HTTP response: \n", 0), 0u);
    EXPECT_NE(logger->seen[2].find("HTTP 201\n"), std::string::npos);
    EXPECT_NE(logger->seen[2].find("not json\n"), std::string::npos);

    manager->delete_database("db1", app_context, on_delete());
    transport->fail(boost::system::error_code(111, boost::system::system_category()));
    ASSERT_EQ(logger->seen.size(), 6u);
    EXPECT_NE(logger->seen[5].find(" error \a (\"111, "), std::string::npos);
    manager->set_logger(nullptr);
    manager->delete_database("db1", app_context, on_delete());
    transport->answer(204);
    EXPECT_EQ(logger->seen.size(), 6u);
}

TEST_F(TablecastManager, ACompletionAfterTheManagerIsGoneStillAnswersItsHandler) {
    manager->delete_database("db1", app_context, on_delete());
    manager.reset();
    transport->answer(204);
    EXPECT_EQ(out.result, op_success);
}
