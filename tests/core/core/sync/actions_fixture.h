// A real core on a scratch sync root whose index holds small trees built by
// the tests, with task timers on a manual clock; the transfer, WebDAV and
// link start routines are recording routines, so an action is checked by the
// task it queues.
#pragma once

#include "core/core/index/trinity_test_util.h"
#include "tests/core/core/tasks/engine_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace velbox::core::detail::test {

using namespace velbox::core::testing;

class actions_fixture : public engine_fixture {
protected:
    actions_fixture() {
        core_test_access::root(*core) = root_.path();
        core->set_log_location(logs_.path(), "");
        core_test_access::token(*core) = "t";
        core_test_access::status(*core) = 2;
        // Requests that tasks send stay on this machine (nothing listens there).
        core_test_access::disk_url(*core) = "https://127.0.0.1:1";
        auto l = lock();
        index().set_listing_state(true, true);
        index().root()->value.flags |= 0x3;
    }

    sync_side& sync() { return core_test_access::sync(*core); }
    trinity& index() { return core_test_access::index(*core); }
    const trinity::event_handler& handler() { return core_test_access::index_handler(*core); }

    std::string at(const std::string& rel) const { return root_.path() + "/" + rel; }
    void write_file(const std::string& rel, const std::string& text = "x") {
        std::ofstream(at(rel), std::ios::binary) << text;
    }
    void make_dir(const std::string& rel) { ::mkdir(at(rel).c_str(), 0755); }

    // Puts an item into the index with both listing bits (caller holds the
    // core mutex); the sides are given as built by the index test builders.
    trinity::node* put(const std::string& p, const trinity_item& item, std::uint32_t flags = 3) {
        trinity::node* n = index().insert(util::path(p), item).first;
        n->value.flags |= flags;
        index().reindex(n, false, false);
        return n;
    }
    static trinity_item with(const local_item* l, const remote_item* r,
                             const stable_item* s = nullptr) {
        trinity_item it;
        if (l)
            it.local.reset(new local_item(*l));
        if (r)
            it.remote.reset(new remote_item(*r));
        if (s)
            it.stable.reset(new stable_item(*s));
        return it;
    }

    // The first task of the type on the path, or null.
    task_ptr task_on(task_type type, const std::string& p) {
        auto range = engine().registry().get<task_index::by_path>().equal_range(util::path(p));
        for (auto it = range.first; it != range.second; ++it)
            if ((*it)->type_tag() == tag_of(type))
                return *it;
        return nullptr;
    }
    std::size_t count_of(task_type type) {
        return engine().registry().get<task_index::by_type>().count(tag_of(type));
    }
    // Parked behind its 1 s start timer.
    bool delayed(const task_ptr& t) {
        return t && t->has_timer() && t->effective_schedule_key() == schedule_key_waiting_key();
    }
    bool waits_for(const task_ptr& dependent, const task_ptr& prerequisite) {
        return dependent && prerequisite &&
               engine().has_dependency_pair(dependent->key(), prerequisite->key());
    }
    // Queues a task of the type on the path whose start does nothing.
    task_ptr queue_plain(task_type type, const std::string& p, const std::string& name = "") {
        const std::string key = key_of(type, "plain " + p + name);
        std::shared_ptr<task_base> t;
        switch (type) {
        case task_type::download_task:
            t = std::make_shared<download_task>(routine(p, on_start::nothing), key, util::path(p),
                                                1, util::md5(), util::sha256());
            break;
        case task_type::upload_task:
            t = std::make_shared<upload_task>(routine(p, on_start::nothing), key, util::path(p),
                                              util::file_status(std::uint64_t{1}), util::md5(),
                                              util::sha256());
            break;
        case task_type::mkcol_task:
            t = std::make_shared<mkcol_task>(routine(p, on_start::nothing), key, util::path(p));
            break;
        case task_type::trinity_listing_task:
            t = std::make_shared<trinity_listing_task>(routine(p, on_start::nothing), key,
                                                       util::path(p), false, false);
            break;
        case task_type::local_delete_task:
            t = std::make_shared<local_delete_task>(routine(p, on_start::nothing), key,
                                                    util::path(p), 0);
            break;
        default:
            t = std::make_shared<resolve_task>(routine(p, on_start::nothing), key, util::path(p));
        }
        engine().queue_task(t);
        return find(key);
    }
    void run(const task_ptr& t) {
        engine().start_task(t->key(), [] {});
    }

    std::vector<std::string> log() { return velbox::test::log_lines(logs_.path() + "/core.log"); }
    // The core writes its log on a thread of its own.
    bool logged(const std::string& text) {
        return velbox::test::eventually([&] {
            for (const auto& l : log())
                if (l.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }
    // Whether the log holds the line now (no waiting).
    bool has_log_line(const std::string& text) {
        for (const auto& l : log())
            if (l == text)
                return true;
        return false;
    }

    velbox::test::scratch_root root_, logs_;
};

} // namespace velbox::core::detail::test
