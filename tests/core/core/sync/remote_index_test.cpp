// The remote index download against the local test service: the first
// index in full, the changes since its version with "If-Match" byte for
// byte, and the handling of overload, unknown versions, invalid heads and
// cut bodies, each retried on the task clock.
#include "tests/core/core/sync/sync_fixture.h"

#include "support/test_service.h"

#include "core/util/base64.h"
#include "core/util/bytes.h"

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;
using access = sync_test_access;
using velbox::test::eventually;
using velbox::test::has_line;
using velbox::test::read_file;

class RemoteIndex : public sync_fixture {
protected:
    RemoteIndex() { configure(); }
    // A core of its own for each case of a table.
    void fresh_core() {
        stop(core);
        core = make_core();
        configure();
    }
    void configure() {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        // Index requests wait behind an update of the server's operations.
        s.rest_api_base = service.url("rest");
        core->set_core_settings(s);
        locked([&](core_impl& c) {
            core_test_access::token(c) = service.account().token;
            core_test_access::disk_url(c) = service.url("storage");
            access::index(c).allow_incremental();
            return 0;
        });
    }
    std::string disk(const std::string& rel) { return service.account().folder + "/" + rel; }
    void request(bool incremental) {
        locked([&](core_impl& c) {
            access::schedule_index(c, incremental);
            return 0;
        });
    }
    // The index GETs the service received.
    std::vector<Json::Value> index_gets() {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == "GET" &&
                r["target"].asString().find("?index&v=1") != std::string::npos)
                out.push_back(r);
        return out;
    }
    bool has_remote(const std::string& p) {
        return locked([&](core_impl& c) {
            auto& index = access::index(c);
            auto* n = index.find(util::path(p));
            return n != index.end() && n->value.has_remote();
        });
    }
    // How far ahead of the task clock the index task was put back.
    boost::posix_time::time_duration retry_delay() {
        return locked([&](core_impl& c) {
            auto& by_type = access::engine(c).registry().get<task_index::by_type>();
            auto range = by_type.equal_range(tag_of(task_type::trinity_index_task));
            for (auto it = range.first; it != range.second; ++it)
                if ((*it)->deadline().second)
                    return (*it)->deadline().first - clock.now();
            return boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
        });
    }

    // The index task's deadline as an offset from the task clock, while it runs.
    std::optional<boost::posix_time::time_duration> running_deadline() {
        return locked([&](core_impl& c) -> std::optional<boost::posix_time::time_duration> {
            auto& by_type = access::engine(c).registry().get<task_index::by_type>();
            auto range = by_type.equal_range(tag_of(task_type::trinity_index_task));
            for (auto it = range.first; it != range.second; ++it)
                if ((*it)->running() && (*it)->deadline().second)
                    return (*it)->deadline().first - clock.now();
            return std::nullopt;
        });
    }
    std::size_t lines_starting(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : log())
            n += l.rfind(text, 0) == 0;
        return n;
    }

    ~RemoteIndex() override {
        if (HasFailure())
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
    }

    velbox::test::test_service service;
};

TEST_F(RemoteIndex, TheFirstIndexIsFullAndTheNextOneComesSinceItsVersion) {
    fs::create_directory(disk("d"));
    std::ofstream(disk("d/a.txt")) << "hello";
    request(false);
    ASSERT_TRUE(wait_line("Index version \"0000000000\" received"));
    EXPECT_TRUE(has_line(log(), "Index GET"));
    EXPECT_TRUE(has_remote("d"));
    EXPECT_TRUE(has_remote("d/a.txt"));
    locked([&](core_impl& c) {
        EXPECT_TRUE(access::remote_ready(c));
        EXPECT_EQ(access::known_version(c), "\"0000000000\"");
        EXPECT_EQ(access::index(c).version, "\"0000000000\"");
        EXPECT_FALSE(access::last_full(c).is_special());
        return 0;
    });
    auto gets = index_gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(velbox::test::record_header(gets[0], "If-Match"), "");
    EXPECT_EQ(velbox::test::record_header(gets[0], "Accept-Encoding"), "gzip");

    std::ofstream(disk("b.txt")) << "more";
    request(true);
    ASSERT_TRUE(wait_line("Index version \"0000000001\" received"));
    EXPECT_TRUE(has_line(log(), "Index GET for version \"0000000000\""));
    gets = index_gets();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(velbox::test::record_header(gets[1], "If-Match"), "\"0000000000\"");
    EXPECT_TRUE(has_remote("b.txt"));
}

TEST_F(RemoteIndex, AnEmptyDiskGivesTheRootAsACollection) {
    request(false);
    ASSERT_TRUE(wait_line("Index version \"0000000000\" received"));
    locked([&](core_impl& c) {
        EXPECT_TRUE(access::remote_ready(c));
        EXPECT_EQ(access::index(c).version, "\"0000000000\"");
        return 0;
    });
}

TEST_F(RemoteIndex, AnUnknownVersionTurnsIntoAFullRequestOnTheSameConnection) {
    locked([&](core_impl& c) {
        access::known_version(c) = "\"9999999999\"";
        return 0;
    });
    request(true);
    ASSERT_TRUE(wait_line("Index version \"0000000000\" received"));
    EXPECT_TRUE(has_line(log(), "Index version \"9999999999\" not found"));
    const auto gets = index_gets();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(velbox::test::record_header(gets[0], "If-Match"), "\"9999999999\"");
    EXPECT_EQ(velbox::test::record_header(gets[1], "If-Match"), "");
    EXPECT_EQ(gets[0]["connection"], gets[1]["connection"]);
}

// An incremental request 5 seconds after the last one waits out the rest of
// the 15-second interval on the task clock, then goes out.
TEST_F(RemoteIndex, AnIncrementalRequestKeepsItsIntervalFromTheLastOne) {
    locked([&](core_impl& c) {
        access::known_version(c) = "\"0000000000\"";
        access::last_incremental(c) = clock.now() - seconds(5);
        return 0;
    });
    request(true);
    // The rest of the interval delays the task's gate, a refresh of the
    // server's operations, which the index task waits for.
    EXPECT_TRUE(locked([&](core_impl& c) {
        auto& by_type = access::engine(c).registry().get<task_index::by_type>();
        auto range = by_type.equal_range(tag_of(task_type::cloud_operation_task));
        for (auto it = range.first; it != range.second; ++it)
            if ((*it)->deadline().second && (*it)->deadline().first - clock.now() == seconds(10))
                return true;
        return false;
    }));
    EXPECT_EQ(index_gets().size(), 0u);
    clock.advance(seconds(9));
    EXPECT_EQ(index_gets().size(), 0u);
    clock.advance(seconds(1));
    ASSERT_TRUE(wait_line("Index version \"0000000000\" received"));
    const auto gets = index_gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(velbox::test::record_header(gets[0], "If-Match"), "\"0000000000\"");
}

// A body that keeps arriving pushes the 1800-second timeout to 300 seconds
// ahead, so a slow download outlives its first deadline.
TEST_F(RemoteIndex, ADripOfTheBodyPushesTheDeadline) {
    // Progress reaches the deadline at most every 0.3 s while bytes arrive: a
    // body of several pieces, each some time after the last.
    for (int i = 0; i < 1500; ++i)
        std::ofstream(disk("f" + std::to_string(i))) << "content " << i;
    Json::Value drip;
    drip["pass"] = true;
    drip["drip"]["bytes"] = 16384;
    drip["drip"]["delay_ms"] = 400;
    service.script("GET", "/disk", drip);
    request(false);
    ASSERT_TRUE(eventually([&] { return running_deadline() == seconds(1800); }));
    clock.advance(seconds(1600));
    // The next piece re-arms the timeout from the task clock's now.
    ASSERT_TRUE(eventually([&] { return running_deadline() == seconds(300); }));
    clock.advance(seconds(250)); // past the first deadline
    ASSERT_TRUE(wait_line("Index version \"0000000000\" received"));
    EXPECT_EQ(lines_starting("Timeout hit in task"), 0u);
    EXPECT_TRUE(has_remote("f1499"));
}

// A server that never answers times the request out after 1800 seconds; the
// retry follows 5 seconds later, and the fourth time-out in a row, with three
// attempts behind it, is reported as fault 10.
TEST_F(RemoteIndex, AStalledRequestTimesOutAndIsReportedAfterThreeAttempts) {
    locked([&](core_impl& c) {
        core_test_access::uid(c) = "u1";
        return 0;
    });
    Json::Value silent;
    silent["silence"] = true;
    Json::Value script;
    script["method"] = "GET";
    script["path"] = "/disk";
    script["replies"].append(silent);
    script["repeat"] = true;
    service.script(script);
    request(false);
    const std::string fault = "Fault report u1 / index-timeout";
    for (std::size_t round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(eventually(
            [&] { return index_gets().size() == round && running_deadline() == seconds(1800); }));
        clock.advance(seconds(1800));
        ASSERT_TRUE(eventually([&] { return lines_starting("Timeout hit in task") == round; }));
        ASSERT_TRUE(eventually([&] { return retry_delay() == seconds(5); }));
        EXPECT_EQ(lines_starting(fault), round >= 4 ? 1u : 0u);
        clock.advance(seconds(5));
    }
}

TEST_F(RemoteIndex, FailuresAreRetriedAfterTheirOwnDelays) {
    struct row {
        const char* name;
        bool incremental;
        Json::Value reply;
        std::string line;
        int low, high; // seconds
    };
    auto reply = [](int status) {
        Json::Value r;
        r["status"] = status;
        return r;
    };
    Json::Value cut;
    cut["pass"] = true;
    cut["cut_after"] = 3;
    Json::Value bad_count = reply(200);
    bad_count["headers"]["ETag"] = "\"0000000005\"";
    bad_count["headers"]["Item-Count"] = "-1";
    Json::Value no_version = reply(200);
    no_version["headers"]["Item-Count"] = "0";
    Json::Value closing = reply(500);
    closing["headers"]["Connection"] = "close";
    std::vector<row> rows = {
        {"overloaded since", true, reply(429), "Index GET for version \"v\" 429", 15, 20},
        {"server error since, closing", true, closing, "Index GET for version \"v\" 500", 15, 20},
        {"no version", false, no_version, "Index GET response with invalid headers", 5, 5},
        {"other status", false, reply(403), "Index GET 403", 5, 5},
        {"negative count", false, bad_count,
         "Index GET incomplete version \"0000000005\" received", 5, 5},
    };
    std::ofstream(disk("f")) << "0123456789";
    // A body cut short of its length fails the read itself.
    rows.push_back({"cut body", false, cut, "Index GET receive error", 5, 5});
    // Last: an overloaded server also holds the core back for a while.
    rows.push_back({"overloaded full", false, reply(503), "Index GET 503", 600, 900});
    for (const auto& r : rows) {
        fresh_core();
        locked([&](core_impl& c) {
            access::known_version(c) = r.incremental ? "\"v\"" : "";
            return 0;
        });
        // Rows share the log: each waits for a line of its own.
        const std::size_t seen = lines_starting(r.line);
        service.script("GET", "/disk", r.reply);
        request(r.incremental);
        ASSERT_TRUE(eventually([&] { return lines_starting(r.line) > seen; })) << r.name;
        ASSERT_TRUE(eventually([&] { return !retry_delay().is_special(); })) << r.name;
        const auto d = retry_delay();
        EXPECT_GE(d, seconds(r.low)) << r.name;
        EXPECT_LE(d, seconds(r.high)) << r.name;
        // A spread delay is drawn to the microsecond, not in whole seconds
        // (a whole-second draw of this one is a one-in-a-million chance).
        if (r.low != r.high)
            EXPECT_NE(d.fractional_seconds(), 0) << r.name;
        if (std::string(r.name) == "cut body")
            EXPECT_FALSE(has_remote("f")); // nothing of a cut body is applied
    }
}

// "Item-Count" is a decimal integer with an optional sign. A missing one, or
// one that is not a number, counts 0 records, and an index announced with 0
// records is complete from the start; a negative count is never reached.
TEST_F(RemoteIndex, TheItemCountIsReadWithItsSignAndIsNoneWhenItIsNoNumber) {
    struct row {
        const char* name;
        const char* count; // null: no header
        bool complete;
    };
    const row rows[] = {
        {"missing", nullptr, true}, {"not a number", "12x", true}, {"plus zero", "+0", true},
        {"plus one", "+1", false},  {"minus one", "-1", false},
    };
    const std::string applied = "Index version \"0000000005\" received";
    const std::string incomplete = "Index GET incomplete version \"0000000005\" received";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_core();
        Json::Value reply;
        reply["status"] = 200;
        reply["headers"]["ETag"] = "\"0000000005\"";
        if (r.count)
            reply["headers"]["Item-Count"] = r.count;
        const std::string& line = r.complete ? applied : incomplete;
        const std::size_t seen = lines_starting(line);
        service.script("GET", "/disk", reply);
        request(false);
        ASSERT_TRUE(eventually([&] { return lines_starting(line) > seen; }));
        locked([&](core_impl& c) {
            EXPECT_EQ(access::remote_ready(c), r.complete);
            return 0;
        });
    }
}

// A body that never ends (the service keeps sending until the client lets
// go) is refused as soon as it passes what the index's format allows: past
// a record that is not read. The request fails with its own line, the
// connection goes, nothing of the body is applied, and the task is retried.
// Records past the announced count are no such damage: they are applied
// with the others.
TEST_F(RemoteIndex, AnEndlessBodyIsRefusedAndRecordsPastTheCountAreApplied) {
    auto file_record = [](const std::string& p) {
        std::vector<char> bytes;
        {
            util::byte_output_vector<std::vector<char>> out(bytes);
            out.write_varint(1);
            out << std::string("id:" + p) << util::compute_md5(p) << util::compute_sha256(p);
            out.write_varint(p.size());
            out << p;
        }
        return std::string(bytes.begin(), bytes.end());
    };
    struct row {
        const char* name;
        std::string body, piece;
        bool gzipped;
        std::string line;
    };
    const std::string two = file_record("a") + file_record("b");
    // The read fails with the parser's error, as any failed read does.
    const std::string failed = "Index GET receive error \a (\"90, Message too long\")";
    const row rows[] = {
        {"bytes behind a record that is not read", file_record("a") + "\x03", "xxxxxxxx", false,
         failed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_core();
        Json::Value reply;
        reply["status"] = 200;
        reply["headers"]["ETag"] = "\"0000000007\"";
        reply["headers"]["Item-Count"] = "2";
        reply["body_base64"] = util::base64_encode(r.body);
        reply["endless"]["piece_base64"] = util::base64_encode(r.piece);
        reply["endless"]["limit"] = 64 << 20;
        if (r.gzipped)
            reply["gzip"] = true;
        const std::size_t seen = lines_starting(r.line);
        service.script("GET", "/disk", reply);
        request(false);
        ASSERT_TRUE(eventually([&] { return lines_starting(r.line) > seen; }));
        ASSERT_TRUE(eventually([&] { return !retry_delay().is_special(); }));
        EXPECT_EQ(retry_delay(), seconds(5));
        EXPECT_FALSE(has_remote("a"));
        locked([&](core_impl& c) {
            EXPECT_FALSE(access::remote_ready(c));
            EXPECT_EQ(access::known_version(c), "");
            return 0;
        });
    }
    for (const bool gzipped : {false, true}) {
        SCOPED_TRACE(gzipped ? "compressed records past the count" : "records past the count");
        fresh_core();
        Json::Value reply;
        reply["status"] = 200;
        reply["headers"]["ETag"] = "\"0000000008\"";
        reply["headers"]["Item-Count"] = "2";
        reply["body_base64"] = util::base64_encode(two + file_record("c"));
        if (gzipped)
            reply["gzip"] = true;
        const std::string applied = "Index version \"0000000008\" received";
        const std::size_t seen = lines_starting(applied);
        service.script("GET", "/disk", reply);
        request(false);
        ASSERT_TRUE(eventually([&] { return lines_starting(applied) > seen; }));
        for (const char* p : {"a", "b", "c"})
            EXPECT_TRUE(has_remote(p)) << p;
    }
}

// A received index goes into the core in slices that re-post themselves on
// the core strand. The slice length is set to zero here, so that every
// event and every top-level subtree of the first index's walk is a slice
// of its own. A probe that re-posts itself on the strand sees the core
// between slices.
class SlicedIndex : public RemoteIndex {
protected:
    SlicedIndex() { record_events(); }
    // The kinds of the core's events; the record outlives the fixture, as
    // the core may still deliver while it stops.
    struct kinds {
        std::mutex m;
        std::vector<int> list;
    };
    void record_events() {
        rec_ = std::make_shared<kinds>();
        core_test_access::set_sink(
            *core, std::make_shared<event_sink_function>([rec = rec_](const core_event_list& list) {
                std::lock_guard<std::mutex> g(rec->m);
                for (const auto& e : list)
                    rec->list.push_back(e.kind());
            }));
    }
    // Folders d0 ... with files, and files at the top.
    void make_disk() {
        for (int i = 0; i < 6; ++i) {
            fs::create_directory(disk("d" + std::to_string(i)));
            for (int j = 0; j < 3; ++j)
                std::ofstream(disk("d" + std::to_string(i) + "/f" + std::to_string(j))) << i << j;
            std::ofstream(disk("t" + std::to_string(i) + ".txt")) << i;
        }
    }
    void slice_everything() {
        locked([&](core_impl& c) {
            access::index_slice_time(c) = std::chrono::steady_clock::duration::zero();
            return 0;
        });
    }
    int events_of(int kind) {
        std::lock_guard<std::mutex> g(rec_->m);
        return static_cast<int>(std::count(rec_->list.begin(), rec_->list.end(), kind));
    }
    // Every node as "path flags remote-id", in tree order.
    std::vector<std::string> dump() {
        return locked([&](core_impl& c) {
            auto& index = access::index(c);
            std::vector<std::string> out;
            for (auto* n = index.begin(); n != index.end(); n = n->next)
                out.push_back(trinity::full_path(n) + " " + std::to_string(n->value.flags) + " " +
                              (n->value.has_remote() ? n->value.remote_id().to_hex() : "-"));
            out.push_back("root " + std::to_string(index.root()->value.flags) + " " +
                          index.version);
            return out;
        });
    }

    // What the probe saw while an apply was under way.
    struct seen {
        std::mutex m;
        int ticks = 0;           // probe runs between slices
        int after_events = 0;    // of them, after the events were all in
        bool ready = false;      // the core read as remote-index-ready
        bool received_line = false;
        bool write_asked = false;
        bool index_event = false;
        bool task_started = false; // a task other than the index task ran
        bool stop = false;
        std::size_t lines_before = 0; // "Index version" lines logged before
    };
    // Runs `between` (without the core mutex) at each probe run that finds
    // an apply under way.
    void probe(const std::shared_ptr<seen>& s, std::function<void(int after_events)> between = {}) {
        core->core_strand().post([this, s, between] {
            bool applying = false;
            int after = 0;
            {
                std::lock_guard<std::mutex> g(s->m);
                if (s->stop)
                    return;
            }
            locked([&](core_impl& c) {
                applying = access::applying_index(c);
                if (!applying)
                    return 0;
                std::lock_guard<std::mutex> g(s->m);
                ++s->ticks;
                if (access::index(c).version == "\"0000000000\"")
                    after = ++s->after_events;
                s->ready |= access::remote_ready(c);
                s->write_asked |= access::write_requested(c) || access::state_timer(c) != nullptr;
                s->received_line |= lines_starting("Index version ") > s->lines_before;
                s->index_event |= events_of(25) > 0;
                for (const auto& t : access::engine(c).registry())
                    s->task_started |= t->running() &&
                                       t->type_tag() != tag_of(task_type::trinity_index_task);
                return 0;
            });
            if (applying && between)
                between(after);
            probe(s, between);
        });
    }
    void end_probe(const std::shared_ptr<seen>& s) {
        std::lock_guard<std::mutex> g(s->m);
        s->stop = true;
    }

    std::shared_ptr<kinds> rec_;
};

// The mutex is let go between slices, the core reads as before the index
// until the last one, and then everything the one-pass apply did is there:
// the same index as a core that took the same disk in one slice.
TEST_F(SlicedIndex, OtherWorkRunsBetweenSlicesAndTheEndIsThatOfOnePass) {
    make_disk();
    request(false);
    ASSERT_TRUE(wait_line("Index version \"0000000000\" received"));
    ASSERT_TRUE(eventually([&] { return events_of(25) == 1; }));
    const auto whole = dump();
    ASSERT_GT(whole.size(), 24u);

    fresh_core();
    record_events();
    slice_everything();
    const std::size_t before = lines_starting("Index version \"0000000000\" received");
    auto s = std::make_shared<seen>();
    s->lines_before = lines_starting("Index version ");
    probe(s);
    request(false);
    ASSERT_TRUE(eventually(
        [&] { return lines_starting("Index version \"0000000000\" received") > before; }));
    end_probe(s);
    {
        std::lock_guard<std::mutex> g(s->m);
        // Several slices of events and of the walk, each with the probe between.
        EXPECT_GT(s->ticks, 10);
        EXPECT_GT(s->after_events, 3);
        EXPECT_FALSE(s->ready);
        EXPECT_FALSE(s->received_line);
        EXPECT_FALSE(s->write_asked);
        EXPECT_FALSE(s->index_event);
        EXPECT_FALSE(s->task_started);
    }
    ASSERT_TRUE(eventually([&] { return events_of(25) == 1; }));
    EXPECT_EQ(dump(), whole);
    locked([&](core_impl& c) {
        EXPECT_TRUE(access::remote_ready(c));
        EXPECT_FALSE(access::applying_index(c));
        EXPECT_TRUE(access::write_requested(c) || access::state_timer(c) != nullptr);
        EXPECT_EQ(access::known_version(c), "\"0000000000\"");
        return 0;
    });
    EXPECT_TRUE(eventually([&] {
        return locked([&](core_impl& c) {
            return access::engine(c).registry().get<task_index::by_type>().count(
                       tag_of(task_type::trinity_index_task)) == 0;
        });
    }));
}

// A task removed between slices drops the rest of its index.
TEST_F(SlicedIndex, ATaskRemovedBetweenSlicesDropsTheRest) {
    make_disk();
    slice_everything();
    auto s = std::make_shared<seen>();
    probe(s, [this](int) {
        locked([&](core_impl& c) {
            access::remove_index_task(c);
            return 0;
        });
    });
    request(false);
    ASSERT_TRUE(wait_line("Index GET receive cancelled"));
    end_probe(s);
    EXPECT_EQ(lines_starting("Index version "), 0u);
    locked([&](core_impl& c) {
        EXPECT_FALSE(access::remote_ready(c));
        EXPECT_FALSE(access::applying_index(c));
        // The first slice (the root's listing) went in, the rest did not.
        EXPECT_NE(access::index(c).find(util::path("t5.txt")), access::index(c).end());
        EXPECT_EQ(access::index(c).find(util::path("d5/f2")), access::index(c).end());
        EXPECT_NE(access::index(c).version, "\"0000000000\"");
        return 0;
    });
    EXPECT_EQ(events_of(25), 0);
}

// Exclude edits made while the index goes in, during its events or between
// the slices of the first index's walk, meet the whole index once it is in:
// bound to their items, as if they had come after a one-pass apply.
TEST_F(SlicedIndex, ExcludeEditsDuringTheApplyEndBound) {
    make_disk();
    slice_everything();
    auto s = std::make_shared<seen>();
    bool during_events = false, during_walk = false;
    probe(s, [&](int after_events) {
        if (after_events == 0 && !during_events) {
            during_events = true;
            core->exclude_add_url("d1", false);
        } else if (after_events == 2 && !during_walk) {
            during_walk = true;
            core->exclude_add_url("d4", false);
            core->exclude_add_path(util::path("t2.txt"), false);
        }
    });
    request(false);
    ASSERT_TRUE(wait_line("Index version \"0000000000\" received"));
    end_probe(s);
    ASSERT_TRUE(during_events);
    ASSERT_TRUE(during_walk);
    EXPECT_TRUE(eventually([&] { return has_line(log(), "EXCLUDE \"d1\" / add URL"); }));
    EXPECT_TRUE(has_line(log(), "EXCLUDE \"d4\" / add URL"));
    EXPECT_TRUE(has_line(log(), "EXCLUDE \"t2.txt\" / add path"));
    locked([&](core_impl& c) {
        std::vector<std::string> entries;
        for (const auto& e : core_test_access::excludes(c).get<exclude_path_tag>())
            entries.push_back(e.path_.native() + "|" + e.url_ + "|" +
                              (e.id_.empty() ? "-" : "id"));
        EXPECT_EQ(entries, (std::vector<std::string>{"d1|d1|id", "d4|d4|id", "t2.txt|t2.txt|id"}));
        auto& index = access::index(c);
        for (const char* p : {"d1", "d4", "t2.txt"}) {
            auto* n = index.find(util::path(p));
            EXPECT_TRUE(n != index.end() && (n->value.flags & trinity::excluded_bit)) << p;
        }
        EXPECT_FALSE(access::applying_index(c));
        return 0;
    });
}

// With the local side listed (and empty), the index's items call for
// downloads; none of them starts before the whole index is in.
TEST_F(SlicedIndex, NoTaskStartsBeforeTheWholeIndexIsIn) {
    make_disk();
    slice_everything();
    locked([&](core_impl& c) {
        access::local_ready(c) = true;
        return 0;
    });
    auto s = std::make_shared<seen>();
    probe(s);
    request(false);
    ASSERT_TRUE(wait_line("Index version \"0000000000\" received"));
    end_probe(s);
    std::lock_guard<std::mutex> g(s->m);
    EXPECT_GT(s->ticks, 10);
    EXPECT_FALSE(s->task_started);
}

} // namespace
} // namespace velbox::core::detail::test
