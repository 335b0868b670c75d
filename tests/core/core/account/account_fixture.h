// A real core on a scratch sync root, task timers on a manual clock, wired to
// the local test service's storage and OAuth origins (and its plain pin
// service), with the outcomes of the account's requests collected.
#pragma once

#include "tests/core/core/sync/sync_fixture.h"

#include "support/test_service.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace velbox::core::detail {

// Reads the account layer's members for the tests.
struct account_test_access {
    static account_side& side(core_impl& c) { return c; }
    static std::size_t userinfo_requests(core_impl& c) { return side(c).userinfo_requests_.size(); }
    static const void* stop_waiter(core_impl& c) { return side(c).userinfo_stop_waiter_.get(); }
    static bool slot_busy(core_impl& c) { return bool(side(c).auth_end_notification_); }
    static std::shared_ptr<stream_request> current_auth_request(core_impl& c) {
        return side(c).current_auth_request_.lock();
    }
    static void set_device_code_login(core_impl& c, std::shared_ptr<void> login) {
        boost::mutex::scoped_lock lock(side(c).device_code_mutex_);
        side(c).device_code_login_ = std::move(login);
    }
    static bool has_device_code_login(core_impl& c) {
        boost::mutex::scoped_lock lock(side(c).device_code_mutex_);
        return bool(side(c).device_code_login_);
    }
    static std::string& uid(core_impl& c) { return side(c).uid_; }
    static std::array<std::uint64_t, 4> quota(core_impl& c) { return side(c).quota_; }
    static std::size_t device_auth_timers(core_impl& c) {
        boost::mutex::scoped_lock lock(side(c).device_code_mutex_);
        return side(c).device_auth_timers_.size();
    }
    static core_base::concurrency_limits_type& limits(core_impl& c) {
        return side(c).concurrency_limits_;
    }
    static void set_override(core_impl& c, const core_base::concurrency_limits_type& l) {
        side(c).concurrency_override_ = std::make_unique<core_base::concurrency_limits_type>(l);
    }
    static std::string& install_device_id(core_impl& c) { return side(c).install_device_id_; }
    static std::string& install_os(core_impl& c) { return side(c).install_os_; }
    static std::vector<std::string> async_names(core_impl& c) {
        return side(c).async_operation_names();
    }
};

namespace test {

// Collects the event lists delivered to a callback. The callback keeps the
// record alive, so that a report the core delivers after the test body (the
// teardown's stops) finds it.
template <class Event>
class collected {
public:
    using callback = boost::function<void(const std::list<Event>&)>;
    std::shared_ptr<callback> make() {
        auto s = state_;
        return std::make_shared<callback>([s](const std::list<Event>& events) {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->lists.push_back(events);
            s->changed.notify_all();
        });
    }
    // Waits for the n-th list (from 1); an empty list when it never comes.
    std::list<Event> wait(std::size_t n = 1) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return state_->lists.size() >= n; });
        return state_->lists.size() >= n ? state_->lists[n - 1] : std::list<Event>();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lists.size();
    }

private:
    struct state {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::list<Event>> lists;
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

using userinfo_events = collected<core_userinfo_event>;
using auth_events = collected<core_auth_event>;

inline const core_userinfo_event::userinfo_descriptor& userinfo_of(const core_userinfo_event& e) {
    return e.as<core_userinfo_event::userinfo_descriptor>();
}

// The one event of a delivered list ("none" when the list is not one event).
inline std::string describe(const std::list<core_auth_event>& events) {
    if (events.size() != 1)
        return "none";
    const core_auth_event& e = events.front();
    using A = core_auth_event;
    switch (e.kind()) {
    case 0:
        return "error " + std::to_string(e.as<A::error_descriptor>().error);
    case 1:
        return "refused";
    case 2:
        return "token " + e.as<A::token_descriptor>().token + " " +
               e.as<A::token_descriptor>().expires_in;
    case 3: {
        const auto& d = e.as<A::bitmap_descriptor>();
        return "image " + d.key + " " + d.content_type + " " +
               std::string(d.image->begin(), d.image->end());
    }
    case 4:
        return "captcha " + e.as<A::captcha_url_descriptor>().key + " " +
               e.as<A::captcha_url_descriptor>().url;
    default:
        return "kind " + std::to_string(e.kind());
    }
}

// The OAuth client that the service accepts and the core sends.
inline const std::string client_id = "0123456789abcdef0123456789abcdef";
inline const std::string client_secret = "fedcba9876543210fedcba9876543210";

inline velbox::test::test_service_options account_service_options() {
    using velbox::test::service_origin;
    velbox::test::test_service_options o;
    o.origins = {{"storage"},
                 {"oauth", {"oauth"}, false, service_origin::leaf_kind::good, "Orvenna LLC"},
                 {"pins", {"pins"}, true}};
    // A password that needs every kind of escape.
    o.accounts = {{"token+user1&x", "user1", "pa ss+&=\xC3\xA9", "1001"}};
    Json::Value state = velbox::test::parse_json(R"([["quota_warn", "1"], ["theme", "dark"]])");
    o.accounts[0].extra["user_state"] = state;
    o.extra["oauth"]["client_id"] = client_id;
    o.extra["oauth"]["client_secret"] = client_secret;
    return o;
}

// The activities the account steps report, counted by code; what the logger
// makes of them is the client services' own tests' concern.
class recorded_activities : public activity_logger_impl {
public:
    void stop() override {}
    void add_activity(const std::string& code, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[code];
    }
    void add_activity_values(const std::string&, const std::vector<std::string>&) override {}
    void add_activity_count(const std::string&, std::uint64_t) override {}
    std::uint64_t count(const std::string& code) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = counts_.find(code);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
};

class account_fixture : public sync_fixture {
protected:
    using seconds = boost::posix_time::seconds;

    explicit account_fixture(velbox::test::test_service_options options = account_service_options())
        : service(std::move(options)) {
        configure();
        locked([&](core_impl& c) {
            core_test_access::token(c) = service.account().token;
            core_test_access::disk_url(c) = service.url("storage");
            return 0;
        });
        activity = std::make_shared<recorded_activities>();
        core_test_access::set_activity_logger(*core, activity);
    }
    ~account_fixture() override {
        if (HasFailure())
            std::cerr << "requests: " << velbox::test::write_json(service.requests()) << "\n"
                      << "service log: " << service.log() << "\n";
    }

    // The core's settings for this service; no internet test unless a
    // fallback host is given.
    void configure(std::set<std::vector<unsigned char>> pins = {},
                   const std::string& oauth_origin = std::string()) {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("pins");
        s.pinned_keys = std::move(pins);
        s.oauth_origin = oauth_origin.empty() ? service.url("oauth") : oauth_origin;
        // A reply's database prefix asks for the configuration there.
        s.data_sync_base = service.url("storage");
        s.tunnel_host.clear();
        s.client_id = client_id;
        s.client_secret = client_secret;
        core->set_core_settings(s);
    }

    account_side& account() { return *core; }

    std::shared_ptr<core_impl::userinfo_request_context>
    context(std::shared_ptr<userinfo_events::callback> callback, bool follow_up,
            std::int64_t timeout_ms = 0) {
        auto c = std::make_shared<core_impl::userinfo_request_context>();
        c->callback = std::move(callback);
        c->url = service.url("storage", "/?userinfo");
        c->follow_up = follow_up;
        c->timeout_ms = timeout_ms;
        return c;
    }
    // One user-information exchange and its one event.
    core_userinfo_event userinfo(bool follow_up) {
        userinfo_events events;
        core->request_userinfo(context(events.make(), follow_up));
        auto list = events.wait();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? core_userinfo_event(-1) : list.front();
    }
    int userinfo_status(bool follow_up) { return userinfo_of(userinfo(follow_up)).result; }

    // A password-grant request with the fixture's account; its one event.
    std::string token(bool captcha_as_url = true, const std::optional<std::string>& key = {},
                      const std::optional<std::string>& answer = {},
                      const std::string& password = std::string()) {
        auth_events events;
        request_token(events, captcha_as_url, key, answer, password);
        return describe(events.wait());
    }
    void request_token(auth_events& events, bool captcha_as_url = true,
                       const std::optional<std::string>& key = {},
                       const std::optional<std::string>& answer = {},
                       const std::string& password = std::string()) {
        const auto client = core->oauth_client();
        core->request_password_token(events.make(), client.origin, service.account().login,
                                     password.empty() ? service.account().password : password,
                                     client.client_id, client.client_secret, key, answer,
                                     captcha_as_url);
    }

    // The requests of a method and path the service received.
    std::vector<Json::Value> requests_to(const std::string& method, const std::string& path) {
        std::vector<Json::Value> out;
        for (const auto& r : service.requests())
            if (r["method"].asString() == method && r["path"].asString() == path)
                out.push_back(r);
        return out;
    }
    void reply(const std::string& method, const std::string& path, const std::string& json) {
        service.script(method, path, velbox::test::parse_json(json));
    }
    // The log is written in blocks: a line shows up a little later.
    bool has_line(const std::string& text) { return wait_line(text); }
    bool has_line_starting(const std::string& text) {
        return velbox::test::eventually([&] {
            for (const auto& l : log())
                if (l.rfind(text, 0) == 0)
                    return true;
            return false;
        });
    }
    // The whole log, once its last block is written; the core logs no more.
    std::vector<std::string> final_log() {
        core_test_access::base(*core).close_logs();
        return log();
    }
    std::size_t final_count(const std::string& line) {
        const auto lines = final_log();
        return std::size_t(std::count(lines.begin(), lines.end(), line));
    }
    std::string final_log_text() {
        core_test_access::base(*core).close_logs();
        return velbox::test::read_file(logs_.path() + "/core.log");
    }
    bool settled() {
        return velbox::test::eventually([&] {
            return locked([](core_impl& c) {
                const auto names = account_test_access::async_names(c);
                return std::find(names.begin(), names.end(), "userinfo") == names.end() &&
                       account_test_access::userinfo_requests(c) == 0;
            });
        });
    }

    velbox::test::test_service service;
    std::shared_ptr<recorded_activities> activity;
};

} // namespace test
} // namespace velbox::core::detail
