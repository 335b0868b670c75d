/*
 * Checks the texts shown to the user: translated names and errors, sizes, and filled patterns. A
 * small German catalogue is compiled during the test and reached through the global locale, which
 * the text functions consult on each call. That locale is shared by the whole process, so it has
 * to be installed before the first lookup and reset afterwards. Pattern filling is compared with
 * Boost's own formatter instead of fixed strings.
 */
#include "src/user_texts.h"

#include "src/messages.h"

#include "leaf_test_util.h"
#include "support/private_mounts.h"

#include <gtest/gtest.h>

namespace velbox {
namespace {

using test::spit;
using test::tool_output;

// A catalogue in German, compiled by msgfmt, with texts in several contexts.
const char* const catalogue = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgctxt "core status"
msgid "idle"
msgstr "bereit"

msgctxt "core status"
msgid "unknown error"
msgstr "unbekannter Zustand"

msgctxt "core error"
msgid "unknown error"
msgstr "unbekannter Fehler"

msgctxt "core error"
msgid "Disk low"
msgstr "Festplatte fast voll"

msgctxt "publish error"
msgid "access denied"
msgstr "Zugriff verweigert"

msgctxt "unpublish error"
msgid "OK"
msgstr "in Ordnung"

msgctxt "error message"
msgid "invalid proxy port '{1}'"
msgstr "ungültiger Proxy-Port '{1}'"

msgid "Error: {1}\n"
msgstr "Fehler: {1}\n"

msgid "idle"
msgstr "untätig ohne Kontext"
)";

// Installs the test's catalogue as the global locale, and restores the
// classic one afterwards.
class UserTexts : public test::scratch_home {
protected:
    // Builds the layout that gettext catalogues are looked up in,
    // root/language/LC_MESSAGES/domain.mo. Call it before make_user_locale, so that the file is
    // there to be loaded. A failed ASSERT leaves only this helper, and the calling test goes on.
    void compile(const std::string& root) {
        const std::string po = home() + "/velbox.po";
        spit(po, catalogue);
        std::filesystem::create_directories(root + "/de/LC_MESSAGES");
        // With stderr merged in and the exit status echoed last, the output is exactly "0" only if
        // msgfmt succeeded without a message.
        ASSERT_EQ(tool_output("msgfmt -o " + root + "/de/LC_MESSAGES/velbox.mo " + po +
                              " 2>&1; echo $?"),
                  "0");
    }
    // Runs even when an ASSERT ends a test early. The base version is hidden by this override and
    // has to be called by hand.
    void TearDown() override {
        std::locale::global(std::locale::classic());
        scratch_home::TearDown();
    }
};

TEST_F(UserTexts, TablesTranslateInTheirOwnContexts) {
    compile(home() + "/locale");
    // The empty locale name passed below means the environment's, so LC_ALL must be set first.
    test::scoped_env language("LC_ALL", std::string("de_DE.UTF-8"));
    std::locale::global(make_user_locale("", home() + "/locale"));

    EXPECT_EQ(core_status_name(1), "bereit");
    // The same id "unknown error" has one translation per context, so a lookup in the wrong
    // context would show here.
    EXPECT_EQ(core_status_name(-1), "unbekannter Zustand");
    EXPECT_EQ(core_status_name(8), "unbekannter Zustand");
    EXPECT_EQ(core_status_name(3), "busy"); // no translation: the id itself
    EXPECT_EQ(core_error_text(7), "Festplatte fast voll");
    // Covers codes outside the table as well as ones inside its range that have no text of their
    // own.
    for (int code : {0, 1, 12, 20, -5}) {
        EXPECT_EQ(core_error_text(code), "unbekannter Fehler") << code;
    }
    EXPECT_EQ(publish_error_text(1), "Zugriff verweigert");
    EXPECT_EQ(unpublish_error_text(0), "in Ordnung");
    EXPECT_EQ(translate("idle"), "untätig ohne Kontext");
    EXPECT_EQ(format_text(context::error, "invalid proxy port '{1}'", "x1"),
              "ungültiger Proxy-Port 'x1'");
    // A null context selects the entry without msgctxt, and the id must match it including the
    // newline.
    EXPECT_EQ(format_text(nullptr, "Error: {1}\n", "kaputt"), "Fehler: kaputt\n");
}

TEST_F(UserTexts, DefaultCatalogueFolderAndEnvironmentLocale) {
    test::private_mounts mounts;
    if (!mounts.usable()) {
        GTEST_SKIP() << "no private mount namespace (needs root)";
    }
    std::filesystem::create_directories("/usr/share/locale");
    // The overlay goes on before compile, which keeps the catalogue out of the machine's real
    // locale folder.
    ASSERT_EQ(mounts.overlay("/usr/share/locale"), "");
    compile("/usr/share/locale");
    test::scoped_env all("LC_ALL", std::string("de_DE.UTF-8"));
    std::locale::global(make_user_locale());
    EXPECT_EQ(core_status_name(1), "bereit");
}

TEST_F(UserTexts, WithoutCatalogueTheIdsAreTheTexts) {
    test::scoped_env language("LC_ALL", std::string("de_DE.UTF-8"));
    std::locale::global(make_user_locale("", home() + "/none"));
    // The texts are fetched while this array is built, so the locale must already be installed at
    // this point.
    const struct {
        std::string text;
        std::string id;
    } cases[] = {
        {core_status_name(0), "paused"},
        {core_status_name(7), "photo upload"},
        {core_error_text(17), "single-direction syncing could not be completed since doing so "
                              "would lead to a loss of changes"},
        {core_error_text(19), "symlink target could not be found"},
        {core_error_text(11), "banned"},
        {publish_error_text(4),
         "Unable to open access directory if the subdirectory is available in read-only"},
        {publish_error_text(5), "unknown publish error"},
        {publish_error_text(0), "unknown publish error"},
        {unpublish_error_text(1), "error denied"},
        {unpublish_error_text(2), "unknown unpublish error"},
        {unpublish_error_text(-1), "unknown unpublish error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.id);
    }
    // Also in the classic locale, which has no catalogue at all.
    std::locale::global(std::locale::classic());
    EXPECT_EQ(core_status_name(2), "index");
    EXPECT_EQ(format_text(context::error, "invalid proxy port '{1}'", "70000"),
              "invalid proxy port '70000'");
}

TEST(HumanReadableSize, UnitsChangeAbove1024) {
    // A unit is left only above 1024, so 1024 stays "1024 B" and 1025 becomes "1.00 KB". Decimals
    // appear only when the division leaves a remainder. The largest value must read "16.00 EB",
    // although rounding it to double first would give exactly 16.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1024, "1024 B"},
        {1025, "1.00 KB"},
        {1536, "1.50 KB"},
        {2048, "2 KB"},
        {1048576, "1024 KB"},
        {1025 * 1024, "1.00 MB"},
        {3ull << 30, "3 GB"},
        {1025ull << 50, "1.00 EB"},
        {~0ull, "16.00 EB"},
    };
    // The user's locale has no say in the decimal mark.
    test::scoped_env language("LC_ALL", std::string("de_DE.UTF-8"));
    // With German number formatting 1536 would read "1,50 KB".
    std::locale::global(make_user_locale("", "/nonexistent"));
    for (const auto& c : cases) {
        EXPECT_EQ(human_readable_size(c.bytes), c.text) << c.bytes;
    }
    // This plain TEST has no fixture to restore the locale for it.
    std::locale::global(std::locale::classic());
}

// Texts fill a pattern as Boost's formatter does, whatever the pattern holds.
TEST(FillText, AsBoostFormatsIt) {
    // Besides ordinary fields these hold unbalanced braces, numbers without an argument such as
    // {0} and {4}, and fields with options or blanks.
    const char* const patterns[] = {
        "Sync progress: {1}/ {2} ({3} %)",
        "{3}{2}{1}",
        "no fields",
        "",
        "{1}{1}",
        "open {",
        "close }",
        "{{1}}",
        "{0}",
        "{01}",
        "{4}",
        "{12}",
        "{1,w=5}",
        "{ 1 }",
        "{1",
        "a}b{2}",
    };
    // One argument of each string type, since fill_text accepts them mixed.
    const std::string x = "x";
    const char* const yy = "yy";
    const std::string_view zzz = "zzz";
    for (const char* p : patterns) {
        // The formatter keeps references to its arguments.
        boost::locale::format f{std::string(p)};
        f % x % yy % zzz;
        EXPECT_EQ(fill_text(p, x, yy, zzz), f.str(std::locale())) << p;
    }
    EXPECT_EQ(fill_text("{1} of {2}", 3, std::string("4")), "3 of 4");
}

} // namespace
} // namespace velbox
