// A real folder synced both ways through the core, its task engine and its
// index against the local test service, with the task clock driven by hand.
#include "tests/core/core/sync/sync_fixture.h"

#include "support/test_service.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;
using access = sync_test_access;
using velbox::test::read_file;

// Every file and folder below a root but ".sync", as relative path ->
// content ("/" for a folder). Entries that vanish during the walk (the
// service's temporary upload files) are left out.
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(root, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
        std::error_code kind_ec;
        const bool dir = it->is_directory(kind_ec);
        if (rel == ".sync" || rel.rfind(".sync/", 0) == 0) {
            if (dir)
                it.disable_recursion_pending();
            continue;
        }
        if (!kind_ec)
            out[rel] = dir ? "/" : read_file(it->path().string());
    }
    return out;
}

class SyncEndToEnd : public sync_fixture {
protected:
    SyncEndToEnd() { configure(*core); }
    ~SyncEndToEnd() override {
        if (HasFailure())
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
    }
    void configure(core_impl& c) {
        // The owner's answer to each MIME question: no type of its own.
        boost::weak_ptr<core_impl> weak = core;
        core_test_access::set_sink(
            c, std::make_shared<event_sink_function>([weak](const core_event_list& l) {
                auto self = weak.lock();
                for (const auto& e : l)
                    if (self && e.kind() == 18)
                        self->notify_mime_type(e.as<core_event::path_descriptor>().path.path, "",
                                               true);
            }));
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.rest_api_base = service.url("rest");
        c.set_core_settings(s);
        boost::mutex::scoped_lock l(core_test_access::mutex(c));
        core_test_access::token(c) = service.account().token;
        core_test_access::disk_url(c) = service.url("storage");
        core_test_access::network_enabled(c) = true;
        access::index(c).allow_incremental();
    }
    std::string disk(const std::string& rel) { return service.disk_path(rel); }
    void start_from_empty_state() {
        // The core's own folder stays out of the sync; digests wait for the
        // quota's answer.
        core->set_ignore_pattern("\\.sync/");
        // The digest bank in the core's folder, as the core's start opens it.
        auto opened = std::make_shared<std::promise<boost::system::error_code>>();
        core_test_access::digests(*core).async_initialize(
            at(".sync"), [opened](const boost::system::error_code& ec) { opened->set_value(ec); });
        ASSERT_FALSE(opened->get_future().get());
        locked([](core_impl& c) {
            c.set_quota(0, 1ull << 40, 1ull << 40, 0, 0, false, false);
            access::read_state(c, 1);
            access::schedule_index(c, false);
            return 0;
        });
    }
    // Transfers, digests, server operations and the pending checks of
    // operations the server's index has not shown yet, still queued (the
    // index's own bookkeeping tasks may stay).
    std::size_t task_count() {
        return locked([](core_impl& c) {
            std::size_t n = 0;
            for (const auto& t : access::engine(c).registry())
                for (auto type :
                     {task_type::upload_task, task_type::download_task, task_type::digest_task,
                      task_type::mkcol_task, task_type::remote_move_task,
                      task_type::remote_delete_task, task_type::pending_task})
                    n += t->type_tag() == tag_of(type);
            return n;
        });
    }
    // Moves the task clock a second at a time until both trees are equal and
    // no such task is left; false when that does not happen within a bound.
    bool settle() {
        for (int i = 0; i < 3000; ++i) {
            if (tree_of(root_.path()) == tree_of(service.account().folder) && task_count() == 0)
                return true;
            // The server's changes come with the next incremental index,
            // which the core spaces on its own clock.
            if (i % 5 == 0)
                locked([](core_impl& c) {
                    access::schedule_index(c, true);
                    return 0;
                });
            clock.advance(seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // What is left, for the failure's message.
        locked([](core_impl& c) {
            for (const auto& t : access::engine(c).registry())
                std::cerr << "left: " << t->type_tag() << " " << t->item_path().native() << "\n";
            return 0;
        });
        for (const auto& [p, content] : tree_of(root_.path()))
            std::cerr << "local: " << p << " " << content.size() << "\n";
        for (const auto& [p, content] : tree_of(service.account().folder))
            std::cerr << "server: " << p << " " << content.size() << "\n";
        return false;
    }

    // Stops the core and starts a new one on the same folder.
    void restart() {
        stop(core);
        core = make_core();
        configure(*core);
        start_from_empty_state();
    }
    std::vector<Json::Value> requests_of(const std::string& method, const std::string& path) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == method && r["path"].asString() == path)
                out.push_back(r);
        return out;
    }
    bool wait_line_starting(const std::string& text) {
        return velbox::test::eventually([&] {
            for (const auto& l : log())
                if (l.rfind(text, 0) == 0 && l.find("OK") == std::string::npos)
                    return true;
            return false;
        });
    }
    void write_local(const std::string& rel, const std::string& bytes) {
        std::ofstream(at(rel), std::ios::binary | std::ios::trunc) << bytes;
    }
    // Bytes that do not repeat within a file, so that a delta finds only the edits.
    static std::string sample(std::size_t n, unsigned seed) {
        std::string s(n, '\0');
        std::uint32_t x = 2463534242u + seed;
        for (auto& c : s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return s;
    }

    velbox::test::test_service service;
};

TEST_F(SyncEndToEnd, AFolderSyncsBothWays) {
    fs::create_directories(at("mine/deep"));
    std::ofstream(at("up.txt")) << "local content";
    std::ofstream(at("mine/deep/a.txt")) << "deep local";
    const std::string big = sample(600000, 1);
    write_local("big.bin", big);
    service.put_file("down.txt", "remote content");
    fs::create_directories(disk("mine"));
    start_from_empty_state();
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    EXPECT_FALSE(requests_of("MKCOL", "/disk/mine/deep").empty());
    EXPECT_FALSE(requests_of("GET", "/disk/down.txt").empty());
}

TEST_F(SyncEndToEnd, LocalMovesDeletesNewFoldersAndEditsReachTheServer) {
    fs::create_directories(at("mine/deep"));
    std::ofstream(at("up.txt")) << "local content";
    std::ofstream(at("mine/deep/a.txt")) << "deep local";
    const std::string big = sample(600000, 1);
    write_local("big.bin", big);
    start_from_empty_state();
    ASSERT_TRUE(settle());

    // Local changes: a renamed folder, a deleted file, a new folder with a
    // file, a few bytes edited in a large file; and a new file on the server.
    service.clear_requests();
    fs::rename(at("mine"), at("ours"));
    fs::remove(at("up.txt"));
    fs::create_directories(at("fresh"));
    std::ofstream(at("fresh/n.txt")) << "new here";
    std::string edited = big;
    edited.replace(1000, 5, "EDIT1");
    edited.replace(400000, 5, "EDIT2");
    write_local("big.bin", edited);
    service.put_file("more.txt", "more remote");
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    EXPECT_EQ(service.disk_file("big.bin"), edited);

    const auto moves = requests_of("MOVE", "/disk/mine");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(velbox::test::record_header(moves[0], "Overwrite"), "F");
    EXPECT_NE(velbox::test::record_header(moves[0], "Destination").find("/disk/ours"),
              std::string::npos);
    EXPECT_EQ(requests_of("DELETE", "/disk/up.txt").size(), 1u);
    EXPECT_EQ(requests_of("MKCOL", "/disk/fresh").size(), 1u);
    EXPECT_FALSE(requests_of("GET", "/disk/more.txt").empty());
    // The edit went up as a delta against the server's version: far fewer
    // bytes than the file.
    const auto puts = requests_of("PUT", "/disk/big.bin");
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(velbox::test::record_header(puts.back(), "If-Match"),
              util::compute_md5(big).to_hex());
    EXPECT_EQ(velbox::test::record_header(puts.back(), "Orvenna-Diff"),
              util::compute_md5(edited).to_hex());
    EXPECT_LT(puts.back()["body_length"].asUInt64(), edited.size() / 4);
}

// A download cut by the server leaves its bytes in the core's folder; a new
// core on the same folder continues them with a Range request.
TEST_F(SyncEndToEnd, ACutDownloadResumesWithRangeAcrossARestart) {
    const std::string content = sample(500000, 2);
    service.put_file("cut.bin", content);
    service.script("GET", "/disk/cut.bin",
                   velbox::test::parse_json(R"({"pass": true, "cut_after": 200000})"));
    start_from_empty_state();
    ASSERT_TRUE(velbox::test::eventually([&] {
        for (const auto& r : requests_of("GET", "/disk/cut.bin"))
            if (r["status"].isNull() || r["status"].asInt() == 200)
                return true;
        return false;
    }));
    ASSERT_TRUE(wait_line_starting("GET \"cut.bin\" "));
    restart();
    ASSERT_TRUE(settle());
    EXPECT_EQ(read_file(at("cut.bin")), content);
    const auto gets = requests_of("GET", "/disk/cut.bin");
    ASSERT_GE(gets.size(), 2u);
    const std::string range = velbox::test::record_header(gets.back(), "Range");
    EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
    EXPECT_NE(range, "bytes=0-");
    EXPECT_EQ(gets.back()["status"].asInt(), 206);
}

// An upload whose body the server cut is resumed: a HEAD learns how much the
// server holds, the next PUT sends the rest with Content-Range.
TEST_F(SyncEndToEnd, ACutUploadResumesAfterAHead) {
    const std::string content = sample(500000, 3);
    write_local("up.bin", content);
    service.script("PUT", "/disk/up.bin",
                   velbox::test::parse_json(R"({"pass": true, "cut_body_after": 200000})"));
    start_from_empty_state();
    ASSERT_TRUE(settle());
    EXPECT_EQ(service.disk_file("up.bin"), content);
    bool resumed_head = false;
    for (const auto& r : requests_of("HEAD", "/disk/up.bin"))
        resumed_head |= r["status"].asInt() == 200;
    EXPECT_TRUE(resumed_head);
    const auto puts = requests_of("PUT", "/disk/up.bin");
    ASSERT_GE(puts.size(), 2u);
    EXPECT_EQ(velbox::test::record_header(puts.back(), "Content-Range").rfind("bytes ", 0), 0u);
    EXPECT_NE(velbox::test::record_header(puts.back(), "Content-Range").rfind("bytes 0-", 0), 0u);
}

// Delta downloads fetch only the changed blocks of a file the folder holds.
TEST_F(SyncEndToEnd, ADeltaDownloadFetchesTheChangedBlocks) {
    const std::string big = sample(600000, 4);
    write_local("big.bin", big);
    start_from_empty_state();
    ASSERT_TRUE(settle());

    // A few bytes edited on the server's disk.
    service.clear_requests();
    std::string edited = big;
    edited.replace(2000, 5, "EDIT1");
    edited.replace(450000, 5, "EDIT2");
    service.put_file("big.bin", edited);
    ASSERT_TRUE(settle());
    EXPECT_EQ(read_file(at("big.bin")), edited);

    // The block digest first, then only the changed blocks by Range.
    bool digest = false;
    std::vector<std::string> ranges;
    for (const auto& r : requests_of("GET", "/disk/big.bin")) {
        if (r["query"].asString() == "digest")
            digest |= r["status"].asInt() == 200;
        else
            ranges.push_back(velbox::test::record_header(r, "Range"));
    }
    EXPECT_TRUE(digest);
    ASSERT_FALSE(ranges.empty());
    for (const auto& range : ranges) {
        EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
        EXPECT_NE(range.find(','), std::string::npos) << range;
        EXPECT_EQ(range.find("bytes=0-,"), std::string::npos) << range;
    }
}

// The server's structure changes reach the folder: new folders, moves and
// deletes made on the server.
TEST_F(SyncEndToEnd, TheServersFoldersMovesAndDeletesReachTheFolder) {
    service.put_file("mine/deep/a.txt", "deep remote");
    service.put_file("gone.txt", "to be deleted");
    service.put_file("stay.txt", "stays");
    start_from_empty_state();
    ASSERT_TRUE(settle());

    // On the server: a folder renamed, a file deleted, a new folder tree.
    fs::rename(disk("mine"), disk("ours"));
    fs::remove(disk("gone.txt"));
    service.put_file("made/sub/n.txt", "new there");
    fs::create_directories(disk("made/empty"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
    EXPECT_TRUE(wait_line("\"mine\" moved to \"ours\""));
    EXPECT_TRUE(wait_line("\"gone.txt\" deleted"));
    EXPECT_TRUE(wait_line("\"made/empty\" directory created"));
}

} // namespace
} // namespace velbox::core::detail::test
