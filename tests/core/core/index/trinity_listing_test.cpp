/*
 * Runs directory listings over real temporary trees and checks the entry map, the error code and
 * the log they produce. In most cases a listing is built on an `io_service`, whose `run()`
 * delivers the completion into a `listing_run`; one case uses a thread pool instead. Two cases
 * also call `on_entry` directly, to reach states that are hard to time in a real walk. Kinds read
 * as 1 for a file, 2 for a directory and 3 for a link that is kept as a link. The completion must
 * come exactly once, on success, on error and on cancellation alike.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>

#include "core/core/index/trinity_listing.h"
#include "core/util/hashes.h"
#include "core/util/thread_pool.h"

#include <future>

namespace velbox::core {
namespace {

namespace fs = boost::filesystem;

struct temp_dir {
    fs::path p;
    temp_dir() {
        // `mkdtemp` overwrites the X characters in place, so this has to be a writable array and
        // not a literal pointer.
        char tmpl[] = "/tmp/trinity-listing-XXXXXX";
        // The directory is created with mode 0700. It is widened to 0755 right after, because the
        // child that gives up its user id must still be able to enter it.
        p = ::mkdtemp(tmpl);
        ::chmod(p.c_str(), 0755);
    }
    ~temp_dir() {
        boost::system::error_code ec;
        ::chmod(p.c_str(), 0755);
        // The mode is restored before `increment` moves on, so the walk can descend into a
        // directory that a test had locked. The error code keeps failures from throwing out of the
        // destructor.
        for (fs::recursive_directory_iterator it(p, ec), end; it != end; it.increment(ec))
            ::chmod(it->path().c_str(), 0755);
        fs::remove_all(p, ec);
    }
};

void touch(const fs::path& p, const std::string& text = "x") {
    std::ofstream(p.string()) << text;
}

// Collects the outcome of one listing. The handler captures `this`, so the object must stay in
// place until the completion has run. The tests close the listing's scope before this object goes,
// so the listing is destroyed ahead of the `io_service` it refers to.
struct listing_run {
    boost::asio::io_service ios;
    std::ostringstream log;
    boost::system::error_code ec;
    std::shared_ptr<trinity_listing::entry_map> map;
    int calls = 0;

    trinity_listing::completion_handler handler() {
        return [this](const boost::system::error_code& e,
                      std::shared_ptr<trinity_listing::entry_map> m) {
            ec = e;
            map = std::move(m);
            ++calls;
        };
    }
};

TEST(TrinityListing, EntriesLinksAndBrokenLinks) {
    temp_dir root, outside;
    fs::path d = root.p / "d";
    fs::create_directory(d);
    touch(d / "file", "hello");
    fs::create_directory(d / "sub");
    fs::create_symlink("file", d / "link_in");
    fs::create_symlink(outside.p, d / "link_out");
    fs::create_symlink("nowhere/x", d / "broken");
    listing_run run;
    {
        trinity_listing listing(run.ios, util::path(d.string()), run.handler(), root.p.string(),
                                &run.log);
        // Returns when no work is left, so the call count checked afterwards is final.
        run.ios.run();
    }
    ASSERT_EQ(run.calls, 1);
    EXPECT_FALSE(run.ec);
    auto& m = *run.map;
    ASSERT_EQ(m.size(), 5u) << run.log.str();
    const auto& file = m.at(util::path("file"));
    EXPECT_EQ(file.status.kind_value(), 1u);
    EXPECT_EQ(file.status.size, 5u);
    // Plain files come without hashes; a listing carries just their status.
    EXPECT_FALSE(file.hashes);
    EXPECT_EQ(m.at(util::path("sub")).status.kind_value(), 2u);
    // A link inside the root is an item of its own, hashed by its resolved target.
    const auto& in = m.at(util::path("link_in"));
    EXPECT_EQ(in.status.kind_value(), 3u);
    ASSERT_TRUE(in.hashes);
    EXPECT_TRUE(in.hashes->md5_.empty());
    // The hash covers the text of the target's path, not the content of the file.
    EXPECT_EQ(in.hashes->sha256_, util::compute_sha256((d / "file").string()));
    EXPECT_NE(run.log.str().find("SYMLINK \"" + (d / "link_in").string() + "\" -> \"" +
                                 (d / "file").string() + "\" hashing (local) to " +
                                 in.hashes->sha256_.to_hex().substr(0, 8)),
              std::string::npos)
        << run.log.str();
    // A link that leaves the root is followed.
    EXPECT_EQ(m.at(util::path("link_out")).status.kind_value(), 2u);
    const auto& broken = m.at(util::path("broken"));
    EXPECT_EQ(broken.status.kind_value(), 3u);
    // The relative target is resolved against the link's own directory. It stays inside the root,
    // so the link is kept and hashed although nothing exists there.
    EXPECT_EQ(broken.hashes->sha256_, util::compute_sha256((d / "nowhere/x").string()));
}

// Plain files and directories are read from the open directory: each entry
// carries what the status reader gives for its whole path, and what is
// neither (a link, a special file) still goes the reader's way.
TEST(TrinityListing, PlainEntriesMatchTheStatusReader) {
    temp_dir root;
    const fs::path d = root.p / "d";
    fs::create_directory(d);
    touch(d / "empty", "");
    touch(d / "small", "abc");
    touch(d / "large", std::string(70000, 'z'));
    fs::create_directory(d / "sub");
    // A second name for the same inode, so both entries must report the same file id below.
    fs::create_hard_link(d / "small", d / "twin");
    // `utimensat` takes the access time first and then the modification time; the two differ only
    // in their nanoseconds.
    struct timespec old[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "large").c_str(), old, 0), 0);
    fs::create_symlink("small", d / "link");
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    listing_run run;
    {
        trinity_listing listing(run.ios, util::path(d.string()), run.handler(), root.p.string(),
                                &run.log);
        run.ios.run();
    }
    ASSERT_EQ(run.calls, 1);
    EXPECT_FALSE(run.ec);
    const auto& m = *run.map;
    const struct {
        const char* name;
        std::uint32_t kind;
    } cases[] = {{"empty", 1}, {"small", 1}, {"large", 1}, {"sub", 2}, {"twin", 1}, {"link", 3}};
    // Seven names were created but six are expected: the pipe is left out of the map and shows up
    // as a status error in the log.
    ASSERT_EQ(m.size(), std::size(cases)) << run.log.str();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = m.find(util::path(c.name));
        ASSERT_NE(it, m.end());
        util::file_status want;
        boost::system::error_code ec;
        // Reads the status afresh through the whole path, as an independent value to compare the
        // listed entry with.
        ASSERT_TRUE(util::get_file_status_within(want, ec, util::path((d / c.name).string()),
                                                 util::path(root.p.string())));
        EXPECT_EQ(it->second.status.kind_value(), c.kind);
        EXPECT_TRUE(it->second.status == trinity_local_status(want));
        EXPECT_EQ(bool(it->second.hashes), c.kind == 3);
    }
    EXPECT_EQ(m.at(util::path("twin")).status.fid(), m.at(util::path("small")).status.fid());
    EXPECT_EQ(m.at(util::path("large")).status.size, 70000u);
    EXPECT_NE(run.log.str().find("LIST \"" + (d / "pipe").string() + "\" status error"),
              std::string::npos)
        << run.log.str();
}

// A followed link whose target is gone has no status to give: the entry is left out and
// the index marks the item as a broken link (a link that stays a link is still listed).
TEST(TrinityListing, AFollowedLinkWhoseTargetIsGoneIsLeftOut) {
    temp_dir root, outside;
    fs::create_directory(outside.p / "gone");
    // This target lies outside the root, so the link is followed and ends at nothing. The target
    // of `broken` resolves inside the root, so that one stays a link of kind 3.
    fs::create_directory_symlink(outside.p / "gone", root.p / "ext");
    fs::create_symlink("nowhere", root.p / "broken");
    fs::remove(outside.p / "gone");
    listing_run run;
    {
        trinity_listing listing(run.ios, util::path(root.p.string()), run.handler(),
                                root.p.string(), &run.log);
        run.ios.run();
    }
    ASSERT_EQ(run.calls, 1);
    EXPECT_FALSE(run.ec);
    ASSERT_EQ(run.map->size(), 1u) << run.log.str();
    EXPECT_EQ(run.map->at(util::path("broken")).status.kind_value(), 3u);
    EXPECT_NE(run.log.str().find("LIST \"" + (root.p / "ext").string() +
                                 "\" status error \x07 (\"" + std::to_string(ENOENT) + ", "),
              std::string::npos)
        << run.log.str();
}

TEST(TrinityListing, VanishedEntryAndCancel) {
    temp_dir root;
    touch(root.p / "a");
    listing_run run;
    {
        trinity_listing listing(run.ios, util::path(root.p.string()), run.handler(), "", &run.log);
        auto map = std::make_shared<trinity_listing::entry_map>();
        // The name is fed in by hand with a map of its own, as if the entry had vanished between
        // being named and being examined. It is logged as missing and not added, and the real run
        // below is unaffected.
        listing.impl().on_entry(fs::path("ghost"), {}, map);
        EXPECT_TRUE(map->empty());
        EXPECT_NE(run.log.str().find("LIST \"" + (root.p / "ghost").string() + "\" missing"),
                  std::string::npos);
        run.ios.run();
    }
    ASSERT_EQ(run.calls, 1);
    EXPECT_EQ(run.map->size(), 1u);

    listing_run cancelled;
    {
        trinity_listing listing(cancelled.ios, util::path(root.p.string()), cancelled.handler(), "",
                                &cancelled.log);
    }
    // The listing was destroyed before the service ran at all. Its handler must still be called
    // once, with `operation_aborted`, and cannot rely on the listing being alive.
    cancelled.ios.run();
    ASSERT_EQ(cancelled.calls, 1);
    EXPECT_EQ(cancelled.ec, boost::asio::error::operation_aborted);
    EXPECT_NE(cancelled.log.str().find(" cancelled"), std::string::npos);
}

// A directory that cannot be opened ends the listing with the error the core
// reads as "gone", and nothing listed.
TEST(TrinityListing, DirectoryThatCannotBeOpenedEndsWithItsError) {
    temp_dir root;
    touch(root.p / "plain");
    const struct {
        const char* name;
        boost::system::errc::errc_t error;
    } cases[] = {
        {"absent", boost::system::errc::no_such_file_or_directory},
        {"plain/inner", boost::system::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listing_run run;
        {
            trinity_listing listing(run.ios, util::path((root.p / c.name).string()), run.handler(),
                                    "", &run.log);
            run.ios.run();
        }
        ASSERT_EQ(run.calls, 1);
        // This compares against a portable error condition, so a code from the system category
        // matches as well.
        EXPECT_EQ(run.ec, c.error);
        // The map is handed over even on failure, so a handler can use it without a null check.
        ASSERT_TRUE(run.map);
        EXPECT_TRUE(run.map->empty());
    }
}

// The listing as the core holds it: one reserved pool thread while it lives.
TEST(TrinityListing, RunsOnAPoolReservation) {
    temp_dir root;
    touch(root.p / "a");
    touch(root.p / "b");
    util::thread_pool pool;
    // Declared before the listing, as is the log, so both outlive it even when an assertion leaves
    // the test early. The handler holds a reference to the promise.
    std::promise<std::size_t> done;
    std::ostringstream log;
    auto listing = util::make_pool_io_object<trinity_listing, 1>(
        pool, util::path(root.p.string()),
        [&done](const boost::system::error_code& ec,
                std::shared_ptr<trinity_listing::entry_map> m) {
            // An error yields 0, which cannot be mistaken for the expected two entries.
            done.set_value(ec ? 0 : m->size());
        },
        std::string(), &log);
    EXPECT_EQ(pool.reserved_count(), 1u);
    auto f = done.get_future();
    // The limit makes a lost completion fail the test instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), 2u);
    listing.reset();
    EXPECT_EQ(pool.reserved_count(), 0u);
}

// An entry whose status cannot be read (it sits below a directory that lost
// its search permission during the walk) stays in the map with an empty
// status; this runs under an unprivileged uid, for which permissions apply.
TEST(TrinityListing, UnreadableEntriesAreKept) {
    temp_dir root;
    fs::path locked = root.p / "locked";
    fs::create_directory(locked);
    touch(locked / "secret");
    ::chmod(locked.c_str(), 0644); // names readable, entries not
    // The ids are dropped in a child, so the rest of the test process keeps its rights. The child
    // leaves through `_exit`, which skips destructors, so the directory is removed by the parent
    // alone.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, since a process that has given up its root user id may no longer
        // change its groups. Exit code 10 means the ids could not be changed, as when the tests
        // run under an ordinary user.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        listing_run run;
        {
            trinity_listing listing(run.ios, util::path(root.p.string()), run.handler(), "",
                                    &run.log);
            auto map = std::make_shared<trinity_listing::entry_map>();
            listing.impl().on_entry(fs::path("locked/secret"), {}, map);
            // The key is the last component of the path, not the path passed in.
            auto it = map->find(util::path("secret"));
            if (it == map->end())
                ::_exit(12);
            if (!it->second.status.is_empty())
                ::_exit(13);
            // 13 is EACCES on Linux: permission was denied, which is told apart from a missing
            // entry and keeps the item in the map.
            if (run.log.str().find("status error \x07 (\"13, ") == std::string::npos)
                ::_exit(14);
            run.ios.run();
        }
        // The full listing sees `locked` itself, whose status can be read because its parent is
        // searchable.
        if (run.calls != 1 || !run.map || run.map->count(util::path("locked")) != 1)
            ::_exit(11);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this check comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace velbox::core
