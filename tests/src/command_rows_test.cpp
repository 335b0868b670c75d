// The failures of the daemon commands as a user meets them: the real velbox
// program against the local test service, and, where a daemon must hold its
// socket but never answer, a silent listener on the daemon's own name.
#include "src/daemon_client.h"
#include "src/daemon_server.h"
#include "src/user_paths.h"

#include "daemon_fixture.h"
#include "process_util.h"
#include "support/proxy_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::run_velbox;
using test::slurp;
using test::spit;
using test::velbox_process;

// Listens on the abstract socket name of a folder's daemon and reads what
// clients send, but never replies: each request closes that client's
// connection, a daemon that went before it answered. A start request runs
// `on_start` first.
class silent_daemon {
public:
    silent_daemon(const std::string& folder, std::function<void()> on_start)
        : on_start_(std::move(on_start)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = daemon_socket_name(folder);
        std::memcpy(address.sun_path, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                 ::listen(listener_, 64) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
        if (bound_)
            thread_ = std::thread([this] { serve(); });
    }
    ~silent_daemon() {
        if (thread_.joinable()) {
            const char c = 0;
            (void)!::write(wake_[1], &c, 1);
            thread_.join();
        }
        for (const int fd : clients_)
            ::close(fd);
        for (const int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    bool bound() const { return bound_; }

private:
    void serve() {
        std::vector<std::string> received;
        while (true) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const int fd : clients_)
                fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients_.push_back(fd);
                    received.emplace_back();
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                const std::size_t k = i - 2;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0)
                    received[k].append(buffer, static_cast<std::size_t>(n));
                // Each request is read whole, then the connection hung up.
                if (n <= 0 || received[k].find('}') != std::string::npos) {
                    if (n > 0 && received[k].find("\"start\"") != std::string::npos)
                        on_start_();
                    ::close(fds[i].fd);
                    clients_[k] = -1;
                }
            }
            for (std::size_t k = clients_.size(); k-- > 0;)
                if (clients_[k] < 0) {
                    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(k));
                    received.erase(received.begin() + static_cast<std::ptrdiff_t>(k));
                }
        }
    }

    std::function<void()> on_start_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    bool bound_ = false;
    std::vector<int> clients_;
    std::thread thread_;
};

class CommandRows : public test::daemon_fixture {
protected:
    void SetUp() override {
        daemon_fixture::SetUp();
        env("XDG_CONFIG_HOME", root_ + "/home/.config");
    }
    void TearDown() override {
        for (const auto& folder : {sync_dir(), photos(), root_ + "/home/Velbox"}) {
            daemon_client c(folder);
            if (c.connect())
                c.request_stop();
            eventually([&] { return !answers_in(folder); });
        }
        daemon_fixture::TearDown();
    }
    std::vector<std::string> in(const std::string& folder, std::vector<std::string> args,
                                const std::string& proxy = "no") const {
        args.push_back("--dir=" + folder);
        args.push_back("--auth=" + token_path());
        args.push_back("--proxy=" + proxy);
        return args;
    }
    test::program_result velbox(const std::vector<std::string>& args,
                                const std::vector<std::string>& more = {}) {
        std::vector<std::string> all = in(sync_dir(), args);
        all.insert(all.end(), more.begin(), more.end());
        return run_velbox(all, root_ + "/run.out");
    }
    bool answers_in(const std::string& folder) {
        daemon_client c(folder);
        return c.connect() && c.ping();
    }
    std::string photos() const { return sync_dir() + "/Photos"; }
};

// A daemon that holds its socket but hangs up on every request unanswered:
// each command fails with its own text and status 1.
TEST_F(CommandRows, ADaemonThatNeverAnswers) {
    fs::create_directories(meta(""));
    // The daemon's last act is its stop record; the started one cannot take
    // the name, so the silent one is the only daemon there.
    silent_daemon silent(sync_dir(),
                         [&] { write_stop_info(sync_dir(), default_settings::connection_error); });
    ASSERT_TRUE(silent.bound());
    const struct {
        const char* command;
        std::string output;
    } rows[] = {
        {"stop", "Error: failed to connect to daemon process\n"},
        {"status", "Error: failed to retrieve daemon status\n"},
        {"start", "Starting daemon process...\nConnection error\n\nError: failed to start "
                  "daemon(timeout)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        const auto r = velbox({row.command});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, row.output);
    }
}

// A daemon of a sub-folder or of a parent folder refuses the start.
TEST_F(CommandRows, ADaemonInTheFolderTreeRefusesTheStart) {
    fs::create_directories(photos());
    const auto sub = run_velbox(in(photos(), {"start"}), root_ + "/run.out");
    ASSERT_EQ(sub.status, 0) << sub.output;
    const auto below = velbox({"start"});
    EXPECT_EQ(below.status, 1);
    EXPECT_EQ(below.output, "Daemon is already running in sub directory: Photos\n");
    EXPECT_FALSE(answers_in(sync_dir()));
    ASSERT_EQ(run_velbox(in(photos(), {"stop"}), root_ + "/run.out").status, 0);
    ASSERT_TRUE(eventually([&] { return !answers_in(photos()); }));

    const auto top = velbox({"start"});
    ASSERT_EQ(top.status, 0) << top.output;
    const auto above = run_velbox(in(photos(), {"start"}), root_ + "/run.out");
    EXPECT_EQ(above.status, 1);
    EXPECT_EQ(above.output, "Daemon is already running in parent directory:" + sync_dir() + "\n");
    EXPECT_FALSE(answers_in(photos()));
}

// A proxy named in the options is tested before anything starts.
TEST_F(CommandRows, AConfiguredProxyThatFailsItsTestStopsTheStart) {
    test::tinyproxy_server locked("vbuser", "s3cret");
    const auto r =
        run_velbox(in(sync_dir(), {"start"}, "https,127.0.0.1," + std::to_string(locked.port())),
                   root_ + "/run.out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: Proxy server is unavailable.\n");
    EXPECT_FALSE(answers());
}

// Without a daemon, sync starts a temporary one, waits for the folder to be
// in step and leaves; the daemon goes with it.
TEST_F(CommandRows, SyncThroughATemporaryDaemon) {
    spit(sync_dir() + "/note.txt", "to the cloud");
    const auto r = velbox({"sync"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Starting daemon process...Done\nSyncing directory: " + sync_dir() +
                            "\nDirectory synced\n");
    EXPECT_TRUE(eventually([&] { return !answers(); }));
    EXPECT_EQ(service_.disk_file("note.txt"), "to the cloud");

    fs::create_directories(meta(""));
    spit(meta("~uid"), "424242424\n");
    const auto foreign = velbox({"sync"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.output,
              "Error: directory path is being used by another user: " + sync_dir() + "\n");
    EXPECT_FALSE(answers());
}

// A relative name is the folder's item even when the current directory holds
// another file of that name: nothing is copied over the folder's own.
TEST_F(CommandRows, PublishPrefersTheFoldersItemToTheCurrentDirectorys) {
    spit(sync_dir() + "/same.txt", "inside");
    const std::string elsewhere = root_ + "/elsewhere";
    fs::create_directories(elsewhere);
    spit(elsewhere + "/same.txt", "outside");
    ASSERT_EQ(velbox({"start"}).status, 0);
    const auto synced = velbox({"sync"});
    ASSERT_EQ(synced.status, 0) << synced.output;

    const fs::path before = fs::current_path();
    fs::current_path(elsewhere);
    const auto r = velbox({"publish", "same.txt"});
    fs::current_path(before);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("https://127.0.0.1:", 0), 0u) << r.output;
    EXPECT_EQ(slurp(sync_dir() + "/same.txt"), "inside");

    // The service refuses to withdraw the link: the refusal is printed and
    // the command fails.
    service_.script("PROPPATCH", "/disk/same.txt", test::parse_json(R"({"status": 403})"));
    const auto refused = velbox({"unpublish", sync_dir() + "/same.txt"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "error denied\n");
}

// The setup wizard, its answers from a file.
class SetupRows : public CommandRows {
protected:
    // Runs the wizard on `answers`; each device code it shows is approved.
    test::program_result wizard(const std::string& answers, std::size_t logins) {
        spit(root_ + "/answers", answers);
        velbox_process p({"setup"}, root_ + "/setup.out", root_ + "/answers");
        for (std::size_t shown = 1; shown <= logins; ++shown) {
            EXPECT_TRUE(eventually([&] {
                return test::occurrences(p.output(), " seconds. Make sure") >= shown;
            })) << p.output();
            EXPECT_EQ(service_.approve_device(), 1);
        }
        test::program_result r;
        r.status = p.wait(180000);
        r.output = p.output();
        return r;
    }
};

// A failed login is tried again, a folder that fails its checks is asked
// for again, and a proxy password without a user name keeps its empty field.
TEST_F(SetupRows, FailuresAreAskedAgainAndAnEmptyProxyUserIsKept) {
    // The wizard's last step starts the daemon with the program that the
    // search path finds.
    env("PATH", fs::path(test::velbox_binary()).parent_path().string() + ":" +
                    std::getenv("PATH"));
    test::tinyproxy_server proxy("", "");
    const std::string port = std::to_string(proxy.port());
    service_.script("POST", "/device/code", test::parse_json(R"({"status": 500})"));
    const std::string foreign = root_ + "/foreign";
    fs::create_directories(foreign + "/.sync");
    spit(foreign + "/.sync/~uid", "424242424\n");
    const auto r = wizard("YES\nn\n1\n127.0.0.1\n" + port + "\n\npw\n" + // a proxy, by hand
                              foreign + "\n" +                           // refused
                              "\n"                                       // the default folder
                              "n\n",                                     // no autostart
                          1);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto failed = r.output.find("\nError: service unavailable\nGo to the page ");
    ASSERT_NE(failed, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Token saved to ", failed), std::string::npos) << r.output;
    EXPECT_EQ(test::occurrences(r.output, "Enter path to Velbox folder"), 2u) << r.output;
    EXPECT_NE(r.output.find("directory path is being used by another user: " + foreign + "\n"),
              std::string::npos)
        << r.output;
    const std::string config = slurp(root_ + "/home/.config/velbox/config.cfg");
    EXPECT_NE(config.find("\nproxy=\"https,127.0.0.1," + port + ",,pw\"\n"), std::string::npos)
        << config;
    EXPECT_NE(config.find("dir=\"" + root_ + "/home/Velbox\"\n"), std::string::npos) << config;
    EXPECT_NE(r.output.find("Starting daemon process...Done\n"), std::string::npos) << r.output;
    const std::string folder = root_ + "/home/Velbox";
    EXPECT_TRUE(answers_in(folder));
    {
        daemon_client c(folder);
        if (c.connect())
            c.request_stop();
    }
    EXPECT_TRUE(eventually([&] { return !answers_in(folder); }));
}

} // namespace
} // namespace velbox
