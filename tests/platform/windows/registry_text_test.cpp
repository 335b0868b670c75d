// Registry and text helpers of the platform layer, with the Windows semantics the
// components rely on.
#include <windows.h>

#include <winplat_test.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RegistryTest, ValuesRoundTripWithWindowsSizeRules) {
    winplat::test::reg_clear();
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test\\Deep", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    const WCHAR text[] = u"value";
    ASSERT_EQ(
        RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
        ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Value names match without regard to case. With no buffer the call succeeds and reports the
    // size needed: 5 characters and the terminator at 2 bytes each, 12 bytes.
    EXPECT_EQ(RegQueryValueExW(key, u"name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof text);
    BYTE small[4];
    size = sizeof small;
    // A buffer that is too small gives ERROR_MORE_DATA, yet the size still changes from 4 to the
    // 12 bytes needed.
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    RegCloseKey(key);

    // Test control sees the same store; an unterminated string comes back terminated.
    EXPECT_EQ(winplat::test::reg_get_string(HKEY_LOCAL_MACHINE, u"software\\test\\deep", u"NAME"),
              u"value");
    // These four bytes are "ab" in UTF-16LE without a terminator. RegGetValueW adds one, so the
    // size below is 4 + 2 = 6 bytes.
    winplat::test::reg_set(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", u"Raw", REG_SZ, {'a', 0, 'b', 0});
    WCHAR out[8] = {};
    size = sizeof out;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", u"Raw", RRF_RT_REG_SZ, &type, out,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::u16string(out), u"ab");
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", u"Raw", RRF_RT_REG_DWORD, nullptr,
                           out, &size),
              ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // A key with subkeys is only removed as a tree.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test"), ERROR_SUCCESS);
    EXPECT_FALSE(winplat::test::reg_key_exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test"));
}

TEST(RegistryTest, InjectedFailureHitsOnlyTheNextCall) {
    winplat::test::reg_clear();
    winplat::test::fail_next("RegSetKeyValueW", ERROR_ACCESS_DENIED);
    DWORD v = 5;
    // The key K does not exist after reg_clear(). RegSetKeyValueW creates a missing key itself, so
    // the second call needs no other preparation.
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"K", u"V", REG_DWORD, &v, 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"K", u"V", REG_DWORD, &v, 4), ERROR_SUCCESS);
    EXPECT_EQ(winplat::test::reg_get_dword(HKEY_LOCAL_MACHINE, u"K", u"V"), 5u);
}

TEST(TextTest, FormattingFollowsTheMicrosoftRuntime) {
    char buf[128];
    // Each case carries its call as a lambda, because the arguments of a variadic call differ in
    // number and type and cannot sit in a table. Without captures, the lambdas convert to the
    // plain function pointer.
    struct {
        const char* expected;
        int (*run)(char*);
    } cases[] = {
        {"wide=abc", [](char* b) { return _snprintf_s(b, 128, _TRUNCATE, "wide=%ws", u"abc"); }},
        {"S=abc", [](char* b) { return _snprintf_s(b, 128, _TRUNCATE, "S=%S", u"abc"); }},
        {"lu=4294967295 d=-1",
         [](char* b) {
             return _snprintf_s(b, 128, _TRUNCATE, "lu=%lu d=%d", static_cast<DWORD>(0xFFFFFFFF),
                                -1);
         }},
        {"p=00000000DEADBEEF",
         [](char* b) {
             return _snprintf_s(b, 128, _TRUNCATE, "p=%p", reinterpret_cast<void*>(0xDEADBEEF));
         }},
        {"[x   ][  12][0x1f]",
         [](char* b) { return _snprintf_s(b, 128, _TRUNCATE, "[%-4s][%4d][0x%x]", "x", 12, 31); }},
        {"I64=-5 llx=ffffffffff",
         [](char* b) {
             // Ten f digits are 40 bits, so a value cut to 32 bits would show as only eight.
             return _snprintf_s(b, 128, _TRUNCATE, "I64=%I64d llx=%llx", -5LL, 0xFFFFFFFFFFULL);
         }},
    };
    for (auto& c : cases) {
        int n = c.run(buf);
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
    }
    // _TRUNCATE keeps what fits and answers -1.
    EXPECT_EQ(_snprintf_s(buf, 4, _TRUNCATE, "%s", "abcdef"), -1);
    // Of the 4 places one is for the terminator, so 3 characters are kept.
    EXPECT_STREQ(buf, "abc");

    WCHAR wide[64];
    // In a wide format %s takes a wide string and %hs a narrow one. The result counts characters
    // without the terminator.
    EXPECT_EQ(swprintf_s(wide, 64, u"%s|%hs|%lu", u"w", "n", static_cast<DWORD>(7)), 5);
    EXPECT_EQ(std::u16string(wide), u"w|n|7");
}

TEST(TextTest, Utf16ConversionsAndComparisons) {
    const char* utf8 = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";
    // A length of -1 means that the text ends at its terminator, which is then converted and
    // counted too. With no output buffer the call only returns the size needed.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    ASSERT_EQ(n, 8); // 5 BMP characters, a surrogate pair and the terminator
    std::u16string w(n, 0);
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), n);
    char back[32];
    // The text is 1 + 1 + 2 + 2 + 1 + 4 = 11 bytes of UTF-8, 12 with the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, back, sizeof back, nullptr, nullptr),
              static_cast<int>(std::strlen(utf8) + 1));
    EXPECT_STREQ(back, utf8);
    // 0xC3 opens a two-byte sequence whose second byte is missing; the flag turns that into an
    // error instead of a replacement character.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(_wcsicmp(u"C:\\Dir", u"c:\\dIR"), 0);
    EXPECT_LT(_wcsicmp(u"abc", u"abd"), 0);
    EXPECT_EQ(wcslen(u"four"), 4u);
    WCHAR small[4];
    // The text needs 8 places and has 4. The copy is refused and the target made empty, not cut
    // off.
    EXPECT_NE(wcscpy_s(small, 4, u"toolong"), 0);
    EXPECT_EQ(small[0], 0);
}

} // namespace
