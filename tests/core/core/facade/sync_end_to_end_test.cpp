// A real folder synced both ways through the core, its task engine and its
// index against the local test service, with the task clock driven by hand.
#include "tests/core/core/sync/sync_fixture.h"

#include "support/test_service.h"

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;
using access = sync_test_access;
using velbox::test::read_file;

// Every file and folder below a root but ".sync", as relative path ->
// content ("/" for a folder).
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (rel == ".sync" || rel.rfind(".sync/", 0) == 0) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        out[rel] = it->is_directory() ? "/" : read_file(it->path().string());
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
        locked([](core_impl& c) {
            c.set_quota(0, 1ull << 40, 1ull << 40, 0, 0, false, false);
            access::read_state(c, 1);
            access::schedule_index(c, false);
            return 0;
        });
    }
    std::size_t task_count() {
        return locked([](core_impl& c) { return access::engine(c).registry().size(); });
    }
    // Moves the task clock a second at a time until both trees are equal and
    // no task is left; false when that does not happen within a bound.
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
        return false;
    }

    velbox::test::test_service service;
};

TEST_F(SyncEndToEnd, AFolderSyncsBothWays) {
    fs::create_directories(at("mine/deep"));
    std::ofstream(at("up.txt")) << "local content";
    std::ofstream(at("mine/deep/a.txt")) << "deep local";
    service.put_file("down.txt", "remote content");
    fs::create_directories(disk("mine"));
    start_from_empty_state();
    EXPECT_TRUE(settle());
    EXPECT_EQ(tree_of(root_.path()), tree_of(service.account().folder));
}

} // namespace
} // namespace velbox::core::detail::test
