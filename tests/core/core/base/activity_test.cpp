#include "tests/core/core/base/base_access.h"
#include "tests/core/core/base/core_fixture.h"

#include "core/core/facade/client_services.h"
#include "core/util/hashes.h"
#include "support/eventually.h"
#include "tests/core/core/base/recording_uploader.h"

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace velbox::core::detail::test {
namespace {

namespace fs = boost::filesystem;

TEST(TreeHashContract, AddingAndRemovingAreOneXor) {
    util::file_status f(std::uint64_t(3));
    f.mtime = 1000000000;
    f.atime = 2000000000;
    file_tree_hash h;
    file_tree_hasher::xor_file_digest(h, "f", f);
    // The file's two digests, as the tag file keeps them.
    std::string content = "f", access = "f";
    for (std::int64_t v : {std::int64_t(1000000000), std::int64_t(3)})
        for (int i = 0; i < 8; ++i)
            content.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    for (int i = 0; i < 8; ++i)
        access.push_back(static_cast<char>((std::int64_t(2000000000) >> (8 * i)) & 0xff));
    EXPECT_EQ(std::memcmp(h.content.bytes.data(), util::compute_sha256(content).data(), 32), 0);
    EXPECT_EQ(std::memcmp(h.access.bytes.data(), util::compute_sha256(access).data(), 32), 0);

    file_tree_hash d;
    file_tree_hasher::xor_name_digest(d, "d");
    EXPECT_EQ(std::memcmp(d.content.bytes.data(), util::compute_sha256(std::string("d")).data(), 32), 0);
    EXPECT_TRUE(std::all_of(d.access.bytes.begin(), d.access.bytes.end(), [](unsigned char b) { return b == 0; }));

    // Order does not matter, and a second XOR takes an entry out again.
    file_tree_hash a, b;
    file_tree_hasher::xor_name_digest(a, "d");
    file_tree_hasher::xor_file_digest(a, "d/f", f);
    file_tree_hasher::xor_file_digest(b, "d/f", f);
    file_tree_hasher::xor_name_digest(b, "d");
    EXPECT_EQ(a, b);
    file_tree_hasher::xor_file_digest(a, "d/f", f);
    file_tree_hasher::xor_name_digest(a, "d");
    EXPECT_TRUE(a.empty());
    // The name is the relative path.
    file_tree_hash root_f, sub_f;
    file_tree_hasher::xor_file_digest(root_f, "f", f);
    file_tree_hasher::xor_file_digest(sub_f, "d/f", f);
    EXPECT_NE(root_f, sub_f);
}

// Counts the report requests the core makes and forwards them to the logger.
class counting_activity : public client_activity_logger {
public:
    using client_activity_logger::client_activity_logger;
    void send_if_running() override {
        ++sends_;
        client_activity_logger::send_if_running();
    }
    int sends() const { return sends_; }
    // Occurrences of a code, live or in reports cut and waiting to be sent.
    std::uint64_t count(const std::string& code) {
        const auto list = logger()->live_list();
        auto it = list.entries.find(code);
        std::uint64_t n = it == list.entries.end() ? 0 : it->second.count;
        const boost::regex segment("/" + code + "=([0-9]+)/");
        for (const auto& p : logger()->pending_paths()) {
            boost::smatch m;
            if (boost::regex_search(p, m, segment))
                n += std::stoull(m[1].str());
        }
        return n;
    }

private:
    std::atomic<int> sends_{0};
};

class ActivityTag : public core_fixture {
protected:
    ActivityTag() {
        char templ[] = "/tmp/velbox-tag-XXXXXX";
        dir = ::mkdtemp(templ);
        fs::create_directories(dir + "/.sync");
        fs::create_directories(dir + "/docs");
        write(dir + "/docs/a.txt", "alpha");
        core_test_access::root(*core) = dir;
        core->set_ignore_pattern(std::string("[.]sync/.*|") + "[.]directory");
        core_timers t;
        t.tree_tag_delay = boost::posix_time::milliseconds(100);
        core->set_core_timers(t);
        core_settings s;
        s.click_counter_host = "127.0.0.1:1"; // reports fail at once, on this machine
        core->set_core_settings(s);
    }
    ~ActivityTag() override {
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }
    void TearDown() override {
        core_test_access::root(*core) = util::path();
        core_fixture::TearDown();
    }

    static void write(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    std::string tag_file() const { return dir + "/.sync/~tree-tag"; }
    std::string tag() { return read_all(tag_file()); }
    static std::string read_all(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool busy() {
        auto l = lock();
        for (const char* key :
             {"activity-read-tree-hash", "activity-create-tree-hash", "activity-write-tree-hash"})
            if (core->async_pending(key))
                return true;
        return core_test_access::tree_tag_timer_armed(*core);
    }
    void settle() {
        for (int i = 0; i < 60000 && busy(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(busy());
    }
    std::shared_ptr<counting_activity> start_logger() {
        core->start_activity_logger(util::path(dir + "/.sync/events"), "7", "velbox 1.0", "iid");
        auto started = std::dynamic_pointer_cast<client_activity_logger>(
            core_test_access::activity_logger(*core));
        if (!started)
            return nullptr;
        auto counting = std::make_shared<counting_activity>(started->logger());
        core_test_access::set_activity_logger(*core, counting);
        return counting;
    }
    void report() {
        core->report_activity_settings();
        settle();
    }
    std::string digest_text() {
        auto l = lock();
        auto& h = core_test_access::tree_hash(*core);
        return h ? std::string(reinterpret_cast<const char*>(h->content.bytes.data()), 32) +
                       std::string(reinterpret_cast<const char*>(h->access.bytes.data()), 32)
                 : std::string();
    }
    void set_times(const std::string& file, std::int64_t atime_s, std::int64_t mtime_s) {
        struct timespec ts[2] = {{static_cast<time_t>(atime_s), 0},
                                 {static_cast<time_t>(mtime_s), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
    }

    std::string dir;
};

TEST_F(ActivityTag, AFirstRunWritesTheTagAndRecordsNoChange) {
    auto logger = start_logger();
    ASSERT_TRUE(logger);
    report();
    const std::string first = tag();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first, digest_text());
    EXPECT_NE(first, std::string(64, '\0'));
    EXPECT_EQ(logger->count("2024"), 0u);
    EXPECT_EQ(logger->sends(), 1);

    // The same tree again: nothing is written and no change is recorded.
    fs::remove(tag_file());
    report();
    EXPECT_FALSE(fs::exists(tag_file()));
    EXPECT_EQ(logger->count("2024"), 0u);
    EXPECT_EQ(logger->sends(), 2);
}

TEST_F(ActivityTag, ChangedContentIsRecordedAChangedAccessTimeOnlyWritten) {
    const std::string file = dir + "/docs/a.txt";
    set_times(file, 1000, 2000);
    auto logger = start_logger();
    report();
    const std::string first = tag();

    set_times(file, 5000, 2000); // the second half only
    report();
    const std::string second = tag();
    EXPECT_NE(second, first);
    EXPECT_EQ(second.substr(0, 32), first.substr(0, 32));
    EXPECT_EQ(logger->count("2024"), 0u);

    write(dir + "/docs/b.txt", "beta");
    report();
    EXPECT_NE(tag().substr(0, 32), second.substr(0, 32));
    EXPECT_EQ(logger->count("2024"), 1u);
}

TEST_F(ActivityTag, TheStoredTagIsReadOncePerRun) {
    std::string stored(64, '\x5a');
    write(tag_file(), stored + "trailing bytes are not taken");
    {
        auto l = lock();
        core->update_activity_tree_hash(false);
    }
    settle();
    EXPECT_EQ(digest_text(), stored);
    EXPECT_TRUE(core_test_access::tree_tag_read(*core));

    // A short tag fills only the halves it holds whole; a missing one gives no digest.
    core_test_access::tree_tag_read(*core) = false;
    core_test_access::tree_hash(*core).reset();
    write(tag_file(), std::string(40, '\x01'));
    {
        auto l = lock();
        core->update_activity_tree_hash(false);
    }
    settle();
    EXPECT_EQ(digest_text(), std::string(32, '\x01') + std::string(32, '\0'));

    core_test_access::tree_tag_read(*core) = false;
    core_test_access::tree_hash(*core).reset();
    fs::remove(tag_file());
    {
        auto l = lock();
        core->update_activity_tree_hash(false);
    }
    settle();
    EXPECT_EQ(digest_text(), "");
}

TEST_F(ActivityTag, ItemChangesWriteOnceAfterTheFirstChange) {
    util::file_status st(std::uint64_t(5));
    {
        // No digest: nothing changes and nothing is armed.
        auto l = lock();
        core->tree_hash_add_item(util::path("x"), st);
        EXPECT_FALSE(core_test_access::tree_tag_timer_armed(*core));
    }
    report(); // a digest of the tree, written
    const std::string before = tag();
    {
        auto l = lock();
        for (int i = 0; i < 20; ++i)
            core->tree_hash_add_item(util::path("new/" + std::to_string(i)), st);
        EXPECT_TRUE(core_test_access::tree_tag_timer_armed(*core));
    }
    settle();
    const std::string after = tag();
    EXPECT_EQ(after, digest_text());
    EXPECT_NE(after, before);
    {
        // Taking the same items out again restores the tree's digest.
        auto l = lock();
        for (int i = 0; i < 20; ++i)
            core->tree_hash_remove_item(util::path("new/" + std::to_string(i)), st);
    }
    settle();
    EXPECT_EQ(tag(), before);
}

TEST_F(ActivityTag, AChangeDuringAWriteIsWrittenAfterIt) {
    report();
    {
        auto l = lock();
        core->arm_tree_hash_writer(true); // running until the lock is released
        core->tree_hash_add_item(util::path("late"), util::file_status(true));
        core->arm_tree_hash_writer(true);
    }
    settle();
    EXPECT_EQ(tag(), digest_text());
}

TEST_F(ActivityTag, ASubtreeLeavesTheDigestWithItsLocalStatuses) {
    report();
    const std::string tree = digest_text();
    auto& index = core_test_access::index(*core);
    util::file_status dir_status(true);
    util::file_status file_status(std::uint64_t(9));
    file_status.mtime = 77;
    index.insert(util::path("gone"), trinity_item(local_item_from_status_unhashed(dir_status)));
    index.insert(util::path("gone/f"), trinity_item(local_item_from_status_unhashed(file_status)));
    {
        auto l = lock();
        core->tree_hash_add_item(util::path("gone"), dir_status);
        core->tree_hash_add_item(util::path("gone/f"), file_status);
        core->tree_hash_remove_subtree(util::path("gone"));
        core->tree_hash_remove_subtree(util::path("absent"));
    }
    EXPECT_EQ(digest_text(), tree);
}

TEST_F(ActivityTag, StartingTheLoggerTwiceKeepsIt) {
    const util::path events(dir + "/.sync/events");
    auto started = [this] {
        return std::dynamic_pointer_cast<client_activity_logger>(
            core_test_access::activity_logger(*core));
    };
    core->start_activity_logger(events, "7", "velbox 1.0", "iid");
    auto first = started();
    ASSERT_TRUE(first);
    first->add_activity("5047", false);
    core->start_activity_logger(events, "8", "velbox 2.0", "iid2");
    auto kept = started();
    EXPECT_EQ(kept, first);
    const std::string path = kept->logger()->report_path(kept->logger()->live_list());
    EXPECT_NE(path.find("/uid=8/ver=velbox%202.0/iid="), std::string::npos) << path;
    EXPECT_NE(path.find("/iid2=iid2/"), std::string::npos) << path;
    // Another storage file makes a new logger; back on the first file, the
    // new logger reads the counts stored there.
    first->stop();
    core->start_activity_logger(util::path(dir + "/other-events"), "8", "velbox 2.0", "iid2");
    auto other = started();
    EXPECT_NE(other, first);
    EXPECT_FALSE(other->logger()->has_activity("5047"));
    ASSERT_TRUE(velbox::test::eventually([&] { return fs::exists(events.native()); }));
    core->start_activity_logger(events, "8", "velbox 2.0", "iid2");
    auto reloaded = started();
    EXPECT_NE(reloaded, first);
    ASSERT_TRUE(velbox::test::eventually([&] { return reloaded->logger()->has_activity("5047"); }));
    EXPECT_EQ(reloaded->logger()->live_list().entries.at("5047").count, 1u);
}

TEST_F(ActivityTag, ValuesAndCountsReachTheRunningLogger) {
    // No logger yet: nothing to record into, and nothing fails.
    core->write_activity_values("x", "a");
    core->write_activity_count("5012", 1);
    auto logger = start_logger();
    ASSERT_TRUE(logger);
    core->write_activity_values("x", "a,b");
    core->write_activity_values("x", "b,,c");
    core->write_activity_count("5012", 4);
    core->write_activity_count("5012", 2);
    core->write_activity_count("5012", -3); // no negative occurrences
    core->write_activity_count("x", 5);     // a values entry stays one
    core->write_activity_values("5012", "q");
    const auto list = logger->logger()->live_list();
    EXPECT_EQ(list.entries.at("x").values, (std::set<std::string>{"", "a", "b", "c"}));
    EXPECT_TRUE(list.entries.at("x").is_values);
    EXPECT_EQ(list.entries.at("5012").count, 6u);
    EXPECT_FALSE(list.entries.at("5012").is_values);
}

TEST_F(ActivityTag, TheUploadersCodesAreRecorded) {
    auto logger = start_logger();
    auto uploader = std::make_shared<recording_uploader>();
    {
        auto l = lock();
        core_test_access::uploader(*core) = uploader;
    }
    uploader->add_activity_code(5064);
    uploader->add_activity_code(5064);
    report();
    EXPECT_EQ(logger->count("5064"), 2u);
    report();
    EXPECT_EQ(logger->count("5064"), 2u); // handed over once
}

} // namespace
} // namespace velbox::core::detail::test

namespace velbox::core::detail::test {
namespace {

// Both roads of the report send the connection's codes: after the digest was
// recomputed (a sync root is set) and at once (none is).
TEST_F(ActivityTag, TheReportCarriesTheProxyKind) {
    struct row {
        std::string kind, code;
        bool with_root;
    } rows[] = {
        {"socks5", "5044", true},
        {"http", "5041", false},
        {"socks4", "5043", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.kind);
        core->configure_connection(r.kind, "127.0.0.1", 1080, std::nullopt, std::nullopt);
        auto logger = start_logger();
        ASSERT_TRUE(logger);
        {
            auto l = lock();
            core_test_access::root(*core) = r.with_root ? util::path(dir) : util::path();
        }
        EXPECT_EQ(logger->count(r.code), 0u);
        report();
        EXPECT_EQ(logger->count(r.code), 1u);
        EXPECT_EQ(logger->sends(), 1);
        core_test_access::set_activity_logger(*core, nullptr);
    }
}

} // namespace
} // namespace velbox::core::detail::test
