// Settings of the core, its services built on demand and the facade's
// batches of file notifications.
#include "core_test_util.h"

#include "tests/core/core/base/recording_restore_db.h"
#include "core/core/share/cloud_operations.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>

namespace velbox::test {
namespace {

// Drives a real core_impl, and in the later tests a whole facade, through its setters and
// notifications, then reads the result back through core_test_access or the getters. The fixture
// holds the core in a boost::shared_ptr, installs its callbacks before a test body runs and shuts
// it down afterwards; the restore cache tests add a scratch sync root whose metadata folder they
// list. The facade tests get their core from core_facade and shut it down themselves. No test here
// begins the core's work, so noted changes stay in the deferred list, where they can be counted.
class CoreSettings : public ::testing::Test {
protected:
    CoreSettings() : core_(boost::make_shared<core_impl>()) { core_->install_callbacks(); }
    ~CoreSettings() override { core_->shutdown(); }
    boost::shared_ptr<core_impl> core_;
};

TEST_F(CoreSettings, DiskUrlKeepsTheOrigin) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://webdav.example.com/disk", "https://webdav.example.com"},
        {"https://webdav.example.com", "https://webdav.example.com"},
        {"http://127.0.0.1:8443/disk/x?y", "http://127.0.0.1:8443"},
    };
    for (const auto& c : cases) {
        core_->set_disk_url(c.in);
        EXPECT_EQ(core_test_access::disk_url(*core_), c.out);
    }
}

// The four values all differ, so a setter that wrote to the wrong member would be noticed.
// set_install_device fills two members, the id from its first argument and the system from its
// second.
TEST_F(CoreSettings, IdentitySetters) {
    core_->set_version("9.1");
    core_->set_installation_id("inst");
    core_->set_install_device("dev", "linux");
    EXPECT_EQ(core_test_access::version(*core_), "9.1");
    EXPECT_EQ(core_test_access::installation_id(*core_), "inst");
    EXPECT_EQ(core_test_access::install_device_id(*core_), "dev");
    EXPECT_EQ(core_test_access::install_os(*core_), "linux");
}

TEST_F(CoreSettings, BuildSettingsComeFromOneTable) {
    core::detail::core_settings s;
    EXPECT_TRUE(s.pinned_keys.empty());
    s.client_id = "00112233445566778899aabbccddeeff";
    s.client_secret = "ffeeddccbbaa99887766554433221100";
    core_->set_core_settings(s);
    EXPECT_EQ(core_test_access::client_id(*core_), s.client_id);
    EXPECT_EQ(core_test_access::client_secret(*core_), s.client_secret);
}

// There is nothing to compare: the test passes when both calls, the text form and the number form,
// return with no logger set.
TEST_F(CoreSettings, ActivityWithoutALoggerDoesNothing) {
    core_->write_activity("5047", false);
    core_->write_activity_code(5047, true);
}

class settings_activity : public core::detail::activity_logger_impl {
public:
    // Read by the test right after the calls with no wait, so the test relies on the logger being
    // called before write_activity returns.
    std::vector<std::pair<std::string, bool>> seen;
    void stop() override {}
    void add_activity(const std::string& code, bool once) override {
        seen.emplace_back(code, once);
    }
    void add_activity_values(const std::string&, const std::vector<std::string>&) override {}
    void add_activity_count(const std::string&, std::uint64_t) override {}
};

// The number 5047 reaches the logger as the text "5047", while a code given as text passes through
// as it is. Both forms end in add_activity with their flag, so `seen` holds them in call order.
TEST_F(CoreSettings, ActivityCodesAreDecimalText) {
    auto a = std::make_shared<settings_activity>();
    core_test_access::set_activity_logger(*core_, a);
    core_->write_activity_code(5047, true);
    core_->write_activity("daemon_start", false);
    EXPECT_EQ(a->seen,
              (std::vector<std::pair<std::string, bool>>{{"5047", true}, {"daemon_start", false}}));
}

TEST_F(CoreSettings, ChangesInsideTheMetadataFolderAreNotRecorded) {
    scratch_root root;
    core_test_access::root(*core_) = root.path();
    ASSERT_EQ(::mkdir((root.path() + "/.sync").c_str(), 0700), 0);
    // Paths below the sync root, as the index names them.
    core_->notify_path_changed(".sync/core.log", false);
    core_->notify_path_changed(".sync", false);
    core_->notify_path_changed("a.txt", true);
    // A copy taken under the core mutex, so the checks below need no lock.
    const auto changes = core_test_access::deferred_changes(*core_);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.front().path, "a.txt");
    EXPECT_TRUE(changes.front().changed);
    // This is the second argument of notify_path_changed, true for a.txt; the core sets `changed`
    // by itself.
    EXPECT_TRUE(changes.front().subtree);
    EXPECT_FALSE(changes.front().use_parent);
}

TEST_F(CoreSettings, ServicesAreBuiltOnceAndDroppedByANewToken) {
    auto info = core_->disk_info();
    ASSERT_TRUE(info);
    auto client = core_->get_http_client();
    auto stub = core_->rest_api_stub();
    // A second request gives the same object, which shows that the first one was kept and not
    // built again.
    EXPECT_EQ(core_->disk_info(), info);
    EXPECT_EQ(stub->client(), client);
    EXPECT_EQ(stub->base_url(), core::detail::core_settings().rest_api_base);
    core_->set_oauth_token("one");
    auto stub_one = core_->rest_api_stub();
    EXPECT_NE(stub_one, stub);
    core_->set_oauth_token("one"); // the same token drops nothing
    EXPECT_EQ(core_->rest_api_stub(), stub_one);
    // Must be a copy: session_id returns a reference to the member, and through a reference the
    // comparison below would see the new value on both sides.
    const std::string session = core_test_access::session_id(*core_);
    core_->set_oauth_token("two");
    EXPECT_NE(core_->rest_api_stub(), stub_one);
    EXPECT_NE(core_test_access::session_id(*core_), session);
    // The HTTP client is not among the things a new token drops, so the rebuilt stub does not mean
    // a rebuilt client.
    EXPECT_EQ(core_->get_http_client(), client);
}

TEST_F(CoreSettings, ANewTokenKeepsTheCloudOperations) {
    boost::asio::io_service io;
    std::ostringstream log;
    core::detail::cloud_operations_options o;
    o.rest.base_url = "https://127.0.0.1:1"; // nothing listens: nothing leaves the machine
    auto ops = core::detail::make_cloud_operations(core_->get_http_client(), "old", io, log, o);
    ASSERT_TRUE(ops);
    // Put straight into the member, so that the test knows which object it has to find again after
    // two token changes.
    core_test_access::cloud_ops(*core_) = ops;
    core_->set_oauth_token("first");
    core_->set_oauth_token("second");
    EXPECT_EQ(core_test_access::cloud_ops(*core_), ops);
    const std::string update = ops->request_update([](bool) {});
    EXPECT_FALSE(update.empty()); // not stopped
    ops->cancel_update(update);
    ops->stop();
}

class CoreRestoreCache : public CoreSettings {
protected:
    // The base constructor has already made the core and root_ is constructed before this body
    // runs, so both can be used here.
    CoreRestoreCache() {
        core_test_access::root(*core_) = root_.path();
        ::mkdir(meta().c_str(), 0700);
    }
    // The core's file handling around a database whose cache is one line.
    void hold_recording_db() {
        core_test_access::restore_db_member(*core_) =
            std::make_shared<core::detail::test::recording_restore_db>(
                core_test_access::pool_io(*core_));
    }
    std::string meta() const { return root_.path() + "/.sync"; }
    // Sorted, because a directory iterator gives its entries in no set order and the tests compare
    // whole lists.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : boost::filesystem::directory_iterator(meta()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    scratch_root root_;
};

TEST_F(CoreRestoreCache, SaveWithoutADatabaseWritesNothing) {
    core_->save_restore_db();
    EXPECT_TRUE(names().empty());
}

// An old cache and an old backup are both laid down first. Comparing the full listing shows that
// the backup is gone and would also catch a temporary file left beside the new cache.
TEST_F(CoreRestoreCache, SaveReplacesTheCacheAndLeavesNoLeftovers) {
    // The stream is a temporary, so the file is written and closed at the end of the statement,
    // before the core touches it.
    std::ofstream(meta() + "/~db_common") << "old";
    std::ofstream(meta() + "/~db_common.bak") << "older";
    hold_recording_db();
    core_->save_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"~db_common"}));
    EXPECT_EQ(read_file(meta() + "/~db_common"), "velbox restore cache\n");
}

// Two loads for the two outcomes: "garbage" makes the core delete the file, while the line that
// the recording database accepts leaves it in place. The second half shows that a load does not
// simply delete what it finds.
TEST_F(CoreRestoreCache, ACorruptCacheIsRemovedOnLoad) {
    hold_recording_db();
    std::ofstream(meta() + "/~db_common") << "garbage";
    core_->load_restore_db();
    EXPECT_TRUE(names().empty());
    std::ofstream(meta() + "/~db_common") << "velbox restore cache\n";
    core_->load_restore_db();
    EXPECT_EQ(names(), (std::vector<std::string>{"~db_common"}));
}

TEST(CoreFacade, NotificationsTravelInBatches) {
    core_facade facade;
    facade.set_flush_delay(boost::posix_time::hours(1)); // flushed by hand below
    facade.queue_changed_path("/r/a", false);
    facade.queue_changed_path("/r/a", true); // first flag wins
    facade.queue_changed_path("/r/b", true);
    facade.queue_mime_type("/r/a.txt", "text/plain", false);
    facade.queue_mime_type("/r/a.txt", "text/plain", true); // last flag wins
    EXPECT_TRUE(facade.flush_armed());
    facade.flush_now();
    EXPECT_FALSE(facade.flush_armed());
    // Three path notifications give two changes, since both for /r/a fall into one entry.
    const auto changes = core_test_access::deferred_changes(*facade.core());
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes.front().path, "/r/a");
    EXPECT_FALSE(changes.front().subtree);
    {
        // The answer with the cache flag reached the core's type cache.
        boost::mutex::scoped_lock lock(facade.core()->core_mutex());
        // The cache is keyed by the extension without its dot, so "/r/a.txt" is found under "txt".
        // The lock ends with the braces, before the facade and the core are called again.
        EXPECT_EQ(facade.core()->mime_type_cache().count("txt"), 1u);
    }
    facade.queue_changed_path("/r/c", false); // a new batch arms a new timer
    EXPECT_TRUE(facade.flush_armed());
    facade.core()->shutdown();
}

// The core is copied out of the facade so that it outlives it and can still be looked at. The
// queued /r/a was never flushed, and the empty list shows that destruction drops it instead of
// handing it over.
TEST(CoreFacade, DestroyingWithAPendingFlushDoesNotCallTheCore) {
    boost::shared_ptr<core_impl> core;
    {
        core_facade facade;
        facade.set_flush_delay(boost::posix_time::hours(1));
        facade.queue_changed_path("/r/a", false);
        core = facade.core();
    }
    EXPECT_TRUE(core_test_access::deferred_changes(*core).empty());
    core->shutdown();
}

TEST(CoreFacade, ListingReturnsTheJobIdentifier) {
    core_facade facade;
    auto l = boost::make_shared<recording_receiver>();
    const int first = facade.list_directory("x", l, true);
    // The same path and listener still get a number of their own, one higher, so equal requests
    // are not merged into one job.
    EXPECT_EQ(facade.list_directory("x", l, true), first + 1);
    facade.core()->shutdown();
}

} // namespace
} // namespace velbox::test
