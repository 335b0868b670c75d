// A real core whose push channel subscribes to the local test service's push
// websocket over TLS, with its task clock (and so the channel's timers) on a
// manual clock, the core's events recorded as lines, and access to the push
// layer's state.
#pragma once

#include "tests/core/core/sync/sync_fixture.h"

#include "support/test_service.h"

#include <mutex>

namespace velbox::core::detail {

struct push_test_access {
    static push_side& side(core_impl& c) { return c; }
    static std::shared_ptr<websock::disk_pusher> pusher(core_impl& c) { return side(c).pusher_; }
    static bool has_handler(core_impl& c) { return side(c).push_handler_ != nullptr; }
    static bool recheck_armed(core_impl& c) { return side(c).push_recheck_timer_ != nullptr; }
    static int& activity_code(core_impl& c) { return side(c).push_connect_code_; }
    static std::int32_t& notifications_revision(core_impl& c) {
        return side(c).notifications_revision();
    }
    static std::int32_t& requested_revision(core_impl& c) {
        return side(c).notifications_requested_revision();
    }
    static std::string& session_id(core_impl& c) { return side(c).session_id_; }
    static std::string& proxy_kind(core_impl& c) { return side(c).proxy_kind_; }
    static std::string& proxy_host(core_impl& c) { return side(c).proxy_host_; }
    static std::uint16_t& proxy_port(core_impl& c) { return side(c).proxy_port_; }
    static std::string& proxy_user(core_impl& c) { return side(c).proxy_user_; }
    static std::string& proxy_password(core_impl& c) { return side(c).proxy_password_; }
    static std::uint32_t& push_max_delay(core_impl& c) { return side(c).push_max_reconnect_delay_; }
    // The calls below want the core mutex held.
    static void start(core_impl& c) { side(c).start_push_channel(); }
    static void stop(core_impl& c) { side(c).stop_push_channel(); }
    static void request_count(core_impl& c, std::int32_t revision) {
        side(c).request_notifications_count(revision);
    }
    static void open_logs(core_impl& c) { side(c).open_logs(); }
    static std::shared_ptr<velbox_config>& held_config(core_impl& c) {
        return side(c).config_state_.config;
    }
};

namespace test {

using velbox::test::parse_json;

class push_fixture : public sync_fixture {
protected:
    explicit push_fixture(velbox::test::test_service_options options = default_options())
        : service(std::move(options)) {
        configure(*core);
    }
    ~push_fixture() override {
        if (HasFailure()) {
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n";
            std::cerr << "sessions: " << velbox::test::write_json(service.push_sessions()) << "\n";
        }
        locked([](core_impl& c) {
            push_test_access::stop(c);
            return 0;
        });
    }

    static velbox::test::test_service_options default_options() {
        velbox::test::test_service_options o;
        o.origins = {{"storage"}, {"rest"}, {"push"}};
        return o;
    }

    virtual core_settings settings_for_test() {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.rest_api_base = service.url("rest");
        s.data_sync_base = service.url("rest");
        s.push_subscribe_url = service.url("push", "/v1/subscribe", "localhost");
        return s;
    }

    void configure(core_impl& c) {
        // The sink may still run while the core stops, after this fixture's
        // members are gone: it keeps its record alive itself.
        core_test_access::set_sink(
            c, std::make_shared<event_sink_function>([log = events_](const core_event_list& l) {
                for (const auto& e : l)
                    log->record(e);
            }));
        c.set_core_settings(settings_for_test());
        boost::mutex::scoped_lock l(core_test_access::mutex(c));
        core_test_access::token(c) = service.account().token;
        core_test_access::uid(c) = "1001";
        core_test_access::disk_url(c) = service.url("storage");
        core_test_access::network_enabled(c) = true;
        sync_test_access::index(c).allow_incremental();
        push_test_access::open_logs(c);
    }

    void start_channel() {
        locked([](core_impl& c) {
            push_test_access::start(c);
            return 0;
        });
    }
    // The events the listeners got, one line each, after the event thread
    // has delivered what was posted so far.
    std::vector<std::string> events() {
        velbox::test::drain_events(*core);
        std::lock_guard<std::mutex> l(events_->mutex);
        return events_->lines;
    }
    void clear_events() {
        velbox::test::drain_events(*core);
        std::lock_guard<std::mutex> l(events_->mutex);
        events_->lines.clear();
    }
    std::vector<std::string> push_log() {
        return velbox::test::log_lines(root_.path() + "/.sync/push.log");
    }
    bool wait_push_log(const std::string& line) {
        return velbox::test::eventually(
            [&] { return velbox::test::has_line(push_log(), line); });
    }
    std::vector<Json::Value> requests_of(const std::string& method, const std::string& path) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == method && r["path"].asString() == path)
                out.push_back(r);
        return out;
    }
    bool wait_request(const std::string& method, const std::string& path, std::size_t n = 1,
                      std::chrono::milliseconds patience = std::chrono::seconds(60)) {
        return velbox::test::eventually([&] { return requests_of(method, path).size() >= n; },
                                        patience);
    }
    // Sends the message, then a marker frame; true once the marker is in the
    // push log, when the message's push has been handled (one strand for both).
    bool push_and_wait(const std::string& service_name, const std::string& message) {
        Json::Value actions = Json::arrayValue;
        Json::Value a;
        a["service"] = service_name;
        a["message"] = message;
        actions.append(a);
        // A message of no known service: it decodes (a frame that does not
        // would end the connection) and is only logged.
        const std::string text = "{\"marker\":" + std::to_string(++markers_) + "}";
        Json::Value marker;
        marker["service"] = "none";
        marker["message"] = text;
        actions.append(marker);
        service.push_actions(actions);
        return wait_push_log(text);
    }
    // How often the core has asked for its remote configuration.
    std::size_t config_requests() {
        std::size_t n = 0;
        for (const auto& l : log())
            n += l.rfind("Requesting config for platform: ", 0) == 0;
        return n;
    }

    velbox::test::test_service service;

private:
    int markers_ = 0;
    struct event_log {
        std::mutex mutex;
        std::vector<std::string> lines;

        void record(const core_event& e) {
            std::string line;
            switch (e.kind()) {
            case 19: {
                const auto& d = e.as<core_event::share_event_descriptor>();
                line = "share " + std::to_string(d.code) + " " + d.text_a + "|" + d.text_b + "|" +
                       d.text_c + "|" + d.path.path.string() + (d.path.is_directory ? "/" : "") +
                       "|" + d.text + "|" + d.second_path.string() + "|" + d.second_text;
                break;
            }
            case 5:
                line = "logs requested";
                break;
            case 7:
                line = "feed " + e.text();
                break;
            case 26:
                line = "unviewed " + std::to_string(e.value());
                break;
            case 27:
                line = std::string("unlimited autoupload ") + (e.flag() ? "on" : "off");
                break;
            default:
                return; // status and the rest are the engine's
            }
            std::lock_guard<std::mutex> l(mutex);
            lines.push_back(line);
        }
    };
    std::shared_ptr<event_log> events_ = std::make_shared<event_log>();
};

} // namespace test
} // namespace velbox::core::detail
