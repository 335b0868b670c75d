// A core on a scratch root whose index the tests build, with a sink that
// records the exclude and special-folder events it posts.
#pragma once

#include "tests/core/core/sync/actions_fixture.h"

#include <mutex>
#include <string>
#include <vector>

namespace velbox::core::detail::test {

class event_fixture : public actions_fixture {
protected:
    event_fixture() {
        core_test_access::set_sink(
            *core, std::make_shared<event_sink_function>([this](const core_event_list& list) {
                std::lock_guard<std::mutex> g(m_);
                for (const auto& e : list)
                    events_.push_back(e);
            }));
    }
    // "kind path state-or-url" of each event delivered once `n` have come.
    std::vector<std::string> events(std::size_t n) {
        velbox::test::eventually([&] {
            std::lock_guard<std::mutex> g(m_);
            return events_.size() >= n;
        });
        drain_events();
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.kind() == 20) {
                const auto& d = e.as<core_event::exclude_descriptor>();
                out.push_back("20 " + d.path.path.native() + " " + d.text + " " +
                              std::to_string(d.state));
            } else if (e.kind() == 22 || e.kind() == 23) {
                const auto& d = e.as<core_event::special_descriptor>();
                out.push_back(std::to_string(e.kind()) + " " + d.path.path.native() + " " +
                              std::to_string(d.special_kind));
            } else if (e.kind() == 21) {
                const auto& d = e.as<core_event::path_descriptor>();
                out.push_back("21 " + d.path.path.native() + " " + d.text);
            }
        }
        return out;
    }
    void drain_events() { velbox::test::drain_events(*core); }
    std::mutex m_;
    std::vector<core_event> events_;
};

// The same with access to the exclude list (the caller holds the core mutex).
class exclude_fixture : public event_fixture {
protected:
    exclude_items& excludes() { return core_test_access::excludes(*core); }
    void add(const std::string& p, const std::string& url, const std::string& id, bool forced) {
        excludes().insert(
            exclude_item(util::path(p), url, id.empty() ? util::md5() : md5_of(id), forced));
    }
    // Each entry as "path|url|id known|forced".
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : excludes().get<exclude_path_tag>())
            out.push_back(e.path_.native() + "|" + e.url_ + "|" + (e.id_.empty() ? "-" : "id") +
                          "|" + (e.forced_ ? "f" : ""));
        return out;
    }
    bool excluded(const std::string& p) {
        trinity::node* n = index().find(util::path(p));
        return n != index().end() && (n->value.flags & trinity::excluded_bit);
    }
};

} // namespace velbox::core::detail::test
