// The daemon role of the real velbox program syncing a folder both ways
// against the local test service: the daemon's own start path (settings,
// token file, first listing, the core's start of work) with nothing driven
// from the test but files.
#include "daemon_fixture.h"
#include "process_util.h"

#include "src/daemon_client.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include "core/util/hashes.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::velbox_process;

// Sync runs slowly under load and sanitizers: long patience.
template <class F>
bool settles(F done) {
    return test::eventually(std::function<bool()>(done), std::chrono::minutes(3));
}

class DaemonSync : public test::daemon_fixture {
protected:
    static bool has(const std::string& file, const std::string& bytes) {
        std::error_code ec;
        return fs::is_regular_file(file, ec) && slurp(file) == bytes;
    }
    // The daemon's logs, for a failure's message.
    std::string logs() const {
        std::string out = "cli.log:\n" + slurp(meta("cli.log"));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sync_dir() + "/.sync", ec))
            if (e.path().extension() == ".log")
                out += e.path().filename().string() + ":\n" + slurp(e.path().string());
        return out + "daemon:\n" + slurp(root_ + "/daemon.out");
    }
};

TEST_F(DaemonSync, AServiceFileArrivesAndALocalFileIsUploaded) {
    service_.put_file("from-service/remote.txt", "made on the service\n");

    velbox_process daemon(daemon_args(), root_ + "/daemon.out");
    ASSERT_TRUE(settles([&] { return answers(); })) << logs();

    // The first listing started the sync: the service's file is here.
    const std::string remote_copy = sync_dir() + "/from-service/remote.txt";
    EXPECT_TRUE(settles([&] { return has(remote_copy, "made on the service\n"); })) << logs();

    // A file put into the folder reaches the service.
    fs::create_directories(sync_dir() + "/local");
    test::spit(sync_dir() + "/local/note.txt", "made in the folder\n");
    EXPECT_TRUE(settles([&] {
        return has(service_.disk_path("local/note.txt"), "made in the folder\n");
    })) << logs();

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    // Nothing of the daemon's own folder went to the service.
    EXPECT_FALSE(fs::exists(service_.disk_path(".sync")));
}

// A daemon killed while writing one of its files leaves the half-written
// temporary beside it, and the core leaves the temporary of a replacement:
// the next daemon of the folder removes them and nothing else. The core's
// writers' own temporary files stay as they were left.
TEST_F(DaemonSync, TheNextStartRemovesTheTemporariesOfAKilledDaemon) {
    const std::string dot_sync = sync_dir() + "/.sync";
    fs::create_directories(dot_sync);
    const std::vector<std::string> left = {".status.Ab3dE9", ".~uid.Xy12Zq", ".events-time.000000",
                                           ".cli_stop_info.q9W8e7",
                                           "~state2.0f8fad5b-d9cb-469f-a165-70867728950e.tmp"};
    const std::vector<std::string> kept = {".status.txt",   ".status.Ab3dE",  ".status.Ab3dE9x",
                                           ".notes.Ab3dE9", "status.Ab3dE9",  ".status.Ab-dE9",
                                           "~0123456789abcdefghijklmnop.tmp"};
    for (const auto& name : left)
        test::spit(dot_sync + "/" + name, "half written");
    for (const auto& name : kept)
        test::spit(dot_sync + "/" + name, "someone's");
    // A folder of a temporary's name is not a file the daemon wrote.
    fs::create_directories(dot_sync + "/.status.Fold3r");

    velbox_process daemon(daemon_args(), root_ + "/daemon.out");
    ASSERT_TRUE(settles([&] { return answers(); })) << logs();
    EXPECT_TRUE(settles([&] {
        for (const auto& name : left)
            if (fs::exists(dot_sync + "/" + name))
                return false;
        return true;
    })) << logs();
    for (const auto& name : kept)
        EXPECT_TRUE(has(dot_sync + "/" + name, "someone's")) << name;
    EXPECT_TRUE(fs::is_directory(dot_sync + "/.status.Fold3r"));

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

// --- both ways, over time ----------------------------------------------------

// Every item below a root but the daemon's folder and the service's upload
// temporaries: relative path -> "/" for a folder, else the SHA-256 of the
// content. Items that vanish during the walk are left out.
std::map<std::string, std::string> content_tree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(root, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
        const std::string name = it->path().filename().string();
        std::error_code kind_ec;
        const bool dir = it->is_directory(kind_ec);
        if (rel == ".sync" || name.rfind(".upload-", 0) == 0) {
            if (dir)
                it.disable_recursion_pending();
            continue;
        }
        if (kind_ec)
            continue;
        if (dir) {
            out[rel] = "/";
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        if (!in)
            continue;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        out[rel] = util::compute_sha256(bytes.str()).to_hex();
    }
    return out;
}

std::string describe(const std::map<std::string, std::string>& tree) {
    std::string out;
    for (const auto& [p, h] : tree)
        out += "  " + p + " " + h.substr(0, 8) + "\n";
    return out;
}

// 8 MiB of a fixed pattern, the same in every run.
std::string large_content() {
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    return big;
}

class SyncBothWays : public DaemonSync {
protected:
    // The periods of the push-less paths: a poll that never comes in a
    // test's time, unless the test asks for one.
    void SetUp() override {
        DaemonSync::SetUp();
        env("VELBOX_INDEX_POLL_MS", "3600000");
    }
    std::string disk(const std::string& rel) { return service_.disk_path(rel); }
    // A command of the program for the fixture's folder, to its end.
    test::program_result velbox_command(std::vector<std::string> args, int limit_ms = 60000) {
        for (const auto& a :
             {"--dir=" + sync_dir(), "--auth=" + token_path(), std::string("--proxy=no")})
            args.push_back(a);
        return test::run_velbox(args, root_ + "/command.out", limit_ms);
    }
    std::string local(const std::string& rel) { return sync_dir() + "/" + rel; }
    bool in_step() { return content_tree(sync_dir()) == content_tree(service_.account().folder); }
    // Both trees equal and `also` true; the trees are compared every 100 ms.
    ::testing::AssertionResult meet(const std::function<bool()>& also = [] { return true; }) {
        const bool ok = settles([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return also() && in_step();
        });
        if (ok)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "local:\n"
               << describe(content_tree(sync_dir())) << "service:\n"
               << describe(content_tree(service_.account().folder)) << logs();
    }
    std::unique_ptr<velbox_process> start_daemon() {
        auto d = std::make_unique<velbox_process>(daemon_args(), root_ + "/daemon.out");
        EXPECT_TRUE(settles([&] { return answers(); })) << logs();
        return d;
    }
    static void stop_daemon(std::unique_ptr<velbox_process>& d) {
        ::kill(d->pid(), SIGTERM);
        EXPECT_EQ(d->wait(), 0);
        d.reset();
    }
    // The push service refuses every subscription: the channel never connects.
    void refuse_push() {
        Json::Value s;
        s["origin"] = "push";
        s["path"] = "/v1/subscribe";
        s["reply"]["status"] = 503;
        s["repeat"] = true;
        service_.script(s);
    }
    // A second client of the disk: curl with the account's token.
    int webdav(const std::vector<std::string>& args) {
        std::vector<std::string> all = {
            "-sS",      "-f",
            "-o",       "/dev/null",
            "--cacert", service_.ca_file(),
            "-H",       "Authorization: OAuth " + service_.account().token};
        all.insert(all.end(), args.begin(), args.end());
        velbox_process curl(all, root_ + "/curl.out", "", "/usr/bin/curl");
        return curl.wait();
    }
    std::string disk_url(const std::string& rel) { return service_.url("storage", "/disk/" + rel); }
    std::vector<Json::Value> requests_of(const std::string& method, const std::string& path) {
        std::vector<Json::Value> out;
        for (const auto& r : service_.requests())
            if (r["method"].asString() == method && r["path"].asString() == path)
                out.push_back(r);
        return out;
    }
    // What a change of the server must reach: the first sync, with folders
    // that then count as synced.
    void first_sync() {
        service_.put_file("docs/keep.txt", "kept\n");
        service_.put_file("docs/edit.txt", "first version\n");
        service_.put_file("docs/gone.txt", "to be deleted\n");
        service_.put_file("docs/inner/deep.txt", "deep\n");
        test::spit(local("mine/local.txt"), "made here\n");
        daemon_ = start_daemon();
        ASSERT_TRUE(meet());
    }
    std::unique_ptr<velbox_process> daemon_;
};

// A file added, edited and deleted on the disk behind the service's back,
// in folders that have synced once, reaches the folder through the push
// channel alone (no poll comes in the test's time, and no sync is asked).
TEST_F(SyncBothWays, ServerChangesArriveThroughPush) {
    first_sync();
    service_.put_file("docs/new.txt", "new on the server\n");
    service_.put_file("docs/edit.txt", "second version\n");
    fs::remove(disk("docs/gone.txt"));
    service_.put_file("docs/inner/more/n.txt", "a new folder below\n");
    ASSERT_TRUE(meet());
    EXPECT_EQ(test::slurp(local("docs/edit.txt")), "second version\n");
    EXPECT_FALSE(fs::exists(local("docs/gone.txt")));

    // A folder renamed; a file edited while a local program holds it open;
    // names with blanks, in NFC and in NFD, and a long one.
    std::ifstream held(local("docs/keep.txt"));
    ASSERT_TRUE(held.good());
    fs::rename(disk("docs/inner"), disk("docs/renamed inner"));
    service_.put_file("docs/keep.txt", "kept, but changed\n");
    const std::string nfc = "caf\xc3\xa9 au lait.txt";
    const std::string nfd = "re\xcc\x81sume\xcc\x81.txt";
    const std::string long_name = std::string(196, 'n') + ".txt";
    service_.put_file("names/" + nfc, "nfc\n");
    service_.put_file("names/" + nfd, "nfd\n");
    service_.put_file("names/" + long_name, "long\n");
    ASSERT_TRUE(meet());
    EXPECT_EQ(test::slurp(local("docs/keep.txt")), "kept, but changed\n");
    EXPECT_TRUE(fs::exists(local("names/" + nfd)));
    EXPECT_TRUE(fs::exists(local("names/" + nfc)));
    EXPECT_FALSE(fs::exists(local("docs/inner")));
    // The open copy still reads what it held.
    std::string old;
    std::getline(held, old);
    EXPECT_EQ(old, "kept");

    // Each change came as a notification on the one subscription.
    const auto sessions = service_.push_sessions();
    ASSERT_EQ(sessions.size(), 1u) << logs();
    EXPECT_TRUE(sessions[0]["open"].asBool());
    stop_daemon(daemon_);
}

// Without push the server's changes come with the periodic remote index.
TEST_F(SyncBothWays, WithoutPushThePeriodicIndexBringsTheChanges) {
    refuse_push();
    env("VELBOX_INDEX_POLL_MS", "2000");
    first_sync();
    service_.put_file("docs/new.txt", "polled\n");
    service_.put_file("docs/edit.txt", "second version\n");
    fs::remove(disk("docs/gone.txt"));
    ASSERT_TRUE(meet());
    EXPECT_EQ(test::slurp(local("docs/new.txt")), "polled\n");
    EXPECT_TRUE(service_.push_sessions().empty());
    stop_daemon(daemon_);
}

// `velbox sync` asks the server again and says "Directory synced" only
// once the folder holds what the server held when it was asked.
TEST_F(SyncBothWays, SyncAsksTheServerAndReturnsOnceInStep) {
    refuse_push();
    first_sync();
    service_.put_file("docs/new.txt", "after a sync\n");
    service_.put_file("docs/edit.txt", "second version\n");
    fs::remove(disk("docs/gone.txt"));
    const auto sync = velbox_command({"sync"});
    EXPECT_EQ(sync.status, 0) << sync.output;
    EXPECT_NE(sync.output.find("Directory synced"), std::string::npos) << sync.output;
    // No waiting: the folder was in step when the command said so.
    EXPECT_TRUE(in_step()) << describe(content_tree(sync_dir())) << logs();
    EXPECT_EQ(test::slurp(local("docs/new.txt")), "after a sync\n");
    stop_daemon(daemon_);
}

// Changes made through the service by another client of the same disk.
TEST_F(SyncBothWays, AnotherClientsWebdavChangesArrive) {
    first_sync();
    test::spit(root_ + "/body.txt", "put by another client\n");
    ASSERT_EQ(webdav({"-T", root_ + "/body.txt", disk_url("docs/other.txt")}), 0);
    ASSERT_EQ(webdav({"-X", "MKCOL", disk_url("made")}), 0);
    ASSERT_EQ(webdav({"-X", "MOVE", "-H", "Destination: " + disk_url("made/deep.txt"),
                      disk_url("docs/inner/deep.txt")}),
              0);
    ASSERT_EQ(webdav({"-X", "DELETE", disk_url("docs/gone.txt")}), 0);
    ASSERT_TRUE(meet());
    EXPECT_EQ(test::slurp(local("docs/other.txt")), "put by another client\n");
    EXPECT_EQ(test::slurp(local("made/deep.txt")), "deep\n");
    stop_daemon(daemon_);
}

// A folder moved on either side stays moved across a restart: the state the
// daemon reads at its start holds the move, so the old path is neither
// listed as missing nor brought back from the new one.
TEST_F(SyncBothWays, AMovedFolderStaysMovedAcrossARestart) {
    struct move_case {
        const char* name;
        std::function<void()> move;
    };
    const std::vector<move_case> cases = {
        {"moved here", [this] { fs::rename(local("p/q/r"), local("p/r2")); }},
        {"moved on the server",
         [this] {
             ASSERT_EQ(webdav({"-X", "MOVE", "-H", "Destination: " + disk_url("p/r2"),
                               disk_url("p/q/r")}),
                       0);
         }},
    };
    refuse_push();
    daemon_ = start_daemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local("p"));
        ASSERT_TRUE(meet());
        test::spit(local("p/q/r/one.txt"), "1\n");
        test::spit(local("p/q/r/s/two.txt"), "2\n");
        ASSERT_TRUE(meet());
        // The server's index has shown the new folder: it counts as synced.
        auto sync = velbox_command({"sync"});
        EXPECT_EQ(sync.status, 0) << sync.output;
        c.move();
        sync = velbox_command({"sync"});
        EXPECT_EQ(sync.status, 0) << sync.output;
        ASSERT_TRUE(meet());
        stop_daemon(daemon_);
        daemon_ = start_daemon();
        sync = velbox_command({"sync"});
        EXPECT_EQ(sync.status, 0) << sync.output;
        EXPECT_TRUE(in_step()) << describe(content_tree(sync_dir())) << logs();
        EXPECT_FALSE(fs::exists(local("p/q/r"))) << logs();
        EXPECT_FALSE(fs::exists(disk("p/q/r")));
        EXPECT_EQ(test::slurp(local("p/r2/s/two.txt")), "2\n");
    }
    stop_daemon(daemon_);
}

// A large file renamed, then moved into another folder: each step is an
// upload at the new place and a delete at the old one, in whatever order they
// run; the server ends with the content at the last place only.
TEST_F(SyncBothWays, ARenamedOrMovedLargeFileEndsAtItsNewPlace) {
    first_sync();
    std::string big = large_content();
    test::spit(local("big.bin"), big);
    ASSERT_EQ(velbox_command({"sync"}).status, 0);
    ASSERT_TRUE(in_step());
    service_.clear_requests();

    // Each step in step with the server's index, as between a user's moves.
    fs::rename(local("big.bin"), local("renamed.bin"));
    ASSERT_EQ(velbox_command({"sync"}).status, 0);
    ASSERT_TRUE(in_step()) << logs();
    fs::rename(local("renamed.bin"), local("docs/moved.bin"));
    ASSERT_EQ(velbox_command({"sync"}).status, 0);
    ASSERT_TRUE(in_step()) << logs();
    for (const auto& path : {"/disk/renamed.bin", "/disk/docs/moved.bin"})
        EXPECT_FALSE(requests_of("PUT", path).empty()) << path;
    for (const auto& path : {"/disk/big.bin", "/disk/renamed.bin"})
        EXPECT_FALSE(requests_of("DELETE", path).empty()) << path;
    EXPECT_EQ(service_.disk_file("docs/moved.bin"), big);
    EXPECT_FALSE(fs::exists(disk("big.bin")));
    EXPECT_FALSE(fs::exists(disk("renamed.bin")));
    stop_daemon(daemon_);
}

// A daemon killed at random moments while it downloads a large folder and
// the server keeps changing: after the last start `sync` says "Directory
// synced" only with both sides equal.
TEST_F(SyncBothWays, KilledAgainAndAgainItStillEndsInStep) {
    constexpr int files = 3000;
    for (int i = 0; i < files; ++i)
        service_.put_file("tree/d" + std::to_string(i % 60) + "/f" + std::to_string(i) + ".txt",
                          "first " + std::to_string(i) + "\n");
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; writing; ++i) {
            service_.put_file("added/a" + std::to_string(i % 500) + ".txt",
                              "added " + std::to_string(i) + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> delay_ms(0, 1500);
    for (int kill = 0; kill < 20; ++kill) {
        velbox_process daemon(daemon_args(), root_ + "/daemon.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(daemon.pid(), SIGKILL);
        daemon.wait();
    }
    writing = false;
    writer.join();

    daemon_ = start_daemon();
    const auto sync = velbox_command({"sync"}, 600000);
    EXPECT_EQ(sync.status, 0) << sync.output;
    EXPECT_NE(sync.output.find("Directory synced"), std::string::npos) << sync.output;
    const auto local_tree = content_tree(sync_dir());
    const auto remote_tree = content_tree(service_.account().folder);
    std::vector<std::string> missing;
    for (const auto& [path, hash] : remote_tree)
        if (!local_tree.count(path) || local_tree.at(path) != hash)
            missing.push_back(path);
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing or different, the first "
                                 << (missing.empty() ? "" : missing.front()) << "\ncli.log:\n"
                                 << slurp(meta("cli.log"));
    EXPECT_EQ(local_tree.size(), remote_tree.size());
    stop_daemon(daemon_);
}

// A daemon killed again and again while both sides change: each change is
// made on one side only, or the same on both, and each item changes once.
// After the last start both sides hold what the changes made of the tree:
// nothing moved or deleted comes back, and no item gets a conflict copy.
TEST_F(SyncBothWays, KilledWhileBothSidesChangeItEndsAsTheChangesLeftIt) {
    // Relative path -> content of every file the changes should leave.
    std::map<std::string, std::string> model;
    for (int d = 0; d < 12; ++d)
        for (int f = 0; f < 10; ++f) {
            const std::string p = "t/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
            model[p] = "first " + p + "\n";
            service_.put_file(p, model[p]);
        }
    daemon_ = start_daemon();
    ASSERT_TRUE(meet());
    stop_daemon(daemon_);

    std::mt19937 random(20261229);
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    // Files and folders no change has touched yet.
    std::vector<std::string> files;
    for (const auto& [p, content] : model)
        files.push_back(p);
    std::vector<int> folders;
    for (int d = 0; d < 12; ++d)
        folders.push_back(d);
    // A folder whose file changed is renamed no more.
    auto take_file = [&]() -> std::string {
        if (files.empty())
            return {};
        const std::size_t i = pick(files.size());
        std::string p = files[i];
        files.erase(files.begin() + std::ptrdiff_t(i));
        const int d = std::stoi(p.substr(3, p.find('/', 2) - 3));
        folders.erase(std::remove(folders.begin(), folders.end(), d), folders.end());
        return p;
    };
    auto move_in_model = [&](const std::string& from, const std::string& to) {
        std::map<std::string, std::string> next;
        for (const auto& [p, content] : model)
            next[p.rfind(from + "/", 0) == 0 ? to + p.substr(from.size()) : p] = content;
        model.swap(next);
    };
    int serial = 0;
    auto change = [&] {
        const std::string name = "c" + std::to_string(serial++);
        const int kind = int(pick(11));
        if (kind == 10 && !folders.empty()) {
            // An untouched folder renamed, here, there or on both sides.
            const std::size_t i = pick(folders.size());
            const std::string from = "t/d" + std::to_string(folders[i]);
            const std::string to = from + "-" + name;
            folders.erase(folders.begin() + std::ptrdiff_t(i));
            files.erase(
                std::remove_if(files.begin(), files.end(),
                               [&](const std::string& p) { return p.rfind(from + "/", 0) == 0; }),
                files.end());
            const std::size_t sides = pick(3);
            if (sides != 1)
                fs::rename(local(from), local(to));
            if (sides != 0)
                fs::rename(disk(from), disk(to));
            move_in_model(from, to);
            return;
        }
        const std::string p = take_file();
        if (p.empty() || !fs::exists(local(p)) || !fs::exists(disk(p)))
            return;
        const std::string moved = p.substr(0, p.rfind('/') + 1) + name + ".txt";
        switch (kind) {
        case 0: // edited here
            test::spit(local(p), model[p] = "edited here " + name + "\n");
            break;
        case 1: // edited there
            service_.put_file(p, model[p] = "edited there " + name + "\n");
            break;
        case 2: // the same edit on both sides
            model[p] = "edited on both " + name + "\n";
            test::spit(local(p), model[p]);
            service_.put_file(p, model[p]);
            break;
        case 3: // deleted here
            fs::remove(local(p));
            model.erase(p);
            break;
        case 4: // deleted there
            fs::remove(disk(p));
            model.erase(p);
            break;
        case 5: // deleted on both sides
            fs::remove(local(p));
            fs::remove(disk(p));
            model.erase(p);
            break;
        case 6: // renamed here
            fs::rename(local(p), local(moved));
            model[moved] = model[p];
            model.erase(p);
            break;
        case 7: // renamed there
            fs::rename(disk(p), disk(moved));
            model[moved] = model[p];
            model.erase(p);
            break;
        case 8: // the same rename on both sides
            fs::rename(local(p), local(moved));
            fs::rename(disk(p), disk(moved));
            model[moved] = model[p];
            model.erase(p);
            break;
        default: // new files on both sides
            test::spit(local("t/" + name + "-here.txt"),
                       model["t/" + name + "-here.txt"] = name + "\n");
            service_.put_file("t/" + name + "-there.txt",
                              model["t/" + name + "-there.txt"] = name + "\n");
            break;
        }
    };
    std::uniform_int_distribution<int> delay_ms(300, 2500);
    for (int kill = 0; kill < 12; ++kill) {
        velbox_process daemon(daemon_args(), root_ + "/daemon.out");
        for (int i = 0; i < 6; ++i) {
            change();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random) / 6));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(daemon.pid(), SIGKILL);
        daemon.wait();
    }

    daemon_ = start_daemon();
    const auto sync = velbox_command({"sync"}, 300000);
    EXPECT_EQ(sync.status, 0) << sync.output;
    std::map<std::string, std::string> expected;
    for (const auto& [p, content] : model)
        expected[p] = util::compute_sha256(content).to_hex();
    auto files_of = [](std::map<std::string, std::string> tree) {
        for (auto it = tree.begin(); it != tree.end();)
            it = it->second == "/" ? tree.erase(it) : std::next(it);
        return tree;
    };
    const auto here = files_of(content_tree(sync_dir()));
    const auto there = files_of(content_tree(service_.account().folder));
    EXPECT_EQ(here, expected) << "local:\n"
                              << describe(here) << "expected:\n"
                              << describe(expected) << "cli.log:\n"
                              << slurp(meta("cli.log"));
    EXPECT_EQ(there, expected) << "service:\n" << describe(there);
    stop_daemon(daemon_);
}

// A service restarted while the daemon was stopped counts its index versions
// from the start again: the daemon's version is unknown there (404), and the
// full index that follows is numbered below it. Meanwhile a folder was
// renamed on the server and a file deleted on both sides. After the start
// the rename reaches the folder, the old names do not come back, the DELETE
// that the server answers 404 is not sent again and again, and `sync` ends.
TEST_F(SyncBothWays, AServiceWhoseIndexVersionsWentBackStillBringsItsChanges) {
    refuse_push();
    first_sync();
    // Items stamped above the versions a restarted service issues first.
    for (int i = 0; i < 3; ++i) {
        service_.put_file("docs/edit.txt", "version " + std::to_string(i) + "\n");
        ASSERT_EQ(velbox_command({"sync"}).status, 0) << logs();
    }
    for (const char* c : {"c1", "c2", "c3"})
        service_.put_file(std::string("mv/a/b0/") + c + "/f.txt", std::string(c) + "\n");
    service_.put_file("mv/gone.txt", "deleted on both sides\n");
    ASSERT_EQ(velbox_command({"sync"}).status, 0) << logs();
    ASSERT_TRUE(meet());
    stop_daemon(daemon_);

    fs::rename(disk("mv/a/b0"), disk("mv/a/b0-renamed"));
    fs::remove(disk("mv/gone.txt"));
    fs::remove(local("mv/gone.txt"));
    service_.forget_index_versions();
    service_.clear_requests();
    daemon_ = start_daemon();
    const auto sync = velbox_command({"sync"}, 120000);
    EXPECT_EQ(sync.status, 0) << sync.output << logs();
    EXPECT_NE(sync.output.find("Directory synced"), std::string::npos) << sync.output;
    EXPECT_TRUE(in_step()) << "local:\n"
                           << describe(content_tree(sync_dir())) << "service:\n"
                           << describe(content_tree(service_.account().folder)) << logs();
    EXPECT_FALSE(fs::exists(local("mv/a/b0")));
    EXPECT_EQ(test::slurp(local("mv/a/b0-renamed/c2/f.txt")), "c2\n");
    EXPECT_LE(requests_of("DELETE", "/disk/mv/gone.txt").size(), 1u);
    EXPECT_NE(slurp(meta("core.log")).find(" not found"), std::string::npos);
    stop_daemon(daemon_);
}

// A sync that cannot end in step (the server refuses the upload for lack of
// space) fails and never says "Directory synced"; the reason is the status
// command's to tell.
TEST_F(SyncBothWays, ASyncThatCannotFinishFails) {
    first_sync();
    Json::Value s;
    s["origin"] = "storage";
    s["method"] = "PUT";
    s["path"] = "/disk/mine/big.txt";
    s["reply"]["status"] = 507;
    s["repeat"] = true;
    service_.script(s);
    test::spit(local("mine/big.txt"), "no room for it\n");
    const auto sync = velbox_command({"sync"});
    EXPECT_NE(sync.status, 0) << sync.output;
    EXPECT_EQ(sync.output, "Error: sync failed\n") << logs();
    stop_daemon(daemon_);
}

// A download whose redirect is refused (out of https) three times is an item
// error: `velbox sync` fails with it rather than saying "Directory synced",
// and the file comes once the server answers it.
TEST_F(SyncBothWays, ARefusedRedirectIsAnErrorAndTheFileComesLater) {
    first_sync();
    Json::Value s;
    s["origin"] = "storage";
    s["method"] = "GET";
    s["path"] = "/disk/docs/r.txt";
    Json::Value hop;
    hop["status"] = 302;
    hop["headers"]["Location"] = "http://127.0.0.1:9/disk/docs/r.txt";
    for (int i = 0; i < 3; ++i)
        s["replies"].append(hop);
    service_.script(s);
    service_.put_file("docs/r.txt", "redirected at first\n");
    const auto sync = velbox_command({"sync"});
    EXPECT_NE(sync.status, 0) << sync.output;
    EXPECT_EQ(sync.output, "Error: sync failed\n") << logs();
    // The reason is the status command's to tell.
    const auto status = velbox_command({"status"});
    EXPECT_NE(status.output.find("server failure"), std::string::npos) << status.output;
    // Each question asks the server again, and the failed item is tried again.
    EXPECT_TRUE(settles([&] { return velbox_command({"sync"}).status == 0; })) << logs();
    EXPECT_TRUE(has(local("docs/r.txt"), "redirected at first\n")) << logs();
    stop_daemon(daemon_);
}

// A state file that cannot be written (a folder in its place) is an error
// the user sees, never "Directory synced"; once it can be written again the
// sync ends in step.
TEST_F(SyncBothWays, AStateThatCannotBeSavedIsAnError) {
    first_sync();
    stop_daemon(daemon_);
    fs::remove(meta("~state2"));
    fs::create_directory(meta("~state2"));
    daemon_ = start_daemon();
    const auto sync = velbox_command({"sync"});
    EXPECT_NE(sync.status, 0) << sync.output;
    EXPECT_EQ(sync.output, "Error: sync failed\n") << logs();
    const auto status = velbox_command({"status"});
    EXPECT_NE(status.output.find("access error"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find(".sync/~state2"), std::string::npos) << status.output;

    fs::remove(meta("~state2"));
    test::spit(local("mine/after.txt"), "after the folder went\n");
    EXPECT_TRUE(settles([&] { return velbox_command({"sync"}).status == 0; })) << logs();
    EXPECT_TRUE(fs::is_regular_file(meta("~state2")));
    EXPECT_TRUE(in_step()) << logs();
    stop_daemon(daemon_);
}

// A quota reply too large to read leaves the figures unknown: the files
// that wait for them are an error the user sees, and they go up once the
// server's reply can be read again.
TEST_F(SyncBothWays, AQuotaReplyTooLargeToReadIsAnError) {
    first_sync();
    stop_daemon(daemon_);
    Json::Value s;
    s["origin"] = "storage";
    s["method"] = "PROPFIND";
    s["path"] = "/disk/";
    s["reply"]["pass"] = true;
    s["reply"]["endless"]["piece_base64"] = "ICAgICAgICAgICAgICAgIA=="; // blanks
    s["reply"]["endless"]["limit"] = 1 << 20;
    s["repeat"] = true;
    service_.script(s);
    test::spit(local("mine/waits.txt"), "waits for the quota\n");
    daemon_ = start_daemon();
    const auto sync = velbox_command({"sync"}, 120000);
    EXPECT_NE(sync.status, 0) << sync.output;
    EXPECT_EQ(sync.output, "Error: sync failed\n") << logs();
    const auto status = velbox_command({"status"});
    EXPECT_NE(status.output.find("server failure"), std::string::npos) << status.output << logs();

    service_.control("DELETE", "/scripts");
    EXPECT_TRUE(settles([&] { return velbox_command({"sync"}).status == 0; })) << logs();
    EXPECT_TRUE(has(disk("mine/waits.txt"), "waits for the quota\n")) << logs();
    stop_daemon(daemon_);
}

// Files made here and edited on the server right after their upload, before
// any listing showed it: the server's text comes down, and no conflict copy
// of the first local text is made.
TEST_F(SyncBothWays, AFileMadeHereAndEditedOnlyThereGetsNoConflictCopy) {
    first_sync();
    for (int i = 0; i < 10; ++i) {
        const std::string name = "fresh/f" + std::to_string(i) + ".txt";
        const std::string text = "first local text " + std::to_string(i) + "\n";
        test::spit(local(name), text);
        ASSERT_TRUE(settles([&] { return has(disk(name), text); })) << logs();
        service_.put_file(name, "edited on the server " + std::to_string(i) + "\n");
    }
    ASSERT_TRUE(meet());
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(local("fresh"))) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find("(2)"), std::string::npos) << name << logs();
        ++files;
    }
    EXPECT_EQ(files, 10u);
    EXPECT_EQ(test::slurp(local("fresh/f3.txt")), "edited on the server 3\n");
    stop_daemon(daemon_);
}

// The same file changed on both sides while the daemon was stopped: after
// the start both versions are kept, one as a conflict copy, on both sides.
TEST_F(SyncBothWays, AConflictWhileStoppedKeepsBothVersions) {
    first_sync();
    stop_daemon(daemon_);
    test::spit(local("docs/edit.txt"), "edited here\n");
    service_.put_file("docs/edit.txt", "edited there\n");
    daemon_ = start_daemon();
    ASSERT_TRUE(meet());
    std::multiset<std::string> contents;
    for (const auto& e : fs::directory_iterator(sync_dir() + "/docs"))
        if (e.is_regular_file())
            contents.insert(test::slurp(e.path().string()));
    EXPECT_EQ(contents.count("edited here\n"), 1u);
    EXPECT_EQ(contents.count("edited there\n"), 1u);
    stop_daemon(daemon_);
}

// Read-only mode: what is made, linked or deleted in the folder reaches the
// index and goes no further (no upload, collection, link or removal on the
// server), while the server's own changes still arrive.
TEST_F(SyncBothWays, ReadOnlyModeLeavesTheServerAlone) {
    service_.put_file("docs/keep.txt", "kept\n");
    service_.put_file("docs/gone.txt", "deleted only here\n");
    auto args = daemon_args();
    args.push_back("--read-only");
    daemon_ = std::make_unique<velbox_process>(args, root_ + "/daemon.out");
    ASSERT_TRUE(settles([&] { return answers(); })) << logs();
    ASSERT_TRUE(meet());
    service_.clear_requests();

    test::spit(local("new.txt"), "made here\n");
    fs::create_directory(local("newdir"));
    fs::create_symlink("docs/keep.txt", local("link"));
    fs::remove(local("docs/gone.txt"));
    const std::vector<std::string> seen = {
        "REDUCE \"new.txt\" upload file", "REDUCE \"newdir\" create collection",
        "REDUCE \"link\" upload link", "REDUCE \"docs/gone.txt\" remove remote"};
    ASSERT_TRUE(settles([&] {
        const std::string log = slurp(meta("core.log"));
        for (const auto& line : seen)
            if (log.find(line) == std::string::npos)
                return false;
        return true;
    })) << logs();
    service_.put_file("docs/later.txt", "from the server\n");
    ASSERT_TRUE(settles([&] { return has(local("docs/later.txt"), "from the server\n"); }))
        << logs();
    // In step with the server once every task has ended (the command's
    // options are the daemon's, or it would stand for another sync).
    ASSERT_EQ(velbox_command({"sync", "--read-only"}).status, 0)
        << slurp(root_ + "/command.out") << logs();

    for (const auto& r : service_.requests()) {
        const std::string method = r["method"].asString();
        if (r["path"].asString().rfind("/disk", 0) != 0)
            continue;
        EXPECT_TRUE(method == "GET" || method == "HEAD" || method == "PROPFIND")
            << method << " " << r["path"].asString() << "\n"
            << logs();
    }
    EXPECT_FALSE(fs::exists(disk("new.txt")));
    EXPECT_FALSE(fs::exists(disk("newdir")));
    EXPECT_FALSE(fs::exists(disk("link")));
    EXPECT_EQ(service_.disk_file("docs/gone.txt"), "deleted only here\n");
    stop_daemon(daemon_);
}

// A folder named by --exclude-dirs stays out of the sync both ways while the
// option is given: a new file in it sends nothing, a server change in it is
// not fetched and its content on the server is not deleted, while the same
// file beside it is uploaded. Started again without the option, it syncs.
TEST_F(SyncBothWays, ExcludedFoldersStayOutUntilTheOptionIsDropped) {
    first_sync();
    stop_daemon(daemon_);
    service_.clear_requests();
    std::vector<std::string> args = daemon_args();
    args.push_back("--exclude-dirs=docs");
    daemon_ = std::make_unique<velbox_process>(args, root_ + "/daemon.out");
    ASSERT_TRUE(settles([&] { return answers(); })) << logs();
    // The entry is bound to the folder of the index.
    ASSERT_TRUE(settles([&] {
        const std::string core_log = slurp(meta("core.log"));
        return core_log.find("EXCLUDE \"docs\" / map URL") != std::string::npos ||
               core_log.find("EXCLUDE \"docs\" / add URL") != std::string::npos;
    })) << logs();
    EXPECT_NE(slurp(meta("cli.log")).find("Exclude dir: docs"), std::string::npos);

    test::spit(local("docs/inner/made-here.txt"), "made in the excluded folder\n");
    test::spit(local("mine/made-here.txt"), "made in the excluded folder\n");
    service_.put_file("docs/server-new.txt", "new on the server\n");
    ASSERT_TRUE(settles([&] {
        return has(disk("mine/made-here.txt"), "made in the excluded folder\n");
    })) << logs();
    const auto sync = velbox_command({"sync"});
    EXPECT_EQ(sync.status, 0) << sync.output;
    for (const auto& r : service_.requests()) {
        const std::string what = r["method"].asString() + " " + r["target"].asString();
        EXPECT_EQ(r["target"].asString().find("docs/inner/made-here.txt"), std::string::npos)
            << what;
        if (r["path"].asString().rfind("/disk/docs", 0) == 0)
            EXPECT_NE(r["method"].asString(), "DELETE") << what;
    }
    EXPECT_FALSE(fs::exists(local("docs/server-new.txt")));
    EXPECT_EQ(service_.disk_file("docs/keep.txt"), "kept\n");
    EXPECT_EQ(service_.disk_file("docs/inner/deep.txt"), "deep\n");
    stop_daemon(daemon_);

    // Without the option the folder takes part again, both ways.
    daemon_ = start_daemon();
    ASSERT_TRUE(meet());
    EXPECT_EQ(test::slurp(local("docs/server-new.txt")), "new on the server\n");
    EXPECT_EQ(service_.disk_file("docs/inner/made-here.txt"), "made in the excluded folder\n");
    stop_daemon(daemon_);
}

// A small edit of a large synced file made while the daemon was stopped
// reaches the server after the start. The digest bank takes back at a start
// only the digests of files it finds as they were recorded, and this
// platform cannot look a file up by its id: the synced version's digest is
// not known, so the new content travels whole.
TEST_F(SyncBothWays, AnEditAfterARestartTravelsWhole) {
    first_sync();
    std::string big = large_content();
    test::spit(local("big.bin"), big);
    ASSERT_EQ(velbox_command({"sync"}).status, 0);
    ASSERT_TRUE(in_step()) << logs();
    stop_daemon(daemon_);

    for (std::size_t at = 1 << 20; at < big.size(); at += 2 << 20)
        big.replace(at, 16, "edited while off");
    test::spit(local("big.bin"), big);
    service_.clear_requests();
    daemon_ = start_daemon();
    ASSERT_TRUE(meet([&] { return service_.disk_file("big.bin") == big; }));
    const auto puts = requests_of("PUT", "/disk/big.bin");
    ASSERT_FALSE(puts.empty()) << logs();
    // No delta: the body is the whole file (gzip may still make it small).
    EXPECT_TRUE(test::record_header(puts.back(), "Orvenna-Diff").empty()) << logs();
    stop_daemon(daemon_);
}

// Files replaced as editors save them (a temporary written, then renamed
// over the file) while the first digest pass runs: every new content reaches
// the server before `sync` says "Directory synced".
TEST_F(SyncBothWays, FilesSavedByRenameDuringTheFirstDigestPassAllArrive) {
    constexpr int files = 200;
    auto name = [](int i) {
        return "saved/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt";
    };
    for (int i = 0; i < files; ++i)
        test::spit(local(name(i)), "first " + std::to_string(i) + "\n");
    // The first remote index comes late: the first listing has asked for the
    // digests, and the saves are seen, before the digests start.
    Json::Value late;
    late["origin"] = "storage";
    late["method"] = "GET";
    late["path"] = "/disk";
    late["reply"]["pass"] = true;
    late["reply"]["delay_ms"] = 4000;
    service_.script(late);
    daemon_ = start_daemon();
    ASSERT_TRUE(settles([&] {
        return slurp(meta("core.log")).find("<digest creation for \"saved/") != std::string::npos;
    })) << logs();
    for (int i = 0; i < files; ++i) {
        const std::string temp = local(name(i)) + ".tmp~";
        test::spit(temp, "saved " + std::to_string(i) + "\n");
        fs::rename(temp, local(name(i)));
    }
    const auto sync = velbox_command({"sync"}, 300000);
    EXPECT_EQ(sync.status, 0) << sync.output;
    EXPECT_NE(sync.output.find("Directory synced"), std::string::npos) << sync.output;
    std::vector<std::string> stale;
    for (int i = 0; i < files; ++i)
        if (service_.disk_file(name(i)) != "saved " + std::to_string(i) + "\n")
            stale.push_back(name(i));
    EXPECT_TRUE(stale.empty()) << stale.size() << " not uploaded, the first "
                               << (stale.empty() ? "" : stale.front()) << "\ncli.log:\n"
                               << slurp(meta("cli.log"));
    stop_daemon(daemon_);
}

} // namespace
} // namespace velbox
