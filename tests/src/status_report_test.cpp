#include "src/status_report.h"

#include "src/json_connection.h"

#include <gtest/gtest.h>

namespace velbox {
namespace {

std::string render(const std::string& json) {
    Json::Value v;
    EXPECT_TRUE(json_connection::parse_json(json, v)) << json;
    std::string out = "untouched";
    format_status(v, out);
    return out;
}

const std::string empty_render = "Synchronization core status: no internet access\n"
                                 "\tThe quota has not been received yet.\n"
                                 "Last synchronized items:\n"
                                 "\tNone.\n";

TEST(StatusReport, Table) {
    const struct {
        const char* json;
        std::string text;
    } cases[] = {
        {"{}", empty_render},
        {"[1,2]", empty_render},
        {R"({"size_status":{"size_completed":"1 KB","size_total":"2 KB","size_percent":"50"},
             "internet_access":{"core_status":1,"core_error":0,"core_path":""},
             "sync_dir":"/s",
             "quota_info":{"total":"3 KB","used":"1 KB","available":"2 KB","max":"1 GB","trash_size":"0 B"},
             "item_complete":[{"is_file":true,"path":"a.txt"},{"is_file":false,"path":"d"}]})",
         "Sync progress: 1 KB/ 2 KB (50 %)\n"
         "Synchronization core status: idle\n"
         "Path to Velbox directory: '/s'\n"
         "\tTotal: 3 KB\n\tUsed: 1 KB\n\tAvailable: 2 KB\n\tMax file size: 1 GB\n\tTrash size: 0 B\n\n"
         "Last synchronized items:\n"
         "\tfile: 'a.txt'\n"
         "\tdirectory: 'd'\n"},
        // A status that is not a number: no core status line at all.
        {R"({"internet_access":{"core_status":"1","core_error":0,"core_path":""}})",
         "\tThe quota has not been received yet.\nLast synchronized items:\n\tNone.\n"},
        // Error state without a path, and a quota that lacks a figure.
        {R"({"internet_access":{"core_status":4,"core_error":7,"core_path":""},
             "quota_info":{"total":"1","used":"1","available":"1","max":"1"},"item_complete":[]})",
         "Synchronization core status: error\nError: Disk low\nLast synchronized items:\n\tNone.\n"},
        {R"({"internet_access":{"core_status":4,"core_error":3,"core_path":"a/b"}})",
         "Synchronization core status: error\nError: access error\nPath: 'a/b'\n"
         "\tThe quota has not been received yet.\nLast synchronized items:\n\tNone.\n"},
        // Elements the daemon never sends are passed over.
        {R"({"internet_access":null,"quota_info":null,
             "item_complete":[5,{"path":[1]},{"path":"x"},{"is_file":"yes","path":"y"}]})",
         "Last synchronized items:\n\tdirectory: 'x'\n\tdirectory: 'y'\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render(c.json), c.text) << c.json;
}

TEST(StatusReport, NullLeavesTheTextToTheDaemon) {
    std::string out = "untouched";
    EXPECT_FALSE(format_status(Json::Value(Json::nullValue), out));
    EXPECT_EQ(out, "untouched");
}

} // namespace
} // namespace velbox
