// The exclude list container and the "~exclude" file format: its exact
// bytes, the streaming parser over any split of the data, damaged and
// legacy files, and the merge of a loaded list into the entries made since.

#include "core/core/local/exclude_list.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace velbox::core::detail;
using velbox::util::md5;
using velbox::util::path;

md5 id_of(const std::string& seed) {
    return velbox::util::compute_md5(seed);
}

// Serializes as the core does before a write; the result includes the end marker and the checksum.
std::vector<char> image_of(const exclude_items& items) {
    std::vector<char> bytes;
    velbox::util::byte_output_vector<std::vector<char>> out(bytes);
    serialize_exclude_items(items, out);
    return bytes;
}

struct parse_result {
    boost::system::error_code ec;
    std::shared_ptr<exclude_items> list;
    bool refused = false;
};

// Feeds the bytes in pieces of `piece` bytes, as the file reader would.
parse_result parse(const std::vector<char>& bytes, bool legacy, std::size_t piece = 4096) {
    parse_result r;
    r.list = std::make_shared<exclude_items>();
    exclude_sink sink(r.list, legacy);
    // The last piece may be shorter: 29 bytes in pieces of 10 arrive as 10, 10 and 9. Empty input
    // skips the loop, and close() alone decides.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        if (sink.write(bytes.data() + at, n) != n) {
            r.refused = true;
            break;
        }
    }
    // close() is called even after a refused piece, because the verdict on the whole file comes
    // from it.
    r.ec = sink.close();
    return r;
}

// Walks the list by path, so two lists compare equal whatever order they were filled in. The force
// is left out, since the file does not carry it and a round trip would lose it.
std::vector<std::tuple<std::string, std::string, md5>> entries(const exclude_items& items) {
    std::vector<std::tuple<std::string, std::string, md5>> out;
    for (auto& e : items.get<exclude_path_tag>())
        out.emplace_back(e.path_.string(), e.url_, e.id_);
    return out;
}

// Parents are matched by whole path components: "docs" covers "docs/old/2019" but not "docsx/y".
// Exclusion does not go upwards, so "a/b/c" is free although "a/b/c/x" is listed. The empty path
// must be free too, even though the entry with only a URL has an empty path, or that entry would
// exclude everything.
TEST(ExcludeList, ExclusionTestByPathAndParents) {
    exclude_items items;
    items.insert(exclude_item("docs", "docs", md5(), false));
    items.insert(exclude_item("", "only-url", md5(), false));
    items.insert(exclude_item("a/b/c/x", "", md5(), false));
    struct row {
        const char* p;
        bool check_parents;
        bool excluded;
    } rows[] = {
        {"docs/old/2019", true, true},
        {"docs/old/2019", false, false},
        {"docs", false, true},
        {"docs", true, true},
        {"docsx/y", true, false},
        {"a/b/c", true, false},
        {"a/b/c/x", true, true},
        {"a/b/c/x/y", true, true},
        {"", true, false},
        {"", false, false},
    };
    for (auto& r : rows)
        EXPECT_EQ(is_excluded_in(items, r.p, r.check_parents), r.excluded)
            << r.p << " " << r.check_parents;
}

// Keys differ by case, and a prefix such as "doc" finds nothing. A miss gives the end of the index
// that was searched, so a result must be compared with the end of that same index.
TEST(ExcludeList, LookupsTakeExactKeysOnly) {
    exclude_items items;
    items.insert(exclude_item("Docs", "Docs", id_of("1"), false));
    items.insert(exclude_item("docs", "docs", id_of("2"), false));
    EXPECT_EQ(find_exclude_path(items, "docs")->id_, id_of("2"));
    EXPECT_EQ(find_exclude_path(items, "Docs")->id_, id_of("1"));
    EXPECT_EQ(find_exclude_path(items, "doc"), items.get<exclude_path_tag>().end());
    EXPECT_EQ(find_exclude_url(items, "docs")->id_, id_of("2"));
    EXPECT_EQ(find_exclude_id(items, id_of("1"))->url_, "Docs");
    EXPECT_EQ(find_exclude_id(items, id_of("3")), items.get<exclude_id_tag>().end());
}

TEST(ExcludeImage, ImageBytes) {
    exclude_items items;
    items.insert(exclude_item("docs", "docs", md5(), false));
    auto bytes = image_of(items);
    // The literal is split after "\x04" because a hex escape takes every hex digit that follows,
    // and the "d" of "docs" is one. The length 13 is given because the zero bytes would otherwise
    // end the string early.
    const std::string body("\x04"
                           "docs\x04"
                           "docs\x00\x00\x00",
                           13);
    ASSERT_EQ(bytes.size(), 29u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 13), body);
    // The checksum covers everything before it, the two zero bytes of the end marker included.
    const md5 check = velbox::util::compute_md5(body);
    EXPECT_EQ(0, std::memcmp(bytes.data() + 13, check.data(), 16));

    // An id is written with its length byte 0x10; records go in path order;
    // an entry that knows only an id is left out, and forced_ is not stored.
    items.insert(exclude_item("a", "", id_of("x"), true));
    items.insert(exclude_item("", "", id_of("only-id"), false));
    bytes = image_of(items);
    // The record for "a" takes 4 + 16 bytes: length, "a", empty URL, id length, id. "docs" takes
    // 11, the end marker 2 and the checksum 16, which makes 49. The id-only entry adds nothing.
    ASSERT_EQ(bytes.size(), 4u + 16 + 11 + 2 + 16);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), std::string("\x01"
                                                                         "a\x00\x10",
                                                                         4));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 4, id_of("x").data(), 16));
}

// Pieces run from one byte up to the whole image, so the parser has to carry on from a stop inside
// a length, a text, an id or the checksum.
TEST(ExcludeImage, RoundTripOverEverySplit) {
    exclude_items items;
    items.insert(exclude_item("docs", "docs", id_of("d"), false));
    items.insert(exclude_item("", "remote/only", md5(), false));
    items.insert(exclude_item("music/old", "Music/old", md5(), false));
    const auto bytes = image_of(items);
    for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
        auto r = parse(bytes, false, piece);
        ASSERT_FALSE(r.ec) << piece;
        EXPECT_EQ(entries(*r.list), entries(items)) << piece;
    }
}

TEST(ExcludeImage, TrailerSplitAcrossDeliveries) {
    // A file of 4096 + 10 bytes: the trailer arrives in two deliveries.
    // One record: 1 + 1 + 2 (URL length) + 4083 + 1, the marker 2, the trailer 16.
    exclude_items items;
    // 4083 does not fit the seven bits of a one-byte varint, so the URL length takes two bytes. Of
    // the 4106 bytes, 4090 come before the trailer, so the first delivery ends with 6 bytes of it
    // and the second brings the other 10.
    items.insert(exclude_item("a", std::string(4083, 'u'), md5(), false));
    const std::size_t size = image_of(items).size();
    ASSERT_EQ(size, 4106u);
    auto r = parse(image_of(items), false, 4096);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(entries(*r.list), entries(items));
}

TEST(ExcludeImage, DamagedFilesAreRefusedWithoutThrowing) {
    exclude_items items;
    items.insert(exclude_item("docs", "docs", md5(), false));
    const auto good = image_of(items);
    std::vector<std::vector<char>> damaged;
    // Each position breaks another part. Byte 0 turns the path length 4 into 5, byte 3 changes a
    // letter of the path, byte 12 turns the second marker byte into a URL length of 1, and byte 20
    // lies in the checksum.
    for (std::size_t at : {0u, 3u, 12u, 20u}) {
        auto b = good;
        b[at] ^= 0x01;
        damaged.push_back(b);
    }
    damaged.emplace_back(good.begin(), good.end() - 1);    // short trailer
    damaged.emplace_back(good.begin(), good.begin() + 13); // no trailer
    damaged.emplace_back();                                // missing or empty file
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        auto r = parse(damaged[i], false);
        EXPECT_EQ(r.ec, boost::system::errc::invalid_argument) << i;
        // The list must stay empty even where the record itself reads well, as with the changed
        // checksum: no entry may reach the caller from a file that fails the check.
        EXPECT_TRUE(r.list->empty()) << i;
    }
    // What follows a good trailer is ignored.
    auto tail = good;
    tail.insert(tail.end(), {'x', 'y', 'z'});
    auto r = parse(tail, false);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.list->size(), 1u);
}

// A legacy file is just path and URL pairs, with no ids, end marker or checksum. The 9 bytes are
// "a" with "ua" (5) and an empty path with "ub" (4); pieces of 3 cut through both records.
TEST(ExcludeImage, LegacyLayout) {
    const std::string two("\x01"
                          "a\x02"
                          "ua"
                          "\x00\x02"
                          "ub",
                          9);
    auto r = parse(std::vector<char>(two.begin(), two.end()), true, 3);
    ASSERT_FALSE(r.ec);
    // The entry without a path comes first although it is second in the file, because the list is
    // read in path order.
    EXPECT_EQ(entries(*r.list), (std::vector<std::tuple<std::string, std::string, md5>>{
                                    {"", "ub", md5()}, {"a", "ua", md5()}}));
    EXPECT_EQ(parse({}, true).ec, boost::system::errc::invalid_argument);
    // A record cut short is not a legacy file either.
    EXPECT_EQ(parse(std::vector<char>(two.begin(), two.end() - 1), true).ec,
              boost::system::errc::invalid_argument);
}

// An id field that is not 16 bytes long cannot be taken as an id as it stands; the entry gets the
// MD5 of the field's bytes instead, here of "abc".
TEST(ExcludeImage, IdFieldsOfOtherLengthsAndLongFields) {
    std::vector<char> bytes;
    {
        velbox::util::byte_output_vector<std::vector<char>> out(bytes);
        out << std::string("p") << std::string("u");
        out.write_varint(3).write_bytes("abc", 3);
        // An empty path and an empty URL form the end marker, which is why a record needs at least
        // one of the two.
        out.write_varint(0).write_varint(0);
    }
    // The image is built by hand, so the trailer has to be added over exactly the bytes written so
    // far, or the parser would refuse it.
    const md5 check = velbox::util::compute_md5(bytes.data(), bytes.size());
    bytes.insert(bytes.end(), check.data(), check.data() + 16);
    auto r = parse(bytes, false);
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(std::get<2>(entries(*r.list).at(0)), velbox::util::compute_md5("abc"));
}

// Three bytes through a buffer of two come as 2, then 1, then 0 for the end. The second read fills
// only the first byte of the buffer.
TEST(ExcludeImage, SourceYieldsTheBytesThenNothing) {
    exclude_source source({'a', 'b', 'c'});
    char buf[2];
    EXPECT_EQ(source.read(buf, 2), 2);
    EXPECT_EQ(source.read(buf, 2), 1);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(source.read(buf, 2), 0);
}

// A loaded entry survives if an added one shares its URL or its path; "stale" has no match and
// goes. The survivor takes its missing keys from the file and its force from the added entry, so
// "Docs" regains its path and id and is forced. An added entry with no match, such as "new/url",
// is kept as it is.
TEST(ExcludeImage, MergeKeepsWhatWasAddedAgain) {
    exclude_items loaded;
    loaded.insert(exclude_item("docs", "Docs", id_of("d"), false));
    loaded.insert(exclude_item("music", "music", id_of("m"), false));
    loaded.insert(exclude_item("stale", "stale", id_of("s"), false));
    exclude_items added;
    added.insert(exclude_item("", "Docs", md5(), true));    // by URL, forced
    added.insert(exclude_item("music", "", md5(), false));  // by path
    added.insert(exclude_item("", "new/url", md5(), true)); // not in the file
    auto merged = merge_loaded_excludes(loaded, added);
    std::vector<std::tuple<std::string, std::string, md5, bool>> got;
    for (auto& e : merged.get<exclude_path_tag>())
        got.emplace_back(e.path_.string(), e.url_, e.id_, e.forced_);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, md5, bool>>{
                       {"", "new/url", md5(), true},
                       {"docs", "Docs", id_of("d"), true},
                       {"music", "music", id_of("m"), false}}));
    // Nothing added since start: the loaded list empties.
    EXPECT_TRUE(merge_loaded_excludes(loaded, exclude_items()).empty());
}

} // namespace
