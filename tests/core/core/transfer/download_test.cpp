// Downloads on a real core with a scratch sync root against the local test
// service: the start decisions, the names of the temporary and verified
// files, the local copy, the GET with its continuation, redirects and size
// re-checks, the failure policy with its problem report, and the placement
// at the local path, through links and across devices.
#include "tests/core/core/sync/actions_fixture.h"

#include "core/core/transfer/download_files.h"
#include "core/util/base64.h"
#include "core/util/uri.h"
#include "core/util/url_encoding.h"
#include "support/private_mounts.h"
#include "support/test_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace velbox::core::detail {
struct download_test_access {
    static transfer_side& side(core_impl& c) { return c; }
    static std::string temp_path(core_impl& c, const download_task& t) {
        return side(c).download_temp_path(t);
    }
    static std::string verified_path(core_impl& c, const util::sha256& s) {
        return side(c).verified_download_path(s);
    }
    static std::shared_ptr<util::space_monitor> space(core_impl& c) {
        return side(c).space_monitor_;
    }
    static std::uint32_t& retry_limit(core_impl& c) { return side(c).download_retry_limit_; }
    static bool ensure_directory(core_impl& c, const std::string& p) {
        return side(c).ensure_directory(p);
    }
    static void apply(core_impl& c, const std::string& key, const std::string& p,
                      const util::sha256& sha, const std::string& temp) {
        side(c).apply_verified_download(key, util::path(p), sha, temp);
    }
    static void start(core_impl& c, const std::string& p, const std::string& key) {
        side(c).download_start(util::path(p), key);
    }
    static std::uint32_t& range_limit(core_impl& c) { return side(c).delta_range_header_max_length_; }
    static void apply_range_limit(core_impl& c, const velbox_config* config) {
        side(c).apply_delta_range_limit(config);
    }
    static void bank(core_impl& c, const digest_ptr& d) { side(c).add_digest_to_bank(d); }
    static bool banked(core_impl& c, const util::sha256& sha) {
        return side(c).digest_bank_.contains(sha);
    }
};
} // namespace velbox::core::detail

namespace velbox::core::detail::test {
namespace {

namespace fs = std::filesystem;
using access = download_test_access;

// Entered before any thread starts, so that the core's file threads see the
// small file systems that tests mount.
const bool own_mount_namespace = velbox::test::enter_private_mount_namespace();
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using velbox::test::read_file;

class Downloads : public actions_fixture {
protected:
    Downloads() {
        core_test_access::set_sink(
            *core, std::make_shared<event_sink_function>([this](const core_event_list& l) {
                std::lock_guard<std::mutex> g(statuses_mutex_);
                for (const auto& e : l)
                    if (e.kind() == 14) {
                        const auto& d = e.as<core_event::path_error_descriptor>();
                        statuses_.push_back(d.path.path.native() + " " + std::to_string(d.error));
                    }
            }));
        core_settings s;
        s.ca_file = service.ca_file();
        s.rest_api_base = service.url("rest");
        core->set_core_settings(s);
        auto l = lock();
        core_test_access::token(*core) = service.account().token;
        core_test_access::disk_url(*core) = service.url("storage");
        make_dir(".sync");
    }
    ~Downloads() override {
        if (HasFailure()) {
            for (const auto& line : log())
                std::cerr << "log: " << line << "\n";
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
        }
    }

    // The server holds `content` at the path; the index knows it remotely.
    trinity::node* remote(const std::string& p, const std::string& content,
                          const local_item* l = nullptr, const stable_item* s = nullptr) {
        const remote_item r = remote_file("id-" + p, content, "v1", p);
        return put(p, with(l, &r, s));
    }
    // The same, tried once, and the temporary file its download writes.
    std::string remote_tried_once(const std::string& p, const std::string& content) {
        auto l = lock();
        remote(p, content);
        access::retry_limit(*core) = 1;
        download_task probe({}, "k", util::path(p), content.size(), util::compute_md5(content),
                            util::compute_sha256(content));
        return access::temp_path(*core, probe);
    }
    // The index action that queues the download; then the start.
    void download(const std::string& p) {
        {
            auto l = lock();
            sync().on_trinity_event(index().find(util::path(p)), trinity::event::download_file);
        }
        pass();
    }
    std::shared_ptr<download_task> task(const std::string& p) {
        auto l = lock();
        return std::dynamic_pointer_cast<download_task>(task_on(task_type::download_task, p));
    }
    // A local side read from the file as it is now.
    local_item indexed(const std::string& rel) {
        util::file_status st;
        boost::system::error_code ec;
        util::get_file_status(st, ec, util::path(at(rel)), true);
        EXPECT_FALSE(ec) << rel;
        const std::string c = read_file(at(rel));
        return local_item_from_status(st, util::compute_md5(c), util::compute_sha256(c));
    }
    static Json::Value reply(int status, const std::string& body,
                             const Json::Value& headers = Json::Value(Json::objectValue)) {
        Json::Value r;
        r["status"] = status;
        r["body"] = body;
        r["headers"] = headers;
        return r;
    }
    // The problem reporter's lookup finds every file, with nothing to add.
    void look_up_as_found() {
        Json::Value s;
        s["method"] = "GET";
        s["path"] = "/v1/disk/resources";
        s["reply"] = reply(200, "{}");
        s["repeat"] = true;
        service.script(s);
    }
    // The decoded query of a recorded request.
    static std::map<std::string, std::string> query_of(const Json::Value& request) {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] :
             util::parse_query(util::uri("https://h/?" + request["query"].asString())))
            out[util::url_decode(k)] = util::url_decode(v.value_or(""));
        return out;
    }
    void serve(const std::string& p, const Json::Value& replies) {
        Json::Value s;
        s["method"] = "GET";
        s["path"] = "/disk/" + p;
        s["replies"] = replies;
        service.script(s);
    }
    std::vector<Json::Value> gets(const std::string& p) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == "GET" && r["path"].asString() == "/disk/" + p)
                out.push_back(r);
        return out;
    }
    // Lets the task's retry timer fire and its start run again.
    void again() {
        clock.advance(seconds(5));
        pass();
    }
    bool ended(const std::string& p) {
        return velbox::test::eventually([&] { return !task(p); });
    }
    // The item statuses reported for the path so far, in order.
    std::vector<int> item_statuses(const std::string& p) {
        std::vector<int> out;
        std::lock_guard<std::mutex> g(statuses_mutex_);
        for (const auto& e : statuses_)
            if (e.rfind(p + " ", 0) == 0)
                out.push_back(std::stoi(e.substr(p.size() + 1)));
        return out;
    }
    bool reported(const std::string& p, std::vector<int> expected) {
        return velbox::test::eventually([&] { return item_statuses(p) == expected; });
    }
    bool has_line(const std::string& text) { return velbox::test::has_line(log(), text); }

    std::mutex statuses_mutex_;
    std::vector<std::string> statuses_;
    velbox::test::test_service service;
};

// --- names ---------------------------------------------------------------------

TEST_F(Downloads, TemporaryAndVerifiedNamesDependOnPathAndContent) {
    auto l = lock();
    const std::string folder = at(".sync/tmp/");
    download_task a({}, "k1", util::path("d/f"), 3, util::compute_md5("abc"),
                    util::compute_sha256("abc"));
    download_task b({}, "k2", util::path("d/g"), 3, util::compute_md5("abc"),
                    util::compute_sha256("abc"));
    download_task c({}, "k3", util::path("d/f"), 3, util::compute_md5("abd"),
                    util::compute_sha256("abd"));
    const std::string ta = access::temp_path(*core, a);
    const std::string va = access::verified_path(*core, a.sha);
    ASSERT_EQ(ta.rfind(folder, 0), 0u);
    const std::string tn = ta.substr(folder.size()), vn = va.substr(folder.size());
    EXPECT_EQ(tn.size(), 79u);
    EXPECT_EQ(vn.size(), 27u);
    for (const auto& name : {tn, vn}) {
        EXPECT_EQ(name[0], '~');
        EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuv", 1), std::string::npos);
    }
    EXPECT_EQ(tn, "~" + util::compute_md5("d/f/?").to_base32() + a.sha.to_base32());
    EXPECT_EQ(vn, "~" + util::compute_md5(a.sha.to_base32() + "/verified").to_base32());
    EXPECT_NE(ta, access::temp_path(*core, b));
    EXPECT_NE(ta, access::temp_path(*core, c));
    EXPECT_EQ(va, access::verified_path(*core, b.sha));
    EXPECT_NE(va, access::verified_path(*core, c.sha));
}

// --- start ---------------------------------------------------------------------

TEST_F(Downloads, StartEndsOrKeepsTheTaskBeforeAnyTransfer) {
    write_file("changed", "local edit");
    const local_item edited = indexed("changed");
    const stable_item synced(local_file(1, "synced"), remote_identity{});
    const local_item directory = local_dir(9);
    struct start_case {
        const char* path;
        std::function<void()> setup; // index state, once the task was queued for "c"
        bool kept;
    };
    const start_case cases[] = {
        // The remote content changed: the task waits for the index.
        {"moved",
         [&] {
             remote("moved", "c");
             index().find(util::path("moved"))->value.set_remote(remote_file("id", "other"));
         },
         true},
        // A local file edited since the last sync: removed.
        {"changed", [&] { remote("changed", "c", &edited, &synced); }, false},
        // A local directory at the path: removed before any transfer.
        {"dir",
         [&] {
             fs::create_directories(at("dir"));
             remote("dir", "c", &directory);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string p = c.path;
        std::string key;
        {
            auto l = lock();
            c.setup();
            auto t = std::make_shared<download_task>(
                [this, p](const std::string& k) { access::start(*core, p, k); },
                make_task_key(tag_of(task_type::download_task), p), util::path(p), 1,
                util::compute_md5("c"), util::compute_sha256("c"));
            if (p == "changed")
                t->extra = util::compute_sha256("synced");
            key = engine().queue_task(t);
        }
        pass();
        auto l = lock();
        EXPECT_EQ(static_cast<bool>(find(key)), c.kept);
        if (auto t = find(key)) {
            EXPECT_FALSE(t->running());
            engine().end_task(key, task_end_type::removed, std::nullopt);
        }
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Downloads, OtherDownloadsOfThePathGiveWayOrStop) {
    {
        auto l = lock();
        remote("f", "new content");
    }
    // The server never answers, so that the first GET runs until it is stopped.
    Json::Value silent;
    silent["silence"] = true;
    service.script("GET", "/disk/f", silent);
    download("f");
    ASSERT_TRUE(logged("GET \"f\""));
    auto first = task("f");
    ASSERT_TRUE(first && first->running());
    auto queue_on_f = [&](const std::string& name, const std::string& content, bool starts) {
        auto t = std::make_shared<download_task>(
            [this, starts](const std::string& k) {
                if (starts)
                    access::start(*core, "f", k);
            },
            make_task_key(tag_of(task_type::download_task), "f/" + name), util::path("f"),
            content.size(), util::compute_md5(content), util::compute_sha256(content));
        return engine().queue_task(t);
    };
    std::string idle, same;
    {
        auto l = lock();
        idle = queue_on_f("idle", "old", false);
        engine().park_task_waiting(idle);
        same = queue_on_f("same", "new content", true);
    }
    pass();
    {
        // The same content is being fetched: the newcomer does not fetch it again.
        auto l = lock();
        EXPECT_FALSE(find(same) && find(same)->running());
        EXPECT_TRUE(find(first->key()));
    }
    // The server's content changed again: its download stops the running
    // one and removes the idle one.
    std::string other;
    {
        auto l = lock();
        index().find(util::path("f"))->value.set_remote(remote_file("id-f", "other content"));
        other = queue_on_f("other", "other content", true);
    }
    pass();
    ASSERT_TRUE(logged("GET \"f\" response cancelled") || logged("GET \"f\" request cancelled"));
    auto l = lock();
    EXPECT_FALSE(find(idle));
    EXPECT_FALSE(find(first->key()));
    EXPECT_TRUE(find(other));
}

TEST_F(Downloads, AnEmptyFileIsCreatedWithoutARequest) {
    {
        auto l = lock();
        remote("empty", "");
    }
    download("empty");
    ASSERT_TRUE(logged("GET \"empty\" OK"));
    EXPECT_TRUE(logged("GET \"empty\" empty file"));
    EXPECT_TRUE(fs::is_regular_file(at("empty")));
    EXPECT_EQ(fs::file_size(at("empty")), 0u);
    EXPECT_TRUE(gets("empty").empty());
    ASSERT_TRUE(ended("empty"));
    auto l = lock();
    auto* n = index().find(util::path("empty"));
    ASSERT_TRUE(n->value.local_hashes());
    EXPECT_EQ(n->value.local_hashes()->sha256_, util::compute_sha256(""));
}

// --- local copy ----------------------------------------------------------------

TEST_F(Downloads, IdenticalLocalContentIsCopiedUnlessTheDiskIsLow) {
    write_file("have", "shared bytes");
    {
        auto l = lock();
        const local_item have = indexed("have");
        put("have", with(&have, nullptr));
        remote("want", "shared bytes");
    }
    download("want");
    ASSERT_TRUE(logged("GET \"want\" copied from \"have\""));
    EXPECT_TRUE(has_line("GET \"want\" copying from \"have\""));
    EXPECT_EQ(read_file(at("want")), "shared bytes");
    EXPECT_TRUE(gets("want").empty());

    // No room for the copy: the task ends with the disk-low status.
    {
        auto l = lock();
        remote("want2", "shared bytes");
        auto space = access::space(*core);
        space->set_path(root_.path());
        space->set_thresholds(~std::uint64_t(0) / 2, ~std::uint64_t(0) / 2);
    }
    download("want2");
    ASSERT_TRUE(ended("want2"));
    EXPECT_TRUE(reported("want2", {7}));
    EXPECT_FALSE(fs::exists(at("want2")));
    access::space(*core)->reset();
}

// --- GET -------------------------------------------------------------------------

TEST_F(Downloads, AWholeFileIsFetchedIndexedAndPlaced) {
    {
        auto l = lock();
        remote("f", "whole content");
    }
    service.script("GET", "/disk/f", reply(200, "whole content"));
    download("f");
    ASSERT_TRUE(logged("GET \"f\" OK"));
    EXPECT_EQ(read_file(at("f")), "whole content");
    EXPECT_TRUE(has_line("GET \"f\" indexing..."));
    EXPECT_TRUE(has_line("GET \"f\" indexing completed"));
    auto g = gets("f");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(velbox::test::record_header(g[0], "Accept-Encoding"), "gzip");
    EXPECT_EQ(velbox::test::record_header(g[0], "Range"), "");
    EXPECT_EQ(velbox::test::record_header(g[0], "Authorization"),
              "OAuth " + service.account().token);
    ASSERT_TRUE(ended("f"));
    auto l = lock();
    auto* n = index().find(util::path("f"));
    ASSERT_TRUE(n->value.local_hashes());
    EXPECT_EQ(n->value.local_hashes()->sha256_, util::compute_sha256("whole content"));
}

// Downloads that their start leaves queued (the server's content changed
// since the index asked for them) stand first: the download behind them
// still starts in the same pass, and its file arrives.
TEST_F(Downloads, DownloadsLeftQueuedByTheirStartHoldNoOtherBack) {
    std::vector<std::string> left;
    {
        auto l = lock();
        for (int i = 0; i < 3; ++i) {
            const std::string p = "moved" + std::to_string(i);
            remote(p, "c");
            index().find(util::path(p))->value.set_remote(remote_file("id" + p, "other"));
            // Smaller than the file behind them: first in the queue.
            auto t = std::make_shared<download_task>(
                [this, p](const std::string& k) { access::start(*core, p, k); },
                make_task_key(tag_of(task_type::download_task), p), util::path(p), 1,
                util::compute_md5("c"), util::compute_sha256("c"));
            left.push_back(engine().queue_task(t));
        }
        remote("f", "whole content");
    }
    service.script("GET", "/disk/f", reply(200, "whole content"));
    download("f");
    ASSERT_TRUE(logged("GET \"f\" OK"));
    EXPECT_EQ(read_file(at("f")), "whole content");
    auto l = lock();
    for (const auto& key : left) {
        ASSERT_TRUE(find(key));
        EXPECT_FALSE(find(key)->running());
        engine().end_task(key, task_end_type::removed, std::nullopt);
    }
}

// Bodies of several MiB: the indexing read follows the writes while the body
// comes in. What is placed is what the file holds and the listing gave; a
// body that differs, or that ends early while writes are still out, is not.
TEST_F(Downloads, ALargeBodyIsIndexedWhileItIsWritten) {
    const std::size_t kept = (1 << 20) + 5; // a continued download's start
    struct large_case {
        const char* name;
        bool one_byte_differs = false;
        bool continued = false;
        int cut_after = -1;
        bool placed = true;
        bool disk_low = false; // after about 2 MiB
    };
    const large_case cases[] = {
        {"whole"},
        {"one byte differs", true, false, -1, false},
        {"continued at an offset", false, true},
        {"cut while writes are out", false, false, 2 << 20, false},
        {"the disk runs low while writes are out", false, false, -1, false, true},
    };
    unsigned i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = "large" + std::to_string(i);
        // Each its own content, so that no case copies another's file.
        std::mt19937 random(++i);
        std::string content((3 << 20) + 77, '\0');
        for (auto& b : content)
            b = static_cast<char>(random());
        std::string body = c.continued ? content.substr(kept) : content;
        if (c.one_byte_differs)
            body[body.size() / 2] ^= 1;
        const std::string temp = remote_tried_once(p, content);
        if (c.continued) {
            fs::create_directories(at(".sync/tmp"));
            std::ofstream(temp, std::ios::binary) << content.substr(0, kept);
        }
        Json::Value answer = reply(c.continued ? 206 : 200, "");
        answer.removeMember("body");
        answer["body_base64"] = util::base64_encode(body);
        if (c.continued)
            answer["headers"]["Content-Range"] = "bytes " + std::to_string(kept) + "-" +
                                                 std::to_string(content.size() - 1) + "/" +
                                                 std::to_string(content.size());
        if (c.cut_after >= 0)
            answer["cut_after"] = c.cut_after;
        service.script("GET", "/disk/" + p, answer);
        if (c.disk_low) {
            auto l = lock();
            auto space = access::space(*core);
            space->set_path(root_.path());
            const std::uint64_t low = space->available() - (2 << 20);
            space->set_thresholds(low, low);
        }
        download(p);
        const std::string line = "GET \"" + p + "\"";
        if (c.disk_low) {
            ASSERT_TRUE(ended(p));
            EXPECT_TRUE(reported(p, {7}));
            access::space(*core)->reset();
            ASSERT_TRUE(logged(line + " receive error"));
            int failures = 0;
            for (const auto& l : log())
                failures += l.find(line + " receive") != std::string::npos;
            EXPECT_EQ(failures, 1);
            EXPECT_FALSE(has_line(line + " indexing..."));
            EXPECT_FALSE(fs::exists(at(p)));
            continue;
        }
        if (c.placed) {
            ASSERT_TRUE(logged(line + " OK"));
            EXPECT_EQ(read_file(at(p)), content);
            EXPECT_TRUE(has_line(line + " indexing..."));
            EXPECT_TRUE(has_line(line + " indexing completed"));
            ASSERT_TRUE(ended(p));
            continue;
        }
        if (c.cut_after >= 0) {
            // One failure of the body, retried later; nothing is checked or
            // placed from the part that came.
            ASSERT_TRUE(logged(line + " receive error"));
            pass();
            int failures = 0;
            for (const auto& l : log())
                failures += l.find(line + " receive") != std::string::npos;
            EXPECT_EQ(failures, 1);
            EXPECT_FALSE(has_line(line + " indexing..."));
            EXPECT_TRUE(item_statuses(p).empty());
        } else {
            ASSERT_TRUE(ended(p));
            EXPECT_TRUE(reported(p, {6}));
            EXPECT_FALSE(has_line(line + " indexing completed"));
            EXPECT_FALSE(fs::exists(temp));
        }
        EXPECT_FALSE(fs::exists(at(p)));
    }
}

TEST_F(Downloads, AGzipBodyIsUnpackedBeforeItIsCountedAndWritten) {
    const std::string content(5000, 'z');
    std::string packed;
    {
        boost::iostreams::filtering_ostream out;
        out.push(boost::iostreams::gzip_compressor());
        out.push(boost::iostreams::back_inserter(packed));
        out << content;
    }
    {
        auto l = lock();
        remote("z", content);
    }
    Json::Value r;
    r["status"] = 200;
    r["body_base64"] = util::base64_encode(packed);
    r["headers"]["Content-Encoding"] = "gzip";
    service.script("GET", "/disk/z", r);
    download("z");
    ASSERT_TRUE(logged("GET \"z\" OK"));
    EXPECT_EQ(read_file(at("z")), content);
    EXPECT_TRUE(has_line("GET \"z\" 0 / 5000 (gzip)"));
}

TEST_F(Downloads, AFileTakesTheUsersUmaskAsACopyWould) {
    const ::mode_t before = ::umask(0);
    ::umask(before);
    for (const ::mode_t mask : {::mode_t(022), ::mode_t(027)}) {
        const std::string p = "mode" + std::to_string(mask);
        {
            auto l = lock();
            remote(p, "content of " + p);
        }
        service.script("GET", "/disk/" + p, reply(200, "content of " + p));
        ::umask(mask);
        download(p);
        const bool placed = logged("GET \"" + p + "\" OK");
        ::umask(before);
        ASSERT_TRUE(placed);
        struct stat st {};
        ASSERT_EQ(::stat(at(p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << p;
    }
}

TEST_F(Downloads, ABodyLongerThanTheFileFailsTheDownloadAndIsNotKept) {
    const std::string content = "whole content";
    Json::Value longer = reply(200, content + std::string(1 << 20, 'x'));
    longer["chunked"] = true;
    Json::Value endless = reply(200, content);
    endless["endless"] = true;
    const std::pair<const char*, Json::Value> cases[] = {
        {"longer than listed", longer},
        {"without end", endless},
    };
    // The index asked for again stays away from this table's items.
    Json::Value index_busy;
    index_busy["query"] = "index&v=1";
    index_busy["reply"] = reply(400, "");
    index_busy["repeat"] = true;
    service.script(index_busy);
    look_up_as_found();
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        const std::string p = name;
        const std::string temp = remote_tried_once(p, content);
        Json::Value s;
        s["method"] = "GET";
        s["path"] = "/disk/" + p;
        s["reply"] = answer;
        s["repeat"] = true;
        service.script(s);
        const std::string refused = "GET \"" + p + "\" receive error \a (\"27, File too large\")";
        // It fails as content that does not match: against the retry limit,
        // then given up.
        std::vector<int> expected;
        for (int status : {6, 1}) {
            expected.push_back(status);
            download(p);
            ASSERT_TRUE(ended(p));
            ASSERT_TRUE(reported(p, expected));
            // Nothing of a refused body stays.
            EXPECT_FALSE(fs::exists(temp));
        }
        EXPECT_TRUE(velbox::test::eventually([&] {
            int refusals = 0;
            for (const auto& l : log())
                refusals += l.find(refused) != std::string::npos;
            return refusals == 2;
        }));
        EXPECT_FALSE(fs::exists(at(p)));
        EXPECT_EQ(gets(p).size(), 2u);
    }
}

// A 206 goes on at the continuation's offset, whatever its Content-Range
// says; the size and content checks judge the file it leaves.
TEST_F(Downloads, ContinuationAsksForTheRestAndChecksTheFile) {
    struct continuation_case {
        const char* name;
        int status;
        std::size_t body_from;     // the reply's body: the content from here (12 bytes in a 206)
        const char* content_range; // null: none
        bool placed;               // else the file fails its checks
    };
    const continuation_case cases[] = {
        {"206 at the offset", 206, 8, "bytes 8-19/20", true},
        {"200 rewrites from the start", 200, 0, nullptr, true},
        {"206 of another size", 206, 8, "bytes 8-19/99", true},
        {"206 without Content-Range", 206, 8, nullptr, true},
        {"206 of other bytes", 206, 4, "bytes 4-15/20", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = "c" + std::to_string(i);
        // Each its own content, so that no case copies another's file.
        const std::string content = "0123456789abcdefghi" + std::string(1, char('A' + i++));
        std::string temp;
        {
            auto l = lock();
            remote(p, content);
            download_task probe({}, "k", util::path(p), content.size(), util::compute_md5(content),
                                util::compute_sha256(content));
            temp = access::temp_path(*core, probe);
        }
        fs::create_directories(at(".sync/tmp"));
        std::ofstream(temp, std::ios::binary) << content.substr(0, 8);
        Json::Value answer =
            reply(c.status, content.substr(c.body_from, c.status == 200 ? 20 : 12));
        if (c.content_range)
            answer["headers"]["Content-Range"] = c.content_range;
        service.script("GET", "/disk/" + p, answer);
        download(p);
        ASSERT_TRUE(logged("GET \"" + p + "\" continuing unfinished download"));
        if (c.placed) {
            ASSERT_TRUE(logged("GET \"" + p + "\" OK"));
            EXPECT_EQ(read_file(at(p)), content);
        } else {
            // The right size, the wrong bytes: the index finds them.
            ASSERT_TRUE(ended(p));
            EXPECT_TRUE(reported(p, {6}));
            EXPECT_FALSE(fs::exists(at(p)));
        }
        auto g = gets(p);
        ASSERT_GE(g.size(), 1u);
        EXPECT_EQ(velbox::test::record_header(g[0], "Range"), "bytes=8-");
    }
}

TEST_F(Downloads, AFinishedTemporaryFileNeedsNoRequest) {
    const std::string content = "complete already";
    {
        auto l = lock();
        remote("done", content);
        download_task probe({}, "k", util::path("done"), content.size(), util::compute_md5(content),
                            util::compute_sha256(content));
        fs::create_directories(at(".sync/tmp"));
        std::ofstream(access::temp_path(*core, probe), std::ios::binary) << content;
    }
    download("done");
    ASSERT_TRUE(logged("GET \"done\" OK"));
    EXPECT_EQ(read_file(at("done")), content);
    EXPECT_TRUE(gets("done").empty());
}

// A body that finds the disk full ends the download at once as the disk-low
// error, not as a server failure after three tries.
TEST_F(Downloads, ABodyOnAFullDiskIsTheDiskLowError) {
    if (!own_mount_namespace)
        GTEST_SKIP() << "no mount namespace of our own";
    velbox::test::private_mounts mounts;
    fs::create_directories(at(".sync/tmp"));
    if (const std::string e = mounts.tmpfs(at(".sync/tmp"), 64 * 1024); !e.empty())
        GTEST_SKIP() << e;
    ASSERT_TRUE(velbox::test::fill_up(at(".sync/tmp/filler")));
    const std::string content(256 * 1024, 'b');
    {
        auto l = lock();
        remote("big", content);
    }
    service.script("GET", "/disk/big", reply(200, content));
    download("big");
    ASSERT_TRUE(ended("big"));
    EXPECT_TRUE(reported("big", {7}));
    EXPECT_FALSE(fs::exists(at("big")));
}

TEST_F(Downloads, AShortFileIsReadAgainThreeTimesBeforeTheCheck) {
    {
        auto l = lock();
        remote("short", "twelve bytes");
        access::retry_limit(*core) = 1;
    }
    service.script("GET", "/disk/short", reply(200, "twelve"));
    download("short");
    ASSERT_TRUE(logged("GET \"short\" file size mismatch 6 / 12"));
    for (int i = 0; i < 3; ++i) {
        clock.advance(milliseconds(300));
        pass();
    }
    ASSERT_TRUE(logged("GET \"short\" indexing..."));
    ASSERT_TRUE(ended("short"));
    int mismatches = 0;
    for (const auto& l : log())
        mismatches += l.find("GET \"short\" file size mismatch 6 / 12") != std::string::npos;
    EXPECT_EQ(mismatches, 3);
    // The check fails, counted against the limit.
    EXPECT_TRUE(reported("short", {6}));
    EXPECT_FALSE(fs::exists(at("short")));
}

TEST_F(Downloads, RedirectsKeepCredentialsAtHomeAndHaveALimit) {
    {
        auto l = lock();
        remote("r", "redirected");
        remote("far", "elsewhere");
        remote("loop", "never");
        remote("down", "plain");
    }
    // A relative Location on the same origin keeps the credentials.
    Json::Value to_same = reply(302, "");
    to_same["headers"]["Location"] = "/disk/r2";
    service.script("GET", "/disk/r", to_same);
    service.script("GET", "/disk/r2", reply(200, "redirected"));
    download("r");
    ASSERT_TRUE(logged("GET \"r\" OK"));
    EXPECT_TRUE(has_line("GET \"r\" 302 Redirected to \"" + service.url("storage") + "/disk/r2\""));
    EXPECT_EQ(read_file(at("r")), "redirected");

    // Another origin gets neither Authorization nor Cookie.
    Json::Value to_other = reply(303, "");
    to_other["headers"]["Location"] = service.url("rest") + "/elsewhere";
    service.script("GET", "/disk/far", to_other);
    Json::Value there;
    there["method"] = "GET";
    there["path"] = "/elsewhere";
    there["origin"] = "rest";
    there["reply"] = reply(200, "elsewhere");
    service.script(there);
    download("far");
    ASSERT_TRUE(logged("GET \"far\" OK"));
    bool seen = false;
    for (const auto& r : service.requests())
        if (r["path"].asString() == "/elsewhere") {
            seen = true;
            EXPECT_EQ(velbox::test::record_header(r, "Authorization"), "");
            EXPECT_EQ(velbox::test::record_header(r, "Cookie"), "");
        }
    EXPECT_TRUE(seen);

    // A sixth hop is refused.
    Json::Value loop;
    loop["method"] = "GET";
    loop["path"] = "/disk/loop";
    Json::Value hop = reply(302, "");
    hop["headers"]["Location"] = "/disk/loop";
    loop["reply"] = hop;
    loop["repeat"] = true;
    service.script(loop);
    download("loop");
    ASSERT_TRUE(logged("GET \"loop\" 302 Invalid redirection"));
    EXPECT_EQ(gets("loop").size(), 6u);

    // https to http is refused.
    Json::Value down = reply(302, "");
    down["headers"]["Location"] = "http://127.0.0.1:9/disk/down";
    service.script("GET", "/disk/down", down);
    download("down");
    ASSERT_TRUE(logged("GET \"down\" 302 Invalid redirection"));
}

// A redirect that is not followed (no target, a way out of https, a loop
// past the limit) fails the download like any other reply without the file:
// three attempts, then the item keeps a server failure that a later pass
// tries again.
TEST_F(Downloads, ARefusedRedirectEndsAsAnItemError) {
    struct redirect_case {
        const char* name;
        const char* location; // null: no Location header
    };
    const redirect_case cases[] = {
        {"bare", nullptr}, {"plain", "http://127.0.0.1:9/disk/plain"}, {"circle", "/disk/circle"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto l = lock();
            remote(c.name, "never here");
        }
        Json::Value s;
        s["method"] = "GET";
        s["path"] = std::string("/disk/") + c.name;
        Json::Value hop = reply(302, "");
        if (c.location)
            hop["headers"]["Location"] = c.location;
        s["reply"] = hop;
        s["repeat"] = true;
        service.script(s);
        download(c.name);
        const std::string refused = std::string("GET \"") + c.name + "\" 302 Invalid redirection";
        for (int attempt = 1; attempt < 3; ++attempt) {
            ASSERT_TRUE(velbox::test::eventually([&] {
                bool waiting = false;
                {
                    // The task's state belongs to the core's lock.
                    auto l = lock();
                    auto t = std::dynamic_pointer_cast<download_task>(
                        task_on(task_type::download_task, c.name));
                    waiting = t && !t->running();
                }
                int seen = 0;
                for (const auto& line : log())
                    seen += line.find(refused) != std::string::npos;
                return waiting && seen == attempt;
            }));
            again();
        }
        ASSERT_TRUE(ended(c.name));
        EXPECT_TRUE(reported(c.name, {6}));
        auto l = lock();
        const trinity::node* n = index().find(util::path(c.name));
        ASSERT_NE(n, index().end());
        EXPECT_EQ(n->value.status_code(), 6u);
        EXPECT_FALSE(fs::exists(at(c.name)));
    }
}

// --- failure policy ------------------------------------------------------------

TEST_F(Downloads, MismatchesCountAgainstTheRetryLimitThenAreReported) {
    struct limit_case {
        std::uint32_t limit;
        std::vector<int> statuses; // item status after each failed download
    };
    const limit_case cases[] = {{0, {1, 1}}, {1, {6, 1, 1}}, {2, {6, 6, 1, 1}}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::string p = "bad" + std::to_string(i++);
        {
            auto l = lock();
            remote(p, "expected");
            access::retry_limit(*core) = c.limit;
        }
        Json::Value s;
        s["method"] = "GET";
        s["path"] = "/disk/" + p;
        s["reply"] = reply(200, "corrupt!");
        s["repeat"] = true;
        service.script(s);
        // The index asked for again stays away from this table's items.
        Json::Value index_busy;
        index_busy["query"] = "index&v=1";
        index_busy["reply"] = reply(400, "");
        index_busy["repeat"] = true;
        service.script(index_busy);
        look_up_as_found();
        std::vector<int> expected;
        for (int status : c.statuses) {
            SCOPED_TRACE(expected.size());
            expected.push_back(status);
            download(p);
            ASSERT_TRUE(ended(p));
            ASSERT_TRUE(reported(p, expected));
            auto l = lock();
            EXPECT_EQ(download_failures_of(p), std::min<std::size_t>(expected.size(), c.limit));
        }
        EXPECT_FALSE(fs::exists(at(p)));
        {
            auto l = lock();
            EXPECT_GE(count_of(task_type::trinity_index_task), 1u);
        }
        // Every give-up is reported once, with what came and what was expected.
        std::vector<std::map<std::string, std::string>> reports;
        const std::size_t wanted = c.statuses.size() - c.limit;
        velbox::test::eventually([&] {
            reports.clear();
            for (const auto& r : service.requests())
                if (r["path"].asString() == "/v1/disk/restore/report/hash_conflict") {
                    auto q = query_of(r);
                    if (q["path"] == "disk:/" + p)
                        reports.push_back(q);
                }
            return reports.size() >= wanted;
        });
        ASSERT_EQ(reports.size(), wanted);
        auto& r = reports[0];
        EXPECT_EQ(r["local_sha256"], util::compute_sha256("corrupt!").to_hex());
        EXPECT_EQ(r["local_md5"], util::compute_md5("corrupt!").to_hex());
        EXPECT_EQ(r["local_size"], "8");
        EXPECT_EQ(r["remote_md5"], util::compute_md5("expected").to_hex());
        EXPECT_EQ(r["remote_size"], "8");
        EXPECT_EQ(r["resource_id"], util::compute_md5("id-" + p).to_hex());
    }
}

TEST_F(Downloads, RetryPolicyTakesOnlyANonZeroNumber) {
    struct policy_case {
        const char* value; // null: key missing
        std::uint32_t limit;
    };
    // As the configuration's keys convert: "+" is allowed, "-1" wraps around.
    const policy_case cases[] = {{"2", 2},         {"0", 0},          {"x1", 0},
                                 {"-1", 4294967295u}, {"+3", 3},      {nullptr, 0},
                                 {"4294967295", 4294967295u},         {"4294967296", 0}};
    {
        // A core starts with one retry until a configuration says otherwise.
        auto l = lock();
        EXPECT_EQ(access::side(*core).download_retry_limit(), 1u);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "missing");
        velbox_config config;
        config.values["StableBuild"] = "1";
        if (c.value)
            config.values["RetryPolicy"] = c.value;
        auto l = lock();
        access::retry_limit(*core) = 7;
        access::side(*core).apply_retry_policy(&config);
        EXPECT_EQ(access::retry_limit(*core), c.limit);
    }
}

TEST_F(Downloads, A404IsRetriedThenReported) {
    look_up_as_found();
    {
        auto l = lock();
        remote("missing", "gone content");
    }
    download("missing");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(velbox::test::eventually([&] {
            auto t = task("missing");
            return t && !t->running() && gets("missing").size() == std::size_t(i + 1);
        }));
        again();
    }
    ASSERT_TRUE(ended("missing"));
    EXPECT_EQ(gets("missing").size(), 3u);
    EXPECT_TRUE(velbox::test::eventually([&] {
        for (const auto& r : service.requests())
            if (r["path"].asString() == "/v1/disk/restore/report/download_file_404")
                return true;
        return false;
    }));
}

// --- placement -----------------------------------------------------------------

TEST_F(Downloads, ALocalChangeAfterTheStartIsKept) {
    const std::string content = "server version";
    write_file("edit", "old");
    std::string key, temp;
    const util::sha256 sha = util::compute_sha256(content);
    {
        auto l = lock();
        const local_item old = indexed("edit");
        const stable_item s(old, remote_identity{});
        remote("edit", content, &old, &s);
        // A download that has received and checked its file.
        // Its start, when the activity guard lets it go again, is the placement.
        auto t = std::make_shared<download_task>(
            [this, sha](const std::string& k) {
                engine().start_task(k, task_noop_handler);
                const std::string temp = access::temp_path(*core, *task_as<download_task>(find(k)));
                core->core_strand().post(
                    [this, k, sha, temp] { access::apply(*core, k, "edit", sha, temp); });
            },
            make_task_key(tag_of(task_type::download_task), "edit"), util::path("edit"),
            content.size(), util::compute_md5(content), sha);
        key = engine().queue_task(t);
        engine().start_task(key, task_noop_handler);
        temp = access::temp_path(*core, *t);
        fs::create_directories(at(".sync/tmp"));
        std::ofstream(temp, std::ios::binary) << content;
    }
    // The user saves before it is put in place.
    write_file("edit", "user's newer text");
    access::apply(*core, key, "edit", sha, temp);
    ASSERT_TRUE(ended("edit"));
    EXPECT_EQ(read_file(at("edit")), "user's newer text");
    EXPECT_FALSE(has_line("GET \"edit\" OK"));
    // The checked file waits for a later download of the same content.
    EXPECT_TRUE(is_download_file(access::verified_path(*core, sha)));
}

TEST_F(Downloads, ALocalFileIsReplacedAsideThenRemoved) {
    write_file("up", "old");
    {
        auto l = lock();
        const local_item old = indexed("up");
        const stable_item s(old, remote_identity{});
        remote("up", "new", &old, &s);
    }
    // Its digest and its content come from the disk itself.
    service.put_file("up", "new");
    download("up");
    ASSERT_TRUE(logged("GET \"up\" OK"));
    EXPECT_EQ(read_file(at("up")), "new");
    EXPECT_TRUE(fs::is_empty(at(".sync/tmp")) ||
                std::distance(fs::directory_iterator(at(".sync/tmp")), {}) == 0);
}

TEST_F(Downloads, LinksAreWrittenThroughOnlyToTargetsOutsideTheFolder) {
    velbox::test::scratch_root outside;
    const std::string shm_dir = "/dev/shm/vb-d16-" + std::to_string(::getpid());
    fs::create_directories(shm_dir);
    struct link_case {
        const char* name;
        std::string target;
        bool written;
    };
    std::ofstream(outside.path() + "/t", std::ios::binary) << "old";
    std::ofstream(shm_dir + "/t", std::ios::binary) << "old";
    write_file("inside", "old");
    const link_case cases[] = {
        {"outside", outside.path() + "/t", true},
        // Another file system: the rename becomes a copy.
        {"other device", shm_dir + "/t", true},
        {"into the folder", at("inside"), false},
        {"dangling", outside.path() + "/none", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = "l" + std::to_string(i++);
        // A link the index knows as the file it leads to; a refused one was
        // put in place of the indexed file afterwards.
        if (c.written)
            fs::create_symlink(c.target, at(p));
        else
            write_file(p, "old");
        {
            auto l = lock();
            util::file_status st;
            util::get_file_status_within(st, util::path(at(p)), util::path(root_.path()));
            const local_item li =
                local_item_from_status(st, util::compute_md5("old"), util::compute_sha256("old"));
            const stable_item s(li, remote_identity{});
            remote(p, "via link " + p, &li, &s);
        }
        if (!c.written) {
            fs::remove(at(p));
            fs::create_symlink(c.target, at(p));
        }
        service.put_file(p, "via link " + p);
        download(p);
        ASSERT_TRUE(ended(p));
        EXPECT_TRUE(fs::is_symlink(at(p)));
        if (c.written) {
            EXPECT_EQ(read_file(c.target), "via link " + p);
            EXPECT_TRUE(logged("GET \"" + p + "\" OK"));
        } else {
            EXPECT_TRUE(logged("GET \"" + p + "\" link target refused"));
            if (fs::exists(c.target))
                EXPECT_EQ(read_file(c.target), "old");
        }
    }
    EXPECT_EQ(read_file(at("inside")), "old");
    fs::remove_all(shm_dir);
}

// --- the temporary folder and files --------------------------------------------

TEST_F(Downloads, PlantedLinksInTheTemporaryFolderAreNeverWrittenThrough) {
    velbox::test::scratch_root outside;
    // The folder itself a link: replaced by a real directory.
    fs::create_symlink(outside.path(), at(".sync/tmp"));
    {
        auto l = lock();
        remote("a", "first");
    }
    service.script("GET", "/disk/a", reply(200, "first"));
    download("a");
    ASSERT_TRUE(logged("GET \"a\" OK"));
    EXPECT_FALSE(fs::is_symlink(at(".sync/tmp")));
    EXPECT_TRUE(fs::is_directory(at(".sync/tmp")));
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // A link at the temporary file's name.
    std::ofstream(outside.path() + "/victim", std::ios::binary) << "precious";
    std::string temp;
    {
        auto l = lock();
        remote("b", "second");
        download_task probe({}, "k", util::path("b"), 6, util::compute_md5("second"),
                            util::compute_sha256("second"));
        temp = access::temp_path(*core, probe);
    }
    fs::create_symlink(outside.path() + "/victim", temp);
    service.script("GET", "/disk/b", reply(200, "second"));
    download("b");
    ASSERT_TRUE(logged("GET \"b\" OK"));
    EXPECT_EQ(read_file(at("b")), "second");
    EXPECT_EQ(read_file(outside.path() + "/victim"), "precious");
}

TEST_F(Downloads, EnsureDirectoryReplacesFilesButNeverTheRoot) {
    write_file("blocker", "x");
    auto l = lock();
    EXPECT_TRUE(access::ensure_directory(*core, at("blocker/sub/deeper")));
    EXPECT_TRUE(fs::is_directory(at("blocker/sub/deeper")));
    fs::remove_all(root_.path());
    std::ofstream(root_.path(), std::ios::binary) << "x";
    EXPECT_FALSE(access::ensure_directory(*core, at("sub")));
    EXPECT_TRUE(fs::is_regular_file(root_.path()));
    fs::remove(root_.path());
    fs::create_directory(root_.path());
}

} // namespace
} // namespace velbox::core::detail::test

// --- digest and delta ------------------------------------------------------------

namespace velbox::core::detail::test {
namespace {

// Bytes that no block of another seed repeats.
std::string noise(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// 20000 bytes (blocks of 2000) and the same with one byte changed in the
// second and in the eighth block.
const std::string old_version = noise(20000, 1);
const std::string new_version = [] {
    std::string s = old_version;
    s[3000] = static_cast<char>(~s[3000]);
    s[15000] = static_cast<char>(~s[15000]);
    return s;
}();

class DeltaDownloads : public Downloads {
protected:
    DeltaDownloads() {
        auto opened = std::make_shared<std::promise<boost::system::error_code>>();
        core_test_access::digests(*core).async_initialize(
            at(".sync"), [opened](const boost::system::error_code& ec) { opened->set_value(ec); });
        EXPECT_FALSE(opened->get_future().get());
    }
    // The local file holds `local`, indexed and synced; the server holds
    // `fresh` at the path and the index knows it as `listed`.
    void stage(const std::string& p, const std::string& local, const std::string& fresh,
               const std::string& listed) {
        write_file(p, local);
        {
            auto l = lock();
            const local_item li = indexed(p);
            const stable_item st(li, remote_identity{});
            remote(p, listed, &li, &st);
        }
        service.put_file(p, fresh);
    }
    void stage(const std::string& p) { stage(p, old_version, new_version, new_version); }
    std::string temp_of(const std::string& p, const std::string& content) {
        auto l = lock();
        download_task probe({}, "k", util::path(p), content.size(), util::compute_md5(content),
                            util::compute_sha256(content));
        return access::temp_path(*core, probe);
    }
    // A reply scripted for one exact request target of the disk.
    void script_target(const std::string& target, const Json::Value& r) {
        Json::Value s;
        s["method"] = "GET";
        s["target"] = "/disk/" + target;
        s["replies"].append(r);
        service.script(s);
    }
    std::vector<std::string> targets(const std::string& p) {
        std::vector<std::string> out;
        for (const auto& r : gets(p))
            out.push_back(r["target"].asString() + " " + velbox::test::record_header(r, "Range"));
        return out;
    }
};

TEST_F(DeltaDownloads, RangeValueAsksForEachRemotePartAlone) {
    struct range_case {
        std::vector<digest_patch::part> parts;
        const char* value;
    };
    const range_case cases[] = {
        {{{100, 0, 1}, {50, 0, 0}, {25, 0, 1}}, "bytes=0-99,150-174"},
        {{{10, 0, 1}, {10, 0, 1}}, "bytes=0-9,10-19"},
        {{{10, 0, 0}, {7, 3, 0}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        digest_patch patch;
        patch.parts = c.parts;
        EXPECT_EQ(delta_range_header(patch), c.value);
    }
}

TEST_F(DeltaDownloads, RangeLimitTakesOnlyANonZeroNumber) {
    // The limit is unsigned 32-bit: "-1" wraps to the largest value.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {nullptr, 32768}, {"0", 32768},         {"100", 100},
        {"x7", 32768},    {"", 32768},          {"-1", 4294967295u},
        {"2147483648", 2147483648u}, {"4294967296", 32768}};
    for (const auto& [value, limit] : cases) {
        velbox_config config;
        if (value)
            config.values["DeltaRangeHeaderMaxLength"] = value;
        auto l = lock();
        access::range_limit(*core) = 1;
        access::apply_range_limit(*core, &config);
        EXPECT_EQ(access::range_limit(*core), limit) << (value ? value : "absent");
    }
}

TEST_F(DeltaDownloads, AnEditedCopyIsRebuiltFromItsPartsAndTheChangedRanges) {
    stage("e");
    download("e");
    ASSERT_TRUE(logged("GET \"e\" OK"));
    EXPECT_EQ(read_file(at("e")), new_version);
    EXPECT_EQ(read_file(service.disk_path("e")), new_version);
    EXPECT_EQ(targets("e"),
              (std::vector<std::string>{"/disk/e?digest ", "/disk/e bytes=2000-3999,14000-15999"}));
    EXPECT_TRUE(logged("GET digest \"e\""));
    EXPECT_TRUE(logged("GET delta \"e\" copying unmodified parts to"));
    EXPECT_TRUE(logged("GET delta \"e\" Range header size 27 / OK"));
    EXPECT_TRUE(has_line("GET \"e\" integrity check..."));
    EXPECT_TRUE(logged("GET \"e\" integrity check OK"));
    ASSERT_TRUE(ended("e"));
    // The digest received was banked for later use.
    EXPECT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        return access::banked(*core, util::compute_sha256(new_version));
    }));
}

TEST_F(DeltaDownloads, AnUnfinishedAttemptIsCompletedInPlace) {
    stage("i");
    const std::string temp = temp_of("i", new_version);
    fs::create_directories(at(".sync/tmp"));
    std::ofstream(temp, std::ios::binary) << new_version.substr(0, 9000);
    download("i");
    ASSERT_TRUE(logged("GET \"i\" OK"));
    EXPECT_EQ(read_file(at("i")), new_version);
    EXPECT_TRUE(logged("GET delta \"i\" moving unmodified parts in"));
    auto t = targets("i");
    ASSERT_EQ(t.size(), 2u);
    // What the earlier attempt holds is not asked for again.
    EXPECT_EQ(t[1].rfind("/disk/i bytes=8000-", 0), 0u) << t[1];
}

TEST_F(DeltaDownloads, ADigestFromTheBankNeedsNoDigestRequest) {
    auto d =
        std::make_shared<digest>(digest::block_size_for(new_version.size()), new_version.size());
    {
        boost::iostreams::filtering_ostream out;
        out.push(digest_build_sink(d));
        out.write(new_version.data(), std::streamsize(new_version.size()));
    }
    {
        auto l = lock();
        access::bank(*core, d);
    }
    ASSERT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        return access::banked(*core, d->sha256);
    }));
    stage("b");
    download("b");
    ASSERT_TRUE(logged("GET \"b\" OK"));
    EXPECT_EQ(read_file(at("b")), new_version);
    EXPECT_EQ(targets("b"), (std::vector<std::string>{"/disk/b bytes=2000-3999,14000-15999"}));
}

// A task that already holds the content's digest (from an earlier start)
// but finds neither the local file nor an unfinished attempt on disk has
// nothing to build a delta from: it fetches the file whole.
TEST_F(DeltaDownloads, ADigestWithNothingOnDiskFetchesTheWholeFile) {
    auto d =
        std::make_shared<digest>(digest::block_size_for(new_version.size()), new_version.size());
    {
        boost::iostreams::filtering_ostream out;
        out.push(digest_build_sink(d));
        out.write(new_version.data(), std::streamsize(new_version.size()));
    }
    {
        auto l = lock();
        remote("n", new_version);
        sync().on_trinity_event(index().find(util::path("n")), trinity::event::download_file);
        auto t = std::dynamic_pointer_cast<download_task>(task_on(task_type::download_task, "n"));
        ASSERT_TRUE(t);
        t->set_digest(d);
    }
    service.put_file("n", new_version);
    pass();
    ASSERT_TRUE(logged("GET \"n\" OK"));
    EXPECT_EQ(read_file(at("n")), new_version);
    EXPECT_EQ(targets("n"), (std::vector<std::string>{"/disk/n "}));
    for (const auto& line : log())
        EXPECT_EQ(line.find("GET delta \"n\""), std::string::npos) << line;
}

TEST_F(DeltaDownloads, ALongRangeValueFetchesTheWholeFile) {
    {
        auto l = lock();
        access::range_limit(*core) = 27; // as long as the value: too long
    }
    stage("w");
    download("w");
    ASSERT_TRUE(logged("GET \"w\" OK"));
    EXPECT_EQ(read_file(at("w")), new_version);
    EXPECT_TRUE(logged("GET delta \"w\" Range header size 27 / limit exceeded"));
    EXPECT_EQ(targets("w"), (std::vector<std::string>{"/disk/w?digest ", "/disk/w "}));
}

TEST_F(DeltaDownloads, TheDigestGetAcceptsGzipAndRefusesWhatDoesNotFit) {
    struct digest_case {
        const char* name;
        Json::Value reply;  // scripted for the "?digest" request; null: the disk's own
        std::string listed; // what the index expects
        const char* line;   // logged after the quoted path
        bool placed;
    };
    Json::Value gzip;
    gzip["pass"] = true;
    gzip["gzip"] = true;
    Json::Value garbage = reply(200, "not a digest at all");
    std::string other = new_version;
    other[10] = static_cast<char>(~other[10]);
    const digest_case cases[] = {
        // Those not placed first, so that the last finds no local copy.
        {"another md5", Json::nullValue, other, " MD5 mismatch", false},
        {"bad body", garbage, new_version, " receive", false},
        {"gzip", gzip, new_version, " Range header size", true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = "g" + std::to_string(i++);
        stage(p, old_version, new_version, c.listed);
        if (!c.reply.isNull())
            script_target(p + "?digest", c.reply);
        download(p);
        if (c.placed) {
            ASSERT_TRUE(logged("GET \"" + p + "\" OK"));
            EXPECT_EQ(read_file(at(p)), new_version);
            EXPECT_TRUE(logged("GET delta \"" + p + "\"" + c.line));
            continue;
        }
        ASSERT_TRUE(logged("GET digest \"" + p + "\"" + c.line));
        EXPECT_EQ(read_file(at(p)), old_version);
        EXPECT_EQ(targets(p).size(), 1u);
    }
    EXPECT_TRUE(reported("g0", {6}));
    // A digest of other content than expected is not kept.
    auto l = lock();
    EXPECT_FALSE(access::banked(*core, util::compute_sha256(other)));
}

TEST_F(DeltaDownloads, AStalledDigestBodyIsGivenUpAfterThirtySeconds) {
    stage("s");
    Json::Value stall;
    stall["pass"] = true;
    // Before the head, while the clock moves on: time enough for a loaded
    // machine to move it first.
    stall["delay_ms"] = 10000;
    stall["drip"]["bytes"] = 100;
    stall["drip"]["delay_ms"] = 600000;
    script_target("s?digest", stall);
    const auto asked = clock.now();
    download("s");
    ASSERT_TRUE(velbox::test::eventually([&] { return !targets("s").empty(); }));
    clock.advance(seconds(20));
    // The head and the bytes that came moved the limit to 30 s from their
    // coming; nothing more comes.
    ASSERT_TRUE(velbox::test::eventually([&] {
        auto t = task("s");
        auto l = lock();
        return t && t->deadline().first == asked + seconds(50);
    }));
    const auto given_up = [&] {
        for (const auto& line : log())
            if (line.rfind("GET digest \"s\" receive", 0) == 0)
                return true;
        return false;
    };
    clock.advance(seconds(29));
    pass();
    EXPECT_FALSE(given_up());
    // Bytes that a loaded machine reads only now move the limit once more:
    // the body is given up when 30 s pass after whatever came last, so the
    // clock goes on to the limit that stands.
    ASSERT_TRUE(velbox::test::eventually([&] {
        if (given_up())
            return true;
        boost::posix_time::time_duration left = seconds(0);
        {
            auto t = task("s");
            auto l = lock();
            if (t && t->deadline().second && t->deadline().first > clock.now())
                left = t->deadline().first - clock.now();
        }
        if (left > seconds(0)) {
            clock.advance(left);
            pass();
        }
        return given_up();
    }));
    EXPECT_EQ(read_file(at("s")), old_version);
}

// A single range is written where its first usable Content-Range puts it
// (else at 0), and the integrity check judges the file; a body that runs past
// the file's end, a part outside the asked ranges, a whole file or a cut body
// fail the attempt. In every failure the local file stays as it was.
TEST_F(DeltaDownloads, ARangedReplyIsJudgedByTheFileItLeaves) {
    struct hostile_case {
        const char* name;
        Json::Value reply;
        const char* road; // "GET delta " or "GET ", then the quoted path
        const char* line; // null: the new version is placed
    };
    const std::string part = new_version.substr(2000, 2000);
    // Bodies of bytes go as base64: a JSON text would carry them as UTF-8.
    const auto bytes_206 = [](const std::string& body) {
        Json::Value r;
        r["status"] = 206;
        r["body_base64"] = util::base64_encode(body);
        return r;
    };
    auto single = [&](const char* content_range) {
        Json::Value r = bytes_206(part);
        if (content_range)
            r["headers"]["Content-Range"] = content_range;
        return r;
    };
    // A multipart body whose second part lies outside what was asked.
    std::string body = "--b\r\nContent-Range: bytes 2000-3999/20000\r\n\r\n" + part +
                       "\r\n--b\r\nContent-Range: bytes 5000-6999/20000\r\n\r\n" + part +
                       "\r\n--b--\r\n";
    Json::Value outside;
    outside["status"] = 206;
    outside["body_base64"] = util::base64_encode(body);
    outside["headers"]["Content-Type"] = "Multipart/Byteranges; boundary=b";
    Json::Value cut;
    cut["pass"] = true;
    cut["cut_after"] = 1500;
    // The asked range, then more than the rest of the file holds.
    Json::Value past_the_end = bytes_206(part + std::string(16001, 'x'));
    past_the_end["headers"]["Content-Range"] = "bytes 2000-3999/20000";
    past_the_end["chunked"] = true;
    // The asked range and bytes that the parts in place hold already.
    Json::Value longer = bytes_206(part + new_version.substr(4000, 3000));
    longer["headers"]["Content-Range"] = "bytes 2000-3999/20000";
    const char* const delta = "GET delta ";
    const char* const file = "GET ";
    const hostile_case cases[] = {
        {"single range past the file's end", past_the_end, delta,
         " receive error \a (\"27, File too large\")"},
        {"part outside the ranges", outside, delta, " receive"},
        {"single range elsewhere", single("bytes 5000-6999/20000"), file,
         " integrity check failed"},
        {"single range without a total", single("bytes 2000-3999/*"), file,
         " integrity check failed"},
        {"single range without Content-Range", single(nullptr), file, " integrity check failed"},
        {"whole file", reply(200, new_version), delta, " 200"},
        {"cut body", cut, delta, " receive"},
        // The announced length and total are not used: the bytes land right
        // (a version changed in the asked range alone).
        {"single range of another size", single("bytes 2000-3999/30000"), file, nullptr},
        {"single range longer than announced", longer, file, nullptr},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = "h" + std::to_string(i++);
        std::string one_change = old_version;
        one_change[3000] = new_version[3000];
        if (c.line)
            stage(p);
        else
            stage(p, old_version, one_change, one_change);
        script_target(p, c.reply);
        download(p);
        if (!c.line) {
            ASSERT_TRUE(logged("GET \"" + p + "\" OK"));
            EXPECT_EQ(read_file(at(p)), one_change);
            // So that the next row's download is not a copy of this file.
            ASSERT_TRUE(ended(p));
            fs::remove(at(p));
            continue;
        }
        ASSERT_TRUE(logged(c.road + ("\"" + p + "\"") + c.line));
        EXPECT_EQ(read_file(at(p)), old_version);
        EXPECT_FALSE(has_line("GET \"" + p + "\" OK"));
    }
}

} // namespace
} // namespace velbox::core::detail::test
