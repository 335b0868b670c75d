// The upload task on real files of a scratch sync root against the local
// test service: the start checks, the HEAD probe of a resumed upload, the
// PUT with its headers and body, the server's replies and their bodies, the
// resume marker across a cut PUT and a new core, and the MIME types.
#include "tests/core/core/sync/digest_fixture.h"
#include "tests/core/core/sync/sync_fixture.h"

#include "core/core/transfer/transfer_side.h"
#include "core/linux/patch_source.h"
#include "support/http_script_server.h"
#include "support/test_service.h"

#include <boost/iostreams/stream.hpp>

#include <sys/stat.h>

#include <fstream>
#include <random>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;
using velbox::test::parse_json;
using velbox::test::record_header;

class Uploads : public digest_fixture {
protected:
    Uploads() {
        configure(*core);
        make_dir(".sync");
    }
    void SetUp() override {
        // The items are set up by hand: the index's own reactions to them
        // (tasks of its actions) stay out of the uploads under test.
        auto l = lock();
        sync().sync_mode_ = 3;
    }
    ~Uploads() override {
        if (HasFailure()) {
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
            for (const auto& l : log())
                std::cerr << "log: " << l << "\n";
        }
    }
    void configure(core_impl& c) {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        c.set_core_settings(s);
        boost::mutex::scoped_lock l(core_test_access::mutex(c));
        core_test_access::token(c) = service.account().token;
        core_test_access::disk_url(c) = service.url("storage");
    }
    transfer_side& side() { return *core; }
    // Writes the file and gives the index its local side with the hashes.
    util::file_status local(const std::string& rel, const std::string& content,
                            const remote_item* remote = nullptr) {
        write_file(rel, content);
        const util::file_status st = status_of(rel);
        const local_item unhashed = local_item_from_status_unhashed(st);
        const local_item li(unhashed.status, content_hashes{util::compute_md5(content),
                                                            util::compute_sha256(content)});
        auto l = lock();
        put(rel, with(&li, remote));
        return st;
    }

    // Writes the file, gives the index its local side (and the remote one
    // when given) and queues its upload with the content's digest attached.
    std::string upload(const std::string& rel, const std::string& content,
                       const remote_item* remote = nullptr, bool attach_digest = true,
                       const remote_item* replaced = nullptr) {
        if (!replaced)
            replaced = remote;
        const util::file_status st = local(rel, content, remote);
        auto l = lock();
        auto t = std::make_shared<upload_task>(
            [this, rel](const std::string& key) { side().upload_start(util::path(rel), key); },
            key_of(task_type::upload_task, rel), util::path(rel), st, util::compute_md5(content),
            util::compute_sha256(content));
        if (attach_digest)
            t->digest = digest_of(content);
        t->set_mime_type("");
        if (replaced) {
            t->base.present = true;
            t->base.sha256 = replaced->hashes->sha256_;
            t->base.md5 = replaced->hashes->md5_;
            t->base.size = replaced->size;
        }
        const std::string key = engine().queue_task(t);
        engine().post_schedule();
        return key;
    }
    bool gone(const std::string& key) {
        return velbox::test::eventually([&] {
            auto l = lock();
            return !find(key);
        });
    }
    std::vector<Json::Value> requests_of(const std::string& method) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == method)
                out.push_back(r);
        return out;
    }
    bool wait_requests(const std::string& method, std::size_t n) {
        return velbox::test::eventually([&] { return requests_of(method).size() >= n; });
    }
    void script(const std::string& method, const std::string& path, const std::string& reply) {
        service.script(method, path, parse_json(reply));
    }
    std::string marker(const std::string& content) {
        auto l = lock();
        return side().upload_temp_path(util::compute_sha256(content));
    }
    static bool exists(const std::string& file) {
        struct stat st {};
        return ::lstat(file.c_str(), &st) == 0;
    }
    void make_marker(const std::string& content) {
        ::mkdir(at(".sync/tmp").c_str(), 0700);
        std::ofstream(marker(content)).flush();
    }
    static std::string text_of(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
        return s;
    }
    // Bytes that do not compress, so that their PUT goes plain.
    static std::string random_of(std::size_t n) {
        std::mt19937 gen(17);
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(gen() & 0xff);
        return s;
    }

    velbox::test::test_service service;
};

// --- the start ------------------------------------------------------------

TEST_F(Uploads, StartStepsEndOrParkTheTaskBeforeAnyRequest) {
    struct row {
        const char* name;
        std::function<std::string()> arrange;
        const char* line; // empty: no line to look for
    };
    const std::vector<row> rows = {
        {"new file but the server has one",
         [this] {
             const remote_item r = remote_file("id-a", "other");
             const util::file_status st = local("a", "mine", &r);
             auto l = lock();
             auto t = std::make_shared<upload_task>(
                 [this](const std::string& key) { side().upload_start(util::path("a"), key); },
                 key_of(task_type::upload_task, "a"), util::path("a"), st,
                 util::compute_md5("mine"), util::compute_sha256("mine"));
             const std::string key = engine().queue_task(t);
             engine().post_schedule();
             return key;
         },
         "PUT \"a\" precondition is not met"},
        {"base no longer on the server",
         [this] {
             const remote_item newer = remote_file("id-b", "newer");
             const remote_item older = remote_file("id-b", "older");
             return upload("b", "mine", &newer, true, &older);
         },
         "PUT \"b\" precondition is not met"},
        {"touched after queueing",
         [this] {
             const util::file_status st = local("c", "mine");
             auto l = lock();
             auto t = std::make_shared<upload_task>(
                 [this](const std::string& key) { side().upload_start(util::path("c"), key); },
                 key_of(task_type::upload_task, "c"), util::path("c"), touched(st, -5),
                 util::compute_md5("mine"), util::compute_sha256("mine"));
             const std::string key = engine().queue_task(t);
             engine().post_schedule();
             return key;
         },
         "PUT \"c\" status changed"},
        {"as large as a refused upload",
         [this] {
             {
                 auto l = lock();
                 sync_test_access::overquota(*core, false).add(util::path("big"), 4);
             }
             return upload("d", "four");
         },
         ""},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const std::string key = rows[i].arrange();
        ASSERT_TRUE(gone(key));
        if (*rows[i].line)
            EXPECT_TRUE(logged(rows[i].line));
    }
    // The quota gate: the same size as the refused one is refused with core
    // error 8 and registered; nothing was sent for any row.
    EXPECT_EQ(sync_test_access::overquota(*core, false).size_of(util::path("d")),
              std::optional<std::uint64_t>(4));
    EXPECT_TRUE(requests_of("PUT").empty());
    EXPECT_TRUE(requests_of("HEAD").empty());
}

TEST_F(Uploads, ASmallerFileThanARefusedOnePassesTheQuotaGate) {
    {
        auto l = lock();
        sync_test_access::overquota(*core, false).add(util::path("big"), 5);
    }
    script("PUT", "/disk/e", R"({"status": 201})");
    const std::string key = upload("e", "four");
    ASSERT_TRUE(gone(key));
    EXPECT_EQ(requests_of("PUT").size(), 1u);
    // The empty file passes whatever is refused.
    script("PUT", "/disk/z", R"({"status": 201})");
    {
        auto l = lock();
        sync_test_access::overquota(*core, false).add(util::path("tiny"), 0);
    }
    ASSERT_TRUE(gone(upload("z", "")));
    EXPECT_EQ(requests_of("PUT").size(), 2u);
}

// --- the HEAD probe ---------------------------------------------------------

TEST_F(Uploads, HeadRowsDecideTheResumeOffset) {
    const std::string content = random_of(5000);
    struct row {
        const char* head;   // the scripted HEAD reply
        const char* line;   // the HEAD's log line after the pair
        const char* range;  // the PUT's Content-Range, "" none, nullptr no PUT
        const char* length; // the PUT's Content-Length
        bool marker_after;
    };
    const std::vector<row> rows = {
        {R"({"status": 200, "headers": {"Content-Length": "1000"}})", "200 1000 bytes found",
         "bytes 1000-4999/5000", "4000", false},
        {R"({"status": 404})", "404 - Not found", "", "5000", false},
        {R"({"status": 201})", "201 Hardlink OK", nullptr, nullptr, true},
        {R"({"status": 413})", "413 - Entity too large", nullptr, nullptr, true},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.head);
        service.reset();
        const std::string name = "h" + std::to_string(n++);
        make_marker(content);
        script("HEAD", "/disk/" + name, r.head);
        script("PUT", "/disk/" + name, R"({"status": 201})");
        const std::string key = upload(name, content);
        ASSERT_TRUE(gone(key));
        const auto heads = requests_of("HEAD");
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(record_header(heads[0], "ETag"), util::compute_md5(content).to_hex());
        EXPECT_EQ(record_header(heads[0], "Size"), "5000");
        EXPECT_EQ(record_header(heads[0], "Sha256"), util::compute_sha256(content).to_hex());
        if (r.line)
            EXPECT_TRUE(logged("HEAD \"" + name + "\" " + r.line));
        const auto puts = requests_of("PUT");
        if (!r.range) {
            EXPECT_TRUE(puts.empty());
        } else {
            ASSERT_EQ(puts.size(), 1u);
            EXPECT_EQ(record_header(puts[0], "Content-Range"), r.range);
            EXPECT_EQ(record_header(puts[0], "Content-Length"), r.length);
            const std::size_t from = std::string(r.range).empty() ? 0 : 1000;
            EXPECT_EQ(puts[0]["body_sha256"].asString(),
                      util::compute_sha256(content.substr(from)).to_hex());
        }
        // A successful PUT removes the marker; a HEAD 404 removed it first.
        EXPECT_EQ(exists(marker(content)), r.marker_after);
        std::remove(marker(content).c_str());
    }
}

// The service's own disk answers the probe of content it never saw with a
// 404 whose head announces a body; the PUT then follows on that connection.
TEST_F(Uploads, AMarkerTheDiskKnowsNothingOfIsProbedThenPutWhole) {
    const std::string content = text_of(3000);
    make_marker(content);
    ASSERT_TRUE(gone(upload("unknown", content)));
    EXPECT_TRUE(logged("HEAD \"unknown\" 404 - Not found"));
    EXPECT_TRUE(logged("PUT \"unknown\" OK"));
    std::ifstream in(service.account().folder + "/unknown", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              content);
    EXPECT_FALSE(exists(marker(content)));
}

TEST_F(Uploads, AHeadCountAsLargeAsTheFileIsAStuckUploaderRetriedUncounted) {
    const std::string content = text_of(300);
    make_marker(content);
    service.script(parse_json(
        R"({"method": "HEAD", "path": "/disk/s", "replies": [{"status": 200, "headers": {"Content-Length": "300"}}], "repeat": true})"));
    const std::string key = upload("s", content);
    ASSERT_TRUE(logged("HEAD \"s\" 200 Uploader stuck"));
    auto l = lock();
    auto t = find(key);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->attempts(), 0u);
    EXPECT_EQ(t->deadline().first - clock.now(), seconds(5));
}

// --- the PUT ----------------------------------------------------------------

TEST_F(Uploads, APlainPutCarriesTheContentHeadersAndTheWholeBody) {
    const std::string content = random_of(70000);
    script("PUT", "/disk/p.bin", R"({"status": 201})");
    ASSERT_TRUE(gone(upload("p.bin", content)));
    const auto puts = requests_of("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(record_header(puts[0], "ETag"), util::compute_md5(content).to_hex());
    EXPECT_EQ(record_header(puts[0], "Sha256"), util::compute_sha256(content).to_hex());
    EXPECT_EQ(record_header(puts[0], "If-None-Match"), "*");
    EXPECT_EQ(record_header(puts[0], "Expect"), "100-continue");
    EXPECT_EQ(record_header(puts[0], "Content-Length"), "70000");
    EXPECT_EQ(record_header(puts[0], "Content-Range"), "");
    EXPECT_EQ(puts[0]["body_length"].asUInt64(), 70000u);
    EXPECT_EQ(puts[0]["body_sha256"].asString(), util::compute_sha256(content).to_hex());
    EXPECT_TRUE(logged("PUT \"p.bin\" OK"));
    EXPECT_TRUE(requests_of("HEAD").empty()); // no marker, no probe
}

TEST_F(Uploads, AnEmptyFileTakesTheHashOnlyAttemptWithoutDigest) {
    script("PUT", "/disk/empty", R"({"status": 201})");
    ASSERT_TRUE(gone(upload("empty", "", nullptr, false)));
    const auto puts = requests_of("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(record_header(puts[0], "Content-Length"), "0");
    EXPECT_EQ(record_header(puts[0], "ETag"), util::compute_md5(std::string()).to_hex());
    EXPECT_EQ(record_header(puts[0], "Sha256"), util::compute_sha256(std::string()).to_hex());
    EXPECT_EQ(puts[0]["body_length"].asUInt64(), 0u);
}

TEST_F(Uploads, ADeltaPutSendsThePatchAgainstTheServersVersion) {
    const std::string old_content = text_of(20000);
    std::string new_content = old_content;
    new_content.replace(10000, 5, "EDITS");
    const remote_item r = remote_file("id-d", old_content);
    // The new content: the old one's first 10000 bytes, 5 new ones, the rest.
    auto diff = std::make_shared<digest_diff>();
    diff->ranges = {{10000, 0}, {5, digest_diff::range::literal}, {9995, 10005}};
    {
        auto l = lock();
        sync().add_delta(diff, util::compute_sha256(old_content),
                         util::compute_sha256(new_content));
    }
    script("PUT", "/disk/d.txt", R"({"status": 201})");
    ASSERT_TRUE(gone(upload("d.txt", new_content, &r)));
    const auto puts = requests_of("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(record_header(puts[0], "If-Match"), util::compute_md5(old_content).to_hex());
    EXPECT_EQ(record_header(puts[0], "Orvenna-Diff"), util::compute_md5(new_content).to_hex());
    const std::uint64_t e = patch_source::encoded_ranges_size(*diff);
    EXPECT_EQ(record_header(puts[0], "Content-Length"), std::to_string(e));
    EXPECT_LT(e, 20000u);
    // The body is the patch stream of the file against the server's version.
    boost::asio::io_service io;
    auto work = std::make_unique<boost::asio::io_service::work>(io);
    std::thread runner([&] { io.run(); });
    boost::iostreams::stream<patch_source> patch(patch_source(at("d.txt"), diff, 0, io));
    std::string expected((std::istreambuf_iterator<char>(patch)), std::istreambuf_iterator<char>());
    work.reset();
    runner.join();
    EXPECT_EQ(puts[0]["body_sha256"].asString(), util::compute_sha256(expected).to_hex());
    EXPECT_TRUE(logged("PUT \"d.txt\" delta"));
}

TEST_F(Uploads, AFileChangedUnderItsDigestEndsWithoutErrorAndIsReadAgain) {
    const std::string content = text_of(40000);
    const std::string key = [&] {
        const util::file_status st = local("g", content);
        auto l = lock();
        auto t = std::make_shared<upload_task>(
            [this](const std::string& k) { side().upload_start(util::path("g"), k); },
            key_of(task_type::upload_task, "g"), util::path("g"), st, util::compute_md5(content),
            util::compute_sha256(content));
        std::string other = content;
        other[30000] = '#';
        t->digest = digest_of(other); // the blocks no longer match the file
        t->set_mime_type("");
        const std::string k = engine().queue_task(t);
        engine().post_schedule();
        return k;
    }();
    script("PUT", "/disk/g", R"({"status": 201})");
    ASSERT_TRUE(gone(key));
    EXPECT_TRUE(logged("PUT \"g\" body send"));
    EXPECT_FALSE(velbox::test::has_line(log(), "PUT \"g\" OK"));
}

// --- on the service's disk -----------------------------------------------------

TEST_F(Uploads, EachPutWayLandsByteEqualOnTheDisk) {
    auto disk = [&](const std::string& rel) {
        std::ifstream in(service.account().folder + "/" + rel, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Plain, and the empty file by its hashes.
    const std::string plain = text_of(300000);
    ASSERT_TRUE(gone(upload("plain.bin", plain)));
    EXPECT_TRUE(logged("PUT \"plain.bin\" OK"));
    EXPECT_EQ(disk("plain.bin"), plain);
    ASSERT_TRUE(gone(upload("empty", "", nullptr, false)));
    EXPECT_TRUE(fs::exists(service.account().folder + "/empty"));
    EXPECT_EQ(disk("empty"), "");
    // A delta against the version on the disk.
    const std::string old_content = text_of(50000);
    std::string new_content = old_content;
    new_content.replace(20000, 4, "EDIT");
    std::ofstream(service.account().folder + "/dv.txt", std::ios::binary) << old_content;
    auto diff = std::make_shared<digest_diff>();
    diff->ranges = {{20000, 0}, {4, digest_diff::range::literal}, {29996, 20004}};
    {
        auto l = lock();
        sync().add_delta(diff, util::compute_sha256(old_content),
                         util::compute_sha256(new_content));
    }
    const remote_item r = remote_file("id-dv", old_content);
    ASSERT_TRUE(gone(upload("dv.txt", new_content, &r)));
    EXPECT_TRUE(logged("PUT \"dv.txt\" OK"));
    EXPECT_EQ(disk("dv.txt"), new_content);
    // A PUT cut after 100000 body bytes continues from what the disk holds.
    const std::string big = random_of(400000);
    service.script(parse_json(
        R"({"method": "PUT", "path": "/disk/cut.bin", "replies": [{"cut_body_after": 100000, "pass": true}]})"));
    const std::string key = upload("cut.bin", big);
    ASSERT_TRUE(velbox::test::eventually([&] { return exists(marker(big)); }));
    ASSERT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        auto t = find(key);
        return t && !t->running();
    }));
    clock.advance(seconds(5));
    ASSERT_TRUE(gone(key));
    EXPECT_TRUE(logged("HEAD \"cut.bin\" 200 100000 bytes found"));
    EXPECT_EQ(disk("cut.bin"), big);
    const auto puts = requests_of("PUT");
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(record_header(puts.back(), "Content-Range"), "bytes 100000-399999/400000");
    EXPECT_FALSE(exists(marker(big)));
}

TEST_F(Uploads, CompressibleContentGoesGzippedAndLandsByteEqual) {
    const std::string content = text_of(300000);
    ASSERT_TRUE(gone(upload("z.txt", content)));
    EXPECT_TRUE(logged("PUT \"z.txt\" gzip"));
    EXPECT_TRUE(logged("PUT \"z.txt\" OK"));
    const auto puts = requests_of("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(record_header(puts[0], "Content-Encoding"), "gzip");
    EXPECT_EQ(record_header(puts[0], "Content-Range"), "bytes 0-299999/300000");
    std::ifstream in(service.account().folder + "/z.txt", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              content);
}

// --- the replies ------------------------------------------------------------

TEST_F(Uploads, FinalReplyRows) {
    struct row {
        const char* reply;
        const char* line;
        bool retried;
    };
    const std::vector<row> rows = {
        {R"({"status": 412})", "PUT \"r0\" 412 - Precondition failed", false},
        {R"({"status": 405})", "PUT \"r1\" 405 - Not allowed", false},
        {R"({"status": 423})", "PUT \"r2\" 423", true},
        {R"({"status": 500})", "PUT \"r3\" 500", true},
        {R"({"status": 409, "body": "Error: parent - not found."})",
         "PUT \"r4\" 409 - Conflict response body: \"Error: parent - not found.\"", false},
        {R"({"status": 507, "body": "{\"code\": 234}"})",
         "PUT \"r5\" 507 - Quota exceeded on owner", false},
        {R"({"status": 507, "body": "no room"})", "PUT \"r6\" 507 - Quota exceeded", false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].reply);
        const std::string name = "r" + std::to_string(i);
        script("PUT", "/disk/" + name, rows[i].reply);
        const std::string key = upload(name, "content " + name);
        ASSERT_TRUE(logged(rows[i].line));
        if (rows[i].retried) {
            // The line is logged before the reply's handler re-arms the task.
            EXPECT_TRUE(velbox::test::eventually([&] {
                auto l = lock();
                auto t = find(key);
                return t && t->attempts() == 1u;
            }));
        } else {
            EXPECT_TRUE(gone(key));
        }
    }
    auto l = lock();
    EXPECT_TRUE(sync_test_access::overquota(*core, true).size_of(util::path("r5")));
    EXPECT_TRUE(sync_test_access::overquota(*core, false).size_of(util::path("r6")));
    // The owner's refusal armed the retry timer once.
    EXPECT_TRUE(static_cast<webdav_side&>(*core).special_request_timer_armed());
}

// A judged body is read up to 64 KiB; a longer one fails its read like a
// cut one: the attempt is retried, nothing of it is judged.
TEST_F(Uploads, AJudgedBodyIsReadUpTo64KiB) {
    Json::Value reply;
    reply["status"] = 409;
    reply["body"] = std::string(65537, 'q');
    service.script("PUT", "/disk/long", reply);
    const std::string key = upload("long", "body");
    ASSERT_TRUE(logged("PUT \"long\" response body error \a (\"27, "));
    ASSERT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        auto t = find(key);
        return t && !t->running();
    }));
    for (const auto& l : log())
        EXPECT_EQ(l.find("PUT \"long\" 409"), std::string::npos) << l;
    // The next attempt meets no such reply.
    clock.advance(seconds(5));
    ASSERT_TRUE(gone(key));
    EXPECT_TRUE(logged("PUT \"long\" OK"));

    const std::string huge(65536, 'q');
    reply["body"] = huge;
    service.script("PUT", "/disk/j", reply);
    ASSERT_TRUE(gone(upload("j", "body")));
    // The log is written on a thread of its own: wait for the whole line.
    std::string line;
    ASSERT_TRUE(velbox::test::eventually([&] {
        for (const auto& l : log())
            if (l.rfind("PUT \"j\" 409 - Conflict response body: \"", 0) == 0 && l.back() == '"' &&
                l.size() > 45) {
                line = l;
                return true;
            }
        return false;
    }));
    EXPECT_EQ(std::count(line.begin(), line.end(), 'q'), 65536);
}

TEST(UploadRedirects, UsableTargets) {
    const std::vector<std::tuple<const char*, const char*, int, bool>> rows = {
        {"https://a/disk/x", "https://b/disk/x", 0, true},
        {"https://a/disk/x", "http://a/disk/x", 0, false}, // down to plain http
        {"http://a/disk/x", "https://a/disk/x", 0, true},
        {"https://a/disk/x", "ftp://a/x", 0, false},
        {"https://a/disk/x", "", 0, false},
        {"https://a/disk/x", "https://a/disk/y", 4, true},
        {"https://a/disk/x", "https://a/disk/y", 5, false}, // the sixth hop
    };
    for (const auto& [from, to, hops, usable] : rows)
        EXPECT_EQ(upload_redirect_usable(from, to, hops), usable) << from << " -> " << to;
}

// Replies before the body that the test service does not send (it answers
// "Expect" with 100 at once): a redirect and a hard link as the first reply.
TEST_F(Uploads, AFirstReplyRedirectSendsTheSamePutAndCredentialsStayWithTheirOrigin) {
    using velbox::test::http_script_server;
    const char* created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    http_script_server other([&](http_script_server::connection& c) {
        std::string head;
        while (c.read_head(head))
            c.write(created);
    });
    http_script_server server([&](http_script_server::connection& c) {
        std::string head;
        while (c.read_head(head)) {
            auto reply_to = [&](const std::string& where) {
                c.write("HTTP/1.1 302 Found\r\nLocation: " + where +
                        "\r\nContent-Length: 0\r\n\r\n");
            };
            if (head.rfind("PUT /disk/m ", 0) == 0)
                reply_to("/disk/moved/m");
            else if (head.rfind("PUT /disk/x ", 0) == 0)
                reply_to(other.url("/disk/x"));
            else if (head.rfind("PUT /disk/loop ", 0) == 0)
                reply_to("/disk/loop");
            else
                c.write(created);
        }
    });
    {
        auto l = lock();
        core_test_access::disk_url(*core) = server.url("");
    }
    ASSERT_TRUE(gone(upload("m", "redirected")));
    EXPECT_TRUE(logged("PUT \"m\" 302 Redirected to \"/disk/moved/m\""));
    EXPECT_TRUE(logged("PUT \"m\" 201 Hardlink OK"));
    auto all = [&] {
        std::string bytes;
        for (std::size_t i = 0; i < server.connections(); ++i)
            bytes += server.received(i);
        return bytes;
    };
    EXPECT_NE(all().find("PUT /disk/moved/m HTTP/1.1\r\n"), std::string::npos);
    // The credentials went to the new place of the same origin too.
    const std::string text = all();
    std::size_t auths = 0;
    for (std::size_t at = text.find("Authorization: "); at != std::string::npos;
         at = text.find("Authorization: ", at + 1))
        ++auths;
    EXPECT_EQ(auths, 2u);
    // To another origin the PUT goes without the credentials.
    ASSERT_TRUE(gone(upload("x", "elsewhere")));
    ASSERT_TRUE(velbox::test::eventually([&] { return !other.received(0).empty(); }));
    EXPECT_NE(other.received(0).find("PUT /disk/x HTTP/1.1\r\n"), std::string::npos);
    EXPECT_EQ(other.received(0).find("Authorization"), std::string::npos);
    EXPECT_NE(other.received(0).find("Sha256: " + util::compute_sha256("elsewhere").to_hex()),
              std::string::npos);
    // A sixth hop takes the invalid-redirection row.
    upload("loop", "loop");
    EXPECT_TRUE(logged("PUT \"loop\" 302 Invalid redirection"));
    std::size_t loops = 0;
    const std::string after = all();
    for (std::size_t at = after.find("PUT /disk/loop "); at != std::string::npos;
         at = after.find("PUT /disk/loop ", at + 1))
        ++loops;
    EXPECT_EQ(loops, 6u);
}

TEST_F(Uploads, APhotostreamDuplicateGoesOnlyWhenTheServerShowsItsContent) {
    make_dir("Photos");
    {
        auto l = lock();
        // The folder is on the server too, so that its items' remote sides are taken.
        const remote_item folder = testing::remote_dir("photos-id");
        put("Photos", with(nullptr, &folder));
        core_test_access::special_folders(*core).push_back(
            local_special_url{special_photostream, "Photos", util::file_id(), 0});
        // Changes to the server go ahead, so that a delete the index asks for is queued.
        sync().sync_mode_ = 2;
    }
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed);
        const std::string rel = confirmed ? "Photos/yes.jpg" : "Photos/no.jpg";
        const std::string content = confirmed ? "same photo" : "this photo";
        const std::string on_server = confirmed ? content : "another photo";
        // What the server holds at the path: the PROPFIND that follows the
        // reply brings its content to the index.
        service.put_file(rel, on_server);
        service.script(parse_json(
            R"({"method": "PUT", "replies": [{"status": 409, "body": "Resource already exists"}]})"));
        ASSERT_TRUE(gone(upload(rel, content)));
        const std::string outcome = confirmed ? " duplicate removed" : " duplicate not confirmed";
        ASSERT_TRUE(logged("PUT \"" + rel + "\"" + outcome));
        ASSERT_TRUE(logged("<propfind for \"" + rel + "\"> : finished and removed"));
        if (confirmed) {
            EXPECT_FALSE(exists(at(rel)));
        } else {
            // Another content on the server is a conflict: both are kept,
            // the local one under a numbered name.
            ASSERT_TRUE(logged("\"" + rel + "\" conflict resolved to \"no (2).jpg\""));
            std::ifstream kept(at("Photos/no (2).jpg"), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), content);
        }
        // The server's copy stays, and nothing is on its way to delete it.
        EXPECT_EQ(service.disk_file(rel), on_server);
        auto l = lock();
        EXPECT_FALSE(task_on(task_type::remote_delete_task, rel));
    }
}

// --- the resume marker --------------------------------------------------------

TEST_F(Uploads, ACutPutLeavesTheMarkerAndTheNextCoreProbesWithHead) {
    const std::string content = random_of(100000);
    script("PUT", "/disk/cut", R"({"silence": true})");
    const std::string key = upload("cut", content);
    ASSERT_TRUE(logged("PUT \"cut\" receiving response"));
    ASSERT_TRUE(velbox::test::eventually([&] { return exists(marker(content)); }));
    // The reply never comes: the task's timeout (600 s and one for each
    // started 3 MiB) cuts the connection; a retry would come 5 s later.
    clock.advance(seconds(603));
    ASSERT_TRUE(logged("PUT \"cut\" response"));
    // A new core on the same root starts with the probe.
    core->shutdown();
    core = boost::make_shared<core_impl>();
    core->install_callbacks();
    core->set_log_location(logs_.path(), "");
    core_test_access::root(*core) = root_.path();
    core_test_access::status(*core) = 2;
    core->set_task_clock(
        [this] { return clock.now(); },
        [this](boost::asio::io_service& io, boost::posix_time::ptime at, std::function<void()> h) {
            return clock.call_at(io, at, std::move(h));
        });
    core->set_processor_count(4);
    configure(*core);
    {
        auto l = lock();
        sync().sync_mode_ = 3;
        index().set_listing_state(true, true);
        index().root()->value.flags |= 0x3;
    }
    script("HEAD", "/disk/cut", R"({"status": 200, "headers": {"Content-Length": "65536"}})");
    script("PUT", "/disk/cut", R"({"status": 201})");
    ASSERT_TRUE(gone(upload("cut", content)));
    EXPECT_TRUE(logged("HEAD \"cut\" 200 65536 bytes found"));
    const auto puts = requests_of("PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(record_header(puts[1], "Content-Range"), "bytes 65536-99999/100000");
    EXPECT_EQ(puts[1]["body_sha256"].asString(),
              util::compute_sha256(content.substr(65536)).to_hex());
    EXPECT_FALSE(exists(marker(content)));
    (void)key;
}

TEST_F(Uploads, TheMarkerIsNeverWrittenThroughALinkOrIntoALinkedFolder) {
    const util::sha256 sha = util::compute_sha256("linked");
    const std::string outside = logs_.path() + "/outside";
    ::mkdir(outside.c_str(), 0700);
    // ".sync/tmp" planted as a link to a folder outside: it is replaced.
    ASSERT_EQ(::symlink(outside.c_str(), at(".sync/tmp").c_str()), 0);
    {
        auto l = lock();
        side().create_resume_marker(sha);
    }
    ASSERT_TRUE(velbox::test::eventually([&] { return exists(marker("linked")); }));
    struct stat st {};
    ASSERT_EQ(::lstat(at(".sync/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(fs::is_empty(outside));
    // A link planted at the marker's own name is not followed.
    const std::string target = outside + "/victim";
    std::remove(marker("other").c_str());
    ASSERT_EQ(::symlink(target.c_str(), marker("other").c_str()), 0);
    {
        auto l = lock();
        side().create_resume_marker(util::compute_sha256("other"));
        side().create_resume_marker(sha);
    }
    drain();
    EXPECT_FALSE(exists(target));
}

// --- uploads waiting for the owner's space ---------------------------------------

TEST_F(Uploads, OwnerRefusalsAreRetriedSmallestFirstOneEvery600Seconds) {
    for (const char* name : {"o1", "o2", "o3"})
        local(name, name);
    ::unlink(at("o3").c_str());
    auto l = lock();
    auto& owner = sync_test_access::overquota(*core, true);
    owner.add(util::path("o2"), 20);
    owner.add(util::path("o1"), 10);
    {
        // "o3" has no local file any more: dropped without a retry.
        trinity::node* n = index().find(util::path("o3"));
        n->value.local.reset();
    }
    owner.add(util::path("o3"), 5);
    webdav_side& w = *core;
    EXPECT_TRUE(w.retry_next_owner_quota_upload());
    EXPECT_EQ(w.special_request_path(), util::path("o1"));
    EXPECT_FALSE(owner.size_of(util::path("o3")));
    EXPECT_TRUE(w.special_request_timer_armed());
    l.unlock();
    clock.advance(seconds(599));
    l.lock();
    EXPECT_EQ(w.special_request_path(), util::path("o1"));
    l.unlock();
    clock.advance(seconds(1));
    l.lock();
    EXPECT_EQ(w.special_request_path(), util::path("o2"));
    EXPECT_TRUE(owner.empty());
    // The last one leaves no timer behind.
    EXPECT_FALSE(w.special_request_timer_armed());
    EXPECT_FALSE(w.retry_next_owner_quota_upload());
    EXPECT_EQ(w.special_request_path(), util::path());
}

// Uploads refused for the account's own space: what fits into the available
// bytes on its own goes again, largest first; a file that is gone is
// dropped; a full state write delays the index work but not the removals.
TEST_F(Uploads, UploadsThatFitAreTriedAgainLargestFirst) {
    const std::pair<const char*, std::size_t> files[] = {
        {"s500", 500}, {"s800", 800}, {"s1200", 1200}, {"gone", 700}};
    for (const auto& [name, n] : files)
        local(name, std::string(n, 'x'));
    auto l = lock();
    index().find(util::path("gone"))->value.local.reset();
    index().root()->value.flags |= 0x3;
    auto& own = sync_test_access::overquota(*core, false);
    for (const auto& [name, n] : files)
        own.add(util::path(name), n);
    index().lock_updates();
    webdav_side& w = *core;
    w.retry_uploads_fitting(1000);
    EXPECT_EQ(own.size(), 1u);
    EXPECT_EQ(own.size_of(util::path("s1200")), 1200u);
    auto waiting = std::move(sync_test_access::unlock_waiters(*core));
    sync_test_access::unlock_waiters(*core).clear();
    EXPECT_EQ(waiting.size(), 2u);
    index().unlock_updates();
    for (auto& f : waiting)
        f();
    w.retry_uploads_fitting(1000);
    EXPECT_EQ(own.size(), 1u);
    l.unlock();
    std::vector<std::string> reduced;
    ASSERT_TRUE(velbox::test::eventually([&] {
        reduced.clear();
        for (const auto& line : log())
            if (line.rfind("REDUCE \"s", 0) == 0 && line.find(" upload file") != std::string::npos)
                reduced.push_back(line);
        return reduced.size() >= 2;
    }));
    EXPECT_EQ(reduced, (std::vector<std::string>{"REDUCE \"s800\" upload file",
                                                 "REDUCE \"s500\" upload file"}));
}

// A 507 for the account's own space parks the upload; the quota reply that
// shows room again hands it back to the index, which queues it once more.
TEST_F(Uploads, AnUploadRefusedForWantOfSpaceIsQueuedAgainOnceTheQuotaReplyShowsRoom) {
    script("PUT", "/disk/big", R"({"status": 507, "body": "no room"})");
    const std::string content = "content that waits for room";
    const std::string key = upload("big", content);
    ASSERT_TRUE(logged("PUT \"big\" 507 - Quota exceeded"));
    ASSERT_TRUE(gone(key));
    {
        auto l = lock();
        EXPECT_EQ(sync_test_access::overquota(*core, false).size_of(util::path("big")),
                  content.size());
        // From here on the index queues the work it needs itself, as it
        // does once the whole tree has been listed; the marks of the PUT's
        // pending check go with that check, as the index's listing marks
        // would take them.
        sync().sync_mode_ = 0;
        index().root()->value.flags |= 0x3;
        index().clear_alias_lists(util::path("big"), false);
        static_cast<webdav_side&>(*core).schedule_quota_poll(2);
    }
    ASSERT_TRUE(logged("REDUCE \"big\" upload file"));
    EXPECT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        return task_on(task_type::upload_task, "big") &&
               !sync_test_access::overquota(*core, false).size_of(util::path("big"));
    }));
}

// --- MIME types ---------------------------------------------------------------

TEST(UploadMime, ExtensionKeys) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> rows = {
        {"photo.JPG", "JPG"},       {"photo.jpg", "jpg"},       {"d/archive.tar.gz", "gz"},
        {".profile", std::nullopt}, {"Makefile", std::nullopt}, {"name.", ""},
    };
    for (const auto& [name, key] : rows)
        EXPECT_EQ(mime_extension_key(util::path(name)), key) << name;
}

TEST(UploadMime, DirectUploadStatusesMapToCoreErrors) {
    const std::vector<std::pair<int, int>> rows = {
        {0, 0}, {1, 1}, {2, 3},   {3, 13},  {4, 5},  {5, 14}, {6, 15}, {7, 8},
        {8, 9}, {9, 2}, {10, 10}, {11, 11}, {12, 6}, {13, 0}, {20, 1}, {-1, 1}};
    for (const auto& [status, code] : rows)
        EXPECT_EQ(direct_upload_error_code(status), code) << status;
}

TEST_F(Uploads, TheTypeIsAskedOnceAndCachedByExtension) {
    const util::file_status st = local("a.txt", "text");
    auto l = lock();
    auto make = [&](const std::string& name) {
        auto t = std::make_shared<upload_task>(
            [](const std::string&) {}, key_of(task_type::upload_task, name), util::path("a.txt"),
            st, util::compute_md5("t"), util::compute_sha256(name));
        engine().queue_task(t);
        return t;
    };
    auto first = make("1");
    auto second = make("2");
    // No listener: nothing asked, the task waits.
    EXPECT_TRUE(side().upload_needs_mime_type(*first));
    EXPECT_FALSE(first->flags & upload_task::mime_requested);
    // One answer types the first upload task of the path only, and is cached.
    side().set_upload_mime_type(util::path("a.txt"), "text/plain", true);
    EXPECT_EQ(first->flags & upload_task::mime_known, upload_task::mime_known);
    EXPECT_EQ(first->mime_type, "text/plain");
    EXPECT_FALSE(second->flags & upload_task::mime_known);
    EXPECT_FALSE(side().upload_needs_mime_type(*second));
    EXPECT_EQ(second->mime_type, "text/plain");
    EXPECT_EQ(side().mime_type_cache().at("txt"), "text/plain");
    // Without the cache flag the cache keeps its entry.
    side().set_upload_mime_type(util::path("b.txt"), "x", false);
    EXPECT_EQ(side().mime_type_cache().at("txt"), "text/plain");
}

TEST_F(Uploads, TheSameContentFromTwoPathsHasOneMarker) {
    auto l = lock();
    const std::string a = side().upload_temp_path(util::compute_sha256("c"));
    EXPECT_EQ(a, side().upload_temp_path(util::compute_sha256("c")));
    EXPECT_NE(a, side().upload_temp_path(util::compute_sha256("d")));
    EXPECT_EQ(a.rfind(root_.path() + "/.sync/tmp/~", 0), 0u);
    EXPECT_EQ(a.size(), root_.path().size() + std::string("/.sync/tmp/~").size() + 26);
}

} // namespace
} // namespace velbox::core::detail::test
