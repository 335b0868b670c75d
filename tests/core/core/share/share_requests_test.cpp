// The three share exchanges on `public_url` against the local test service:
// what is sent, how each status and body becomes the requesters' answer,
// retries of failed exchanges and the time limit.
#include "tests/core/core/share/share_fixture.h"

#include "core/core/webdav/multistatus.h"
#include "support/tls_test_ca.h"

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <sstream>

namespace velbox::core::detail::test {
namespace {

using kind = share_request_kind;

// Runs share, unshare and query exchanges end to end: a test scripts a reply where the service's
// own answer will not do, start queues the work, and the requester's text is awaited before the
// recorded requests are examined. An answer text reads requester, event kind, share result,
// unshare result, query result and link, with -1 for a result that does not apply. So "a 0 1 -1 -1
// " is a failed share with result 1. Retries and time limits follow the test clock, so a test
// waits for the expected state before it advances the clock.
class ShareRequests : public share_fixture {
protected:
    // Starts the exchange of the kind for a file in sync; its requester is "a".
    void start(kind k, const std::string& p) {
        // The file is in sync before the task exists, so the task has no digest or upload to wait
        // for and goes on to its exchange.
        locked([&](core_impl&) {
            synced_file(p, "content of " + p);
            return 0;
        });
        if (k == kind::sharing) {
            share().share(answers.requester("a"), util::path(p));
        } else if (k == kind::unsharing) {
            share().unshare(answers.requester("a"), util::path(p));
        } else {
            // The query task is built and queued by hand under the lock, with a callback list
            // holding the one requester.
            locked([&](core_impl& c) {
                return engine().queue_task(share_test_access::make(
                    c, task_type::share_query_task, util::path(p),
                    make_callback_list(answers.requester("a"))));
            });
        }
    }
    static std::string method_of(kind k) { return k == kind::query ? "PROPFIND" : "PROPPATCH"; }
    static std::string gzip(const std::string& text) {
        std::ostringstream out;
        boost::iostreams::filtering_ostream z;
        z.push(boost::iostreams::gzip_compressor());
        z.push(out);
        z << text;
        // Resetting the chain closes the compressor, which writes the rest of the data and the
        // gzip trailer into out. Reading out before this would give a truncated stream.
        z.reset();
        return out.str();
    }
};

TEST_F(ShareRequests, EachKindSendsItsBodyToTheItemsUrl) {
    const struct {
        kind k;
        const char* body;
        bool depth;
    } cases[] = {{kind::sharing, webdav_body::share_set, false},
                 {kind::unsharing, webdav_body::share_remove, false},
                 {kind::query, webdav_body::share_query, true}};
    // Counts the cases and also the answers expected so far, since the answers are not cleared
    // between cases.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        service.clear_requests();
        // The space and the '#' are there to be escaped: left raw, the '#' would begin a URL
        // fragment and cut the path. Case 0 uses "dir 0/f#0.txt" and must arrive as
        // "/disk/dir%200/f%230.txt".
        const std::string p = "dir " + std::to_string(i) + "/f#" + std::to_string(i) + ".txt";
        locked([&](core_impl&) { return synced_dir("dir " + std::to_string(i)); });
        start(c.k, p);
        ASSERT_TRUE(answers.wait(++i));
        const auto sent = requests_of(method_of(c.k));
        ASSERT_EQ(sent.size(), 1u);
        // The wait above has already raised i, so this case's own number is i - 1.
        EXPECT_EQ(sent[0]["target"].asString(),
                  "/disk/dir%20" + std::to_string(i - 1) + "/f%23" + std::to_string(i - 1) +
                      ".txt");
        EXPECT_EQ(sent[0]["body"].asString(), c.body);
        EXPECT_EQ(velbox::test::record_header(sent[0], "Content-Length"),
                  std::to_string(std::string(c.body).size()));
        // Depth goes out with the query alone; 0 limits a PROPFIND to the item itself, without its
        // children.
        EXPECT_EQ(velbox::test::record_header(sent[0], "Depth"), c.depth ? "0" : "");
        EXPECT_EQ(velbox::test::record_header(sent[0], "Authorization"),
                  "OAuth " + service.account().token);
        EXPECT_EQ(velbox::test::record_header(sent[0], "Content-Type"), "");
    }
    // The service's own answers: published, withdrawn, then read as private.
    const auto got = answers.texts();
    // The service chooses the end of the link, so this checks the start of the text: rfind from
    // position 0 is a prefix test.
    EXPECT_EQ(got[0].rfind("a 1 -1 -1 -1 " + service.url("storage") + "/d/", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "a 2 -1 0 -1 ");
    // Private because this case has a file of its own that was not published, not because of the
    // withdrawal before it.
    EXPECT_EQ(got[2], "a 3 -1 -1 1 ");
}

TEST_F(ShareRequests, StatusesAndBodiesBecomeTheAnswersOfTheirTable) {
    const std::string ok_link = propstat("200 OK", "<o:public_url>https://l/x</o:public_url>");
    const std::string ok_other = propstat("200 OK", "<o:other>1</o:other>");
    // A link inside a propstat that is not 200 must not count: sharing and unsharing take it as an
    // invalid body, and the query as private.
    const std::string missing = propstat("404 Not Found", "<o:PUBLIC_URL>https://l/y</o:PUBLIC_URL>");
    // Another prefix, another namespace and mixed case: the property is still recognised, so the
    // match rests on the local name without regard to case.
    const std::string capital = propstat("200 OK", "<X:Public_Url xmlns:X=\"a\">https://l/z</X:Public_Url>");
    struct row {
        kind k;
        std::string reply; // "" for the item's own href with the propstats below
        std::string propstats;
        std::string answer;
        std::string log;
    };
    // A plain 200 is a failure for sharing and for the query, which need a 207 with a multistatus
    // body. The same status gives each kind its own number: 404 is share result 0, unshare result
    // 2 and query result 2.
    const std::vector<row> rows = {
        {kind::sharing, "", ok_link, "a 1 -1 -1 -1 https://l/x", " shared through \"https://l/x\""},
        {kind::sharing, "", capital, "a 1 -1 -1 -1 https://l/z", " shared through \"https://l/z\""},
        {kind::sharing, "", ok_other, "a 0 0 -1 -1 ", " sharing PROPPATCH invalid response body"},
        {kind::sharing, "", missing, "a 0 0 -1 -1 ", " sharing PROPPATCH invalid response body"},
        {kind::sharing, R"({"status": 401})", "", "a 0 1 -1 -1 ", " sharing PROPPATCH 401"},
        {kind::sharing, R"({"status": 403})", "", "a 0 1 -1 -1 ", " sharing PROPPATCH 403 - Forbidden"},
        {kind::sharing, R"({"status": 404})", "", "a 0 0 -1 -1 ", " sharing PROPPATCH 404 - Not found"},
        {kind::sharing, R"({"status": 200})", "", "a 0 0 -1 -1 ", " sharing PROPPATCH 200"},
        {kind::unsharing, "", ok_other, "a 2 -1 0 -1 ", " unshared"},
        {kind::unsharing, "", missing, "a 2 -1 2 -1 ", " unsharing PROPPATCH invalid response body"},
        {kind::unsharing, R"({"status": 403})", "", "a 2 -1 1 -1 ", " unsharing PROPPATCH 403 - Forbidden"},
        {kind::unsharing, R"({"status": 404})", "", "a 2 -1 2 -1 ", " unsharing PROPPATCH 404 - Not found"},
        {kind::unsharing, R"({"status": 500})", "", "a 2 -1 2 -1 ", " unsharing PROPPATCH 500"},
        {kind::query, "", ok_link, "a 3 -1 -1 0 https://l/x", " share PROPFIND OK \"https://l/x\""},
        {kind::query, "", missing, "a 3 -1 -1 1 ", " share PROPFIND OK / private"},
        {kind::query, "", ok_other, "a 3 -1 -1 1 ", " share PROPFIND OK / private"},
        {kind::query, R"({"status": 401})", "", "a 3 -1 -1 3 ", " share PROPFIND 401"},
        {kind::query, R"({"status": 404})", "", "a 3 -1 -1 2 ", " share PROPFIND 404 - Not found"},
        {kind::query, R"({"status": 200})", "", "a 3 -1 -1 4 ", " share PROPFIND 200"},
    };
    std::size_t i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer + r.log);
        const std::string p = "f" + std::to_string(i) + ".txt";
        // Scripted before the start, because the exchange may reach the service as soon as the
        // task is queued.
        reply(method_of(r.k), "/disk/" + p,
              r.reply.empty() ? reply_207("/disk/" + p, r.propstats) : r.reply);
        start(r.k, p);
        ASSERT_TRUE(answers.wait(++i));
        EXPECT_EQ(answers.texts().back(), r.answer);
        EXPECT_TRUE(wait_line("\"" + p + "\"" + r.log));
        // An empty registry shows that a refused exchange ended its task: one parked for a retry
        // would stay here, as the clock does not move. It also leaves no task over for the next
        // row.
        EXPECT_TRUE(velbox::test::eventually(
            [&] { return locked([&](core_impl&) { return engine().registry().size() == 0; }); }));
    }
    // A reply for another item, and one that is not XML, answer no item.
    reply("PROPFIND", "/disk/other.txt", reply_207("/disk/elsewhere.txt", ok_link));
    // The two queries may overlap. Both must give the same text, so the checks below do not depend
    // on which answer comes first.
    start(kind::query, "other.txt");
    reply("PROPFIND", "/disk/bad.txt", R"({"status": 207, "body": "<d:multistatus"})");
    start(kind::query, "bad.txt");
    // After the 19 rows i is 19, so this waits for 21 answers in all and the new ones are at 19
    // and 20.
    ASSERT_TRUE(answers.wait(i + 2));
    EXPECT_EQ(answers.texts()[i], "a 3 -1 -1 4 ");
    EXPECT_EQ(answers.texts()[i + 1], "a 3 -1 -1 4 ");
    EXPECT_TRUE(wait_line("\"bad.txt\" share PROPFIND invalid response"));
}

TEST_F(ShareRequests, AGzipBodyReadsLikeAPlainOne) {
    const std::string xml =
        "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:o=\"urn:orvenna:disk:meta\">"
        "<d:response><d:href>/disk/z.txt</d:href>" +
        propstat("200 OK", "<o:public_url>https://l/gz</o:public_url>") +
        "</d:response></d:multistatus>";
    Json::Value r;
    r["status"] = 207;
    // Compressed bytes are not valid JSON text, so the body is handed to the service in base64;
    // the header below tells the client to unpack it.
    r["body_base64"] = velbox::test::tls_test_ca::base64(gzip(xml));
    r["headers"]["Content-Encoding"] = "gzip";
    service.script("PROPPATCH", "/disk/z.txt", r);
    start(kind::sharing, "z.txt");
    ASSERT_TRUE(answers.wait(1));
    EXPECT_EQ(answers.texts()[0], "a 1 -1 -1 -1 https://l/gz");
}

TEST_F(ShareRequests, ThreeFailedExchangesGiveTheFailureAfterTwoRetries) {
    // One reply more than the three exchanges expected, so that a wrong fourth one would be cut as
    // well and show up in the request count.
    for (int n = 0; n < 4; ++n)
        reply("PROPPATCH", "/disk/cut.txt", R"({"status": 207, "body": "<x/>", "cut_after": 1})");
    start(kind::unsharing, "cut.txt");
    const std::string key = make_task_key(tag_of(task_type::unshare_task), "cut.txt");
    for (int attempt = 1; attempt < 3; ++attempt) {
        // The task must be parked before the clock moves, or the advance could pass before its
        // timer is set. The exchanges run at 0, 5 and 10 seconds, and no answer is given while a
        // retry is left.
        ASSERT_TRUE(eventually_parked(key, 5)) << attempt;
        EXPECT_TRUE(answers.texts().empty());
        clock.advance(seconds(5));
    }
    ASSERT_TRUE(answers.wait(1));
    EXPECT_EQ(answers.texts()[0], "a 2 -1 2 -1 ");
    EXPECT_TRUE(eventually_gone(key));
    // Twice the retry delay passes after the answer, to show that no further exchange follows.
    clock.advance(seconds(10));
    EXPECT_EQ(requests_of("PROPPATCH").size(), 3u);
    EXPECT_TRUE(logged("\"cut.txt\" unsharing PROPPATCH response body error"));
}

TEST_F(ShareRequests, AnExchangePastItsTimeLimitIsClosedAndRetried) {
    reply("PROPFIND", "/disk/slow.txt", R"({"silence": true})");
    start(kind::query, "slow.txt");
    // The exchange must be under way before the clock jumps, so that the 30 seconds count against
    // its time limit.
    ASSERT_TRUE(eventually_requests("PROPFIND", 1));
    const std::string key = make_task_key(tag_of(task_type::share_query_task), "slow.txt");
    clock.advance(seconds(30));
    ASSERT_TRUE(eventually_parked(key, 5));
    EXPECT_TRUE(logged("Timeout hit in task"));
    clock.advance(seconds(5));
    ASSERT_TRUE(answers.wait(1));
    // The silent reply was scripted once, so the retry gets the service's own answer: the file is
    // not published, which is query result 1.
    EXPECT_EQ(answers.texts()[0], "a 3 -1 -1 1 ");
    EXPECT_EQ(requests_of("PROPFIND").size(), 2u);
}

} // namespace
} // namespace velbox::core::detail::test
