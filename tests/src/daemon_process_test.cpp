// The velbox program as users meet it: real processes with their own HOME
// and TMPDIR, pointed at the local test service.
#include "src/app_settings.h"
#include "src/daemon_client.h"
#include "src/daemon_launch.h"
#include "src/daemon_server.h"
#include "src/system_proxy.h"

#include "daemon_fixture.h"
#include "process_util.h"
#include "support/run_as.h"
#include "support/sanitizers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstring>

#include <filesystem>
#include <regex>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::run_velbox;
using test::slurp;
using test::velbox_process;

class Program : public test::daemon_fixture {
protected:
    std::string out(const std::string& name) const { return root_ + "/" + name + ".out"; }
    // A HOME that nothing has touched yet.
    std::string fresh_home() {
        const std::string h = root_ + "/fresh";
        fs::create_directories(h);
        env("HOME", h);
        return h;
    }
};

TEST_F(Program, VersionPrintsTwoLinesAndCreatesNothing) {
    const std::string home = fresh_home();
    for (const char* flag : {"--version", "-v"}) {
        const auto r = run_velbox({flag}, out("version"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, std::string("Velbox ") + client_version + "\nStorage service: " +
                                service_.url("storage") + "\n");
    }
    EXPECT_TRUE(fs::is_empty(home));
    // The option belongs to the client: in the daemon role it is no reason
    // to print anything but the run's own outcome.
    const auto d = run_velbox({"--no-daemon", "--version"}, out("daemon-version"));
    EXPECT_EQ(d.output.find("Storage service"), std::string::npos) << d.output;
}

TEST_F(Program, HelpIsTheSameByOptionAndCommand) {
    const std::string home = fresh_home();
    const auto a = run_velbox({"--help"}, out("a"));
    const auto b = run_velbox({"-h"}, out("b"));
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.output, b.output);
    EXPECT_TRUE(fs::is_empty(home)); // before any configuration is read
    const auto c = run_velbox({"help"}, out("c"));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.output, a.output);
    EXPECT_EQ(a.output.rfind(std::string("Velbox ") + client_version + "\nUsage:\n", 0), 0u);
    EXPECT_NE(a.output.find("  --proxy=PARAM\n"), std::string::npos);
}

TEST_F(Program, DispatcherErrors) {
    const std::string home = fresh_home();
    const auto none = run_velbox({}, out("none"));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, "Error: command hasn't been specified. Use the --help command to "
                           "access help \nor setup to launch the setup wizard.\n");
    // The per-user folder and the default configuration exist now.
    const std::string config = slurp(home + "/.config/velbox/config.cfg");
    EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 18);
    EXPECT_NE(config.find("\nauth=" + home + "/.config/velbox/passwd\n"), std::string::npos);
    const struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"Start"}, "Error: unknown command 'Start'\n"},
        {{"--bogus"}, "Error: unknown option: '--bogus'\n"},
        {{"--dir"}, "Error: the parameter 'dir' requires a value\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_velbox(c.args, out("case"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.text);
    }
    // An existing configuration file is never rewritten.
    test::spit(home + "/.config/velbox/config.cfg", "");
    run_velbox({}, out("again"));
    EXPECT_EQ(slurp(home + "/.config/velbox/config.cfg"), "");
    // A crash report is made only by a crash.
    EXPECT_FALSE(fs::exists(home + "/.config/velbox/crash.txt"));
}

TEST_F(Program, DaemonRoleServesStopsOnSignalAndRefusesASecond) {
    velbox_process first(daemon_args(), out("first"));
    ASSERT_TRUE(eventually([&] { return answers(); }));
    velbox_process second(daemon_args(), out("second"));
    EXPECT_EQ(second.wait(), 0); // a failed daemon run: told in the log alone
    EXPECT_TRUE(answers());
    const std::string log = slurp(meta("cli.log"));
    EXPECT_NE(log.find("Daemon run error: bind: "), std::string::npos) << log;
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_NE(slurp(meta("cli.log")).find("Do stop by OS signal"), std::string::npos);
    EXPECT_EQ(read_stop_info(sync_dir()).status, 0);
    EXPECT_FALSE(fs::exists(meta("status")));
    EXPECT_FALSE(answers());
}

// A client of the same user that sends a frame nested 8,000 deep loses its
// connection, unanswered and unlogged; the daemon serves on.
TEST_F(Program, ADeeplyNestedFrameEndsOnlyItsConnection) {
    velbox_process daemon(daemon_args(), out("daemon"));
    ASSERT_TRUE(eventually([&] { return answers(); }));
    const int fd = test::raw_connect(daemon_socket_name(sync_dir()));
    ASSERT_GE(fd, 0);
    test::raw_send(fd, test::frame(R"({"method":"work","params":)" + std::string(8000, '[') +
                                   std::string(8000, ']') + "}"));
    EXPECT_TRUE(test::raw_sees_close(fd));
    ::close(fd);
    EXPECT_TRUE(answers());
    EXPECT_EQ(slurp(meta("cli.log")).find("Client connection closed"), std::string::npos);
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

// What the daemon keeps under ".sync" names the user's files: it is the
// user's alone, whatever the umask, and so is its parameter file. Nothing
// crashed, so there is no crash report.
TEST_F(Program, TheDaemonsFilesAreTheUsersAlone) {
    const mode_t umask_before = ::umask(022);
    velbox_process daemon(daemon_args(), out("daemon"));
    ::umask(umask_before);
    ASSERT_TRUE(eventually([&] { return answers(); }));
    ASSERT_TRUE(eventually([&] {
        return fs::exists(meta("~uid")) && fs::exists(meta("status")) &&
               fs::exists(meta("events-time"));
    }));
    EXPECT_EQ(test::mode_of(daemon_params_path(sync_dir())), 0600u);
    EXPECT_EQ(test::mode_of(meta("status")), 0600u);
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_EQ(test::mode_of(meta("")), 0700u);
    for (const char* name : {"cli.log", "~uid", "events-time", "cli_stop_info"})
        EXPECT_EQ(test::mode_of(meta(name)), 0600u) << name;
    EXPECT_FALSE(fs::exists(root_ + "/home/.config/velbox/crash.txt"));
}

// A link planted at the log's name is not followed: the daemon serves with
// its log silent, and the file behind the link stays as it was.
TEST_F(Program, TheLogIsNeverWrittenThroughALink) {
    const std::string victim = root_ + "/victim";
    test::spit(victim, "root:x:0:0:root:/root:/bin/bash\n");
    fs::create_directories(meta(""));
    fs::create_symlink(victim, meta("cli.log"));
    velbox_process daemon(daemon_args(), out("daemon"));
    ASSERT_TRUE(eventually([&] { return answers(); }));
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_EQ(slurp(victim), "root:x:0:0:root:/root:/bin/bash\n");
    EXPECT_TRUE(fs::is_symlink(meta("cli.log")));
}

TEST_F(Program, ADaemonWithoutTokenFailsBeforeItStarts) {
    const auto r = run_velbox({"--no-daemon", "--dir=" + sync_dir(), "--auth=" + root_ + "/none"},
                              out("notoken"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: file with OAuth token hasn't been found.\nUse 'token' command to "
                        "authenticate and create this file\n");
}

TEST_F(Program, AnotherUsersClientIsClosedUnread) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    velbox_process daemon(daemon_args(), out("daemon"));
    ASSERT_TRUE(eventually([&] { return answers(); }));
    const std::string name = daemon_socket_name(sync_dir());
    const int r = test::run_as_nobody([&] {
        const int fd = test::raw_connect(name);
        if (fd < 0)
            return 2;
        test::raw_send(fd, test::frame(R"({"method":"stop","params":null})"));
        bool closed = false;
        const std::string reply = test::raw_read(fd, 1, &closed);
        return reply.empty() && closed ? 0 : 3;
    });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(answers()); // its stop request never reached the daemon
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

TEST_F(Program, ASquatterOnTheSocketNameIsNoDaemonAndBlocksTheStart) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    const std::string name = daemon_socket_name(sync_dir());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        if (!test::become_nobody())
            ::_exit(100);
        const int l = test::raw_listen(name);
        const char c = l >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        while (true) {
            const int peer = ::accept(l, nullptr, nullptr);
            if (peer >= 0)
                test::raw_send(peer, test::frame(R"({"method":"work","result":null})"));
        }
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(answers());
    const auto r = run_velbox(daemon_args(), out("blocked"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(slurp(meta("cli.log")).find("Daemon run error: bind: "), std::string::npos);
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(Program, CrashReportsThenEndsAsTheSignalWould) {
#if defined(VELBOX_TEST_UNDER_TSAN)
    // ThreadSanitizer's runtime takes every signal first and hands it on
    // later; under load a signal sent to the daemon at times ended it before
    // its handler ran. The release and sanitizer builds check the report.
    GTEST_SKIP() << "ThreadSanitizer re-routes the signals this test sends";
#endif
    for (const int sig : {SIGABRT, SIGSEGV}) {
        velbox_process daemon(daemon_args(), out("crash"));
        ASSERT_TRUE(eventually([&] { return answers(); }));
        ::kill(daemon.pid(), sig);
        EXPECT_EQ(daemon.wait(), 128 + sig);
        const std::string report = slurp(root_ + "/home/.config/velbox/crash.txt");
        const std::string first = sig == SIGSEGV
                                      ? "Got signal 11, faulty address is [0-9a-f]+, from 0x[0-9a-f]+ \n"
                                      : "Got signal 6\n";
        EXPECT_TRUE(std::regex_search(
            report, std::regex("\\d{4}-\\d{2}-\\d{2}\\.\\d{2}:\\d{2}:\\d{2}\n" + first +
                               std::regex_replace(client_version, std::regex("\\."), "\\.") +
                               " x64\n\\[bt\\] Execution path:\n\\[bt\\] ")))
            << report;
        EXPECT_NE(daemon.output().find(first.substr(0, 12)), std::string::npos);
        fs::remove(root_ + "/home/.config/velbox/crash.txt");
        // The daemon left its socket behind only in the kernel: it is free again.
        ASSERT_TRUE(eventually([&] { return !answers(); }));
    }
}

// The report file is opened as the daemon starts; the handler only writes
// to it. A folder moved away meanwhile still gets the report, and nothing is
// made at the old place.
TEST_F(Program, TheCrashReportGoesToTheFileOpenedAtTheStart) {
#if defined(VELBOX_TEST_UNDER_TSAN)
    // ThreadSanitizer's runtime takes every signal first and hands it on
    // later; under load a signal sent to the daemon at times ended it before
    // its handler ran. The release and sanitizer builds check the report.
    GTEST_SKIP() << "ThreadSanitizer re-routes the signals this test sends";
#endif
    const std::string folder = root_ + "/home/.config/velbox";
    velbox_process daemon(daemon_args(), out("crash"));
    ASSERT_TRUE(eventually([&] { return answers(); }));
    ASSERT_TRUE(fs::is_directory(folder));
    fs::rename(folder, folder + "-moved");
    ::kill(daemon.pid(), SIGSEGV);
    EXPECT_EQ(daemon.wait(), 128 + SIGSEGV);
    EXPECT_NE(slurp(folder + "-moved/crash.txt").find("Got signal 11, faulty address is "),
              std::string::npos);
    EXPECT_FALSE(fs::exists(folder));
}

// The launch from a client process: here the test itself, which starts the
// built program as the daemon.
class Launch : public Program {
protected:
    void TearDown() override {
        // A daemon that a failed test left running.
        for (const std::string& folder : {sync_dir(), sync_dir() + "/Photos"}) {
            daemon_client c(folder);
            if (c.connect())
                c.request_stop();
        }
        Program::TearDown();
    }
    argument_list start_arguments() {
        return argument_list(test::velbox_binary(), {"start", "extra"});
    }
    std::string capture(const std::function<bool()>& f, bool& result) {
        ::testing::internal::CaptureStdout();
        result = f();
        return ::testing::internal::GetCapturedStdout();
    }
    void stop(const std::string& folder) {
        daemon_client c(folder);
        if (c.connect())
            c.request_stop();
        ASSERT_TRUE(eventually([&] {
            daemon_client d(folder);
            return !d.connect();
        }));
    }
};

TEST_F(Launch, StartsADetachedDaemonOnce) {
    auto args = start_arguments();
    bool started = false;
    daemon_client client(sync_dir());
    EXPECT_EQ(capture([&] { return launch_daemon(args, opts_, client); }, started),
              "Starting daemon process...Done\n");
    EXPECT_TRUE(started);
    EXPECT_EQ(args.arguments(), (std::list<std::string>{"extra"}));
    auto again = start_arguments();
    daemon_client other(sync_dir());
    EXPECT_EQ(capture([&] { return launch_daemon(again, opts_, other); }, started),
              "Daemon is already running.\n");
    EXPECT_FALSE(started);
    EXPECT_EQ(again.count(), 2u); // nothing taken off
    stop(sync_dir());
}

TEST_F(Launch, ADaemonInASubFolderOrAParentRefusesTheStart) {
    fs::create_directories(sync_dir() + "/Photos");
    options sub = opts_;
    sub.set("dir", sync_dir() + "/Photos", true, false);
    auto args = start_arguments();
    bool started = false;
    daemon_client sub_client(sync_dir() + "/Photos");
    capture([&] { return launch_daemon(args, sub, sub_client); }, started);
    ASSERT_TRUE(started);

    auto mine = start_arguments();
    daemon_client client(sync_dir());
    EXPECT_EQ(capture([&] { return launch_daemon(mine, opts_, client); }, started),
              "Daemon is already running in sub directory: Photos\n");
    EXPECT_FALSE(started);
    stop(sync_dir() + "/Photos");

    capture([&] { return launch_daemon(mine, opts_, client); }, started);
    ASSERT_TRUE(started);
    auto below = start_arguments();
    daemon_client below_client(sync_dir() + "/Photos");
    EXPECT_EQ(capture([&] { return launch_daemon(below, sub, below_client); }, started),
              "Daemon is already running in parent directory:" + sync_dir() + "\n");
    stop(sync_dir());
}

TEST_F(Launch, SecretsStayOffTheDaemonsCommandLine) {
    opts_.set("password", "pass-word-42", true, false);
    opts_.set("proxy", "no", true, false);
    auto args = start_arguments();
    bool started = false;
    daemon_client client(sync_dir());
    capture([&] { return launch_daemon(args, opts_, client); }, started);
    ASSERT_TRUE(started);
    bool seen = false;
    for (const auto& p : fs::directory_iterator("/proc")) {
        const std::string cmdline = slurp(p.path().string() + "/cmdline");
        if (cmdline.find("--no-daemon") == std::string::npos ||
            cmdline.find(sync_dir()) == std::string::npos)
            continue;
        seen = true;
        EXPECT_EQ(cmdline.find("pass-word-42"), std::string::npos);
        EXPECT_NE(cmdline.find("--dir=\"" + sync_dir() + "\""), std::string::npos);
    }
    EXPECT_TRUE(seen);
    stop(sync_dir());
}

TEST_F(Launch, SecretOptionsTravelOnThePipe) {
    std::map<std::string, std::string> values = {
        {"dir", "/s"}, {"password", "pw"}, {"proxy", "https,h,1,user,secret"}};
    const auto secrets = take_secret_options(values);
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"dir", "/s"}}));
    EXPECT_EQ(secrets.size(), 2u);
    std::map<std::string, std::string> plain = {{"proxy", "socks5,h,1080"}};
    EXPECT_TRUE(take_secret_options(plain).empty());

    // The daemon role's side: the values come from the named descriptor.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int fd = ::fcntl(fds[0], F_DUPFD, 10);
    ::close(fds[0]);
    const std::string json = R"({"password":"pw","proxy":"https,h,1,user,secret"})";
    ASSERT_EQ(::write(fds[1], json.data(), json.size()), ssize_t(json.size()));
    ::close(fds[1]);
    env(secret_options_variable, std::to_string(fd));
    options opts;
    read_secret_options(opts);
    std::string v;
    EXPECT_TRUE(opts.get("password", v));
    EXPECT_EQ(v, "pw");
    EXPECT_TRUE(opts.get("proxy", v));
    EXPECT_EQ(v, "https,h,1,user,secret");
    EXPECT_EQ(std::getenv(secret_options_variable), nullptr);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed after reading
}

// "proxy" is secret exactly when the proxy parser finds credentials in it:
// both read the fields by the same rule.
TEST(SecretOptions, ProxyIsSecretWhenItsFieldsHoldCredentials) {
    const struct {
        const char* proxy;
        bool secret;
    } cases[] = {
        {"https,h,443,,pw", true},          // empty login, kept as five fields
        {"https,h,1,user,secret", true},
        {"socks5,h,1080", false},
        {"https,,h,443", false},            // the comma run merges: three fields
        {"https,h,443,user,", true},        // empty password, kept as five fields
        {"https,h,443,,", false},           // neither: merged to three
        {"https,h,1,user,secret,x", true},  // malformed, but holds a password
        {"no", false},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> values = {{"dir", "/s"}, {"proxy", c.proxy}};
        const auto secrets = take_secret_options(values);
        EXPECT_EQ(secrets.count("proxy"), c.secret ? 1u : 0u) << c.proxy;
        EXPECT_EQ(values.count("proxy"), c.secret ? 0u : 1u) << c.proxy;
        EXPECT_EQ(values.count("dir"), 1u);
        std::string scheme, host, login, password;
        std::uint16_t port = 0;
        bool credentials = false;
        try {
            parse_proxy_setting(c.proxy, scheme, host, port, credentials, login, password);
            EXPECT_EQ(credentials, c.secret) << c.proxy;
        } catch (const std::runtime_error&) {
            // A malformed text: the daemon refuses it, wherever it came from.
        }
    }
}

// The process id of the daemon that listens on the folder's name.
pid_t daemon_pid(const std::string& folder) {
    const std::string name = daemon_socket_name(folder);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() > sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known =
        fd >= 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                  socklen_t(offsetof(sockaddr_un, sun_path) + name.size())) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (fd >= 0)
        ::close(fd);
    return known ? peer.pid : -1;
}

TEST_F(Launch, TheDaemonsStandardDescriptorsAreTheNullDevice) {
    auto args = start_arguments();
    bool started = false;
    daemon_client client(sync_dir());
    capture([&] { return launch_daemon(args, opts_, client); }, started);
    ASSERT_TRUE(started);
    const pid_t pid = daemon_pid(sync_dir());
    ASSERT_GT(pid, 0);
    ASSERT_NE(pid, ::getpid());
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        const auto target =
            fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(target.string(), "/dev/null") << fd << " " << ec.message();
    }
    stop(sync_dir());
}

TEST_F(Launch, AFailedExecEndsTheChildWith127) {
    std::string program = root_ + "/no-such-program";
    std::vector<char*> argv = {program.data(), nullptr};
    const pid_t pid = fork_and_exec(program, argv, {});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

// A program named without a folder is the one the search path finds.
TEST_F(Launch, AProgramNameIsLookedUpOnTheSearchPath) {
    const std::string bin = fs::path(test::velbox_binary()).parent_path().string();
    env("PATH", bin + ":" + std::getenv("PATH"));
    argument_list args("velbox", {"start"});
    bool started = false;
    daemon_client client(sync_dir());
    EXPECT_EQ(capture([&] { return launch_daemon(args, opts_, client); }, started),
              "Starting daemon process...Done\n");
    EXPECT_TRUE(started);
    EXPECT_TRUE(answers());
    stop(sync_dir());
}

// The owner file of a folder below or above names another account: the
// start is refused before anything runs.
TEST_F(Launch, AFolderOfAnotherAccountNearbyRefusesTheStart) {
    fs::create_directories(sync_dir() + "/Photos");
    const std::string photos = fs::canonical(sync_dir() + "/Photos").string();
    const struct {
        std::string owner_file;
        std::string message;
    } cases[] = {
        {sync_dir() + "/Photos/.sync/~uid",
         "subdirectory path is being used by another user: " + photos},
        {root_ + "/.sync/~uid", "parent directory path is being used by another user: " + root_},
    };
    for (const auto& c : cases) {
        test::spit(c.owner_file, "uid-of-someone-else");
        auto args = start_arguments();
        daemon_client client(sync_dir());
        ::testing::internal::CaptureStdout();
        try {
            launch_daemon(args, opts_, client);
            ADD_FAILURE() << c.owner_file;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(args.count(), 2u);
        EXPECT_FALSE(answers());
        // The account's own uid there lets the next case reach its folder.
        test::spit(c.owner_file, service_.account().uid);
    }
    auto args = start_arguments();
    bool started = false;
    daemon_client client(sync_dir());
    capture([&] { return launch_daemon(args, opts_, client); }, started);
    EXPECT_TRUE(started);
    stop(sync_dir());
}

TEST_F(Launch, WithoutAReadableTokenNothingStarts) {
    test::spit(token_path(), ""); // no line to read
    auto args = start_arguments();
    daemon_client client(sync_dir());
    try {
        launch_daemon(args, opts_, client);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to read OAuth token from file '" + token_path() + "'");
    }
    EXPECT_EQ(args.count(), 2u);
}

} // namespace
} // namespace velbox
