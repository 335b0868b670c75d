// The daemon commands as a user types them: the real velbox program, with
// its own HOME and TMPDIR, against the local test service.
#include "core/core/base/core_settings.h"

#include "src/daemon_client.h"
#include "src/daemon_server.h"
#include "src/system_proxy.h"
#include "src/user_paths.h"

#include "daemon_fixture.h"
#include "process_util.h"
#include "support/proxy_servers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include <signal.h>

#include <cstdlib>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::run_velbox;
using test::slurp;
using test::spit;
using test::velbox_process;

class Commands : public test::daemon_fixture {
protected:
    void SetUp() override {
        daemon_fixture::SetUp();
        env("XDG_CONFIG_HOME", root_ + "/home/.config");
    }
    void TearDown() override {
        daemon_client c(sync_dir());
        if (c.connect())
            c.request_stop();
        eventually([&] { return !answers(); });
        daemon_fixture::TearDown();
    }
    std::vector<std::string> with_folder(std::vector<std::string> args,
                                         const std::vector<std::string>& more = {}) const {
        for (const auto& a : {"--dir=" + sync_dir(), "--auth=" + token_path(), std::string("--proxy=no")})
            args.push_back(a);
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    test::program_result velbox(const std::vector<std::string>& args,
                                const std::vector<std::string>& more = {}) {
        return run_velbox(with_folder(args, more), root_ + "/run.out");
    }
    bool answers() {
        daemon_client c(sync_dir());
        return c.connect() && c.ping();
    }
    // Names an https proxy on `port` in the environment, the first place
    // discovery looks, and returns what discovery then finds.
    std::string proxy_in_environment(const std::string& port) {
        for (const char* earlier : {"http_proxy", "HTTP_PROXY"})
            env(earlier, std::nullopt);
        env("https_proxy", "https://127.0.0.1:" + port);
        std::string discovered;
        system_proxy_setting(discovered);
        return discovered;
    }
    void start() {
        const auto r = velbox({"start"});
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_EQ(r.output, "Starting daemon process...Done\n");
    }
};

TEST_F(Commands, StartStatusStop) {
    start();
    const auto twice = velbox({"start"});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.output, "Daemon is already running.\n");

    const auto status = velbox({"status"});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_FALSE(status.output.empty());
    EXPECT_EQ(status.output.back(), '\n');
    EXPECT_NE(status.output.find("Path to Velbox directory: '" + sync_dir() + "'\n"),
              std::string::npos)
        << status.output;

    const auto stop = velbox({"stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.output, "Daemon stopped.\n");
    ASSERT_TRUE(eventually([&] { return !answers(); }));

    const struct {
        const char* command;
        const char* text;
    } gone[] = {
        {"stop", "Error: failed to connect to daemon process\n"},
        {"status", "Error: daemon not started\n"},
    };
    for (const auto& c : gone) {
        const auto r = velbox({c.command});
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_EQ(r.output, c.text);
    }
}

// The start's check of the folder's owner makes a core for the user
// information alone and lets it go at the answer; an account whose user
// information names a data-sync prefix sends that core on to the remote
// configuration meanwhile. The start still ends with the daemon running.
TEST_F(Commands, StartForAnAccountWithADataSyncPrefix) {
    Json::Value s;
    s["origin"] = "storage";
    s["method"] = "GET";
    s["path"] = "/";
    s["query"] = "userinfo=all";
    s["reply"]["body"] = "uid: " + service_.account().uid + "\nlogin: " + service_.account().login +
                         "\ntablecast_db_prefix: test\n";
    s["repeat"] = true;
    service_.script(s);
    // The configuration's answer comes once the check's core has been let go.
    env("VELBOX_DATA_SYNC_URL", service_.url("rest"));
    const std::string config_path = "/v1/data/app/databases/.pub." +
                                    core::detail::core_settings().client_id +
                                    "@test_velbox_config_db_v1";
    service_.script(
        test::parse_json(R"({"method": "GET", "path": ")" + config_path +
                         R"(", "reply": {"pass": true, "delay_ms": 300}, "repeat": true})"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        start();
        const auto stop = velbox({"stop"});
        EXPECT_EQ(stop.status, 0) << stop.output;
        ASSERT_TRUE(eventually([&] { return !answers(); }));
    }
}

TEST_F(Commands, StatusShowsTheRecordedStopReason) {
    fs::create_directories(meta(""));
    write_stop_info(sync_dir(), default_settings::connection_error);
    const auto r = velbox({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Connection error\nError: daemon not started\n");
}

TEST_F(Commands, RefusalsBeforeAnyDaemonStarts) {
    const std::string missing = root_ + "/missing";
    // A missing folder is reported before the token is looked at.
    for (const char* command : {"stop", "status"}) {
        const auto r = run_velbox({command, "--dir=" + missing, "--auth=" + root_ + "/none"},
                                  root_ + "/run.out");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "Error: Indicated directory does not exist\n");
    }
    const auto no_token = run_velbox({"start", "--dir=" + sync_dir(), "--auth=" + root_ + "/none",
                                      "--proxy=no"},
                                     root_ + "/run.out");
    EXPECT_EQ(no_token.status, 1);
    EXPECT_EQ(no_token.output, "Error: file with OAuth token hasn't been found.\nUse 'token' "
                               "command to authenticate and create this file\n");

    fs::create_directories(meta(""));
    spit(meta("~uid"), "424242424\n");
    const auto foreign = velbox({"start"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.output,
              "Error: directory path is being used by another user: " + sync_dir() + "\n");
    EXPECT_FALSE(answers());
}

// A temporary folder too long for the daemon's socket name is named, with
// the variable that set it, by the commands and by the daemon's log.
TEST_F(Commands, ATooLongSocketNameFailsWithTheSystemError) {
    const std::string temp = root_ + "/" + std::string(60, 't');
    fs::create_directories(temp);
    env("TMPDIR", temp);
    const std::string text = std::strerror(ENAMETOOLONG);
    for (const char* command : {"status", "start", "stop"}) {
        const auto r = velbox({command});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.output, "Error: " + text + "\n") << command;
    }
    // The daemon's failure is told in its log alone.
    const auto daemon = run_velbox(daemon_args(), root_ + "/daemon.out");
    EXPECT_EQ(daemon.status, 0);
    EXPECT_NE(slurp(meta("cli.log")).find("Daemon run error: " + text + "\n"), std::string::npos);
    env("TMPDIR", root_ + "/tmp");
}

// The daemon's command line, as every user of the machine can read it.
std::string daemon_command_line(const std::string& folder) {
    for (const auto& p : fs::directory_iterator("/proc")) {
        const std::string cmdline = slurp(p.path().string() + "/cmdline");
        if (cmdline.find("--no-daemon") != std::string::npos &&
            cmdline.find("--dir=\"" + folder + "\"") != std::string::npos)
            return cmdline;
    }
    return {};
}

TEST_F(Commands, StartHandsTheDiscoveredProxyToTheDaemonOnlyWithoutAProxyOption) {
    test::tinyproxy_server proxy("", "");
    const std::string port = std::to_string(proxy.port());
    const std::string discovered = proxy_in_environment(port);
    ASSERT_EQ(discovered, "https,127.0.0.1," + port);
    const std::vector<std::string> base = {"start", "--dir=" + sync_dir(), "--auth=" + token_path()};
    const auto r = run_velbox(base, root_ + "/run.out");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Starting daemon process...Done\n"), std::string::npos) << r.output;
    std::string cmdline = daemon_command_line(sync_dir());
    EXPECT_NE(cmdline.find("--proxy=\"" + discovered + "\""), std::string::npos) << cmdline;
    EXPECT_NE(proxy.log_text().find("CONNECT"), std::string::npos) << proxy.log_text();
    ASSERT_EQ(velbox({"stop"}).status, 0);
    // Gone from the process table too, so that the next look finds the next daemon.
    ASSERT_TRUE(eventually([&] { return !answers() && daemon_command_line(sync_dir()).empty(); }));

    std::vector<std::string> with_option = base;
    with_option.push_back("--proxy=no");
    const auto no = run_velbox(with_option, root_ + "/run.out");
    EXPECT_EQ(no.status, 0) << no.output;
    EXPECT_EQ(no.output, "Starting daemon process...Done\n");
    cmdline = daemon_command_line(sync_dir());
    EXPECT_NE(cmdline.find("--proxy=\"no\""), std::string::npos) << cmdline;
}

// A daemon that never comes up (its temporary folder cannot be made) is a
// failed start after the launch's own lines.
TEST_F(Commands, ADaemonThatNeverAnswersFailsTheStart) {
    spit(root_ + "/not-a-folder", "");
    env("TMPDIR", root_ + "/not-a-folder");
    const auto r = velbox({"start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Starting daemon process...\n");
    EXPECT_FALSE(answers());
}

TEST_F(Commands, StartRefusesADaemonWithOtherOptions) {
    start();
    const auto r = velbox({"start"}, {"--read-only"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: daemon is already running with another set of options\n");
    EXPECT_TRUE(answers());
}

TEST_F(Commands, SyncRefusesARunningDaemonWithOtherOptions) {
    start();
    const auto other = velbox({"sync"}, {"--read-only"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.output, "Error: daemon is already running with another set of options\n");
    EXPECT_TRUE(answers()); // untouched
}

// Without a daemon, sync starts one for itself alone: an interrupt ends the
// wait with the signal's status, and the daemon goes with its last client.
TEST_F(Commands, AnInterruptEndsTheSyncThroughATemporaryDaemon) {
    for (const int sig : {SIGINT, SIGTSTP}) {
        // A new file whose upload the service never answers: the folder
        // cannot come into step before the signal. Its content is its own:
        // the server's copy of an earlier round's file would take it in
        // without a PUT.
        const std::string held = "held-" + std::to_string(sig) + ".txt";
        spit(sync_dir() + "/" + held, "waiting for signal " + std::to_string(sig));
        service_.script("PUT", "/disk/" + held, test::parse_json(R"({"silence": true})"));
        velbox_process sync(with_folder({"sync"}), root_ + "/sync.out");
        ASSERT_TRUE(eventually([&] {
            return sync.output().find("Syncing directory: ") != std::string::npos;
        }));
        ASSERT_TRUE(answers());
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : service_.requests())
                if (r["method"].asString() == "PUT" && r["path"].asString() == "/disk/" + held)
                    return true;
            return false;
        })) << "the held upload never reached the service; the daemon's log:\n"
            << slurp(meta("core.log"));
        ::kill(sync.pid(), sig);
        EXPECT_EQ(sync.wait(), 128 + sig);
        // No terminal: no progress line.
        EXPECT_EQ(sync.output(), "Starting daemon process...Done\nSyncing directory: " +
                                     sync_dir() + "\n\r\n");
        EXPECT_TRUE(eventually([&] { return !answers(); }));
        EXPECT_NE(slurp(meta("cli.log")).find("No clients on temprary daemon, stop daemon"),
                  std::string::npos);
    }
}

// On a terminal (script(1) gives it one), the wait shows the daemon's
// progress line, each time over the last.
TEST_F(Commands, OnATerminalTheSyncShowsItsProgressLine) {
    test::terminal_process tty(test::shell_command(test::velbox_binary(), with_folder({"sync"})),
                               root_);
    const std::string erase = "\r" + std::string(50, ' ') + "\r";
    EXPECT_TRUE(eventually([&] {
        const std::string text = tty.screen();
        const auto at = text.find("Syncing directory: " + sync_dir());
        return at != std::string::npos && text.find(erase, at) != std::string::npos;
    })) << tty.screen();
    // The terminal goes: the client with it, and then its daemon.
    ::kill(tty.pid(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !answers(); }));
}

TEST_F(Commands, PublishAndUnpublish) {
    // Without a daemon the missing FILE is not even looked at.
    for (const char* command : {"publish", "unpublish"}) {
        const auto r = velbox({command});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "Error: failed to connect to daemon process\n");
    }
    start();
    for (const char* command : {"publish", "unpublish"}) {
        const auto r = velbox({command});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "Error: FILE argument is missing\n");
    }
    // A relative name is an item of the sync folder first (this process's
    // folder is elsewhere).
    spit(sync_dir() + "/in.txt", "inside");
    // Once the file is on the service, its link comes back.
    const auto synced = velbox({"sync"});
    ASSERT_EQ(synced.status, 0) << synced.output;
    const auto inside = velbox({"publish", "in.txt"});
    EXPECT_EQ(inside.status, 0) << inside.output;
    EXPECT_EQ(inside.output.rfind("https://127.0.0.1:", 0), 0u) << inside.output;
    EXPECT_NE(inside.output.find("/d/"), std::string::npos) << inside.output;
    const auto withdrawn = velbox({"unpublish", sync_dir() + "/in.txt"});
    EXPECT_EQ(withdrawn.status, 0) << withdrawn.output;
    EXPECT_EQ(withdrawn.output, "Complete unshare\n");

    const auto service_dir = velbox({"publish", ".sync"});
    EXPECT_EQ(service_dir.status, 1);
    EXPECT_EQ(service_dir.output, "Error: Not possible to publish service directory \".sync\"\n");
    // An item below it goes through the daemon to the core, which finds no
    // such item on the service.
    const auto below = velbox({"publish", ".sync/cli.log"});
    EXPECT_EQ(below.status, 1);
    EXPECT_EQ(below.output, "unknown publish error\n");

    const auto missing = velbox({"publish", root_ + "/nothing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "Error: path " + root_ + "/nothing doesn't exist\n");

    // An outside item is copied to the root, and not over an existing one
    // unless told so.
    spit(root_ + "/out.txt", "outside");
    spit(sync_dir() + "/out.txt", "kept");
    const auto exists = velbox({"publish", root_ + "/out.txt"});
    EXPECT_EQ(exists.status, 1);
    EXPECT_EQ(exists.output, "Error: path " + sync_dir() + "/out.txt already exists\n");
    EXPECT_EQ(slurp(sync_dir() + "/out.txt"), "kept");
    fs::remove(sync_dir() + "/out.txt");
    velbox({"publish", root_ + "/out.txt"});
    EXPECT_EQ(slurp(sync_dir() + "/out.txt"), "outside");
    spit(root_ + "/out.txt", "newer");
    velbox({"publish", root_ + "/out.txt"}, {"--overwrite"});
    EXPECT_EQ(slurp(sync_dir() + "/out.txt"), "newer");
}

TEST_F(Commands, PublishFromOutsideIntoAReadOnlyDaemonIsRefused) {
    const auto r0 = velbox({"start"}, {"--read-only"});
    ASSERT_EQ(r0.status, 0) << r0.output;
    spit(root_ + "/out.txt", "outside");
    const auto r = velbox({"publish", root_ + "/out.txt"}, {"--read-only"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: Directory is read-only\n");
    EXPECT_FALSE(fs::exists(sync_dir() + "/out.txt"));
}

// Every connect and send of the processes in an strace(1) record that
// reaches past this machine, or asks for a host name: an address outside the
// loopback range, port 53 anywhere, or the local resolver service. (The
// name-service cache daemon is asked for user entries too; a host name it
// does not hold goes on to port 53.)
std::vector<std::string> traffic_leaving(const std::string& trace, std::size_t& loopback) {
    static const std::regex inet(
        R"re(sa_family=AF_INET, sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\))re");
    static const std::regex inet6(
        R"re(sa_family=AF_INET6, sin6_port=htons\((\d+)\),.*?inet_pton\(AF_INET6, "([^"]+)")re");
    static const std::regex resolver(R"re(sun_path="[^"]*io\.systemd\.Resolve[^"]*")re");
    std::vector<std::string> leaving;
    loopback = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        bool local = true;
        if (std::regex_search(line, m, inet) || std::regex_search(line, m, inet6)) {
            const std::string address = m[2];
            local = m[1] != "53" && (address.rfind("127.", 0) == 0 || address == "::1" ||
                                     address.rfind("::ffff:127.", 0) == 0);
            loopback += local;
        } else if (std::regex_search(line, resolver)) {
            local = false;
        }
        if (!local)
            leaving.push_back(line);
    }
    return leaving;
}

// The README's run command, without a terminal, on the build under test,
// traced as a user runs it: its daemon, the token command, the
// service and every other process it starts send nothing beyond the
// loopback addresses and look no name up.
TEST_F(Commands, TheDemoScriptEndsWithTheDemoFolderInStepAndNoTrafficLeavesTheMachine) {
    ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "scripts/install-deps installs strace";
    const std::string demo = root_ + "/demo";
    env("VELBOX_DEMO_DIR", demo);
    env("VELBOX_DEMO_BUILD", VB_BINARY_DIR);
    // The demo must set every origin itself.
    for (const char* name : {"VELBOX_STORAGE_URL", "VELBOX_PIN_SERVICE_URL", "VELBOX_REST_API_URL",
                             "VELBOX_DATA_SYNC_URL", "VELBOX_TUNNEL_HOST", "VELBOX_PUSH_URL",
                             "VELBOX_OAUTH_URL", "VELBOX_CLICK_HOST", "VELBOX_SERVICE_PROBE_URL",
                             "VELBOX_OUTSIDE_PROBE_URL", "VELBOX_CA_FILE"})
        env(name, std::nullopt);
    // LeakSanitizer cannot run under ptrace; every other test checks leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env("ASAN_OPTIONS",
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0");
    const std::string out = root_ + "/demo.out";
    const std::string trace = root_ + "/demo.trace";
    // strace ends once the last traced process has, the daemon and the
    // service included, which the demo leaves running.
    velbox_process traced({"-f", "-qq", "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", trace,
                           "bash", std::string(VB_SOURCE_DIR) + "/scripts/demo"},
                          out, "", "/usr/bin/strace");
    const bool ended = eventually(
        [&] {
            const std::string o = slurp(out);
            return o.find("Stop the test service:") != std::string::npos ||
                   o.find("Error") != std::string::npos || traced.wait(10) >= 0;
        }, std::chrono::minutes(4));
    const std::string output = slurp(out);
    const std::string folder = demo + "/Velbox";
    {
        daemon_client c(folder);
        if (c.connect())
            c.request_stop();
    }
    const std::string pid = slurp(demo + "/service.pid");
    if (!pid.empty())
        ::kill(std::stoi(pid), SIGTERM);
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(traced.wait(120000), 0) << output;
    EXPECT_NE(output.find("Token saved to " + demo + "/passwd\n"), std::string::npos) << output;
    EXPECT_NE(output.find("velbox start\nStarting daemon process...Done\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("velbox sync\nDirectory synced\n"), std::string::npos) << output;
    EXPECT_NE(output.find("velbox status\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Path to Velbox directory: '" + folder + "'\n"), std::string::npos)
        << output;
    EXPECT_EQ(slurp(folder + "/Welcome/hello.txt"),
              "This file came from the demo account's cloud disk.\n");
    EXPECT_NE(output.find("Stop the test service:"), std::string::npos);
    std::size_t loopback = 0;
    const auto leaving = traffic_leaving(slurp(trace), loopback);
    EXPECT_TRUE(leaving.empty()) << leaving.front();
    // The trace saw the demo's own traffic.
    EXPECT_GT(loopback, 10u);
}

// The device-code login of the token command, approved as the user would.
class TokenCommand : public Commands {
protected:
    // Runs "velbox token" with `args`, approves its code once it shows it,
    // and returns the whole output and the exit status.
    test::program_result login(const std::vector<std::string>& args, bool approve = true) {
        velbox_process p(args, root_ + "/token.out");
        EXPECT_TRUE(eventually([&] { return p.output().find(" seconds. Make sure") != std::string::npos; }))
            << p.output();
        if (approve)
            EXPECT_EQ(service_.approve_device(), 1);
        test::program_result r;
        r.status = p.wait();
        r.output = p.output();
        return r;
    }
    std::string code_message(const std::string& output, int seconds = 300,
                             const test::test_service* service = nullptr) {
        const std::string start = "Go to the page " + (service ? *service : service_).url("oauth", "/device") +
                                  " and enter the code \u2018";
        EXPECT_EQ(output.rfind(start, 0), 0u) << output;
        const std::string tail = "\u2019 within " + std::to_string(seconds) +
                                 " seconds. Make sure you're logged in to the browser with the "
                                 "right account.";
        const auto end = output.find(tail);
        EXPECT_NE(end, std::string::npos) << output;
        return end == std::string::npos ? output : output.substr(0, end + tail.size());
    }
};

TEST_F(TokenCommand, SavesTheTokenWhereItIsTold) {
    const std::string home = root_ + "/home";
    const struct {
        std::vector<std::string> args;
        std::string file;
    } cases[] = {
        {{"token"}, home + "/.config/velbox/passwd"},
        {{"token", "--auth=" + root_ + "/auth/a/passwd"}, root_ + "/auth/a/passwd"},
        // FILE wins over the option, and its missing folders are made.
        {{"token", root_ + "/new/deep/file", "--auth=" + root_ + "/other"}, root_ + "/new/deep/file"},
    };
    for (const auto& c : cases) {
        const auto r = login(c.args);
        EXPECT_EQ(r.status, 0) << r.output;
        // No line end after the code message: the saved line follows on it.
        EXPECT_EQ(r.output, code_message(r.output) + "Token saved to " + c.file + "\n");
        std::string token;
        EXPECT_TRUE(read_token_file(c.file, token)) << c.file;
        EXPECT_EQ(token, service_.account().token);
        EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(root_ + "/other"));
}

TEST_F(TokenCommand, AnInvalidProxyTextIsIgnored) {
    const auto r = login({"token", "--auth=" + root_ + "/t", "--proxy=bogus,,"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(root_ + "/t"));
}

TEST_F(TokenCommand, FailuresAreReportedWithTheirTexts) {
    service_.script("POST", "/device/code", test::parse_json(R"({"status": 500})"));
    const auto unavailable = run_velbox({"token", "--auth=" + root_ + "/t"}, root_ + "/t.out");
    EXPECT_EQ(unavailable.status, 1);
    EXPECT_EQ(unavailable.output, "Error: service unavailable\n");

    env("VELBOX_OAUTH_URL", "https://127.0.0.1:1");
    const auto unreachable = run_velbox({"token", "--auth=" + root_ + "/t"}, root_ + "/t.out");
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.output,
              "Error: unable to log in, check username, password, and network settings\n");
    EXPECT_FALSE(fs::exists(root_ + "/t"));
}

TEST_F(TokenCommand, ATargetThatCannotBeWrittenFailsAfterTheLogin) {
    spit(root_ + "/plain", "not a folder\n");
    fs::create_directories(root_ + "/folder");
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"a folder in the way", root_ + "/folder"},
        {"a file where its folder would be", root_ + "/plain/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = login({"token", c.file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, code_message(r.output) + "Error: failed to save token\n");
    }
    // Nothing that was there is lost.
    EXPECT_TRUE(fs::is_directory(root_ + "/folder"));
    EXPECT_TRUE(fs::is_empty(root_ + "/folder"));
    EXPECT_EQ(slurp(root_ + "/plain"), "not a folder\n");
}

TEST_F(TokenCommand, AnExpiredCodeNamesTheServicesLifetime) {
    test::test_service_options o = service_options();
    o.extra["oauth"]["device_expires_in"] = 2;
    test::test_service short_lived(o);
    env("VELBOX_OAUTH_URL", short_lived.url("oauth"));
    env("VELBOX_CA_FILE", short_lived.ca_file());
    const auto r = run_velbox({"token", "--auth=" + root_ + "/t"}, root_ + "/t.out");
    EXPECT_EQ(r.status, 1);
    const std::string message = code_message(r.output, 2, &short_lived);
    EXPECT_EQ(r.output, message + "Error: You did not enter the code in 2 seconds. Log in again "
                                  "with the 'token' command.\n");
    EXPECT_FALSE(fs::exists(root_ + "/t"));
}

// The token command's captcha login on a real terminal. The service asks a
// password grant for its captcha until the form carries the answer; the
// login program starts with such a grant (the command's own start is the
// device-code login, which the service never meets with a captcha).
class CaptchaLogin : public Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        env("VELBOX_MAIL_DOMAIN", "mail.test");
        test::test_service_options o = service_options();
        test::service_account alice{"token-alice", "alice@mail.test", password, "2002"};
        alice.extra["captcha"]["key"] = "k7";
        alice.extra["captcha"]["answer"] = "XK42";
        o.accounts = {alice};
        guarded_ = std::make_unique<test::test_service>(o);
        env("VELBOX_OAUTH_URL", guarded_->url("oauth"));
        env("VELBOX_CA_FILE", guarded_->ca_file());
        env("CAPTCHA_LOGIN_PASSWORD", password);
    }
    // The login on a terminal, its first grant asking for the captcha by URL
    // or as an image; the terminal's settings are shown once it has ended.
    void start(const char* captcha = "url") {
        const std::string login =
            test::shell_command(CAPTCHA_LOGIN_PATH, {file(), "alice@mail.test", captcha});
        tty_ = std::make_unique<test::terminal_process>(
            login + "; s=$?; echo; stty -a; exit $s", root_);
        seen_ = 0;
    }
    // Waits for `prompt` past the prompts answered so far, then types `keys`.
    void answer(const std::string& prompt, const std::string& keys) {
        std::size_t at = std::string::npos;
        ASSERT_TRUE(eventually([&] {
            at = tty_->screen().find(prompt, seen_);
            return at != std::string::npos;
        })) << prompt << " not in:\n" << tty_->screen();
        seen_ = at + prompt.size();
        tty_->type(keys);
    }
    // One round of the prompts, each answer ended by the Enter key.
    void round(const std::string& captcha, const std::string& user, const std::string& secret) {
        answer("Enter the characters from the captcha image:" +
                   guarded_->url("oauth", "/captcha/k7.png") + "\r\ncaptcha:",
               captcha + "\r");
        answer("Enter username: ", user + "\r");
        answer("Password for " + user + ":", secret);
    }
    std::string file() const { return root_ + "/captcha.token"; }
    // What the terminal showed, once the login and its shell have ended.
    std::string ended(int status) {
        EXPECT_EQ(tty_->wait(), status) << tty_->screen();
        const std::string screen = tty_->screen();
        EXPECT_EQ(screen.find(password), std::string::npos) << screen;
        // Echo is on again however the password prompt ended.
        EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;
        EXPECT_EQ(screen.find(" -echo "), std::string::npos) << screen;
        return screen;
    }

    const std::string password = "Pa55-w0rd";
    std::unique_ptr<test::test_service> guarded_;
    std::unique_ptr<test::terminal_process> tty_;
    std::size_t seen_ = 0;
};

TEST_F(CaptchaLogin, AWrongAnswerIsAskedAgainAndThePasswordIsNeverShown) {
    start();
    round("nope", "alice", password + "\r");
    // The name is typed without its domain: the login rule adds the
    // service's, and the prompt shows it as typed.
    round("XK42", "alice", password + "\r");
    const std::string screen = ended(0);
    std::string token;
    ASSERT_TRUE(read_token_file(file(), token)) << screen;
    EXPECT_EQ(token, "token-alice");
    // What is typed at the other prompts is shown; the password's Enter is
    // followed by the line break the command prints.
    EXPECT_NE(screen.find("captcha:nope\r\nEnter username: alice\r\nPassword for alice:\r\n"
                          "Enter the characters from the captcha image:"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("captcha:XK42\r\nEnter username: alice\r\nPassword for alice:\r\n"
                          "Token saved\r\n"),
              std::string::npos)
        << screen;
}

TEST_F(CaptchaLogin, FailedLoginsEndWithTheirTexts) {
    const std::string refused =
        "Error: unable to log in, check username, password, and network settings\r\n";
    const struct {
        const char* name;
        const char* captcha;
        std::string secret; // typed at the password prompt; empty: no prompts
        std::string text;
        bool trusted = true; // the service's certificate authority is the one given
    } cases[] = {
        {"a wrong password", "url", "wrong\r", refused},
        // Ctrl-D on an empty line: the end of the terminal's input.
        {"the input ending at the password prompt", "url", "\x04", refused},
        {"a captcha as an image", "image", "",
         "Error: amount of log-in attempts exceeded, try later\r\n"},
        {"a service whose certificate is not trusted", "url", "",
         "Error: SSL connection failure\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another service's authority does not vouch for this one.
        env("VELBOX_CA_FILE", c.trusted ? guarded_->ca_file() : service_.ca_file());
        start(c.captcha);
        if (!c.secret.empty())
            round("XK42", "alice", c.secret);
        const std::string screen = ended(1);
        EXPECT_NE(screen.find(c.text), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Token saved"), std::string::npos);
        EXPECT_FALSE(fs::exists(file()));
    }
}

// The setup wizard, its answers from a file (no terminal: echo stays as it is).
class SetupWizard : public TokenCommand {
protected:
    // The wizard's last step starts the daemon with the program that the
    // search path finds.
    void SetUp() override {
        TokenCommand::SetUp();
        env("PATH", fs::path(test::velbox_binary()).parent_path().string() + ":" +
                        std::getenv("PATH"));
    }
    test::program_result wizard(const std::string& answers, bool approve = false) {
        spit(root_ + "/answers", answers);
        velbox_process p({"setup"}, root_ + "/setup.out", root_ + "/answers");
        if (approve) {
            EXPECT_TRUE(eventually(
                [&] { return p.output().find(" seconds. Make sure") != std::string::npos; }))
                << p.output();
            EXPECT_EQ(service_.approve_device(), 1);
        }
        test::program_result r;
        r.status = p.wait();
        r.output = p.output();
        return r;
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        return test::occurrences(text, part);
    }
    std::string home() const { return root_ + "/home"; }
    void stop_daemon_of(const std::string& folder) {
        daemon_client c(folder);
        // A request on a connection never made would wait for good.
        const bool running = c.connect() && c.ping();
        EXPECT_TRUE(running) << folder;
        if (running)
            c.request_stop();
        EXPECT_TRUE(eventually([&] {
            daemon_client d(folder);
            return !d.connect();
        }));
    }
};

TEST_F(SetupWizard, AFirstRunWritesTheConfigurationAndStartsTheDaemon) {
    // A configuration to start from: its options stay, `tag` goes.
    fs::create_directories(home() + "/.config/velbox");
    spit(home() + "/.config/velbox/config.cfg",
         "auth=\"" + token_path() + "\"\ntag=\"7\"\nexclude-dirs=\"\"\n");
    const auto r = wizard("n\n"                      // no proxy: no test
                          "~/./x/../Sync\n"          // the folder, normalised
                          "  no  \n",                // no autostart
                          true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("Check proxy server"), std::string::npos);
    EXPECT_NE(r.output.find("Token saved to " + token_path() + "\n"), std::string::npos) << r.output;
    const std::string folder = home() + "/Sync";
    EXPECT_EQ(slurp(home() + "/.config/velbox/config.cfg"),
              "auth=\"" + token_path() + "\"\ndir=\"" + folder +
                  "\"\nexclude-dirs=\"\"\nproxy=\"no\"\n");
    EXPECT_EQ(fs::status(home() + "/.config/velbox/config.cfg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(home() + "/.config/autostart/Velbox.desktop"));
    EXPECT_NE(r.output.find("Starting daemon process...Done\n"), std::string::npos) << r.output;
    stop_daemon_of(folder);

    // Again, with the defaults: the default folder and the start at log-in.
    const auto again = wizard("\n\n\n", true);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(slurp(home() + "/.config/velbox/config.cfg").find("\ndir=\"" + home() + "/Velbox\"\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(home() + "/.config/autostart/Velbox.desktop"));
    stop_daemon_of(home() + "/Velbox");
}

TEST_F(SetupWizard, AnswersAreAskedAgainUntilTheyFitAndTheEndOfInputEndsTheWizard) {
    const auto r = wizard("maybe\n"      // asked again
                          "Y\n"          // a proxy
                          "no\n"         // configured by hand
                          "4\n1\n"       // protocol 4 refused
                          "\n127.0.0.1\n" // an empty address refused
                          "65535\n1x\n"  // 65535 refused; "1x" is port 1
                          "\npw\n"       // a password without a user name
                          );             // then the input ends at the next question
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(count(r.output, "Would you like to use a proxy server? [y/N]: "), 3u) << r.output;
    EXPECT_EQ(count(r.output, "Choose proxy protocol(1 - https, 2 - socks4, 3 - socks5): "), 2u);
    EXPECT_EQ(count(r.output, "Enter proxy address: "), 2u);
    EXPECT_EQ(count(r.output, "Enter proxy port (Leave empty for default setting): "), 2u);
    EXPECT_NE(r.output.find("Enter password (Leave empty if password isn't required): \nCheck "
                            "proxy server... Proxy server is unavailable.\n\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.substr(r.output.rfind("Error: ")),
              "Error: the input ended before the setup was complete\n");
    // Nothing was written over the configuration.
    EXPECT_EQ(slurp(home() + "/.config/velbox/config.cfg").find("proxy=\"https"), std::string::npos);
}

// The proxy questions come again after a proxy fails its test; the proxy
// that passes is the one the login goes through and the file keeps.
TEST_F(SetupWizard, AProxyThatFailsItsTestIsAskedForAgain) {
    test::tinyproxy_server proxy("vbuser", "s3cret");
    const std::string port = std::to_string(proxy.port());
    const std::string by_hand = "y\nn\n1\n127.0.0.1\n" + port + "\nvbuser\n";
    const auto r = wizard(by_hand + "wrong\n" + // refused by the proxy
                              by_hand + "s3cret\n" +
                              "\n"    // the default folder
                              "n\n", // no autostart
                          true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "Would you like to use a proxy server? [y/N]: "), 2u) << r.output;
    const std::string checked = "Enter password (Leave empty if password isn't required): \nCheck "
                                "proxy server... ";
    EXPECT_NE(r.output.find(checked + "Proxy server is unavailable.\n\nWould you like"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(checked + "Done\nLog in\n"), std::string::npos) << r.output;
    EXPECT_NE(proxy.log_text().find(std::to_string(service_.port("oauth"))), std::string::npos)
        << proxy.log_text();
    EXPECT_NE(slurp(home() + "/.config/velbox/config.cfg")
                  .find("\nproxy=\"https,127.0.0.1," + port + ",vbuser,s3cret\"\n"),
              std::string::npos)
        << slurp(home() + "/.config/velbox/config.cfg");
    stop_daemon_of(home() + "/Velbox");
}

// An empty port answer keeps the default port, on which the check and the
// login then go.
TEST_F(SetupWizard, AnEmptyPortAnswerKeepsPort3128) {
    if (!test::loopback_port_free(3128))
        GTEST_SKIP() << "something on this machine already listens on 127.0.0.1:3128";
    std::unique_ptr<test::tinyproxy_server> proxy;
    try {
        proxy = std::make_unique<test::tinyproxy_server>("", "", 3128);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no proxy could listen on 127.0.0.1:3128: " << e.what();
    }
    const auto r = wizard("y\nn\n1\n127.0.0.1\n"
                          "\n"   // the port: empty
                          "\n\n" // no user name, no password
                          "\nn\n",
                          true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Check proxy server... Done\nLog in\n"), std::string::npos) << r.output;
    EXPECT_NE(proxy->log_text().find(std::to_string(service_.port("oauth"))), std::string::npos)
        << proxy->log_text();
    EXPECT_NE(slurp(home() + "/.config/velbox/config.cfg")
                  .find("\nproxy=\"https,127.0.0.1,3128\"\n"),
              std::string::npos)
        << slurp(home() + "/.config/velbox/config.cfg");
    stop_daemon_of(home() + "/Velbox");
}

// "auto" is tested with the proxy that discovery finds; "no" is not tested.
TEST_F(SetupWizard, AnAutomaticProxyIsTestedAndNoProxyIsNot) {
    test::tinyproxy_server locked("vbuser", "s3cret");
    const std::string port = std::to_string(locked.port());
    ASSERT_EQ(proxy_in_environment(port), "https,127.0.0.1," + port);
    const auto r = wizard("y\n\n" // automatic: the proxy asks for a login, which it lacks
                          "n\n"    // no proxy
                          "\nn\n",
                          true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "Check proxy server... "), 1u) << r.output;
    EXPECT_NE(r.output.find("Automatically configure proxy server? [Y/n] Check proxy server... "
                            "Using system proxy settings: https://127.0.0.1:" +
                            port + ".Proxy server is unavailable.\n\nWould you like"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Would you like to use a proxy server? [y/N]: Log in\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(slurp(home() + "/.config/velbox/config.cfg").find("\nproxy=\"no\"\n"),
              std::string::npos);
    stop_daemon_of(home() + "/Velbox");
}

} // namespace
} // namespace velbox
