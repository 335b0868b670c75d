// The link PROPFIND against the local test service: the request, the value
// read back into a link to make, the items that turn out to be no links, the
// targets the policy refuses, and the failures.
#include "tests/core/core/share/share_fixture.h"

#include "core/core/webdav/multistatus.h"

namespace velbox::core::detail::test {
namespace {

std::string alias_of(const std::string& rest) {
    return "%disk%" + symlink_alias_check("disk", rest) + "%" + rest;
}

class LinkPropfind : public share_fixture {
protected:
    // A remote item that may stand for a link: kind 0, an empty file.
    void maybe_link(const std::string& p, std::uint32_t kind_flags = 0x10 | 0x1000,
                    std::uint64_t size = 0, bool hashed = true) {
        locked([&](core_impl&) {
            remote_item r;
            r.identity.id = md5_of("id-" + p);
            r.kind_flags = kind_flags;
            r.size = size;
            if (hashed)
                r.hashes.reset(new content_hashes{md5_of(""), sha_of("")});
            put(p, trinity_item(r));
            return 0;
        });
    }
    // The server holds the value as the client's PROPPATCH sent it: "%"
    // travels as "%25".
    void answer_link(const std::string& p, const std::string& value) {
        std::string sent;
        for (char c : value)
            sent += c == '%' ? std::string("%25") : std::string(1, c);
        reply_link("/disk/" + p, sent);
    }
    void reply_link(const std::string& href, const std::string& sent) {
        const std::string p = href;
        reply("PROPFIND", p,
              reply_207(p, propstat("200 OK", "<c:link xmlns:c=\"urn:orvenna:disk:client:meta\">" +
                                                  sent + "</c:link>")));
    }
    std::string queue(const std::string& p) {
        return locked(
            [&](core_impl&) { return share().queue_link_propfind_task(util::path(p)); });
    }
    std::string update_key(const std::string& p) {
        return make_task_key(tag_of(task_type::link_update_task), p);
    }
    // The server's side as the index sees it (the stable side once the item
    // is in sync): id, kind and flags, digests.
    remote_item remote_of(const std::string& p) {
        return locked([&](core_impl&) {
            remote_item out;
            trinity::node* n = index().find(util::path(p));
            if (n == index().end())
                return out;
            out.identity.id = n->value.remote_id();
            out.kind_flags = n->value.remote_word();
            if (const content_hashes* h = n->value.remote_hashes())
                out.hashes.reset(new content_hashes(*h));
            if (const remote_item* r = n->value.remote.record())
                out.size = r->size;
            return out;
        });
    }
    std::string root() {
        return locked([](core_impl& c) { return c.normalized_root(); });
    }
};

TEST_F(LinkPropfind, AnAliasBecomesALinkToMakeAndTheItemALink) {
    maybe_link("l");
    answer_link("l", alias_of("docs/a.txt"));
    const std::string key = queue("l");
    const std::string target = root() + "/docs/a.txt";
    ASSERT_TRUE(wait_line("SYMLINK \"l\" link PROPFIND OK - symlink to \"" + target + "\""));
    EXPECT_TRUE(eventually_gone(key));
    const remote_item r = remote_of("l");
    EXPECT_EQ(r.kind(), 3u);
    EXPECT_EQ(r.kind_flags & 0x3000, 0u);
    EXPECT_EQ(r.kind_flags & 0x10, 0x10u);
    EXPECT_EQ(r.identity.id, md5_of("id-l"));
    ASSERT_TRUE(r.hashes);
    EXPECT_EQ(r.hashes->sha256_, sha_of(target));
    EXPECT_EQ(r.hashes->md5_, util::md5());
    EXPECT_TRUE(logged("SYMLINK \"l\" -> \"" + target + "\" hashing to " +
                                    sha_of(target).to_hex().substr(0, 8)));
    // The link update makes it.
    EXPECT_TRUE(velbox::test::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(at("l"), ec).string() == target;
    }));
    // What was sent.
    const auto sent = requests_of("PROPFIND");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["body"].asString(), webdav_body::link_query);
    EXPECT_EQ(velbox::test::record_header(sent[0], "Depth"), "0");
}

TEST_F(LinkPropfind, ALocalLinkThatPointsThereAlreadyEndsTheUpdate) {
    const std::string target = root() + "/docs/a.txt";
    maybe_link("l");
    locked([&](core_impl&) {
        trinity::node* n = index().find(util::path("l"));
        local_item link(status(3, 77));
        link.hashes.reset(new content_hashes{util::md5(), sha_of(target)});
        n->value.local.reset(new local_item(link));
        // Queued, and held back until the reply is read.
        share().queue_link_update_task(util::path("l"), target);
        engine().start_task(update_key("l"), [] {});
        engine().end_task(update_key("l"), task_end_type::finished_and_kept, std::nullopt);
        engine().schedule_key_assign(update_key("l"), schedule_key_waiting);
        return 0;
    });
    answer_link("l", alias_of("docs/a.txt"));
    queue("l");
    EXPECT_TRUE(eventually_gone(update_key("l")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("l"))));
}

TEST_F(LinkPropfind, ItemsThatAreNoLinksAreDemoted) {
    const struct {
        const char* path;
        std::uint32_t kind_flags;
        std::uint64_t size;
        bool hashed;
        const char* reply; // "" for a link value
        std::uint32_t kind_after;
        const char* line;
    } rows[] = {
        // Content: not a link whatever the property says.
        {"big", 0x1000, 12, true, "", 1, " OK - not a symlink"},
        // No 200 propstat for the item: kind 0 becomes a file or a collection.
        {"file0", 0x1000, 0, true, "none", 1, " OK - not a symlink"},
        {"dir0", 0x20 | 0x1000, 0, false, "none", 2, " OK - not a symlink"},
        // A typed item is turned back by its mark.
        {"typed", 0x10 | 0x1000 | 1, 0, true, "none", 1, " OK - not a symlink"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        maybe_link(r.path, r.kind_flags, r.size, r.hashed);
        if (*r.reply)
            reply("PROPFIND", std::string("/disk/") + r.path,
                  reply_207(std::string("/disk/") + r.path,
                            propstat("404 Not Found",
                                     "<c:link xmlns:c=\"urn:orvenna:disk:client:meta\"/>")));
        else
            answer_link(r.path, alias_of("docs/a.txt"));
        queue(r.path);
        ASSERT_TRUE(wait_line("SYMLINK \"" + std::string(r.path) + "\" link PROPFIND" + r.line));
        const remote_item after = remote_of(r.path);
        EXPECT_EQ(after.kind(), r.kind_after);
        EXPECT_EQ(after.kind_flags & 0x3000, 0u);
        EXPECT_EQ(locked([&](core_impl&) {
                      return task_on(task_type::link_update_task, r.path) != nullptr;
                  }),
                  false);
    }
    // A file item demoted from a link holds the digests of empty content.
    const remote_item typed = remote_of("typed");
    ASSERT_TRUE(typed.hashes);
    EXPECT_EQ(typed.hashes->md5_, md5_of(""));
}

TEST_F(LinkPropfind, TargetsOutsideTheSyncFolderAndItsAncestorsAreAPolicyConflict) {
    const std::string r = root();
    const std::string up = fs::path(r).parent_path().string();
    const std::vector<std::pair<std::string, std::string>> values = {
        {"out", "/etc/passwd"},
        {"climb", alias_of("../../etc")},
    };
    const std::vector<std::pair<std::string, std::string>> raw = {
        {"escaped", "%2Fetc%2Fshadow"},
        {"nul", r + "/a%00b"},
    };
    auto all = values;
    all.insert(all.end(), raw.begin(), raw.end());
    for (const auto& row : all) {
        const std::string& p = row.first;
        SCOPED_TRACE(p);
        maybe_link(p);
        if (row.first == "escaped" || row.first == "nul")
            reply_link("/disk/" + p, row.second);
        else
            answer_link(p, row.second);
        queue(p);
        EXPECT_TRUE(reported(p, 20));
        EXPECT_TRUE(wait_line("SYMLINK \"" + p + "\" link PROPFIND OK - policy conflict"));
        EXPECT_FALSE(locked([&](core_impl&) {
            return task_on(task_type::link_update_task, p) != nullptr;
        }));
    }
    // The root itself and a folder that holds it are no conflict: they are
    // the same objects, and a link to them is a link, never followed.
    for (const auto& [p, target] :
         std::vector<std::pair<std::string, std::string>>{{"parent", up}, {"self", r}}) {
        SCOPED_TRACE(p);
        maybe_link(p);
        answer_link(p, target);
        queue(p);
        EXPECT_TRUE(wait_line("SYMLINK \"" + p + "\" link PROPFIND OK - symlink to \"" + target +
                              "\""));
    }
}

TEST_F(LinkPropfind, NotFoundLeavesTheIndexAndFailuresEndInServerFailure) {
    maybe_link("gone");
    reply("PROPFIND", "/disk/gone", R"({"status": 404})");
    const std::string key = queue("gone");
    ASSERT_TRUE(wait_line("SYMLINK \"gone\" link PROPFIND 404 - Not found"));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_EQ(remote_of("gone").kind_flags, 0x10u | 0x1000u);

    maybe_link("cut");
    for (int i = 0; i < 3; ++i)
        reply("PROPFIND", "/disk/cut", R"({"status": 207, "body": "<x/>", "cut_after": 1})");
    const std::string cut = queue("cut");
    for (int attempt = 1; attempt < 3; ++attempt) {
        ASSERT_TRUE(eventually_parked(cut, 5)) << attempt;
        clock.advance(seconds(5));
    }
    EXPECT_TRUE(reported("cut", 6));
    EXPECT_TRUE(eventually_gone(cut));
}

TEST_F(LinkPropfind, TheQueryWaitsForRemoteWorkOnThePathAndTheIndexFetch) {
    maybe_link("busy");
    locked([&](core_impl&) {
        auto up = std::make_shared<upload_task>(
            [](const std::string&) {}, make_task_key(tag_of(task_type::upload_task), "busy"),
            util::path("busy"), util::file_status(std::uint64_t(0)), util::md5(), util::sha256());
        const std::string upload = engine().queue_task(up);
        engine().start_task(upload, [] {});
        const std::string key = share().queue_link_propfind_task(util::path("busy"));
        EXPECT_TRUE(engine().has_dependency_pair(key, upload));
        engine().end_task(key, task_end_type::removed, std::nullopt);
        return engine().end_task(upload, task_end_type::finished_and_removed, std::nullopt);
    });
    // An item that no longer qualifies: precondition line and demotion.
    maybe_link("grown", 0x10 | 0x1000, 5);
    queue("grown");
    EXPECT_TRUE(wait_line("SYMLINK \"grown\" link PROPFIND precondition is not met"));
    EXPECT_EQ(remote_of("grown").kind(), 1u);
    EXPECT_TRUE(requests_of("PROPFIND").empty());
}

} // namespace
} // namespace velbox::core::detail::test
