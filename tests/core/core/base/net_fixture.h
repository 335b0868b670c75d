// A working core pointed at the local test service (two origins, the test's
// CA), with one exchange at a time run through the core's own request
// operations, and reads of its pools, lists and log.
#pragma once

#include "core_fixture.h"
#include "support/test_service.h"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velbox::test {
// Waits until `done` holds, checking after each short pause.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
} // namespace velbox::test

namespace velbox::core::detail {

struct core_test_access {
    static core_base& base(core_impl& c) { return c; }
    static std::string& token(core_impl& c) { return base(c).token_; }
    static std::string& login(core_impl& c) { return base(c).login_; }
    static std::string& password(core_impl& c) { return base(c).password_; }
    static std::string& version(core_impl& c) { return base(c).version_; }
    static std::string& session_id(core_impl& c) { return base(c).session_id_; }
    static std::string& user_agent(core_impl& c) { return base(c).user_agent_; }
    static bool& test_mode(core_impl& c) { return base(c).test_mode_; }
    static int& status(core_impl& c) { return base(c).status_; }
    static int& error_code(core_impl& c) { return base(c).error_code_; }
    static util::path& root(core_impl& c) { return base(c).root_; }
    static bool& network_enabled(core_impl& c) { return base(c).network_enabled_; }
    static std::string& install_os(core_impl& c) { return base(c).install_os_; }
    static std::size_t idle_count(core_impl& c) { return base(c).idle_requests_.size(); }
    static std::size_t running_count(core_impl& c) { return base(c).running_requests_.size(); }
    static std::size_t unauthorized_count(core_impl& c) {
        return base(c).unauthorized_times_.size();
    }
    static std::size_t registry_size(core_impl& c) { return base(c).task_registry_size(); }
    static std::vector<std::string> async_names(core_impl& c) {
        return base(c).async_operation_names();
    }
    static boost::asio::io_service& io(core_impl& c) { return base(c).pool_.get_io_service(); }
    static void open_logs(core_impl& c) { base(c).open_logs(); }
    static void close_log(core_impl& c) { base(c).log_.buffer().close(); }
    static int& push_connect_code(core_impl& c) { return base(c).push_connect_code_; }
    static void set_activity_logger(core_impl& c, std::shared_ptr<activity_logger_impl> l) {
        boost::recursive_mutex::scoped_lock lock(base(c).activity_mutex_);
        base(c).activity_logger_ = std::move(l);
    }
    static void report_proxy_activity(core_impl& c) {
        boost::recursive_mutex::scoped_lock lock(base(c).activity_mutex_);
        base(c).report_proxy_activity();
    }
    static std::map<std::string, std::string> cookies(core_impl& c, const std::string& origin) {
        return base(c).cookies_[origin];
    }
    // Quota, trash state, install reports and the remote configuration.
    static std::array<std::uint64_t, 4>& quota(core_impl& c) { return base(c).quota_; }
    static bool& trash_known(core_impl& c) { return base(c).trash_known_; }
    static bool quota_in_flight(core_impl& c) { return base(c).quota_callback_ != nullptr; }
    static bool trash_in_flight(core_impl& c) { return base(c).trash_state_callback_ != nullptr; }
    static bool install_busy(core_impl& c) { return base(c).install_continuation_ != nullptr; }
    static std::string& test_parameter(core_impl& c) { return base(c).test_parameter_; }
    static std::shared_ptr<velbox_config>& config(core_impl& c) {
        return base(c).config_state_.config;
    }
    static core_base::config_completion& config_applied(core_impl& c) {
        return base(c).config_state_.applied;
    }
    static std::shared_ptr<boost::asio::deadline_timer>& config_timer(core_impl& c) {
        return base(c).config_reload_timer_;
    }
    static std::shared_ptr<detail::cloud_operations>& cloud_operations(core_impl& c) {
        return base(c).cloud_operations_;
    }
};

namespace test {

// Steps the core's steady clock by hand.
struct stepped_clock {
    std::atomic<std::int64_t> us{0};
    steady_time now() const { return steady_time(std::chrono::microseconds(us.load())); }
    void advance(std::chrono::microseconds d) { us += d.count(); }
};

class net_fixture : public core_fixture {
protected:
    using access = core_test_access;

    struct exchange {
        boost::system::error_code ec;
        std::int64_t status = 0;
        http::header_map headers;
        std::shared_ptr<stream_request> stream;
        boost::shared_ptr<http::http_request> request;
    };

    explicit net_fixture(velbox::test::test_service_options options = {})
        : service(std::move(options)) {
        root = std::filesystem::temp_directory_path() /
               ("vb-net-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(root / ".sync");
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        core->set_core_settings(s);
        core->set_steady_clock([this] { return clock.now(); });
        auto l = lock();
        access::root(*core) = util::path(root.string());
        access::status(*core) = 1;
        access::token(*core) = service.account().token;
        access::open_logs(*core);
    }
    ~net_fixture() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void set_timers(const std::function<void(core_timers&)>& change) {
        core_timers t;
        change(t);
        core->set_core_timers(t);
    }

    // Head out, head in, through make_request (or acquire_http_request when
    // `registered` is false) and process_response_status; the body is left
    // to the test.
    exchange run(const std::string& url, bool registered = true, bool no_auth = false,
                 const std::string& method = "GET") {
        exchange x;
        posted_call done;
        {
            auto l = lock();
            x.request = registered ? core->make_request(url) : core->acquire_http_request(url);
            if (!x.request)
                return x;
            x.stream = std::make_shared<stream_request>(access::io(*core), x.request);
            http::header_map headers;
            core->add_request_headers(headers, no_auth, url);
            auto* c = core.get();
            x.stream->async_request(
                method, url, headers,
                [&x, &done, c, url](const boost::system::error_code& ec) {
                    if (ec) {
                        x.ec = ec;
                        done.signal();
                        return;
                    }
                    x.stream->async_read_response(
                        &x.headers,
                        [&x, &done, c, url](const boost::system::error_code& e, std::int64_t s) {
                            {
                                boost::mutex::scoped_lock l(c->core_mutex());
                                c->process_response_status(e, unsigned(s), x.headers, url);
                            }
                            x.ec = e;
                            x.status = s;
                            done.signal();
                        });
                },
                core->connection(), core->tls_setup());
        }
        done.wait();
        return x;
    }

    // Runs an exchange and ends it as task requests do: drain and pool, or
    // close.
    exchange run_and_finish(const std::string& url) {
        exchange x = run(url);
        auto l = lock();
        if (x.stream)
            core->finish_stream_request(x.stream,
                                        x.ec || x.status == 0 || is_connection_close(x.headers));
        return x;
    }

    // An exchange on a connection of its own, closed at its end.
    exchange run_and_close(const std::string& url) {
        exchange x = run(url);
        auto l = lock();
        if (x.stream)
            core->finish_stream_request(x.stream, true);
        return x;
    }

    // Waits until the drains started so far have ended.
    void wait_drained() {
        velbox::test::eventually([this] {
            auto l = lock();
            auto names = access::async_names(*core);
            return std::count(names.begin(), names.end(), "release-request") == 0;
        });
    }

    std::string log_text() {
        {
            auto l = lock();
            access::close_log(*core);
        }
        std::ifstream in(root / ".sync" / "core.log");
        std::stringstream s;
        s << in.rdbuf();
        auto l = lock();
        access::open_logs(*core);
        return s.str();
    }

    static int& counter() {
        static int n = 0;
        return n;
    }

    velbox::test::test_service service;
    std::filesystem::path root;
    stepped_clock clock;
};

} // namespace test
} // namespace velbox::core::detail
