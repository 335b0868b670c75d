// The `link` value of a symbolic link: the alias form checked against a
// base32 digest computed here, the absolute form for targets outside the
// sync root, and the values read back into local targets.
#include "tests/core/core/share/share_fixture.h"

#include <unistd.h>

namespace velbox::core::detail::test {
namespace {

// The first 16 base32 digits of SHA-256(text), over "0123456789abcdefghijklmnopqrstuv",
// five bits a digit taken from the least significant bit of each byte up.
std::string check_of(const std::string& text) {
    const util::sha256 d = util::compute_sha256(text);
    const unsigned char* bytes = d.data();
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < 32 && out.size() < 16; ++i) {
        acc |= std::uint32_t(bytes[i]) << bits;
        bits += 8;
        while (bits >= 5 && out.size() < 16) {
            out += "0123456789abcdefghijklmnopqrstuv"[acc & 31];
            acc >>= 5;
            bits -= 5;
        }
    }
    return out;
}

class LinkValues : public share_fixture {
protected:
    std::string root() {
        return locked([](core_impl& c) { return c.normalized_root(); });
    }
    void link(const std::string& at_path, const std::string& target) {
        fs::create_directories(fs::path(at(at_path)).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), at(at_path).c_str()), 0);
    }
    std::string aliased(const std::string& p) {
        return locked([&](core_impl&) { return share().symlink_aliased_path(util::path(p)); });
    }
    std::string unaliased(const std::string& v) {
        return locked([&](core_impl&) { return share().unalias_symlink_path(v).native(); });
    }
};

TEST_F(LinkValues, LinksBelowTheRootTravelAsAliases) {
    const std::string expected = "%disk%" + check_of("diskdocs/a.txt") + "%docs/a.txt";
    fs::create_directories(at("docs"));
    std::ofstream(at("docs/a.txt")) << "a";
    link("docs/relative", "a.txt");
    link("absolute", at("docs/a.txt"));
    link("dotted", "./docs/../docs/a.txt");
    for (const char* p : {"docs/relative", "absolute", "dotted"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(aliased(p), expected);
    }
    EXPECT_TRUE(logged("SYMLINK docs/a.txt aliased path \"" + expected + "\""));
    // Read back: the file's absolute path below the root.
    EXPECT_EQ(unaliased(expected), root() + "/docs/a.txt");
    // A rest that starts with "/" is joined to the root all the same.
    EXPECT_EQ(unaliased("%disk%" + check_of("disk/docs/a.txt") + "%/docs/a.txt"),
              root() + "/docs/a.txt");
}

TEST_F(LinkValues, OtherTargetsTravelAsAbsolutePaths) {
    const std::string parent = fs::path(root()).parent_path().string();
    link("up", "../outside/x");
    link("self", ".");
    link("sub/to-root", "..");
    link("far", "/etc/hostname");
    EXPECT_EQ(aliased("up"), parent + "/outside/x");
    EXPECT_EQ(aliased("self"), root());
    EXPECT_EQ(aliased("sub/to-root"), root());
    EXPECT_EQ(aliased("far"), "/etc/hostname");
    EXPECT_TRUE(logged("SYMLINK \"up\" aliased path \"\"" + parent + "/outside/x\"\""));
}

TEST_F(LinkValues, ValuesThatAreNoValidAliasReadBackAsPaths) {
    const std::string good = "%disk%" + check_of("diskdocs/a.txt") + "%docs/a.txt";
    std::string changed = good;
    changed[7] = changed[7] == '0' ? '1' : '0';
    const std::string other = "%disc%" + check_of("discdocs/a.txt") + "%docs/a.txt";
    // A rest of the alias shape itself: the greedy first group splits elsewhere.
    const std::string tricky_rest = "x%0123456789abcdef%y";
    const std::string tricky = "%disk%" + check_of("disk" + tricky_rest) + "%" + tricky_rest;
    for (const std::string& v : {changed, other, tricky, std::string("/abs/target"),
                                 std::string("rel/target"), std::string("%%%")}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(unaliased(v), v);
    }
    EXPECT_EQ(unaliased(""), "");
    EXPECT_TRUE(logged("SYMLINK unaliased path \"rel/target\" -> \"rel/target\""));
    // A rest that climbs out is read as what it names; the link PROPFIND's
    // policy refuses it.
    const std::string climbing = "%disk%" + check_of("disk../../etc") + "%../../etc";
    const std::string read = unaliased(climbing);
    EXPECT_NE(read, climbing);
    EXPECT_TRUE(locked([&](core_impl&) { return share().is_link_policy_conflict(read); }));
}

TEST_F(LinkValues, TheRootRelativePartComparesWholeComponents) {
    const std::string r = root();
    const struct {
        std::string local, rest;
    } rows[] = {{r + "/docs/a.txt", "docs/a.txt"},
                {r + "/docs//b/../a.txt", "docs/a.txt"},
                {r, ""},
                {r + "x/a.txt", ""},
                {fs::path(r).parent_path().string(), ""},
                {"/elsewhere/a", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.local);
        EXPECT_EQ(locked([&](core_impl&) { return share().root_relative_path(row.local); }),
                  row.rest);
    }
}

// Targets below the root are allowed by their text, the root and the folders
// that hold it by the objects they are (here named another way too).
TEST_F(LinkValues, TargetsBelowTheRootAndTheRootsAncestorsAreAllowed) {
    const std::string r = root();
    const std::string parent = fs::path(r).parent_path().string();
    velbox::test::scratch_root elsewhere;
    const std::string other_name = elsewhere.path() + "/the-root";
    ASSERT_EQ(::symlink(r.c_str(), other_name.c_str()), 0);
    const struct {
        std::string target;
        bool conflict;
    } rows[] = {{r + "/docs/a.txt", false},
                {r, false},
                {parent, false},
                {other_name, false},
                {"/", false},
                {r + "-not-there", true},
                {"/etc/passwd", true},
                {r + "/a" + std::string(1, '\0') + "b", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(locked([&](core_impl&) { return share().is_link_policy_conflict(row.target); }),
                  row.conflict);
    }
}

} // namespace
} // namespace velbox::core::detail::test
