// The core's request record built whole, and the internet test's context.
#include "core/core/object/internet_test.h"

#include <gtest/gtest.h>

namespace velbox::core {
namespace {

TEST(GenericRequestInfo, TheWholeRecordIsDecodedBeforeItIsSplit) {
    struct row {
        const char* url;
        const char* origin;
        const char* path;
        std::size_t query;
        const char* first_value; // of the first parameter, when it has one
    };
    // An escaped "?" splits the URL as a plain one: it is decoded first, and
    // only once.
    const row rows[] = {{"http://host/a%20b?x=1", "http://host", "/a b", 1, "1"},
                        {"http://host", "http://host", "/", 0, nullptr},
                        {"http://host/p%3Fq=1", "http://host", "/p", 1, "1"},
                        {"http://host/p?x=%2541", "http://host", "/p", 1, "%41"},
                        {"http://host/100%", "http://host", "/100%", 0, nullptr},
                        // Not a URL: the record is still made, for no origin.
                        {"http://host:port/p?x=1", "", "/", 0, nullptr}};
    http::header_map headers;
    headers.emplace("Depth", "0");
    for (const auto& r : rows) {
        const auto info = make_generic_request_info("GET", r.url, headers, "body", true);
        EXPECT_EQ(info->origin, r.origin) << r.url;
        EXPECT_EQ(info->path, r.path) << r.url;
        ASSERT_EQ(info->query.size(), r.query) << r.url;
        if (r.first_value) {
            ASSERT_TRUE(info->query.begin()->second) << r.url;
            EXPECT_EQ(*info->query.begin()->second, r.first_value) << r.url;
        }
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
