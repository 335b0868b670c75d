// The distribution check and download against the test service's
// distribution origin: the reply forms and statuses of the check, the
// registry's one request per key, resumed downloads and the replies that
// must leave the file alone, redirects, gzip and the inactivity limit.
#include "tests/core/core/webdav/webdav_fixture.h"

#include "core/linux/posix_file.h"
#include "core/util/hashes.h"
#include "support/apache_dav.h"
#include "support/http_script_server.h"
#include "support/nginx_server.h"
#include "support/tool_capture.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

namespace velbox::core::detail::test {
namespace {

velbox::test::test_service_options distrib_origins() {
    velbox::test::test_service_options o;
    o.origins = {{"storage"}, {"rest"}, {"dist"}, {"plain", {"distrib"}, true}, {"probe", {}, true}};
    return o;
}

// The events of one handler, as "kind text..." lines, in arrival order
// shared with other handlers so that their order shows.
struct event_log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return lines.size() >= n; });
    }
    std::vector<std::string> got() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class Distrib : public webdav_fixture {
protected:
    Distrib() : webdav_fixture(distrib_origins()) {
        core->set_core_settings(settings());
        service.put_file("dist/app.bin", content);
        service.put_file("dist/app.bin.version", "4.2.0");
    }

    // No connectivity test unless a test asks for one.
    core_settings settings() {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.tunnel_host.clear();
        return s;
    }
    distrib_handler handler(const std::shared_ptr<event_log>& e, const std::string& tag = "") {
        return std::make_shared<boost::function<void(const std::list<core_distrib_event>&)>>(
            [e, tag](const std::list<core_distrib_event>& list) {
                std::lock_guard lock(e->mutex);
                EXPECT_EQ(list.size(), 1u);
                for (const auto& ev : list)
                    e->lines.push_back(tag + describe(ev));
                e->changed.notify_all();
            });
    }
    static std::string describe(const core_distrib_event& ev) {
        std::string s = std::to_string(ev.kind());
        switch (ev.kind()) {
        case 0:
        case 1:
            return s + " " + ev.as<core_distrib_event::path_descriptor>().path;
        case 2: {
            const auto& d = ev.as<core_distrib_event::get_descriptor>();
            return s + " " + d.path + " " + std::to_string(d.value) + " " + d.text;
        }
        case 5: {
            const auto& d = ev.as<core_distrib_event::meta_descriptor>();
            return s + " " + d.url + " " + d.text1 + " " + d.text2;
        }
        default:
            return s + " " + ev.as<core_distrib_event::url_descriptor>().url;
        }
    }
    std::string dist(const std::string& path) { return service.url("dist", path); }
    std::string check(const std::string& url, std::uint64_t timeout_ms = 0) {
        auto e = std::make_shared<event_log>();
        dav().check_distrib_version(handler(e), url, timeout_ms);
        EXPECT_TRUE(e->wait_for(1));
        return e->got().empty() ? "" : e->got()[0];
    }
    std::string download(const std::string& url, std::uint64_t timeout_ms = 0) {
        auto e = std::make_shared<event_log>();
        dav().get_distrib(handler(e), util::path(target), url, timeout_ms);
        EXPECT_TRUE(e->wait_for(1));
        return e->got().empty() ? "" : e->got()[0];
    }
    std::string done(const std::string& bytes) {
        return "2 " + target + " " + std::to_string(bytes.size()) + " " +
               util::compute_md5(bytes).to_hex();
    }
    std::string failed() { return "0 " + target; }
    void write_target(const std::string& bytes) {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string target_bytes() {
        std::ifstream in(target, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<Json::Value> gets() { return requests_of("GET"); }
    bool registries_empty() {
        return locked([&](core_impl& c) {
            return !c.distrib_get_running(util::path(target)) &&
                   !c.distrib_version_running(dist("/dist/app.bin"));
        });
    }

    static std::string make_content() {
        std::string s;
        for (int i = 0; i < 200000; ++i)
            s += char('a' + (i * 7 + i / 13) % 26);
        return s;
    }
    const std::string content = make_content();
    std::string target = at("distribution.bin");
};

TEST_F(Distrib, ACheckReadsVersionAndEntityTagInEveryForm) {
    const std::string md5 = "\"" + util::compute_md5(content).to_hex() + "\"";
    struct row {
        const char* form;
        std::string want; // the event after the URL; empty: kind 3
    };
    const std::vector<row> rows = {
        {"plain", "4.2.0 " + md5},
        {"mixed", "4.2.0 " + md5},
        {"default_ns", "4.2.0 " + md5},
        {"two", "a-4.2.0 a-" + md5},
        {"two_partial", "z-4.2.0 z-" + md5},
        {"versions", ""},
        {"no_etag", ""},
        {"not_ok", ""},
        {"bad_xml", ""},
    };
    for (const auto& r : rows) {
        const std::string url = dist(std::string("/dist/app.bin?form=") + r.form);
        EXPECT_EQ(check(url), r.want.empty() ? "3 " + url : "5 " + url + " " + r.want) << r.form;
    }
    EXPECT_TRUE(wait_line("Distrib version PROPFIND OK"));
    EXPECT_TRUE(wait_line("Distrib version PROPFIND invalid response"));
    const auto sent = requests_of("PROPFIND");
    ASSERT_EQ(sent.size(), rows.size());
    EXPECT_EQ(velbox::test::record_header(sent[0], "Depth"), "0");
    EXPECT_EQ(sent[0]["body"].asString(),
              "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/>"
              "<version xmlns=\"urn:orvenna:disk:dist\"/></prop></propfind>");
    for (const char* absent : {"Authorization", "Content-Type", "Accept-Encoding"})
        EXPECT_EQ(velbox::test::record_header(sent[0], absent), "") << absent;
    EXPECT_NE(velbox::test::record_header(sent[0], "User-Agent"), "");
    EXPECT_TRUE(registries_empty());
}

TEST_F(Distrib, ACheckReportsDenialAndFailure) {
    const std::string url = dist("/dist/app.bin");
    for (const auto& [status, kind] : std::vector<std::pair<int, int>>{{401, 4}, {403, 4},
                                                                      {500, 3}, {200, 3}}) {
        reply("PROPFIND", "/dist/app.bin", R"({"status": )" + std::to_string(status) + "}");
        EXPECT_EQ(check(url), std::to_string(kind) + " " + url) << status;
    }
    EXPECT_TRUE(wait_line("Distrib version PROPFIND " + http_status_text(403)));
    // A host that is not there: a transport error, logged with its message.
    const std::string gone = "https://127.0.0.1:1/dist/app.bin";
    EXPECT_EQ(check(gone), "3 " + gone);
    const std::string refused =
        boost::system::error_code(ECONNREFUSED, boost::system::system_category()).message();
    EXPECT_TRUE(wait_line("Distrib version PROPFIND request error \a (\"" + refused + "\")"));
}

TEST_F(Distrib, ACheckReadsItsReplyUpToOneMebibyte) {
    const std::string head =
        "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:v=\"urn:orvenna:disk:dist\">"
        "<d:response><d:href>/dist/app.bin</d:href><d:propstat><d:prop><d:getetag>e</d:getetag>"
        "<v:version>1</v:version></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
        "</d:response>";
    const std::string tail = "</d:multistatus>";
    const std::string url = dist("/dist/app.bin");
    for (const std::size_t size : {std::size_t(1024 * 1024), std::size_t(1024 * 1024 + 1)}) {
        Json::Value r;
        r["status"] = 207;
        r["body"] = head + std::string(size - head.size() - tail.size(), ' ') + tail;
        service.script("PROPFIND", "/dist/app.bin", r);
        EXPECT_EQ(check(url), size <= 1024 * 1024 ? "5 " + url + " 1 e" : "3 " + url) << size;
    }
    // A longer body fails its read.
    const std::string too_long =
        boost::system::error_code(boost::asio::error::message_size).message();
    EXPECT_TRUE(wait_line("Distrib version PROPFIND response error \a (\"" + too_long + "\")"));
}

TEST_F(Distrib, ASilentServerEndsInTheTimeLimit) {
    reply("PROPFIND", "/dist/app.bin", R"({"silence": true})");
    const std::string url = dist("/dist/app.bin");
    EXPECT_EQ(check(url, 300), "3 " + url);
    EXPECT_TRUE(wait_line("Distrib version PROPFIND timeout"));
}

TEST_F(Distrib, ASecondCheckOfAUrlClosesTheFirstAndStartsAfterItsEvent) {
    reply("PROPFIND", "/dist/app.bin", R"({"silence": true})");
    const std::string url = dist("/dist/app.bin");
    auto e = std::make_shared<event_log>();
    dav().check_distrib_version(handler(e, "first "), url, 0);
    ASSERT_TRUE(eventually_requests("PROPFIND", 1));
    // The other URL runs beside it.
    const std::string other = dist("/dist/app.bin?form=mixed");
    EXPECT_EQ(check(other).substr(0, 2), "5 ");
    dav().check_distrib_version(handler(e, "second "), url, 0);
    ASSERT_TRUE(e->wait_for(2));
    const auto got = e->got();
    EXPECT_EQ(got[0], "first 3 " + url);
    EXPECT_EQ(got[1].substr(0, 9), "second 5 ");
    // Nothing runs: both return at once.
    dav().cancel_distrib_version(url);
    dav().stop_distrib_requests_and_wait_2();
    EXPECT_TRUE(registries_empty());
}

TEST_F(Distrib, StopEndsEveryRunningRequest) {
    reply("PROPFIND", "/dist/app.bin", R"({"silence": true})");
    reply("GET", "/dist/app.bin", R"({"silence": true})");
    auto e = std::make_shared<event_log>();
    dav().check_distrib_version(handler(e), dist("/dist/app.bin"), 0);
    dav().get_distrib(handler(e), util::path(target), dist("/dist/app.bin"), 0);
    ASSERT_TRUE(eventually_requests("GET", 1));
    ASSERT_TRUE(eventually_requests("PROPFIND", 1));
    dav().stop_distrib_requests_and_wait();
    dav().stop_distrib_requests_and_wait_2();
    ASSERT_TRUE(e->wait_for(2));
    auto got = e->got();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{failed(), "3 " + dist("/dist/app.bin")}));
    EXPECT_TRUE(registries_empty());
}

TEST_F(Distrib, AMissingTargetIsMadeAndAPartOneIsResumed) {
    EXPECT_EQ(download(dist("/dist/app.bin")), done(content));
    EXPECT_EQ(target_bytes(), content);
    write_target(content.substr(0, 70000));
    EXPECT_EQ(download(dist("/dist/app.bin")), done(content));
    EXPECT_EQ(target_bytes(), content);
    const auto sent = gets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(velbox::test::record_header(sent[0], "Range"), "");
    EXPECT_EQ(velbox::test::record_header(sent[0], "Accept-Encoding"), "gzip");
    EXPECT_EQ(velbox::test::record_header(sent[1], "Range"), "bytes=70000-");
    EXPECT_EQ(velbox::test::record_header(sent[1], "Accept-Encoding"), "gzip");
    EXPECT_EQ(velbox::test::record_header(sent[1], "Authorization"), "");
    EXPECT_EQ(sent[1]["status"].asInt(), 206);
    EXPECT_TRUE(wait_line("Distrib integrity OK"));
}

TEST_F(Distrib, ResumeRepliesAndWhatTheFileHoldsAfterThem) {
    const std::string garbage(250000, 'x');
    enum outcome { whole, as_held, refused };
    struct row {
        const char* name;
        std::string held;  // the file before
        const char* query; // faults of the service
        // kind 2 for the whole content, kind 2 for the bytes held (the file
        // untouched), or kind 0 with the file untouched
        outcome want;
    };
    const std::vector<row> rows = {
        {"a 200 is written from the start", content.substr(0, 9000) + "zz", "?fault=ignore_range",
         whole},
        {"206 from another offset", content.substr(0, 9000), "?fault=wrong_range", refused},
        // Marked gzip but plain: the decompressor refuses it.
        {"206 encoded", content.substr(0, 9000), "?fault=encoded_range", refused},
        {"complete already: 416 of its size", content, "", as_held},
        {"416 of another size: the bytes held", content.substr(0, 9000), "?fault=other_size",
         as_held},
        {"longer than the server's: the bytes held", garbage, "", as_held},
    };
    for (const auto& r : rows) {
        service.reset();
        write_target(r.held);
        const std::string got = download(dist(std::string("/dist/app.bin") + r.query));
        EXPECT_EQ(got, r.want == whole ? done(content) : r.want == as_held ? done(r.held) : failed())
            << r.name;
        EXPECT_EQ(target_bytes() == (r.want == whole ? content : r.held), true) << r.name;
        const auto sent = gets();
        ASSERT_EQ(sent.size(), 1u) << r.name;
        EXPECT_EQ(velbox::test::record_header(sent[0], "Range"),
                  "bytes=" + std::to_string(r.held.size()) + "-")
            << r.name;
    }
}

TEST_F(Distrib, AWholeReplyOverALongerFileLeavesTheBytesPastIt) {
    // The file is written from its start and never cut short.
    write_target(content.substr(0, 100) + std::string(content.size(), 'y'));
    EXPECT_EQ(download(dist("/dist/app.bin?fault=ignore_range")),
              done(content + std::string(100, 'y')));
    EXPECT_EQ(target_bytes(), content + std::string(100, 'y'));
}

TEST_F(Distrib, AGzipBodyIsStoredDecompressed) {
    reply("GET", "/dist/app.bin", R"({"pass": true, "gzip": true})");
    EXPECT_EQ(download(dist("/dist/app.bin")), done(content));
    EXPECT_EQ(target_bytes(), content);
    const auto sent = gets();
    ASSERT_EQ(sent.size(), 1u);
    // The service compresses for a client that accepts gzip.
    EXPECT_EQ(velbox::test::record_header(sent[0], "Accept-Encoding"), "gzip");
}

TEST_F(Distrib, RedirectsAreFollowedWithinTheirRules) {
    struct row {
        std::string query;
        bool ok;
        std::size_t gets;
    };
    const std::vector<row> rows = {
        {"?redirect=302&hops=2", true, 3},
        {"?redirect=303", true, 2},
        {"?redirect=301", false, 1},
        {"?redirect=307", false, 1},
        {"?redirect=302&hops=6", false, 6},
        // The address as the server wrote it: a bare path is no URL.
        {"?redirect=302&relative=1", false, 1},
        // From https to plain http is never followed.
        {"?to=" + service.url("plain", "/dist/app.bin"), false, 1},
    };
    for (const auto& r : rows) {
        service.reset();
        write_target(content.substr(0, 5000));
        EXPECT_EQ(download(dist("/dist/app.bin" + r.query)), r.ok ? done(content) : failed())
            << r.query;
        const auto sent = gets();
        ASSERT_EQ(sent.size(), r.gets) << r.query;
        // The same range on every hop.
        for (const auto& s : sent)
            EXPECT_EQ(velbox::test::record_header(s, "Range"), "bytes=5000-") << r.query;
    }
    EXPECT_TRUE(wait_line("Distrib GET invalid redirection"));
}

TEST_F(Distrib, TheStorageProxyIsAskedNotToRedirectOnTheFirstGetOnly) {
    core_settings s = settings();
    s.storage_proxy_host_fragment = "127.0.0.1:" + std::to_string(service.port("dist"));
    core->set_core_settings(s);
    EXPECT_EQ(download(dist("/dist/app.bin?redirect=302")), done(content));
    const auto sent = gets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(velbox::test::record_header(sent[0], "Client-Capabilities"), "get_no_redirect");
    EXPECT_EQ(velbox::test::record_header(sent[1], "Client-Capabilities"), "");
}

TEST_F(Distrib, DenialAndFailureStatuses) {
    for (const auto& [status, kind] :
         std::vector<std::pair<int, int>>{{401, 1}, {403, 1}, {404, 0}, {500, 0}}) {
        reply("GET", "/dist/app.bin", R"({"status": )" + std::to_string(status) + "}");
        EXPECT_EQ(download(dist("/dist/app.bin")), std::to_string(kind) + " " + target) << status;
    }
}

TEST_F(Distrib, AStalledBodyEndsInTheInactivityLimitAndTheNextGetResumes) {
    reply("GET", "/dist/app.bin",
          R"({"pass": true, "drip": {"bytes": 30000, "delay_ms": 600000}})");
    // The limit also covers the connection's set-up: a short one could end
    // the attempt on a loaded machine before the GET that stalls was sent.
    EXPECT_EQ(download(dist("/dist/app.bin"), 5000), failed());
    ASSERT_EQ(gets().size(), 1u);
    EXPECT_TRUE(wait_line("Distrib GET timeout"));
    const std::string held = target_bytes();
    EXPECT_EQ(held, content.substr(0, held.size()));
    EXPECT_EQ(download(dist("/dist/app.bin")), done(content));
    const auto sent = gets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(velbox::test::record_header(sent[1], "Range"),
              held.empty() ? "" : "bytes=" + std::to_string(held.size()) + "-");
}

TEST_F(Distrib, TheInactivityLimitRunsOnThroughTheIntegrityPass) {
    // The pass's first read of the file waits until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> held{false};
    const std::string file = target;
    pos::set_io_observer([&, file](char op, const std::string& p, std::uint64_t, std::size_t) {
        if (op != 'r' || p != file)
            return;
        held = true;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    auto e = std::make_shared<event_log>();
    dav().get_distrib(handler(e), util::path(target), dist("/dist/app.bin"), 2000);
    const bool stalled = velbox::test::eventually([&] { return held.load(); });
    const bool timed_out = stalled && wait_line("Distrib GET timeout");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    pos::set_io_observer(nullptr);
    ASSERT_TRUE(stalled);
    EXPECT_TRUE(timed_out);
    // Nothing is left to close: the pass ends as it would have.
    ASSERT_TRUE(e->wait_for(1));
    EXPECT_EQ(e->got()[0], done(content));
}

TEST_F(Distrib, ASecondDownloadToAPathClosesTheFirst) {
    reply("GET", "/dist/app.bin", R"({"silence": true})");
    auto e = std::make_shared<event_log>();
    dav().get_distrib(handler(e, "first "), util::path(target), dist("/dist/app.bin"), 0);
    ASSERT_TRUE(eventually_requests("GET", 1));
    dav().get_distrib(handler(e, "second "), util::path(target), dist("/dist/app.bin"), 0);
    ASSERT_TRUE(e->wait_for(2));
    EXPECT_EQ(e->got(), (std::vector<std::string>{"first " + failed(), "second " + done(content)}));
    dav().cancel_get_distrib(util::path(target)); // none runs: at once
}

TEST_F(Distrib, NginxResumesAndTellsTheSizeOfACompleteFile) {
    const std::string www = at("www");
    std::filesystem::create_directories(www);
    {
        std::ofstream out(www + "/app.bin", std::ios::binary);
        out << content;
    }
    velbox::test::nginx_server nginx(www);
    const std::string url = nginx.base_url() + "/app.bin";
    for (const std::size_t held : {std::size_t(0), std::size_t(123457), content.size()}) {
        write_target(content.substr(0, held));
        EXPECT_EQ(download(url), done(content)) << held;
        EXPECT_EQ(target_bytes(), content) << held;
    }
}

// A redirect chain over two plain origins: /start on the first sets a=1 and
// sends to /hop on the second, which sets b=2 and sends back to /app.bin on
// the first.
TEST_F(Distrib, CookiesOfARedirectHopGoOnlyToTheirOwnOrigin) {
    std::atomic<std::uint16_t> first_port{0}, second_port{0};
    const auto script = [&](velbox::test::http_script_server::connection& c) {
        std::string head;
        while (c.read_head(head)) {
            const std::string target = head.substr(4, head.find(' ', 4) - 4);
            const auto redirect = [&](const char* cookie, std::uint16_t port, const char* path) {
                c.write(std::string("HTTP/1.1 302 Found\r\nSet-Cookie: ") + cookie +
                        "; Path=/\r\nLocation: http://127.0.0.1:" + std::to_string(port) + path +
                        "\r\nContent-Length: 0\r\n\r\n");
            };
            if (target == "/start")
                redirect("a=1", second_port, "/hop");
            else if (target == "/hop")
                redirect("b=2", first_port, "/app.bin");
            else
                c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                        "\r\n\r\n" + content);
        }
    };
    velbox::test::http_script_server first(script), second(script);
    first_port = first.port();
    second_port = second.port();
    // Each request head the server received, by its request line.
    const auto heads = [](velbox::test::http_script_server& server) {
        std::map<std::string, std::vector<std::string>> out;
        for (std::size_t i = 0; i < server.connections(); ++i) {
            const std::string bytes = server.received(i);
            for (std::size_t at = 0; at < bytes.size();) {
                const auto end = bytes.find("\r\n\r\n", at);
                if (end == std::string::npos)
                    break;
                const std::string head = bytes.substr(at, end - at);
                out[head.substr(0, head.find("\r\n"))].push_back(head);
                at = end + 4;
            }
        }
        return out;
    };
    const auto cookie_of = [](const std::string& head) {
        std::smatch m;
        return std::regex_search(head, m, std::regex("\r\nCookie: ([^\r]*)", std::regex::icase))
                   ? m[1].str()
                   : std::string("-");
    };
    struct row {
        std::string url;
        std::string hop_cookie; // what /hop on the second origin got; "-": none
        std::string app_cookie; // what /app.bin on the first got
    };
    const std::vector<row> rows = {
        {first.url("/start"), "-", "a=1"},
        // The second origin's own cookie comes back to it, the first's not.
        {second.url("/hop"), "b=2", "a=1"},
    };
    std::size_t round = 0;
    for (const auto& r : rows) {
        ++round;
        std::filesystem::remove(target);
        EXPECT_EQ(download(r.url), done(content)) << r.url;
        EXPECT_EQ(target_bytes(), content) << r.url;
        const auto hops = heads(second)["GET /hop HTTP/1.1"];
        const auto apps = heads(first)["GET /app.bin HTTP/1.1"];
        ASSERT_EQ(hops.size(), round) << r.url;
        ASSERT_EQ(apps.size(), round) << r.url;
        EXPECT_EQ(cookie_of(hops.back()), r.hop_cookie) << r.url;
        EXPECT_EQ(cookie_of(apps.back()), r.app_cookie) << r.url;
    }
    // The chain's first request went before any cookie was set.
    const auto starts = heads(first)["GET /start HTTP/1.1"];
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(cookie_of(starts[0]), "-");
}

// The check against Apache's mod_dav, where "version" is a dead property
// that a PROPPATCH has set on the file.
class DistribApache : public Distrib {
protected:
    DistribApache() {
        core_settings s = settings();
        s.ca_file = apache.ca_file();
        core->set_core_settings(s);
    }
    ~DistribApache() override {
        if (HasFailure())
            std::cerr << "access log:\n"
                      << apache.access_log() << "error log:\n"
                      << apache.error_log() << "\n";
    }
    // One curl exchange with the server; its response body.
    std::string curl(const std::string& method, const std::string& path,
                     const std::string& body, const std::string& header = "") {
        const std::string file = at("curl-body");
        std::ofstream(file, std::ios::binary) << body;
        std::string command = "/usr/bin/curl -s --cacert '" + apache.ca_file() + "' -X " + method +
                              " --data-binary @'" + file + "' ";
        if (!header.empty())
            command += "-H '" + header + "' ";
        command += "'" + apache.url(path) + "'";
        return velbox::test::command_output(command);
    }
    static std::string set_version(const std::string& ns, const std::string& value) {
        return "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><set><prop><version xmlns=\"" +
               ns + "\">" + value + "</version></prop></set></propertyupdate>";
    }
    velbox::test::apache_dav_server apache;
};

TEST_F(DistribApache, TheVersionPropertyAndTheEntityTagComeFromTheServer) {
    struct row {
        const char* name;
        const char* file;      // put on the server unless empty
        const char* ns;        // of the "version" property set, unless empty
        const char* version;   // the version found; empty: kind 3
    };
    const std::vector<row> rows = {
        {"set", "/set.bin", "urn:orvenna:disk:dist", "4.3.1-beta 7"},
        {"never set", "/plain.bin", "", ""},
        {"set in another namespace", "/other.bin", "urn:example:other", ""},
        {"no such file", "", "", ""},
    };
    for (const auto& r : rows) {
        const std::string path = *r.file ? r.file : "/missing.bin";
        if (*r.file) {
            curl("PUT", path, content);
            // Apache makes the entity tag of a file changed within the last
            // second a weak one: aged, the file has one tag for every reader.
            const auto stored = std::filesystem::path(apache.root()) / path.substr(1);
            std::filesystem::last_write_time(
                stored, std::filesystem::last_write_time(stored) - std::chrono::hours(1));
        }
        if (*r.ns) {
            const std::string reply = curl("PROPPATCH", path, set_version(r.ns, "4.3.1-beta 7"),
                                           "Content-Type: application/xml");
            ASSERT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << r.name << ": " << reply;
        }
        const std::string url = apache.url(path);
        if (!*r.version) {
            EXPECT_EQ(check(url), "3 " + url) << r.name;
            continue;
        }
        // The entity tag as another client reads it.
        const std::string listing = curl("PROPFIND", path, "", "Depth: 0");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(listing, m, std::regex("getetag>([^<]+)</"))) << listing;
        EXPECT_EQ(check(url), "5 " + url + " " + r.version + " " + m[1].str()) << r.name;
    }
    // One PROPFIND per check, beside curl's one.
    const auto propfinds = [&] {
        std::istringstream log(apache.access_log());
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.rfind("PROPFIND /", 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(velbox::test::eventually([&] { return propfinds() == rows.size() + 1; }))
        << propfinds();
    EXPECT_TRUE(wait_line("Distrib version PROPFIND OK"));
}

// With the connectivity test on: its service probe never answers, so a
// parked check would wait for it.
class DistribParking : public Distrib {
protected:
    DistribParking() {
        core_settings s = settings();
        s.tunnel_host = "127.0.0.1";
        s.tunnel_port = 1;
        s.service_probe_url = service.url("probe", "/service_204");
        s.outside_probe_url = service.url("probe", "/outside_204");
        core->set_core_settings(s);
    }
};

TEST_F(DistribParking, AFailedCheckWaitsForTheTestAndGivesUpWithoutAFallback) {
    // Both probes answer: no reason for the fallback proxy.
    const std::string url = "https://127.0.0.1:1/dist/app.bin";
    EXPECT_EQ(check(url), "3 " + url);
    EXPECT_TRUE(wait_line("TEST inet"));
    EXPECT_EQ(requests_of("GET").size(), 2u);
}

TEST_F(DistribParking, ACancelledCheckWaitsForTheTestItIsParkedFor) {
    service.script(velbox::test::parse_json(
        R"({"origin": "probe", "repeat": true, "replies": [{"silence": true}]})"));
    reply("PROPFIND", "/dist/app.bin", R"({"silence": true})");
    const std::string url = dist("/dist/app.bin");
    auto e = std::make_shared<event_log>();
    dav().check_distrib_version(handler(e), url, 0);
    ASSERT_TRUE(eventually_requests("PROPFIND", 1));
    auto cancel = std::async(std::launch::async, [&] { dav().cancel_distrib_version(url); });
    // The closed check failed in transport and waits for the test's probes.
    ASSERT_TRUE(eventually_requests("GET", 2));
    EXPECT_TRUE(wait_line("TEST inet"));
    EXPECT_EQ(cancel.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(e->got().empty());
    // The test ends without its answers: the check gives up, and only then
    // does the cancel return.
    core->stop_connection_tests_and_wait();
    cancel.get();
    EXPECT_EQ(e->got(), std::vector<std::string>{"3 " + url});
}

TEST_F(DistribParking, AParkedCheckKeepsItsTimeLimit) {
    service.script(velbox::test::parse_json(
        R"({"origin": "probe", "repeat": true, "replies": [{"silence": true}]})"));
    const std::string url = "https://127.0.0.1:1/dist/app.bin";
    auto e = std::make_shared<event_log>();
    dav().check_distrib_version(handler(e), url, 300);
    ASSERT_TRUE(eventually_requests("GET", 2));
    // The limit passes while the check waits; it still waits.
    EXPECT_TRUE(wait_line("Distrib version PROPFIND timeout"));
    EXPECT_TRUE(e->got().empty());
    core->stop_connection_tests_and_wait();
    ASSERT_TRUE(e->wait_for(1));
    EXPECT_EQ(e->got(), std::vector<std::string>{"3 " + url});
}

} // namespace
} // namespace velbox::core::detail::test
