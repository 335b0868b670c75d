// The client-property PROPPATCH against the local test service and a real
// Apache mod_dav: the bodies byte for byte, the property read back by curl,
// each reply row's end, retry and completion, the third failure, an
// interruption and the time limit.
#include "tests/core/core/webdav/webdav_fixture.h"

#include "core/util/url_encoding.h"
#include "support/apache_dav.h"
#include "support/tool_capture.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace velbox::core::detail::test {
namespace {

using proppatch_value = webdav_side::proppatch_value;

// What the completions of the records heard, in order.
struct completions {
    std::mutex mutex;
    std::vector<std::pair<bool, int>> heard;
    void add(bool ok, int status) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.emplace_back(ok, status);
    }
    std::vector<std::pair<bool, int>> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        heard.clear();
    }
};

// The body of a PROPFIND of the client property `link`, read with curl.
std::string curl_propfind(const std::string& url, const std::string& ca,
                          const std::string& authorization) {
    std::string command = "/usr/bin/curl -s --cacert '" + ca + "' -X PROPFIND -H 'Depth: 0' ";
    if (!authorization.empty())
        command += "-H 'Authorization: " + authorization + "' ";
    command += "-H 'Content-Type: application/xml' --data '" + std::string(webdav_body::link_query) +
               "' '" + url + "'";
    return velbox::test::command_output(command);
}

const std::string set_head = "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><set><prop>"
                             "<link xmlns=\"urn:orvenna:disk:client:meta\">";
const std::string set_tail = "</link></prop></set></propertyupdate>";
const std::string remove_body =
    "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><remove><prop>"
    "<link xmlns=\"urn:orvenna:disk:client:meta\"/></prop></remove></propertyupdate>";

// Queues the task that carries a record for the path (core mutex taken).
template <class Fixture>
std::string queue_client_property(Fixture& f, const std::string& p, const std::string& value,
                                  completions& heard) {
    return f.locked([&](core_impl&) {
        auto v = std::make_shared<proppatch_value>(
            "link", value, util::path(p),
            [&heard](const std::shared_ptr<proppatch_value>&, bool ok, int status) {
                heard.add(ok, status);
            });
        boost::weak_ptr<webdav_side> weak = f.core;
        return std::string(f.engine().queue_task(std::make_shared<link_proppatch_task>(
            [weak, v](const std::string& key) {
                webdav_side::client_property_request(weak, key, v);
            },
            make_task_key(tag_of(task_type::link_proppatch_task), p), util::path(p))));
    });
}

class ClientProperty : public webdav_fixture {
public:
    using webdav_fixture::core;
    using webdav_fixture::engine;
    using webdav_fixture::locked;

protected:
    std::string patch(const std::string& p, const std::string& value) {
        return queue_client_property(*this, p, value, heard);
    }
    std::string line_of(const std::string& p, const std::string& what) {
        return "\"" + p + "\" link PROPPATCH" + what;
    }
    std::string propfind(const std::string& p) {
        return curl_propfind(service.url("storage", "/disk/" + p), service.ca_file(),
                             "OAuth " + service.account().token);
    }
    completions heard;
};

TEST_F(ClientProperty, SetAndRemoveTravelByteForByteAndTheServerKeepsTheValue) {
    service.put_file("d/l", "x");
    // A blank and a non-ASCII letter are escaped; the slashes and dots stay.
    const std::string value = "../a b/\xc3\xa9";
    const std::string set = patch("d/l", value);
    ASSERT_TRUE(eventually_gone(set));
    EXPECT_TRUE(wait_line(line_of("d/l", " \"" + value + "\"")));
    EXPECT_TRUE(wait_line(line_of("d/l", " OK")));
    EXPECT_EQ(heard.all(), (std::vector<std::pair<bool, int>>{{true, 0}}));
    auto sent = requests_of("PROPPATCH");
    ASSERT_EQ(sent.size(), 1u);
    const std::string body = set_head + "../a%20b/%C3%A9" + set_tail;
    EXPECT_EQ(sent[0]["path"].asString(), "/disk/d/l");
    EXPECT_EQ(sent[0]["body"].asString(), body);
    EXPECT_EQ(velbox::test::record_header(sent[0], "Depth"), "0");
    EXPECT_EQ(velbox::test::record_header(sent[0], "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(velbox::test::record_header(sent[0], "Authorization"),
              "OAuth " + service.account().token);
    EXPECT_NE(propfind("d/l").find(">../a%20b/%C3%A9</"), std::string::npos) << propfind("d/l");

    const std::string removal = patch("d/l", "");
    ASSERT_TRUE(eventually_gone(removal));
    EXPECT_TRUE(wait_line(line_of("d/l", " remove")));
    EXPECT_EQ(heard.all(), (std::vector<std::pair<bool, int>>{{true, 0}, {true, 0}}));
    sent = requests_of("PROPPATCH");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["body"].asString(), remove_body);
    const std::string after = propfind("d/l");
    EXPECT_NE(after.find("quarn_file_id"), std::string::npos) << after;
    EXPECT_EQ(after.find("a%20b"), std::string::npos) << after;
}

TEST_F(ClientProperty, ReplyRows) {
    const auto ms = [](const std::string& href, const std::string& props,
                       const std::string& status) {
        return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
               "<D:href>" +
               href + "</D:href><D:propstat><D:prop>" + props + "</D:prop><D:status>" + status +
               "</D:status></D:propstat></D:response></D:multistatus>";
    };
    const auto scripted = [](int status, const std::string& body) {
        return "{\"status\": " + std::to_string(status) + ", \"body\": " + json_text(body) + "}";
    };
    struct row {
        const char* name;
        int status;       // of the scripted reply
        std::string body; // its body; "%" stands for the item's href
        std::string props, propstat;
        std::string line; // after "... link PROPPATCH"
        long retry;       // seconds until the retry; 0: the task ended
        bool confirmed;   // the completion hears (true, 0)
    };
    const row rows[] = {
        {"another prefix, any case", 207, "%", "<Z:LINK xmlns:Z=\"x\"/>", "HTTP/1.1 200 OK", " OK",
         0, true},
        {"a 200 multistatus", 200, "%", "<link/>", "HTTP/1.1 200 OK", " OK", 0, true},
        {"only under another status", 207, "%", "<link/>", "HTTP/1.1 424 Failed Dependency",
         " invalid response", 5, false},
        {"another property", 207, "%", "<linked/>", "HTTP/1.1 200 OK", " invalid response", 5,
         false},
        {"another item", 207, "/disk/d/other", "<link/>", "HTTP/1.1 200 OK", " invalid response",
         5, false},
        {"not xml", 207, "<D:multistatus", "", "", " invalid response", 5, false},
        {"not found", 404, "", "", "", " 404 - Not found", 0, false},
        {"locked", 423, "", "", "", " 423 - Locked", 5, false},
        {"server error", 500, "", "", "", " 500", 5, false},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        heard.clear();
        // A blank in the name travels escaped.
        const std::string p = "d/r " + std::to_string(i++);
        std::string body = r.body;
        if (body == "%")
            body = ms("/disk/d/r%20" + p.substr(4), r.props, r.propstat);
        else if (body.rfind("/disk/", 0) == 0)
            body = ms(body, r.props, r.propstat);
        reply("PROPPATCH", "/disk/" + p, scripted(r.status, body));
        const std::string key = patch(p, "v");
        ASSERT_TRUE(wait_line(line_of(p, r.line)));
        if (r.retry == 0)
            EXPECT_TRUE(eventually_gone(key));
        else
            EXPECT_TRUE(eventually_parked(key, r.retry));
        if (r.confirmed)
            EXPECT_EQ(heard.all(), (std::vector<std::pair<bool, int>>{{true, 0}}));
        else
            EXPECT_TRUE(heard.all().empty());
        locked([&](core_impl&) { return engine().end_task(key, 2, std::nullopt); });
        ASSERT_TRUE(eventually_gone(key));
    }
    EXPECT_EQ(requests_of("PROPPATCH").size(), std::size(rows));
}

TEST_F(ClientProperty, TheThirdFailedAttemptEndsTheTaskAsAServerFailure) {
    service.script(velbox::test::parse_json(
        R"({"method": "PROPPATCH", "path": "/disk/d/f", "reply": {"status": 500}, "repeat": true})"));
    const std::string key = patch("d/f", "v");
    for (int attempt = 1; attempt < 3; ++attempt) {
        ASSERT_TRUE(eventually_parked(key, 5)) << attempt;
        EXPECT_TRUE(heard.all().empty());
        clock.advance(seconds(5));
    }
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_TRUE(velbox::test::eventually(
        [&] { return heard.all() == std::vector<std::pair<bool, int>>{{false, 6}}; }));
    EXPECT_EQ(requests_of("PROPPATCH").size(), 3u);
    EXPECT_TRUE(velbox::test::eventually([&] { return count_lines(line_of("d/f", " 500")) == 3; }));
}

TEST_F(ClientProperty, AServerThatNeverAnswersMeetsTheTimeLimitAndAnInterruptionIsSilent) {
    service.script(velbox::test::parse_json(
        R"({"method": "PROPPATCH", "path": "/disk/d/s", "reply": {"silence": true}, "repeat": true})"));
    const std::string key = patch("d/s", "v");
    ASSERT_TRUE(eventually_requests("PROPPATCH", 1));
    // The time limit closes the connection: the response step fails.
    clock.advance(seconds(30));
    ASSERT_TRUE(eventually_parked(key, 5));
    EXPECT_TRUE(velbox::test::eventually(
        [&] { return has_line_containing("\"d/s\" link PROPPATCH response error \a (\""); }));
    clock.advance(seconds(5));
    ASSERT_TRUE(eventually_requests("PROPPATCH", 2));
    // An interrupted exchange ends without a word to its completion. The
    // service holds the whole request before the client's body completion
    // has run, so the interruption meets either the body send or the wait
    // for the response.
    locked([&](core_impl&) { return engine().end_task(key, 2, std::nullopt); });
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_TRUE(velbox::test::eventually([&] {
        return has_line_containing(line_of("d/s", " response cancelled")) ||
               has_line_containing(line_of("d/s", " body send cancelled"));
    }));
    EXPECT_TRUE(heard.all().empty());
}

class ApacheClientProperty : public webdav_fixture {
public:
    using webdav_fixture::core;
    using webdav_fixture::engine;
    using webdav_fixture::locked;

protected:
    ApacheClientProperty() {
        const std::string disk = apache.root() + "/disk";
        std::filesystem::create_directories(disk + "/d");
        std::ofstream(disk + "/d/l") << "x";
        std::filesystem::create_directories(disk + "/d/sub dir");
        if (const passwd* pw = ::getpwnam("nobody"); pw && ::geteuid() == 0)
            for (const auto& p : {disk, disk + "/d", disk + "/d/l", disk + "/d/sub dir"})
                if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                    ADD_FAILURE() << "cannot hand " << p << " to nobody";
        core_settings s;
        s.ca_file = apache.ca_file();
        core->set_core_settings(s);
        locked([&](core_impl& c) {
            core_test_access::disk_url(c) = apache.url("");
            core_test_access::network_enabled(c) = true;
            return 0;
        });
    }
    ~ApacheClientProperty() override {
        if (HasFailure())
            std::cerr << "access log:\n"
                      << apache.access_log() << "error log:\n"
                      << apache.error_log() << "\n";
    }
    std::string propfind(const std::string& p) {
        return curl_propfind(apache.url("/disk/" + p), apache.ca_file(), std::string());
    }
    velbox::test::apache_dav_server apache;
    completions heard;
};

TEST_F(ApacheClientProperty, SetAndRemoveRoundTrip) {
    for (const std::string p : {"d/l", "d/sub dir"}) {
        SCOPED_TRACE(p);
        heard.clear();
        const std::string set = queue_client_property(*this, p, "target/x y", heard);
        ASSERT_TRUE(eventually_gone(set));
        ASSERT_EQ(heard.all(), (std::vector<std::pair<bool, int>>{{true, 0}}));
        EXPECT_TRUE(wait_line("\"" + p + "\" link PROPPATCH OK"));
        const std::string with = propfind(util::url_escape(p));
        EXPECT_NE(with.find(">target/x%20y</"), std::string::npos) << with;

        const std::string removal = queue_client_property(*this, p, "", heard);
        ASSERT_TRUE(eventually_gone(removal));
        EXPECT_EQ(heard.all(), (std::vector<std::pair<bool, int>>{{true, 0}, {true, 0}}));
        const std::string without = propfind(util::url_escape(p));
        EXPECT_NE(without.find("HTTP/1.1 404"), std::string::npos) << without;
        EXPECT_EQ(without.find("target/x%20y"), std::string::npos) << without;
    }
}

} // namespace
} // namespace velbox::core::detail::test
