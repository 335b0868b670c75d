// The driver's two self-describing event providers, their enable state and the event
// writers every other module calls.
#include "flowcallout/driver.h"

#include <vector>

const GUID BrisantProviderGuid = {
    0x905CC920, 0x31AF, 0x4B12, {0x9E, 0xC6, 0xE9, 0xD1, 0x36, 0xB5, 0x7A, 0x39}};
const GUID BrisantTraceProviderGuid = {
    0xE817E280, 0xAAF5, 0x42E0, {0xBD, 0xD5, 0x57, 0xB0, 0xC4, 0xD9, 0x38, 0x76}};

namespace {

struct ProviderState {
    const GUID* guid;
    const char* name;
    REGHANDLE handle = 0;
    volatile LONG levelPlusOne = 0;
    ULONGLONG anyKeyword = 0, allKeyword = 0;
    UCHAR traits[64] = {};
    USHORT traitsSize = 0;
};

ProviderState gNotify{&BrisantProviderGuid, "BrisantProvider"};
ProviderState gTrace{&BrisantTraceProviderGuid, "BrisantTraceProvider"};

// TraceLogging field types.
enum : UCHAR {
    kInUnicodeString = 1,
    kInInt8 = 3,
    kInUInt8 = 4,
    kInUInt16 = 6,
    kInInt32 = 7,
    kInUInt32 = 8,
    kInInt64 = 9,
    kInUInt64 = 10,
    kInHexInt32 = 20,
    kInHexInt64 = 21,
    kInCountedString = 22,
    kInCountedAnsiString = 23,
    kChain = 0x80,
    kOutHex = 4,
};

VOID EnableCallback(LPCGUID, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG all,
                    PEVENT_FILTER_DESCRIPTOR, PVOID context) {
    auto* p = static_cast<ProviderState*>(context);
    if (code == 0) {
        InterlockedExchange(&p->levelPlusOne, 0);
        return;
    }
    p->anyKeyword = any;
    p->allKeyword = all;
    InterlockedExchange(&p->levelPlusOne, level == 0 ? 256 : static_cast<LONG>(level) + 1);
}

NTSTATUS RegisterProvider(ProviderState& p) {
    if (p.handle)
        return STATUS_SUCCESS;
    NTSTATUS s = EtwRegister(p.guid, EnableCallback, &p, &p.handle);
    if (!NT_SUCCESS(s)) {
        p.handle = 0;
        return s;
    }
    size_t n = strlen(p.name) + 1;
    p.traitsSize = static_cast<USHORT>(2 + n);
    p.traits[0] = static_cast<UCHAR>(p.traitsSize & 0xFF);
    p.traits[1] = static_cast<UCHAR>(p.traitsSize >> 8);
    memcpy(p.traits + 2, p.name, n);
    EtwSetInformation(p.handle, EventProviderSetTraits, p.traits, p.traitsSize);
    return STATUS_SUCCESS;
}

void UnregisterProvider(ProviderState& p) {
    REGHANDLE h = p.handle;
    p.handle = 0;
    InterlockedExchange(&p.levelPlusOne, 0);
    if (h)
        EtwUnregister(h);
}

bool Enabled(const ProviderState& p) {
    return p.handle != 0 && ReadNoFence(&p.levelPlusOne) > 4;
}

void Write(ProviderState& p, const char* event, std::initializer_list<EtwField> fields) {
    if (!Enabled(p))
        return;
    UCHAR meta[512];
    size_t m = 3;
    auto put_name = [&](const char* n) {
        size_t len = strlen(n) + 1;
        if (m + len + 2 > sizeof meta)
            return false;
        memcpy(meta + m, n, len);
        m += len;
        return true;
    };
    meta[2] = 0;
    if (!put_name(event))
        return;
    // Each value has its own data descriptor: numbers from a per-field copy, texts (their
    // 16-bit length, then the bytes) referenced where they lie, so a long path is written whole.
    const size_t count = fields.size();
    std::vector<uint64_t> numbers(count);
    std::vector<USHORT> lengths(count);
    std::vector<EVENT_DATA_DESCRIPTOR> desc(2);
    desc.reserve(2 + 2 * count);
    size_t i = 0;
    for (const EtwField& f : fields) {
        if (!put_name(f.name))
            return;
        UCHAR type;
        bool hex_out = false;
        switch (f.kind) {
        case EtwField::I8:
            type = kInInt8;
            break;
        case EtwField::U8HEX:
            type = kInUInt8;
            hex_out = true;
            break;
        case EtwField::U16:
            type = kInUInt16;
            break;
        case EtwField::I32:
            type = kInInt32;
            break;
        case EtwField::U32:
            type = kInUInt32;
            break;
        case EtwField::HEX32:
            type = kInHexInt32;
            break;
        case EtwField::I64:
            type = kInInt64;
            break;
        case EtwField::U64:
            type = kInUInt64;
            break;
        case EtwField::HEX64:
            type = kInHexInt64;
            break;
        case EtwField::WSTR:
            type = kInCountedString;
            break;
        default:
            type = kInCountedAnsiString;
            break;
        }
        meta[m++] = hex_out ? (type | kChain) : type;
        if (hex_out)
            meta[m++] = kOutHex;
        auto add = [&](const void* data, size_t n) {
            desc.emplace_back();
            EventDataDescCreate(&desc.back(), data, static_cast<ULONG>(n));
        };
        // Numbers keep their low bytes first, as the event layout has them.
        switch (f.kind) {
        case EtwField::I8:
        case EtwField::U8HEX:
            numbers[i] = static_cast<UCHAR>(f.number);
            add(&numbers[i], 1);
            break;
        case EtwField::U16:
            numbers[i] = static_cast<USHORT>(f.number);
            add(&numbers[i], 2);
            break;
        case EtwField::I32:
        case EtwField::U32:
        case EtwField::HEX32:
            numbers[i] = static_cast<ULONG>(f.number);
            add(&numbers[i], 4);
            break;
        case EtwField::I64:
        case EtwField::U64:
        case EtwField::HEX64:
            numbers[i] = f.number;
            add(&numbers[i], 8);
            break;
        default:
            lengths[i] = f.bytes;
            add(&lengths[i], 2);
            if (f.bytes)
                add(f.text, f.bytes);
            break;
        }
        ++i;
    }
    meta[0] = static_cast<UCHAR>(m & 0xFF);
    meta[1] = static_cast<UCHAR>(m >> 8);
    EventDataDescCreate(&desc[0], p.traits, p.traitsSize);
    desc[0].Type = EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA;
    EventDataDescCreate(&desc[1], meta, static_cast<ULONG>(m));
    desc[1].Type = EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA;
    EVENT_DESCRIPTOR ed{};
    ed.Channel = 11;
    ed.Level = 4;
    ed.Opcode = 0;
    ed.Keyword = 0;
    EtwWriteTransfer(p.handle, &ed, nullptr, nullptr, static_cast<ULONG>(desc.size()), desc.data());
}

} // namespace

bool NotifyEnabled() {
    return Enabled(gNotify);
}
bool TraceEnabled() {
    return Enabled(gTrace);
}

void EtwWriteNotify(const char* event, std::initializer_list<EtwField> fields) {
    Write(gNotify, event, fields);
}
void EtwWriteTrace(const char* event, std::initializer_list<EtwField> fields) {
    Write(gTrace, event, fields);
}
void EtwStateEvent(const char* event, const char* word) {
    EtwWriteNotify(event, {FAStr("is ", word)});
}

NTSTATUS CfeRegisterTracing(PDRIVER_OBJECT driver, PCUNICODE_STRING registry_path) {
    NTSTATUS status = STATUS_SUCCESS;
    if (gEtwNotifyEvents & 1) {
        status = RegisterProvider(gNotify);
        EtwWriteNotify(
            "ArventaCoDriverEvents Registered",
            {FNum(EtwField::HEX64, "DriverObject", reinterpret_cast<ULONG_PTR>(driver))});
    }
    if (gEtwTraceEnable & 1) {
        status = RegisterProvider(gTrace);
        EtwWriteTrace("ArventaCoDriverTrace Event Registered",
                      {FNum(EtwField::HEX64, "DriverObject", reinterpret_cast<ULONG_PTR>(driver)),
                       FWStrN("RegistryPath", registry_path ? registry_path->Buffer : nullptr,
                              registry_path ? registry_path->Length : 0)});
    }
    return status;
}

void CfeUnregisterTracing() {
    UnregisterProvider(gTrace);
    UnregisterProvider(gNotify);
}

ULONG CfeTraceMessage(ULONG64, const char* format, ...) {
    char text[900] = {};
    va_list args;
    va_start(args, format);
    NTSTATUS s = RtlStringCbVPrintfA(text, sizeof text, format, args);
    va_end(args);
    if (!NT_SUCCESS(s))
        return 0; // a formatting error or a text longer than 899 characters
    size_t len = 0;
    RtlStringCbLengthA(text, sizeof text, &len);
    EtwWriteNotify("GM", {FAStrN("Msg", text, static_cast<uint16_t>(len))});
    return static_cast<ULONG>(len);
}
