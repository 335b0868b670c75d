/*
 * Exercises the activity logger from counting to delivery: activities gather in a live list, the
 * list is saved to a file with a digest at its end, and a flush turns it into a report path that
 * is sent as a GET. Saving, loading and sending finish in the background, so the tests poll for a
 * result and do not expect it when a call returns. The storage tests also build file images by
 * hand and feed them to the file sink, which fills a list and a set of pending reports. The
 * delivery tests run against a local test service and check its request record together with the
 * logger's pending paths.
 */
#include "tests/core/services/services_fixture.h"

#include "support/eventually.h"
#include "support/fuzz_corpus.h"
#include "support/test_service.h"

#include "core/core/object/core_tls.h"
#include "core/services/activity_logger.h"
#include "core/util/hashes.h"

#include <boost/regex.hpp>

#include <ctime>

#include <sys/resource.h>

namespace velbox::util {
namespace {

namespace fs = boost::filesystem;
using detail::activity_logger_impl;
using detail::activity_logger_settings;

// Short delays keep the tests quick while leaving the phases apart: a save comes 300 ms after a
// change, an attempt is cut after 500 ms and a retry follows after 50 ms. The default host is a
// local port on which no service is expected, so a test that never sends can leave it as it is.
activity_logger_settings quick_settings(const std::string& host = "127.0.0.1:1") {
    activity_logger_settings s;
    s.click_host = host;
    s.save_delay = boost::posix_time::milliseconds(300);
    s.request_limit = boost::posix_time::milliseconds(500);
    s.retry_delay = boost::posix_time::milliseconds(50);
    return s;
}

class ActivityLogger : public test::services_fixture {
protected:
    // An empty storage path gives a logger that keeps everything in memory. The uid and iid end up
    // in the report path, and empty ones are left out of it.
    std::shared_ptr<activity_logger_impl> make(const std::string& storage,
                                              activity_logger_settings s = quick_settings(),
                                              const std::string& uid = "1000",
                                              const std::string& iid = "abc") {
        auto tls = std::make_shared<core::tls_settings>();
        tls->ca_file = ca_file;
        // The fixture holds a reference to each settings object until the test is over, so the
        // settings stay alive for as long as the fixture does, whatever the TLS setup itself holds
        // on to.
        tls_keep.push_back(tls);
        return std::make_shared<activity_logger_impl>(
            io, path(storage), uid, "velbox 0.1.6.1080", iid, core::http::http_connection(),
            core::make_tls_setup(tls), boost::posix_time::time_duration(), std::move(s));
    }
    std::string events() const { return dir + "/events"; }

    std::string ca_file;
    std::vector<std::shared_ptr<core::tls_settings>> tls_keep;
};

TEST_F(ActivityLogger, CountsOnceFlagsAndValues) {
    auto l = make("");
    // After three rounds "25" stands at 3, while "50003" stays at 1 because its flag lets it count
    // once.
    for (int i = 0; i < 3; ++i) {
        l->add_activity("25", false);
        l->add_activity("50003", true);
    }
    l->add_activity("2024", true);
    l->add_activity("2024", false); // created with the flag: stays at 1
    l->add_activity_count("5012", 4);
    l->add_activity_count("5012", 2);
    l->add_activity_values("x", "a,b");
    // The text is split at commas and merged into a set: "a,b" and then "b,,c" give a, b, c and
    // the empty string from between the two commas. The repeated b adds nothing.
    l->add_activity_values("x", "b,,c");
    l->add_activity("x", false);     // a values entry is left alone
    l->add_activity_count("25", 10); // as is a count entry by values
    l->add_activity_values("25", "q");
    const auto list = l->live_list();
    // Three single counts plus the 10 added by value make 13. The later call with values must
    // neither change this number nor turn the entry into a values entry.
    EXPECT_EQ(list.entries.at("25").count, 13u);
    EXPECT_EQ(list.entries.at("50003").count, 1u);
    EXPECT_EQ(list.entries.at("2024").count, 1u);
    EXPECT_EQ(list.entries.at("5012").count, 6u);
    EXPECT_EQ(list.entries.at("x").values, (std::set<std::string>{"", "a", "b", "c"}));
    EXPECT_FALSE(list.entries.at("25").is_values);
    EXPECT_GT(list.time, activity_logger_impl::unset_time());
    EXPECT_TRUE(l->has_activity("x"));
    EXPECT_FALSE(l->has_activity("y"));
    // No storage path: never a file, and no path is its storage file.
    EXPECT_FALSE(l->is_storage_file(path("")));
    EXPECT_FALSE(l->is_storage_file(path(events())));
    l->stop();
}

TEST_F(ActivityLogger, AnEmptyListStoresTwentyFourBytes) {
    activity_logger_impl::activity_list list;
    list.t = static_cast<std::uint32_t>(std::time(nullptr));
    // Eight bytes of content and a 16-byte MD5 digest make the 24. The digest also covers the ten
    // bytes of layout_mark, which are hashed after the content but not stored, so a reader can
    // tell this layout from one hashed without the mark.
    const auto image = activity_logger_impl::serialize(list, {});
    ASSERT_EQ(image.size(), 24u);
    EXPECT_EQ(image[0], 0);
    EXPECT_EQ(image[1], 0);
    EXPECT_EQ(image[7], 0);
    md5_hasher h;
    h.update(image.data(), 8);
    h.update(activity_logger_impl::layout_mark, 10);
    EXPECT_EQ(std::memcmp(h.finish().data(), image.data() + 8, 16), 0);
}

TEST_F(ActivityLogger, TheStorageFileKeepsCountsValuesAndReports) {
    {
        auto l = make(events());
        l->add_activity("25", false);
        l->add_activity("25", false);
        l->add_activity("50003", true);
        l->add_activity_values("x", "a b,c");
        EXPECT_TRUE(l->is_storage_file(path(events())));
        // This check relies on the 300 ms save delay: the changes above were made well within it,
        // so the file must not be there yet.
        EXPECT_FALSE(fs::exists(events())); // written after the delay
        ASSERT_TRUE(test::eventually([&] { return fs::exists(events()); }));
        l->stop();
    }
    auto again = make(events());
    again->load_stored();
    // Loading runs in the background. The wait is for "x", and the other entries are read once it
    // has appeared.
    ASSERT_TRUE(test::eventually([&] { return again->has_activity("x"); }));
    auto list = again->live_list();
    EXPECT_EQ(list.entries.at("25").count, 2u);
    EXPECT_FALSE(list.entries.at("50003").once); // the flag is not stored
    EXPECT_EQ(list.entries.at("x").values, (std::set<std::string>{"a b", "c"}));
    again->stop();
}

// The pieces of a stored image, to build damaged and older ones from.
std::vector<unsigned char> image_of(const std::vector<unsigned char>& content, bool mark) {
    // Appends the digest to the content, so the result passes the sink's check whatever the
    // content says. With mark set it is a file of the current layout, without it one of the older
    // layout.
    std::vector<unsigned char> image = content;
    md5_hasher h;
    h.update(content.data(), content.size());
    if (mark)
        h.update(activity_logger_impl::layout_mark, 10);
    const md5 d = h.finish();
    image.insert(image.end(), d.data(), d.data() + 16);
    return image;
}

TEST_F(ActivityLogger, DamagedFilesLoadNothingAndOlderOnesLoadCounts) {
    // The older layout: code and count, no kind.
    const std::vector<unsigned char> older = {0, 2, '2', '5', 7, 0, 1, 0, 0};
    activity_logger_impl::activity_list list;
    list.entries["25"].count = 3;
    list.t = 1;
    const auto current = activity_logger_impl::serialize(list, {});
    auto flipped = current;
    // Index 3 holds the '5' of the code "25", and flipping its lowest bit makes it '4'. The
    // content would still read well, as a count for "24", so the digest is what has to reject it.
    flipped[3] ^= 0x01;
    // A digest of the mark alone is correct for empty content: the check passes and there is still
    // nothing to load. The 15-byte case below is too short to hold a digest at all.
    const auto mark_only = image_of({}, true);
    struct load_case {
        const char* name;
        std::vector<unsigned char> bytes;
        std::uint64_t count_25; // 0: no entry
    };
    for (const auto& c : {load_case{"current", current, 3}, load_case{"older", image_of(older, false), 7},
                          load_case{"flipped", flipped, 0}, load_case{"mark only", mark_only, 0},
                          load_case{"short", std::vector<unsigned char>(15, 0), 0}}) {
        SCOPED_TRACE(c.name);
        write_file(events(), std::string(c.bytes.begin(), c.bytes.end()));
        auto l = make(events());
        l->add_activity("1", false); // the live entry stays whatever the file holds
        l->load_stored();
        // A load that should bring "25" can be waited for. One that should bring nothing gives no
        // sign when it is done, so the other cases allow a fixed time in which a wrong entry could
        // show up.
        if (c.count_25)
            ASSERT_TRUE(test::eventually([&] { return l->has_activity("25"); }));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto got = l->live_list();
        EXPECT_EQ(got.entries.count("25") ? got.entries.at("25").count : 0, c.count_25);
        EXPECT_EQ(got.entries.count("1"), 1u);
        l->stop();
        // The merge changed a list that held an entry: the file is written
        // again (at once on stop), in the current layout.
        EXPECT_TRUE(test::eventually([&] {
            const std::string stored = read_file(events());
            // Without this check the end of the content, 16 bytes before the end of the file,
            // would lie before its beginning.
            if (stored.size() < 16)
                return false;
            std::vector<unsigned char> content(stored.begin(), stored.end() - 16);
            auto list = std::make_shared<activity_logger_impl::activity_list>();
            activity_logger_impl::file_sink sink(
                list, std::make_shared<activity_logger_impl::pending_list>());
            sink.write(stored.data(), stored.size());
            try {
                // Closing the sink throws when the digest does not match. The damaged input may
                // still be on disk at this moment, so an error means polling again and is not a
                // failure.
                sink.close();
            } catch (const boost::system::system_error&) {
                return false;
            }
            // Both conditions are needed to tell the rewritten file from the one put there by the
            // test: the live entry "1" was in none of the inputs, and hashing the content with the
            // mark proves the current layout even where the input was an older one.
            return list->entries.count("1") == 1 &&
                   image_of(content, true) ==
                       std::vector<unsigned char>(stored.begin(), stored.end());
        }, std::chrono::seconds(10)));
    }
}

// The saved inputs of the storage file's fuzz target, in its layout (byte 0
// odd: the current layout; then the content before its digest). A declared
// length is held against what the file has left before room is made for it,
// so a file of a few bytes never takes more memory than a few bytes.
TEST(ActivityStorage, FuzzInputsTakeNoMoreThanTheirSize) {
    // On Linux ru_maxrss is the peak resident size in KiB. It never falls, so the difference below
    // is the growth beyond anything the process had used before.
    const auto peak_kib = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u.ru_maxrss;
    };
    for (const auto& [name, bytes] : test::fuzz_corpus("activity_events")) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(bytes.empty());
        // The first byte of a saved input picks the layout and is no part of the content. The
        // digest is computed here, so the sink gets past its check and really reads the content;
        // this is also why close must not throw.
        const auto image =
            image_of(std::vector<unsigned char>(bytes.begin() + 1, bytes.end()), bytes[0] & 1);
        const long before = peak_kib();
        auto list = std::make_shared<activity_logger_impl::activity_list>();
        auto reports = std::make_shared<activity_logger_impl::pending_list>();
        activity_logger_impl::file_sink sink(list, reports);
        sink.write(reinterpret_cast<const char*>(image.data()), image.size());
        EXPECT_NO_THROW(sink.close());
        EXPECT_TRUE(list->entries.empty());
        EXPECT_TRUE(reports->empty());
        // The limit is 256 MiB, far above what a few bytes need and low enough to catch memory
        // being reserved for a huge declared length.
        EXPECT_LT(peak_kib() - before, 256 * 1024);
    }
}

// A code whose length runs past the file's end ends the reading as a short
// read does: the bytes after that length are no time and no report path.
TEST(ActivityStorage, ALengthPastTheEndIsAFailedRead) {
    // The entry "25" with kind 0 and count 3 is complete. The next code claims 100 bytes where
    // three are left. Read on regardless, the 5 would pass for a time and the 1 with 'r' for a
    // report path, so the checks below want the first entry kept, the time at 0 and no reports.
    const std::vector<unsigned char> content = {0, 2, '2', '5', 0, 3, 100, 5, 1, 'r'};
    const auto image = image_of(content, true);
    auto list = std::make_shared<activity_logger_impl::activity_list>();
    auto reports = std::make_shared<activity_logger_impl::pending_list>();
    activity_logger_impl::file_sink sink(list, reports);
    sink.write(reinterpret_cast<const char*>(image.data()), image.size());
    EXPECT_NO_THROW(sink.close());
    ASSERT_EQ(list->entries.count("25"), 1u);
    EXPECT_EQ(list->entries.at("25").count, 3u);
    EXPECT_EQ(list->t, 0u);
    EXPECT_TRUE(reports->empty());
}

TEST_F(ActivityLogger, ChangesAfterStopAreWrittenAtOnceAndTheLastOneWins) {
    auto l = make(events());
    // Stopping twice must do no harm, and a stopped logger still accepts activities. What changes
    // is that saves no longer wait for the delay.
    l->stop();
    l->stop();
    for (int i = 1; i <= 50; ++i)
        l->add_activity("25", false); // each saves; one write runs, the rest follow it
    // The file is replaced whole: it always parses, and ends with all 50.
    ASSERT_TRUE(test::eventually([&] {
        const std::string bytes = read_file(events());
        if (bytes.empty())
            return false; // not written yet
        auto list = std::make_shared<activity_logger_impl::activity_list>();
        auto reports = std::make_shared<activity_logger_impl::pending_list>();
        activity_logger_impl::file_sink sink(list, reports);
        sink.write(bytes.data(), bytes.size());
        try {
            sink.close();
        } catch (const boost::system::system_error&) {
            // Returning true ends the polling at once, and the recorded failure still fails the
            // test. A digest mismatch is an error here, unlike in the damaged file test, because
            // no bad file was put in place beforehand.
            ADD_FAILURE() << "a damaged file was seen";
            return true;
        }
        return list->entries.count("25") && list->entries.at("25").count == 50;
    }));
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(ActivityLogger, AReportPathCarriesTheIdentityAndEveryCode) {
    auto l = make("", quick_settings(), "1000", "abc");
    l->add_activity("25", false);
    l->add_activity("25", false);
    l->add_activity("5049", false);
    l->add_activity_values("x", "a b,c");
    l->add_activity("\xD0\x9F", false);
    const auto list = l->live_list();
    const std::string p = l->report_path(list);
    // The entries follow in byte order of their codes: 25, 5049, x and then the UTF-8 letter. A
    // 128-bit value takes 26 base32 digits, since 128 / 5 is 25.6, or 32 hex digits.
    const boost::regex shape("/tid=([0-9a-v]{26})/t=([0-9]+)/uid=1000/ver=velbox%200[.]1[.]6[.]1080"
                             "/iid=([0-9a-v]{26})/iid2=abc/25=2/5049=1/x=a%20b%2Cc/%D0%9F=1"
                             "/cs=([0-9a-f]{32})/[*]");
    boost::smatch m;
    ASSERT_TRUE(boost::regex_match(p, m, shape)) << p;
    EXPECT_EQ(m[2].str(), std::to_string(list.t));
    // The iid appears twice, as the base32 form of its MD5 under "iid" and in plain under "iid2".
    EXPECT_EQ(m[3].str(), compute_md5(std::string("abc")).to_base32());
    // The checksum covers the path from its leading slash up to "/cs=", in its escaped form. Text
    // added in front of that point has to be in place before the checksum is computed.
    const std::string covered = p.substr(0, p.find("/cs="));
    EXPECT_EQ(m[4].str(), compute_md5(covered).to_hex());
    EXPECT_NE(l->report_path(list), p); // a fresh id each time

    auto anonymous = make("", quick_settings(), "", "");
    anonymous->add_activity("3", false);
    const std::string q = anonymous->report_path(anonymous->live_list());
    EXPECT_EQ(q.find("/uid="), std::string::npos);
    // Searching for "/iid" without the equals sign rules out both the hashed and the plain form.
    EXPECT_EQ(q.find("/iid"), std::string::npos);
    EXPECT_EQ(escape_report_text("a/=-._~!$()@\x7f"), "a/=-._~!$()@\x7f");
    EXPECT_EQ(escape_report_text(" \"#%&'*+,:;<>?[]^`{|}\x01"),
              "%20%22%23%25%26%27%2A%2B%2C%3A%3B%3C%3E%3F%5B%5D%5E%60%7B%7C%7D%01");
    l->stop();
    anonymous->stop();
}

class ActivityReports : public ActivityLogger {
protected:
    // The options function is static, so it can be called while the fixture is still being built.
    // The CA file belongs to the base fixture and is set in the body, once the service exists, so
    // that the loggers from make accept its certificate.
    ActivityReports() : service(options()) { ca_file = service.ca_file(); }
    static test::test_service_options options() {
        test::test_service_options o;
        o.origins = {{"click"}};
        return o;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(service.port("click")); }
    Json::Value wait_requests(std::size_t n) {
        Json::Value seen;
        test::eventually([&] {
            seen = service.requests();
            return seen.size() >= n;
        });
        return seen;
    }
    test::test_service service;
};

TEST_F(ActivityReports, AReportGoesOutAsOneGetAndLeavesOnA200) {
    auto l = make(events(), quick_settings(host()));
    l->add_activity("25", false);
    l->send_if_running();
    // Both conditions are needed: between two attempts nothing is in flight, although the report
    // is still pending.
    ASSERT_TRUE(test::eventually([&] { return !l->request_in_flight() && l->pending_paths().empty(); }));
    const Json::Value seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"].asString(), "GET");
    const std::string target = seen[0]["target"].asString();
    EXPECT_EQ(target.rfind("/click/dtype=vlbx/tid=", 0), 0u) << target;
    EXPECT_NE(target.find("/25=1/cs="), std::string::npos) << target;
    EXPECT_EQ(test::record_header(seen[0], "Authorization"), "");
    EXPECT_EQ(test::record_header(seen[0], "Cookie"), "");
    // The flush moved the count out of the live list into the report, so a second flush cannot
    // send it again.
    EXPECT_FALSE(l->has_activity("25"));
    // With nothing counted and nothing pending a flush sends nothing.
    l->send_if_running();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.requests().size(), 1u);
    l->stop();
}

// The request limit is long here: an attempt that the limit closes before its
// TLS handshake is done (a loaded machine) counts as an attempt but never
// reaches the service's record.
TEST_F(ActivityReports, FailuresAreTriedThreeTimesThenWaitForTheNextSuccess) {
    struct failure {
        const char* name;
        const char* reply;
    };
    // A 204 stands among the failures because a report leaves the pending list on a 200 alone;
    // other success codes do not count.
    for (const auto& f : {failure{"204", R"({"status": 204})"},
                          failure{"500", R"({"status": 500})"},
                          failure{"drop", R"({"drop": true})"},
                          failure{"hang", R"({"silence": true})"}}) {
        SCOPED_TRACE(f.name);
        service.reset();
        Json::Value replies(Json::arrayValue);
        // Three scripted replies use up the three attempts of the first report. Requests after
        // them get the service's normal answer, which lets the second half of the test succeed.
        for (int i = 0; i < 3; ++i)
            replies.append(test::parse_json(f.reply));
        Json::Value script;
        script["method"] = "GET";
        script["origin"] = "click";
        script["replies"] = replies;
        service.script(script);
        auto settings = quick_settings(host());
        settings.request_limit = boost::posix_time::seconds(5);
        auto l = make("", settings);
        l->add_activity("1", false);
        l->send_if_running();
        // Between two attempts nothing is in flight: wait for the third's end.
        ASSERT_TRUE(test::eventually(
            [&] { return service.requests().size() >= 3 && !l->request_in_flight(); }));
        EXPECT_EQ(service.requests().size(), 3u);
        const auto kept = l->pending_paths();
        ASSERT_EQ(kept.size(), 1u);
        // The next report succeeds and the kept one follows it.
        l->add_activity("2", false);
        l->send_if_running(); // nothing in flight: the new report goes out
        ASSERT_TRUE(test::eventually([&] { return l->pending_paths().empty(); }));
        const Json::Value seen = service.requests();
        // Three failed attempts, the new report and the kept one make five. The new report is at
        // index 3 and the kept one follows at index 4, with the very path it had before, so its id
        // and checksum are not made anew.
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_NE(seen[3]["target"].asString().find("/2=1/"), std::string::npos);
        EXPECT_EQ(seen[4]["target"].asString(), "/click/dtype=vlbx" + kept[0]);
        l->stop();
    }
}

TEST_F(ActivityReports, PendingReportsSurviveARestartAndGoOutAfterTheLoad) {
    {
        auto l = make(events(), quick_settings("127.0.0.1:1")); // nobody listens
        l->add_activity("25", false);
        l->send_if_running();
        ASSERT_TRUE(test::eventually([&] { return !l->request_in_flight(); }));
        ASSERT_EQ(l->pending_paths().size(), 1u);
        l->stop(); // the cut report is due: written at once
    }
    ASSERT_TRUE(test::eventually([&] { return fs::exists(events()); }));
    auto l = make(events(), quick_settings(host()));
    // No flush is requested on this logger. Loading the file is enough to send the stored report,
    // and its count still reads "/25=1/" after the change of host.
    l->load_stored();
    ASSERT_TRUE(test::eventually([&] { return service.requests().size() == 1; }));
    ASSERT_TRUE(test::eventually([&] { return l->pending_paths().empty(); }));
    EXPECT_NE(service.requests()[0]["target"].asString().find("/25=1/"), std::string::npos);
    l->stop();
}

} // namespace
} // namespace velbox::util
