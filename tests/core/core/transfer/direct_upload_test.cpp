// Direct upload jobs through the core against the local test service: a file
// from outside the sync root sent to a destination, the status each road
// gives the job's handler, the numbered names a job may ask for, a source
// changed under the job, and jobs cancelled.
#include "tests/core/core/sync/digest_fixture.h"
#include "tests/core/core/sync/sync_fixture.h"

#include "core/core/transfer/transfer_side.h"
#include "support/test_service.h"

#include <mutex>
#include <optional>

namespace velbox::core::detail {
struct direct_upload_test_access {
    static transfer_side& side(core_impl& c) { return c; }
    static int& error_code(core_impl& c) { return side(c).direct_upload_error_; }
    static const util::path& error_path(core_impl& c) { return side(c).direct_upload_error_path_; }
};
} // namespace velbox::core::detail

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;

// What a job's handler was called with. The record outlives the test's
// scope: a job still queued at the end calls its handler at the core's stop.
class outcome {
public:
    direct_upload_handler handler() {
        return std::make_shared<std::function<void(int, const std::string&)>>(
            [r = record_](int status, const std::string& message) {
                std::lock_guard<std::mutex> l(r->mutex);
                r->calls.emplace_back(status, message);
            });
    }
    // The first call, once it came.
    std::optional<std::pair<int, std::string>> first() {
        if (!velbox::test::eventually([&] { return count() > 0; }))
            return std::nullopt;
        std::lock_guard<std::mutex> l(record_->mutex);
        return record_->calls.front();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> l(record_->mutex);
        return record_->calls.size();
    }

private:
    struct record {
        std::mutex mutex;
        std::vector<std::pair<int, std::string>> calls;
    };
    std::shared_ptr<record> record_ = std::make_shared<record>();
};

class DirectUploads : public digest_fixture {
protected:
    DirectUploads() {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        core->set_core_settings(s);
        {
            auto l = lock();
            core_test_access::token(*core) = service.account().token;
            core_test_access::disk_url(*core) = service.url("storage");
            sync_test_access::remote_ready(*core) = true;
            sync().sync_mode_ = 3;
            // The MIME type of ".bin" is known, so that no upload waits for it.
            side().set_upload_mime_type(util::path("x.bin"), "application/octet-stream", true);
        }
        open_bank();
        quota(1u << 30);
    }
    ~DirectUploads() override {
        if (HasFailure()) {
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
            for (const auto& l : log())
                std::cerr << "log: " << l << "\n";
        }
    }
    transfer_side& side() { return *core; }
    // A file outside the sync root.
    std::string source(const std::string& name, const std::string& content) {
        const std::string file = outside_.path() + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    int queue_job(outcome& o, const std::string& destination, const std::string& file,
                  bool on_conflict = false, bool always = false,
                  share_listeners listeners = nullptr) {
        return side().queue_direct_upload(o.handler(), std::move(listeners),
                                          util::path(destination), file, on_conflict, always);
    }
    // The server already holds the destination with this content.
    void on_server(const std::string& rel, const std::string& content) {
        service.put_file(rel, content);
        const remote_item r = remote_file("id-" + rel, content);
        auto l = lock();
        put(rel, with(nullptr, &r));
    }
    bool job_registered(int id) {
        auto l = lock();
        return !core_test_access::base(*core).is_job_finished(id);
    }
    // The key of the upload on the path, once it is queued; empty if none came.
    std::string upload_key_on(const std::string& rel) {
        std::string key;
        velbox::test::eventually([&] {
            auto l = lock();
            if (auto t = task_on(task_type::upload_task, rel))
                key = t->key();
            return !key.empty();
        });
        return key;
    }
    std::size_t requests_of_method(const std::string& method) {
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r["method"].asString() == method;
        return n;
    }
    void script(const std::string& method, const std::string& path, const std::string& reply) {
        service.script(method, path, parse_json(reply));
    }

    velbox::test::test_service service;
    velbox::test::scratch_root outside_;
};

// --- each road's status -------------------------------------------------------

TEST_F(DirectUploads, EachRoadGivesItsStatusToTheHandler) {
    struct row {
        const char* name;
        const char* destination;
        std::function<void()> arrange; // before the job is queued
        int status;
        const char* message;
        int error; // the core error of the path-error report; 0 for none
    };
    const std::vector<row> rows = {
        {"uploaded", "up.bin", [] {}, 0, "up.bin", 0},
        {"403", "forbidden.bin",
         [this] { script("PUT", "/disk/forbidden.bin", R"({"status": 403})"); }, 4, "", 5},
        {"507", "full.bin", [this] { script("PUT", "/disk/full.bin", R"({"status": 507})"); }, 7,
         "", 8},
        {"404", "gone.bin", [this] { script("PUT", "/disk/gone.bin", R"({"status": 404})"); }, 12,
         "", 6},
        {"413", "large.bin", [this] { script("PUT", "/disk/large.bin", R"({"status": 413})"); }, 9,
         "", 2},
        {"405 without a numbered name", "taken.bin",
         [this] { script("PUT", "/disk/taken.bin", R"({"status": 405})"); }, 6, "", 15},
        {"the same content there", "same.bin",
         [this] { on_server("same.bin", "content same.bin"); }, 0, "", 0},
        {"another file there", "other.bin", [this] { on_server("other.bin", "theirs"); }, 6, "",
         15},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.arrange();
        outcome o;
        const std::string content = std::string("content ") + r.destination;
        const int id = queue_job(o, r.destination, source(r.destination, content));
        ASSERT_GT(id, 0);
        const auto got = o.first();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, r.status);
        EXPECT_EQ(got->second, r.message);
        EXPECT_TRUE(velbox::test::eventually([&] { return !job_registered(id); }));
        if (r.status == 0 && *r.message)
            EXPECT_EQ(service.disk_file(r.destination), content);
        if (r.error) {
            auto l = lock();
            EXPECT_EQ(direct_upload_test_access::error_code(*core), r.error);
            // The first report stays; clear it for the next row.
            direct_upload_test_access::error_code(*core) = 0;
        }
        EXPECT_EQ(o.count(), 1u);
    }
    // Nothing reached the sync road's server copy of an existing name.
    EXPECT_EQ(service.disk_file("other.bin"), "theirs");
}

// A job whose destination lies in the photostream folder and meets a 404
// is kept, as the sync road's upload is, and the folder's collection is
// queued; it is not ended with status 12. Here its next attempt goes
// through (the HEAD finds nothing of it, the PUT is taken).
TEST_F(DirectUploads, ANotFoundInThePhotostreamFolderQueuesItsCollection) {
    make_dir("Photos");
    {
        auto l = lock();
        const remote_item folder = testing::remote_dir("photos-id");
        put("Photos", with(nullptr, &folder));
        core_test_access::special_folders(*core).push_back(
            local_special_url{special_photostream, "Photos", util::file_id(), 0});
    }
    // The test service knows no photostream folder: its replies are scripted.
    service.script(
        parse_json(R"({"method": "PUT", "replies": [{"status": 404}, {"status": 201}]})"));
    service.script(parse_json(R"({"method": "HEAD", "replies": [{"status": 404}]})"));
    outcome o;
    const int id = queue_job(o, "Photos/p.bin", source("p.bin", "a photo"));
    ASSERT_GT(id, 0);
    const auto got = o.first();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 0);
    EXPECT_TRUE(logged("<upload of \"Photos/p.bin\"> : finished and kept"));
    EXPECT_TRUE(logged("<creation of remote directory \"Photos\">"));
    EXPECT_EQ(requests_of_method("PUT"), 2u);
}

TEST_F(DirectUploads, AMissingFileOrADirectoryEndsTheJobBeforeAnyTask) {
    ::mkdir((outside_.path() + "/dir").c_str(), 0755);
    for (const std::string& file : {outside_.path() + "/missing", outside_.path() + "/dir"}) {
        SCOPED_TRACE(file);
        outcome o;
        const int id = queue_job(o, "d.bin", file);
        const auto got = o.first();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, 3);
        EXPECT_TRUE(logged("PUT direct \"d.bin\" job #" + std::to_string(id) + " file not found"));
        EXPECT_FALSE(job_registered(id));
        auto l = lock();
        EXPECT_EQ(direct_upload_test_access::error_code(*core), 13);
        direct_upload_test_access::error_code(*core) = 0;
        EXPECT_TRUE(engine().registry().empty());
    }
}

// --- numbered names -------------------------------------------------------------

TEST_F(DirectUploads, AJobThatAsksForANumberedNameUploadsBesideTheOccupiedOne) {
    struct row {
        const char* name;
        const char* destination;
        std::function<void()> arrange;
        bool on_conflict, always;
        const char* landed; // the name the content lands under; empty: nothing sent
    };
    const std::vector<row> rows = {
        {"405", "n.bin",
         [this] { script("PUT", "/disk/n.bin", R"({"status": 405, "before_body": true})"); }, true,
         false, "n (2).bin"},
        {"another file, numbered on conflict", "o.bin", [this] { on_server("o.bin", "theirs"); },
         true, false, "o (2).bin"},
        {"the same content, numbered always", "s.bin",
         [this] { on_server("s.bin", "content s.bin"); }, false, true, "s (2).bin"},
        {"the same content, numbered on conflict only", "t.bin",
         [this] { on_server("t.bin", "content t.bin"); }, true, false, ""},
        {"the next free number", "m.bin",
         [this] {
             on_server("m.bin", "theirs");
             on_server("m (2).bin", "theirs too");
         },
         true, false, "m (3).bin"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.arrange();
        outcome o;
        const std::string content = std::string("content ") + r.destination;
        const int id =
            queue_job(o, r.destination, source(r.destination, content), r.on_conflict, r.always);
        const auto got = o.first();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, 0);
        EXPECT_EQ(got->second, r.landed);
        if (*r.landed)
            EXPECT_EQ(service.disk_file(r.landed), content);
        EXPECT_TRUE(velbox::test::eventually([&] { return !job_registered(id); }));
    }
    EXPECT_EQ(service.disk_file("o.bin"), "theirs");
    EXPECT_EQ(service.disk_file("m (2).bin"), "theirs too");
}

// --- the source, the queue, cancels --------------------------------------------------

TEST_F(DirectUploads, ASourceChangedUnderTheJobEndsItWithStatus3) {
    // ".txt" has no known MIME type: the upload waits for it, and the file
    // changes meanwhile.
    outcome o;
    const std::string file = source("c.txt", "before");
    const int id = queue_job(o, "c.txt", file);
    ASSERT_GT(id, 0);
    ASSERT_FALSE(upload_key_on("c.txt").empty());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "after, longer";
    {
        auto l = lock();
        side().set_upload_mime_type(util::path("c.txt"), "text/plain", false);
    }
    const auto got = o.first();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 3);
    EXPECT_TRUE(service.disk_file("c.txt").empty());
}

TEST_F(DirectUploads, OneUnfinishedJobPerDestination) {
    outcome first, second, third;
    const std::string file = source("q.txt", "queued");
    const int id = queue_job(first, "q.txt", file);
    ASSERT_GT(id, 0);
    EXPECT_EQ(queue_job(second, "q.txt", file), 0);
    EXPECT_TRUE(logged("PUT direct \"q.txt\" job #" + std::to_string(id) + " already queued"));
    // The first job's upload waits for its MIME type; its answer lets it end.
    ASSERT_FALSE(upload_key_on("q.txt").empty());
    {
        auto l = lock();
        side().set_upload_mime_type(util::path("q.txt"), "text/plain", false);
    }
    ASSERT_TRUE(first.first());
    EXPECT_EQ(first.first()->first, 0);
    EXPECT_TRUE(velbox::test::eventually([&] { return !job_registered(id); }));
    EXPECT_GT(queue_job(third, "q.txt", file), id);
    EXPECT_EQ(second.count(), 0u);
}

TEST_F(DirectUploads, CancelledJobsTellTheirHandlerStatus1) {
    // The engine removes the job's waiting upload.
    outcome removed;
    const int id = queue_job(removed, "r.txt", source("r.txt", "removed"));
    const std::string key = upload_key_on("r.txt");
    ASSERT_FALSE(key.empty());
    {
        auto l = lock();
        EXPECT_EQ(engine().dequeue_task(key), 0);
        EXPECT_FALSE(find(key));
    }
    ASSERT_TRUE(removed.first());
    EXPECT_EQ(removed.first()->first, 1);
    EXPECT_FALSE(job_registered(id));

    // A job that had ended before its turn came: it runs only to say so.
    outcome ended;
    int late = 0;
    {
        auto l = lock();
        core_test_access::status(*core) = 0; // the core cannot work: the job is set aside
    }
    late = queue_job(ended, "e.bin", source("e.bin", "ended"));
    EXPECT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        const auto& jobs = core_test_access::base(*core).jobs();
        return !jobs.empty() && jobs.front()->state() == job_cancelled;
    }));
    core_test_access::base(*core).post_complete_job(late);
    const auto got = ended.first();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 1);
    EXPECT_TRUE(logged("PUT direct \"e.bin\" job #" + std::to_string(late) + " cancelled"));
    EXPECT_TRUE(service.disk_file("e.bin").empty());
}

TEST_F(DirectUploads, AFailedUploadEndsTheShareThatWaitsForIt) {
    script("PUT", "/disk/shared.bin", R"({"status": 403})");
    auto listeners = std::make_shared<share_task_base_fields::callback_list>();
    listeners->push_back(std::make_shared<share_task_base_fields::callback>(
        [](const std::list<core_share_event>&) {}));
    outcome o;
    const int id =
        queue_job(o, "shared.bin", source("shared.bin", "shared"), false, false, listeners);
    const auto got = o.first();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 4);
    EXPECT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        return !task_on(task_type::share_task, "shared.bin");
    }));
    EXPECT_TRUE(velbox::test::eventually([&] { return !job_registered(id); }));
}

} // namespace
} // namespace velbox::core::detail::test
