#include "core/tablecast/tablecast_manager/tablecast_db.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using velbox::core::detail::tablecast_db;
using velbox::core::detail::tree;
using velbox::core::detail::tree_revision;

namespace {

tree json_tree(const std::string& text) {
    tree t;
    std::istringstream in(text);
    boost::property_tree::read_json(in, t);
    return t;
}

std::string json_text(const tree& t) {
    std::ostringstream out;
    boost::property_tree::write_json(out, t, false);
    return out.str();
}

// A database at revision 5 holding record r1 of collection c with field a.
std::unique_ptr<tablecast_db> mirrored() {
    auto db = std::make_unique<tablecast_db>(".ext.velbox@common");
    db->data = json_tree(R"({"database_id": ".ext.velbox@common", "revision": 5, "records": {"items": [
        {"collection_id": "c", "record_id": "r1", "fields": [
            {"field_id": "a", "value": {"type": "string", "string": "1"}},
            {"field_id": "b", "value": {"type": "integer", "integer": 2}}]}]}})");
    return db;
}

std::string delta(int base, int revision, const std::string& changes) {
    return R"({"base_revision": )" + std::to_string(base) + R"(, "revision": )" +
           std::to_string(revision) + R"(, "changes": [)" + changes + "]}";
}

std::string response(int base, int revision, const std::string& items) {
    return R"({"base_revision": )" + std::to_string(base) + R"(, "revision": )" +
           std::to_string(revision) + R"(, "items": [)" + items + "]}";
}

const std::string set_a_to_9 =
    R"({"change_type": "update", "collection_id": "c", "record_id": "r1", "changes": [)"
    R"({"change_type": "set", "field_id": "a", "value": {"type": "string", "string": "9"}}]})";

} // namespace

TEST(TablecastDelta, AppliesAResponseAllAtOnce) {
    auto db = mirrored();
    ASSERT_TRUE(db->apply_deltas(json_tree(response(5, 7, delta(5, 6, set_a_to_9) + "," +
                                                             delta(6, 7, R"({"change_type": "insert", "collection_id": "c", "record_id": "r2", "changes": []})")))));
    EXPECT_FALSE(db->updater);
    EXPECT_EQ(tree_revision(db->data), 7);
    const auto& items = db->data.get_child("records.items");
    ASSERT_EQ(items.size(), 2u);
    const auto& fields = items.front().second.get_child("fields");
    // A set moves the field to the end with its new value.
    EXPECT_EQ(fields.back().second.get<std::string>("field_id"), "a");
    EXPECT_EQ(fields.back().second.get<std::string>("value.string"), "9");
    EXPECT_EQ(fields.front().second.get<std::string>("field_id"), "b");
}

TEST(TablecastDelta, AResponseAtTheDatabaseRevisionChangesNothing) {
    auto db = mirrored();
    const std::string before = json_text(db->data);
    EXPECT_TRUE(db->apply_deltas(json_tree(response(5, 5, ""))));
    EXPECT_FALSE(db->updater);
    EXPECT_EQ(json_text(db->data), before);
    tablecast_db empty("x");
    EXPECT_FALSE(empty.apply_deltas(json_tree(response(5, 5, "")))); // no revision to start from
}

TEST(TablecastDelta, RefusedResponsesLeaveTheDataAsItWas) {
    const std::string ins_r1 =
        R"({"change_type": "insert", "collection_id": "c", "record_id": "r1", "changes": []})";
    struct row {
        const char* name;
        std::string response;
        bool applied;
    } rows[] = {
        {"wrong base", response(4, 6, delta(4, 6, set_a_to_9)), false},
        {"delta base off", response(5, 6, delta(4, 6, set_a_to_9)), false},
        {"no revision", R"({"base_revision": 5, "items": []})", false},
        {"update of a missing record",
         response(5, 6, delta(5, 6, R"({"change_type": "update", "collection_id": "c", "record_id": "zz", "changes": []})")),
         false},
        {"delete of a missing record",
         response(5, 6, delta(5, 6, R"({"change_type": "delete", "collection_id": "c", "record_id": "zz"})")), false},
        {"unknown record change",
         response(5, 6, delta(5, 6, R"({"change_type": "move", "collection_id": "c", "record_id": "r1"})")), false},
        {"delete of a missing field",
         response(5, 6, delta(5, 6, R"({"change_type": "update", "collection_id": "c", "record_id": "r1", "changes": [{"change_type": "delete", "field_id": "zz"}]})")),
         false},
        {"list change",
         response(5, 6, delta(5, 6, R"({"change_type": "update", "collection_id": "c", "record_id": "r1", "changes": [{"change_type": "list_item_insert", "field_id": "a"}]})")),
         false},
        {"empty string value",
         response(5, 6, delta(5, 6, R"({"change_type": "update", "collection_id": "c", "record_id": "r1", "changes": [{"change_type": "set", "field_id": "a", "value": {"type": "binary", "binary": ""}}]})")),
         false},
        {"list value",
         response(5, 6, delta(5, 6, R"({"change_type": "update", "collection_id": "c", "record_id": "r1", "changes": [{"change_type": "set", "field_id": "a", "value": {"type": "list", "list": "x"}}]})")),
         false},
        {"unreadable integer",
         response(5, 6, delta(5, 6, R"({"change_type": "update", "collection_id": "c", "record_id": "r1", "changes": [{"change_type": "set", "field_id": "a", "value": {"type": "integer", "integer": "12x"}}]})")),
         false},
        {"second change refused after a good one",
         response(5, 6, delta(5, 6, set_a_to_9 + "," + R"({"change_type": "delete", "collection_id": "c", "record_id": "zz"})")),
         false},
        {"insert of an existing pair adds a duplicate", response(5, 6, delta(5, 6, ins_r1)), true},
        {"set of a missing record inserts it",
         response(5, 6, delta(5, 6, R"({"change_type": "set", "collection_id": "c", "record_id": "new", "changes": []})")),
         true},
        {"null value keeps its type",
         response(5, 6, delta(5, 6, R"({"change_type": "update", "collection_id": "c", "record_id": "r1", "changes": [{"change_type": "set", "field_id": "a", "value": {"type": "null"}}]})")),
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto db = mirrored();
        const std::string before = json_text(db->data);
        EXPECT_EQ(db->apply_deltas(json_tree(r.response)), r.applied);
        EXPECT_FALSE(db->updater);
        if (!r.applied)
            EXPECT_EQ(json_text(db->data), before);
        else
            EXPECT_EQ(tree_revision(db->data), 6);
    }
}

// A text where the mirror keeps an array takes no element: a change there is
// refused, and the data stays as the server sent it, still writable as JSON.
TEST(TablecastDelta, ATextWhereAnArrayBelongsTakesNoChange) {
    const std::string insert_r2 =
        R"({"change_type": "insert", "collection_id": "c", "record_id": "r2", "changes": [)"
        R"({"change_type": "set", "field_id": "a", "value": {"type": "string", "string": "9"}}]})";
    const struct {
        const char* name;
        std::string data;
        std::string change;
    } rows[] = {
        {"fields",
         R"({"revision": 5, "records": {"items": [{"collection_id": "c", "record_id": "r1", "fields": "text"}]}})",
         set_a_to_9},
        {"items", R"({"revision": 5, "records": {"items": "text"}})", insert_r2},
        {"records", R"({"revision": 5, "records": "text"})", insert_r2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tablecast_db db(".ext.velbox@common");
        db.data = json_tree(r.data);
        const std::string before = json_text(db.data);
        EXPECT_FALSE(db.apply_deltas(json_tree(response(5, 6, delta(5, 6, r.change)))));
        EXPECT_FALSE(db.updater);
        EXPECT_EQ(json_text(db.data), before);
    }
    // An empty array reads as an empty text, and takes changes.
    tablecast_db db(".ext.velbox@common");
    db.data = json_tree(
        R"({"revision": 5, "records": {"items": [{"collection_id": "c", "record_id": "r1", "fields": []}]}})");
    ASSERT_TRUE(db.apply_deltas(json_tree(response(5, 6, delta(5, 6, set_a_to_9)))));
    const auto& record = db.data.get_child("records.items").front().second;
    EXPECT_EQ(record.get_child("fields").front().second.get<std::string>("value.string"), "9");
}

// A record listed twice, the same record id in another collection, and ids
// whose joined texts are alike: each change of one reply finds the first
// record with both ids in list order, as it stands after the changes before.
TEST(TablecastDelta, ChangesFindTheFirstRecordWithBothIdsInListOrder) {
    const auto record = [](const char* c, const char* r, const char* a) {
        return std::string(R"({"collection_id": ")") + c + R"(", "record_id": ")" + r +
               R"(", "fields": [{"field_id": "a", "value": {"type": "string", "string": ")" + a +
               R"("}}]})";
    };
    const auto change = [](const char* type, const char* c, const char* r, const char* a) {
        std::string text = std::string(R"({"change_type": ")") + type +
                           R"(", "collection_id": ")" + c + R"(", "record_id": ")" + r + R"(")";
        if (a)
            text += std::string(R"(, "changes": [{"change_type": "set", "field_id": "a", )") +
                    R"("value": {"type": "string", "string": ")" + a + R"("}}])";
        return text + "}";
    };
    const auto listed = [](const tree& data) {
        std::string out;
        for (const auto& [unused, r] : data.get_child("records.items"))
            out += r.get<std::string>("collection_id") + "/" + r.get<std::string>("record_id") +
                   "=" + r.get<std::string>("fields..value.string", "?") + " ";
        return out;
    };
    tablecast_db db(".ext.velbox@common");
    db.data = json_tree(R"({"revision": 1, "records": {"items": [)" + record("c", "r1", "1") + "," +
                        record("c", "r2", "2") + "," + record("c", "r1", "3") + "," +
                        record("d", "r1", "4") + "," + record("c1", "x", "5") + "]}}");
    const std::vector<std::string> changes = {
        change("delete", "c", "r1", nullptr), // the first c/r1
        change("update", "c", "r1", "9"),     // the one listed third
        change("set", "c", "r2", "7"),        // replaced at the end
        change("insert", "c", "r1", "6"),     // a second c/r1 again
        change("delete", "c", "r1", nullptr), // the one set to 9
        change("update", "c", "r1", "8"),     // the inserted one
    };
    std::string items;
    for (std::size_t i = 0; i < changes.size(); ++i)
        items += (i ? "," : "") + delta(int(i) + 1, int(i) + 2, changes[i]);
    ASSERT_TRUE(db.apply_deltas(json_tree(response(1, 7, items))));
    EXPECT_EQ(listed(db.data), "d/r1=4 c1/x=5 c/r2=7 c/r1=8 ");
    for (const auto& [c, r] : std::vector<std::pair<const char*, const char*>>{{"c", "1x"},
                                                                               {"c1x", ""},
                                                                               {"", "c1x"},
                                                                               {"d", "r2"}}) {
        SCOPED_TRACE(std::string(c) + "/" + r);
        const std::string before = json_text(db.data);
        EXPECT_FALSE(db.apply_deltas(json_tree(response(7, 8, delta(7, 8, change("delete", c, r, nullptr))))));
        EXPECT_EQ(json_text(db.data), before);
    }
}

TEST(TablecastDelta, BrokenStructureThrows) {
    for (const std::string& r : {std::string(R"({"base_revision": 5, "revision": 6})"),
                                 response(5, 6, R"({"base_revision": 5, "revision": 6})"),
                                 response(5, 6, delta(5, 6, R"({"change_type": "insert", "collection_id": "c", "record_id": "x"})"))}) {
        auto db = mirrored();
        EXPECT_ANY_THROW(db->apply_deltas(json_tree(r)));
    }
}

TEST(TablecastDelta, PagesReplaceTheDataOnlyAtTheLastPage) {
    auto db = mirrored();
    const std::string before = json_text(db->data);
    ASSERT_TRUE(db->apply_deltas(json_tree(response(5, 8, delta(5, 6, set_a_to_9)))));
    ASSERT_TRUE(db->updater);
    EXPECT_EQ(tree_revision(db->updater->data), 6);
    EXPECT_EQ(json_text(db->data), before); // readers see the old data meanwhile
    ASSERT_TRUE(db->apply_deltas(json_tree(
        R"({"base_revision": 6, "revision": 8, "database_id": ".ext.velbox@common", "items": [)" +
        delta(6, 8, R"({"change_type": "delete", "collection_id": "c", "record_id": "r1"})") + "]}")));
    EXPECT_FALSE(db->updater);
    EXPECT_EQ(tree_revision(db->data), 8);
    EXPECT_TRUE(db->data.get_child("records.items").empty());
}

TEST(TablecastDelta, APageWithoutProgressIsRefused) {
    auto db = mirrored();
    ASSERT_TRUE(db->apply_deltas(json_tree(response(5, 8, delta(5, 6, set_a_to_9)))));
    ASSERT_TRUE(db->updater);
    // Nothing brings the working copy beyond 6, yet 8 is still ahead.
    EXPECT_FALSE(db->apply_deltas(json_tree(response(6, 8, ""))));
    EXPECT_FALSE(db->updater);
    EXPECT_EQ(tree_revision(db->data), 5);
    // A page that does not continue the working copy is refused as well.
    ASSERT_TRUE(db->apply_deltas(json_tree(response(5, 8, delta(5, 6, set_a_to_9)))));
    EXPECT_FALSE(db->apply_deltas(json_tree(response(5, 8, delta(5, 6, set_a_to_9)))));
    EXPECT_FALSE(db->updater);
}

TEST(TablecastDelta, ResponseDatabaseIdIsWrittenIntoTheData) {
    auto db = mirrored();
    ASSERT_TRUE(db->apply_deltas(json_tree(
        R"({"base_revision": 5, "revision": 6, "database_id": "renamed", "items": [)" +
        delta(5, 6, set_a_to_9) + "]}")));
    EXPECT_EQ(db->data.get<std::string>("database_id"), "renamed");
    EXPECT_EQ(db->short_name, ".ext");
}
