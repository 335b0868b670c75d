/*
 * Checks the copy of a core HTTP response into the tablecast type, including repeated headers and
 * a null input.
 */
#include "core/tablecast/tablecast_manager/generic_response_info.h"

#include "core/http/http_client.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

using namespace velbox;

TEST(TablecastResponse, CopiesStatusHeadersInOrderAndBody) {
    auto core_response = boost::make_shared<core::detail::generic_response_info>();
    core_response->status = 404;
    core_response->headers.emplace("Set-Cookie", "a=1");
    // Differs from the first name only in case; both entries must survive the copy, with a=1 still
    // ahead of b=2.
    core_response->headers.emplace("set-cookie", "b=2");
    auto r = tablecast::make_tablecast_response_info(core_response);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers.begin()->second, "a=1");
    EXPECT_EQ(std::next(r->headers.begin())->second, "b=2");
    EXPECT_TRUE(r->body.empty());
    // A null core response gives a null result, not an empty response.
    EXPECT_FALSE(tablecast::make_tablecast_response_info(
        boost::shared_ptr<core::detail::generic_response_info>()));
}
