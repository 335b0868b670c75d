// The event manifest the driver's image carries: read back through the event log once
// the publisher is installed, as the system's tools would read it.
#include "driver_fixture.h"

#include <winevt.h>

#include <dlfcn.h>

#include <regex>

using namespace flowtest;

namespace {

constexpr GUID kManifestGuid = {
    0x736D01E7, 0x1196, 0x4FBA, {0x8E, 0xD0, 0xBB, 0xC7, 0xD4, 0x3A, 0xBA, 0xA8}};
constexpr const char16_t* kPublisher = u"Quillon CalloutDriver";

LPCWSTR w(const char16_t* s) {
    return reinterpret_cast<LPCWSTR>(s);
}

// The image that holds the driver's code.
std::u16string driver_image() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&DriverEntry), &info) || !info.dli_fname)
        return {};
    const std::string path = info.dli_fname;
    return std::u16string(path.begin(), path.end()); // the build's paths are ASCII
}

// What an installer of the manifest leaves in the registry.
void install_publisher(const std::u16string& image) {
    const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers\\"
                               u"{736d01e7-1196-4fba-8ed0-bbc7d43abaa8}";
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, key, u"", kPublisher);
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, key, u"ResourceFileName", image);
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, key, u"MessageFileName", image);
}

// One property as a variant, in a buffer of the size the call asks for.
struct Variant {
    std::vector<uint64_t> buf;
    const EVT_VARIANT& v() const { return *reinterpret_cast<const EVT_VARIANT*>(buf.data()); }
};
template <class F>
Variant property(F&& get) {
    DWORD used = 0;
    get(0u, nullptr, &used);
    Variant out;
    out.buf.resize(used / 8 + 1);
    EXPECT_TRUE(get(used, reinterpret_cast<PEVT_VARIANT>(out.buf.data()), &used)) << GetLastError();
    return out;
}

std::u16string text(const EVT_VARIANT& v) {
    return v.Type == EvtVarTypeString
               ? std::u16string(reinterpret_cast<const char16_t*>(v.StringVal))
               : std::u16string();
}

std::u16string message(EVT_HANDLE pub, DWORD id) {
    DWORD used = 0;
    EvtFormatMessage(pub, nullptr, id, 0, nullptr, EvtFormatMessageId, 0, nullptr, &used);
    std::u16string m(used, u'\0');
    if (!EvtFormatMessage(pub, nullptr, id, 0, nullptr, EvtFormatMessageId, used,
                          reinterpret_cast<LPWSTR>(m.data()), &used))
        return {};
    m.resize(used ? used - 1 : 0);
    return m;
}

// The template's fields in order, "name:inType[:length]".
std::vector<std::string> fields(const std::u16string& xml) {
    const std::string s(xml.begin(), xml.end()); // the manifest's names are ASCII
    std::vector<std::string> out;
    static const std::regex data(
        "<data name=\"([^\"]*)\" inType=\"([^\"]*)\"( length=\"([^\"]*)\")?");
    for (std::sregex_iterator it(s.begin(), s.end(), data), end; it != end; ++it)
        out.push_back((*it)[1].str() + ":" + (*it)[2].str() +
                      ((*it)[4].matched ? ":" + (*it)[4].str() : std::string()));
    return out;
}

class ManifestTest : public DriverTest {};

} // namespace

TEST_F(ManifestTest, EventLogReadsThePublisherFromTheDriverImage) {
    load_ok();
    // The driver writes through its self-describing providers only.
    EXPECT_FALSE(winplat::ext_test::trace_provider_registered(kManifestGuid));

    const std::u16string image = driver_image();
    ASSERT_FALSE(image.empty());
    install_publisher(image);
    EVT_HANDLE pub = EvtOpenPublisherMetadata(nullptr, w(kPublisher), nullptr, 0, 0);
    ASSERT_NE(pub, nullptr) << GetLastError();

    Variant guid = property([&](DWORD n, PEVT_VARIANT b, PDWORD u) {
        return EvtGetPublisherMetadataProperty(pub, EvtPublisherMetadataPublisherGuid, 0, n, b, u);
    });
    ASSERT_EQ(guid.v().Type, static_cast<DWORD>(EvtVarTypeGuid));
    EXPECT_EQ(memcmp(guid.v().GuidVal, &kManifestGuid, sizeof(GUID)), 0);

    // One channel, the system's own "System" log.
    Variant chans = property([&](DWORD n, PEVT_VARIANT b, PDWORD u) {
        return EvtGetPublisherMetadataProperty(pub, EvtPublisherMetadataChannelReferences, 0, n, b,
                                               u);
    });
    EVT_HANDLE ch = chans.v().EvtHandleVal;
    DWORD count = 0;
    ASSERT_TRUE(EvtGetObjectArraySize(ch, &count));
    ASSERT_EQ(count, 1u);
    auto chan_prop = [&](EVT_PUBLISHER_METADATA_PROPERTY_ID id) {
        return property([&](DWORD n, PEVT_VARIANT b, PDWORD u) {
            return EvtGetObjectArrayProperty(ch, id, 0, 0, n, b, u);
        });
    };
    EXPECT_EQ(text(chan_prop(EvtPublisherMetadataChannelReferencePath).v()), u"System");
    EXPECT_EQ(chan_prop(EvtPublisherMetadataChannelReferenceFlags).v().UInt32Val,
              static_cast<UINT32>(EvtChannelReferenceImported));
    const DWORD system_channel = chan_prop(EvtPublisherMetadataChannelReferenceID).v().UInt32Val;
    EvtClose(ch);

    // The one opcode of the driver's own.
    Variant ops = property([&](DWORD n, PEVT_VARIANT b, PDWORD u) {
        return EvtGetPublisherMetadataProperty(pub, EvtPublisherMetadataOpcodes, 0, n, b, u);
    });
    EVT_HANDLE op = ops.v().EvtHandleVal;
    ASSERT_TRUE(EvtGetObjectArraySize(op, &count));
    ASSERT_EQ(count, 1u);
    auto op_prop = [&](EVT_PUBLISHER_METADATA_PROPERTY_ID id) {
        return property([&](DWORD n, PEVT_VARIANT b, PDWORD u) {
            return EvtGetObjectArrayProperty(op, id, 0, 0, n, b, u);
        });
    };
    EXPECT_EQ(text(op_prop(EvtPublisherMetadataOpcodeName).v()), u"BytesDropped");
    EXPECT_EQ(op_prop(EvtPublisherMetadataOpcodeValue).v().UInt32Val >> 16, 203u);
    EXPECT_EQ(message(pub, op_prop(EvtPublisherMetadataOpcodeMessageID).v().UInt32Val),
              u"Bytes Dropped");
    EvtClose(op);

    struct Expected {
        DWORD id, opcode;
        std::u16string message;
        std::vector<std::string> fields;
    };
    const std::vector<Expected> expected = {
        {1,
         1 /* win:Start */,
         u"CoDriver Loaded",
         {"DeviceNameLength:win:UInt16", "Starting Device:win:UnicodeString:DeviceNameLength",
          "Device Status:win:UInt32"}},
        {3,
         2 /* win:Stop */,
         u"CoDriver Unloaded",
         {"DeviceNameLength:win:UInt16", "Stopping Device:win:UnicodeString:DeviceNameLength"}},
        {10, 203, u"Dropped Bytes", {"DroppedBytes:win:AnsiString"}},
    };
    EVT_HANDLE events = EvtOpenEventMetadataEnum(pub, 0);
    ASSERT_NE(events, nullptr);
    size_t seen = 0;
    while (EVT_HANDLE ev = EvtNextEventMetadata(events, 0)) {
        auto prop = [&](EVT_EVENT_METADATA_PROPERTY_ID id) {
            return property([&](DWORD n, PEVT_VARIANT b, PDWORD u) {
                return EvtGetEventMetadataProperty(ev, id, 0, n, b, u);
            });
        };
        ASSERT_LT(seen, expected.size());
        const Expected& x = expected[seen++];
        SCOPED_TRACE(x.id);
        EXPECT_EQ(prop(EventMetadataEventID).v().UInt32Val, x.id);
        EXPECT_EQ(prop(EventMetadataEventOpcode).v().UInt32Val, x.opcode);
        EXPECT_EQ(prop(EventMetadataEventLevel).v().UInt32Val, 4u); // informational
        EXPECT_EQ(prop(EventMetadataEventChannel).v().UInt32Val, system_channel);
        EXPECT_EQ(message(pub, prop(EventMetadataEventMessageID).v().UInt32Val), x.message);
        EXPECT_EQ(fields(text(prop(EventMetadataEventTemplate).v())), x.fields);
        EvtClose(ev);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(seen, expected.size());
    EvtClose(events);
    EvtClose(pub);
}

TEST_F(ManifestTest, PublisherThatIsNotInstalledIsNotFound) {
    EXPECT_EQ(EvtOpenPublisherMetadata(nullptr, w(kPublisher), nullptr, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND));
    // Registered under an image that carries no manifest of that name.
    install_publisher(u"/nonexistent/flowcallout.sys");
    EXPECT_EQ(EvtOpenPublisherMetadata(nullptr, w(kPublisher), nullptr, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND));
}
