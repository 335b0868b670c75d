#include "core/util/uri.h"

#include <gtest/gtest.h>

namespace velbox::util {
namespace {

struct uri_case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    unsigned port;
    const char* path;
    const char* query;
    const char* fragment;
    const char* authority;
};

TEST(Uri, ParsesTable) {
    const uri_case cases[] = {
        {"https://u1@SRV:8443/a/b?x=1&y#top", "https", "u1", "", "srv", 8443, "/a/b", "?x=1&y",
         "#top", "u1@SRV:8443"},
        {"ftp://me:pa:ss@h/", "ftp", "me", "pa:ss", "h", 21, "/", "", "", "me:pa:ss@h"},
        {"HTTP://srv/", "http", "", "", "srv", 80, "/", "", "", "srv"},
        {"http://[::1]:8080/x", "http", "", "", "::1", 8080, "/x", "", "", "[::1]:8080"},
        {"http://[::1]", "http", "", "", "::1", 80, "", "", "", "[::1]"},
        {"http://[::1]zz/x", "http", "", "", "::1", 80, "/x", "", "", "[::1]zz"},
        {"http://srv:/x", "http", "", "", "srv", 80, "/x", "", "", "srv:"},
        {"http://srv:+81/", "http", "", "", "srv", 81, "/", "", "", "srv:+81"},
        {"http:/", "http", "", "", "", 0, "/", "", "", ""},
        {"http://", "http", "", "", "", 0, "", "", "", ""},
        {"foo://h/", "foo", "", "", "h", 0, "/", "", "", "h"},
        {"urn:x:y", "urn", "", "", "", 0, "x:y", "", "", ""},
        {"srv:8080", "srv", "", "", "", 0, "8080", "", "", ""},
        {"a.b/c", "", "", "", "", 0, "a.b/c", "", "", ""},
        {".x:y", "", "", "", "", 0, ".x:y", "", "", ""},
        {"a.b:c", "a.b", "", "", "", 0, "c", "", "", ""},
        {"http://a@b@srv/", "http", "b", "", "srv", 80, "/", "", "", "a@b@srv"},
        {"/p#f?g", "", "", "", "", 0, "/p", "", "#f?g", ""},
        {"//srv/x", "", "", "", "", 0, "//srv/x", "", "", ""},
        {"?q=1#f", "", "", "", "", 0, "", "?q=1", "#f", ""},
        {"https://h?x", "https", "", "", "h", 443, "", "?x", "", "h"},
        {"https://h#x?y", "https", "", "", "h", 443, "", "", "#x?y", "h"},
        {"plain", "", "", "", "", 0, "plain", "", "", ""},
        {"x:#f", "x", "", "", "", 0, "", "", "#f", ""},
        {"http://h:00080/", "http", "", "", "h", 80, "/", "", "", "h:00080"},
        {"sips://[FE80::1]", "sips", "", "", "fe80::1", 5061, "", "", "", "[FE80::1]"},
    };
    for (const auto& c : cases) {
        uri u(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.query, c.query);
        EXPECT_EQ(u.fragment, c.fragment);
        EXPECT_EQ(u.authority, c.authority);
    }
}

TEST(Uri, RejectedTextsGiveTheEmptyValue) {
    const char* rejected[] = {
        "http:",             // scheme without authority or path
        ":",                 //
        "http://[::1/x",     // unterminated IPv6 literal
        "http://[",          //
        "http://srv:0/",     // port 0
        "http://srv:65536/", // too large
        "http://srv:8a/",    // not a number
        "http://srv:80:81/", // two colons
        "http://srv:-80/",   //
        "http://u:p@srv:99999999999999999999/",
    };
    for (const char* text : rejected) {
        uri u(text);
        EXPECT_TRUE(u.empty()) << text;
        EXPECT_TRUE(u.authority.empty()) << text;
        EXPECT_EQ(u.scheme_authority(), "") << text;
    }
    EXPECT_TRUE(uri("").empty());
}

TEST(Uri, HostPortAndSchemeAuthority) {
    uri u("https://u1@SRV:8443/a/b?x=1&y#top");
    EXPECT_EQ(u.host_port(), "srv:8443");
    EXPECT_EQ(u.scheme_authority(), "https://u1@SRV:8443");
    EXPECT_EQ(uri("HTTP://srv/").host_port(), "srv");
    EXPECT_EQ(uri("http://").host_port(), ":0");
    EXPECT_EQ(uri("foo://h/").host_port(), "h");
    EXPECT_EQ(uri("/x").scheme_authority(), "");
    EXPECT_EQ(uri("urn:x").scheme_authority(), "urn:");
}

TEST(Uri, DefaultPorts) {
    const std::pair<const char*, int> ports[] = {
        {"ftp", 21},    {"ssh", 22},    {"telnet", 23}, {"http", 80},  {"nntp", 119},
        {"ldap", 389},  {"https", 443}, {"rtsp", 554},  {"sip", 5060}, {"sips", 5061},
        {"xmpp", 5222}, {"HTTP", 0},    {"gopher", 0},  {"", 0},
    };
    for (const auto& [scheme, port] : ports)
        EXPECT_EQ(uri::default_port(scheme), port) << scheme;
}

TEST(Uri, EqualityIgnoresTheAuthority) {
    uri a("http://SRV/x");
    uri b("http://srv/x");
    EXPECT_NE(a.authority, b.authority);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, uri("http://srv/y"));
    uri copy = a;
    EXPECT_EQ(copy.authority, "SRV");
}

TEST(Uri, ReassignDropsTheOldAuthority) {
    uri u("https://user:secret@old.example/");
    u.assign("/relative");
    EXPECT_EQ(u.path, "/relative");
    EXPECT_EQ(u.scheme_authority(), "");
    u.assign("https://user:secret@old.example/");
    u.assign("http://srv:0/");
    EXPECT_EQ(u.scheme_authority(), "");
}

TEST(ParseQuery, KeepsDuplicatesInOrderAndDecodesNothing) {
    using entry = std::pair<std::string, std::optional<std::string>>;
    using list = std::vector<entry>;
    auto parse = [](const std::string& q) {
        uri u;
        u.query = q;
        auto m = parse_query(u);
        return list(m.begin(), m.end());
    };
    EXPECT_EQ(parse("?a=1&b&c=&d==x&a=2"),
              (list{{"a", "1"}, {"a", "2"}, {"b", std::nullopt}, {"c", ""}, {"d", "=x"}}));
    EXPECT_EQ(parse("?=x"), (list{{"x", std::nullopt}}));
    EXPECT_EQ(parse("?%41=%42"), (list{{"%41", "%42"}}));
    EXPECT_EQ(parse(""), list{});
    EXPECT_EQ(parse("?&&"), list{});
    EXPECT_EQ(parse("?z=3&a=1&z=1&z=2"), (list{{"a", "1"}, {"z", "3"}, {"z", "1"}, {"z", "2"}}));
    EXPECT_EQ(parse("?a?b=1"), (list{{"a", std::nullopt}, {"b", "1"}}));
    EXPECT_EQ(parse("?v=a?b=c"), (list{{"v", "a?b=c"}}));
    EXPECT_EQ(parse_query(uri("http://h/p?x=1&x=2#frag&y=3")).count("x"), 2u);
}

} // namespace
} // namespace velbox::util
