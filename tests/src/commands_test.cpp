/*
 * Runs dispatch_command on a two-row table and on the table from make_command_table. The probe
 * command leaves its traces in two globals: how many probes are alive, and the arguments the last
 * run saw. The tests read these after each dispatch to check what was passed on and that the
 * command was deleted, even after a throw.
 */
#include "src/commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velbox {
namespace {

int alive = 0;
std::list<std::string> seen;

class probe_command : public commands_set::basic_command<probe_command> {
public:
    probe_command() { ++alive; }
    ~probe_command() override { --alive; }
    int run(argument_list& arguments, options&) override {
        seen = arguments.arguments();
        if (!seen.empty() && seen.front() == "fail")
            throw std::runtime_error("failed");
        return 7;
    }
};

command_base* create_probe() {
    return new probe_command;
}

TEST(Dispatch, TheCommandSeesTheRestAndIsDeletedAfterItsRun) {
    // The row with the null name closes the table, as the tenth row does in the real one.
    const command_entry table[] = {{"status", create_probe}, {nullptr, nullptr}};
    options opts;
    argument_list args("/bin/velbox", {"status", "extra"});
    // 7 is the probe's own return value, so dispatch hands the result of run through.
    EXPECT_EQ(dispatch_command(table, args, opts), 7);
    EXPECT_EQ(seen, (std::list<std::string>{"extra"}));
    EXPECT_EQ(alive, 0);
    argument_list failing("/bin/velbox", {"status", "fail"});
    EXPECT_THROW(dispatch_command(table, failing, opts), std::runtime_error);
    EXPECT_EQ(alive, 0);
    // Names are matched with their case, and the error repeats the name as typed.
    argument_list capital("/bin/velbox", {"Status"});
    try {
        dispatch_command(table, capital, opts);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown command 'Status'");
    }
}

TEST(Dispatch, TheTableHoldsTheCommandsInOrder) {
    const command_table t = make_command_table();
    const char* const names[] = {"start", "stop", "status", "sync", "token", "publish", "unpublish", "help", "setup"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_STREQ(t.rows[i].name, names[i]);
    EXPECT_EQ(t.rows[std::size(names)].name, nullptr);
    EXPECT_EQ(t.rows[9].name, nullptr);
    options opts;
    argument_list args("/bin/velbox", {"help"});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch_command(t.rows, args, opts), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    // Printed a second time, directly, to prove that the help command gives the same text.
    print_help();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), out);
    EXPECT_NE(out.find("Commands:\n  start        start in daemon mode"), std::string::npos);
    EXPECT_NE(out.find("\n\nOptions:\n  --config=FILE, -c FILE\n"), std::string::npos);
}

} // namespace
} // namespace velbox
