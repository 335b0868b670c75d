// A working core pointed at the local test service (two origins, the test's
// CA), with one exchange at a time run through the core's own request
// operations, and reads of its pools, lists and log.
#pragma once

#include "base_access.h"
#include "core_fixture.h"
#include "support/test_service.h"
#include "support/eventually.h"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>


namespace velbox::core::detail {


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
        // The account's storage: its 401s are the account's.
        core->set_disk_url(service.url("storage"));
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
