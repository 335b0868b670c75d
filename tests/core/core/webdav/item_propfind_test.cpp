// The PROPFIND of one item against the local test service: callers of one
// path share one request, and each reply row ends up in the index, the log
// and the task's end or retry on the task clock.
#include "tests/core/core/webdav/webdav_fixture.h"

namespace velbox::core::detail::test {
namespace {

class ItemPropfind : public webdav_fixture {
protected:
    ItemPropfind() {
        // gtest builds a new fixture for each test, so this folder is put again before each body.
        // The paths the tests use all lie under "d".
        locked([&](core_impl&) {
            // The index takes a PROPFIND's answer (which has no version) only
            // over items without one.
            const remote_item dir = remote_dir("d", "");
            put("d", with(nullptr, &dir));
            return 0;
        });
    }
    // Puts the item and queues its PROPFIND, whose handler counts its runs.
    std::string queue(const std::string& p, bool directory = false) {
        // The old record goes in before the request is queued, so a test can tell what the reply
        // did to it: the 404 row later finds the record gone.
        return locked([&](core_impl&) {
            const remote_item old =
                directory ? remote_dir("old", "") : remote_file("old", "old", "");
            put(p, with(nullptr, &old));
            return dav().queue_propfind(util::path(p), [this] { ++handled; });
        });
    }
    // Null means either that the index has no such path or that its node holds no remote record.
    // The pointer leads into the index, so callers use it inside the same locked call that fetched
    // it.
    const remote_item* remote_of(const std::string& p) {
        trinity::node* n = index().find(util::path(p));
        return n == index().end() ? nullptr : n->value.remote.record();
    }
    // Atomic because the handler may run on another thread while the test reads the count.
    std::atomic<int> handled{0};
};

// Both hashes are of "hello", so they agree with the content length of 5 that the replies give.
const std::string sha_hex = util::compute_sha256(std::string("hello")).to_hex();
const std::string md5_hex = util::compute_md5(std::string("hello")).to_hex();

TEST_F(ItemPropfind, CallersOfOnePathShareOneRequestAndAllHandlersRunInOrder) {
    // The entity tag is sent in upper-case hex, and the MD5 stored from it must still equal the
    // computed one.
    std::string upper = md5_hex;
    for (auto& c : upper)
        c = char(std::toupper(c));
    reply("PROPFIND", "/disk/d/f.txt",
          R"({"status": 207, "body": )" +
              json_text(multistatus("/disk/d/f.txt",
                                    "<d:getetag>" + upper +
                                        "</d:getetag><d:getcontentlength>5</d:getcontentlength>"
                                        "<o:sha256>" +
                                        sha_hex +
                                        "</o:sha256><o:quarn_file_id>id-1</o:quarn_file_id>")) +
              "}");
    // A plain vector is enough here because it is read after the task is gone, when both handlers
    // have run.
    std::vector<int> order;
    // Both calls sit in one locked section, so the second finds the first one's task still waiting
    // and joins it. In two sections the first could have ended in between, and a second request
    // would be right.
    const std::string key = locked([&](core_impl&) {
        const remote_item old = remote_file("old", "old", "");
        put("d/f.txt", with(nullptr, &old));
        const std::string a =
            dav().queue_propfind(util::path("d/f.txt"), [&] { order.push_back(1); });
        const std::string b =
            dav().queue_propfind(util::path("d/f.txt"), [&] { order.push_back(2); });
        EXPECT_EQ(a, b);
        return a;
    });
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The log line carries the size and the first eight hex digits of the SHA-256.
    EXPECT_TRUE(wait_line("\"d/f.txt\" PROPFIND file 5, " + sha_hex.substr(0, 8)));
    const auto sent = requests_of("PROPFIND");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(velbox::test::record_header(sent[0], "Depth"), "0");
    EXPECT_EQ(sent[0]["body"].asString(), webdav_body::item);
    locked([&](core_impl&) {
        const remote_item* r = remote_of("d/f.txt");
        // An ASSERT would not compile in this lambda, as it returns no value where an int is due.
        // The check is therefore an EXPECT followed by an early return that avoids the null
        // pointer.
        EXPECT_TRUE(r);
        if (!r)
            return 0;
        // The identity is the MD5 of the file id's text, not the id itself.
        EXPECT_EQ(r->identity.id, util::compute_md5(std::string("id-1")));
        EXPECT_EQ(r->size, 5u);
        EXPECT_EQ(r->kind(), 1u);
        EXPECT_TRUE(r->hashes && r->hashes->md5_ == util::compute_md5(std::string("hello")) &&
                    r->hashes->sha256_ == util::compute_sha256(std::string("hello")));
        return 0;
    });
}

TEST_F(ItemPropfind, ReplyRows) {
    struct row {
        const char* name;
        bool directory;
        std::string reply; // the scripted reply
        std::string line;  // after the quoted path
        // Decides which half of the loop below checks the row: a 404 ends the task as a valid
        // answer does, while a 503 or an invalid reply parks it.
        bool ends;         // ends with the handlers run; else retried after 5 s
    };
    auto ms = [](const std::string& href, const std::string& props) {
        return R"({"status": 207, "body": )" + json_text(multistatus(href, props)) + "}";
    };
    // Holds the length and SHA-256 but no entity tag, so that a row can add its own tag, good or
    // bad.
    const std::string good_file =
        "<d:getcontentlength>5</d:getcontentlength><o:sha256>" + sha_hex + "</o:sha256>";
    // A row's position gives its path, the first being d/r0, and the hrefs inside the replies
    // repeat that number. A row added in the middle must therefore renumber the hrefs after it and
    // the d/r5, d/r6 and d/r7 checks below the loop.
    const row rows[] = {
        {"quoted entity tag", false,
         ms("/disk/d/r0", "<d:getetag>\"" + md5_hex + "\"</d:getetag>" + good_file),
         " PROPFIND invalid response", false},
        {"no sha256", false,
         ms("/disk/d/r1",
            "<d:getetag>" + md5_hex + "</d:getetag><d:getcontentlength>5</d:getcontentlength>"),
         " PROPFIND invalid response", false},
        {"length that is no number", false,
         ms("/disk/d/r2", "<d:getetag>" + md5_hex +
                              "</d:getetag><d:getcontentlength>x</d:getcontentlength><o:sha256>" +
                              sha_hex + "</o:sha256>"),
         " PROPFIND invalid response", false},
        {"another href", false, ms("/disk/d/other", "<d:getetag>" + md5_hex + "</d:getetag>"),
         " PROPFIND invalid response", false},
        {"body that does not parse", false, R"({"status": 207, "body": "<d:multistatus"})",
         " PROPFIND invalid response", false},
        {"directory without file id", true,
         ms("/disk/d/r5/", "<d:resourcetype><d:collection/></d:resourcetype>"),
         " PROPFIND directory", true},
        {"file with a link", false,
         ms("/disk/d/r6", "<d:getetag>" + md5_hex + "</d:getetag>" + good_file +
                              "<c:link>some%2Ftarget</c:link>"),
         " PROPFIND link to file", true},
        {"404", false, R"({"status": 404})", " PROPFIND 404 - Not found", true},
        {"503", false, R"({"status": 503})", " PROPFIND 503 - Service temporary unavailable",
         false},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string p = "d/r" + std::to_string(i++);
        reply("PROPFIND", "/disk/" + p, r.reply);
        // Reset before queueing, since the reply may arrive at once and its run must not be wiped
        // out.
        handled = 0;
        const std::string key = queue(p, r.directory);
        ASSERT_TRUE(wait_line("\"" + p + "\"" + r.line));
        if (r.ends) {
            ASSERT_TRUE(eventually_gone(key));
            EXPECT_EQ(handled, 1);
        } else {
            // Parked for 5 s means that the task lives on, so its handler has not run and the item
            // shows no error status yet.
            ASSERT_TRUE(eventually_parked(key, 5));
            EXPECT_EQ(handled, 0);
            EXPECT_EQ(status_code(p), 0u);
            // The test clock is not advanced here, so a parked task would stay until the end of
            // the test unless it is ended by hand.
            locked([&](core_impl&) { return engine().end_task(key, 2, std::nullopt); });
        }
    }
    locked([&](core_impl&) {
        const remote_item* dir = remote_of("d/r5");
        // The reply for d/r5 named no file id, so the identity is the MD5 of an empty text, and
        // the folder is still taken.
        EXPECT_TRUE(dir && dir->kind() == 2 &&
                    dir->identity.id == util::compute_md5(std::string()));
        const remote_item* link = remote_of("d/r6");
        // A link's SHA-256 is that of its decoded target, so some%2Ftarget is hashed as
        // some/target. The length 5, the SHA-256 and the entity tag in the same reply are not
        // kept.
        EXPECT_TRUE(link && link->kind() == 3 && link->size == 0 && link->hashes &&
                    link->hashes->md5_ == util::md5() &&
                    link->hashes->sha256_ == util::compute_sha256(std::string("some/target")));
        // queue() gave this item a remote record, so its absence shows that the 404 removed it.
        EXPECT_FALSE(remote_of("d/r7"));
        return 0;
    });
    EXPECT_FALSE(has_line_containing("\"d/r6\" PROPFIND file"));
}

TEST_F(ItemPropfind, AnInvalidReplyIsAskedAgainWhenItsTimerFires) {
    // Two replies scripted for one path are used up in order: the invalid one answers the first
    // request, the 404 the retry.
    reply("PROPFIND", "/disk/d/again", R"({"status": 207, "body": "<x/>"})");
    reply("PROPFIND", "/disk/d/again", R"({"status": 404})");
    const std::string key = queue("d/again");
    ASSERT_TRUE(eventually_parked(key, 5));
    // The retry waits on the test clock, so nothing is sent until this step.
    clock.advance(seconds(5));
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_EQ(requests_of("PROPFIND").size(), 2u);
    // The invalid round ran no handler; the one run belongs to the 404 that ended the task.
    EXPECT_EQ(handled, 1);
}

TEST_F(ItemPropfind, AnOverlongReplyBodyIsAReceiveFailureCountedTowardsTheLimit) {
    const std::string big(70 * 1024, 'x');
    // One reply for the first request and one for each of the two retries.
    for (int n = 0; n < 3; ++n)
        reply("PROPFIND", "/disk/d/big", R"({"status": 207, "body": ")" + big + "\"}");
    const std::string key = queue("d/big");
    // Just two rounds park. The third failure reaches the limit, so the task ends instead of
    // waiting again.
    for (int n = 0; n < 2; ++n) {
        ASSERT_TRUE(eventually_parked(key, 5)) << n;
        clock.advance(seconds(5));
    }
    ASSERT_TRUE(velbox::test::eventually(
        [&] { return count_lines("\"d/big\" PROPFIND receive failure") == 3; }));
    // Giving up leaves code 6 on the item, and the handler stays unrun, unlike after a 404.
    EXPECT_TRUE(reported("d/big", 6));
    EXPECT_EQ(handled, 0);
}

} // namespace
} // namespace velbox::core::detail::test
