// The daemon role of the real velbox program syncing a folder both ways
// against the local test service: the daemon's own start path (settings,
// token file, first listing, the core's start of work) with nothing driven
// from the test but files.
#include "daemon_fixture.h"
#include "process_util.h"

#include "src/daemon_client.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

} // namespace
} // namespace velbox
