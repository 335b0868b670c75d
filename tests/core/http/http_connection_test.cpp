#include "core/http/http_connection.h"
#include "core/http/http_test_util.h"
#include "support/http_script_server.h"
#include "support/proxy_servers.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

using namespace velbox::core::http;
using boost::system::error_code;
using velbox::test::io_runner;
using velbox::test::result;

namespace {
connect_completion completion_into(result<error_code>& r) {
    return boost::make_shared<boost::function<void(const error_code&)>>(
        [&r](const error_code& ec) { r.set(ec); });
}
} // namespace

TEST(DirectConnection, ConnectsRecordsTheHostAndReportsFailuresOnce) {
    io_runner runner;
    velbox::test::http_script_server server(
        [](velbox::test::http_script_server::connection& c) { c.wait_closed(); });
    http_connection policy;
    std::unique_ptr<http_connection_impl::connection_base> clone(policy.get().clone());
    tcp::socket socket(runner.io);
    result<error_code> ok;
    clone->async_connect(socket, "localhost", server.port(), "http", completion_into(ok));
    ASSERT_FALSE(ok.get().value()) << ok.get()->message();
    EXPECT_EQ(socket.remote_endpoint().address().to_string(), "127.0.0.1"); // IPv4 before IPv6
    EXPECT_TRUE(clone->is_connected_to("localhost", server.port(), "https"));
    EXPECT_FALSE(clone->is_connected_to("127.0.0.1", server.port(), "http"));
    EXPECT_TRUE(clone->equals(policy.get()));
    socket.close();

    result<error_code> refused;
    tcp::socket other(runner.io);
    clone->async_connect(other, "127.0.0.1", velbox::test::proxy_free_port(), "http",
                         completion_into(refused));
    EXPECT_EQ(refused.get().value(), boost::system::errc::connection_refused);
    EXPECT_EQ(refused.calls(), 1);
    EXPECT_TRUE(clone->is_connected_to("localhost", server.port(), "http"))
        << "a failure keeps the last success";
}

TEST(DirectConnection, DestroyedDuringTheAttemptReportsAborted) {
    // The service runs only once the connection is gone, so that the attempt
    // cannot end on its own first, however the threads are scheduled. The
    // forward proxy kind ends the same way while it reaches its proxy.
    const http_connection policies[] = {
        http_connection(), make_proxy_connection("http", "localhost", 9, nullptr, nullptr)};
    for (const auto& policy : policies) {
        boost::asio::io_service io;
        tcp::socket socket(io);
        result<error_code> r;
        {
            std::unique_ptr<http_connection_impl::connection_base> clone(policy.get().clone());
            clone->async_connect(socket, "localhost", 9, "http", completion_into(r));
        }
        io.run(); // returns once nothing of the attempt is left to run
        const auto ec = r.get(std::chrono::seconds(0));
        ASSERT_TRUE(ec);
        EXPECT_EQ(ec->value(), boost::system::errc::operation_canceled);
        EXPECT_EQ(r.calls(), 1);
    }
}
