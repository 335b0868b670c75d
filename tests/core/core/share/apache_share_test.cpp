// Links and share requests against Apache's mod_dav: a `link` value stored
// by the link PROPPATCH task is read back by the link PROPFIND task, and the
// share requests meet a server that keeps `public_url` as a plain property.
#include "tests/core/core/share/share_fixture.h"

#include "support/apache_dav.h"

#include <pwd.h>
#include <unistd.h>

namespace velbox::core::detail::test {
namespace {

class ApacheShare : public share_fixture {
protected:
    ApacheShare() {
        const std::string disk = apache.root() + "/disk";
        fs::create_directories(disk + "/d");
        std::ofstream(disk + "/d/l");
        std::ofstream(disk + "/d/f.txt") << "f";
        // Apache writes its property databases as "nobody".
        if (const passwd* pw = ::getpwnam("nobody"); pw && ::geteuid() == 0)
            for (const auto& p : {disk, disk + "/d", disk + "/d/l", disk + "/d/f.txt"})
                if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                    ADD_FAILURE() << "cannot hand " << p << " to nobody";
        core_settings s;
        s.ca_file = apache.ca_file();
        core->set_core_settings(s);
        locked([&](core_impl& c) {
            core_test_access::disk_url(c) = apache.url("");
            synced_dir("d");
            return 0;
        });
    }
    ~ApacheShare() override {
        if (HasFailure())
            std::cerr << "access log:\n"
                      << apache.access_log() << "error log:\n"
                      << apache.error_log() << "\n";
    }
    // The server's empty file "d/l" in the index, as it may stand for a link.
    void maybe_link() {
        locked([&](core_impl&) {
            remote_item r;
            r.identity.id = md5_of("id-l");
            r.kind_flags = 0x10 | 0x1000;
            r.hashes.reset(new content_hashes{md5_of(""), sha_of("")});
            trinity::node* n = index().find(util::path("d/l"));
            if (n == index().end())
                put("d/l", trinity_item(r));
            else
                n->value.remote.reset(new remote_item(r));
            return 0;
        });
    }
    std::uint32_t remote_word() {
        return locked([&](core_impl&) {
            trinity::node* n = index().find(util::path("d/l"));
            return n == index().end() ? 0u : n->value.remote_word();
        });
    }
    velbox::test::apache_dav_server apache;
};

TEST_F(ApacheShare, ALinkValueRoundTripsThroughTheLinkTasks) {
    const std::string target = locked([](core_impl& c) { return c.normalized_root(); }) +
                               "/d/f.txt";
    const std::string value = "%disk%" + symlink_alias_check("disk", "d/f.txt") + "%d/f.txt";
    const std::string set = locked([&](core_impl&) {
        return share().queue_link_proppatch_task(util::path("d/l"), value, sha_of("link"));
    });
    ASSERT_TRUE(eventually_gone(set));
    ASSERT_TRUE(wait_line("\"d/l\" link PROPPATCH OK"));
    // Read back: the alias names the file below this root; the item is a link.
    maybe_link();
    const std::string read = locked(
        [&](core_impl&) { return share().queue_link_propfind_task(util::path("d/l")); });
    ASSERT_TRUE(eventually_gone(read));
    EXPECT_TRUE(wait_line("SYMLINK \"d/l\" link PROPFIND OK - symlink to \"" + target + "\""));
    EXPECT_EQ(remote_word() & 7u, 3u);
    EXPECT_TRUE(velbox::test::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(at("d/l"), ec).string() == target;
    }));

    // Removed: the next query finds no value and the item is a file again.
    const std::string removal = locked([&](core_impl&) {
        return share().queue_link_proppatch_task(util::path("d/l"), std::string(), sha_of("x"));
    });
    ASSERT_TRUE(eventually_gone(removal));
    ASSERT_TRUE(wait_line("\"d/l\" link PROPPATCH remove"));
    maybe_link();
    locked([&](core_impl&) { return share().queue_link_propfind_task(util::path("d/l")); });
    EXPECT_TRUE(wait_line("SYMLINK \"d/l\" link PROPFIND OK - not a symlink"));
    EXPECT_EQ(remote_word() & 7u, 1u);
}

TEST_F(ApacheShare, ShareRequestsOnAnItemWithoutPublicUrl) {
    locked([&](core_impl& c) {
        // In sync with what Apache holds, so that the share goes out at once.
        write("d/f.txt", "f");
        util::file_status st;
        util::get_file_status_nothrow(st, util::path(at("d/f.txt")), false);
        const local_item l = local_item_from_status(st, md5_of("f"), sha_of("f"));
        put("d/f.txt", in_sync(stable_from_local_remote(l, remote_file("d/f.txt", "f"))));
        // The query, then the share, then the unshare, one after the other.
        return engine().queue_task(share_test_access::make(c, task_type::share_query_task,
                                                           util::path("d/f.txt"),
                                                           make_callback_list(answers.requester("q"))));
    });
    ASSERT_TRUE(answers.wait(1));
    share().share(answers.requester("s"), util::path("d/f.txt"));
    ASSERT_TRUE(answers.wait(2));
    share().unshare(answers.requester("u"), util::path("d/f.txt"));
    ASSERT_TRUE(answers.wait(3));
    // Not published; a kept property with no link is no share; removing works.
    EXPECT_EQ(answers.texts(),
              (std::vector<std::string>{"q 3 -1 -1 1 ", "s 0 0 -1 -1 ", "u 2 -1 0 -1 "}));
    EXPECT_TRUE(logged("\"d/f.txt\" share PROPFIND OK / private"));
    EXPECT_TRUE(logged("\"d/f.txt\" sharing PROPPATCH invalid response body"));
    EXPECT_TRUE(logged("\"d/f.txt\" unshared"));
}

} // namespace
} // namespace velbox::core::detail::test
