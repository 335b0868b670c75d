// The device-key helper over the layer's simulated device tree.
#include "tuneassist_api.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

namespace {

// Drives the directory-setting exports against a simulated device tree and registry, and judges
// each call by its result code, the value left under the device's ZEM subkey and the number of
// device restarts. The fixture clears injected failures, registry and devices before each test;
// the test then adds its own devices, arms failures with fail_next where it needs them, and calls
// through the loaded table. The private namespace is chosen once for the suite, before the first
// fixture object is built.
const GUID kZem = {0xEE27098E, 0x1B22, 0x472A, {0x89, 0xD8, 0x5C, 0xCC, 0xE1, 0x6B, 0x13, 0x56}};
const GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const std::u16string kTuner = u"PCI\\VEN_8086&DEV_A0F0&SUBSYS_00000000\\3&11583659&0&A3";
const std::u16string kNic = u"PCI\\VEN_10EC&DEV_8168\\4&1A2B3C&0&00E1";
const std::u16string kRootTuner = u"ROOT\\ZEMSIM\\0000";
const WCHAR* kName = u"AppDir";

std::u16string zem_key(const std::u16string& id) {
    return winplat::test::device_hardware_key(id) + u"\\ZEM";
}

// An empty optional means the value is not there, which keeps a deleted or never written value
// apart from an empty string.
std::optional<std::u16string> stored(const std::u16string& id = kTuner) {
    return winplat::test::reg_get_string(HKEY_LOCAL_MACHINE, zem_key(id), kName);
}

class DeviceKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { winplat::test::use_private_namespace(); }
    void SetUp() override {
        winplat::test::clear_failures();
        winplat::test::reg_clear();
        winplat::test::device_clear();
    }
    // A network card first, then the tuning device, as on a real PCI bus.
    void standard_tree() {
        // With the card in front, code that simply took the first PCI device would write to the
        // wrong key and restart the wrong device.
        winplat::test::device_add({kNic, true, {kOther}});
        winplat::test::device_add({kTuner, true, {kZem}});
    }
    // Set up anew for each test object, but the load behind it happens once, so state inside the
    // library carries over from test to test.
    const tuneassist_api& api = load_tuneassist();
};

TEST_F(DeviceKeyTest, WritesTheValueAndRestartsTheDevice) {
    standard_tree();
    EXPECT_EQ(api.ZemCore_SetAppDir(kName, u"C:\\Tuning\\App"), 0u);
    EXPECT_EQ(stored(), u"C:\\Tuning\\App");
    auto raw = winplat::test::reg_get(HKEY_LOCAL_MACHINE, zem_key(kTuner), kName);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
    // C:\Tuning\App is 13 UTF-16 units; the terminator makes 14, at two bytes each 28 bytes.
    EXPECT_EQ(raw->data.size(), (13u + 1) * 2); // with its terminator
    EXPECT_EQ(winplat::test::device_restart_count(kTuner), 1);
    EXPECT_EQ(winplat::test::device_restart_count(kNic), 0);

    // A different directory replaces it and restarts again.
    EXPECT_EQ(api.ZemCore_SetAppDir(kName, u"D:\\Other"), 0u);
    EXPECT_EQ(stored(), u"D:\\Other");
    // Restart counts add up within a test: one from the first write and one from this one.
    EXPECT_EQ(winplat::test::device_restart_count(kTuner), 2);
}

TEST_F(DeviceKeyTest, EqualValueIgnoringCaseIsLeftAlone) {
    standard_tree();
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, zem_key(kTuner), kName, u"C:\\TUNING\\app");
    EXPECT_EQ(api.ZemCore_SetAppDir(kName, u"c:\\tuning\\APP"), 0u);
    // The old spelling is still there, so the value was not rewritten with the new one.
    EXPECT_EQ(stored(), u"C:\\TUNING\\app");
    EXPECT_EQ(winplat::test::device_restart_count(kTuner), 0);
}

TEST_F(DeviceKeyTest, StoredValueLongerThanAPathIsReadWhole) {
    standard_tree();
    // 300 characters exceed MAX_PATH (260). A read cut off at that size would compare unequal and
    // lead to a write and a restart, which the zero restart count below rules out.
    const std::u16string longer(300, u'x');
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, zem_key(kTuner), kName, longer);
    EXPECT_EQ(api.ZemCore_SetAppDir(kName, longer.c_str()), 0u);
    EXPECT_EQ(winplat::test::device_restart_count(kTuner), 0);
    EXPECT_EQ(stored(), longer);
}

TEST_F(DeviceKeyTest, NullDirectoryDeletesTheValue) {
    standard_tree();
    EXPECT_EQ(api.ZemCore_SetAppDir(kName, nullptr), 0u); // nothing stored: nothing to do
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, zem_key(kTuner), kName, u"C:\\x");
    EXPECT_EQ(api.ZemCore_SetAppDir(kName, nullptr), 0u);
    EXPECT_FALSE(stored());
    // Neither call restarts the device, not even the one that removed a value.
    EXPECT_EQ(winplat::test::device_restart_count(kTuner), 0);
}

TEST_F(DeviceKeyTest, ResultCodes) {
    // Each row gives a tree, the expected code and whether a value is stored afterwards. The two
    // rows expecting 34 fail after the write, so they report an error and still leave the value in
    // place.
    struct {
        const char* name;
        std::function<void()> arrange;
        const WCHAR* value_name;
        DWORD expected;
        bool written;
    } cases[] = {
        {"no value name", [] {}, nullptr, CR_INVALID_POINTER, false},
        {"no PCI device",
         [] {
             // The device has the right interface but its ID starts with ROOT, so it does not
             // count as a PCI device.
             winplat::test::device_add({kRootTuner, true, {kZem}});
         },
         kName, CR_NO_SUCH_VALUE, false},
        {"only absent PCI devices",
         [] {
             winplat::test::device_add({kTuner, false, {kZem}});
         },
         kName, CR_NO_SUCH_VALUE, false},
        {"no PCI device with the interface",
         [] {
             // A present PCI device without the interface gives a different code from having no
             // PCI device at all.
             winplat::test::device_add({kNic, true, {kOther}});
         },
         kName, CR_NO_SUCH_DEVNODE, false},
        {"list size fails",
         [] {
             winplat::test::device_add({kTuner, true, {kZem}});
             winplat::test::fail_next("CM_Get_Device_ID_List_SizeW", CR_FAILURE);
         },
         kName, CR_FAILURE, false},
        {"key cannot be opened",
         [] {
             winplat::test::device_add({kTuner, true, {kZem}});
             winplat::test::fail_next("CM_Open_DevNode_Key", CR_NO_SUCH_REGISTRY_KEY);
         },
         kName, CR_NO_SUCH_REGISTRY_KEY, false},
        {"write fails",
         [] {
             // The registry error comes back unchanged, through the same DWORD that carries CR_
             // codes in the other rows.
             winplat::test::device_add({kTuner, true, {kZem}});
             winplat::test::fail_next("RegSetKeyValueW", ERROR_ACCESS_DENIED);
         },
         kName, ERROR_ACCESS_DENIED, false},
        {"restart refused",
         [] {
             winplat::test::device_add({kTuner, true, {kZem}, true});
         },
         kName, 34, true},
        {"no device set for the restart",
         [] {
             winplat::test::device_add({kTuner, true, {kZem}});
             winplat::test::fail_next("SetupDiGetClassDevsW", ERROR_INVALID_PARAMETER);
         },
         kName, 34, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows run inside one test, so the cleaning done by SetUp is repeated here; a failure
        // or device left by one row would change the next.
        winplat::test::clear_failures();
        winplat::test::reg_clear();
        winplat::test::device_clear();
        c.arrange();
        EXPECT_EQ(api.ZemCore_SetAppDir(c.value_name, u"C:\\dir"), c.expected);
        EXPECT_EQ(stored().has_value(), c.written);
    }
}

TEST_F(DeviceKeyTest, RestartsTheDeviceWhoseKeyWasWritten) {
    // Another device exposes the interface class first in the device set.
    winplat::test::device_add({kRootTuner, true, {kZem}});
    winplat::test::device_add({kNic, true, {kOther}});
    winplat::test::device_add({kTuner, true, {kZem}});
    EXPECT_EQ(api.ZemCore_SetAppDir(kName, u"C:\\dir"), 0u);
    EXPECT_EQ(stored(), u"C:\\dir");
    EXPECT_FALSE(stored(kRootTuner));
    // Both tuner devices expose the interface, so picking the first match in the device set would
    // have restarted kRootTuner.
    EXPECT_EQ(winplat::test::device_restart_count(kTuner), 1);
    EXPECT_EQ(winplat::test::device_restart_count(kRootTuner), 0);
}

// Retries come on top of the first attempt: 2 retries against 5 armed failures make 3 attempts and
// fail, while 5 retries against 2 failures succeed on the third. A negative count acts like 0.
// With INT_MAX, computing retries + 1 in an int would overflow, yet the call must still get to its
// fourth attempt.
TEST_F(DeviceKeyTest, RetriesUntilSuccessOrTheLastAttempt) {
    struct {
        int retries;
        int failures; // injected failures of the first call of an attempt
        DWORD expected;
        int attempts;
    } cases[] = {
        {0, 5, CR_FAILURE, 1}, {-3, 5, CR_FAILURE, 1}, {2, 5, CR_FAILURE, 3},
        {5, 2, CR_SUCCESS, 3}, {3, 0, CR_SUCCESS, 1},  {INT_MAX, 3, CR_SUCCESS, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.retries << " retries, " << c.failures << " failures");
        winplat::test::clear_failures();
        winplat::test::reg_clear();
        winplat::test::device_clear();
        standard_tree();
        if (c.failures)
            winplat::test::fail_next("CM_Get_Device_ID_List_SizeW", CR_FAILURE, c.failures);
        EXPECT_EQ(api.ZemCore_SetAppDirEx(kName, u"C:\\dir", c.retries, 1), c.expected);
        // Each failed attempt uses up one armed failure and a successful one uses none. For {5, 2}
        // that is 2 used in 3 attempts; for {2, 5} it is 3 used in 3.
        const int used =
            c.failures - winplat::test::remaining_failures("CM_Get_Device_ID_List_SizeW");
        if (c.expected == CR_SUCCESS)
            EXPECT_EQ(used, c.attempts - 1);
        else
            EXPECT_EQ(used, c.attempts);
    }
}

TEST_F(DeviceKeyTest, FailedRestartIsNotRetried) {
    winplat::test::device_add({kTuner, true, {kZem}, true});
    winplat::test::fail_next("SetupDiGetClassDevsW", ERROR_INVALID_PARAMETER, 10);
    EXPECT_EQ(api.ZemCore_SetAppDirEx(kName, u"C:\\dir", 5, 1), 34u);
    // Ten failures were armed and nine remain: the restart was tried once although five retries
    // were allowed.
    EXPECT_EQ(winplat::test::remaining_failures("SetupDiGetClassDevsW"), 9);
}

TEST_F(DeviceKeyTest, CancelEndsTheRetriesAfterTheSleep) {
    standard_tree();
    winplat::test::fail_next("CM_Get_Device_ID_List_SizeW", CR_FAILURE, 100);
    std::thread canceller([&] {
        // Once the first attempt is done the call sleeps; cancel it then.
        while (winplat::test::remaining_failures("CM_Get_Device_ID_List_SizeW") == 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        api.ZemCore_SetAppDirEx_Cancel();
    });
    // The long pause gives the canceller, which polls every 5 ms, time to act before a second
    // attempt could start.
    EXPECT_EQ(api.ZemCore_SetAppDirEx(kName, u"C:\\dir", 50, 5000), static_cast<DWORD>(CR_FAILURE));
    canceller.join();
    // One of 100 failures was used, so no attempt followed the cancelled sleep.
    EXPECT_EQ(winplat::test::remaining_failures("CM_Get_Device_ID_List_SizeW"), 99);
    // The flag is cleared on the way out: the next call retries as asked.
    winplat::test::clear_failures();
    winplat::test::fail_next("CM_Get_Device_ID_List_SizeW", CR_FAILURE, 1);
    // One failure and one retry reach success only if the retry really happens; a cancel flag
    // still set would give CR_FAILURE here.
    EXPECT_EQ(api.ZemCore_SetAppDirEx(kName, u"C:\\dir", 1, 1), 0u);
}

} // namespace
