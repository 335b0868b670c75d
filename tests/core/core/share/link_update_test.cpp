// The link update task on real files: what stands at the link's path goes
// (a folder only when all of it reached the server), the link is made as a
// file or directory link, a download of its target comes first, and the
// index records the new link.
#include "tests/core/core/share/share_fixture.h"

#include <unistd.h>

namespace velbox::core::detail::test {
namespace {

class LinkUpdate : public share_fixture {
protected:
    // The server's side of a link item at the path (core mutex held).
    void remote_link(const std::string& p, bool directory) {
        remote_item r;
        r.identity.id = md5_of("link-" + p);
        r.kind_flags = 3 | (directory ? 0x20u : 0x10u);
        r.hashes.reset(new content_hashes{util::md5(), sha_of("target of " + p)});
        trinity::node* n = index().find(util::path(p));
        if (n == index().end())
            put(p, trinity_item(r));
        else
            n->value.remote.reset(new remote_item(r));
    }
    std::string update(const std::string& p, const std::string& target) {
        return locked(
            [&](core_impl&) { return share().queue_link_update_task(util::path(p), target); });
    }
    bool is_link_to(const std::string& p, const std::string& target) {
        return velbox::test::eventually([&] {
            std::error_code ec;
            return fs::is_symlink(fs::symlink_status(at(p), ec)) &&
                   fs::read_symlink(at(p), ec).string() == target;
        });
    }
};

TEST_F(LinkUpdate, AFileAFullFolderAndADanglingLinkMakeWayForTheLink) {
    std::string target;
    locked([&](core_impl& c) {
        target = c.normalized_root() + "/docs/a.txt";
        synced_file("docs/a.txt", "a");
        // A file, a folder whose items all reached the server, a dangling link.
        synced_file("file", "old");
        synced_dir("full");
        synced_file("full/in.txt", "in");
        synced_dir("full/deeper");
        synced_file("full/deeper/more.txt", "more");
        // The server's folder became a link: what was in it is gone there.
        for (const char* gone : {"full/in.txt", "full/deeper", "full/deeper/more.txt"})
            index().find(util::path(gone))->value.remote.reset();
        remote_link("file", false);
        remote_link("full", false);
        remote_link("dangling", false);
        return 0;
    });
    ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
    for (const char* p : {"file", "full", "dangling"})
        update(p, target);
    for (const char* p : {"file", "full", "dangling"}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(is_link_to(p, target));
        EXPECT_TRUE(wait_line("SYMLINK \"" + std::string(p) + "\" to \"" + target + "\" OK"));
        // The index took the link in, with the digests of the server's side.
        EXPECT_TRUE(logged("LOCAL \"" + std::string(p) + "\" link to "));
    }
    // A directory-like item gives a link that opens as the folder it names.
    locked([&](core_impl& c) {
        remote_link("to-dir", true);
        target = c.normalized_root() + "/docs";
        return 0;
    });
    update("to-dir", target);
    ASSERT_TRUE(is_link_to("to-dir", target));
    EXPECT_TRUE(fs::is_directory(at("to-dir")));
    EXPECT_TRUE(fs::exists(at("to-dir/a.txt")));
}

TEST_F(LinkUpdate, AFolderHoldingUnsyncedFilesIsKept) {
    locked([&](core_impl&) {
        synced_dir("work");
        synced_file("work/synced.txt", "s");
        remote_link("work", true);
        return 0;
    });
    // Never reached the server: not in the index at all.
    write("work/draft.txt", "only here");
    const std::string key = update("work", "/elsewhere");
    EXPECT_TRUE(reported("work", 17));
    EXPECT_TRUE(eventually_parked(key, 30));
    EXPECT_EQ(velbox::test::read_file(at("work/draft.txt")), "only here");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at("work"))));
    // Once it is gone, the link comes with the next try.
    fs::remove(at("work/draft.txt"));
    clock.advance(seconds(30));
    EXPECT_TRUE(is_link_to("work", "/elsewhere"));
}

TEST_F(LinkUpdate, ADownloadOfTheTargetComesFirst) {
    std::string target, download;
    locked([&](core_impl& c) {
        target = c.normalized_root() + "/docs/b.txt";
        remote_link("l", false);
        auto d = std::make_shared<download_task>(
            [](const std::string&) {}, make_task_key(tag_of(task_type::download_task), "docs/b.txt"),
            util::path("docs/b.txt"), 1, md5_of("b"), sha_of("b"));
        download = engine().queue_task(d);
        engine().start_task(download, [] {});
        return 0;
    });
    const std::string key = update("l", target);
    EXPECT_TRUE(velbox::test::eventually([&] {
        return locked([&](core_impl&) { return engine().has_dependency_pair(key, download); });
    }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("l"))));
    locked([&](core_impl&) {
        return engine().end_task(download, task_end_type::finished_and_removed, std::nullopt);
    });
    EXPECT_TRUE(is_link_to("l", target));
}

TEST_F(LinkUpdate, ALinkThatCannotBeMadeEndsWithAnItemErrorAfterThreeAttempts) {
    locked([&](core_impl&) {
        synced_file("plain", "p");
        remote_link("plain/inner", false);
        return 0;
    });
    // Below a file: nothing is there, and nothing can be made.
    const std::string key = update("plain/inner", "/x");
    for (int attempt = 1; attempt < 3; ++attempt) {
        ASSERT_TRUE(eventually_parked(key, 5)) << attempt;
        clock.advance(seconds(5));
    }
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_TRUE(reported("plain/inner", 3));
    EXPECT_TRUE(logged("SYMLINK \"plain/inner\" create error"));
    // Without an index item there is no side to make it from.
    const std::string none = update("nowhere", "/x");
    EXPECT_TRUE(eventually_parked(none, 5));
    EXPECT_TRUE(logged("SYMLINK \"nowhere\" create error \a (\"125, "));
}

} // namespace
} // namespace velbox::core::detail::test
