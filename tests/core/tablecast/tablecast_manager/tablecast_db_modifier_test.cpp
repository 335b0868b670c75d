#include "core/tablecast/tablecast_manager/tablecast_manager.h"
#include "core/tablecast/tablecast_manager/tablecast_manager_impl.h"

#include "tests/core/tablecast/tablecast_manager/recording_transport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <gtest/gtest.h>

#include <sstream>

using namespace velbox::tablecast;
using velbox::tablecast::test::header_values;
using velbox::tablecast::test::recording_transport;

namespace {

struct modifier_fixture : ::testing::Test {
    std::shared_ptr<recording_transport> transport = std::make_shared<recording_transport>();
    std::shared_ptr<tablecast_manager> manager = make_tablecast_manager(transport, "tok");
    std::vector<std::tuple<tablecast_op_result, std::int64_t, int>> results;
    std::shared_ptr<tablecast_db_modifier> modifier = manager->open_modifier(
        "db", app_context, 4, [this](tablecast_op_result r, std::int64_t s, int rev) {
            results.emplace_back(r, s, rev);
        });

    // The body of the last request, parsed.
    boost::property_tree::ptree last_body() {
        boost::property_tree::ptree t;
        std::istringstream in(transport->all.back()->body);
        boost::property_tree::read_json(in, t);
        return t;
    }
    std::string committed() {
        modifier->commit();
        return transport->all.back()->body;
    }
};

using TablecastModifier = modifier_fixture;

} // namespace

TEST_F(TablecastModifier, FieldChangesGoToTheLastMatchingRecordChange) {
    modifier->set_field("early", std::string("x"), "r1", "c1"); // no record change yet
    modifier->delete_field("early", "r1", "c1");
    modifier->insert_record("r1", "c1");
    modifier->insert_record("r1", "c1");
    modifier->set_field("title", std::string("x"), "r1", "c1");
    modifier->set_field("n", std::int32_t(7), "r1", "c1");
    modifier->set_field("d", 2.0, "r1", "c1");
    modifier->set_field("tiny", 0.0000001, "r1", "c1");
    modifier->set_field("b", false, "r1", "c1");
    modifier->set_field("other", std::string("y"), "R1", "c1"); // ids compare exactly
    modifier->delete_record("r2", "c1");
    modifier->delete_field("gone", "r2", "c1");
    modifier->set_record("r3", "c2");
    EXPECT_EQ(committed(),
              R"({"delta_id":"Modification by tablecast_manager","changes":[)"
              R"({"change_type":"insert","collection_id":"c1","record_id":"r1","changes": []},)"
              R"({"change_type":"insert","collection_id":"c1","record_id":"r1","changes":[)"
              R"({"change_type":"set","field_id":"title","value":{"type":"string","string":"x"}},)"
              R"({"change_type":"set","field_id":"n","value":{"type":"integer","integer":"7"}},)"
              R"({"change_type":"set","field_id":"d","value":{"type":"double","double":"2"}},)"
              R"({"change_type":"set","field_id":"tiny","value":{"type":"double","double":"1e-07"}},)"
              R"({"change_type":"set","field_id":"b","value":{"type":"boolean","boolean":"false"}}]},)"
              R"({"change_type":"delete","collection_id":"c1","record_id":"r2","changes":[)"
              R"({"change_type":"delete","field_id":"gone","value":{"type":"string","string":""}}]},)"
              R"({"change_type":"set","collection_id":"c2","record_id":"r3","changes": []}]})");
}

TEST_F(TablecastModifier, CommitSendsTheSameDeltaAtItsRevisionUntilReset) {
    modifier->update_record("r", "c");
    const std::string first = committed();
    const std::string second = committed();
    EXPECT_EQ(first, second);
    ASSERT_EQ(transport->all.size(), 2u);
    for (const auto& r : transport->all) {
        EXPECT_EQ(r->path, "/v1/data/app/databases/db/deltas");
        EXPECT_EQ(header_values(*r, "If-Match"), std::vector<std::string>{"4"});
    }
    modifier->reset();
    EXPECT_EQ(committed(), R"({"delta_id":"Modification by tablecast_manager","changes": []})");
    transport->answer(201, "", {{"ETag", "5"}});
    transport->answer(409, "", {{"ETag", "8"}});
    transport->answer(500);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], std::make_tuple(op_success, std::int64_t(201), 5));
    EXPECT_EQ(results[1], std::make_tuple(op_http_error, std::int64_t(409), 8));
    EXPECT_EQ(results[2], std::make_tuple(op_http_error, std::int64_t(500), -1));
}

TEST_F(TablecastModifier, KeepsItsManagerAlive) {
    std::weak_ptr<tablecast_manager> weak = manager;
    manager.reset();
    EXPECT_FALSE(weak.expired());
    modifier->insert_record("r", "c");
    modifier->commit();
    EXPECT_EQ(transport->all.size(), 1u);
    modifier.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(TablecastModifier, AManagerWithoutAnOwnerThrowsTheBoostException) {
    tablecast_manager_impl unowned(transport, "tok", "https://data.test");
    bool caught = false;
    try {
        unowned.open_modifier("db", app_context, 4, [](tablecast_op_result, std::int64_t, int) {});
    } catch (const boost::bad_weak_ptr&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(transport->all.empty());
}
