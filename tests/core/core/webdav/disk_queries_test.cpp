// The trash and quota PROPFINDs against the local test service: the bodies
// byte for byte, the forced queries' answers, the ordinary poll's spacing,
// merged reasons and retries on the task clock, the trash query on the quota
// query's connection, events only on change, the index task woken once, and
// the replies read whatever their form (gzip, odd figures, odd states).
#include "tests/core/core/webdav/webdav_fixture.h"

#include "core/util/base64.h"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace velbox::core::detail::test {
namespace {

using velbox::test::eventually;
using velbox::test::parse_json;

template <class E>
struct heard {
    std::mutex mutex;
    std::vector<E> events;
    std::shared_ptr<boost::function<void(const std::list<E>&)>> listener() {
        return std::make_shared<boost::function<void(const std::list<E>&)>>(
            [this](const std::list<E>& list) {
                std::lock_guard<std::mutex> lock(mutex);
                events.insert(events.end(), list.begin(), list.end());
            });
    }
    std::optional<E> first() {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.empty())
            return std::nullopt;
        return events.front();
    }
    bool wait() {
        return eventually([&] { return first().has_value(); });
    }
};

const std::string quota_body =
    "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\" xmlns:y=\"urn:orvenna:disk:meta\"><prop>"
    "<quota-available-bytes/><quota-used-bytes/><y:max-file-size/><y:trash-used-bytes/>"
    "<y:default-folders/></prop></propfind>";
const std::string trash_body = "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><empty "
                               "xmlns=\"urn:orvenna:disk:meta\"/></prop></propfind>";
constexpr std::uint64_t total = 10ull << 30;

class DiskQueries : public webdav_fixture {
protected:
    DiskQueries() : webdav_fixture(options()) {
        service.put_file("a.txt", "12345");
        core_test_access::set_sink(
            *core, std::make_shared<event_sink_function>([this](const core_event_list& list) {
                std::lock_guard<std::mutex> lock(events_mutex);
                for (const auto& e : list)
                    if (e.kind() == 3)
                        trash_events.push_back(e.as<core_event::trash_state_descriptor>().state);
                    else if (e.kind() == 4)
                        quota_events.push_back(e.as<core_event::quota_descriptor>().used);
            }));
    }
    ~DiskQueries() override {
        // Events still on their way must not reach this fixture's members.
        core_test_access::set_sink(*core, nullptr);
        velbox::test::drain_events(*core);
    }
    static velbox::test::test_service_options options() {
        velbox::test::service_account a;
        a.token = "token-user1";
        a.extra["default_folders"] = parse_json(R"({"downloads": "Dl"})");
        velbox::test::test_service_options o;
        o.accounts = {a};
        return o;
    }
    void poll(int reason) {
        locked([&](core_impl&) {
            dav().schedule_quota_poll(reason);
            return 0;
        });
    }
    std::vector<Json::Value> propfinds_of(const std::string& path) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == "PROPFIND" && r["path"].asString() == path)
                out.push_back(r);
        return out;
    }
    bool eventually_propfinds(const std::string& path, std::size_t n) {
        return eventually([&] { return propfinds_of(path).size() >= n; });
    }
    // Everything posted to the event thread so far has been delivered.
    std::pair<std::vector<std::uint64_t>, std::vector<int>> events() {
        velbox::test::drain_events(*core);
        std::lock_guard<std::mutex> lock(events_mutex);
        return {quota_events, trash_events};
    }
    int lines_with(const std::string& text) {
        int n = 0;
        for (const auto& l : log())
            n += l.find(text) != std::string::npos;
        return n;
    }
    int poll_reason() {
        return locked([&](core_impl&) { return dav().quota_poll_reason(); });
    }
    bool poll_timer() {
        return locked([&](core_impl&) { return dav().quota_poll_timer_armed(); });
    }
    bool eventually_idle() {
        return eventually([&] {
            return locked([&](core_impl&) {
                const auto names = engine().async_operation_names();
                return std::count(names.begin(), names.end(), "quota-query") == 0 &&
                       std::count(names.begin(), names.end(), "trash-query") == 0;
            });
        });
    }

    std::mutex events_mutex;
    std::vector<std::uint64_t> quota_events;
    std::vector<int> trash_events;
};

TEST_F(DiskQueries, TheForcedQuotaQueryReadsTheFiguresAndTheDefaultFolders) {
    ASSERT_EQ(std::string(webdav_body::quota), quota_body);
    heard<core_quota_event> got;
    core->query_quota_and_wait(got.listener());
    ASSERT_TRUE(got.wait());
    ASSERT_EQ(got.first()->kind(), 2);
    const auto& q = got.first()->as<core_quota_event::quota_descriptor>();
    EXPECT_EQ(q.used, 5u);
    EXPECT_EQ(q.available, total - 5);
    EXPECT_EQ(q.max_file_size, total);
    EXPECT_EQ(q.trash_used, 0u);
    EXPECT_TRUE(wait_line("Quota forced PROPFIND"));
    EXPECT_TRUE(wait_line("Quota PROPFIND OK 5 / " + std::to_string(total - 5) + " / " +
                          std::to_string(total) + " / 0"));
    const auto sent = propfinds_of("/disk/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"].asString(), quota_body);
    EXPECT_EQ(velbox::test::record_header(sent[0], "Depth"), "0");
    EXPECT_EQ(velbox::test::record_header(sent[0], "Accept-Encoding"), "gzip");
    EXPECT_EQ(velbox::test::record_header(sent[0], "Content-Length"),
              std::to_string(quota_body.size()));
    EXPECT_EQ(velbox::test::record_header(sent[0], "Authorization"), "OAuth token-user1");
    // A forced query reports to its requester only, and asks no trash state.
    EXPECT_TRUE(eventually_idle());
    EXPECT_EQ(events().first, std::vector<std::uint64_t>{});
    EXPECT_TRUE(propfinds_of("/trash/").empty());
    locked([&](core_impl& c) {
        EXPECT_EQ(c.special_folder_url(1), "Dl");
        EXPECT_EQ(core_test_access::quota(c), (std::array<std::uint64_t, 4>{5, total - 5, total, 0}));
        return 0;
    });
}

TEST_F(DiskQueries, AForcedQueryGoesEvenWhenTheCoreMayNotWorkButLeavesTheFoldersAlone) {
    locked([&](core_impl& c) {
        core_test_access::status(c) = 0;
        return 0;
    });
    heard<core_quota_event> got;
    core->query_quota_and_wait(got.listener());
    ASSERT_TRUE(got.wait());
    EXPECT_EQ(got.first()->kind(), 2);
    locked([&](core_impl& c) {
        EXPECT_EQ(c.special_folder_url(1), "");
        return 0;
    });
}

TEST_F(DiskQueries, AnOrdinaryPollIsFollowedByTheTrashQueryOnItsConnection) {
    poll(2);
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / empty"));
    ASSERT_TRUE(eventually_idle());
    const auto quota = propfinds_of("/disk/");
    const auto trash = propfinds_of("/trash/");
    ASSERT_EQ(quota.size(), 1u);
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0]["connection"], quota[0]["connection"]);
    EXPECT_EQ(trash[0]["connection_request"].asInt(), quota[0]["connection_request"].asInt() + 1);
    EXPECT_EQ(trash[0]["body"].asString(), trash_body);
    EXPECT_EQ(velbox::test::record_header(trash[0], "Depth"), "0");
    EXPECT_EQ(velbox::test::record_header(trash[0], "Accept-Encoding"), "gzip");
    EXPECT_EQ(velbox::test::record_header(trash[0], "Content-Length"),
              std::to_string(trash_body.size()));
    EXPECT_TRUE(has_line_containing("Quota PROPFIND OK 5 / "));
    EXPECT_EQ(poll_reason(), 0);
    EXPECT_FALSE(poll_timer());
    // The ordinary reply reported the figures and the trash state, once.
    EXPECT_EQ(events(), (std::pair<std::vector<std::uint64_t>, std::vector<int>>{{5}, {1}}));
    locked([&](core_impl&) {
        EXPECT_TRUE(dav().quota_reply_seen());
        return 0;
    });
}

TEST_F(DiskQueries, PollsAreSpacedFiveSecondsApartAndTheStrongerReasonWins) {
    poll(2);
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / empty"));
    ASSERT_TRUE(eventually_idle());
    clock.advance(seconds(1));
    poll(2);
    poll(2);
    EXPECT_TRUE(poll_timer());
    EXPECT_EQ(poll_reason(), 2);
    poll(3);
    EXPECT_EQ(poll_reason(), 3);
    clock.advance(seconds(3));
    EXPECT_EQ(propfinds_of("/disk/").size(), 1u);
    clock.advance(seconds(1));
    ASSERT_TRUE(eventually_propfinds("/trash/", 2));
    EXPECT_EQ(propfinds_of("/disk/").size(), 2u);
    ASSERT_TRUE(eventually_idle());
    EXPECT_EQ(poll_reason(), 0);
    // Same figures, same trash: nothing more to report.
    EXPECT_EQ(events(), (std::pair<std::vector<std::uint64_t>, std::vector<int>>{{5}, {1}}));
}

TEST_F(DiskQueries, AReasonArrivingWhileAQueryRunsJoinsItAndAFailureRetriesInFiveSeconds) {
    service.script("PROPFIND", "/disk/", parse_json(R"({"silence": true})"));
    poll(2);
    ASSERT_TRUE(eventually_propfinds("/disk/", 1));
    poll(3);
    EXPECT_EQ(poll_reason(), 2);
    EXPECT_FALSE(poll_timer());
    // No answer within 30 s closes the connection: the poll comes back in 5 s.
    clock.advance(seconds(30));
    ASSERT_TRUE(eventually([&] { return poll_timer(); }));
    EXPECT_TRUE(eventually([&] {
        return has_line_containing("Quota PROPFIND response error \a (\"") ||
               has_line_containing("Quota PROPFIND response body error \a (\"");
    }));
    EXPECT_EQ(poll_reason(), 2);
    EXPECT_TRUE(propfinds_of("/trash/").empty());
    clock.advance(seconds(5));
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / empty"));
    EXPECT_EQ(propfinds_of("/disk/").size(), 2u);
}

TEST_F(DiskQueries, WithoutAConnectionThePollWaitsFiveSecondsAndKeepsItsReason) {
    locked([&](core_impl& c) {
        core_test_access::network_enabled(c) = false;
        return 0;
    });
    poll(3);
    EXPECT_TRUE(poll_timer());
    EXPECT_EQ(poll_reason(), 3);
    locked([&](core_impl& c) {
        core_test_access::network_enabled(c) = true;
        return 0;
    });
    clock.advance(seconds(5));
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / empty"));
    EXPECT_TRUE(service.requests().size() == 2u);
}

// The start of work asks for the quota before the core enters the index
// state, so while it may not work yet: the first poll waits out the spacing
// and is the only one.
TEST_F(DiskQueries, TheStartOfWorkAsksForTheQuotaAfterTheSpacing) {
    locked([&](core_impl& c) {
        core_test_access::status(c) = 0;
        core_test_access::uid(c) = "1001"; // known: no user-information request
        return 0;
    });
    core->begin_work();
    EXPECT_EQ(locked([&](core_impl& c) { return core_test_access::status(c); }), 2);
    EXPECT_TRUE(poll_timer());
    EXPECT_EQ(poll_reason(), 2);
    clock.advance(seconds(4));
    EXPECT_TRUE(poll_timer());
    clock.advance(seconds(1));
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / empty"));
    ASSERT_TRUE(eventually_idle());
    EXPECT_EQ(lines_with("Quota PROPFIND OK"), 1);
    EXPECT_EQ(propfinds_of("/disk/").size(), 1u);
}

TEST_F(DiskQueries, EventsComeOnlyWithAChangeAndNeverFromForcedQueries) {
    poll(2);
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / empty"));
    ASSERT_TRUE(eventually_idle());
    // The trash fills: the owner's forced query learns it first.
    std::ofstream(service.account().trash + "/old.txt") << "xy";
    heard<core_trash_state_event> forced;
    core->query_trash_state_and_wait(forced.listener());
    ASSERT_TRUE(forced.wait());
    ASSERT_EQ(forced.first()->kind(), 2);
    EXPECT_EQ(forced.first()->as<core_trash_state_event::trash_state_descriptor>().state, 0);
    EXPECT_TRUE(wait_line("Trash forced PROPFIND"));
    ASSERT_TRUE(eventually_idle());
    // The next poll sees the trash as the forced query left it, and new figures.
    service.put_file("b.txt", "123");
    clock.advance(seconds(5));
    poll(2);
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / not empty"));
    ASSERT_TRUE(eventually_idle());
    EXPECT_EQ(events(), (std::pair<std::vector<std::uint64_t>, std::vector<int>>{{5, 8}, {1}}));
}

TEST_F(DiskQueries, TheFirstReplyWakesTheQueuedIndexTaskOnce) {
    const std::string index = locked([&](core_impl& c) {
        boost::posix_time::time_duration d = seconds(3600);
        return sync_test_access::queue_index(c, std::string(), false, d);
    });
    ASSERT_FALSE(index.empty());
    const auto delayed = [&] {
        return locked([&](core_impl&) {
            auto t = task_of(index);
            return t && t->deadline().second;
        });
    };
    // The index task itself waits an hour.
    locked([&](core_impl&) {
        engine().retry_task_after(index, seconds(3600), false, 3);
        return 0;
    });
    ASSERT_TRUE(delayed());
    poll(2);
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / empty"));
    // Its delay is gone: it waits only for what it depends on.
    EXPECT_FALSE(delayed());
    locked([&](core_impl&) {
        engine().retry_task_after(index, seconds(3600), false, 3);
        return 0;
    });
    ASSERT_TRUE(delayed());
    clock.advance(seconds(5));
    poll(2);
    ASSERT_TRUE(eventually_propfinds("/trash/", 2));
    ASSERT_TRUE(eventually_idle());
    EXPECT_TRUE(delayed());
}

TEST_F(DiskQueries, TrashReplyRows) {
    const auto ms = [](const std::string& href, const std::string& props) {
        return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
               "xmlns:o=\"urn:orvenna:disk:meta\"><d:response><d:href>" +
               href + "</d:href><d:propstat><d:prop>" + props +
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
               "</d:multistatus>";
    };
    const auto scripted = [](const std::string& body) {
        Json::Value r;
        r["status"] = 207;
        r["body"] = body;
        return r;
    };
    // A gzip body whose HTTP framing is whole but whose compressed data ends
    // early.
    Json::Value cut_gzip;
    {
        std::string packed;
        boost::iostreams::filtering_ostream out;
        out.push(boost::iostreams::gzip_compressor());
        out.push(boost::iostreams::back_inserter(packed));
        out << ms("/trash/", "<o:empty>1</o:empty>");
        out.reset();
        cut_gzip["status"] = 207;
        cut_gzip["body_base64"] = util::base64_encode(packed.substr(0, packed.size() - 12));
        cut_gzip["headers"]["Content-Encoding"] = "gzip";
    }
    struct row {
        const char* name;
        Json::Value reply;
        int kind, state;
        std::string line;
    };
    const row rows[] = {
        {"no empty property", scripted(ms("/trash/", "")), 2, 1, "Trash PROPFIND OK / empty"},
        {"zero", scripted(ms("/trash/", "<o:empty>0</o:empty>")), 2, 0,
         "Trash PROPFIND OK / not empty"},
        {"one", scripted(ms("/trash", "<o:empty>1</o:empty>")), 2, 1, "Trash PROPFIND OK / empty"},
        {"false", scripted(ms("/trash/", "<o:empty>false</o:empty>")), 2, 1,
         "Trash PROPFIND OK / empty"},
        {"empty text", scripted(ms("/trash/", "<o:EMPTY></o:EMPTY>")), 2, 1,
         "Trash PROPFIND OK / empty"},
        {"zero and a blank", scripted(ms("/trash/", "<o:empty>0 </o:empty>")), 2, 1,
         "Trash PROPFIND OK / empty"},
        {"the later wins", scripted(ms("/trash/", "<o:empty>1</o:empty><x:empty>0</x:empty>")), 2,
         0, "Trash PROPFIND OK / not empty"},
        {"below the trash", scripted(ms("/trash/x", "<o:empty>1</o:empty>")), 0, 0,
         "Trash PROPFIND invalid response"},
        {"gzip", parse_json(R"({"pass": true, "gzip": true})"), 2, 1, "Trash PROPFIND OK / empty"},
        {"gzip cut short", cut_gzip, 0, 0, "Trash PROPFIND response body stream error \a"},
        {"forbidden", parse_json(R"({"status": 403})"), 1, 0, "Trash PROPFIND 403 - Forbidden"},
        {"server error", parse_json(R"({"status": 500})"), 0, 0, "Trash PROPFIND 500"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int before = lines_with(r.line);
        service.script("PROPFIND", "/trash/", r.reply);
        heard<core_trash_state_event> got;
        core->query_trash_state_and_wait(got.listener());
        ASSERT_TRUE(got.wait());
        EXPECT_EQ(got.first()->kind(), r.kind);
        if (r.kind == 2)
            EXPECT_EQ(got.first()->as<core_trash_state_event::trash_state_descriptor>().state,
                      r.state);
        EXPECT_TRUE(eventually([&] { return lines_with(r.line) > before; }));
        ASSERT_TRUE(eventually_idle());
    }
    // Answers to the owner never reach the core's listeners.
    EXPECT_EQ(events().second, std::vector<int>{});
}

TEST_F(DiskQueries, QuotaReplyRows) {
    const auto ms = [](const std::string& props) {
        return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
               "xmlns:y=\"urn:orvenna:disk:meta\"><d:response><d:href>/disk/</d:href>"
               "<d:propstat><d:prop>" +
               props +
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
               "</d:multistatus>";
    };
    const auto scripted = [](int status, const std::string& body) {
        Json::Value r;
        r["status"] = status;
        r["body"] = body;
        return r;
    };
    using figures = std::array<std::uint64_t, 4>;
    struct row {
        const char* name;
        Json::Value reply;
        int kind;
        figures after; // from {1, 2, 3, 4}
    };
    const row rows[] = {
        {"a figure that is no number",
         scripted(207, ms("<d:quota-used-bytes>abc</d:quota-used-bytes>"
                          "<d:quota-available-bytes>20</d:quota-available-bytes>")),
         2, {1, 20, 3, 4}},
        {"no trash figure",
         scripted(207, ms("<d:quota-used-bytes>10</d:quota-used-bytes>"
                          "<y:max-file-size>30</y:max-file-size>")),
         2, {10, 2, 30, 4}},
        {"too large",
         scripted(207, ms("<y:trash-used-bytes>18446744073709551616</y:trash-used-bytes>")), 2,
         {1, 2, 3, 4}},
        {"gzip", parse_json(R"({"pass": true, "gzip": true})"), 2, {5, total - 5, total, 0}},
        {"another href", scripted(207, "<d:multistatus><d:response><d:href>/disk/x</d:href>"
                                       "</d:response></d:multistatus>"),
         0, {1, 2, 3, 4}},
        {"unauthorized", parse_json(R"({"status": 401})"), 1, {1, 2, 3, 4}},
        {"unavailable", parse_json(R"({"status": 503})"), 0, {1, 2, 3, 4}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        locked([&](core_impl& c) {
            core_test_access::quota(c) = {1, 2, 3, 4};
            core_test_access::quota_known(c) = true;
            return 0;
        });
        service.script("PROPFIND", "/disk/", r.reply);
        heard<core_quota_event> got;
        core->query_quota_and_wait(got.listener());
        ASSERT_TRUE(got.wait());
        EXPECT_EQ(got.first()->kind(), r.kind);
        ASSERT_TRUE(eventually_idle());
        locked([&](core_impl& c) {
            EXPECT_EQ(core_test_access::quota(c), r.after);
            // A forced query leaves the poll alone.
            EXPECT_EQ(dav().quota_poll_reason(), 0);
            EXPECT_FALSE(dav().quota_poll_timer_armed());
            return 0;
        });
    }
}

TEST_F(DiskQueries, AFailedOrdinaryReplyRestartsThePoll) {
    service.script("PROPFIND", "/disk/",
                   parse_json(R"({"status": 207, "body": "<d:multistatus/>"})"));
    poll(3);
    ASSERT_TRUE(wait_line("Quota PROPFIND invalid response"));
    ASSERT_TRUE(eventually_idle());
    EXPECT_EQ(poll_reason(), 2);
    EXPECT_TRUE(poll_timer());
    EXPECT_TRUE(propfinds_of("/trash/").empty());
    clock.advance(seconds(5));
    ASSERT_TRUE(wait_line("Trash PROPFIND OK / empty"));
}

} // namespace
} // namespace velbox::core::detail::test
