// The restore uploader against the local test service: link requests,
// transfers to the link's href on two host names, resumption after a cut,
// the five-minute park on the test clock, the limit of starts and the rules
// on where the file and the token may go.
#include "tests/core/core/share/rest_fixture.h"

#include "core/core/share/restore_uploader.h"
#include "core/util/hashes.h"
#include "core/util/url_encoding.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace velbox::core::detail::test {
namespace {

velbox::test::test_service_options uploader_service() {
    auto o = rest_fixture::default_options();
    velbox::test::service_account plain{"token-user1", "user1", "password-user1", "1001"};
    velbox::test::service_account named{"token-user2", "user2", "password-user2", "1002"};
    named.extra["restore_upload"]["host"] = "localhost";
    velbox::test::service_account http{"token-user3", "user3", "password-user3", "1003"};
    http.extra["restore_upload"]["origin"] = "plain";
    o.accounts = {plain, named, http};
    return o;
}

class RestoreUploader : public rest_fixture {
protected:
    RestoreUploader() : rest_fixture(uploader_service()) {
        char templ[] = "/tmp/velbox-restore-up-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    ~RestoreUploader() override {
        uploader.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void make(const std::string& token = "token-user1",
              std::vector<std::string> domains = {"localhost", "127.0.0.1"}) {
        restore_uploader_options o;
        o.rest = options();
        o.authorization_domains = std::move(domains);
        uploader = make_restore_uploader(pool.get_io_service(), client, token, log, o);
    }
    struct content {
        util::path file;
        std::string md5, sha256;
        std::uint64_t size;
    };
    content local(const std::string& name, const std::string& bytes) {
        const std::string file = dir + "/" + name;
        std::ofstream(file, std::ios::binary) << bytes;
        return {util::path(file), util::compute_md5(bytes).to_hex(),
                util::compute_sha256(bytes).to_hex(), bytes.size()};
    }
    void upload(const content& c) { uploader->upload(c.file, c.md5, c.sha256, c.size); }
    // The service answers the next transfer of the content with this reply.
    void script_transfer(const content& c, const Json::Value& reply) {
        Json::Value s;
        s["method"] = "PUT";
        s["path"] = "/restore-upload/" + c.sha256;
        s["reply"] = reply;
        service.script(s);
    }
    // The transfer started and the upload waits for its five-minute retry.
    void expect_parked_after_transfer() {
        ASSERT_TRUE(armed(1));
        EXPECT_EQ(armed_waits()[0], pt::seconds(300));
        // The link's code, and the sign of waiting work.
        EXPECT_EQ(uploader->take_activity_codes(), (std::vector<int>{5066, 5064}));
    }

    std::vector<Json::Value> requests_to(const std::string& method, const std::string& prefix) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == method && r["path"].asString().rfind(prefix, 0) == 0)
                out.push_back(r);
        return out;
    }
    std::vector<Json::Value> link_requests() { return requests_to("PUT", "/v1/disk/restore/upload"); }
    std::vector<Json::Value> transfers() { return requests_to("PUT", "/restore-upload/"); }
    // Takes the activity codes until nothing is queued or parked any more
    // (no 5064 among them); the other codes taken, in order.
    std::vector<int> codes_until_idle() {
        std::vector<int> events;
        const bool idle = eventually([&] {
            bool waiting = false;
            for (int c : uploader->take_activity_codes()) {
                if (c == 5064)
                    waiting = true;
                else
                    events.push_back(c);
            }
            return !waiting;
        });
        EXPECT_TRUE(idle);
        return events;
    }

    std::string dir;
    std::shared_ptr<restore_uploader> uploader;
};

TEST_F(RestoreUploader, AContentIsQueuedOnceThenUploaded) {
    make();
    EXPECT_TRUE(uploader->take_activity_codes().empty());
    const content c = local("a.bin", std::string(5000, 'q'));
    upload(c);
    upload(c); // a second local copy of the same content
    EXPECT_EQ(codes_until_idle(), (std::vector<int>{5066, 5067}));
    const auto links = link_requests();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["query"].asString(),
              "md5=" + c.md5 + "&sha256=" + c.sha256 + "&size=5000");
    EXPECT_EQ(record_header(links[0], "Authorization"), "OAuth token-user1");
    const auto sent = transfers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"].asInt(), 201);
    EXPECT_EQ(record_header(sent[0], "X-Disk-Uploader-Wait-Complete-Upload"), "true");
    EXPECT_EQ(record_header(sent[0], "Content-Range"), "");
    // The service now holds it: a new uploader is answered 201 and sends
    // nothing, with no code.
    make();
    upload(c);
    EXPECT_TRUE(codes_until_idle().empty());
    EXPECT_EQ(link_requests().size(), 2u);
    EXPECT_EQ(transfers().size(), 1u);
}

TEST_F(RestoreUploader, ACutTransferIsParkedThenResumedFromWhatTheServerHolds) {
    make();
    std::string bytes;
    for (int i = 0; i < 3000; ++i)
        bytes += static_cast<char>('a' + i % 26);
    const content c = local("cut.bin", bytes);
    Json::Value cut;
    cut["pass"] = true;
    cut["cut_body_after"] = 1000;
    script_transfer(c, cut);
    upload(c);
    ASSERT_NO_FATAL_FAILURE(expect_parked_after_transfer());
    clock.advance(pt::seconds(299));
    EXPECT_TRUE(requests_to("HEAD", "/restore-upload/").empty());
    clock.advance(pt::seconds(1));
    EXPECT_EQ(codes_until_idle(), std::vector<int>{5067});
    const auto probes = requests_to("HEAD", "/restore-upload/");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(record_header(probes[0], "X-Disk-Uploader-Wait-Complete-Upload"), "");
    const auto sent = transfers();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(record_header(sent[1], "Content-Range"), "bytes 1000-2999/3000");
    EXPECT_EQ(sent[1]["status"].asInt(), 201);
    EXPECT_EQ(link_requests().size(), 1u); // the link was kept
}

TEST_F(RestoreUploader, ATransferAnsweredWithoutAStatusIsParkedNotCountedDone) {
    // A status line with code 0 reaches the uploader as a response with
    // status 0 and no error: nothing says that the file arrived.
    make();
    const content c = local("zero.bin", std::string(4000, 'z'));
    Json::Value zero;
    zero["status"] = 0;
    script_transfer(c, zero);
    upload(c);
    ASSERT_NO_FATAL_FAILURE(expect_parked_after_transfer());
    auto sent = transfers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"].asInt(), 0);
    // Parked with its link: the retry asks the server what it holds (none
    // of it), takes a new link, and only the transfer that the server
    // confirms counts.
    clock.advance(pt::seconds(300));
    EXPECT_EQ(codes_until_idle(), (std::vector<int>{5066, 5067}));
    EXPECT_EQ(requests_to("HEAD", "/restore-upload/").size(), 1u);
    EXPECT_EQ(link_requests().size(), 2u);
    sent = transfers();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["status"].asInt(), 201);
    EXPECT_EQ(armed_waits().size(), 1u);
}

TEST_F(RestoreUploader, AnUploadFailingEveryTimeStartsTwentyOneTimes) {
    make();
    Json::Value drop;
    drop["method"] = "PUT";
    drop["path"] = "/v1/disk/restore/upload";
    drop["reply"]["drop"] = true;
    drop["repeat"] = true;
    service.script(drop);
    upload(local("never.bin", "never arrives"));
    for (std::size_t start = 1; start <= restore_uploader_impl::most_starts; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(armed(start));
        clock.advance(pt::seconds(300));
    }
    // The 22nd start never happens: the upload is gone, nothing is armed.
    EXPECT_TRUE(codes_until_idle().empty());
    EXPECT_EQ(armed_waits().size(), restore_uploader_impl::most_starts);
    for (const auto& w : armed_waits())
        EXPECT_EQ(w, pt::seconds(300));
}

TEST_F(RestoreUploader, TheHrefDecidesWhereTheFileAndTheTokenGo) {
    struct row {
        const char* name;
        std::string token;
        std::vector<std::string> domains;
        std::string host;          // of the transfer; empty: none is sent
        bool authorization;
    } rows[] = {
        {"allowed host", "token-user2", {"localhost"}, "localhost", true},
        {"other host", "token-user1", {"localhost"}, "127.0.0.1", false},
        {"subdomain rule", "token-user2", {"calhost"}, "localhost", false},
        {"plain http", "token-user3", {"localhost", "127.0.0.1"}, "", false},
        // Unless set, only the service's own domain gets the token.
        {"default list", "token-user1", restore_uploader_options().authorization_domains,
         "127.0.0.1", false},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.clear_requests();
        make(r.token, r.domains);
        upload(local("h" + std::to_string(i) + ".bin", "href rules " + std::to_string(i)));
        ++i;
        const std::vector<int> codes = codes_until_idle();
        ASSERT_EQ(link_requests().size(), 1u);
        const auto sent = transfers();
        if (r.host.empty()) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(codes.empty());
            continue;
        }
        EXPECT_EQ(codes, (std::vector<int>{5066, 5067}));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["status"].asInt(), 201);
        if (r.host == "localhost")
            EXPECT_EQ(sent[0]["sni"].asString(), "localhost");
        EXPECT_EQ(record_header(sent[0], "Authorization"),
                  r.authorization ? "OAuth " + r.token : "");
    }
}

TEST_F(RestoreUploader, ARedirectOfTheTransferKeepsTheTokenOnlyOnItsOrigin) {
    // Both host names may have the token; the origin rule still holds on a hop.
    struct row {
        const char* name;
        const char* to_host; // where the href's 307 sends the transfer
        bool authorization;  // on the transfer after the hop
    } rows[] = {
        {"same origin", "localhost", true},
        {"other origin", "127.0.0.1", false},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.clear_requests();
        make("token-user2", {"localhost", "127.0.0.1"});
        const content c = local("r" + std::to_string(i) + ".bin", "redirected " + std::to_string(i));
        ++i;
        const std::string path = "/restore-upload/" + c.sha256;
        Json::Value hop;
        hop["method"] = "PUT";
        hop["path"] = path;
        hop["reply"]["status"] = 307;
        hop["reply"]["headers"]["Location"] = service.url("rest", path, r.to_host);
        service.script(hop);
        upload(c);
        EXPECT_EQ(codes_until_idle(), (std::vector<int>{5066, 5067}));
        const auto sent = transfers();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0]["status"].asInt(), 307);
        EXPECT_EQ(sent[0]["sni"].asString(), "localhost");
        EXPECT_EQ(record_header(sent[0], "Authorization"), "OAuth token-user2");
        EXPECT_EQ(sent[1]["status"].asInt(), 201);
        EXPECT_EQ(record_header(sent[1], "Host").rfind(r.to_host, 0), 0u);
        EXPECT_EQ(record_header(sent[1], "Authorization"),
                  r.authorization ? "OAuth token-user2" : "");
        EXPECT_EQ(record_header(sent[1], "X-Disk-Uploader-Wait-Complete-Upload"), "true");
    }
}

TEST_F(RestoreUploader, WhilePausedNothingStartsAndARefusedLinkDropsTheUpload) {
    make();
    uploader->pause();
    const content c = local("p.bin", "paused content");
    upload(c);
    EXPECT_EQ(uploader->take_activity_codes(), std::vector<int>{5064});
    EXPECT_TRUE(link_requests().empty());
    // A refused link request drops the upload with its code.
    Json::Value refused;
    refused["status"] = 403;
    refused["body"] = "{}";
    service.script("PUT", "/v1/disk/restore/upload", refused);
    uploader->resume();
    EXPECT_EQ(codes_until_idle(), std::vector<int>{5065});
    EXPECT_TRUE(transfers().empty());
    EXPECT_TRUE(armed_waits().empty());
}

TEST_F(RestoreUploader, DroppingUnlinkedUploadsForgetsThoseWithoutALink) {
    make();
    uploader->pause();
    upload(local("u1.bin", "unlinked one"));
    upload(local("u2.bin", "unlinked two"));
    EXPECT_EQ(uploader->take_activity_codes(), std::vector<int>{5064});
    uploader->drop_unlinked();
    EXPECT_TRUE(uploader->take_activity_codes().empty());
    // Queued again, they start once resumed.
    upload(local("u1.bin", "unlinked one"));
    uploader->resume();
    EXPECT_EQ(codes_until_idle(), (std::vector<int>{5066, 5067}));
    EXPECT_EQ(link_requests().size(), 1u);
}

} // namespace
} // namespace velbox::core::detail::test
