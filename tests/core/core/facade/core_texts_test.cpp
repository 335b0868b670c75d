// The core's log texts.
#include "core_test_util.h"

#include "core/core/base/core_task_types.h"
#include "core/core/base/core_texts.h"

namespace velbox::test {
namespace {

using namespace core::detail;

TEST(CoreTexts, ErrorTexts) {
    // Codes without a text of their own, such as 0, 24 and the negative -1, fall back to
    // "Unknown", while 3 and 22 share one text.
    const struct {
        int code;
        const char* text;
    } cases[] = {{0, "Unknown"},
                 {1, "Unknown"},
                 {12, "Unknown"},
                 {24, "Unknown"},
                 {-1, "Unknown"},
                 {2, "File too big"},
                 {3, "Access denied"},
                 {22, "Access denied"},
                 {7, "Disk low"},
                 {23, "Cannot connect to backend"},
                 {4, "Invalid UNICODE codepoint"}};
    // The streamed code tells which row failed, since several rows expect the same text.
    for (const auto& c : cases)
        EXPECT_EQ(core_base::error_text(c.code), c.text) << c.code;
}

TEST(CoreTexts, QuotingKeepsTextAndEscapesControlBytes) {
    const struct {
        // Bytes 0x01, 0x0a and 0x1f become \x and two hex digits, while 0x7f and the UTF-8 bytes
        // of "é" stay as they are. Inner quotes are not escaped either, so the result cannot be
        // unquoted without ambiguity.
        std::string in;
        const char* out;
    } cases[] = {
        {"a/b c", "\"a/b c\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \"hi\"\""},
        {"x\ny", "\"x\\x0ay\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_text(c.in), c.out);
    // An empty second path drops the parentheses too, rather than showing as ("").
    EXPECT_EQ(quote_path_pair("a", ""), "\"a\"");
    EXPECT_EQ(quote_path_pair("a", "b"), "\"a\" (\"b\")");
}

TEST(CoreTexts, Durations) {
    using namespace boost::posix_time;
    // A unit takes over once the duration holds ten of it: 599 seconds stay seconds, but ten
    // minutes read "10 minutes". Below ten seconds the text is in milliseconds, cut toward zero,
    // so 9999900 microseconds give "9999 ms" and -2500 give "-2 ms".
    const struct {
        time_duration d;
        const char* text;
    } cases[] = {
        {seconds(10), "10 seconds"},         {microseconds(9999900), "9999 ms"},
        {minutes(10), "10 minutes"},         {hours(10), "10 hours"},
        {microseconds(1500), "1 ms"},        {microseconds(-2500), "-2 ms"},
        {time_duration(neg_infin), nullptr}, {seconds(599), "599 seconds"},
        {minutes(599), "599 minutes"},
    };
    for (const auto& c : cases) {
        // A null text marks the infinite duration, for which only the unit is checked and no
        // number is pinned.
        if (c.text)
            EXPECT_EQ(duration_text(c.d), c.text);
        else
            EXPECT_NE(duration_text(c.d).find(" ms"), std::string::npos);
    }
}

TEST(CoreTexts, ItemResults) {
    const char* texts[] = {"OK", "cancelled", "failure", "conflict", "excluded", "new", "no new"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(item_result_text(i), texts[i]);
    // Both sides of the valid range 0 to 6 are tried.
    EXPECT_EQ(item_result_text(7), "?");
    EXPECT_EQ(item_result_text(-1), "?");
}

// A task of a given type over a path.
class test_task : public core_base::task {
public:
    test_task(std::string key, task_type type, util::path p, util::path second = {},
              std::string name = {})
        : task(std::move(key)), type_(type), path_(std::move(p)), second_(std::move(second)),
          name_(std::move(name)) {}
    std::uint64_t type_tag() const override { return tag_of(type_); }
    const util::path* task_path() const override { return &path_; }
    // Never null: a task without a second path hands out a pointer to an empty one. The pointer is
    // good only while the task lives.
    const util::path* second_path() const override { return &second_; }
    std::string task_name() const override { return name_; }
    int schedule_class() const override { return 101; } // parked: never started

private:
    task_type type_;
    util::path path_, second_;
    std::string name_;
};

TEST(CoreTexts, TaskDescriptions) {
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    // Every row gets the same key, paths and name, so the text shows which of them a type uses: an
    // upload leaves out "c", and a photo upload shows the name instead of the path.
    const struct {
        task_type type;
        const char* text;
    } cases[] = {
        {task_type::digest_task, "\"k\" <digest creation for \"a/b\">"},
        {task_type::local_move_task, "\"k\" <local move of \"a/b\" to \"c\">"},
        {task_type::remote_move_task, "\"k\" <remote move of \"a/b\" to \"c\">"},
        {task_type::upload_task, "\"k\" <upload of \"a/b\">"},
        {task_type::trinity_index_task, "\"k\" <index>"},
        {task_type::fallback_task, "\"k\" <fallback>"},
        {task_type::photo_upload_task, "\"k\" <photo upload of \"img.jpg\">"},
        {task_type::cloud_operation_task, "\"k\" <cloud_operations>"},
        {task_type(999), "\"k\" <unknown task type>"},
    };
    for (const auto& c : cases) {
        {
            // The rows share the key "k", so the previous row's task is ended first; on the first
            // row there is none yet. The inner block frees the mutex before the task is queued.
            boost::mutex::scoped_lock lock(core_test_access::mutex(*core));
            core_test_access::engine(*core).end_task("k", 0, std::nullopt);
        }
        core_test_access::queue_task(
            *core, std::make_shared<test_task>("k", c.type, "a/b", "c", "img.jpg"));
        EXPECT_EQ(core_test_access::task_description(*core, "k"), c.text);
    }
    // A key with no task reads differently from a queued task of unknown type.
    EXPECT_EQ(core_test_access::task_description(*core, "none"), "\"none\" <unknown task>");
    core->shutdown();
}

} // namespace
} // namespace velbox::test
