// The daemon in the test's own process: its run on a thread of the test,
// with a real core against the test service, and real clients on its socket.
// Where a case needs the core's view at a moment of its own choosing (a
// status, a user-information answer, a quota, a completed item, a refused
// connection test, the core's stop), it hands that event to the daemon's
// receiver operation directly, as the core's event thread would.
#include "src/daemon_server.h"

#include "core/core/index/recent_items.h"

#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/daemon_client.h"
#include "src/text_utils.h"

#include "daemon_fixture.h"
#include "process_util.h"
#include "support/run_as.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::slurp;
using test::spit;

// A UTC clock that the test sets; read from the daemon's threads too.
class test_clock {
public:
    explicit test_clock(const char* start) : now_(boost::posix_time::time_from_string(start)) {}
    boost::posix_time::ptime operator()() {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    void advance(long seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += boost::posix_time::seconds(seconds);
    }

private:
    std::mutex mutex_;
    boost::posix_time::ptime now_;
};

// A folder in which nothing can be made, renamed or removed, not even by
// root, while the object lives: writes into it fail for real.
class frozen_folder {
public:
    explicit frozen_folder(std::string path) : path_(std::move(path)) { frozen_ = set(true); }
    ~frozen_folder() { thaw(); }
    bool frozen() const { return frozen_; }
    void thaw() {
        if (frozen_)
            frozen_ = !set(false);
    }

private:
    bool set(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::string path_;
    bool frozen_ = false;
};

class Daemon : public test::daemon_fixture {
protected:
    void TearDown() override {
        if (server_)
            stop_daemon();
        daemon_fixture::TearDown();
    }
    // Starts the daemon on its own thread and waits until it answers.
    void start_daemon(std::function<void(options&)> adjust = {}) {
        if (adjust)
            adjust(opts_);
        settings_ = std::make_unique<core_settings>(opts_);
        daemon_log_path = meta("cli.log");
        log_ = daemon_log::instance();
        server_ = std::make_unique<daemon_server>(log_);
        run_ = std::async(std::launch::async, [this] {
            try {
                server_->run(*settings_);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string();
        });
        ASSERT_TRUE(eventually([&] {
            daemon_client c(sync_dir());
            return c.connect() && c.ping();
        }));
        // The first listing's answer starts synchronisation; once the core
        // is idle, only the test's own status events change the daemon's
        // view of it.
        ASSERT_TRUE(eventually(
            [&] { return log_text().find("Core set status: index") != std::string::npos; }));
        ASSERT_TRUE(eventually(
            [&] { return log_text().find("Core set status: idle") != std::string::npos; }));
    }
    // The status file's text while this daemon's core is idle.
    static std::string idle_status() { return std::to_string(::getpid()) + "\nidle"; }
    // How many clients wait on the daemon's strand, for a sync or a publish.
    std::size_t waiters(std::size_t (daemon_server::*count)() const) {
        std::size_t n = 0;
        server_->run_on_strand([&] { n = (server_.get()->*count)(); });
        return n;
    }
    // Waits for the run to end; its error text.
    std::string wait_run() {
        EXPECT_EQ(run_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return run_.get();
    }
    void stop_daemon() {
        if (!server_->stopped())
            server_->request_stop("", 0);
        wait_run();
        server_.reset();
        log_.reset();
    }
    std::string log_text() { return slurp(meta("cli.log")); }
    std::string status_of(daemon_client& c) {
        std::string out;
        EXPECT_TRUE(c.request_status(out));
        return out;
    }
    core_facade* facade() { return &server_->wrapper().facade(); }

    std::unique_ptr<core_settings> settings_;
    boost::shared_ptr<daemon_log> log_;
    std::unique_ptr<daemon_server> server_;
    std::future<std::string> run_;
};

TEST_F(Daemon, StartsAnswersAndStopsOnTheClientsRequest) {
    start_daemon();
    // The parameter file holds the options' fingerprint, in a private folder.
    const std::string temp = daemon_temp_dir(sync_dir());
    EXPECT_TRUE(is_private_directory(temp));
    EXPECT_TRUE(settings_->matches_daemon_params());
    {
        daemon_client c(sync_dir());
        ASSERT_TRUE(c.connect());
        EXPECT_TRUE(c.ping());
        bool read_only = true, overwrite = true;
        c.request_sync_options(read_only, overwrite);
        EXPECT_FALSE(read_only);
        EXPECT_FALSE(overwrite);
        EXPECT_TRUE(c.request_stop());
    }
    EXPECT_EQ(wait_run(), "");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_NE(log_text().find("Daemon stop by client"), std::string::npos);
    const stop_info info = read_stop_info(sync_dir());
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.status, 0);
    EXPECT_LE((boost::posix_time::second_clock::universal_time() - info.time).total_seconds(), 60);
    // After the stop nobody is accepted.
    daemon_client late(sync_dir());
    EXPECT_FALSE(late.connect());
    server_.reset();
}

// A daemon started as soon as the last one has let its socket go shares the
// temporary folder with the ending one, which must leave the new daemon's
// parameter file there: without it no command of the same options finds
// the new daemon as its own.
TEST_F(Daemon, ADaemonStartedWhileTheLastOneEndsKeepsItsParameterFile) {
    start_daemon();
    auto first = std::move(server_);
    auto first_run = std::move(run_);
    {
        daemon_client c(sync_dir());
        ASSERT_TRUE(c.connect());
        EXPECT_TRUE(c.request_stop());
    }
    ASSERT_TRUE(eventually([&] {
        daemon_client c(sync_dir());
        return !c.connect();
    }));
    start_daemon();
    ASSERT_EQ(first_run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first_run.get(), "");
    first.reset();
    EXPECT_TRUE(settings_->matches_daemon_params());
}

TEST_F(Daemon, ASecondDaemonOfTheFolderFailsAtBind) {
    start_daemon();
    daemon_server second(daemon_log::instance());
    try {
        second.run(*settings_);
        FAIL() << "the second daemon ran";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind: ", 0), 0u) << e.what();
    }
    daemon_client c(sync_dir());
    EXPECT_TRUE(c.connect() && c.ping());
}

TEST_F(Daemon, AnotherUsersTemporaryFolderFailsTheRun) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a folder of another user";
    const std::string temp = daemon_temp_dir(sync_dir());
    ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
    ASSERT_EQ(::chown(temp.c_str(), test::nobody, test::nobody), 0);
    const core_settings settings(opts_);
    daemon_log_path = meta("cli.log");
    daemon_server server(daemon_log::instance());
    EXPECT_THROW(server.run(settings), std::runtime_error);
    struct stat st {};
    ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test::nobody); // left as it was
}

TEST_F(Daemon, ALinkAtTheTemporaryFolderFailsTheRun) {
    const std::string temp = daemon_temp_dir(sync_dir());
    fs::create_directory(root_ + "/elsewhere");
    fs::create_directory_symlink(root_ + "/elsewhere", temp);
    const core_settings settings(opts_);
    daemon_log_path = meta("cli.log");
    {
        daemon_server server(daemon_log::instance());
        EXPECT_THROW(server.run(settings), std::runtime_error);
        EXPECT_FALSE(server.stopped());
    }
    EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
    EXPECT_TRUE(fs::is_symlink(temp));
    // Destroying the daemon whose run failed records no stop: the stop it
    // posts never runs.
    EXPECT_FALSE(fs::exists(cli_stop_info_path(sync_dir())));
}

// The parameter file counts only inside the user's own closed folder: in
// any other, someone else could have written the fingerprint.
TEST_F(Daemon, ParamsAreTrustedOnlyFromAPrivateFolder) {
    const core_settings settings(opts_);
    const std::string temp = daemon_temp_dir(sync_dir());
    const std::string elsewhere = root_ + "/elsewhere";
    const struct {
        const char* name;
        mode_t mode;
        bool foreign;
        bool link;
        bool trusted;
    } cases[] = {
        {"private", 0700, false, false, true},
        {"open to others", 0755, false, false, false},
        {"open to the group", 0750, false, false, false},
        {"another user's", 0700, true, false, false},
        {"a link to a private folder", 0700, false, true, false},
    };
    for (const auto& c : cases) {
        if (c.foreign && ::geteuid() != 0)
            continue; // only root can hand a folder to another user
        fs::remove_all(temp);
        fs::remove_all(elsewhere);
        const std::string real = c.link ? elsewhere : temp;
        ASSERT_EQ(::mkdir(real.c_str(), 0700), 0) << c.name;
        if (c.link)
            fs::create_directory_symlink(elsewhere, temp);
        std::string written;
        options_fingerprint(settings.overwrite, settings.read_only, settings.sync_dir,
                            settings.token, written);
        spit(real + "/params", written);
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(::chown(real.c_str(), test::nobody, test::nobody), 0);
        }
        EXPECT_EQ(settings.matches_daemon_params(), c.trusted) << c.name;
    }
}

// The folder is checked again before it is removed: one swapped for a link
// or for another user's folder during the run is left alone, and so is
// everything it leads to.
TEST_F(Daemon, AFolderSwappedDuringTheRunIsNotRemoved) {
    enum class swap_kind { none, link, foreign };
    const struct {
        const char* name;
        swap_kind how;
    } cases[] = {
        {"unchanged", swap_kind::none},
        {"link", swap_kind::link},
        {"foreign", swap_kind::foreign},
    };
    int round = 0;
    for (const auto& c : cases) {
        if (c.how == swap_kind::foreign && ::geteuid() != 0)
            continue; // only root can hand a folder to another user
        start_daemon();
        const std::string temp = daemon_temp_dir(sync_dir());
        const std::string outside = root_ + "/outside-" + std::to_string(++round);
        fs::create_directory(outside);
        spit(outside + "/keep", "x");
        if (c.how != swap_kind::none) {
            fs::rename(temp, root_ + "/moved-" + std::to_string(round));
            if (c.how == swap_kind::link) {
                fs::create_directory_symlink(outside, temp);
            } else {
                ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
                spit(temp + "/keep", "x");
                ASSERT_EQ(::chown((temp + "/keep").c_str(), test::nobody, test::nobody), 0);
                ASSERT_EQ(::chown(temp.c_str(), test::nobody, test::nobody), 0);
            }
        }
        stop_daemon();
        struct stat st {};
        EXPECT_EQ(::lstat(temp.c_str(), &st) == 0, c.how != swap_kind::none) << c.name;
        EXPECT_EQ(slurp(outside + "/keep"), "x") << c.name;
        if (c.how == swap_kind::foreign) {
            EXPECT_EQ(st.st_uid, test::nobody);
            EXPECT_EQ(slurp(temp + "/keep"), "x");
        }
        fs::remove_all(temp);
    }
}

// The client reaches the daemon by its abstract name only: a socket file
// planted at the same path is never connected to.
TEST_F(Daemon, TheSocketsPathIsTriedOnlyAfterTheAbstractName) {
    const std::string path = daemon_socket_path(sync_dir());
    // A listener of this user at the socket's path.
    auto plant = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        return fd;
    };
    auto nothing_came = [](int planted) {
        const int fd = ::accept(planted, nullptr, nullptr);
        if (fd >= 0)
            ::close(fd);
        return fd < 0 && errno == EAGAIN;
    };
    // With the daemon running, the client talks to the daemon.
    start_daemon();
    int planted = plant();
    {
        daemon_client c(sync_dir());
        EXPECT_TRUE(c.connect() && c.ping());
    }
    EXPECT_TRUE(nothing_came(planted));
    ::close(planted);
    stop_daemon();

    // No daemon on the abstract name: the client reaches the path's socket.
    const std::string temp = daemon_temp_dir(sync_dir());
    if (!fs::exists(temp))
        ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
    fs::remove(path);
    planted = plant();
    {
        daemon_client c(sync_dir());
        EXPECT_TRUE(c.connect());
        int fd = -1;
        EXPECT_TRUE(eventually([&] { return (fd = ::accept(planted, nullptr, nullptr)) >= 0; }));
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_TRUE(nothing_came(planted));
    ::close(planted);
}

// The core stopping by itself, not for a restart, ends the daemon with an
// empty reason and status 0, recorded.
TEST_F(Daemon, TheCoreStoppingOutsideARestartStopsTheDaemon) {
    start_daemon();
    ASSERT_FALSE(fs::exists(cli_stop_info_path(sync_dir())));
    ASSERT_FALSE(server_->wrapper().is_restarting());
    server_->on_stopped(facade());
    EXPECT_EQ(wait_run(), "");
    server_.reset();
    ASSERT_TRUE(fs::exists(cli_stop_info_path(sync_dir())));
    EXPECT_EQ(read_stop_info(sync_dir()).status, 0);
}

TEST_F(Daemon, ATemporaryDaemonStopsWhenItsLastClientLeaves) {
    opts_.set("temporary", "", true, false);
    settings_ = std::make_unique<core_settings>(opts_);
    daemon_log_path = meta("cli.log");
    log_ = daemon_log::instance();
    server_ = std::make_unique<daemon_server>(log_);
    run_ = std::async(std::launch::async, [this] {
        server_->run(*settings_);
        return std::string();
    });
    {
        // Its first client: until one came, the daemon keeps running.
        daemon_client a(sync_dir());
        ASSERT_TRUE(eventually([&] { return a.connect(); }));
        EXPECT_TRUE(a.ping());
        daemon_client b(sync_dir());
        ASSERT_TRUE(b.connect() && b.ping());
    }
    EXPECT_EQ(wait_run(), "");
    EXPECT_NE(log_text().find("No clients on temprary daemon, stop daemon"), std::string::npos);
    server_.reset();
}

TEST_F(Daemon, ExcludeFoldersAreCheckedAndAppliedOnce) {
    start_daemon([&](options& o) {
        o.set("exclude-dirs", " a , /outside/x," + sync_dir() + "/inside," + sync_dir() + ",a,,b/./c",
              true, false);
    });
    // The listing of the top answers and the folders are applied.
    ASSERT_TRUE(eventually([&] { return log_text().find("Exclude dir: inside") != std::string::npos; }));
    const std::string text = log_text();
    for (const std::string& line :
         {std::string("Exclude dir: a\n"), std::string("Exclude dir: b/c\n"),
          std::string("Exclude dir: inside\n"), std::string("Wrong exclude dir: /outside/x\n"),
          "Wrong exclude dir: " + sync_dir() + "\n"}) {
        const auto first = text.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line;
    }
}

TEST_F(Daemon, OsSignalStopsTheDaemon) {
    start_daemon();
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(wait_run(), "");
    EXPECT_NE(log_text().find("Do stop by OS signal"), std::string::npos);
    server_.reset();

    // A signal between the construction and the run is caught too (it would
    // otherwise end this process) and stops the run once it serves.
    const auto signal_lines = [&] {
        const std::string text = log_text(), line = "Do stop by OS signal";
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    ASSERT_EQ(signal_lines(), 1u);
    fs::remove(meta("cli_stop_info"));
    settings_ = std::make_unique<core_settings>(opts_);
    server_ = std::make_unique<daemon_server>(log_);
    ::kill(::getpid(), SIGTERM);
    run_ = std::async(std::launch::async, [this] {
        server_->run(*settings_);
        return std::string();
    });
    EXPECT_EQ(wait_run(), "");
    EXPECT_EQ(signal_lines(), 2u);
    EXPECT_TRUE(fs::exists(meta("cli_stop_info")));
    server_.reset();
    // The daemon is gone: SIGTERM no longer does anything.
    ::kill(::getpid(), SIGTERM);
    signal(SIGTERM, SIG_DFL);
}

TEST_F(Daemon, SyncAnswersDoneOnlyAfterADoneStatus) {
    start_daemon();
    daemon_client c(sync_dir());
    ASSERT_TRUE(c.connect());
    server_->on_core_status(facade(), 3); // busy
    auto sync = std::async(std::launch::async, [&] { return c.request_sync(); });
    EXPECT_EQ(sync.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    server_->on_core_status(facade(), 1); // idle
    EXPECT_TRUE(sync.get());
    EXPECT_NE(log_text().find("Core set status: busy"), std::string::npos);
    EXPECT_EQ(slurp(meta("status")), idle_status());
}

TEST_F(Daemon, ASyncThatTheDaemonLeavesUnfinishedFails) {
    start_daemon();
    server_->on_core_status(facade(), 3); // busy: a sync waits for the work's end
    test::velbox_process sync(
        {"sync", "--dir=" + sync_dir(), "--auth=" + token_path(), "--proxy=no"},
        root_ + "/sync.out");
    ASSERT_TRUE(eventually([&] { return waiters(&daemon_server::sync_waiter_count) == 1; }));
    server_->request_stop("", 0);
    EXPECT_EQ(wait_run(), "");
    EXPECT_EQ(sync.wait(), 1);
    EXPECT_EQ(sync.output(), "Error: sync failed\n");
    server_.reset();
}

TEST_F(Daemon, PublishesWaitForTheCoreAndRefusedPathsAnswerAtOnce) {
    service_.put_file("a.txt", "to share\n");
    start_daemon();
    // The core's own idle, not only the file: a status the core sets after
    // the pause below would let the publish go on at once.
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(sync_dir() + "/a.txt") && slurp(meta("status")) == idle_status(); }));
    server_->on_core_status(facade(), 0); // paused: shares wait
    daemon_client c(sync_dir());
    ASSERT_TRUE(c.connect());
    std::string answer;
    auto publish =
        std::async(std::launch::async, [&] { c.request_publish(sync_dir() + "/a.txt", answer); });
    EXPECT_EQ(publish.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // A path below the metadata folder is the core's to judge: it waits too.
    daemon_client m(sync_dir());
    ASSERT_TRUE(m.connect());
    std::string meta_answer;
    auto meta_publish = std::async(std::launch::async, [&] {
        m.request_publish(sync_dir() + "/.sync/cli_stop_info", meta_answer);
    });
    ASSERT_TRUE(
        eventually([&] { return waiters(&daemon_server::publish_waiter_count) == 2; }));
    server_->on_core_status(facade(), 1);
    publish.get();
    // The service's public link of the file.
    EXPECT_EQ(answer.rfind(service_.url("storage", "/d/"), 0), 0u) << answer;
    // The service has no such file: no link.
    meta_publish.get();
    EXPECT_EQ(meta_answer.rfind(service_.url("storage", "/d/"), 0), std::string::npos)
        << meta_answer;

    for (const std::string& refused :
         {std::string("/elsewhere/a.txt"), sync_dir(),
          sync_dir() + "/a/../../x", sync_dir() + "//a", std::string("a/./b"), std::string(""),
          std::string("x\0y", 3)}) {
        daemon_client d(sync_dir());
        ASSERT_TRUE(d.connect());
        std::string text;
        d.request_publish(refused, text);
        EXPECT_EQ(text, "access denied") << refused;
        d.request_unpublish(refused, text);
        EXPECT_EQ(text, "error denied") << refused;
    }
}

TEST_F(Daemon, ALaterPublishOfTheSamePathReplacesTheWaiter) {
    service_.put_file("doc", "to share\n");
    start_daemon();
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(sync_dir() + "/doc") && slurp(meta("status")) == idle_status(); }));
    server_->on_core_status(facade(), 2); // index: shares wait
    daemon_client first(sync_dir()), second(sync_dir());
    ASSERT_TRUE(first.connect() && second.connect());
    std::string a, b;
    auto one = std::async(std::launch::async, [&] { first.request_publish("doc", a); });
    ASSERT_TRUE(
        eventually([&] { return waiters(&daemon_server::publish_waiter_count) == 1; }));
    auto two = std::async(std::launch::async, [&] { second.request_publish("doc", b); });
    // The replaced waiter's client is let go at once.
    EXPECT_EQ(one.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(a, "unknown error");
    server_->on_core_status(facade(), 1);
    two.get();
    EXPECT_EQ(b.rfind(service_.url("storage", "/d/"), 0), 0u) << b;
}

TEST_F(Daemon, StatusTextFollowsNetworkQuotaAndErrors) {
    // The daemon asks for the user information once, at its start: the
    // answers injected below are not overtaken by the loop's own.
    app_settings once = settings();
    once.userinfo_period = boost::posix_time::hours(1);
    set_settings(once);
    start_daemon();
    ASSERT_TRUE(eventually([&] { return slurp(meta("~uid")) == "1001"; }));
    daemon_client c(sync_dir());
    ASSERT_TRUE(c.connect());
    std::string text = status_of(c);
    EXPECT_NE(text.find("Path to Velbox directory: '" + sync_dir() + "'\n"), std::string::npos);
    // The idle core asked for the quota: the service's figures are shown.
    ASSERT_TRUE(eventually([&] { return status_of(c).find("\tTotal: ") != std::string::npos; }));
    EXPECT_EQ(status_of(c).find("The quota has not been received yet"), std::string::npos);
    EXPECT_NE(text.find("Last synchronized items:\n\tNone.\n"), std::string::npos);
    EXPECT_EQ(text.find("Sync progress"), std::string::npos);

    // A late answer of the core's own (a listing of the root carries the
    // quota too) may still replace the figures given here: they are given
    // again until the status shows them.
    EXPECT_TRUE(eventually([&] {
        server_->on_quota(facade(), 1024, 2048, 10, 0, 0, false, 0);
        text = status_of(c);
        return text.find("\tTotal: 3 KB\n\tUsed: 1024 B\n\tAvailable: 2 KB\n\tMax file size: 10 B\n"
                         "\tTrash size: 0 B\n\nLast synchronized items:") != std::string::npos;
    })) << text;

    // No usable network: the core's state is not shown.
    userinfo_record none;
    server_->on_userinfo(facade(), 7, none, 1);
    ASSERT_TRUE(eventually([&] {
        return status_of(c).find("Synchronization core status: no internet access\n") !=
               std::string::npos;
    }));
    server_->on_userinfo(facade(), 7, none, 1);
    userinfo_record ok;
    ok.uid = "4242";
    server_->on_userinfo(facade(), 0, ok, 1);
    ASSERT_TRUE(eventually([&] {
        return status_of(c).find("no internet access") == std::string::npos;
    }));
    EXPECT_EQ(slurp(meta("~uid")), "4242");
}

TEST_F(Daemon, FailedWritesKeepTheOldFilesAndTheDaemonGoesOn) {
    start_daemon();
    const std::string status = meta("status"), owner = meta("~uid"), events = meta("events-time"),
                      record = meta("cli_stop_info");
    server_->on_core_status(facade(), 1);
    ASSERT_TRUE(eventually([&] { return fs::exists(events) && fs::exists(owner); }));
    spit(events, "20000101T000000"); // over a day old: the check renews it
    spit(record, "old record");
    frozen_folder frozen(sync_dir() + "/.sync");
    if (!frozen.frozen())
        GTEST_SKIP() << "the file system cannot make a folder immutable here";
    const std::string status_before = slurp(status);
    const std::string owner_before = slurp(owner);
    ASSERT_EQ(status_before, idle_status());

    server_->on_core_status(facade(), 3);
    userinfo_record other;
    other.uid = "4242-other";
    server_->on_userinfo(facade(), 0, other, 1);
    server_->run_on_strand([&] { server_->check_events_time(); });
    // The daemon still answers, and logs nothing of the failures.
    EXPECT_TRUE(answers());
    server_->request_stop("", 4);
    EXPECT_EQ(wait_run(), "");
    EXPECT_EQ(log_text().find("Failed to write file"), std::string::npos);
    EXPECT_EQ(slurp(status), status_before);
    EXPECT_EQ(slurp(owner), owner_before);
    EXPECT_EQ(slurp(events), "20000101T000000");
    EXPECT_EQ(slurp(record), "old record");
    frozen.thaw(); // before the daemon goes and removes its status file
    server_.reset();
}

TEST_F(Daemon, AParamsFileThatCannotBeWrittenStays) {
    const std::string temp = daemon_temp_dir(sync_dir());
    fs::create_directory(temp);
    fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace);
    spit(temp + "/params", "old fingerprint");
    frozen_folder frozen(temp);
    if (!frozen.frozen())
        GTEST_SKIP() << "the file system cannot make a folder immutable here";
    start_daemon();
    EXPECT_EQ(slurp(temp + "/params"), "old fingerprint");
    EXPECT_EQ(log_text().find("Failed to write file"), std::string::npos);
    frozen.thaw(); // the stop removes the folder
}

TEST_F(Daemon, AccountOutcomesStopWithTheirRecordedStatus) {
    const struct {
        int result;
        const char* client_status;
        int stop_status;
        const char* message;
    } cases[] = {
        {1, "", 1, "Login error"},
        {0, "disabled", 2, "The current version of Velbox is not supported. Please update."},
        {0, "banned", 3, "Your account has been blocked. Details at: "},
        {0, "Banned", 4, "Connection error"},
        {5, "", 4, "Connection error"},
        {4, "", 3, "Your account has been blocked. Details at: "},
    };
    for (const auto& c : cases) {
        start_daemon();
        userinfo_record r;
        r.uid = "1";
        r.client_status = c.client_status;
        server_->on_userinfo(facade(), c.result, r, 1);
        EXPECT_EQ(wait_run(), "");
        server_.reset();
        std::string message;
        boost::posix_time::ptime when;
        stop_info_message(sync_dir(), message, when);
        EXPECT_EQ(read_stop_info(sync_dir()).status, c.stop_status) << c.client_status;
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
}

TEST_F(Daemon, RefusedAuthorisationInTheConnectionTestStopsWithLoginError) {
    start_daemon();
    server_->on_test_unauthorized(facade());
    EXPECT_EQ(wait_run(), "");
    server_.reset();
    EXPECT_EQ(read_stop_info(sync_dir()).status, 1);
    EXPECT_NE(log_text().find("Authorization error when checking the connection to the server"),
              std::string::npos);
}

TEST_F(Daemon, TwoStopRequestsRecordTheFirstStatusOnce) {
    start_daemon();
    server_->request_stop("first", 4);
    server_->request_stop("second", 1);
    EXPECT_EQ(wait_run(), "");
    server_.reset();
    EXPECT_EQ(read_stop_info(sync_dir()).status, 4);
}

TEST_F(Daemon, EventsTimePacesTheActivityReport) {
    start_daemon();
    const std::string file = meta("events-time");
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    auto clock = std::make_shared<test_clock>("2026-03-01 12:00:00");
    server_->set_clock([clock] { return (*clock)(); });
    const struct {
        const char* stored;
        const char* after;
    } cases[] = {
        {"20260301T110000", "20260301T110000"}, // recent: kept
        {"20260227T115959", "20260301T120000"}, // over a day: reported and renewed
        {"garbage", "garbage"},                  // unreadable: left, no report
        {"20270101T000000", "20270101T000000"}, // in the future: not over a day
        {"20260228", "20260301T120000"},         // no time of day: midnight, over a day
    };
    for (const auto& c : cases) {
        spit(file, c.stored);
        server_->run_on_strand([&] { server_->check_events_time(); });
        EXPECT_EQ(slurp(file), c.after) << c.stored;
    }
}

TEST_F(Daemon, BusyTimeOverrunNeedsMoreThan7199Seconds) {
    start_daemon();
    auto clock = std::make_shared<test_clock>("2026-03-01 12:00:00");
    server_->set_clock([clock] { return (*clock)(); });
    // The seconds that the daemon's own first sync was busy go first: on a
    // loaded machine they add up to a second or more.
    server_->take_busy_overrun();
    server_->start_busy_clock();
    clock->advance(7199);
    EXPECT_FALSE(server_->take_busy_overrun());
    clock->advance(7200);
    EXPECT_TRUE(server_->take_busy_overrun());
    server_->stop_busy_clock();
    EXPECT_FALSE(server_->take_busy_overrun());
    server_->start_error_clock();
    clock->advance(3600);
    server_->stop_error_clock();
    server_->start_error_clock();
    clock->advance(3601);
    EXPECT_TRUE(server_->take_error_overrun());
    server_->set_clock([] { return boost::posix_time::second_clock::universal_time(); });
}

TEST_F(Daemon, LastItemsFollowLinksAndSkipDanglingOnes) {
    // The core's own list of recent items, as an earlier run left it.
    fs::create_directories(sync_dir() + "/.sync");
    fs::create_directories(root_ + "/elsewhere");
    spit(sync_dir() + "/plain", "text\n");
    fs::create_directory_symlink(root_ + "/elsewhere", sync_dir() + "/to_folder");
    fs::create_symlink(root_ + "/nothing", sync_dir() + "/dangling");
    core::recent_item_list recent;
    const auto now = boost::posix_time::microsec_clock::universal_time();
    for (const char* name : {"plain", "to_folder", "dangling"})
        recent.emplace_back(util::path(name), util::path(sync_dir() + "/" + name), false, now, "");
    core::recent_item_list::write(recent, util::path(sync_dir() + "/.sync"));
    start_daemon();
    daemon_client c(sync_dir());
    ASSERT_TRUE(c.connect());
    const std::string text = status_of(c);
    EXPECT_NE(text.find("\tfile: 'plain'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tdirectory: 'to_folder'\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dangling"), std::string::npos) << text;
}

TEST_F(Daemon, CompletedItemsKeepTheLastTen) {
    start_daemon();
    for (int i = 0; i < 12; ++i)
        server_->on_item_completed(facade(), typed_path{"f" + std::to_string(i), false}, "");
    server_->on_item_completed(facade(), typed_path{"f5", true}, "");
    const auto items = server_->completed_items();
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items.front().first, "f2");
    EXPECT_EQ(items.back(), std::make_pair(std::string("f5"), true));
}

// The activity codes of the click counter's reports since the start, each
// with its count summed over the reports.
std::map<std::string, long> reported_codes(test::test_service& service) {
    std::map<std::string, long> out;
    for (const auto& r : service.requests()) {
        if (r["origin"].asString() != "click")
            continue;
        std::istringstream parts(r["target"].asString());
        for (std::string part; std::getline(parts, part, '/');) {
            const auto eq = part.find('=');
            if (eq == std::string::npos || eq == 0)
                continue;
            const std::string code = part.substr(0, eq), count = part.substr(eq + 1);
            if (code.find_first_not_of("0123456789") == std::string::npos &&
                !count.empty() && count.find_first_not_of("0123456789") == std::string::npos)
                out[code] += std::stol(count);
        }
    }
    return out;
}

TEST_F(Daemon, ActivityCodesGoOutWithThePeriodicReport) {
    start_daemon();
    {
        daemon_client c(sync_dir());
        ASSERT_TRUE(c.connect());
        status_of(c);
    }
    // An events-time over a day old: the periodic report goes out with
    // what was counted since the start.
    const std::string file = meta("events-time");
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    spit(file, "20000101T000000");
    server_->run_on_strand([&] { server_->check_events_time(); });
    std::map<std::string, long> codes;
    ASSERT_TRUE(eventually(
        [&] {
            codes = reported_codes(service_);
            return codes.count("0") != 0;
        }));
    // 25 the start, 6 the status request, 0 the report itself.
    const std::map<std::string, long> expected = {{"0", 1}, {"6", 1}, {"25", 1}};
    for (const auto& [code, count] : expected)
        EXPECT_EQ(codes[code], count) << code;
    // Each launch tag of the options (dir 8, auth 9, proxy 12) is counted at
    // the start; the report's own count of them follows its send and may
    // wait for the next report.
    for (const char* tag : {"8", "9", "12"})
        EXPECT_GE(codes[tag], 1) << tag;
}

TEST_F(Daemon, UserInformationIsAskedAgainAfterEachAnswerAndSetsTheNetworkState) {
    // The fixture's period between an answer and the next request is short.
    start_daemon();
    const auto userinfo_requests = [&] {
        std::size_t n = 0;
        for (const auto& r : service_.requests())
            n += r["path"].asString() == "/" && r["query"].asString().rfind("userinfo", 0) == 0;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return userinfo_requests() >= 3; }));
    daemon_client c(sync_dir());
    ASSERT_TRUE(c.connect());
    // The service fails the account's requests: the network counts as
    // unusable, once, and the core says so.
    Json::Value fail;
    fail["method"] = "GET";
    fail["path"] = "/";
    fail["origin"] = "storage";
    fail["repeat"] = true;
    fail["reply"]["status"] = 500;
    service_.script(fail);
    ASSERT_TRUE(eventually([&] {
        return status_of(c).find("no internet access") != std::string::npos;
    }));
    const std::size_t before = userinfo_requests();
    ASSERT_TRUE(eventually([&] { return userinfo_requests() >= before + 2; }));
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // The core hears of it on its own thread and logs it there, which may
    // come after the status shows it.
    EXPECT_TRUE(
        eventually([&] { return count(slurp(meta("core.log")), "Network disabled") >= 1; }));
    EXPECT_EQ(count(slurp(meta("core.log")), "Network disabled"), 1u);
    // Answers again: the network is back.
    service_.control("DELETE", "/scripts");
    ASSERT_TRUE(eventually([&] {
        return status_of(c).find("no internet access") == std::string::npos;
    }));
    // The core is told right after the daemon's own state changed.
    EXPECT_TRUE(eventually(
        [&] { return count(slurp(meta("core.log")), "Network enabled") == 1; }));

    // A reply that comes but cannot be read, user information or user state,
    // is the server's failure: the network stays usable.
    const struct {
        const char* method;
        const char* reply;
    } unreadable[] = {
        {"GET", R"({"body": "no user information here\n"})"},
        {"PROPFIND", R"({"status": 207, "body": "not <xml"})"},
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.method);
        service_.control("DELETE", "/scripts");
        Json::Value bad;
        bad["method"] = u.method;
        bad["path"] = "/";
        bad["origin"] = "storage";
        bad["repeat"] = true;
        bad["reply"] = test::parse_json(u.reply);
        service_.script(bad);
        const std::size_t asked = userinfo_requests();
        ASSERT_TRUE(eventually([&] { return userinfo_requests() >= asked + 3; }));
        EXPECT_EQ(status_of(c).find("no internet access"), std::string::npos);
        EXPECT_EQ(count(slurp(meta("core.log")), "Network disabled"), 1u);
    }
}

TEST(StopRecord, ParseTable) {
    const struct {
        const char* text;
        int status;
        long seconds;
    } cases[] = {
        {R"({"date_time":"1700000000","info_status":2,"version":1})", 2, 1700000000},
        {R"({"info_status":7,"version":1})", 0, 0},
        {R"({"info_status":2})", 2, 0},
        {R"({"date_time":5})", 0, 0},
        {"[1]", 0, 0},
        {"not json", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        const stop_info info = parse_stop_info(c.text);
        EXPECT_EQ(info.status, c.status) << c.text;
        EXPECT_EQ(ptime_to_epoch_seconds(info.time), std::to_string(c.seconds)) << c.text;
    }
    stop_info info;
    info.version = 1;
    info.status = 3;
    info.time = ptime_from_epoch_seconds("1700000000");
    EXPECT_EQ(stop_info_to_json(info), "{\"date_time\":\"1700000000\",\"info_status\":3,"
                                       "\"version\":1}\n");
}

} // namespace
} // namespace velbox
