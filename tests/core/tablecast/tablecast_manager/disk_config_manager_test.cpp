/*
 * Drives the config reader through a transport that records requests, with the test playing the
 * server. A full read takes four requests, each sent after the one before is answered: info and
 * snapshot of the public database, then info and snapshot of the application's own. Values from
 * the own database are laid over the public ones. A failure in the public half ends the read with
 * an error code, while one in the own half still gives success with the public values. Answers run
 * the completion on the test's own thread, so results can be checked straight after an answer.
 */
#include "core/tablecast/tablecast_manager/disk_config_manager.h"

#include "tests/core/tablecast/tablecast_manager/recording_transport.h"

#include <gtest/gtest.h>

using namespace velbox::tablecast;
using velbox::tablecast::test::recording_transport;

namespace {

// The id "x" and revision 3 differ from those in the snapshots, so a config that took its identity
// from this reply would fail the first test.
const std::string info_reply =
    R"({"records_count": 1, "created": "c", "modified": "m", "database_id": "x", "revision": 3, "size": 1})";

std::string field(const std::string& id, const std::string& value) {
    return R"({"field_id": ")" + id + R"(", "value": {"type": "string", "string": ")" + value + "\"}}";
}

// Takes the fields as ready JSON text, so several have to be joined with commas by the caller; the
// same holds for the records given to snapshot.
std::string record(const std::string& id, const std::string& fields) {
    return R"({"record_id": ")" + id + R"(", "collection_id": "any", "revision": 1, "fields": [)" +
           fields + "]}";
}

// The count stays 1 however many records are passed. The first test sends three under it and still
// expects the values of two of them.
std::string snapshot(const std::string& database_id, int revision, const std::string& records) {
    return R"({"records_count": 1, "created": "c", "modified": "m", "database_id": ")" +
           database_id + R"(", "revision": )" + std::to_string(revision) +
           R"(, "size": 1, "records": {"items": [)" + records + "]}}";
}

struct config_fixture : ::testing::Test {
    std::shared_ptr<recording_transport> transport = std::make_shared<recording_transport>();
    std::shared_ptr<disk_config_manager> reader =
        make_disk_config_manager(transport, "tok", "https://data.test");
    std::optional<disk_config_manager::result_code> code;
    std::shared_ptr<velbox_config> config;
    // Counts completions so that tests can tell one call from none or from several.
    int calls = 0;

    // Only sends the first request. The callback stores its results in the fixture once the test
    // has answered enough requests to finish the read.
    void request(const std::string& application = "") {
        reader->request_config("cli", application, "pfx",
                               [this](disk_config_manager::result_code c,
                                      const std::shared_ptr<velbox_config>& v) {
                                   ++calls;
                                   code = c;
                                   config = v;
                               });
    }
    // Looks in the list of everything sent, because a request leaves the pending queue when it is
    // answered.
    std::string last_path() { return transport->all.back()->path; }
    // A request a test leaves unanswered holds the reader's completion, and
    // through it the manager that holds the transport: drop it.
    ~config_fixture() override { transport->pending.clear(); }
};

using ConfigReader = config_fixture;

// The public name with no application text: ".pub.", the prefix "pfx" and the fixed ending. The
// own database has the same ending and no prefix.
const std::string pub_id = ".pub.pfx_velbox_config_db_v1";

} // namespace

// Of the three public records only "common" and the one named after the requested "cli" are used.
// RetryPolicy is first 2 and then 4 from the later record, and "other" is skipped.
TEST_F(ConfigReader, ReadsThePublicThenTheOwnDatabaseAndMergesInOrder) {
    request();
    EXPECT_EQ(last_path(), "/v1/data/app/databases/" + pub_id);
    transport->answer(200, info_reply);
    EXPECT_EQ(last_path(), "/v1/data/app/databases/" + pub_id + "/snapshot");
    transport->answer(200, snapshot(pub_id, 12,
                                    record("common", field("RetryPolicy", "2") + "," +
                                                         field("StableBuild", "1")) +
                                        "," + record("cli", field("RetryPolicy", "4")) + "," +
                                        record("other", field("Skipped", "1"))));
    EXPECT_EQ(last_path(), "/v1/data/app/databases/_velbox_config_db_v1");
    transport->answer(200, info_reply);
    EXPECT_EQ(last_path(), "/v1/data/app/databases/_velbox_config_db_v1/snapshot");
    transport->answer(200, snapshot("_velbox_config_db_v1", 99,
                                    record("cli", field("ForcedDiffDelay", "20"))));
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(code, disk_config_manager::success);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->values,
              (std::map<std::string, std::string>{
                  {"ForcedDiffDelay", "20"}, {"RetryPolicy", "4"}, {"StableBuild", "1"}}));
    // Id and revision come from the public snapshot, even though the own database answered later
    // with revision 99.
    EXPECT_EQ(config->database_id, pub_id);
    EXPECT_EQ(config->revision, 12);
    EXPECT_EQ(config->prefix, "pfx");
}

TEST_F(ConfigReader, TheOwnDatabaseWinsAndRecordOrderDecides) {
    request();
    transport->answer(200, info_reply);
    transport->answer(200, snapshot(pub_id, 1,
                                    record("cli", field("RetryPolicy", "4")) + "," +
                                        record("common", field("RetryPolicy", "2"))));
    transport->answer(200, info_reply);
    // The 7 comes from a common record, yet it replaces the public value, including the 4 set for
    // "cli", because the own database is merged last.
    transport->answer(200, snapshot("_velbox_config_db_v1", 1, record("common", field("RetryPolicy", "7"))));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->values.at("RetryPolicy"), "7");
}

// A nonempty application text goes before the prefix with an "@" between them.
TEST_F(ConfigReader, ApplicationTextNamesThePublicDatabase) {
    request("app-id");
    EXPECT_EQ(last_path(), "/v1/data/app/databases/.pub.app-id@pfx_velbox_config_db_v1");
}

// Each row answers the stages normally up to fail_at and fails there. A refused status and a
// transport error give different codes for the public database, and 404 on its info has a code of
// its own.
TEST_F(ConfigReader, StageFailuresMapToResultCodes) {
    struct row {
        const char* name;
        int fail_at; // 0 public info, 1 public snapshot, 2 own info, 3 own snapshot
        int how;     // HTTP status; 0 for a transport error
        disk_config_manager::result_code expected;
        bool config;
    } rows[] = {
        {"public missing", 0, 404, disk_config_manager::not_found, false},
        {"public info 500", 0, 500, disk_config_manager::info_refused, false},
        {"public info unreachable", 0, 0, disk_config_manager::info_failed, false},
        {"public snapshot 403", 1, 403, disk_config_manager::snapshot_refused, false},
        {"public snapshot unreachable", 1, 0, disk_config_manager::snapshot_failed, false},
        {"own missing", 2, 404, disk_config_manager::success, true},
        {"own info unreachable", 2, 0, disk_config_manager::success, true},
        {"own snapshot 500", 3, 500, disk_config_manager::success, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        calls = 0;
        // Cleared so that a row whose callback never comes cannot pass on the config of the row
        // before.
        config.reset();
        request();
        // Stops as soon as the reader completes. With fail_at 0 that is after one answer; with
        // fail_at 3 all four steps run.
        for (int step = 0; step < 4 && calls == 0; ++step) {
            if (step == r.fail_at) {
                if (r.how == 0)
                    transport->fail();
                else
                    transport->answer(r.how);
            } else if (step % 2 == 0) {
                transport->answer(200, info_reply);
            } else {
                transport->answer(200, snapshot(pub_id, 1, record("common", field("StableBuild", "1"))));
            }
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(code, r.expected);
        EXPECT_EQ(bool(config), r.config);
        if (r.config)
            EXPECT_EQ(config->values.count("StableBuild"), 1u);
        // An empty queue shows that the reader sends nothing more once it has completed.
        EXPECT_TRUE(transport->pending.empty());
    }
}

// Unlike a failure of the own database, a wrong value type in the public snapshot ends the whole
// read: no config is given and the own database is never asked. The record is written out because
// field() can only make strings.
TEST_F(ConfigReader, ANonTextValueInAUsedRecordEndsWithSeven) {
    request();
    transport->answer(200, info_reply);
    transport->answer(200, snapshot(pub_id, 1,
                                    R"({"record_id": "common", "collection_id": "c", "revision": 1, "fields": [)"
                                    R"({"field_id": "RetryPolicy", "value": {"type": "integer", "integer": 3}}]})"));
    EXPECT_EQ(code, disk_config_manager::bad_snapshot);
    EXPECT_FALSE(config);
    EXPECT_TRUE(transport->pending.empty());
}

TEST(ConfigValues, ConvertAsTheKeysWant) {
    velbox_config c;
    // The whole text must be a number: "15s" and " 15" are refused, while a leading plus sign is
    // accepted.
    c.values = {{"a", "15"}, {"b", "-1"}, {"c", "15s"}, {"d", " 15"}, {"e", "+7"}};
    EXPECT_EQ(config_int32(&c, "a"), 15);
    EXPECT_EQ(config_int32(&c, "b"), -1);
    // The unsigned read wraps a negative value instead of refusing it, so -1 becomes 2^32 - 1.
    EXPECT_EQ(config_uint32(&c, "b"), 4294967295u);
    EXPECT_EQ(config_int32(&c, "c"), std::nullopt);
    EXPECT_EQ(config_int32(&c, "d"), std::nullopt);
    EXPECT_EQ(config_int32(&c, "e"), 7);
    EXPECT_EQ(config_int32(&c, "missing"), std::nullopt);
    // A null config acts like a missing key, so callers can ask before any config has been read.
    EXPECT_EQ(config_int32(nullptr, "a"), std::nullopt);
}
