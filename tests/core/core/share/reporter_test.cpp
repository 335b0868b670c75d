// The problem reporter against the local test service: the lookup before a
// report, the resource id it completes, false alarms, each kind's report and
// the failure lines.
#include "tests/core/core/share/rest_fixture.h"

#include "core/core/share/reporter.h"
#include "core/util/hashes.h"
#include "core/util/url_encoding.h"

#include <sys/stat.h>

#include <utility>

namespace velbox::core::detail::test {
namespace {

using query_pairs = std::vector<std::pair<std::string, std::string>>;

class Reporter : public rest_fixture {
protected:
    Reporter() { reporter = make_reporter(stub(token()), log); }

    // The decoded parameters of a recorded request, in the order sent.
    static query_pairs pairs_of(const Json::Value& request) {
        query_pairs out;
        for (const auto& [k, v] :
             util::parse_query(util::uri("https://h/?" + request["query"].asString())))
            out.emplace_back(util::url_decode(k), util::url_decode(v.value_or("")));
        return out;
    }
    std::vector<Json::Value> posts() {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == "POST")
                out.push_back(r);
        return out;
    }
    // The resource id the service gives a file, and the caller's short form.
    std::pair<std::string, std::string> resource_ids(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(service.disk_path(path).c_str(), &st), 0);
        const std::string ino = std::to_string(st.st_ino);
        return {service.account().uid + ":" + ino, util::compute_md5(ino).to_hex()};
    }
    void report_conflict(const std::string& path, const std::string& md5,
                         const std::string& sha256, std::optional<std::uint64_t> size,
                         const std::string& resource_id = {}) {
        reporter->report(2, path, resource_id, "rev7", "disk9", md5, sha256, size,
                         std::string(32, 'a'), std::string(64, 'b'), 12);
    }

    std::shared_ptr<detail::reporter> reporter;
};

TEST_F(Reporter, EachKindPostsItsReportInNameOrder) {
    const std::string content = "what came";
    service.put_file("dir/f.txt", "what the server holds");
    const auto [full_id, short_id] = resource_ids("dir/f.txt");
    const std::string md5 = util::compute_md5(content).to_hex();
    const std::string sha = util::compute_sha256(content).to_hex();
    struct row {
        int kind;
        const char* text;
        bool downloaded; // kinds 2 and 3 carry the downloaded content
    } rows[] = {{0, "download_file_404", false},
                {1, "download_digest_404", false},
                {2, "hash_conflict", true},
                {3, "hash_conflict_on_delta_update", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        service.clear_requests();
        // The server holds other bytes than came: a real conflict.
        reporter->report(r.kind, "/dir/f.txt", short_id, "rev7", "disk9",
                         r.downloaded ? md5 : "", r.downloaded ? sha : "",
                         r.downloaded ? std::optional<std::uint64_t>(content.size())
                                      : std::nullopt,
                         std::string(32, 'c'), std::string(64, 'd'), 0);
        ASSERT_TRUE(eventually([&] { return posts().size() == 1; })) << log.text();
        const Json::Value post = posts()[0];
        EXPECT_EQ(post["path"].asString(), std::string("/v1/disk/restore/report/") + r.text);
        EXPECT_EQ(post["body"].asString(), "");
        query_pairs expected = {{"disk_revision", "disk9"}, {"file_revision", "rev7"}};
        if (r.downloaded)
            expected.insert(expected.end(), {{"local_md5", md5},
                                             {"local_sha256", sha},
                                             {"local_size", std::to_string(content.size())}});
        expected.insert(expected.end(), {{"path", "disk:/dir/f.txt"},
                                         {"remote_md5", std::string(32, 'c')},
                                         {"remote_sha256", std::string(64, 'd')},
                                         {"remote_size", "0"},
                                         {"resource_id", full_id}});
        EXPECT_EQ(pairs_of(post), expected);
        // The lookup went first, for the same path.
        const Json::Value all = service.requests();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[0]["path"].asString(), "/v1/disk/resources");
        EXPECT_EQ(pairs_of(all[0]), (query_pairs{{"limit", "0"}, {"path", "disk:/dir/f.txt"}}));
        EXPECT_EQ(record_header(post, "Authorization"), "OAuth " + token());
    }
    // Ids count from 1, one per report; the report line names the full URL.
    EXPECT_EQ(log.count("REPORTER report ("), 4u);
    EXPECT_EQ(log.count("REPORTER report (4), " + service.url("rest") +
                        "/v1/disk/restore/report/hash_conflict_on_delta_update?disk_revision="),
              1u);
}

TEST_F(Reporter, AConflictWithTheServersBytesIsAFalseAlarm) {
    const std::string content = "the server's bytes";
    service.put_file("held.txt", content);
    const std::string md5 = util::compute_md5(content).to_hex();
    const std::string sha = util::compute_sha256(content).to_hex();
    auto upper = [](std::string s) {
        for (auto& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    struct row {
        const char* name;
        std::string md5, sha256;
        std::optional<std::uint64_t> size;
        bool false_alarm;
    } rows[] = {
        {"same bytes", md5, sha, content.size(), true},
        {"upper-case hashes", upper(md5), upper(sha), content.size(), false},
        {"size unset", md5, sha, std::nullopt, false},
        {"other size", md5, sha, content.size() + 1, false},
        {"other md5", std::string(32, '0'), sha, content.size(), false},
    };
    std::uint64_t id = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.clear_requests();
        report_conflict("held.txt", r.md5, r.sha256, r.size);
        ++id;
        const std::string alarm = "REPORTER on_file_info (" + std::to_string(id) + "), false alarm";
        const std::string sent = "REPORTER report (" + std::to_string(id) + "), ";
        ASSERT_TRUE(eventually([&] { return log.count(alarm) + log.count(sent) == 1; }));
        EXPECT_EQ(log.count(alarm), r.false_alarm ? 1u : 0u);
        if (!r.false_alarm)
            EXPECT_TRUE(eventually([&] { return posts().size() == 1; }));
    }
    // A 404 report is never tested for a false alarm.
    service.clear_requests();
    reporter->report(0, "held.txt", "", "", "", md5, sha, content.size(), "", "", std::nullopt);
    ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
    EXPECT_EQ(pairs_of(posts()[0]),
              (query_pairs{{"local_md5", md5}, {"local_sha256", sha},
                           {"local_size", std::to_string(content.size())},
                           {"path", "disk:/held.txt"}}));
}

TEST_F(Reporter, TheResourceIdIsCompletedOnlyWhenItsHashMatches) {
    service.put_file("r.txt", "x");
    const auto [full_id, short_id] = resource_ids("r.txt");
    struct row {
        const char* name;
        std::string caller;
        std::optional<std::string> sent; // none: left out
    } rows[] = {
        {"matching hash", short_id, full_id},
        {"other hash", util::compute_md5(std::string("other")).to_hex(), std::nullopt},
        {"already full", "9:abc", std::string("9:abc")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.clear_requests();
        report_conflict("r.txt", "", "", std::nullopt, r.caller);
        ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
        std::optional<std::string> sent;
        for (const auto& [k, v] : pairs_of(posts()[0]))
            if (k == "resource_id")
                sent = v;
        EXPECT_EQ(sent, r.sent);
    }
    // A reply without a resource id leaves the caller's value.
    Json::Value empty;
    empty["status"] = 200;
    script_get("/v1/disk/resources", empty);
    service.clear_requests();
    report_conflict("r.txt", "", "", std::nullopt, "caller-id");
    ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
    EXPECT_EQ(pairs_of(posts()[0]).back(),
              (std::pair<std::string, std::string>{"resource_id", "caller-id"}));
}

TEST_F(Reporter, AFileTheLookupCannotFindIsNotReported) {
    report_conflict("gone.txt", "", "", std::nullopt);
    const std::string line =
        "REPORTER on_file_info (1), 404 - DiskNotFoundError, Resource not found, "
        "Resource not found\n";
    ASSERT_TRUE(eventually([&] { return log.count(line) == 1; }));
    // A failed report is logged once and not sent again.
    service.put_file("here.txt", "y");
    Json::Value refused;
    refused["status"] = 500;
    refused["body"] = R"({"error":"E","message":"M","description":"D"})";
    Json::Value s;
    s["method"] = "POST";
    s["origin"] = "rest";
    s["reply"] = refused;
    service.script(s);
    report_conflict("here.txt", "", "", std::nullopt);
    ASSERT_TRUE(
        eventually([&] { return log.count("REPORTER on_report (2), 500 - E, M, D\n") == 1; }));
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(Reporter, AKindOutsideTheTableLooksUpButSendsNothing) {
    service.put_file("k.txt", "z");
    reporter->report(4, "k.txt", "", "", "", "", "", std::nullopt, "", "", std::nullopt);
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : service.requests())
            if (r["path"].asString() == "/v1/disk/resources" && r["status"].asInt() == 200)
                return true;
        return false;
    }));
    // A later report overtakes nothing: its POST is the only one.
    reporter->report(0, "k.txt", "", "", "", "", "", std::nullopt, "", "", std::nullopt);
    ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
    EXPECT_EQ(posts()[0]["path"].asString(), "/v1/disk/restore/report/download_file_404");
    EXPECT_EQ(log.count("REPORTER report (2), "), 1u);
    EXPECT_EQ(log.count("REPORTER report (1)"), 0u);
}

} // namespace
} // namespace velbox::core::detail::test
