#include "src/os_detection.h"

#include "leaf_test_util.h"
#include "support/private_mounts.h"

#include <gtest/gtest.h>

namespace velbox {
namespace {

using test::spit;

const char* const description_files[] = {
    "/etc/issue",          "/etc/issue.net",      "/etc/lsb-release",
    "/etc/arch-release",   "/etc/gentoo-release", "/etc/fedora-release",
    "/etc/redhat-release", "/etc/debian_version", "/etc/os-release",
};

// Each case starts from a system that describes itself nowhere: its own /etc
// without the description files, an lsb_release that fails and a uname that
// names no distribution; a case then adds what it wants.
class OsDetection : public test::scratch_home {
protected:
    void SetUp() override {
        scratch_home::SetUp();
        if (!mounts_.usable()) {
            GTEST_SKIP() << "no private mount namespace (needs root)";
        }
        ASSERT_EQ(mounts_.overlay("/etc"), "");
        for (const char* f : description_files) {
            std::filesystem::remove(f);
        }
        fake_lsb_release("exit 3\n");
        fake_uname("Linux box 6.1.0 #1 SMP PREEMPT_DYNAMIC x86_64 GNU/Linux");
    }

    void fake_lsb_release(const std::string& script) {
        const std::string file = home() + "/lsb_release-" + std::to_string(++count_);
        spit(file, "#!/bin/sh\n" + script);
        ::chmod(file.c_str(), 0755);
        ASSERT_EQ(mounts_.bind(file, "/usr/bin/lsb_release"), "");
    }

    void fake_uname(const std::string& output) {
        spit(home() + "/bin/uname", "#!/bin/sh\necho '" + output + "'\n");
        ::chmod((home() + "/bin/uname").c_str(), 0755);
        path_.emplace("PATH", home() + "/bin:/usr/bin:/bin");
    }

    void expect(int id, unsigned major, const std::string& code) {
        int got_id = 0;
        unsigned got_major = 99;
        detect_distribution(got_id, got_major);
        EXPECT_EQ(got_id, id);
        EXPECT_EQ(got_major, major);
        EXPECT_EQ(os_activity_code(), code);
    }

    test::private_mounts mounts_;
    std::optional<test::scoped_env> path_;
    int count_ = 0;
};

TEST_F(OsDetection, IssueFirstLine) {
    const struct {
        const char* line;
        int id;
        unsigned major;
        const char* code;
    } cases[] = {
        {"Ubuntu 14.04.5 LTS \\n \\l", 3, 14, "50012"},
        {"Kubuntu 14.04 LTS \\n \\l", 5, 14, "50001"}, // "kubuntu" comes first
        {"Debian GNU/Linux 8 \\n \\l", 2, 8, "50007"},
        {"Debian GNU/Linux 6.0", 2, 6, "50005"},
        {"Debian GNU/Linux 12 \\n \\l", 2, 12, "50002"},
        {"Fedora release 19 (Schrodinger's Cat)", 4, 19, "50016"},
        {"Fedora release 33", 4, 33, "50004"},
        {"Welcome to openSUSE Leap 15.2", 14, 15, "50001"},
        {"Linux Mint 19.3 Tricia", 9, 19, "50001"},
        {"Ubuntu", 3, 0, "50003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        spit("/etc/issue", std::string(c.line) + "\nsecond line Fedora 20\n");
        expect(c.id, c.major, c.code);
    }
}

TEST_F(OsDetection, IssueNetWhenIssueNamesNoKey) {
    spit("/etc/issue", "Welcome\n");
    spit("/etc/issue.net", "Ubuntu 12.04\n");
    expect(3, 12, "50010");
}

TEST_F(OsDetection, LsbReleaseFields) {
    spit("/etc/issue", "Authorised users only\n");
    spit("/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_CODENAME=trusty\n");
    expect(3, 0, "50003");

    spit("/etc/lsb-release", "DISTRIB_RELEASE=13.10\nDISTRIB_ID=\"Ubuntu\"\n");
    expect(3, 13, "50011");
}

TEST_F(OsDetection, UnknownLsbIdKeepsItsReleaseForLaterSteps) {
    spit("/etc/lsb-release", "DISTRIB_ID=EnterpriseOS\nDISTRIB_RELEASE=7.2\n");
    expect(1, 7, "50001");
    // A later step names the distribution: the release read here stays.
    spit("/etc/os-release", "ID=debian\n");
    expect(2, 7, "50006");
}

TEST_F(OsDetection, ReleaseFilesInOrder) {
    spit("/etc/debian_version", "12.5\n");
    expect(2, 12, "50002");
    spit("/etc/redhat-release", "\n");
    expect(15, 0, "50001");
    spit("/etc/fedora-release", "Fedora release 17 (Beefy Miracle)\n");
    expect(4, 17, "50014");
    spit("/etc/arch-release", "");
    expect(11, 0, "50001");
}

TEST_F(OsDetection, OsReleaseIdWithQuotes) {
    spit("/etc/os-release",
         "NAME=\"Fedora\"\nVERSION_ID=20\nID=\"fedora\"\nPRETTY_NAME=\"Fedora 20 (Heisenbug)\"\n");
    expect(4, 20, "50017");

    // VERSION_ID= is no ID= line.
    spit("/etc/os-release", "VERSION_ID=\"8\"\nID_LIKE=debian\n");
    expect(1, 8, "50001");
}

TEST_F(OsDetection, LsbReleaseCommandThenUname) {
    fake_lsb_release("echo 'No LSB modules are available.' >&2\n"
                     "printf 'Distributor ID:\\tUbuntu\\nDescription:\\tUbuntu 10.04\\nRelease:\\t10.04\\n'\n");
    expect(3, 10, "50008");

    // Output with a failing status does not count.
    fake_lsb_release("printf 'Distributor ID:\\tUbuntu\\n'; exit 1\n");
    expect(1, 0, "50001");

    fake_uname("Linux nas 3.10.105 #25556 SMP synology_armada38x_ds216j");
    expect(6, 0, "50001");
    fake_uname("Linux host 5.10.0-21-amd64 #1 SMP Debian 5.10.162-1 (2023-01-21) x86_64 GNU/Linux");
    expect(2, 0, "50002");
}

TEST_F(OsDetection, NothingFoundIsUnknown) { expect(1, 0, "50001"); }

TEST_F(OsDetection, RealLsbReleaseOfThisSystem) {
    // The distribution's own tool, reading the system's os-release under /usr/lib.
    ::umount2("/usr/bin/lsb_release", MNT_DETACH);
    const std::string out = test::tool_output("/usr/bin/lsb_release -si 2>/dev/null");
    if (out.empty()) {
        GTEST_SKIP() << "lsb_release reports nothing here";
    }
    int id = 0;
    unsigned major = 0;
    detect_distribution(id, major);
    EXPECT_EQ(id, out == "Debian" ? 2 : out == "Ubuntu" ? 3 : id);
    EXPECT_EQ(major, std::stoul("0" + test::tool_output("/usr/bin/lsb_release -sr 2>/dev/null | "
                                                        "grep -o '^[0-9]*'")));
}

} // namespace
} // namespace velbox
