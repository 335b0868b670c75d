// The data-sync client end to end: its requests go through the core's own
// request machinery (connections, TLS with the test's CA) to the local test
// service's data API, which keeps the databases, applies deltas at the
// revision "If-Match" names and answers with the new one in "ETag".
#include "tests/core/core/sync/sync_fixture.h"

#include "core/core/base/restore_db.h"
#include "core/tablecast/tablecast_manager/tablecast_http_client.h"
#include "support/http_script_server.h"
#include "support/private_mounts.h"
#include "support/test_service.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include <sys/resource.h>

namespace velbox::core::detail::test {
namespace {

using namespace velbox::tablecast;
using velbox::test::record_header;

// What one handler was called with.
template <class Value>
struct outcome {
    std::mutex mutex;
    bool called = false;
    int result = -1;
    std::int64_t status = -1;
    Value value{};
};

velbox::test::test_service_options data_service() {
    velbox::test::test_service_options o;
    velbox::test::service_account account{"token-user1", "user1", "password-user1", "1001"};
    // A database whose deltas from before revision 5 are gone.
    account.extra["databases"]["old"]["revision"] = 5;
    // The restore lists: one complete record in each.
    account.extra["databases"][".pub.velbox@common"] = velbox::test::parse_json(R"({"revision": 2,
        "records": [{"collection_id": "restore_db", "record_id": "p",
                     "fields": {"md5": "m-p", "sha256": "s-p", "size": 4}}]})");
    account.extra["databases"][".ext.velbox@common"] = velbox::test::parse_json(R"({"revision": 7,
        "records": [{"collection_id": "restore_db", "record_id": "e",
                     "fields": {"md5": "m-e", "sha256": "s-e", "size": 9}}]})");
    o.accounts = {account};
    return o;
}

class DataSyncClient : public sync_fixture {
protected:
    DataSyncClient() {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.rest_api_base = service.url("rest");
        core->set_core_settings(s);
        manager = make_tablecast_manager(make_tablecast_http_client(core.get()),
                                         service.account().token, service.url("rest"));
    }
    ~DataSyncClient() override {
        if (HasFailure())
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
        manager.reset();
    }

    template <class Value, class Start>
    std::shared_ptr<outcome<Value>> run(Start start) {
        auto o = std::make_shared<outcome<Value>>();
        start([o](tablecast_op_result r, std::int64_t status, auto... value) {
            std::lock_guard<std::mutex> l(o->mutex);
            o->called = true;
            o->result = r;
            o->status = status;
            if constexpr (sizeof...(value) > 0)
                o->value = (value, ...);
        });
        EXPECT_TRUE(velbox::test::eventually([&] {
            std::lock_guard<std::mutex> l(o->mutex);
            return o->called;
        }));
        return o;
    }
    auto create(const std::string& id) {
        return run<std::shared_ptr<database_info>>(
            [&](auto h) { manager->create_database(id, app_context, h); });
    }
    auto info(const std::string& id) {
        return run<std::shared_ptr<database_info>>(
            [&](auto h) { manager->get_database_info(id, app_context, h); });
    }
    auto snapshot(const std::string& id) {
        return run<std::shared_ptr<database_snapshot>>(
            [&](auto h) { manager->get_database_snapshot(id, app_context, h); });
    }
    auto apply(const std::string& id, const database_delta& d, int revision) {
        return run<int>([&](auto h) { manager->apply_delta(id, app_context, d, revision, h); });
    }
    static database_delta insert_delta(const std::string& record, const std::string& text) {
        database_delta d;
        d.delta_id = "d-" + record;
        record_change c;
        c.kind = record_insert;
        c.collection_id = "notes";
        c.record_id = record;
        c.changes->push_back(
            field_change{field_set, "text", database_record_field_value(string_type, text)});
        c.changes->push_back(field_change{field_set, "count",
                                          database_record_field_value(integer_type, 3)});
        d.changes->push_back(c);
        return d;
    }

    velbox::test::test_service service{data_service()};
    std::shared_ptr<tablecast_manager> manager;
};

TEST_F(DataSyncClient, ADatabaseLivesThroughCreationDeltasSnapshotAndDeletion) {
    // Created, then found existing.
    auto made = create("shelf");
    EXPECT_EQ(made->result, op_success);
    EXPECT_EQ(made->status, 201);
    ASSERT_TRUE(made->value);
    EXPECT_EQ(made->value->database_id, "shelf");
    EXPECT_EQ(made->value->revision, 0);
    auto again = create("shelf");
    EXPECT_EQ(again->result, op_success);
    EXPECT_EQ(again->status, 200);

    // A delta at the database's revision makes the next one.
    auto first = apply("shelf", insert_delta("r1", "first note"), 0);
    EXPECT_EQ(first->result, op_success);
    EXPECT_EQ(first->status, 201);
    EXPECT_EQ(first->value, 1);
    std::vector<Json::Value> posts;
    for (const auto& r : service.requests())
        if (r["method"].asString() == "POST")
            posts.push_back(r);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["path"].asString(), "/v1/data/app/databases/shelf/deltas");
    EXPECT_EQ(record_header(posts[0], "If-Match"), "0");
    EXPECT_EQ(record_header(posts[0], "Authorization"), "OAuth " + service.account().token);

    // The same base again is a conflict: the reply names the revision now.
    auto stale = apply("shelf", insert_delta("r2", "second"), 0);
    EXPECT_EQ(stale->result, op_http_error);
    EXPECT_EQ(stale->status, 409);
    EXPECT_EQ(stale->value, 1);

    // The modifier gathers changes into one delta at its revision.
    std::shared_ptr<tablecast_db_modifier> m;
    auto changed = run<int>([&](auto h) {
        m = manager->open_modifier("shelf", app_context, 1, h);
        m->update_record("r1", "notes");
        m->set_field("text", std::string("edited"), "r1", "notes");
        m->delete_field("count", "r1", "notes");
        m->insert_record("r3", "notes");
        m->set_field("flag", true, "r3", "notes");
        m->commit();
    });
    EXPECT_EQ(changed->result, op_success);
    EXPECT_EQ(changed->value, 2);

    auto shot = snapshot("shelf");
    ASSERT_EQ(shot->result, op_success);
    ASSERT_TRUE(shot->value && shot->value->records);
    EXPECT_EQ(shot->value->revision, 2);
    EXPECT_EQ(shot->value->records_count, 2);
    std::map<std::string, std::map<std::string, field_variant>> seen;
    for (const auto& r : *shot->value->records) {
        EXPECT_EQ(r.collection_id, "notes");
        for (const auto& f : *r.fields)
            seen[r.record_id].emplace(f.field_id, f.value.value);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["r1"].size(), 1u);
    EXPECT_EQ(seen["r1"]["text"], field_variant(std::string("edited")));
    EXPECT_EQ(seen["r3"]["flag"], field_variant(true));

    auto about = info("shelf");
    EXPECT_EQ(about->result, op_success);
    ASSERT_TRUE(about->value);
    EXPECT_EQ(about->value->revision, 2);
    EXPECT_EQ(about->value->records_count, 2);

    auto gone = run<int>([&](auto h) {
        manager->delete_database("shelf", app_context,
                                 [h](tablecast_op_result r, std::int64_t s) { h(r, s, 0); });
    });
    EXPECT_EQ(gone->result, op_success);
    auto missing = info("shelf");
    EXPECT_EQ(missing->result, op_http_error);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->value);
}

TEST_F(DataSyncClient, ABaseWhoseDeltasAreGoneIsAnsweredWithTheCurrentRevision) {
    auto old = apply("old", insert_delta("x", "late"), 3);
    EXPECT_EQ(old->result, op_http_error);
    EXPECT_EQ(old->status, 410);
    EXPECT_EQ(old->value, 5);
    // Nothing was applied.
    auto shot = snapshot("old");
    ASSERT_EQ(shot->result, op_success);
    EXPECT_EQ(shot->value->revision, 5);
    EXPECT_EQ(shot->value->records_count, 0);
}

// A reply nested deeper than any data-sync form is that request's parse
// error, also while a logger re-indents replies; the client goes on.
TEST_F(DataSyncClient, ADeeplyNestedReplyIsAParseErrorOfItsRequestAlone) {
    struct counting_logger : tablecast_logger {
        std::atomic<int> entries{0};
        void log(const std::string&) override { ++entries; }
    };
    auto logger = std::make_shared<counting_logger>();
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    const std::string nested = "{\"records_count\": " + deep + "}";
    for (const std::string& body : {deep, nested}) {
        for (const bool logged : {false, true}) {
            SCOPED_TRACE(std::string(logged ? "logged " : "") + body.substr(0, 3));
            manager->set_logger(logged ? logger : nullptr);
            Json::Value reply;
            reply["status"] = 200;
            reply["body"] = body;
            service.script("GET", "/v1/data/app/databases/deep/snapshot", reply);
            auto shot = snapshot("deep");
            EXPECT_EQ(shot->result, op_failure);
            EXPECT_EQ(shot->status, 0);
            EXPECT_FALSE(shot->value);
        }
    }
    EXPECT_EQ(logger->entries, 2 * 3);
    manager->set_logger(nullptr);
    auto shot = snapshot("old");
    EXPECT_EQ(shot->result, op_success);
    ASSERT_TRUE(shot->value);
    EXPECT_EQ(shot->value->revision, 5);
}

// The transport alone, between the client's records and the core's.
class DataSyncTransport : public DataSyncClient {
protected:
    struct exchange {
        boost::system::error_code ec;
        std::shared_ptr<tablecast::generic_response_info> response;
    };

    std::shared_ptr<tablecast::generic_request_info> request(const std::string& path) {
        auto r = std::make_shared<tablecast::generic_request_info>();
        r->method = "GET";
        r->base_url = service.url("rest");
        r->path = path;
        return r;
    }
    exchange send(const std::shared_ptr<tablecast::generic_request_info>& r) {
        auto done = std::make_shared<std::promise<exchange>>();
        transport->send(r, 1,
                        [done](const boost::system::error_code& ec,
                               const std::shared_ptr<tablecast::generic_response_info>& response) {
                            done->set_value({ec, response});
                        });
        auto result = done->get_future();
        EXPECT_EQ(result.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        return result.get();
    }

    std::shared_ptr<tablecast_http_client> transport = make_tablecast_http_client(core.get());
};

// Headers of one name travel as separate pairs in their order, both ways,
// and a failing status passes through with its headers and body.
TEST_F(DataSyncTransport, RepeatedHeadersAndAFailingStatusPassThrough) {
    service.script("GET", "/v1/data/app/databases/twice", velbox::test::parse_json(R"({
        "status": 404,
        "headers": [["X-Note", "first"], ["x-note", "second"], ["X-Note", "third"]],
        "body": "no such database"})"));
    auto r = request("/v1/data/app/databases/twice");
    r->headers.emplace("Cookie", "a=1");
    r->headers.emplace("cookie", "b=2");
    const exchange x = send(r);
    ASSERT_FALSE(x.ec) << x.ec.message();
    ASSERT_TRUE(x.response);
    EXPECT_EQ(x.response->status, 404);
    EXPECT_EQ(x.response->body, "no such database");
    std::vector<std::string> notes;
    for (auto [it, end] = x.response->headers.equal_range("X-NOTE"); it != end; ++it)
        notes.push_back(it->second);
    EXPECT_EQ(notes, (std::vector<std::string>{"first", "second", "third"}));

    const Json::Value seen = service.requests(1);
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> cookies;
    for (const auto& h : seen[0]["headers"])
        if (::strcasecmp(h[0].asCString(), "Cookie") == 0)
            cookies.push_back(h[1].asString());
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

// An absent value sends the bare name, an empty one "name=": the server
// tells them apart.
TEST_F(DataSyncTransport, AnAbsentQueryValueIsNotAnEmptyOne) {
    service.script("GET", "/v1/data/app/databases/query",
                   velbox::test::parse_json(R"({"status": 200})"));
    auto r = request("/v1/data/app/databases/query");
    r->query.emplace("bare", std::nullopt);
    r->query.emplace("empty", std::string());
    r->query.emplace("named", std::string("a b"));
    const exchange x = send(r);
    ASSERT_FALSE(x.ec) << x.ec.message();
    const Json::Value seen = service.requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["query"].asString(), "bare&empty=&named=a%20b");
}

// A failed exchange reaches the caller as the core ends it: the core's own
// error code, and a reply only where the core gives one.
TEST_F(DataSyncTransport, AFailureKeepsTheCoresErrorCodeAndReply) {
    service.script(
        velbox::test::parse_json(R"({"method": "GET", "path": "/v1/data/app/databases/cut",
                                  "reply": {"drop": true}, "repeat": true})"));
    const struct {
        const char* what;
        std::string base_url;
    } cases[] = {
        {"a reply dropped before its head", service.url("rest")},
        {"a refused connection", "http://127.0.0.1:1"}, // nothing listens there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = request("/v1/data/app/databases/cut");
        r->base_url = c.base_url;
        const exchange x = send(r);
        EXPECT_TRUE(x.ec);

        std::promise<exchange> direct;
        core->send_generic_request(
            tablecast::to_core_request<core_impl::generic_request_info>(*r),
            core_impl::generic_request_params{},
            [&](const boost::system::error_code& ec,
                std::shared_ptr<core_impl::generic_response_info> response) {
                direct.set_value({ec, tablecast::make_tablecast_response_info(response)});
            });
        const exchange core_side = direct.get_future().get();
        EXPECT_EQ(x.ec, core_side.ec);
        ASSERT_EQ(bool(x.response), bool(core_side.response));
        if (x.response) {
            EXPECT_EQ(x.response->status, core_side.response->status);
        }
    }
}

// Released while the server holds its reply back: the request still ends
// inside the core, which then lets go of the completion without calling it.
TEST_F(DataSyncTransport, ReleasedWhileARequestRunsNeverCallsBack) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    velbox::test::http_script_server server([answered](auto& c) {
        std::string head;
        if (!c.read_head(head))
            return;
        answered.wait();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    // Lets the server's script end however the test ends.
    struct gate {
        std::promise<void>& p;
        bool open = false;
        void release() {
            if (!std::exchange(open, true))
                p.set_value();
        }
        ~gate() { release(); }
    } reply{answer};

    auto r = request("/v1/data/app/databases/held");
    r->base_url = server.url("");
    auto called = std::make_shared<std::atomic<bool>>(false);
    auto bound = std::make_shared<int>(0);
    std::weak_ptr<int> bound_seen = bound;
    transport->send(r, 1,
                    [bound, called](const boost::system::error_code&,
                                    const std::shared_ptr<tablecast::generic_response_info>&) {
                        *called = true;
                    });
    bound.reset();
    ASSERT_TRUE(velbox::test::eventually(
        [&] { return server.received(0).find("\r\n\r\n") != std::string::npos; }));
    transport.reset();
    reply.release();
    ASSERT_TRUE(server.wait_finished(1));
    // The core lets go of what was bound into the completion once it is done.
    EXPECT_TRUE(velbox::test::eventually([&] { return bound_seen.expired(); }));
    EXPECT_FALSE(*called);
}

// The core's restore cache around the real restore database, mirrored from
// the service.
class DataSyncRestoreCache : public DataSyncClient {
protected:
    DataSyncRestoreCache() { core_test_access::token(*core) = service.account().token; }

    // The core's restore database after one update cycle.
    std::shared_ptr<restore_db> mirrored() {
        auto db = core->restore_db();
        auto told = std::make_shared<std::atomic<int>>(0);
        db->connect([told](const std::shared_ptr<restore_db>&) { ++*told; });
        db->update();
        EXPECT_TRUE(velbox::test::eventually([&] { return *told > 0; }));
        return db;
    }
    std::string meta() const { return at(".sync"); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(meta()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // What a new restore database finds in the core's cache file.
    std::vector<std::string> cached_files() {
        std::ostringstream log;
        auto db = make_restore_db(core->rest_api_stub(), core_test_access::pool_io(*core), log);
        db->load(meta() + "/~db_common");
        std::vector<std::string> out;
        for (const auto& f : db->files())
            out.push_back(f.md5 + "/" + f.sha256 + "/" + std::to_string(f.size));
        return out;
    }
    const std::vector<std::string> mirror{"m-p/s-p/4", "m-e/s-e/9"};
};

TEST_F(DataSyncRestoreCache, ASaveReplacesTheCacheWithTheMirrorAndLeavesNoLeftovers) {
    std::ofstream(meta() + "/~db_common") << "an older cache";
    std::ofstream(meta() + "/~db_common.bak") << "a stale copy";
    mirrored();
    core->save_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"~db_common"}));
    EXPECT_EQ(cached_files(), mirror);

    // Nothing moved on: the file stays as it is, and no temporary is left.
    const std::string bytes = velbox::test::read_file(meta() + "/~db_common");
    core->save_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"~db_common"}));
    EXPECT_EQ(velbox::test::read_file(meta() + "/~db_common"), bytes);

    // A restarted core reads it and goes on with deltas from its revisions.
    core_test_access::restore_db_member(*core).reset();
    core->load_restore_db();
    service.clear_requests();
    mirrored();
    std::vector<std::string> asked;
    for (const auto& r : service.requests())
        asked.push_back(r["path"].asString() + "?" + r["query"].asString());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "/v1/data/app/databases/.ext.velbox@common/deltas/?base_revision=7",
                         "/v1/data/app/databases/.pub.velbox@common/deltas/?base_revision=2"}));
}

// The cache cannot take its place (a folder holds its name): the revisions
// are not counted as saved, and the next save writes them.
TEST_F(DataSyncRestoreCache, AFailedRenameLeavesTheNextSaveToWrite) {
    mirrored();
    fs::create_directories(meta() + "/~db_common/held");
    core->save_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"~db_common"}));
    EXPECT_TRUE(fs::is_directory(meta() + "/~db_common"));

    fs::remove_all(meta() + "/~db_common");
    core->save_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"~db_common"}));
    EXPECT_EQ(cached_files(), mirror);
}

// A delta that changes a record whose "fields" is a text is refused: the
// mirror reads a fresh snapshot instead of keeping a tree that no save could
// write.
TEST_F(DataSyncRestoreCache, ADeltaOntoFieldsThatAreATextIsRefused) {
    const std::string ext = "/v1/data/app/databases/.ext.velbox@common";
    Json::Value shot;
    shot["status"] = 200;
    shot["body"] = R"({"database_id": ".ext.velbox@common", "revision": 6, "records": {"items": [
        {"collection_id": "restore_db", "record_id": "t", "revision": 6, "fields": "text"}]}})";
    service.script("GET", ext + "/snapshot/", shot);
    Json::Value deltas = velbox::test::parse_json(R"({"method": "GET", "query": "base_revision=6",
        "reply": {"status": 200}})");
    deltas["path"] = ext + "/deltas/";
    deltas["reply"]["body"] = R"({"base_revision": 6, "revision": 7, "items": [
        {"base_revision": 6, "revision": 7, "changes": [
            {"change_type": "update", "collection_id": "restore_db", "record_id": "t", "changes": [
                {"change_type": "set", "field_id": "md5", "value": {"type": "string", "string": "m-t"}}]}]}]})";
    service.script(deltas);
    mirrored();
    EXPECT_TRUE(wait_line("REST_DB .ext on_deltas, \a ERROR - cannot apply delta"));
    core->save_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"~db_common"}));
    EXPECT_EQ(cached_files(), mirror);
}

// A flipped bit in the length of a cached text: the load refuses it before
// it makes room for 2 GiB, and the damaged cache is removed.
TEST_F(DataSyncRestoreCache, ADamagedLengthInTheCacheIsRefusedBeforeRoomIsMade) {
    const auto peak_kib = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u.ru_maxrss;
    };
    mirrored();
    core->save_restore_db();
    const std::string cache = meta() + "/~db_common";
    std::string bytes = velbox::test::read_file(cache);
    const auto text = bytes.find("{\"");
    ASSERT_NE(text, std::string::npos);
    ASSERT_GE(text, 8u);
    bytes[text - 8 + 3] = char(bytes[text - 8 + 3] ^ 0x80); // bit 31 of the length
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << bytes;

    core_test_access::restore_db_member(*core).reset();
    const long before = peak_kib();
    core->load_restore_db();
    EXPECT_LT(peak_kib() - before, 256 * 1024);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(core->restore_db()->files().empty());
}

// On a full file system the save fails: the old cache stays in place, no
// temporary is left, and the next save with room writes the mirror.
TEST_F(DataSyncRestoreCache, AFullFileSystemKeepsTheOldCache) {
    velbox::test::private_mounts mounts;
    if (!mounts.usable())
        GTEST_SKIP() << "no mount namespace of our own";
    if (const std::string e = mounts.tmpfs(meta(), 64 * 1024); !e.empty())
        GTEST_SKIP() << e;
    // Only this thread sees the mount: every file step below runs on it.
    mirrored();
    std::ofstream(meta() + "/~db_common") << "an older cache";
    const std::string filler = meta() + "/filler";
    ASSERT_TRUE(velbox::test::fill_up(filler));
    core->save_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"filler", "~db_common"}));
    EXPECT_EQ(velbox::test::read_file(meta() + "/~db_common"), "an older cache");

    fs::remove(filler);
    core->save_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"~db_common"}));
    EXPECT_EQ(cached_files(), mirror);
}

} // namespace
} // namespace velbox::core::detail::test
