/*
 * Checks the device identifier and the system description that install_device_info writes, against
 * what md5sum, head and uname print on the same machine. The fixture binds a text of the test's
 * choice over /proc/cpuinfo in a private mount namespace, so the function and the tools read the
 * same bytes. A later fake covers the one before, which lets a test change a single byte and ask
 * again.
 */
#include "src/install_device.h"

#include "leaf_test_util.h"
#include "support/private_mounts.h"
#include "support/run_as.h"

#include <gtest/gtest.h>

namespace velbox {
namespace {

using test::private_mounts;
using test::spit;
using test::tool_output;

class InstallDevice : public test::scratch_home {
protected:
    // Shows `text` as /proc/cpuinfo to this process.
    void fake_cpuinfo(const std::string& text) {
        if (!mounts_.usable()) {
            GTEST_SKIP() << "no private mount namespace (needs root)";
        }
        // A new file for each call, cpuinfo-1, cpuinfo-2 and so on, so the file that is already
        // bound is not rewritten.
        const std::string file = home() + "/cpuinfo-" + std::to_string(++count_);
        spit(file, text);
        ASSERT_EQ(mounts_.bind(file, "/proc/cpuinfo"), "");
    }

    private_mounts mounts_;
    int count_ = 0;
};

TEST_F(InstallDevice, DeviceIdIsTheDigestOfTheProcessorDescription) {
    fake_cpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2095.998\n");
    std::string id = "caller's";
    std::string os;
    install_device_info(id, os);
    // md5sum prints the file name after the digest; cut keeps the 32 hex digits.
    EXPECT_EQ(id, tool_output("md5sum /proc/cpuinfo | cut -c1-32"));
    EXPECT_EQ(id.size(), 32u);

    // Another clock rate is another description, so another identifier.
    fake_cpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 1200.000\n");
    std::string other;
    install_device_info(other, os);
    EXPECT_NE(other, id);
}

TEST_F(InstallDevice, OnlyTheFirst16384BytesCount) {
    std::string text(20000, 'x');
    fake_cpuinfo(text);
    std::string id;
    std::string os;
    install_device_info(id, os);
    EXPECT_EQ(id, tool_output("head -c 16384 /proc/cpuinfo | md5sum | cut -c1-32"));

    text[19000] = 'y'; // beyond what is read
    fake_cpuinfo(text);
    std::string same;
    install_device_info(same, os);
    EXPECT_EQ(same, id);

    // Offset 100 lies within the first 16384 bytes, so this change must show in the digest, unlike
    // the one at 19000.
    text[100] = 'y';
    fake_cpuinfo(text);
    std::string changed;
    install_device_info(changed, os);
    EXPECT_NE(changed, id);
}

TEST_F(InstallDevice, NothingReadKeepsTheCallersValue) {
    fake_cpuinfo("");
    std::string id = "kept";
    std::string os;
    install_device_info(id, os);
    EXPECT_EQ(id, "kept");

    // Unreadable: the file belongs to root with no bits for others.
    fake_cpuinfo("processor\t: 0\n");
    ::chmod(("/proc/cpuinfo"), 0600);
    // Runs as another user because root may read the file whatever its mode. The exit code 0 means
    // that the identifier stayed empty while the system text was still filled in.
    EXPECT_EQ(test::run_as_nobody([] {
                  std::string empty;
                  std::string os_text;
                  install_device_info(empty, os_text);
                  return empty.empty() && os_text.rfind("lin ", 0) == 0 ? 0 : 1;
              }),
              0);
}

TEST(InstallDeviceOs, TextIsLinThenNameReleaseMachineAndVersion) {
    std::string id;
    std::string os;
    install_device_info(id, os);
    EXPECT_EQ(os, "lin " + tool_output("uname -s") + " " + tool_output("uname -r") + " " +
                      tool_output("uname -m") + " " + tool_output("uname -v"));
    EXPECT_EQ(os.rfind("lin Linux ", 0), 0u);
}

} // namespace
} // namespace velbox
