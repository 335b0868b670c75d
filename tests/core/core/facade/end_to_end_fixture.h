// A real folder synced both ways through the core, its task engine and its
// index against the local test service, with the task clock driven by hand.
#pragma once

#include "tests/core/core/sync/sync_fixture.h"

#include "support/test_service.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>

namespace velbox::core::detail::test {

using seconds = boost::posix_time::seconds;
using access = sync_test_access;

// Every file and folder below a root but ".sync", as relative path ->
// content ("/" for a folder). Entries that vanish during the walk (the
// service's temporary upload files) are left out.
inline std::map<std::string, std::string> tree_of(const std::string& root) {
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
            out[rel] = dir ? "/" : velbox::test::read_file(it->path().string());
    }
    return out;
}

class end_to_end_fixture : public sync_fixture {
protected:
    end_to_end_fixture() { configure(*core); }
    ~end_to_end_fixture() override {
        if (HasFailure())
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
    }
    void configure(core_impl& c) {
        // The owner's answer to each MIME question: no type of its own.
        boost::weak_ptr<core_impl> weak = boost::static_pointer_cast<core_impl>(c.shared_from_this());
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
    void start_from_empty_state() { start_from_empty_state(*core, root_.path()); }
    // A start as the daemon's: the first index request asks for the changes
    // since the version the saved state holds.
    void start_from_saved_state() { start_from_empty_state(*core, root_.path(), true); }
    // The same for a core on a sync root of its own.
    void start_from_empty_state(core_impl& c, const std::string& root, bool incremental = false) {
        // The core's own folder stays out of the sync; digests wait for the
        // quota's answer.
        c.set_ignore_pattern("\\.sync/");
        // The digest bank in the core's folder, as the core's start opens it.
        auto opened = std::make_shared<std::promise<boost::system::error_code>>();
        core_test_access::digests(c).async_initialize(
            root + "/.sync",
            [opened](const boost::system::error_code& ec) { opened->set_value(ec); });
        ASSERT_FALSE(opened->get_future().get());
        boost::mutex::scoped_lock lock(core_test_access::mutex(c));
        c.set_quota(0, 1ull << 40, 1ull << 40, 0, 0, false, false);
        access::read_state(c, 1);
        access::schedule_index(c, incremental);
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

} // namespace velbox::core::detail::test
