// Photostream jobs through a real core against the local test service: a
// photo source of the test's own, the skips by history, the uploads with
// their HEAD probe, resume, redirects and 409 replies, the search jobs and
// the photo statuses.
#include "tests/core/core/sync/digest_fixture.h"
#include "tests/core/core/sync/sync_fixture.h"

#include "core/core/digest/digest_services.h"
#include "core/core/facade/core_impl.h"
#include "core/core/facade/photostream.h"
#include "core/core/transfer/transfer_side.h"
#include "core/linux/posix_file.h"
#include "support/test_service.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>

namespace velbox::core::detail {
struct photostream_test_access {
    static photo_history& history(core_impl& c) { return c.history(); }
    static util::path& special_dir(core_impl& c) { return c.special_state_dir_; }
    static const util::path& root(core_impl& c) { return c.root_; }
    static local_special_table& specials(core_impl& c) { return c.special_folders_; }
    static std::unique_ptr<file_tree_hash>& tree_hash(core_impl& c) { return c.tree_hash_; }
    static bool& tree_tag_read(core_impl& c) { return c.tree_tag_read_; }
    static void set_ignore_regex(core_impl& c, const std::string& pattern) {
        c.ignore_regex_ = std::make_unique<boost::regex>(pattern);
    }
    static std::shared_ptr<util::space_monitor> space(core_impl& c) { return c.space_monitor_; }
    static void put_progress(core_impl& c, std::uint64_t sent, std::uint64_t to_send,
                             const std::string& name, boost::posix_time::ptime start,
                             const std::string& key) {
        c.on_photo_put_progress(sent, to_send, 0, name, start, key, 1);
    }
    static progress_table& upload_progress(core_impl& c) { return c.upload_progress_; }
    static boost::asio::io_service& event_io(core_impl& c) { return c.event_io_service_; }
    static const std::list<speed_window::sample>& upload_speed(core_impl& c) {
        return c.upload_speed_.samples();
    }
};
} // namespace velbox::core::detail

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;
using velbox::test::record_header;

// Photos held in memory; a photo may also name a local file.
class test_photo_source : public photo_source_thunk {
public:
    struct photo {
        std::string name, bytes, local;
    };
    explicit test_photo_source(std::vector<photo> photos) : photos_(std::move(photos)) {}
    std::string first(const std::string&) override { return photos_.empty() ? "" : "0"; }
    std::string next(const std::string&, const std::string& entry) override {
        const std::size_t n = std::stoul(entry) + 1;
        return n < photos_.size() ? std::to_string(n) : "";
    }
    std::string local_path(const std::string&, const std::string& entry) override {
        return at(entry).local;
    }
    std::string name(const std::string&, const std::string& entry) override {
        return at(entry).name;
    }
    std::uint64_t size(const std::string&, const std::string& entry) override {
        return at(entry).bytes.size();
    }
    std::uint64_t read(const std::string&, const std::string& entry, char* buffer,
                       std::uint64_t length, std::uint64_t offset) override {
        const std::string& b = at(entry).bytes;
        if (offset >= b.size())
            return 0;
        const std::uint64_t n = std::min<std::uint64_t>(length, b.size() - offset);
        std::memcpy(buffer, b.data() + offset, n);
        return n;
    }

private:
    const photo& at(const std::string& entry) const { return photos_.at(std::stoul(entry)); }
    std::vector<photo> photos_;
};

// No photos; its listing runs a hook on the thread that lists.
class hooked_empty_source : public test_photo_source {
public:
    explicit hooked_empty_source(std::function<void()> hook)
        : test_photo_source({}), hook_(std::move(hook)) {}
    std::string first(const std::string&) override {
        hook_();
        return "";
    }

private:
    std::function<void()> hook_;
};

// Holds back the file service's reads of the files with the given names
// until released. A read waits at most a few minutes, so that a test that
// goes wrong still ends; the gate opens when it goes.
class read_gate {
public:
    explicit read_gate(std::set<std::string> names) : names_(std::move(names)) {
        pos::set_io_observer([this](char op, const std::string& path, std::uint64_t, std::size_t) {
            if (op == 'r' && names_.count(std::filesystem::path(path).filename().string()))
                hold();
        });
    }
    ~read_gate() {
        release();
        pos::set_io_observer({});
    }
    read_gate(const read_gate&) = delete;
    read_gate& operator=(const read_gate&) = delete;
    void release() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // Reads held back so far.
    int held() {
        std::lock_guard<std::mutex> l(mutex_);
        return held_;
    }

private:
    void hold() {
        std::unique_lock<std::mutex> l(mutex_);
        if (open_)
            return;
        ++held_;
        opened_.wait_for(l, std::chrono::minutes(3), [this] { return open_; });
    }
    const std::set<std::string> names_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int held_ = 0;
};

// What a handler was completed with.
struct completion {
    std::mutex mutex;
    int calls = 0;
    int result = -1;
    std::list<std::string> names;
    std::uint64_t count = 0;
};

class Photostream : public digest_fixture {
protected:
    // Moves the clock on only while a task waits for its retry, never while
    // a request is out: a request slower than a few of these steps (a
    // sanitized build under load) would otherwise meet its task's time limit.
    void step_parked_retries() {
        bool parked = false;
        {
            auto l = lock();
            for (const auto& t : core->registry())
                parked = parked || (!t->running() && t->has_timer());
        }
        if (parked)
            clock.advance(boost::posix_time::seconds(5));
    }
    Photostream() {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        core->set_core_settings(s);
        make_dir(".sync");
        {
            auto l = lock();
            core_test_access::token(*core) = service.account().token;
            core_test_access::disk_url(*core) = service.url("storage");
            sync_test_access::remote_ready(*core) = true;
            sync().sync_mode_ = 3;
            // The special folders of this root have been read.
            photostream_test_access::special_dir(*core) = util::path(
                photostream_test_access::root(*core).string(), util::path::normalized);
        }
        open_bank();
        quota(1u << 30);
        std::filesystem::create_directories(service.disk_path("Photostream"));
    }
    ~Photostream() override {
        if (HasFailure()) {
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
            for (const auto& l : log())
                std::cerr << "log: " << l << "\n";
        }
    }
    // Queues a job over the photos; the record fills when it completes.
    int queue(std::vector<test_photo_source::photo> photos, int mode,
              const std::shared_ptr<completion>& done, const std::string& root = "camera") {
        return queue_source(std::make_shared<test_photo_source>(std::move(photos)), mode, done,
                            root);
    }
    int queue_source(std::shared_ptr<photo_source_thunk> source, int mode,
                     const std::shared_ptr<completion>& done, const std::string& root) {
        auto handler = std::make_shared<photo_upload_handler>(
            [done](int result) {
                std::lock_guard<std::mutex> l(done->mutex);
                ++done->calls;
                done->result = result;
            },
            [done](int result, const std::list<std::string>& names, std::uint64_t count) {
                std::lock_guard<std::mutex> l(done->mutex);
                ++done->calls;
                done->result = result;
                done->names = names;
                done->count = count;
            },
            std::move(source), mode);
        const int id = core->queue_photo_job(handler, root);
        auto l = lock();
        engine().post_schedule();
        return id;
    }
    bool completed(const std::shared_ptr<completion>& done) {
        return velbox::test::eventually([&] {
            std::lock_guard<std::mutex> l(done->mutex);
            return done->calls > 0;
        });
    }
    // The same while parked retries are let run.
    bool completed_after_retries(const std::shared_ptr<completion>& done) {
        return velbox::test::eventually([&] {
            step_parked_retries();
            std::lock_guard<std::mutex> l(done->mutex);
            return done->calls > 0;
        });
    }
    // The job has ended: its lock on the history is back and no status is left.
    bool ended(int id) {
        return velbox::test::eventually([&] {
            auto l = lock();
            return core_test_access::base(*core).is_job_finished(id) &&
                   core->current_status() < 5;
        });
    }
    std::vector<Json::Value> requests_of(const std::string& method) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == method)
                out.push_back(r);
        return out;
    }
    void script(const std::string& method, const std::string& path, const std::string& reply) {
        service.script(method, path, parse_json(reply));
    }
    std::string marker(const std::string& content) {
        auto l = lock();
        return static_cast<transfer_side&>(*core).upload_temp_path(util::compute_sha256(content));
    }
    void make_marker(const std::string& content) {
        ::mkdir(at(".sync/tmp").c_str(), 0700);
        std::ofstream(marker(content)).flush();
    }
    static bool exists(const std::string& file) { return std::filesystem::exists(file); }
    bool logged(const std::string& text) {
        return velbox::test::eventually([&] { return velbox::test::has_line(log(), text); });
    }
    static std::string bytes_of(std::size_t n, int seed) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7 + i / 251) & 0xff);
        return s;
    }
    // Copies go into the local folder of this special-folder URL.
    void photostream_folder(const std::string& url) {
        auto l = lock();
        local_special_url u;
        u.type_ = 2;
        u.url_ = url;
        photostream_test_access::specials(*core) = {u};
    }
    // The core's own walk of the sync folder, which it then holds as its
    // tree hash.
    file_tree_hash walk_tree() {
        {
            auto l = lock();
            photostream_test_access::tree_tag_read(*core) = true;
            core->update_activity_tree_hash(true);
        }
        EXPECT_TRUE(velbox::test::eventually([&] {
            auto l = lock();
            return !core->async_pending("activity-create-tree-hash");
        }));
        return held_tree_hash();
    }
    file_tree_hash held_tree_hash() {
        auto l = lock();
        const auto& h = photostream_test_access::tree_hash(*core);
        return h ? *h : file_tree_hash();
    }
    // The server gets the photostream folder's "photostream" URL for the name.
    std::string disk(const std::string& name) { return service.disk_file("Photostream/" + name); }

    // A plain-HTTP origin beside the two of TLS, for redirects that would
    // leave TLS.
    velbox::test::test_service service{velbox::test::test_service_options{
        {{"storage"}, {"rest"}, {"plain", {}, true}}}};
};

TEST_F(Photostream, AnUploadJobSendsNewPhotosAndTheHistoryRemembersThem) {
    const std::string a = bytes_of(70000, 1), b = bytes_of(300, 2);
    auto done = std::make_shared<completion>();
    // Names that could leave the photo folders are not listed, nor empty photos.
    const int id = queue({{"a.jpg", a, ""},
                          {"b b#.jpg", b, ""},
                          {"", "x", ""},
                          {"empty", "", ""},
                          {"../up.jpg", "y", ""},
                          {"..", "z", ""},
                          {std::string("nul\0.jpg", 8), "w", ""}},
                         1, done);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    EXPECT_EQ(done->count, 2u);
    auto names = done->names;
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{"a.jpg", "b b#.jpg"}));
    EXPECT_EQ(disk("a.jpg"), a);
    EXPECT_EQ(disk("b b#.jpg"), b);
    const auto puts = requests_of("PUT");
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& p : puts) {
        EXPECT_EQ(record_header(p, "Expect"), "100-continue");
        EXPECT_EQ(record_header(p, "Content-Range"), "");
        EXPECT_NE(record_header(p, "Authorization"), "");
    }
    const auto& small = puts[0]["path"].asString() == "/photostream/a.jpg" ? puts[1] : puts[0];
    EXPECT_EQ(small["path"].asString(), "/photostream/b b#.jpg");
    EXPECT_EQ(record_header(small, "Sha256"), util::compute_sha256(b).to_hex());
    EXPECT_EQ(record_header(small, "ETag"), util::compute_md5(b).to_hex());
    EXPECT_EQ(record_header(small, "Size"), "300");
    EXPECT_TRUE(logged("Core PHOTO SEARCH"));
    EXPECT_TRUE(logged("Core PHOTO UPLOAD"));
    EXPECT_FALSE(exists(marker(a)));
    // Met again, the photos are skipped by name and size before any read.
    auto again = std::make_shared<completion>();
    const int second = queue({{"a.jpg", a, ""}, {"b b#.jpg", b, ""}}, 1, again);
    ASSERT_TRUE(completed(again));
    EXPECT_TRUE(ended(second));
    EXPECT_EQ(again->result, 0);
    EXPECT_EQ(again->count, 2u);
    EXPECT_TRUE(again->names.empty());
    EXPECT_TRUE(logged("PHOTOSTREAM \"a.jpg\" skipped by history name & size in job #" +
                         std::to_string(second)));
    EXPECT_EQ(requests_of("PUT").size(), 2u);
    // Under another name, the same content is skipped by its digest.
    auto renamed = std::make_shared<completion>();
    const int third = queue({{"copy.jpg", b, ""}}, 1, renamed, "other");
    ASSERT_TRUE(completed(renamed));
    EXPECT_TRUE(ended(third));
    EXPECT_TRUE(logged("PHOTOSTREAM \"copy.jpg\" skipped by history in job #" +
                         std::to_string(third)));
    EXPECT_EQ(requests_of("PUT").size(), 2u);
}

TEST_F(Photostream, AHistoryThatDoesNotOpenLeavesTheJobDeferred) {
    // Without its ".sync" folder the history cannot load.
    std::filesystem::remove_all(at(".sync"));
    const std::string content = bytes_of(500, 24);
    auto done = std::make_shared<completion>();
    const int id = queue({{"h.jpg", content, ""}}, 1, done);
    ASSERT_TRUE(logged("HISTORY initialization failed"));
    // The failed open's completion comes through the core strand: once a
    // later handler there has run, so has it.
    std::promise<void> passed;
    core->core_strand().post([&passed] { passed.set_value(); });
    ASSERT_EQ(passed.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    {
        std::lock_guard<std::mutex> l(done->mutex);
        EXPECT_EQ(done->calls, 0);
    }
    {
        auto l = lock();
        EXPECT_FALSE(core_test_access::base(*core).is_job_finished(id));
    }
    EXPECT_TRUE(requests_of("PUT").empty());
    // Resumed once the history can load, the job runs to its end.
    make_dir(".sync");
    {
        auto l = lock();
        core_test_access::base(*core).resume_cancelled_jobs();
    }
    ASSERT_TRUE(completed(done));
    EXPECT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    EXPECT_EQ(disk("h.jpg"), content);
}

// The completion reaches its handler on the event thread while another
// thread holds the core mutex.
TEST_F(Photostream, TheCompletionIsDeliveredWhileTheCoreMutexIsHeld) {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    auto& events = photostream_test_access::event_io(*core);
    // The listing runs on the event thread: what it posts there runs after
    // it and before the completion, which comes later.
    auto source = std::make_shared<hooked_empty_source>([&events, gate] {
        events.post([gate] { gate.wait_for(std::chrono::minutes(3)); });
    });
    auto done = std::make_shared<completion>();
    const int id = queue_source(source, 1, done, "held");
    // Posted before this line, under the mutex the line is written with.
    ASSERT_TRUE(logged("Ending PHOTOSTREAM job #" + std::to_string(id)));
    {
        auto l = lock();
        go.set_value();
        EXPECT_TRUE(completed(done));
    }
    EXPECT_TRUE(logged("PHOTOSTREAM job completed / OK"));
    EXPECT_EQ(done->result, 0);
}

// Between the search stage and the upload stage the core shows no other
// status: the upload counts before the search entry goes.
TEST_F(Photostream, TheStatusPassesFromSearchToUploadDirectly) {
    auto done = std::make_shared<completion>();
    const int id = queue({{"o.jpg", bytes_of(1500, 28), ""}}, 1, done);
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    // The log's lines are in its file up to this one.
    ASSERT_TRUE(logged("PHOTOSTREAM job completed / OK / 1 / 1"));
    const auto lines = log();
    const auto search = std::find(lines.begin(), lines.end(), "Core PHOTO SEARCH");
    ASSERT_NE(search, lines.end());
    const auto upload = std::find(search, lines.end(), "Core PHOTO UPLOAD");
    ASSERT_NE(upload, lines.end());
    for (auto it = std::next(search); it != upload; ++it)
        EXPECT_NE(it->rfind("Core ", 0), 0u) << *it;
}

TEST_F(Photostream, SearchJobsReportNewOrNoNew) {
    const std::string a = bytes_of(1000, 3);
    auto first = std::make_shared<completion>();
    const int id = queue({{"s.jpg", a, ""}}, 0, first);
    ASSERT_TRUE(completed(first));
    EXPECT_TRUE(ended(id));
    EXPECT_EQ(first->result, 5);
    EXPECT_TRUE(logged("PHOTOSTREAM search job completed / new"));
    EXPECT_TRUE(requests_of("PUT").empty());
    // Nothing in the source: OK.
    auto none = std::make_shared<completion>();
    const int empty = queue({}, 0, none, "nothing");
    ASSERT_TRUE(completed(none));
    EXPECT_TRUE(ended(empty));
    EXPECT_EQ(none->result, 0);
    // Uploaded once, the photo is no longer new.
    auto upload = std::make_shared<completion>();
    queue({{"s.jpg", a, ""}}, 1, upload, "up");
    ASSERT_TRUE(completed(upload));
    auto later = std::make_shared<completion>();
    queue({{"s.jpg", a, ""}}, 0, later, "again");
    ASSERT_TRUE(completed(later));
    EXPECT_EQ(later->result, 6);
}

TEST_F(Photostream, ASecondJobForTheSameRootIsRefusedWhileTheFirstRuns) {
    // The first job's PUT hangs, so that the job is still there.
    script("PUT", "/photostream/slow.jpg", R"({"status": 201, "delay_ms": 3000})");
    auto done = std::make_shared<completion>();
    const int id = queue({{"slow.jpg", bytes_of(100, 4), ""}}, 1, done);
    ASSERT_GT(id, 0);
    auto other = std::make_shared<completion>();
    EXPECT_EQ(queue({{"slow.jpg", bytes_of(100, 4), ""}}, 1, other), 0);
    EXPECT_TRUE(logged("PHOTOSTREAM job #" + std::to_string(id) +
                         " for \"camera\" already queued"));
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    auto after = std::make_shared<completion>();
    EXPECT_GT(queue({}, 1, after), 0);
    EXPECT_TRUE(completed(after));
}

TEST_F(Photostream, TheHeadProbeDecidesWhereThePutStarts) {
    struct row {
        const char* head;  // the scripted HEAD reply
        const char* line;  // the log line after the name, nullptr none
        const char* range; // the PUT's Content-Range, "" none, nullptr no PUT
        const char* length;
    };
    const std::vector<row> rows = {
        {R"({"status": 200, "headers": {"Content-Length": "1000"}})", " HEAD 200 / 1000 bytes found",
         "bytes 1000-4999/5000", "4000"},
        {R"({"status": 200, "headers": {"Content-Length": "+1000"}})", " HEAD 200 / 1000 bytes found",
         "bytes 1000-4999/5000", "4000"},
        {R"({"status": 200, "headers": {"Content-Length": "00000000000000002000"}})",
         " HEAD 200 / 2000 bytes found", "bytes 2000-4999/5000", "3000"},
        // Not numbers of 64 bits: the PUT starts at 0.
        {R"({"status": 200, "headers": {"Content-Length": "-1000"}})", nullptr, "", "5000"},
        {R"({"status": 200, "headers": {"Content-Length": "18446744073709551616"}})", nullptr, "",
         "5000"},
        {R"({"status": 404})", " HEAD 404 - Not found", "", "5000"},
        {R"({"status": 201})", " HEAD 201 Hardlink OK", nullptr, nullptr},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.head);
        service.reset();
        std::filesystem::create_directories(service.disk_path("Photostream"));
        const std::string name = "h" + std::to_string(n) + ".jpg";
        const std::string content = bytes_of(5000, 50 + n++);
        make_marker(content);
        script("HEAD", "/photostream/" + name, r.head);
        script("PUT", "/photostream/" + name, R"({"status": 201})");
        auto done = std::make_shared<completion>();
        // Each row its own root, so that the history's name-and-size skip
        // does not meet the photo of the row before.
        const int id = queue({{name, content, ""}}, 1, done, name);
        ASSERT_TRUE(completed(done));
        ASSERT_TRUE(ended(id));
        EXPECT_EQ(done->result, 0);
        if (r.line)
            EXPECT_TRUE(logged("PHOTOSTREAM \"" + name + "\"" + r.line));
        else
            EXPECT_FALSE(velbox::test::has_line(log(), "PHOTOSTREAM \"" + name +
                                                           "\" HEAD 200 Uploader stuck"));
        const auto puts = requests_of("PUT");
        if (!r.range) {
            EXPECT_TRUE(puts.empty());
        } else {
            ASSERT_EQ(puts.size(), 1u);
            EXPECT_EQ(record_header(puts[0], "Content-Range"), r.range);
            EXPECT_EQ(record_header(puts[0], "Content-Length"), r.length);
        }
        EXPECT_EQ(done->names, std::list<std::string>{name});
        EXPECT_FALSE(exists(marker(content)));
        auto l = lock();
        EXPECT_TRUE(photostream_test_access::history(*core).contains_sha256(
            util::compute_sha256(content)));
    }
}

TEST_F(Photostream, RedirectsAreFollowedWithCredentialsOnlyAtTheDiskOrigin) {
    const std::string content = bytes_of(2000, 6);
    // The first PUT goes elsewhere: to the other origin, which sees no
    // credentials, and then back home.
    Json::Value away = parse_json(R"({"status": 302, "before_body": true})");
    away["headers"]["Location"] = service.url("rest") + "/elsewhere/r.jpg";
    service.script("PUT", "/photostream/r.jpg", away);
    Json::Value there;
    there["method"] = "PUT";
    there["path"] = "/elsewhere/r.jpg";
    there["origin"] = "rest";
    there["reply"] = parse_json(R"({"status": 303, "before_body": true})");
    there["reply"]["headers"]["Location"] = service.url("storage") + "/photostream/r2.jpg";
    service.script(there);
    script("PUT", "/photostream/r2.jpg", R"({"status": 201})");
    auto done = std::make_shared<completion>();
    const int id = queue({{"r.jpg", content, ""}}, 1, done);
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    EXPECT_EQ(done->names, std::list<std::string>{"r.jpg"});
    EXPECT_TRUE(logged("PHOTOSTREAM \"r.jpg\" PUT 302 Redirected to \"" +
                         service.url("rest") + "/elsewhere/r.jpg\""));
    bool seen = false;
    for (const auto& r : requests_of("PUT"))
        if (r["path"].asString() == "/elsewhere/r.jpg") {
            seen = true;
            EXPECT_EQ(record_header(r, "Authorization"), "");
            EXPECT_EQ(record_header(r, "Cookie"), "");
            EXPECT_EQ(record_header(r, "Sha256"), util::compute_sha256(content).to_hex());
        }
    EXPECT_TRUE(seen);

    // A chain that never ends stops at the sixth hop; the retries count
    // and at their limit the photo is given up.
    Json::Value loop;
    loop["method"] = "PUT";
    loop["path"] = "/photostream/loop.jpg";
    loop["reply"] = parse_json(R"({"status": 302, "before_body": true})");
    loop["reply"]["headers"]["Location"] = "/photostream/loop.jpg";
    loop["repeat"] = true;
    service.script(loop);
    service.clear_requests();
    auto looping = std::make_shared<completion>();
    const int second = queue({{"loop.jpg", bytes_of(100, 7), ""}}, 1, looping, "loop");
    ASSERT_TRUE(logged("PHOTOSTREAM \"loop.jpg\" PUT 302 Invalid redirection"));
    EXPECT_EQ(requests_of("PUT").size(), 6u);
    for (int i = 0; i < 5; ++i)
        clock.advance(boost::posix_time::seconds(5));
    ASSERT_TRUE(velbox::test::eventually([&] {
        clock.advance(boost::posix_time::seconds(5));
        std::lock_guard<std::mutex> l(looping->mutex);
        return looping->calls > 0;
    }));
    EXPECT_TRUE(ended(second));
    EXPECT_TRUE(looping->names.empty());
}

TEST_F(Photostream, ARedirectFromTlsToPlainHttpIsNotFollowed) {
    // Every attempt is sent on towards plain HTTP; none may go there, and at
    // the limit of retries the photo is given up.
    Json::Value down;
    down["method"] = "PUT";
    down["path"] = "/photostream/down.jpg";
    down["reply"] = parse_json(R"({"status": 302, "before_body": true})");
    down["reply"]["headers"]["Location"] = service.url("plain") + "/photostream/down.jpg";
    down["repeat"] = true;
    service.script(down);
    auto done = std::make_shared<completion>();
    const int id = queue({{"down.jpg", bytes_of(1500, 13), ""}}, 1, done);
    ASSERT_TRUE(logged("PHOTOSTREAM \"down.jpg\" PUT 302 Invalid redirection"));
    ASSERT_TRUE(completed_after_retries(done));
    EXPECT_TRUE(ended(id));
    EXPECT_TRUE(done->names.empty());
    for (const auto& line : log())
        EXPECT_EQ(line.find("Redirected"), std::string::npos) << line;
    EXPECT_FALSE(requests_of("PUT").empty());
    for (const auto& r : service.requests())
        EXPECT_NE(r["origin"].asString(), "plain") << velbox::test::write_json(r);
    EXPECT_TRUE(std::filesystem::is_empty(service.disk_path("Photostream")));
    auto l = lock();
    EXPECT_FALSE(photostream_test_access::history(*core).contains_sha256(
        util::compute_sha256(bytes_of(1500, 13))));
}

TEST_F(Photostream, AConflictIsJudgedByItsBody) {
    const std::string content = bytes_of(800, 8);
    // "file already exists": done, but the photo is not recorded.
    script("PUT", "/photostream/c.jpg", R"({"status": 409, "body": "file already exists"})");
    auto done = std::make_shared<completion>();
    const int id = queue({{"c.jpg", content, ""}}, 1, done);
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    EXPECT_TRUE(done->names.empty());
    EXPECT_TRUE(logged("PHOTOSTREAM \"c.jpg\"PUT 409 response body \"file already exists\""));
    {
        auto l = lock();
        EXPECT_FALSE(photostream_test_access::history(*core).contains_sha256(
            util::compute_sha256(content)));
    }
    // Another body is retried; the next attempt lands.
    script("PUT", "/photostream/d.jpg", R"({"status": 409, "body": "busy"})");
    auto retried = std::make_shared<completion>();
    const int second = queue({{"d.jpg", bytes_of(900, 9), ""}}, 1, retried, "d");
    ASSERT_TRUE(logged("PHOTOSTREAM \"d.jpg\"PUT 409 response body \"busy\""));
    ASSERT_TRUE(completed_after_retries(retried));
    EXPECT_TRUE(ended(second));
    EXPECT_EQ(retried->names, std::list<std::string>{"d.jpg"});
    EXPECT_EQ(disk("d.jpg"), bytes_of(900, 9));

    // A 409 body beyond the read bound fails the read: logged as a failed
    // read, not as a body, retried, and the next attempt lands.
    const std::string e = bytes_of(700, 13);
    script("PUT", "/photostream/e.jpg",
           R"({"status": 409, "body": ")" + std::string(5000, 'x') + R"("})");
    auto cut = std::make_shared<completion>();
    const int third = queue({{"e.jpg", e, ""}}, 1, cut, "e");
    ASSERT_TRUE(completed_after_retries(cut));
    EXPECT_TRUE(ended(third));
    EXPECT_EQ(cut->names, std::list<std::string>{"e.jpg"});
    EXPECT_EQ(disk("e.jpg"), e);
    ASSERT_TRUE(logged("PHOTOSTREAM job completed / OK / 1 / 1"));
    const auto lines = log();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("PHOTOSTREAM \"e.jpg\" PUT response body error \a", 0) == 0;
    }));
    for (const auto& l : lines)
        EXPECT_EQ(l.find("\"e.jpg\"PUT 409 response body"), std::string::npos) << l;
}

TEST_F(Photostream, ProgressCountsTheUploadsOfTheTopStatus) {
    struct sample {
        int status = -1;
        std::uint64_t done = 99, total = 99;
        bool operator==(const sample& o) const {
            return status == o.status && done == o.done && total == o.total;
        }
    };
    auto progress = [&] {
        sample s;
        core->photo_progress(&s.status, &s.done, &s.total);
        return s;
    };
    // One photo lands, the other waits for its retry on the test clock: the
    // job stays in its upload stage with one of two uploads done.
    script("PUT", "/photostream/late.jpg", R"({"status": 409, "body": "busy"})");
    auto done = std::make_shared<completion>();
    const int id =
        queue({{"early.jpg", bytes_of(1200, 14), ""}, {"late.jpg", bytes_of(1300, 15), ""}}, 1, done);
    ASSERT_TRUE(logged("PHOTOSTREAM \"late.jpg\"PUT 409 response body \"busy\""));
    sample seen;
    EXPECT_TRUE(velbox::test::eventually([&] { return (seen = progress()) == sample{7, 1, 2}; }))
        << seen.status << " " << seen.done << "/" << seen.total;
    EXPECT_EQ(disk("early.jpg"), bytes_of(1200, 14));
    {
        std::lock_guard<std::mutex> l(done->mutex);
        EXPECT_EQ(done->calls, 0);
    }
    ASSERT_TRUE(completed_after_retries(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->count, 2u);
    // With no job left the core reports its engine state and no counts.
    seen = progress();
    EXPECT_LT(seen.status, 5);
    EXPECT_EQ(seen.done, 0u);
    EXPECT_EQ(seen.total, 0u);
}

TEST_F(Photostream, EachUploadSpeedSampleLastsFromTheTasksSampleBefore) {
    using boost::posix_time::seconds;
    auto t = std::make_shared<photo_upload_task>([](const std::string&) {}, "u", 600);
    t->second_text = "p.jpg";
    {
        auto l = lock();
        t->progress_entry_ = std::make_unique<progress_entry>(
            photostream_test_access::upload_progress(*core), 0, 600);
        engine().queue_task(t);
    }
    // Reports a second apart: each advance took one second, however long
    // ago the PUT started.
    const auto start = clock.now();
    for (std::uint64_t sent : {200, 400, 600}) {
        clock.advance(seconds(1));
        photostream_test_access::put_progress(*core, sent, 600, "p.jpg", start, "u");
    }
    auto l = lock();
    const auto& samples = photostream_test_access::upload_speed(*core);
    ASSERT_EQ(samples.size(), 3u);
    for (const auto& s : samples) {
        EXPECT_EQ(s.bytes, 200u);
        EXPECT_EQ(s.length, seconds(1));
    }
    EXPECT_EQ(t->progress_entry_->elapsed(), seconds(3));
}

TEST_F(Photostream, ProgressSumsTheSearchAndCopyStagesWhilePhotosAreRead) {
    // Every job's index tasks run side by side.
    core->set_processor_count(8);
    velbox::test::scratch_root photos;
    auto file = [&](const std::string& name, const std::string& bytes) {
        const std::string path = photos.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    const std::string one = bytes_of(5000, 30), two = bytes_of(6000, 31), three = bytes_of(7000, 32);
    const std::string one_file = file("one.jpg", one), two_file = file("two.jpg", two),
                      three_file = file("three.jpg", three);
    // The photos in files stay at their first read until the gate opens.
    read_gate gate({"one.jpg", "two.jpg", "three.jpg"});
    auto progress = [&] {
        std::array<std::uint64_t, 3> s{99, 99, 99};
        int status = -1;
        core->photo_progress(&status, &s[1], &s[2]);
        s[0] = static_cast<std::uint64_t>(status);
        return s;
    };
    using sample = std::array<std::uint64_t, 3>;
    sample seen{};
    // An upload job without a photostream folder and a search job: both
    // are at the search stage, which counts the photos of both.
    auto uploaded = std::make_shared<completion>(), searched = std::make_shared<completion>();
    const int upload = queue({{"one.jpg", "", one_file}}, 1, uploaded, "upload");
    const int search = queue({{"two.jpg", "", two_file}}, 0, searched, "search");
    ASSERT_GT(upload, 0);
    ASSERT_GT(search, 0);
    EXPECT_TRUE(velbox::test::eventually([&] { return gate.held() > 0; }));
    EXPECT_TRUE(velbox::test::eventually([&] { return (seen = progress()) == sample{5, 0, 2}; }))
        << seen[0] << " " << seen[1] << "/" << seen[2];
    // A copying job lands one photo and reads the other: the copy stage is
    // the top one, and only its counts are reported.
    photostream_folder("Photostream");
    make_dir("Photostream");
    const std::string small = bytes_of(900, 33);
    auto copied = std::make_shared<completion>();
    const int copy = queue({{"small.jpg", small, ""}, {"three.jpg", "", three_file}}, 1, copied,
                           "copy");
    ASSERT_GT(copy, 0);
    EXPECT_TRUE(velbox::test::eventually([&] { return (seen = progress()) == sample{6, 1, 2}; }))
        << seen[0] << " " << seen[1] << "/" << seen[2];
    EXPECT_EQ(velbox::test::read_file(at("Photostream/small.jpg")), small);
    for (const auto& done : {uploaded, searched, copied}) {
        std::lock_guard<std::mutex> l(done->mutex);
        EXPECT_EQ(done->calls, 0);
    }
    gate.release();
    ASSERT_TRUE(completed(uploaded));
    ASSERT_TRUE(completed(searched));
    ASSERT_TRUE(completed(copied));
    for (int id : {upload, search, copy})
        EXPECT_TRUE(ended(id)) << id;
    EXPECT_EQ(uploaded->names, std::list<std::string>{"one.jpg"});
    EXPECT_EQ(disk("one.jpg"), one);
    EXPECT_EQ(searched->result, 5);
    auto names = copied->names;
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{"small.jpg", "three.jpg"}));
    EXPECT_EQ(velbox::test::read_file(at("Photostream/three.jpg")), three);
    seen = progress();
    EXPECT_LT(seen[0], 5u);
    EXPECT_EQ(seen[1], 0u);
    EXPECT_EQ(seen[2], 0u);
}

TEST_F(Photostream, AStuckUploaderIsAskedAgainWithoutLimitAndALocalFileIsTheBody) {
    const std::string content = bytes_of(3000, 10);
    const std::string file = at("outside.jpg");
    std::ofstream(file, std::ios::binary) << content;
    make_marker(content);
    Json::Value stuck;
    stuck["method"] = "HEAD";
    stuck["path"] = "/photostream/u.jpg";
    stuck["replies"] = parse_json(R"([{"status": 200, "headers": {"Content-Length": "3000"}},
                                     {"status": 200, "headers": {"Content-Length": "3000"}},
                                     {"status": 404}])");
    service.script(stuck);
    auto done = std::make_shared<completion>();
    const int id = queue({{"u.jpg", "", file}}, 1, done);
    ASSERT_TRUE(logged("PHOTOSTREAM \"u.jpg\" HEAD 200 Uploader stuck"));
    ASSERT_TRUE(completed_after_retries(done));
    EXPECT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    EXPECT_EQ(disk("u.jpg"), content);
    EXPECT_EQ(requests_of("HEAD").size(), 3u);

    // A server stuck for more rounds than a task's attempts: these retries
    // do not count, and the photo lands once the server lets go.
    const std::string other = bytes_of(3000, 12);
    make_marker(other);
    Json::Value longer;
    longer["method"] = "HEAD";
    longer["path"] = "/photostream/v.jpg";
    Json::Value replies(Json::arrayValue);
    for (int i = 0; i < 7; ++i)
        replies.append(parse_json(R"({"status": 200, "headers": {"Content-Length": "3000"}})"));
    replies.append(parse_json(R"({"status": 404})"));
    longer["replies"] = replies;
    service.script(longer);
    service.clear_requests();
    auto landed = std::make_shared<completion>();
    const int second = queue({{"v.jpg", other, ""}}, 1, landed, "v");
    ASSERT_TRUE(completed_after_retries(landed));
    EXPECT_TRUE(ended(second));
    EXPECT_EQ(landed->result, 0);
    EXPECT_EQ(landed->names, std::list<std::string>{"v.jpg"});
    EXPECT_EQ(requests_of("HEAD").size(), 8u);
    EXPECT_EQ(disk("v.jpg"), other);
}

TEST_F(Photostream, WithAUsablePhotostreamFolderPhotosAreCopiedIntoIt) {
    {
        auto l = lock();
        local_special_url u;
        u.type_ = 2;
        u.url_ = "Photostream";
        photostream_test_access::specials(*core) = {u};
    }
    make_dir("Photostream");
    write_file("Photostream/p.jpg", "another photo");
    const std::string content = bytes_of(20000, 11);
    auto done = std::make_shared<completion>();
    const int id = queue({{"p.jpg", content, ""}}, 1, done);
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    // The name in the folder was taken: the copy takes the next number.
    EXPECT_EQ(done->names, std::list<std::string>{"p (2).jpg"});
    EXPECT_EQ(done->count, 1u);
    EXPECT_EQ(velbox::test::read_file(at("Photostream/p (2).jpg")), content);
    EXPECT_EQ(velbox::test::read_file(at("Photostream/p.jpg")), "another photo");
    EXPECT_TRUE(logged("PHOTOSTREAM \"p.jpg\" moved to \"Photostream/p (2).jpg\" in job #" +
                       std::to_string(id)));
    EXPECT_TRUE(logged("Core PHOTO COPY"));
    EXPECT_FALSE(exists(at(".sync/photostream/p.jpg")));
    EXPECT_TRUE(requests_of("PUT").empty());
    auto l = lock();
    EXPECT_TRUE(photostream_test_access::history(*core).contains_name_size("p.jpg", 20000));
}

// A folder, or a file of another size, at a photo's temporary name: the
// copy takes the next numbered name, and what stood there stays.
TEST_F(Photostream, AnythingElseAtTheTemporaryNameMakesTheCopyTakeTheNextNumber) {
    photostream_folder("Photostream");
    make_dir("Photostream");
    make_dir(".sync/photostream");
    make_dir(".sync/photostream/d.jpg");
    write_file(".sync/photostream/f.jpg", "short");
    const std::string d = bytes_of(3000, 25), f = bytes_of(3100, 26);
    auto done = std::make_shared<completion>();
    const int id = queue({{"d.jpg", d, ""}, {"f.jpg", f, ""}}, 1, done);
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    auto names = done->names;
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{"d (2).jpg", "f (2).jpg"}));
    EXPECT_EQ(velbox::test::read_file(at("Photostream/d (2).jpg")), d);
    EXPECT_EQ(velbox::test::read_file(at("Photostream/f (2).jpg")), f);
    EXPECT_TRUE(std::filesystem::is_directory(at(".sync/photostream/d.jpg")));
    EXPECT_EQ(velbox::test::read_file(at(".sync/photostream/f.jpg")), "short");
}

// A temporary folder that cannot be looked into fails every name in it
// alike: the copy is tried once, fails, and the job ends.
TEST_F(Photostream, ATemporaryFolderThatCannotBeSearchedFailsTheCopyAndTheJobEnds) {
    photostream_folder("Photostream");
    make_dir("Photostream");
    std::filesystem::create_symlink("photostream", at(".sync/photostream")); // a loop
    auto done = std::make_shared<completion>();
    const int id = queue({{"l.jpg", bytes_of(800, 27), ""}}, 1, done);
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    EXPECT_TRUE(done->names.empty());
    EXPECT_TRUE(velbox::test::eventually([&] {
        const auto lines = log();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("PHOTOSTREAM \"l.jpg\" index error \a", 0) == 0;
        });
    }));
    EXPECT_FALSE(exists(at("Photostream/l.jpg")));
}

TEST_F(Photostream, MakingThePhotostreamFolderKeepsTheTreeHashInStep) {
    photostream_test_access::set_ignore_regex(*core, "[.]sync/.*");
    struct row {
        const char* url;     // the photostream folder
        const char* in_way;  // a file standing where the folder goes, or none
        const char* moved;   // where that file goes
    };
    const std::vector<row> rows = {
        {"Photostream", "Photostream", "Photostream (2)"},
        // Below the root the moved file keeps its folder in its path.
        {"Albums/Stream", "Albums/Stream", "Albums/Stream (2)"},
        // Every level that has to be made enters the digest.
        {"New/Deeper/Stream", nullptr, nullptr},
    };
    make_dir("Albums");
    write_file("Albums/kept.jpg", "kept");
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        photostream_folder(r.url);
        if (r.in_way)
            write_file(r.in_way, "a file in the way " + std::to_string(n));
        const file_tree_hash before = walk_tree();
        ASSERT_FALSE(before.empty());
        const std::string name = "t" + std::to_string(n) + ".jpg";
        const std::string content = bytes_of(3000, 60 + n++);
        auto done = std::make_shared<completion>();
        const int id = queue({{name, content, ""}}, 1, done, name);
        ASSERT_TRUE(completed(done));
        ASSERT_TRUE(ended(id));
        EXPECT_EQ(done->result, 0);
        EXPECT_EQ(done->names, std::list<std::string>{name});
        EXPECT_EQ(velbox::test::read_file(at(std::string(r.url) + "/" + name)), content);
        if (r.moved)
            EXPECT_EQ(velbox::test::read_file(at(r.moved)),
                      "a file in the way " + std::to_string(n - 1));
        const file_tree_hash kept = held_tree_hash();
        EXPECT_NE(kept.content, before.content);
        // What the core kept item by item is what a new walk finds. Access
        // times are left out: a reader of the new photo may move its own.
        EXPECT_EQ(kept.content, walk_tree().content);
        EXPECT_TRUE(requests_of("PUT").empty());
    }
}

TEST_F(Photostream, ALowDiskFailsACopyingJobAndLeavesNoCopy) {
    photostream_folder("Photostream");
    make_dir("Photostream");
    {
        auto l = lock();
        auto space = photostream_test_access::space(*core);
        space->set_path(root_.path());
        space->set_thresholds(~std::uint64_t(0) / 2, ~std::uint64_t(0) / 2);
    }
    auto done = std::make_shared<completion>();
    const int id = queue({{"low.jpg", bytes_of(5000, 20), ""}, {"low2.jpg", bytes_of(6000, 21), ""}},
                         1, done);
    ASSERT_TRUE(completed(done));
    ASSERT_TRUE(ended(id));
    photostream_test_access::space(*core)->reset();
    {
        std::lock_guard<std::mutex> l(done->mutex);
        EXPECT_EQ(done->result, 2);
        EXPECT_EQ(done->calls, 1);
        EXPECT_TRUE(done->names.empty());
    }
    // Whichever photo is copied first meets the low disk.
    const std::string tail = " index" + error_suffix(make_error_code(core_event::error_type(7))) +
                             " in job #" + std::to_string(id);
    EXPECT_TRUE(velbox::test::eventually([&] {
        const auto lines = log();
        return velbox::test::has_line(lines, "PHOTOSTREAM \"low.jpg\"" + tail) ||
               velbox::test::has_line(lines, "PHOTOSTREAM \"low2.jpg\"" + tail);
    }));
    for (const char* name : {"low.jpg", "low2.jpg"}) {
        EXPECT_FALSE(exists(at(std::string(".sync/photostream/") + name))) << name;
        EXPECT_FALSE(exists(at(std::string("Photostream/") + name))) << name;
    }
    EXPECT_TRUE(requests_of("PUT").empty());
    auto l = lock();
    EXPECT_FALSE(photostream_test_access::history(*core).contains_sha256(
        util::compute_sha256(bytes_of(5000, 20))));
}

TEST_F(Photostream, ACoreThatCannotWorkEndsAnUploadJobButASearchGoesOn) {
    {
        // Without credentials the core cannot work.
        auto l = lock();
        core_test_access::token(*core).clear();
    }
    ASSERT_FALSE(core_test_access::can_work(*core));
    struct row {
        int mode;
        int result;
    };
    const std::vector<row> rows = {{1, 4}, {0, 5}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        auto done = std::make_shared<completion>();
        const int id =
            queue({{"w.jpg", bytes_of(4000, 22), ""}}, r.mode, done, "w" + std::to_string(r.mode));
        ASSERT_TRUE(completed(done));
        ASSERT_TRUE(ended(id));
        std::lock_guard<std::mutex> l(done->mutex);
        EXPECT_EQ(done->result, r.result);
        EXPECT_EQ(done->calls, 1);
        EXPECT_TRUE(done->names.empty());
    }
    EXPECT_TRUE(requests_of("PUT").empty());
    EXPECT_TRUE(requests_of("HEAD").empty());
    EXPECT_FALSE(exists(at(".sync/photostream/w.jpg")));
}

TEST_F(Photostream, APutCutMidBodyResumesFromTheBytesTheServerHolds) {
    const std::string content = bytes_of(10000, 23);
    // An earlier attempt's marker makes each attempt ask first.
    make_marker(content);
    // The service keeps the first 4000 bytes and drops the connection.
    script("PUT", "/photostream/cut.jpg", R"({"pass": true, "cut_body_after": 4000})");
    auto done = std::make_shared<completion>();
    const int id = queue({{"cut.jpg", content, ""}}, 1, done);
    ASSERT_TRUE(completed_after_retries(done));
    ASSERT_TRUE(ended(id));
    EXPECT_EQ(done->result, 0);
    EXPECT_EQ(done->names, std::list<std::string>{"cut.jpg"});
    EXPECT_EQ(disk("cut.jpg"), content);
    EXPECT_TRUE(logged("PHOTOSTREAM \"cut.jpg\" HEAD 200 / 4000 bytes found"));
    const auto heads = requests_of("HEAD");
    ASSERT_EQ(heads.size(), 2u);
    const auto puts = requests_of("PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_FALSE(puts[0]["body_complete"].asBool());
    EXPECT_EQ(record_header(puts[0], "Content-Range"), "");
    EXPECT_EQ(record_header(puts[1], "Content-Range"), "bytes 4000-9999/10000");
    EXPECT_EQ(record_header(puts[1], "Content-Length"), "6000");
    EXPECT_TRUE(puts[1]["body_complete"].asBool());
    EXPECT_FALSE(exists(marker(content)));
    auto l = lock();
    EXPECT_TRUE(photostream_test_access::history(*core).contains_sha256(
        util::compute_sha256(content)));
}

} // namespace
} // namespace velbox::core::detail::test
