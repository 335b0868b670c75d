/*
 * Checks how paths are ordered, normalised, split and renamed, mostly by running tables of inputs
 * with expected results. The ordering is tested twice: against hand-written pairs, and against a
 * slow reference walk that random and systematically cut texts must agree with. The numbered-name
 * cases go from the basic step, which is told the extension's length, up to helpers that find the
 * extension and apply limits themselves. Most cases work on strings alone; the identity test
 * builds real folders under /tmp and removes them, and the last test replays stored byte inputs.
 */
#include "core/util/name_text.h"
#include "core/util/path.h"
#include "core/util/unicode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_corpus.h"

namespace velbox::util {
namespace {

// Compares through path objects and path_less, while the reference tests call path_text_less on
// bare strings, so both entry points are exercised.
bool less(const std::string& a, const std::string& b) {
    return path_less()(path(a), path(b));
}

// Slash sorts before every other character and blank after them, so "a/b" precedes "a!" although
// '!' has the lower byte value. Letters compare without case first; raw values count only when the
// whole texts match that way.
TEST(PathLess, OrdersSlashFirstBlankLastAndCaseAfterLetters) {
    struct pair_case {
        const char* a;
        const char* b;
    };
    // a strictly before b
    const pair_case ordered[] = {
        {"/", "!"},
        {"/", "0"},
        {"ab", "a b"},
        {"az", "a b"},
        {"a/b", "a!"},
        {"a/b", "a b"},
        {"B", "b"},
        {"a", "B"},
        {"A", "b"},
        {"ab", "AB x"},
        {"AB", "ab"},
        {"aB", "ab"},
        {"", "a"},
        {"a", "a/"},
        {"a", "ab"},
        {"a/z", "a-"},
        {"a\x7F", "a z"},
        {"\xC3\xA4", "\xC3\xA9"},   // ä before é
        {"\xC3\x84x", "\xC3\xA4y"}, // Ä equals ä ignoring case; x decides
        {"\xC3\x84", "\xC3\xA4"},   // Ä before ä raw
        {"z", "\xC3\xA4"},          // by code point value
        // Texts that read alike (a bad byte reads as "?") differ by their bytes.
        {"a?", "a\xFE"},
        {"a\xFE", "a\xFF"},
        {"??", "\xFE\xFF"},
        {"A\xFF", "a?"}, // case still decides first
    };
    // Each pair is tried both ways round, since an order that answers true in both directions
    // would break sorted containers.
    for (const auto& c : ordered) {
        EXPECT_TRUE(less(c.a, c.b)) << c.a << " < " << c.b;
        EXPECT_FALSE(less(c.b, c.a)) << c.b << " !< " << c.a;
    }
    // Only equal texts are equivalent: a map keyed by paths keeps every name.
    const pair_case equivalent[] = {{"a", "a"}, {"", ""}, {"a b/c", "a b/c"}};
    // Sorted containers treat two keys as the same when neither is less than the other, so both
    // directions must be false.
    for (const auto& c : equivalent) {
        EXPECT_FALSE(less(c.a, c.b)) << c.a;
        EXPECT_FALSE(less(c.b, c.a)) << c.b;
    }
}

// "a/b" and "a/c" come before "a.txt" because slash beats the dot, which keeps a folder's contents
// next to it. "a b" comes last because its blank sorts after the 'b' of "ab".
TEST(PathLess, SortsAFolderBeforeItsSiblingsWithLongerNames) {
    std::vector<path> v = {"a b", "a/c", "ab", "a", "A", "a/b", "a.txt"};
    std::sort(v.begin(), v.end(), path_less());
    std::vector<std::string> got;
    for (const auto& p : v)
        got.push_back(p.string());
    EXPECT_EQ(got, (std::vector<std::string>{"A", "a", "a/b", "a/c", "a.txt", "ab", "a b"}));
}

// The order walked plainly from the first byte, one code point at a time.
bool reference_less(const std::string& a, const std::string& b) {
    // These remember the first raw difference between code points that match ignoring case. It is
    // only a tie-break: in "AB x" against "ab" the case difference is noted, but the longer text
    // still sorts later.
    bool raw_less = false, raw_greater = false;
    std::size_t i = 0, j = 0;
    for (;;) {
        // When a ends first it is less, being a prefix of b ignoring case. When both end together
        // the noted case difference decides, and without one the bytes do: "a?" and "a\xFE" read
        // alike, and 0x3F is below 0xFE.
        if (i >= a.size())
            return j >= b.size() ? raw_less || (!raw_greater && a < b) : true;
        if (j >= b.size())
            return false;
        // Each call gives the code point at the offset and the number of bytes it takes up.
        auto [x, xl] = utf8_next(a, i);
        auto [y, yl] = utf8_next(b, j);
        // Two slashes fall through to the advance below without touching the tie-break; a single
        // one settles the order at once.
        if (x == '/' || y == '/') {
            if (x != y)
                return x == '/';
        } else if (x == ' ' || y == ' ') {
            // The test is on y because blank sorts last: a is less when b is the one holding the
            // blank.
            if (x != y)
                return y == ' ';
        } else if (code_point_lower(x) != code_point_lower(y)) {
            return code_point_lower(x) < code_point_lower(y);
        } else if (!raw_less && !raw_greater) {
            // Set only while both flags are false, so the earliest case difference wins. For "Ab"
            // and "aB", 'A' below 'a' sets raw_less and the later 'b' against 'B' changes nothing.
            raw_less = y > x;
            raw_greater = y < x;
        }
        // The offsets move separately because code points that match ignoring case need not take
        // the same number of bytes.
        i += xl;
        j += yl;
    }
}

TEST(PathLess, AgreesWithAPlainWalkOnRandomBytes) {
    // Shared prefixes that end inside multi-byte and broken sequences.
    const std::string pieces[] = {
        "a",        "A",        "/",    " ",    "\xC3", "\xA9",         "\xC3\xA9",
        "\xC3\x89", "\xEF\xB7", "\x90", "\xFF", "?",    "\xE2\x84\x82", "z"};
    // The fixed seed gives the same texts on every run, so a failing pair can be reproduced.
    std::mt19937 rng(3);
    auto random_text = [&] {
        std::string s;
        // Draws 0 to 5 pieces, so empty prefixes and empty texts occur too.
        for (unsigned n = rng() % 6; n; --n)
            s += pieces[rng() % std::size(pieces)];
        return s;
    };
    for (int round = 0; round < 50000; ++round) {
        std::string prefix = random_text();
        // The prefix can end in 0xC3 and one tail start with 0xA9. That text then holds a whole
        // "é" where the other holds a broken byte, so a comparison that resumes at the first
        // differing byte would misread it.
        std::string a = prefix + random_text(), b = prefix + random_text();
        ASSERT_EQ(path_text_less(a, b), reference_less(a, b))
            << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
    }
}

TEST(PathLess, AgreesWithAPlainWalkWhereverTheTextsPartInLongPrefixes) {
    // The texts part at every offset of a long shared run, so that the
    // difference falls at each byte of a word and on both sides of a word's
    // end; the tails cover separators, blanks, case, bytes of 0x80 and above,
    // one text ending inside the other, and equal texts.
    const std::string tails[] = {"",        "/",        " ",    "a",       "A",        "b",
                                 "/x",      " x",       "ax",   "Ax",      "\x7F",     "\x80",
                                 "\xC3\xA9", "\xC3\x89", "\xFF", "\xC3",    "\xE2\x84\x82", "?",
                                 "0",       "9",        "-",    "a/b c",   "\xC3\xA9/"};
    const std::string runs[] = {"dir12/sub345/file", "\xC3\xA9t\xC3\xA9/\xC3\xA9t\xC3\xA9 \xC3\xA9",
                                "A B/C D/E F/G H/I J"};
    // Each cut tries all 23 by 23 tail pairs, so every pair is met in both orders and each tail
    // also against itself.
    for (const std::string& run : runs)
        for (std::size_t cut = 0; cut <= run.size(); ++cut)
            for (const std::string& x : tails)
                for (const std::string& y : tails) {
                    // A cut may fall inside a character. The second run cut after one byte leaves
                    // 0xC3, which the tail 0x80 completes to "À" while other tails leave it
                    // broken.
                    const std::string a = run.substr(0, cut) + x, b = run.substr(0, cut) + y;
                    ASSERT_EQ(path_text_less(a, b), reference_less(a, b))
                        << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
                }
}

// A ".." removes the name before it, and one with nothing left to remove is kept, even after the
// root: in "/a/b/../../.." two cancel b and a, and the third stays as "/..". A trailing slash
// survives, and "a/b/.." gains one.
TEST(PathNormalize, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/", "a/b/"},
        {"a/b//", "a/b/"},
        {"a/.", "a/"},
        {"a/..", ""},
        {"/..", "/.."},
        {"/a/..", "/"},
        {"//a", "/a"},
        {"../../a", "../../a"},
        {"a/../../b", "../b"},
        {"/a/b/../../..", "/.."},
        {".//a", "a"},
        {"a/.../b", "a/.../b"},
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"a/b/../d", "a/d"},
        {"a/b/..", "a/"},
        {"../a", "../a"},
        {"/../a", "/../a"},
        {".", ""},
        {"", ""},
        {"/", "/"},
        {"///", "/"},
        {"..b/.a", "..b/.a"},
        {"a/..//b", "b"},
        {"/./a", "/a"},
        {"a/b/../../../..", "../.."},
        {"x/../..", ".."},
        {"../", "../"},
    };
    for (const auto& [in, out] : cases) {
        path p(in);
        p.normalize();
        EXPECT_EQ(p.string(), out) << "normalize(" << in << ")";
        // The constructor flag must give the same result as calling normalize() afterwards.
        EXPECT_EQ(path(in, path::normalized).string(), out);
    }
}

// Inside is strict: neither "/a" nor "/a/" is inside "/a". The ancestor must end at a separator,
// so "/ab" is not in "/a". An empty ancestor acts as the root, holding "/x" but not the relative
// "x". Ignoring case covers letters beyond ASCII.
TEST(PathIsInside, Table) {
    struct inside_case {
        const char* p;
        const char* ancestor;
        bool ci;
        bool inside;
    };
    const inside_case cases[] = {
        {"/a/b", "/a", false, true},  {"/a/b", "/a/", false, true},
        {"/a/", "/a", false, false},  {"/ab", "/a", false, false},
        {"/a", "/a", false, false},   {"/x", "/", false, true},
        {"/x", "", false, true},      {"/", "", false, false},
        {"x", "", false, false},      {"/A/b", "/a", true, true},
        {"/A/b", "/a", false, false}, {"/\xC3\x84/b", "/\xC3\xA4", true, true},
        {"/a", "/a/b", false, false}, {"/a/b/c", "/a/b", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path(c.p).is_inside(path(c.ancestor), c.ci), c.inside)
            << c.p << " in " << c.ancestor << " ci=" << c.ci;
}

TEST(PathComponents, FollowFilesystemPathRules) {
    struct parts_case {
        const char* text;
        const char* parent;
        const char* name;
        const char* ext;
    };
    // A trailing slash counts as a last component named ".". For ".bashrc" extension() gives the
    // whole name, whereas extension_length, tested below, gives 0, so the two are not
    // interchangeable.
    const parts_case cases[] = {
        {"a/b", "a", "b", ""},
        {"a/b/", "a/b", ".", ""},
        {"/a", "/", "a", ""},
        {"/", "", "/", ""},
        {"a", "", "a", ""},
        {"", "", "", ""},
        {"a//b.txt", "a", "b.txt", ".txt"},
        {"d/.bashrc", "d", ".bashrc", ".bashrc"},
        {"a/..", "a", "..", ""},
    };
    for (const auto& c : cases) {
        path p(c.text);
        EXPECT_EQ(p.parent_path().string(), c.parent) << c.text;
        EXPECT_EQ(p.filename().string(), c.name) << c.text;
        EXPECT_EQ(p.extension().string(), c.ext) << c.text;
    }
    // Joining adds a slash only where one is needed. An empty right side adds nothing, unlike
    // std::filesystem, which would give "a/".
    EXPECT_EQ((path("a") / "b").string(), "a/b");
    EXPECT_EQ((path("a/") / "b").string(), "a/b");
    EXPECT_EQ((path("") / "b").string(), "b");
    EXPECT_EQ((path("a") / "").string(), "a");

    auto split = [](const char* text) {
        std::vector<std::string> out;
        path p(text);
        // Every component is copied into a string of its own, so the list stays valid after p is
        // gone.
        for (auto c : p)
            out.emplace_back(c);
        return out;
    };
    using v = std::vector<std::string>;
    // The root is a component, the doubled slash yields no empty one, and the trailing slash
    // yields ".".
    EXPECT_EQ(split("/a//b/"), (v{"/", "a", "b", "."}));
    EXPECT_EQ(split("a/b"), (v{"a", "b"}));
    EXPECT_EQ(split("/"), (v{"/"}));
    EXPECT_EQ(split(""), v{});
}

TEST(PathWide, ConvertsFromUtf32) {
    path p(std::wstring(L"a\u00e9"));
    EXPECT_EQ(p.string(), "a\xC3\xA9");
    p = L"x";
    EXPECT_EQ(p.string(), "x");
}

TEST(NumberedName, MakeNextNumberedName) {
    struct numbered_case {
        const char* name;
        std::size_t ext;
        const char* out;
    };
    // The second column is the extension's length in bytes, dot included. A suffix counts only as
    // blank, bracket, digits, bracket, so "report(2)" gets a new one. The 20-digit number exceeds
    // 64 bits and is kept as part of the stem. An empty result means no name can be made, as when
    // the stem is empty or the extension is longer than the name.
    const numbered_case cases[] = {
        {"report.txt", 4, "report (2).txt"},
        {"report (2).txt", 4, "report (3).txt"},
        {"report (9).txt", 4, "report (10).txt"},
        {"report (x).txt", 4, "report (x) (2).txt"},
        {"report ().txt", 4, "report () (2).txt"},
        {"report(2).txt", 4, "report(2) (2).txt"},
        {"a(2)", 0, "a(2) (2)"},
        {" (5)", 0, ""}, // the old suffix is cut and leaves no stem
        {"x (5)", 0, "x (6)"},
        {"x (99999999999999999999)", 0, "x (99999999999999999999) (2)"},
        {".txt", 4, ""},
        {"ab", 5, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(make_next_numbered_name(c.name, 0, 0, c.ext), c.out) << c.name;
}

// The second argument limits characters and the third limits bytes; 0 means no limit.
TEST(NumberedName, LimitsCutTheStemAtCharacterBoundaries) {
    // byte limit: 10 - 4 ext - 4 suffix = 2 bytes of stem
    EXPECT_EQ(make_next_numbered_name("report.txt", 0, 10, 4), "re (2).txt");
    // 8 - 4 - 4 leaves no byte for the stem, and a name without a stem is refused.
    EXPECT_EQ(make_next_numbered_name("report.txt", 0, 8, 4), "");
    // char limit counts the extension's code points
    EXPECT_EQ(make_next_numbered_name("report.t\xC3\xA9", 8, 0, 4), "r (2).t\xC3\xA9");
    // The extension is 4 bytes but 3 characters, so 7 - 3 - 4 leaves nothing, while the limit of 8
    // above leaves one character.
    EXPECT_EQ(make_next_numbered_name("report.t\xC3\xA9", 7, 0, 4), "");
    // "é" as e + U+0301 is never split: with room for 2 bytes it goes whole
    EXPECT_EQ(make_next_numbered_name("ae\xCC\x81", 0, 7, 0), "a (2)");
    // 6 - 4 leaves 2 bytes, but "e" with its accent needs 3, so nothing fits.
    EXPECT_EQ(make_next_numbered_name("e\xCC\x81"
                                      "x",
                                      0, 6, 0),
              "");
}

// The flag marks names without an extension, such as folders, where the number goes after the
// whole name. A leading dot does not start an extension. In a path only the last component
// changes.
TEST(NumberedName, FindsTheExtension) {
    EXPECT_EQ(numbered_name(".bashrc", false, 0), ".bashrc (2)");
    EXPECT_EQ(numbered_name("a.b.d", false, 0), "a.b (2).d");
    EXPECT_EQ(numbered_name("photos.2020", true, 0), "photos.2020 (2)");
    EXPECT_EQ(numbered_name("noext", false, 0), "noext (2)");
    EXPECT_EQ(path("dir/a.txt").with_numbered_name(false, 0).string(), "dir/a (2).txt");
    EXPECT_EQ(path("dir/sub.d").with_numbered_name(true, 0).string(), "dir/sub.d (2)");
    // No variant fits: the result is empty, never the parent folder.
    EXPECT_TRUE(path("dir/a.txt").with_numbered_name(false, 6).empty());
}

TEST(NumberedName, ExtensionLength) {
    struct extension_case {
        const char* name;
        bool no_extension;
        std::size_t length;
    };
    // The length runs from the last dot to the end and includes the dot, so "trail." gives 1. In
    // ".a.b" the leading dot is passed over but the later one counts.
    const extension_case cases[] = {
        {".bashrc", false, 0}, {"a.b.cd", false, 3}, {"a.b.cd", true, 0},    {"noext", false, 0},
        {"trail.", false, 1},  {"", false, 0},       {"x.tar.gz", false, 3}, {".a.b", false, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extension_length(c.name, c.no_extension), c.length) << c.name;
}

TEST(NumberedName, NextNameCandidateWalksTheSequence) {
    struct candidate_case {
        const char* candidate;
        const char* name;
        bool no_extension;
        std::size_t limit;
        const char* next;
    };
    // The first column is the candidate just tried, the second the wanted name. With limit 10 the
    // stem gets 10 - 4 - 4 = 2 characters, hence "ab (2).txt". A folder in front of the candidate
    // is kept.
    const candidate_case cases[] = {
        {"a.txt", "a.txt", false, 0, "a (2).txt"},
        {"a (2).txt", "a.txt", false, 0, "a (3).txt"},
        {"photos.2020", "photos.2020", true, 0, "photos.2020 (2)"},
        // An over-long name starts from its shortened form; the numbered
        // variants keep within the limit.
        {"abcdefghi.txt", "abcdefghij.txt", false, 10, "ab (2).txt"},
        {"ab (2).txt", "abcdefghij.txt", false, 10, "ab (3).txt"},
        {"dir/a (2).txt", "a.txt", false, 0, "dir/a (3).txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_name_candidate(path(c.candidate), c.name, c.no_extension, c.limit).native(),
                  c.next)
            << c.candidate;
}

TEST(PathText, CopiesAndConvertsBadBytes) {
    EXPECT_EQ(path_text(path("a/b\xC3\xA9")), "a/b\xC3\xA9");
    // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(path_from_text("a/\xFF"
                             "b")
                  .native(),
              "a/?b");
    EXPECT_EQ(path_from_text("d/\xF0\x9F\x98\x80").native(), "d/\xF0\x9F\x98\x80");
}

TEST(NumberedName, NextNumberedFileNameStaysWithin255Characters) {
    std::string name = std::string(300, 'a') + ".txt";
    std::string out = next_numbered_file_name(name, true);
    // 247 letters, 4 for " (2)" and 4 for ".txt" make 255.
    EXPECT_EQ(out.size(), 255u);
    EXPECT_EQ(out.substr(out.size() - 8), " (2).txt");

    // Without extension handling ".txt" is ordinary text at the end of the stem and is cut off
    // with the rest: 251 letters plus " (2)".
    std::string whole = next_numbered_file_name(name, false);
    EXPECT_EQ(whole.size(), 255u);
    EXPECT_EQ(whole.substr(whole.size() - 4), " (2)");

    EXPECT_EQ(next_numbered_file_name("a.txt", true), "a (2).txt");
    EXPECT_EQ(next_numbered_file_name("a.txt", false), "a.txt (2)");
    EXPECT_EQ(next_numbered_file_name("a (3).txt", true), "a (4).txt");
    // an extension of 300 characters leaves no room: the whole name is numbered
    std::string long_ext = "a." + std::string(300, 'x');
    std::string r = next_numbered_file_name(long_ext, true);
    EXPECT_EQ(r.size(), 255u);
    EXPECT_EQ(r.substr(r.size() - 4), " (2)");
}

// One call removes one character at most, even if the name is still too long: "abc.txt" with limit
// 5 becomes "ab.txt", 6 long, so a caller has to repeat the step. Names within the limit, or a
// limit of 0, are left alone. An accent goes together with its letter.
TEST(ShortenNameStep, RemovesOneCharacterOfTheStem) {
    EXPECT_EQ(shorten_name_step(std::string("abc.txt"), false, 5), "ab.txt");
    EXPECT_EQ(shorten_name_step(std::string("abc.txt"), false, 0), "abc.txt");
    EXPECT_EQ(shorten_name_step(std::string("abc.txt"), false, 7), "abc.txt");
    EXPECT_EQ(shorten_name_step(std::string("abc.txt"), true, 5), "abc.tx");
    EXPECT_EQ(shorten_name_step(std::string(".bashrc"), false, 3), ".bashr");
    EXPECT_EQ(shorten_name_step(std::string("ae\xCC\x81.txt"), false, 4), "a.txt");
    EXPECT_EQ(shorten_name_step(std::wstring(L"abc\u00e9"), false, 3), "abc");
}

TEST(IsWithinByIdentity, FindsTheFolderAmongParents) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/velbox-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/link").c_str()), 0);

    namespace bfs = boost::filesystem;
    // The last component need not exist; its existing parents are enough to find the folder.
    EXPECT_TRUE(is_within_by_identity(bfs::path(root + "/a/b/missing"), bfs::path(root + "/a")));
    // The link and the folder it points to differ as text but are the same folder on disk, which a
    // comparison of texts would miss.
    EXPECT_TRUE(is_within_by_identity(bfs::path(root + "/a/b"), bfs::path(root + "/link")));
    // A folder counts as within itself here, unlike in path::is_inside.
    EXPECT_TRUE(is_within_by_identity(bfs::path(root + "/a"), bfs::path(root + "/a")));
    EXPECT_FALSE(is_within_by_identity(bfs::path(root + "/a"), bfs::path(root + "/a/b")));
    EXPECT_FALSE(is_within_by_identity(bfs::path("relative/x"), bfs::path(root + "/a")));
    // The checks above use EXPECT, so a failing one still reaches this cleanup. The link is
    // removed itself, not followed.
    std::filesystem::remove_all(root);
}

// Inputs that once broke the path texts. Byte 0 names the operation; then
// items, each a one-byte count and what it counts (an item cut by the end is
// dropped). 1: texts ordered as paths: any two whose bytes differ are ordered
// one way, and a set of them keeps them all. 3: wide text of 16-bit units,
// least significant byte first: it converts to valid UTF-8.
TEST(PathText, FuzzInputs) {
    for (const auto& [name, bytes] : test::fuzz_corpus("path_text")) {
        ASSERT_FALSE(bytes.empty()) << name;
        // char may be signed, so the cast keeps bytes of 0x80 and above from turning negative; the
        // item counts below need it too.
        const int op = static_cast<unsigned char>(bytes[0]);
        const std::size_t unit = op == 3 ? 2 : 1;
        std::vector<std::string> items;
        for (std::size_t at = 1; at < bytes.size();) {
            const std::size_t n = static_cast<unsigned char>(bytes[at]) * unit;
            // at is below the size here, so the subtraction cannot wrap. With 4 bytes and at = 1,
            // 2 bytes remain: a count of 2 fits and a count of 3 ends the list.
            if (bytes.size() - at - 1 < n)
                break;
            items.push_back(bytes.substr(at + 1, n));
            at += 1 + n;
        }
        if (op == 1) {
            std::set<path, path_less> set;
            for (const auto& a : items) {
                set.insert(path(a));
                for (const auto& b : items) {
                    // The sum is 0 when neither is less, 1 for a proper order and 2 when the
                    // answers contradict each other.
                    const int ways = int(path_text_less(a, b)) + int(path_text_less(b, a));
                    EXPECT_EQ(ways, a == b ? 0 : 1) << name << ": " << testing::PrintToString(a)
                                                    << " vs " << testing::PrintToString(b);
                }
            }
            // A plain string set counts the texts that differ in bytes; the path set must not
            // merge any of them.
            EXPECT_EQ(set.size(), std::set<std::string>(items.begin(), items.end()).size()) << name;
        } else if (op == 3) {
            for (const auto& item : items) {
                std::wstring wide;
                // Items of this operation have an even length, since counts were doubled, so i + 1
                // stays in range.
                for (std::size_t i = 0; i < item.size(); i += 2)
                    wide.push_back(
                        static_cast<wchar_t>(static_cast<unsigned char>(item[i]) |
                                             static_cast<unsigned char>(item[i + 1]) << 8));
                const std::string text = wide_to_utf8(wide);
                // Each 16-bit unit must come out as exactly one character, so two surrogate halves
                // would count as two and not be joined.
                EXPECT_EQ(utf8_length(text).first, wide.size()) << name;
                EXPECT_TRUE(text.empty() || utf8_or_empty(text) == text)
                    << name << ": " << testing::PrintToString(text);
            }
        }
    }
}

} // namespace
} // namespace velbox::util
