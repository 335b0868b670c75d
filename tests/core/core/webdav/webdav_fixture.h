// A real core on a scratch sync root, task timers on a manual clock, wired to
// the local test service; the index holds the small trees the tests build.
#pragma once

#include "tests/core/core/sync/sync_fixture.h"

#include "support/test_service.h"

#include <atomic>
#include <string>
#include <vector>

namespace velbox::core::detail::test {

using namespace velbox::core::testing;

class webdav_fixture : public sync_fixture {
protected:
    using seconds = boost::posix_time::seconds;

    explicit webdav_fixture(velbox::test::test_service_options options = {})
        : service(std::move(options)) {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        core->set_core_settings(s);
        locked([&](core_impl& c) {
            core_test_access::token(c) = service.account().token;
            core_test_access::disk_url(c) = service.url("storage");
            index().set_listing_state(true, true);
            index().root()->value.flags |= 0x3;
            return 0;
        });
    }
    ~webdav_fixture() override {
        if (HasFailure())
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
    }

    webdav_side& dav() { return *core; }
    task_engine& engine() { return *core; }
    trinity& index() { return sync_test_access::index(*core); }

    // Puts an item into the index with both listing bits (core mutex held).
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
    task_ptr task_on(task_type type, const std::string& p) {
        auto range = engine().registry().get<task_index::by_path>().equal_range(util::path(p));
        for (auto it = range.first; it != range.second; ++it)
            if ((*it)->type_tag() == tag_of(type))
                return *it;
        return nullptr;
    }
    task_ptr task_of(const std::string& key) { return engine().find_task(key); }
    // The task is parked for a retry that many seconds ahead of the clock.
    bool parked_for(const std::string& key, long s) {
        return locked([&](core_impl&) {
            auto t = task_of(key);
            return t && !t->running() && t->deadline().second &&
                   t->deadline().first == clock.now() + seconds(s);
        });
    }
    bool eventually_parked(const std::string& key, long s) {
        return velbox::test::eventually([&] { return parked_for(key, s); });
    }
    bool eventually_gone(const std::string& key) {
        return velbox::test::eventually(
            [&] { return locked([&](core_impl&) { return !task_of(key); }); });
    }
    std::uint32_t status_code(const std::string& p) {
        return locked([&](core_impl&) {
            trinity::node* n = index().find(util::path(p));
            return n == index().end() ? 0u : n->value.status_code();
        });
    }
    // The item state reported for the path: on its index node, or as the
    // core's item error when the path is not in the index.
    bool reported(const std::string& p, int code) {
        return velbox::test::eventually([&] {
            return locked([&](core_impl& c) {
                trinity::node* n = index().find(util::path(p));
                if (n != index().end())
                    return n->value.status_code() == std::uint32_t(code);
                return core_test_access::error_code(c) == code &&
                       core_test_access::error_path(c) == util::path(p);
            });
        });
    }
    bool has_line_containing(const std::string& text) {
        for (const auto& l : log())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The requests of a method the service received.
    std::vector<Json::Value> requests_of(const std::string& method) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == method)
                out.push_back(r);
        return out;
    }
    bool eventually_requests(const std::string& method, std::size_t n) {
        return velbox::test::eventually([&] { return requests_of(method).size() >= n; });
    }
    void reply(const std::string& method, const std::string& path, const std::string& json) {
        service.script(method, path, velbox::test::parse_json(json));
    }
    // A multistatus of one response with one OK propstat.
    static std::string multistatus(const std::string& href, const std::string& props) {
        return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
               "xmlns:o=\"urn:orvenna:disk:meta\" xmlns:c=\"urn:orvenna:disk:client:meta\">"
               "<d:response><d:href>" +
               href + "</d:href><d:propstat><d:prop>" + props +
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
               "</d:multistatus>";
    }
    static std::string json_text(const std::string& s) {
        return velbox::test::write_json(Json::Value(s));
    }

    velbox::test::test_service service;
};

} // namespace velbox::core::detail::test
