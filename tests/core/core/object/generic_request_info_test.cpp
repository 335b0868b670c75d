// The core's request record built whole, and the internet test's context.
#include "core/core/object/internet_test.h"

#include <gtest/gtest.h>

namespace velbox::core {
namespace {

TEST(GenericRequestInfo, TheWholeRecordSplitsTheUrlBeforeDecoding) {
    struct row {
        const char* url;
        const char* origin;
        const char* path;
        std::size_t query;
    };
    // An escaped "?" stays in the path: the URL is split first.
    const row rows[] = {{"http://host/a%20b?x=1", "http://host", "/a b", 1},
                        {"http://host", "http://host", "/", 0},
                        {"http://host/p%3Fq=1", "http://host", "/p?q=1", 0},
                        {"http://host/100%", "http://host", "/100%", 0},
                        // Not a URL: the record is still made, for no origin.
                        {"http://host:port/p?x=1", "", "/", 0}};
    http::header_map headers;
    headers.emplace("Depth", "0");
    for (const auto& r : rows) {
        const auto info = make_generic_request_info("GET", r.url, headers, "body", true);
        EXPECT_EQ(info->origin, r.origin) << r.url;
        EXPECT_EQ(info->path, r.path) << r.url;
        EXPECT_EQ(info->query.size(), r.query) << r.url;
        EXPECT_EQ(info->method, "GET");
        EXPECT_EQ(info->body, "body");
        EXPECT_TRUE(info->bypass_proxy);
        EXPECT_EQ(info->headers.size(), 1u);
    }
}

TEST(InternetTestContext, StartsWithNothingAnsweredAndAllProbesOutstanding) {
    for (bool direct : {false, true}) {
        const auto c = make_internet_test_context(2, direct);
        boost::mutex::scoped_lock lock(c->lock);
        EXPECT_EQ(c->answered, 0u);
        EXPECT_EQ(c->outstanding, 2);
        EXPECT_EQ(c->direct, direct);
        EXPECT_FALSE(c->reprobed);
    }
}

} // namespace
} // namespace velbox::core
