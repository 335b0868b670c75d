// The listing of the server's pending operations against the local test
// service: the request as the service gets it, the paths that its answer
// makes pending (uid form, no decoding, exclusions, the destination first)
// and each reply row's end or retry on the task clock.
#include "tests/core/core/webdav/webdav_fixture.h"

namespace velbox::core::detail::test {
namespace {

class OperationsListing : public webdav_fixture {
protected:
    // Gives every test a known uid and the folders A, B and X with both a local and a remote side.
    // The uid matters because values in the uid form are compared with it.
    explicit OperationsListing(velbox::test::test_service_options options = {})
        : webdav_fixture(std::move(options)) {
        locked([&](core_impl& c) {
            core_test_access::uid(c) = "12345";
            for (const char* p : {"A", "B", "X"}) {
                const remote_item dir = remote_dir(std::string("id-") + p, "");
                const local_item ldir = local_dir(std::strlen(p) + 50);
                put(p, with(&ldir, &dir));
            }
            return 0;
        });
    }
    // Returns the key of the listing task. While one is queued, a second call returns the same key
    // and adds nothing.
    std::string queue() {
        return locked([&](core_impl&) { return dav().queue_operations_listing_task(); });
    }
    // The paths with a pending task, in the order they were queued.
    std::vector<std::string> pending() {
        // Reads the registry under the lock and keeps only the pending tasks, so the listing task
        // itself does not show up. The registry's order is kept, because the tests check which
        // path was queued first.
        return locked([&](core_impl&) {
            std::vector<std::string> out;
            for (const auto& t : engine().registry())
                if (t->type_tag() == tag_of(task_type::pending_task))
                    out.push_back(t->item_path().native());
            return out;
        });
    }
    // One operation entry of a listing reply.
    static std::string entry(const std::string& id, const std::string& props,
                             const std::string& status = "HTTP/1.1 200 OK") {
        return "<d:response><d:href>/operations/" + id + "</d:href><d:propstat><d:prop>" + props +
               "</d:prop><d:status>" + status + "</d:status></d:propstat></d:response>";
    }
    // A real reply also describes the /operations/ collection itself. Passing false leaves that
    // entry out, which makes the reply invalid even if its operations are well formed.
    static std::string listing(const std::string& entries, bool with_collection = true) {
        const std::string collection =
            "<d:response><d:href>/operations/</d:href><d:propstat><d:prop><d:resourcetype>"
            "<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
            "</d:propstat></d:response>";
        return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
               "xmlns:o=\"urn:orvenna:disk:meta\">" +
               (with_collection ? collection : std::string()) + entries + "</d:multistatus>";
    }
    void reply_listing(const std::string& body, int status = 207) {
        // The body is XML inside a JSON script, so json_text has to escape its quotes before the
        // two are joined.
        reply("PROPFIND", "/operations",
              "{\"status\": " + std::to_string(status) + ", \"body\": " + json_text(body) + "}");
    }
};

TEST_F(OperationsListing, ValuesNameSyncPathsOnlyInsideTheDiskOfThisAccount) {
    struct row {
        const char* value;
        const char* uid;
        const char* path;
    };
    // An empty path means that the value names nothing to hold back. A uid before the colon must
    // equal the account's in full: "1234" does not pass for "12345". A value without a uid is
    // taken as this account's. "/disk" and "/disk/" name the root itself and give nothing, and a
    // "." or ".." segment rejects the whole value.
    const row rows[] = {
        {"/disk/A/b.txt", "12345", "A/b.txt"},
        {"12345:/disk/A/b.txt", "12345", "A/b.txt"},
        {"12345:/disk/A/b.txt", "999", ""},
        {"1234:/disk/A/b.txt", "12345", ""},
        {":/disk/A/b.txt", "", "A/b.txt"},
        {"/trash/x", "12345", ""},
        {"/disk", "12345", ""},
        {"disk/A", "12345", ""},
        {"x/12345:/disk/A", "12345", ""},
        {"12345/disk/A", "12345", ""},
        // Not decoded.
        {"/disk/My%20File", "12345", "My%20File"},
        // Never outside the synchronised folder.
        {"/disk/../x", "12345", ""},
        {"12345:/disk/A/./b", "12345", ""},
        {"/disk/", "12345", ""},
    };
    for (const auto& r : rows) {
        const std::string got = locked([&](core_impl& c) {
            // The uid is set again for each row, under the same lock as the call that reads it.
            core_test_access::uid(c) = r.uid;
            return dav().operation_sync_path(r.value).native();
        });
        EXPECT_EQ(got, r.path) << r.value << " uid " << r.uid;
    }
}

TEST_F(OperationsListing, AnOperationMakesItsDestinationPendingFirstThenItsSource) {
    // Operation 2 is skipped because its properties carry a 404. Operation 3 names its destination
    // before its path and writes the path element in capitals under another namespace, so neither
    // element order nor letter case may matter. Operation 4 lies outside the disk: it is logged
    // but makes nothing pending.
    reply_listing(listing(
        entry("1", "<o:method>MOVE</o:method><o:path>/disk/A/old</o:path>"
                   "<o:destination>12345:/disk/B/new</o:destination>") +
        entry("2", "<o:method>DELETE</o:method><o:path>/disk/X/skipped</o:path>",
              "HTTP/1.1 404 Not Found") +
        // The excluded source goes; the destination stays.
        entry("3", "<o:destination>/disk/X/kept</o:destination>"
                   "<O:PATH xmlns:O=\"urn:other\">/disk/A/excluded/y</O:PATH>") +
        entry("4", "<o:method>PUT</o:method><o:path>/trash/z</o:path>")));
    // The exclusion has to be in place before the listing is queued, since the paths are checked
    // while the reply is handled.
    locked([&](core_impl& c) {
        core_test_access::excludes(c).insert(
            exclude_item(util::path("A/excluded"), "", util::md5(), false));
        return 0;
    });
    const std::string key = queue();
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_TRUE(wait_line("PROPFIND /operations OK"));
    // For operation 1 the destination "B/new" comes before the source "A/old". Operation 3 adds
    // only "X/kept", as its source lies below the excluded folder.
    EXPECT_EQ(pending(), (std::vector<std::string>{"B/new", "A/old", "X/kept"}));
    // The line shows the values as the server sent them, uid included, while the href has lost its
    // leading slash.
    EXPECT_TRUE(wait_line("PROPFIND /operations: MOVE url='/disk/A/old', "
                          "dst_url='12345:/disk/B/new', href='operations/1'"));
    EXPECT_TRUE(wait_line("PROPFIND /operations: PUT url='/trash/z', dst_url='', "
                          "href='operations/4'"));
    EXPECT_FALSE(has_line_containing("href='operations/2'"));
    const auto sent = requests_of("PROPFIND");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"].asString(), "/operations");
    // Depth 1 asks for the collection and its direct entries. The request has no body, and its
    // length of 0 is stated explicitly.
    EXPECT_EQ(velbox::test::record_header(sent[0], "Depth"), "1");
    EXPECT_EQ(velbox::test::record_header(sent[0], "Content-Length"), "0");
    EXPECT_EQ(velbox::test::record_header(sent[0], "Authorization"),
              "OAuth " + service.account().token);
    EXPECT_EQ(sent[0]["body_length"].asInt(), 0);
}

TEST_F(OperationsListing, ReplyRows) {
    struct row {
        const char* name;
        std::string reply;
        std::string line;
        long retry; // 0: ended
    };
    const auto scripted = [](int status, const std::string& body) {
        return "{\"status\": " + std::to_string(status) + ", \"body\": " + json_text(body) + "}";
    };
    // This operation is valid and names a path inside the disk. In the "no collection" row it must
    // still make nothing pending, which shows that an invalid reply is dropped as a whole.
    const std::string op = entry("9", "<o:method>PUT</o:method><o:path>/disk/A/f</o:path>");
    // A reply nested 50,000 deep (1.25 MB) is refused like any unreadable one.
    std::string deep;
    for (int i = 0; i < 50000; ++i)
        deep += "<d:propstat>";
    for (int i = 0; i < 50000; ++i)
        deep += "</d:propstat>";
    // Replies that cannot be used and server errors are tried again after 5 seconds, whereas a 404
    // ends the task at once like a good reply. A plain 200 is read in the same way as a 207.
    const row rows[] = {
        {"nested 50,000 deep", scripted(207, listing(deep)),
         "PROPFIND /operations invalid response", 5},
        {"only the collection", scripted(207, listing("")), "PROPFIND /operations OK", 0},
        {"a 200 reply", scripted(200, listing("")), "PROPFIND /operations OK", 0},
        {"no collection", scripted(207, listing(op, false)), "PROPFIND /operations invalid response",
         5},
        {"not xml", scripted(207, "<d:multistatus"), "PROPFIND /operations invalid response", 5},
        {"not found", R"({"status": 404})", "PROPFIND /operations 404 - Not found", 0},
        {"server error", R"({"status": 500})", "PROPFIND /operations 500", 5},
        {"cut body", R"({"status": 207, "body": "<d:multistatus>", "cut_after": 4})",
         "PROPFIND /operations receive error \a (\"", 5},
    };
    const auto lines_starting = [&](const std::string& prefix) {
        int n = 0;
        for (const auto& l : log())
            n += l.rfind(prefix, 0) == 0;
        return n;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Several rows expect the same line, for example "invalid response". Waiting for the line
        // alone would succeed on one left by an earlier row, so the test waits until the count
        // goes up.
        const int before = lines_starting(r.line);
        reply("PROPFIND", "/operations", r.reply);
        const std::string key = queue();
        ASSERT_TRUE(velbox::test::eventually([&] { return lines_starting(r.line) > before; }));
        if (r.retry == 0)
            EXPECT_TRUE(eventually_gone(key));
        else
            EXPECT_TRUE(eventually_parked(key, r.retry));
        // Ends a task that is still parked for its retry. Left in place, it would be returned by
        // the next row's queue(), and that row's reply would not be fetched until the clock moved.
        locked([&](core_impl&) { return engine().end_task(key, 2, std::nullopt); });
        ASSERT_TRUE(eventually_gone(key));
        EXPECT_TRUE(pending().empty());
    }
}

TEST_F(OperationsListing, OneListingAtATimeAndTheThirdInvalidReplyRemovesIt) {
    // The reply repeats, so all attempts meet the same empty body, which counts as invalid despite
    // its 207 status.
    service.script(velbox::test::parse_json(
        R"({"method": "PROPFIND", "path": "/operations", "reply": {"status": 207, "body": ""},
            "repeat": true})"));
    const std::string key = queue();
    EXPECT_EQ(queue(), key);
    locked([&](core_impl&) {
        EXPECT_EQ(engine().registry().size(), 1u);
        return 0;
    });
    // The first two failures park the task for 5 seconds each, and moving the clock starts the
    // next attempt. The third failure removes it, which gives the three requests counted below.
    for (int attempt = 1; attempt < 3; ++attempt) {
        ASSERT_TRUE(eventually_parked(key, 5)) << attempt;
        clock.advance(seconds(5));
    }
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_EQ(requests_of("PROPFIND").size(), 3u);
}

// The service's own list, one entry named in the uid form.
class ServiceOperations : public OperationsListing {
protected:
    // options() is static because it runs before the base class is built. The base constructor
    // sets the uid to "12345", so it is set here again to match the account "777"; otherwise the
    // values in the uid form would name no path.
    ServiceOperations() : OperationsListing(options()) {
        locked([&](core_impl& c) {
            core_test_access::uid(c) = "777";
            return 0;
        });
    }
    static velbox::test::test_service_options options() {
        velbox::test::service_account a;
        a.token = "token-ops";
        a.uid = "777";
        // The move is listed in the uid form and the first delete without it, so both forms are
        // covered. The last entry has already succeeded and must not hold its path back.
        a.extra["operations"] = velbox::test::parse_json(R"([
            {"id": "m1", "type": "move", "from": "A/from", "path": "B/to", "uid_form": true},
            {"id": "d1", "type": "delete", "path": "X/gone"},
            {"id": "done", "type": "delete", "path": "X/finished", "status": "success"}])");
        velbox::test::test_service_options o;
        o.accounts = {a};
        return o;
    }
};

TEST_F(ServiceOperations, TheServicesPendingOperationsHoldTheirPathsBack) {
    const std::string key = queue();
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_TRUE(wait_line("PROPFIND /operations OK"));
    // Entries go in the order of their hrefs: "d1" before "m1".
    EXPECT_EQ(pending(), (std::vector<std::string>{"X/gone", "B/to", "A/from"}));
    EXPECT_TRUE(wait_line("PROPFIND /operations: MOVE url='777:/disk/A/from', "
                          "dst_url='777:/disk/B/to', href='operations/m1'"));
}

} // namespace
} // namespace velbox::core::detail::test
