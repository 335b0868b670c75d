#include "src/autostart.h"

#include "leaf_test_util.h"

#include <gtest/gtest.h>

namespace velbox {
namespace {

using test::mode_of;
using test::scoped_env;
using test::slurp;
using test::spit;
using test::tool_output;

const char* const entry = "#!/usr/bin/env xdg-open\n"
                          "[Desktop Entry]\n"
                          "Version=1.0\n"
                          "Type=Application\n"
                          "Name=Velbox\n"
                          "NoDisplay=true\n"
                          "Comment=Velbox autostart\n"
                          "Exec=velbox start\n"
                          "Terminal=false\n";

class Autostart : public test::scratch_home {
protected:
    std::string default_entry() const { return home() + "/.config/autostart/Velbox.desktop"; }
    std::string script() const { return home() + "/.config/velbox/autostart.sh"; }
};

TEST_F(Autostart, EnableWritesAValidEntryInTheDefaultFolder) {
    enable_autostart();
    EXPECT_EQ(slurp(default_entry()), entry);
    EXPECT_EQ(mode_of(default_entry()), 0700u);
    EXPECT_EQ(tool_output("desktop-file-validate " + default_entry() + " 2>&1; echo rc=$?"), "rc=0");

    enable_autostart();
    EXPECT_EQ(slurp(default_entry()), entry);
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(home() + "/.config/autostart")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    // Only the older form counts as enabled.
    EXPECT_FALSE(is_autostart_enabled());
}

TEST_F(Autostart, ConfigHomeDecidesTheFolderAndDisableClearsBoth) {
    const std::string xdg = home() + "/xdg";
    enable_autostart(); // into the default folder
    {
        // Blanks and a trailing "/" go with the normalisation.
        scoped_env config_home("XDG_CONFIG_HOME", "  " + xdg + "/ ");
        EXPECT_EQ(autostart_dir(), xdg + "/autostart");
        enable_autostart();
        EXPECT_EQ(slurp(xdg + "/autostart/Velbox.desktop"), entry);
        spit(script(), "#!/bin/sh\n");

        disable_autostart();
        EXPECT_FALSE(std::filesystem::exists(xdg + "/autostart/Velbox.desktop"));
        EXPECT_FALSE(std::filesystem::exists(default_entry()));
        EXPECT_FALSE(std::filesystem::exists(script()));
        disable_autostart(); // nothing left: still quiet
    }
    {
        scoped_env blank("XDG_CONFIG_HOME", std::string("   "));
        EXPECT_EQ(autostart_dir(), home() + "/.config/autostart");
    }
}

TEST_F(Autostart, EnableIntoAnUnwritableFolderLeavesNothing) {
    const std::string xdg = home() + "/xdg";
    std::filesystem::create_directories(xdg);
    spit(xdg + "/autostart", "a file where the folder would be");
    scoped_env config_home("XDG_CONFIG_HOME", xdg);
    enable_autostart();
    EXPECT_EQ(slurp(xdg + "/autostart"), "a file where the folder would be");
}

TEST_F(Autostart, OlderFormNeedsTheScriptAndItsLineInTheProfile) {
    const struct {
        const char* name;
        bool script;
        const char* profile;      // nullptr: no ~/.profile
        const char* bash_profile; // nullptr: no ~/.bash_profile
        bool enabled;
    } cases[] = {
        {"profile names it", true, "export A=1\n@\n", nullptr, true},
        {"no script", false, "@\n", nullptr, false},
        {"trailing blanks", true, "@  \n", nullptr, false},
        {"last line without break", true, "x\n@", nullptr, true},
        {"bash profile when no profile", true, nullptr, "@\n", true},
        {"profile wins over bash profile", true, "other\n", "@\n", false},
        {"no profile at all", true, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove(home() + "/.profile", ec);
        std::filesystem::remove(home() + "/.bash_profile", ec);
        std::filesystem::remove(script(), ec);
        auto fill = [&](const char* text) {
            std::string t = text;
            const auto at = t.find('@');
            if (at != std::string::npos) {
                t.replace(at, 1, script());
            }
            return t;
        };
        if (c.script) spit(script(), "#!/bin/sh\nvelbox start\n");
        if (c.profile) spit(home() + "/.profile", fill(c.profile));
        if (c.bash_profile) spit(home() + "/.bash_profile", fill(c.bash_profile));
        EXPECT_EQ(is_autostart_enabled(), c.enabled);
    }
}

TEST_F(Autostart, FileHasLineMatchesWholeLinesOnly) {
    spit(home() + "/f", "alpha\nbeta gamma\n\nend");
    EXPECT_TRUE(file_has_line(home() + "/f", "beta gamma"));
    EXPECT_TRUE(file_has_line(home() + "/f", "end"));
    EXPECT_TRUE(file_has_line(home() + "/f", ""));
    EXPECT_FALSE(file_has_line(home() + "/f", "beta"));
    EXPECT_FALSE(file_has_line(home() + "/missing", ""));
}

} // namespace
} // namespace velbox
