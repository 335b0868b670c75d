// Multistatus reading rules as tables of replies, and the WebDAV request
// bodies byte for byte.
#include "core/core/webdav/multistatus.h"

#include <gtest/gtest.h>

#include <string>

namespace velbox::core::detail {
namespace {

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. After a failed
// parse the caller still gets the tree, so tests check the pointers they find in it before use.
xml_tree parse(const std::string& text) {
    xml_tree t;
    EXPECT_TRUE(read_xml_text(text, t)) << text;
    return t;
}

// One response with the given propstats, written with the prefix.
std::string reply(const std::string& prefix, const std::string& href, const std::string& stats) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    // An empty prefix declares DAV: as the default namespace: "D" gives <D:multistatus
    // xmlns:D="DAV:">, and "" gives <multistatus xmlns="DAV:">. The same elements can so be
    // written in each style a server may choose.
    const std::string ns = prefix.empty() ? " xmlns=\"DAV:\"" : " xmlns:" + prefix + "=\"DAV:\"";
    return "<?xml version=\"1.0\"?><" + p + "multistatus" + ns + "><" + p + "response><" + p +
           "href>" + href + "</" + p + "href>" + stats + "</" + p + "response></" + p +
           "multistatus>";
}

// The status goes in exactly as given, with no trimming or change of case, because the tables
// below test how strictly it is compared.
std::string propstat(const std::string& prefix, const std::string& status,
                     const std::string& prop) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    return "<" + p + "propstat>" + prop + "<" + p + "status>" + status + "</" + p + "status></" +
           p + "propstat>";
}

// Marks the resource as a collection and carries the etag "e". Finding "e" later tells a test that
// this property set was the one chosen.
std::string collection_prop(const std::string& prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    return "<" + p + "prop><" + p + "resourcetype><" + p + "collection/></" + p + "resourcetype><" +
           p + "getetag>e</" + p + "getetag></" + p + "prop>";
}

TEST(Multistatus, PrefixesAndLetterCaseGiveTheSameResults) {
    for (const std::string prefix : {"D", "d", ""}) {
        SCOPED_TRACE(prefix);
        const xml_tree t = parse(reply(
            prefix, "/disk/a%20b/", propstat(prefix, "HTTP/1.1 200 OK", collection_prop(prefix))));
        // The reply says "/disk/a%20b/" and the search "disk/a b": hrefs are normalised before
        // they are compared, so callers must pass a decoded path without outer slashes.
        const xml_tree* r = multistatus_find_response(t, "disk/a b");
        ASSERT_TRUE(r);
        EXPECT_EQ(multistatus_href(*r), "disk/a b");
        EXPECT_TRUE(multistatus_is_collection(*r));
        const xml_tree* prop = multistatus_find_ok_prop(*r);
        ASSERT_TRUE(prop);
        const xml_tree* etag = xml_find_child(*prop, "getetag");
        ASSERT_TRUE(etag);
        EXPECT_EQ(etag->data(), "e");
    }
}

TEST(Multistatus, NameMatchingTakesTheLocalNameWithoutCase) {
    struct row {
        const char* key;
        const char* name;
        bool matches;
    };
    // One prefix at most is dropped. "a:b:href" does not match because "b:href" remains after its
    // first colon, while ":href" with an empty prefix does. The rest must match in full length, so
    // "hre" and "hrefs" both fail.
    const row rows[] = {{"D:HREF", "href", true}, {"d:href", "href", true},
                        {"href", "HREF", true},   {"a:b:href", "href", false},
                        {"D:hre", "href", false}, {"D:hrefs", "href", false},
                        {":href", "href", true},  {"x:propstat", "propstat", true}};
    for (const auto& r : rows)
        EXPECT_EQ(xml_name_matches(r.key, r.name), r.matches) << r.key << " " << r.name;
}

TEST(Multistatus, TheOkPropertySetIsTheFirstExactlyOkPropstat) {
    struct row {
        const char* name;
        std::string stats;
        const char* etag; // of the prop found; null: none found
        bool collection;
    };
    const std::string lower_ok = "http/1.1 200 ok";
    // The two results follow different rules. The property set comes from the first propstat whose
    // status is OK, ignoring case; if that one has no prop, the search stops with nothing, as in
    // the second row. Whether the item is a collection is read from the first propstat, whatever
    // its status: the first row finds "e" and is still no collection, and the third finds "b" and
    // is one.
    const row rows[] = {
        {"404 first, ok in lower case second",
         propstat("d", "HTTP/1.1 404 Not Found", "<d:prop><d:getetag>a</d:getetag></d:prop>") +
             propstat("d", lower_ok, collection_prop("d")),
         "e", false},
        {"first ok without prop",
         "<d:propstat><d:status>HTTP/1.1 200 OK</d:status></d:propstat>" +
             propstat("d", "HTTP/1.1 200 OK", collection_prop("d")),
         nullptr, false},
        {"no status first",
         "<d:propstat>" + collection_prop("d") + "</d:propstat>" +
             propstat("d", "HTTP/1.1 200 OK", "<d:prop><d:getetag>b</d:getetag></d:prop>"),
         "b", true},
        {"blank around the status", propstat("d", " HTTP/1.1 200 OK", collection_prop("d")),
         nullptr, true},
        {"HTTP/1.0", propstat("d", "HTTP/1.0 200 OK", collection_prop("d")), nullptr, true},
        {"another reason", propstat("d", "HTTP/1.1 200 Fine", collection_prop("d")), nullptr, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const xml_tree t = parse(reply("d", "/disk/x", r.stats));
        const xml_tree* resp = multistatus_find_response(t, "disk/x");
        ASSERT_TRUE(resp);
        const xml_tree* prop = multistatus_find_ok_prop(*resp);
        // A null etag in the row stands for "no property set found", so the pointer itself is
        // tested and nothing is read through it.
        if (!r.etag) {
            EXPECT_FALSE(prop);
        } else {
            ASSERT_TRUE(prop);
            EXPECT_EQ(xml_find_child(*prop, "getetag")->data(), r.etag);
        }
        EXPECT_EQ(multistatus_is_collection(*resp), r.collection);
    }
}

TEST(Multistatus, HrefsAreStrippedThenDecoded) {
    struct row {
        const char* href;
        const char* normalised;
    };
    // Outer slashes go first and percent escapes are decoded afterwards, so "%2Fdisk%2F" keeps the
    // slashes that decoding brings out. In the other order it would become "disk". A percent sign
    // without two hex digits, as in "/100%", stays as it is.
    const row rows[] = {{"/disk/a%20b/", "disk/a b"},
                        {"disk/a%20b", "disk/a b"},
                        {"//disk/a%20b//", "disk/a b"},
                        {"/", ""},
                        {"///", ""},
                        {"%2Fdisk%2F", "/disk/"},
                        {"/100%", "100%"}};
    for (const auto& r : rows)
        EXPECT_EQ(normalise_href(r.href), r.normalised) << r.href;
    // A response without an href yields an empty string, the same value as the root's href "/".
    const xml_tree none = parse("<d:response xmlns:d=\"DAV:\"><d:propstat/></d:response>");
    EXPECT_EQ(multistatus_href(none.front().second), "");
}

TEST(Multistatus, TheResponseMapKeepsTheFirstOfEqualHrefsAndLeavesOutTheRoot) {
    // "/disk/b" and "disk/b/" normalise to the same key and stand here with different statuses, so
    // the test can tell which one was kept. The comment between the two multistatus elements must
    // not stop the walk.
    const std::string body =
        "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
        "<d:response><d:href>/</d:href><d:status>root</d:status></d:response>"
        "<d:response><d:href>/disk/b</d:href><d:status>first</d:status></d:response>"
        "<d:response><d:href>/disk/a</d:href><d:status>a</d:status></d:response>"
        "<d:response><d:href>disk/b/</d:href><d:status>second</d:status></d:response>"
        "</d:multistatus><!-- a comment --><d:multistatus xmlns:d=\"DAV:\">"
        "<d:response><d:href>/disk/c</d:href><d:status>c</d:status></d:response>"
        "</d:multistatus>";
    const xml_tree t = parse(body);
    multistatus_map m;
    multistatus_responses(m, t);
    // Five responses give three entries: the root normalises to an empty key and is left out, the
    // second "disk/b" is dropped, and "disk/c" comes from the later multistatus element.
    ASSERT_EQ(m.size(), 3u);
    // The map is ordered by key, not by place in the reply: "disk/a" comes first although "disk/b"
    // was listed before it.
    EXPECT_EQ(m.begin()->first, "disk/a");
    EXPECT_EQ(xml_find_child(*m.at("disk/b"), "status")->data(), "first");
    EXPECT_EQ(xml_find_child(*multistatus_find_response(t, "disk/b"), "status")->data(), "first");
    // A later multistatus element is searched too.
    EXPECT_TRUE(multistatus_find_response(t, "disk/c"));
    EXPECT_FALSE(multistatus_find_response(t, "disk/d"));
}

TEST(Multistatus, ASingleResponseAtTheRootIsFound) {
    // The response is the document's top element here, with no multistatus around it, and the
    // search must accept that form too.
    const xml_tree t = parse("<?xml version=\"1.0\"?><D:response xmlns:D=\"DAV:\"><D:href>/disk/f"
                             "</D:href></D:response>");
    EXPECT_TRUE(multistatus_find_response(t, "disk/f"));
}

TEST(Multistatus, ChildPathsTakeTheFirstMatchWithoutBacktracking) {
    const xml_tree t = parse("<r><a><x/></a><a><b>2</b></a></r>");
    const xml_tree& root = t.front().second;
    // The path settles on the first "a", which holds only "x". The second "a" does have a "b", but
    // the search does not go back for it. Callers must not use such a path where an earlier
    // sibling may lack the wanted child.
    EXPECT_FALSE(xml_find_child(root, "a/b"));
    EXPECT_TRUE(xml_find_child(root, "a/x"));
}

TEST(Multistatus, ABodyThatDoesNotParseLeavesTheTreeEmpty) {
    xml_tree t;
    EXPECT_FALSE(read_xml_text("<d:multistatus><d:response>", t));
    EXPECT_TRUE(t.empty());
    // Searching an empty tree finds nothing, even for the empty path, so a caller that goes on
    // after a failed read gets null and not a stray match.
    EXPECT_FALSE(multistatus_find_response(t, ""));
}

TEST(Multistatus, ElementsNestedBeyondTheLimitAreRefusedBeforeParsing) {
    // Wraps the inner text in the given number of open elements. The "d" prefix is never declared,
    // and the rows at the limit still parse, so reading does not depend on namespace declarations.
    const auto nested = [](int levels, const std::string& inner) {
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += "<d:prop>";
            close = "</d:prop>" + close;
        }
        return "<?xml version=\"1.0\"?>" + open + inner + close;
    };
    struct depth_case {
        const char* name;
        std::string body;
        bool parsed;
    };
    // The limit is 128 open elements. An element that closes itself adds no level, so it may stand
    // inside the 128th. Siblings reuse a level: 127 plus one open "a" is 128, and the "b" inside
    // closes itself. In the last row the slash is part of a quoted value, so that "a" really opens
    // a 129th level and the body is refused.
    const depth_case cases[] = {
        {"at the limit", nested(128, "x"), true},
        {"one level more", nested(129, "x"), false},
        // What only looks like an element adds no level.
        {"empty elements", nested(128, "<a/><b x='1'/>"), true},
        {"a quoted '>'", nested(128, "<a x='>' y=\"/>\"/>"), true},
        {"comment and CDATA", nested(128, "<!-- <a> --><![CDATA[<a><b>]]>"), true},
        {"siblings", nested(127, "<a></a><a><b/></a>"), true},
        {"a quoted '/' before '>'", nested(128, "<a x='/'></a>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xml_tree t;
        EXPECT_EQ(read_xml_text(c.body, t), c.parsed);
        // A refused body must leave nothing behind, so a caller sees either the whole document or
        // an empty tree.
        EXPECT_EQ(t.empty(), !c.parsed);
    }
}

TEST(WebdavBodies, AreSentAsTheyStand) {
    EXPECT_STREQ(webdav_body::list,
                 "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/><getetag/>"
                 "<getcontentlength/><sha256 xmlns=\"urn:orvenna:disk:meta\"/></prop></propfind>");
    EXPECT_STREQ(webdav_body::item,
                 "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\" "
                 "xmlns:O=\"urn:orvenna:disk:meta\"><prop><resourcetype/><getetag/>"
                 "<getcontentlength/><O:sha256/><O:quarn_file_id/><link "
                 "xmlns=\"urn:orvenna:disk:client:meta\"/></prop></propfind>");
    EXPECT_STREQ(webdav_body::user_information,
                 "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><allprop "
                 "xmlns=\"urn:orvenna:user:state\"/></propfind>");
    EXPECT_STREQ(webdav_body::share_set,
                 "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><set><prop><public_url "
                 "xmlns=\"urn:orvenna:disk:meta\">true</public_url></prop></set></propertyupdate>");
    // Every body is well-formed XML.
    for (const char* b :
         {webdav_body::list, webdav_body::item, webdav_body::share_query, webdav_body::link_query,
          webdav_body::quota, webdav_body::trash, webdav_body::user_information,
          webdav_body::connection_test, webdav_body::distribution_version, webdav_body::share_set,
          webdav_body::share_remove}) {
        xml_tree t;
        EXPECT_TRUE(read_xml_text(b, t)) << b;
    }
}

TEST(WebdavBodies, ClientPropertiesArePercentEncodedUnderTheCallersName) {
    // The percent sign is encoded as well, giving "%25abc", so decoding returns the caller's text
    // and not a changed one. The slash stays as it is, and a character outside ASCII is encoded
    // byte by byte: \xc3\xa9 becomes %C3%A9.
    EXPECT_EQ(client_property_body("link", "%abc%def/x y\"#<>\x01\xc3\xa9"),
              "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><set><prop><link "
              "xmlns=\"urn:orvenna:disk:client:meta\">%25abc%25def/x%20y%22%23%3C%3E%01%C3%A9"
              "</link></prop></set></propertyupdate>");
    // An empty value does not store an empty property; it switches the body from set to remove.
    EXPECT_EQ(client_property_body("link", ""),
              "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><remove><prop><link "
              "xmlns=\"urn:orvenna:disk:client:meta\"/></prop></remove></propertyupdate>");
    // The name is the caller's, for a set and for a removal alike.
    EXPECT_EQ(client_property_body("mtime", "v"),
              "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><set><prop><mtime "
              "xmlns=\"urn:orvenna:disk:client:meta\">v</mtime></prop></set></propertyupdate>");
    EXPECT_EQ(client_property_body("mtime", ""),
              "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><remove><prop><mtime "
              "xmlns=\"urn:orvenna:disk:client:meta\"/></prop></remove></propertyupdate>");
    xml_tree t;
    // Unencoded, the angle brackets and the ampersand in this value would become markup and break
    // the document.
    EXPECT_TRUE(read_xml_text(client_property_body("link", "<a>&b</a>"), t));
}

TEST(WebdavText, LowerCaseCopyLowersEveryLetter) {
    // Digits and quotation marks pass through unchanged, so a quoted value keeps its quotes.
    EXPECT_EQ(lower_case_copy("ABCdef0123\"X\""), "abcdef0123\"x\"");
}

} // namespace
} // namespace velbox::core::detail
